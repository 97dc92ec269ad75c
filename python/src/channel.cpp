// The class `Channel`: a named scalar or vector sensor series. The
// constructor converts its arguments, resolves the unit and lets the core's
// `Channel::create` validate the whole record; a channel read from a file
// holds whatever the file held, so no getter assumes the constructor's rules.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/records.hpp"
#include "korvalin/text.hpp"
#include "korvalin/units.hpp"
#include "payloads.hpp"
#include "units.hpp"

namespace kpy {

namespace {

using korvalin::Channel;
using korvalin::ChannelUnit;

// Each element goes through `datetime_to_utc`, so a naive datetime, or one whose zone has no fixed
// offset, raises TypeError. An aware one is shifted to its UTC instant.
Fallible<std::vector<korvalin::UtcDateTime>> times_of(PyObject* obj) {
    return list_argument<korvalin::UtcDateTime>(obj, datetime_to_utc);
}
// `values` is one flat list of floats; the row-major shape is checked only later, by
// `Channel::create`.
Fallible<std::vector<double>> values_of(PyObject* obj) { return list_argument<double>(obj, to_f64); }
// Each component label must be a `str`; `to_text` raises TypeError for anything else.
Fallible<std::vector<std::string>> labels_of(PyObject* obj) { return list_argument<std::string>(obj, to_text); }

// The `unit` argument: a `Unit`, a `ChannelUnit` (any variant, a legacy
// one included, which the validation then refuses) or a catalog label.
// Anything else is a ValueError, since the argument names a unit rather
// than having a wrong type in the usual sense.
Fallible<std::optional<ChannelUnit>> resolve_unit(PyObject* obj) {
    // `nullptr` is an omitted argument and `None` an explicit one. Both give an empty optional,
    // which the `unit` getter later returns as `None`.
    if (obj == nullptr || obj == Py_None) return std::optional<ChannelUnit>{};
    // Candidates are tried in a fixed order: a `Unit` instance, then a `ChannelUnit` instance,
    // then a `str` label.
    auto is_unit = is_instance(obj, ClassId::Unit);
    if (!is_unit) return raised();
    if (*is_unit) {
        auto unit = unit_of(obj);
        if (!unit) return raised();
        return std::optional(ChannelUnit::from_unit(*unit));
    }
    auto is_channel_unit = is_instance(obj, ClassId::ChannelUnit);
    if (!is_channel_unit) return raised();
    if (*is_channel_unit) {
        // The shared borrow is held while the payload is copied out. A `ChannelUnit` that is
        // exclusively borrowed at that moment makes this raise instead of copying.
        auto borrow = SharedBorrow::take(obj);
        if (!borrow) return raised();
        return std::optional(payload<ChannelUnit>(obj));
    }
    if (PyUnicode_Check(obj)) {
        auto label = to_text_view(obj);
        if (!label) return raised();
        // Only catalog labels are found here. The core's error message becomes the ValueError
        // text.
        auto unit = ChannelUnit::recognized(*label);
        if (!unit) return raise_value_error(unit.error().message);
        return std::optional(std::move(*unit));
    }
    // An object of any other type, such as an int, lands here as ValueError, not TypeError.
    return raise_value_error("unit must be a recognized string or ChannelUnit.custom(...)");
}

// Seven parameters, of which the first three (`name`, `times`, `values`) are required and the last
// four may be left out.
constinit Signature channel_sig{
    "Channel.__new__",
    {"name", "times", "values", "unit", "period_deg", "description", "components"},
    3,
    7,
};

// Arguments are converted in parameter order, each under its own name, and the first failure stops
// the call. The whole record is then validated at once by `Channel::create`, whose error becomes
// ValueError.
Fallible<Ref> channel_new(PyTypeObject* type, const Bound& args) {
    auto name = convert_arg("name", [&] { return to_text(args[0]); });
    if (!name) return raised();
    auto times = convert_arg("times", [&] { return times_of(args[1]); });
    if (!times) return raised();
    auto values = convert_arg("values", [&] { return values_of(args[2]); });
    if (!values) return raised();
    PyObject* unit_arg = args[3];  // resolved after the other conversions
    auto period_deg = convert_arg("period_deg", [&] { return to_optional(args[4], to_f64); });
    if (!period_deg) return raised();
    auto description = convert_arg("description", [&] { return to_optional(args[5], to_text); });
    if (!description) return raised();
    auto components = convert_arg("components", [&] { return to_optional(args[6], labels_of); });
    if (!components) return raised();
    // Because the unit is resolved last, a badly typed `period_deg`, `description` or `components`
    // is reported before an unrecognised unit label.
    auto unit = resolve_unit(unit_arg);
    if (!unit) return raised();
    // The core takes its arguments in a different order from the Python signature: `times` and
    // `values` come last.
    auto channel = Channel::create(std::move(*name), std::move(*unit), *period_deg, std::move(*description),
                                   std::move(*components), std::move(*times), std::move(*values));
    if (!channel) return raise_value_error(channel.error().message());
    return channel_object_of_type(type, std::move(*channel));
}

// ---- getters ------------------------------------------------------------------

Fallible<Ref> channel_name(const Channel& c) { return text_to_py(c.name); }

Fallible<Ref> channel_unit(const Channel& c) {
    // Only a channel made without a unit, or read from a file that has none, gets here.
    if (!c.unit) return none();
    return channel_unit_to_py(*c.unit);
}

Fallible<Ref> channel_period_deg(const Channel& c) { return optional_f64_to_py(c.period_deg); }
Fallible<Ref> channel_description(const Channel& c) { return optional_text_to_py(c.description); }

Fallible<Ref> channel_components(const Channel& c) {
    // The list is sized up front and filled slot by slot. `PyList_SetItem` takes over the item's
    // reference even when it fails, so `release()` is right. On an early return, `Ref` frees the
    // partly filled list, and its empty slots are null.
    auto list = checked(PyList_New(static_cast<Py_ssize_t>(c.components.size())));
    if (!list) return raised();
    for (std::size_t i = 0; i < c.components.size(); ++i) {
        auto label = text_to_py(c.components[i]);
        if (!label) return raised();
        if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), label->release()) < 0) return raised();
    }
    return list;
}

