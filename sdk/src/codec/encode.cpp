// The .kvd encoder: a NavFile laid out as root attributes, one group per
// table and one chunked, compressed dataset per column.
//
// Every column of a table is collected into one contiguous array in a
// single pass and handed to the library whole. The only checks are the
// ones the format needs (text fields that do not fit, the one time an
// unsigned time column cannot hold); they run table by table, column by
// column, so a file with several faults always reports the same one.
#include "codec/encode.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "column.hpp"
#include "hdf5/write.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/enums.hpp"
#include "korvalin/time.hpp"

namespace korvalin {

namespace {

constexpr std::string_view kFormatVersion = "2";

// Rows per chunk of a one-dimensional column; text and vector chunks hold
// about the same number of elements.
constexpr hsize_t kChunkElements = 8192;

// The absent values of the optional float columns: quiet NaNs with a fixed
// bit pattern, so that absent values always encode to the same bytes.
const double kAbsentF64 = std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
const float kAbsentF32 = std::bit_cast<float>(std::uint32_t{0x7FC00000});

// Dataset attribute texts, for human readers of the file.
constexpr std::string_view kUnits = "units";
constexpr std::string_view kEncoding = "encoding";
constexpr std::string_view kAbsentSentinel = "absent_sentinel";
constexpr std::string_view kNanMeans = "nan_means";

constexpr std::string_view kTimeUnits = "microseconds since 1970-01-01T00:00:00Z";
constexpr std::string_view kDegrees = "degrees";
constexpr std::string_view kMetresPerSecond = "m/s";
constexpr std::string_view kMetres = "metres";
constexpr std::string_view kDbHz = "dB-Hz";
constexpr std::string_view kAllBitsSet = "u64::MAX";
constexpr std::string_view kAbsent = "absent";
constexpr std::string_view kInFixEncoding = "0=not_in_fix,1=in_fix";
constexpr std::string_view kLabelEncoding = "UTF-8 null-padded to 256 bytes, max 255 content bytes";
constexpr std::string_view kAnnotationEncoding = "UTF-8 null-padded to 512 bytes, empty = no annotation";
constexpr std::string_view kIconNameEncoding = "lowercase MarkerIcon variant name, null-padded";
constexpr std::string_view kColorEncoding = "#RRGGBB null-padded to 8 bytes";

h5::Layout numeric_layout(std::size_t rows) {
    return {1, {rows, 0}, {kChunkElements, 1}, h5::Filters::ShuffleDeflate};
}

// Small codes compress well as they are; shuffling one-byte elements would
// change nothing.
h5::Layout code_layout(std::size_t rows) { return {1, {rows, 0}, {kChunkElements, 1}, h5::Filters::Deflate}; }

h5::Layout text_layout(std::size_t rows, std::size_t width) {
    return {2, {rows, width}, {kChunkElements / width, width}, h5::Filters::Deflate};
}

h5::Layout vector_layout(std::size_t rows, std::size_t components) {
    return {2,
            {rows, components},
            {std::max<hsize_t>(1, kChunkElements / components), components},
            h5::Filters::ShuffleDeflate};
}

template <class T>
std::span<const T> all(const std::vector<T>& column) {
    return {column.data(), column.size()};
}

std::string constellation_encoding() {
    std::string text;
    for (std::size_t code = 0; code < kConstellationCount; ++code) {
        const auto constellation = constellation_from_code(static_cast<std::uint8_t>(code));
        if (!constellation) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(code);
        text += '=';
        text += constellation_display(*constellation);
    }
    return text;
}

std::string marker_icon_encoding() {
    std::string text;
    for (std::size_t code = 0; code < kMarkerIconCount; ++code) {
        const auto icon = marker_icon_from_code(static_cast<std::uint8_t>(code));
        if (!icon) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(code);
        text += '=';
        text += marker_icon_name(*icon);
    }
    return text;
}

// Appends one fixed-width field row to `column`.
std::expected<void, FieldError> append_fixed_str(std::vector<std::uint8_t>& column,
                                                 std::optional<std::string_view> text, std::size_t width) {
    std::optional<std::string> owned;
    if (text) owned.emplace(*text);
    auto checked = check_field_text(std::move(owned), width);
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::size_t start = column.size();
    column.resize(start + width, 0);
    if (const auto& value = *checked) {
        // The rule leaves at least one NUL; never write past the row.
        const std::size_t len = std::min(value->size(), width - 1);
        std::copy_n(value->data(), len, column.begin() + static_cast<std::ptrdiff_t>(start));
    }
    return {};
}

SdkError unwritable(std::string_view group, std::string_view dataset, FieldError error) {
    return sdk_error::UnwritableField{std::string(group), std::string(dataset), std::move(error)};
}

SdkError reserved(std::string_view group, std::string_view dataset, std::size_t row) {
    return sdk_error::TimestampReserved{std::string(group), std::string(dataset), row};
}

// The first row of an unsigned time column whose count is the reserved one.
struct FirstReserved {
    std::optional<std::size_t> row;
    void note(std::size_t i) noexcept {
        if (!row) row = i;
    }
};

}  // namespace

std::expected<void, SdkError> check_attribute_text(std::string_view group, std::string_view field,
                                                   std::string_view text, std::uint64_t longest) {
    if (text.size() >= h5::kHeapTextBytes) {
        const std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos)
            return std::unexpected(unwritable(group, field, FieldError::HasNul{std::string(text), nul}));
    }
    if (text.size() > longest)
        return std::unexpected(unwritable(group, field, FieldError::TooLong{std::string(text), text.size(), longest}));
    return {};
}

