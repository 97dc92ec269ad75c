// The classes `Unit` (the unit catalog as class attributes) and
// `ChannelUnit` (a recognised, custom or legacy channel unit).
#include <string>

#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/text.hpp"
#include "korvalin/units.hpp"
#include "siphash.hpp"
#include "units.hpp"

namespace kpy {

namespace {

using korvalin::ChannelUnit;
using korvalin::Unit;

// Feeds a catalog unit into the hasher: a presence flag before the prefix, so a missing prefix and
// a prefix whose value is 0 hash differently, then the kind, then the label followed by a 0xff
// byte that marks where the label's text ends.
void hash_unit(SipHasher13& hasher, const Unit& unit) {
    hasher.write_u64(unit.prefix ? 1 : 0);
    if (unit.prefix) hasher.write_u64(static_cast<std::uint64_t>(*unit.prefix));
    hasher.write_u64(static_cast<std::uint64_t>(unit.kind));
    hasher.write_text(unit.label);
    hasher.write_u8(0xff);
}

// The 64-bit digest is reinterpreted as Py_hash_t, and -1 becomes -2 because CPython reads -1 from
// a hash slot as an error; a digest of all one bits (which is -1) therefore hashes as -2.
Py_hash_t finish_hash(const SipHasher13& hasher) {
    const auto value = static_cast<Py_hash_t>(static_cast<std::int64_t>(hasher.finish()));
    return value == -1 ? -2 : value;
}

// ---- Unit -----------------------------------------------------------------

Fallible<Ref> unit_label(const Unit& unit) { return text_to_py(unit.label); }
Fallible<Ref> unit_repr(const Unit& unit) { return text_to_py("Unit(" + korvalin::quoted(unit.label) + ")"); }
bool unit_equal(const Unit& a, const Unit& b) { return a == b; }
// The hash covers the same prefix, kind and label that hash_unit writes for the recognized case of
// a ChannelUnit.
Fallible<Py_hash_t> unit_hash(const Unit& unit) {
    SipHasher13 hasher;
    hash_unit(hasher, unit);
    return finish_hash(hasher);
}

// The label is read-only because no setter is given; the all-null row ends the table, as CPython's
// type slots require.
PyGetSetDef g_unit_getset[] = {
    {"label", getter_entry<with_shared<Unit, unit_label>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kUnitDoc[] =
    "A recognized, convertible channel unit.\n\nThe catalog is exposed as class attributes named after the canonical\n"
    "spelling with ``/`` written as ``_PER_``: ``Unit.KM_PER_H`` is ``km/h``,\n``Unit.M_PER_S2`` is ``m/s2``, "
    "``Unit.PER_MIN`` is ``per min``. ``Unit.G``,\n``Unit.MG`` and ``Unit.UG`` are standard gravity and its "
    "sub-scales.\n\nPass one straight to :class:`Channel`, or ``Unit.MG.label`` for its\nspelling.";

// ---- ChannelUnit ------------------------------------------------------------

Fallible<Ref> channel_unit_label(const ChannelUnit& unit) { return text_to_py(unit.label()); }
// Both custom and legacy labels count as custom, since only the Recognized kind is a catalog unit.
Fallible<Ref> channel_unit_is_custom(const ChannelUnit& unit) {
    return new_bool(unit.kind() != ChannelUnit::Kind::Recognized);
}
Fallible<Ref> channel_unit_repr(const ChannelUnit& unit) {
    return text_to_py("ChannelUnit(" + korvalin::quoted(unit.label()) + ")");
}
bool channel_unit_equal(const ChannelUnit& a, const ChannelUnit& b) { return a == b; }
// A kind tag goes first, so a custom and a legacy unit with the same label still hash apart.
Fallible<Py_hash_t> channel_unit_hash(const ChannelUnit& unit) {
    SipHasher13 hasher;
    switch (unit.kind()) {
        case ChannelUnit::Kind::Custom: hasher.write_u64(0); break;
        case ChannelUnit::Kind::Legacy: hasher.write_u64(1); break;
        case ChannelUnit::Kind::Recognized: hasher.write_u64(2); break;
    }
    // A catalog unit hashes through hash_unit after its tag; any other kind hashes its label with
    // the same 0xff end mark.
    if (const auto recognized = unit.unit()) {
        hash_unit(hasher, *recognized);
    } else {
        hasher.write_text(unit.label());
        hasher.write_u8(0xff);
    }
    return finish_hash(hasher);
}

// Shared body of the static constructors, where Make picks the korvalin factory. Argument 0 is
// read as text. If that conversion raised, the exception is passed on. A factory error becomes
// ValueError with the factory's message, and a success is wrapped as a new ChannelUnit.
template <auto Make>
Fallible<Ref> channel_unit_from_label(PyObject* /*cls*/, const Bound& args) {
    auto label = convert_arg("label", [&] { return to_text_view(args[0]); });
    if (!label) return raised();
    auto unit = Make(*label);
    if (!unit) return raise_value_error(unit.error().message);
    return channel_unit_to_py(std::move(*unit));
}

// These are plain functions so that each factory can be passed as the non-type template argument
// Make.
auto make_custom(std::string_view label) { return ChannelUnit::custom(label); }
auto make_recognized(std::string_view label) { return ChannelUnit::recognized(label); }

constinit Signature custom_sig{"ChannelUnit.custom", {"label"}, 1, 1};
constinit Signature recognized_sig{"ChannelUnit.recognized", {"label"}, 1, 1};

// METH_STATIC makes these callable on the class itself, which is why channel_unit_from_label
// ignores its cls parameter.
PyMethodDef g_channel_unit_methods[] = {
    {"custom", method_fn(&fastcall_entry<custom_sig, channel_unit_from_label<make_custom>>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "custom(label)\n--\n\nA display-only unit with the label ``label``, trimmed.\n\n"
     "Raises ``ValueError`` for an empty label, a label with control characters,\n"
     "and a label that is a catalog unit."},
    {"recognized", method_fn(&fastcall_entry<recognized_sig, channel_unit_from_label<make_recognized>>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "recognized(label)\n--\n\nThe catalog unit that ``label`` names, e.g. ``\"kph\"`` for ``km/h``.\n\n"
     "Raises ``ValueError`` for a label outside the catalog."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_channel_unit_getset[] = {
    {"label", getter_entry<with_shared<ChannelUnit, channel_unit_label>>, nullptr,
     "The canonical label as stored in the file.", nullptr},
    {"is_custom", getter_entry<with_shared<ChannelUnit, channel_unit_is_custom>>, nullptr,
     "True for a display-only custom label, false for a catalog unit.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kChannelUnitDoc[] =
    "A recognized channel unit or an explicit display-only custom unit.\n\nA recognized unit is one of the "
    ":class:`Unit` catalog entries: it has a\nphysical quantity and a conversion factor, so a Korvalin query "
    "compares it\nagainst unit literals. A custom unit is any other label, stored and shown\nverbatim with its "
    "values dimensionless in queries.\n\nA unit read back from a file is also a ``ChannelUnit``. ``is_custom`` "
    "is\ntrue for a label that is not a catalog unit, including a legacy label an\nolder writer stored, which "
    "raises ``ValueError`` when written again.";

}  // namespace

// Python code cannot construct Unit directly, so the objects are made here, one per catalog row.
// Each is stored as a class attribute named by its constant_name, and unit_to_py later fetches
// those same objects.
Fallible<Ref> make_unit_type() {
    auto type = build_type<Unit>(
        "builtins.Unit", kUnitDoc, Py_TPFLAGS_DISALLOW_INSTANTIATION,
        {
            {Py_tp_repr, slot_fn(&unary_entry<with_shared<Unit, unit_repr>>)},
            {Py_tp_str, slot_fn(&unary_entry<with_shared<Unit, unit_label>>)},
            {Py_tp_richcompare, slot_fn(&richcompare_entry<value_richcompare<Unit, unit_equal>>)},
            {Py_tp_hash, slot_fn(&hash_entry<with_shared<Unit, unit_hash>>)},
            {Py_tp_getset, g_unit_getset},
        });
    // If the type could not be built, the exception is already set and is passed on.
    if (!type) return raised();
    // The catalog as class attributes, each made once with the class.
    auto* type_obj = reinterpret_cast<PyTypeObject*>(type->get());
    for (const Unit& row : korvalin::UNIT_CATALOG) {
        auto value = new_instance_of_type(type_obj, Unit(row));
        if (!value) return raised();
        // The name is copied into a std::string to get the NUL-terminated text the C API expects.
        const std::string name(row.constant_name);
        // If setting any attribute fails, the whole build fails and the error is returned.
        if (PyObject_SetAttrString(type->get(), name.c_str(), value->get()) < 0) return raised();
    }
    return type;
}

// Instances can't be created by calling the class; they come from channel_unit_to_py or from the
// static custom and recognized methods.
Fallible<Ref> make_channel_unit_type() {
    return build_type<ChannelUnit>(
        "builtins.ChannelUnit", kChannelUnitDoc, Py_TPFLAGS_DISALLOW_INSTANTIATION,
        {
            {Py_tp_repr, slot_fn(&unary_entry<with_shared<ChannelUnit, channel_unit_repr>>)},
            {Py_tp_str, slot_fn(&unary_entry<with_shared<ChannelUnit, channel_unit_label>>)},
            {Py_tp_richcompare, slot_fn(&richcompare_entry<value_richcompare<ChannelUnit, channel_unit_equal>>)},
            {Py_tp_hash, slot_fn(&hash_entry<with_shared<ChannelUnit, channel_unit_hash>>)},
            {Py_tp_methods, g_channel_unit_methods},
            {Py_tp_getset, g_channel_unit_getset},
        });
}

// Moves the unit into a new object of the registered ChannelUnit class.
Fallible<Ref> channel_unit_to_py(korvalin::ChannelUnit unit) {
    return new_instance(ClassId::ChannelUnit, std::move(unit));
}

// Because every Unit object comes from the class attributes, the same catalog row yields the same
// object, so Python's is comparison holds.
Fallible<Ref> unit_to_py(const korvalin::Unit& unit) {
    // The class attribute of the catalog row, so that identity holds.
    auto type = class_type(ClassId::Unit);
    // If the Unit class is not available, the error is passed on.
    if (!type) return raised();
    const std::string name(unit.constant_name);
    // A row whose constant_name has no attribute makes the lookup return null, and checked turns
    // that into the error that is returned.
    return checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(*type), name.c_str()));
}

// The shared borrow is taken before the payload is read. If the borrow can't be taken, the error
// is returned and nothing is read. On success the Unit is returned by value.
Fallible<korvalin::Unit> unit_of(PyObject* obj) {
    auto borrow = SharedBorrow::take(obj);
    if (!borrow) return raised();
    return payload<korvalin::Unit>(obj);
}

}  // namespace kpy
