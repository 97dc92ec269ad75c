#include "hdf5/read.hpp"

#include <H5FDcore.h>
#include <H5PLpublic.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "korvalin/text.hpp"

namespace korvalin::h5 {

namespace {

SdkError refusal(std::string text) { return sdk_error::Hdf5{std::move(text)}; }

SdkError out_of_memory() { return sdk_error::Io{0, true, "out of memory"}; }

// --- File image callbacks --------------------------------------------------
//
// The library asks for its own copies of the image when a property list is
// set, copied or read and when the file is opened. Every one of those
// requests is answered with the caller's buffer itself, so no copy is made;
// nothing is ever freed or resized (the file is read-only and the buffer
// belongs to the ImageFile).

struct ImageBuffer {
    void* data;
    std::size_t size;
};

void* image_malloc(std::size_t size, H5FD_file_image_op_t op, void* udata) {
    auto* image = static_cast<ImageBuffer*>(udata);
    if (image == nullptr || size != image->size) return nullptr;
    switch (op) {
        case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_SET:
        case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_COPY:
        case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_GET:
        case H5FD_FILE_IMAGE_OP_FILE_OPEN:
            return image->data;
        default:
            return nullptr;
    }
}

void* image_memcpy(void* dest, const void* src, std::size_t size, H5FD_file_image_op_t op, void* udata) {
    auto* image = static_cast<ImageBuffer*>(udata);
    if (image == nullptr) return nullptr;
    switch (op) {
        case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_SET:
        case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_COPY:
        case H5FD_FILE_IMAGE_OP_PROPERTY_LIST_GET:
        case H5FD_FILE_IMAGE_OP_FILE_OPEN:
            // Source and destination are both the caller's buffer.
            if (dest == image->data && src == image->data && size <= image->size) return dest;
            return nullptr;
        default:
            return nullptr;
    }
}

void* image_realloc(void*, std::size_t, H5FD_file_image_op_t, void*) { return nullptr; }

herr_t image_free(void* ptr, H5FD_file_image_op_t, void* udata) {
    auto* image = static_cast<ImageBuffer*>(udata);
    return (image != nullptr && ptr == image->data) ? 0 : -1;
}

// The udata lives in the ImageFile's state, which outlives every property
// list and the file itself: copies share it.
void* udata_copy(void* udata) { return udata; }
herr_t udata_free(void*) { return 0; }

// External links lead to other files: their traversal is refused whatever
// path reaches them (a soft link can point through one).
herr_t deny_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) {
    return -1;
}

// Library plugin loading is switched off while a file is open and restored
// afterwards; the pipeline check refuses foreign filters before any read,
// this keeps the library from looking for one on its own.
class PluginLoadingOff {
public:
    PluginLoadingOff() noexcept {
        unsigned state = 0;
        if (H5PLget_loading_state(&state) >= 0) {
            saved_ = state;
            active_ = H5PLset_loading_state(0) >= 0;
        }
        H5Eclear2(H5E_DEFAULT);
    }
    ~PluginLoadingOff() {
        if (active_) H5PLset_loading_state(saved_);
    }
    PluginLoadingOff(const PluginLoadingOff&) = delete;
    PluginLoadingOff& operator=(const PluginLoadingOff&) = delete;

private:
    unsigned saved_ = 0;
    bool active_ = false;
};

std::atomic<std::uint64_t> g_image_counter{0};

u128 saturating_mul(u128 a, u128 b) noexcept {
    if (a == 0 || b == 0) return 0;
    const u128 max = ~static_cast<u128>(0);
    if (a > max / b) return max;
    return a * b;
}

LinkKind kind_of(H5L_type_t type) noexcept {
    switch (type) {
        case H5L_TYPE_HARD:
            return LinkKind::Hard;
        case H5L_TYPE_SOFT:
            return LinkKind::Soft;
        case H5L_TYPE_EXTERNAL:
            return LinkKind::External;
        default:
            return LinkKind::UserDefined;
    }
}

std::string name_text(std::string_view name) { return std::string(name); }

// --- Attributes --------------------------------------------------------------

struct AttributeWalk {
    AttributeMap* out;
    std::uint64_t budget;
    std::optional<SdkError> error;
};

bool fits_budget(std::uint64_t count, std::size_t size, std::uint64_t budget) noexcept {
    return saturating_mul(count, size) <= budget;
}

// The text of one fixed-length string element as the padding defines it.
std::string fixed_element_text(const char* bytes, std::size_t size, H5T_str_t pad) {
    std::size_t len = size;
    if (pad == H5T_STR_NULLTERM) {
        const void* nul = std::memchr(bytes, '\0', size);
        if (nul != nullptr) len = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
    } else if (pad == H5T_STR_SPACEPAD) {
        while (len > 0 && (bytes[len - 1] == ' ' || bytes[len - 1] == '\0')) --len;
    } else {
        while (len > 0 && bytes[len - 1] == '\0') --len;
    }
    return std::string(bytes, len);
}

std::expected<void, SdkError> read_string_values(hid_t attr, hid_t ftype, std::uint64_t count,
                                                 std::uint64_t budget, std::string_view name,
                                                 std::vector<std::string>& out) {
    const htri_t is_vlen = H5Tis_variable_str(ftype);
    if (is_vlen < 0) return std::unexpected(hdf5_error("cannot read the string type of an attribute"));
    Handle memtype = datatype_handle(H5Tcopy(ftype));
    if (!memtype) return std::unexpected(hdf5_error("cannot copy the string type of an attribute"));

    if (is_vlen > 0) {
        if (!fits_budget(count, sizeof(char*), budget))
            return std::unexpected(refusal("attribute " + quoted(name) + " declares more strings than the file can hold"));
        std::vector<char*> ptrs;
        try {
            ptrs.assign(static_cast<std::size_t>(count), nullptr);
        } catch (const std::bad_alloc&) {
            return std::unexpected(out_of_memory());
        }
        if (count == 0) return {};
        const herr_t status = H5Aread(attr, memtype.get(), ptrs.data());
        // The error stack is taken before anything else calls the library:
        // freeing the strings would clear it.
        std::optional<SdkError> failure;
        if (status < 0) failure = hdf5_error("cannot read a variable-length string attribute");
        try {
            if (!failure) {
                out.reserve(ptrs.size());
                for (char* p : ptrs) out.emplace_back(p == nullptr ? std::string() : std::string(p));
            }
        } catch (const std::bad_alloc&) {
            failure = out_of_memory();
        }
        for (char* p : ptrs)
            if (p != nullptr) H5free_memory(p);
        if (failure) return std::unexpected(*failure);
        return {};
    }

    const std::size_t size = H5Tget_size(ftype);
    if (size == 0) return std::unexpected(hdf5_error("cannot read the size of a string attribute"));
    const H5T_str_t pad = H5Tget_strpad(ftype);
    if (!fits_budget(count, size, budget))
        return std::unexpected(refusal("attribute " + quoted(name) + " declares more text than the file can hold"));
    std::vector<char> buffer;
    try {
        buffer.assign(static_cast<std::size_t>(count) * size, '\0');
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    if (count == 0) return {};
    if (H5Aread(attr, memtype.get(), buffer.data()) < 0)
        return std::unexpected(hdf5_error("cannot read a string attribute"));
    out.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < count; ++i) out.push_back(fixed_element_text(buffer.data() + i * size, size, pad));
    return {};
}

std::expected<AttributeValue, SdkError> read_attribute(hid_t attr, std::uint64_t budget, std::string_view name) {
    AttributeValue value;
    Handle space = dataspace_handle(H5Aget_space(attr));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of an attribute"));
    Handle ftype = datatype_handle(H5Aget_type(attr));
    if (!ftype) return std::unexpected(hdf5_error("cannot read the datatype of an attribute"));

    const H5S_class_t space_class = H5Sget_simple_extent_type(space.get());
    if (space_class == H5S_NO_CLASS) return std::unexpected(hdf5_error("cannot read the dataspace of an attribute"));
    if (space_class == H5S_SCALAR) {
        value.shape = AttributeValue::Shape::Scalar;
    } else if (space_class == H5S_SIMPLE) {
        const int rank = H5Sget_simple_extent_ndims(space.get());
        if (rank < 0) return std::unexpected(hdf5_error("cannot read the rank of an attribute"));
        value.shape = rank == 1 ? AttributeValue::Shape::List : AttributeValue::Shape::Other;
    }

    const H5T_class_t type_class = H5Tget_class(ftype.get());
    if (type_class == H5T_NO_CLASS) return std::unexpected(hdf5_error("cannot read the class of an attribute"));
    if (type_class == H5T_STRING) value.type = AttributeValue::Class::String;
    else if (type_class == H5T_FLOAT) value.type = AttributeValue::Class::Float;
    if (value.shape == AttributeValue::Shape::Other || value.type == AttributeValue::Class::Other) return value;

    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    if (points < 0) return std::unexpected(hdf5_error("cannot count the elements of an attribute"));
    const auto count = static_cast<std::uint64_t>(points);

    if (value.type == AttributeValue::Class::String) {
        if (auto r = read_string_values(attr, ftype.get(), count, budget, name, value.strings); !r)
            return std::unexpected(r.error());
        return value;
    }

    const std::size_t size = H5Tget_size(ftype.get());
    if (size != 4 && size != 8) {
        value.type = AttributeValue::Class::Other;
        return value;
    }
    if (!fits_budget(count, sizeof(double), budget))
        return std::unexpected(refusal("attribute " + quoted(name) + " declares more values than the file can hold"));
    try {
        value.floats.assign(static_cast<std::size_t>(count), 0.0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    if (count > 0 && H5Aread(attr, H5T_NATIVE_DOUBLE, value.floats.data()) < 0)
        return std::unexpected(hdf5_error("cannot read a float attribute"));
    return value;
}

herr_t collect_attribute(hid_t location, const char* name, const H5A_info_t*, void* data) {
    auto* walk = static_cast<AttributeWalk*>(data);
    if (name == nullptr) return -1;
    // Nothing may unwind through the library's frames.
    try {
        Handle attr = attribute_handle(H5Aopen(location, name, H5P_DEFAULT));
        if (!attr) {
            walk->error = hdf5_error("cannot open an attribute");
            return -1;
        }
        auto value = read_attribute(attr.get(), walk->budget, name);
        if (!value) {
            walk->error = value.error();
            return -1;
        }
        walk->out->insert_or_assign(std::string(name), std::move(*value));
        return 0;
    } catch (...) {
        walk->error = out_of_memory();
        return -1;
    }
}

// --- Dataset reads -----------------------------------------------------------

constexpr H5Z_filter_t kFilterDeflate = 1;
constexpr H5Z_filter_t kFilterShuffle = 2;

// How a dataset that qualifies for the chunk-by-chunk read is laid out.
struct ChunkPlan {
    int rank = 1;
    hsize_t dims[2] = {0, 1};
    hsize_t chunk[2] = {1, 1};
    std::size_t element_size = 1;
    std::size_t chunk_bytes = 0;
    bool shuffle = false;
    // Stored in exactly the type asked for: the chunks are the result's
    // bytes. Otherwise the library converts, and the chunks are only checked.
    bool direct = false;
};

// The plan for reading `dataset` chunk by chunk into elements of `memtype`
// (`mem_size` bytes each), or none when it takes the library's own read
// unchecked: any layout, pipeline or chunk option other than the ones the
// format writes. A library failure here only means the ordinary read runs
// (and reports it).
std::optional<ChunkPlan> chunk_plan(hid_t dataset, hid_t memtype, std::size_t mem_size, std::uint64_t file_len) {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    ChunkPlan plan;
    const auto fail = []() -> std::optional<ChunkPlan> {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    };

    Handle dcpl = plist_handle(H5Dget_create_plist(dataset));
    if (!dcpl) return fail();
    if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return fail();
    if (H5Pget_external_count(dcpl.get()) != 0) return fail();
    // Edge chunks stored unfiltered would not be zlib streams.
    unsigned opts = 0;
    if (H5Pget_chunk_opts(dcpl.get(), &opts) < 0 || opts != 0) return fail();
    Handle ftype = datatype_handle(H5Dget_type(dataset));
    if (!ftype) return fail();
    const std::size_t element_size = H5Tget_size(ftype.get());
    if (element_size == 0) return fail();
    plan.element_size = element_size;
    const htri_t same_type = H5Tequal(ftype.get(), memtype);
    if (same_type < 0) return fail();
    plan.direct = same_type > 0 && element_size == mem_size;

    const int nfilters = H5Pget_nfilters(dcpl.get());
    if (nfilters != 1 && nfilters != 2) return fail();
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        unsigned values[4] = {0, 0, 0, 0};
        std::size_t nvalues = 4;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, nullptr);
        if (id < 0) return fail();
        // Parameters the library's own filters refuse leave the read, and
        // its failure, to the library.
        const bool last = i == nfilters - 1;
        if (last) {
            if (id != kFilterDeflate || nvalues != 1 || values[0] > 9) return fail();
        } else {
            if (id != kFilterShuffle || nvalues != 1 || values[0] == 0) return fail();
            // Unshuffled here only in units of the element size; in any
            // other unit the library unshuffles (a shuffle keeps the size,
            // so the chunks are checked all the same).
            if (values[0] != element_size) plan.direct = false;
            plan.shuffle = element_size > 1;
        }
    }

    Handle space = dataspace_handle(H5Dget_space(dataset));
    if (!space) return fail();
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank != 1 && rank != 2) return fail();
    if (H5Pget_chunk(dcpl.get(), rank, plan.chunk) != rank) return fail();
    if (H5Sget_simple_extent_dims(space.get(), plan.dims, nullptr) != rank) return fail();
    plan.rank = rank;
    if (rank == 1) {
        plan.dims[1] = 1;
        plan.chunk[1] = 1;
    }

