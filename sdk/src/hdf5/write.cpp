#include "hdf5/write.hpp"

#include <algorithm>
#include <atomic>
#include <string>

namespace korvalin::h5 {

namespace {

// Size steps of the in-memory file as it grows.
constexpr std::size_t kCoreIncrement = std::size_t{1} << 20;

// Each in-memory file gets a name of its own: the library tells open files
// apart by name when there is no backing store, and two files of one name
// would count as the same file.
std::string next_file_name() {
    static std::atomic<std::uint64_t> counter{0};
    return "korvalin-encode-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".kvd";
}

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

Handle utf8_string_type(std::size_t size) {
    Handle type = datatype_handle(H5Tcopy(H5T_C_S1));
    if (!type) return type;
    if (H5Tset_size(type.get(), std::max<std::size_t>(size, 1)) < 0 ||
        H5Tset_strpad(type.get(), H5T_STR_NULLPAD) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) {
        type.reset();
    }
    return type;
}

// Writes a scalar text attribute on `loc`; false when a library call failed
// (the error stack then holds why).
bool write_text_attribute(hid_t loc, std::string_view name, std::string_view text) {
    Handle type = utf8_string_type(text.size());
    if (!type) return false;
    Handle space = dataspace_handle(H5Screate(H5S_SCALAR));
    if (!space) return false;
    const std::string cname(name);
    Handle attr = attribute_handle(H5Acreate2(loc, cname.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
    if (!attr) return false;
    // The empty text is stored as one NUL byte; a std::string always has
    // that byte after its end.
    const std::string buffer(text);
    return H5Awrite(attr.get(), type.get(), buffer.c_str()) >= 0;
}

bool text_attribute(WriteState& state, hid_t loc, std::string_view name, std::string_view text) {
    if (state.failed()) return false;
    if (!name_ok(state, name, "attribute")) return false;
    if (!write_text_attribute(loc, name, text)) {
        fail(state, "cannot write attribute " + std::string(name));
        return false;
    }
    return true;
}

Handle create_group_at(WriteState& state, hid_t parent, std::string_view name) {
    if (state.failed() || !name_ok(state, name, "group")) return {};
    Handle gcpl = plist_handle(H5Pcreate(H5P_GROUP_CREATE));
    if (!gcpl || H5Pset_obj_track_times(gcpl.get(), 0) < 0) {
        fail(state, "cannot set up a group");
        return {};
    }
    const std::string cname(name);
    Handle group = group_handle(H5Gcreate2(parent, cname.c_str(), H5P_DEFAULT, gcpl.get(), H5P_DEFAULT));
    if (!group) fail(state, "cannot create group " + cname);
    return group;
}

struct TypePair {
    hid_t file;
    hid_t memory;
};

TypePair types_of(ElementType type) noexcept {
    switch (type) {
        case ElementType::I64: return {H5T_STD_I64LE, H5T_NATIVE_INT64};
        case ElementType::U64: return {H5T_STD_U64LE, H5T_NATIVE_UINT64};
        case ElementType::U32: return {H5T_STD_U32LE, H5T_NATIVE_UINT32};
        case ElementType::U8: return {H5T_STD_U8LE, H5T_NATIVE_UINT8};
        case ElementType::F64: return {H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE};
        case ElementType::F32: return {H5T_IEEE_F32LE, H5T_NATIVE_FLOAT};
    }
    return {H5T_STD_U8LE, H5T_NATIVE_UINT8};
}

}  // namespace

FileWriter::FileWriter() : state_(std::make_unique<WriteState>()) {
    ensure_library();
    Handle fapl = plist_handle(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl || H5Pset_fapl_core(fapl.get(), kCoreIncrement, 0) < 0) {
        fail(*state_, "cannot set up an in-memory file");
        return;
    }
    const std::string name = next_file_name();
    file_ = file_handle(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()));
    if (!file_) fail(*state_, "cannot create an in-memory file");
}

void FileWriter::add_text_attribute(std::string_view name, std::string_view text) {
    text_attribute(*state_, file_.get(), name, text);
}

GroupWriter FileWriter::create_group(std::string_view name) {
    return GroupWriter(state_.get(), create_group_at(*state_, file_.get(), name), std::string(name));
}

std::expected<std::vector<std::uint8_t>, SdkError> FileWriter::serialise() {
    if (state_->error) return std::unexpected(SdkError(sdk_error::Hdf5{*state_->error}));
    // Everything the library still caches must be in the image.
    if (H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) < 0) return std::unexpected(hdf5_error("cannot flush the file"));
    const ssize_t size = H5Fget_file_image(file_.get(), nullptr, 0);
    if (size < 0) return std::unexpected(hdf5_error("cannot serialise the file"));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    const ssize_t written = H5Fget_file_image(file_.get(), bytes.data(), bytes.size());
    if (written < 0) return std::unexpected(hdf5_error("cannot serialise the file"));
    if (written != size) {
        return std::unexpected(SdkError(sdk_error::Hdf5{"the file image changed size while it was copied"}));
    }
    return bytes;
}

void GroupWriter::add_text_attribute(std::string_view name, std::string_view text) {
    text_attribute(*state_, group_.get(), name, text);
}

void GroupWriter::add_string_list_attribute(std::string_view name, std::span<const std::string> items) {
    WriteState& state = *state_;
    if (state.failed() || !name_ok(state, name, "attribute")) return;
    std::size_t width = 1;
    for (const std::string& item : items) width = std::max(width, item.size());
    if (items.size() > static_cast<std::size_t>(-1) / width) {
        fail_plain(state, "attribute " + std::string(name) + " is too large");
        return;
    }
    std::vector<char> buffer(items.size() * width, '\0');
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::copy(items[i].begin(), items[i].end(), buffer.begin() + static_cast<std::ptrdiff_t>(i * width));
    }
    const hsize_t dims[1] = {items.size()};
    Handle type = utf8_string_type(width);
    Handle space = type ? dataspace_handle(H5Screate_simple(1, dims, nullptr)) : Handle{};
    const std::string cname(name);
    Handle attr = space ? attribute_handle(H5Acreate2(group_.get(), cname.c_str(), type.get(), space.get(),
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
    if (!attr || H5Awrite(attr.get(), H5T_NATIVE_DOUBLE, &value) < 0) {
        fail(state, "cannot write attribute " + cname);
    }
}

GroupWriter GroupWriter::create_group(std::string_view name) {
    return GroupWriter(state_, create_group_at(*state_, group_.get(), name), path_ + "/" + std::string(name));
}

void GroupWriter::write_dataset(std::string_view name, std::span<const std::int64_t> data, const Layout& layout,
                                std::initializer_list<TextAttribute> attributes) {
    write_raw(name, ElementType::I64, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const std::uint64_t> data, const Layout& layout,
                                std::initializer_list<TextAttribute> attributes) {
    write_raw(name, ElementType::U64, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const std::uint32_t> data, const Layout& layout,
                                std::initializer_list<TextAttribute> attributes) {
    write_raw(name, ElementType::U32, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const std::uint8_t> data, const Layout& layout,
                                std::initializer_list<TextAttribute> attributes) {
    write_raw(name, ElementType::U8, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const double> data, const Layout& layout,
                                std::initializer_list<TextAttribute> attributes) {
    write_raw(name, ElementType::F64, data.data(), data.size(), layout, attributes);
}
void GroupWriter::write_dataset(std::string_view name, std::span<const float> data, const Layout& layout,
                                std::initializer_list<TextAttribute> attributes) {
    write_raw(name, ElementType::F32, data.data(), data.size(), layout, attributes);
}

void GroupWriter::write_raw(std::string_view name, ElementType type, const void* data, std::size_t count,
                            const Layout& layout, std::initializer_list<TextAttribute> attributes) {
    WriteState& state = *state_;
    if (state.failed() || !name_ok(state, name, "dataset")) return;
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
    maxdims[0] = H5S_UNLIMITED;
    Handle space = dataspace_handle(H5Screate_simple(layout.rank, layout.dims.data(), maxdims.data()));
    Handle dcpl = plist_handle(H5Pcreate(H5P_DATASET_CREATE));
    if (!space || !dcpl || H5Pset_chunk(dcpl.get(), layout.rank, layout.chunk.data()) < 0 ||
        (layout.filters == Filters::ShuffleDeflate && H5Pset_shuffle(dcpl.get()) < 0) ||
        H5Pset_deflate(dcpl.get(), kDeflateLevel) < 0 || H5Pset_obj_track_times(dcpl.get(), 0) < 0) {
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
    if (count > 0 && H5Dwrite(dataset.get(), types.memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
        fail(state, "cannot write dataset " + where);
        return;
    }
    for (const TextAttribute& attribute : attributes) {
        if (!text_attribute(state, dataset.get(), attribute.name, attribute.text)) return;
    }
}

}  // namespace korvalin::h5
