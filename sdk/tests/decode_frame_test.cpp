// The decoder's frame: opening the bytes, the version, metadata and
// provenance attributes, the nav points, the size guard, and the refusal
// of anything that would make the reader leave the file's own bytes.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/text.hpp"
#include "korvalin/time.hpp"
#include "log_capture.hpp"
#include "codec/decoder.hpp"
#include "policy.hpp"
#include "support.hpp"

namespace korvalin {
namespace {

using testing::at_us;
using testing::AttrSpec;
using testing::FileSpec;
using testing::f64s;
using testing::i64s;
using testing::kAbsent;
using testing::kT0;
using testing::LogCapture;
using testing::u64s;
using testing::u8s;
using testing::valid_spec;

using testing::decode;
using testing::error_of;

// --- Opening ------------------------------------------------------------------

TEST(DecodeOpen, BytesThatAreNoHdf5FileFailWithTheLibraryText) {
    // None of these three inputs is an HDF5 image: an empty buffer, five ASCII bytes and 4096 zero
    // bytes. Each must come back as the Hdf5 error kind, not as success or another kind.
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {'h', 'e', 'l', 'l', 'o'},
        std::vector<std::uint8_t>(4096, 0),
    };
    for (const auto& bytes : inputs) {
        auto result = read_nav_file(bytes);
        // Streaming the input's size into the failure message shows which of the three inputs
        // broke the expectation.
        ASSERT_FALSE(result) << bytes.size();
        EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
        // `rfind(prefix, 0)` can only match at position 0, so comparing its result with 0 checks
        // that the message starts with "HDF5 error: ".
        EXPECT_EQ(result.error().message().rfind("HDF5 error: ", 0), 0u) << result.error().message();
    }
}

TEST(DecodeOpen, TruncatedValidFileFails) {
    auto bytes = valid_spec().build();
    // Halving the image keeps its opening bytes but drops everything the second half held. The
    // decode must still end in the Hdf5 error kind rather than any other.
    bytes.resize(bytes.size() / 2);
    auto result = read_nav_file(bytes);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
}

TEST(DecodeOpen, TwoImagesDecodedOneAfterAnotherDoNotShareAFile) {
    FileSpec a = valid_spec();
    FileSpec b = valid_spec();
    b.columns["nav_points/lat"] = f64s({-1.0, -2.0});
    auto first = read_nav_file(a.build());
    auto second = read_nav_file(b.build());
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(first->points[0].fix.lat, 48.1);
    EXPECT_EQ(second->points[0].fix.lat, -1.0);
}

TEST(DecodeOpen, TheImageIsReadInPlace) {
    auto file = h5::ImageFile::open(valid_spec().build());
    ASSERT_TRUE(file) << file.error().message();
    // `reads_in_place` is checked right after opening and again after the root's attributes are
    // read. Reading attributes must leave it true.
    EXPECT_TRUE(file->reads_in_place());
    auto root = file->root();
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->read_attributes());
    EXPECT_TRUE(file->reads_in_place());
}

// Both images stay open while their roots and attributes are read, so each handle must reach its
// own bytes. If the two handles shared one file, the titles "first" and "second" would come back
// equal.
TEST(DecodeOpen, TwoImagesOpenAtOnceAreTwoFiles) {
    FileSpec a = valid_spec();
    a.root_attrs["meta_title"] = AttrSpec::text("first");
    FileSpec b = valid_spec();
    b.root_attrs["meta_title"] = AttrSpec::text("second");
    auto first = h5::ImageFile::open(a.build());
    ASSERT_TRUE(first) << first.error().message();
    auto second = h5::ImageFile::open(b.build());
    ASSERT_TRUE(second) << second.error().message();
    auto first_root = first->root();
    auto second_root = second->root();
    ASSERT_TRUE(first_root && second_root);
    auto first_attrs = first_root->read_attributes();
    auto second_attrs = second_root->read_attributes();
    ASSERT_TRUE(first_attrs && second_attrs);
    EXPECT_EQ(codec::attribute_text(*first_attrs, "meta_title"), "first");
    EXPECT_EQ(codec::attribute_text(*second_attrs, "meta_title"), "second");
}

// --- Version ------------------------------------------------------------------

struct VersionCase {
    // One row of the version table. `change` edits a fresh valid spec, and `error` is the exact
    // message the decode must fail with.
    const char* name;
    std::function<void(FileSpec&)> change;
    const char* error;  // nullptr: decodes
};

class DecodeVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DecodeVersion, ParsesOrRefusesTheVersionAttribute) {
    FileSpec spec = valid_spec();
    // `change` edits this test's own copy of `valid_spec()`, so no case can leak into another.
    GetParam().change(spec);
    auto result = decode(spec);
    if (GetParam().error == nullptr) {
        EXPECT_TRUE(result) << result.error().message();
    } else {
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<sdk_error::UnsupportedVersion>());
        // The whole message is compared, so the quoting and escaping of the stored text are part
        // of what each case pins.
        EXPECT_EQ(result.error().message(), GetParam().error);
    }
}

// Replaces the root attribute `korvalin_version` whatever kind it had before, so a case can swap
// text for a number or a list.
void version(FileSpec& s, AttrSpec a) { s.root_attrs["korvalin_version"] = std::move(a); }

// The accepted rows show how a version is read. It may come from any one-element string attribute,
// fixed or variable length, with at most one leading '+' and any number of leading zeros. Numbers,
// floats and lists of 0 or 2 elements report "<missing>", while text that is not such a number is
// quoted as stored. "past_32_bits" holds 4294967298, which is 2^32 + 2; cut to 32 bits it would
// read as 2, and it is refused instead. "0" and "3" are well-formed numbers, yet both are refused
// as unsupported.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeVersion,
    ::testing::Values(
        VersionCase{"two", [](FileSpec& s) { version(s, AttrSpec::text("2")); }, nullptr},
        VersionCase{"one", [](FileSpec& s) { version(s, AttrSpec::text("1")); }, nullptr},
        VersionCase{"plus_two", [](FileSpec& s) { version(s, AttrSpec::text("+2")); }, nullptr},
        VersionCase{"leading_zeros", [](FileSpec& s) { version(s, AttrSpec::text("0002")); }, nullptr},
        VersionCase{"many_leading_zeros", [](FileSpec& s) { version(s, AttrSpec::text("+000000000000001")); },
                    nullptr},
        VersionCase{"one_element_list", [](FileSpec& s) { version(s, AttrSpec::list({"1"})); }, nullptr},
        VersionCase{"variable_length", [](FileSpec& s) { version(s, AttrSpec::vlen("2")); }, nullptr},
        VersionCase{"variable_length_list", [](FileSpec& s) { version(s, AttrSpec::vlen_list({"2"})); }, nullptr},
        VersionCase{"missing", [](FileSpec& s) { s.root_attrs.erase("korvalin_version"); },
                    "unsupported Korvalin file version: \"<missing>\""},
        VersionCase{"number", [](FileSpec& s) { version(s, AttrSpec::i64(2)); },
                    "unsupported Korvalin file version: \"<missing>\""},
        VersionCase{"float", [](FileSpec& s) { version(s, AttrSpec::f64(2)); },
                    "unsupported Korvalin file version: \"<missing>\""},
        VersionCase{"two_element_list", [](FileSpec& s) { version(s, AttrSpec::list({"2", "2"})); },
                    "unsupported Korvalin file version: \"<missing>\""},
        VersionCase{"empty_list", [](FileSpec& s) { version(s, AttrSpec::list({})); },
                    "unsupported Korvalin file version: \"<missing>\""},
        VersionCase{"empty", [](FileSpec& s) { version(s, AttrSpec::text("")); },
                    "unsupported Korvalin file version: \"\""},
        VersionCase{"lone_plus", [](FileSpec& s) { version(s, AttrSpec::text("+")); },
                    "unsupported Korvalin file version: \"+\""},
        VersionCase{"lone_minus", [](FileSpec& s) { version(s, AttrSpec::text("-")); },
                    "unsupported Korvalin file version: \"-\""},
        VersionCase{"minus_one", [](FileSpec& s) { version(s, AttrSpec::text("-1")); },
                    "unsupported Korvalin file version: \"-1\""},
        VersionCase{"leading_blank", [](FileSpec& s) { version(s, AttrSpec::text(" 2")); },
                    "unsupported Korvalin file version: \" 2\""},
        VersionCase{"decimal", [](FileSpec& s) { version(s, AttrSpec::text("2.0")); },
                    "unsupported Korvalin file version: \"2.0\""},
        VersionCase{"three", [](FileSpec& s) { version(s, AttrSpec::text("3")); },
                    "unsupported Korvalin file version: \"3\""},
        VersionCase{"zero", [](FileSpec& s) { version(s, AttrSpec::text("0")); },
                    "unsupported Korvalin file version: \"0\""},
        VersionCase{"eleven_digits", [](FileSpec& s) { version(s, AttrSpec::text("10000000002")); },
                    "unsupported Korvalin file version: \"10000000002\""},
        VersionCase{"past_32_bits", [](FileSpec& s) { version(s, AttrSpec::text("4294967298")); },
                    "unsupported Korvalin file version: \"4294967298\""},
        VersionCase{"double_plus", [](FileSpec& s) { version(s, AttrSpec::text("++2")); },
                    "unsupported Korvalin file version: \"++2\""},
        VersionCase{"tab_escaped", [](FileSpec& s) { version(s, AttrSpec::text("2\t")); },
                    "unsupported Korvalin file version: \"2\\t\""}),
    testing::CaseName{});

