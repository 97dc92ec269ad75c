/*
 * Builds an HDF5 file image entirely in memory. FileWriter opens a core-driver file with no
 * backing store and hands out GroupWriters that all point at its one WriteState. Groups, text,
 * string-list and float attributes and chunked, deflated datasets are added through them. The
 * first failure is kept in that state, and every later write then returns at once, so callers
 * check nothing until serialise. serialise either reports that failure or flushes the file and
 * copies out its bytes. A dataset whose chunks are whole runs of rows is shuffled, deflated and
 * stored chunk by chunk here; any other dataset goes through H5Dwrite and the library's own filter
 * pipeline.
 */
#include "hdf5/write.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "hdf5/filters.hpp"

namespace korvalin::h5 {

// Gives the size of the buffer add_string_list_attribute builds: every item is padded to the
// longest, and the width is at least 1. For example {"ab", "cdef"} gives 2 * 4 = 8, and an empty
// list gives 0. The product is taken in u128, so a size_t count times a size_t width cannot wrap.
u128 string_list_bytes(std::span<const std::string> items) noexcept {
    std::size_t width = 1;
    for (const std::string& item : items) width = std::max(width, item.size());
    return static_cast<u128>(items.size()) * width;
}

std::uint64_t largest_chunk_bytes(unsigned deflate_level) noexcept {
    // libdeflate's levels are 0 to 12; each is searched once.
    constexpr unsigned kLevels = 13;
    // Levels past 12 give 0 rather than reading past the table.
    if (deflate_level >= kLevels) return 0;
    // A function-local static is initialised once, on first use, and the language makes that
    // initialisation thread-safe. Later calls only index the table.
    static const std::array<std::uint64_t, kLevels> largest = [] {
        std::array<std::uint64_t, kLevels> each{};
        for (unsigned level = 0; level < kLevels; ++level) each[level] = largest_deflatable(level);
        return each;
    }();
    return largest[deflate_level];
}

// Shared by a FileWriter and every GroupWriter made from it. The vectors keep their capacity from
// one dataset to the next, so a later chunk of the same size or smaller reallocates nothing.
struct WriteState {
    std::optional<std::string> error;  // the first failure's text
    bool failed() const noexcept { return error.has_value(); }

