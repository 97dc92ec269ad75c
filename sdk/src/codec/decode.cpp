/*
 * Decodes a .kvd byte image into a NavFile. The file is opened from its bytes, the root attributes
 * are read, and the format version is checked before anything else. Then the metadata, nav points,
 * satellite reports, markers, event markers, styles and channels are read in that order, and the
 * first error stops decoding. read_sat_reports is handed the decoded points by reference, so it
 * has to run after them. read_nav_file wraps the whole decode and turns allocation failures into
 * an Io error.
 */
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "korvalin/codec.hpp"
#include "korvalin/log.hpp"
#include "korvalin/text.hpp"
#include "korvalin/time.hpp"
#include "codec/decoder.hpp"

namespace korvalin {

namespace codec {

namespace {

// Any NaN becomes an empty optional, so NaN is never passed on as a measured value. The eph_m
// filler below relies on this.
std::optional<double> unless_nan(double value) {
    if (std::isnan(value)) return std::nullopt;
    return value;
}

// A missing attribute is reported as "<missing>". An unparsable version, or one outside
// [kOldestVersion, kNewestVersion], is reported with the stored text.
std::expected<void, SdkError> check_version(const h5::AttributeMap& attributes) {
    const auto text = attribute_text(attributes, schema::kVersionAttribute);
    if (!text) return std::unexpected(sdk_error::UnsupportedVersion{"<missing>"});
    const auto version = parse_version(*text);
    if (!version || *version < schema::kOldestVersion || *version > schema::kNewestVersion)
        return std::unexpected(sdk_error::UnsupportedVersion{*text});
    return {};
}

// Nothing here fails the decode. Absent attributes stay empty, an unknown travel mode is kept with
// a warning, and a malformed commit time is logged and left unset.
Meta read_meta(const h5::AttributeMap& attributes) {
    namespace root = schema::root;
    Meta meta;
    meta.title = attribute_text(attributes, root::kMetaTitle);
    meta.device = attribute_text(attributes, root::kMetaDevice);
    meta.notes = attribute_text(attributes, root::kMetaNotes);
    meta.identity = attribute_text(attributes, root::kMetaIdentity);
    if (auto mode = attribute_text(attributes, root::kMetaTravelMode)) {
        TravelMode travel = TravelMode::from_text(*mode);
        // The Other kind still carries the stored text, so the value is kept rather than dropped.
        if (travel.kind() == TravelMode::Kind::Other)
            KORVALIN_LOG(log_target::read, LogLevel::Warning,
                         "unknown " + std::string(root::kMetaTravelMode) + " value " + quoted(*mode) +
                             ", preserving it as-is");
        meta.travel_mode = std::move(travel);
    }
    meta.sdk_version = attribute_text(attributes, root::kSdkVersion);
    meta.sdk_git_commit = attribute_text(attributes, root::kSdkGitCommit);
    // The warning goes to the provenance target and includes the parser's message. sdk_commit_time
    // stays empty.
    if (auto text = attribute_text(attributes, root::kSdkCommitTime)) {
        auto parsed = parse_rfc3339(*text);
        if (parsed) {
            meta.sdk_commit_time = *parsed;
        } else {
            KORVALIN_LOG(log_target::provenance, LogLevel::Warning,
                         "the " + std::string(root::kSdkCommitTime) + " attribute is " + quoted(*text) +
                             ", which is not RFC 3339: " + parsed.error());
        }
    }
    return meta;
}

std::expected<std::vector<NavPoint>, SdkError> read_nav_points(const GroupHandle& root) {
    namespace table = schema::nav_points;
    auto group = open_required_group(root, table::kGroup);
    if (!group) return std::unexpected(group.error());

    // The five required columns are read before the three optional ones, so a missing required
    // column is the error reported first.
    auto time = read_required(*group, table::time);
    if (!time) return std::unexpected(time.error());
    auto lat = read_required(*group, table::lat);
    if (!lat) return std::unexpected(lat.error());
    auto lon = read_required(*group, table::lon);
    if (!lon) return std::unexpected(lon.error());
    auto heading = read_required(*group, table::heading);
    if (!heading) return std::unexpected(heading.error());
    auto speed = read_required(*group, table::speed_mps);
    if (!speed) return std::unexpected(speed.error());
    auto gps = read_optional(*group, table::gps_time_us);
    if (!gps) return std::unexpected(gps.error());
    auto sys = read_optional(*group, table::sys_time_us);
    if (!sys) return std::unexpected(sys.error());
    auto eph = read_optional(*group, table::eph_m);
    if (!eph) return std::unexpected(eph.error());

    // The time column sets the row count. An absent optional column is given n, so it always
    // passes the check. When several counts differ, the order of this list decides which mismatch
    // is reported.
    const std::size_t n = time->size();
    const std::pair<const schema::Dataset*, std::size_t> counts[] = {
        {&table::gps_time_us, *gps ? (*gps)->size() : n},
        {&table::sys_time_us, *sys ? (*sys)->size() : n},
        {&table::lat, lat->size()},
        {&table::lon, lon->size()},
        {&table::heading, heading->size()},
        {&table::speed_mps, speed->size()},
        {&table::eph_m, *eph ? (*eph)->size() : n},
    };
    for (const auto& [dataset, count] : counts) {
        if (count != n) return std::unexpected(row_count_mismatch(*dataset, n, count));
    }
    // The time column only stands in for a missing receiver-time column:
    // otherwise it goes before the points are made.
    if (*gps) *time = {};

    // The byte count is computed in 128 bits, so a huge n cannot wrap before the size guard sees
    // it and before reserve runs.
    if (auto ok = charge_records(*group, static_cast<u128>(n) * sizeof(NavPoint)); !ok)
        return std::unexpected(ok.error());
    // Older writers left the last three columns out: the receiver time is
    // then the time column's bits, the host time absent and eph_m NaN.
    const auto gps_at = [&](std::size_t i) { return *gps ? (**gps)[i] : static_cast<std::uint64_t>((*time)[i]); };
    const auto sys_at = [&](std::size_t i) { return *sys ? (**sys)[i] : kAbsentTimeUs; };
    const auto eph_at = [&](std::size_t i) { return *eph ? (**eph)[i] : std::numeric_limits<double>::quiet_NaN(); };

    std::vector<NavPoint> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The common row is built in place; a row with a time that does not
        // convert, or with neither time, takes the checked path for its error.
        const std::uint64_t gps_bits = gps_at(i);
        const std::uint64_t sys_bits = sys_at(i);
        // The fast path for rows whose times convert. A failure only sends the row to
        // decode_nav_point_row, which recomputes it and produces the exact error.
        const auto timestamps = timestamps_from_bits(gps_bits, sys_bits);
        if (!timestamps) {
            auto point = decode_nav_point_row(i, gps_bits, sys_bits, (*lat)[i], (*lon)[i], (*heading)[i],
                                              (*speed)[i], eph_at(i));
            if (!point) return std::unexpected(point.error());
            points.push_back(std::move(*point));
            continue;
        }
        // Heading, speed and eph_m go through unless_nan here as well, so both paths build the
        // same point for a good row.
        points.emplace_back(NavFix((*lat)[i], (*lon)[i], *timestamps, unless_nan((*heading)[i]),
                                   unless_nan((*speed)[i]), unless_nan(eph_at(i))));
    }
    return points;
}

}  // namespace

// Each time is converted on its own, receiver time first, so an error names the column and row. If
// both times are absent, FixWithoutTimestamp carries the row number. The point is built with no
// satellite report.
std::expected<NavPoint, SdkError> decode_nav_point_row(std::uint64_t row, std::uint64_t gps_bits,
                                                       std::uint64_t sys_bits, double lat, double lon, double heading,
                                                       double speed_mps, double eph_m) {
    auto gps = optional_time_from_us(schema::nav_points::gps_time_us, row, gps_bits);
    if (!gps) return std::unexpected(gps.error());
    auto sys = optional_time_from_us(schema::nav_points::sys_time_us, row, sys_bits);
    if (!sys) return std::unexpected(sys.error());
    auto timestamps = Timestamps::from_options(*gps, *sys);
    if (!timestamps) return std::unexpected(sdk_error::FixWithoutTimestamp{row});
    return NavPoint{NavFix(lat, lon, *timestamps, unless_nan(heading), unless_nan(speed_mps), unless_nan(eph_m)),
                    std::nullopt};
}

}  // namespace codec

