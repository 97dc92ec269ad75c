#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "korvalin/log.hpp"
#include "korvalin/text.hpp"
#include "korvalin/time.hpp"
#include "codec/decoder.hpp"

namespace korvalin::codec {

namespace {

std::uint64_t times_width(std::uint64_t rows, std::uint64_t width) {
    if (width != 0 && rows > std::numeric_limits<std::uint64_t>::max() / width)
        return std::numeric_limits<std::uint64_t>::max();
    return rows * width;
}

std::optional<float> unless_nan(float value) {
    if (std::isnan(value)) return std::nullopt;
    return value;
}

std::span<const std::uint8_t> row_of(std::span<const std::uint8_t> column, std::size_t row, std::size_t width) {
    return column.subspan(row * width, width);
}

SdkError unreadable(const schema::Dataset& dataset, FieldError error) {
    return sdk_error::UnreadableField{std::string(dataset.group), std::string(dataset.name), std::move(error)};
}

// The text field of `column` in row `row` of its bytes.
std::expected<std::string, SdkError> text_at(const schema::Column<std::uint8_t>& column,
                                             std::span<const std::uint8_t> bytes, std::size_t row) {
    auto text = decode_fixed_str(row_of(bytes, row, column.width), column.width);
    if (!text) return std::unexpected(unreadable(column, text.error()));
    return std::move(*text);
}

}  // namespace

std::expected<void, SdkError> read_sat_reports(const GroupHandle& root, std::vector<NavPoint>& points) {
    namespace reports_table = schema::sat_reports;
    namespace sats_table = schema::tracked_sats;
    auto reports_group = open_optional_group(root, reports_table::kGroup);
    if (!reports_group) return std::unexpected(reports_group.error());
    if (!*reports_group) return {};
    const GroupHandle& reports = **reports_group;

    auto nav_point_idx = read_required(reports, reports_table::nav_point_idx);
    if (!nav_point_idx) return std::unexpected(nav_point_idx.error());
    const std::size_t r = nav_point_idx->size();

    Column<std::uint64_t> gps_bits;
    Column<std::uint64_t> sys_bits;
    auto gps = read_optional(reports, reports_table::gps_time_us);
    if (!gps) return std::unexpected(gps.error());
    if (*gps) {
        gps_bits = std::move(**gps);
        if (gps_bits.size() != r)
            return std::unexpected(row_count_mismatch(reports_table::gps_time_us, r, gps_bits.size()));
        auto sys = read_optional(reports, reports_table::sys_time_us);
        if (!sys) return std::unexpected(sys.error());
        if (*sys) {
            sys_bits = std::move(**sys);
            if (sys_bits.size() != r)
                return std::unexpected(row_count_mismatch(reports_table::sys_time_us, r, sys_bits.size()));
        } else {
            sys_bits.assign(r, kAbsentTimeUs);
        }
    } else {
        // Older writers stored the report's time in a signed column and no
        // host time at all.
        auto time = read_required(reports, reports_table::time);
        if (!time) return std::unexpected(time.error());
        if (time->size() != r) return std::unexpected(row_count_mismatch(reports_table::time, r, time->size()));
        gps_bits.reserve(r);
        for (std::int64_t t : *time) gps_bits.push_back(static_cast<std::uint64_t>(t));
        sys_bits.assign(r, kAbsentTimeUs);
    }

    auto tracked = open_required_group(root, sats_table::kGroup);
    if (!tracked) return std::unexpected(tracked.error());
    auto sat_report_idx = read_required(*tracked, sats_table::sat_report_idx);
    if (!sat_report_idx) return std::unexpected(sat_report_idx.error());
    auto constellation = read_required(*tracked, sats_table::constellation);
    if (!constellation) return std::unexpected(constellation.error());
    auto prn = read_required(*tracked, sats_table::prn);
    if (!prn) return std::unexpected(prn.error());
    auto in_fix = read_required(*tracked, sats_table::in_fix);
    if (!in_fix) return std::unexpected(in_fix.error());
    auto elevation = read_required(*tracked, sats_table::elevation);
    if (!elevation) return std::unexpected(elevation.error());
    auto azimuth = read_required(*tracked, sats_table::azimuth);
    if (!azimuth) return std::unexpected(azimuth.error());
    auto snr = read_required(*tracked, sats_table::snr);
    if (!snr) return std::unexpected(snr.error());

    const std::size_t s = sat_report_idx->size();
    const std::pair<const schema::Dataset*, std::size_t> counts[] = {
        {&sats_table::constellation, constellation->size()},
        {&sats_table::prn, prn->size()},
        {&sats_table::in_fix, in_fix->size()},
        {&sats_table::elevation, elevation->size()},
        {&sats_table::azimuth, azimuth->size()},
        {&sats_table::snr, snr->size()},
    };
    for (const auto& [dataset, count] : counts)
        if (count != s) return std::unexpected(row_count_mismatch(*dataset, s, count));

    if (auto ok = charge_records(*tracked, static_cast<u128>(r) * (sizeof(std::vector<Satellite>) + sizeof(std::size_t)) +
                                               static_cast<u128>(s) * sizeof(Satellite));
        !ok)
        return std::unexpected(ok.error());
    // Each report's list is reserved at its final size: growing half a
    // million small lists one satellite at a time costs more than reading
    // them. Indexes out of range are reported by the loop after this one.
    std::vector<std::vector<Satellite>> lists(r);
    {
        std::vector<std::size_t> per_report(r, 0);
        for (std::uint64_t index : *sat_report_idx)
            if (index < r) ++per_report[static_cast<std::size_t>(index)];
        for (std::size_t i = 0; i < r; ++i)
            if (per_report[i] != 0) lists[i].reserve(per_report[i]);
    }
    for (std::size_t j = 0; j < s; ++j) {
        const std::uint8_t code = (*constellation)[j];
        const auto member = constellation_from_code(code);
        if (!member)
            return std::unexpected(
                sdk_error::UnknownConstellationCode{code, schema::path_of(sats_table::constellation)});
        const std::uint64_t index = (*sat_report_idx)[j];
        if (index >= r) {
            auto list = row_at_index(sats_table::sat_report_idx, j, index, r);
            if (!list) return std::unexpected(list.error());
        }
        Satellite& sat = lists[static_cast<std::size_t>(index)].emplace_back();
        sat.constellation = *member;
        sat.prn = (*prn)[j];
        sat.in_fix = (*in_fix)[j] != 0;
        sat.set_elevation(unless_nan((*elevation)[j]));
        sat.set_azimuth(unless_nan((*azimuth)[j]));
        sat.set_snr(unless_nan((*snr)[j]));
    }

    for (std::size_t i = 0; i < r; ++i) {
        // Rows whose times convert, and that point into the nav points, are
        // attached directly; any other takes the checked path for its error.
        const auto quick = timestamps_from_bits(gps_bits[i], sys_bits[i]);
        if (quick && (*nav_point_idx)[i] < points.size()) {
            points[static_cast<std::size_t>((*nav_point_idx)[i])].satellites =
                SatelliteReport{std::move(lists[i]), *quick};
            continue;
        }
        auto gps_time = optional_time_from_us(reports_table::gps_time_us, i, gps_bits[i]);
        if (!gps_time) return std::unexpected(gps_time.error());
        auto sys_time = optional_time_from_us(reports_table::sys_time_us, i, sys_bits[i]);
        if (!sys_time) return std::unexpected(sys_time.error());
        auto timestamps = Timestamps::from_options(*gps_time, *sys_time);
        if (!timestamps) return std::unexpected(sdk_error::ReportWithoutTimestamp{i});
        auto point = row_at_index(reports_table::nav_point_idx, i, (*nav_point_idx)[i], points.size());
        if (!point) return std::unexpected(point.error());
        // A later report for the same point replaces the earlier one.
        points[*point].satellites = SatelliteReport{std::move(lists[i]), *timestamps};
    }
    return {};
}

std::expected<std::vector<Marker>, SdkError> read_markers(const GroupHandle& root) {
    namespace table = schema::markers;
    auto group = open_optional_group(root, table::kGroup);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::vector<Marker>();
    const GroupHandle& markers = **group;

    auto time = read_required(markers, table::time);
    if (!time) return std::unexpected(time.error());
    auto lat = read_required(markers, table::lat);
    if (!lat) return std::unexpected(lat.error());
    auto lon = read_required(markers, table::lon);
    if (!lon) return std::unexpected(lon.error());
    auto icon = read_required(markers, table::icon);
    if (!icon) return std::unexpected(icon.error());
    auto label = read_required(markers, table::label);
    if (!label) return std::unexpected(label.error());

    const std::size_t n = time->size();
    if (lat->size() != n) return std::unexpected(row_count_mismatch(table::lat, n, lat->size()));
    if (lon->size() != n) return std::unexpected(row_count_mismatch(table::lon, n, lon->size()));
    if (icon->size() != n) return std::unexpected(row_count_mismatch(table::icon, n, icon->size()));
    if (label->size() != times_width(n, table::label.width))
        return std::unexpected(row_count_mismatch(table::label, times_width(n, table::label.width), label->size()));

    // The markers, and their labels copied out of the label column.
    if (auto ok = charge_records(markers, static_cast<u128>(n) * sizeof(Marker) + label->size()); !ok)
        return std::unexpected(ok.error());
    std::vector<Marker> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto text = text_at(table::label, *label, i);
        if (!text) return std::unexpected(text.error());
        const std::uint8_t code = (*icon)[i];
        const AnnotationIcon annotation_icon = AnnotationIcon::from_code(code);
        if (!annotation_icon.is_known())
            KORVALIN_LOG(log_target::read, LogLevel::Warning,
                         "unrecognized " + schema::path_of(table::icon) + " code " + std::to_string(code) +
                             ", preserving it as-is");
        auto at = time_from_us(table::time, i, (*time)[i]);
        if (!at) return std::unexpected(at.error());
        Marker marker;
        marker.annotation.time = *at;
        if (!text->empty()) marker.annotation.label = std::move(*text);
        marker.annotation.icon = annotation_icon;
        marker.lat = (*lat)[i];
        marker.lon = (*lon)[i];
        out.push_back(std::move(marker));
    }
    return out;
}

