// The thin layer over the HDF5 C library. No code outside sdk/src/hdf5 calls
// the library: every id lives in a move-only Handle that closes it, and
// every failure is turned into SdkError::Hdf5 from the library's own error
// stack, read right after the failing call.
#pragma once

#include <hdf5.h>

#include <string>
#include <string_view>
#include <utility>

#include "korvalin/errors.hpp"

namespace korvalin::h5 {

using Closer = herr_t (*)(hid_t);

class Handle {
public:
    Handle() noexcept = default;
    Handle(hid_t id, Closer close) noexcept : id_(id), close_(close) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)), close_(other.close_) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = std::exchange(other.id_, H5I_INVALID_HID);
            close_ = other.close_;
        }
        return *this;
    }
    ~Handle() { reset(); }

    hid_t get() const noexcept { return id_; }
    bool valid() const noexcept { return id_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    void reset() noexcept {
        if (id_ >= 0 && close_ != nullptr) close_(id_);
        id_ = H5I_INVALID_HID;
    }
    // Gives the id up without closing it.
    hid_t release() noexcept { return std::exchange(id_, H5I_INVALID_HID); }

private:
    hid_t id_ = H5I_INVALID_HID;
    Closer close_ = nullptr;
};

inline Handle file_handle(hid_t id) noexcept { return {id, H5Fclose}; }
inline Handle group_handle(hid_t id) noexcept { return {id, H5Gclose}; }
inline Handle dataset_handle(hid_t id) noexcept { return {id, H5Dclose}; }
inline Handle dataspace_handle(hid_t id) noexcept { return {id, H5Sclose}; }
inline Handle datatype_handle(hid_t id) noexcept { return {id, H5Tclose}; }
inline Handle attribute_handle(hid_t id) noexcept { return {id, H5Aclose}; }
inline Handle plist_handle(hid_t id) noexcept { return {id, H5Pclose}; }

// Opens the library once per process and switches its automatic error
// printing off, so failures reach callers only as values.
void ensure_library() noexcept;

// A name for a file held in memory, different for every call, that no file
// on disk can have. The library's in-memory driver tries to open a file of
// the name it is given (and fails to open an image when there is one); a
// name longer than the longest path fails that try before any file system
// is asked.
std::string in_memory_file_name(std::string_view kind);

// The text of the library's current error stack (innermost message last,
// joined by "; "), then clears the stack. `fallback` when the stack is empty.
// One line, the same for the same failure every time: the times, file names
// and line breaks some of the library's messages carry are left out.
std::string take_error_text(std::string_view fallback);

// One message of the library's error stack as it goes into an error text.
std::string clean_message(std::string_view desc);

// Whether the innermost message of the library's current error stack is
// `desc`; the stack is left as it is.
bool innermost_error_is(std::string_view desc);

// SdkError::Hdf5 from the current error stack.
SdkError hdf5_error(std::string_view fallback);

// The error of an allocation that failed: SdkError::Io "out of memory".
SdkError out_of_memory();

}  // namespace korvalin::h5
