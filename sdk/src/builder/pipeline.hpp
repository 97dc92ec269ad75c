// The steps of NavFileBuilder::finish, exposed to the tests: satellite
// findings, pairing satellite reports with fixes, ghost nav fixes, and
// placing annotations and event markers on the track.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvalin/errors.hpp"
#include "korvalin/log.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/records.hpp"
#include "korvalin/time.hpp"

namespace korvalin::builder {

// ---- arithmetic helpers -------------------------------------------------

__extension__ typedef __int128 i128;

// A 64-bit float as a signed 64-bit integer, rounded toward zero; the
// largest value for anything above it, the smallest for anything below,
// 0 for NaN.
std::int64_t round_toward_zero(double x) noexcept;

// a + b, clamped to the signed 64-bit range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

// A 128-bit value clamped to the signed 64-bit range.
std::int64_t clamp_to_i64(i128 v) noexcept;

// The satellite window in whole microseconds, capped at the largest signed
// 64-bit value.
std::int64_t window_us(Duration window) noexcept;

// ---- satellite findings ---------------------------------------------------

inline constexpr std::size_t kFindingKinds = 16;

struct SatelliteFindingCounts {
    // One counter per finding kind, in the order of the finding table.
    std::array<std::uint32_t, kFindingKinds> counts{};
    bool operator==(const SatelliteFindingCounts&) const = default;
};

struct SatelliteFinding {
    std::string_view subject;
    std::string_view explanation;
    std::uint32_t count = 0;
    bool operator==(const SatelliteFinding&) const = default;
};

SatelliteFindingCounts count_satellite_findings(std::span<const SatelliteReport> reports) noexcept;
std::vector<SatelliteFinding> satellite_findings(const SatelliteFindingCounts& counts);
// One warning per finding, "{count} {subject} - {explanation}".
void log_satellite_findings(std::span<const SatelliteFinding> findings);

// ---- clocks and association ----------------------------------------------

// us(receiver time) - us(host time) of a fix with both clocks (clamped to the
// signed 64-bit range for clocks absurdly far apart); absent otherwise.
std::optional<std::int64_t> receiver_host_offset_us(const Timestamps& timestamps) noexcept;
inline std::optional<std::int64_t> receiver_host_offset_us(const NavFix& fix) noexcept {
    return receiver_host_offset_us(fix.timestamps);
}

struct ClockOffset {
    std::int64_t fix_receiver_us = 0;
    std::int64_t offset_us = 0;
    std::int64_t fix_host_us = 0;  // us of the fix's host time
};

// The fixes with both clocks, in fix order, with a lookup of the entry
// nearest to a host time (ties: the earliest entry in fix order).
class ClockOffsets {
public:
    ClockOffsets() = default;
    explicit ClockOffsets(std::span<const NavFix> fixes);

    std::span<const ClockOffset> entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }
    // Index of the entry whose host time is nearest to `host_us`; the
    // entries must not be empty.
    std::size_t nearest(std::int64_t host_us) const;

private:
    void build_index() const;
    std::vector<ClockOffset> entries_;
    // Entry indices ordered by host time, ties in entry order; made on the
    // first lookup that needs it.
    mutable std::vector<std::size_t> by_host_;
    mutable bool index_ready_ = false;
    mutable bool entries_host_sorted_ = false;
};

// The report's time on the receiver clock: its receiver time, or its host
// time moved by the offset of the fix nearest on the host clock.
std::int64_t report_receiver_time_us(const SatelliteReport& report, const ClockOffsets& clock_offsets);

inline constexpr std::size_t kNoReport = static_cast<std::size_t>(-1);

struct Association {
    // Per fix, the index of the report it keeps, or kNoReport.
    std::vector<std::size_t> fix_report;
    // The reports no fix took, in report order.
    std::vector<std::size_t> left_over;
};

// Fixes and reports sorted by primary time; the fixes are not empty when
// there are reports.
Association associate_reports(std::span<const NavFix> fixes, std::span<const SatelliteReport> reports,
                              std::int64_t window_us, const ClockOffsets& clock_offsets);
Association associate_reports(std::span<const NavFix> fixes, std::span<const SatelliteReport> reports,
                              std::int64_t window_us);

// ---- geometry --------------------------------------------------------------

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kOneMetreRad = 1.5696123057604772e-07;   // 1 / 6,371,000
inline constexpr double kTwoMetresRad = 3.1392246115209543e-07;  // 2 / 6,371,000