    // Scratch space of the chunk filters, reused by every dataset.
    Deflater deflater;
    std::vector<std::uint8_t> padded;      // a last, partial chunk filled up with zeros
    std::vector<std::uint8_t> shuffled;
    std::vector<std::uint8_t> compressed;
};

namespace {

// Size steps of the in-memory file as it grows.
constexpr std::size_t kCoreIncrement = std::size_t{1} << 20;

// Keeps the first failure: the library's error stack when it has one, else
// `fallback`. Later failures only clear the stack.
void fail(WriteState& state, std::string_view fallback) {
    std::string text = take_error_text(fallback);
    if (!state.error) state.error = std::move(text);
}

// Keeps a failure of this layer's own (no library call failed).
void fail_plain(WriteState& state, std::string text) {
    if (!state.error) state.error = std::move(text);
}

// Object names are C strings: a NUL inside would silently cut the name.
bool name_ok(WriteState& state, std::string_view name, std::string_view what) {
    if (name.find('\0') == std::string_view::npos) return true;
    fail_plain(state, std::string(what) + " name holds a NUL byte");
    return false;
}

// A group or dataset name must also be one link of its parent: a slash
// would make the library walk a path, and could put the object inside
// another one of the same file.
bool link_name_ok(WriteState& state, std::string_view name, std::string_view what) {
    if (!name_ok(state, name, what)) return false;
    if (name.find('/') == std::string_view::npos) return true;
    fail_plain(state, std::string(what) + " name " + std::string(name) + " holds a slash");
    return false;
}

// Fixed-size, NUL-padded UTF-8 string type. A size of 0 is raised to 1, which holds the single NUL
// byte that an empty text is stored as. If any setter fails, the handle is reset, so callers see
// the same empty Handle as when the copy itself fails.
Handle utf8_string_type(std::size_t size) {
    Handle type = datatype_handle(H5Tcopy(H5T_C_S1));
    if (!type) return type;
    if (H5Tset_size(type.get(), std::max<std::size_t>(size, 1)) < 0 ||
        H5Tset_strpad(type.get(), H5T_STR_NULLPAD) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) {
        type.reset();
    }
    return type;
}

// Variable-length UTF-8 type. Writing with it takes the address of a char pointer, not the
// characters themselves.
Handle utf8_vlen_type() {
    Handle type = datatype_handle(H5Tcopy(H5T_C_S1));
    if (!type) return type;
    if (H5Tset_size(type.get(), H5T_VARIABLE) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) type.reset();
    return type;
}

// Writes a scalar text attribute on `loc`; false when a library call failed
// (the error stack then holds why).
bool write_text_attribute(hid_t loc, std::string_view name, std::string_view text) {
    // Texts of kHeapTextBytes or more are stored as variable-length strings; shorter ones use a
    // fixed-size type exactly as wide as the text.
    const bool heap = text.size() >= kHeapTextBytes;
    Handle type = heap ? utf8_vlen_type() : utf8_string_type(text.size());
    if (!type) return false;
    Handle space = dataspace_handle(H5Screate(H5S_SCALAR));
    if (!space) return false;
    const std::string cname(name);
    Handle attr = attribute_handle(H5Acreate2(loc, cname.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    if (!attr) return false;
    // The empty text is stored as one NUL byte; a std::string always has
    // that byte after its end.
    const std::string buffer(text);
    if (heap) {
        // For a scalar attribute of variable-length type, the write buffer is one char pointer, so
        // its address is passed.
        const char* pointer = buffer.c_str();
        return H5Awrite(attr.get(), type.get(), &pointer) >= 0;
    }
    // The fixed-size type reads exactly its size from the buffer. For an empty text that size is
    // 1, so the read takes the string's trailing NUL.
    return H5Awrite(attr.get(), type.get(), buffer.c_str()) >= 0;
}

// Returns false when the state had already failed, when the name is refused, or when the write
// fails. Only the last case takes the library's error stack.
bool text_attribute(WriteState& state, hid_t loc, std::string_view name, std::string_view text) {
    if (state.failed()) return false;
    if (!name_ok(state, name, "attribute")) return false;
    if (!write_text_attribute(loc, name, text)) {
        fail(state, "cannot write attribute " + std::string(name));
        return false;
    }
    return true;
}

// Turning object time tracking off keeps timestamps out of the group's header. dense_attributes
// adds tracked attribute creation order. On any failure an empty Handle comes back and the state
// holds why.
Handle create_group_at(WriteState& state, hid_t parent, std::string_view name, bool dense_attributes = false) {
    if (state.failed() || !link_name_ok(state, name, "group")) return {};
    Handle gcpl = plist_handle(H5Pcreate(H5P_GROUP_CREATE));
    if (!gcpl || H5Pset_obj_track_times(gcpl.get(), 0) < 0 ||
        (dense_attributes && H5Pset_attr_creation_order(gcpl.get(), H5P_CRT_ORDER_TRACKED) < 0)) {
        fail(state, "cannot set up a group");
        return {};
    }
    const std::string cname(name);
    Handle group = group_handle(H5Gcreate2(parent, cname.c_str(), H5P_DEFAULT, gcpl.get(), H5P_DEFAULT));
    if (!group) fail(state, "cannot create group " + cname);
    return group;
}

// The file type is always a fixed little-endian type and the memory type is the native one; the
// library converts between the two. size is the element width in bytes that write_chunks uses.
struct TypePair {
    hid_t file;
    hid_t memory;
    std::size_t size;
};

TypePair types_of(ElementType type) noexcept {
    switch (type) {
        case ElementType::I64: return {H5T_STD_I64LE, H5T_NATIVE_INT64, 8};
        case ElementType::U64: return {H5T_STD_U64LE, H5T_NATIVE_UINT64, 8};
        case ElementType::U32: return {H5T_STD_U32LE, H5T_NATIVE_UINT32, 4};
        case ElementType::U8: return {H5T_STD_U8LE, H5T_NATIVE_UINT8, 1};
        case ElementType::F64: return {H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, 8};
        case ElementType::F32: return {H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, 4};
    }
    // Reached only for an ElementType value outside the cases above.
    return {H5T_STD_U8LE, H5T_NATIVE_UINT8, 1};
}

// Whether the chunks of `layout` are contiguous runs of the row-major
// buffer, so that each can be filtered and stored as it is.
// The buffer must also be in the file's little-endian byte order.
bool chunks_span_rows(const Layout& layout) noexcept {
    // A chunk of zero rows would keep write_chunks stepping by 0 forever. In rank 2 the chunk must
    // span whole rows, so that a chunk of r rows is r * row_bytes contiguous bytes of the buffer.
    if (std::endian::native != std::endian::little || layout.chunk[0] == 0) return false;
    return layout.rank == 1 || (layout.rank == 2 && layout.chunk[1] == layout.dims[1]);
}

// Filters every chunk of the dataset (zero-filling the last one, as the
// library does) and stores it directly. False on a failure, with the
// state's error set.
bool write_chunks(WriteState& state, hid_t dataset, const std::uint8_t* data, const Layout& layout,
                  std::size_t element_size, const std::string& where) {
    const hsize_t rows = layout.dims[0];
    const hsize_t chunk_rows = layout.chunk[0];
    const hsize_t row_elements = layout.rank == 2 ? layout.dims[1] : 1;
    hsize_t row_bytes = 0;
    hsize_t chunk_bytes = 0;
    // row_bytes and chunk_bytes are computed with overflow checks. Chunks above 2^32 - 1 bytes are
    // refused before any is written.
    if (__builtin_mul_overflow(row_elements, element_size, &row_bytes) ||
        __builtin_mul_overflow(row_bytes, chunk_rows, &chunk_bytes) ||
        chunk_bytes > std::numeric_limits<std::uint32_t>::max()) {
        fail_plain(state, "dataset " + where + " has chunks too large to store");
        return false;
    }
    // Shuffling 1-byte elements leaves the bytes as they are, so that step is skipped. The mask of
    // 0 given later stays true because of this.
    const bool shuffles = layout.shuffle && element_size > 1;
    const std::size_t elements = static_cast<std::size_t>(chunk_bytes) / element_size;
    // Example: dims {10, 4} of U32 with chunk {3, 4} gives row_bytes 16 and chunk_bytes 48. Rows
    // 0, 3 and 6 are stored straight from the buffer. At row 9 take is 1, so 16 bytes are copied
    // into a 48-byte run of zeros.
    for (hsize_t row = 0; row < rows; row += chunk_rows) {
        const hsize_t take = std::min(chunk_rows, rows - row);
        const std::uint8_t* chunk = data + static_cast<std::size_t>(row * row_bytes);
        if (take < chunk_rows) {
            state.padded.assign(static_cast<std::size_t>(chunk_bytes), 0);
            std::memcpy(state.padded.data(), chunk, static_cast<std::size_t>(take * row_bytes));
            chunk = state.padded.data();
        }
        if (shuffles) {
            if (state.shuffled.size() < chunk_bytes) state.shuffled.resize(static_cast<std::size_t>(chunk_bytes));
            shuffle(chunk, elements, element_size, state.shuffled.data());
            chunk = state.shuffled.data();
        }
        // compress returns no value on failure. On success it returns the compressed length, with
        // the bytes left in state.compressed.
        const auto size = state.deflater.compress(layout.deflate_level, chunk, static_cast<std::size_t>(chunk_bytes),
                                                  state.compressed);
        if (!size) {
            fail_plain(state, "dataset " + where + ": zlib cannot compress a chunk");
            return false;
        }
        const hsize_t offset[2] = {row, 0};
        // A filter mask of 0 marks every filter of the dataset's pipeline as applied, so a reader
        // undoes deflate and, when set, shuffle. The offset is in elements; a rank-1 dataset uses
        // only its first entry.
        if (H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, offset, *size, state.compressed.data()) < 0) {
            fail(state, "cannot write dataset " + where);
            return false;
        }
    }
    return true;
}

}  // namespace

// Failures here are only recorded; file_ may stay empty. Every later write then returns early, and
// serialise reports the failure.
FileWriter::FileWriter() : state_(std::make_unique<WriteState>()) {
    ensure_library();
    Handle fapl = plist_handle(H5Pcreate(H5P_FILE_ACCESS));
    // Core driver with a 1 MiB growth step and no backing store, so nothing is written to disk.
    if (!fapl || H5Pset_fapl_core(fapl.get(), kCoreIncrement, 0) < 0) {
        fail(*state_, "cannot set up an in-memory file");
        return;
    }
    // Each in-memory file gets a name of its own (the library tells open
    // files apart by name when there is no backing store), one that no file
    // on disk can have.
    const std::string name = in_memory_file_name("encode");
    file_ = file_handle(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()));
    if (!file_) fail(*state_, "cannot create an in-memory file");
}

FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
// The file closes before the state its groups point at goes.
FileWriter::~FileWriter() { file_.reset(); }

void FileWriter::add_text_attribute(std::string_view name, std::string_view text) {
    text_attribute(*state_, file_.get(), name, text);
}

GroupWriter FileWriter::create_group(std::string_view name) {
    return GroupWriter(state_.get(), create_group_at(*state_, file_.get(), name), std::string(name));
}

// A recorded failure is returned before the library is touched. Otherwise the image is read in two
// calls: first with no buffer, for the size, and then into a buffer of that size.
std::expected<std::vector<std::uint8_t>, SdkError> FileWriter::serialise() {
    if (state_->error) return std::unexpected(SdkError(sdk_error::Hdf5{*state_->error}));
    // Everything the library still caches must be in the image.
    if (H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) < 0) return std::unexpected(hdf5_error("cannot flush the file"));
    const ssize_t size = H5Fget_file_image(file_.get(), nullptr, 0);
    if (size < 0) return std::unexpected(hdf5_error("cannot serialise the file"));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    const ssize_t written = H5Fget_file_image(file_.get(), bytes.data(), bytes.size());
    if (written < 0) return std::unexpected(hdf5_error("cannot serialise the file"));
    // A copy of a different length than the first call reported is refused rather than returned
    // cut short or partly filled.
    if (written != size) {
        return std::unexpected(SdkError(sdk_error::Hdf5{"the file image changed size while it was copied"}));
    }
    return bytes;
}

