// Pieces of the .kvd encoder that are useful on their own: the fixed-width
// text field encoding and the channels step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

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

// Writes the `channels` group with one subgroup per channel, in the order
// given; nothing when there is no channel. A text long enough to be stored
// as a variable-length string that holds a NUL byte is UnwritableField
// before anything is written; any library failure surfaces when `file` is
// serialised.
std::expected<void, SdkError> write_channels(const std::vector<Channel>& channels, h5::FileWriter& file);

}  // namespace korvalin