struct LatLon {
    double lat = 0.0;
    double lon = 0.0;
    bool operator==(const LatLon&) const = default;
};

// A longitude in [-180, 180); 180 itself becomes -180.
double wrap_longitude(double lon) noexcept;
// Degrees in [0, 360) from A towards B along the great circle.
double initial_bearing(LatLon a, LatLon b) noexcept;
// The point `distance_rad` along the great circle from `start` at
// `heading_rad`.
LatLon destination_point(LatLon start, double heading_rad, double distance_rad) noexcept;

// ---- ghost nav fixes -------------------------------------------------------

// Where and when the ghost nav fix of one left-over report goes.
struct GhostPlan {
    UtcDateTime time;  // its receiver time
    LatLon position;
    std::optional<double> heading;  // gap ghosts only
    std::size_t report = 0;         // index into the reports given
};

// The ghost of every report `left_over` names (indices into `reports`, in
// report order), in the order: before the first fix, each gap in turn,
// after the last fix; then the debug record. Fails at the first ghost whose
// time no UtcDateTime holds.
std::expected<std::vector<GhostPlan>, BuildError> plan_ghost_nav_fixes(std::span<const NavFix> fixes,
                                                                       std::span<const SatelliteReport> reports,
                                                                       std::span<const std::size_t> left_over,
                                                                       const ClockOffsets& clock_offsets,
                                                                       Duration satellite_window);

// The ghost nav fix made from a plan, the report moved in.
NavPoint make_ghost(const GhostPlan& plan, SatelliteReport&& report);

// One ghost nav fix per left-over report, in plan order, the reports moved in.
std::expected<std::vector<NavPoint>, BuildError> make_ghost_nav_fixes(std::span<const NavFix> fixes,
                                                                      std::vector<SatelliteReport> left_over,
                                                                      const ClockOffsets& clock_offsets,
                                                                      Duration satellite_window);

// ---- placing on the track --------------------------------------------------

struct PositionSample {
    double lat = 0.0;
    double lon = 0.0;
    UtcDateTime time;
};

struct PositionLookup {
    enum class Kind : std::uint8_t { Found, BeforeFirst, AfterLast, NoSamples };
    Kind kind = Kind::NoSamples;
    double lat = 0.0;
    double lon = 0.0;
};

// The host time when there is one, else the receiver time.
UtcDateTime sample_time(const Timestamps& timestamps) noexcept;

// Samples sorted by time.
PositionLookup position_at(std::span<const PositionSample> samples, UtcDateTime t) noexcept;

enum class ClampSide : std::uint8_t { BeforeFirst, AfterLast };
// The text of the clamp warning for `subject`.
std::string clamp_warning(ClampSide side, std::string_view subject);

// The position a lookup gives: found positions always, clamped ones in
// lenient mode with a warning. `subject` makes the text naming the item and
// is called only when the warning is emitted.
template <class Subject>
std::optional<LatLon> resolve_position(const PositionLookup& lookup, bool lenient, Subject&& subject) {
    switch (lookup.kind) {
    case PositionLookup::Kind::Found:
        return LatLon{lookup.lat, lookup.lon};
    case PositionLookup::Kind::NoSamples:
        return std::nullopt;
    case PositionLookup::Kind::BeforeFirst:
    case PositionLookup::Kind::AfterLast:
        if (!lenient) return std::nullopt;
        KORVALIN_LOG(log_target::builder, LogLevel::Warning,
                     clamp_warning(lookup.kind == PositionLookup::Kind::BeforeFirst ? ClampSide::BeforeFirst
                                                                                    : ClampSide::AfterLast,
                                   subject()));
        return LatLon{lookup.lat, lookup.lon};
    }
    return std::nullopt;
}

// Annotations in annotation order, placed on the real fixes (fix order).
std::expected<std::vector<Marker>, BuildError> place_annotations(std::vector<Annotation> annotations,
                                                                 std::span<const NavFix> fixes, bool lenient);
// Event markers in the order added, placed on the finished nav points.
std::expected<std::vector<EventMarkerPoint>, BuildError> place_event_markers(std::vector<EventMarker> event_markers,
                                                                             std::span<const NavPoint> points,
                                                                             bool lenient);

}  // namespace korvalin::builder