std::expected<EventMarkerPoint, SdkError> decode_event_marker_row(std::uint64_t row,
                                                                  std::span<const std::uint8_t> variant_path,
                                                                  std::span<const std::uint8_t> annotation,
                                                                  std::uint64_t sys_time_us, double lat, double lon) {
    namespace table = schema::event_markers;
    auto path = decode_fixed_str(variant_path, table::variant_path.width);
    if (!path) return std::unexpected(unreadable(table::variant_path, path.error()));
    auto note = decode_fixed_str(annotation, table::annotation.width);
    if (!note) return std::unexpected(unreadable(table::annotation, note.error()));
    if (sys_time_us == kAbsentTimeUs) return std::unexpected(sdk_error::EventMarkerWithoutTimestamp{row});
    auto time = time_from_us(table::sys_time_us, row, static_cast<std::int64_t>(sys_time_us));
    if (!time) return std::unexpected(time.error());
    if (path->empty())
        return std::unexpected(
            sdk_error::EmptyRecord{std::string(table::kGroup), std::string(table::variant_path.name), row});
    EventMarkerPoint point;
    point.variant_path = std::move(*path);
    if (!note->empty()) point.annotation = std::move(*note);
    point.sys_time = *time;
    point.lat = lat;
    point.lon = lon;
    return point;
}