    // A chunk is inflated whole, so its size is held to what the file could
    // declare, and the chunks to no more than the file has bytes.
    u128 chunk_bytes = element_size;
    u128 chunks = 1;
    for (int d = 0; d < 2; ++d) {
        if (plan.chunk[d] == 0 || plan.dims[d] == 0) return fail();
        chunk_bytes *= plan.chunk[d];
        if (chunk_bytes > static_cast<u128>(file_len) * 1032u) return fail();
        chunks *= plan.dims[d] / plan.chunk[d] + (plan.dims[d] % plan.chunk[d] != 0 ? 1 : 0);
        if (chunks > file_len) return fail();
    }
    if (chunk_bytes > std::numeric_limits<uInt>::max()) return fail();
    plan.chunk_bytes = static_cast<std::size_t>(chunk_bytes);
    return plan;
}

// One zlib stream for every chunk of a read, reset in between.
class Inflater {
public:
    Inflater() noexcept { ok_ = inflateInit(&stream_) == Z_OK; }
    ~Inflater() {
        if (ok_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ready() const noexcept { return ok_; }

    // True when `in` is one whole zlib stream of exactly `size` bytes; the
    // output never goes past `out + size`.
    bool inflate_exact(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t size) noexcept {
        if (!ok_ || in_size > std::numeric_limits<uInt>::max() || size > std::numeric_limits<uInt>::max()) return false;
        if (inflateReset(&stream_) != Z_OK) return false;
        stream_.next_in = const_cast<Bytef*>(in);
        stream_.avail_in = static_cast<uInt>(in_size);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(size);
        const int status = ::inflate(&stream_, Z_FINISH);
        // Z_BUF_ERROR: the stream wants more room (too long) or more input
        // (cut short); anything else but the stream's end is damage.
        return status == Z_STREAM_END && stream_.avail_out == 0;
    }

private:
    z_stream stream_{};
    bool ok_ = false;
};

// The inverse of the shuffle filter for `count` elements of `size` bytes
// whose byte streams lie `stride` bytes apart in `in` (byte b of element e
// at in[b * stride + e]), written as whole elements to `out`.
void unshuffle_scalar(const std::uint8_t* in, std::size_t stride, std::size_t first, std::size_t count,
                      std::size_t size, std::uint8_t* out) noexcept {
    for (std::size_t e = first; e < count; ++e)
        for (std::size_t b = 0; b < size; ++b) out[e * size + b] = in[b * stride + e];
}

#if defined(__SSE2__)
// Sixteen elements of 8 bytes at a time: byte, word and doubleword
// interleaves of the eight streams.
std::size_t unshuffle8_sse2(const std::uint8_t* in, std::size_t stride, std::size_t count, std::uint8_t* out) noexcept {
    std::size_t e = 0;
    for (; e + 16 <= count; e += 16) {
        __m128i x[8];
        for (std::size_t b = 0; b < 8; ++b) x[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + b * stride + e));
        // Bytes b and b+1 side by side: a[2m] for elements 0-7, a[2m+1] for 8-15.
        __m128i a[8];
        for (int m = 0; m < 4; ++m) {
            a[2 * m] = _mm_unpacklo_epi8(x[2 * m], x[2 * m + 1]);
            a[2 * m + 1] = _mm_unpackhi_epi8(x[2 * m], x[2 * m + 1]);
        }
        // Bytes 0-3 (lo[q]) and 4-7 (hi[q]) of elements 4q to 4q+3.
        __m128i lo[4], hi[4];
        lo[0] = _mm_unpacklo_epi16(a[0], a[2]);
        lo[1] = _mm_unpackhi_epi16(a[0], a[2]);
        lo[2] = _mm_unpacklo_epi16(a[1], a[3]);
        lo[3] = _mm_unpackhi_epi16(a[1], a[3]);
        hi[0] = _mm_unpacklo_epi16(a[4], a[6]);
        hi[1] = _mm_unpackhi_epi16(a[4], a[6]);
        hi[2] = _mm_unpacklo_epi16(a[5], a[7]);
        hi[3] = _mm_unpackhi_epi16(a[5], a[7]);
        std::uint8_t* dst = out + e * 8;
        for (int q = 0; q < 4; ++q) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32 * q), _mm_unpacklo_epi32(lo[q], hi[q]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32 * q + 16), _mm_unpackhi_epi32(lo[q], hi[q]));
        }
    }
    return e;
}

