// Conversions between Python objects and model values: numbers, texts,
// lists, date-times, time spans, enumeration members and SDK errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Iterates over a list-valued argument: any object for which the
// interpreter's sequence check holds, except a `str`. `size_hint` receives
// its length when it reports one (a failing length query is ignored);
// `item` is called with each borrowed item and returns Fallible<void>.
template <class Hint, class Item>
Fallible<void> for_each_item(PyObject* obj, Hint&& size_hint, Item&& item);

namespace detail {
Fallible<void> check_list_argument(PyObject* obj) noexcept;
}  // namespace detail

template <class Hint, class Item>
Fallible<void> for_each_item(PyObject* obj, Hint&& size_hint, Item&& item) {
    if (!detail::check_list_argument(obj)) return raised();
    const Py_ssize_t length = PyObject_Length(obj);
    if (length < 0) {
        PyErr_Clear();
    } else {
        size_hint(static_cast<std::size_t>(length));
    }
    Ref iter = Ref::steal(PyObject_GetIter(obj));
    if (!iter) return raised();
    while (true) {
        Ref next = Ref::steal(PyIter_Next(iter.get()));
        if (!next) {
            if (PyErr_Occurred()) return raised();
            return {};
        }
        if (!item(next.get())) return raised();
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
