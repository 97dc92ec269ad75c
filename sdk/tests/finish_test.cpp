#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "builder/pipeline.hpp"
#include "support.hpp"
#include "korvalin/log.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/provenance.hpp"
#include "log_capture.hpp"

namespace korvalin {
namespace {

using namespace korvalin::testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Channel channel(std::string name) {
    Channel c;
    c.name = std::move(name);
    return c;
}

EventMarkerStyle style(std::string path, std::string color) {
    EventMarkerStyle s;
    s.variant_path = std::move(path);
    s.color = style_color_from_text(std::move(color));
    return s;
}

std::vector<std::int64_t> primary_us(const NavFile& file) {
    std::vector<std::int64_t> out;
    for (const auto& p : file.points) out.push_back(to_unix_us(p.fix.timestamps.primary_time()));
    return out;
}

std::string finish_error(NavFileBuilder b) {
    auto result = std::move(b).finish();
    if (result) return "<no error>";
    return result.error().message();
}

void expect_only_provenance(const Meta& meta) {
    EXPECT_EQ(meta.title, std::nullopt);
    EXPECT_EQ(meta.device, std::nullopt);
    EXPECT_EQ(meta.notes, std::nullopt);
    EXPECT_EQ(meta.identity, std::nullopt);
    EXPECT_EQ(meta.travel_mode, std::nullopt);
    EXPECT_EQ(meta.sdk_version, std::string(sdk_version_text()));
    EXPECT_EQ(meta.sdk_git_commit, std::string(sdk_git_commit_text()));
    ASSERT_TRUE(meta.sdk_commit_time.has_value());
    EXPECT_EQ(format_rfc3339(*meta.sdk_commit_time), sdk_commit_time_text());
}

// ---- the empty record and the nav fix check ---------------------------------

TEST(Finish, EmptyRecordGivesAnEmptyFileWithProvenanceOnly) {
    testing::LogCapture capture;
    auto file = NavFileBuilder{}.finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_TRUE(file->points.empty());
    EXPECT_TRUE(file->markers.empty());
    EXPECT_TRUE(file->event_markers.empty());
    EXPECT_TRUE(file->event_marker_styles.empty());
    EXPECT_TRUE(file->channels.empty());
    expect_only_provenance(file->meta);
    EXPECT_TRUE(capture.records().empty());
}

TEST(Finish, ChannelsAndStylesNeedNoNavFix) {
    NavFileBuilder b;
    b.channels.push_back(channel("speed"));
    b.add_event_marker_style(style("alarm/high", "#FF0000"));
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->channels.size(), 1u);
    EXPECT_EQ(file->event_marker_styles.size(), 1u);
}

struct NoNavFixCase {
    const char* name;
    std::size_t reports, annotations, event_markers;
    const char* message;
};

void PrintTo(const NoNavFixCase& c, std::ostream* os) { *os << c.name; }

class NoNavFix : public ::testing::TestWithParam<NoNavFixCase> {};

TEST_P(NoNavFix, MessageListsTheNonZeroCounts) {
    const auto& c = GetParam();
    NavFileBuilder b;
    b.channels.push_back(channel("speed"));
    b.add_event_marker_style(style("alarm/high", "#FF0000"));
    for (std::size_t i = 0; i < c.reports; ++i) b.satellite_reports.push_back(gps_report(kSecond));
    for (std::size_t i = 0; i < c.annotations; ++i) b.annotations.push_back(annotation(at_s(1)));
    for (std::size_t i = 0; i < c.event_markers; ++i) b.event_markers.push_back(event_marker("a", at_s(1)));
    auto result = std::move(b).finish();
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<build_error::NoNavFix>());
    EXPECT_EQ(*result.error().get_if<build_error::NoNavFix>(),
              (build_error::NoNavFix{c.reports, c.annotations, c.event_markers}));
    EXPECT_EQ(result.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Finish, NoNavFix,
    ::testing::Values(
        NoNavFixCase{"OneAnnotation", 0, 1, 0,
                     "1 annotation(s) have no nav fix to take a position from: at least one nav fix is required"},
        NoNavFixCase{"TwoReports", 2, 0, 0,
                     "2 satellite report(s) have no nav fix to take a position from: at least one nav fix is "
                     "required"},
        NoNavFixCase{"ReportsAndEventMarkers", 3, 0, 1,
                     "3 satellite report(s) and 1 event marker(s) have no nav fix to take a position from: at least "
                     "one nav fix is required"},
        NoNavFixCase{"AnnotationsAndEventMarkers", 0, 2, 5,
                     "2 annotation(s) and 5 event marker(s) have no nav fix to take a position from: at least one "
                     "nav fix is required"},
        NoNavFixCase{"AllThree", 2, 1, 3,
                     "2 satellite report(s), 1 annotation(s) and 3 event marker(s) have no nav fix to take a position "
                     "from: at least one nav fix is required"}),
    testing::CaseName{});

TEST(Finish, SatelliteFindingsAreLoggedBeforeAFailure) {
    testing::LogCapture capture;
    NavFileBuilder b;
    SatelliteReport r = gps_report(kSecond);
    r.tracked = {sat(Constellation::Gps, 0), sat(Constellation::Gps, 0)};
    b.satellite_reports.push_back(r);
    b.satellite_reports.push_back(gps_report(2 * kSecond));
    b.annotations.push_back(annotation(at_s(1)));
    b.event_markers.assign(3, event_marker("a", at_s(1)));
    EXPECT_EQ(finish_error(std::move(b)),
              "2 satellite report(s), 1 annotation(s) and 3 event marker(s) have no nav fix to take a position from: "
              "at least one nav fix is required");
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "2 satellite(s) with PRN 0 - PRN 0 is reserved and undefined in NMEA",
                  "1 satellite report(s) with duplicate (constellation, PRN) pairs - each satellite should appear at "
                  "most once per report"}));
}

