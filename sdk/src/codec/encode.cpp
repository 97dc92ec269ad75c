// The .kvd encoder: a NavFile laid out as root attributes, one group per
// table and one chunked, compressed dataset per column, every name, text,
// width, chunk shape and filter taken from the schema (codec/schema.hpp).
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
#include <type_traits>
#include <utility>

#include "codec/schema.hpp"
#include "column.hpp"
#include "hdf5/write.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/enums.hpp"
#include "korvalin/time.hpp"

namespace korvalin {

namespace {

namespace sc = codec::schema;

// The absent values of the optional float columns.
const double kAbsentF64 = std::bit_cast<double>(sc::kAbsentF64Bits);
// bit_cast keeps the exact bit patterns named by the schema, so absent heading, speed, eph_m,
// elevation, azimuth and SNR values are written bit for bit as the schema defines them.
const float kAbsentF32 = std::bit_cast<float>(sc::kAbsentF32Bits);

// The layout of a dataset of `rows` rows, each `width` elements wide (0:
// one element per row), as the format lays out its storage kind.
h5::Layout layout_of(const sc::Dataset& dataset, std::size_t rows, std::uint64_t width) {
    // The data shape and the chunk shape both come from schema rules. The chunk shape depends only
    // on the storage kind and the width, not on the row count.
    const sc::Shape shape = sc::data_shape(rows, width);
    const sc::Shape chunk = sc::chunk_shape(dataset.storage, width);
    h5::Layout layout;
    layout.rank = shape.rank;
    layout.dims = {shape.dims[0], shape.dims[1]};
    // When the chunk has rank 1, its second entry is set to 1, so both chunk entries are always
    // filled.
    layout.chunk = {chunk.dims[0], chunk.rank == 2 ? chunk.dims[1] : 1};
    layout.shuffle = sc::shuffled(dataset.storage);
    layout.deflate_level = sc::kDeflateLevel;
    // Whether the dataset can grow is decided from the row count and the rows per chunk by the
    // schema's rule.
    layout.extensible = sc::extensible(rows, chunk.dims[0]);
    return layout;
}

// Writes the dataset `column` of `rows` rows from `data`, with its
// attributes. A text field's rows are its width wide; a channel's values
// are `components` wide.
template <class T>
void write(h5::GroupWriter& group, const sc::Column<T>& column, std::size_t rows,
           std::type_identity_t<std::span<const T>> data, std::uint64_t components = 0) {
    // The column's schema attributes are written as text attributes, in schema order.
    std::vector<h5::TextAttribute> attributes;
    attributes.reserve(column.attributes.size());
    for (const sc::Attribute& attribute : column.attributes)
        attributes.push_back({attribute.name, sc::text_of(attribute)});
    // Text columns take their row width from the schema. Other columns take `components`, which is
    // 0 for plain columns and the component count for a channel's values. A channel with 3
    // components therefore gets rows 3 wide.
    const std::uint64_t width = column.storage == sc::Storage::Text ? column.width : components;
    group.write_dataset(column.name, data, layout_of(column, rows, width), attributes);
}

// Appends one fixed-width field row to `column`.
std::expected<void, FieldError> append_fixed_str(std::vector<std::uint8_t>& column,
                                                 std::optional<std::string_view> text, std::size_t width) {
    std::optional<std::string> owned;
    // The view is copied into an owned string because check_field_text is handed an optional
    // std::string.
    if (text) owned.emplace(*text);
    auto checked = check_field_text(std::move(owned), width);
    // On failure the column has not been resized, so no partial row is left behind.
    if (!checked) return std::unexpected(std::move(checked.error()));
    const std::size_t start = column.size();
    // The row is zero-filled first, so the bytes after the text, or the whole row when the text is
    // absent, stay NUL. With width 8, "abc" becomes 'a','b','c' and five zero bytes.
    column.resize(start + width, 0);
    if (const auto& value = *checked) {
        // The rule leaves at least one NUL; never write past the row.
        const std::size_t len = std::min(value->size(), width - 1);
        std::copy_n(value->data(), len, column.begin() + static_cast<std::ptrdiff_t>(start));
    }
    return {};
}

// Builds the error that names the group and dataset of a field that cannot be written, with the
// field error inside.
SdkError unwritable(std::string_view group, std::string_view dataset, FieldError error) {
    return sdk_error::UnwritableField{std::string(group), std::string(dataset), std::move(error)};
}

SdkError unwritable(const sc::Dataset& dataset, FieldError error) {
    return unwritable(dataset.group, dataset.name, std::move(error));
}

// The row is the index within the table being written. For satellite reports that is the report
// index, not the nav point index.
SdkError reserved(const sc::Dataset& dataset, std::size_t row) {
    return sdk_error::TimestampReserved{std::string(dataset.group), std::string(dataset.name), row};
}

// The first row of an unsigned time column whose count is the reserved one.
struct FirstReserved {
    std::optional<std::size_t> row;
    // Only the first noted row is kept, so the error names the earliest reserved time in the
    // column.
    void note(std::size_t i) noexcept {
        if (!row) row = i;
    }
};

}  // namespace

// The embedded-NUL search runs only for texts of at least kHeapTextBytes bytes, and a NUL is
// reported before excess length. Length is counted in bytes: a 300-byte text with longest 255
// gives TooLong{text, 300, 255}.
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
    // The group named in errors is the channels group, a slash, then the channel name.
    const std::string group = std::string(sc::channels::kGroup) + "/" + channel.name;
    if (channel.unit)
        if (auto ok = check_attribute_text(group, sc::channels::kUnit, channel.unit->label(), limits.longest_text);
            !ok)
            return ok;
    if (channel.description)
        if (auto ok =
                check_attribute_text(group, sc::channels::kDescription, *channel.description, limits.longest_text);
            !ok)
            return ok;
    // Component labels are checked only for length, and the first one too long is reported.
    for (const std::string& label : channel.components)
        if (label.size() > limits.longest_text)
            return std::unexpected(unwritable(group, sc::channels::kComponents,
                                              FieldError::TooLong{label, label.size(), limits.longest_text}));
    // A chunk of `value` holds whole rows, at least one: a row of one value
    // per component must fit in a chunk.
    const u128 row = static_cast<u128>(channel.components.size()) * sizeof(double);
    if (row > limits.largest_chunk) {
        const std::uint64_t widest = limits.largest_chunk / sizeof(double) * sizeof(double);
        return std::unexpected(unwritable(group, sc::channels::value.name,
                                          FieldError::RowSizeMismatch{static_cast<std::size_t>(row),
                                                                      static_cast<std::size_t>(widest)}));
    }
    return {};
}