// Vector-ness is derived, not stored: a channel with an empty `components` list counts as scalar.
Fallible<Ref> channel_is_vector(const Channel& c) { return new_bool(!c.components.empty()); }

// `utc_to_datetime` may warn for a leap second and may raise for a year outside the range
// `datetime` supports. Either way, the first failing timestamp aborts the whole list.
Fallible<Ref> channel_times(const Channel& c) {
    auto list = checked(PyList_New(static_cast<Py_ssize_t>(c.times.size())));
    if (!list) return raised();
    for (std::size_t i = 0; i < c.times.size(); ++i) {
        auto time = utc_to_datetime(c.times[i]);
        if (!time) return raised();
        if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), time->release()) < 0) return raised();
    }
    return list;
}

// Returned flat, not reshaped. For example, two times with components `["x", "y"]` give four
// floats: x0, y0, x1, y1.
Fallible<Ref> channel_values(const Channel& c) {
    auto list = checked(PyList_New(static_cast<Py_ssize_t>(c.values.size())));
    if (!list) return raised();
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        auto value = f64_to_py(c.values[i]);
        if (!value) return raised();
        if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), value->release()) < 0) return raised();
    }
    return list;
}

// Only counts are shown. `samples` counts timestamps, not entries of `values`, so a
// three-component channel with 2 samples still shows `samples=2`.
Fallible<Ref> channel_repr(const Channel& c) {
    return text_to_py("Channel(name=" + korvalin::quoted(c.name) + ", samples=" + std::to_string(c.times.size()) +
                      ", components=" + std::to_string(c.components.size()) + ")");
}