// ---- consumption -------------------------------------------------------------

TEST(Finish, TheRecordIsConsumedOnSuccessAndOnFailure) {
    for (bool fail : {false, true}) {
        NavFileBuilder b;
        if (!fail) b.fixes.push_back(gps_fix(0, 0, kSecond));
        b.satellite_reports.push_back(gps_report(kSecond));
        b.annotations.push_back(annotation(at_s(1), "label"));
        b.event_markers.push_back(event_marker("a/b", at_s(1)));
        b.channels.push_back(channel("speed"));
        b.meta = Meta{};
        b.meta->title = "title";
        b.add_event_marker_style(style("a/b", "#00FF00"));
        b.lenient_errors = true;
        auto result = std::move(b).finish();
        EXPECT_EQ(result.has_value(), !fail);
        EXPECT_TRUE(b.fixes.empty());
        EXPECT_TRUE(b.satellite_reports.empty());
        EXPECT_TRUE(b.annotations.empty());
        EXPECT_TRUE(b.event_markers.empty());
        EXPECT_TRUE(b.channels.empty());
        EXPECT_FALSE(b.meta.has_value());
        EXPECT_TRUE(b.event_marker_styles.empty());
        if (result) {
            ASSERT_EQ(result->points.size(), 1u);
            ASSERT_TRUE(result->points[0].satellites.has_value());
            ASSERT_EQ(result->markers.size(), 1u);
            EXPECT_EQ(result->markers[0].annotation.label, "label");
            EXPECT_EQ(result->meta.title, "title");
        }
    }
}

// ---- orders ------------------------------------------------------------------

TEST(Finish, FixesAreSortedByPrimaryTimeStably) {
    NavFileBuilder b;
    b.fixes = {gps_fix(3, 0, 30 * kSecond), sys_fix(1, 0, 10 * kSecond), gps_fix(2, 0, 20 * kSecond),
               both_fix(4, 0, 20 * kSecond, 99 * kSecond), gps_fix(5, 0, 20 * kSecond)};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    std::vector<double> lats;
    for (const auto& p : file->points) lats.push_back(p.fix.lat);
    EXPECT_EQ(lats, (std::vector<double>{1, 2, 4, 5, 3}));
    EXPECT_EQ(primary_us(*file), (std::vector<std::int64_t>{10 * kSecond, 20 * kSecond, 20 * kSecond, 20 * kSecond,
                                                            30 * kSecond}));
}

