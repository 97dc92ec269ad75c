// The binding frame: how every call from Python enters the module.
//
// - Entry points: one template per C signature the interpreter calls. Each
//   runs its body, turns a C++ exception into a Python one (`MemoryError`
//   for `std::bad_alloc`, `PanicException` for anything else), and returns
//   the slot's failure value whenever an exception is set. No C++ exception
//   ever crosses into the interpreter. An interruption (`KeyboardInterrupt`)
//   raised by Python code that the body runs without failing on it (a
//   logging handler) is kept by the entry and raised when it returns.
// - Instances: the object header, a borrow flag and the payload, a C++
//   value built in place and destroyed by the type's dealloc.
// - Borrows: RAII guards over the borrow flag.
// - Argument binding from a static parameter table, and the note "while
//   processing '{}'" on a failed conversion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ref.hpp"

namespace kpy {

// ---- interned names -------------------------------------------------------

// An interned `str`, made on first use and kept for the process. Declare as
// `static constinit Name n{"text"};`: constant-initialised, so no guard.
struct Name {
    const char* text;
    PyObject* obj = nullptr;
    constexpr explicit Name(const char* t) noexcept : text(t) {}
    Fallible<PyObject*> get() noexcept {
        if (obj == nullptr) {
            obj = PyUnicode_InternFromString(text);
            if (obj == nullptr) return raised();
        }
        return obj;
    }
};

// ---- internal faults ------------------------------------------------------

// A broken invariant of the module: raised to Python as `PanicException`.
class Panic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The `PanicException` class (derived from BaseException), made once.
Fallible<PyObject*> panic_exception_type() noexcept;
// Sets `PanicException(message)` as the current exception.
void raise_panic(std::string_view message) noexcept;

// ---- entry ----------------------------------------------------------------

namespace detail {
// Initial-exec: the counter is touched twice per call, and the general TLS
// model of a shared object would make each touch a function call.
inline thread_local int t_entry_depth __attribute__((tls_model("initial-exec"))) = 0;
// The interruption that the innermost running entry of this thread owes its
// caller (see `defer_or_report_current_exception`), or null.
inline thread_local PyObject* t_deferred __attribute__((tls_model("initial-exec"))) = nullptr;

// Counts the entry and gives it an empty deferral slot of its own: an entry
// made from Python code that an outer one runs (a logging handler calling
// the module again) must neither raise nor swallow what the outer one owes.
struct DepthGuard {
    PyObject* outer;
    DepthGuard() noexcept : outer(std::exchange(t_deferred, nullptr)) { ++t_entry_depth; }
    ~DepthGuard() {
        --t_entry_depth;
        // Null here: the entry raises what it owes before it returns.
        Py_XDECREF(std::exchange(t_deferred, outer));
    }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};
void raise_from_current_exception() noexcept;  // inside a catch block
// Raises the deferred exception; an exception already set becomes its
// context when it has none.
void raise_deferred() noexcept;
}  // namespace detail

// The per-thread count of entries into the module that are running: while
// it is above zero this thread holds the interpreter lock.
inline int entry_depth() noexcept { return detail::t_entry_depth; }

// For Python code whose failure the running operation does not raise: a
// logging call made for a log record, or a warning whose failure is only
// reported. Takes the current exception. An ordinary `Exception` is printed
// as unraisable. Anything else (`KeyboardInterrupt`,
// `SystemExit`) is an order to stop that must not be lost: the innermost
// running entry keeps it and raises it when it returns, its result dropped.
// Outside any entry it can only be printed.
void defer_or_report_current_exception() noexcept;

// True when the innermost running entry of this thread holds an
// interruption to raise at its return; the Python code it would run until
// then (logging handlers) is better not run at all.
inline bool interruption_pending() noexcept { return detail::t_deferred != nullptr; }

// How an entry's caller treats a result that comes with an exception set.
enum class PendingCheck : bool {
    // A slot: the interpreter takes the result as it is, so the entry itself
    // returns the failure value whenever an exception is set.
    Entry,
    // A built-in function or method: the interpreter checks every result
    // for a pending exception itself, so checking here again only costs.
    Interpreter,
};

namespace detail {
template <PendingCheck Check, class F>
PyObject* run_object_body(F&& body) noexcept {
    try {
        Fallible<Ref> result = body();
        if (!result) {
            if (!PyErr_Occurred()) raise_panic("a call failed without setting an exception");
            return nullptr;
        }
        // Never a result and an exception at once.
        if (Check == PendingCheck::Entry && PyErr_Occurred()) return nullptr;
        if (!*result) {
            raise_panic("a call returned no object");
            return nullptr;
        }
        return result->release();
    } catch (...) {
        raise_from_current_exception();
        return nullptr;
    }
}

template <class R, class F>
R run_size_body(F&& body) noexcept {
    try {
        Fallible<R> result = body();
        if (!result) {
            if (!PyErr_Occurred()) raise_panic("a call failed without setting an exception");
            return -1;
        }
        if (PyErr_Occurred()) return -1;
        return *result;
    } catch (...) {
        raise_from_current_exception();
        return -1;
    }
}
}  // namespace detail

// Runs `body` (returning Fallible<Ref>) and returns a new reference, or
// null with an exception set.
template <PendingCheck Check = PendingCheck::Entry, class F>
PyObject* run_object(F&& body) noexcept {
    detail::DepthGuard depth;
    PyObject* result = detail::run_object_body<Check>(std::forward<F>(body));
    if (detail::t_deferred != nullptr) [[unlikely]] {
        Py_XDECREF(result);
        detail::raise_deferred();
        return nullptr;
    }
    return result;
}

// Runs `body` (returning Fallible<R> for an integral R) and returns the
// value, or -1 with an exception set.
template <class R, class F>
R run_size(F&& body) noexcept {
    detail::DepthGuard depth;
    const R result = detail::run_size_body<R>(std::forward<F>(body));
    if (detail::t_deferred != nullptr) [[unlikely]] {
        detail::raise_deferred();
        return -1;
    }
    return result;
}

// ---- instances and borrows ------------------------------------------------

struct InstanceHead {
    PyObject_HEAD
    // 0: free; n > 0: n shared borrows; -1: one exclusive borrow.
    Py_ssize_t borrow;
};

template <class T>
struct Instance {
    InstanceHead head;
    alignas(T) unsigned char storage[sizeof(T)];
};

template <class T>
T& payload(PyObject* obj) noexcept {
    return *std::launder(reinterpret_cast<T*>(reinterpret_cast<Instance<T>*>(obj)->storage));
}

inline Py_ssize_t& borrow_flag(PyObject* obj) noexcept { return reinterpret_cast<InstanceHead*>(obj)->borrow; }

// A shared borrow of a module object for the length of one operation.
class SharedBorrow {
public:
    // "Already mutably borrowed" when the object is borrowed exclusively.
    static Fallible<SharedBorrow> take(PyObject* obj) noexcept;
    // Absent, with no exception set, when the object is borrowed exclusively.
    static std::optional<SharedBorrow> try_take(PyObject* obj) noexcept;
    SharedBorrow(SharedBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow() {
        if (flag_ != nullptr) --*flag_;
    }

private:
    explicit SharedBorrow(Py_ssize_t* flag) noexcept : flag_(flag) {}
    Py_ssize_t* flag_;
};

// The one exclusive borrow of a module object for the length of one
// operation.
class ExclusiveBorrow {
public:
    // "Already borrowed" when the object has any borrow.
    static Fallible<ExclusiveBorrow> take(PyObject* obj) noexcept;
    ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
    ~ExclusiveBorrow() {
        if (flag_ != nullptr) *flag_ = 0;
    }

private:
    explicit ExclusiveBorrow(Py_ssize_t* flag) noexcept : flag_(flag) {}
    Py_ssize_t* flag_;
};

// ---- classes --------------------------------------------------------------

// The 25 classes, in the order of their registration and of `__all__`.
enum class ClassId : std::uint8_t {
    Satellite, SatelliteReport, Unit, ChannelUnit, Channel, NavFix, Annotation, Meta, NavPoint, Marker,
    EventMarker, EventMarkerStyle, EventMarkerPoint, NavPointSequence, NavPointIterator, MarkerSequence,
    MarkerIterator, EventMarkerPointSequence, EventMarkerPointIterator, ChannelSequence, ChannelIterator,
    EventMarkerStyleSequence, EventMarkerStyleIterator, NavFile, NavFileBuilder,
};
inline constexpr std::size_t kClassCount = 25;

// The class's type object, made on first use and kept for the process.
Fallible<PyTypeObject*> class_type(ClassId id) noexcept;
// The class's name ("NavFix").
const char* class_name(ClassId id) noexcept;

// True when `obj` is an instance of the class (no class can be subclassed).
Fallible<bool> is_instance(PyObject* obj, ClassId id) noexcept;

template <class T>
void dealloc_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    payload<T>(self).~T();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

namespace detail {
Fallible<Ref> build_type(const char* spec_name, const char* doc, int basicsize, unsigned int extra_flags,
                         std::vector<PyType_Slot> slots, destructor dealloc);
PyObject* allocate(PyTypeObject* type) noexcept;
}  // namespace detail

// Makes the type object of a class whose instances hold a T. `spec_name`
// is "builtins.X"; `doc` may be empty; `slots` holds the class's own slots
// (new, repr, methods, getset, ...).
template <class T>
Fallible<Ref> build_type(const char* spec_name, const char* doc, unsigned int extra_flags,
                         std::vector<PyType_Slot> slots) {
    return detail::build_type(spec_name, doc, static_cast<int>(sizeof(Instance<T>)), extra_flags,
                              std::move(slots), &dealloc_instance<T>);
}

// A new instance of `type` around `value`; on failure the value is dropped.
template <class T>
Fallible<Ref> new_instance_of_type(PyTypeObject* type, T&& value) {
    using V = std::remove_cvref_t<T>;
    static_assert(std::is_nothrow_move_constructible_v<V>);
    PyObject* obj = detail::allocate(type);
    if (obj == nullptr) return raised();
    borrow_flag(obj) = 0;
    new (reinterpret_cast<Instance<V>*>(obj)->storage) V(std::forward<T>(value));
    return Ref::steal(obj);
}

template <class T>
Fallible<Ref> new_instance(ClassId id, T&& value) {
    auto type = class_type(id);
    if (!type) return raised();
    return new_instance_of_type(*type, std::forward<T>(value));
}

// ---- argument binding -----------------------------------------------------

inline constexpr std::size_t kMaxParams = 8;

// A callable's declared parameters: positional-or-keyword ones (all
// required), then keyword-only ones (all optional). A static table.
struct Signature {
    const char* display;  // "NavFix.__new__", "kmh_from_mps"
    std::array<const char*, kMaxParams> names;
    std::uint8_t positional;
    std::uint8_t total;
    mutable std::array<PyObject*, kMaxParams> interned{};
};

// The bound arguments: one borrowed object per parameter, null when absent.
using Bound = std::array<PyObject*, kMaxParams>;

Fallible<Bound> bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept;
Fallible<Bound> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) noexcept;

// Adds the note "while processing '{param}'" to the current exception
// (silently keeps the exception as it is when adding the note fails).
void add_argument_note(const char* param) noexcept;

// Runs a conversion of the argument of `param`; its failure gets the note.
template <class F>
auto convert_arg(const char* param, F&& convert) -> decltype(convert()) {
    auto result = convert();
    if (!result) add_argument_note(param);
    return result;
}

// ---- common results ---------------------------------------------------------

inline Ref new_bool(bool value) noexcept { return Ref::borrow(value ? Py_True : Py_False); }
inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref not_implemented() noexcept { return Ref::borrow(Py_NotImplemented); }

// ---- entry points, one per C signature ------------------------------------
//
// `Body` is a function (or a `with_shared` adapter) that returns
// Fallible<Ref> (or Fallible<Py_ssize_t> / Fallible<Py_hash_t> for sizes).

// Arguments given by position only. Copied by an unrolled switch: for one
// or two arguments a generic copy loop (a string move) costs more than the
// rest of the binding.
inline Bound bound_positional(PyObject* const* args, Py_ssize_t nargs) noexcept {
    static_assert(kMaxParams == 8);
    Bound bound{};
    switch (nargs) {
        case 8: bound[7] = args[7]; [[fallthrough]];
        case 7: bound[6] = args[6]; [[fallthrough]];
        case 6: bound[5] = args[5]; [[fallthrough]];
        case 5: bound[4] = args[4]; [[fallthrough]];
        case 4: bound[3] = args[3]; [[fallthrough]];
        case 3: bound[2] = args[2]; [[fallthrough]];
        case 2: bound[1] = args[1]; [[fallthrough]];
        case 1: bound[0] = args[0]; [[fallthrough]];
        default: break;
    }
    return bound;
}

// Module functions and methods with parameters (METH_FASTCALL | METH_KEYWORDS).
template <auto& Sig, auto Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return run_object<PendingCheck::Interpreter>([&]() -> Fallible<Ref> {
        // The common call, every argument by position, binds without a scan.
        if (kwnames == nullptr && nargs == Sig.positional) {
            return Body(self, bound_positional(args, nargs));
        }
        auto bound = bind_vector(Sig, args, nargs, kwnames);
        if (!bound) return raised();
        return Body(self, *bound);
    });
}

