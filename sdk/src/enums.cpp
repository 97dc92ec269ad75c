// Codes and names of the closed vocabularies, and the classifiers that turn
// text read from a file into the values that may carry unknown content.
#include "korvalin/enums.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace korvalin {
namespace {

// Tables indexed by code. Files store the codes, so the order is fixed.
constexpr std::array<std::string_view, kConstellationCount> kConstellationNames = {
    "gps", "glonass", "galileo", "beidou", "navic", "qzss"};
// Kept in the same order as kConstellationNames, so one code indexes all three constellation
// tables; reordering one table alone would pair a code with another constellation's text.
constexpr std::array<std::string_view, kConstellationCount> kConstellationMembers = {
    "GPS", "GLONASS", "GALILEO", "BEIDOU", "NAVIC", "QZSS"};
// A third parallel table, indexed by the same code as the two above.
constexpr std::array<std::string_view, kConstellationCount> kConstellationDisplay = {
    "GPS", "GLONASS", "Galileo", "BeiDou", "NavIC", "QZSS"};

// The code of an icon is its index here, and marker_icon_by_name searches this table by name, so
// each entry must be unique.
constexpr std::array<std::string_view, kMarkerIconCount> kMarkerIconNames = {
    "pin",       "cross", "circle",  "lightning", "warning",  "error",  "check",
    "satellite", "satellite_lost", "gear", "refresh", "download", "upload", "wrench"};
// Parallel to kMarkerIconNames: the same index gives the same icon in both tables.
constexpr std::array<std::string_view, kMarkerIconCount> kMarkerIconMembers = {
    "PIN",       "CROSS", "CIRCLE",  "LIGHTNING", "WARNING",  "ERROR",  "CHECK",
    "SATELLITE", "SATELLITE_LOST", "GEAR", "REFRESH", "DOWNLOAD", "UPLOAD", "WRENCH"};

// Sized by kKnownCount only; from_text, name and travel_mode_name all index this table by the
// kind's value.
constexpr std::array<std::string_view, TravelMode::kKnownCount> kTravelModeNames = {
    "car", "motorcycle", "bicycle", "pedestrian", "boat", "rail", "aircraft"};
constexpr std::array<std::string_view, TravelMode::kKnownCount> kTravelModeMembers = {
    "CAR", "MOTORCYCLE", "BICYCLE", "PEDESTRIAN", "BOAT", "RAIL", "AIRCRAFT"};

// A value cast from an out-of-range integer has no entry: give the empty
// text rather than read past the table.
template <std::size_t N>
constexpr std::string_view entry(const std::array<std::string_view, N>& table, std::size_t index) noexcept {
    // For example, index 9 against a six-entry table gives "" instead of an out-of-bounds read.
    return index < N ? table[index] : std::string_view{};
}

bool is_ascii_hex_digit(char c) noexcept {
    // Checks ASCII ranges directly, so the result does not depend on the locale; upper and lower
    // case are both accepted.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A linear, case-sensitive exact match. marker_icon_from_name and style_icon_from_name both use it
// and differ only in what a miss becomes.
std::optional<MarkerIcon> marker_icon_by_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kMarkerIconCount; ++i) {
        if (kMarkerIconNames[i] == name) return static_cast<MarkerIcon>(i);
    }
    return std::nullopt;
}

}  // namespace

// The code is the enumerator's underlying value, which is also its index in the tables above.
std::uint8_t constellation_code(Constellation c) noexcept { return static_cast<std::uint8_t>(c); }

std::optional<Constellation> constellation_from_code(std::uint8_t code) noexcept {
    // A code read from a file is range-checked before the cast, so no enumerator outside the
    // tables is ever produced.
    if (code >= kConstellationCount) return std::nullopt;
    return static_cast<Constellation>(code);
}

std::string_view constellation_name(Constellation c) noexcept {
    return entry(kConstellationNames, constellation_code(c));
}

