#include "hdf5/read.hpp"

#include <H5FDcore.h>
#include <H5PLpublic.h>
#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <mutex>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "korvalin/text.hpp"
#include "policy.hpp"

namespace korvalin::h5 {

namespace {

using policy::dataset_text;
using policy::refusal;
using policy::saturating_mul;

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

// Library plugin loading is switched off while any image is open and
// restored when the last one closes: the state is the process's, and the
// images open at one time share it. The pipeline check refuses foreign
// filters before any read; this keeps the library from looking for one on
// its own.
class PluginLoadingOff {
public:
    PluginLoadingOff() noexcept {
        const std::lock_guard<std::mutex> lock(mutex());
        State& state = shared();
        if (state.open++ == 0) {
            unsigned saved = 0;
            state.active = H5PLget_loading_state(&saved) >= 0 && H5PLset_loading_state(0) >= 0;
            state.saved = saved;
            H5Eclear2(H5E_DEFAULT);
        }
    }
    ~PluginLoadingOff() {
        const std::lock_guard<std::mutex> lock(mutex());
        State& state = shared();
        if (--state.open == 0 && state.active) {
            H5PLset_loading_state(state.saved);
            state.active = false;
        }
    }
    PluginLoadingOff(const PluginLoadingOff&) = delete;
    PluginLoadingOff& operator=(const PluginLoadingOff&) = delete;

private:
    struct State {
        std::uint64_t open = 0;  // images open now
        unsigned saved = 0;      // the loading state before the first of them
        bool active = false;
    };
    static std::mutex& mutex() noexcept {
        static std::mutex m;
        return m;
    }
    static State& shared() noexcept {
        static State state;
        return state;
    }
};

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

// --- Looking at the file's bytes first -------------------------------------------

// Where the header of an open object lies in the file, as the library found
// it; absent when the library cannot tell (the call that follows then
// fails with its own text).
std::optional<std::uint64_t> header_address(hid_t object) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    haddr_t address = HADDR_UNDEF;
    if (H5Oget_info3(object, &info, H5O_INFO_BASIC) < 0 || H5VLnative_token_to_addr(object, info.token, &address) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return address;
#else
    H5O_info_t info;
    if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return info.addr;
#endif
}

// The same for the dataset a link of `group` leads to; absent when it leads
// to no dataset the library can find.
std::optional<std::uint64_t> dataset_address(hid_t group, const std::string& name, hid_t lapl) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    haddr_t address = HADDR_UNDEF;
    if (H5Oget_info_by_name3(group, name.c_str(), &info, H5O_INFO_BASIC, lapl) < 0 || info.type != H5O_TYPE_DATASET ||
        H5VLnative_token_to_addr(group, info.token, &address) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return address;
#else
    H5O_info_t info;
    if (H5Oget_info_by_name2(group, name.c_str(), &info, H5O_INFO_BASIC, lapl) < 0 || info.type != H5O_TYPE_DATASET) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return info.addr;
#endif
}

// Where a hard link of `group` leads, read from the link alone: the
// library has not loaded the object's header yet. Absent for any other
// link, or when the library cannot tell.
std::optional<std::uint64_t> link_target(hid_t group, const std::string& name, hid_t lapl) {
#if H5_VERSION_GE(1, 12, 0)
    H5L_info2_t info;
    haddr_t address = HADDR_UNDEF;
    if (H5Lget_info2(group, name.c_str(), &info, lapl) < 0 || info.type != H5L_TYPE_HARD ||
        H5VLnative_token_to_addr(group, info.u.token, &address) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return address;
#else
    H5L_info_t info;
    if (H5Lget_info(group, name.c_str(), &info, lapl) < 0 || info.type != H5L_TYPE_HARD) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    return info.u.address;
#endif
}

// The messages of the header at `address`, or a refusal naming `object`.
std::expected<std::vector<raw::Message>, SdkError> messages_of(const raw::Image& image, std::uint64_t address,
                                                               const std::string& object) {
    auto messages = raw::header_messages(image, address);
    if (!messages) return std::unexpected(refusal("the object header of " + object + " " + messages.error()));
    return std::move(*messages);
}

std::string group_text(const std::string& path) { return path.empty() ? "the root group" : "group " + quoted(path); }

// Messages of a header kept elsewhere, in the file's table of shared
// messages or another object's header, which the library follows as it
// decodes them.
std::expected<void, SdkError> check_shared_messages(const std::vector<raw::Message>& messages,
                                                    const raw::Image& image, const std::string& text) {
    for (const raw::Message& message : messages) {
        if ((message.flags & raw::kMessageShared) == 0) continue;
        if (auto ok = raw::check_shared_reference(image, message.body); !ok)
            return std::unexpected(refusal(text + " has a message that " + ok.error()));
    }
    return {};
}

// The structures of a group's header the library reads to look a name up in
// the group or list it: its link info (newer groups) or symbol table (older
// ones), looked at before any lookup.
std::expected<void, SdkError> check_group_header(const std::vector<raw::Message>& messages, const raw::Image& image,
                                                 const std::string& text) {
    if (auto ok = check_shared_messages(messages, image, text); !ok) return ok;
    for (const raw::Message& message : messages) {
        if (message.type == raw::kLinkInfoMessage) {
            if (auto ok = raw::check_storage_info_message(image, message.type, message.body); !ok)
                return std::unexpected(refusal(text + " has a link info message that " + ok.error()));
        } else if (message.type == raw::kSymbolTableMessage) {
            if (auto ok = raw::check_symbol_table_message(image, message.body); !ok)
                return std::unexpected(refusal(text + " has a symbol table message that " + ok.error()));
        }
    }
    return {};
}

// The messages of a dataset's header the library decodes as it opens the
// dataset: its dataspace, datatype, fill value and layout, with the chunk
// index the layout names.
std::expected<void, SdkError> check_dataset_header(const std::vector<raw::Message>& messages,
                                                   const raw::Image& image, const std::string& shown) {
    if (auto ok = check_shared_messages(messages, image, shown); !ok) return ok;
    std::span<const std::uint8_t> dataspace;
    for (const raw::Message& message : messages) {
        if ((message.flags & raw::kMessageShared) != 0) continue;
        if (message.type == raw::kDataspaceMessage) {
            if (auto ok = raw::check_dataspace(image, message.body); !ok)
                return std::unexpected(refusal(shown + ": " + ok.error()));
            dataspace = message.body;
        } else if (message.type == raw::kDatatypeMessage) {
            if (auto ok = raw::check_datatype(message.body); !ok)
                return std::unexpected(refusal(shown + " has a datatype message that " + ok.error()));
        } else if (message.type == raw::kFillValueMessage || message.type == raw::kOldFillValueMessage) {
            if (auto ok = raw::check_fill_value_message(message.type, message.body); !ok)
                return std::unexpected(refusal(shown + " has a fill value message that " + ok.error()));
        }
    }
    for (const raw::Message& message : messages) {
        if (message.type != raw::kLayoutMessage) continue;
        if (auto ok = raw::check_layout_message(image, message.body); !ok)
            return std::unexpected(refusal(shown + " has a layout message that " + ok.error()));
        if (auto ok = raw::check_chunk_index(image, message.body, dataspace); !ok)
            return std::unexpected(refusal(shown + " has a layout message that " + ok.error()));
    }
    return {};
}

// The group's header walked and checked, at `address` when the caller knows
// it before the library opens the group, else where the open group lies.
std::expected<void, SdkError> check_group(const raw::Image& image, std::optional<std::uint64_t> address, hid_t group,
                                          const std::string& text) {
    if (!address) address = header_address(group);
    if (!address) return {};
    auto messages = messages_of(image, *address, text);
    if (!messages) return std::unexpected(messages.error());
    return check_group_header(*messages, image, text);
}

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

// Every element of a variable-length string attribute, checked in the
// file's bytes against the global heap objects it points at, before the
// library reads them. `what` names the attribute.
std::expected<void, SdkError> check_stored_strings(hid_t attr, std::uint64_t count, const raw::Image& image,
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
    if (auto ok = budget.charge(needed, what); !ok) return std::unexpected(ok.error());
    struct Release {
        policy::Budget& budget;
        u128 bytes;
        ~Release() { budget.release(bytes); }
    } release{budget, needed};
    std::vector<std::uint8_t> bytes;
    try {
        bytes.assign(static_cast<std::size_t>(stored), 0);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    Handle type = stored_element_type(size);
    if (!type || H5Aread(attr, type.get(), bytes.data()) < 0)
        return std::unexpected(hdf5_error("cannot read the stored elements of " + what));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> element(bytes.data() + i * size, size);
        if (auto ok = heap.check(element); !ok)
            return std::unexpected(refusal(what + ": element " + std::to_string(i) + " " + ok.error()));
    }
    return {};
}

// --- Attributes --------------------------------------------------------------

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

std::expected<void, SdkError> read_string_values(hid_t attr, hid_t ftype, std::uint64_t count,
                                                 policy::Budget& budget, std::string_view name, const raw::Image& image,
                                                 const std::string& owner, std::vector<std::string>& out) {
    const htri_t is_vlen = H5Tis_variable_str(ftype);
    if (is_vlen < 0) return std::unexpected(hdf5_error("cannot read the string type of an attribute"));
    Handle memtype = datatype_handle(H5Tcopy(ftype));
    if (!memtype) return std::unexpected(hdf5_error("cannot copy the string type of an attribute"));

    if (is_vlen > 0) {
        if (auto ok = budget.charge(saturating_mul(count, sizeof(char*)), attribute_text(name)); !ok)
            return std::unexpected(ok.error());
        std::vector<char*> ptrs;
        try {
            ptrs.assign(static_cast<std::size_t>(count), nullptr);
        } catch (const std::bad_alloc&) {
            return std::unexpected(out_of_memory());
        }
        if (count == 0) return {};
        if (auto ok = check_stored_strings(attr, count, image, budget, attribute_text(name) + " of " + owner); !ok)
            return std::unexpected(ok.error());
        const herr_t status = H5Aread(attr, memtype.get(), ptrs.data());
        // The error stack is taken before anything else calls the library:
        // freeing the strings would clear it.
        std::optional<SdkError> failure;
        if (status < 0) failure = hdf5_error("cannot read a variable-length string attribute");
        try {
            if (!failure) {
                // The texts, once in the library's memory and once in ours.
                u128 bytes = 0;
                for (char* p : ptrs) bytes += p == nullptr ? 0 : 2 * (static_cast<u128>(std::strlen(p)) + 1);
                if (auto ok = budget.charge(bytes, attribute_text(name)); !ok) failure = ok.error();
            }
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
    // The stored text, then its copies.
    if (auto ok = budget.charge(2 * saturating_mul(count, size), attribute_text(name)); !ok)
        return std::unexpected(ok.error());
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

std::expected<AttributeValue, SdkError> read_attribute(hid_t attr, policy::Budget& budget, std::string_view name,
                                                       const raw::Image& image, const std::string& owner) {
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
        if (auto r = read_string_values(attr, ftype.get(), count, budget, name, image, owner, value.strings); !r)
            return std::unexpected(r.error());
        return value;
    }

    const std::size_t size = H5Tget_size(ftype.get());
    if (size != 4 && size != 8) {
        value.type = AttributeValue::Class::Other;
        return value;
    }
    if (auto ok = budget.charge(saturating_mul(count, sizeof(double)), attribute_text(name)); !ok)
        return std::unexpected(ok.error());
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
        auto value = read_attribute(attr.get(), *walk->budget, name, *walk->image, *walk->owner);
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

using policy::kFilterDeflate;
using policy::kFilterFletcher32;
using policy::kFilterShuffle;

// One filter of a dataset's pipeline, as the reader undoes it.
struct Stage {
    H5Z_filter_t id = 0;
    std::size_t unit = 0;  // shuffle: the element size it shuffles in
    // Parameters the library's own filter refuses: a chunk that needs the
    // filter undone is refused with the library's words for them.
    const char* refusal = nullptr;
};

// How a chunked dataset is laid out and filtered.
struct ChunkPlan {
    std::size_t rank = 0;
    std::vector<hsize_t> dims;
    std::vector<hsize_t> chunk;
    std::size_t element_size = 0;  // stored
    std::size_t chunk_bytes = 0;
    std::vector<Stage> stages;  // in the order the writer applied them
    bool unfiltered_edges = false;  // partial edge chunks are stored as they are
};

std::expected<ChunkPlan, SdkError> chunk_plan(hid_t dcpl, hid_t space, std::size_t element_size,
                                              const std::string& path, std::uint64_t file_len) {
    ChunkPlan plan;
    plan.element_size = element_size;
    const std::string name = dataset_text(path);
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0) return std::unexpected(hdf5_error("cannot read the rank of " + name));
    const int chunk_rank = H5Pget_chunk(dcpl, 0, nullptr);
    if (chunk_rank < 0) return std::unexpected(hdf5_error("cannot read the chunk rank of " + name));
    if (rank == 0 || chunk_rank != rank)
        return std::unexpected(refusal(name + " has chunks of another rank than its data"));
    plan.rank = static_cast<std::size_t>(rank);
    plan.dims.assign(plan.rank, 0);
    plan.chunk.assign(plan.rank, 0);
    if (H5Sget_simple_extent_dims(space, plan.dims.data(), nullptr) != rank ||
        H5Pget_chunk(dcpl, rank, plan.chunk.data()) != rank)
        return std::unexpected(hdf5_error("cannot read the chunk dimensions of " + name));

    // A chunk is undone whole, in a buffer of the process.
    const std::vector<std::uint64_t> dims(plan.dims.begin(), plan.dims.end());
    const std::vector<std::uint64_t> chunk(plan.chunk.begin(), plan.chunk.end());
    auto chunk_bytes = policy::check_chunks(path, element_size, dims, chunk, file_len, policy::kLargestChunkBytes);
    if (!chunk_bytes) return std::unexpected(chunk_bytes.error());
    plan.chunk_bytes = static_cast<std::size_t>(*chunk_bytes);

    unsigned opts = 0;
    if (H5Pget_chunk_opts(dcpl, &opts) < 0) return std::unexpected(hdf5_error("cannot read the chunk options of " + name));
    plan.unfiltered_edges = (opts & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;

    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0) return std::unexpected(hdf5_error("cannot read the filters of " + name));
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        unsigned values[4] = {0, 0, 0, 0};
        std::size_t nvalues = 4;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, nullptr);
        if (id < 0) return std::unexpected(hdf5_error("cannot read a filter of " + name));
        Stage stage;
        stage.id = id;
        switch (id) {
            case kFilterDeflate:
                if (nvalues != 1 || values[0] > 9) stage.refusal = "invalid deflate aggression level";
                break;
            case kFilterShuffle:
                if (nvalues != 1 || values[0] == 0) stage.refusal = "invalid shuffle parameters";
                stage.unit = values[0];
                break;
            case kFilterFletcher32:
                break;
            default:
                if (auto ok = policy::check_filter(path, id); !ok) return std::unexpected(ok.error());
        }
        plan.stages.push_back(stage);
    }
    return plan;
}

}  // namespace

// One decompressor for every chunk of a file: libdeflate allocates it
// once, on the first chunk that needs inflating.
class Inflater {
public:
    Inflater() noexcept = default;
    ~Inflater() { libdeflate_free_decompressor(decompressor_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // False when no decompressor can be had.
    bool ready() noexcept {
        if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
        return decompressor_ != nullptr;
    }

    // True when `in` is exactly one whole zlib stream, its checksum
    // matching, of exactly `size` bytes; the output never goes past
    // `out + size`.
    bool inflate_exact(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t size) noexcept {
        if (!ready()) return false;
        std::size_t used = 0;
        // Without a place for the inflated size, a stream that inflates to
        // fewer bytes than `size` fails (and one to more never gets past it).
        const libdeflate_result result =
            libdeflate_zlib_decompress_ex(decompressor_, in, in_size, out, size, &used, nullptr);
        return result == LIBDEFLATE_SUCCESS && used == in_size;
    }

private:
    libdeflate_decompressor* decompressor_ = nullptr;
};

namespace {

// The Fletcher checksum the library's fletcher32 filter appends: 16-bit
// big-endian words, an odd last byte as the high byte of a word.
std::uint32_t fletcher32(const std::uint8_t* data, std::size_t len) noexcept {
    std::uint32_t sum1 = 0;
    std::uint32_t sum2 = 0;
    std::size_t words = len / 2;
    while (words > 0) {
        std::size_t block = words > 360 ? 360 : words;
        words -= block;
        do {
            sum1 += static_cast<std::uint32_t>((data[0] << 8) | data[1]);
            data += 2;
            sum2 += sum1;
        } while (--block > 0);
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    if (len % 2 != 0) {
        sum1 += static_cast<std::uint32_t>(data[0] << 8);
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    return (sum2 << 16) | sum1;
}

// Whether the last four bytes of `data` are the checksum of the rest. The
// library also takes the checksum with the bytes of each half swapped,
// which older versions of it wrote.
bool fletcher32_matches(const std::uint8_t* data, std::size_t len) noexcept {
    const std::size_t body = len - 4;
    const std::uint32_t stored = static_cast<std::uint32_t>(data[body]) |
                                 (static_cast<std::uint32_t>(data[body + 1]) << 8) |
                                 (static_cast<std::uint32_t>(data[body + 2]) << 16) |
                                 (static_cast<std::uint32_t>(data[body + 3]) << 24);
    const std::uint32_t sum = fletcher32(data, body);
    const std::uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
    return stored == sum || stored == swapped;
}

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

// The whole chunk of a shuffled stage back in element order: `size` bytes
// shuffled in units of `unit`, a tail shorter than one unit left in place.
void unshuffle_all(const std::uint8_t* in, std::size_t size, std::size_t unit, std::uint8_t* out) noexcept {
    const std::size_t count = size / unit;
    if (unit <= 1 || count <= 1) {
        std::memcpy(out, in, size);
        return;
    }
    unshuffle(in, count, count, unit, out);
    std::memcpy(out + count * unit, in + count * unit, size - count * unit);
}

// Where a chunk starts, for error texts: its first row, and the other
// coordinates when the dataset has more than one dimension.
std::string chunk_text(const ChunkPlan& plan, const hsize_t* offset) {
    std::string text = "the chunk at row " + std::to_string(offset[0]);
    for (std::size_t d = 1; d < plan.rank; ++d) {
        if (offset[d] == 0) continue;
        text = "the chunk at (";
        for (std::size_t e = 0; e < plan.rank; ++e) text += (e == 0 ? "" : ", ") + std::to_string(offset[e]);
        return text + ")";
    }
    return text;
}

// Scratch space of one dataset's read, counted against the decode's memory
// budget for as long as the read runs.
class Scratch {
public:
    explicit Scratch(policy::Budget& budget, std::string what) noexcept : budget_(budget), what_(std::move(what)) {}
    ~Scratch() { budget_.release(counted_); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // A buffer of at least `size` bytes, its contents undefined.
    std::expected<std::uint8_t*, SdkError> buffer(std::size_t which, std::size_t size) {
        Slot& slot = slots_[which];
        if (slot.size >= size) return slot.data.get();
        if (auto ok = budget_.charge(size, what_); !ok) return std::unexpected(ok.error());
        counted_ += size;
        budget_.release(slot.size);
        counted_ -= slot.size;
        slot.data.reset(new (std::nothrow) std::uint8_t[size]);
        slot.size = slot.data ? size : 0;
        if (!slot.data) return std::unexpected(out_of_memory());
        return slot.data.get();
    }

    // Counts `bytes` held elsewhere for as long as the read runs.
    std::expected<void, SdkError> count(u128 bytes) {
        if (auto ok = budget_.charge(bytes, what_); !ok) return std::unexpected(ok.error());
        counted_ += bytes;
        return {};
    }

private:
    struct Slot {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t size = 0;
    };
    policy::Budget& budget_;
    std::string what_;
    Slot slots_[3];
    u128 counted_ = 0;
};

// One stored chunk as the chunk index lists it.
struct ChunkEntry {
    std::uint64_t place = 0;  // the chunk's place in the row-major order of the dataset's chunks
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    unsigned mask = 0;
};

// The chunk index's entries as they are listed, up to `room` of them.
struct ChunkListing {
    const ChunkPlan* plan = nullptr;
    std::vector<ChunkEntry>* entries = nullptr;
    std::size_t room = 0;
    bool overfull = false;
};

// Adds an entry of the chunk at `offset` (in elements), one on the grid of
// chunks inside the dataset's extent; any other is no chunk of the data
// and is left out. Stops when the listing is full: an index that lists
// more chunks than it counted is refused.
int add_chunk_entry(ChunkListing& listing, const hsize_t* offset, unsigned mask, haddr_t address,
                    hsize_t size) noexcept {
    const ChunkPlan& plan = *listing.plan;
    std::uint64_t place = 0;
    for (std::size_t d = 0; d < plan.rank; ++d) {
        if (offset[d] >= plan.dims[d] || offset[d] % plan.chunk[d] != 0) return H5_ITER_CONT;
        const hsize_t across = plan.dims[d] / plan.chunk[d] + (plan.dims[d] % plan.chunk[d] != 0 ? 1 : 0);
        place = place * across + offset[d] / plan.chunk[d];
    }
    if (listing.entries->size() == listing.room) {
        listing.overfull = true;
        return H5_ITER_STOP;
    }
    listing.entries->push_back(ChunkEntry{place, address, size, mask});  // reserved: never allocates
    return H5_ITER_CONT;
}

#if H5_VERSION_GE(1, 14, 0)
int list_chunk(const hsize_t* offset, unsigned mask, haddr_t address, hsize_t size, void* data) noexcept {
    return add_chunk_entry(*static_cast<ChunkListing*>(data), offset, mask, address, size);
}
#endif

// Every stored chunk of the dataset by its place in row-major order, each
// once: where the index lists one place twice, the entry it lists last
// (the one the library's own lookup finds). One pass over the index, in
// place of a lookup per chunk, each of which walks the index from its
// start. The entries' memory is counted in `scratch`.
std::expected<std::vector<ChunkEntry>, SdkError> list_chunks(hid_t dataset, const ChunkPlan& plan,
                                                             const std::string& name, Scratch& scratch) {
    std::vector<ChunkEntry> entries;
    // HDF5 1.10 takes no H5S_ALL for the dataspace here.
    Handle space = dataspace_handle(H5Dget_space(dataset));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of " + name));
    hsize_t count = 0;
    if (H5Dget_num_chunks(dataset, space.get(), &count) < 0)
        return std::unexpected(refusal(name + ": cannot count its chunks: " + take_error_text("no reason given")));
    if (count == 0) return entries;
    if (auto ok = scratch.count(static_cast<u128>(count) * sizeof(ChunkEntry)); !ok)
        return std::unexpected(ok.error());
    try {
        entries.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    ChunkListing listing{&plan, &entries, static_cast<std::size_t>(count), false};
#if H5_VERSION_GE(1, 14, 0)
    if (H5Dchunk_iter(dataset, H5P_DEFAULT, list_chunk, &listing) < 0)
        return std::unexpected(refusal(name + ": cannot list its chunks: " + take_error_text("no reason given")));
#else
    // HDF5 1.10 has no iteration over the index: each entry is looked up by
    // its number, a walk of the index from its start (quadratic in the
    // number of chunks).
    std::vector<hsize_t> offset(plan.rank, 0);
    for (hsize_t i = 0; i < count && !listing.overfull; ++i) {
        unsigned mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info(dataset, space.get(), i, offset.data(), &mask, &address, &size) < 0)
            return std::unexpected(refusal(name + ": cannot list its chunks: " + take_error_text("no reason given")));
        add_chunk_entry(listing, offset.data(), mask, address, size);
    }
#endif
    if (listing.overfull)
        return std::unexpected(refusal(name + ": its chunk index lists more chunks than the " +
                                       std::to_string(count) + " it counts"));
    const auto by_place = [](const ChunkEntry& a, const ChunkEntry& b) { return a.place < b.place; };
    if (!std::is_sorted(entries.begin(), entries.end(), by_place))
        std::stable_sort(entries.begin(), entries.end(), by_place);
    // The last entry of each place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].place == entries[i].place) continue;
        entries[kept++] = entries[i];
    }
    entries.resize(kept);
    return entries;
}

// Reads every chunk of a chunked dataset into `target`, which holds the
// whole dataset in row-major order in the stored element type. One pass
// over the chunk index gives each stored chunk's address, size and filter
// mask; its bytes are taken straight from the file's bytes (which the
// library reads in place too), undone and checked here. Chunks never
// written get `fill` (one stored element).
std::expected<void, SdkError> read_chunks(hid_t dataset, const ChunkPlan& plan, const std::string& path,
                                          const raw::Image& image, Inflater& inflater, policy::Budget& budget,
                                          const std::uint8_t* fill, std::uint8_t* target) {
    const std::uint64_t file_len = image.bytes.size();
    const std::string name = dataset_text(path);
    if (!inflater.ready()) return std::unexpected(out_of_memory());
    Scratch scratch(budget, name + "'s chunk buffers");
    const std::size_t es = plan.element_size;
    const std::size_t rank = plan.rank;
    for (std::size_t d = 0; d < rank; ++d)
        if (plan.dims[d] == 0) return {};
    auto entries = list_chunks(dataset, plan, name, scratch);
    if (!entries) return std::unexpected(entries.error());
    std::size_t next_entry = 0;
    std::uint64_t place = 0;  // of the chunk at `offset`

    // Element strides of the dataset and of a chunk.
    std::vector<std::size_t> dims_stride(rank, 1);
    std::vector<std::size_t> chunk_stride(rank, 1);
    for (std::size_t d = rank - 1; d > 0; --d) {
        dims_stride[d - 1] = dims_stride[d] * static_cast<std::size_t>(plan.dims[d]);
        chunk_stride[d - 1] = chunk_stride[d] * static_cast<std::size_t>(plan.chunk[d]);
    }
    // A chunk whose every dimension but the first spans the dataset is one
    // run of the result.
    bool rows_whole = true;
    for (std::size_t d = 1; d < rank; ++d) rows_whole = rows_whole && plan.chunk[d] == plan.dims[d];
    const std::size_t row_elements = rank > 1 ? dims_stride[0] : 1;
    std::vector<hsize_t> offset(rank, 0);
    std::vector<hsize_t> take(rank, 0);
    std::vector<hsize_t> at(rank, 0);
    for (;;) {
        bool partial = false;
        for (std::size_t d = 0; d < rank; ++d) {
            take[d] = std::min(plan.chunk[d], plan.dims[d] - offset[d]);
            partial = partial || take[d] < plan.chunk[d];
        }
        const bool run = rows_whole;
        std::uint8_t* run_at = target + static_cast<std::size_t>(offset[0]) * row_elements * es;
        const std::size_t run_bytes = static_cast<std::size_t>(take[0]) * row_elements * es;

        // Copies the part of a whole chunk (in chunk order) that lies inside
        // the dataset, or the fill value when `chunk` is null.
        const auto place_chunk = [&](const std::uint8_t* chunk) {
            if (run) {
                if (chunk != nullptr) {
                    std::memcpy(run_at, chunk, run_bytes);
                } else {
                    for (std::size_t i = 0; i < run_bytes; i += es) std::memcpy(run_at + i, fill, es);
                }
                return;
            }
            // Row by row along the last dimension, over every position of
            // the others inside the chunk.
            const std::size_t last = rank - 1;
            const std::size_t line_bytes = static_cast<std::size_t>(take[last]) * es;
            std::fill(at.begin(), at.end(), 0);
            for (;;) {
                std::size_t src = 0;
                std::size_t dst = 0;
                for (std::size_t d = 0; d < rank; ++d) {
                    src += static_cast<std::size_t>(at[d]) * chunk_stride[d];
                    dst += static_cast<std::size_t>(offset[d] + at[d]) * dims_stride[d];
                }
                if (chunk != nullptr) {
                    std::memcpy(target + dst * es, chunk + src * es, line_bytes);
                } else {
                    for (std::size_t i = 0; i < line_bytes; i += es) std::memcpy(target + dst * es + i, fill, es);
                }
                std::size_t d = last;
                while (d > 0) {
                    --d;
                    if (++at[d] < take[d]) break;
                    at[d] = 0;
                    if (d == 0) return;
                }
                if (last == 0) return;
            }
        };

        const ChunkEntry* entry = nullptr;
        while (next_entry < entries->size() && (*entries)[next_entry].place < place) ++next_entry;
        if (next_entry < entries->size() && (*entries)[next_entry].place == place) entry = &(*entries)[next_entry];
        ++place;
        if (entry == nullptr || entry->address == HADDR_UNDEF || entry->size == 0) {
            place_chunk(nullptr);
        } else {
            const hsize_t stored = entry->size;
            std::uint32_t mask = entry->mask;
            // A stored chunk lies inside the file.
            if (stored > file_len)
                return std::unexpected(refusal(name + ": " + chunk_text(plan, offset.data()) + " is stored with " +
                                               std::to_string(stored) + " bytes, more than the " +
                                               std::to_string(file_len) + "-byte file holds"));
            // A chunk without filters is the chunk itself; the library's own
            // reads of it would take the recorded size for the chunk's.
            if (plan.stages.empty() && stored != plan.chunk_bytes)
                return std::unexpected(refusal(name + ": " + chunk_text(plan, offset.data()) +
                                               " is stored with another size than its " +
                                               std::to_string(plan.chunk_bytes) + " bytes"));
            const std::uint8_t* raw = nullptr;
            if (image.base == 0) {
                // Without a user block, the address is where the chunk
                // starts in the file's bytes.
                const haddr_t address = entry->address;
                if (address > file_len || stored > file_len - address)
                    return std::unexpected(refusal(name + ": " + chunk_text(plan, offset.data()) +
                                                   " is stored at byte " + std::to_string(address) + " with " +
                                                   std::to_string(stored) + " bytes, past the end of the " +
                                                   std::to_string(file_len) + "-byte file"));
                raw = image.bytes.data() + address;
            } else {
                // After a user block, HDF5 releases before 1.14.4 give
                // addresses counted from the block's end and later ones from
                // the file's start: the library reads the chunk itself, into
                // a buffer as large as the file (it reads nothing past the
                // end the file declares, which is no further than its bytes
                // go, whichever entry of the index its own lookup finds).
                auto buffer = scratch.buffer(0, static_cast<std::size_t>(std::max<std::uint64_t>(file_len, stored)));
                if (!buffer) return std::unexpected(buffer.error());
                if (H5Dread_chunk(dataset, H5P_DEFAULT, offset.data(), &mask, *buffer) < 0)
                    return std::unexpected(refusal(name + ": cannot read " + chunk_text(plan, offset.data()) + ": " +
                                                   take_error_text("no reason given")));
                raw = *buffer;
            }

            // The filters to undo, last applied first. Partial edge chunks
            // may be stored unfiltered by the dataset's own option.
            std::size_t active[32];
            std::size_t nactive = 0;
            if (!(plan.unfiltered_edges && partial)) {
                for (std::size_t i = plan.stages.size(); i > 0; --i)
                    if ((mask & (1u << ((i - 1) % 32))) == 0) active[nactive++] = i - 1;
            }
            // The size of the chunk before each filter was applied, known up
            // to the first deflate; a second one would leave an inflated
            // size to guess.
            std::size_t size_before[32];
            {
                std::size_t size = plan.chunk_bytes;
                bool known = true;
                for (std::size_t k = nactive; k > 0; --k) {
                    const Stage& stage = plan.stages[active[k - 1]];
                    if (stage.id == kFilterDeflate && !known)
                        return std::unexpected(refusal(name + ": " + chunk_text(plan, offset.data()) +
                                                       " is compressed twice, which this reader does not undo"));
                    size_before[k - 1] = size;
                    if (stage.id == kFilterFletcher32) size += 4;
                    if (stage.id == kFilterDeflate) known = false;
                }
            }

            const std::uint8_t* data = raw;
            std::size_t size = static_cast<std::size_t>(stored);
            std::size_t spare = 1;  // the scratch slot the next stage writes to
            const std::string where = name + ": " + chunk_text(plan, offset.data());
            bool placed = false;
            for (std::size_t k = 0; k < nactive; ++k) {
                const Stage& stage = plan.stages[active[k]];
                if (stage.refusal != nullptr) return std::unexpected(refusal(where + ": " + stage.refusal));
                const bool last_stage = k + 1 == nactive;
                if (stage.id == kFilterFletcher32) {
                    if (size < 4 || !fletcher32_matches(data, size))
                        return std::unexpected(refusal(where + " does not match its fletcher32 checksum"));
                    size -= 4;
                    continue;
                }
                if (stage.id == kFilterDeflate) {
                    const std::size_t want = size_before[k];
                    if (static_cast<u128>(want) > static_cast<u128>(size) * policy::kInflateRatio)
                        return std::unexpected(refusal(where + " is not a zlib stream of its " + std::to_string(want) +
                                                       " bytes"));
                    // The format's own chunks inflate straight into the result.
                    std::uint8_t* out = nullptr;
                    if (last_stage && run && !partial && want == plan.chunk_bytes) {
                        out = run_at;
                        placed = true;
                    } else {
                        auto buffer = scratch.buffer(spare, want);
                        if (!buffer) return std::unexpected(buffer.error());
                        out = *buffer;
                    }
                    if (!inflater.inflate_exact(data, size, out, want))
                        return std::unexpected(refusal(where + " is not a zlib stream of its " + std::to_string(want) +
                                                       " bytes"));
                    data = out;
                    size = want;
                    spare = spare == 1 ? 2 : 1;
                    continue;
                }
                // Shuffle. Unshuffled in the element size, the leading rows
                // of the chunk go straight into the result.
                if (last_stage && run && stage.unit == es && size == plan.chunk_bytes && es > 1) {
                    const std::size_t count = plan.chunk_bytes / es;
                    unshuffle(data, count, run_bytes / es, es, run_at);
                    placed = true;
                    break;
                }
                auto buffer = scratch.buffer(spare, size);
                if (!buffer) return std::unexpected(buffer.error());
                unshuffle_all(data, size, stage.unit, *buffer);
                data = *buffer;
                spare = spare == 1 ? 2 : 1;
            }
            if (!placed) {
                if (size != plan.chunk_bytes)
                    return std::unexpected(refusal(where + " holds " + std::to_string(size) + " bytes, not its " +
                                                   std::to_string(plan.chunk_bytes)));
                place_chunk(data);
            }
        }

        // The next chunk in row-major order.
        std::size_t d = rank;
        for (;;) {
            if (d == 0) return {};
            --d;
            offset[d] += plan.chunk[d];
            if (offset[d] < plan.dims[d]) break;
            offset[d] = 0;
        }
    }
}

// The fill value of a dataset in its stored type: what its chunks never
// written hold. Zeros when the dataset defines none.
std::expected<std::vector<std::uint8_t>, SdkError> fill_value(hid_t dcpl, hid_t ftype, std::size_t size,
                                                              const std::string& name) {
    std::vector<std::uint8_t> fill(size, 0);
    H5D_fill_value_t defined = H5D_FILL_VALUE_UNDEFINED;
    if (H5Pfill_value_defined(dcpl, &defined) < 0)
        return std::unexpected(hdf5_error("cannot read the fill value of " + name));
    if (defined == H5D_FILL_VALUE_USER_DEFINED && H5Pget_fill_value(dcpl, ftype, fill.data()) < 0)
        return std::unexpected(hdf5_error("cannot read the fill value of " + name));
    return fill;
}

// Whether a type is, or holds anywhere inside it, a variable-length
// sequence or string: 1, 0, or -1 when the library cannot tell.
int holds_variable_length(hid_t type) {
    switch (H5Tget_class(type)) {
        case H5T_NO_CLASS:
            return -1;
        case H5T_VLEN:
            return 1;
        case H5T_STRING: {
            const htri_t variable = H5Tis_variable_str(type);
            return variable < 0 ? -1 : variable > 0 ? 1 : 0;
        }
        case H5T_ARRAY: {
            Handle base = datatype_handle(H5Tget_super(type));
            return base ? holds_variable_length(base.get()) : -1;
        }
        case H5T_COMPOUND: {
            const int members = H5Tget_nmembers(type);
            if (members < 0) return -1;
            for (int i = 0; i < members; ++i) {
                Handle member = datatype_handle(H5Tget_member_type(type, static_cast<unsigned>(i)));
                const int found = member ? holds_variable_length(member.get()) : -1;
                if (found != 0) return found;
            }
            return 0;
        }
        default:
            return 0;
    }
}

// The whole dataset into `dest` (`count` elements of `mem_size` bytes in
// `memtype`).
std::expected<void, SdkError> read_elements(hid_t dataset, hid_t memtype, std::size_t mem_size, std::size_t count,
                                            const std::string& path, const raw::Image& image, Inflater& inflater,
                                            policy::Budget& budget, void* dest) {
    const std::uint64_t file_len = image.bytes.size();
    const std::string name = dataset_text(path);
    // Only numbers convert to numbers. Variable-length elements point into
    // the global heap, and their fill value is read from it as the fill
    // value is looked up: they are refused before anything of them is read.
    {
        Handle stored = datatype_handle(H5Dget_type(dataset));
        if (!stored) return std::unexpected(hdf5_error("cannot read the datatype of " + name));
        const int found = holds_variable_length(stored.get());
        if (found < 0) return std::unexpected(hdf5_error("cannot read the datatype of " + name));
        if (found > 0) return std::unexpected(refusal(name + " holds variable-length elements, which are not numbers"));
    }
    Handle dcpl = plist_handle(H5Dget_create_plist(dataset));
    if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of " + name));
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout < 0) return std::unexpected(hdf5_error("cannot read the layout of " + name));
    if (layout != H5D_CHUNKED) {
        // Contiguous and compact data is read by the library, which checks
        // it against the end of the file (compact data against its
        // dataspace is checked before).
        std::memset(dest, 0, count * mem_size);
        if (H5Dread(dataset, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, dest) < 0)
            return std::unexpected(hdf5_error("cannot read " + name));
        return {};
    }

    Handle ftype = datatype_handle(H5Dget_type(dataset));
    if (!ftype) return std::unexpected(hdf5_error("cannot read the datatype of " + name));
    const std::size_t fsize = H5Tget_size(ftype.get());
    if (fsize == 0) return std::unexpected(hdf5_error("cannot read the element size of " + name));
    Handle space = dataspace_handle(H5Dget_space(dataset));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of " + name));
    auto plan = chunk_plan(dcpl.get(), space.get(), fsize, path, file_len);
    if (!plan) return std::unexpected(plan.error());
    auto fill = fill_value(dcpl.get(), ftype.get(), fsize, name);
    if (!fill) return std::unexpected(fill.error());

    const htri_t same = H5Tequal(ftype.get(), memtype);
    if (same < 0) return std::unexpected(hdf5_error("cannot compare the datatype of " + name));
    if (same > 0 && fsize == mem_size && std::endian::native == std::endian::little)
        return read_chunks(dataset, *plan, path, image, inflater, budget, fill->data(),
                           static_cast<std::uint8_t*>(dest));

    // Another stored type: the stored elements are gathered here and
    // converted by the library in memory, in place.
    const std::size_t width = std::max(fsize, mem_size);
    if (count > std::numeric_limits<std::size_t>::max() / width)
        return std::unexpected(refusal(name + " holds more elements than this process can address"));
    Scratch staging(budget, name + "'s conversion buffer");
    auto buffer = staging.buffer(0, count * width);
    if (!buffer) return std::unexpected(buffer.error());
    if (auto read = read_chunks(dataset, *plan, path, image, inflater, budget, fill->data(), *buffer); !read)
        return std::unexpected(read.error());
    if (H5Tconvert(ftype.get(), memtype, count, *buffer, nullptr, H5P_DEFAULT) < 0)
        return std::unexpected(hdf5_error("cannot convert the elements of " + name));
    std::memcpy(dest, *buffer, count * mem_size);
    return {};
}

template <class Buffer>
std::expected<Buffer, SdkError> read_whole(hid_t dataset, hid_t memtype, const std::string& path,
                                           const raw::Image& image, Inflater& inflater, policy::Budget& budget) {
    using T = typename Buffer::value_type;
    // Data kept outside the file is refused before the extent is asked for:
    // the library opens a virtual dataset's sources to resolve it.
    {
        Handle dcpl = plist_handle(H5Dget_create_plist(dataset));
        if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of " + dataset_text(path)));
        const H5D_layout_t layout = H5Pget_layout(dcpl.get());
        if (layout < 0) return std::unexpected(hdf5_error("cannot read the layout of " + dataset_text(path)));
        if (auto ok = policy::check_data_place(path, layout == H5D_VIRTUAL, H5Pget_external_count(dcpl.get())); !ok)
            return std::unexpected(ok.error());
    }
    Handle space = dataspace_handle(H5Dget_space(dataset));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of " + dataset_text(path)));
    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    if (points < 0) return std::unexpected(hdf5_error("cannot count the elements of " + dataset_text(path)));
    const auto count = static_cast<std::uint64_t>(points);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        return std::unexpected(refusal(dataset_text(path) + " holds more elements than this process can address"));
    if (auto ok = budget.charge(static_cast<u128>(count) * sizeof(T), dataset_text(path)); !ok)
        return std::unexpected(ok.error());
    Buffer out;
    try {
        out.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    if (count == 0) return out;
    if (auto read = read_elements(dataset, memtype, sizeof(T), out.size(), path, image, inflater, budget, out.data());
        !read)
        return std::unexpected(read.error());
    return out;
}

}  // namespace

// --- Dataset -----------------------------------------------------------------

std::expected<std::size_t, SdkError> Dataset::element_size() const {
    Handle type = datatype_handle(H5Dget_type(handle_.get()));
    if (!type) return std::unexpected(hdf5_error("cannot read the datatype of a dataset"));
    const std::size_t size = H5Tget_size(type.get());
    if (size == 0) return std::unexpected(hdf5_error("cannot read the element size of a dataset"));
    return size;
}

std::expected<std::vector<std::uint64_t>, SdkError> Dataset::dims() const {
    Handle dcpl = plist_handle(H5Dget_create_plist(handle_.get()));
    if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of a dataset"));
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout < 0) return std::unexpected(hdf5_error("cannot read the layout of a dataset"));
    std::size_t mappings = 0;
    if (layout == H5D_VIRTUAL && H5Pget_virtual_count(dcpl.get(), &mappings) < 0)
        return std::unexpected(hdf5_error("cannot read the mappings of a virtual dataset"));
    // Asked for a virtual dataset's extent, the library opens the source
    // files of its unlimited mappings to resolve it; every mapping's
    // virtual dataspace holds the extent the file declares.
    Handle space = dataspace_handle(mappings > 0 ? H5Pget_virtual_vspace(dcpl.get(), 0) : H5Dget_space(handle_.get()));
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
    return read_whole<Column<std::int64_t>>(handle_.get(), H5T_NATIVE_INT64, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<std::uint64_t>, SdkError> Dataset::read_u64() const {
    return read_whole<Column<std::uint64_t>>(handle_.get(), H5T_NATIVE_UINT64, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<std::uint32_t>, SdkError> Dataset::read_u32() const {
    return read_whole<Column<std::uint32_t>>(handle_.get(), H5T_NATIVE_UINT32, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<std::uint8_t>, SdkError> Dataset::read_u8() const {
    return read_whole<Column<std::uint8_t>>(handle_.get(), H5T_NATIVE_UINT8, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<float>, SdkError> Dataset::read_f32() const {
    return read_whole<Column<float>>(handle_.get(), H5T_NATIVE_FLOAT, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<double>, SdkError> Dataset::read_f64() const {
    return read_whole<Column<double>>(handle_.get(), H5T_NATIVE_DOUBLE, path_, *image_, *inflater_, *budget_);
}
std::expected<std::vector<double>, SdkError> Dataset::read_f64_vector() const {
    return read_whole<std::vector<double>>(handle_.get(), H5T_NATIVE_DOUBLE, path_, *image_, *inflater_, *budget_);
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
    const std::string path = path_.empty() ? n : path_ + "/" + n;
    // The header is walked before the library loads it (HDF5 1.10 takes the
    // checksum of a continuation chunk too short to hold one over most of
    // the address space).
    const auto address = link_target(handle_.get(), n, lapl_);
    if (address) {
        if (auto ok = check_group(*image_, address, H5I_INVALID_HID, group_text(path)); !ok)
            return std::unexpected(ok.error());
    }
    Handle group = group_handle(H5Gopen2(handle_.get(), n.c_str(), gapl_));
    if (!group) return std::unexpected(hdf5_error("cannot open a group"));
    if (!address) {
        if (auto ok = check_group(*image_, std::nullopt, group.get(), group_text(path)); !ok)
            return std::unexpected(ok.error());
    }
    return child(std::move(group), path);
}

std::expected<Dataset, SdkError> Group::open_dataset(std::string_view name, std::string_view display_path) const {
    const std::string n = name_text(name);
    // The library decodes the header's messages as it opens the dataset
    // (HDF5 1.10 divides by every chunk dimension of the layout). A hard
    // link's header is walked before the library loads it.
    auto address = link_target(handle_.get(), n, lapl_);
    if (!address) address = dataset_address(handle_.get(), n, lapl_);
    if (address) {
        const std::string shown = dataset_text(std::string(display_path.empty() ? name : display_path));
        auto messages = messages_of(*image_, *address, shown);
        if (!messages) return std::unexpected(messages.error());
        if (auto ok = check_dataset_header(*messages, *image_, shown); !ok) return std::unexpected(ok.error());
    }
    Handle dataset = dataset_handle(H5Dopen2(handle_.get(), n.c_str(), dapl_));
    if (!dataset) return std::unexpected(hdf5_error("cannot open a dataset"));
    return Dataset(std::move(dataset), std::string(display_path.empty() ? name : display_path), image_, inflater_,
                   budget_, file_len_);
}

namespace {

// Every attribute message of the object, looked at before the library
// decodes any: HDF5 1.10 reads an attribute's data past the end of its
// message when the sizes in it disagree, and a message that fails to
// decode while the library builds its table of an object's attributes
// leaves entries it then frees without having filled them.
std::expected<void, SdkError> check_attribute_messages(hid_t object, const raw::Image& image,
                                                       const std::string& owner) {
    const auto address = header_address(object);
    if (!address) return {};
    auto messages = messages_of(image, *address, owner);
    if (!messages) return std::unexpected(messages.error());
    for (const raw::Message& message : *messages) {
        if (message.type == raw::kAttributeInfoMessage) {
            if (auto ok = raw::check_storage_info_message(image, message.type, message.body); !ok)
                return std::unexpected(refusal(owner + " has an attribute info message that " + ok.error()));
            continue;
        }
        if (message.type != raw::kAttributeMessage) continue;
        if ((message.flags & raw::kMessageShared) != 0) {
            if (auto ok = raw::check_shared_reference(image, message.body); !ok)
                return std::unexpected(refusal(owner + " has an attribute message that " + ok.error()));
            continue;
        }
        if (auto ok = raw::check_attribute_message(image, message.body, owner); !ok)
            return std::unexpected(refusal(ok.error()));
    }
    return {};
}

std::expected<AttributeMap, SdkError> attributes_of(hid_t object, const raw::Image& image, const std::string& owner,
                                                     policy::Budget& budget, std::span<const std::string_view> wanted) {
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
    for (std::string_view wanted_name : wanted) {
        const std::string name(wanted_name);
        const htri_t exists = H5Aexists(object, name.c_str());
        if (exists < 0) return std::unexpected(hdf5_error("cannot look up an attribute"));
        if (exists == 0) continue;
        Handle attr = attribute_handle(H5Aopen(object, name.c_str(), H5P_DEFAULT));
        if (!attr) return std::unexpected(hdf5_error("cannot open an attribute"));
        auto value = read_attribute(attr.get(), budget, name, image, owner);
        if (!value) return std::unexpected(value.error());
        map.insert_or_assign(name, std::move(*value));
    }
    return map;
}

struct MemberWalk {
    std::vector<Member>* out;
    policy::Budget* budget;
    std::optional<SdkError> error;
};

#if H5_VERSION_GE(1, 12, 0)
herr_t collect_member(hid_t, const char* name, const H5L_info2_t* info, void* data) {
#else
herr_t collect_member(hid_t, const char* name, const H5L_info_t* info, void* data) {
#endif
    auto* walk = static_cast<MemberWalk*>(data);
    if (name == nullptr || info == nullptr) return -1;
    try {
        const std::size_t len = std::strlen(name);
        if (auto ok = walk->budget->charge(sizeof(Member) + len + 1, "the member list of a group"); !ok) {
            walk->error = ok.error();
            return -1;
        }
        Member member;
        member.name.assign(name, len);
        member.kind = kind_of(info->type);
        if (info->type == H5L_TYPE_HARD) {
#if H5_VERSION_GE(1, 12, 0)
            member.target = info->u.token;
#else
            member.target = info->u.address;
#endif
        }
        walk->out->push_back(std::move(member));
        return 0;
    } catch (...) {
        walk->error = out_of_memory();
        return -1;
    }
}

}  // namespace

std::string Group::text() const { return group_text(path_); }

std::expected<AttributeMap, SdkError> Group::read_attributes() const {
    return attributes_of(handle_.get(), *image_, text(), *budget_, {});
}

std::expected<AttributeMap, SdkError> Group::read_attributes(std::span<const std::string_view> names) const {
    if (names.empty()) return AttributeMap();
    return attributes_of(handle_.get(), *image_, text(), *budget_, names);
}

std::expected<std::vector<Member>, SdkError> Group::members() const {
    // The links of a newer group are messages of its header, which the
    // library decodes into a table to list them; when one fails to decode,
    // HDF5 1.10 frees entries of that table it never filled.
    if (const auto address = header_address(handle_.get())) {
        auto messages = messages_of(*image_, *address, text());
        if (!messages) return std::unexpected(messages.error());
        for (const raw::Message& message : *messages) {
            if (message.type != raw::kLinkMessage) continue;
            if (auto ok = raw::check_link_message(*image_, message.body); !ok)
                return std::unexpected(refusal(text() + " has a link message that " + ok.error()));
        }
    }
    std::vector<Member> out;
    MemberWalk walk{&out, budget_, std::nullopt};
    hsize_t index = 0;
    // In the order the library keeps the links: for a group whose links
    // are stored densely, any other order is also a table the library
    // builds and frees.
    const herr_t status = H5Literate(handle_.get(), H5_INDEX_NAME, H5_ITER_NATIVE, &index, collect_member, &walk);
    if (walk.error) return std::unexpected(*walk.error);
    if (status < 0) return std::unexpected(hdf5_error("cannot list the members of a group"));
    return out;
}

std::expected<Group, SdkError> Group::open_member_group(const Member& member, std::string_view display_name) const {
    const std::string text = group_text(std::string(display_name));
    std::optional<std::uint64_t> address;
    if (member.kind == LinkKind::Hard) {
#if H5_VERSION_GE(1, 12, 0)
        haddr_t target = HADDR_UNDEF;
        if (H5VLnative_token_to_addr(handle_.get(), member.target, &target) >= 0) address = target;
        H5Eclear2(H5E_DEFAULT);
#else
        address = member.target;
#endif
        if (address)
            if (auto ok = check_group(*image_, address, H5I_INVALID_HID, text); !ok) return std::unexpected(ok.error());
    }
    Handle object;
    if (member.kind == LinkKind::Hard) {
        // Straight to the object: a lookup by name would search the group
        // again for every member.
#if H5_VERSION_GE(1, 12, 0)
        object = Handle(H5Oopen_by_token(handle_.get(), member.target), H5Oclose);
#else
        object = Handle(H5Oopen_by_addr(handle_.get(), member.target), H5Oclose);
#endif
    } else {
        object = Handle(H5Oopen(handle_.get(), member.name.c_str(), lapl_), H5Oclose);
    }
    if (!object) return std::unexpected(hdf5_error("cannot open a group member"));
    const H5I_type_t type = H5Iget_type(object.get());
    if (type != H5I_GROUP) {
        H5Eclear2(H5E_DEFAULT);
        return std::unexpected(refusal("object " + quoted(display_name) + " is not a group"));
    }
    if (!address)
        if (auto ok = check_group(*image_, std::nullopt, object.get(), text); !ok) return std::unexpected(ok.error());
    return child(std::move(object), std::string(display_name));
}

// --- ImageFile ---------------------------------------------------------------

struct ImageFile::State {
    std::vector<std::uint8_t> bytes;
    policy::Budget budget{0};
    ImageBuffer image{nullptr, 0};
    raw::Image view;  // the bytes with the sizes of the file's addresses and lengths
    raw::Claims claims;
    Inflater inflater;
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
    state->budget = policy::Budget(state->bytes.size());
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

    // Two images opened under one name would share one file; and the
    // in-memory driver tries to open a file of the name on disk first.
    const std::string name = in_memory_file_name("image");
    state->file = file_handle(H5Fopen(name.c_str(), H5F_ACC_RDONLY, state->fapl.get()));
    if (!state->file) return std::unexpected(hdf5_error("cannot open the file image"));

    Handle fcpl = plist_handle(H5Fget_create_plist(state->file.get()));
    std::size_t offset_size = 0;
    std::size_t length_size = 0;
    hsize_t user_block = 0;
    if (!fcpl || H5Pget_sizes(fcpl.get(), &offset_size, &length_size) < 0 ||
        H5Pget_userblock(fcpl.get(), &user_block) < 0)
        return std::unexpected(hdf5_error("cannot read the creation properties of the file"));
    unsigned shared_indexes = 0;
    if (H5Pget_shared_mesg_nindexes(fcpl.get(), &shared_indexes) < 0)
        return std::unexpected(hdf5_error("cannot read the creation properties of the file"));
    state->view = raw::Image{std::span<const std::uint8_t>(state->bytes), user_block, offset_size, length_size,
                             shared_indexes > 0, &state->claims};
    return ImageFile(std::move(state));
}

std::expected<Group, SdkError> ImageFile::root() const {
    // The library loads the root group's header only as it opens the group.
    const auto address = raw::root_header_address(state_->view);
    if (address)
        if (auto ok = check_group(state_->view, address, H5I_INVALID_HID, group_text("")); !ok)
            return std::unexpected(ok.error());
    Handle root = group_handle(H5Gopen2(state_->file.get(), "/", state_->gapl.get()));
    if (!root) return std::unexpected(hdf5_error("cannot open the root group"));
    if (!address)
        if (auto ok = check_group(state_->view, std::nullopt, root.get(), group_text("")); !ok)
            return std::unexpected(ok.error());
    return Group(std::move(root), std::string(), &state_->view, &state_->inflater, state_->gapl.get(),
                 state_->dapl.get(), state_->lapl.get(), &state_->budget, length());
}

}  // namespace korvalin::h5
