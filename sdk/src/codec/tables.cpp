#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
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

// The satellite lists of the reports, filled a few tracked_sats columns at
// a time so that the whole table is never held beside them. Each list is
// made once, at its final size, inside the nav point that keeps it: the
// point its report names, when no later report names the same point. The
// rows of other reports are checked like any but kept nowhere.
class SatelliteLists {
public:
    // The bytes of the tables kept here for `reports` reports of `points`
    // nav points.
    static u128 table_bytes(std::size_t reports, std::size_t points) noexcept {
        return static_cast<u128>(reports) * (sizeof(std::size_t) + 2 * sizeof(void*)) + points / 8 + 1;
    }

    // Counts the rows of each report from `index` (sat_report_idx) and
    // notes the first row whose index is past the `reports`. The column is
    // kept only when its rows are out of report order.
    SatelliteLists(Column<std::uint64_t> index, std::size_t reports)
        : rows_(index.size()), counts_(reports, 0), lists_(reports, nullptr) {
        // A run of rows naming one report is counted at its end: rows come
        // in runs, and adding to a count row by row waits on the count.
        std::size_t j = 0;
        while (j < rows_) {
            const std::uint64_t k = index[j];
            if (j != 0 && k < index[j - 1]) in_order_ = false;
            if (k >= reports) {
                if (!first_bad_) {
                    first_bad_ = j;
                    first_bad_value_ = k;
                }
                ++j;
                continue;
            }
            std::size_t end = j + 1;
            while (end < rows_ && index[end] == k) ++end;
            counts_[static_cast<std::size_t>(k)] += end - j;
            j = end;
        }
        // In report order the rows of report k follow those of report k - 1
        // and the rows past the reports come last: the counts say it all.
        if (!in_order_) index_ = std::move(index);
    }

    std::size_t rows() const noexcept { return rows_; }
    std::optional<std::size_t> first_bad_row() const noexcept { return first_bad_; }
    std::uint64_t first_bad_value() const noexcept { return first_bad_value_; }

    // Gives every report that a nav point keeps an empty report there with
    // the report's times, `times(i)`, when they convert: the report names
    // the point, and no later report names the same one. A report whose
    // times do not convert fails later (which report, `first_bad_report`
    // tells), as does one naming a point past the end, which is kept
    // nowhere. Returns the bytes the kept lists need.
    template <class Times>
    u128 choose(std::span<const std::uint64_t> nav_point_idx, std::vector<NavPoint>& points, Times times) {
        u128 satellites = 0;
        // Which points a later report took: a bit each, so that a point is
        // only written to, never read, here.
        std::vector<bool> taken(points.size(), false);
        for (std::size_t i = nav_point_idx.size(); i-- > 0;) {
            const std::uint64_t p = nav_point_idx[i];
            const std::optional<Timestamps> t = times(i);
            if (!t || p >= points.size()) first_bad_report_ = i;
            if (p >= points.size() || taken[static_cast<std::size_t>(p)]) continue;
            taken[static_cast<std::size_t>(p)] = true;
            std::optional<SatelliteReport>& slot = points[static_cast<std::size_t>(p)].satellites;
            slot.emplace(SatelliteReport{{}, t.value_or(Timestamps::gps_only({}))});
            lists_[i] = &slot->tracked;
            satellites += counts_[i];
        }
        return satellites * sizeof(Satellite);
    }
    // The first report whose times do not convert or whose nav point is
    // past the end.
    std::optional<std::size_t> first_bad_report() const noexcept { return first_bad_report_; }

    // Puts make(j) into the kept list of every row j, in row order, each
    // list made at its final size: once, before any `update`.
    template <class Make>
    void fill(Make make) {
        // Where each list begins is all the updates need: noted here, it
        // spares them a visit to every nav point.
        firsts_.assign(lists_.size(), nullptr);
        if (in_order_) {
            // A list is made and filled in one go, while its memory is at
            // hand, in the order the lists are then updated.
            std::size_t j = 0;
            for (std::size_t k = 0; k < lists_.size(); ++k) {
                const std::size_t c = counts_[k];
                if (std::vector<Satellite>* list = lists_[k]; list != nullptr && c != 0) {
                    list->resize(c);
                    Satellite* sat = list->data();
                    for (std::size_t t = 0; t < c; ++t) sat[t] = make(j + t);
                    firsts_[k] = sat;
                }
                j += c;
            }
            return;
        }
        // Out of order: reserved in report order, so that the lists lie in
        // the order they are updated, then filled row by row.
        for (std::size_t i = 0; i < lists_.size(); ++i)
            if (lists_[i] != nullptr && counts_[i] != 0) lists_[i]->reserve(counts_[i]);
        for (std::size_t j = 0; j < rows_; ++j) {
            const std::uint64_t k = index_[j];
            if (k < lists_.size() && lists_[static_cast<std::size_t>(k)] != nullptr)
                lists_[static_cast<std::size_t>(k)]->push_back(make(j));
        }
        for (std::size_t k = 0; k < lists_.size(); ++k)
            if (lists_[k] != nullptr) firsts_[k] = lists_[k]->data();
    }