std::size_t unshuffle4_sse2(const std::uint8_t* in, std::size_t stride, std::size_t count, std::uint8_t* out) noexcept {
    std::size_t e = 0;
    for (; e + 16 <= count; e += 16) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + stride + e));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * stride + e));
        const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * stride + e));
        const __m128i a0 = _mm_unpacklo_epi8(x0, x1);
        const __m128i a1 = _mm_unpackhi_epi8(x0, x1);
        const __m128i b0 = _mm_unpacklo_epi8(x2, x3);
        const __m128i b1 = _mm_unpackhi_epi8(x2, x3);
        std::uint8_t* dst = out + e * 4;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(a0, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(a0, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_unpacklo_epi16(a1, b1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), _mm_unpackhi_epi16(a1, b1));
    }
    return e;
}
#endif

void unshuffle(const std::uint8_t* in, std::size_t stride, std::size_t count, std::size_t size,
               std::uint8_t* out) noexcept {
    std::size_t done = 0;
#if defined(__SSE2__)
    if (size == 8) done = unshuffle8_sse2(in, stride, count, out);
    if (size == 4) done = unshuffle4_sse2(in, stride, count, out);
#endif
    unshuffle_scalar(in, stride, done, count, size, out);
}

// Reads every chunk of a planned dataset into `dest`, which holds the whole
// dataset in row-major order. False when a chunk is missing or was stored
// with a filter skipped: the caller then reads the dataset the ordinary way.
//
// With no `dest`, only checks that every stored chunk the library would
// inflate is one zlib stream of exactly the chunk's size, skipping missing
// chunks and chunks with a filter skipped. The library itself copies a
// whole chunk's size out of whatever a damaged stream inflated to, reading
// past its own buffer; a chunk checked here cannot make it do that.
std::expected<bool, SdkError> read_chunks(hid_t dataset, const ChunkPlan& plan, std::uint64_t file_len,
                                          std::uint8_t* dest) {
    Inflater inflater;
    if (!inflater.ready()) return false;
    const std::size_t es = plan.element_size;
    const std::size_t chunk_elements = plan.chunk_bytes / es;
    const hsize_t rows = plan.dims[0];
    const hsize_t cols = plan.dims[1];
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> inflated;
    std::vector<std::uint8_t> plain;
    try {
        inflated.resize(plan.chunk_bytes);
        if (plan.shuffle) plain.resize(plan.chunk_bytes);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }

    for (hsize_t r0 = 0; r0 < rows; r0 += plan.chunk[0]) {
        for (hsize_t c0 = 0; c0 < cols; c0 += plan.chunk[1]) {
            hsize_t offset[2] = {r0, c0};
            unsigned mask = 0;
            haddr_t addr = HADDR_UNDEF;
            hsize_t stored = 0;
            if (H5Dget_chunk_info_by_coord(dataset, offset, &mask, &addr, &stored) < 0) {
                H5Eclear2(H5E_DEFAULT);
                return false;
            }
            if (addr == HADDR_UNDEF || stored == 0 || mask != 0) {
                if (dest != nullptr) return false;
                continue;
            }
            // A stored chunk lies inside the file.
            if (stored > file_len)
                return std::unexpected(refusal("a chunk of a dataset is stored with " + std::to_string(stored) +
                                               " bytes, more than the " + std::to_string(file_len) +
                                               "-byte file holds"));
            try {
                if (raw.size() < stored) raw.resize(static_cast<std::size_t>(stored));
            } catch (const std::bad_alloc&) {
                return std::unexpected(out_of_memory());
            }
            // A chunk the index lists but the library cannot hand over (a
            // damaged index can disagree with itself) is left to its read.
            std::uint32_t read_mask = 0;
            const herr_t read = H5Dread_chunk(dataset, H5P_DEFAULT, offset, &read_mask, raw.data());
            if (read < 0) H5Eclear2(H5E_DEFAULT);
            if (read < 0 || read_mask != 0) {
                if (dest != nullptr) return false;
                continue;
            }

            const hsize_t take_rows = std::min(plan.chunk[0], rows - r0);
            const hsize_t take_cols = std::min(plan.chunk[1], cols - c0);
            // The chunk is one run of the result when it spans whole rows.
            const bool run = take_cols == cols && plan.chunk[1] == cols;
            std::uint8_t* at = dest == nullptr ? nullptr : dest + static_cast<std::size_t>((r0 * cols + c0) * es);
            const std::size_t run_elements = static_cast<std::size_t>(take_rows * take_cols);
            const bool whole = run && take_rows == plan.chunk[0];

            std::uint8_t* target = (at != nullptr && whole && !plan.shuffle) ? at : inflated.data();
            if (!inflater.inflate_exact(raw.data(), static_cast<std::size_t>(stored), target, plan.chunk_bytes))
                return std::unexpected(refusal("a chunk of a dataset at row " + std::to_string(r0) +
                                               " is not a zlib stream of its " + std::to_string(plan.chunk_bytes) +
                                               " bytes"));
            if (at == nullptr || target == at) continue;
            if (run) {
                // The leading elements of the chunk, in order.
                if (plan.shuffle) {
                    unshuffle(inflated.data(), chunk_elements, run_elements, es, at);
                } else {
                    std::memcpy(at, inflated.data(), run_elements * es);
                }
                continue;
            }
            const std::uint8_t* source = inflated.data();
            if (plan.shuffle) {
                unshuffle(inflated.data(), chunk_elements, chunk_elements, es, plain.data());
                source = plain.data();
            }
            const std::size_t row_bytes = static_cast<std::size_t>(take_cols) * es;
            for (hsize_t i = 0; i < take_rows; ++i) {
                std::memcpy(at + static_cast<std::size_t>(i * cols) * es,
                            source + static_cast<std::size_t>(i * plan.chunk[1]) * es, row_bytes);
            }
        }
    }
    return true;
}

