/*
 * Exercises the korvalin record factories and validators through GoogleTest. Each test calls one
 * of them with chosen inputs and compares either the fields it kept or the error value it
 * returned, together with that error's message text. Parameterized suites keep one struct per
 * case, printed by name through a local PrintTo. Many cases carry several faults at once, so that
 * only the order of the checks inside the factory decides which error comes back. Path and
 * field-text checks feed the marker and style factories, whose errors wrap the inner error and,
 * for some kinds, prefix its message. The last part walks getter and setter member pointers to
 * test the presence bits behind the NavFix and Satellite optionals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "korvalin/records.hpp"
#include "support.hpp"
#include "units_internal.hpp"

namespace korvalin {
namespace {

using PathKind = EventMarkerPathError::Kind;

// Builds the message a variant path error is expected to render. The caller passes the path
// already quoted and escaped as the checked code prints it, plus the reason after the colon; for
// example, path_message("\"/\"", "starts with '/'") yields: invalid event marker variant path "/":
// starts with '/'.
std::string path_message(const std::string& quoted_path, const std::string& tail) {
    return "invalid event marker variant path " + quoted_path + ": " + tail;
}

// ---------------------------------------------------------------- identifiers

TEST(LowercaseIdentifier, AcceptsOnlyTheAsciiForm) {
    // Accepted forms start with a lowercase ASCII letter or an underscore and go on with lowercase
    // letters, digits or underscores, so a lone "_" and "__" both pass.
    for (std::string_view ok : {"a", "_", "_a1", "speed", "x_2_y", "z9", "__"}) {
        EXPECT_TRUE(is_lowercase_identifier(ok)) << ok;
    }
    // The refused inputs are the empty string, a leading digit, any uppercase byte, separators and
    // spaces, the two-byte UTF-8 é alone or after ASCII, and an embedded nul. The nul needs an
    // explicit length of 2, because a plain literal would end at it.
    const std::string refused[] = {"", "1a", "9", "Speed", "spEed", "a-b", "a b", " a", "a.b",
                                   "caf\xC3\xA9", "\xC3\xA9", std::string("a\0", 2), "a/b"};
    // Streaming the text names the failing input in the log.
    for (const std::string& text : refused) EXPECT_FALSE(is_lowercase_identifier(text)) << text;
}

// ---------------------------------------------------------------- variant paths

struct PathCase {
    // Printed by PrintTo so that a failing case is labelled by name rather than by its path, which
    // can be 300 bytes long.
    std::string_view name;
    std::string path;
    std::optional<PathKind> kind;  // absent: valid
    // The full expected message; valid cases leave it empty and the test never reads it.
    std::string message;
};

// GoogleTest finds this overload by argument-dependent lookup in place of its default printer, so
// only the name is shown.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class VariantPath : public ::testing::TestWithParam<PathCase> {};

// A valid path only has to yield a value. An invalid one must return the expected kind, echo the
// input path unchanged, carry a length only for TooLong and match the message byte for byte.
TEST_P(VariantPath, ChecksInOrder) {
    const PathCase& c = GetParam();
    const auto result = validate_variant_path(c.path);
    if (!c.kind) {
        // The streamed message is evaluated only when the expectation fails, so error() is read
        // only when the result holds an error.
        EXPECT_TRUE(result.has_value()) << result.error().message();
        return;
    }
    // A fatal assert here keeps the later error() reads off a successful result.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, *c.kind);
    EXPECT_EQ(result.error().path, c.path);
    // Only TooLong records a length, the path's byte count (256 for k256); every other kind must
    // leave it at 0.
    EXPECT_EQ(result.error().length, *c.kind == PathKind::TooLong ? c.path.size() : 0u);
    EXPECT_EQ(result.error().message(), c.message);
}

// k255 is the longest path accepted and k256 is one byte past it; the field holds 255 bytes.
const std::string k255(255, 'a');
const std::string k256(256, 'a');

// Valid paths come first, then single faults, then paths with several faults. Those multi-fault
// cases fix the check order as leading slash, trailing slash, empty segment, length, then
// characters; "//" therefore reports LeadingSlash. In messages a quote is escaped as \" and a nul
// as \0, while non-ASCII bytes appear as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, VariantPath,
    ::testing::Values(
        PathCase{"TwoSegments", "power/boot", std::nullopt, ""},
        PathCase{"OneSegment", "boot", std::nullopt, ""},
        PathCase{"EveryAllowedByte", "AZaz09-_/x", std::nullopt, ""},
        PathCase{"MaxLength", k255, std::nullopt, ""},
        PathCase{"MaxLengthWithSlashes", std::string(127, 'a') + "/" + std::string(127, 'b'), std::nullopt, ""},
        PathCase{"Empty", "", PathKind::Empty, path_message("\"\"", "path is empty")},
        PathCase{"LeadingSlash", "/power", PathKind::LeadingSlash, path_message("\"/power\"", "starts with '/'")},
        PathCase{"SlashAlone", "/", PathKind::LeadingSlash, path_message("\"/\"", "starts with '/'")},
        PathCase{"LeadingSlashWithQuote", "/a\"b", PathKind::LeadingSlash,
                 path_message("\"/a\\\"b\"", "starts with '/'")},
        PathCase{"TrailingSlash", "power/", PathKind::TrailingSlash, path_message("\"power/\"", "ends with '/'")},
        PathCase{"EmptySegment", "power//boot", PathKind::EmptySegment,
                 path_message("\"power//boot\"", "contains '//'")},
        PathCase{"TooLong", k256, PathKind::TooLong,
                 path_message("\"" + k256 + "\"", "256 bytes, past the 255 bytes the field holds")},
        PathCase{"Space", "power boot", PathKind::InvalidCharacters,
                 path_message("\"power boot\"",
                              "contains characters outside ASCII alphanumeric, hyphen, underscore, and slash")},
        PathCase{"NonAsciiLetter", "caf\xC3\xA9", PathKind::InvalidCharacters,
                 path_message("\"caf\xC3\xA9\"",
                              "contains characters outside ASCII alphanumeric, hyphen, underscore, and slash")},
        PathCase{"Dot", "a.b", PathKind::InvalidCharacters,
                 path_message("\"a.b\"",
                              "contains characters outside ASCII alphanumeric, hyphen, underscore, and slash")},
        PathCase{"Nul", std::string("a\0b", 3), PathKind::InvalidCharacters,
                 path_message("\"a\\0b\"",
                              "contains characters outside ASCII alphanumeric, hyphen, underscore, and slash")},
        // The order of the checks decides what a path with several faults reports.
        PathCase{"LeadingBeatsTrailing", "/power/", PathKind::LeadingSlash,
                 path_message("\"/power/\"", "starts with '/'")},
        PathCase{"DoubleSlashAlone", "//", PathKind::LeadingSlash, path_message("\"//\"", "starts with '/'")},
        PathCase{"TrailingBeatsEmptySegment", "a//b/", PathKind::TrailingSlash,
                 path_message("\"a//b/\"", "ends with '/'")},
        PathCase{"EmptySegmentBeatsTooLong", "a//" + std::string(300, 'b'), PathKind::EmptySegment,
                 path_message("\"a//" + std::string(300, 'b') + "\"", "contains '//'")},
        PathCase{"TooLongBeatsInvalidCharacters", std::string(255, 'a') + " ", PathKind::TooLong,
                 path_message("\"" + std::string(255, 'a') + " \"",
                              "256 bytes, past the 255 bytes the field holds")},
        PathCase{"EmptySegmentBeatsInvalidCharacters", "a b//c", PathKind::EmptySegment,
                 path_message("\"a b//c\"", "contains '//'")}),
    testing::CaseName{});

// ---------------------------------------------------------------- text fields

TEST(FieldText, AbsentOrEmptyIsAbsent) {
    // For each of the three widths, nullopt and an empty string behave alike. The outer result
    // succeeds and holds an empty optional, so an empty text comes back as absent, not as a
    // present empty string.
    for (std::size_t width : {kLabelWidth, kAnnotationWidth, kIconNameWidth}) {
        const auto absent = check_field_text(std::nullopt, width);
        ASSERT_TRUE(absent.has_value());
        EXPECT_FALSE(absent->has_value());
        // Passing std::string() rather than "" makes the empty input a present optional, the case
        // distinct from nullopt.
        const auto empty = check_field_text(std::string(), width);
        ASSERT_TRUE(empty.has_value());
        EXPECT_FALSE(empty->has_value());
    }
}

// Width of the field in bytes. Text may use at most width minus one bytes; for example, width 256
// holds 255.
struct LengthCase {
    // Byte length of the generated text, all 'x'.
    std::size_t width;
    std::size_t len;
    // Whether check_field_text is expected to accept the text.
    bool ok;
};
// Printed by its fields: the default printer dumps the struct's bytes,
// padding and all, which made the listed test names differ between runs.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.len << " bytes in " << c.width; }

class FieldTextLength : public ::testing::TestWithParam<LengthCase> {};

// Accepted text comes back unchanged. Refused text must yield the TooLong alternative with the
// text, its length and limit width-1. For example, width 32 with length 40 gives limit 31 and the
// message "…" is 40 bytes, past the 31 bytes the field holds.
TEST_P(FieldTextLength, HoldsAtMostWidthMinusOneBytes) {
    const auto [width, len, ok] = GetParam();
    // Only 'x' bytes are used, so neither nuls nor characters can trip any check other than
    // length.
    const std::string text(len, 'x');
    const auto result = check_field_text(text, width);
    if (ok) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, text);
        return;
    }
    ASSERT_FALSE(result.has_value());
    // get_if yields null when the error holds another alternative; the assert below guards the
    // dereferences.
    const auto* too_long = result.error().get_if<FieldError::TooLong>();
    ASSERT_NE(too_long, nullptr);
    EXPECT_EQ(too_long->text, text);
    EXPECT_EQ(too_long->len, len);
    // width is at least 1 in every case of this suite, so width - 1 does not wrap.
    EXPECT_EQ(too_long->limit, width - 1);
    EXPECT_EQ(result.error().message(), "\"" + text + "\" is " + std::to_string(len) + " bytes, past the " +
                                            std::to_string(width - 1) + " bytes the field holds");
}

// Each width is probed at width-1, which fits, at width, the first length refused, and beyond.
// Width 1 leaves room for no bytes, so a single byte is already too long.
INSTANTIATE_TEST_SUITE_P(Limits, FieldTextLength,
                         ::testing::Values(LengthCase{256, 255, true}, LengthCase{256, 256, false},
                                           LengthCase{256, 300, false}, LengthCase{512, 511, true},
                                           LengthCase{512, 512, false}, LengthCase{512, 600, false},
                                           LengthCase{32, 31, true}, LengthCase{32, 32, false},
                                           LengthCase{32, 40, false}, LengthCase{8, 7, true},
                                           LengthCase{8, 8, false}, LengthCase{1, 1, false}));

// Each é is two bytes in UTF-8, giving 128 characters but 256 bytes. The check counts bytes, so
// the text is refused against kLabelWidth with limit 255.
TEST(FieldText, CountsBytesNotCharacters) {
    std::string text;
    for (int i = 0; i < 128; ++i) text += "\xC3\xA9";  // 128 characters, 256 bytes
    const auto result = check_field_text(text, kLabelWidth);
    ASSERT_FALSE(result.has_value());
    const auto* too_long = result.error().get_if<FieldError::TooLong>();
    ASSERT_NE(too_long, nullptr);
    EXPECT_EQ(too_long->len, 256u);
    EXPECT_EQ(too_long->limit, 255u);
}

// This 600-byte text is both too long and holds nuls at offsets 3 and 10. The nul check wins and
// reports only the first nul.
TEST(FieldText, ANulIsReportedBeforeTheLength) {
    std::string text(600, 'x');
    text[3] = '\0';
    text[10] = '\0';
    const auto result = check_field_text(text, kAnnotationWidth);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<FieldError::HasNul>());
    // HasNul keeps the whole text, nuls included, and the offset of the first nul.
    EXPECT_EQ(result.error(), FieldError(FieldError::HasNul{text, 3}));

    // In the message the nul is escaped as \0 inside the quotes, and the offset counts bytes from
    // 0.
    const auto short_text = check_field_text(std::string("ab\0c", 4), kLabelWidth);
    ASSERT_FALSE(short_text.has_value());
    EXPECT_EQ(short_text.error().message(), "\"ab\\0c\" has a nul byte at offset 2");

    // A text that is only a nul is reported at offset 0; it is not treated as empty.
    const auto leading = check_field_text(std::string("\0", 1), kIconNameWidth);
    ASSERT_FALSE(leading.has_value());
    EXPECT_EQ(leading.error(), FieldError(FieldError::HasNul{std::string("\0", 1), 0}));
}

// With width 0 the expected TooLong carries limit 0 rather than width minus one, which would wrap
// around for an unsigned size.
TEST(FieldText, ZeroWidthHoldsNothing) {
    const auto result = check_field_text(std::string("a"), 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), FieldError(FieldError::TooLong{"a", 1, 0}));
    // An empty text is still absent at width 0, because emptiness is settled before any length
    // check.
    EXPECT_FALSE(check_field_text(std::string(), 0)->has_value());
}

// ---------------------------------------------------------------- Meta

TEST(MetaCreate, KeepsTextsAndLeavesProvenanceAbsent) {
    // The arguments go in the order title, device, notes, identity, travel mode. Unlike
    // check_field_text, Meta keeps an empty device as a present empty string, newlines pass, and
    // the three sdk_* members stay absent.
    const auto meta = Meta::create("Morning ride", "", "notes\nwith lines", std::nullopt,
                                   TravelMode(TravelMode::Kind::Bicycle));
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->title, "Morning ride");
    EXPECT_EQ(meta->device, "");  // an empty text stays present
    EXPECT_EQ(meta->notes, "notes\nwith lines");
    EXPECT_FALSE(meta->identity.has_value());
    EXPECT_EQ(meta->travel_mode, TravelMode(TravelMode::Kind::Bicycle));
    EXPECT_FALSE(meta->sdk_version.has_value());
    EXPECT_FALSE(meta->sdk_git_commit.has_value());
    EXPECT_FALSE(meta->sdk_commit_time.has_value());

    // A travel mode built from text outside the kinds shown keeps that text, and name() reads it
    // back.
    const auto custom_mode = Meta::create(std::nullopt, std::nullopt, std::nullopt, "rider-7",
                                          TravelMode::from_text("horse"));
    ASSERT_TRUE(custom_mode.has_value());
    EXPECT_EQ(custom_mode->identity, "rider-7");
    EXPECT_EQ(custom_mode->travel_mode->name(), "horse");

    // With all five inputs absent the Meta is still valid, and every member that was passed in
    // stays absent.
    const auto nothing = Meta::create(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->title || nothing->device || nothing->notes || nothing->identity || nothing->travel_mode);
}

// Each case holds the five text inputs, the travel mode as raw text, the field whose nul must be
// reported, and that nul's offset within the field.
struct MetaCase {
    std::string_view name;
    std::optional<std::string> title, device, notes, identity;
    std::optional<std::string> travel_mode;
    // MetaError names a field and an offset; its message reads "the <field> value has a nul byte
    // at offset N".
    MetaField field;
    std::size_t offset;
    std::string message;
};

void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

class MetaNul : public ::testing::TestWithParam<MetaCase> {};

TEST_P(MetaNul, ReportsTheFirstFieldInCheckOrder) {
    const MetaCase& c = GetParam();
    // The travel mode is built from text only when the case gives one, so an absent mode stays
    // absent.
    std::optional<TravelMode> mode;
    if (c.travel_mode) mode = TravelMode::from_text(*c.travel_mode);
    const auto meta = Meta::create(c.title, c.device, c.notes, c.identity, mode);
    ASSERT_FALSE(meta.has_value());
    // The extra parentheses keep the comma in the braced MetaError from splitting the macro's
    // arguments.
    EXPECT_EQ(meta.error(), (MetaError{c.field, c.offset}));
    EXPECT_EQ(meta.error().message(), c.message);
}

// Returns the eight bytes "abcdefgh" with one byte replaced by a nul; for example, nul_at(4) gives
// "abcd", a nul, then "fgh". offset must stay below 8.
std::string nul_at(std::size_t offset) {
    std::string text = "abcdefgh";
    text[offset] = '\0';
    return text;
}

// The cases fix the check order as title, device, notes, identity, then travel mode. A nul in a
// later field goes unreported while an earlier field has its own. Clean or empty earlier fields,
// like the "" device in Identity, let the check move on.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetaNul,
    ::testing::Values(
        MetaCase{"Title", nul_at(0), std::nullopt, std::nullopt, std::nullopt, std::nullopt, MetaField::Title, 0,
                 "the title value has a nul byte at offset 0"},
        MetaCase{"DeviceBeforeNotes", "ok", nul_at(1), nul_at(0), std::nullopt, std::nullopt, MetaField::Device, 1,
                 "the device value has a nul byte at offset 1"},
        MetaCase{"Notes", std::nullopt, std::nullopt, nul_at(4), nul_at(0), std::nullopt, MetaField::Notes, 4,
                 "the notes value has a nul byte at offset 4"},
        MetaCase{"Identity", std::nullopt, "", std::nullopt, nul_at(7), nul_at(0), MetaField::Identity, 7,
                 "the identity value has a nul byte at offset 7"},
        MetaCase{"OnlyTravelMode", "t", "d", "n", "i", std::string("ho\0rse", 6), MetaField::TravelMode, 2,
                 "the travel mode value has a nul byte at offset 2"},
        MetaCase{"TitleBeatsEverything", nul_at(5), nul_at(1), nul_at(1), nul_at(1), std::string("\0", 1),
                 MetaField::Title, 5, "the title value has a nul byte at offset 5"}),
    testing::CaseName{});

// ---------------------------------------------------------------- EventMarker

const UtcDateTime kTime = *UtcDateTime::from_days(19800, 3600, 500);

// The path, time and annotation are kept as given. 511 bytes is the longest annotation accepted.
TEST(EventMarkerCreate, KeepsPathTimeAndAnnotation) {
    const auto marker = EventMarker::create("power/boot", kTime, "cold start");
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->variant_path, "power/boot");
    EXPECT_EQ(marker->sys_time, kTime);
    EXPECT_EQ(marker->annotation, "cold start");

    // One byte below the 512 that the next test shows being refused.
    const std::string longest(511, 'n');
    const auto at_limit = EventMarker::create("a", kTime, longest);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->annotation, longest);
}

// As with check_field_text, an empty annotation and a missing one both leave the marker with no
// annotation.
TEST(EventMarkerCreate, AnEmptyAnnotationBecomesAbsent) {
    const auto empty = EventMarker::create("a", kTime, std::string());
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->annotation.has_value());
    const auto absent = EventMarker::create("a", kTime, std::nullopt);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->annotation.has_value());
}

// 512 bytes is one past the limit. The FieldError is wrapped in event_marker_error::Annotation,
// and its message gets the prefix "invalid event marker annotation: ".
TEST(EventMarkerCreate, RefusesAnOverlongAnnotation) {
    const std::string text(512, 'n');
    const auto marker = EventMarker::create("a", kTime, text);
    ASSERT_FALSE(marker.has_value());
    // TooLong holds the text, its byte length 512 and the limit 511.
    EXPECT_EQ(marker.error(), EventMarkerError(event_marker_error::Annotation{FieldError::TooLong{text, 512, 511}}));
    EXPECT_EQ(marker.error().message(),
              "invalid event marker annotation: \"" + text + "\" is 512 bytes, past the 511 bytes the field holds");
}

// The nul check runs before the length check here too. A 600-byte annotation with a nul at 3
// reports HasNul at 3, and a nul as the last byte of "abc\0" is caught at offset 3.
TEST(EventMarkerCreate, ReportsANulEvenInAnOverlongAnnotation) {
    std::string text(600, 'n');
    text[3] = '\0';
    const auto marker = EventMarker::create("a", kTime, text);
    ASSERT_FALSE(marker.has_value());
    EXPECT_EQ(marker.error(), EventMarkerError(event_marker_error::Annotation{FieldError::HasNul{text, 3}}));

    const auto short_text = EventMarker::create("a", kTime, std::string("abc\0", 4));
    ASSERT_FALSE(short_text.has_value());
    EXPECT_EQ(short_text.error().message(), "invalid event marker annotation: \"abc\\0\" has a nul byte at offset 3");
}

// A bad path beside an overlong annotation reports the path. The path error's message is passed
// through with no extra prefix.
TEST(EventMarkerCreate, ThePathIsCheckedFirst) {
    const auto marker = EventMarker::create("/boot", kTime, std::string(600, 'n'));
    ASSERT_FALSE(marker.has_value());
    // The assert makes sure get_if below returns a non-null pointer before it is dereferenced.
    ASSERT_TRUE(marker.error().is<event_marker_error::Path>());
    EXPECT_EQ(marker.error().get_if<event_marker_error::Path>()->error.kind, PathKind::LeadingSlash);
    // The path error's message, unchanged.
    EXPECT_EQ(marker.error().message(), "invalid event marker variant path \"/boot\": starts with '/'");

    // The empty path is reported with the Empty kind's own reason.
    const auto empty = EventMarker::create("", kTime, std::nullopt);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "invalid event marker variant path \"\": path is empty");
}

// ---------------------------------------------------------------- EventMarkerStyle

TEST(EventMarkerStyleCreate, KeepsAHexColourAsGiven) {
    // Hex colours keep the case of their digits as given; the kind becomes Hex and the text is the
    // input itself.
    for (const std::string color : {"#FF9900", "#ff9900", "#0aB3c4"}) {
        const auto style = EventMarkerStyle::create("power/boot", StyleIcon::known(MarkerIcon::Gear), color);
        ASSERT_TRUE(style.has_value()) << color;
        EXPECT_EQ(style->variant_path, "power/boot");
        EXPECT_EQ(style->icon, StyleIcon::known(MarkerIcon::Gear));
        // StyleColor exposes its kind and text directly, so the test reads both fields.
        EXPECT_EQ(style->color.kind, StyleColor::Kind::Hex);
        EXPECT_EQ(style->color.text, color);
    }
}

// An empty colour string, a missing colour, StyleIcon::none() and an unrecognized icon with an
// empty name all end up as none.
TEST(EventMarkerStyleCreate, AnEmptyOrAbsentColourAndIconAreAbsent) {
    const auto empty = EventMarkerStyle::create("a", StyleIcon::none(), std::string());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->color.is_none());
    EXPECT_TRUE(empty->icon.is_none());
    // An empty unrecognized name is turned into none, not kept as an unrecognized icon.
    const auto absent = EventMarkerStyle::create("a", StyleIcon::unrecognized(""), std::nullopt);
    ASSERT_TRUE(absent.has_value());
    EXPECT_TRUE(absent->color.is_none());
    EXPECT_TRUE(absent->icon.is_none());
}

// An unrecognized icon is looked up by its exact name. "satellite_lost" becomes the known
// MarkerIcon::SatelliteLost, while a name that differs only in case stays unrecognized.
TEST(EventMarkerStyleCreate, TheIconGoesThroughItsName) {
    const auto known = EventMarkerStyle::create("a", StyleIcon::unrecognized("satellite_lost"), std::nullopt);
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->icon, StyleIcon::known(MarkerIcon::SatelliteLost));

    // The lookup is case-sensitive: a capital S is enough to miss the known icon.
    const auto other = EventMarkerStyle::create("a", StyleIcon::unrecognized("Satellite_lost"), std::nullopt);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->icon, StyleIcon::unrecognized("Satellite_lost"));

    // 31 bytes is the longest icon name accepted; the next suite refuses 32.
    const std::string longest(31, 'i');
    const auto at_limit = EventMarkerStyle::create("a", StyleIcon::unrecognized(longest), std::nullopt);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->icon, StyleIcon::unrecognized(longest));
}

// Each case gives a path, an icon and a colour, plus the exact error value and message expected
// from EventMarkerStyle::create.
struct StyleCase {
    std::string_view name;
    std::string path;
    StyleIcon icon;
    std::optional<std::string> color;
    // The error is a variant of Path, IconName or Color, compared whole with ==.
    EventMarkerStyleError error;
    std::string message;
};

void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class EventMarkerStyleRefused : public ::testing::TestWithParam<StyleCase> {};

// Only refusals are tested here; the expected error and message must both match.
TEST_P(EventMarkerStyleRefused, ReportsTheFirstFailure) {
    const StyleCase& c = GetParam();
    const auto style = EventMarkerStyle::create(c.path, c.icon, c.color);
    ASSERT_FALSE(style.has_value());
    EXPECT_EQ(style.error(), c.error);
    EXPECT_EQ(style.error().message(), c.message);
}

namespace mse = event_marker_style_error;

// A colour must be '#' followed by exactly six hex digits. Wrong length, a '#' in the wrong place,
// non-hex letters, colour names and non-ASCII bytes are each refused, and the colour is echoed in
// the message. The last cases fix the order as path, then icon name, then colour. A wrapped path
// error of a kind other than TooLong carries length 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventMarkerStyleRefused,
    ::testing::Values(
        StyleCase{"ShortColour", "a", StyleIcon::none(), "#FF990", mse::Color{"#FF990"},
                  "invalid event marker color \"#FF990\": expected the #RRGGBB form"},
        StyleCase{"LongColour", "a", StyleIcon::none(), "#FF99000", mse::Color{"#FF99000"},
                  "invalid event marker color \"#FF99000\": expected the #RRGGBB form"},
        StyleCase{"HashLast", "a", StyleIcon::none(), "FF9900#", mse::Color{"FF9900#"},
                  "invalid event marker color \"FF9900#\": expected the #RRGGBB form"},
        StyleCase{"NotHex", "a", StyleIcon::none(), "#GG9900", mse::Color{"#GG9900"},
                  "invalid event marker color \"#GG9900\": expected the #RRGGBB form"},
        StyleCase{"ColourName", "a", StyleIcon::none(), "red", mse::Color{"red"},
                  "invalid event marker color \"red\": expected the #RRGGBB form"},
        StyleCase{"NonAsciiColour", "a", StyleIcon::none(), "#\xC3\xA9" "9900", mse::Color{"#\xC3\xA9" "9900"},
                  "invalid event marker color \"#\xC3\xA9" "9900\": expected the #RRGGBB form"},
        StyleCase{"IconNameTooLong", "a", StyleIcon::unrecognized(std::string(32, 'i')), std::nullopt,
                  mse::IconName{FieldError::TooLong{std::string(32, 'i'), 32, 31}},
                  "invalid event marker icon name: \"" + std::string(32, 'i') +
                      "\" is 32 bytes, past the 31 bytes the field holds"},
        StyleCase{"IconNameNul", "a", StyleIcon::unrecognized(std::string("pi\0n", 4)), std::nullopt,
                  mse::IconName{FieldError::HasNul{std::string("pi\0n", 4), 2}},
                  "invalid event marker icon name: \"pi\\0n\" has a nul byte at offset 2"},
        StyleCase{"IconBeatsColour", "a", StyleIcon::unrecognized(std::string(40, 'i')), "red",
                  mse::IconName{FieldError::TooLong{std::string(40, 'i'), 40, 31}},
                  "invalid event marker icon name: \"" + std::string(40, 'i') +
                      "\" is 40 bytes, past the 31 bytes the field holds"},
        StyleCase{"PathBeatsColour", "a/", StyleIcon::none(), "#FF990",
                  mse::Path{EventMarkerPathError{PathKind::TrailingSlash, "a/", 0}},
                  "invalid event marker variant path \"a/\": ends with '/'"},
        StyleCase{"PathBeatsIcon", "a b", StyleIcon::unrecognized(std::string(40, 'i')), std::nullopt,
                  mse::Path{EventMarkerPathError{PathKind::InvalidCharacters, "a b", 0}},
                  "invalid event marker variant path \"a b\": contains characters outside ASCII alphanumeric, "
                  "hyphen, underscore, and slash"}),
    testing::CaseName{});

// ---------------------------------------------------------------- Channel

Unit catalog(std::string_view constant) { return *unit_by_constant(constant); }

// Arguments of Channel::create, valid by default; each case changes some.
struct ChannelArgs {
    // A valid lowercase identifier; name cases replace it.
    std::string name = "heading";
    // Degrees, the unit under which the default 360 period is accepted.
    std::optional<ChannelUnit> unit = ChannelUnit::from_unit(catalog("DEG"));
    std::optional<double> period = 360.0;
    std::optional<std::string> description = "true heading";
    // Absent components make a scalar channel; an empty vector is a different input and is
    // refused.
    std::optional<std::vector<std::string>> components;
    // times and values are counts, not data. create fills times with kTime and values with 1.5, so
    // cases only change how many of each there are.
    std::size_t times = 3;
    std::size_t values = 3;

    // Each call builds fresh vectors from the counts, so one ChannelArgs can be changed and
    // created again.
    auto create() const {
        return Channel::create(name, unit, period, description, components,
                               std::vector<UtcDateTime>(times, kTime), std::vector<double>(values, 1.5));
    }
};

// The defaults give a scalar channel. The period is stored as period_deg, and a scalar has an
// empty components list.
TEST(ChannelCreate, BuildsAScalarChannel) {
    const ChannelArgs args;
    const auto channel = args.create();
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    EXPECT_EQ(channel->name, "heading");
    EXPECT_EQ(channel->unit, ChannelUnit::from_unit(catalog("DEG")));
    EXPECT_EQ(channel->period_deg, 360.0);
    EXPECT_EQ(channel->description, "true heading");
    // Absent components are stored as an empty vector, not as an optional.
    EXPECT_TRUE(channel->components.empty());
    EXPECT_EQ(channel->times.size(), 3u);
    EXPECT_EQ(channel->values, (std::vector<double>{1.5, 1.5, 1.5}));
}

// Two times and three components call for 2 × 3 = 6 values, and the values are kept in the order
// given.
TEST(ChannelCreate, BuildsAVectorChannelInRowMajorOrder) {
    const std::vector<UtcDateTime> times = {kTime, *UtcDateTime::from_days(19800, 3601, 0)};
    const std::vector<double> values = {1, 2, 3, 4, 5, 6};
    // No period and no description, so no angular unit is needed.
    const auto channel = Channel::create("accel", ChannelUnit::from_unit(catalog("MG")), std::nullopt, std::nullopt,
                                         std::vector<std::string>{"x", "y", "z"}, times, values);
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    EXPECT_EQ(channel->components, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(channel->times, times);
    EXPECT_EQ(channel->values, values);
    EXPECT_FALSE(channel->period_deg.has_value());
    EXPECT_FALSE(channel->description.has_value());
}

TEST(ChannelCreate, KeepsTimesAndValuesUnchecked) {
    // Out of order, duplicated and NaN: not this constructor's business.
    const std::vector<UtcDateTime> times = {*UtcDateTime::from_days(2, 0, 0), kTime, kTime};
    const std::vector<double> values = {std::nan(""), -std::numeric_limits<double>::infinity(), 0.0};
    // "_raw" passes because it starts with an underscore. An empty description stays present,
    // unlike an empty annotation, and no unit is needed when there is no period.
    const auto channel = Channel::create("_raw", std::nullopt, std::nullopt, "", std::nullopt, times, values);
    ASSERT_TRUE(channel.has_value()) << channel.error().message();
    EXPECT_EQ(channel->times, times);
    EXPECT_TRUE(std::isnan(channel->values[0]));
    EXPECT_EQ(channel->description, "");
    EXPECT_FALSE(channel->unit.has_value());
}

// Without a period, a custom unit and a non-angular catalog unit are both accepted.
TEST(ChannelCreate, AcceptsCustomAndRecognizedUnitsWithoutAPeriod) {
    ChannelArgs args;
    args.period = std::nullopt;
    args.unit = *ChannelUnit::custom("rpm");
    ASSERT_TRUE(args.create().has_value());
    args.unit = ChannelUnit::from_unit(catalog("KM_PER_H"));
    ASSERT_TRUE(args.create().has_value());
}

// Any finite value above zero passes, from the smallest subnormal up to the largest double, and
// period_deg keeps it unchanged.
TEST(ChannelCreate, AcceptsEveryFinitePositivePeriodWithDegrees) {
    for (double period : {360.0, 1e-300, std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::max()}) {
        ChannelArgs args;
        args.period = period;
        const auto channel = args.create();
        ASSERT_TRUE(channel.has_value()) << period;
        EXPECT_EQ(channel->period_deg, period);
    }
}

// Zero times with zero values passes for a scalar channel and for two components alike, since 0 ×
// 2 is still 0.
TEST(ChannelCreate, AcceptsEmptyChannels) {
    ChannelArgs args;
    args.times = 0;
    args.values = 0;
    EXPECT_TRUE(args.create().has_value());
    // The components list is non-empty here, so the empty-components check does not apply.
    args.components = std::vector<std::string>{"a", "b"};
    EXPECT_TRUE(args.create().has_value());
}

// Each case is a name, a set of arguments built with with(), the exact error expected, and its
// message.
struct ChannelCase {
    std::string_view name;
    ChannelArgs args;
    // ChannelError is a variant over the channel_error kinds, compared whole with ==.
    ChannelError error;
    std::string message;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

class ChannelRefused : public ::testing::TestWithParam<ChannelCase> {};

// Every case must be refused; on a mismatch the actual message is streamed.
TEST_P(ChannelRefused, ReportsTheFirstFailure) {
    const ChannelCase& c = GetParam();
    const auto channel = c.args.create();
    ASSERT_FALSE(channel.has_value());
    // The streamed message makes a wrong error kind readable in the log.
    EXPECT_EQ(channel.error(), c.error) << channel.error().message();
    EXPECT_EQ(channel.error().message(), c.message);
}

namespace ce = channel_error;

// Starts from the valid defaults and applies one change, so each case names only what differs.
template <class F>
ChannelArgs with(F change) {
    ChannelArgs args;
    change(args);
    return args;
}

// The tail shared by every invalid-name message; component label errors use a shorter form without
// the parenthesis.
const std::string kInvalidNameTail =
    ": must be a lowercase identifier (a lowercase letter or underscore, then lowercase letters, digits, or "
    "underscores)";

// Names follow the same lowercase identifier rule as is_lowercase_identifier. A quote inside a
// name is escaped as \" in the message.
INSTANTIATE_TEST_SUITE_P(
    Names, ChannelRefused,
    ::testing::Values(
        ChannelCase{"StartsWithDigit", with([](auto& a) { a.name = "1st"; }), ce::InvalidName{"1st"},
                    "invalid channel name \"1st\"" + kInvalidNameTail},
        ChannelCase{"UpperCase", with([](auto& a) { a.name = "Heading"; }), ce::InvalidName{"Heading"},
                    "invalid channel name \"Heading\"" + kInvalidNameTail},
        ChannelCase{"Empty", with([](auto& a) { a.name = ""; }), ce::InvalidName{""},
                    "invalid channel name \"\"" + kInvalidNameTail},
        ChannelCase{"QuotedInMessage", with([](auto& a) { a.name = "a\"b"; }), ce::InvalidName{"a\"b"},
                    "invalid channel name \"a\\\"b\"" + kInvalidNameTail}),
    testing::CaseName{});

// One fault each against valid defaults. A scalar needs one value per time, and a vector needs
// times × components values, so 3 × 2 = 6 is expected and 5 is too few. A period needs a
// recognized angular unit: no unit, metres, a custom "grad" and a custom unit labelled "deg" are
// all refused.
INSTANTIATE_TEST_SUITE_P(
    SingleFaults, ChannelRefused,
    ::testing::Values(
        ChannelCase{"DescriptionNul", with([](auto& a) { a.description = std::string("ab\0", 3); }),
                    ce::DescriptionNul{"heading", 2}, "channel \"heading\": the description has a nul byte at offset 2"},
        ChannelCase{"LegacyUnit", with([](auto& a) { a.unit = ChannelUnit::legacy(" rpm"); }),
                    ce::UnwritableLegacyUnit{"heading", " rpm"},
                    "channel \"heading\": legacy unit metadata \" rpm\" is not valid writer input"},
        ChannelCase{"EmptyComponents", with([](auto& a) { a.components = std::vector<std::string>{}; }),
                    ce::EmptyComponents{"heading"}, "channel \"heading\": a vector channel needs at least one component"},
        ChannelCase{"DuplicateComponent",
                    with([](auto& a) {
                        // Nine values match 3 × 3, so only the duplicate label remains wrong.
                        a.components = std::vector<std::string>{"x", "y", "x"};
                        a.values = 9;
                    }),
                    ce::DuplicateComponent{"heading", "x"}, "channel \"heading\": duplicate component label \"x\""},
        ChannelCase{"InvalidComponentLabel",
                    with([](auto& a) {
                        // Labels are checked one at a time. Y at index 1 fails before the second x
                        // at index 2 is reached.
                        a.components = std::vector<std::string>{"x", "Y", "x"};
                        a.values = 9;
                    }),
                    ce::InvalidComponentLabel{"heading", "Y"},
                    "channel \"heading\": invalid component label \"Y\": must be a lowercase identifier"},
        ChannelCase{"EmptyComponentLabel", with([](auto& a) { a.components = std::vector<std::string>{""}; }),
                    ce::InvalidComponentLabel{"heading", ""},
                    "channel \"heading\": invalid component label \"\": must be a lowercase identifier"},
        ChannelCase{"ScalarNeedsOneValuePerTime", with([](auto& a) { a.values = 4; }),
                    ce::MismatchedValueCount{"heading", 3, 4}, "channel \"heading\": expected 3 values but got 4"},
        ChannelCase{"VectorNeedsOneValuePerComponent",
                    with([](auto& a) {
                        // Two components over three times expect six values.
                        a.components = std::vector<std::string>{"x", "y"};
                        a.values = 5;
                    }),
                    ce::MismatchedValueCount{"heading", 6, 5}, "channel \"heading\": expected 6 values but got 5"},
        ChannelCase{"ValuesWithoutTimes", with([](auto& a) { a.times = 0; }),
                    ce::MismatchedValueCount{"heading", 0, 3}, "channel \"heading\": expected 0 values but got 3"},
        ChannelCase{"PeriodWithoutUnit", with([](auto& a) { a.unit = std::nullopt; }),
                    ce::PeriodWithoutAngularUnit{"heading"},
                    "channel \"heading\": wrap period requires a recognized angular unit"},
        ChannelCase{"PeriodWithMetres", with([](auto& a) { a.unit = ChannelUnit::from_unit(catalog("M")); }),
                    ce::PeriodWithoutAngularUnit{"heading"},
                    "channel \"heading\": wrap period requires a recognized angular unit"},
        ChannelCase{"PeriodWithCustomUnit", with([](auto& a) { a.unit = *ChannelUnit::custom("grad"); }),
                    ce::PeriodWithoutAngularUnit{"heading"},
                    "channel \"heading\": wrap period requires a recognized angular unit"},
        ChannelCase{"PeriodWithCustomDegLabel", with([](auto& a) { a.unit = ChannelUnitAccess::custom_unchecked("deg"); }),
                    ce::PeriodWithoutAngularUnit{"heading"},
                    "channel \"heading\": wrap period requires a recognized angular unit"}),
    testing::CaseName{});

// The lambda captures period and with_unit by reference. with() calls it at once, before
// invalid_period returns, so the references are still valid.
ChannelCase invalid_period(std::string_view name, double period, bool with_unit) {
    return ChannelCase{name,
                       with([&](auto& a) {
                           a.period = period;
                           if (!with_unit) a.unit = std::nullopt;
                       }),
                       ce::InvalidPeriod{"heading"}, "channel \"heading\": wrap period must be finite and positive"};
}

// Zero, -0.0, negative values including the negative subnormal, NaN and both infinities are
// refused. Without a unit, a bad value still reports InvalidPeriod, not PeriodWithoutAngularUnit.
INSTANTIATE_TEST_SUITE_P(
    Periods, ChannelRefused,
    ::testing::Values(invalid_period("Zero", 0.0, true), invalid_period("NegativeZero", -0.0, true),
                      invalid_period("Negative", -360.0, true),
                      invalid_period("NegativeSubnormal", -std::numeric_limits<double>::denorm_min(), true),
                      invalid_period("NaN", std::numeric_limits<double>::quiet_NaN(), true),
                      invalid_period("Infinity", std::numeric_limits<double>::infinity(), true),
                      invalid_period("NegativeInfinity", -std::numeric_limits<double>::infinity(), true),
                      // The period's value is checked before its unit.
                      invalid_period("ZeroWithoutUnit", 0.0, false),
                      invalid_period("NaNWithoutUnit", std::numeric_limits<double>::quiet_NaN(), false)),
    testing::CaseName{});

// Every case carries every later fault too, so only the order of the checks
// decides what is reported.
INSTANTIATE_TEST_SUITE_P(
    Order, ChannelRefused,
    ::testing::Values(
        ChannelCase{"NameFirst",
                    with([](auto& a) {
                        // Across these cases the order is name, description nul, legacy unit,
                        // components, value count, period value, then period unit.
                        a.name = "Bad";
                        a.description = std::string("\0", 1);
                        a.unit = ChannelUnit::legacy("");
                        a.components = std::vector<std::string>{};
                        a.values = 1;
                        a.period = -1.0;
                    }),
                    ce::InvalidName{"Bad"}, "invalid channel name \"Bad\"" + kInvalidNameTail},
        ChannelCase{"DescriptionBeforeUnit",
                    with([](auto& a) {
                        // A nul as the description's only byte is reported at offset 0.
                        a.description = std::string("\0", 1);
                        a.unit = ChannelUnit::legacy("");
                        a.components = std::vector<std::string>{};
                        a.values = 1;
                        a.period = -1.0;
                    }),
                    ce::DescriptionNul{"heading", 0}, "channel \"heading\": the description has a nul byte at offset 0"},
        ChannelCase{"UnitBeforeComponents",
                    with([](auto& a) {
                        // A tab makes the legacy unit unwritable, and it is escaped as \t in the
                        // message.
                        a.unit = ChannelUnit::legacy("a\tb");
                        a.components = std::vector<std::string>{};
                        a.values = 1;
                        a.period = -1.0;
                    }),
                    ce::UnwritableLegacyUnit{"heading", "a\tb"},
                    "channel \"heading\": legacy unit metadata \"a\\tb\" is not valid writer input"},
        ChannelCase{"ComponentsBeforeValueCount",
                    with([](auto& a) {
                        // A duplicate label is reported before the wrong value count: two
                        // components need 3 × 2 = 6 values, not 1.
                        a.components = std::vector<std::string>{"x", "x"};
                        a.values = 1;
                        a.period = -1.0;
                    }),
                    ce::DuplicateComponent{"heading", "x"}, "channel \"heading\": duplicate component label \"x\""},
        ChannelCase{"EarlierDuplicateBeatsLaterInvalidLabel",
                    with([](auto& a) {
                        // The duplicate second x is met before the invalid Y, so
                        // DuplicateComponent wins.
                        a.components = std::vector<std::string>{"x", "x", "Y"};
                        a.values = 9;
                    }),
                    ce::DuplicateComponent{"heading", "x"}, "channel \"heading\": duplicate component label \"x\""},
        ChannelCase{"IdentifierCheckBeforeDuplicateCheck",
                    with([](auto& a) {
                        // Each label is checked as an identifier before it is compared with
                        // earlier labels, so the first X already fails.
                        a.components = std::vector<std::string>{"X", "X"};
                        a.values = 6;
                    }),
                    ce::InvalidComponentLabel{"heading", "X"},
                    "channel \"heading\": invalid component label \"X\": must be a lowercase identifier"},
        ChannelCase{"ValueCountBeforePeriod",
                    with([](auto& a) {
                        // Two values for three times; the infinite period and the missing unit
                        // come later in the order.
                        a.values = 2;
                        a.period = std::numeric_limits<double>::infinity();
                        a.unit = std::nullopt;
                    }),
                    ce::MismatchedValueCount{"heading", 3, 2}, "channel \"heading\": expected 3 values but got 2"},
        ChannelCase{"PeriodValueBeforeUnit",
                    with([](auto& a) {
                        // A negative period under the non-angular custom unit reports the value
                        // fault, not the unit.
                        a.period = -1.0;
                        a.unit = *ChannelUnit::custom("grad");
                    }),
                    ce::InvalidPeriod{"heading"}, "channel \"heading\": wrap period must be finite and positive"}),
    testing::CaseName{});

// ------------------------------------------------ optional members of records

// The optional members of NavFix and Satellite are kept bare with presence
// bits; each is read and written as an optional, independently of the
// others, and compares as std::optional does.
template <class Record, class T>
struct OptionalMember {
    // Label used by SCOPED_TRACE and in failure output.
    const char* name;
    // Getter returning the member as an optional; its pointer value also identifies the member
    // within all.
    std::optional<T> (Record::*get)() const noexcept;
    // Setter taking an optional; nullopt makes the member absent.
    void (Record::*set)(std::optional<T>) noexcept;
};

// Runs the whole contract for member m on copies of fresh, with all listing every member of the
// record. fresh must have every optional absent, because the checks compare against it.
template <class Record, class T>
void check_optional_member(const OptionalMember<Record, T>& m, const std::vector<OptionalMember<Record, T>>& all,
                           const Record& fresh) {
    // Adds the member name to every failure reported in this scope.
    SCOPED_TRACE(m.name);
    // Checks that every member except m reads absent. Members are told apart by comparing their
    // getter pointers.
    const auto others_absent = [&](const Record& r) {
        for (const auto& o : all) {
            // Member function pointers compare equal only when they name the same function, which
            // picks out m.
            if (o.get != m.get) {
                EXPECT_EQ((r.*o.get)(), std::nullopt) << o.name;
            }
        }
    };
    // The precondition on fresh, checked for m itself.
    EXPECT_EQ((fresh.*m.get)(), std::nullopt);

    // Each check works on its own copy, so fresh stays untouched across checks.
    Record present = fresh;
    (present.*m.set)(T(12.5));
    EXPECT_EQ((present.*m.get)(), T(12.5));
    others_absent(present);
    // Setting a value makes the record unequal to fresh, so == looks at presence and value.
    EXPECT_FALSE(present == fresh);

    // Zero is what an absent value is stored as: only the presence bit
    // tells them apart.
    Record zero = fresh;
    (zero.*m.set)(T(0));
    EXPECT_EQ((zero.*m.get)(), T(0));
    EXPECT_FALSE(zero == fresh);
    // -0.0 is kept with its sign bit, as signbit shows below.
    Record negative_zero = fresh;
    (negative_zero.*m.set)(-T(0));
    ASSERT_TRUE((negative_zero.*m.get)().has_value());
    EXPECT_TRUE(std::signbit(*(negative_zero.*m.get)()));
    EXPECT_TRUE(negative_zero == zero);  // as doubles compare

    // A present NaN stays present, and equals nothing, itself included.
    Record nan = fresh;
    (nan.*m.set)(std::numeric_limits<T>::quiet_NaN());
    // A NaN is stored as present, not taken as a marker for absence.
    ASSERT_TRUE((nan.*m.get)().has_value());
    EXPECT_TRUE(std::isnan(*(nan.*m.get)()));
    others_absent(nan);
    EXPECT_FALSE(nan == fresh);
    // The present values compare as doubles, so a NaN is unequal even to the same record.
    EXPECT_FALSE(nan == nan);

    // Made absent again, whatever was there is gone.
    for (const T before : {T(12.5), std::numeric_limits<T>::quiet_NaN(), -std::numeric_limits<T>::infinity()}) {
        // For 12.5, NaN and -infinity alike, clearing returns the record to equal fresh, so the
        // last stored value leaves no trace in ==.
        Record cleared = fresh;
        (cleared.*m.set)(before);
        (cleared.*m.set)(std::nullopt);
        EXPECT_EQ((cleared.*m.get)(), std::nullopt);
        // Streaming the value shows which one broke the equality.
        EXPECT_TRUE(cleared == fresh) << before;
    }

    // Setting one member leaves the others as they were.
    Record full = fresh;
    // Every member is set to 7, then only m is cleared; the others must still read 7.
    for (const auto& o : all) (full.*o.set)(T(7));
    (full.*m.set)(std::nullopt);
    // The expectation picks nullopt for m and 7 for each other member.
    for (const auto& o : all) EXPECT_EQ((full.*o.get)(), o.get == m.get ? std::nullopt : std::optional<T>(T(7)));
}

// NavFix's three optional members, all doubles.
TEST(NavFixOptionals, EachIsReadAndWrittenAsAnOptional) {
    const std::vector<OptionalMember<NavFix, double>> members = {
        {"heading", &NavFix::heading, &NavFix::set_heading},
        {"speed_mps", &NavFix::speed_mps, &NavFix::set_speed_mps},
        {"eph_m", &NavFix::eph_m, &NavFix::set_eph_m},
    };
    // Built from lat, lon and timestamps only, so all three optionals start absent.
    const NavFix fresh(48.1, 11.5, Timestamps::gps_only(UtcDateTime()));
    for (const auto& m : members) check_optional_member(m, members, fresh);
}

TEST(SatelliteOptionals, EachIsReadAndWrittenAsAnOptional) {
    // Satellite's three optional members, all floats, so the same template runs with T = float.
    const std::vector<OptionalMember<Satellite, float>> members = {
        {"elevation", &Satellite::elevation, &Satellite::set_elevation},
        {"azimuth", &Satellite::azimuth, &Satellite::set_azimuth},
        {"snr", &Satellite::snr, &Satellite::set_snr},
    };
    // Constellation, prn and in_fix only, so the optionals start absent.
    const Satellite fresh(Constellation::Galileo, 11, true);
    for (const auto& m : members) check_optional_member(m, members, fresh);
}

// After lat, lon and timestamps, the constructor takes heading, speed_mps and eph_m in that order.
// A NaN passed in is kept as present.
TEST(NavFixOptionals, TheConstructorTakesThemInOrder) {
    const auto ts = Timestamps::both(UtcDateTime(), *UtcDateTime::from_days(1, 2, 3));
    // nullopt in the middle leaves speed_mps absent while its neighbours are present.
    const NavFix f(-33.9, 151.2, ts, 270.0, std::nullopt, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(f.lat, -33.9);
    EXPECT_EQ(f.lon, 151.2);
    EXPECT_EQ(f.timestamps, ts);
    EXPECT_EQ(f.heading(), 270.0);
    EXPECT_EQ(f.speed_mps(), std::nullopt);
    ASSERT_TRUE(f.eph_m().has_value());
    EXPECT_TRUE(std::isnan(*f.eph_m()));

    // The default NavFix has zero coordinates, gps_only timestamps of a default UtcDateTime, and
    // every optional absent.
    const NavFix d;
    EXPECT_EQ(d.lat, 0.0);
    EXPECT_EQ(d.lon, 0.0);
    EXPECT_EQ(d.timestamps, Timestamps::gps_only(UtcDateTime()));
    EXPECT_EQ(d.heading(), std::nullopt);
    EXPECT_EQ(d.speed_mps(), std::nullopt);
    EXPECT_EQ(d.eph_m(), std::nullopt);
}

TEST(SatelliteOptionals, TheConstructorTakesThemInOrder) {
    // prn keeps 4'000'000'000, a value past the signed 32-bit range. The constructor keeps
    // elevation -5 and snr 99 as given.
    const Satellite s(Constellation::BeiDou, 4'000'000'000u, true, -5.0f, std::nullopt, 99.0f);
    EXPECT_EQ(s.constellation, Constellation::BeiDou);
    EXPECT_EQ(s.prn, 4'000'000'000u);
    EXPECT_TRUE(s.in_fix);
    EXPECT_EQ(s.elevation(), -5.0f);
    EXPECT_EQ(s.azimuth(), std::nullopt);
    EXPECT_EQ(s.snr(), 99.0f);

    // The default Satellite is Gps with prn 0, not in the fix, and every optional absent.
    const Satellite d;
    EXPECT_EQ(d.constellation, Constellation::Gps);
    EXPECT_EQ(d.prn, 0u);
    EXPECT_FALSE(d.in_fix);
    EXPECT_EQ(d.elevation(), std::nullopt);
    EXPECT_EQ(d.azimuth(), std::nullopt);
    EXPECT_EQ(d.snr(), std::nullopt);
}

// Each entry changes one field of base: == must then be false and != true. A NaN lat makes a fix
// unequal to itself, because coordinates compare as doubles.
TEST(NavFixEquality, ComparesEveryField) {
    const NavFix base(1.0, 2.0, Timestamps::gps_only(UtcDateTime()), 3.0, 4.0, 5.0);
    EXPECT_TRUE(base == base);
    const std::vector<std::pair<const char*, NavFix>> changed = {
        {"lat", NavFix(1.5, 2.0, base.timestamps, 3.0, 4.0, 5.0)},
        {"lon", NavFix(1.0, 2.5, base.timestamps, 3.0, 4.0, 5.0)},
        {"timestamps", NavFix(1.0, 2.0, Timestamps::sys_only(UtcDateTime()), 3.0, 4.0, 5.0)},
        {"heading", NavFix(1.0, 2.0, base.timestamps, 3.5, 4.0, 5.0)},
        {"speed_mps", NavFix(1.0, 2.0, base.timestamps, 3.0, 4.5, 5.0)},
        {"eph_m", NavFix(1.0, 2.0, base.timestamps, 3.0, 4.0, 5.5)},
    };
    for (const auto& [name, other] : changed) {
        EXPECT_FALSE(base == other) << name;
        EXPECT_TRUE(base != other) << name;
    }
    // Only lat is given, so the optionals stay absent and the NaN alone decides the comparison.
    const NavFix nan_lat(std::numeric_limits<double>::quiet_NaN(), 2.0, base.timestamps);
    EXPECT_FALSE(nan_lat == nan_lat);
}

// The same one-field-at-a-time check covers all six Satellite fields, the optional floats
// included.
TEST(SatelliteEquality, ComparesEveryField) {
    const Satellite base(Constellation::Gps, 7, true, 10.0f, 20.0f, 30.0f);
    EXPECT_TRUE(base == base);
    const std::vector<std::pair<const char*, Satellite>> changed = {
        {"constellation", Satellite(Constellation::Qzss, 7, true, 10.0f, 20.0f, 30.0f)},
        {"prn", Satellite(Constellation::Gps, 8, true, 10.0f, 20.0f, 30.0f)},
        {"in_fix", Satellite(Constellation::Gps, 7, false, 10.0f, 20.0f, 30.0f)},
        {"elevation", Satellite(Constellation::Gps, 7, true, 10.5f, 20.0f, 30.0f)},
        {"azimuth", Satellite(Constellation::Gps, 7, true, 10.0f, 20.5f, 30.0f)},
        {"snr", Satellite(Constellation::Gps, 7, true, 10.0f, 20.0f, 30.5f)},
    };
    for (const auto& [name, other] : changed) {
        EXPECT_FALSE(base == other) << name;
        EXPECT_TRUE(base != other) << name;
    }
}

}  // namespace
}  // namespace korvalin