// Dropping `nav_points` alone gives an Hdf5 error. Getting the version message here instead shows
// the version attribute is judged before the group is opened.
TEST(DecodeVersion, VersionIsCheckedBeforeNavPointsAreLookedAt) {
    FileSpec spec = valid_spec();
    spec.drop_group("nav_points");
    version(spec, AttrSpec::text("7"));
    EXPECT_EQ(error_of(decode(spec)), "unsupported Korvalin file version: \"7\"");
}

TEST(DecodeVersion, ParseVersionEdges) {
    // 4294967295 is the largest 32-bit unsigned value and parses. One more is refused rather than
    // wrapped to 0.
    EXPECT_EQ(codec::parse_version("4294967295"), 4294967295u);
    EXPECT_EQ(codec::parse_version("4294967296"), std::nullopt);
    // "+0" parses to 0, so the decoder's refusal of version "0" comes from the supported-version
    // check, not from parsing.
    EXPECT_EQ(codec::parse_version("+0"), 0u);
    EXPECT_EQ(codec::parse_version("+"), std::nullopt);
    // A trailing blank is refused just as the leading blank is in the table above, so no
    // whitespace is trimmed on either side.
    EXPECT_EQ(codec::parse_version("2 "), std::nullopt);
    EXPECT_EQ(codec::parse_version("\xd9\xa2"), std::nullopt);  // a non-ASCII digit
}

// --- Metadata and provenance ---------------------------------------------------

TEST(DecodeMeta, AbsentAttributesGiveAbsentFields) {
    // `valid_spec` sets none of the meta or provenance attributes, so each optional field must
    // come back empty rather than as "".
    auto result = decode(valid_spec());
    ASSERT_TRUE(result) << result.error().message();
    const Meta& m = result->meta;
    EXPECT_FALSE(m.title);
    EXPECT_FALSE(m.device);
    EXPECT_FALSE(m.notes);
    EXPECT_FALSE(m.identity);
    EXPECT_FALSE(m.travel_mode);
    EXPECT_FALSE(m.sdk_version);
    EXPECT_FALSE(m.sdk_git_commit);
    EXPECT_FALSE(m.sdk_commit_time);
}

// Every known attribute gets a value, plus one unknown attribute, `something_else`. The capture
// must stay empty, so an unknown root attribute is skipped without a warning.
TEST(DecodeMeta, EveryTextAttributeIsTakenVerbatim) {
    FileSpec spec = valid_spec();
    spec.root_attrs["meta_title"] = AttrSpec::text("Morning ride");
    spec.root_attrs["meta_device"] = AttrSpec::text("unit 7");
    spec.root_attrs["meta_notes"] = AttrSpec::text("");
    spec.root_attrs["meta_identity"] = AttrSpec::text("rider \xc3\xa9");
    spec.root_attrs["meta_travel_mode"] = AttrSpec::text("bicycle");
    spec.root_attrs["sdk_version"] = AttrSpec::text("0.6.1");
    spec.root_attrs["sdk_git_commit"] = AttrSpec::text("abc123");
    spec.root_attrs["sdk_commit_time"] = AttrSpec::text("2024-05-01T12:00:00Z");
    spec.root_attrs["something_else"] = AttrSpec::text("ignored");
    LogCapture capture;
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    const Meta& m = result->meta;
    EXPECT_EQ(m.title, "Morning ride");
    EXPECT_EQ(m.device, "unit 7");
    EXPECT_EQ(m.notes, "");  // an empty string is a text, not absent
    EXPECT_EQ(m.identity, "rider \xc3\xa9");
    ASSERT_TRUE(m.travel_mode);
    // The travel mode is not kept as plain text: "bicycle" is matched to its enumerated kind.
    EXPECT_EQ(m.travel_mode->kind(), TravelMode::Kind::Bicycle);
    EXPECT_EQ(m.sdk_version, "0.6.1");
    EXPECT_EQ(m.sdk_git_commit, "abc123");
    // The stored RFC 3339 text is parsed into a timestamp, and that timestamp must equal
    // `at_us(kT0)`; the field is a time value, not the string.
    EXPECT_EQ(m.sdk_commit_time, at_us(kT0));
    EXPECT_TRUE(capture.records().empty());
}

// One row of the attribute-kind table. `title` is what `meta.title` must hold, and nullopt means
// the attribute exists but is not taken as text.
struct AttrKindCase {
    const char* name;
    AttrSpec attr;
    std::optional<std::string> title;
};

class DecodeAttributeKinds : public ::testing::TestWithParam<AttrKindCase> {};

TEST_P(DecodeAttributeKinds, TheTextRuleAcceptsEveryStringKindAndNothingElse) {
    FileSpec spec = valid_spec();
    spec.root_attrs["meta_title"] = GetParam().attr;
    LogCapture capture;
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->meta.title, GetParam().title);
    // No row may log anything, so an attribute of the wrong kind is dropped quietly, not with a
    // warning.
    EXPECT_TRUE(capture.records().empty());
}

// Copies an `AttrSpec` and overrides its padding, character set and `fixed_size`. The default
// `size` of 0 is passed through as it is.
AttrSpec with_pad(AttrSpec a, H5T_str_t pad, H5T_cset_t cset, std::size_t size = 0) {
    a.pad = pad;
    a.cset = cset;
    a.fixed_size = size;
    return a;
}

// Padding is removed whatever its kind: "Ride" in 8 space-padded bytes or in 16 null-padded bytes
// reads as "Ride". An inner NUL is kept, and four bytes of the null-terminated kind with no room
// for a terminator read as all four characters. A one-element list, fixed or variable, counts as
// text. Lists of 0 or 2 elements, numbers and a two-dimensional string attribute do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeAttributeKinds,
    ::testing::Values(
        AttrKindCase{"fixed_utf8", AttrSpec::text("Ride"), "Ride"},
        AttrKindCase{"fixed_ascii_nullterm", with_pad(AttrSpec::text("Ride"), H5T_STR_NULLTERM, H5T_CSET_ASCII, 8),
                     "Ride"},
        AttrKindCase{"fixed_spacepad", with_pad(AttrSpec::text("Ride"), H5T_STR_SPACEPAD, H5T_CSET_ASCII, 8), "Ride"},
        AttrKindCase{"fixed_nullpad_wider", with_pad(AttrSpec::text("Ride"), H5T_STR_NULLPAD, H5T_CSET_UTF8, 16),
                     "Ride"},
        AttrKindCase{"fixed_inner_nul_kept", AttrSpec::text(std::string("a\0b", 3)), std::string("a\0b", 3)},
        AttrKindCase{"fixed_no_terminator", with_pad(AttrSpec::text("abcd"), H5T_STR_NULLTERM, H5T_CSET_ASCII, 4),
                     "abcd"},
        AttrKindCase{"variable_utf8", AttrSpec::vlen("Ride \xe2\x82\xac"), "Ride \xe2\x82\xac"},
        AttrKindCase{"variable_ascii", with_pad(AttrSpec::vlen("Ride"), H5T_STR_NULLTERM, H5T_CSET_ASCII), "Ride"},
        AttrKindCase{"variable_empty", AttrSpec::vlen(""), ""},
        AttrKindCase{"fixed_empty", AttrSpec::text(""), ""},
        AttrKindCase{"one_element_list", AttrSpec::list({"Ride"}), "Ride"},
        AttrKindCase{"one_element_variable_list", AttrSpec::vlen_list({"Ride"}), "Ride"},
        AttrKindCase{"two_element_list", AttrSpec::list({"a", "b"}), std::nullopt},
        AttrKindCase{"empty_list", AttrSpec::list({}), std::nullopt},
        AttrKindCase{"integer", AttrSpec::i64(7), std::nullopt},
        AttrKindCase{"float", AttrSpec::f64(7.5), std::nullopt},
        AttrKindCase{"two_dimensional_string",
                     AttrSpec{AttrSpec::Kind::FixedText2D, {"Ride"}, {}, H5T_STR_NULLPAD, H5T_CSET_UTF8, 0},
                     std::nullopt}),
    testing::CaseName{});

// The file is put together directly with the library so that a variable-length string attribute
// can hold a null pointer. The columns of `valid_spec` are copied so the decode can succeed.
TEST(DecodeMeta, NullVariableLengthStringReadsAsEmptyText) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    const hsize_t two = 2;
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const hid_t list = H5Screate_simple(1, &two, nullptr);
    const char* null_text = nullptr;
    // `meta_title` is a scalar variable-length string whose only pointer is null. The decoder must
    // read it as "", not as an absent title and not as a failure.
    const hid_t a = H5Acreate2(craft.file(), "meta_title", type, scalar, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(H5Awrite(a, type, &null_text), 0);
    H5Aclose(a);
    // A list holding a null among its elements is read whole as well.
    const char* texts[2] = {"x", nullptr};
    // `meta_device` is a two-element list with a null second element. Reading it whole must not
    // fail the decode, even though its length then keeps it from counting as text.
    const hid_t b = H5Acreate2(craft.file(), "meta_device", type, list, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(H5Awrite(b, type, texts), 0);
    H5Aclose(b);
    H5Sclose(list);
    H5Sclose(scalar);
    H5Tclose(type);
    auto result = read_nav_file(craft.image());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->meta.title, "");
    EXPECT_FALSE(result->meta.device);  // two elements: not a text
}