// The whole dataset into `dest` (`count` elements of `element_size` bytes).
std::expected<void, SdkError> read_elements(hid_t dataset, hid_t memtype, std::size_t element_size,
                                            std::size_t count, std::uint64_t file_len, void* dest) {
    if (auto plan = chunk_plan(dataset, memtype, element_size, file_len)) {
        if (plan->direct) {
            auto done = read_chunks(dataset, *plan, file_len, static_cast<std::uint8_t*>(dest));
            if (!done) return std::unexpected(done.error());
            if (*done) return {};
        }
        // The library reads it: every chunk it will inflate is checked first.
        auto checked = read_chunks(dataset, *plan, file_len, nullptr);
        if (!checked) return std::unexpected(checked.error());
    }
    // The library leaves elements it has no data for as they are when the
    // dataset has no fill value: start from zeros, not from old memory.
    std::memset(dest, 0, count * element_size);
    if (H5Dread(dataset, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, dest) < 0)
        return std::unexpected(hdf5_error("cannot read a dataset"));
    return {};
}

template <class Buffer>
std::expected<Buffer, SdkError> read_whole(hid_t dataset, hid_t memtype, std::uint64_t budget, std::uint64_t file_len) {
    using T = typename Buffer::value_type;
    Handle space = dataspace_handle(H5Dget_space(dataset));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of a dataset"));
    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    if (points < 0) return std::unexpected(hdf5_error("cannot count the elements of a dataset"));
    const auto count = static_cast<std::uint64_t>(points);
    if (!fits_budget(count, sizeof(T), budget) || count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        return std::unexpected(refusal("a dataset holds more elements than the file can hold"));
    Buffer out;
    try {
        out.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    if (count == 0) return out;
    if (auto read = read_elements(dataset, memtype, sizeof(T), out.size(), file_len, out.data()); !read)
        return std::unexpected(read.error());
    return out;
}

}  // namespace

std::uint64_t read_budget(std::uint64_t file_len) noexcept {
    const u128 budget = static_cast<u128>(file_len) * 1032u * 8u;
    const u128 max = std::numeric_limits<std::uint64_t>::max();
    return budget > max ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(budget);
}

// --- Dataset -----------------------------------------------------------------

std::expected<std::size_t, SdkError> Dataset::element_size() const {
    Handle type = datatype_handle(H5Dget_type(handle_.get()));
    if (!type) return std::unexpected(hdf5_error("cannot read the datatype of a dataset"));
    const std::size_t size = H5Tget_size(type.get());
    if (size == 0) return std::unexpected(hdf5_error("cannot read the element size of a dataset"));
    return size;
}

std::expected<std::vector<std::uint64_t>, SdkError> Dataset::dims() const {
    Handle space = dataspace_handle(H5Dget_space(handle_.get()));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of a dataset"));
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return std::unexpected(hdf5_error("cannot read the rank of a dataset"));
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank), 0);
    if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0)
        return std::unexpected(hdf5_error("cannot read the dimensions of a dataset"));
    return std::vector<std::uint64_t>(dims.begin(), dims.end());
}

