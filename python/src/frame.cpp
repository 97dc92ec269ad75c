/*
 * Connects the module's C++ code to the interpreter. It keeps a lazily made PanicException class
 * and turns C++ exceptions reaching the boundary into Python errors. It holds back
 * interruption-type exceptions raised inside handlers until `raise_deferred` raises them. It also
 * keeps per-object borrow counters, builds and caches the module's classes from a table, and binds
 * positional and keyword arguments to a `Signature` for both the vectorcall and the tuple/dict
 * calling conventions. Class and name objects are created on first use and kept in process-wide or
 * per-signature slots.
 */
#include "frame.hpp"

#include <exception>
#include <string>
#include <utility>

#include "classes.hpp"

namespace kpy {

// ---- internal faults ------------------------------------------------------

namespace {
// Filled on the first call of `panic_exception_type` and never released, so the class lives for
// the process.
PyObject* g_panic_type = nullptr;
}  // namespace

Fallible<PyObject*> panic_exception_type() noexcept {
    if (g_panic_type == nullptr) {
        PyObject* type = PyErr_NewExceptionWithDoc(
            "_korvalin_sdk.PanicException",
            "An internal fault of the korvalin SDK. Derived from BaseException, so\n"
            "that `except Exception` does not swallow it.",
            PyExc_BaseException, nullptr);
        // Making the class can fail; the interpreter's error is then left set for the caller.
        if (type == nullptr) return raised();
        // Another thread may have made it while this one ran Python code.
        if (g_panic_type == nullptr) {
            // The first stored class wins, so every raise uses one type and `except` clauses on it
            // keep matching.
            g_panic_type = type;
        } else {
            Py_DECREF(type);
        }
    }
    return g_panic_type;
}

void raise_panic(std::string_view message) noexcept {
    auto type = panic_exception_type();
    // No extra step is needed here, because `panic_exception_type` left its own error set.
    if (!type) return;  // the failure to make the class is the exception
    raise(*type, message);
}

namespace detail {

// Only valid inside a `catch` block, since the bare `throw;` rethrows the exception being handled.
// `std::bad_alloc` becomes `MemoryError`; any other C++ exception becomes a PanicException
// carrying `what()` or a fixed text.
void raise_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // A failure already set by Python code takes second place to the fault.
        PyErr_Clear();
        raise_panic(e.what());
    } catch (...) {
        PyErr_Clear();
        raise_panic("an unknown C++ exception reached the module's boundary");
    }
}

void raise_deferred() noexcept {
    // Taking the pointer out of `t_deferred` empties it, so the same exception is never raised
    // twice; its reference passes to the interpreter at the end.
    PyObject* deferred = std::exchange(t_deferred, nullptr);
    // What the body raised itself becomes the context of an interruption
    // that has none, as if the interruption had come while it was being
    // handled; unless that would close a loop of contexts (the body raising
    // the interruption itself, as a nested entry that owed it does).
    if (PyObject* own = PyErr_GetRaisedException()) {
        Ref context = Ref::steal(PyException_GetContext(deferred));
        bool loop = false;
        // Follows `own`'s context chain. If `own` was raised while `deferred` was being handled,
        // the chain reaches `deferred`, and linking `own` under it would make a cycle.
        for (Ref link = Ref::borrow(own); link && !loop; link = Ref::steal(PyException_GetContext(link.get()))) {
            loop = link.get() == deferred;
        }
        // `own` is dropped when it cannot be linked, so only the interruption stays raised.
        if (context || loop) {
            Py_DECREF(own);
        } else {
            PyException_SetContext(deferred, own);  // takes the reference
        }
    }
    PyErr_SetRaisedException(deferred);
}

}  // namespace detail

void defer_or_report_current_exception() noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    // With no active entry (`entry_depth()` is 0), or for an ordinary `Exception`, the error is
    // printed as unraisable and cleared. Only BaseException-only kinds, such as an interruption,
    // are kept for later.
    if (entry_depth() == 0 || PyErr_GivenExceptionMatches(exc, PyExc_Exception)) {
        PyErr_SetRaisedException(exc);
        PyErr_WriteUnraisable(nullptr);
        return;
    }
    // The first order to stop is the one raised; a second one (a handler
    // reached anyway) adds nothing to it.
    if (detail::t_deferred == nullptr) {
        detail::t_deferred = exc;
    } else {
        Py_DECREF(exc);
    }
}

// ---- borrows --------------------------------------------------------------

Fallible<SharedBorrow> SharedBorrow::take(PyObject* obj) noexcept {
    // The flag counts shared borrows when positive and marks an exclusive borrow with -1, so a
    // shared borrow is refused only while an exclusive one is held.
    Py_ssize_t& flag = borrow_flag(obj);
    if (flag < 0) return raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag;
    return SharedBorrow(&flag);
}