TEST(DecodeMeta, KnownTravelModesMatchExactly) {
    // All seven names are lower case and must match exactly as written. Each must decode to its
    // kind with no warning logged.
    const std::vector<std::pair<std::string, TravelMode::Kind>> modes = {
        {"car", TravelMode::Kind::Car},        {"motorcycle", TravelMode::Kind::Motorcycle},
        {"bicycle", TravelMode::Kind::Bicycle}, {"pedestrian", TravelMode::Kind::Pedestrian},
        {"boat", TravelMode::Kind::Boat},      {"rail", TravelMode::Kind::Rail},
        {"aircraft", TravelMode::Kind::Aircraft},
    };
    for (const auto& [text, kind] : modes) {
        FileSpec spec = valid_spec();
        spec.root_attrs["meta_travel_mode"] = AttrSpec::text(text);
        LogCapture capture;
        auto result = decode(spec);
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_TRUE(result->meta.travel_mode);
        EXPECT_EQ(result->meta.travel_mode->kind(), kind) << text;
        EXPECT_TRUE(capture.records().empty()) << text;
    }
}

TEST(DecodeMeta, AnUnknownTravelModeIsCarriedWithOneWarning) {
    // "Car" differs from "car" only in case, "" is empty, and the third value holds quotes. Each
    // one becomes `Kind::Other` carrying the exact stored text.
    for (const std::string text : {"Car", "", "hovercraft \"x\""}) {
        FileSpec spec = valid_spec();
        spec.root_attrs["meta_travel_mode"] = AttrSpec::text(text);
        LogCapture capture;
        auto result = decode(spec);
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_TRUE(result->meta.travel_mode);
        EXPECT_EQ(result->meta.travel_mode->kind(), TravelMode::Kind::Other);
        EXPECT_EQ(result->meta.travel_mode->name(), text);
        // Exactly one record per decode: an unknown value is warned about once, not once per read
        // of the attribute.
        ASSERT_EQ(capture.records().size(), 1u) << text;
        const auto& r = capture.records()[0];
        EXPECT_EQ(r.target, "korvalin_sdk::read");
        EXPECT_EQ(r.level, LogLevel::Warning);
        EXPECT_EQ(r.file, "sdk/src/codec/decode.cpp");
        // Only the presence of a line number is checked, so moving code inside decode.cpp does not
        // break the test.
        EXPECT_TRUE(r.line.has_value());
        // The expected text builds its quoting with the same `quoted` helper, so the quote
        // characters of the third value must come out escaped the same way.
        EXPECT_EQ(r.message, "unknown meta_travel_mode value " + korvalin::quoted(text) + ", preserving it as-is");
    }
}

TEST(DecodeMeta, WarningsAreNotFormattedWhenLoggingIsOff) {
    FileSpec spec = valid_spec();
    spec.root_attrs["meta_travel_mode"] = AttrSpec::text("Car");
    // The capture's maximum level is Error, so the Warning raised by "Car" must not reach it,
    // while the decode still succeeds.
    LogCapture capture(LogLevel::Error);  // warnings are below the maximum
    auto result = decode(spec);
    ASSERT_TRUE(result);
    EXPECT_TRUE(capture.records().empty());
}

TEST(DecodeMeta, CommitTimeWithAnOffsetIsConvertedToUtc) {
    FileSpec spec = valid_spec();
    // 14:00 at +02:00 is 12:00 UTC, the same instant `at_us(kT0)` gives for the "Z" form in the
    // earlier test, so the offset is subtracted.
    spec.root_attrs["sdk_commit_time"] = AttrSpec::text("2024-05-01T14:00:00+02:00");
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->meta.sdk_commit_time, at_us(kT0));
}

TEST(DecodeMeta, CommitTimeThatIsNotRfc3339IsDroppedWithOneProvenanceWarning) {
    // The text holds quotes so the expected warning can check that they are escaped inside the
    // quoted value.
    const std::string text = "May 1st, \"noon\"";
    FileSpec spec = valid_spec();
    spec.root_attrs["sdk_commit_time"] = AttrSpec::text(text);
    spec.root_attrs["sdk_version"] = AttrSpec::text("0.6.1");
    LogCapture capture;
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->meta.sdk_commit_time);
    // The unparsable commit time is dropped, but `sdk_version` from the same set of provenance
    // attributes is kept; one bad value does not discard the others.
    EXPECT_EQ(result->meta.sdk_version, "0.6.1");
    ASSERT_EQ(capture.records().size(), 1u);
    const auto& r = capture.records()[0];
    // This warning goes to the provenance target, not to the read target the travel-mode warning
    // uses.
    EXPECT_EQ(r.target, "korvalin_sdk::provenance");
    EXPECT_EQ(r.level, LogLevel::Warning);
    EXPECT_EQ(r.file, "sdk/src/codec/decode.cpp");
    // The message ends with the parser's own error text, so the test takes that text from
    // `parse_rfc3339` instead of fixing its wording here.
    const auto parse_error = parse_rfc3339(text);
    ASSERT_FALSE(parse_error);
    EXPECT_EQ(r.message, "the sdk_commit_time attribute is \"May 1st, \\\"noon\\\"\", which is not RFC 3339: " +
                             parse_error.error());
}

// --- Nav points ------------------------------------------------------------------

TEST(DecodeNavPoints, ValidFileDecodesEveryColumn) {
    // `valid_spec` holds two rows. Point 0 has heading, speed and accuracy, and point 1 has none
    // of them. No markers, event markers, styles or channels are stored, and each comes back as an
    // empty collection.
    auto result = decode(valid_spec());
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->points.size(), 2u);
    const NavPoint& p0 = result->points[0];
    // `Timestamps::both` pairs the receiver time with the host time; in `valid_spec` the host time
    // of point 0 lies 5 microseconds after its receiver time.
    EXPECT_EQ(p0.fix.timestamps, Timestamps::both(at_us(kT0), at_us(kT0 + 5)));
    EXPECT_EQ(p0.fix.lat, 48.1);
    EXPECT_EQ(p0.fix.lon, 11.5);
    EXPECT_EQ(p0.fix.heading(), 90.0);
    EXPECT_EQ(p0.fix.speed_mps(), 3.5);
    EXPECT_EQ(p0.fix.eph_m(), 2.0);
    EXPECT_FALSE(p0.satellites);
    const NavPoint& p1 = result->points[1];
    EXPECT_FALSE(p1.fix.heading());
    EXPECT_FALSE(p1.fix.speed_mps());
    EXPECT_FALSE(p1.fix.eph_m());
    EXPECT_TRUE(result->markers.empty());
    EXPECT_TRUE(result->event_markers.empty());
    EXPECT_TRUE(result->event_marker_styles.empty());
    EXPECT_TRUE(result->channels.empty());
}

TEST(DecodeNavPoints, OlderFileWithoutTimeColumnsAndAccuracyUsesTheFallbacks) {
    FileSpec spec = valid_spec();
    spec.root_attrs["korvalin_version"] = AttrSpec::text("1");
    spec.columns.erase("nav_points/gps_time_us");
    spec.columns.erase("nav_points/sys_time_us");
    spec.columns.erase("nav_points/eph_m");
    // This is the version 1 layout: no `gps_time_us`, `sys_time_us` or `eph_m`, and the `time`
    // column gives a receiver-only timestamp. -1'000'000 is one second before 1970 and decodes as
    // that, so negative times are kept.
    spec.columns["nav_points/time"] = i64s({kT0, -1'000'000});
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->points.size(), 2u);
    EXPECT_EQ(result->points[0].fix.timestamps, Timestamps::gps_only(at_us(kT0)));
    EXPECT_EQ(result->points[1].fix.timestamps, Timestamps::gps_only(at_us(-1'000'000)));
    EXPECT_FALSE(result->points[0].fix.eph_m());
    EXPECT_FALSE(result->points[1].fix.eph_m());
}

TEST(DecodeNavPoints, FallbackDoesNotDependOnTheVersion) {
    FileSpec spec = valid_spec();
    // Only `sys_time_us` is removed from a version 2 file. The result is the same receiver-only
    // timestamp the version 1 layout gives, so the choice follows which columns exist, not the
    // version attribute.
    spec.columns.erase("nav_points/sys_time_us");
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points[0].fix.timestamps, Timestamps::gps_only(at_us(kT0)));
}

TEST(DecodeNavPoints, TimeColumnIsOnlyTheReferenceWhenGpsTimeIsStored) {
    FileSpec spec = valid_spec();
    // `time` is zeroed, point 0 loses its receiver time and point 1 gets `kT0`. The results match
    // `gps_time_us` and `sys_time_us` exactly, so `time` neither fills the absent receiver time of
    // point 0 nor overrides anything.
    spec.columns["nav_points/time"] = i64s({0, 0});
    spec.columns["nav_points/gps_time_us"] = u64s({kAbsent, std::uint64_t(kT0)});
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points[0].fix.timestamps, Timestamps::sys_only(at_us(kT0 + 5)));
    EXPECT_EQ(result->points[1].fix.timestamps, Timestamps::both(at_us(kT0), at_us(kT0 + 1'000'005)));
}

