// The closed vocabularies of a recording and the values that carry a code,
// icon name or colour this build does not know.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvalin/errors.hpp"

namespace korvalin {

enum class Constellation : std::uint8_t { Gps = 0, Glonass = 1, Galileo = 2, BeiDou = 3, NavIC = 4, Qzss = 5 };
inline constexpr std::size_t kConstellationCount = 6;

std::uint8_t constellation_code(Constellation c) noexcept;
std::optional<Constellation> constellation_from_code(std::uint8_t code) noexcept;
std::string_view constellation_name(Constellation c) noexcept;     // "gps", "glonass", ...
std::string_view constellation_member(Constellation c) noexcept;   // "GPS", "GLONASS", ...
std::string_view constellation_display(Constellation c) noexcept;  // "GPS", "Galileo", "BeiDou", ...
// Exact, case-sensitive match on the lower-case names.
std::expected<Constellation, SdkError> constellation_from_name(std::string_view name);

enum class MarkerIcon : std::uint8_t {
    Pin = 0, Cross, Circle, Lightning, Warning, Error, Check, Satellite, SatelliteLost, Gear, Refresh, Download,
    Upload, Wrench
};
inline constexpr std::size_t kMarkerIconCount = 14;

std::uint8_t marker_icon_code(MarkerIcon icon) noexcept;
std::optional<MarkerIcon> marker_icon_from_code(std::uint8_t code) noexcept;
std::string_view marker_icon_name(MarkerIcon icon) noexcept;    // "pin", "satellite_lost", ...
std::string_view marker_icon_member(MarkerIcon icon) noexcept;  // "PIN", "SATELLITE_LOST", ...
std::expected<MarkerIcon, SdkError> marker_icon_from_name(std::string_view name);

// One of seven modes, or any other text carried verbatim.
class TravelMode {
public:
    enum class Kind : std::uint8_t { Car = 0, Motorcycle, Bicycle, Pedestrian, Boat, Rail, Aircraft, Other };
    static constexpr std::size_t kKnownCount = 7;

    // A known mode; Kind::Other gives Other holding the empty text.
    TravelMode(Kind kind) : kind_(kind) {}
    // Exact, case-sensitive match on the seven names; anything else is Other.
    static TravelMode from_text(std::string text);

    Kind kind() const noexcept { return kind_; }
    // The mode's name, or the held text of Other.
    std::string_view name() const noexcept;
    std::string_view member() const noexcept;  // "CAR", ...; empty for Other
    bool operator==(const TravelMode&) const = default;

private:
    TravelMode(Kind kind, std::string other) : kind_(kind), other_(std::move(other)) {}
    Kind kind_;
    std::string other_;
};
std::string_view travel_mode_name(TravelMode::Kind kind) noexcept;  // for the seven known kinds

// The icon of an annotation or marker: a known icon, or a code above 13
// read from a file and carried verbatim.
class AnnotationIcon {
public:
    AnnotationIcon(MarkerIcon icon) noexcept : code_(marker_icon_code(icon)) {}
    // Known when the code is 13 or less, else carried as unrecognized.
    static AnnotationIcon from_code(std::uint8_t code) noexcept { return AnnotationIcon(code); }

    std::uint8_t code() const noexcept { return code_; }
    std::optional<MarkerIcon> known() const noexcept { return marker_icon_from_code(code_); }
    bool is_known() const noexcept { return code_ < kMarkerIconCount; }
    bool operator==(const AnnotationIcon&) const = default;

private:
    explicit AnnotationIcon(std::uint8_t code) noexcept : code_(code) {}
    std::uint8_t code_;
};

// The icon of an event marker style: absent, a known icon, or an icon name
// from a file carried verbatim.
struct StyleIcon {
    struct Unrecognized {
        std::string name;
        bool operator==(const Unrecognized&) const = default;
    };
    std::variant<std::monostate, MarkerIcon, Unrecognized> value;

    static StyleIcon none() { return {}; }
    static StyleIcon known(MarkerIcon icon) { return {icon}; }
    static StyleIcon unrecognized(std::string name) { return {Unrecognized{std::move(name)}}; }

    bool is_none() const noexcept { return value.index() == 0; }
    const MarkerIcon* known_icon() const noexcept { return std::get_if<MarkerIcon>(&value); }
    const Unrecognized* unrecognized_name() const noexcept { return std::get_if<Unrecognized>(&value); }
    // Empty when absent, the icon's name, or the held text.
    std::string_view name() const noexcept;
    bool operator==(const StyleIcon&) const = default;
};

// Empty: absent; one of the fourteen names: known; anything else verbatim.
StyleIcon style_icon_from_name(std::string name);

// The colour of an event marker style: absent, "#RRGGBB", or another text
// from a file carried verbatim.
struct StyleColor {
    enum class Kind : std::uint8_t { None, Hex, Unrecognized };
    Kind kind = Kind::None;
    std::string text;  // empty for None

    static StyleColor none() { return {}; }
    bool is_none() const noexcept { return kind == Kind::None; }
    bool operator==(const StyleColor&) const = default;
};

StyleColor style_color_from_text(std::string text);

}  // namespace korvalin