// Methods without parameters (METH_NOARGS).
template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) noexcept {
    return run_object<PendingCheck::Interpreter>([&] { return Body(self); });
}

// __repr__, __str__, __iter__, __next__.
template <auto Body>
PyObject* unary_entry(PyObject* self) noexcept {
    return run_object([&] { return Body(self); });
}

// Getters of the get-set table.
template <auto Body>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
    return run_object([&] { return Body(self); });
}

// __getitem__ (mp_subscript).
template <auto Body>
PyObject* subscript_entry(PyObject* self, PyObject* key) noexcept {
    return run_object([&] { return Body(self, key); });
}

// __eq__ and __ne__ (tp_richcompare).
template <auto Body>
PyObject* richcompare_entry(PyObject* self, PyObject* other, int op) noexcept {
    return run_object([&] { return Body(self, other, op); });
}

// __len__.
template <auto Body>
Py_ssize_t length_entry(PyObject* self) noexcept {
    return run_size<Py_ssize_t>([&] { return Body(self); });
}

// __hash__.
template <auto Body>
Py_hash_t hash_entry(PyObject* self) noexcept {
    return run_size<Py_hash_t>([&] { return Body(self); });
}

// __new__: Body(type, bound arguments).
template <auto& Sig, auto Body>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return run_object([&]() -> Fallible<Ref> {
        auto bound = bind_tuple(Sig, args, kwargs);
        if (!bound) return raised();
        return Body(type, *bound);
    });
}