TEST(DecodeNavPoints, HostOnlyPointAndTimesBefore1970) {
    FileSpec spec = valid_spec();
    spec.columns["nav_points/gps_time_us"] = u64s({kAbsent, std::uint64_t(-2)});
    // The unsigned columns carry signed microseconds: `std::uint64_t(-2)` decodes as -2, and
    // -86'400'000'000 is one day before 1970. Point 0 keeps only its host time and point 1 only
    // its receiver time.
    spec.columns["nav_points/sys_time_us"] = u64s({std::uint64_t(-86'400'000'000LL), kAbsent});
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points[0].fix.timestamps, Timestamps::sys_only(at_us(-86'400'000'000LL)));
    EXPECT_EQ(result->points[1].fix.timestamps, Timestamps::gps_only(at_us(-2)));
}

TEST(DecodeNavPoints, ZeroRowsGiveNoPoints) {
    FileSpec spec;
    // The spec is built from an empty `FileSpec`, so only the version and these eight columns
    // exist, all of length 0. With no rows to compare, the count check passes and no points
    // result.
    spec.root_attrs["korvalin_version"] = AttrSpec::text("2");
    for (const char* name : {"time"}) spec.columns[std::string("nav_points/") + name] = i64s({});
    for (const char* name : {"gps_time_us", "sys_time_us"}) spec.columns[std::string("nav_points/") + name] = u64s({});
    for (const char* name : {"lat", "lon", "heading", "speed_mps", "eph_m"})
        spec.columns[std::string("nav_points/") + name] = f64s({});
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->points.empty());
}

TEST(DecodeNavPoints, StoredOrderIsKeptAndAnyNanIsAbsent) {
    FileSpec spec = valid_spec();
    // The receiver times are stored in falling order and come back in that order, so the decoder
    // does not sort points by time.
    spec.columns["nav_points/gps_time_us"] = u64s({std::uint64_t(kT0 + 9'000'000), std::uint64_t(kT0)});
    double signalling;
    const std::uint64_t bits = 0xFFF0000000000001ull;
    // `memcpy` is the defined way to put a chosen bit pattern into a double. Point 0's heading
    // must still read as absent, since the test requires that of any NaN, not only the one
    // `std::nan` returns.
    std::memcpy(&signalling, &bits, sizeof bits);
    // -0.0 is a real heading. It must come back present with its sign bit set, not folded into
    // "absent" or into +0.0.
    spec.columns["nav_points/heading"] = f64s({signalling, -0.0});
    spec.columns["nav_points/lat"] = f64s({std::nan(""), 1.0});
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points[0].fix.timestamps.gps_time(), at_us(kT0 + 9'000'000));
    EXPECT_EQ(result->points[1].fix.timestamps.gps_time(), at_us(kT0));
    EXPECT_FALSE(result->points[0].fix.heading());
    ASSERT_TRUE(result->points[1].fix.heading());
    EXPECT_TRUE(std::signbit(*result->points[1].fix.heading()));
    // `lat` is a plain double, so a stored NaN is passed through as NaN rather than turned into an
    // absent value.
    EXPECT_TRUE(std::isnan(result->points[0].fix.lat));  // lat has no absent value
}

TEST(DecodeNavPoints, ExtraAttributesGroupsAndDatasetsChangeNothing) {
    FileSpec plain = valid_spec();
    FileSpec extra = valid_spec();
    // An unknown root attribute, a three-row dataset inside `nav_points`, a dataset in an
    // unrelated group and an attribute on `nav_points` itself must change nothing. The three-row
    // `extra` column does not trip the row-count check, so only known columns are counted.
    extra.root_attrs["zzz"] = AttrSpec::f64(1);
    extra.columns["nav_points/extra"] = f64s({1, 2, 3});
    extra.columns["elsewhere/data"] = u8s({1});
    extra.group_attrs["nav_points"]["note"] = AttrSpec::text("x");
    auto a = decode(plain);
    auto b = decode(extra);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_EQ(a->points.size(), b->points.size());
    for (std::size_t i = 0; i < a->points.size(); ++i) {
        EXPECT_EQ(a->points[i].fix.timestamps, b->points[i].fix.timestamps);
        EXPECT_EQ(a->points[i].fix.lat, b->points[i].fix.lat);
    }
}

TEST(DecodeNavPoints, TwoDimensionalColumnCountsItsElements) {
    FileSpec spec = valid_spec();
    // `dims {1, 2}` stores `lat` as one row of two elements. The decoder counts its 2 elements as
    // the 2 rows it expects and reads them in storage order, so point 1 gets 48.2.
    spec.columns["nav_points/lat"].options.dims = {1, 2};
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points[1].fix.lat, 48.2);
}

struct NavFailure {
    const char* name;
    std::function<void(FileSpec&)> change;
    // The exact text `error_of` must return for the spec after `change` is applied.
    std::string error;
};

class DecodeNavPointFailures : public ::testing::TestWithParam<NavFailure> {};

// Several rows break more than one column at once, and the expected text names only the column
// checked first. Together they pin the order in which columns and records are checked.
TEST_P(DecodeNavPointFailures, ReportsTheFirstFailureWithItsMessage) {
    FileSpec spec = valid_spec();
    GetParam().change(spec);
    EXPECT_EQ(error_of(decode(spec)), GetParam().error);
}

// The bit pattern of the most negative `int64_t`, stored in an unsigned column that the decoder
// reads as signed microseconds.
const std::uint64_t kMinI64Bits = 0x8000000000000000ull;

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeNavPointFailures,
    ::testing::Values(
        NavFailure{"lat_short_before_heading_short",
                   [](FileSpec& s) {
                       // `lat` and `heading` each hold one row, and `lat` is reported, so `lat` is
                       // checked before `heading`.
                       s.columns["nav_points/lat"] = f64s({1});
                       s.columns["nav_points/heading"] = f64s({1});
                   },
                   "dataset \"lat\" in group \"nav_points\": expected 2 rows but found 1"},
        NavFailure{"gps_time_compared_first",
                   [](FileSpec& s) {
                       // `gps_time_us` is reported although `lat` is short too, so it is checked
                       // before `lat`. The expected count stays 2, so it comes from neither of
                       // these two columns.
                       s.columns["nav_points/lat"] = f64s({1});
                       s.columns["nav_points/gps_time_us"] = u64s({1, 2, 3});
                   },
                   "dataset \"gps_time_us\" in group \"nav_points\": expected 2 rows but found 3"},
        NavFailure{"sys_time_before_lat",
                   [](FileSpec& s) {
                       // `sys_time_us` is reported ahead of the short `lat` as well, so both time
                       // columns are checked before the position columns.
                       s.columns["nav_points/lat"] = f64s({1});
                       s.columns["nav_points/sys_time_us"] = u64s({1});
                   },
                   "dataset \"sys_time_us\" in group \"nav_points\": expected 2 rows but found 1"},
        NavFailure{"lon", [](FileSpec& s) { s.columns["nav_points/lon"] = f64s({}); },
                   "dataset \"lon\" in group \"nav_points\": expected 2 rows but found 0"},
        NavFailure{"speed", [](FileSpec& s) { s.columns["nav_points/speed_mps"] = f64s({1, 2, 3, 4}); },
                   "dataset \"speed_mps\" in group \"nav_points\": expected 2 rows but found 4"},
        NavFailure{"eph_last", [](FileSpec& s) { s.columns["nav_points/eph_m"] = f64s({1}); },
                   "dataset \"eph_m\" in group \"nav_points\": expected 2 rows but found 1"},
        NavFailure{"gps_most_negative",
                   [](FileSpec& s) { s.columns["nav_points/gps_time_us"] = u64s({kMinI64Bits, 0}); },
                   "nav_points/gps_time_us: record 0 holds -9223372036854775808 microseconds, past the range a UTC "
                   "timestamp covers"},
        NavFailure{"both_out_of_range_reports_gps",
                   [](FileSpec& s) {
                       // Record 1 is out of range in both columns, and the receiver column is the
                       // one reported, so `gps_time_us` is checked before `sys_time_us`.
                       // `kMinI64Bits + 1` reads as -9223372036854775807.
                       s.columns["nav_points/gps_time_us"] = u64s({0, kMinI64Bits + 1});
                       s.columns["nav_points/sys_time_us"] = u64s({0, kMinI64Bits});
                   },
                   "nav_points/gps_time_us: record 1 holds -9223372036854775807 microseconds, past the range a UTC "
                   "timestamp covers"},
        NavFailure{"sys_out_of_range",
                   [](FileSpec& s) { s.columns["nav_points/sys_time_us"] = u64s({0, 8'210'266'876'800'000'000ull}); },
                   "nav_points/sys_time_us: record 1 holds 8210266876800000000 microseconds, past the range a UTC "
                   "timestamp covers"},
        NavFailure{"neither_time",
                   [](FileSpec& s) {
                       // Record 0 holds 0 in both columns, a valid instant at 1970, while record 1
                       // has neither time, so the error names nav point 1.
                       s.columns["nav_points/gps_time_us"] = u64s({0, kAbsent});
                       s.columns["nav_points/sys_time_us"] = u64s({0, kAbsent});
                   },
                   "nav point 1 has neither a receiver nor a host timestamp"},
        NavFailure{"older_file_time_all_bits_set",
                   [](FileSpec& s) {
                       // In the older layout a `time` of -1, all bits set, means no timestamp.
                       // That -1 cannot stand for one microsecond before 1970, unlike the
                       // -1'000'000 decoded earlier.
                       s.columns.erase("nav_points/gps_time_us");
                       s.columns.erase("nav_points/sys_time_us");
                       s.columns["nav_points/time"] = i64s({-1, 0});
                   },
                   "nav point 0 has neither a receiver nor a host timestamp"},
        NavFailure{"row_count_before_row_errors",
                   [](FileSpec& s) {
                       // Every record lacks both times and `eph_m` is one row short. The row-count
                       // message wins, so every column length is checked before any record's
                       // timestamps.
                       s.columns["nav_points/gps_time_us"] = u64s({kAbsent, kAbsent});
                       s.columns["nav_points/sys_time_us"] = u64s({kAbsent, kAbsent});
                       s.columns["nav_points/eph_m"] = f64s({1});
                   },
                   "dataset \"eph_m\" in group \"nav_points\": expected 2 rows but found 1"}),
    testing::CaseName{});

TEST(DecodeNavPoints, TimeRangeEdgesDecode) {
    // The first and last instants a UtcDateTime holds.
    const std::int64_t first = to_unix_us(*UtcDateTime::from_civil({kMinYear, 1, 1}, 0, 0, 0, 0));
    // `kMinYear` and `kMaxYear` bound what `UtcDateTime` holds. The last instant ends at
    // 999'999'000 nanoseconds, which `to_unix_us` gives as the whole microsecond 999'999, hence
    // 8'210'266'876'799'999'999.
    const std::int64_t last = to_unix_us(*UtcDateTime::from_civil({kMaxYear, 12, 31}, 23, 59, 59, 999'999'000));
    EXPECT_EQ(last, 8'210'266'876'799'999'999LL);
    FileSpec spec = valid_spec();
    spec.columns["nav_points/gps_time_us"] = u64s({std::uint64_t(first), std::uint64_t(last)});
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(to_unix_us(*result->points[0].fix.timestamps.gps_time()), first);
    EXPECT_EQ(to_unix_us(*result->points[1].fix.timestamps.gps_time()), last);

    // One microsecond below the first instant, and below at 614 one above the last, is refused
    // with the record index and the value in signed decimal. `last + 1` is the same value
    // `sys_out_of_range` uses.
    spec.columns["nav_points/gps_time_us"] = u64s({std::uint64_t(first - 1), 0});
    EXPECT_EQ(error_of(decode(spec)), "nav_points/gps_time_us: record 0 holds " + std::to_string(first - 1) +
                                          " microseconds, past the range a UTC timestamp covers");
    spec.columns["nav_points/gps_time_us"] = u64s({0, std::uint64_t(last + 1)});
    EXPECT_EQ(error_of(decode(spec)), "nav_points/gps_time_us: record 1 holds " + std::to_string(last + 1) +
                                          " microseconds, past the range a UTC timestamp covers");
}

// A case that removes or replaces a required object; only the error kind and its prefix are
// checked, not its wording.
struct MissingCase {
    const char* name;
    std::function<void(FileSpec&)> change;
};

class DecodeMissingObjects : public ::testing::TestWithParam<MissingCase> {};

TEST_P(DecodeMissingObjects, AMissingRequiredObjectIsAnHdf5Error) {
    FileSpec spec = valid_spec();
    GetParam().change(spec);
    auto result = decode(spec);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
    EXPECT_EQ(result.error().message().rfind("HDF5 error: ", 0), 0u);
}

// `time`, `lat`, `lon`, `heading` and `speed_mps` are required, while earlier tests remove
// `gps_time_us`, `sys_time_us` and `eph_m` and still decode. A dataset named `nav_points`, or a
// group named `time`, ends in the same Hdf5 error kind as a missing object.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeMissingObjects,
    ::testing::Values(
        MissingCase{"no_nav_points", [](FileSpec& s) { s.drop_group("nav_points"); }},
        MissingCase{"nav_points_is_a_dataset",
                    [](FileSpec& s) {
                        s.drop_group("nav_points");
                        s.columns["nav_points"] = f64s({1});
                    }},
        MissingCase{"no_time", [](FileSpec& s) { s.columns.erase("nav_points/time"); }},
        MissingCase{"no_lat", [](FileSpec& s) { s.columns.erase("nav_points/lat"); }},
        MissingCase{"no_lon", [](FileSpec& s) { s.columns.erase("nav_points/lon"); }},
        MissingCase{"no_heading", [](FileSpec& s) { s.columns.erase("nav_points/heading"); }},
        MissingCase{"no_speed", [](FileSpec& s) { s.columns.erase("nav_points/speed_mps"); }},
        MissingCase{"time_is_a_group",
                    [](FileSpec& s) {
                        s.columns.erase("nav_points/time");
                        s.groups.insert("nav_points/time");
                    }}),
    testing::CaseName{});