std::string_view constellation_member(Constellation c) noexcept {
    return entry(kConstellationMembers, constellation_code(c));
}

std::string_view constellation_display(Constellation c) noexcept {
    return entry(kConstellationDisplay, constellation_code(c));
}

// The match is exact and case-sensitive, so "GPS" misses here. The error carries its own copy of
// the text, because the view may not outlive the call.
std::expected<Constellation, SdkError> constellation_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kConstellationCount; ++i) {
        if (kConstellationNames[i] == name) return static_cast<Constellation>(i);
    }
    return std::unexpected(SdkError(sdk_error::UnknownConstellationName{std::string(name)}));
}

std::uint8_t marker_icon_code(MarkerIcon icon) noexcept { return static_cast<std::uint8_t>(icon); }

std::optional<MarkerIcon> marker_icon_from_code(std::uint8_t code) noexcept {
    if (code >= kMarkerIconCount) return std::nullopt;
    return static_cast<MarkerIcon>(code);
}

std::string_view marker_icon_name(MarkerIcon icon) noexcept { return entry(kMarkerIconNames, marker_icon_code(icon)); }

std::string_view marker_icon_member(MarkerIcon icon) noexcept {
    return entry(kMarkerIconMembers, marker_icon_code(icon));
}

std::expected<MarkerIcon, SdkError> marker_icon_from_name(std::string_view name) {
    if (auto icon = marker_icon_by_name(name)) return *icon;
    return std::unexpected(SdkError(sdk_error::UnknownMarkerIconName{std::string(name)}));
}

// The text is taken by value so that a miss can move it into the Other state. For example, "tram"
// and also "Car" become Other and keep their text unchanged.
TravelMode TravelMode::from_text(std::string text) {
    for (std::size_t i = 0; i < kKnownCount; ++i) {
        if (kTravelModeNames[i] == text) return TravelMode(static_cast<Kind>(i));
    }
    return TravelMode(Kind::Other, std::move(text));
}

std::string_view TravelMode::name() const noexcept {
    // The view points into this object's stored text and is valid only while this TravelMode
    // lives.
    if (kind_ == Kind::Other) return other_;
    return travel_mode_name(kind_);
}

std::string_view TravelMode::member() const noexcept {
    // Unlike name, there is no branch for Other: the kind's value goes straight to entry, which
    // gives empty text for any index past the table.
    return entry(kTravelModeMembers, static_cast<std::size_t>(kind_));
}

std::string_view travel_mode_name(TravelMode::Kind kind) noexcept {
    return entry(kTravelModeNames, static_cast<std::size_t>(kind));
}

std::string_view StyleIcon::name() const noexcept {
    // Tries the known icon first, then the unrecognized name; the remaining state gives empty
    // text.
    if (const auto* icon = known_icon()) return marker_icon_name(*icon);
    if (const auto* other = unrecognized_name()) return other->name;
    return {};
}

StyleIcon style_icon_from_name(std::string name) {
    // Empty text means no icon at all, not an unrecognized one.
    if (name.empty()) return StyleIcon::none();
    if (auto icon = marker_icon_by_name(name)) return StyleIcon::known(*icon);
    return StyleIcon::unrecognized(std::move(name));
}

StyleColor style_color_from_text(std::string text) {
    if (text.empty()) return StyleColor::none();
    // Only '#' followed by six hex digits counts as Hex. For example, "#1a2B3c" is Hex, while
    // "#abc" and "red" are Unrecognized; the text is kept in both cases.
    bool hex = text.size() == 7 && text[0] == '#';
    // Starts at 1 to skip the '#' and stops as soon as one digit fails; a text whose length is not
    // 7 never enters the loop.
    for (std::size_t i = 1; hex && i < text.size(); ++i) hex = is_ascii_hex_digit(text[i]);
    return StyleColor{hex ? StyleColor::Kind::Hex : StyleColor::Kind::Unrecognized, std::move(text)};
}

}  // namespace korvalin
