/*
 * Reads the fields of a .kvd file without throwing: it takes one text from an attribute map,
 * parses the format version into 32 bits, turns a fixed-width byte row into a checked UTF-8
 * string, converts microsecond times and checks row indexes. Failures come back as an empty
 * optional or an error value. The time and index errors carry the dataset's group and name and the
 * record number, so a message can point at the exact cell.
 */
#include <cstring>
#include <limits>
#include <string>

#include "codec/fields.hpp"
#include "korvalin/text.hpp"
#include "korvalin/time.hpp"

namespace korvalin::codec {

std::optional<std::string> attribute_text(const h5::AttributeMap& attributes, std::string_view name) {
    const auto it = attributes.find(name);
    if (it == attributes.end()) return std::nullopt;
    const h5::AttributeValue& value = it->second;
    if (value.type != h5::AttributeValue::Class::String) return std::nullopt;
    // A scalar and a one-element list both yield their single string; any other count, such as an
    // empty list or two strings, is absent.
    if (value.shape == h5::AttributeValue::Shape::Scalar && value.strings.size() == 1) return value.strings.front();
    if (value.shape == h5::AttributeValue::Shape::List && value.strings.size() == 1) return value.strings.front();
    return std::nullopt;
}

std::optional<std::uint32_t> parse_version(std::string_view text) noexcept {
    // Only one leading "+" is dropped, so "++1" fails on the second "+", and "+" alone then leaves
    // empty text and is absent.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The check runs after every digit, and the largest value reaching it is (2^32 - 1) * 10 +
        // 9, so the 64-bit sum never wraps; "4294967296" is refused at its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::expected<std::string, FieldError> decode_fixed_str(std::span<const std::uint8_t> row, std::size_t width) {
    if (row.size() != width) return std::unexpected(FieldError::RowSizeMismatch{row.size(), width});
    // The first NUL ends the text; a zero width has no room for any terminator and so gives
    // MissingTerminator.
    const void* nul = width == 0 ? nullptr : std::memchr(row.data(), 0, width);
    if (nul == nullptr) return std::unexpected(FieldError::MissingTerminator{width});
    const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - row.data());
    // Every byte after the terminator must be zero, and the first nonzero one is reported: for
    // width 4 and row "ab\0x", the result is PaddingNotNul{3}.
    for (std::size_t i = len + 1; i < width; ++i)
        if (row[i] != 0) return std::unexpected(FieldError::PaddingNotNul{i});
    const std::string_view text(reinterpret_cast<const char*>(row.data()), len);
    if (auto bad = validate_utf8(text)) return std::unexpected(FieldError::NotUtf8{*bad});
    return std::string(text);
}

std::expected<UtcDateTime, SdkError> time_from_us(const schema::Dataset& dataset, std::uint64_t record,
                                                  std::int64_t value) {
    const auto time = try_from_unix_us(value);
    if (!time)
        return std::unexpected(sdk_error::TimestampUsOutOfRange{std::string(dataset.group), std::string(dataset.name),
                                                                record, value});
    return *time;
}

std::expected<std::optional<UtcDateTime>, SdkError> optional_time_from_us(const schema::Dataset& dataset,
                                                                          std::uint64_t record, std::uint64_t value) {
    // The absent marker is tested before the signed cast, because all bits set would otherwise
    // read as -1 microseconds.
    if (value == kAbsentTimeUs) return std::optional<UtcDateTime>();
    auto time = time_from_us(dataset, record, static_cast<std::int64_t>(value));
    if (!time) return std::unexpected(time.error());
    return std::optional<UtcDateTime>(*time);
}

std::expected<std::size_t, SdkError> row_at_index(const schema::Dataset& dataset, std::uint64_t record,
                                                  std::uint64_t index, std::uint64_t target_rows) {
    // Valid indexes run from 0 to target_rows - 1, so an index equal to target_rows, or any index
    // into a group with zero rows, is IndexOutOfRange.
    if (index < target_rows) return static_cast<std::size_t>(index);
    return std::unexpected(sdk_error::IndexOutOfRange{std::string(dataset.group), std::string(dataset.name), record,
                                                      index, std::string(dataset.indexes), target_rows});
}

SdkError row_count_mismatch(const schema::Dataset& dataset, std::uint64_t expected, std::uint64_t found) {
    return sdk_error::RowCountMismatch{std::string(dataset.name), std::string(dataset.group), expected, found};
}

}  // namespace korvalin::codec
