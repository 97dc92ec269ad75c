// The pieces of the .kvd decoder: the row decoders and the table readers,
// over the group and dataset openers (open.hpp) and the field decoders
// (fields.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/fields.hpp"
#include "codec/open.hpp"
#include "codec/schema.hpp"
#include "korvalin/errors.hpp"
#include "korvalin/navfile.hpp"

namespace korvalin::codec {

// The reader of a column of `T` elements.
template <class T>
constexpr auto reader_of() noexcept {
    if constexpr (std::is_same_v<T, std::int64_t>) return as_i64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return as_u64;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return as_u32;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return as_u8;
    else if constexpr (std::is_same_v<T, double>) return as_f64;
    else return as_f32;
}

// How the decoder asks for a group's attributes: by their names alone (it
// never reads the values of others); a string list (`components`) whole,
// every other attribute for its one value, so that a list of many where one
// text or number belongs is never converted.
template <std::size_t N>
constexpr std::array<h5::Wanted, N> wanted_of(const schema::GroupAttribute (&attributes)[N]) noexcept {
    std::array<h5::Wanted, N> wanted{};
    for (std::size_t i = 0; i < N; ++i)
        wanted[i] = {attributes[i].name,
                     attributes[i].kind == schema::AttributeKind::TextList ? h5::Take::All : h5::Take::One};
    return wanted;
}

// The dataset `column` of `group`, opened, size-checked and read as a
// whole in its element type.
template <class T>
auto read_required(const GroupHandle& group, const schema::Column<T>& column) {
    return read_required(group, column.name, reader_of<T>());
}
// As read_required, or absent when the group has no such dataset.
template <class T>
auto read_optional(const GroupHandle& group, const schema::Column<T>& column) {
    return read_optional(group, column.name, reader_of<T>());
}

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

}  // namespace korvalin::codec
