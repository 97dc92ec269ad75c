// Decoding the fields of a .kvd file: the attribute text rule, the format
// version, fixed-width text fields, stored times and row indexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/schema.hpp"
#include "hdf5/read.hpp"
#include "korvalin/errors.hpp"
#include "korvalin/time.hpp"

namespace korvalin::codec {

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

// A time of the column `dataset` at `record`, which TimestampUsOutOfRange
// names when the time is out of range. A signed column has no absent value.
std::expected<UtcDateTime, SdkError> time_from_us(const schema::Dataset& dataset, std::uint64_t record,
                                                  std::int64_t value);
// An unsigned column time: all bits set is absent.
std::expected<std::optional<UtcDateTime>, SdkError> optional_time_from_us(const schema::Dataset& dataset,
                                                                          std::uint64_t record, std::uint64_t value);

// The row an index column points at (a row of the group it indexes, which
// has `target_rows` rows), or IndexOutOfRange.
std::expected<std::size_t, SdkError> row_at_index(const schema::Dataset& dataset, std::uint64_t record,
                                                  std::uint64_t index, std::uint64_t target_rows);

// RowCountMismatch: `dataset` has `found` elements where its group's other
// columns call for `expected`.
SdkError row_count_mismatch(const schema::Dataset& dataset, std::uint64_t expected, std::uint64_t found);

}  // namespace korvalin::codec