TEST(DecodeNavPoints, MissingGroupCarriesTheLibraryNotFoundText) {
    FileSpec spec = valid_spec();
    spec.drop_group("nav_points");
    const std::string message = error_of(decode(spec));
    // Only the presence of the group name in the message is checked, so the library's own
    // not-found wording is not pinned.
    EXPECT_NE(message.find("nav_points"), std::string::npos) << message;
}

TEST(DecodeNavPoints, StoredTypeIsConvertedOrRefusedByTheLibrary) {
    FileSpec spec = valid_spec();
    // A column of 32-bit unsigned values is widened by the library's type conversion to the 64-bit
    // type the decoder reads, and the decode succeeds.
    spec.columns["nav_points/time"] = testing::u32s({1, 2});  // converted to 64-bit
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();

    // Text cannot become a number.
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns)
        if (path != "nav_points/lat") testing::write_column(craft, path, column);
    const hid_t str = H5Tcopy(H5T_C_S1);
    H5Tset_size(str, 4);
    const char text[] = "abcdefgh";
    // `lat` is written as two 4-byte fixed strings cut from "abcdefgh". The library has no
    // conversion from a string type to a double, so the read fails and its failure surfaces as the
    // Hdf5 kind.
    craft.dataset("nav_points/lat", str, str, text, 2);
    H5Tclose(str);
    auto refused = read_nav_file(craft.image());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<sdk_error::Hdf5>()) << refused.error().message();
}

// --- Size guard ------------------------------------------------------------------

TEST(DecodeSizeGuard, DeclaredSizeSaturatesAt128Bits) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const u128 u128_max = ~static_cast<u128>(0);
    // `declared_size` multiplies the element size by every dimension in 128 bits and saturates at
    // the all-ones value. With no dimensions the result is the element size, 8; with {10, 256} it
    // is 8 × 10 × 256 = 20480.
    EXPECT_EQ(policy::declared_size(8, std::vector<std::uint64_t>{}), 8u);
    // A zero dimension gives 0 even beside the maximum; at 696 it still gives 0 after the product
    // has already saturated, so saturation never hides an empty dataset.
    EXPECT_EQ(policy::declared_size(8, std::vector<std::uint64_t>{0, max}), 0u);
    EXPECT_EQ(policy::declared_size(8, std::vector<std::uint64_t>{10, 256}), 20480u);
    // max × max × 8 exceeds 2^128 − 1 and saturates. With element size 1, max × max = 2^128 − 2^65
    // + 1 still fits and is exact, and a further factor of 2 saturates.
    EXPECT_EQ(policy::declared_size(8, std::vector<std::uint64_t>{max, max}), u128_max);
    EXPECT_EQ(policy::declared_size(1, std::vector<std::uint64_t>{max, max}),
              static_cast<u128>(max) * static_cast<u128>(max));
    EXPECT_EQ(policy::declared_size(1, std::vector<std::uint64_t>{max, max, 2}), u128_max);
    EXPECT_EQ(policy::declared_size(8, std::vector<std::uint64_t>{max, max, max, 0}), 0u);
}

TEST(DecodeSizeGuard, LimitIs1032BytesPerByteOfFile) {
    // The limit is 1032 bytes per byte of file: 1032 × 1000 = 1032000 passes and 1032001 fails. A
    // saturated size is printed in full as the 128-bit maximum.
    EXPECT_TRUE(policy::check_declared_size("nav_points/time", 1032 * 1000, 1000));
    auto over = policy::check_declared_size("nav_points/time", 1032 * 1000 + 1, 1000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "dataset \"nav_points/time\" declares 1032001 bytes of data, past what a 1000-byte file can hold");
    auto saturated = policy::check_declared_size("x", ~static_cast<u128>(0), 7);
    ASSERT_FALSE(saturated);
    EXPECT_EQ(saturated.error().message(),
              "dataset \"x\" declares 340282366920938463463374607431768211455 bytes of data, past what a 7-byte file "
              "can hold");
}

// A file whose `markers/icon` declares `rows` bytes without storing them.
std::vector<std::uint8_t> file_with_declared_icons(std::uint64_t rows) {
    // The `nav_points` columns are complete, so decoding reaches `markers`, whose `time`, `lat`,
    // `lon` and `label` columns are empty. `icon` is of a one-byte type, so its declared byte
    // count equals `rows`. Because it is declared but never written, the image length is meant to
    // stay the same whatever `rows` is.
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    testing::write_column(craft, "markers/time", i64s({}));
    testing::write_column(craft, "markers/lat", f64s({}));
    testing::write_column(craft, "markers/lon", f64s({}));
    craft.unwritten("markers/icon", H5T_STD_U8LE, {rows});
    testing::write_column(craft, "markers/label", testing::text_column({}, 256));
    return craft.image();
}

