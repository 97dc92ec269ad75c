// The read-only row classes of a finished file: `NavPoint` (a nav fix with
// its satellite report), `Marker` (a map annotation placed on the track) and
// `EventMarkerPoint` (an event marker placed on the track), and the creators
// that the sequences use to wrap a copied row, `channel_to_py` included.
//
// Each object owns its own copy of the row, so it never refers back to the
// file it came from.
#include <string>

#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/text.hpp"
#include "payloads.hpp"

namespace kpy {

namespace {

using korvalin::EventMarkerPoint;
using korvalin::Marker;
using korvalin::NavPoint;

// A `uint8_t` always fits in a C long, so the only failure is failing to make the Python int.
Fallible<Ref> code_to_py(std::uint8_t code) noexcept { return checked(PyLong_FromLong(code)); }

// ---- NavPoint -------------------------------------------------------------

Fallible<Ref> nav_point_lat(const NavPoint& p) { return f64_to_py(p.fix.lat); }
// Like `lat`, returned exactly as stored: there is no range check, and a NaN comes back as a float
// NaN.
Fallible<Ref> nav_point_lon(const NavPoint& p) { return f64_to_py(p.fix.lon); }
// An absent timestamp, such as a GPS time taken without a lock, reads as None.
Fallible<Ref> nav_point_gps_time(const NavPoint& p) { return optional_utc_to_datetime(p.fix.timestamps.gps_time()); }
Fallible<Ref> nav_point_sys_time(const NavPoint& p) { return optional_utc_to_datetime(p.fix.timestamps.sys_time()); }
// Each of heading, speed and accuracy comes through the fix's accessor as an optional, and an
// absent one reads as None.
Fallible<Ref> nav_point_heading(const NavPoint& p) { return optional_f64_to_py(p.fix.heading()); }
Fallible<Ref> nav_point_speed(const NavPoint& p) { return optional_f64_to_py(p.fix.speed_mps()); }
Fallible<Ref> nav_point_eph(const NavPoint& p) { return optional_f64_to_py(p.fix.eph_m()); }
// Each read copies the report into a new `SatelliteReport` object, so two reads give two distinct
// objects, and neither refers back to this row.
Fallible<Ref> nav_point_satellites(const NavPoint& p) {
    if (!p.satellites) return none();
    return new_instance(ClassId::SatelliteReport, korvalin::SatelliteReport(*p.satellites));
}
// Only the position appears, with each coordinate formatted by `six_decimal`.
Fallible<Ref> nav_point_repr(const NavPoint& p) {
    return text_to_py("NavPoint(lat=" + korvalin::six_decimal(p.fix.lat) +
                      ", lon=" + korvalin::six_decimal(p.fix.lon) + ")");
}

// Every entry has a getter and a null setter, so each attribute is read-only; the table ends with
// an all-null entry.
PyGetSetDef g_nav_point_getset[] = {
    {"lat", getter_entry<with_shared<NavPoint, nav_point_lat>>, nullptr,
     "Latitude in degrees, expected in [-90, 90].", nullptr},
    {"lon", getter_entry<with_shared<NavPoint, nav_point_lon>>, nullptr,
     "Longitude in degrees, expected in [-180, 180].", nullptr},
    {"gps_time", getter_entry<with_shared<NavPoint, nav_point_gps_time>>, nullptr,
     "GPS-receiver timestamp (timezone-aware UTC), or `None` when the receiver\nhad no lock.", nullptr},
    {"sys_time", getter_entry<with_shared<NavPoint, nav_point_sys_time>>, nullptr,
     "System-clock timestamp (timezone-aware UTC), or `None` when the recorder\ndid not supply one.", nullptr},
    {"heading", getter_entry<with_shared<NavPoint, nav_point_heading>>, nullptr,
     "Heading in degrees, expected in [0, 360), or `None`.", nullptr},
    {"speed_mps", getter_entry<with_shared<NavPoint, nav_point_speed>>, nullptr,
     "Speed in m/s, expected to be non-negative, or `None`.", nullptr},
    {"eph_m", getter_entry<with_shared<NavPoint, nav_point_eph>>, nullptr,
     "Estimated horizontal accuracy radius in metres, expected to be\nnon-negative, or `None`.", nullptr},
    {"satellites", getter_entry<with_shared<NavPoint, nav_point_satellites>>, nullptr,
     "Associated satellite report, or `None` if none was recorded at this fix.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Used as the `NavPoint` class docstring; it sets out how NaN and absent values read.
constexpr const char kNavPointDoc[] =
    "A nav fix combined with its associated satellite report, as read from a file.\n\nThe value ranges of "
    "`NavFix` apply here too, as expectations.\nThe SDK returns `lat` and `lon` unchanged, NaN included.\nA NaN "
    "`heading`, `speed_mps` or `eph_m` is returned as `None`: NaN is how the\nwrite path stores an absent one.\n"
    "Checking a value against its range is the caller's job.";

// ---- Marker ---------------------------------------------------------------

Fallible<Ref> marker_lat(const Marker& m) { return f64_to_py(m.lat); }
// As with `lat`, this is the position stored in the row, returned without any check.
Fallible<Ref> marker_lon(const Marker& m) { return f64_to_py(m.lon); }
// Each read gives a fresh `Annotation` object made from a copy, so changing it does not change
// this marker.
Fallible<Ref> marker_annotation(const Marker& m) {
    return new_instance(ClassId::Annotation, korvalin::Annotation(m.annotation));
}
// `label`, `icon`, `icon_code` and `time` read the annotation's fields directly, without making an
// `Annotation` object.
Fallible<Ref> marker_label(const Marker& m) { return optional_text_to_py(m.annotation.label); }
// Built from the raw code; the attribute docs say an unknown code reads as None here.
Fallible<Ref> marker_icon(const Marker& m) { return marker_icon_to_py(m.annotation.icon.code()); }
// Always the raw stored code, known or not, so a code this build lacks is still available to the
// caller.
Fallible<Ref> marker_icon_code(const Marker& m) { return code_to_py(m.annotation.icon.code()); }
Fallible<Ref> marker_time(const Marker& m) { return utc_to_datetime(m.annotation.time); }
Fallible<Ref> marker_repr(const Marker& m) {
    return text_to_py("Marker(lat=" + korvalin::six_decimal(m.lat) + ", lon=" + korvalin::six_decimal(m.lon) + ")");
}

// Read-only attributes of `Marker`, ending with an all-null entry.
PyGetSetDef g_marker_getset[] = {
    {"lat", getter_entry<with_shared<Marker, marker_lat>>, nullptr, "Interpolated latitude in degrees.", nullptr},
    {"lon", getter_entry<with_shared<Marker, marker_lon>>, nullptr, "Interpolated longitude in degrees.", nullptr},
    {"annotation", getter_entry<with_shared<Marker, marker_annotation>>, nullptr,
     "The annotation at :attr:`lat` and :attr:`lon`.", nullptr},
    {"label", getter_entry<with_shared<Marker, marker_label>>, nullptr, "Display label from the annotation, or `None`.",
     nullptr},
    {"icon", getter_entry<with_shared<Marker, marker_icon>>, nullptr,
     "Visual icon from the annotation, or ``None`` for an icon code this\nbuild does not have. :attr:`icon_code` "
     "holds such a code.",
     nullptr},
    {"icon_code", getter_entry<with_shared<Marker, marker_icon_code>>, nullptr,
     "The stored code of :attr:`icon`.\n\nAn icon code this build does not have is returned unchanged, and\n"
     ":attr:`icon` is ``None`` for it.",
     nullptr},
    {"time", getter_entry<with_shared<Marker, marker_time>>, nullptr, "Annotation timestamp (timezone-aware UTC).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `Marker` class docstring.
constexpr const char kMarkerDoc[] = "A map annotation with its interpolated position on the nav track.";

// ---- EventMarkerPoint -------------------------------------------------------

Fallible<Ref> event_point_path(const EventMarkerPoint& e) { return text_to_py(e.variant_path); }
// Unlike `NavPoint.sys_time`, this timestamp is not optional, so it never reads as None.
Fallible<Ref> event_point_sys_time(const EventMarkerPoint& e) { return utc_to_datetime(e.sys_time); }
Fallible<Ref> event_point_lat(const EventMarkerPoint& e) { return f64_to_py(e.lat); }
Fallible<Ref> event_point_lon(const EventMarkerPoint& e) { return f64_to_py(e.lon); }
// Here the annotation is optional text, None when absent, not an `Annotation` object as it is on
// `Marker`.
Fallible<Ref> event_point_annotation(const EventMarkerPoint& e) { return optional_text_to_py(e.annotation); }
// The variant path is shown quoted by `quoted`, followed by the position.
Fallible<Ref> event_point_repr(const EventMarkerPoint& e) {
    return text_to_py("EventMarkerPoint(variant_path=" + korvalin::quoted(e.variant_path) +
                      ", lat=" + korvalin::six_decimal(e.lat) + ", lon=" + korvalin::six_decimal(e.lon) + ")");
}

// `variant_path`, `sys_time` and `annotation` have no docstring, because their doc pointer is
// null.
PyGetSetDef g_event_point_getset[] = {
    {"variant_path", getter_entry<with_shared<EventMarkerPoint, event_point_path>>, nullptr, nullptr, nullptr},
    {"sys_time", getter_entry<with_shared<EventMarkerPoint, event_point_sys_time>>, nullptr, nullptr, nullptr},
    {"lat", getter_entry<with_shared<EventMarkerPoint, event_point_lat>>, nullptr,
     "Interpolated latitude in degrees.", nullptr},
    {"lon", getter_entry<with_shared<EventMarkerPoint, event_point_lon>>, nullptr,
     "Interpolated longitude in degrees.", nullptr},
    {"annotation", getter_entry<with_shared<EventMarkerPoint, event_point_annotation>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `EventMarkerPoint` class docstring.
constexpr const char kEventMarkerPointDoc[] =
    "A resolved event marker as read from a ``NavFile``, with an interpolated\nmap position.\n\nObtain via "
    "``NavFile.event_markers``.";

}  // namespace

// `Py_TPFLAGS_DISALLOW_INSTANTIATION` stops Python code from calling `NavPoint()`, so instances
// come only from `nav_point_to_py`.
Fallible<Ref> make_nav_point_type() {
    return build_type<NavPoint>("builtins.NavPoint", kNavPointDoc, Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                {
                                    {Py_tp_repr, slot_fn(&unary_entry<with_shared<NavPoint, nav_point_repr>>)},
                                    {Py_tp_getset, g_nav_point_getset},
                                });
}

// The same as `NavPoint`: the payload is a `Marker` row, and Python code cannot construct one.
Fallible<Ref> make_marker_type() {
    return build_type<Marker>("builtins.Marker", kMarkerDoc, Py_TPFLAGS_DISALLOW_INSTANTIATION,
                              {
                                  {Py_tp_repr, slot_fn(&unary_entry<with_shared<Marker, marker_repr>>)},
                                  {Py_tp_getset, g_marker_getset},
                              });
}

// The same pattern again, with an `EventMarkerPoint` row as the payload and no construction from
// Python.
Fallible<Ref> make_event_marker_point_type() {
    return build_type<EventMarkerPoint>(
        "builtins.EventMarkerPoint", kEventMarkerPointDoc, Py_TPFLAGS_DISALLOW_INSTANTIATION,
        {
            {Py_tp_repr, slot_fn(&unary_entry<with_shared<EventMarkerPoint, event_point_repr>>)},
            {Py_tp_getset, g_event_point_getset},
        });
}

// Takes the row by value and moves it into the new object, which then owns its own copy.
Fallible<Ref> nav_point_to_py(korvalin::NavPoint point) { return new_instance(ClassId::NavPoint, std::move(point)); }

Fallible<Ref> marker_to_py(korvalin::Marker marker) { return new_instance(ClassId::Marker, std::move(marker)); }

Fallible<Ref> event_marker_point_to_py(korvalin::EventMarkerPoint point) {
    return new_instance(ClassId::EventMarkerPoint, std::move(point));
}

// Wraps a channel row, like the other creators, in an object of the `Channel` class.
Fallible<Ref> channel_to_py(korvalin::Channel channel) { return new_instance(ClassId::Channel, std::move(channel)); }

}  // namespace kpy
