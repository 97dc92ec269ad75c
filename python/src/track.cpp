// The classes a recording program hands its track to the builder with:
// `Satellite`, `SatelliteReport`, `NavFix` and `Annotation`. Each object
// holds its core record by value; the builder copies the record out, and the
// sequences of a read file make objects around records the decoder built,
// so every getter here also copes with values no constructor would make (a
// report of any clock variant, an icon code this build does not know, a
// time that Python's `datetime` cannot hold).
#include <cmath>
#include <string>

#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/enums.hpp"
#include "korvalin/records.hpp"
#include "korvalin/text.hpp"
#include "korvalin/time.hpp"

namespace kpy {

namespace {

using korvalin::Annotation;
using korvalin::NavFix;
using korvalin::Satellite;
using korvalin::SatelliteReport;
using korvalin::Timestamps;

// ---- shared pieces ---------------------------------------------------------

Fallible<std::optional<korvalin::UtcDateTime>> optional_time_arg(const char* param, PyObject* obj) {
    // None or an omitted argument gives an absent time. Anything else must pass `datetime_to_utc`,
    // with the parameter name handed to `convert_arg`.
    return convert_arg(param, [&] { return to_optional(obj, datetime_to_utc); });
}

// `None` or an omitted argument is absent. The absent value is built in
// place: GCC 12 reports the copy of an empty optional float as a read of
// uninitialised memory.
template <class T, Fallible<T> (*Convert)(PyObject*) noexcept>
Fallible<std::optional<T>> optional_number_arg(const char* param, PyObject* obj) {
    // `obj` is null when the caller left the argument out.
    if (obj == nullptr || obj == Py_None) return Fallible<std::optional<T>>(std::in_place, std::nullopt);
    auto value = convert_arg(param, [&] { return Convert(obj); });
    if (!value) return raised();
    // A value that converted becomes an engaged optional of the target width.
    return std::optional<T>(*value);
}

// Used for the satellite metrics, which the record keeps as 32-bit floats.
Fallible<std::optional<float>> optional_f32_arg(const char* param, PyObject* obj) {
    return optional_number_arg<float, to_f32>(param, obj);
}

Fallible<std::optional<double>> optional_f64_arg(const char* param, PyObject* obj) {
    return optional_number_arg<double, to_f64>(param, obj);
}

// The clocks of a fix or report; a caller that gives neither has no time to
// place the record by.
Fallible<Timestamps> timestamps_of(std::optional<korvalin::UtcDateTime> gps,
                                   std::optional<korvalin::UtcDateTime> sys) {
    // `from_options` gives nothing only when both clocks are absent, and that case becomes the
    // ValueError below.
    auto timestamps = Timestamps::from_options(gps, sys);
    if (!timestamps) return raise_value_error("provide gps_time or sys_time");
    return *timestamps;
}

// Converts the stored icon code for `icon_code`.
Fallible<Ref> int_to_py(long value) { return checked(PyLong_FromLong(value)); }

// ---- Satellite -------------------------------------------------------------

constinit Signature satellite_sig{
    "Satellite.__new__", {"constellation", "prn", "in_fix", "elevation", "azimuth", "snr"}, 2, 6};

// `args` follows the order of `satellite_sig`. A null slot is an argument the caller left out, and
// only the first two are required.
Fallible<Ref> satellite_new(PyTypeObject* type, const Bound& args) {
    // `member_from_py` yields the member's numeric code, which is mapped back to the core enum
    // further down.
    auto code = convert_arg("constellation", [&] { return member_from_py(args[0], EnumClass::Constellation); });
    if (!code) return raised();
    auto prn = convert_arg("prn", [&] { return to_u32(args[1]); });
    if (!prn) return raised();
    bool in_fix = false;
    // `in_fix` stays false when it is omitted.
    if (args[2] != nullptr) {
        auto flag = convert_arg("in_fix", [&] { return to_bool(args[2]); });
        if (!flag) return raised();
        in_fix = *flag;
    }
    auto elevation = optional_f32_arg("elevation", args[3]);
    if (!elevation) return raised();
    auto azimuth = optional_f32_arg("azimuth", args[4]);
    if (!azimuth) return raised();
    auto snr = optional_f32_arg("snr", args[5]);
    if (!snr) return raised();
    // Every argument converts before this lookup. A member that maps to no code breaks an
    // invariant, so it throws `Panic` instead of setting a Python exception.
    const auto constellation = korvalin::constellation_from_code(*code);
    if (!constellation) throw Panic("a Constellation member maps to no code");
    // `type` may be a subclass of `Satellite`. The new instance holds the record by value.
    return new_instance_of_type(type, Satellite{*constellation, *prn, in_fix, *elevation, *azimuth, *snr});
}

// Reads back through the code, so the getter returns the Python member that matches the stored
// constellation.
Fallible<Ref> satellite_constellation(const Satellite& s) {
    return constellation_to_py(korvalin::constellation_code(s.constellation));
}
// `prn` is a u32, and unsigned long holds at least 32 bits, so no value is cut.
Fallible<Ref> satellite_prn(const Satellite& s) { return checked(PyLong_FromUnsignedLong(s.prn)); }
Fallible<Ref> satellite_in_fix(const Satellite& s) { return new_bool(s.in_fix); }
// The accessor returns an optional, and an absent value reads as None.
Fallible<Ref> satellite_elevation(const Satellite& s) { return optional_f32_to_py(s.elevation()); }
Fallible<Ref> satellite_azimuth(const Satellite& s) { return optional_f32_to_py(s.azimuth()); }
Fallible<Ref> satellite_snr(const Satellite& s) { return optional_f32_to_py(s.snr()); }

// The reading some firmware sends for "no measurement": 99 dB-Hz, within
// 0.5, computed in 32 bits exactly as the module function and the finish
// pipeline's findings do. NaN is never within any distance.
Fallible<Ref> satellite_snr_is_sentinel(const Satellite& s) {
    // An absent reading is never the sentinel.
    if (!s.snr()) return new_bool(false);
    // Example: 98.7 gives a distance of about 0.3, so True. 99.5 gives exactly 0.5, so False. NaN
    // gives NaN, and NaN < 0.5 is false.
    const float distance = std::fabs(*s.snr() - 99.0f);
    return new_bool(distance < 0.5f);
}

// Shows only the constellation member name and the prn. Prn 12 ends ", prn=12)".
Fallible<Ref> satellite_repr(const Satellite& s) {
    return text_to_py("Satellite(constellation=Constellation." +
                      std::string(korvalin::constellation_member(s.constellation)) +
                      ", prn=" + std::to_string(s.prn) + ")");
}

// Optional floats are equal when both are absent or both present and equal
// by IEEE rules (NaN is never equal, -0.0 equals 0.0): the record's own ==.
bool satellite_equal(const Satellite& a, const Satellite& b) { return a == b; }

// Every setter slot is null, so all these attributes are read-only.
PyGetSetDef g_satellite_getset[] = {
    {"constellation", getter_entry<with_shared<Satellite, satellite_constellation>>, nullptr, nullptr, nullptr},
    {"prn", getter_entry<with_shared<Satellite, satellite_prn>>, nullptr, nullptr, nullptr},
    {"in_fix", getter_entry<with_shared<Satellite, satellite_in_fix>>, nullptr, nullptr, nullptr},
    {"elevation", getter_entry<with_shared<Satellite, satellite_elevation>>, nullptr,
     "Elevation above horizon in degrees, or `None`.", nullptr},
    {"azimuth", getter_entry<with_shared<Satellite, satellite_azimuth>>, nullptr,
     "Azimuth from true north in degrees, or `None`.", nullptr},
    {"snr", getter_entry<with_shared<Satellite, satellite_snr>>, nullptr,
     "Signal-to-noise ratio in dB-Hz, or `None`.\n\nThe reader returns a stored value unchanged, which includes a "
     "reading\nfor which `snr_is_no_data_sentinel()` returns `True`.",
     nullptr},
    {"snr_is_no_data_sentinel", getter_entry<with_shared<Satellite, satellite_snr_is_sentinel>>, nullptr,
     "Whether `snr` holds a reading for which `snr_is_no_data_sentinel()`\nreturns `True`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line and the "--" line form the text signature that Python's `inspect` reads. The rest
// is the docstring.
constexpr const char kSatelliteDoc[] =
    "Satellite(constellation, prn, *, in_fix=False, elevation=None, azimuth=None, snr=None)\n--\n\n"
    "One tracked satellite with optional signal metrics.\n\n"
    "`elevation`, `azimuth` and `snr` are stored as 32-bit floats: a value read\n"
    "back can differ from the value written in its eighth significant digit.";

// ---- SatelliteReport ---------------------------------------------------------

constinit Signature satellite_report_sig{"SatelliteReport.__new__", {"tracked", "gps_time", "sys_time"}, 1, 3};

// A copy of the record of each item, which must be a `Satellite`.
Fallible<Satellite> satellite_of(PyObject* item) {
    // `is_instance` can itself fail, so its `Fallible` is checked before the boolean inside it.
    auto is_satellite = is_instance(item, ClassId::Satellite);
    if (!is_satellite) return raised();
    if (!*is_satellite) {
        return raise_type_error("'" + type_name_of(item) + "' object cannot be converted to 'Satellite'");
    }
    // A shared borrow on the item while its record is copied out.
    auto borrow = SharedBorrow::take(item);
    if (!borrow) return raised();
    // Returns a copy of the record, so the report keeps no reference to the `Satellite` objects it
    // was given.
    return payload<Satellite>(item);
}

// Each item goes through `satellite_of`, so an item of another type gives a TypeError naming that
// type.
Fallible<std::vector<Satellite>> tracked_of(PyObject* obj) { return list_argument<Satellite>(obj, satellite_of); }

Fallible<Ref> satellite_report_new(PyTypeObject* type, const Bound& args) {
    auto tracked = convert_arg("tracked", [&] { return tracked_of(args[0]); });
    if (!tracked) return raised();
    auto gps = optional_time_arg("gps_time", args[1]);
    if (!gps) return raised();
    auto sys = optional_time_arg("sys_time", args[2]);
    if (!sys) return raised();
    // Both times convert before the presence check, so a bad `datetime` argument is reported ahead
    // of the missing-clock ValueError.
    auto timestamps = timestamps_of(*gps, *sys);
    if (!timestamps) return raised();
    return new_instance_of_type(type, SatelliteReport{std::move(*tracked), *timestamps});
}

// Builds a new list of new `Satellite` objects on every access. Changing that list does not change
// the report.
Fallible<Ref> satellite_report_tracked(const SatelliteReport& r) {
    auto list = checked(PyList_New(static_cast<Py_ssize_t>(r.tracked.size())));
    if (!list) return raised();
    for (std::size_t i = 0; i < r.tracked.size(); ++i) {
        // Each element gets its own copy of the record, so two reads of `tracked` share no
        // objects.
        auto item = new_instance(ClassId::Satellite, Satellite(r.tracked[i]));
        if (!item) return raised();
        // Steals the reference; the list is not shared with anyone yet.
        if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release()) < 0) return raised();
    }
    return list;
}
Fallible<Ref> satellite_report_gps_time(const SatelliteReport& r) {
    return optional_utc_to_datetime(r.timestamps.gps_time());
}
Fallible<Ref> satellite_report_sys_time(const SatelliteReport& r) {
    return optional_utc_to_datetime(r.timestamps.sys_time());
}
Fallible<Ref> satellite_report_repr(const SatelliteReport& r) {
    return text_to_py("SatelliteReport(tracked=" + std::to_string(r.tracked.size()) + ")");
}

bool satellite_report_equal(const SatelliteReport& a, const SatelliteReport& b) {
    // Compares the timestamps first, then the lengths, then each satellite in order with
    // `satellite_equal`. Order matters, so the same satellites in another order are not equal.
    if (!(a.timestamps == b.timestamps) || a.tracked.size() != b.tracked.size()) return false;
    for (std::size_t i = 0; i < a.tracked.size(); ++i) {
        if (!satellite_equal(a.tracked[i], b.tracked[i])) return false;
    }
    return true;
}

// Read-only like the satellite getters: no setters.
PyGetSetDef g_satellite_report_getset[] = {
    {"tracked", getter_entry<with_shared<SatelliteReport, satellite_report_tracked>>, nullptr,
     "All satellites currently tracked (may include satellites not in the fix).", nullptr},
    {"gps_time", getter_entry<with_shared<SatelliteReport, satellite_report_gps_time>>, nullptr,
     "GPS-domain timestamp (timezone-aware UTC), or `None` for a report\nconstructed without one, or read from a "
     "file that stores none.",
     nullptr},
    {"sys_time", getter_entry<with_shared<SatelliteReport, satellite_report_sys_time>>, nullptr,
     "System-clock timestamp at capture time (timezone-aware UTC), or `None`\nfor a report constructed without "
     "one, or read from a file that stores\nnone.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kSatelliteReportDoc[] =
    "SatelliteReport(tracked, *, gps_time=None, sys_time=None)\n--\n\n"
    "A set of satellites tracked at a point in time.\n\n"
    "Raises `ValueError` when `gps_time` and `sys_time` are both `None`.\n"
    "Both must be timezone-aware `datetime.datetime` objects.";

// ---- NavFix ------------------------------------------------------------------

constinit Signature nav_fix_sig{
    "NavFix.__new__", {"lat", "lon", "gps_time", "sys_time", "heading", "speed_mps", "eph_m"}, 2, 7};

// Arguments convert in signature order, and the first one that fails decides the exception.
Fallible<Ref> nav_fix_new(PyTypeObject* type, const Bound& args) {
    auto lat = convert_arg("lat", [&] { return to_f64(args[0]); });
    if (!lat) return raised();
    auto lon = convert_arg("lon", [&] { return to_f64(args[1]); });
    if (!lon) return raised();
    auto gps = optional_time_arg("gps_time", args[2]);
    if (!gps) return raised();
    auto sys = optional_time_arg("sys_time", args[3]);
    if (!sys) return raised();
    auto heading = optional_f64_arg("heading", args[4]);
    if (!heading) return raised();
    auto speed = optional_f64_arg("speed_mps", args[5]);
    if (!speed) return raised();
    auto eph = optional_f64_arg("eph_m", args[6]);
    if (!eph) return raised();
    // The no-clock ValueError comes only after every argument has converted.
    auto timestamps = timestamps_of(*gps, *sys);
    if (!timestamps) return raised();
    // `lat` and `lon` are stored as given. No range check happens here.
    return new_instance_of_type(type, NavFix{*lat, *lon, *timestamps, *heading, *speed, *eph});
}

// Both coordinates are returned as plain floats through `f64_to_py`.
Fallible<Ref> nav_fix_lat(const NavFix& f) { return f64_to_py(f.lat); }
Fallible<Ref> nav_fix_lon(const NavFix& f) { return f64_to_py(f.lon); }
Fallible<Ref> nav_fix_gps_time(const NavFix& f) { return optional_utc_to_datetime(f.timestamps.gps_time()); }
Fallible<Ref> nav_fix_sys_time(const NavFix& f) { return optional_utc_to_datetime(f.timestamps.sys_time()); }
// Each of the three optional measurements has an accessor returning an optional, and an absent
// value reads as None.
Fallible<Ref> nav_fix_heading(const NavFix& f) { return optional_f64_to_py(f.heading()); }
Fallible<Ref> nav_fix_speed_mps(const NavFix& f) { return optional_f64_to_py(f.speed_mps()); }
Fallible<Ref> nav_fix_eph_m(const NavFix& f) { return optional_f64_to_py(f.eph_m()); }
Fallible<Ref> nav_fix_repr(const NavFix& f) {
    // Only the position appears, each coordinate formatted by `six_decimal`.
    return text_to_py("NavFix(lat=" + korvalin::six_decimal(f.lat) + ", lon=" + korvalin::six_decimal(f.lon) + ")");
}

// Relies on the record's own ==, which covers every field.
bool nav_fix_equal(const NavFix& a, const NavFix& b) { return a == b; }

PyGetSetDef g_nav_fix_getset[] = {
    {"lat", getter_entry<with_shared<NavFix, nav_fix_lat>>, nullptr, "Latitude in degrees, expected in [-90, 90].",
     nullptr},
    {"lon", getter_entry<with_shared<NavFix, nav_fix_lon>>, nullptr,
     "Longitude in degrees, expected in [-180, 180].", nullptr},
    {"gps_time", getter_entry<with_shared<NavFix, nav_fix_gps_time>>, nullptr,
     "GPS-receiver timestamp (timezone-aware UTC), or `None` when the receiver\nhad no lock.", nullptr},
    {"sys_time", getter_entry<with_shared<NavFix, nav_fix_sys_time>>, nullptr,
     "System-clock timestamp (timezone-aware UTC), or `None` when the recorder\ndid not supply one.", nullptr},
    {"heading", getter_entry<with_shared<NavFix, nav_fix_heading>>, nullptr,
     "Heading in degrees, expected in [0, 360), or `None` for\nghost/unknown-direction fixes.", nullptr},
    {"speed_mps", getter_entry<with_shared<NavFix, nav_fix_speed_mps>>, nullptr,
     "Speed in m/s, expected to be non-negative, or `None`.", nullptr},
    {"eph_m", getter_entry<with_shared<NavFix, nav_fix_eph_m>>, nullptr,
     "Estimated horizontal accuracy radius in metres, expected to be\nnon-negative, or `None`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Describes the constructor, the expected ranges and the NaN handling for Python users.
constexpr const char kNavFixDoc[] =
    "NavFix(lat, lon, *, gps_time=None, sys_time=None, heading=None, speed_mps=None, eph_m=None)\n--\n\n"
    "A single GPS/GNSS fix: position, optional heading, and optional speed.\n\n"
    "Raises `ValueError` when `gps_time` and `sys_time` are both `None`.\n"
    "All `datetime` arguments must be timezone-aware.\n"
    "`lat` is expected in [-90, 90] degrees, `lon` in [-180, 180], `heading` in\n"
    "[0, 360), `speed_mps` in m/s and `eph_m` in metres, both non-negative.\n"
    "These are data quality expectations, not parse rules.\n"
    "The SDK writes every value it is given, NaN included: a recorder that\n"
    "captured bad data must be able to write it.\n"
    "An absent `heading`, `speed_mps` or `eph_m` is written as NaN: a NaN given\n"
    "for one of the three reads back as `None`.";

// ---- Annotation ----------------------------------------------------------------

constinit Signature annotation_sig{"Annotation.__new__", {"time", "label", "icon"}, 1, 3};

// Argument order follows `annotation_sig`: `time` is required, while `label` and `icon` may be
// omitted.
Fallible<Ref> annotation_new(PyTypeObject* type, const Bound& args) {
    auto time = convert_arg("time", [&] { return datetime_to_utc(args[0]); });
    if (!time) return raised();
    // `label` is optional text: None or an omitted argument gives no label.
    auto label = convert_arg("label", [&] { return to_optional(args[1], to_text_view); });
    if (!label) return raised();
    // Pin is the icon when the argument is omitted.
    korvalin::MarkerIcon icon = korvalin::MarkerIcon::Pin;
    if (args[2] != nullptr) {
        auto code = convert_arg("icon", [&] { return member_from_py(args[2], EnumClass::MarkerIcon); });
        if (!code) return raised();
        const auto known = korvalin::marker_icon_from_code(*code);
        // As with `Constellation`, a member without a code is an invariant breach and throws
        // `Panic`.
        if (!known) throw Panic("a MarkerIcon member maps to no code");
        icon = *known;
    }
    // The label must fit the fixed-width field the file keeps it in; a
    // breach is reported as the write would report it.
    std::optional<std::string> text;
    // Copies the label view into an owned string, because the check takes and returns the text by
    // value.
    if (*label) text.emplace(**label);
    auto checked_label = korvalin::check_field_text(std::move(text), korvalin::kLabelWidth);
    if (!checked_label) {
        // The error names the `markers` table and its `label` field, and keeps the check's own
        // error as the cause.
        return raise_sdk_error(korvalin::SdkError(
            korvalin::sdk_error::UnwritableField{"markers", "label", std::move(checked_label.error())}));
    }
    return new_instance_of_type(type, Annotation{*time, std::move(*checked_label), icon});
}

Fallible<Ref> annotation_time(const Annotation& a) { return utc_to_datetime(a.time); }
Fallible<Ref> annotation_label(const Annotation& a) { return optional_text_to_py(a.label); }
// A code this build has no member for reads as None; `icon_code` keeps it.
Fallible<Ref> annotation_icon(const Annotation& a) {
    // A code this build has no member for gives None instead of an error.
    if (!a.icon.is_known()) return none();
    return marker_icon_to_py(a.icon.code());
}
// The raw code goes out through `long` with no lookup, so unknown codes come back unchanged.
Fallible<Ref> annotation_icon_code(const Annotation& a) { return int_to_py(a.icon.code()); }
Fallible<Ref> annotation_repr(const Annotation& a) {
    // Shows only the time, formatted by `format_rfc3339_fraction`.
    return text_to_py("Annotation(time=" + korvalin::format_rfc3339_fraction(a.time) + ")");
}

bool annotation_equal(const Annotation& a, const Annotation& b) {
    // Equal only when label, icon and time all match.
    return a.label == b.label && a.icon == b.icon && a.time == b.time;
}

// Read-only: every setter slot is null.
PyGetSetDef g_annotation_getset[] = {
    {"time", getter_entry<with_shared<Annotation, annotation_time>>, nullptr, "Timestamp (timezone-aware UTC).",
     nullptr},
    {"label", getter_entry<with_shared<Annotation, annotation_label>>, nullptr, "Display label, or `None`.",
     nullptr},
    {"icon", getter_entry<with_shared<Annotation, annotation_icon>>, nullptr,
     "Visual icon, or ``None`` for an icon code this build does not have.\n:attr:`icon_code` holds such a code.",
     nullptr},
    {"icon_code", getter_entry<with_shared<Annotation, annotation_icon_code>>, nullptr,
     "The stored code of :attr:`icon`.\n\nAn icon code this build does not have is returned unchanged, and\n"
     ":attr:`icon` is ``None`` for it.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Gives the signature line and the rules on `time` and `label` for Python users.
constexpr const char kAnnotationDoc[] =
    "Annotation(time, *, label=None, icon=...)\n--\n\n"
    "A user-defined map annotation with an optional label and an icon.\n\n"
    "`time` must be a timezone-aware `datetime.datetime`. An empty `label` gives a\n"
    "`label` of `None`. A `label` longer than the 255 bytes the `markers/label`\n"
    "field holds raises `ValueError`.";

// ---- type objects ----------------------------------------------------------------

// A value class: constructor, repr (which str() falls back to), `==`/`!=`
// and getters. It defines no hash, so the interpreter makes `__hash__`
// None and instances unhashable.
template <class T, auto& Sig, auto New, auto Repr, bool (*Equal)(const T&, const T&)>
Fallible<Ref> make_value_type(const char* spec_name, const char* doc, PyGetSetDef* getset) {
    // The flag word is 0 here, so unlike the sequence types these classes can be called from
    // Python to construct values.
    return build_type<T>(spec_name, doc, 0,
                         {
                             {Py_tp_new, slot_fn(&new_entry<Sig, New>)},
                             {Py_tp_repr, slot_fn(&unary_entry<with_shared<T, Repr>>)},
                             {Py_tp_richcompare, slot_fn(&richcompare_entry<value_richcompare<T, Equal>>)},
                             {Py_tp_getset, getset},
                         });
}

}  // namespace

// Each builder below fills `make_value_type` with one record's signature, constructor, repr,
// equality and getters, under a `builtins` name.
Fallible<Ref> make_satellite_type() {
    return make_value_type<Satellite, satellite_sig, satellite_new, satellite_repr, satellite_equal>(
        "builtins.Satellite", kSatelliteDoc, g_satellite_getset);
}

Fallible<Ref> make_satellite_report_type() {
    return make_value_type<SatelliteReport, satellite_report_sig, satellite_report_new, satellite_report_repr,
                           satellite_report_equal>("builtins.SatelliteReport", kSatelliteReportDoc,
                                                   g_satellite_report_getset);
}

Fallible<Ref> make_nav_fix_type() {
    return make_value_type<NavFix, nav_fix_sig, nav_fix_new, nav_fix_repr, nav_fix_equal>(
        "builtins.NavFix", kNavFixDoc, g_nav_fix_getset);
}

Fallible<Ref> make_annotation_type() {
    return make_value_type<Annotation, annotation_sig, annotation_new, annotation_repr, annotation_equal>(
        "builtins.Annotation", kAnnotationDoc, g_annotation_getset);
}

}  // namespace kpy