    // Calls set(satellite, j) for the satellite made for every row j.
    template <class Set>
    void update(Set set) {
        if (in_order_) {
            std::size_t j = 0;
            for (std::size_t k = 0; k < firsts_.size(); ++k) {
                const std::size_t c = counts_[k];
                if (Satellite* sat = firsts_[k])
                    for (std::size_t t = 0; t < c; ++t) set(sat[t], j + t);
                j += c;
            }
            return;
        }
        // Out of order: the next place in each list, counted afresh. The
        // counts are not needed again once the lists are reserved.
        std::fill(counts_.begin(), counts_.end(), std::size_t{0});
        for (std::size_t j = 0; j < rows_; ++j) {
            const std::uint64_t k = index_[j];
            if (k < firsts_.size() && firsts_[static_cast<std::size_t>(k)] != nullptr)
                set(firsts_[static_cast<std::size_t>(k)][counts_[static_cast<std::size_t>(k)]++], j);
        }
    }

private:
    std::size_t rows_;
    std::vector<std::size_t> counts_;
    std::vector<std::vector<Satellite>*> lists_;
    std::vector<Satellite*> firsts_;
    Column<std::uint64_t> index_;
    bool in_order_ = true;
    std::optional<std::size_t> first_bad_;
    std::uint64_t first_bad_value_ = 0;
    std::optional<std::size_t> first_bad_report_;
};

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

    // Older writers stored the report's time in a signed column and no
    // host time at all: the receiver time is then that column's bits.
    auto gps = read_optional(reports, reports_table::gps_time_us);
    if (!gps) return std::unexpected(gps.error());
    std::optional<Column<std::uint64_t>> sys;
    std::optional<Column<std::int64_t>> time;
    if (*gps) {
        if ((*gps)->size() != r)
            return std::unexpected(row_count_mismatch(reports_table::gps_time_us, r, (*gps)->size()));
        auto sys_column = read_optional(reports, reports_table::sys_time_us);
        if (!sys_column) return std::unexpected(sys_column.error());
        sys = std::move(*sys_column);
        if (sys && sys->size() != r)
            return std::unexpected(row_count_mismatch(reports_table::sys_time_us, r, sys->size()));
    } else {
        auto time_column = read_required(reports, reports_table::time);
        if (!time_column) return std::unexpected(time_column.error());
        if (time_column->size() != r)
            return std::unexpected(row_count_mismatch(reports_table::time, r, time_column->size()));
        time = std::move(*time_column);
    }
    const auto gps_at = [&](std::size_t i) { return *gps ? (**gps)[i] : static_cast<std::uint64_t>((*time)[i]); };
    const auto sys_at = [&](std::size_t i) { return sys ? (*sys)[i] : kAbsentTimeUs; };

    // The satellites, a few columns at a time: they are read, put into the
    // lists and let go before the next are read. What a column says wrong
    // is kept until every column has been read, and reported in the order
    // of the checks: a column that cannot be read, then the first row count
    // that differs, then the first bad row (its code before its index),
    // then the first bad report.
    auto tracked = open_required_group(root, sats_table::kGroup);
    if (!tracked) return std::unexpected(tracked.error());
    auto sat_report_idx = read_required(*tracked, sats_table::sat_report_idx);
    if (!sat_report_idx) return std::unexpected(sat_report_idx.error());
    if (auto ok = charge_records(*tracked, SatelliteLists::table_bytes(r, points.size())); !ok) return std::unexpected(ok.error());
    SatelliteLists lists(std::move(*sat_report_idx), r);
    const std::size_t s = lists.rows();
    const u128 kept =
        lists.choose(*nav_point_idx, points, [&](std::size_t i) { return timestamps_from_bits(gps_at(i), sys_at(i)); });
    if (auto ok = charge_records(*tracked, kept); !ok) return std::unexpected(ok.error());

    std::optional<std::pair<const schema::Dataset*, std::size_t>> wrong_count;
    const auto counted = [&](const schema::Dataset& dataset, std::size_t count) {
        if (count != s && !wrong_count) wrong_count.emplace(&dataset, count);
        return !wrong_count;
    };
    std::optional<std::size_t> bad_code_row;
    std::uint8_t bad_code = 0;
    {
        // The three small columns make every satellite in one pass.
        auto constellation = read_required(*tracked, sats_table::constellation);
        if (!constellation) return std::unexpected(constellation.error());
        auto prn = read_required(*tracked, sats_table::prn);
        if (!prn) return std::unexpected(prn.error());
        auto in_fix = read_required(*tracked, sats_table::in_fix);
        if (!in_fix) return std::unexpected(in_fix.error());
        const bool whole = counted(sats_table::constellation, constellation->size()) &&
                           counted(sats_table::prn, prn->size()) && counted(sats_table::in_fix, in_fix->size());
        if (whole) {
            const std::uint8_t* code = constellation->data();
            for (std::size_t j = 0; j < s; ++j) {
                if (code[j] >= kConstellationCount) {
                    bad_code_row = j;
                    bad_code = code[j];
                    break;
                }
            }
            const std::uint32_t* number = prn->data();
            const std::uint8_t* used = in_fix->data();
            // Codes are the members' values; a row with a bad one fails
            // before the lists are looked at.
            lists.fill([&](std::size_t j) {
                return Satellite(static_cast<Constellation>(code[j] < kConstellationCount ? code[j] : 0), number[j],
                                 used[j] != 0);
            });
        }
    }
    {
        auto elevation = read_required(*tracked, sats_table::elevation);
        if (!elevation) return std::unexpected(elevation.error());
        auto azimuth = read_required(*tracked, sats_table::azimuth);
        if (!azimuth) return std::unexpected(azimuth.error());
        if (counted(sats_table::elevation, elevation->size()) && counted(sats_table::azimuth, azimuth->size())) {
            const float* up = elevation->data();
            const float* round = azimuth->data();
            lists.update([&](Satellite& sat, std::size_t j) {
                sat.set_elevation(unless_nan(up[j]));
                sat.set_azimuth(unless_nan(round[j]));
            });
        }
    }
    {
        auto snr = read_required(*tracked, sats_table::snr);
        if (!snr) return std::unexpected(snr.error());
        if (counted(sats_table::snr, snr->size())) {
            const float* ratio = snr->data();
            lists.update([&](Satellite& sat, std::size_t j) { sat.set_snr(unless_nan(ratio[j])); });
        }
    }

    if (wrong_count) return std::unexpected(row_count_mismatch(*wrong_count->first, s, wrong_count->second));
    const auto bad_index_row = lists.first_bad_row();
    if (bad_code_row && (!bad_index_row || *bad_code_row <= *bad_index_row))
        return std::unexpected(
            sdk_error::UnknownConstellationCode{bad_code, schema::path_of(sats_table::constellation)});
    if (bad_index_row) {
        auto list = row_at_index(sats_table::sat_report_idx, *bad_index_row, lists.first_bad_value(), r);
        if (!list) return std::unexpected(list.error());
    }

    // The first report whose times do not convert, or whose nav point is
    // past the end, takes the checked path for its error.
    if (const auto bad = lists.first_bad_report()) {
        const std::size_t i = *bad;
        auto gps_time = optional_time_from_us(reports_table::gps_time_us, i, gps_at(i));
        if (!gps_time) return std::unexpected(gps_time.error());
        auto sys_time = optional_time_from_us(reports_table::sys_time_us, i, sys_at(i));
        if (!sys_time) return std::unexpected(sys_time.error());
        if (!Timestamps::from_options(*gps_time, *sys_time)) return std::unexpected(sdk_error::ReportWithoutTimestamp{i});
        auto point = row_at_index(reports_table::nav_point_idx, i, (*nav_point_idx)[i], points.size());
        if (!point) return std::unexpected(point.error());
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