TEST(Finish, AnnotationsAreSortedByTimeStably) {
    NavFileBuilder b;
    b.fixes = {gps_fix(0, 0, 0), gps_fix(0, 0, 100 * kSecond)};
    b.annotations = {annotation(at_s(30), "c"), annotation(at_s(10), "a1"), annotation(at_s(20), "b"),
                     annotation(at_s(10), "a2")};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    std::vector<std::string> labels;
    for (const auto& m : file->markers) labels.push_back(m.annotation.label.value_or("-"));
    EXPECT_EQ(labels, (std::vector<std::string>{"a1", "a2", "b", "c"}));
}

TEST(Finish, EventMarkersKeepTheOrderAdded) {
    NavFileBuilder b;
    b.fixes = {gps_fix(0, 0, 0), gps_fix(0, 0, 100 * kSecond)};
    b.event_markers = {event_marker("x", at_s(30), "thirty"), event_marker("y", at_s(10)),
                       event_marker("z", at_s(20), "twenty")};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->event_markers.size(), 3u);
    EXPECT_EQ(file->event_markers[0].variant_path, "x");
    EXPECT_EQ(file->event_markers[0].annotation, "thirty");
    EXPECT_EQ(file->event_markers[0].sys_time, at_s(30));
    EXPECT_EQ(file->event_markers[1].variant_path, "y");
    EXPECT_EQ(file->event_markers[1].annotation, std::nullopt);
    EXPECT_EQ(file->event_markers[2].variant_path, "z");
    EXPECT_EQ(file->event_markers[2].sys_time, at_s(20));
}

TEST(Finish, ChannelsAreSortedByNameBytes) {
    NavFileBuilder b;
    for (const char* n : {"b", "a", "ab", "B", "_x"}) b.channels.push_back(channel(n));
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    std::vector<std::string> names;
    for (const auto& c : file->channels) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "_x", "a", "ab", "b"}));
}

TEST(Finish, DuplicateChannelNamesFailWithTheQuotedName) {
    NavFileBuilder b;
    for (const char* n : {"speed", "accel", "speed"}) b.channels.push_back(channel(n));
    auto result = std::move(b).finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), BuildError(build_error::DuplicateChannel{"speed"}));
    EXPECT_EQ(result.error().message(), "two channels share the name \"speed\"; channel names must be unique");
}

TEST(Finish, StylesOnePerPathLastWinsInPathOrder) {
    NavFileBuilder b;
    b.add_event_marker_style(style("b", "#000001"));
    b.add_event_marker_style(style("alarm/high", "#000002"));
    b.add_event_marker_style(style("a", "#000003"));
    b.add_event_marker_style(style("alarm/high", "#000004"));
    b.add_event_marker_style(style("alarm", "#000005"));
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    std::vector<std::string> got;
    for (const auto& s : file->event_marker_styles) got.push_back(s.variant_path + " " + s.color.text);
    EXPECT_EQ(got, (std::vector<std::string>{"a #000003", "alarm #000005", "alarm/high #000004", "b #000001"}));
}

// ---- metadata ----------------------------------------------------------------

TEST(Finish, ProvenanceReplacesWhatTheMetaCarriedAndKeepsTheUserFields) {
    NavFileBuilder b;
    Meta m;
    m.title = "t";
    m.device = "d";
    m.notes = "n";
    m.identity = "i";
    m.travel_mode = TravelMode::from_text("hovercraft");
    m.sdk_version = "0.0.1";
    m.sdk_git_commit = std::string(40, 'a');
    m.sdk_commit_time = at_s(5);
    b.meta = m;
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->meta.title, "t");
    EXPECT_EQ(file->meta.device, "d");
    EXPECT_EQ(file->meta.notes, "n");
    EXPECT_EQ(file->meta.identity, "i");
    EXPECT_EQ(file->meta.travel_mode, TravelMode::from_text("hovercraft"));
    EXPECT_EQ(file->meta.sdk_version, std::string(sdk_version_text()));
    EXPECT_EQ(file->meta.sdk_git_commit, std::string(sdk_git_commit_text()));
    ASSERT_TRUE(file->meta.sdk_commit_time.has_value());
    EXPECT_EQ(format_rfc3339(*file->meta.sdk_commit_time), sdk_commit_time_text());
}

// ---- the whole pipeline ------------------------------------------------------

