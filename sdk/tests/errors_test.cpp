/*
 * Pins the exact user-facing text of each error type in korvalin/errors.hpp, along with the
 * helpers u128_to_string, join_unplaced_counts and meta_field_label. Most tests build a list of
 * error and expected-text pairs and pass it to expect_messages, which calls message() on each
 * error and compares the result. The cases fix the quoting rules: some arguments are quoted with
 * escapes, while others are printed as they stand. Counts are printed in full decimal up to the
 * 128-bit maximum. A final test fixes how SdkError orders its alternatives and how two errors
 * compare.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "korvalin/errors.hpp"

namespace korvalin {
namespace {

// Every error below is checked against the exact text a user reads.
template <class E>
struct MessageCase {
    // E must have a message() member whose result compares equal to a std::string.
    E error;
    std::string expected;
};

template <class E>
void expect_messages(const std::vector<MessageCase<E>>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The trace names the case's index and expected text, since a failure in the loop would
        // otherwise not say which case it came from.
        SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].expected);
        EXPECT_EQ(cases[i].error.message(), cases[i].expected);
    }
}

// 2^127 sets only the top bit and lies past any 64-bit value. kU128Max is all ones.
constexpr u128 kTwoTo127 = u128{1} << 127;
constexpr u128 kU128Max = ~u128{0};
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The cases sit on either side of 2^64 and 2^127, so printing that kept only 64 bits, or that read
// the top bit as a sign, would show the wrong digits.
TEST(U128ToString, PrintsEveryDigitInDecimal) {
    struct Case {
        u128 value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {kU64Max, "18446744073709551615"},
        {u128{kU64Max} + 1, "18446744073709551616"},
        {kTwoTo127 - 1, "170141183460469231731687303715884105727"},
        {kTwoTo127, "170141183460469231731687303715884105728"},
        {kU128Max, "340282366920938463463374607431768211455"},
    };
    for (const auto& c : cases) EXPECT_EQ(u128_to_string(c.value), c.text);
}

TEST(FieldErrorMessage, EachVariant) {
    // NotUtf8 wraps a Utf8Error whose optional length picks the wording. A byte count, such as 2,
    // gives "invalid utf-8 sequence of 2 bytes". An empty length gives "incomplete utf-8 byte
    // sequence".
    expect_messages<FieldError>({
        {FieldError::HasNul{std::string("ab\0c", 4), 2}, R"("ab\0c" has a nul byte at offset 2)"},
        {FieldError::MissingTerminator{256}, "the field row has no nul terminator in its 256 bytes"},
        {FieldError::NotUtf8{Utf8Error{5, std::uint8_t{2}}},
         "the field row is not UTF-8: invalid utf-8 sequence of 2 bytes from index 5"},
        {FieldError::NotUtf8{Utf8Error{7, std::nullopt}},
         "the field row is not UTF-8: incomplete utf-8 byte sequence from index 7"},
        {FieldError::PaddingNotNul{12}, "the field row has a non-nul byte at offset 12, past its nul terminator"},
        {FieldError::RowSizeMismatch{255, 256}, "a field row of 255 bytes, where the field is 256 bytes wide"},
        {FieldError::TooLong{"x\ty", 300, 255}, R"("x\ty" is 300 bytes, past the 255 bytes the field holds)"},
    });
}

// The 255-, 31- and 511-byte limits come from the error's payload. The message repeats the whole
// text, here 300, 40 and 600 characters.
TEST(FieldErrorMessage, TooLongReportsTheLimitOfEachField) {
    const std::string label(300, 'a');
    const std::string icon(40, 'b');
    const std::string annotation(600, 'c');
    expect_messages<FieldError>({
        {FieldError::TooLong{label, 300, 255}, "\"" + label + "\" is 300 bytes, past the 255 bytes the field holds"},
        {FieldError::TooLong{icon, 40, 31}, "\"" + icon + "\" is 40 bytes, past the 31 bytes the field holds"},
        {FieldError::TooLong{annotation, 600, 511},
         "\"" + annotation + "\" is 600 bytes, past the 511 bytes the field holds"},
    });
}

// The cases go through the SdkError alternatives in alphabetical order. DatasetTooLarge prints its
// 128-bit declared size and its 64-bit file size in full decimal.
TEST(SdkErrorMessage, EachVariant) {
    using namespace sdk_error;
    // Io's first two fields do not appear in its message. Only the text is printed, whatever the
    // code and flag are.
    expect_messages<SdkError>({
        {DatasetTooLarge{"nav_points/lat", kTwoTo127, 4096},
         "dataset \"nav_points/lat\" declares 170141183460469231731687303715884105728 bytes of data, "
         "past what a 4096-byte file can hold"},
        {DatasetTooLarge{"tracked_sats/snr", kU128Max, kU64Max},
         "dataset \"tracked_sats/snr\" declares 340282366920938463463374607431768211455 bytes of data, "
         "past what a 18446744073709551615-byte file can hold"},
        {EmptyRecord{"event_markers", "variant_path", 3}, "event_markers/variant_path: record 3 is empty"},
        {EventMarkerWithoutTimestamp{0}, "event marker 0 has no timestamp"},
        {FixWithoutTimestamp{kU64Max}, "nav point 18446744073709551615 has neither a receiver nor a host timestamp"},
        {Hdf5{"H5Fopen failed"}, "HDF5 error: H5Fopen failed"},
        {IndexOutOfRange{"tracked_sats", "sat_report_idx", 4, 9, "sat_reports", 2},
         "tracked_sats/sat_report_idx: record 4 holds index 9, past the row count of sat_reports (2)"},
        {Io{2, false, "No such file or directory (os error 2)"},
         "I/O error: No such file or directory (os error 2)"},
        {Io{0, true, "out of memory"}, "I/O error: out of memory"},
        {ReportWithoutTimestamp{7}, "satellite report 7 has neither a receiver nor a host timestamp"},
        {RowCountMismatch{"lon", "nav_points", 10, 9},
         "dataset \"lon\" in group \"nav_points\": expected 10 rows but found 9"},
        {TimestampReserved{"nav_points", "gps_time_us", 1},
         "nav_points/gps_time_us: record 1 has the microsecond count reserved for an absent timestamp"},
        {TimestampUsOutOfRange{"markers", "time_us", 2, kI64Min},
         "markers/time_us: record 2 holds -9223372036854775808 microseconds, past the range a UTC timestamp covers"},
        {TimestampUsOutOfRange{"markers", "time_us", 0, 12345},
         "markers/time_us: record 0 holds 12345 microseconds, past the range a UTC timestamp covers"},
        {UnknownConstellationCode{255, "constellation"}, "unknown constellation code 255 in dataset \"constellation\""},
        {UnknownConstellationName{"gps"}, "unknown constellation name \"gps\""},
        {UnknownMarkerIconName{"Pin"}, "unknown marker icon name \"Pin\""},
        {UnreadableField{"markers", "label", FieldError::PaddingNotNul{4}},
         "markers/label: the field row has a non-nul byte at offset 4, past its nul terminator"},
        {UnsupportedVersion{"3"}, "unsupported Korvalin file version: \"3\""},
        {UnsupportedVersion{"<missing>"}, "unsupported Korvalin file version: \"<missing>\""},
        {UnwritableField{"markers", "label", FieldError::TooLong{"abc", 300, 255}},
         "markers/label: \"abc\" is 300 bytes, past the 255 bytes the field holds"},
    });
}

TEST(SdkErrorMessage, QuotedArgumentsAreEscaped) {
    using namespace sdk_error;
    expect_messages<SdkError>({
        {UnknownConstellationName{"gp\ts"}, R"(unknown constellation name "gp\ts")"},
        {UnknownMarkerIconName{" pin"}, R"(unknown marker icon name " pin")"},
        {UnknownMarkerIconName{"a\"b\\c"}, R"(unknown marker icon name "a\"b\\c")"},
        {UnknownMarkerIconName{"line\r\n"}, R"(unknown marker icon name "line\r\n")"},
        {UnknownMarkerIconName{"it's"}, R"(unknown marker icon name "it's")"},
        {UnknownConstellationName{"\x01"}, R"(unknown constellation name "\u{1}")"},
        {UnsupportedVersion{"2\""}, R"(unsupported Korvalin file version: "2\"")"},
        {RowCountMismatch{"a\"b", "g\tg", 1, 2}, R"(dataset "a\"b" in group "g\tg": expected 1 rows but found 2)"},
    });
}

// The Hdf5 text and the group and dataset path of EmptyRecord are printed raw, with quotes and
// tabs kept.
TEST(SdkErrorMessage, UnquotedArgumentsPrintVerbatim) {
    using namespace sdk_error;
    expect_messages<SdkError>({
        {Hdf5{"bad \"thing\"\tx"}, "HDF5 error: bad \"thing\"\tx"},
        {EmptyRecord{"g\"", "d\t", 0}, "g\"/d\t: record 0 is empty"},
    });
}

// NoNavFix joins its three counts as join_unplaced_counts does, so with a zero first count the
// satellite-report part is left out.
TEST(BuildErrorMessage, EachVariant) {
    using namespace build_error;
    expect_messages<BuildError>({
        {AnnotationsOutOfRange{3}, "3 annotation(s) fall outside the nav fix time range"},
        {DuplicateChannel{"speed"}, "two channels share the name \"speed\"; channel names must be unique"},
        {EventMarkersOutOfRange{1}, "1 event marker(s) fall outside the nav fix time range"},
        {GhostTimeOutOfRange{-5}, "a ghost nav fix at -5 microseconds is past the range a UTC timestamp covers"},
        {GhostTimeOutOfRange{kI64Min},
         "a ghost nav fix at -9223372036854775808 microseconds is past the range a UTC timestamp covers"},
        {NoNavFix{2, 1, 3},
         "2 satellite report(s), 1 annotation(s) and 3 event marker(s) have no nav fix to take a position from: "
         "at least one nav fix is required"},
        {NoNavFix{0, 4, 5},
         "4 annotation(s) and 5 event marker(s) have no nav fix to take a position from: "
         "at least one nav fix is required"},
    });
}

// Zero counts are dropped and the others joined: one stands alone, two take " and ", and three
// take a comma and then " and ". All zeros give the empty string. For example, (2, 0, 3) gives "2
// satellite report(s) and 3 event marker(s)".
TEST(JoinUnplacedCounts, EveryCombinationOfZeroAndNonZero) {
    struct Case {
        std::uint64_t reports, annotations, markers;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 0, ""},
        {2, 0, 0, "2 satellite report(s)"},
        {0, 1, 0, "1 annotation(s)"},
        {0, 0, 3, "3 event marker(s)"},
        {2, 1, 0, "2 satellite report(s) and 1 annotation(s)"},
        {2, 0, 3, "2 satellite report(s) and 3 event marker(s)"},
        {0, 1, 3, "1 annotation(s) and 3 event marker(s)"},
        {2, 1, 3, "2 satellite report(s), 1 annotation(s) and 3 event marker(s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(join_unplaced_counts(c.reports, c.annotations, c.markers), c.text);
    }
    // The largest uint64 count is printed in full.
    EXPECT_EQ(join_unplaced_counts(kU64Max, 0, 0), "18446744073709551615 satellite report(s)");
}

// The kind picks the reason. The third field, a byte length, appears only in the TooLong text,
// here 256 against the stated 255, so the other kinds pass 0.
TEST(EventMarkerPathErrorMessage, EachKind) {
    using K = EventMarkerPathError::Kind;
    expect_messages<EventMarkerPathError>({
        {{K::Empty, "", 0}, R"(invalid event marker variant path "": path is empty)"},
        {{K::EmptySegment, "a//b", 0}, R"(invalid event marker variant path "a//b": contains '//')"},
        {{K::InvalidCharacters, "a b", 0},
         R"(invalid event marker variant path "a b": contains characters outside ASCII alphanumeric, hyphen, underscore, and slash)"},
        {{K::LeadingSlash, "/a\"b", 0}, R"(invalid event marker variant path "/a\"b": starts with '/')"},
        {{K::TooLong, "abc", 256}, R"(invalid event marker variant path "abc": 256 bytes, past the 255 bytes the field holds)"},
        {{K::TrailingSlash, "a/", 0}, R"(invalid event marker variant path "a/": ends with '/')"},
    });
}

// Channel names and component labels are quoted with escapes, as the tab in "X\t" and the quote in
// the invalid name show.
TEST(ChannelErrorMessage, EachVariantQuotesNameAndLabel) {
    using namespace channel_error;
    expect_messages<ChannelError>({
        {DescriptionNul{"imu", 4}, "channel \"imu\": the description has a nul byte at offset 4"},
        {DuplicateComponent{"imu", "x"}, "channel \"imu\": duplicate component label \"x\""},
        {EmptyComponents{"imu"}, "channel \"imu\": a vector channel needs at least one component"},
        {InvalidComponentLabel{"imu", "X\t"},
         R"(channel "imu": invalid component label "X\t": must be a lowercase identifier)"},
        {InvalidName{"Bad\"Name"},
         R"(invalid channel name "Bad\"Name": must be a lowercase identifier (a lowercase letter or underscore, then lowercase letters, digits, or underscores))"},
        {InvalidPeriod{"heading"}, "channel \"heading\": wrap period must be finite and positive"},
        {MismatchedValueCount{"imu", 6, 5}, "channel \"imu\": expected 6 values but got 5"},
        {PeriodWithoutAngularUnit{"heading"}, "channel \"heading\": wrap period requires a recognized angular unit"},
        {UnwritableLegacyUnit{"temp", "deg C"}, "channel \"temp\": legacy unit metadata \"deg C\" is not valid writer input"},
    });
}

// Each MetaField pairs its label with the offset of the nul byte. The label is lower case, and
// "travel mode" has a space.
TEST(MetaErrorMessage, EachFieldLabel) {
    expect_messages<MetaError>({
        {{MetaField::Device, 0}, "the device value has a nul byte at offset 0"},
        {{MetaField::Identity, 1}, "the identity value has a nul byte at offset 1"},
        {{MetaField::Notes, 2}, "the notes value has a nul byte at offset 2"},
        {{MetaField::Title, 3}, "the title value has a nul byte at offset 3"},
        {{MetaField::TravelMode, 4}, "the travel mode value has a nul byte at offset 4"},
    });
    EXPECT_EQ(meta_field_label(MetaField::TravelMode), "travel mode");
    EXPECT_EQ(meta_field_label(MetaField::Device), "device");
}

// A Path error prints exactly as the bare path error does. An Annotation error puts "invalid event
// marker annotation: " before the FieldError text.
TEST(EventMarkerErrorMessage, PathUnchangedAnnotationPrefixed) {
    using K = EventMarkerPathError::Kind;
    expect_messages<EventMarkerError>({
        {event_marker_error::Path{{K::LeadingSlash, "/x", 0}},
         R"(invalid event marker variant path "/x": starts with '/')"},
        {event_marker_error::Annotation{FieldError::HasNul{std::string("ab\0", 3), 2}},
         R"(invalid event marker annotation: "ab\0" has a nul byte at offset 2)"},
        {event_marker_error::Annotation{FieldError::TooLong{"z", 512, 511}},
         R"(invalid event marker annotation: "z" is 512 bytes, past the 511 bytes the field holds)"},
    });
}

// Color quotes its text with escapes and names the #RRGGBB form. IconName puts a prefix before the
// FieldError text. Path prints as the bare path error does.
TEST(EventMarkerStyleErrorMessage, EachVariant) {
    using K = EventMarkerPathError::Kind;
    expect_messages<EventMarkerStyleError>({
        {event_marker_style_error::Color{"#12345"}, R"(invalid event marker color "#12345": expected the #RRGGBB form)"},
        {event_marker_style_error::Color{"red\t"}, R"(invalid event marker color "red\t": expected the #RRGGBB form)"},
        {event_marker_style_error::IconName{FieldError::TooLong{"i", 40, 31}},
         R"(invalid event marker icon name: "i" is 40 bytes, past the 31 bytes the field holds)"},
        {event_marker_style_error::Path{{K::TrailingSlash, "a/b/", 0}},
         R"(invalid event marker variant path "a/b/": ends with '/')"},
    });
}

// is<T> and get_if<T> test and reach one alternative, and get_if gives null for any other. index()
// follows the alphabetical order: DatasetTooLarge is 0, Io is 6 and UnwritableField is 16.
TEST(ErrorVariant, VariantsAreOrderedByNameAndCompareByPayload) {
    const SdkError a = sdk_error::UnknownMarkerIconName{"x"};
    EXPECT_TRUE(a.is<sdk_error::UnknownMarkerIconName>());
    EXPECT_FALSE(a.is<sdk_error::UnknownConstellationName>());
    ASSERT_NE(a.get_if<sdk_error::UnknownMarkerIconName>(), nullptr);
    EXPECT_EQ(a.get_if<sdk_error::UnknownMarkerIconName>()->name, "x");
    EXPECT_EQ(a.get_if<sdk_error::Io>(), nullptr);
    EXPECT_EQ(SdkError(sdk_error::DatasetTooLarge{}).index(), 0u);
    EXPECT_EQ(SdkError(sdk_error::Io{}).index(), 6u);
    EXPECT_EQ(SdkError(sdk_error::UnwritableField{"g", "d", FieldError::MissingTerminator{1}}).index(), 16u);
    // Two errors are equal only when they hold the same alternative with equal payloads.
    EXPECT_EQ(a, SdkError(sdk_error::UnknownMarkerIconName{"x"}));
    EXPECT_NE(a, SdkError(sdk_error::UnknownMarkerIconName{"y"}));
    // The same text "x" under a different alternative is still unequal.
    EXPECT_NE(a, SdkError(sdk_error::UnknownConstellationName{"x"}));
}

}  // namespace
}  // namespace korvalin
