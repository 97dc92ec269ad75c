// The builder record that finish consumes and the immutable in-memory file
// it makes (which the decoder makes too).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvalin/errors.hpp"
#include "korvalin/records.hpp"
#include "korvalin/time.hpp"

namespace korvalin {

// A nav fix of the finished file with the satellite report paired with it.
struct NavPoint {
    NavFix fix;
    std::optional<SatelliteReport> satellites;
};
// A decoded file holds one nav point per row of nav_points: 72 bytes of fix
// and 64 of optional report (a list, its timestamps and the engaged flag).
static_assert(sizeof(void*) != 8 || sizeof(NavPoint) == 136, "the fix and the optional report, unpadded");

struct Marker {
    Annotation annotation;
    double lat = 0.0;
    double lon = 0.0;
};

struct EventMarkerPoint {
    std::string variant_path;
    std::optional<std::string> annotation;
    UtcDateTime sys_time;
    double lat = 0.0;
    double lon = 0.0;
};

struct NavFile {
    std::vector<NavPoint> points;
    std::vector<Marker> markers;
    std::vector<EventMarkerPoint> event_markers;
    std::vector<EventMarkerStyle> event_marker_styles;
    std::vector<Channel> channels;
    Meta meta;
};

// The satellite window the Python builder uses unless told otherwise.
inline constexpr Duration kDefaultSatelliteWindow{0, 500'000'000};

struct NavFileBuilder {
    std::vector<NavFix> fixes;
    std::vector<SatelliteReport> satellite_reports;
    std::vector<Annotation> annotations;
    std::vector<EventMarker> event_markers;
    std::vector<Channel> channels;
    std::optional<Meta> meta;
    Duration satellite_window = kDefaultSatelliteWindow;
    // Keys ordered by their bytes; the last style added for a path wins.
    std::map<std::string, EventMarkerStyle> event_marker_styles;
    bool lenient_errors = false;

    // Stores `style` under its variant path, replacing an earlier one.
    void add_event_marker_style(EventMarkerStyle style);

    // Turns the record into a NavFile. Consumes the record whatever the outcome.
    std::expected<NavFile, BuildError> finish() &&;
};

}  // namespace korvalin
