/*
 * Tests the conversions between the enums in korvalin/enums.hpp and their codes and names:
 * constellations, marker icons, annotation icons, travel modes, style icons and style colors. For
 * each enum, a constexpr table of expected rows drives a round-trip loop. A static_assert ties
 * each table's length to the header's count constant, so adding an enumerator without a row fails
 * the build. The other tests probe codes past the last member and names that nearly match. Name
 * parsing is exact and case-sensitive, and its errors carry the refused text. TravelMode,
 * StyleIcon and StyleColor keep unknown text as given instead of failing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "korvalin/enums.hpp"

namespace korvalin {
namespace {

// One expected row per constellation: its numeric code, its upper-case member name, the lower-case
// name the parser accepts, and the display spelling.
struct ConstellationRow {
    Constellation value;
    std::uint8_t code;
    const char* member;
    const char* name;
    const char* display;
};

constexpr ConstellationRow kConstellations[] = {
    {Constellation::Gps, 0, "GPS", "gps", "GPS"},
    {Constellation::Glonass, 1, "GLONASS", "glonass", "GLONASS"},
    {Constellation::Galileo, 2, "GALILEO", "galileo", "Galileo"},
    {Constellation::BeiDou, 3, "BEIDOU", "beidou", "BeiDou"},
    {Constellation::NavIC, 4, "NAVIC", "navic", "NavIC"},
    {Constellation::Qzss, 5, "QZSS", "qzss", "QZSS"},
};

TEST(ConstellationTable, CodeMemberNameAndDisplayRoundTrip) {
    // The build fails here if kConstellationCount changes and no row is added or removed to match.
    static_assert(std::size(kConstellations) == kConstellationCount);
    for (const auto& row : kConstellations) {
        // Without the trace, a failure inside the loop would not say which row it came from.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(constellation_code(row.value), row.code);
        EXPECT_EQ(constellation_from_code(row.code), row.value);
        EXPECT_EQ(constellation_member(row.value), row.member);
        EXPECT_EQ(constellation_name(row.value), row.name);
        EXPECT_EQ(constellation_display(row.value), row.display);
        // ASSERT returns from the whole test on failure, so the dereference below never reads an
        // empty result.
        auto by_name = constellation_from_name(row.name);
        ASSERT_TRUE(by_name.has_value());
        EXPECT_EQ(*by_name, row.value);
    }
}

TEST(ConstellationTable, CodesAboveFiveHaveNoMember) {
    // The counter is unsigned rather than uint8_t: a uint8_t counter would wrap from 255 to 0 and
    // the loop would never end. This covers the 250 codes 6 to 255.
    for (unsigned code = 6; code <= 255; ++code) {
        EXPECT_EQ(constellation_from_code(static_cast<std::uint8_t>(code)), std::nullopt) << code;
    }
}

TEST(ConstellationTable, NamesOfAValueOutsideTheEnumerationAreEmpty) {
    // 200 has no enumerator. Each name helper returns an empty string for it rather than failing.
    const auto stray = static_cast<Constellation>(200);
    EXPECT_EQ(constellation_name(stray), "");
    EXPECT_EQ(constellation_member(stray), "");
    EXPECT_EQ(constellation_display(stray), "");
}

TEST(ConstellationFromName, RefusesAnythingButTheExactLowerCaseName) {
    // The display spelling "Galileo" and the member spelling "GPS" are refused too. The last entry
    // is built with an explicit length so that its trailing nul stays in, giving 6 bytes.
    const std::string refused[] = {"GPS", "Gps", "Galileo", " gps", "gps ", "gps\n", "", "GALILEO", std::string("navic\0", 6)};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        auto r = constellation_from_name(name);
        ASSERT_FALSE(r.has_value());
        // The error is compared by its whole payload: the UnknownConstellationName alternative
        // holding exactly the refused text.
        EXPECT_EQ(r.error(), SdkError(sdk_error::UnknownConstellationName{name}));
    }
    EXPECT_EQ(constellation_from_name(" gps").error().message(), "unknown constellation name \" gps\"");
    // The raw string shows that a tab in the name comes out as the two characters \t, not as a raw
    // tab.
    EXPECT_EQ(constellation_from_name("gps\t").error().message(), R"(unknown constellation name "gps\t")");
}

TEST(ConstellationFromName, TextAfterANulByteIsNotIgnored) {
    // These are 5 bytes: "gps", a nul, then "x". A parse that stopped at the nul would match
    // "gps". The message prints the nul as \0.
    auto r = constellation_from_name(std::string_view("gps\0x", 5));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), R"(unknown constellation name "gps\0x")");
}

// Marker icons have no display spelling, so the row has one field fewer than the constellation
// row.
struct IconRow {
    MarkerIcon value;
    std::uint8_t code;
    const char* member;
    const char* name;
};

constexpr IconRow kIcons[] = {
    {MarkerIcon::Pin, 0, "PIN", "pin"},
    {MarkerIcon::Cross, 1, "CROSS", "cross"},
    {MarkerIcon::Circle, 2, "CIRCLE", "circle"},
    {MarkerIcon::Lightning, 3, "LIGHTNING", "lightning"},
    {MarkerIcon::Warning, 4, "WARNING", "warning"},
    {MarkerIcon::Error, 5, "ERROR", "error"},
    {MarkerIcon::Check, 6, "CHECK", "check"},
    {MarkerIcon::Satellite, 7, "SATELLITE", "satellite"},
    {MarkerIcon::SatelliteLost, 8, "SATELLITE_LOST", "satellite_lost"},
    {MarkerIcon::Gear, 9, "GEAR", "gear"},
    {MarkerIcon::Refresh, 10, "REFRESH", "refresh"},
    {MarkerIcon::Download, 11, "DOWNLOAD", "download"},
    {MarkerIcon::Upload, 12, "UPLOAD", "upload"},
    {MarkerIcon::Wrench, 13, "WRENCH", "wrench"},
};

TEST(MarkerIconTable, CodeMemberAndNameRoundTrip) {
    // The 14 rows here must equal kMarkerIconCount, or the build fails.
    static_assert(std::size(kIcons) == kMarkerIconCount);
    for (const auto& row : kIcons) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(marker_icon_code(row.value), row.code);
        EXPECT_EQ(marker_icon_from_code(row.code), row.value);
        EXPECT_EQ(marker_icon_member(row.value), row.member);
        EXPECT_EQ(marker_icon_name(row.value), row.name);
        auto by_name = marker_icon_from_name(row.name);
        ASSERT_TRUE(by_name.has_value());
        EXPECT_EQ(*by_name, row.value);
    }
}

TEST(MarkerIconTable, CodesAboveThirteenHaveNoMember) {
    for (unsigned code = 14; code <= 255; ++code) {
        EXPECT_EQ(marker_icon_from_code(static_cast<std::uint8_t>(code)), std::nullopt) << code;
    }
    // 14 is the first code past the table. The name helpers give empty strings for it, as they do
    // for stray constellations.
    const auto stray = static_cast<MarkerIcon>(14);
    EXPECT_EQ(marker_icon_name(stray), "");
    EXPECT_EQ(marker_icon_member(stray), "");
}

TEST(MarkerIconFromName, RefusesOtherCaseAndSurroundingSpace) {
    // "satellite-lost" and "satellitelost" are refused: the separator must be an underscore.
    const std::string refused[] = {"PIN", "Pin", "SATELLITE_LOST", "Satellite_lost", " pin", "pin ", "satellite-lost",
                                   "", "satellitelost"};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        auto r = marker_icon_from_name(name);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), SdkError(sdk_error::UnknownMarkerIconName{name}));
    }
    EXPECT_EQ(marker_icon_from_name("Pin").error().message(), "unknown marker icon name \"Pin\"");
    // Quotes inside the refused name are escaped as \" in the message.
    EXPECT_EQ(marker_icon_from_name("\"pin\"").error().message(), R"(unknown marker icon name "\"pin\"")");
}

// Codes 0 to 13 become known icons equal to the AnnotationIcon built from the MarkerIcon. Higher
// codes are kept as their raw byte, with known() empty.
TEST(AnnotationIconValue, KnownUpToThirteenCarriedAbove) {
    for (const auto& row : kIcons) {
        const auto icon = AnnotationIcon::from_code(row.code);
        EXPECT_TRUE(icon.is_known());
        EXPECT_EQ(icon.known(), row.value);
        EXPECT_EQ(icon, AnnotationIcon(row.value));
    }
    for (unsigned code : {14u, 99u, 255u}) {
        const auto icon = AnnotationIcon::from_code(static_cast<std::uint8_t>(code));
        EXPECT_FALSE(icon.is_known());
        EXPECT_EQ(icon.known(), std::nullopt);
        // The raw code survives unchanged, so code 99 reads back as 99.
        EXPECT_EQ(icon.code(), code);
    }
}

// No code column: each Kind's underlying value is its index in the table, which the test checks
// below.
struct TravelRow {
    TravelMode::Kind kind;
    const char* member;
    const char* name;
};

constexpr TravelRow kTravelModes[] = {
    {TravelMode::Kind::Car, "CAR", "car"},
    {TravelMode::Kind::Motorcycle, "MOTORCYCLE", "motorcycle"},
    {TravelMode::Kind::Bicycle, "BICYCLE", "bicycle"},
    {TravelMode::Kind::Pedestrian, "PEDESTRIAN", "pedestrian"},
    {TravelMode::Kind::Boat, "BOAT", "boat"},
    {TravelMode::Kind::Rail, "RAIL", "rail"},
    {TravelMode::Kind::Aircraft, "AIRCRAFT", "aircraft"},
};

TEST(TravelModeValue, KnownModesRoundTripThroughTheirNames) {
    // Other has no row, so kKnownCount must count only the seven named kinds.
    static_assert(std::size(kTravelModes) == TravelMode::kKnownCount);
    for (std::size_t i = 0; i < std::size(kTravelModes); ++i) {
        const auto& row = kTravelModes[i];
        SCOPED_TRACE(row.name);
        // Car is 0 and so on in order through Aircraft, which is 6.
        EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
        const TravelMode mode(row.kind);
        EXPECT_EQ(mode.kind(), row.kind);
        EXPECT_EQ(mode.name(), row.name);
        EXPECT_EQ(mode.member(), row.member);
        EXPECT_EQ(travel_mode_name(row.kind), row.name);
        // from_text never fails and returns a TravelMode directly, unlike the constellation and
        // icon parsers.
        const auto parsed = TravelMode::from_text(row.name);
        EXPECT_EQ(parsed.kind(), row.kind);
        EXPECT_EQ(parsed, mode);
    }
}

TEST(TravelModeValue, AnyOtherTextIsCarriedVerbatim) {
    // Case variants, surrounding space, the empty string, a 9-byte text ending in a nul, and a
    // trailing tab all fall to Other with their exact bytes.
    const std::string others[] = {"Car", "CAR", " car", "car ", "hovercraft", "", std::string("aircraft\0", 9), "bicycle\t"};
    for (const auto& text : others) {
        SCOPED_TRACE(text);
        const auto mode = TravelMode::from_text(text);
        EXPECT_EQ(mode.kind(), TravelMode::Kind::Other);
        EXPECT_EQ(mode.name(), text);
        EXPECT_EQ(mode.member(), "");
    }
    // Two Other values compare by their text, so different unknown modes stay distinct.
    EXPECT_NE(TravelMode::from_text("hovercraft"), TravelMode::from_text("zeppelin"));
    EXPECT_EQ(TravelMode::from_text("hovercraft"), TravelMode::from_text("hovercraft"));
}

// Building the Other kind with no text equals parsing the empty string, and its name is empty.
TEST(TravelModeValue, OtherKindWithoutTextHoldsTheEmptyText) {
    const TravelMode mode(TravelMode::Kind::Other);
    EXPECT_EQ(mode.kind(), TravelMode::Kind::Other);
    EXPECT_EQ(mode.name(), "");
    EXPECT_EQ(mode, TravelMode::from_text(""));
    EXPECT_EQ(travel_mode_name(TravelMode::Kind::Other), "");
}

// There are three outcomes. The empty string gives none. An exact lower-case icon name gives a
// known icon. Any other text is kept as an unrecognized name.
TEST(StyleIconClassifier, EmptyKnownOrVerbatim) {
    EXPECT_TRUE(style_icon_from_name("").is_none());
    EXPECT_EQ(style_icon_from_name("").name(), "");

    for (const auto& row : kIcons) {
        const auto icon = style_icon_from_name(row.name);
        // known_icon() returns a pointer that is null unless the name was recognized, so it is
        // asserted before being dereferenced.
        ASSERT_NE(icon.known_icon(), nullptr) << row.name;
        EXPECT_EQ(*icon.known_icon(), row.value);
        EXPECT_EQ(icon.name(), row.name);
    }
    // Cross-checks one parse through the code table: "satellite_lost" gives SatelliteLost, which
    // has code 8.
    EXPECT_EQ(marker_icon_code(*style_icon_from_name("satellite_lost").known_icon()), 8);

    const std::string verbatim[] = {"Satellite_lost", " pin", "PIN", "pin ", "rocket", std::string("pin\0", 4)};
    for (const auto& text : verbatim) {
        SCOPED_TRACE(text);
        const auto icon = style_icon_from_name(text);
        // unrecognized_name() is non-null only for the verbatim case, and its name field holds the
        // input bytes.
        ASSERT_NE(icon.unrecognized_name(), nullptr);
        EXPECT_EQ(icon.unrecognized_name()->name, text);
        EXPECT_EQ(icon.name(), text);
        EXPECT_EQ(icon, StyleIcon::unrecognized(text));
    }
}

// The empty string gives None. Exactly "#" followed by six hex digits of either case gives Hex.
// Anything else is Unrecognized. The text is stored as given in every case, so letter case is not
// normalized.
TEST(StyleColorClassifier, HexFormKeepsItsCase) {
    struct Case {
        std::string text;
        StyleColor::Kind kind;
    };
    using K = StyleColor::Kind;
    // The rejects cover lengths of 6 and 8, a misplaced "#", the non-hex letter G, surrounding
    // space, a non-ASCII letter and an embedded nul. The non-ASCII literal is split so that \xa9
    // does not swallow the following zeros as hex digits.
    const Case cases[] = {
        {"", K::None},
        {"#FF9900", K::Hex},
        {"#ff9900", K::Hex},
        {"#aBc123", K::Hex},
        {"#000000", K::Hex},
        {"#FF990", K::Unrecognized},
        {"#FF99001", K::Unrecognized},
        {"FF9900#", K::Unrecognized},
        {"#", K::Unrecognized},
        {"FF99000", K::Unrecognized},
        {"#GG9900", K::Unrecognized},
        {"##FF990", K::Unrecognized},
        {" #FF9900", K::Unrecognized},
        {"#FF9900 ", K::Unrecognized},
        {"red", K::Unrecognized},
        {"#\xc3\xa9" "0000", K::Unrecognized},  // 7 bytes, a non-ASCII letter inside
        {std::string("#FF99\0" "0", 7), K::Unrecognized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto color = style_color_from_text(c.text);
        EXPECT_EQ(color.kind, c.kind);
        // The stored text equals the input, so "#aBc123" keeps its mixed case.
        EXPECT_EQ(color.text, c.text);
        EXPECT_EQ(color.is_none(), c.kind == K::None);
    }
    EXPECT_EQ(style_color_from_text(""), StyleColor::none());
}

}  // namespace
}  // namespace korvalin