std::expected<void, SdkError> check_channel(const Channel& channel, const ChannelLimits& limits) {
    const std::string group = "channels/" + channel.name;
    if (channel.unit)
        if (auto ok = check_attribute_text(group, "unit", channel.unit->label(), limits.longest_text); !ok) return ok;
    if (channel.description)
        if (auto ok = check_attribute_text(group, "description", *channel.description, limits.longest_text); !ok)
            return ok;
    for (const std::string& label : channel.components)
        if (label.size() > limits.longest_text)
            return std::unexpected(
                unwritable(group, "components", FieldError::TooLong{label, label.size(), limits.longest_text}));
    // A chunk of `value` holds whole rows, at least one: a row of one value
    // per component must fit in a chunk.
    const u128 row = static_cast<u128>(channel.components.size()) * sizeof(double);
    if (row > limits.largest_chunk) {
        const std::uint64_t widest = limits.largest_chunk / sizeof(double) * sizeof(double);
        return std::unexpected(unwritable(
            group, "value", FieldError::RowSizeMismatch{static_cast<std::size_t>(row), static_cast<std::size_t>(widest)}));
    }
    return {};
}

namespace {

std::expected<void, SdkError> write_root_attributes(const Meta& meta, h5::FileWriter& out) {
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {"sdk_version", &meta.sdk_version}, {"sdk_git_commit", &meta.sdk_git_commit}, {"meta_title", &meta.title},
        {"meta_device", &meta.device},      {"meta_notes", &meta.notes},              {"meta_identity", &meta.identity},
    };
    for (const auto& [name, text] : texts)
        if (*text)
            if (auto ok = check_attribute_text("", name, **text); !ok) return ok;
    if (meta.travel_mode)
        if (auto ok = check_attribute_text("", "meta_travel_mode", meta.travel_mode->name()); !ok) return ok;
    out.add_text_attribute("korvalin_version", kFormatVersion);
    if (meta.sdk_version) out.add_text_attribute("sdk_version", *meta.sdk_version);
    if (meta.sdk_git_commit) out.add_text_attribute("sdk_git_commit", *meta.sdk_git_commit);
    if (meta.sdk_commit_time) out.add_text_attribute("sdk_commit_time", format_rfc3339(*meta.sdk_commit_time));
    if (meta.title) out.add_text_attribute("meta_title", *meta.title);
    if (meta.device) out.add_text_attribute("meta_device", *meta.device);
    if (meta.notes) out.add_text_attribute("meta_notes", *meta.notes);
    if (meta.identity) out.add_text_attribute("meta_identity", *meta.identity);
    if (meta.travel_mode) out.add_text_attribute("meta_travel_mode", meta.travel_mode->name());
    return {};
}

