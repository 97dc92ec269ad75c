// Pieces of the .kvd encoder that are useful on their own: the fixed-width
// text field encoding and the channels step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/schema.hpp"
#include "hdf5/write.hpp"
#include "korvalin/errors.hpp"
#include "korvalin/records.hpp"

namespace korvalin {

// The `width` bytes of a fixed-width text field: the text's bytes, then NUL
// bytes; absent and empty text give `width` NUL bytes. A text holding a NUL
// byte is refused before its length is looked at (HasNul, then TooLong with
// the limit width - 1).
std::expected<std::vector<std::uint8_t>, FieldError> encode_fixed_str(std::optional<std::string_view> text,
                                                                       std::size_t width);

// A text the file cannot hold as an attribute (`field` of `group`), as
// UnwritableField: one long enough to be stored as a variable-length string
// that holds a NUL byte (HasNul; such a string ends at its first NUL), then
// one longer than `longest` bytes (TooLong).
std::expected<void, SdkError> check_attribute_text(std::string_view group, std::string_view field,
                                                   std::string_view text,
                                                   std::uint64_t longest = h5::kLongestAttributeText);

// What a channel's subgroup can hold; tests give smaller limits.
struct ChannelLimits {
    std::uint64_t longest_text = h5::kLongestAttributeText;  // a unit, a description, one component label
    // In bytes: one chunk of `value`.
    std::uint64_t largest_chunk = h5::largest_chunk_bytes(codec::schema::kDeflateLevel);
};

// The first text or list of the channel the file cannot hold, as
// UnwritableField naming it (group "channels/<name>"): the unit, then the
// description (check_attribute_text), then each component label longer
// than the longest text (TooLong), then a `value` row (one value per
// component, 8 bytes each) larger than a chunk (RowSizeMismatch with the
// row's bytes and the widest row's). The component list itself has no
// limit of its own: a long one is stored in the file's dense attribute
// storage.
std::expected<void, SdkError> check_channel(const Channel& channel, const ChannelLimits& limits = {});

// Writes the `channels` group with one subgroup per channel, in the order
// given; nothing when there is no channel. Every channel passes
// check_channel before anything is written; any library failure surfaces
// when `file` is serialised.
std::expected<void, SdkError> write_channels(const std::vector<Channel>& channels, h5::FileWriter& file);

}  // namespace korvalin