namespace {

std::expected<NavFile, SdkError> decode(std::vector<std::uint8_t> bytes) {
    auto file = h5::ImageFile::open(std::move(bytes));
    if (!file) return std::unexpected(file.error());
    auto root_group = file->root();
    if (!root_group) return std::unexpected(root_group.error());
    // The root handle has an empty path and carries the image length alongside the group.
    const codec::GroupHandle root{std::move(*root_group), std::string(), file->length()};

    static constexpr auto kWanted = codec::wanted_of(codec::schema::root::kAttributes);
    auto attributes = root.group.read_attributes(kWanted);
    if (!attributes) return std::unexpected(attributes.error());
    // The version is checked before metadata or any table is read, so an unsupported file produces
    // no further work.
    if (auto version = codec::check_version(*attributes); !version) return std::unexpected(version.error());

    NavFile result;
    result.meta = codec::read_meta(*attributes);

    auto points = codec::read_nav_points(root);
    if (!points) return std::unexpected(points.error());
    result.points = std::move(*points);

    // read_sat_reports gets result.points by reference and returns nothing else on success, so the
    // points must already be stored in result.
    if (auto reports = codec::read_sat_reports(root, result.points); !reports)
        return std::unexpected(reports.error());
    auto markers = codec::read_markers(root);
    if (!markers) return std::unexpected(markers.error());
    result.markers = std::move(*markers);
    auto event_markers = codec::read_event_markers(root);
    if (!event_markers) return std::unexpected(event_markers.error());
    result.event_markers = std::move(*event_markers);
    auto styles = codec::read_event_marker_styles(root);
    if (!styles) return std::unexpected(styles.error());
    result.event_marker_styles = std::move(*styles);
    auto channels = codec::read_channels(root);
    if (!channels) return std::unexpected(channels.error());
    result.channels = std::move(*channels);
    return result;
}

}  // namespace

// length_error is caught too, as a container asked for more than its max_size throws that rather
// than bad_alloc. Both become Io{0, true, "out of memory"}.
std::expected<NavFile, SdkError> read_nav_file(std::vector<std::uint8_t> bytes) {
    // Every table is bounded by the size guard, but a bounded table can
    // still be more than this process can allocate.
    try {
        return decode(std::move(bytes));
    } catch (const std::bad_alloc&) {
        return std::unexpected(sdk_error::Io{0, true, "out of memory"});
    } catch (const std::length_error&) {
        return std::unexpected(sdk_error::Io{0, true, "out of memory"});
    }
}

}  // namespace korvalin