std::expected<void, SdkError> write_nav_points(const std::vector<NavPoint>& points, h5::FileWriter& out) {
    constexpr std::string_view group = "nav_points";
    const std::size_t n = points.size();

    // One pass fills every column. The whole receiver-time column is
    // checked before the host-time column, so a reserved receiver time at
    // any row is reported before a reserved host time at an earlier row.
    Column<std::int64_t> time(n);
    Column<std::uint64_t> gps(n), sys(n);
    Column<double> lat(n), lon(n), heading(n), speed(n), eph(n);
    FirstReserved gps_reserved, sys_reserved;
    for (std::size_t i = 0; i < n; ++i) {
        const NavFix& p = points[i].fix;
        time[i] = to_unix_us(p.timestamps.primary_time());
        const auto gps_bits = optional_time_to_us(p.timestamps.gps_time());
        if (gps_bits) {
            gps[i] = *gps_bits;
        } else {
            gps_reserved.note(i);
        }
        const auto sys_bits = optional_time_to_us(p.timestamps.sys_time());
        if (sys_bits) {
            sys[i] = *sys_bits;
        } else {
            sys_reserved.note(i);
        }
        lat[i] = p.lat;
        lon[i] = p.lon;
        heading[i] = p.heading().value_or(kAbsentF64);
        speed[i] = p.speed_mps().value_or(kAbsentF64);
        eph[i] = p.eph_m().value_or(kAbsentF64);
    }
    if (gps_reserved.row) return std::unexpected(reserved(group, "gps_time_us", *gps_reserved.row));
    if (sys_reserved.row) return std::unexpected(reserved(group, "sys_time_us", *sys_reserved.row));

    const h5::Layout layout = numeric_layout(n);
    h5::GroupWriter g = out.create_group(group);
    g.write_dataset("time", time, layout, {{kUnits, kTimeUnits}});
    g.write_dataset("gps_time_us", gps, layout, {{kUnits, kTimeUnits}, {kAbsentSentinel, kAllBitsSet}});
    g.write_dataset("sys_time_us", sys, layout, {{kUnits, kTimeUnits}, {kAbsentSentinel, kAllBitsSet}});
    g.write_dataset("lat", lat, layout, {{kUnits, kDegrees}});
    g.write_dataset("lon", lon, layout, {{kUnits, kDegrees}});
    g.write_dataset("heading", heading, layout, {{kUnits, kDegrees}, {kNanMeans, kAbsent}});
    g.write_dataset("speed_mps", speed, layout, {{kUnits, kMetresPerSecond}, {kNanMeans, kAbsent}});
    g.write_dataset("eph_m", eph, layout, {{kUnits, kMetres}, {kNanMeans, kAbsent}});
    return {};
}

std::expected<void, SdkError> write_sat_reports(const std::vector<NavPoint>& points, h5::FileWriter& out) {
    std::size_t reports = 0;
    std::size_t satellites = 0;
    for (const NavPoint& p : points) {
        if (!p.satellites) continue;
        ++reports;
        satellites += p.satellites->tracked.size();
    }
    if (reports == 0) return {};

    Column<std::uint64_t> nav_point_idx(reports), report_gps(reports), report_sys(reports);
    Column<std::uint64_t> sat_report_idx(satellites);
    Column<std::uint8_t> constellation(satellites), in_fix(satellites);
    Column<std::uint32_t> prn(satellites);
    Column<float> elevation(satellites), azimuth(satellites), snr(satellites);

    // Report by report: a report's receiver time is checked before its host
    // time, and both before the next report's.
    std::size_t j = 0;
    std::size_t s = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& report = points[i].satellites;
        if (!report) continue;
        nav_point_idx[j] = i;
        const auto gps = optional_time_to_us(report->timestamps.gps_time());
        if (!gps) return std::unexpected(reserved("sat_reports", "gps_time_us", j));
        report_gps[j] = *gps;
        const auto sys = optional_time_to_us(report->timestamps.sys_time());
        if (!sys) return std::unexpected(reserved("sat_reports", "sys_time_us", j));
        report_sys[j] = *sys;
        for (const Satellite& sat : report->tracked) {
            sat_report_idx[s] = j;
            constellation[s] = constellation_code(sat.constellation);
            prn[s] = sat.prn;
            in_fix[s] = sat.in_fix ? 1 : 0;
            elevation[s] = sat.elevation().value_or(kAbsentF32);
            azimuth[s] = sat.azimuth().value_or(kAbsentF32);
            snr[s] = sat.snr().value_or(kAbsentF32);
            ++s;
        }
        ++j;
    }

    {
        const h5::Layout layout = numeric_layout(reports);
        h5::GroupWriter g = out.create_group("sat_reports");
        g.write_dataset("nav_point_idx", nav_point_idx, layout);
        g.write_dataset("gps_time_us", report_gps, layout,
                        {{kUnits, kTimeUnits}, {kAbsentSentinel, kAllBitsSet}});
        g.write_dataset("sys_time_us", report_sys, layout,
                        {{kUnits, kTimeUnits}, {kAbsentSentinel, kAllBitsSet}});
    }
    {
        const std::string constellation_text = constellation_encoding();
        const h5::Layout layout = numeric_layout(satellites);
        const h5::Layout codes = code_layout(satellites);
        h5::GroupWriter g = out.create_group("tracked_sats");
        g.write_dataset("sat_report_idx", sat_report_idx, layout);
        g.write_dataset("constellation", constellation, codes, {{kEncoding, constellation_text}});
        g.write_dataset("prn", prn, layout);
        g.write_dataset("in_fix", in_fix, codes, {{kEncoding, kInFixEncoding}});
        g.write_dataset("elevation", elevation, layout, {{kUnits, kDegrees}, {kNanMeans, kAbsent}});
        g.write_dataset("azimuth", azimuth, layout, {{kUnits, kDegrees}, {kNanMeans, kAbsent}});
        g.write_dataset("snr", snr, layout, {{kUnits, kDbHz}, {kNanMeans, kAbsent}});
    }
    return {};
}

