/*
 * Makes ghost nav fixes: a position and a receiver-clock time for each satellite report that no
 * fix took, plus the spherical geometry they use. plan_ghost_nav_fixes puts each left-over report
 * in a bucket by how many fixes precede its receiver time. Reports before the first fix go on that
 * fix, reports after the last fix step along its heading, and reports inside a gap are
 * interpolated between the gap's two fixes. Reports with only a host time are moved onto the
 * receiver clock by host-to-receiver offsets of nearby fixes. make_ghost turns a plan into a
 * NavPoint holding the moved report.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "builder/pipeline.hpp"
#include "korvalin/log.hpp"

namespace korvalin::builder {

// Shifting by 180 makes fmod wrap at the antimeridian, and fmod keeps its input's sign, hence the
// correction. Example: 190 gives fmod(370, 360) = 10, so -170; -190 gives -10, then 350, so 170.
double wrap_longitude(double lon) noexcept {
    double f = std::fmod(lon + 180.0, 360.0);
    if (f < 0.0) f += 360.0;
    return f - 180.0;
}

double initial_bearing(LatLon a, LatLon b) noexcept {
    const double phi_a = a.lat * kDegToRad;
    const double phi_b = b.lat * kDegToRad;
    // The longitude difference is wrapped first, so a pair across the antimeridian, 179 to -179,
    // gives +2 degrees rather than -358.
    const double d_lambda = wrap_longitude(b.lon - a.lon) * kDegToRad;
    const double y = std::sin(d_lambda) * std::cos(phi_b);
    const double x = std::cos(phi_a) * std::sin(phi_b) - std::sin(phi_a) * std::cos(phi_b) * std::cos(d_lambda);
    const double bearing = std::atan2(y, x);
    return std::fmod(bearing * kRadToDeg + 360.0, 360.0);
}

// Angles are radians of arc on a sphere, so the metre constants give a radius of 6,371,000 m; the
// new longitude is wrapped into [-180, 180).
LatLon destination_point(LatLon start, double heading_rad, double distance_rad) noexcept {
    const double phi1 = start.lat * kDegToRad;
    const double lambda1 = start.lon * kDegToRad;
    const double phi2 = std::asin(std::sin(phi1) * std::cos(distance_rad) +
                                  std::cos(phi1) * std::sin(distance_rad) * std::cos(heading_rad));
    const double delta = std::atan2(std::sin(heading_rad) * std::sin(distance_rad) * std::cos(phi1),
                                    std::cos(distance_rad) - std::sin(phi1) * std::sin(phi2));
    return LatLon{phi2 * kRadToDeg, wrap_longitude((lambda1 + delta) * kRadToDeg)};
}

namespace {

struct Placed {
    std::size_t bucket;  // 0: before the first fix, k: gap k - 1, n: after the last
    std::size_t report;  // index into the reports given
};

// Adds the plan of a ghost at `time_us` or reports the count that no
// UtcDateTime holds.
std::expected<void, BuildError> push_ghost(std::vector<GhostPlan>& out, std::int64_t time_us, LatLon position,
                                           std::optional<double> heading, std::size_t report) {
    // A count outside the UtcDateTime range yields no time; the error carries that count, and the
    // caller stops at the first such ghost.
    auto time = from_unix_us(time_us);
    if (!time) return std::unexpected(BuildError(build_error::GhostTimeOutOfRange{time_us}));
    out.push_back(GhostPlan{*time, position, heading, report});
    return {};
}

// us(primary time), moved by `offset` for a report with a host time only.
std::int64_t own_time_us(const SatelliteReport& report, std::optional<std::int64_t> offset) noexcept {
    const std::int64_t t = to_unix_us(report.timestamps.primary_time());
    // A fix offset is receiver minus host, so adding it to a host-only time gives a receiver-clock
    // time; receiver times, and host-only times without an offset, are kept as they are.
    if (report.timestamps.kind() == Timestamps::Kind::SysOnly && offset) return saturating_add(t, *offset);
    return t;
}

// The fraction `f` of the way from A to B, longitude the short way round.
LatLon along(const NavFix& a, double d_lambda_deg, double lat_b, double f) noexcept {
    // Latitude is linear in f; longitude adds f of the wrapped difference to A's and wraps the
    // sum. Example: A at 179, difference +2, f = 0.5 gives 180, wrapped to -180.
    const double lat = a.lat + f * (lat_b - a.lat);
    double w = std::fmod(d_lambda_deg * f + a.lon + 180.0, 360.0);
    if (w < 0.0) w += 360.0;
    return LatLon{lat, w - 180.0};
}

double clamp01(double x) noexcept { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

}  // namespace

// The ghost has only a receiver time, the planned one; its heading is empty for ghosts before the
// first or after the last fix.
NavPoint make_ghost(const GhostPlan& plan, SatelliteReport&& report) {
    NavPoint p;
    p.fix.lat = plan.position.lat;
    p.fix.lon = plan.position.lon;
    p.fix.timestamps = Timestamps::gps_only(plan.time);
    p.fix.set_heading(plan.heading);
    p.satellites = std::move(report);
    return p;
}

std::expected<std::vector<NavPoint>, BuildError> make_ghost_nav_fixes(std::span<const NavFix> fixes,
                                                                      std::vector<SatelliteReport> left_over,
                                                                      const ClockOffsets& clock_offsets,
                                                                      Duration satellite_window) {
    std::vector<std::size_t> all(left_over.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    auto plans = plan_ghost_nav_fixes(fixes, left_over, all, clock_offsets, satellite_window);
    if (!plans) return std::unexpected(std::move(plans.error()));
    std::vector<NavPoint> out;
    out.reserve(plans->size());
    for (const GhostPlan& plan : *plans) out.push_back(make_ghost(plan, std::move(left_over[plan.report])));
    return out;
}

std::expected<std::vector<GhostPlan>, BuildError> plan_ghost_nav_fixes(std::span<const NavFix> fixes,
                                                                       std::span<const SatelliteReport> reports,
                                                                       std::span<const std::size_t> left_over,
                                                                       const ClockOffsets& clock_offsets,
                                                                       Duration satellite_window) {
    std::vector<GhostPlan> out;
    const std::size_t n = fixes.size();
    if (left_over.empty() || n == 0) return out;  // finish never asks for ghosts without a fix
    out.reserve(left_over.size());

    std::vector<std::int64_t> fix_us(n);
    for (std::size_t i = 0; i < n; ++i) fix_us[i] = to_unix_us(fixes[i].timestamps.primary_time());

    // Distribute: the bucket of a report is the number of fixes strictly
    // before its receiver-clock time.
    std::vector<Placed> placed(left_over.size());
    for (std::size_t j = 0; j < left_over.size(); ++j) {
        const std::size_t r = left_over[j];
        const std::int64_t t = report_receiver_time_us(reports[r], clock_offsets);
        // lower_bound counts the fixes strictly before t, so a report equal to a fix time goes in
        // the gap before that fix. Example: fixes at 10, 20, 30; a report at 20 is bucket 1, at 5
        // bucket 0, at 35 bucket 3 = n.
        const auto k = static_cast<std::size_t>(std::lower_bound(fix_us.begin(), fix_us.end(), t) - fix_us.begin());
        placed[j] = Placed{k, r};
    }
    const auto by_bucket = [](const Placed& a, const Placed& b) { return a.bucket < b.bucket; };
    // Stable, so reports in one bucket keep their order in left_over.
    if (!std::is_sorted(placed.begin(), placed.end(), by_bucket))
        std::stable_sort(placed.begin(), placed.end(), by_bucket);

    struct Timed {
        std::int64_t t;
        std::size_t report;
    };
    std::vector<Timed> timed;

    for (std::size_t begin = 0; begin < placed.size();) {
        const std::size_t bucket = placed[begin].bucket;
        std::size_t end = begin;
        while (end < placed.size() && placed[end].bucket == bucket) ++end;
        const std::span<const Placed> group(placed.data() + begin, end - begin);
        begin = end;

        // Before the first fix, every ghost sits on the first fix, without heading, at its own
        // time, a host-only one moved by the first fix's offset.
        if (bucket == 0) {
            const NavFix& first = fixes.front();
            const auto offset = receiver_host_offset_us(first);
            for (const Placed& p : group) {
                auto pushed = push_ghost(out, own_time_us(reports[p.report], offset), LatLon{first.lat, first.lon},
                                         std::nullopt, p.report);
                if (!pushed) return std::unexpected(std::move(pushed.error()));
            }
            continue;
        }

        if (bucket == n) {
            const NavFix& last = fixes.back();
            const auto offset = receiver_host_offset_us(last);
            LatLon position{last.lat, last.lon};
            for (std::size_t j = 0; j < group.size(); ++j) {
                // With a heading, the ghosts walk ahead of the last fix: the first 1 m, each next
                // one 2 m on from the one before, so three ghosts sit at 1, 3 and 5 m. Without a
                // heading they all sit on the last fix.
                if (last.heading())
                    position = destination_point(position, *last.heading() * kDegToRad,
                                                 j == 0 ? kOneMetreRad : kTwoMetresRad);
                auto pushed =
                    push_ghost(out, own_time_us(reports[group[j].report], offset), position, std::nullopt, group[j].report);
                if (!pushed) return std::unexpected(std::move(pushed.error()));
            }
            continue;
        }

        // A gap between fix `bucket - 1` and fix `bucket`.
        const NavFix& a = fixes[bucket - 1];
        const NavFix& b = fixes[bucket];
        const double heading = initial_bearing(LatLon{a.lat, a.lon}, LatLon{b.lat, b.lon});
        const double d_lambda = wrap_longitude(b.lon - a.lon);
        const std::int64_t t_a = fix_us[bucket - 1];
        // Bucket k holds times in (fix k-1, fix k], so the two fix times differ and dt_f is never
        // zero; 128 bits keep the difference exact for counts far apart.
        const i128 dt = static_cast<i128>(fix_us[bucket]) - t_a;  // > 0 for every non-empty gap
        const double dt_f = static_cast<double>(dt);
        const auto off_a = receiver_host_offset_us(a);
        const auto off_b = receiver_host_offset_us(b);
        const std::size_t m = group.size();

        const bool any_receiver_time = std::any_of(group.begin(), group.end(), [&](const Placed& p) {
            return reports[p.report].timestamps.kind() != Timestamps::Kind::SysOnly;
        });

        if (!off_a && !off_b && !any_receiver_time) {
            // Nothing ties the reports to the receiver clock: spread them
            // evenly over the gap, in gap order.
            for (std::size_t j = 0; j < m; ++j) {
                // Three reports in a 4 s gap get f = 1/4, 2/4, 3/4, so they go 1, 2 and 3 s after
                // fix A, that fraction of the way along.
                const double f = static_cast<double>(j + 1) / static_cast<double>(m + 1);
                const std::int64_t time = saturating_add(t_a, round_toward_zero(f * dt_f));
                auto pushed = push_ghost(out, time, along(a, d_lambda, b.lat, f), heading, group[j].report);
                if (!pushed) return std::unexpected(std::move(pushed.error()));
            }
            continue;
        }

        timed.clear();
        for (const Placed& p : group) {
            const SatelliteReport& report = reports[p.report];
            std::int64_t t;
            // A report with a receiver time keeps it; a host-only one is moved by an offset taken
            // from the fixes at the gap's ends.
            if (report.timestamps.kind() != Timestamps::Kind::SysOnly) {
                t = to_unix_us(*report.timestamps.gps_time());
            } else {
                const std::int64_t h = to_unix_us(*report.timestamps.sys_time());
                std::int64_t offset = 0;
                // If one end lacks an offset, the other end's is used; if neither has one,
                // value_or leaves 0 and the host time is used as is.
                if (!off_a) {
                    offset = off_b.value_or(0);
                } else if (!off_b) {
                    offset = *off_a;
                } else {
                    const std::int64_t h_a = to_unix_us(*a.timestamps.sys_time());
                    const std::int64_t h_b = to_unix_us(*b.timestamps.sys_time());
                    const i128 span_h = static_cast<i128>(h_b) - h_a;
                    // With both ends known, the offset is interpolated by host time and clamped to
                    // the ends. Example: host times 0 and 10 s, offsets 100 and 200 us, report at
                    // 5 s: q = 0.5, offset 150 us.
                    if (span_h > 0) {
                        const double q = static_cast<double>(static_cast<i128>(h) - h_a) / static_cast<double>(span_h);
                        const double step = clamp01(q) * static_cast<double>(static_cast<i128>(*off_b) - *off_a);
                        offset = saturating_add(*off_a, round_toward_zero(step));
                    } else {
                        // If host time does not increase across the gap, the offsets are averaged,
                        // summed in 128 bits so the sum cannot overflow.
                        offset = static_cast<std::int64_t>((static_cast<i128>(*off_a) + *off_b) / 2);
                    }
                }
                t = saturating_add(h, offset);
            }
            timed.push_back(Timed{t, p.report});
        }
        // Ghosts in a gap come out in receiver-time order; equal times keep the group's order.
        std::stable_sort(timed.begin(), timed.end(), [](const Timed& x, const Timed& y) { return x.t < y.t; });
        for (const Timed& item : timed) {
            // Only the position fraction is clamped: a time outside the gap puts the ghost on the
            // nearer fix, but its time stays unclamped.
            const double f = clamp01(static_cast<double>(static_cast<i128>(item.t) - t_a) / dt_f);
            auto pushed = push_ghost(out, item.t, along(a, d_lambda, b.lat, f), heading, item.report);
            if (!pushed) return std::unexpected(std::move(pushed.error()));
        }
    }

    if (!out.empty())
        KORVALIN_LOG(log_target::builder, LogLevel::Debug, [&] {
            // Whole milliseconds, nanoseconds truncated, computed in 128 bits so the
            // multiplication cannot overflow.
            const u128 window_ms =
                static_cast<u128>(satellite_window.seconds) * 1000u + satellite_window.nanoseconds / 1'000'000u;
            std::string message = std::to_string(out.size());
            message += " ghost nav fix(es) created for satellite reports outside the ";
            message += u128_to_string(window_ms);
            message += "ms association window";
            return message;
        }());
    return out;
}

}  // namespace korvalin::builder
