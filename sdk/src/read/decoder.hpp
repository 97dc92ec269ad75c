// The pieces of the .kvd decoder: group and dataset helpers with the size
// guard, the attribute text rule, the fixed-width text field decoder, the
// stored time conversions and the table readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "hdf5/read.hpp"
#include "korvalin/errors.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/time.hpp"

namespace korvalin::read {

// A group of the file with the path text its messages use ("nav_points",
// "channels/speed"; empty for the root) and the length of the file.
struct GroupHandle {
    h5::Group group;
    std::string path;
    std::uint64_t file_len = 0;
};

// "group/name", or the bare name inside a group whose path is empty.
std::string dataset_path(std::string_view group_path, std::string_view name);

// Absent exactly when the name is not there; an external or user-defined
// link is refused rather than followed.
std::expected<std::optional<GroupHandle>, SdkError> open_optional_group(const GroupHandle& parent,
                                                                         std::string_view name);
std::expected<GroupHandle, SdkError> open_required_group(const GroupHandle& parent, std::string_view name);

// A dataset found is refused when its data lives outside the file (external
// or virtual storage) or needs a filter other than deflate, shuffle or
// fletcher32, and then passes the size guard before it is returned.
std::expected<std::optional<h5::Dataset>, SdkError> open_optional_dataset(const GroupHandle& group,
                                                                           std::string_view name);
std::expected<h5::Dataset, SdkError> open_required_dataset(const GroupHandle& group, std::string_view name);

// Element size times the product of the dimensions, saturating at the
// largest 128-bit value; the element size alone when there are no dims.
u128 declared_size(std::size_t element_size, std::span<const std::uint64_t> dims) noexcept;
// DatasetTooLarge when `declared` exceeds 1032 bytes per byte of file.
std::expected<void, SdkError> check_declared_size(std::string_view path, u128 declared, std::uint64_t file_len);
std::expected<void, SdkError> check_dataset_size(const GroupHandle& group, std::string_view name,
                                                 const h5::Dataset& dataset);

// Open, size-check and read one column; `read` is one of the as_* readers.
template <class Read>
auto read_required(const GroupHandle& group, std::string_view name, Read read)
    -> decltype(read(std::declval<const h5::Dataset&>())) {
    auto dataset = open_required_dataset(group, name);
    if (!dataset) return std::unexpected(dataset.error());
    return read(*dataset);
}

template <class Read>
auto read_optional(const GroupHandle& group, std::string_view name, Read read)
    -> std::expected<std::optional<typename decltype(read(std::declval<const h5::Dataset&>()))::value_type>,
                     SdkError> {
    using Column = typename decltype(read(std::declval<const h5::Dataset&>()))::value_type;
    auto dataset = open_optional_dataset(group, name);
    if (!dataset) return std::unexpected(dataset.error());
    if (!*dataset) return std::optional<Column>();
    auto column = read(**dataset);
    if (!column) return std::unexpected(column.error());
    return std::optional<Column>(std::move(*column));
}

inline constexpr auto as_i64 = [](const h5::Dataset& d) { return d.read_i64(); };
inline constexpr auto as_u64 = [](const h5::Dataset& d) { return d.read_u64(); };
inline constexpr auto as_f64 = [](const h5::Dataset& d) { return d.read_f64(); };
inline constexpr auto as_u32 = [](const h5::Dataset& d) { return d.read_u32(); };
inline constexpr auto as_u8 = [](const h5::Dataset& d) { return d.read_u8(); };
inline constexpr auto as_f32 = [](const h5::Dataset& d) { return d.read_f32(); };
inline constexpr auto as_f64_vector = [](const h5::Dataset& d) { return d.read_f64_vector(); };

// Counts `bytes` of records made from the columns of `group` against the
// decode's memory budget, before they are allocated.
std::expected<void, SdkError> charge_records(const GroupHandle& group, u128 bytes);

// The attribute text rule: a scalar string, or a list of exactly one
// string; anything else is absent. An empty string is "".
std::optional<std::string> attribute_text(const h5::AttributeMap& attributes, std::string_view name);

// The format version: an optional "+", then ASCII digits only, fitting in
// 32 bits.
std::optional<std::uint32_t> parse_version(std::string_view text) noexcept;

// A fixed-width text field row: exactly `width` bytes, a NUL terminator,
// NUL padding after it, UTF-8 before it.
std::expected<std::string, FieldError> decode_fixed_str(std::span<const std::uint8_t> row, std::size_t width);

// The times of a row from its two unsigned time columns, or absent when
// either present time is out of range or neither is present (the checked
// conversions below then tell which).
inline std::optional<Timestamps> timestamps_from_bits(std::uint64_t gps_bits, std::uint64_t sys_bits) noexcept {
    const bool has_gps = gps_bits != kAbsentTimeUs;
    const bool has_sys = sys_bits != kAbsentTimeUs;
    const auto gps = has_gps ? try_from_unix_us(static_cast<std::int64_t>(gps_bits)) : std::optional<UtcDateTime>();
    const auto sys = has_sys ? try_from_unix_us(static_cast<std::int64_t>(sys_bits)) : std::optional<UtcDateTime>();
    if ((has_gps && !gps) || (has_sys && !sys)) return std::nullopt;
    if (gps && sys) return Timestamps::both(*gps, *sys);
    if (gps) return Timestamps::gps_only(*gps);
    if (sys) return Timestamps::sys_only(*sys);
    return std::nullopt;
}

// A signed column time (no absent value).
std::expected<UtcDateTime, SdkError> marker_time_from_us(std::string_view group, std::string_view dataset,
                                                         std::uint64_t record, std::int64_t value);
// An unsigned column time: all bits set is absent.
std::expected<std::optional<UtcDateTime>, SdkError> optional_time_from_us(std::string_view group,
                                                                          std::string_view dataset,
                                                                          std::uint64_t record, std::uint64_t value);
std::expected<UtcDateTime, SdkError> channel_time_from_us(std::uint64_t record, std::int64_t value);

// The row an index column points at, or IndexOutOfRange.
std::expected<std::size_t, SdkError> row_at_index(std::string_view group, std::string_view dataset,
                                                  std::uint64_t record, std::uint64_t index,
                                                  std::string_view target_group, std::uint64_t target_rows);

std::expected<NavPoint, SdkError> decode_nav_point_row(std::uint64_t row, std::uint64_t gps_bits,
                                                       std::uint64_t sys_bits, double lat, double lon, double heading,
                                                       double speed_mps, double eph_m);
std::expected<EventMarkerPoint, SdkError> decode_event_marker_row(std::uint64_t row,
                                                                  std::span<const std::uint8_t> variant_path,
                                                                  std::span<const std::uint8_t> annotation,
                                                                  std::uint64_t sys_time_us, double lat, double lon);

// The tables after the nav points, in the order the decoder reads them.
std::expected<void, SdkError> read_sat_reports(const GroupHandle& root, std::vector<NavPoint>& points);
std::expected<std::vector<Marker>, SdkError> read_markers(const GroupHandle& root);
std::expected<std::vector<EventMarkerPoint>, SdkError> read_event_markers(const GroupHandle& root);
std::expected<std::vector<EventMarkerStyle>, SdkError> read_event_marker_styles(const GroupHandle& root);
std::expected<std::vector<Channel>, SdkError> read_channels(const GroupHandle& root);

// The source file named by the decoder's log records.
inline constexpr std::string_view kLogFile = "src/read";

}  // namespace korvalin::read