TEST(DecodeSizeGuard, DatasetOfExactlyTheLimitPassesAndOneByteMoreFails) {
    // The length is measured with one row. The checks that `at_limit` and `past` have that same
    // length make `limit = length × 1032` the guard's exact edge.
    const std::uint64_t length = file_with_declared_icons(1).size();
    const std::uint64_t limit = length * 1032;
    auto at_limit = file_with_declared_icons(limit);
    ASSERT_EQ(at_limit.size(), length);
    // Passing the guard, the column is read (fill values) and its row count
    // is what fails.
    EXPECT_EQ(error_of(read_nav_file(at_limit)), "dataset \"icon\" in group \"markers\": expected 0 rows but found " +
                                                     std::to_string(limit));
    auto past = file_with_declared_icons(limit + 1);
    ASSERT_EQ(past.size(), length);
    auto result = read_nav_file(past);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().is<sdk_error::DatasetTooLarge>());
    // One byte past the limit is refused with the DatasetTooLarge kind. This guard names the full
    // path "markers/icon", while the row-count message names the group and the dataset apart.
    EXPECT_EQ(result.error().message(), "dataset \"markers/icon\" declares " + std::to_string(limit + 1) +
                                            " bytes of data, past what a " + std::to_string(length) +
                                            "-byte file can hold");
}

TEST(DecodeSizeGuard, HugeDeclaredColumnFailsBeforeAnythingIsRead) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    // 2^40 rows × 8 bytes = 8796093022208 bytes. `time` is the only column in this file, yet the
    // size message is returned rather than a missing-column error, so the guard runs first.
    craft.unwritten("nav_points/time", H5T_STD_I64LE, {std::uint64_t(1) << 40});
    const auto bytes = craft.image();
    auto result = read_nav_file(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "dataset \"nav_points/time\" declares 8796093022208 bytes of data, past what a " +
                                            std::to_string(bytes.size()) + "-byte file can hold");
}

TEST(DecodeSizeGuard, ProductOfDimensionsCannotWrapUnderTheLimit) {
    // 2^33 x 2^31 elements of 8 bytes wrap to 0 in 64 bits.
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    // 2^33 × 2^31 × 8 = 2^67 = 147573952589676412928 bytes. That product is computed in 128 bits
    // and reported in full rather than wrapped.
    craft.unwritten("nav_points/time", H5T_STD_I64LE, {std::uint64_t(1) << 33, std::uint64_t(1) << 31});
    const auto bytes = craft.image();
    auto result = read_nav_file(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "dataset \"nav_points/time\" declares 147573952589676412928 bytes of data, "
                                        "past what a " + std::to_string(bytes.size()) + "-byte file can hold");
}

// A file whose `nav_points/time` declares `rows` rows in chunks of one.
std::vector<std::uint8_t> file_with_tiny_chunks(std::uint64_t rows) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    // Chunk dims {1} give one element per chunk, so the dataset declares `rows` chunks of 8 bytes
    // each.
    craft.unwritten("nav_points/time", H5T_STD_I64LE, {rows}, {1});
    return craft.image();
}

TEST(DecodeSizeGuard, DatasetOfMoreChunksThanBytesOfFileIsRefused) {
    // Each chunk costs the library time and memory whatever its size, so a
    // small declared size in a great many chunks is refused too.
    const std::uint64_t length = file_with_tiny_chunks(1).size();
    // Twice as many chunks as the file has bytes. Their total of 16 × length bytes lies well under
    // the 1032-per-byte size limit, so the refusal comes from the chunk count alone.
    const auto bytes = file_with_tiny_chunks(2 * length);
    ASSERT_EQ(bytes.size(), length);
    EXPECT_EQ(error_of(read_nav_file(bytes)), "HDF5 error: dataset \"nav_points/time\" is split into " +
                                                  std::to_string(2 * length) + " chunks, more than a " +
                                                  std::to_string(length) + "-byte file can hold");
}

TEST(DecodeSizeGuard, ChunkLargerThanTheFileCouldHoldIsRefused) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    const hsize_t dims = 2;
    const hsize_t unlimited = H5S_UNLIMITED;
    const hsize_t chunk = hsize_t(1) << 20;
    // The dataspace holds 2 rows with an unlimited maximum, chunked in 2^20 elements of 8 bytes:
    // one chunk of 8388608 bytes. The declared data is only 16 bytes, so this is refused by chunk
    // size, not by the data size.
    const hid_t space = H5Screate_simple(1, &dims, &unlimited);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    ASSERT_GE(H5Pset_chunk(dcpl, 1, &chunk), 0);
    const hid_t d = H5Dcreate2(craft.group("nav_points"), "time", H5T_STD_I64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(d, 0);
    H5Dclose(d);
    H5Pclose(dcpl);
    H5Sclose(space);
    const auto bytes = craft.image();
    // Checks the premise: the file length × 1032 is below the bytes of one chunk, so the expected
    // message can only come from the per-chunk check.
    ASSERT_LT(bytes.size() * 1032, chunk * 8);
    EXPECT_EQ(error_of(read_nav_file(bytes)), "HDF5 error: dataset \"nav_points/time\" declares chunks of 8388608 "
                                              "bytes, past what a " + std::to_string(bytes.size()) +
                                              "-byte file can hold");
}

TEST(DecodeSizeGuard, SmallChunksOfAWrittenColumnAreRead) {
    FileSpec spec = valid_spec();
    // Chunks of one on 2-row columns give 2 chunks per column, fewer than the file's bytes, so
    // written data in small chunks passes the chunk-count check.
    for (auto& [path, column] : spec.columns) column.options.chunk = {1};
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points[1].fix.lat, 48.2);
}

TEST(DecodeSizeGuard, CompactColumnsAreRead) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns)
        if (path != "nav_points/lat") testing::write_column(craft, path, column);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // A compact layout keeps a dataset's data inside its object header and uses no chunks. It must
    // get through the size and chunk checks and be read.
    ASSERT_GE(H5Pset_layout(dcpl, H5D_COMPACT), 0);
    craft.dataset_with("nav_points/lat", H5T_IEEE_F64LE, {2}, dcpl);
    H5Pclose(dcpl);
    const double lat[2] = {-3.0, -4.0};
    const hid_t d = H5Dopen2(craft.group("nav_points"), "lat", H5P_DEFAULT);
    ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, lat), 0);
    H5Dclose(d);
    auto result = read_nav_file(craft.image());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points[1].fix.lat, -4.0);
}

std::vector<std::uint8_t> data_file(const std::string& name) {
    // Reads a file from the test data directory one byte at a time. When the file cannot be
    // opened, the failure is recorded and an empty vector returned. `DecodeLibraryCrashFile`
    // asserts the bytes are not empty, and the other callers then fail on their message
    // comparisons.
    const std::string path = std::string(KORVALIN_TEST_DATA_DIR) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    std::vector<std::uint8_t> bytes;
    if (f == nullptr) return bytes;
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
    return bytes;
}

// Damaged files found by the mutation loop, each of which once made the
// library (HDF5 1.10) spend minutes and gigabytes on its chunks. HDF5 1.14
// refuses two of them itself, when the dataset is opened.
TEST(DecodeDamagedFiles, ChunkLayoutOfAnotherRankIsRefused) {
#if H5_VERSION_GE(1, 14, 0)
    // From 1.14 on, the library refuses this file when the dataset is opened, and its error stack
    // follows the prefix joined with "; ". Older libraries reach the decoder's own check instead,
    // which at 858 names the dataset.
    EXPECT_EQ(error_of(read_nav_file(data_file("damaged-chunk-rank.kvd"))),
              "HDF5 error: H5Dopen2(): unable to synchronously open dataset; H5D__open_api_common(): unable to open "
              "dataset; H5VL_dataset_open(): dataset open failed; H5VL__dataset_open(): dataset open failed; "
              "H5VL__native_dataset_open(): unable to open dataset; H5D__open_name(): can't open dataset; "
              "H5D_open(): not found; H5D__open_oid(): can't get layout/pline/efl info; H5D__layout_oh_read(): "
              "unable to initialize layout information; H5D__chunk_init(): unable to set # of chunks for dataset; "
              "H5D__chunk_set_info(): can't set layout's chunk info; H5D__chunk_set_info_real(): number of "
              "dimensions cannot be zero");
#else
    EXPECT_EQ(error_of(read_nav_file(data_file("damaged-chunk-rank.kvd"))),
              "HDF5 error: dataset \"event_marker_styles/color_hex\" has chunks of another rank than its data");
#endif
}

TEST(DecodeDamagedFiles, ChunkDimensionDamagedToHugeIsRefused) {
    // The library read this 1.4 GB chunk through memory it had freed.
    EXPECT_EQ(error_of(read_nav_file(data_file("damaged-chunk-size.kvd"))),
              "HDF5 error: dataset \"channels/accel/value\" declares chunks of 1431371760 bytes, past what a "
              "31104-byte file can hold");
}

// The damage raised the dataset's dimension past its maximum, which HDF5
// 1.10 takes as it is; it is refused before the library opens the dataset.
TEST(DecodeDamagedFiles, ChunkDimensionDamagedToOneIsRefused) {
    // A dimension of 4194306 against a maximum of 2 is refused from the dataspace alone, before
    // any chunk is looked at.
    EXPECT_EQ(error_of(read_nav_file(data_file("damaged-chunk-count.kvd"))),
              "HDF5 error: dataset \"event_markers/lon\": its dataspace has dimension 0 of 4194306, past its maximum "
              "of 2");
}

// --- Files that crash HDF5 1.10 itself ---------------------------------------------------