std::expected<StorageInfo, SdkError> Dataset::storage() const {
    Handle dcpl = plist_handle(H5Dget_create_plist(handle_.get()));
    if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of a dataset"));
    StorageInfo info;
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    switch (layout) {
        case H5D_COMPACT:
            info.layout = StorageInfo::Layout::Compact;
            info.compact_bytes = H5Dget_storage_size(handle_.get());
            break;
        case H5D_CONTIGUOUS:
            info.layout = StorageInfo::Layout::Contiguous;
            break;
        case H5D_CHUNKED: {
            info.layout = StorageInfo::Layout::Chunked;
            const int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
            if (rank < 0) return std::unexpected(hdf5_error("cannot read the chunk rank of a dataset"));
            std::vector<hsize_t> chunk(static_cast<std::size_t>(rank), 0);
            if (rank > 0 && H5Pget_chunk(dcpl.get(), rank, chunk.data()) < 0)
                return std::unexpected(hdf5_error("cannot read the chunk dimensions of a dataset"));
            info.chunk.assign(chunk.begin(), chunk.end());
            break;
        }
        case H5D_VIRTUAL:
            info.layout = StorageInfo::Layout::Virtual;
            break;
        default:
            return std::unexpected(hdf5_error("cannot read the layout of a dataset"));
    }
    info.external_files = H5Pget_external_count(dcpl.get());
    if (info.external_files < 0) return std::unexpected(hdf5_error("cannot read the external storage of a dataset"));
    const int nfilters = H5Pget_nfilters(dcpl.get());
    if (nfilters < 0) return std::unexpected(hdf5_error("cannot read the filters of a dataset"));
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        std::size_t nvalues = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, nullptr, 0, nullptr, nullptr);
        if (id < 0) return std::unexpected(hdf5_error("cannot read a filter of a dataset"));
        info.filters.push_back(static_cast<int>(id));
    }
    return info;
}