namespace {

// Every text is checked before the first attribute is added, so a failing check returns without
// adding any root attribute.
std::expected<void, SdkError> write_root_attributes(const Meta& meta, h5::FileWriter& out) {
    namespace root = sc::root;
    const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
        {root::kSdkVersion, &meta.sdk_version}, {root::kSdkGitCommit, &meta.sdk_git_commit},
        {root::kMetaTitle, &meta.title},        {root::kMetaDevice, &meta.device},
        {root::kMetaNotes, &meta.notes},        {root::kMetaIdentity, &meta.identity},
    };
    for (const auto& [name, text] : texts)
        if (*text)
            if (auto ok = check_attribute_text(root::kGroup, name, **text); !ok) return ok;
    if (meta.travel_mode)
        if (auto ok = check_attribute_text(root::kGroup, root::kMetaTravelMode, meta.travel_mode->name()); !ok)
            return ok;
    // The version attribute is added in every successful call, ahead of the others. The commit
    // time is not length-checked here; it is written as format_rfc3339 produces it.
    out.add_text_attribute(sc::kVersionAttribute, sc::kFormatVersion);
    if (meta.sdk_version) out.add_text_attribute(root::kSdkVersion, *meta.sdk_version);
    if (meta.sdk_git_commit) out.add_text_attribute(root::kSdkGitCommit, *meta.sdk_git_commit);
    if (meta.sdk_commit_time) out.add_text_attribute(root::kSdkCommitTime, format_rfc3339(*meta.sdk_commit_time));
    if (meta.title) out.add_text_attribute(root::kMetaTitle, *meta.title);
    if (meta.device) out.add_text_attribute(root::kMetaDevice, *meta.device);
    if (meta.notes) out.add_text_attribute(root::kMetaNotes, *meta.notes);
    if (meta.identity) out.add_text_attribute(root::kMetaIdentity, *meta.identity);
    if (meta.travel_mode) out.add_text_attribute(root::kMetaTravelMode, meta.travel_mode->name());
    return {};
}

