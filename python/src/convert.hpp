// Conversions between Python objects and model values: numbers, texts,
// lists, date-times, time spans, enumeration members and SDK errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.hpp"
#include "korvalin/errors.hpp"
#include "korvalin/time.hpp"

namespace kpy {

// ---- per-process cached objects -------------------------------------------

// Classes of the `datetime` module (and `timezone.utc`), imported on first
// use and kept for the process.
struct DatetimeApi {
    PyObject* datetime;
    PyObject* timedelta;
    PyObject* tzinfo;
    PyObject* timezone;
    PyObject* utc;
};
Fallible<const DatetimeApi*> datetime_api() noexcept;

// The enumeration classes of `korvalin_sdk.enums`.
enum class EnumClass : std::uint8_t { Constellation, MarkerIcon, TravelMode };
const char* enum_class_name(EnumClass which) noexcept;
// The class, imported on first use; a failed import raises and is tried
// again next time.
Fallible<PyObject*> enum_class(EnumClass which) noexcept;

// ---- numbers, booleans and texts ------------------------------------------

// Inline: the speed functions and every float argument go through these.
inline Fallible<double> to_f64(PyObject* obj) noexcept {
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return raised();
    return value;
}
Fallible<float> to_f32(PyObject* obj) noexcept;
Fallible<std::uint32_t> to_u32(PyObject* obj) noexcept;
Fallible<bool> to_bool(PyObject* obj) noexcept;
// A `str` (or subclass) as UTF-8; the view lives as long as `obj`.
Fallible<std::string_view> to_text_view(PyObject* obj) noexcept;
Fallible<std::string> to_text(PyObject* obj);

// `None` (or an absent argument) gives nullopt; anything else `convert`.
template <class F>
auto to_optional(PyObject* obj, F&& convert)
    -> Fallible<std::optional<typename decltype(convert(obj))::value_type>> {
    using T = typename decltype(convert(obj))::value_type;
    if (obj == nullptr || obj == Py_None) return std::optional<T>{};
    auto value = convert(obj);
    if (!value) return raised();
    return std::optional<T>(std::move(*value));
}

inline Fallible<Ref> f64_to_py(double value) noexcept { return checked(PyFloat_FromDouble(value)); }
Fallible<Ref> optional_f64_to_py(std::optional<double> value) noexcept;
Fallible<Ref> optional_f32_to_py(std::optional<float> value) noexcept;
Fallible<Ref> u64_to_py(std::uint64_t value) noexcept;
Fallible<Ref> text_to_py(std::string_view text) noexcept;
Fallible<Ref> optional_text_to_py(const std::optional<std::string>& text) noexcept;

// ---- lists ------------------------------------------------------------------

// What a list-valued argument's reported length may reserve up front. The
// length only sizes the buffer, the items are what iteration yields: a
// `__len__` that lies must not turn into one huge allocation (or into a
// length the vector refuses), so past this the vector grows as items come.
inline constexpr std::size_t kMaxReservedBytes = std::size_t{16} << 20;

namespace detail {
// Refuses a `str` and an object that fails the interpreter's sequence check.
Fallible<void> check_list_argument(PyObject* obj) noexcept;
// The object's length, at most `cap`; 0 when it reports none or its length
// query fails with an ordinary exception. An interruption raised by
// `__len__` (`KeyboardInterrupt`) is not a failure to ignore: it is raised.
Fallible<std::size_t> capacity_hint(PyObject* obj, std::size_t cap) noexcept;
}  // namespace detail

// The items of a list-valued argument (any object for which the
// interpreter's sequence check holds, except a `str`), each converted by
// `convert` (PyObject* -> Fallible<T>); the first failure, of a conversion
// or of the iteration itself, is the argument's. The one conversion of
// every list-valued argument of the module.
//
// A `list` or `tuple` of the exact type is walked by index, which is what
// iterating over it does, and its length is its own; a list's length is read
// again at every step, since a conversion can run Python code that changes
// it. Every other sequence goes through the interpreter's iteration, its
// length taken as a capped hint.
template <class T, class Convert>
Fallible<std::vector<T>> list_argument(PyObject* obj, Convert&& convert) {
    std::vector<T> out;
    if (PyList_CheckExact(obj)) {
        out.reserve(static_cast<std::size_t>(PyList_Size(obj)));
        for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
            // Owned: the conversion may drop the list's own reference.
            Ref item = Ref::borrow(PyList_GetItem(obj, i));
            if (!item) return raised();
            auto value = convert(item.get());
            if (!value) return raised();
            out.push_back(std::move(*value));
        }
        return out;
    }
    if (PyTuple_CheckExact(obj)) {
        const Py_ssize_t size = PyTuple_Size(obj);
        out.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* item = PyTuple_GetItem(obj, i);  // a tuple keeps its items
            if (item == nullptr) return raised();
            auto value = convert(item);
            if (!value) return raised();
            out.push_back(std::move(*value));
        }
        return out;
    }
    if (!detail::check_list_argument(obj)) return raised();
    auto hint = detail::capacity_hint(obj, kMaxReservedBytes / sizeof(T));
    if (!hint) return raised();
    out.reserve(*hint);
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) return raised();
    while (true) {
        Ref next = Ref::steal(PyIter_Next(iter.get()));
        if (!next) {
            if (PyErr_Occurred()) return raised();
            return out;
        }
        auto value = convert(next.get());
        if (!value) return raised();
        out.push_back(std::move(*value));
    }
}

// ---- time -------------------------------------------------------------------

// An aware `datetime.datetime` with a fixed offset as a UTC instant.
Fallible<korvalin::UtcDateTime> datetime_to_utc(PyObject* obj) noexcept;
// A new aware `datetime.datetime` in UTC (microseconds, rounded down).
Fallible<Ref> utc_to_datetime(korvalin::UtcDateTime t) noexcept;
Fallible<Ref> optional_utc_to_datetime(std::optional<korvalin::UtcDateTime> t) noexcept;

// A signed span with microsecond resolution, as a `timedelta` holds it:
// `microseconds` is 0 to 999999 and `seconds` carries the sign.
struct Span {
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    bool operator==(const Span&) const = default;
};
Fallible<Span> timedelta_to_span(PyObject* obj) noexcept;

// ---- enumeration members ------------------------------------------------

// The code of a member of the class (matched by its `name`, exactly).
Fallible<std::uint8_t> member_from_py(PyObject* obj, EnumClass which) noexcept;
// The member of the class named by `member_name` ("GPS", "SATELLITE_LOST").
Fallible<Ref> member_to_py(EnumClass which, std::string_view member_name) noexcept;
Fallible<Ref> constellation_to_py(std::uint8_t code) noexcept;
Fallible<Ref> marker_icon_to_py(std::uint8_t code) noexcept;

// ---- errors -----------------------------------------------------------------

// `OSError` for the Io kind, `ValueError` for every other, with one
// argument: the error's message.
std::unexpected<Raised> raise_sdk_error(const korvalin::SdkError& error) noexcept;
inline std::unexpected<Raised> raise_value_error(std::string_view message) noexcept {
    return raise(PyExc_ValueError, message);
}
inline std::unexpected<Raised> raise_type_error(std::string_view message) noexcept {
    return raise(PyExc_TypeError, message);
}

// The `__name__` of the object's type, for messages.
std::string type_name_of(PyObject* obj);

}  // namespace kpy
