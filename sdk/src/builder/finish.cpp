#include <algorithm>
#include <utility>

#include "builder/pipeline.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/provenance.hpp"

namespace korvalin {

namespace {

// Sorts stably by `key`; input that is already in order (the usual case: a
// recording is added as it happens) is left as it is.
template <class T, class Key>
void stable_sort_by(std::vector<T>& items, Key key) {
    const auto less = [&key](const T& a, const T& b) { return key(a) < key(b); };
    if (!std::is_sorted(items.begin(), items.end(), less)) std::stable_sort(items.begin(), items.end(), less);
}

// Frees a vector whose elements have been moved out.
template <class T>
void release(std::vector<T>& items) {
    std::vector<T>().swap(items);
}

}  // namespace

void NavFileBuilder::add_event_marker_style(EventMarkerStyle style) {
    std::string key = style.variant_path;
    event_marker_styles.insert_or_assign(std::move(key), std::move(style));
}

std::expected<NavFile, BuildError> NavFileBuilder::finish() && {
    // Take everything out at once: the record is consumed whatever the
    // outcome, and what is left behind is an empty record.
    NavFileBuilder record = std::exchange(*this, NavFileBuilder{});

    // 1. Satellite findings, over the reports as added, before anything can fail.
    const auto counts = builder::count_satellite_findings(record.satellite_reports);
    builder::log_satellite_findings(builder::satellite_findings(counts));

    // 2. Sort by time, stably.
    stable_sort_by(record.fixes, [](const NavFix& f) { return f.timestamps.primary_time(); });
    stable_sort_by(record.satellite_reports, [](const SatelliteReport& r) { return r.timestamps.primary_time(); });
    stable_sort_by(record.annotations, [](const Annotation& a) { return a.time; });

    // 3. Something to place needs a track to place it on.
    if (record.fixes.empty() &&
        (!record.satellite_reports.empty() || !record.annotations.empty() || !record.event_markers.empty())) {
        return std::unexpected(BuildError(build_error::NoNavFix{record.satellite_reports.size(),
                                                                record.annotations.size(),
                                                                record.event_markers.size()}));
    }

    // 4. Pair satellite reports with fixes.
    const builder::ClockOffsets clock_offsets(record.fixes);
    builder::Association association = builder::associate_reports(
        record.fixes, record.satellite_reports, builder::window_us(record.satellite_window), clock_offsets);

    // 5. Ghost nav fixes for the reports no fix took.
    std::vector<builder::GhostPlan> ghosts;
    if (!association.left_over.empty()) {
        auto planned = builder::plan_ghost_nav_fixes(record.fixes, record.satellite_reports, association.left_over,
                                                     clock_offsets, record.satellite_window);
        if (!planned) return std::unexpected(std::move(planned.error()));
        ghosts = std::move(*planned);
        release(association.left_over);
    }

    // 6. Annotations, on the real fixes only.
    auto markers = builder::place_annotations(std::move(record.annotations), record.fixes, record.lenient_errors);
    if (!markers) return std::unexpected(std::move(markers.error()));

    // 7. Nav points: the fixes with their reports, then the ghosts, by
    // primary time. The fixes are in that order already, so a merge with
    // the ghosts (ordered stably by their time), taking the fix at equal
    // times, gives what a stable sort of the fixes followed by the ghosts
    // would, and makes every nav point once, in place.
    stable_sort_by(ghosts, [](const builder::GhostPlan& g) { return g.time; });
    std::vector<NavPoint> points;
    points.reserve(record.fixes.size() + ghosts.size());
    std::size_t next_ghost = 0;
    const auto add_ghost = [&] {
        const builder::GhostPlan& plan = ghosts[next_ghost++];
        points.push_back(builder::make_ghost(plan, std::move(record.satellite_reports[plan.report])));
    };
    for (std::size_t i = 0; i < record.fixes.size(); ++i) {
        const UtcDateTime t = record.fixes[i].timestamps.primary_time();
        while (next_ghost < ghosts.size() && ghosts[next_ghost].time < t) add_ghost();
        NavPoint& p = points.emplace_back(std::move(record.fixes[i]));
        const std::size_t r = association.fix_report[i];
        if (r != builder::kNoReport) p.satellites = std::move(record.satellite_reports[r]);
    }
    while (next_ghost < ghosts.size()) add_ghost();
    release(ghosts);
    release(record.fixes);
    release(record.satellite_reports);
    release(association.fix_report);

    // 8. Event markers, in the order added, on every nav point.
    auto placed_markers = builder::place_event_markers(std::move(record.event_markers), points, record.lenient_errors);
    if (!placed_markers) return std::unexpected(std::move(placed_markers.error()));

    // 9. Channels by name; names must be unique.
    std::vector<Channel> sorted_channels = std::move(record.channels);
    stable_sort_by(sorted_channels, [](const Channel& c) -> const std::string& { return c.name; });
    for (std::size_t i = 1; i < sorted_channels.size(); ++i) {
        if (sorted_channels[i - 1].name == sorted_channels[i].name)
            return std::unexpected(BuildError(build_error::DuplicateChannel{sorted_channels[i].name}));
    }

    // 10. Metadata, stamped with this build's provenance.
    Meta stamped_meta = record.meta ? std::move(*record.meta) : Meta{};
    stamp_provenance(stamped_meta);

    // 11. Styles in path order, one per path.
    std::vector<EventMarkerStyle> styles;
    styles.reserve(record.event_marker_styles.size());
    for (auto& entry : record.event_marker_styles) styles.push_back(std::move(entry.second));

    // 12. The file.
    NavFile file;
    file.points = std::move(points);
    file.markers = std::move(*markers);
    file.event_markers = std::move(*placed_markers);
    file.event_marker_styles = std::move(styles);
    file.channels = std::move(sorted_channels);
    file.meta = std::move(stamped_meta);
    return file;
}

}  // namespace korvalin