TEST(Finish, ReportsPairGhostsFillInAndEverythingIsPlaced) {
    testing::LogCapture capture;
    NavFileBuilder b;
    // Added out of order.
    b.fixes = {gps_fix(0, 1, 12 * kSecond), gps_fix(0, 0, 10 * kSecond)};
    b.satellite_reports = {gps_report(11 * kSecond, 2), gps_report(10'100 * kMs, 1), gps_report(13 * kSecond, 3)};
    b.annotations = {annotation(at_s(11), "mid")};
    b.event_markers = {event_marker("late", at_us(12'500 * kMs)), event_marker("early", at_s(10))};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();

    ASSERT_EQ(file->points.size(), 4u);
    EXPECT_EQ(primary_us(*file), (std::vector<std::int64_t>{10 * kSecond, 11 * kSecond, 12 * kSecond, 13 * kSecond}));
    // The fix at 10 s has the 10.1 s report; the 11 s and 13 s reports
    // became ghosts: one in the gap, one after the last fix.
    ASSERT_TRUE(file->points[0].satellites.has_value());
    EXPECT_EQ(tag_of(*file->points[0].satellites), 1u);
    EXPECT_EQ(file->points[1].fix.timestamps, Timestamps::gps_only(at_s(11)));
    EXPECT_EQ(tag_of(*file->points[1].satellites), 2u);
    EXPECT_DOUBLE_EQ(file->points[1].fix.lon, 0.5);
    EXPECT_DOUBLE_EQ(*file->points[1].fix.heading(), 90.0);
    EXPECT_FALSE(file->points[2].satellites.has_value());
    EXPECT_EQ(tag_of(*file->points[3].satellites), 3u);
    EXPECT_FALSE(file->points[3].fix.heading().has_value());

    ASSERT_EQ(file->markers.size(), 1u);
    EXPECT_DOUBLE_EQ(file->markers[0].lon, 0.5);
    // The late event marker lies between the last fix and the after ghost,
    // which event markers see: no clamp, no failure.
    ASSERT_EQ(file->event_markers.size(), 2u);
    EXPECT_EQ(file->event_markers[0].variant_path, "late");
    EXPECT_DOUBLE_EQ(file->event_markers[0].lon, 1.0);
    EXPECT_EQ(file->event_markers[1].variant_path, "early");
    EXPECT_EQ(file->event_markers[1].lon, 0.0);

    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{
                  "2 ghost nav fix(es) created for satellite reports outside the 500ms association window"});
}

TEST(Finish, EventMarkersSeeGhostsAndAnnotationsDoNot) {
    testing::LogCapture capture;
    NavFileBuilder b;
    b.lenient_errors = true;
    // A report 2 s after the last fix becomes an after ghost 1 m east.
    b.fixes = {gps_fix(0, 0, 10 * kSecond, 90.0)};
    b.satellite_reports = {gps_report(12 * kSecond)};
    b.annotations = {annotation(at_s(11))};
    b.event_markers = {event_marker("a", at_s(11))};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->points.size(), 2u);
    EXPECT_EQ(file->markers[0].lon, 0.0);
    EXPECT_NEAR(file->event_markers[0].lon, file->points[1].fix.lon / 2, 1e-12);
    EXPECT_GT(file->event_markers[0].lon, 0.0);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "1 ghost nav fix(es) created for satellite reports outside the 500ms association window",
                  "Annotation at 1970-01-01 00:00:11 UTC is after the last nav fix: clamped to the last position"}));
}

TEST(Finish, AFixComesBeforeAGhostAtTheSamePrimaryTime) {
    NavFileBuilder b;
    // Two reports at the fix's time: the first keeps the fix, the second
    // becomes a ghost at that same time.
    b.fixes = {gps_fix(1, 2, 10 * kSecond)};
    b.satellite_reports = {gps_report(10 * kSecond, 1), gps_report(10 * kSecond, 2)};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->points.size(), 2u);
    EXPECT_EQ(primary_us(*file), (std::vector<std::int64_t>{10 * kSecond, 10 * kSecond}));
    EXPECT_EQ(file->points[0].fix.timestamps, Timestamps::gps_only(at_s(10)));
    EXPECT_EQ(tag_of(*file->points[0].satellites), 1u);
    EXPECT_EQ(tag_of(*file->points[1].satellites), 2u);
    EXPECT_EQ(file->points[1].fix.lat, 1.0);
    EXPECT_EQ(file->points[1].fix.lon, 2.0);
}