std::expected<void, SdkError> write_markers(const std::vector<Marker>& markers, h5::FileWriter& out) {
    if (markers.empty()) return {};
    const std::size_t n = markers.size();
    std::vector<std::int64_t> time;
    std::vector<double> lat, lon;
    std::vector<std::uint8_t> icon, label;
    time.reserve(n);
    lat.reserve(n);
    lon.reserve(n);
    icon.reserve(n);
    label.reserve(n * kLabelWidth);
    for (const Marker& m : markers) {
        time.push_back(to_unix_us(m.annotation.time));
        lat.push_back(m.lat);
        lon.push_back(m.lon);
        icon.push_back(m.annotation.icon.code());
        std::optional<std::string_view> text;
        if (m.annotation.label) text = *m.annotation.label;
        if (auto r = append_fixed_str(label, text, kLabelWidth); !r) {
            return std::unexpected(unwritable("markers", "label", std::move(r.error())));
        }
    }
    const std::string icon_text = marker_icon_encoding();
    const h5::Layout layout = numeric_layout(n);
    h5::GroupWriter g = out.create_group("markers");
    g.write_dataset("time", all(time), layout, {{kUnits, kTimeUnits}});
    g.write_dataset("lat", all(lat), layout, {{kUnits, kDegrees}});
    g.write_dataset("lon", all(lon), layout, {{kUnits, kDegrees}});
    g.write_dataset("icon", all(icon), code_layout(n), {{kEncoding, icon_text}});
    g.write_dataset("label", all(label), text_layout(n, kLabelWidth), {{kEncoding, kLabelEncoding}});
    return {};
}

std::expected<void, SdkError> write_event_markers(const std::vector<EventMarkerPoint>& markers,
                                                  h5::FileWriter& out) {
    if (markers.empty()) return {};
    constexpr std::string_view group = "event_markers";
    const std::size_t n = markers.size();
    std::vector<std::uint64_t> sys_time;
    std::vector<double> lat, lon;
    std::vector<std::uint8_t> path, annotation;
    sys_time.reserve(n);
    lat.reserve(n);
    lon.reserve(n);
    path.reserve(n * kVariantPathWidth);
    annotation.reserve(n * kAnnotationWidth);
    for (std::size_t i = 0; i < n; ++i) {
        const EventMarkerPoint& m = markers[i];
        const auto bits = optional_time_to_us(m.sys_time);
        if (!bits) return std::unexpected(reserved(group, "sys_time_us", i));
        sys_time.push_back(*bits);
        lat.push_back(m.lat);
        lon.push_back(m.lon);
        if (auto r = append_fixed_str(path, m.variant_path, kVariantPathWidth); !r) {
            return std::unexpected(unwritable(group, "variant_path", std::move(r.error())));
        }
        std::optional<std::string_view> text;
        if (m.annotation) text = *m.annotation;
        if (auto r = append_fixed_str(annotation, text, kAnnotationWidth); !r) {
            return std::unexpected(unwritable(group, "annotation", std::move(r.error())));
        }
    }
    const h5::Layout layout = numeric_layout(n);
    h5::GroupWriter g = out.create_group(group);
    g.write_dataset("sys_time_us", all(sys_time), layout, {{kUnits, kTimeUnits}, {kAbsentSentinel, kAllBitsSet}});
    g.write_dataset("lat", all(lat), layout, {{kUnits, kDegrees}});
    g.write_dataset("lon", all(lon), layout, {{kUnits, kDegrees}});
    g.write_dataset("variant_path", all(path), text_layout(n, kVariantPathWidth), {{kEncoding, kLabelEncoding}});
    g.write_dataset("annotation", all(annotation), text_layout(n, kAnnotationWidth),
                    {{kEncoding, kAnnotationEncoding}});
    return {};
}