std::expected<std::vector<EventMarkerPoint>, SdkError> read_event_markers(const GroupHandle& root) {
    namespace table = schema::event_markers;
    auto group = open_optional_group(root, table::kGroup);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::vector<EventMarkerPoint>();
    const GroupHandle& markers = **group;

    auto sys_time = read_required(markers, table::sys_time_us);
    if (!sys_time) return std::unexpected(sys_time.error());
    auto lat = read_required(markers, table::lat);
    if (!lat) return std::unexpected(lat.error());
    auto lon = read_required(markers, table::lon);
    if (!lon) return std::unexpected(lon.error());
    auto path = read_required(markers, table::variant_path);
    if (!path) return std::unexpected(path.error());
    auto annotation = read_required(markers, table::annotation);
    if (!annotation) return std::unexpected(annotation.error());

    const std::size_t n = sys_time->size();
    const std::size_t path_width = table::variant_path.width;
    const std::size_t annotation_width = table::annotation.width;
    if (lat->size() != n) return std::unexpected(row_count_mismatch(table::lat, n, lat->size()));
    if (lon->size() != n) return std::unexpected(row_count_mismatch(table::lon, n, lon->size()));
    if (path->size() != times_width(n, path_width))
        return std::unexpected(row_count_mismatch(table::variant_path, times_width(n, path_width), path->size()));
    if (annotation->size() != times_width(n, annotation_width))
        return std::unexpected(
            row_count_mismatch(table::annotation, times_width(n, annotation_width), annotation->size()));

    if (auto ok = charge_records(markers, static_cast<u128>(n) * sizeof(EventMarkerPoint) + path->size() +
                                              annotation->size());
        !ok)
        return std::unexpected(ok.error());
    std::vector<EventMarkerPoint> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto point = decode_event_marker_row(i, row_of(*path, i, path_width), row_of(*annotation, i, annotation_width),
                                             (*sys_time)[i], (*lat)[i], (*lon)[i]);
        if (!point) return std::unexpected(point.error());
        out.push_back(std::move(*point));
    }
    return out;
}