TEST(Finish, GhostsOutOfTimeOrderAreMergedByPrimaryTime) {
    NavFileBuilder b;
    b.satellite_window = Duration{0, 0};
    // Fixes with both clocks, host 8 s and 18 s for receiver 10 s and 20 s.
    // The host-only report (host 9 s) becomes a gap ghost at 11 s, after
    // the 10.5 s ghost; a report before the track sits at the first fix.
    b.fixes = {both_fix(0, 0, 10 * kSecond, 8 * kSecond), both_fix(0, 10, 20 * kSecond, 18 * kSecond)};
    b.satellite_reports = {gps_report(1 * kSecond, 1), sys_report(9 * kSecond, 2), gps_report(10'500 * kMs, 3),
                           gps_report(25 * kSecond, 4)};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(primary_us(*file),
              (std::vector<std::int64_t>{1 * kSecond, 10 * kSecond, 10'500 * kMs, 11 * kSecond, 20 * kSecond,
                                         25 * kSecond}));
    std::vector<std::uint32_t> tags;
    for (const auto& p : file->points) tags.push_back(p.satellites ? tag_of(*p.satellites) : 0);
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{1, 0, 3, 2, 0, 4}));
}

TEST(Finish, NaNDataNeverFails) {
    testing::LogCapture capture;
    NavFileBuilder b;
    b.fixes = {fix(kNaN, kNaN, Timestamps::gps_only(at_s(10)), kNaN), fix(kNaN, 5, Timestamps::gps_only(at_s(20)))};
    SatelliteReport r = gps_report(30 * kSecond);
    r.tracked = {sat(Constellation::Gps, 3, std::nullopt, std::nullopt, std::numeric_limits<float>::quiet_NaN())};
    b.satellite_reports = {gps_report(15 * kSecond), r};
    b.annotations = {annotation(at_s(15))};
    b.event_markers = {event_marker("a", at_s(25))};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->points.size(), 4u);
    EXPECT_TRUE(std::isnan(file->points[1].fix.lat));  // the gap ghost
    EXPECT_TRUE(std::isnan(*file->points[1].fix.heading()));
    EXPECT_TRUE(std::isnan(file->points[3].fix.lat));  // the after ghost
    ASSERT_EQ(file->markers.size(), 1u);
    EXPECT_TRUE(std::isnan(file->markers[0].lat));
    ASSERT_EQ(file->event_markers.size(), 1u);
    EXPECT_TRUE(std::isnan(file->event_markers[0].lat));
}

// ---- windows -----------------------------------------------------------------

struct WindowCase {
    const char* name;
    Duration window;
    const char* debug_message;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class GhostDebugRecord : public ::testing::TestWithParam<WindowCase> {};

TEST_P(GhostDebugRecord, PrintsTheWindowInWholeMilliseconds) {
    testing::LogCapture capture;
    NavFileBuilder b;
    b.satellite_window = GetParam().window;
    b.fixes = {gps_fix(0, 0, 10 * kSecond)};
    // Before the first fix and far outside any window but the largest.
    b.satellite_reports = {gps_report(-100'000'000 * kSecond), gps_report(-99'000'000 * kSecond)};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(capture.records().size(), 1u);
    const auto& rec = capture.records()[0];
    EXPECT_EQ(rec.message, GetParam().debug_message);
    EXPECT_EQ(rec.level, LogLevel::Debug);
    EXPECT_EQ(rec.target, "korvalin_sdk::builder");
    EXPECT_EQ(rec.file, "sdk/src/builder/ghosts.cpp");
    EXPECT_TRUE(rec.line.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Finish, GhostDebugRecord,
    ::testing::Values(
        WindowCase{"Default", kDefaultSatelliteWindow,
                   "2 ghost nav fix(es) created for satellite reports outside the 500ms association window"},
        WindowCase{"OneAndAHalfMilliseconds", Duration{0, 1'500'000},
                   "2 ghost nav fix(es) created for satellite reports outside the 1ms association window"},
        WindowCase{"Zero", Duration{0, 0},
                   "2 ghost nav fix(es) created for satellite reports outside the 0ms association window"},
        WindowCase{"SubMillisecond", Duration{0, 999'999},
                   "2 ghost nav fix(es) created for satellite reports outside the 0ms association window"},
        WindowCase{"SecondsAndNanoseconds", Duration{3, 250'999'999},
                   "2 ghost nav fix(es) created for satellite reports outside the 3250ms association window"}),
    testing::CaseName{});

TEST(Finish, TheLargestWindowIsCappedAndStillPrintsInFull) {
    testing::LogCapture capture;
    NavFileBuilder b;
    b.satellite_window = Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
    // A report 262,142 years from the fix is within the capped window; one
    // at the other end of the range is further than any 64-bit count and
    // becomes a ghost.
    b.fixes = {gps_fix(0, 0, kMaxUs)};
    b.satellite_reports = {gps_report(kMinUs, 1), gps_report(0, 2)};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->points.size(), 2u);
    EXPECT_EQ(file->points[0].fix.timestamps, Timestamps::gps_only(at_us(kMinUs)));
    EXPECT_EQ(tag_of(*file->points[0].satellites), 1u);
    EXPECT_EQ(file->points[1].fix.timestamps, Timestamps::gps_only(at_us(kMaxUs)));
    EXPECT_EQ(tag_of(*file->points[1].satellites), 2u);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"1 ghost nav fix(es) created for satellite reports outside the "
                                       "18446744073709551615999ms association window"});
}

