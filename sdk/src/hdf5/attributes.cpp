#include "hdf5/attributes.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "hdf5/handle.hpp"
#include "hdf5/headers.hpp"
#include "korvalin/text.hpp"

namespace korvalin::h5 {

namespace {

using policy::refusal;
using policy::saturating_add;
using policy::saturating_mul;

// Stored variable-length string elements are read as they are, without
// the library following them into the global heap: a conversion of our
// own from a variable-length string to an opaque type of this tag and of
// the stored element's size copies nothing, so the bytes read are the
// stored ones. Only that pair of types takes this conversion; the library
// picks it by the types' classes and asks it first.
constexpr char kStoredElementTag[] = "korvalin: a stored variable-length string element";

herr_t keep_stored_elements(hid_t src, hid_t dst, H5T_cdata_t* cdata, std::size_t, std::size_t, std::size_t, void*,
                            void*, hid_t) {
    switch (cdata->command) {
        case H5T_CONV_INIT: {
            // A string as the file stores it is as large as the opaque type;
            // one in memory (a pointer) is not.
            if (H5Tis_variable_str(src) <= 0 || H5Tget_class(dst) != H5T_OPAQUE || H5Tget_size(src) != H5Tget_size(dst))
                return -1;
            char* tag = H5Tget_tag(dst);
            const bool ours = tag != nullptr && std::strcmp(tag, kStoredElementTag) == 0;
            if (tag != nullptr) H5free_memory(tag);
            if (!ours) return -1;
            cdata->need_bkg = H5T_BKG_NO;
            return 0;
        }
        case H5T_CONV_CONV:
        case H5T_CONV_FREE:
            return 0;
        default:
            return -1;
    }
}

// The opaque type stored elements of `size` bytes are read as.
Handle stored_element_type(std::size_t size) {
    static std::once_flag registered;
    static bool ok = false;
    std::call_once(registered, [] {
        Handle from = datatype_handle(H5Tcopy(H5T_C_S1));
        Handle to = datatype_handle(H5Tcreate(H5T_OPAQUE, 16));
        ok = from && to && H5Tset_size(from.get(), H5T_VARIABLE) >= 0 &&
             H5Tset_tag(to.get(), kStoredElementTag) >= 0 &&
             H5Tregister(H5T_PERS_SOFT, "korvalin stored strings", from.get(), to.get(), keep_stored_elements) >= 0;
    });
    if (!ok) return {};
    Handle type = datatype_handle(H5Tcreate(H5T_OPAQUE, size));
    if (type && H5Tset_tag(type.get(), kStoredElementTag) < 0) type.reset();
    return type;
}

// Bytes counted against the budget for as long as one read runs: what the
// library allocates for it and frees again before it returns, or what is
// freed here once the values are copied out.
class Lent {
public:
    explicit Lent(policy::Budget& budget) noexcept : budget_(budget) {}
    ~Lent() { budget_.release(bytes_); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

    // Counts `lent` bytes for the read and `kept` more that outlive it, in
    // one charge: a refusal names everything the read needs.
    std::expected<void, SdkError> charge(u128 lent, u128 kept, std::string_view what) {
        if (auto ok = budget_.charge(saturating_add(lent, kept), what); !ok) return std::unexpected(ok.error());
        bytes_ = lent;
        return {};
    }

private:
    policy::Budget& budget_;
    u128 bytes_ = 0;
};

// What H5Aread allocates to convert `count` elements stored as `stored`
// into `memory`: nothing when the two are one type (the values are copied
// straight out); else a conversion buffer of the larger element size per
// element, and in HDF5 1.10 a background buffer as large.
std::expected<u128, SdkError> conversion_buffers(hid_t stored, hid_t memory, std::uint64_t count) {
    const htri_t same = H5Tequal(stored, memory);
    if (same < 0) return std::unexpected(hdf5_error("cannot compare the datatype of an attribute"));
    if (same > 0) return 0;
    const std::size_t width = std::max(H5Tget_size(stored), H5Tget_size(memory));
    return saturating_mul(2 * static_cast<u128>(count), width);
}

// The strings stored variable-length elements name, as the file's bytes
// tell: what the library allocates when it converts them.
struct StoredStrings {
    std::size_t element_size = 0;  // of a stored element in this file
    u128 bytes = 0;                // their lengths, added up
    std::uint64_t longest = 0;     // the longest length
};

// Every element of a variable-length string attribute, checked in the
// file's bytes against the global heap objects it points at, before the
// library reads them; the lengths of the strings they name. `what` names
// the attribute.
std::expected<StoredStrings, SdkError> check_stored_strings(hid_t attr, std::uint64_t count, const raw::Image& image,
                                                            policy::Budget& budget, const std::string& what) {
    raw::HeapCheck heap(image);
    const std::size_t size = heap.element_size();
    // The library copies this many bytes from what it decoded of the
    // attribute for every read.
    const hsize_t stored = H5Aget_storage_size(attr);
    H5Eclear2(H5E_DEFAULT);
    const u128 needed = static_cast<u128>(count) * size;
    if (static_cast<u128>(stored) != needed)
        return std::unexpected(refusal(what + " keeps " + std::to_string(stored) + " bytes for " + std::to_string(count) +
                                       " variable-length strings, which take " + u128_to_string(needed)));
    // The elements here, and in the library's conversion buffers while it
    // reads them (an opaque type converts like any other).
    Lent lent(budget);
    if (auto ok = lent.charge(3 * needed, 0, what); !ok) return std::unexpected(ok.error());
    std::vector<std::uint8_t> bytes;
    try {
        bytes.assign(static_cast<std::size_t>(stored), 0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    Handle type = stored_element_type(size);
    if (!type || H5Aread(attr, type.get(), bytes.data()) < 0)
        return std::unexpected(hdf5_error("cannot read the stored elements of " + what));
    StoredStrings strings;
    strings.element_size = size;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> element(bytes.data() + i * size, size);
        auto length = heap.check(element);
        if (!length) return std::unexpected(refusal(what + ": element " + std::to_string(i) + " " + length.error()));
        strings.bytes += *length;
        strings.longest = std::max(strings.longest, *length);
    }
    return strings;
}

struct AttributeWalk {
    AttributeMap* out;
    policy::Budget* budget;
    const raw::Image* image;
    const std::string* owner;  // the object in error texts
    std::optional<SdkError> error;
};

std::string attribute_text(std::string_view name) { return "attribute " + quoted(name); }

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

// What the copies of `count` texts of `bytes` bytes in all take: a string
// each, and a block of its length and a NUL (short texts fit in the string
// itself; counting the block anyway keeps this an upper bound).
u128 copies_cost(std::uint64_t count, u128 bytes) {
    return saturating_add(static_cast<u128>(count) * (sizeof(std::string) + 1 + policy::kAllocationOverhead), bytes);
}

std::expected<void, SdkError> read_variable_strings(hid_t attr, hid_t memtype, std::uint64_t count,
                                                    policy::Budget& budget, const std::string& what,
                                                    const raw::Image& image, std::vector<std::string>& out) {
    auto stored = check_stored_strings(attr, count, image, budget, what);
    if (!stored) return std::unexpected(stored.error());
    // Counted before the library converts anything, from the lengths the
    // heap objects hold (each element's equals its object's size). While
    // H5Aread runs: its conversion buffer of the stored elements (and, in
    // HDF5 1.10, a background buffer as large), the one buffer it reads each
    // string through (grown in steps of 4096 bytes up to the longest), a
    // block of each string's length and a NUL for every element, and the
    // pointers it fills in here. Kept: a copy of each text.
    const u128 converted = static_cast<u128>(count) * 2 * std::max(stored->element_size, sizeof(char*));
    const u128 read_buffer = policy::allocation_cost(static_cast<u128>(stored->longest) + 4096);
    const u128 blocks = saturating_add(stored->bytes, static_cast<u128>(count) * (1 + policy::kAllocationOverhead));
    const u128 pointers = static_cast<u128>(count) * sizeof(char*);
    Lent lent(budget);
    if (auto ok = lent.charge(converted + read_buffer + blocks + pointers, copies_cost(count, stored->bytes), what);
        !ok)
        return std::unexpected(ok.error());

    std::vector<char*> ptrs;
    try {
        ptrs.assign(static_cast<std::size_t>(count), nullptr);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    const herr_t status = H5Aread(attr, memtype, ptrs.data());
    // The error stack is taken before anything else calls the library:
    // freeing the strings would clear it.
    std::optional<SdkError> failure;
    if (status < 0) failure = hdf5_error("cannot read a variable-length string attribute");
    try {
        if (!failure) {
            // Each text is copied and its block given back at once.
            out.reserve(ptrs.size());
            for (char*& p : ptrs) {
                out.emplace_back(p == nullptr ? std::string() : std::string(p));
                if (p != nullptr) H5free_memory(p);
                p = nullptr;
            }
        }
    } catch (const std::bad_alloc&) {
        failure = out_of_memory();
    }
    for (char* p : ptrs)
        if (p != nullptr) H5free_memory(p);
    if (failure) return std::unexpected(*failure);
    return {};
}

std::expected<void, SdkError> read_fixed_strings(hid_t attr, hid_t ftype, hid_t memtype, std::uint64_t count,
                                                 policy::Budget& budget, const std::string& what,
                                                 std::vector<std::string>& out) {
    const std::size_t size = H5Tget_size(ftype);
    if (size == 0) return std::unexpected(hdf5_error("cannot read the size of a string attribute"));
    const H5T_str_t pad = H5Tget_strpad(ftype);
    // The stored elements, here and in whatever the library converts them
    // through (nothing: they are read in their own type), then a copy of
    // each text, none longer than an element.
    auto library = conversion_buffers(ftype, memtype, count);
    if (!library) return std::unexpected(library.error());
    const u128 stored = static_cast<u128>(count) * size;
    Lent lent(budget);
    if (auto ok = lent.charge(stored + *library, copies_cost(count, stored), what); !ok)
        return std::unexpected(ok.error());
    std::vector<char> buffer;
    try {
        buffer.assign(static_cast<std::size_t>(count) * size, '\0');
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    if (H5Aread(attr, memtype, buffer.data()) < 0) return std::unexpected(hdf5_error("cannot read a string attribute"));
    out.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < count; ++i) out.push_back(fixed_element_text(buffer.data() + i * size, size, pad));
    return {};
}

std::expected<void, SdkError> read_string_values(hid_t attr, hid_t ftype, std::uint64_t count,
                                                 policy::Budget& budget, const std::string& what,
                                                 const raw::Image& image, std::vector<std::string>& out) {
    if (count == 0) return {};
    const htri_t is_vlen = H5Tis_variable_str(ftype);
    if (is_vlen < 0) return std::unexpected(hdf5_error("cannot read the string type of an attribute"));
    Handle memtype = datatype_handle(H5Tcopy(ftype));
    if (!memtype) return std::unexpected(hdf5_error("cannot copy the string type of an attribute"));
    if (is_vlen > 0) return read_variable_strings(attr, memtype.get(), count, budget, what, image, out);
    return read_fixed_strings(attr, ftype, memtype.get(), count, budget, what, out);
}

std::expected<void, SdkError> read_float_values(hid_t attr, hid_t ftype, std::uint64_t count, policy::Budget& budget,
                                                const std::string& what, std::vector<double>& out) {
    if (count == 0) return {};
    auto library = conversion_buffers(ftype, H5T_NATIVE_DOUBLE, count);
    if (!library) return std::unexpected(library.error());
    Lent lent(budget);
    if (auto ok = lent.charge(*library, saturating_mul(count, sizeof(double)), what); !ok)
        return std::unexpected(ok.error());
    try {
        out.assign(static_cast<std::size_t>(count), 0.0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    if (H5Aread(attr, H5T_NATIVE_DOUBLE, out.data()) < 0)
        return std::unexpected(hdf5_error("cannot read a float attribute"));
    return {};
}

std::expected<AttributeValue, SdkError> read_attribute(hid_t attr, Take take, policy::Budget& budget,
                                                       std::string_view name, const raw::Image& image,
                                                       const std::string& owner) {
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
    // Decided by the dataspace alone: no element of a list that cannot be
    // the one value asked for is converted, however many it has.
    if (take == Take::One && value.shape == AttributeValue::Shape::List && count != 1) return value;

    const std::string what = attribute_text(name) + " of " + owner;
    if (value.type == AttributeValue::Class::String) {
        if (auto r = read_string_values(attr, ftype.get(), count, budget, what, image, value.strings); !r)
            return std::unexpected(r.error());
        return value;
    }

    const std::size_t size = H5Tget_size(ftype.get());
    if (size != 4 && size != 8) {
        value.type = AttributeValue::Class::Other;
        return value;
    }
    if (auto r = read_float_values(attr, ftype.get(), count, budget, what, value.floats); !r)
        return std::unexpected(r.error());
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
        auto value = read_attribute(attr.get(), Take::All, *walk->budget, name, *walk->image, *walk->owner);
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

}  // namespace

std::expected<AttributeMap, SdkError> attributes_of(hid_t object, const raw::Image& image, const std::string& owner,
                                                     policy::Budget& budget, std::span<const Wanted> wanted) {
    if (auto ok = check_attribute_messages(object, image, owner); !ok) return std::unexpected(ok.error());
    AttributeMap map;
    if (wanted.empty()) {
        AttributeWalk walk{&map, &budget, &image, &owner, std::nullopt};
        hsize_t index = 0;
        const herr_t status = H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_NATIVE, &index, collect_attribute, &walk);
        if (walk.error) return std::unexpected(*walk.error);
        if (status < 0) return std::unexpected(hdf5_error("cannot read the attributes of a group"));
        return map;
    }
    // By name: a lookup walks the attribute messages without the table a
    // listing builds.
    for (const Wanted& one : wanted) {
        const std::string name(one.name);
        const htri_t exists = H5Aexists(object, name.c_str());
        if (exists < 0) return std::unexpected(hdf5_error("cannot look up an attribute"));
        if (exists == 0) continue;
        Handle attr = attribute_handle(H5Aopen(object, name.c_str(), H5P_DEFAULT));
        if (!attr) return std::unexpected(hdf5_error("cannot open an attribute"));
        auto value = read_attribute(attr.get(), one.take, budget, name, image, owner);
        if (!value) return std::unexpected(value.error());
        map.insert_or_assign(name, std::move(*value));
    }
    return map;
}

}  // namespace korvalin::h5
