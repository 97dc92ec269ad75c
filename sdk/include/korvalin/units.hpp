// The unit catalog, the tolerant unit label parser and channel units.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin {

enum class UnitKind : std::uint8_t {
    Deg, G, H, KmPerH, KmPerHPerS, Kn, M, MPerS, MPerS2, Min, PerH, PerMin, PerS, Percent, S
};
std::string_view unit_kind_label(UnitKind kind) noexcept;  // "deg", "g", ... "per h", "%", "s"

enum class SiPrefix : std::uint8_t { Centi, Kilo, Micro, Milli, Nano };
std::string_view si_prefix_symbol(SiPrefix prefix) noexcept;  // "c", "k", "u", "m", "n"

// A row of the catalog. Every Unit the parser returns is one of them.
struct Unit {
    std::string_view label;          // canonical label, e.g. "km/h"
    UnitKind kind;
    std::optional<SiPrefix> prefix;
    std::string_view constant_name;  // "KM_PER_H": the Python class attribute
    std::string_view camel_name;     // "KmPerH"

    // Equal when prefix, kind and label are equal.
    bool operator==(const Unit& o) const noexcept {
        return prefix == o.prefix && kind == o.kind && label == o.label;
    }
};

inline constexpr std::size_t kUnitCatalogSize = 29;
extern const std::array<Unit, kUnitCatalogSize> UNIT_CATALOG;

// Looks a catalog row up by its constant name ("KM_PER_H"); absent when none.
std::optional<Unit> unit_by_constant(std::string_view constant_name) noexcept;

// The catalog unit a label denotes, or absent. Never fails otherwise.
std::optional<Unit> parse_unit_label(std::string_view text);

// The failure of ChannelUnit::recognized or ChannelUnit::custom.
struct ChannelUnitError {
    std::string message;
    bool operator==(const ChannelUnitError&) const = default;
};

// A channel's unit: a catalog unit, a display-only custom label, or a
// legacy label from an older file (refused by the channel checks, written
// back verbatim).
class ChannelUnit {
public:
    enum class Kind : std::uint8_t { Custom, Legacy, Recognized };

    static ChannelUnit from_unit(Unit unit) { return ChannelUnit(Kind::Recognized, unit, {}); }
    static std::expected<ChannelUnit, ChannelUnitError> recognized(std::string_view label);
    static std::expected<ChannelUnit, ChannelUnitError> custom(std::string_view label);
    // The rule for a stored `unit` attribute; never fails.
    static ChannelUnit from_stored(std::string_view text);
    // Only for decoders and tests that must build a value the rules refuse.
    static ChannelUnit legacy(std::string text) { return ChannelUnit(Kind::Legacy, {}, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The unit of a Recognized channel unit.
    std::optional<Unit> unit() const noexcept { return kind_ == Kind::Recognized ? std::optional(unit_) : std::nullopt; }
    // The unit's canonical label, or the held text.
    std::string_view label() const noexcept { return kind_ == Kind::Recognized ? unit_.label : std::string_view(text_); }

    bool operator==(const ChannelUnit& o) const noexcept {
        return kind_ == o.kind_ && (kind_ == Kind::Recognized ? unit_ == o.unit_ : text_ == o.text_);
    }

private:
    friend struct ChannelUnitAccess;  // the core's own way past the checks
    ChannelUnit(Kind kind, Unit unit, std::string text) : kind_(kind), unit_(unit), text_(std::move(text)) {}
    Kind kind_;
    Unit unit_{"", UnitKind::Deg, std::nullopt, "", ""};
    std::string text_;
};

}  // namespace korvalin