std::expected<Column<std::int64_t>, SdkError> Dataset::read_i64() const {
    return read_whole<Column<std::int64_t>>(handle_.get(), H5T_NATIVE_INT64, budget_, file_len_);
}
std::expected<Column<std::uint64_t>, SdkError> Dataset::read_u64() const {
    return read_whole<Column<std::uint64_t>>(handle_.get(), H5T_NATIVE_UINT64, budget_, file_len_);
}
std::expected<Column<std::uint32_t>, SdkError> Dataset::read_u32() const {
    return read_whole<Column<std::uint32_t>>(handle_.get(), H5T_NATIVE_UINT32, budget_, file_len_);
}
std::expected<Column<std::uint8_t>, SdkError> Dataset::read_u8() const {
    return read_whole<Column<std::uint8_t>>(handle_.get(), H5T_NATIVE_UINT8, budget_, file_len_);
}
std::expected<Column<float>, SdkError> Dataset::read_f32() const {
    return read_whole<Column<float>>(handle_.get(), H5T_NATIVE_FLOAT, budget_, file_len_);
}
std::expected<Column<double>, SdkError> Dataset::read_f64() const {
    return read_whole<Column<double>>(handle_.get(), H5T_NATIVE_DOUBLE, budget_, file_len_);
}
std::expected<std::vector<double>, SdkError> Dataset::read_f64_vector() const {
    return read_whole<std::vector<double>>(handle_.get(), H5T_NATIVE_DOUBLE, budget_, file_len_);
}

