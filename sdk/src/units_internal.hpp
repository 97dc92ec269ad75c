// The steps of the unit label parser, which parse_unit_label puts together,
// and a way past ChannelUnit's checks. Callers of the SDK get
// parse_unit_label and the checked factories; the core's tests look at the
// steps one by one and need units the checks refuse.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "korvalin/units.hpp"

namespace korvalin {

// The kind of a base text without prefix ("m", "kmh", "deg"), or absent.
std::optional<UnitKind> base_unit_kind(std::string_view text) noexcept;
// The catalog row for a prefix and kind, or absent when the pair is not allowed.
std::optional<Unit> prefixed_unit(std::optional<SiPrefix> prefix, UnitKind kind) noexcept;
// A text without "/", with an optional prefix.
std::optional<Unit> parse_single_unit(std::string_view text) noexcept;
// A numerator and a denominator.
std::optional<Unit> parse_compound_unit(std::string_view numerator, std::string_view denominator) noexcept;

struct ChannelUnitAccess {
    // A Custom unit of any text, also one that ChannelUnit::custom refuses.
    static ChannelUnit custom_unchecked(std::string text) {
        return ChannelUnit(ChannelUnit::Kind::Custom, {}, std::move(text));
    }
};

}  // namespace korvalin
