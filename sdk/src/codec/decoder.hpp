// The pieces of the .kvd decoder: the row decoders and the table readers,
// over the group and dataset openers (open.hpp) and the field decoders
// (fields.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "codec/fields.hpp"
#include "codec/open.hpp"
#include "korvalin/errors.hpp"
#include "korvalin/navfile.hpp"

namespace korvalin::codec {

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

// The source file named by the decoder's log records: the decoder's
// own name, as in its log target.
inline constexpr std::string_view kLogFile = "src/read";

}  // namespace korvalin::codec