TEST(Finish, NoLeftOverReportMeansNoGhostAndNoDebugRecord) {
    testing::LogCapture capture;
    NavFileBuilder b;
    b.fixes = {gps_fix(0, 0, 10 * kSecond)};
    b.satellite_reports = {gps_report(10 * kSecond)};
    ASSERT_TRUE(std::move(b).finish().has_value());
    EXPECT_TRUE(capture.records().empty());
}

// ---- failures and their order ------------------------------------------------

TEST(Finish, AGhostPastTheRangeFails) {
    NavFileBuilder b;
    // The fix's clocks differ by nearly the whole range: a host-only report
    // at host 2 s moves to receiver 1 s past the last instant.
    b.fixes = {both_fix(0, 0, kMaxUs - kSecond, 0)};
    b.satellite_reports = {sys_report(2 * kSecond)};
    auto result = std::move(b).finish();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), BuildError(build_error::GhostTimeOutOfRange{kMaxUs + kSecond}));
    EXPECT_EQ(result.error().message(),
              "a ghost nav fix at 8210266876800999999 microseconds is past the range a UTC timestamp covers");
}

// A record that fails every check after the nav fix check; each run removes
// the cause of the failure seen before.
TEST(Finish, FailuresComeInTheirFixedOrder) {
    const auto record = [](int fixed) {
        NavFileBuilder b;
        // Sampled at host times 0 s and 100 s; the host-only report moves
        // past the range on the receiver clock.
        b.fixes = {gps_fix(0, 0, 100 * kSecond), both_fix(0, 0, kMaxUs - kSecond, 0)};
        if (fixed < 1) b.satellite_reports = {sys_report(2 * kSecond)};
        if (fixed < 2) b.annotations = {annotation(at_s(200))};
        if (fixed < 3) b.event_markers = {event_marker("a", at_s(200))};
        if (fixed < 4) b.channels = {channel("x"), channel("x")};
        return b;
    };
    EXPECT_EQ(finish_error(record(0)),
              "a ghost nav fix at 8210266876800999999 microseconds is past the range a UTC timestamp covers");
    EXPECT_EQ(finish_error(record(1)), "1 annotation(s) fall outside the nav fix time range");
    EXPECT_EQ(finish_error(record(2)), "1 event marker(s) fall outside the nav fix time range");
    EXPECT_EQ(finish_error(record(3)), "two channels share the name \"x\"; channel names must be unique");
    EXPECT_EQ(finish_error(record(4)), "<no error>");

    NavFileBuilder no_fix = record(0);
    no_fix.fixes.clear();
    EXPECT_EQ(finish_error(std::move(no_fix)),
              "1 satellite report(s), 1 annotation(s) and 1 event marker(s) have no nav fix to take a position from: "
              "at least one nav fix is required");
}