// Same test as `take`, but a refusal sets no Python error, so the caller can fall back quietly.
std::optional<SharedBorrow> SharedBorrow::try_take(PyObject* obj) noexcept {
    Py_ssize_t& flag = borrow_flag(obj);
    if (flag < 0) return std::nullopt;
    ++flag;
    return SharedBorrow(&flag);
}

Fallible<ExclusiveBorrow> ExclusiveBorrow::take(PyObject* obj) noexcept {
    Py_ssize_t& flag = borrow_flag(obj);
    // An exclusive borrow needs the flag at exactly 0, with no shared and no exclusive holders.
    if (flag != 0) return raise(PyExc_RuntimeError, "Already borrowed");
    flag = -1;
    return ExclusiveBorrow(&flag);
}

// ---- classes --------------------------------------------------------------

namespace {
// One slot per `ClassId`, filled by `class_type` on first request and kept for the process.
std::array<PyObject*, kClassCount> g_types{};
}  // namespace

const char* class_name(ClassId id) noexcept { return class_table()[static_cast<std::size_t>(id)].name; }

Fallible<PyTypeObject*> class_type(ClassId id) noexcept {
    const auto index = static_cast<std::size_t>(id);
    if (g_types[index] == nullptr) {
        const ClassEntry& entry = class_table()[index];
        // A table entry with no `make` function raises RuntimeError on every request rather than
        // being cached.
        if (entry.make == nullptr) return raise(PyExc_RuntimeError, std::string("class ") + entry.name + " is not built");
        Fallible<Ref> made;
        // `make` may throw; the C++ exception becomes a Python error here instead of crossing the
        // `noexcept` boundary.
        try {
            made = entry.make();
        } catch (...) {
            detail::raise_from_current_exception();
            return raised();
        }
        if (!made) return raised();
        // Making a type can run Python code (a class attribute's creation), so
        // another thread may have stored one meanwhile: the first one stays.
        if (g_types[index] == nullptr) g_types[index] = made->release();
    }
    return reinterpret_cast<PyTypeObject*>(g_types[index]);
}

Fallible<bool> is_instance(PyObject* obj, ClassId id) noexcept {
    auto type = class_type(id);
    if (!type) return raised();
    // Compares the exact type, so an instance of a subclass gives false.
    return Py_TYPE(obj) == *type;
}

