/*
 * Tests for the unit catalog, the unit label parser built on it, and the ChannelUnit type that
 * classifies channel unit text. The catalog is a fixed ordered table of rows, and the parser trims
 * the label, tries whole-label aliases and shortcuts, and then resolves a single part or a
 * slash-separated compound to one of those rows. The parser steps (base_unit_kind, prefixed_unit,
 * parse_single_unit, parse_compound_unit) are also checked one at a time. ChannelUnit::recognized,
 * custom and from_stored all go through the parser to decide between a catalog unit, a
 * display-only custom label and legacy text kept verbatim.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvalin/units.hpp"
#include "support.hpp"
#include "units_internal.hpp"

namespace korvalin {
namespace {

// The constant name of the unit a label parses to, or "" for none.
std::string parsed_constant(std::string_view label) {
    const auto unit = parse_unit_label(label);
    return unit ? std::string(unit->constant_name) : std::string();
}

// ---------------------------------------------------------------- catalog

struct CatalogRow {
    std::string_view constant;
    std::string_view label;
    UnitKind kind;
    std::optional<SiPrefix> prefix;
    std::string_view camel;
};

// Expected catalog in its required order. Prefixed rows sit beside their base kind, but the order
// within a kind varies: length lists M before NM..KM, while time lists NS, US, MS before S.
const CatalogRow kExpectedCatalog[] = {
    {"DEG", "deg", UnitKind::Deg, std::nullopt, "Deg"},
    {"M", "m", UnitKind::M, std::nullopt, "M"},
    {"NM", "nm", UnitKind::M, SiPrefix::Nano, "Nm"},
    {"UM", "um", UnitKind::M, SiPrefix::Micro, "Um"},
    {"MM", "mm", UnitKind::M, SiPrefix::Milli, "Mm"},
    {"CM", "cm", UnitKind::M, SiPrefix::Centi, "Cm"},
    {"KM", "km", UnitKind::M, SiPrefix::Kilo, "Km"},
    {"KM_PER_H", "km/h", UnitKind::KmPerH, std::nullopt, "KmPerH"},
    {"M_PER_S", "m/s", UnitKind::MPerS, std::nullopt, "MPerS"},
    {"MM_PER_S", "mm/s", UnitKind::MPerS, SiPrefix::Milli, "MmPerS"},
    {"CM_PER_S", "cm/s", UnitKind::MPerS, SiPrefix::Centi, "CmPerS"},
    {"KN", "kn", UnitKind::Kn, std::nullopt, "Kn"},
    {"M_PER_S2", "m/s2", UnitKind::MPerS2, std::nullopt, "MPerS2"},
    {"MM_PER_S2", "mm/s2", UnitKind::MPerS2, SiPrefix::Milli, "MmPerS2"},
    {"CM_PER_S2", "cm/s2", UnitKind::MPerS2, SiPrefix::Centi, "CmPerS2"},
    {"G", "g", UnitKind::G, std::nullopt, "G"},
    {"UG", "ug", UnitKind::G, SiPrefix::Micro, "Ug"},
    {"MG", "mg", UnitKind::G, SiPrefix::Milli, "Mg"},
    {"KM_PER_H_PER_S", "km/h/s", UnitKind::KmPerHPerS, std::nullopt, "KmPerHPerS"},
    {"NS", "ns", UnitKind::S, SiPrefix::Nano, "Ns"},
    {"US", "us", UnitKind::S, SiPrefix::Micro, "Us"},
    {"MS", "ms", UnitKind::S, SiPrefix::Milli, "Ms"},
    {"S", "s", UnitKind::S, std::nullopt, "S"},
    {"MIN", "min", UnitKind::Min, std::nullopt, "Min"},
    {"H", "h", UnitKind::H, std::nullopt, "H"},
    {"PERCENT", "%", UnitKind::Percent, std::nullopt, "Percent"},
    {"PER_S", "per s", UnitKind::PerS, std::nullopt, "PerS"},
    {"PER_MIN", "per min", UnitKind::PerMin, std::nullopt, "PerMin"},
    {"PER_H", "per h", UnitKind::PerH, std::nullopt, "PerH"},
};

TEST(UnitCatalog, HoldsTheTwentyNineRowsInOrder) {
    // ASSERT rather than EXPECT, so a count mismatch stops the test before the loop indexes
    // kExpectedCatalog with an index from UNIT_CATALOG and runs past its end.
    ASSERT_EQ(std::size(kExpectedCatalog), UNIT_CATALOG.size());
    for (std::size_t i = 0; i < UNIT_CATALOG.size(); ++i) {
        // Tags every failure in this iteration with the row's constant name, so a mismatch names
        // the row that failed.
        SCOPED_TRACE(kExpectedCatalog[i].constant);
        const Unit& u = UNIT_CATALOG[i];
        EXPECT_EQ(u.constant_name, kExpectedCatalog[i].constant);
        EXPECT_EQ(u.label, kExpectedCatalog[i].label);
        EXPECT_EQ(u.kind, kExpectedCatalog[i].kind);
        EXPECT_EQ(u.prefix, kExpectedCatalog[i].prefix);
        EXPECT_EQ(u.camel_name, kExpectedCatalog[i].camel);
    }
}

TEST(UnitCatalog, EveryCanonicalLabelParsesToItsOwnRow) {
    for (const Unit& u : UNIT_CATALOG) {
        SCOPED_TRACE(u.label);
        const auto parsed = parse_unit_label(u.label);
        ASSERT_TRUE(parsed.has_value());
        // Unit equality ignores constant_name (see UnitsCompareByPrefixKindAndLabel), so the next
        // line checks the name separately to catch a parse landing on a twin row.
        EXPECT_EQ(*parsed, u);
        EXPECT_EQ(parsed->constant_name, u.constant_name);
    }
}

// Only unprefixed rows must carry their kind's label. A prefixed row such as MM has kind M but
// label "mm", so it is skipped.
TEST(UnitCatalog, UnprefixedRowsAreNamedAfterTheirKindAndCarryItsLabel) {
    for (const Unit& u : UNIT_CATALOG) {
        if (u.prefix) continue;
        SCOPED_TRACE(u.label);
        EXPECT_EQ(u.label, unit_kind_label(u.kind));
    }
}

TEST(UnitCatalog, LooksRowsUpByConstantName) {
    for (const Unit& u : UNIT_CATALOG) {
        const auto found = unit_by_constant(u.constant_name);
        ASSERT_TRUE(found.has_value()) << u.constant_name;
        EXPECT_EQ(found->label, u.label);
    }
    // Lookup is by the exact constant name: a lower-case spelling, a name not in the table and an
    // empty name all find nothing.
    EXPECT_FALSE(unit_by_constant("km_per_h").has_value());
    EXPECT_FALSE(unit_by_constant("KMH").has_value());
    EXPECT_FALSE(unit_by_constant("").has_value());
}

// Equality covers prefix, kind and label. Each step resets b from a and changes one field, so a
// failure points at that field alone.
TEST(UnitCatalog, UnitsCompareByPrefixKindAndLabel) {
    const Unit a = *unit_by_constant("MM");
    Unit b = a;
    b.constant_name = "OTHER";  // not part of equality
    EXPECT_EQ(a, b);
    b = a;
    b.prefix = SiPrefix::Centi;
    EXPECT_FALSE(a == b);
    b = a;
    b.label = "cm";
    EXPECT_FALSE(a == b);
    // These two rows differ in kind and label, so they must compare unequal.
    EXPECT_FALSE(*unit_by_constant("M_PER_S") == *unit_by_constant("M_PER_S2"));
}

// Fifteen kinds, each with its own label. Compound kinds such as KmPerHPerS have their slash label
// here, not a camel name.
TEST(UnitKindLabel, CoversEveryKind) {
    const std::pair<UnitKind, std::string_view> cases[] = {
        {UnitKind::Deg, "deg"},       {UnitKind::G, "g"},           {UnitKind::H, "h"},
        {UnitKind::KmPerH, "km/h"},   {UnitKind::KmPerHPerS, "km/h/s"}, {UnitKind::Kn, "kn"},
        {UnitKind::M, "m"},           {UnitKind::MPerS, "m/s"},     {UnitKind::MPerS2, "m/s2"},
        {UnitKind::Min, "min"},       {UnitKind::PerH, "per h"},    {UnitKind::PerMin, "per min"},
        {UnitKind::PerS, "per s"},    {UnitKind::Percent, "%"},     {UnitKind::S, "s"},
    };
    // The cases list follows the enum's declaration order, so the three checks below pin its ends
    // and one middle point: Deg first at 0, Percent at 13, S last at 14. These codes do not follow
    // the catalog's row order.
    for (const auto& [kind, label] : cases) EXPECT_EQ(unit_kind_label(kind), label);
    // Declaration order gives the codes.
    EXPECT_EQ(static_cast<int>(UnitKind::Deg), 0);
    EXPECT_EQ(static_cast<int>(UnitKind::Percent), 13);
    EXPECT_EQ(static_cast<int>(UnitKind::S), 14);
}

// Micro uses the ASCII symbol "u", matching catalog labels such as "um" and "us".
TEST(SiPrefixSymbol, CoversEveryPrefix) {
    EXPECT_EQ(si_prefix_symbol(SiPrefix::Centi), "c");
    EXPECT_EQ(si_prefix_symbol(SiPrefix::Kilo), "k");
    EXPECT_EQ(si_prefix_symbol(SiPrefix::Micro), "u");
    EXPECT_EQ(si_prefix_symbol(SiPrefix::Milli), "m");
    EXPECT_EQ(si_prefix_symbol(SiPrefix::Nano), "n");
}

// ---------------------------------------------------------------- parser

struct ParseCase {
    std::string_view name;
    // Owned std::string rather than string_view, because the Nul case builds its label from a
    // temporary std::string with an embedded NUL that a view would outlive.
    std::string label;
    std::string_view constant;  // "" for none
};

// Lets gtest print a parameter by its case name instead of dumping its raw label bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseUnitLabel : public ::testing::TestWithParam<ParseCase> {};

// parsed_constant yields "" when parsing fails, so a case expecting "" passes only if the label is
// refused.
TEST_P(ParseUnitLabel, GivesTheCatalogRowOrNone) {
    EXPECT_EQ(parsed_constant(GetParam().label), GetParam().constant) << "label: " << GetParam().label;
}

// Aliases match only the whole trimmed label and are case-sensitive. "KpH" and "Degrees" fail,
// "kph/s" fails, and an alias cannot follow a prefix ("kmetres"). "kmh" succeeds as a base kind
// rather than an alias.
INSTANTIATE_TEST_SUITE_P(
    Aliases, ParseUnitLabel,
    ::testing::Values(ParseCase{"KphWithSpaces", " kph ", "KM_PER_H"}, ParseCase{"KphCapitals", " KpH ", ""},
                      ParseCase{"KphAllCapitals", "KPH", ""}, ParseCase{"Kmph", "kmph", "KM_PER_H"},
                      ParseCase{"KmhIsABaseKind", "kmh", "KM_PER_H"}, ParseCase{"CapitalG", "G", "G"},
                      ParseCase{"MilliCapitalG", "mG", "MG"}, ParseCase{"DegreeSign", "\xC2\xB0", "DEG"},
                      ParseCase{"Degree", "degree", "DEG"}, ParseCase{"Degrees", "degrees", "DEG"},
                      ParseCase{"DegreesCapitalised", "Degrees", ""}, ParseCase{"Hr", "hr", "H"},
                      ParseCase{"Hour", "hour", "H"}, ParseCase{"Hours", "hours", "H"},
                      ParseCase{"Sec", "sec", "S"}, ParseCase{"Second", "second", "S"},
                      ParseCase{"Seconds", "seconds", "S"}, ParseCase{"Meter", "meter", "M"},
                      ParseCase{"Metre", "metre", "M"}, ParseCase{"Meters", "meters", "M"},
                      ParseCase{"Metres", "metres", "M"}, ParseCase{"Mps", "mps", "M_PER_S"},
                      ParseCase{"Mps2", "mps2", "M_PER_S2"}, ParseCase{"MPerSPerS", "m/s/s", "M_PER_S2"},
                      ParseCase{"Percent", "percent", "PERCENT"}, ParseCase{"PercentTrimmed", "\tpercent ", "PERCENT"},
                      ParseCase{"AliasOnlyWhole", "kph/s", ""}, ParseCase{"AliasIsNotAPrefixBase", "kmetres", ""}),
    testing::CaseName{});

// The denominator square may be written as "2", as a caret followed by 2, or as the superscript
// form of the Superscript case, also after a prefix. Any other caret use fails. A squared metre
// fails because only the "s2" denominator forms a square in the catalog.
INSTANTIATE_TEST_SUITE_P(
    Squares, ParseUnitLabel,
    ::testing::Values(ParseCase{"Plain", "m/s2", "M_PER_S2"}, ParseCase{"Superscript", "m/s\xC2\xB2", "M_PER_S2"},
                      ParseCase{"Caret", "m/s^2", "M_PER_S2"}, ParseCase{"CaretTrimmed", "  m/s^2\n", "M_PER_S2"},
                      ParseCase{"CentiSuperscript", "cm/s\xC2\xB2", "CM_PER_S2"},
                      ParseCase{"MilliCaret", "mm/s^2", "MM_PER_S2"},
                      // Aliases are matched before the squares are normalised.
                      ParseCase{"MpsSuperscript", "mps\xC2\xB2", ""}, ParseCase{"MpsCaret", "mps^2", ""},
                      ParseCase{"DoubleCaret", "m/s^^2", ""}, ParseCase{"CaretWithoutTwo", "m/s^", ""},
                      ParseCase{"SquareMetre", "m\xC2\xB2", ""}),
    testing::CaseName{});

// The "per" shortcuts must match exactly after trimming, with one space and lower case. Aliases
// such as "sec" and "hour" are not applied inside them, and "%" cannot be part of a compound.
INSTANTIATE_TEST_SUITE_P(
    Shortcuts, ParseUnitLabel,
    ::testing::Values(ParseCase{"PerS", "per s", "PER_S"}, ParseCase{"PerMin", "per min", "PER_MIN"},
                      ParseCase{"PerH", "per h", "PER_H"}, ParseCase{"PercentSign", "%", "PERCENT"},
                      ParseCase{"PerSTrimmed", " per s ", "PER_S"}, ParseCase{"PerTwoSpaces", "per  s", ""},
                      ParseCase{"PerCapital", "Per s", ""}, ParseCase{"PerSec", "per sec", ""},
                      ParseCase{"PerHour", "per hour", ""}, ParseCase{"PerSSquared", "per s\xC2\xB2", ""},
                      ParseCase{"PercentPerS", "%/s", ""}),
    testing::CaseName{});

// A single part is an optional prefix plus a base kind. Micro may be written as "u" or in the two
// non-ASCII forms named by the cases. Capital G cannot take a micro prefix in any spelling, while
// "mG" is accepted only through the Aliases suite.
INSTANTIATE_TEST_SUITE_P(
    SingleUnits, ParseUnitLabel,
    ::testing::Values(ParseCase{"Deg", "deg", "DEG"}, ParseCase{"Kn", "kn", "KN"}, ParseCase{"Min", "min", "MIN"},
                      ParseCase{"H", "h", "H"}, ParseCase{"S", "s", "S"}, ParseCase{"G", "g", "G"},
                      ParseCase{"Nanometre", "nm", "NM"}, ParseCase{"MicrometreU", "um", "UM"},
                      ParseCase{"MicrometreMicroSign", "\xC2\xB5m", "UM"},
                      ParseCase{"MicrometreGreekMu", "\xCE\xBCm", "UM"}, ParseCase{"Millimetre", "mm", "MM"},
                      ParseCase{"Centimetre", "cm", "CM"}, ParseCase{"Kilometre", "km", "KM"},
                      ParseCase{"MicrosecondU", "us", "US"}, ParseCase{"MicrosecondMicroSign", "\xC2\xB5s", "US"},
                      ParseCase{"MicrosecondGreekMu", "\xCE\xBCs", "US"}, ParseCase{"Millisecond", "ms", "MS"},
                      ParseCase{"Nanosecond", "ns", "NS"}, ParseCase{"MicrogravityU", "ug", "UG"},
                      ParseCase{"MicrogravityGreekMu", "\xCE\xBCg", "UG"}, ParseCase{"Milligravity", "mg", "MG"},
                      ParseCase{"MicroCapitalG", "uG", ""}, ParseCase{"MicroSignCapitalG", "\xC2\xB5G", ""},
                      ParseCase{"GreekMuCapitalG", "\xCE\xBCG", ""}),
    testing::CaseName{});

// A prefix and base that both exist still fail unless the catalog has a row for that pair. "ks"
// splits into kilo and s, but no such row exists. A doubled prefix, a bare prefix, an unknown
// leading letter or a capital prefix or base also fail.
INSTANTIATE_TEST_SUITE_P(
    DisallowedPrefixes, ParseUnitLabel,
    ::testing::Values(ParseCase{"KiloSecond", "ks", ""}, ParseCase{"CentiSecond", "cs", ""},
                      ParseCase{"KiloGravity", "kg", ""}, ParseCase{"CentiGravity", "cg", ""},
                      ParseCase{"NanoGravity", "ng", ""}, ParseCase{"MilliHour", "mh", ""},
                      ParseCase{"MilliMinute", "mmin", ""}, ParseCase{"KiloHour", "kh", ""},
                      ParseCase{"MilliDegree", "mdeg", ""}, ParseCase{"KiloKnot", "kkn", ""},
                      ParseCase{"CentiKmh", "ckmh", ""}, ParseCase{"DoublePrefix", "kkm", ""},
                      ParseCase{"PrefixAlone", "k", ""}, ParseCase{"MicroSignAlone", "\xC2\xB5", ""},
                      ParseCase{"GreekMuAlone", "\xCE\xBC", ""}, ParseCase{"OtherGreekLetter", "\xCE\xBDm", ""},
                      ParseCase{"OtherLatinLetter", "\xC3\xB1m", ""}, ParseCase{"CapitalPrefix", "Km", ""},
                      ParseCase{"CapitalBase", "kM", ""}),
    testing::CaseName{});

// Both sides of the slash must parse and the pair must match a catalog row. "km/s" and "um/s" have
// valid parts but no row. Part-level aliases ("hr", "sec") are not applied, spaces around the
// slash are not trimmed, and an empty side fails.
INSTANTIATE_TEST_SUITE_P(
    Compounds, ParseUnitLabel,
    ::testing::Values(ParseCase{"KmPerH", "km/h", "KM_PER_H"}, ParseCase{"MPerS", "m/s", "M_PER_S"},
                      ParseCase{"CmPerS", "cm/s", "CM_PER_S"}, ParseCase{"MmPerS", "mm/s", "MM_PER_S"},
                      ParseCase{"CmPerS2", "cm/s2", "CM_PER_S2"}, ParseCase{"KmPerHr", "km/hr", ""},
                      ParseCase{"MPerSec", "m/sec", ""}, ParseCase{"KmPerS", "km/s", ""},
                      ParseCase{"UmPerS", "um/s", ""}, ParseCase{"NmPerS", "nm/s", ""},
                      ParseCase{"MPerH", "m/h", ""}, ParseCase{"MPerMs", "m/ms", ""},
                      ParseCase{"KmhPerS", "kmh/s", ""}, ParseCase{"SpacesInside", "m / s", ""},
                      ParseCase{"EmptyDenominator", "m/", ""}, ParseCase{"EmptyNumerator", "/s", ""},
                      ParseCase{"SlashAlone", "/", ""}),
    testing::CaseName{});

// The only three-part label accepted here is km/h/s. "m/s/s" is accepted as an alias (see the
// Aliases suite), but "m/s/s2", other three-part forms and four or more parts all fail.
INSTANTIATE_TEST_SUITE_P(
    ThreeParts, ParseUnitLabel,
    ::testing::Values(ParseCase{"KmPerHPerS", "km/h/s", "KM_PER_H_PER_S"},
                      ParseCase{"KmPerHPerSTrimmed", " km/h/s ", "KM_PER_H_PER_S"},
                      ParseCase{"MPerSPerS2", "m/s/s2", ""}, ParseCase{"KmPerHPerH", "km/h/h", ""},
                      ParseCase{"KmPerHrPerS", "km/hr/s", ""}, ParseCase{"TwoSlashes", "//", ""},
                      ParseCase{"FourParts", "km/h/s/s", ""}, ParseCase{"ManySlashes", "m/s/s/s/s/s", ""}),
    testing::CaseName{});

// Trimming removes ASCII white space and the non-ASCII spaces of the NoBreakSpaces and
// IdeographicSpace cases, but not the zero-width space. Malformed or truncated UTF-8 and an
// embedded NUL make the whole label fail rather than matching the unit before them.
INSTANTIATE_TEST_SUITE_P(
    WhiteSpaceAndOddInput, ParseUnitLabel,
    ::testing::Values(ParseCase{"Empty", "", ""}, ParseCase{"SpacesOnly", "   ", ""},
                      ParseCase{"TabsAndNewlines", "\t m \r\n", "M"},
                      ParseCase{"NoBreakSpaces", "\xC2\xA0m/s\xC2\xA0", "M_PER_S"},
                      ParseCase{"IdeographicSpace", "\xE3\x80\x80km\xE3\x80\x80", "KM"},
                      ParseCase{"ZeroWidthSpaceIsNotWhiteSpace", "m\xE2\x80\x8B", ""},
                      ParseCase{"SpaceInside", "k m", ""}, ParseCase{"Nul", std::string("m\0", 2), ""},
                      ParseCase{"LoneContinuationByte", "\xB5m", ""}, ParseCase{"TruncatedSequence", "\xC2", ""},
                      ParseCase{"TruncatedMicroSign", "\xC2s", ""}, ParseCase{"InvalidByteAfterUnit", "m\xFF", ""}),
    testing::CaseName{});

// base_unit_kind matches exact base text only. It maps "kmh" to KmPerH, but does not trim (" m"
// fails), apply aliases ("sec", "kph"), accept prefixes ("km"), capitals or compounds.
TEST(ParserSteps, BaseUnitKind) {
    const std::pair<std::string_view, UnitKind> known[] = {
        {"g", UnitKind::G},     {"h", UnitKind::H},   {"m", UnitKind::M},           {"s", UnitKind::S},
        {"kn", UnitKind::Kn},   {"deg", UnitKind::Deg}, {"kmh", UnitKind::KmPerH}, {"min", UnitKind::Min},
    };
    for (const auto& [text, kind] : known) EXPECT_EQ(base_unit_kind(text), kind) << text;
    // Each of these inputs must map to no kind, including the empty text.
    for (std::string_view text : {"", "G", "km", "km/h", "%", "per s", "kph", "sec", " m"}) {
        EXPECT_FALSE(base_unit_kind(text).has_value()) << text;
    }
}

// prefixed_unit finds the catalog row with the given prefix and kind. A nullopt prefix selects the
// unprefixed row, and a pair with no row returns empty instead of building a unit.
TEST(ParserSteps, PrefixedUnitIsACatalogLookup) {
    EXPECT_EQ(prefixed_unit(SiPrefix::Milli, UnitKind::MPerS)->constant_name, "MM_PER_S");
    EXPECT_EQ(prefixed_unit(std::nullopt, UnitKind::Percent)->constant_name, "PERCENT");
    EXPECT_EQ(prefixed_unit(SiPrefix::Nano, UnitKind::M)->constant_name, "NM");
    EXPECT_FALSE(prefixed_unit(SiPrefix::Kilo, UnitKind::S).has_value());
    EXPECT_FALSE(prefixed_unit(SiPrefix::Micro, UnitKind::KmPerH).has_value());
}

TEST(ParserSteps, SingleAndCompoundParts) {
    // parse_single_unit takes one part with no slash and resolves aliases-free base kinds such as
    // "kmh".
    EXPECT_EQ(parse_single_unit("kmh")->constant_name, "KM_PER_H");
    EXPECT_EQ(parse_single_unit("min")->constant_name, "MIN");  // not milli-"in"
    EXPECT_EQ(parse_single_unit("\xCE\xBCm")->constant_name, "UM");
    EXPECT_FALSE(parse_single_unit("").has_value());
    EXPECT_FALSE(parse_single_unit("m/s").has_value());
    EXPECT_EQ(parse_compound_unit("m", "s2")->constant_name, "M_PER_S2");
    EXPECT_EQ(parse_compound_unit("km", "h")->constant_name, "KM_PER_H");
    // parse_compound_unit takes the numerator and denominator separately. "kmh" fails as a
    // numerator even though it is a valid base kind, and km over s2 has no catalog row.
    EXPECT_FALSE(parse_compound_unit("kmh", "s").has_value());
    EXPECT_FALSE(parse_compound_unit("km", "s2").has_value());
    EXPECT_FALSE(parse_compound_unit("", "").has_value());
}

// ---------------------------------------------------------------- channel units

TEST(ChannelUnitRecognized, TakesWhatTheParserRecognises) {
    // recognized trims the text, stores the catalog row's canonical label and compares equal to a
    // ChannelUnit built from that row with from_unit.
    const auto unit = ChannelUnit::recognized(" m/s ");
    ASSERT_TRUE(unit.has_value());
    EXPECT_EQ(unit->kind(), ChannelUnit::Kind::Recognized);
    EXPECT_EQ(unit->label(), "m/s");
    EXPECT_EQ(unit->unit()->constant_name, "M_PER_S");
    EXPECT_EQ(*unit, ChannelUnit::from_unit(*unit_by_constant("M_PER_S")));

    const auto alias = ChannelUnit::recognized("kph");
    ASSERT_TRUE(alias.has_value());
    EXPECT_EQ(alias->label(), "km/h");  // the canonical label, never the text typed
}

// A refused label is quoted untrimmed in the error, and escaped: the fourth case shows a quote, a
// backslash and a tab each written with a backslash. Upper-case "KPH" is refused because alias
// matching is case-sensitive.
TEST(ChannelUnitRecognized, RefusesOtherLabelsShowingThemUntrimmed) {
    const std::pair<std::string, std::string> cases[] = {
        {"furlong", "unrecognized channel unit \"furlong\"; use ChannelUnit::custom for a display-only unit"},
        {" furlong ", "unrecognized channel unit \" furlong \"; use ChannelUnit::custom for a display-only unit"},
        {"", "unrecognized channel unit \"\"; use ChannelUnit::custom for a display-only unit"},
        {"a\"b\\c\td", "unrecognized channel unit \"a\\\"b\\\\c\\td\"; use ChannelUnit::custom for a display-only unit"},
        {"KPH", "unrecognized channel unit \"KPH\"; use ChannelUnit::custom for a display-only unit"},
    };
    for (const auto& [label, message] : cases) {
        const auto unit = ChannelUnit::recognized(label);
        ASSERT_FALSE(unit.has_value()) << label;
        EXPECT_EQ(unit.error().message, message);
    }
}

// One case type serves both outcomes: expected holds the trimmed label when ok is true, and the
// error message when ok is false.
struct CustomCase {
    std::string_view name;
    std::string label;
    std::string expected;  // the held label on success, the message on failure
    bool ok;
};

void PrintTo(const CustomCase& c, std::ostream* os) { *os << c.name; }

class ChannelUnitCustom : public ::testing::TestWithParam<CustomCase> {};

TEST_P(ChannelUnitCustom, AcceptsOrRefuses) {
    const CustomCase& c = GetParam();
    const auto unit = ChannelUnit::custom(c.label);
    if (c.ok) {
        ASSERT_TRUE(unit.has_value()) << unit.error().message;
        EXPECT_EQ(unit->kind(), ChannelUnit::Kind::Custom);
        EXPECT_EQ(unit->label(), c.expected);
        EXPECT_FALSE(unit->unit().has_value());
    } else {
        ASSERT_FALSE(unit.has_value()) << unit->label();
        EXPECT_EQ(unit.error().message, c.expected);
    }
}

// Shared expected messages for the two refusal kinds that many cases below share.
const std::string kEmpty = "a custom channel unit cannot be empty";
const std::string kControl = "a custom channel unit cannot contain control characters";

// custom trims the same white space as the parser and keeps inner spaces. It refuses text that is
// empty after trimming (a lone tab counts as white space, not control), and refuses C0, DEL, C1
// and malformed UTF-8 with the control message. It also refuses any label the parser accepts,
// quoting the trimmed text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelUnitCustom,
    ::testing::Values(
        CustomCase{"Plain", "rpm", "rpm", true}, CustomCase{"TrimmedBothEnds", " rpm ", "rpm", true},
        CustomCase{"NoBreakSpaceTrimmed", "\xC2\xA0rpm\xE3\x80\x80", "rpm", true},
        CustomCase{"InnerSpaceKept", "beats per minute", "beats per minute", true},
        CustomCase{"InnerNoBreakSpaceKept", "dB\xC2\xA0SPL", "dB\xC2\xA0SPL", true},
        CustomCase{"DegreeCelsius", "\xC2\xB0" "C", "\xC2\xB0" "C", true},
        CustomCase{"CapitalisedUnitIsNotRecognised", "KPH", "KPH", true},
        CustomCase{"Empty", "", kEmpty, false}, CustomCase{"ThreeSpaces", "   ", kEmpty, false},
        CustomCase{"TabIsWhiteSpaceNotControl", "\t", kEmpty, false},
        CustomCase{"NextLineAloneIsWhiteSpace", "\xC2\x85", kEmpty, false},
        CustomCase{"TabInside", "a\tb", kControl, false},
        CustomCase{"NulInside", std::string("a\0b", 3), kControl, false},
        CustomCase{"Escape", "\x1B[0m", kControl, false}, CustomCase{"Delete", "rpm\x7F", kControl, false},
        CustomCase{"FirstC1", "a\xC2\x80", kControl, false},
        CustomCase{"NextLineInside", "a\xC2\x85z", kControl, false},
        CustomCase{"LastC1", "\xC2\x9Fz", kControl, false},
        CustomCase{"InvalidUtf8", "rpm\xFF", kControl, false},
        CustomCase{"TruncatedUtf8", "rpm\xE2\x82", kControl, false},
        CustomCase{"OverlongUtf8", "\xC0\xAF", kControl, false},
        CustomCase{"EncodedSurrogate", "\xED\xA0\x80", kControl, false},
        CustomCase{"Recognised", "m/s", "channel unit \"m/s\" is recognized; use ChannelUnit::recognized instead",
                   false},
        CustomCase{"RecognisedShowsTrimmedText", "  kph\t",
                   "channel unit \"kph\" is recognized; use ChannelUnit::recognized instead", false},
        CustomCase{"RecognisedPercent", "percent",
                   "channel unit \"percent\" is recognized; use ChannelUnit::recognized instead", false},
        CustomCase{"RecognisedMicroSign", "\xC2\xB5s",
                   "channel unit \"\xC2\xB5s\" is recognized; use ChannelUnit::recognized instead", false}),
    testing::CaseName{});

struct StoredCase {
    std::string_view name;
    std::string text;
    ChannelUnit::Kind kind;
    std::string label;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

class ChannelUnitFromStored : public ::testing::TestWithParam<StoredCase> {};

// from_stored always returns a ChannelUnit. Text the parser accepts becomes Recognized. Text that
// custom would accept unchanged, with nothing to trim, becomes Custom. Anything else, including
// untrimmed, empty or invalid text, becomes Legacy with the text kept verbatim.
TEST_P(ChannelUnitFromStored, ClassifiesTheStoredText) {
    const StoredCase& c = GetParam();
    const ChannelUnit unit = ChannelUnit::from_stored(c.text);
    EXPECT_EQ(unit.kind(), c.kind);
    EXPECT_EQ(unit.label(), c.label);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelUnitFromStored,
    ::testing::Values(StoredCase{"Canonical", "km/h", ChannelUnit::Kind::Recognized, "km/h"},
                      StoredCase{"RecognisedWithSpaces", " m/s ", ChannelUnit::Kind::Recognized, "m/s"},
                      StoredCase{"Alias", "kph", ChannelUnit::Kind::Recognized, "km/h"},
                      StoredCase{"Custom", "rpm", ChannelUnit::Kind::Custom, "rpm"},
                      StoredCase{"LeadingSpace", " rpm", ChannelUnit::Kind::Legacy, " rpm"},
                      StoredCase{"TrailingBlank", "rpm ", ChannelUnit::Kind::Legacy, "rpm "},
                      StoredCase{"TrailingNoBreakSpace", "rpm\xC2\xA0", ChannelUnit::Kind::Legacy,
                                 "rpm\xC2\xA0"},
                      StoredCase{"Empty", "", ChannelUnit::Kind::Legacy, ""},
                      StoredCase{"SpacesOnly", "   ", ChannelUnit::Kind::Legacy, "   "},
                      StoredCase{"TabInside", "a\tb", ChannelUnit::Kind::Legacy, "a\tb"},
                      StoredCase{"C1Inside", "a\xC2\x90z", ChannelUnit::Kind::Legacy, "a\xC2\x90z"},
                      StoredCase{"InvalidUtf8", "\xFF\xFE", ChannelUnit::Kind::Legacy, "\xFF\xFE"}),
    testing::CaseName{});

// Units are equal only when they are the same kind with equal contents. Recognized units compare
// by catalog row, so an alias equals its canonical label. Custom and legacy units with the same
// text differ, as do a custom "m/s" built with custom_unchecked and the recognized m/s.
TEST(ChannelUnitEquality, SameVariantWithEqualContents) {
    EXPECT_EQ(ChannelUnit::from_stored("rpm"), *ChannelUnit::custom(" rpm "));
    EXPECT_FALSE(ChannelUnitAccess::custom_unchecked("rpm") == ChannelUnit::legacy("rpm"));
    EXPECT_FALSE(*ChannelUnit::custom("rpm") == *ChannelUnit::custom("rps"));
    EXPECT_EQ(*ChannelUnit::recognized("mps"), *ChannelUnit::recognized("m/s"));
    EXPECT_FALSE(*ChannelUnit::recognized("m/s") == *ChannelUnit::recognized("m/s2"));
    // A custom label that reads like a catalog label is still not that unit.
    EXPECT_FALSE(ChannelUnitAccess::custom_unchecked("m/s") == *ChannelUnit::recognized("m/s"));
}

}  // namespace
}  // namespace korvalin