// Field by field; doubles by IEEE equality, so a NaN value or period makes
// a channel unequal to itself, and 0.0 equals -0.0.
bool channel_equal(const Channel& a, const Channel& b) {
    // `unit` is compared with `ChannelUnit`'s own `==`, and the vectors element by element in
    // order.
    return a.name == b.name && a.unit == b.unit && a.period_deg == b.period_deg && a.description == b.description &&
           a.components == b.components && a.times == b.times && a.values == b.values;
}

// Read-only attributes: no setter is given. Each getter runs under a shared borrow of the
// instance.
PyGetSetDef g_channel_getset[] = {
    {"name", getter_entry<with_shared<Channel, channel_name>>, nullptr,
     "The channel's identifier, referenced as `@name` in queries.", nullptr},
    {"unit", getter_entry<with_shared<Channel, channel_unit>>, nullptr,
     "The declared unit as a :class:`ChannelUnit`, or `None`.", nullptr},
    {"period_deg", getter_entry<with_shared<Channel, channel_period_deg>>, nullptr,
     "The wrap period in degrees for an angular channel, or `None` if linear.\n\n"
     "A `deg` channel without a period holds an unbounded angle.",
     nullptr},
    {"description", getter_entry<with_shared<Channel, channel_description>>, nullptr,
     "A human description of what the channel records, or `None`.", nullptr},
    {"components", getter_entry<with_shared<Channel, channel_components>>, nullptr,
     "The vector component labels, or an empty list for a scalar channel.", nullptr},
    {"is_vector", getter_entry<with_shared<Channel, channel_is_vector>>, nullptr,
     "Whether this is a vector channel (has named components).", nullptr},
    {"times", getter_entry<with_shared<Channel, channel_times>>, nullptr,
     "The sample timestamps, one per row of `values`.", nullptr},
    {"values", getter_entry<with_shared<Channel, channel_values>>, nullptr,
     "The sample values, row-major: `len(times)` rows by component count.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kChannelDoc[] =
    "Channel(name, times, values, *, unit=None, period_deg=None, description=None, components=None)\n--\n\n"
    "A named scalar or vector sensor channel sampled at its own rate.\n\n"
    "Pass `components` (e.g. `[\"x\", \"y\", \"z\"]`) for a vector channel whose values\n"
    "have one column per component, or omit it for a scalar channel. `values` is\n"
    "row-major: `len(times)` rows of one column (scalar) or `len(components)`\n"
    "columns (vector). `times` must be timezone-aware `datetime.datetime` objects.\n\n"
    "`unit` takes a :class:`Unit` catalog entry, a recognized label such as\n"
    "`\"km/h\"` or `\"degrees\"`, or a :class:`ChannelUnit` from\n"
    ":meth:`ChannelUnit.custom` for a label outside the catalog. A label that is\n"
    "neither a catalog unit nor wrapped in `ChannelUnit.custom` raises\n"
    "`ValueError`.";

}  // namespace

// The instance payload is a `korvalin::Channel` held by value. Equality goes through
// `value_richcompare` with `channel_equal`.
Fallible<Ref> make_channel_type() {
    return build_type<Channel>(
        "builtins.Channel", kChannelDoc, 0,
        {
            {Py_tp_new, slot_fn(&new_entry<channel_sig, channel_new>)},
            {Py_tp_repr, slot_fn(&unary_entry<with_shared<Channel, channel_repr>>)},
            {Py_tp_richcompare, slot_fn(&richcompare_entry<value_richcompare<Channel, channel_equal>>)},
            {Py_tp_getset, g_channel_getset},
        });
}

// Makes the object from the type passed to `__new__`, so a Python subclass of `Channel` gets
// instances of itself.
Fallible<Ref> channel_object_of_type(PyTypeObject* type, korvalin::Channel channel) {
    return new_instance_of_type(type, std::move(channel));
}

}  // namespace kpy
