#include "hdf5/image.hpp"

#include <H5FDcore.h>
#include <H5PLpublic.h>

#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "hdf5/filters.hpp"
#include "hdf5/headers.hpp"
#include "policy.hpp"

namespace korvalin::h5 {

namespace {

using policy::refusal;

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

// No file may make the process load a shared library. The library reaches
// for shared objects on disk in two ways: for a filter a pipeline names
// that it does not carry, which it looks for only while plugin loading is
// on; and (HDF5 1.12 and later) after a file fails to open, when it opens
// every shared object on its plugin path to ask each for a file connector
// that could read the file, whatever the loading state says. So while any
// image is open, loading is off and the plugin path is empty.
//
// Both are the process's, shared by the images open at one time. A
// library of our own (linked in statically, its symbols hidden from the
// rest of the process) has its path emptied and never given back. The
// system's shared library serves other code in the process too (h5py, for
// one): its state is saved when the first image opens and put back, path
// by path in the same order, when the last one closes.
class PluginsOff {
public:
    PluginsOff() noexcept {
        const std::lock_guard<std::mutex> lock(mutex());
        State& state = shared();
        if (state.open++ == 0) state.off = switch_off(state);
        off_ = state.off;
    }
    ~PluginsOff() {
        const std::lock_guard<std::mutex> lock(mutex());
        State& state = shared();
        if (--state.open == 0) {
            if (state.loading_saved) H5PLset_loading_state(state.loading);
#if !KORVALIN_HDF5_PRIVATE
            for (const std::string& path : state.paths) H5PLappend(path.c_str());
#endif
            state.paths.clear();
            state.loading_saved = false;
            state.off = false;
            H5Eclear2(H5E_DEFAULT);
        }
    }
    PluginsOff(const PluginsOff&) = delete;
    PluginsOff& operator=(const PluginsOff&) = delete;

    // False when the library could not be kept from loading plugins: the
    // image must not be opened.
    bool off() const noexcept { return off_; }

private:
    struct State {
        std::uint64_t open = 0;          // images open now
        bool off = false;                // loading is off and the path empty
        bool loading_saved = false;      // `loading` holds the state to put back
        unsigned loading = 0;            // the loading state before the first image
        std::vector<std::string> paths;  // the plugin path before it (a shared library's)
    };

    static bool switch_off(State& state) noexcept {
        bool ok = H5PLget_loading_state(&state.loading) >= 0;
        state.loading_saved = ok;
        ok = ok && H5PLset_loading_state(0) >= 0;
        unsigned count = 0;
        ok = ok && H5PLsize(&count) >= 0;
#if !KORVALIN_HDF5_PRIVATE
        // Every path is copied before any is removed, so that a failure
        // leaves the path as it was.
        try {
            for (unsigned i = 0; ok && i < count; ++i) {
                const ssize_t length = H5PLget(i, nullptr, 0);
                std::string path(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
                ok = length > 0 && H5PLget(i, path.data(), path.size() + 1) == length;
                if (ok) state.paths.push_back(std::move(path));
            }
        } catch (...) {
            ok = false;
        }
        if (!ok) state.paths.clear();
#endif
        for (; ok && count > 0; --count) ok = H5PLremove(0) >= 0;
        H5Eclear2(H5E_DEFAULT);
        return ok;
    }

    static std::mutex& mutex() noexcept {
        static std::mutex m;
        return m;
    }
    static State& shared() noexcept {
        static State state;
        return state;
    }

    bool off_ = false;
};

}  // namespace

// --- ImageFile ---------------------------------------------------------------

struct ImageFile::State {
    std::vector<std::uint8_t> bytes;
    policy::Budget budget{0};
    // Where the library's callbacks find the bytes; apart from the state,
    // since it may have to outlive it (close_file).
    std::unique_ptr<ImageBuffer> image = std::make_unique<ImageBuffer>(ImageBuffer{nullptr, 0});
    raw::Image view;  // the bytes with the sizes of the file's addresses and lengths
    raw::Claims claims;
    Inflater inflater;
    PluginsOff plugins;
    Handle fapl;
    Handle gapl;
    Handle dapl;
    Handle lapl;
    Handle file;  // declared last: closed first

    ~State() {
        close_file();
        fapl.reset();
    }

    // Every object of the file goes with it (strong close degree), so no id
    // can outlive the bytes. On a damaged file the library can fail part of
    // the way through a close (a structure it releases as it shuts the file
    // cannot be read) and leave the file's id behind. HDF5 1.14 keeps what
    // it had not released yet, and closing again goes on from there; 1.10
    // has freed the file under the id, and a second close would read freed
    // memory. Should the id be left, the library may still read the bytes
    // as long as the process runs: they are never freed.
    void close_file() noexcept {
        const hid_t id = file.release();
        if (id < 0) return;
#if H5_VERSION_GE(1, 14, 0)
        constexpr int kAttempts = 4;
#else
        constexpr int kAttempts = 1;
#endif
        for (int attempt = 0; attempt < kAttempts && H5Iis_valid(id) > 0; ++attempt) H5Fclose(id);
        const bool open = H5Iis_valid(id) > 0;
        H5Eclear2(H5E_DEFAULT);
        if (open) {
            static_cast<void>(image.release());
            static_cast<void>(new (std::nothrow) std::vector<std::uint8_t>(std::move(bytes)));
        }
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
    *state->image = ImageBuffer{state->bytes.data(), state->bytes.size()};

    if (!state->plugins.off()) return std::unexpected(refusal("cannot keep the library from loading plugins"));

    state->fapl = plist_handle(H5Pcreate(H5P_FILE_ACCESS));
    if (!state->fapl) return std::unexpected(hdf5_error("cannot create file access properties"));
    if (H5Pset_fapl_core(state->fapl.get(), 64 * 1024, false) < 0)
        return std::unexpected(hdf5_error("cannot select the in-memory driver"));
    if (H5Pset_fclose_degree(state->fapl.get(), H5F_CLOSE_STRONG) < 0)
        return std::unexpected(hdf5_error("cannot set the close degree"));
    H5FD_file_image_callbacks_t callbacks{image_malloc, image_memcpy, image_realloc, image_free,
                                          udata_copy,   udata_free,   state->image.get()};
    if (H5Pset_file_image_callbacks(state->fapl.get(), &callbacks) < 0)
        return std::unexpected(hdf5_error("cannot set the file image callbacks"));
    if (H5Pset_file_image(state->fapl.get(), state->image->data, state->image->size) < 0)
        return std::unexpected(hdf5_error("cannot set the file image"));

    state->gapl = access_plist(H5P_GROUP_ACCESS);
    state->dapl = access_plist(H5P_DATASET_ACCESS);
    state->lapl = access_plist(H5P_LINK_ACCESS);
    if (!state->gapl || !state->dapl || !state->lapl)
        return std::unexpected(hdf5_error("cannot create link access properties"));

    // The library loads object headers as it opens the file: they are walked
    // first, where the superblock it reads puts them, and every later check
    // reads the file with the same sizes and base.
    const auto superblock = raw::find_superblock(state->bytes);
    if (superblock) {
        state->view = raw::Image{std::span<const std::uint8_t>(state->bytes), superblock->base,
                                 superblock->offset_size, superblock->length_size, false, &state->claims};
        if (auto ok = check_opening_headers(state->view, *superblock); !ok) return std::unexpected(ok.error());
    }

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
    if (superblock)
        state->view.shared_messages = shared_indexes > 0;
    else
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