std::expected<void, SdkError> write_nav_points(const std::vector<NavPoint>& points, h5::FileWriter& out) {
    namespace table = sc::nav_points;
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
        // The time column is filled from primary_time in every row, with no reserved-value check.
        time[i] = to_unix_us(p.timestamps.primary_time());
        const auto gps_bits = optional_time_to_us(p.timestamps.gps_time());
        // An empty result only marks the row; the loop goes on filling every column, and the error
        // is returned after the loop.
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
        // Absent heading, speed and eph_m are written as the kAbsentF64 bit pattern.
        heading[i] = p.heading().value_or(kAbsentF64);
        speed[i] = p.speed_mps().value_or(kAbsentF64);
        eph[i] = p.eph_m().value_or(kAbsentF64);
    }
    if (gps_reserved.row) return std::unexpected(reserved(table::gps_time_us, *gps_reserved.row));
    if (sys_reserved.row) return std::unexpected(reserved(table::sys_time_us, *sys_reserved.row));

    // The group is created only after all checks pass, so a failing nav-points table adds nothing
    // to the writer.
    h5::GroupWriter g = out.create_group(table::kGroup);
    write(g, table::time, n, time);
    write(g, table::gps_time_us, n, gps);
    write(g, table::sys_time_us, n, sys);
    write(g, table::lat, n, lat);
    write(g, table::lon, n, lon);
    write(g, table::heading, n, heading);
    write(g, table::speed_mps, n, speed);
    write(g, table::eph_m, n, eph);
    return {};
}

std::expected<void, SdkError> write_sat_reports(const std::vector<NavPoint>& points, h5::FileWriter& out) {
    namespace reports_table = sc::sat_reports;
    namespace sats_table = sc::tracked_sats;
    // A first pass counts reports and satellites, so every column is sized exactly before it is
    // filled.
    std::size_t reports = 0;
    std::size_t satellites = 0;
    for (const NavPoint& p : points) {
        if (!p.satellites) continue;
        ++reports;
        satellites += p.satellites->tracked.size();
    }
    // Without any satellite report, neither the report group nor the tracked-satellite group is
    // created.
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
        // The reports table stores the index of its nav point, and each satellite stores its
        // report's row. With reports on points 1 and 3 holding 2 and 1 satellites, nav_point_idx
        // is [1, 3] and sat_report_idx is [0, 0, 1].
        nav_point_idx[j] = i;
        const auto gps = optional_time_to_us(report->timestamps.gps_time());
        // The error row is the report index j. In the example above, a fault in the report of
        // point 3 is reported as row 1.
        if (!gps) return std::unexpected(reserved(reports_table::gps_time_us, j));
        report_gps[j] = *gps;
        const auto sys = optional_time_to_us(report->timestamps.sys_time());
        if (!sys) return std::unexpected(reserved(reports_table::sys_time_us, j));
        report_sys[j] = *sys;
        for (const Satellite& sat : report->tracked) {
            sat_report_idx[s] = j;
            constellation[s] = constellation_code(sat.constellation);
            prn[s] = sat.prn;
            in_fix[s] = sat.in_fix ? 1 : 0;
            // Absent elevation, azimuth and SNR are written as the kAbsentF32 bit pattern.
            elevation[s] = sat.elevation().value_or(kAbsentF32);
            azimuth[s] = sat.azimuth().value_or(kAbsentF32);
            snr[s] = sat.snr().value_or(kAbsentF32);
            ++s;
        }
        ++j;
    }

    {
        // Each GroupWriter lives only in its block, so the reports group's writer is out of scope
        // before the tracked-satellite group is created.
        h5::GroupWriter g = out.create_group(reports_table::kGroup);
        write(g, reports_table::nav_point_idx, reports, nav_point_idx);
        write(g, reports_table::gps_time_us, reports, report_gps);
        write(g, reports_table::sys_time_us, reports, report_sys);
    }
    {
        h5::GroupWriter g = out.create_group(sats_table::kGroup);
        write(g, sats_table::sat_report_idx, satellites, sat_report_idx);
        write(g, sats_table::constellation, satellites, constellation);
        write(g, sats_table::prn, satellites, prn);
        write(g, sats_table::in_fix, satellites, in_fix);
        write(g, sats_table::elevation, satellites, elevation);
        write(g, sats_table::azimuth, satellites, azimuth);
        write(g, sats_table::snr, satellites, snr);
    }
    return {};
}