namespace detail {

namespace {

// The sequence protocol's item slot over a class's subscript slot, so that
// the C API's PySequence_GetItem works on the class.
PyObject* sq_item_over_subscript(PyObject* self, Py_ssize_t index) noexcept {
    // Looks up the subscript slot on the object's actual type and calls it with the index as an
    // `int` key.
    auto subscript = reinterpret_cast<binaryfunc>(PyType_GetSlot(Py_TYPE(self), Py_mp_subscript));
    if (subscript == nullptr) {
        raise_panic("sq_item on a class without a subscript slot");
        return nullptr;
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) return nullptr;
    return subscript(self, key.get());
}

}  // namespace

Fallible<Ref> build_type(const char* spec_name, const char* doc, int basicsize, unsigned int extra_flags,
                         std::vector<PyType_Slot> slots, destructor dealloc) {
    bool has_subscript = false;
    for (const auto& slot : slots) has_subscript = has_subscript || slot.slot == Py_mp_subscript;
    // The dealloc, base, doc and derived item slots are appended after the caller's slots. The
    // `{0, nullptr}` sentinel must come last, because `PyType_FromSpec` reads up to it.
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    slots.push_back({Py_tp_base, &PyBaseObject_Type});
    if (doc != nullptr && doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
    // Added only when the caller supplied `Py_mp_subscript`, since the item slot forwards to it.
    if (has_subscript) slots.push_back({Py_sq_item, reinterpret_cast<void*>(&sq_item_over_subscript)});
    slots.push_back({0, nullptr});
    PyType_Spec spec{spec_name, basicsize, 0, Py_TPFLAGS_DEFAULT | extra_flags, slots.data()};
    return checked(PyType_FromSpec(&spec));
}

PyObject* allocate(PyTypeObject* type) noexcept {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    // Calls the type's own allocation slot with zero items, which suits a type spec whose item
    // size is 0.
    return alloc(type, 0);
}

}  // namespace detail

// ---- argument binding -----------------------------------------------------

namespace {

Fallible<PyObject*> interned_name(const Signature& sig, std::size_t i) noexcept {
    // Interned once per parameter and cached in the signature, so later calls can match keywords
    // by pointer.
    if (sig.interned[i] == nullptr) {
        PyObject* name = PyUnicode_InternFromString(sig.names[i]);
        if (name == nullptr) return raised();
        sig.interned[i] = name;
    }
    return sig.interned[i];
}

// The parameter a keyword names, or `total` when none. Interned names are
// compared by identity first, the way the interpreter passes them.
Fallible<std::size_t> keyword_index(const Signature& sig, PyObject* key) noexcept {
    for (std::size_t i = 0; i < sig.total; ++i) {
        auto name = interned_name(sig, i);
        if (!name) return raised();
        if (*name == key) return i;
    }
    // A non-`str` key is refused only after the identity pass. After that comes a full comparison
    // for equal but non-interned strings.
    if (!PyUnicode_Check(key)) return raise(PyExc_TypeError, std::string(sig.display) + "() keywords must be strings");
    for (std::size_t i = 0; i < sig.total; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) return i;
    }
    return static_cast<std::size_t>(sig.total);
}

std::unexpected<Raised> too_many_positional(const Signature& sig, Py_ssize_t given) {
    // For example, with `positional` 2 and 3 given, the message reads "f() takes 2 positional
    // arguments but 3 were given".
    const std::string n = std::to_string(sig.positional);
    return raise(PyExc_TypeError, std::string(sig.display) + "() takes " + n + " positional argument" +
                                      (sig.positional == 1 ? "" : "s") + " but " + std::to_string(given) +
                                      (given == 1 ? " was" : " were") + " given");
}

Fallible<void> place_keyword(const Signature& sig, Bound& out, PyObject* key, PyObject* value) noexcept {
    auto index = keyword_index(sig, key);
    if (!index) return raised();
    if (*index == sig.total) {
        // The unknown key is shown through `str()`. A failure to convert it or to get its UTF-8
        // leaves that error raised instead.
        Ref text = Ref::steal(PyObject_Str(key));
        const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
        if (utf8 == nullptr) return raised();
        return raise(PyExc_TypeError,
                     std::string(sig.display) + "() got an unexpected keyword argument '" + utf8 + "'");
    }
    // The slot is already filled, either by a positional argument or by an earlier keyword naming
    // the same parameter.
    if (out[*index] != nullptr) {
        return raise(PyExc_TypeError,
                     std::string(sig.display) + "() got multiple values for argument '" + sig.names[*index] + "'");
    }
    out[*index] = value;
    return {};
}

Fallible<Bound> check_required(const Signature& sig, const Bound& out) {
    std::vector<const char*> missing;
    // Only the first `positional` parameters are required; later ones may stay null, which means
    // absent.
    for (std::size_t i = 0; i < sig.positional; ++i) {
        if (out[i] == nullptr) missing.push_back(sig.names[i]);
    }
    if (missing.empty()) return out;
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // Missing a, b and c gives "'a', 'b', and 'c'"; missing two gives "'a' and 'b'".
        if (i > 0) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
        list += "'";
        list += missing[i];
        list += "'";
    }
    return raise(PyExc_TypeError, std::string(sig.display) + "() missing " + std::to_string(missing.size()) +
                                      " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                                      list);
}

}  // namespace

// Vectorcall layout: the `nargs` positional values come first in `args`, then one value for each
// name in `kwnames`, in the same order. The bound pointers are borrowed from the caller.
Fallible<Bound> bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    Bound out{};
    // Checked before any copying, so `out` is never indexed past the positional parameters.
    if (nargs > sig.positional) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_Size(kwnames);
        if (count < 0) return raised();
        for (Py_ssize_t k = 0; k < count; ++k) {
            PyObject* key = PyTuple_GetItem(kwnames, k);
            if (key == nullptr) return raised();
            if (!place_keyword(sig, out, key, args[nargs + k])) return raised();
        }
    }
    return check_required(sig, out);
}

Fallible<Bound> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) noexcept {
    Bound out{};
    // A null `args` counts as no positional arguments.
    const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_Size(args);
    if (nargs < 0) return raised();
    if (nargs > sig.positional) return too_many_positional(sig, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyObject* item = PyTuple_GetItem(args, i);
        if (item == nullptr) return raised();
        out[static_cast<std::size_t>(i)] = item;
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // `PyDict_Next` yields borrowed key and value pointers, which `out` keeps as they are.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(sig, out, key, value)) return raised();
        }
    }
    return check_required(sig, out);
}

void add_argument_note(const char* param) noexcept {
    // With no error set there is nothing to annotate, and the call does nothing.
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) return;
    static constinit Name add_note{"add_note"};
    auto method = add_note.get();
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", param));
    // The note is added only when both the method name and the note text were made; the call's
    // result is discarded.
    if (method && note) {
        PyObject* call_args[] = {exc, note.get()};
        Ref result = Ref::steal(PyObject_VectorcallMethod(*method, call_args, 2,
                                                          nullptr));
        (void)result;
    }
    // The exception is raised without the note when adding it failed.
    PyErr_Clear();
    // `PyErr_Clear` has dropped any error from making or adding the note, so the original
    // exception is restored alone.
    PyErr_SetRaisedException(exc);
}

}  // namespace kpy
