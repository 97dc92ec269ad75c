// The .kvd format, spelled once: every group, dataset and attribute name,
// every attribute text, element type, text field width, chunk shape and
// filter of the file. The encoder writes from these entries and the
// decoder looks objects up by them, so a name or a width cannot differ
// between the two sides, and a column written with another element type
// than its entry's does not compile.
//
// A .kvd file is an HDF5 file: text attributes on the root group, one group
// per table with one dataset per column, and a `channels` group holding one
// subgroup per sensor channel. Each table below lists its datasets in the
// order the encoder writes them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "korvalin/records.hpp"

namespace korvalin::codec::schema {

// ---------------------------------------------------------------------------
// Version.

// The root attribute holding the decimal format version.
inline constexpr std::string_view kVersionAttribute = "korvalin_version";
// The version the encoder writes.
inline constexpr std::string_view kFormatVersion = "2";
// The versions the decoder reads, both by the same rules: version 1 files
// are told apart by the columns they lack.
inline constexpr std::uint32_t kOldestVersion = 1;
inline constexpr std::uint32_t kNewestVersion = 2;

// ---------------------------------------------------------------------------
// Element types and storage.

// The little-endian HDF5 predefined types of the datasets: H5T_STD_I64LE,
// H5T_STD_U64LE, H5T_STD_U32LE, H5T_STD_U8LE, H5T_IEEE_F64LE, H5T_IEEE_F32LE.
enum class Element : std::uint8_t { I64, U64, U32, U8, F64, F32 };

template <class T>
consteval Element element_of() {
    if constexpr (std::is_same_v<T, std::int64_t>) return Element::I64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return Element::U64;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return Element::U32;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return Element::U8;
    else if constexpr (std::is_same_v<T, double>) return Element::F64;
    else {
        static_assert(std::is_same_v<T, float>, "no dataset of the format has this element type");
        return Element::F32;
    }
}

// What a dataset holds decides its chunk shape and its filters.
enum class Storage : std::uint8_t {
    Numeric,       // a number per row
    Code,          // a one-byte code per row
    Text,          // a fixed-width text field: `width` bytes per row
    ChannelValue,  // a channel's values: one per row, or one per component
};

// Elements per chunk: a chunk of a one-dimensional column holds this many
// rows, and text and vector chunks hold about as many elements.
inline constexpr std::uint64_t kChunkElements = 8192;
// Every dataset is deflated at this level (HDF5 filter 1).
inline constexpr unsigned kDeflateLevel = 6;

// Whether the byte shuffle (HDF5 filter 2) runs before deflate. Codes and
// text bytes are one byte wide, where shuffling would change nothing.
constexpr bool shuffled(Storage storage) noexcept {
    return storage == Storage::Numeric || storage == Storage::ChannelValue;
}

// A dataspace or chunk shape of rank 1 ([rows]) or 2 ([rows, width]).
struct Shape {
    int rank = 1;
    std::array<std::uint64_t, 2> dims{0, 0};
    constexpr bool operator==(const Shape&) const = default;
};

// The shape of a dataset of `rows` rows, each `width` elements wide (a text
// field's bytes, a vector channel's components), or one element per row
// for a width of 0.
constexpr Shape data_shape(std::uint64_t rows, std::uint64_t width) noexcept {
    if (width == 0) return {1, {rows, 0}};
    return {2, {rows, width}};
}

// The chunk shape of a dataset, whatever its number of rows: a table
// shorter than one chunk, or empty, still declares the whole chunk.
constexpr Shape chunk_shape(Storage storage, std::uint64_t width) noexcept {
    if (width == 0 || storage == Storage::Numeric || storage == Storage::Code) return {1, {kChunkElements, 0}};
    // A chunk holds whole rows, at least one.
    return {2, {std::max<std::uint64_t>(1, kChunkElements / width), width}};
}

// Whether the first dimension is declared unlimited: the maximum dimensions
// equal the current ones, except where the HDF5 library would refuse the
// chunk as larger than a fixed dimension (fewer rows than a chunk holds,
// none included).
constexpr bool extensible(std::uint64_t rows, std::uint64_t chunk_rows) noexcept { return rows < chunk_rows; }

// ---------------------------------------------------------------------------
// Dataset attributes: texts for human readers of the file, which the
// decoder never looks at. Each is a scalar null-padded UTF-8 string.

inline constexpr std::string_view kUnits = "units";
inline constexpr std::string_view kEncoding = "encoding";
inline constexpr std::string_view kAbsentSentinel = "absent_sentinel";
inline constexpr std::string_view kNanMeans = "nan_means";

// The texts built from a code table of the enumerations rather than spelled
// here: "code=name" pairs in code order, joined by ",".
enum class CodeList : std::uint8_t { None, Constellation, MarkerIcon };

struct Attribute {
    std::string_view name;
    std::string_view text;  // unless `codes` builds it
    CodeList codes = CodeList::None;
};

// The text of `attribute`; a code list is built once and kept.
std::string_view text_of(const Attribute& attribute);

inline constexpr Attribute kTimeUnits{kUnits, "microseconds since 1970-01-01T00:00:00Z"};
inline constexpr Attribute kDegrees{kUnits, "degrees"};
inline constexpr Attribute kMetresPerSecond{kUnits, "m/s"};
inline constexpr Attribute kMetres{kUnits, "metres"};
inline constexpr Attribute kDbHz{kUnits, "dB-Hz"};
inline constexpr Attribute kAllBitsSetIsAbsent{kAbsentSentinel, "u64::MAX"};
inline constexpr Attribute kNanIsAbsent{kNanMeans, "absent"};

// The attributes of the datasets, set by set.
inline constexpr Attribute kTimeAttributes[] = {kTimeUnits};
inline constexpr Attribute kOptionalTimeAttributes[] = {kTimeUnits, kAllBitsSetIsAbsent};
inline constexpr Attribute kDegreesAttributes[] = {kDegrees};
inline constexpr Attribute kOptionalDegreesAttributes[] = {kDegrees, kNanIsAbsent};
inline constexpr Attribute kSpeedAttributes[] = {kMetresPerSecond, kNanIsAbsent};
inline constexpr Attribute kAccuracyAttributes[] = {kMetres, kNanIsAbsent};
inline constexpr Attribute kSnrAttributes[] = {kDbHz, kNanIsAbsent};
inline constexpr Attribute kConstellationAttributes[] = {{kEncoding, {}, CodeList::Constellation}};
inline constexpr Attribute kInFixAttributes[] = {{kEncoding, "0=not_in_fix,1=in_fix"}};
inline constexpr Attribute kMarkerIconAttributes[] = {{kEncoding, {}, CodeList::MarkerIcon}};
inline constexpr Attribute kLabelAttributes[] = {
    {kEncoding, "UTF-8 null-padded to 256 bytes, max 255 content bytes"}};
inline constexpr Attribute kAnnotationAttributes[] = {
    {kEncoding, "UTF-8 null-padded to 512 bytes, empty = no annotation"}};
inline constexpr Attribute kIconNameAttributes[] = {{kEncoding, "lowercase MarkerIcon variant name, null-padded"}};
inline constexpr Attribute kColorAttributes[] = {{kEncoding, "#RRGGBB null-padded to 8 bytes"}};

// ---------------------------------------------------------------------------
// Absent values.

// The bits the encoder writes for an absent float: quiet NaNs with a fixed
// pattern, so that absent values always encode to the same bytes. The
// decoder takes any NaN as absent. An absent time in an unsigned time
// column is kAbsentTimeUs (all bits set).
inline constexpr std::uint64_t kAbsentF64Bits = 0x7FF8000000000000;
inline constexpr std::uint32_t kAbsentF32Bits = 0x7FC00000;

// ---------------------------------------------------------------------------
// Datasets.

enum class Presence : std::uint8_t {
    Required,  // always written; a file without it is refused
    Optional,  // always written; files of older writers may lack it, and the decoder then makes it up
    Legacy,    // never written; read from older files in place of a column they lack
};

struct Dataset {
    std::string_view group;  // the table's group, as messages name it
    std::string_view name;
    Storage storage = Storage::Numeric;
    std::size_t width = 0;  // the bytes of a text field row; 0 for any other storage
    std::span<const Attribute> attributes = {};
    Presence presence = Presence::Required;
    std::string_view indexes = {};  // for an index column: the group whose rows its values are
    Element element = Element::U8;  // set from the column's C++ type
};

// A dataset whose elements are `T` in memory.
template <class T>
struct Column : Dataset {
    using value_type = T;
};

template <class T>
consteval Column<T> column(Dataset dataset) {
    dataset.element = element_of<T>();
    return Column<T>{dataset};
}

// "group/name", as messages and the library's error texts name a dataset.
std::string path_of(const Dataset& dataset);

// Names several tables share.
inline constexpr std::string_view kTime = "time";
inline constexpr std::string_view kGpsTimeUs = "gps_time_us";
inline constexpr std::string_view kSysTimeUs = "sys_time_us";
inline constexpr std::string_view kLat = "lat";
inline constexpr std::string_view kLon = "lon";
inline constexpr std::string_view kVariantPath = "variant_path";

// One row per nav point of the file, in order; written even without rows.
namespace nav_points {
inline constexpr std::string_view kGroup = "nav_points";
// The primary time: the receiver time when there is one, else the host time.
inline constexpr auto time = column<std::int64_t>({.group = kGroup, .name = kTime, .attributes = kTimeAttributes});
inline constexpr auto gps_time_us = column<std::uint64_t>(
    {.group = kGroup, .name = kGpsTimeUs, .attributes = kOptionalTimeAttributes, .presence = Presence::Optional});
inline constexpr auto sys_time_us = column<std::uint64_t>(
    {.group = kGroup, .name = kSysTimeUs, .attributes = kOptionalTimeAttributes, .presence = Presence::Optional});
inline constexpr auto lat = column<double>({.group = kGroup, .name = kLat, .attributes = kDegreesAttributes});
inline constexpr auto lon = column<double>({.group = kGroup, .name = kLon, .attributes = kDegreesAttributes});
inline constexpr auto heading =
    column<double>({.group = kGroup, .name = "heading", .attributes = kOptionalDegreesAttributes});
inline constexpr auto speed_mps =
    column<double>({.group = kGroup, .name = "speed_mps", .attributes = kSpeedAttributes});
inline constexpr auto eph_m = column<double>(
    {.group = kGroup, .name = "eph_m", .attributes = kAccuracyAttributes, .presence = Presence::Optional});
inline constexpr Dataset kDatasets[] = {time, gps_time_us, sys_time_us, lat, lon, heading, speed_mps, eph_m};
}  // namespace nav_points

// One row per nav point that carries a satellite report, in nav point order.
namespace sat_reports {
inline constexpr std::string_view kGroup = "sat_reports";
inline constexpr auto nav_point_idx =
    column<std::uint64_t>({.group = kGroup, .name = "nav_point_idx", .indexes = nav_points::kGroup});
inline constexpr auto gps_time_us = column<std::uint64_t>(
    {.group = kGroup, .name = kGpsTimeUs, .attributes = kOptionalTimeAttributes, .presence = Presence::Optional});
inline constexpr auto sys_time_us = column<std::uint64_t>(
    {.group = kGroup, .name = kSysTimeUs, .attributes = kOptionalTimeAttributes, .presence = Presence::Optional});
// Older writers' signed report time, read when `gps_time_us` is missing.
inline constexpr auto time = column<std::int64_t>({.group = kGroup, .name = kTime, .presence = Presence::Legacy});
inline constexpr Dataset kDatasets[] = {nav_point_idx, gps_time_us, sys_time_us, time};
}  // namespace sat_reports

// One row per tracked satellite, report by report; written exactly when
// `sat_reports` is.
namespace tracked_sats {
inline constexpr std::string_view kGroup = "tracked_sats";
inline constexpr auto sat_report_idx =
    column<std::uint64_t>({.group = kGroup, .name = "sat_report_idx", .indexes = sat_reports::kGroup});
inline constexpr auto constellation = column<std::uint8_t>(
    {.group = kGroup, .name = "constellation", .storage = Storage::Code, .attributes = kConstellationAttributes});
inline constexpr auto prn = column<std::uint32_t>({.group = kGroup, .name = "prn"});
inline constexpr auto in_fix = column<std::uint8_t>(
    {.group = kGroup, .name = "in_fix", .storage = Storage::Code, .attributes = kInFixAttributes});
inline constexpr auto elevation =
    column<float>({.group = kGroup, .name = "elevation", .attributes = kOptionalDegreesAttributes});
inline constexpr auto azimuth =
    column<float>({.group = kGroup, .name = "azimuth", .attributes = kOptionalDegreesAttributes});
inline constexpr auto snr = column<float>({.group = kGroup, .name = "snr", .attributes = kSnrAttributes});
inline constexpr Dataset kDatasets[] = {sat_report_idx, constellation, prn, in_fix, elevation, azimuth, snr};
}  // namespace tracked_sats

// One row per map marker; written only when there is one.
namespace markers {
inline constexpr std::string_view kGroup = "markers";
inline constexpr auto time = column<std::int64_t>({.group = kGroup, .name = kTime, .attributes = kTimeAttributes});
inline constexpr auto lat = column<double>({.group = kGroup, .name = kLat, .attributes = kDegreesAttributes});
inline constexpr auto lon = column<double>({.group = kGroup, .name = kLon, .attributes = kDegreesAttributes});
inline constexpr auto icon = column<std::uint8_t>(
    {.group = kGroup, .name = "icon", .storage = Storage::Code, .attributes = kMarkerIconAttributes});
inline constexpr auto label = column<std::uint8_t>(
    {.group = kGroup, .name = "label", .storage = Storage::Text, .width = kLabelWidth, .attributes = kLabelAttributes});
inline constexpr Dataset kDatasets[] = {time, lat, lon, icon, label};
}  // namespace markers

// One row per event marker; written only when there is one.
namespace event_markers {
inline constexpr std::string_view kGroup = "event_markers";
inline constexpr auto sys_time_us =
    column<std::uint64_t>({.group = kGroup, .name = kSysTimeUs, .attributes = kOptionalTimeAttributes});
inline constexpr auto lat = column<double>({.group = kGroup, .name = kLat, .attributes = kDegreesAttributes});
inline constexpr auto lon = column<double>({.group = kGroup, .name = kLon, .attributes = kDegreesAttributes});
inline constexpr auto variant_path = column<std::uint8_t>({.group = kGroup,
                                                           .name = kVariantPath,
                                                           .storage = Storage::Text,
                                                           .width = kVariantPathWidth,
                                                           .attributes = kLabelAttributes});
inline constexpr auto annotation = column<std::uint8_t>({.group = kGroup,
                                                         .name = "annotation",
                                                         .storage = Storage::Text,
                                                         .width = kAnnotationWidth,
                                                         .attributes = kAnnotationAttributes});
inline constexpr Dataset kDatasets[] = {sys_time_us, lat, lon, variant_path, annotation};
}  // namespace event_markers

// One row per event marker style; written only when there is one.
namespace event_marker_styles {
inline constexpr std::string_view kGroup = "event_marker_styles";
inline constexpr auto variant_path = column<std::uint8_t>(
    {.group = kGroup, .name = kVariantPath, .storage = Storage::Text, .width = kVariantPathWidth});
inline constexpr auto icon_name = column<std::uint8_t>({.group = kGroup,
                                                        .name = "icon_name",
                                                        .storage = Storage::Text,
                                                        .width = kIconNameWidth,
                                                        .attributes = kIconNameAttributes});
inline constexpr auto color_hex = column<std::uint8_t>({.group = kGroup,
                                                        .name = "color_hex",
                                                        .storage = Storage::Text,
                                                        .width = kColorWidth,
                                                        .attributes = kColorAttributes});
inline constexpr Dataset kDatasets[] = {variant_path, icon_name, color_hex};
}  // namespace event_marker_styles

// A table: a group directly under the root with its datasets.
struct Table {
    std::string_view group;
    bool always;  // written even without rows
    std::span<const Dataset> datasets;
};

// The tables in the order the encoder adds their groups; `channels` follows.
inline constexpr Table kTables[] = {
    {nav_points::kGroup, true, nav_points::kDatasets},
    {sat_reports::kGroup, false, sat_reports::kDatasets},
    {tracked_sats::kGroup, false, tracked_sats::kDatasets},
    {markers::kGroup, false, markers::kDatasets},
    {event_markers::kGroup, false, event_markers::kDatasets},
    {event_marker_styles::kGroup, false, event_marker_styles::kDatasets},
};

// ---------------------------------------------------------------------------
// Group attributes.

enum class AttributeKind : std::uint8_t {
    Text,      // scalar fixed-length null-padded UTF-8 string, at least one byte
    Float,     // scalar float64
    TextList,  // [k] fixed-length null-padded UTF-8 strings as long as the longest
};

struct GroupAttribute {
    std::string_view name;
    AttributeKind kind = AttributeKind::Text;
    bool always = false;  // written whatever the file holds
};

// The root group's attributes, in the order the encoder writes them.
namespace root {
// The root group as messages name it: by no name.
inline constexpr std::string_view kGroup = {};
inline constexpr std::string_view kSdkVersion = "sdk_version";
inline constexpr std::string_view kSdkGitCommit = "sdk_git_commit";
inline constexpr std::string_view kSdkCommitTime = "sdk_commit_time";
inline constexpr std::string_view kMetaTitle = "meta_title";
inline constexpr std::string_view kMetaDevice = "meta_device";
inline constexpr std::string_view kMetaNotes = "meta_notes";
inline constexpr std::string_view kMetaIdentity = "meta_identity";
inline constexpr std::string_view kMetaTravelMode = "meta_travel_mode";
inline constexpr GroupAttribute kAttributes[] = {
    {kVersionAttribute, AttributeKind::Text, true},
    {kSdkVersion},
    {kSdkGitCommit},
    {kSdkCommitTime},
    {kMetaTitle},
    {kMetaDevice},
    {kMetaNotes},
    {kMetaIdentity},
    {kMetaTravelMode},
};
}  // namespace root

// `channels`: no datasets or attributes of its own, one subgroup per
// channel named by the channel's name, each with the datasets and
// attributes below. Messages name a channel's datasets by this group.
namespace channels {
inline constexpr std::string_view kGroup = "channels";
inline constexpr auto time = column<std::int64_t>({.group = kGroup, .name = kTime, .attributes = kTimeAttributes});
// [n] for a scalar channel, [n, k] for one of k components: its width is
// the channel's number of components.
inline constexpr auto value = column<double>({.group = kGroup, .name = "value", .storage = Storage::ChannelValue});
inline constexpr Dataset kDatasets[] = {time, value};

inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kPeriodDeg = "period_deg";
inline constexpr std::string_view kDescription = "description";
inline constexpr std::string_view kComponents = "components";
// In the order the encoder writes them; each only when the channel has it.
inline constexpr GroupAttribute kAttributes[] = {
    {kUnit, AttributeKind::Text},
    {kPeriodDeg, AttributeKind::Float},
    {kDescription, AttributeKind::Text},
    {kComponents, AttributeKind::TextList},
};
}  // namespace channels

}  // namespace korvalin::codec::schema