std::expected<void, SdkError> write_markers(const std::vector<Marker>& markers, h5::FileWriter& out) {
    namespace table = sc::markers;
    // With no markers, the markers group is not created.
    if (markers.empty()) return {};
    const std::size_t n = markers.size();
    std::vector<std::int64_t> time;
    std::vector<double> lat, lon;
    std::vector<std::uint8_t> icon, label;
    time.reserve(n);
    lat.reserve(n);
    lon.reserve(n);
    icon.reserve(n);
    // Text columns grow by exactly width bytes per row, so n rows need n × width bytes.
    label.reserve(n * table::label.width);
    for (const Marker& m : markers) {
        time.push_back(to_unix_us(m.annotation.time));
        lat.push_back(m.lat);
        lon.push_back(m.lon);
        icon.push_back(m.annotation.icon.code());
        std::optional<std::string_view> text;
        if (m.annotation.label) text = *m.annotation.label;
        // The first label that cannot be written stops the whole encode. The columns built so far
        // are discarded, since no group exists yet.
        if (auto r = append_fixed_str(label, text, table::label.width); !r) {
            return std::unexpected(unwritable(table::label, std::move(r.error())));
        }
    }
    h5::GroupWriter g = out.create_group(table::kGroup);
    write(g, table::time, n, time);
    write(g, table::lat, n, lat);
    write(g, table::lon, n, lon);
    write(g, table::icon, n, icon);
    write(g, table::label, n, label);
    return {};
}

std::expected<void, SdkError> write_event_markers(const std::vector<EventMarkerPoint>& markers,
                                                  h5::FileWriter& out) {
    namespace table = sc::event_markers;
    if (markers.empty()) return {};
    const std::size_t n = markers.size();
    std::vector<std::uint64_t> sys_time;
    std::vector<double> lat, lon;
    std::vector<std::uint8_t> path, annotation;
    sys_time.reserve(n);
    lat.reserve(n);
    lon.reserve(n);
    path.reserve(n * table::variant_path.width);
    annotation.reserve(n * table::annotation.width);
    for (std::size_t i = 0; i < n; ++i) {
        const EventMarkerPoint& m = markers[i];
        const auto bits = optional_time_to_us(m.sys_time);
        // A host time that maps to the reserved value fails at once with the marker's index. Rows
        // after it are not examined.
        if (!bits) return std::unexpected(reserved(table::sys_time_us, i));
        sys_time.push_back(*bits);
        lat.push_back(m.lat);
        lon.push_back(m.lon);
        if (auto r = append_fixed_str(path, m.variant_path, table::variant_path.width); !r) {
            return std::unexpected(unwritable(table::variant_path, std::move(r.error())));
        }
        std::optional<std::string_view> text;
        if (m.annotation) text = *m.annotation;
        if (auto r = append_fixed_str(annotation, text, table::annotation.width); !r) {
            return std::unexpected(unwritable(table::annotation, std::move(r.error())));
        }
    }
    h5::GroupWriter g = out.create_group(table::kGroup);
    write(g, table::sys_time_us, n, sys_time);
    write(g, table::lat, n, lat);
    write(g, table::lon, n, lon);
    write(g, table::variant_path, n, path);
    write(g, table::annotation, n, annotation);
    return {};
}