void GroupWriter::add_text_attribute(std::string_view name, std::string_view text) {
    text_attribute(*state_, group_.get(), name, text);
}

// The values are written as one fixed-width string per item, each padded with NULs to the longest
// item, with a width of at least 1. For example {"a", "bcd"} gives width 3 and the buffer
// a\0\0bcd. An item exactly as long as the width carries no NUL, which the NUL-padded type allows.
void GroupWriter::add_string_list_attribute(std::string_view name, std::span<const std::string> items) {
    WriteState& state = *state_;
    if (state.failed() || !name_ok(state, name, "attribute")) return;
    std::size_t width = 1;
    for (const std::string& item : items) width = std::max(width, item.size());
    // Checks that items.size() * width fits in size_t before the buffer is sized from it.
    if (items.size() > static_cast<std::size_t>(-1) / width) {
        fail_plain(state, "attribute " + std::string(name) + " is too large");
        return;
    }
    const hsize_t dims[1] = {items.size()};
    const std::string cname(name);
    Handle space = dataspace_handle(H5Screate_simple(1, dims, nullptr));
    std::vector<char> buffer(items.size() * width, '\0');
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::copy(items[i].begin(), items[i].end(), buffer.begin() + static_cast<std::ptrdiff_t>(i * width));
    }
    Handle type = utf8_string_type(width);
    // If the type or the space could not be made, no attribute is created, and the failed write
    // path below records the library's error.
    Handle attr = type && space ? attribute_handle(H5Acreate2(group_.get(), cname.c_str(), type.get(), space.get(),
                                                              H5P_DEFAULT, H5P_DEFAULT))
                                : Handle{};
    // An empty list still has a buffer address to hand over.
    const char empty = '\0';
    if (!attr || H5Awrite(attr.get(), type.get(), buffer.empty() ? &empty : buffer.data()) < 0) {
        fail(state, "cannot write attribute " + cname);
    }
}