std::expected<std::vector<EventMarkerStyle>, SdkError> read_event_marker_styles(const GroupHandle& root) {
    namespace table = schema::event_marker_styles;
    auto group = open_optional_group(root, table::kGroup);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::vector<EventMarkerStyle>();
    const GroupHandle& styles = **group;

    auto path = read_required(styles, table::variant_path);
    if (!path) return std::unexpected(path.error());
    auto icon_name = read_required(styles, table::icon_name);
    if (!icon_name) return std::unexpected(icon_name.error());
    auto color_hex = read_required(styles, table::color_hex);
    if (!color_hex) return std::unexpected(color_hex.error());

    // The row count comes from the paths; bytes past the last whole row are
    // not looked at.
    const std::size_t w = path->size() / table::variant_path.width;
    if (icon_name->size() != times_width(w, table::icon_name.width))
        return std::unexpected(
            row_count_mismatch(table::icon_name, times_width(w, table::icon_name.width), icon_name->size()));
    if (color_hex->size() != times_width(w, table::color_hex.width))
        return std::unexpected(
            row_count_mismatch(table::color_hex, times_width(w, table::color_hex.width), color_hex->size()));

    if (auto ok = charge_records(styles, static_cast<u128>(w) * sizeof(EventMarkerStyle) + path->size() +
                                             icon_name->size() + color_hex->size());
        !ok)
        return std::unexpected(ok.error());
    std::vector<EventMarkerStyle> out;
    out.reserve(w);
    for (std::size_t i = 0; i < w; ++i) {
        auto variant_path = text_at(table::variant_path, *path, i);
        if (!variant_path) return std::unexpected(variant_path.error());
        auto icon_text = text_at(table::icon_name, *icon_name, i);
        if (!icon_text) return std::unexpected(icon_text.error());
        auto color_text = text_at(table::color_hex, *color_hex, i);
        if (!color_text) return std::unexpected(color_text.error());
        if (variant_path->empty())
            return std::unexpected(
                sdk_error::EmptyRecord{std::string(table::kGroup), std::string(table::variant_path.name), i});

        StyleIcon icon = style_icon_from_name(*icon_text);
        if (icon.unrecognized_name() != nullptr)
            KORVALIN_LOG(log_target::read, LogLevel::Warning,
                         "unrecognized " + schema::path_of(table::icon_name) + " value " + quoted(*icon_text) +
                             ", preserving it as-is");
        StyleColor color = style_color_from_text(*color_text);
        if (color.kind == StyleColor::Kind::Unrecognized)
            KORVALIN_LOG(log_target::read, LogLevel::Warning,
                         "unrecognized " + schema::path_of(table::color_hex) + " value " + quoted(*color_text) +
                             ", preserving it as-is");
        EventMarkerStyle style;
        style.variant_path = std::move(*variant_path);
        style.icon = std::move(icon);
        style.color = std::move(color);
        out.push_back(std::move(style));
    }
    return out;
}

}  // namespace korvalin::codec