TEST(Finish, StrictModeCountsEveryItemOutsideTheTrack) {
    NavFileBuilder b;
    b.fixes = {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 1, 20 * kSecond)};
    b.annotations = {annotation(at_s(5)), annotation(at_s(15)), annotation(at_s(25)), annotation(at_s(26))};
    EXPECT_EQ(finish_error(std::move(b)), "3 annotation(s) fall outside the nav fix time range");

    NavFileBuilder c;
    c.fixes = {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 1, 20 * kSecond)};
    c.event_markers = {event_marker("a", at_s(5)), event_marker("a", at_s(21)), event_marker("a", at_s(15))};
    EXPECT_EQ(finish_error(std::move(c)), "2 event marker(s) fall outside the nav fix time range");
}

TEST(Finish, LenientModeClampsWithExactWarnings) {
    testing::LogCapture capture;
    NavFileBuilder b;
    b.lenient_errors = true;
    b.satellite_window = Duration{0, 0};
    b.fixes = {gps_fix(1, 2, 10 * kSecond), gps_fix(3, 4, 20 * kSecond)};
    b.annotations = {annotation(at_us(25 * kSecond)), annotation(at_us_ns(5 * kSecond + 250 * kMs, 0))};
    b.event_markers = {event_marker("alarm/high", at_us(21 * kSecond + 7)), event_marker("a\"b", at_us(-1))};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->markers.size(), 2u);
    EXPECT_EQ(file->markers[0].lat, 1.0);
    EXPECT_EQ(file->markers[0].lon, 2.0);
    EXPECT_EQ(file->markers[1].lat, 3.0);
    EXPECT_EQ(file->markers[1].lon, 4.0);
    ASSERT_EQ(file->event_markers.size(), 2u);
    EXPECT_EQ(file->event_markers[0].lat, 3.0);
    EXPECT_EQ(file->event_markers[1].lat, 1.0);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "Annotation at 1970-01-01 00:00:05.250 UTC is before the first nav fix: clamped to the first "
                  "position",
                  "Annotation at 1970-01-01 00:00:25 UTC is after the last nav fix: clamped to the last position",
                  "Event marker \"alarm/high\" at 1970-01-01 00:00:21.000007 UTC is after the last nav fix: clamped "
                  "to the last position",
                  "Event marker \"a\\\"b\" at 1969-12-31 23:59:59.999999 UTC is before the first nav fix: clamped to "
                  "the first position",
              }));
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.level, LogLevel::Warning);
        EXPECT_EQ(r.target, "korvalin_sdk::builder");
        EXPECT_EQ(r.file, "sdk/src/builder/pipeline.hpp");
    }
}

TEST(Finish, LenientModeWithoutALogSinkStillClamps) {
    NavFileBuilder b;
    b.lenient_errors = true;
    b.fixes = {gps_fix(1, 2, 10 * kSecond)};
    b.annotations = {annotation(at_s(5))};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_EQ(file->markers.size(), 1u);
    EXPECT_EQ(file->markers[0].lon, 2.0);
}

TEST(Finish, TimesAtTheEndsOfTheRange) {
    NavFileBuilder b;
    b.satellite_window = Duration{0, 0};
    b.fixes = {gps_fix(0, 0, kMinUs), gps_fix(10, 20, kMaxUs, 45.0)};
    b.satellite_reports = {gps_report(kMinUs, 1), gps_report(0, 2), gps_report(kMaxUs - 1, 3)};
    b.annotations = {annotation(at_us(kMinUs)), annotation(at_us(0)), annotation(at_us(kMaxUs))};
    b.event_markers = {event_marker("a", at_us(kMaxUs)), event_marker("b", at_us(kMinUs))};
    auto file = std::move(b).finish();
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(primary_us(*file), (std::vector<std::int64_t>{kMinUs, 0, kMaxUs - 1, kMaxUs}));
    ASSERT_EQ(file->markers.size(), 3u);
    EXPECT_EQ(file->markers[0].lat, 0.0);
    EXPECT_NEAR(file->markers[1].lat, 10.0 * (-static_cast<double>(kMinUs)) / (static_cast<double>(kMaxUs) -
                                                                                static_cast<double>(kMinUs)),
                1e-9);
    EXPECT_EQ(file->markers[2].lat, 10.0);
}

}  // namespace
}  // namespace korvalin

