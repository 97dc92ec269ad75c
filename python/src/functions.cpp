// The module functions: speed units, enumeration look-ups by name, the SNR
// sentinel test and the list of enumeration members this build knows.
#include "functions.hpp"

#include <cmath>

#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/enums.hpp"

namespace kpy {

namespace {

// The doubles nearest to 1000/3600 and 1852/3600: every SDK converts with
// these, not with 3.6, so that a speed converts to the same float anywhere.
constexpr double kMpsPerKmh = 0.2777777777777778;
constexpr double kMpsPerKnot = 0.5144444444444445;
// The asserts fail the build if either literal is not exactly the double that the division gives,
// so a mistyped digit cannot slip through.
static_assert(kMpsPerKmh == 1000.0 / 3600.0);
static_assert(kMpsPerKnot == 1852.0 / 3600.0);

// A reading counts as no data when its distance from 99 is strictly below 0.5. So 99.4 counts,
// while 99.5 and 98.5 do not.
constexpr float kSnrSentinel = 99.0f;
constexpr float kSnrTolerance = 0.5f;

// `Param` must be a named array with linkage to serve as a template argument. It is only the
// parameter name that `convert_arg` puts in the note. `args[0]` is the one parameter declared by
// the matching signature.
template <const char* Param, double (*Op)(double)>
Fallible<Ref> speed(PyObject* /*module*/, const Bound& args) {
    auto value = convert_arg(Param, [&] { return to_f64(args[0]); });
    if (!value) return raised();
    return f64_to_py(Op(*value));
}

// Dividing by the m/s-per-unit constant instead of multiplying by 3.6 keeps both directions on the
// same constant. For example, 10 m/s gives about 36 km/h.
double kmh_from_mps(double v) { return v / kMpsPerKmh; }
double mps_from_kmh(double v) { return v * kMpsPerKmh; }
double knots_from_mps(double v) { return v / kMpsPerKnot; }
double mps_from_knots(double v) { return v * kMpsPerKnot; }

// These strings must match the names in the signatures below, so that the note on a failed
// conversion names the parameter the caller passed.
constexpr char kMps[] = "mps";
constexpr char kKmh[] = "kmh";
constexpr char kKnots[] = "knots";

// Each signature has positional and total both set to 1. Its one name is therefore a required
// positional-or-keyword parameter, and there are no keyword-only ones. `constinit` makes each a
// constant-initialised static.
constinit Signature kmh_from_mps_sig{"kmh_from_mps", {"mps"}, 1, 1};
constinit Signature mps_from_kmh_sig{"mps_from_kmh", {"kmh"}, 1, 1};
constinit Signature knots_from_mps_sig{"knots_from_mps", {"mps"}, 1, 1};
constinit Signature mps_from_knots_sig{"mps_from_knots", {"knots"}, 1, 1};
constinit Signature marker_icon_from_name_sig{"marker_icon_from_name", {"name"}, 1, 1};
constinit Signature constellation_from_name_sig{"constellation_from_name", {"name"}, 1, 1};
constinit Signature snr_sig{"snr_is_no_data_sentinel", {"snr"}, 1, 1};

// The text is converted first, and only then looked up. A name the SDK rejects is raised through
// `raise_sdk_error` with the SDK's error. It gets no argument note, because the conversion itself
// succeeded.
Fallible<Ref> marker_icon_from_name(PyObject* /*module*/, const Bound& args) {
    auto name = convert_arg("name", [&] { return to_text_view(args[0]); });
    if (!name) return raised();
    auto icon = korvalin::marker_icon_from_name(*name);
    if (!icon) return raise_sdk_error(icon.error());
    return marker_icon_to_py(korvalin::marker_icon_code(*icon));
}

// This is the same shape as the marker icon look-up, but it uses the constellation table of the
// SDK.
Fallible<Ref> constellation_from_name(PyObject* /*module*/, const Bound& args) {
    auto name = convert_arg("name", [&] { return to_text_view(args[0]); });
    if (!name) return raised();
    auto constellation = korvalin::constellation_from_name(*name);
    if (!constellation) return raise_sdk_error(constellation.error());
    return constellation_to_py(korvalin::constellation_code(*constellation));
}

Fallible<Ref> snr_is_no_data_sentinel(PyObject* /*module*/, const Bound& args) {
    auto snr = convert_arg("snr", [&] { return to_f64(args[0]); });
    if (!snr) return raised();
    // Rounding to float happens before the comparison, so a double such as 99.4000001 is judged by
    // the float it would be stored as.
    const float value = static_cast<float>(*snr);
    // Adding the negated sentinel equals subtracting it, done in float. A NaN gives a NaN
    // distance, the comparison is false, and the result is False.
    const float distance = std::fabs(value + (-kSnrSentinel));
    return new_bool(distance < kSnrTolerance);
}

// One list of (member name, value) pairs.
template <class Value>
Fallible<Ref> member_list(std::size_t count, std::string_view (*name_of)(std::size_t), Value (*value_of)(std::size_t)) {
    // The list grows by appending. On any failure the function returns at once, and the pairs
    // built so far are not returned.
    auto list = checked(PyList_New(0));
    if (!list) return raised();
    for (std::size_t i = 0; i < count; ++i) {
        auto name = text_to_py(name_of(i));
        if (!name) return raised();
        // `value` starts in the failed state so that it has a type before the `if constexpr` picks
        // the text or integer branch. Both branches overwrite it.
        Fallible<Ref> value = raised();
        if constexpr (std::is_same_v<Value, std::string_view>) {
            value = text_to_py(value_of(i));
        } else {
            value = checked(PyLong_FromLong(static_cast<long>(value_of(i))));
        }
        if (!value) return raised();
        auto pair = checked(PyTuple_Pack(2, name->get(), value->get()));
        if (!pair) return raised();
        if (PyList_Append(list->get(), pair->get()) < 0) return raised();
    }
    return list;
}

// The dict gets three keys, one per enumeration. For Constellation and MarkerIcon the value of
// member i is i itself, so the result matches the SDK only while those enumerations run from 0 to
// count − 1. For TravelMode the value is the mode's text name.
Fallible<Ref> rust_sdk_enum_members(PyObject* /*module*/) {
    using korvalin::TravelMode;
    auto dict = checked(PyDict_New());
    if (!dict) return raised();
    auto constellations = member_list<int>(
        korvalin::kConstellationCount,
        [](std::size_t i) { return korvalin::constellation_member(static_cast<korvalin::Constellation>(i)); },
        [](std::size_t i) { return static_cast<int>(i); });
    // `||` short-circuits. When the list failed, `PyDict_SetItemString` is never called with a
    // null object.
    if (!constellations || PyDict_SetItemString(dict->get(), "Constellation", constellations->get()) < 0) {
        return raised();
    }
    auto icons = member_list<int>(
        korvalin::kMarkerIconCount,
        [](std::size_t i) { return korvalin::marker_icon_member(static_cast<korvalin::MarkerIcon>(i)); },
        [](std::size_t i) { return static_cast<int>(i); });
    if (!icons || PyDict_SetItemString(dict->get(), "MarkerIcon", icons->get()) < 0) return raised();
    auto modes = member_list<std::string_view>(
        TravelMode::kKnownCount,
        [](std::size_t i) { return TravelMode(static_cast<TravelMode::Kind>(i)).member(); },
        [](std::size_t i) { return korvalin::travel_mode_name(static_cast<TravelMode::Kind>(i)); });
    if (!modes || PyDict_SetItemString(dict->get(), "TravelMode", modes->get()) < 0) return raised();
    return dict;
}

// These flags select the vector-plus-keyword-names calling convention that `fastcall_entry` is
// written for.
constexpr int kFastFlags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;

// Each docstring opens with "name(params)\n--\n\n", the form that CPython reads as the function's
// text signature.
PyMethodDef g_defs[] = {
    {"constellation_from_name",
     method_fn(&fastcall_entry<constellation_from_name_sig, constellation_from_name>), kFastFlags,
     "constellation_from_name(name)\n--\n\nThe `Constellation` member named by ``name``, e.g. ``\"beidou\"``.\n\n"
     "Raises ``ValueError`` for a name outside the set."},
    {"marker_icon_from_name", method_fn(&fastcall_entry<marker_icon_from_name_sig, marker_icon_from_name>),
     kFastFlags,
     "marker_icon_from_name(name)\n--\n\nThe `MarkerIcon` member named by ``name``, e.g. ``\"satellite_lost\"``.\n\n"
     "Raises ``ValueError`` for a name outside the set."},
    {"mps_from_kmh", method_fn(&fastcall_entry<mps_from_kmh_sig, speed<kKmh, mps_from_kmh>>), kFastFlags,
     "mps_from_kmh(kmh)\n--\n\nConvert a speed in km/h to m/s, the unit ``NavFix.speed_mps`` takes.\n\n"
     "Every SDK converts ``kmh`` to the same float. ``kmh / 3.6`` differs from it\n"
     "in the last place for some values, 23.2 among them."},
    {"mps_from_knots", method_fn(&fastcall_entry<mps_from_knots_sig, speed<kKnots, mps_from_knots>>), kFastFlags,
     "mps_from_knots(knots)\n--\n\nConvert a speed in knots to m/s, the unit ``NavFix.speed_mps`` takes.\n\n"
     "Every SDK converts ``knots`` to the same float."},
    {"kmh_from_mps", method_fn(&fastcall_entry<kmh_from_mps_sig, speed<kMps, kmh_from_mps>>), kFastFlags,
     "kmh_from_mps(mps)\n--\n\nConvert a speed in m/s to km/h."},
    {"knots_from_mps", method_fn(&fastcall_entry<knots_from_mps_sig, speed<kMps, knots_from_mps>>), kFastFlags,
     "knots_from_mps(mps)\n--\n\nConvert a speed in m/s to knots."},
    {"snr_is_no_data_sentinel", method_fn(&fastcall_entry<snr_sig, snr_is_no_data_sentinel>), kFastFlags,
     "snr_is_no_data_sentinel(snr)\n--\n\n"
     "Whether ``snr`` is the reading some receiver firmware sends when it has no\n"
     "measurement: 99 dB-Hz, within the tolerance of 0.5 dB-Hz the SDK sets.\n\n"
     "``snr`` is rounded to a 32-bit float first, as ``Satellite`` stores it, so\n"
     "the answer is the same for a value given here and for the value read back."},
    {"_rust_sdk_enum_members", method_fn(&noargs_entry<rust_sdk_enum_members>), METH_NOARGS | METH_STATIC,
     "_rust_sdk_enum_members()\n--\n\n"
     "The name and the ``.value`` of every ``korvalin_sdk.enums`` member that the SDK\n"
     "defines, keyed by class name, in the SDK's variant order."},
};

}  // namespace

// The span's size is deduced from the array, so a new entry in `g_defs` is returned with no other
// change. The static array outlives every caller.
std::span<PyMethodDef> module_function_defs() noexcept { return g_defs; }

}  // namespace kpy