// Damaged files that crash, hang or corrupt the memory of HDF5 1.10 inside
// the library (hdf5-library-crashes/README.md; HDF5 1.14.5 still hangs on
// one of them). The decoder looks at each damaged structure in the file's
// bytes before the library decodes it, and refuses it with the same text
// whichever library it is built with.
struct LibraryCrashFile {
    // A data file under "hdf5-library-crashes/" together with the exact message its decode must
    // return.
    const char* file;
    const char* message;
};

// Each message names the damaged object and structure, with the addresses and sizes taken from the
// file itself. The table feeds both the per-file test and the all-in-one-process test below, so a
// new row is covered by both.
const LibraryCrashFile kLibraryCrashFiles[] = {
    {"attribute-message-decode.kvd",
     "HDF5 error: attribute \"korvalin_version\" of the root group has a dataspace past the end of its message"},
    {"attribute-table-release.kvd",
     "HDF5 error: attribute \"meta_travel_mode\" of the root group: its dataspace has 64 dimensions, more than the "
     "32 there can be"},
    {"chunk-dimension-zero.kvd",
     "HDF5 error: dataset \"tracked_sats/sat_report_idx\" has a layout message that sets chunk dimension 0 to 0"},
    {"link-message-reset.kvd", "HDF5 error: group \"channels\" has a link message that has an empty name"},
    {"local-heap-size.kvd",
     "HDF5 error: the root group has a symbol table message that names a local heap whose 18446744073709551615 bytes "
     "of data at address 712 lie past the end of the 6648-byte file"},
    {"local-heap-address.kvd",
     "HDF5 error: the root group has a symbol table message that names a local heap whose 88 bytes of data at "
     "address 18446744073709551615 lie past the end of the 6648-byte file"},
    {"local-heap-free-list-loop.kvd",
     "HDF5 error: group \"tracked_sats\" has a symbol table message that names a local heap whose free list leads "
     "back to itself"},
    {"local-heap-moved.kvd",
     "HDF5 error: group \"event_markers\" has a symbol table message that names a local heap whose data at address "
     "25552 another local heap names"},
    {"symbol-table-btree-child.kvd",
     "HDF5 error: group \"channels/accel\" has a symbol table message that names a B-tree that has no symbol table "
     "node at address 18446744073709551615"},
    {"attribute-info-address.kvd",
     "HDF5 error: the root group has an attribute info message that names a fractal heap at address 8167, where the "
     "file holds none"},
    {"continuation-length.kvd",
     "HDF5 error: the object header of the root group has a continuation chunk without its signature"},
    {"continuation-address-crash.kvd",
     "HDF5 error: the object header of the root group has a continuation chunk past the end of the 25952-byte "
     "file"},
    {"fixed-array-dimension.kvd",
     "HDF5 error: dataset \"markers/label\" has a layout message that indexes its chunks with a fixed array of 2 "
     "entries, where its dataspace reaches entry 8388608"},
    {"dataspace-past-maximum.kvd",
     "HDF5 error: dataset \"nav_points/eph_m\": its dataspace has dimension 0 of 3, past its maximum of 2"},
    {"enumeration-name.kvd",
     "HDF5 error: attribute \"meta_device\" of the root group has a datatype that is an enumeration whose name 0 "
     "runs past its end"},
    {"local-heap-shared.kvd",
     "HDF5 error: group \"channels/heading_rate\" has a symbol table message that names a local heap whose data at "
     "address 66576 another local heap names"},
    {"shared-message-flag.kvd",
     "HDF5 error: dataset \"event_markers/lon\" has a message that is kept in a table of shared messages, which the "
     "file does not have"},
    {"vlen-string-heap-hang.kvd",
     "HDF5 error: attribute \"meta_title\" of the root group: element 0 points into the global heap collection at "
     "address 2048, which has free space of 0 bytes at offset 3936"},
    {"vlen-string-heap-read.kvd",
     "HDF5 error: attribute \"components\" of group \"channels/accel\": element 0 points into the global heap "
     "collection at address 9408, which holds object 2 of 140737488355329 bytes, past its end"},
    {"vlen-string-huge-length.kvd",
     "HDF5 error: attribute \"components\" of group \"channels/accel\": element 2 is 2281701377 bytes long, but "
     "object 1 of the global heap collection at address 9408 holds 1"},
    {"extensible-array-slots.kvd",
     "HDF5 error: dataset \"sat_reports/nav_point_idx\" has a layout message that indexes its chunks with an "
     "extensible array that has set 738734374913 chunk slots, where its dataspace holds 1"},
    {"btree-root-records.kvd",
     "HDF5 error: dataset \"event_marker_styles/icon_name\" has a layout message that names a B-tree whose node at "
     "address 137712 holds 49921 records, where its nodes of 2048 bytes at depth 0 have room for 67"},
    {"dense-storage-heap-id.kvd",
     "HDF5 error: group \"channels/ch17\" has an attribute info message that names a B-tree of an attribute kept "
     "in a table of shared messages, which the file does not have"},
};

// Names are relative to the crash-file folder inside the test data directory.
std::vector<std::uint8_t> library_crash_file(const std::string& name) {
    return data_file("hdf5-library-crashes/" + name);
}

class DecodeLibraryCrashFile : public ::testing::TestWithParam<LibraryCrashFile> {};

TEST_P(DecodeLibraryCrashFile, IsRefusedBeforeTheLibraryReadsTheDamage) {
    const auto bytes = library_crash_file(GetParam().file);
    // A data file that cannot be opened comes back empty; stopping here reports that plainly
    // instead of as a wrong message.
    ASSERT_FALSE(bytes.empty());
    auto result = read_nav_file(bytes);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>());
    EXPECT_EQ(result.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Files, DecodeLibraryCrashFile, ::testing::ValuesIn(kLibraryCrashFiles),
                         [](const ::testing::TestParamInfo<LibraryCrashFile>& case_info) {
                             // The test name is the file name up to its first '.', with '-'
                             // changed to '_', so "local-heap-size.kvd" becomes "local_heap_size".
                             // Every file name needs a '.' for the loop to stop.
                             std::string name;
                             for (const char* c = case_info.param.file; *c != '.'; ++c)
                                 name += *c == '-' ? '_' : *c;
                             return name;
                         });

// HDF5 1.10 could end a decode of such a file with a clean error and leave
// its memory damaged for the next one (attribute-table-release.kvd crashed
// only after other files): here every file is decoded twice, in one
// process, each after all the others, and then a valid file.
TEST(DecodeLibraryCrashFiles, OneProcessDecodesThemAllAndThenAValidFile) {
    // Two rounds, so in the second round each file is decoded after every other file has been
    // decoded once. The valid decode at 990 then checks the process still decodes normally.
    for (int round = 0; round < 2; ++round) {
        for (const LibraryCrashFile& file : kLibraryCrashFiles) {
            SCOPED_TRACE(std::string(file.file) + ", round " + std::to_string(round));
            EXPECT_EQ(error_of(read_nav_file(library_crash_file(file.file))), file.message);
        }
    }
    auto valid = decode(valid_spec());
    ASSERT_TRUE(valid) << valid.error().message();
    EXPECT_EQ(valid->points[1].fix.lat, 48.2);
}

// --- Reading only the file's own bytes ------------------------------------------------

class ScratchDir : public ::testing::Test {
protected:

    // A real file on disk holding a complete, valid `nav_points` group, so
    // that a reader that followed a reference into it would succeed.
    std::string write_outside_file() {
        // The outside file holds `lat`, `lon`, `heading`, `speed_mps` and `time` in `nav_points`,
        // 2 rows each, all sharing one dataspace. It has no version attribute, as it is only
        // reached through links from the crafted image.
        const std::string path = dir_ + "/outside.h5";
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        EXPECT_GE(file, 0);
        const hid_t group = H5Gcreate2(file, "nav_points", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        const std::vector<double> values = {1.0, 2.0};
        const hsize_t n = 2;
        const hid_t space = H5Screate_simple(1, &n, nullptr);
        for (const char* name : {"lat", "lon", "heading", "speed_mps"}) {
            const hid_t d = H5Dcreate2(group, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
            H5Dclose(d);
        }
        const std::vector<std::int64_t> times = {kT0, kT0 + 1};
        const hid_t d = H5Dcreate2(group, "time", H5T_STD_I64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        H5Dwrite(d, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, times.data());
        H5Dclose(d);
        H5Sclose(space);
        H5Gclose(group);
        H5Fclose(file);
        return path;
    }

    // `dir_` is initialised from `scratch_`, and members are initialised in declaration order, so
    // `scratch_` must stay declared first.
    const testing::TempDirectory scratch_{"korvalin-decode"};
    const std::string dir_ = scratch_.path().string();
};

using DecodeRefusals = ScratchDir;

TEST_F(DecodeRefusals, ExternalLinkIsNotFollowed) {
    const std::string outside = write_outside_file();
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    // `nav_points` exists only as an external link to the outside file's `/nav_points`. The
    // refusal names the link, so its type is judged before any traversal.
    ASSERT_GE(H5Lcreate_external(outside.c_str(), "/nav_points", craft.file(), "nav_points", H5P_DEFAULT, H5P_DEFAULT),
              0);
    EXPECT_EQ(error_of(read_nav_file(craft.image())),
              "HDF5 error: link \"nav_points\" is an external link, which this reader does not follow");
}

TEST_F(DecodeRefusals, ExternalLinkOfAnOptionalGroupIsNotFollowed) {
    const std::string outside = write_outside_file();
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    // `nav_points` is complete here and `markers` is optional. The external link is refused even
    // though an absent `markers` group would decode.
    ASSERT_GE(H5Lcreate_external(outside.c_str(), "/nav_points", craft.file(), "markers", H5P_DEFAULT, H5P_DEFAULT), 0);
    EXPECT_EQ(error_of(read_nav_file(craft.image())),
              "HDF5 error: link \"markers\" is an external link, which this reader does not follow");
}

TEST_F(DecodeRefusals, ExternalLinkOfADatasetIsNotFollowed) {
    const std::string outside = write_outside_file();
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns)
        if (path != "nav_points/lat") testing::write_column(craft, path, column);
    // `lat` is not written in the image; only an external link stands in its place inside
    // `nav_points`, and the message names it by its full path.
    ASSERT_GE(H5Lcreate_external(outside.c_str(), "/nav_points/lat", craft.group("nav_points"), "lat", H5P_DEFAULT,
                                 H5P_DEFAULT),
              0);
    EXPECT_EQ(error_of(read_nav_file(craft.image())),
              "HDF5 error: link \"nav_points/lat\" is an external link, which this reader does not follow");
}

TEST_F(DecodeRefusals, SoftLinkThroughAnExternalLinkIsNotFollowed) {
    const std::string outside = write_outside_file();
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    // `elsewhere` is an external link to the outside file's root, and `nav_points` is a soft link
    // through it. Only the error kind is checked, not which link is named.
    ASSERT_GE(H5Lcreate_external(outside.c_str(), "/", craft.file(), "elsewhere", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_soft("/elsewhere/nav_points", craft.file(), "nav_points", H5P_DEFAULT, H5P_DEFAULT), 0);
    auto result = read_nav_file(craft.image());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
}

TEST(DecodeLinks, SoftLinkInsideTheFileIsFollowed) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns)
        testing::write_column(craft, "real_" + path, column);
    // The columns live under `real_nav_points`, and `nav_points` is a soft link to that group.
    // Following it must find both rows.
    ASSERT_GE(H5Lcreate_soft("/real_nav_points", craft.file(), "nav_points", H5P_DEFAULT, H5P_DEFAULT), 0);
    auto result = read_nav_file(craft.image());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points.size(), 2u);
}