namespace korvalin {
namespace {

// The nav points of finish against the plain recipe: fixes sorted, reports
// paired, ghosts made, fixes then ghosts sorted stably by primary time.
TEST(Finish, NavPointsMatchAStableSortOfFixesThenGhosts) {
    std::mt19937_64 rng(2024);
    const std::vector<Duration> windows{Duration{0, 0}, Duration{0, 1'000'000}, Duration{0, 500'000'000},
                                        Duration{2, 0}};
    for (int round = 0; round < 400; ++round) {
        NavFileBuilder b;
        b.satellite_window = windows[rng() % windows.size()];
        const auto some_time = [&] { return static_cast<std::int64_t>(rng() % 40) * 250 * kMs; };
        const std::size_t n_fixes = 1 + rng() % 12;
        for (std::size_t i = 0; i < n_fixes; ++i) {
            NavFix f;
            switch (rng() % 3) {
            case 0: f = gps_fix(0, 0, some_time()); break;
            case 1: f = sys_fix(0, 0, some_time()); break;
            default: f = both_fix(0, 0, some_time(), some_time()); break;
            }
            f.lat = static_cast<double>(i + 1);
            f.lon = static_cast<double>(rng() % 5);
            if (rng() % 2) f.set_heading(static_cast<double>(rng() % 360));
            b.fixes.push_back(f);
        }
        const std::size_t n_reports = rng() % 15;
        for (std::size_t r = 0; r < n_reports; ++r) {
            const auto tag = static_cast<std::uint32_t>(r + 1);
            switch (rng() % 3) {
            case 0: b.satellite_reports.push_back(gps_report(some_time(), tag)); break;
            case 1: b.satellite_reports.push_back(sys_report(some_time(), tag)); break;
            default: b.satellite_reports.push_back(both_report(some_time(), some_time(), tag)); break;
            }
        }

        // The reference, from the same record.
        std::vector<NavFix> fixes = b.fixes;
        std::vector<SatelliteReport> reports = b.satellite_reports;
        const auto primary_less = [](const auto& x, const auto& y) {
            return x.timestamps.primary_time() < y.timestamps.primary_time();
        };
        std::stable_sort(fixes.begin(), fixes.end(), primary_less);
        std::stable_sort(reports.begin(), reports.end(), primary_less);
        const builder::ClockOffsets offsets(fixes);
        const auto association =
            builder::associate_reports(fixes, reports, builder::window_us(b.satellite_window), offsets);
        std::vector<NavPoint> expected;
        for (std::size_t i = 0; i < fixes.size(); ++i) {
            NavPoint p;
            p.fix.lat = fixes[i].lat;
            p.fix.lon = fixes[i].lon;
            p.fix.timestamps = fixes[i].timestamps;
            p.fix.set_heading(fixes[i].heading());
            if (association.fix_report[i] != builder::kNoReport) p.satellites = reports[association.fix_report[i]];
            expected.push_back(p);
        }
        std::vector<SatelliteReport> left_over;
        for (std::size_t r : association.left_over) left_over.push_back(reports[r]);
        auto ghosts = builder::make_ghost_nav_fixes(fixes, left_over, offsets, b.satellite_window);
        ASSERT_TRUE(ghosts.has_value());
        for (auto& g : *ghosts) expected.push_back(std::move(g));
        std::stable_sort(expected.begin(), expected.end(), [](const NavPoint& x, const NavPoint& y) {
            return x.fix.timestamps.primary_time() < y.fix.timestamps.primary_time();
        });

        auto file = std::move(b).finish();
        ASSERT_TRUE(file.has_value()) << file.error().message();
        ASSERT_EQ(file->points.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const NavPoint& got = file->points[i];
            const NavPoint& want = expected[i];
            ASSERT_EQ(got.fix.timestamps, want.fix.timestamps) << "round " << round << " point " << i;
            EXPECT_EQ(got.fix.lat, want.fix.lat) << "round " << round << " point " << i;
            EXPECT_EQ(got.fix.lon, want.fix.lon) << "round " << round << " point " << i;
            EXPECT_EQ(got.fix.heading(), want.fix.heading()) << "round " << round << " point " << i;
            ASSERT_EQ(got.satellites.has_value(), want.satellites.has_value()) << "round " << round << " point " << i;
            if (got.satellites) {
                EXPECT_EQ(tag_of(*got.satellites), tag_of(*want.satellites));
            }
        }
    }
}

}  // namespace
}  // namespace korvalin
