/*
 * Checks the SDK's build provenance: the compiled-in version, commit hash and commit time must
 * each have a fixed form, and stamping a Meta must copy them into its three sdk_ fields and leave
 * its user fields alone. stamp_provenance stamps the build's own constants, while
 * provenance::stamp_with takes them as arguments so the tests can feed it commit times that do not
 * parse. A commit time that does not parse clears sdk_commit_time. When the log capture admits
 * warnings, it also leaves exactly one warning, which quotes the input and carries the parser's
 * own error.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvalin/log.hpp"
#include "korvalin/provenance.hpp"
#include "korvalin/text.hpp"
#include "korvalin/time.hpp"
#include "log_capture.hpp"
#include "provenance/stamp.hpp"

namespace korvalin {
namespace {

// Accepts only 0-9 and a-f, so uppercase hex fails; an empty view has no character to reject and
// passes, which is why the commit test also checks the length of 40.
bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(Provenance, TheBuildConstantsHaveTheirForms) {
    const std::string_view version = sdk_version_text();
    ASSERT_FALSE(version.empty());
    EXPECT_NE(version.front(), '.');
    EXPECT_NE(version.back(), '.');
    // Only digits and dots pass, with a dot at neither end: "0.1.0" passes, while ".1" and "1." do
    // not.
    for (char c : version) EXPECT_TRUE((c >= '0' && c <= '9') || c == '.') << version;

    EXPECT_EQ(sdk_git_commit_text().size(), 40u);
    EXPECT_TRUE(is_lower_hex(sdk_git_commit_text())) << sdk_git_commit_text();

    const std::string_view time = sdk_commit_time_text();
    // Twenty characters is the length of a time such as "2024-05-01T10:15:00Z", with no fraction
    // of a second and a Z offset; the zero nanoseconds and the exact round trip through
    // format_rfc3339 hold the text to that one form.
    ASSERT_EQ(time.size(), 20u);
    auto parsed = parse_rfc3339(time);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->nanoseconds(), 0u);
    EXPECT_EQ(format_rfc3339(*parsed), time);
}

TEST(Provenance, StampingSetsTheThreeFieldsAndLeavesTheUserFields) {
    // The capture is still empty at the end, so stamping the build's own constants logs nothing.
    testing::LogCapture capture;
    Meta meta;
    meta.title = "title";
    meta.device = "device";
    meta.notes = "notes";
    meta.identity = "identity";
    meta.travel_mode = TravelMode(TravelMode::Kind::Boat);
    meta.sdk_version = "0.1.0";
    meta.sdk_git_commit = std::string(40, 'f');
    meta.sdk_commit_time = from_unix_us(0).value();
    stamp_provenance(meta);
    EXPECT_EQ(meta.title, "title");
    EXPECT_EQ(meta.device, "device");
    EXPECT_EQ(meta.notes, "notes");
    EXPECT_EQ(meta.identity, "identity");
    EXPECT_EQ(meta.travel_mode, TravelMode(TravelMode::Kind::Boat));
    EXPECT_EQ(meta.sdk_version, std::string(sdk_version_text()));
    EXPECT_EQ(meta.sdk_git_commit, std::string(sdk_git_commit_text()));
    EXPECT_EQ(meta.sdk_commit_time, parse_rfc3339(sdk_commit_time_text()).value());
    EXPECT_TRUE(capture.records().empty());
}

TEST(Provenance, GivenConstantsAreTakenVerbatim) {
    Meta meta;
    provenance::stamp_with(meta, "1.2.3", "0123456789abcdef0123456789abcdef01234567", "2024-05-01T10:15:00Z");
    EXPECT_EQ(meta.sdk_version, "1.2.3");
    EXPECT_EQ(meta.sdk_git_commit, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(meta.sdk_commit_time, UtcDateTime::from_civil({2024, 5, 1}, 10, 15, 0, 0));
    // stamp_with sets only the three sdk_ fields, so a default Meta keeps its title empty.
    EXPECT_EQ(meta.title, std::nullopt);
}

TEST(Provenance, TheFallbackCommitTimeParses) {
    Meta meta;
    provenance::stamp_with(meta, "0.7.0", std::string(40, '0'), "1970-01-01T00:00:00Z");
    EXPECT_EQ(meta.sdk_commit_time, from_unix_us(0).value());
}

TEST(Provenance, AnUnparsableCommitTimeLeavesNoTimeAndWarns) {
    // The cases are a month of 13, text with a quote and a newline, and an empty string; each must
    // be refused by the parser and logged the same way.
    for (const std::string text : {"2024-13-01T00:00:00Z", "not a \"time\"\n", ""}) {
        testing::LogCapture capture;
        Meta meta;
        // The preset time shows that a failing stamp clears the field instead of keeping the
        // earlier value.
        meta.sdk_commit_time = from_unix_us(0).value();
        provenance::stamp_with(meta, "1.2.3", std::string(40, 'a'), text);
        EXPECT_EQ(meta.sdk_commit_time, std::nullopt);
        EXPECT_EQ(meta.sdk_version, "1.2.3");
        // The expected message embeds parse_rfc3339's own error, so this test follows the parser's
        // wording instead of fixing it.
        const auto description = parse_rfc3339(text);
        ASSERT_FALSE(description.has_value());
        ASSERT_EQ(capture.records().size(), 1u);
        const auto& r = capture.records()[0];
        EXPECT_EQ(r.message, "the commit time build wrote is " + korvalin::quoted(text) + ", which is not RFC 3339: " +
                                 description.error());
        EXPECT_EQ(r.target, "korvalin_sdk::provenance");
        EXPECT_EQ(r.level, LogLevel::Warning);
        EXPECT_EQ(r.file, "sdk/src/provenance/provenance.cpp");
        EXPECT_TRUE(r.line.has_value());
    }
}

TEST(Provenance, TheQuotedCommitTimeEscapes) {
    testing::LogCapture capture;
    Meta meta;
    // The input holds a quote, a backslash and a newline, and the message must show each one
    // escaped with a backslash inside double quotes.
    provenance::stamp_with(meta, "1", std::string(40, 'a'), "a\"b\\c\n");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message.rfind("the commit time build wrote is \"a\\\"b\\\\c\\n\", which is not "
                                                 "RFC 3339: ",
                                                 0),
              0u)
        << capture.records()[0].message;
}

TEST(Provenance, NoWarningWhenNotAdmittedButTheTimeIsStillDropped) {
    // A capture that admits only Error records no warning, yet the time is still dropped, so
    // clearing the field does not depend on logging.
    testing::LogCapture capture(LogLevel::Error);
    Meta meta;
    meta.sdk_commit_time = from_unix_us(0).value();
    provenance::stamp_with(meta, "1", std::string(40, 'a'), "yesterday");
    EXPECT_EQ(meta.sdk_commit_time, std::nullopt);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace korvalin