// Adapts `Body(const T&)` to a one-object body that holds a shared borrow
// of the object while it runs.
template <class T, auto Body>
auto with_shared(PyObject* self) -> decltype(Body(std::declval<const T&>())) {
    auto borrow = SharedBorrow::take(self);
    if (!borrow) return raised();
    return Body(payload<T>(self));
}

// The equality slot of the value classes: `==` compares payloads with
// `Equal`, `!=` negates the full `==`, ordering is NotImplemented.
template <class T, bool (*Equal)(const T&, const T&)>
Fallible<Ref> value_richcompare(PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) {
        auto eq = checked(PyObject_RichCompare(self, other, Py_EQ));
        if (!eq) return raised();
        const int truth = PyObject_IsTrue(eq->get());
        if (truth < 0) return raised();
        return new_bool(truth == 0);
    }
    if (op != Py_EQ) return not_implemented();
    auto mine = SharedBorrow::take(self);
    if (!mine) return raised();
    if (Py_TYPE(other) != Py_TYPE(self)) return not_implemented();
    auto theirs = SharedBorrow::try_take(other);
    if (!theirs) return not_implemented();
    return new_bool(Equal(payload<T>(self), payload<T>(other)));
}

// Casts an entry to the generic pointer type of a slot or method table.
template <class F>
void* slot_fn(F* fn) noexcept {
    return reinterpret_cast<void*>(fn);
}
template <class F>
PyCFunction method_fn(F* fn) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace kpy