// --- Group -------------------------------------------------------------------

std::expected<LinkKind, SdkError> Group::link_kind(std::string_view name) const {
    const std::string n = name_text(name);
    const htri_t exists = H5Lexists(handle_.get(), n.c_str(), lapl_);
    if (exists < 0) return std::unexpected(hdf5_error("cannot look up a link"));
    if (exists == 0) return LinkKind::Missing;
    H5L_info_t info;
    if (H5Lget_info(handle_.get(), n.c_str(), &info, lapl_) < 0)
        return std::unexpected(hdf5_error("cannot read a link"));
    return kind_of(info.type);
}

std::expected<Group, SdkError> Group::open_group(std::string_view name) const {
    const std::string n = name_text(name);
    Handle group = group_handle(H5Gopen2(handle_.get(), n.c_str(), gapl_));
    if (!group) return std::unexpected(hdf5_error("cannot open a group"));
    return child(std::move(group));
}

std::expected<Dataset, SdkError> Group::open_dataset(std::string_view name) const {
    const std::string n = name_text(name);
    Handle dataset = dataset_handle(H5Dopen2(handle_.get(), n.c_str(), dapl_));
    if (!dataset) return std::unexpected(hdf5_error("cannot open a dataset"));
    return Dataset(std::move(dataset), budget_, file_len_);
}

std::expected<AttributeMap, SdkError> Group::read_attributes() const {
    AttributeMap map;
    AttributeWalk walk{&map, budget_, std::nullopt};
    hsize_t index = 0;
    const herr_t status = H5Aiterate2(handle_.get(), H5_INDEX_NAME, H5_ITER_NATIVE, &index, collect_attribute, &walk);
    if (walk.error) return std::unexpected(*walk.error);
    if (status < 0) return std::unexpected(hdf5_error("cannot read the attributes of a group"));
    return map;
}

std::expected<std::uint64_t, SdkError> Group::link_count() const {
    H5G_info_t info;
    if (H5Gget_info(handle_.get(), &info) < 0) return std::unexpected(hdf5_error("cannot list the members of a group"));
    return static_cast<std::uint64_t>(info.nlinks);
}

std::expected<std::string, SdkError> Group::link_name_at(std::uint64_t index) const {
    const ssize_t len = H5Lget_name_by_idx(handle_.get(), ".", H5_INDEX_NAME, H5_ITER_INC, index, nullptr, 0, lapl_);
    if (len < 0) return std::unexpected(hdf5_error("cannot read the name of a group member"));
    std::string name(static_cast<std::size_t>(len) + 1, '\0');
    const ssize_t got =
        H5Lget_name_by_idx(handle_.get(), ".", H5_INDEX_NAME, H5_ITER_INC, index, name.data(), name.size(), lapl_);
    if (got < 0) return std::unexpected(hdf5_error("cannot read the name of a group member"));
    name.resize(std::min(static_cast<std::size_t>(got), static_cast<std::size_t>(len)));
    return name;
}

std::expected<LinkKind, SdkError> Group::link_kind_at(std::uint64_t index) const {
    H5L_info_t info;
    if (H5Lget_info_by_idx(handle_.get(), ".", H5_INDEX_NAME, H5_ITER_INC, index, &info, lapl_) < 0)
        return std::unexpected(hdf5_error("cannot read a link of a group member"));
    return kind_of(info.type);
}