std::expected<void, SdkError> write_styles(const std::vector<EventMarkerStyle>& styles, h5::FileWriter& out) {
    namespace table = sc::event_marker_styles;
    if (styles.empty()) return {};
    const std::size_t n = styles.size();
    std::vector<std::uint8_t> path, icon_name, color;
    path.reserve(n * table::variant_path.width);
    icon_name.reserve(n * table::icon_name.width);
    color.reserve(n * table::color_hex.width);
    for (const EventMarkerStyle& s : styles) {
        if (auto r = append_fixed_str(path, s.variant_path, table::variant_path.width); !r) {
            return std::unexpected(unwritable(table::variant_path, std::move(r.error())));
        }
        std::optional<std::string_view> icon;
        // A none icon or colour is passed as an absent text, which yields an all-NUL row.
        if (!s.icon.is_none()) icon = s.icon.name();
        if (auto r = append_fixed_str(icon_name, icon, table::icon_name.width); !r) {
            return std::unexpected(unwritable(table::icon_name, std::move(r.error())));
        }
        std::optional<std::string_view> colour;
        if (!s.color.is_none()) colour = s.color.text;
        if (auto r = append_fixed_str(color, colour, table::color_hex.width); !r) {
            return std::unexpected(unwritable(table::color_hex, std::move(r.error())));
        }
    }
    h5::GroupWriter g = out.create_group(table::kGroup);
    write(g, table::variant_path, n, path);
    write(g, table::icon_name, n, icon_name);
    write(g, table::color_hex, n, color);
    return {};
}

}  // namespace

// Encodes a single fixed-width field by the same rules as the table writers. On success the result
// is exactly width bytes.
std::expected<std::vector<std::uint8_t>, FieldError> encode_fixed_str(std::optional<std::string_view> text,
                                                                       std::size_t width) {
    std::vector<std::uint8_t> row;
    row.reserve(width);
    if (auto r = append_fixed_str(row, text, width); !r) return std::unexpected(std::move(r.error()));
    return row;
}

std::expected<void, SdkError> write_channels(const std::vector<Channel>& channels, h5::FileWriter& file) {
    namespace table = codec::schema::channels;
    if (channels.empty()) return {};
    // Every channel is checked before the channels group is created, so a fault in any channel
    // leaves no channels group at all.
    for (const Channel& channel : channels)
        if (auto ok = check_channel(channel); !ok) return ok;
    h5::GroupWriter parent = file.create_group(table::kGroup);
    for (const Channel& channel : channels) {
        // Each channel becomes its own subgroup named after the channel. The subgroup is created
        // with the string_list_bytes size of the channel's components.
        h5::GroupWriter g = parent.create_group(channel.name, h5::string_list_bytes(channel.components));
        if (channel.unit) g.add_text_attribute(table::kUnit, channel.unit->label());
        if (channel.period_deg) g.add_float_attribute(table::kPeriodDeg, *channel.period_deg);
        if (channel.description) g.add_text_attribute(table::kDescription, *channel.description);
        // The components attribute is written only when a channel has components. Without it,
        // `value` holds one element per row.
        if (!channel.components.empty()) g.add_string_list_attribute(table::kComponents, channel.components);

        const std::size_t n = channel.times.size();
        std::vector<std::int64_t> time;
        time.reserve(n);
        for (const UtcDateTime& t : channel.times) time.push_back(to_unix_us(t));
        write(g, table::time, n, time);
        // The value rows are as wide as the component count. For example, 10 times with 3
        // components give a 10-by-3 dataset.
        write(g, table::value, n, channel.values, channel.components.size());
    }
    return {};
}

// Tables are written in the same order the decoder reads them. The first error is returned and
// serialise is not reached, so a failed encode yields no bytes.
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