void GroupWriter::add_float_attribute(std::string_view name, double value) {
    WriteState& state = *state_;
    if (state.failed() || !name_ok(state, name, "attribute")) return;
    const std::string cname(name);
    Handle space = dataspace_handle(H5Screate(H5S_SCALAR));
    Handle attr = space ? attribute_handle(H5Acreate2(group_.get(), cname.c_str(), H5T_IEEE_F64LE, space.get(),
                                                      H5P_DEFAULT, H5P_DEFAULT))
                        : Handle{};
    // Stored as a little-endian double in the file and written from the native double; the library
    // converts when the two differ.
    if (!attr || H5Awrite(attr.get(), H5T_NATIVE_DOUBLE, &value) < 0) {
        fail(state, "cannot write attribute " + cname);
    }
}

// The group tracks attribute creation order once the caller's expected list size reaches
// kDenseListBytes. path_ grows by one link and is used only in error messages.
GroupWriter GroupWriter::create_group(std::string_view name, u128 list_bytes) {
    return GroupWriter(state_, create_group_at(*state_, group_.get(), name, list_bytes >= kDenseListBytes),
                       path_ + "/" + std::string(name));
}

void GroupWriter::write_dataset(std::string_view name, std::span<const std::int64_t> data, const Layout& layout,
                                std::span<const TextAttribute> attributes) {
    write_raw(name, ElementType::I64, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const std::uint64_t> data, const Layout& layout,
                                std::span<const TextAttribute> attributes) {
    write_raw(name, ElementType::U64, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const std::uint32_t> data, const Layout& layout,
                                std::span<const TextAttribute> attributes) {
    write_raw(name, ElementType::U32, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const std::uint8_t> data, const Layout& layout,
                                std::span<const TextAttribute> attributes) {
    write_raw(name, ElementType::U8, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const double> data, const Layout& layout,
                                std::span<const TextAttribute> attributes) {
    write_raw(name, ElementType::F64, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const float> data, const Layout& layout,
                                std::span<const TextAttribute> attributes) {
    write_raw(name, ElementType::F32, data.data(), data.size(), layout, attributes);
}

// Checks the name, rank and element count, creates a chunked, deflated dataset, writes its data,
// and then adds its text attributes. Any failure is recorded and ends the call.
void GroupWriter::write_raw(std::string_view name, ElementType type, const void* data, std::size_t count,
                            const Layout& layout, std::span<const TextAttribute> attributes) {
    WriteState& state = *state_;
    if (state.failed() || !link_name_ok(state, name, "dataset")) return;
    const std::string cname(name);
    const std::string where = path_ + "/" + cname;
    if (layout.rank < 1 || layout.rank > 2) {
        fail_plain(state, "dataset " + where + " has an unsupported rank");
        return;
    }
    const auto rank = static_cast<std::size_t>(layout.rank);
    // The buffer must match the shape exactly, or the library would read
    // past its end (or leave part of the dataset unwritten).
    hsize_t expected = 1;
    // The element count is the product of the dims, checked for overflow. For example dims {10, 4}
    // needs exactly 40 elements.
    for (std::size_t d = 0; d < rank; ++d) {
        if (__builtin_mul_overflow(expected, layout.dims[d], &expected)) {
            fail_plain(state, "dataset " + where + " has a shape too large to hold");
            return;
        }
    }
    if (expected != count) {
        fail_plain(state, "dataset " + where + " is given " + std::to_string(count) + " elements for a shape of " +
                              std::to_string(expected));
        return;
    }

    std::array<hsize_t, 2> maxdims = layout.dims;
    // An unlimited first dimension needs a chunked layout, and the chunked layout is set on the
    // dataset's creation properties just below.
    if (layout.extensible) maxdims[0] = H5S_UNLIMITED;
    Handle space = dataspace_handle(H5Screate_simple(layout.rank, layout.dims.data(), maxdims.data()));
    Handle dcpl = plist_handle(H5Pcreate(H5P_DATASET_CREATE));
    // Deflate is always added, and shuffle only when the layout asks for it. The chunk storage in
    // write_chunks relies on this pipeline being in place.
    if (!space || !dcpl || H5Pset_chunk(dcpl.get(), layout.rank, layout.chunk.data()) < 0 ||
        (layout.shuffle && H5Pset_shuffle(dcpl.get()) < 0) || H5Pset_deflate(dcpl.get(), layout.deflate_level) < 0 ||
        H5Pset_obj_track_times(dcpl.get(), 0) < 0) {
        fail(state, "cannot set up dataset " + where);
        return;
    }
    const TypePair types = types_of(type);
    Handle dataset = dataset_handle(
        H5Dcreate2(group_.get(), cname.c_str(), types.file, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
    if (!dataset) {
        fail(state, "cannot create dataset " + where);
        return;
    }
    // With no elements, the dataset is created but nothing is written to it.
    if (count > 0) {
        // Row-run chunks are filtered and stored by write_chunks. Any other shape goes through
        // H5Dwrite, and the library applies the same filters itself.
        if (chunks_span_rows(layout)) {
            if (!write_chunks(state, dataset.get(), static_cast<const std::uint8_t*>(data), layout, types.size, where))
                return;
        } else if (H5Dwrite(dataset.get(), types.memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
            fail(state, "cannot write dataset " + where);
            return;
        }
    }
    // Attributes go on only after the data has been written. They stop at the first one that
    // fails.
    for (const TextAttribute& attribute : attributes) {
        if (!text_attribute(state, dataset.get(), attribute.name, attribute.text)) return;
    }
}

}  // namespace korvalin::h5