std::expected<Group, SdkError> Group::open_group_at(std::uint64_t index, std::string_view display_name) const {
    Handle object = {H5Oopen_by_idx(handle_.get(), ".", H5_INDEX_NAME, H5_ITER_INC, index, lapl_), H5Oclose};
    if (!object) return std::unexpected(hdf5_error("cannot open a group member"));
    const H5I_type_t type = H5Iget_type(object.get());
    if (type != H5I_GROUP) {
        H5Eclear2(H5E_DEFAULT);
        return std::unexpected(refusal("object " + quoted(display_name) + " is not a group"));
    }
    return child(std::move(object));
}

// --- ImageFile ---------------------------------------------------------------

struct ImageFile::State {
    std::vector<std::uint8_t> bytes;
    ImageBuffer image{nullptr, 0};
    PluginLoadingOff plugins;
    Handle fapl;
    Handle gapl;
    Handle dapl;
    Handle lapl;
    Handle file;  // declared last: closed first

    ~State() {
        // Every object of the file goes with it (strong close degree), so
        // no id can outlive the bytes.
        file.reset();
        fapl.reset();
    }
};

ImageFile::ImageFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ImageFile::ImageFile(ImageFile&&) noexcept = default;
ImageFile& ImageFile::operator=(ImageFile&&) noexcept = default;
ImageFile::~ImageFile() = default;

std::uint64_t ImageFile::length() const noexcept { return state_ ? state_->bytes.size() : 0; }

bool ImageFile::reads_in_place() const noexcept {
    if (!state_ || !state_->file) return false;
    // The in-memory driver hands out the address of its image pointer.
    void* handle = nullptr;
    if (H5Fget_vfd_handle(state_->file.get(), state_->fapl.get(), &handle) < 0 || handle == nullptr) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    return *static_cast<void**>(handle) == static_cast<const void*>(state_->bytes.data());
}

namespace {

Handle access_plist(hid_t cls) {
    Handle plist = plist_handle(H5Pcreate(cls));
    if (plist && H5Pset_elink_cb(plist.get(), deny_external_link, nullptr) < 0) plist.reset();
    return plist;
}

}  // namespace

std::expected<ImageFile, SdkError> ImageFile::open(std::vector<std::uint8_t> bytes) {
    ensure_library();
    // Without an image the in-memory driver would read a file of the same
    // name from disk; an empty buffer is no HDF5 file at all.
    if (bytes.empty()) return std::unexpected(refusal("the file is empty, which is not an HDF5 file"));

    std::unique_ptr<State> state;
    try {
        state = std::make_unique<State>();
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    state->bytes = std::move(bytes);
    state->image = ImageBuffer{state->bytes.data(), state->bytes.size()};

    state->fapl = plist_handle(H5Pcreate(H5P_FILE_ACCESS));
    if (!state->fapl) return std::unexpected(hdf5_error("cannot create file access properties"));
    if (H5Pset_fapl_core(state->fapl.get(), 64 * 1024, false) < 0)
        return std::unexpected(hdf5_error("cannot select the in-memory driver"));
    if (H5Pset_fclose_degree(state->fapl.get(), H5F_CLOSE_STRONG) < 0)
        return std::unexpected(hdf5_error("cannot set the close degree"));
    H5FD_file_image_callbacks_t callbacks{image_malloc, image_memcpy, image_realloc, image_free,
                                          udata_copy,   udata_free,   &state->image};
    if (H5Pset_file_image_callbacks(state->fapl.get(), &callbacks) < 0)
        return std::unexpected(hdf5_error("cannot set the file image callbacks"));
    if (H5Pset_file_image(state->fapl.get(), state->image.data, state->image.size) < 0)
        return std::unexpected(hdf5_error("cannot set the file image"));

    state->gapl = access_plist(H5P_GROUP_ACCESS);
    state->dapl = access_plist(H5P_DATASET_ACCESS);
    state->lapl = access_plist(H5P_LINK_ACCESS);
    if (!state->gapl || !state->dapl || !state->lapl)
        return std::unexpected(hdf5_error("cannot create link access properties"));

    // Two images opened under one name would share one file.
    const std::string name = "korvalin-image-" + std::to_string(g_image_counter.fetch_add(1));
    state->file = file_handle(H5Fopen(name.c_str(), H5F_ACC_RDONLY, state->fapl.get()));
    if (!state->file) return std::unexpected(hdf5_error("cannot open the file image"));
    return ImageFile(std::move(state));
}

std::expected<Group, SdkError> ImageFile::root() const {
    Handle root = group_handle(H5Gopen2(state_->file.get(), "/", state_->gapl.get()));
    if (!root) return std::unexpected(hdf5_error("cannot open the root group"));
    return Group(std::move(root), state_->gapl.get(), state_->dapl.get(), state_->lapl.get(),
                 read_budget(length()), length());
}

}  // namespace korvalin::h5
