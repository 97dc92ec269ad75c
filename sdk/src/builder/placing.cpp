/*
 * Places annotations and event markers on the track by time. Each placer builds samples from fixes
 * or nav points with sorted_samples, which takes a fix's host time if it has one and its receiver
 * time otherwise, and orders the samples stably by merging two runs. position_at finds a time
 * among the samples, interpolating between its neighbours or reporting which end it fell off, and
 * resolve_position turns that result into a position or a refusal. Unplaced items are counted, and
 * the step fails only after every item has been tried.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "builder/pipeline.hpp"
#include "korvalin/log.hpp"
#include "korvalin/text.hpp"

namespace korvalin::builder {

UtcDateTime sample_time(const Timestamps& timestamps) noexcept {
    // Only GpsOnly fixes are read at receiver time; every other kind is read as having a host
    // time.
    return timestamps.kind() == Timestamps::Kind::GpsOnly ? *timestamps.gps_time() : *timestamps.sys_time();
}

PositionLookup position_at(std::span<const PositionSample> samples, UtcDateTime t) noexcept {
    const std::size_t n = samples.size();
    // lower_bound finds the first sample not before t; among equal times that is the earliest, so
    // an exact hit takes the first of them.
    const auto it = std::lower_bound(samples.begin(), samples.end(), t,
                                     [](const PositionSample& s, const UtcDateTime& value) { return s.time < value; });
    const auto k = static_cast<std::size_t>(it - samples.begin());
    // No sample at or after t: no samples at all gives NoSamples; otherwise t is after the last
    // sample, whose position is returned for clamping.
    if (k == n) {
        if (n == 0) return PositionLookup{PositionLookup::Kind::NoSamples, 0.0, 0.0};
        return PositionLookup{PositionLookup::Kind::AfterLast, samples[n - 1].lat, samples[n - 1].lon};
    }
    const PositionSample& p = samples[k];
    if (p.time == t) return PositionLookup{PositionLookup::Kind::Found, p.lat, p.lon};
    // t lies before the first sample, so the first position is returned for clamping.
    if (k == 0) return PositionLookup{PositionLookup::Kind::BeforeFirst, p.lat, p.lon};

    const PositionSample& q = samples[k - 1];
    const std::int64_t us_q = to_unix_us(q.time);
    const std::int64_t us_p = to_unix_us(p.time);
    double r = 0.0;
    // Two samples with the same microsecond count leave r at 0, giving the earlier sample's
    // position.
    if (us_p != us_q) {
        // Differences of counts far apart do not fit 64 bits; their ratio does.
        const double num = static_cast<double>(static_cast<i128>(to_unix_us(t)) - us_q);
        const double den = static_cast<double>(static_cast<i128>(us_p) - us_q);
        r = num / den;
    }
    const double lat = q.lat + (p.lat - q.lat) * r;
    // Longitude goes the short way: the difference is wrapped into [-180, 180), scaled by r and
    // wrapped again. Example: q at 0 s on (10, 170), p at 10 s on (20, -170), t = 5 s gives r =
    // 0.5, lat 15, lon 180, returned as -180.
    double w = std::fmod(p.lon - q.lon + 180.0, 360.0);
    if (w < 0.0) w += 360.0;
    const double d_lambda = w - 180.0;
    double lon = std::fmod(d_lambda * r + q.lon + 180.0, 360.0);
    if (lon < 0.0) lon += 360.0;
    return PositionLookup{PositionLookup::Kind::Found, lat, lon - 180.0};
}

std::string clamp_warning(ClampSide side, std::string_view subject) {
    std::string message(subject);
    message += side == ClampSide::BeforeFirst ? " is before the first nav fix: clamped to the first position"
                                              : " is after the last nav fix: clamped to the last position";
    return message;
}

namespace {

struct IndexedSample {
    double lat;
    double lon;
    UtcDateTime time;
    std::uint32_t index;  // of the item, for the order of equal times
};

// Sorts only when out of order, and stably, so equal times keep item order.
void stable_sort_by_time(std::vector<PositionSample>& samples) {
    const auto by_time = [](const PositionSample& a, const PositionSample& b) { return a.time < b.time; };
    if (!std::is_sorted(samples.begin(), samples.end(), by_time))
        std::stable_sort(samples.begin(), samples.end(), by_time);
}

// The samples of `items` (fixes or nav points, in primary time order)
// sorted stably by sample time. An item with a receiver time only is
// sampled at its primary time, so those items are in order already; the
// ones sampled at their host time nearly always are. Merging the two runs,
// an equal time going to the earlier item, gives exactly the order of a
// stable sort of all samples, mostly without sorting anything.
const NavFix& fix_of(const NavFix& fix) noexcept { return fix; }
// The overloads let sorted_samples read the fix of either a NavFix or a NavPoint.
const NavFix& fix_of(const NavPoint& point) noexcept { return point.fix; }

template <class Item>
std::vector<PositionSample> sorted_samples(std::span<const Item> items) {
    std::vector<PositionSample> samples;
    samples.reserve(items.size());
    // Past UINT32_MAX items the index no longer fits IndexedSample, so a plain stable sort of all
    // samples is used.
    if (items.size() > UINT32_MAX) {
        for (const Item& item : items) {
            const NavFix& fix = fix_of(item);
            samples.push_back(PositionSample{fix.lat, fix.lon, sample_time(fix.timestamps)});
        }
        stable_sort_by_time(samples);
        return samples;
    }
    // One pass over the items, which are large; the rest works on the
    // compact samples.
    std::vector<IndexedSample> receiver;
    std::vector<IndexedSample> host;
    // Room for all in both: only the pages written count, and nothing is
    // copied while the runs grow.
    receiver.reserve(items.size());
    host.reserve(items.size());
    // Items with a receiver time only go to one run and the rest to the other, each run in item
    // order.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const NavFix& fix = fix_of(items[i]);
        const bool gps_only = fix.timestamps.kind() == Timestamps::Kind::GpsOnly;
        (gps_only ? receiver : host)
            .push_back(IndexedSample{fix.lat, fix.lon, sample_time(fix.timestamps), static_cast<std::uint32_t>(i)});
    }
    const auto by_time = [](const IndexedSample& a, const IndexedSample& b) { return a.time < b.time; };
    for (std::vector<IndexedSample>* run : {&receiver, &host})
        if (!std::is_sorted(run->begin(), run->end(), by_time)) std::stable_sort(run->begin(), run->end(), by_time);

    const auto add = [&samples](const IndexedSample& x) { samples.push_back(PositionSample{x.lat, x.lon, x.time}); };
    std::size_t r = 0;
    std::size_t h = 0;
    while (r < receiver.size() && h < host.size()) {
        const IndexedSample& x = receiver[r];
        const IndexedSample& y = host[h];
        // A tie between runs goes to the lower item index, which is where a stable sort of all
        // samples would put it.
        if (x.time < y.time || (x.time == y.time && x.index < y.index)) {
            add(x);
            ++r;
        } else {
            add(y);
            ++h;
        }
    }
    for (; r < receiver.size(); ++r) add(receiver[r]);
    for (; h < host.size(); ++h) add(host[h]);
    return samples;
}

}  // namespace

std::expected<std::vector<Marker>, BuildError> place_annotations(std::vector<Annotation> annotations,
                                                                 std::span<const NavFix> fixes, bool lenient) {
    std::vector<Marker> markers;
    // With no annotations, no samples are built.
    if (annotations.empty()) return markers;
    const std::vector<PositionSample> samples = sorted_samples(fixes);

    markers.reserve(annotations.size());
    std::uint64_t unplaced = 0;
    // Every annotation is tried before failing, so the error carries the total unplaced;
    // annotation times are matched against host times where the fixes have them.
    for (Annotation& annotation : annotations) {
        const PositionLookup lookup = position_at(samples, annotation.time);
        const auto position = resolve_position(lookup, lenient, [&] {
            return "Annotation at " + format_display(annotation.time);
        });
        if (!position) {
            ++unplaced;
            continue;
        }
        markers.push_back(Marker{std::move(annotation), position->lat, position->lon});
    }
    if (unplaced != 0) return std::unexpected(BuildError(build_error::AnnotationsOutOfRange{unplaced}));
    return markers;
}

std::expected<std::vector<EventMarkerPoint>, BuildError> place_event_markers(std::vector<EventMarker> event_markers,
                                                                             std::span<const NavPoint> points,
                                                                             bool lenient) {
    std::vector<EventMarkerPoint> out;
    if (event_markers.empty()) return out;
    const std::vector<PositionSample> samples = sorted_samples(points);

    out.reserve(event_markers.size());
    std::uint64_t unplaced = 0;
    for (EventMarker& marker : event_markers) {
        // Markers are placed by host time on all nav points, ghosts included; a failed one is
        // counted, like an annotation.
        const PositionLookup lookup = position_at(samples, marker.sys_time);
        const auto position = resolve_position(lookup, lenient, [&] {
            return "Event marker " + korvalin::quoted(marker.variant_path) + " at " + format_display(marker.sys_time);
        });
        if (!position) {
            ++unplaced;
            continue;
        }
        out.push_back(EventMarkerPoint{std::move(marker.variant_path), std::move(marker.annotation), marker.sys_time,
                                       position->lat, position->lon});
    }
    if (unplaced != 0) return std::unexpected(BuildError(build_error::EventMarkersOutOfRange{unplaced}));
    return out;
}

}  // namespace korvalin::builder