std::expected<void, SdkError> write_styles(const std::vector<EventMarkerStyle>& styles, h5::FileWriter& out) {
    if (styles.empty()) return {};
    constexpr std::string_view group = "event_marker_styles";
    const std::size_t n = styles.size();
    std::vector<std::uint8_t> path, icon_name, color;
    path.reserve(n * kVariantPathWidth);
    icon_name.reserve(n * kIconNameWidth);
    color.reserve(n * kColorWidth);
    for (const EventMarkerStyle& s : styles) {
        if (auto r = append_fixed_str(path, s.variant_path, kVariantPathWidth); !r) {
            return std::unexpected(unwritable(group, "variant_path", std::move(r.error())));
        }
        std::optional<std::string_view> icon;
        if (!s.icon.is_none()) icon = s.icon.name();
        if (auto r = append_fixed_str(icon_name, icon, kIconNameWidth); !r) {
            return std::unexpected(unwritable(group, "icon_name", std::move(r.error())));
        }
        std::optional<std::string_view> colour;
        if (!s.color.is_none()) colour = s.color.text;
        if (auto r = append_fixed_str(color, colour, kColorWidth); !r) {
            return std::unexpected(unwritable(group, "color_hex", std::move(r.error())));
        }
    }
    h5::GroupWriter g = out.create_group(group);
    g.write_dataset("variant_path", all(path), text_layout(n, kVariantPathWidth));
    g.write_dataset("icon_name", all(icon_name), text_layout(n, kIconNameWidth), {{kEncoding, kIconNameEncoding}});
    g.write_dataset("color_hex", all(color), text_layout(n, kColorWidth), {{kEncoding, kColorEncoding}});
    return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, FieldError> encode_fixed_str(std::optional<std::string_view> text,
                                                                       std::size_t width) {
    std::vector<std::uint8_t> row;
    row.reserve(width);
    if (auto r = append_fixed_str(row, text, width); !r) return std::unexpected(std::move(r.error()));
    return row;
}

std::expected<void, SdkError> write_channels(const std::vector<Channel>& channels, h5::FileWriter& file) {
    if (channels.empty()) return {};
    for (const Channel& channel : channels)
        if (auto ok = check_channel(channel); !ok) return ok;
    h5::GroupWriter parent = file.create_group("channels");
    for (const Channel& channel : channels) {
        h5::GroupWriter g = parent.create_group(channel.name, h5::string_list_bytes(channel.components));
        if (channel.unit) g.add_text_attribute("unit", channel.unit->label());
        if (channel.period_deg) g.add_float_attribute("period_deg", *channel.period_deg);
        if (channel.description) g.add_text_attribute("description", *channel.description);
        if (!channel.components.empty()) g.add_string_list_attribute("components", channel.components);

        const std::size_t n = channel.times.size();
        std::vector<std::int64_t> time;
        time.reserve(n);
        for (const UtcDateTime& t : channel.times) time.push_back(to_unix_us(t));
        g.write_dataset("time", all(time), numeric_layout(n), {{kUnits, kTimeUnits}});

        const std::size_t k = channel.components.size();
        const h5::Layout layout = k == 0 ? numeric_layout(n) : vector_layout(n, k);
        g.write_dataset("value", all(channel.values), layout);
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, SdkError> write_nav_file(const NavFile& file) {
    h5::FileWriter out;
    if (auto r = write_root_attributes(file.meta, out); !r) return std::unexpected(std::move(r.error()));
    if (auto r = write_nav_points(file.points, out); !r) return std::unexpected(std::move(r.error()));
    if (auto r = write_sat_reports(file.points, out); !r) return std::unexpected(std::move(r.error()));
    if (auto r = write_markers(file.markers, out); !r) return std::unexpected(std::move(r.error()));
    if (auto r = write_event_markers(file.event_markers, out); !r) return std::unexpected(std::move(r.error()));
    if (auto r = write_styles(file.event_marker_styles, out); !r) return std::unexpected(std::move(r.error()));
    if (auto r = write_channels(file.channels, out); !r) return std::unexpected(std::move(r.error()));
    return out.serialise();
}

}  // namespace korvalin
