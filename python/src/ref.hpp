// Owned Python references and the "an exception is set" outcome.
//
// Every owned reference in the module lives in a `Ref`, so that no early
// return can leak one. Fallible steps return `Fallible<T>`: either a value,
// or `Raised`, which means the interpreter's error indicator holds the
// exception (set by the C API or by `raise_*`).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string_view>
#include <utility>

namespace kpy {

// The interpreter's error indicator is set; the exception lives there.
struct Raised {};
template <class T>
using Fallible = std::expected<T, Raised>;
inline std::unexpected<Raised> raised() noexcept { return std::unexpected(Raised{}); }

// A strong reference, released when the owner goes. Move-only.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (which may be null).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(Ref&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = std::exchange(obj_, std::exchange(o.obj_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference over to the caller (the C API's "new reference").
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// A new reference from the C API: null means an exception is set.
inline Fallible<Ref> checked(PyObject* obj) noexcept {
    if (obj == nullptr) return raised();
    return Ref::steal(obj);
}

// Sets `type` with a text message taken as UTF-8 (invalid bytes replaced, so
// a message quoting damaged file text can always be raised).
inline std::unexpected<Raised> raise(PyObject* type, std::string_view message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text != nullptr) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    return raised();
}

}  // namespace kpy