TEST(DecodeLinks, DanglingSoftLinkIsAnHdf5Error) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    // `markers` is a soft link to a path that does not exist. Although `markers` is optional, the
    // dangling link is an error rather than an absent group.
    ASSERT_GE(H5Lcreate_soft("/nowhere", craft.file(), "markers", H5P_DEFAULT, H5P_DEFAULT), 0);
    auto result = read_nav_file(craft.image());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>());
}

TEST(DecodeLinks, UserDefinedLinkIsNotFollowed) {
    // A link class whose traversal would always fail; the reader must not
    // even try it.
    static const H5L_class_t link_class = {
        H5L_LINK_CLASS_T_VERS, static_cast<H5L_type_t>(77), "test link", nullptr, nullptr, nullptr,
        [](const char*, hid_t, const void*, size_t, hid_t, hid_t) -> hid_t { return -1; }, nullptr, nullptr};
    // Link class 77 is registered with a traversal callback that returns -1. The expected message
    // shows the link is refused by its type before any traversal runs.
    ASSERT_GE(H5Lregister(&link_class), 0);
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    ASSERT_GE(H5Lcreate_ud(craft.file(), "markers", static_cast<H5L_type_t>(77), "x", 1, H5P_DEFAULT, H5P_DEFAULT), 0);
    const auto bytes = craft.image();
    EXPECT_EQ(error_of(read_nav_file(bytes)),
              "HDF5 error: link \"markers\" is a user-defined link, which this reader does not follow");
    // Unregistering removes class 77 from the library's process-wide table, so later tests do not
    // see it.
    H5Lunregister(static_cast<H5L_type_t>(77));
}

TEST_F(DecodeRefusals, DatasetWithExternalStorageIsNotRead) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns)
        if (path != "nav_points/lat") testing::write_column(craft, path, column);
    const std::string data_file = dir_ + "/lat.bin";
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // The 16 bytes of `lat`, two doubles, are placed in `lat.bin` in the scratch directory at
    // offset 0, and the write at 1126 fills that file.
    ASSERT_GE(H5Pset_external(dcpl, data_file.c_str(), 0, 16), 0);
    craft.dataset_with("nav_points/lat", H5T_IEEE_F64LE, {2}, dcpl);
    H5Pclose(dcpl);
    const double values[2] = {1.0, 2.0};
    {
        const hid_t d = H5Dopen2(craft.group("nav_points"), "lat", H5P_DEFAULT);
        ASSERT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        H5Dclose(d);
    }
    // The external file really exists, so the refusal cannot be the library failing to find it.
    ASSERT_TRUE(std::filesystem::exists(data_file));
    EXPECT_EQ(error_of(read_nav_file(craft.image())),
              "HDF5 error: dataset \"nav_points/lat\" keeps its data in external files, which this reader does not "
              "read");
}

TEST_F(DecodeRefusals, VirtualDatasetIsNotRead) {
    const std::string outside = write_outside_file();
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns)
        if (path != "nav_points/lat") testing::write_column(craft, path, column);
    const hsize_t n = 2;
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    // The virtual dataset maps its 2 elements onto `/nav_points/lat` of the outside file, which
    // holds a valid 2-row `lat`, so resolving the mapping would succeed.
    ASSERT_GE(H5Pset_virtual(dcpl, space, outside.c_str(), "/nav_points/lat", space), 0);
    craft.dataset_with("nav_points/lat", H5T_IEEE_F64LE, {2}, dcpl);
    H5Pclose(dcpl);
    H5Sclose(space);
    EXPECT_EQ(error_of(read_nav_file(craft.image())),
              "HDF5 error: dataset \"nav_points/lat\" is a virtual dataset, which this reader does not read");
}

TEST(DecodeFilters, PipelineOfDeflateShuffleAndFletcherIsRead) {
    FileSpec spec = valid_spec();
    // Every column is chunked in 2 with shuffle, deflate at level 6 and a Fletcher-32 checksum,
    // and the whole pipeline must decode.
    for (auto& [path, column] : spec.columns) {
        column.options.shuffle = true;
        column.options.deflate = 6;
        column.options.fletcher32 = true;
        column.options.chunk = {2};
    }
    auto result = decode(spec);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->points[1].fix.lat, 48.2);
}

TEST(DecodeFilters, FletcherChecksumMismatchIsAnHdf5Error) {
    FileSpec spec = valid_spec();
    // With only the checksum filter on `lat`, the two doubles sit in the image as their plain
    // bytes and can be found by searching.
    spec.columns["nav_points/lat"].options.fletcher32 = true;
    auto bytes = spec.build();
    // Find the two doubles of `lat` and damage one byte of them.
    const double lat[2] = {48.1, 48.2};
    std::uint8_t pattern[16];
    std::memcpy(pattern, lat, 16);
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(pattern), std::end(pattern));
    ASSERT_NE(it, bytes.end());
    // Flipping one bit of byte 3 changes the first stored double, so the Fletcher-32 checksum no
    // longer matches and the read fails.
    it[3] ^= 0x40;
    auto result = read_nav_file(bytes);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
}

TEST(DecodeFilters, FilterTheLibraryWouldLoadAsAPluginIsRefused) {
    FileSpec spec = valid_spec();
    // Filter 32001 is not built into the library. The decoder refuses it by its number rather than
    // letting the library look for a plugin.
    spec.columns["nav_points/time"].options.foreign_filter = 32001;
    EXPECT_EQ(error_of(decode(spec)),
              "HDF5 error: dataset \"nav_points/time\" uses filter 32001, which this reader does not load");
}

TEST(DecodeFilters, PluginLoadingIsOffWhileAFileIsOpenAndRestoredAfter) {
    unsigned before = 0;
    ASSERT_GE(H5PLget_loading_state(&before), 0);
    {
        auto file = h5::ImageFile::open(valid_spec().build());
        ASSERT_TRUE(file);
        // `during` starts at 1, so a call that did not write it would fail the check for 0.
        unsigned during = 1;
        ASSERT_GE(H5PLget_loading_state(&during), 0);
        EXPECT_EQ(during, 0u);
    }
    unsigned after = 0;
    ASSERT_GE(H5PLget_loading_state(&after), 0);
    // The state is restored once the `ImageFile` is destroyed, and again after the full decode
    // that follows.
    EXPECT_EQ(after, before);
    auto result = decode(valid_spec());
    ASSERT_TRUE(result);
    ASSERT_GE(H5PLget_loading_state(&after), 0);
    EXPECT_EQ(after, before);
}

TEST(DecodeFilters, BuiltInFilterOutsideTheFormatIsRefused) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns)
        if (path != "nav_points/speed_mps") testing::write_column(craft, path, column);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk = 2;
    ASSERT_GE(H5Pset_chunk(dcpl, 1, &chunk), 0);
    // Scale-offset is built into the library but is not among the filters this reader accepts, so
    // it is refused by its filter number, 6.
    ASSERT_GE(H5Pset_scaleoffset(dcpl, H5Z_SO_FLOAT_DSCALE, 2), 0);
    craft.dataset_with("nav_points/speed_mps", H5T_IEEE_F64LE, {2}, dcpl);
    H5Pclose(dcpl);
    EXPECT_EQ(error_of(read_nav_file(craft.image())),
              "HDF5 error: dataset \"nav_points/speed_mps\" uses filter 6, which this reader does not load");
}

}  // namespace
}  // namespace korvalin
