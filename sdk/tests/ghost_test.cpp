/*
 * Tests make_ghost_nav_fixes, which turns satellite reports into nav points placed against a track
 * of fixes, and the geometry helpers it relies on. Reports before the first fix sit at that fix.
 * Reports in a gap are interpolated between the gap's two fixes and take the gap's heading.
 * Reports after the last fix step along the last heading. Host-only reports first get a receiver
 * time through the fixes' clock offsets, and that time decides which of these groups they fall
 * into. The helpers below run the builder with ClockOffsets made from the same fixes and flatten
 * its output into times and tags.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "builder/pipeline.hpp"
#include "support.hpp"
#include "log_capture.hpp"

namespace korvalin {
namespace {

using namespace korvalin::testing;
using builder::ClockOffsets;
using builder::destination_point;
using builder::initial_bearing;
using builder::LatLon;
using builder::make_ghost_nav_fixes;
using builder::round_toward_zero;
using builder::wrap_longitude;

// Edge values for the saturation, wrapping and NaN checks below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// One metre along the Earth's surface, in degrees of arc.
constexpr double kOneMetreDeg = 1.0 / 6'371'000.0 * 57.29577951308232;

// Moves the reports in and builds the clock offsets from the same fixes, so each test states only
// fixes and reports. The error message is streamed only when the expectation fails. On failure an
// empty vector comes back, so a later ASSERT_EQ on the size stops the test instead of indexing an
// empty result.
std::vector<NavPoint> ghosts(const std::vector<NavFix>& fixes, std::vector<SatelliteReport> reports,
                             Duration window = kDefaultSatelliteWindow) {
    auto made = make_ghost_nav_fixes(fixes, std::move(reports), ClockOffsets(fixes), window);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return made ? std::move(*made) : std::vector<NavPoint>{};
}

// Every ghost must carry the receiver clock only, even one made from a host-only report. The
// collected microsecond times can be negative, as in the pre-1970 case.
std::vector<std::int64_t> times_us(const std::vector<NavPoint>& points) {
    std::vector<std::int64_t> out;
    for (const auto& p : points) {
        EXPECT_EQ(p.fix.timestamps.kind(), Timestamps::Kind::GpsOnly);
        out.push_back(to_unix_us(p.fix.timestamps.primary_time()));
    }
    return out;
}

// value() throws when a ghost has no satellite report, and gtest turns that exception into a test
// failure.
std::vector<std::uint32_t> tags(const std::vector<NavPoint>& points) {
    std::vector<std::uint32_t> out;
    for (const auto& p : points) out.push_back(tag_of(p.satellites.value()));
    return out;
}

// ---- helpers of the geometry -------------------------------------------------

TEST(RoundTowardZero, SaturatesAndMapsNaNToZero) {
    // Truncates toward zero and saturates at the int64 bounds. 1e15 + 0.5 is still exact in a
    // double (below 2^53), so it truncates to 1e15. 2^63 - 1024 converts exactly, while 2^63
    // itself does not fit and clamps to the maximum. -2^63 fits exactly and is the minimum.
    const std::vector<std::pair<double, std::int64_t>> cases{
        {0.0, 0},
        {-0.0, 0},
        {2.9, 2},
        {-2.9, -2},
        {-0.5, 0},
        {1e15 + 0.5, 1'000'000'000'000'000},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
        {9223372036854775808.0, kI64Max},              // 2^63
        {1e19, kI64Max},
        {kInf, kI64Max},
        {-9223372036854775808.0, kI64Min},
        {-1e19, kI64Min},
        {-kInf, kI64Min},
        {kNaN, 0},
        {-kNaN, 0},
    };
    // Streaming x names the failing input.
    for (const auto& [x, expected] : cases) EXPECT_EQ(round_toward_zero(x), expected) << x;
}

TEST(Geometry, WrapLongitudeGivesMinus180To180) {
    // The range is half-open: 180 and -180 both give -180, and so do ±540. Examples: 190 - 360 =
    // -170, and 720.25 - 2·360 = 0.25.
    const std::vector<std::pair<double, double>> cases{
        {0.0, 0.0},   {179.5, 179.5},  {180.0, -180.0}, {-180.0, -180.0}, {190.0, -170.0},
        {-190.0, 170.0}, {540.0, -180.0}, {-540.0, -180.0}, {359.0, -1.0},   {720.25, 0.25},
    };
    for (const auto& [x, expected] : cases) EXPECT_DOUBLE_EQ(wrap_longitude(x), expected) << x;
    // Non-finite input yields NaN rather than a longitude.
    EXPECT_TRUE(std::isnan(wrap_longitude(kNaN)));
    EXPECT_TRUE(std::isnan(wrap_longitude(kInf)));
}

TEST(Geometry, InitialBearing) {
    // Coincident points give exactly 0. Bearings are degrees clockwise from north in [0, 360), so
    // due west is 270, not -90.
    EXPECT_EQ(initial_bearing({0, 0}, {0, 0}), 0.0);
    EXPECT_EQ(initial_bearing({12.5, -3.25}, {12.5, -3.25}), 0.0);
    EXPECT_DOUBLE_EQ(initial_bearing({0, 0}, {0, 1}), 90.0);
    // Even a thousandth of a degree east along the equator gives exactly 90.
    EXPECT_DOUBLE_EQ(initial_bearing({0, 0}, {0, 0.001}), 90.0);
    EXPECT_DOUBLE_EQ(initial_bearing({0, 0}, {1, 0}), 0.0);
    EXPECT_DOUBLE_EQ(initial_bearing({0, 0}, {0, -1}), 270.0);
    EXPECT_DOUBLE_EQ(initial_bearing({1, 0}, {0, 0}), 180.0);
    // The short way across the antimeridian: east.
    EXPECT_DOUBLE_EQ(initial_bearing({0, 179.9}, {0, -179.9}), 90.0);
    // The bearing to (1, 1) is not exactly 45, hence the 0.01 tolerance.
    EXPECT_NEAR(initial_bearing({0, 0}, {1, 1}), 45.0, 0.01);
    // A NaN latitude propagates to NaN instead of counting as coincident points.
    EXPECT_TRUE(std::isnan(initial_bearing({kNaN, 0}, {0, 1})));
}

TEST(Geometry, DestinationPoint) {
    // The bearing goes in as radians and the distance as an angle of arc in radians; the result
    // comes out in degrees. One metre due north raises the latitude by kOneMetreDeg.
    const LatLon north = destination_point({0, 0}, 0.0, builder::kOneMetreRad);
    EXPECT_NEAR(north.lat, kOneMetreDeg, 1e-18);
    // Due north leaves the longitude exactly 0.
    EXPECT_EQ(north.lon, 0.0);
    const LatLon east = destination_point({0, 0}, 90.0 * builder::kDegToRad, builder::kOneMetreRad);
    EXPECT_NEAR(east.lat, 0.0, 1e-18);
    EXPECT_NEAR(east.lon, kOneMetreDeg, 1e-12);
    // Across the antimeridian the longitude wraps.
    const LatLon wrapped = destination_point({0, 180.0 - kOneMetreDeg / 2}, 90.0 * builder::kDegToRad,
                                             builder::kOneMetreRad);
    // Starting half a metre west of 180 and moving one metre east lands half a metre past 180,
    // which wraps to -180 plus half a metre.
    EXPECT_NEAR(wrapped.lon, -180.0 + kOneMetreDeg / 2, 1e-9);
    // Pins the angular distances to a 6371000 m radius, which kOneMetreDeg and every expected
    // ghost position assume.
    EXPECT_EQ(builder::kOneMetreRad, 1.0 / 6'371'000.0);
    EXPECT_EQ(builder::kTwoMetresRad, 2.0 / 6'371'000.0);
}

// ---- after the last fix ------------------------------------------------------

TEST(AfterGhosts, StepAlongTheLastHeading) {
    // One fix at 10 s heading due east on the equator; both reports come after it.
    const std::vector<NavFix> fixes{gps_fix(0, 0, 10 * kSecond, 90.0)};
    const auto g = ghosts(fixes, {gps_report(12 * kSecond, 1), gps_report(13 * kSecond, 2)});
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(times_us(g), (std::vector<std::int64_t>{12 * kSecond, 13 * kSecond}));
    EXPECT_EQ(tags(g), (std::vector<std::uint32_t>{1, 2}));
    // The first step is one metre although the report comes 2 s after the fix, and the second adds
    // two metres for a 1 s interval, giving 1 + 2 = 3 metres east. Step length does not follow
    // elapsed time.
    EXPECT_NEAR(g[0].fix.lat, 0.0, 1e-15);
    EXPECT_NEAR(g[0].fix.lon, kOneMetreDeg, 1e-12);
    EXPECT_NEAR(g[1].fix.lat, 0.0, 1e-15);
    EXPECT_NEAR(g[1].fix.lon, 3 * kOneMetreDeg, 1e-12);
    // After-ghosts carry no heading, speed or eph, unlike gap ghosts, which keep the gap's
    // heading.
    for (const auto& p : g) {
        EXPECT_FALSE(p.fix.heading().has_value());
        EXPECT_FALSE(p.fix.speed_mps().has_value());
        EXPECT_FALSE(p.fix.eph_m().has_value());
    }
}

TEST(AfterGhosts, EachStepStartsFromThePreviousGhost) {
    const std::vector<NavFix> fixes{gps_fix(48.1, 11.5, 0, 33.0)};
    const auto g = ghosts(fixes, {gps_report(1, 1), gps_report(2, 2), gps_report(3, 3), gps_report(4, 4)});
    ASSERT_EQ(g.size(), 4u);
    const double theta = 33.0 * builder::kDegToRad;
    // The test replays the same chain of calls, so exact equality holds only if each step starts
    // from the previous ghost rather than from the fix.
    LatLon p = destination_point({48.1, 11.5}, theta, builder::kOneMetreRad);
    EXPECT_EQ((LatLon{g[0].fix.lat, g[0].fix.lon}), p);
    for (std::size_t j = 1; j < g.size(); ++j) {
        p = destination_point(p, theta, builder::kTwoMetresRad);
        EXPECT_EQ((LatLon{g[j].fix.lat, g[j].fix.lon}), p) << j;
    }
}

// With no heading there is no direction to step, so every ghost keeps the fix's coordinates
// exactly.
TEST(AfterGhosts, WithoutHeadingStayAtTheLastFix) {
    const std::vector<NavFix> fixes{gps_fix(0, 0, 10 * kSecond)};
    const auto g = ghosts(fixes, {gps_report(12 * kSecond), gps_report(13 * kSecond)});
    ASSERT_EQ(g.size(), 2u);
    for (const auto& p : g) {
        EXPECT_EQ(p.fix.lat, 0.0);
        EXPECT_EQ(p.fix.lon, 0.0);
    }
}

// A NaN heading is not treated as missing: the step is still taken and the coordinates become NaN.
TEST(AfterGhosts, NaNHeadingGivesNaNPositions) {
    const std::vector<NavFix> fixes{gps_fix(1, 2, 10 * kSecond, kNaN)};
    const auto g = ghosts(fixes, {gps_report(12 * kSecond)});
    ASSERT_EQ(g.size(), 1u);
    EXPECT_TRUE(std::isnan(g[0].fix.lat));
    EXPECT_TRUE(std::isnan(g[0].fix.lon));
}

TEST(AfterGhosts, HostOnlyReportTakesTheLastFixsOffset) {
    // Last fix: receiver 20 s, host 15 s.
    const std::vector<NavFix> with_offset{gps_fix(0, 0, 10 * kSecond), both_fix(0, 0, 20 * kSecond, 15 * kSecond)};
    // Offset = receiver - host = 20 - 15 = 5 s, so host 30 s becomes 35 s.
    EXPECT_EQ(times_us(ghosts(with_offset, {sys_report(30 * kSecond)})), std::vector<std::int64_t>{35 * kSecond});
    // Last fix without both clocks: the host time as it is.
    const std::vector<NavFix> without{both_fix(0, 0, 10 * kSecond, 5 * kSecond), gps_fix(0, 0, 20 * kSecond)};
    // The earlier fix's 5 s offset is not borrowed; after-ghosts use only the last fix's clocks.
    EXPECT_EQ(times_us(ghosts(without, {sys_report(30 * kSecond)})), std::vector<std::int64_t>{30 * kSecond});
}

// ---- before the first fix ----------------------------------------------------

TEST(BeforeGhosts, SitAtTheFirstFixWithoutHeading) {
    // The first fix's heading of 45 is ignored before the track.
    const std::vector<NavFix> fixes{gps_fix(1, 2, 10 * kSecond, 45.0), gps_fix(3, 4, 20 * kSecond)};
    // A report exactly at the first fix's time (10 s) still counts as before the track, since it
    // gets no heading. A report at the later fix's time instead belongs to the gap.
    const auto g = ghosts(fixes, {gps_report(5 * kSecond, 1), gps_report(10 * kSecond, 2)});
    EXPECT_EQ(times_us(g), (std::vector<std::int64_t>{5 * kSecond, 10 * kSecond}));
    EXPECT_EQ(tags(g), (std::vector<std::uint32_t>{1, 2}));
    for (const auto& p : g) {
        EXPECT_EQ(p.fix.lat, 1.0);
        EXPECT_EQ(p.fix.lon, 2.0);
        EXPECT_FALSE(p.fix.heading().has_value());
    }
}

TEST(BeforeGhosts, HostOnlyReportTakesTheFirstFixsOffset) {
    // Offsets are 10 - 7 = 3 s and 20 - 10 = 10 s.
    const std::vector<NavFix> fixes{both_fix(0, 0, 10 * kSecond, 7 * kSecond), both_fix(0, 0, 20 * kSecond, 10 * kSecond)};
    // Host 2 s; the nearest offset (3 s) puts it before the track; its time
    // takes the first fix's offset.
    EXPECT_EQ(times_us(ghosts(fixes, {sys_report(2 * kSecond)})), std::vector<std::int64_t>{5 * kSecond});
    const std::vector<NavFix> first_without{gps_fix(0, 0, 10 * kSecond), both_fix(0, 0, 20 * kSecond, 30 * kSecond)};
    // Offset -10 s moves host 12 s to receiver 2 s, before the track; the
    // first fix has one clock, so the ghost keeps the host time.
    EXPECT_EQ(times_us(ghosts(first_without, {sys_report(12 * kSecond)})), std::vector<std::int64_t>{12 * kSecond});
}

// ---- in a gap ----------------------------------------------------------------

TEST(GapGhosts, InterpolatedWithTheGapsHeading) {
    const std::vector<NavFix> fixes{gps_fix(0, 0, 10 * kSecond), gps_fix(0, 0.001, 12 * kSecond)};
    // The report at 11 s is halfway between the fixes at 10 s and 12 s, so its longitude is half
    // of 0.001.
    const auto g = ghosts(fixes, {gps_report(11 * kSecond)}, Duration{0, 0});
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(times_us(g), std::vector<std::int64_t>{11 * kSecond});
    EXPECT_DOUBLE_EQ(g[0].fix.lat, 0.0);
    EXPECT_NEAR(g[0].fix.lon, 0.0005, 1e-12);
    ASSERT_TRUE(g[0].fix.heading().has_value());
    EXPECT_DOUBLE_EQ(*g[0].fix.heading(), 90.0);
    EXPECT_FALSE(g[0].fix.speed_mps().has_value());
    EXPECT_FALSE(g[0].fix.eph_m().has_value());
}

TEST(GapGhosts, ReportAtTheLaterFixsTimeBelongsToTheGap) {
    // The report at 12 s, B's own time, sits at the gap's far end with the gap's heading (0, due
    // north). It does not become an after-ghost, which would have no heading.
    const std::vector<NavFix> fixes{gps_fix(0, 0, 10 * kSecond), gps_fix(2, 0, 12 * kSecond)};
    const auto g = ghosts(fixes, {gps_report(12 * kSecond)});
    ASSERT_EQ(g.size(), 1u);
    EXPECT_DOUBLE_EQ(g[0].fix.lat, 2.0);
    EXPECT_DOUBLE_EQ(*g[0].fix.heading(), 0.0);
}

TEST(GapGhosts, CrossTheAntimeridianTheShortWay) {
    // The fixes are 0.2° apart across the antimeridian, and the reports fall each second at
    // fractions 0.1 to 0.9 of the gap.
    const std::vector<NavFix> fixes{gps_fix(10, 179.9, 10 * kSecond), gps_fix(10, -179.9, 20 * kSecond)};
    std::vector<SatelliteReport> reports;
    for (int i = 1; i <= 9; ++i) reports.push_back(gps_report(10 * kSecond + i * kSecond, static_cast<std::uint32_t>(i)));
    const auto g = ghosts(fixes, std::move(reports));
    ASSERT_EQ(g.size(), 9u);
    for (const auto& p : g) {
        EXPECT_GE(std::fabs(p.fix.lon), 179.8) << p.fix.lon;
        EXPECT_LT(p.fix.lon, 180.0);
        EXPECT_GE(p.fix.lon, -180.0);
    }
    EXPECT_NEAR(std::fabs(g[4].fix.lon), 180.0, 1e-9);  // halfway
    // Fraction 0.1 gives 179.9 + 0.02 = 179.92. Fraction 0.9 gives 179.9 + 0.18 = 180.08, wrapped
    // to -179.92. Fraction 0.5 lands on ±180.
    EXPECT_NEAR(g[0].fix.lon, 179.92, 1e-9);
    EXPECT_NEAR(g[8].fix.lon, -179.92, 1e-9);
}

TEST(GapGhosts, HostOnlyBetweenHostOnlyFixesAreSpreadEvenly) {
    const std::vector<NavFix> fixes{sys_fix(0, 0, 10 * kSecond), sys_fix(4, 8, 14 * kSecond)};
    // Their own host times do not matter, only their order.
    const auto g = ghosts(fixes, {sys_report(13'900 * kMs, 1), sys_report(13'950 * kMs, 2), sys_report(14 * kSecond, 3)});
    // Three reports split the 4 s gap into quarters: 11, 12 and 13 s. The positions are the same
    // quarters of (0,0)→(4,8).
    EXPECT_EQ(times_us(g), (std::vector<std::int64_t>{11 * kSecond, 12 * kSecond, 13 * kSecond}));
    EXPECT_EQ(tags(g), (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_EQ(g.size(), 3u);
    EXPECT_DOUBLE_EQ(g[0].fix.lat, 1.0);
    EXPECT_DOUBLE_EQ(g[1].fix.lat, 2.0);
    EXPECT_DOUBLE_EQ(g[2].fix.lat, 3.0);
    EXPECT_DOUBLE_EQ(g[0].fix.lon, 2.0);
    EXPECT_DOUBLE_EQ(g[1].fix.lon, 4.0);
    EXPECT_DOUBLE_EQ(g[2].fix.lon, 6.0);
}

TEST(GapGhosts, EvenSpacingRoundsTowardZero) {
    // 1 µs gap, two reports: a third of a microsecond is 0, two thirds 0.
    const std::vector<NavFix> fixes{sys_fix(0, 0, 10 * kSecond), sys_fix(0, 0, 10 * kSecond + 1)};
    const auto g = ghosts(fixes, {sys_report(10 * kSecond + 1, 1), sys_report(10 * kSecond + 1, 2)});
    EXPECT_EQ(times_us(g), (std::vector<std::int64_t>{10 * kSecond, 10 * kSecond}));
    // Before 1970 the steps from A still round toward zero.
    const std::vector<NavFix> old{sys_fix(0, 0, -10 * kSecond), sys_fix(0, 0, -10 * kSecond + 3)};
    // A 3 µs gap with three reports gives steps of 0.75, 1.5 and 2.25 µs, truncated to 0, 1 and 2
    // and added to A. Truncating the absolute time instead would turn -10 s + 0.75 µs into -10 s +
    // 1 µs for the first ghost.
    const auto h = ghosts(old, {sys_report(-10 * kSecond + 3, 1), sys_report(-10 * kSecond + 3, 2),
                                sys_report(-10 * kSecond + 3, 3)});
    EXPECT_EQ(times_us(h), (std::vector<std::int64_t>{-10 * kSecond, -10 * kSecond + 1, -10 * kSecond + 2}));
}

TEST(GapGhosts, HostOnlyReportTakesTheGapsOffsetAndIsOrderedByTime) {
    // Both fixes have a 2 s offset, so host 9 s becomes receiver 11 s, later than the receiver
    // report at 10.5 s.
    const std::vector<NavFix> fixes{both_fix(0, 0, 10 * kSecond, 8 * kSecond),
                                    both_fix(0, 10, 20 * kSecond, 18 * kSecond)};
    // Report order: the host-only report first.
    const auto g = ghosts(fixes, {sys_report(9 * kSecond, 1), gps_report(10'500 * kMs, 2)}, Duration{0, 0});
    // Output follows the resulting times, not the input order, and the tags confirm the swap.
    EXPECT_EQ(times_us(g), (std::vector<std::int64_t>{10'500 * kMs, 11 * kSecond}));
    EXPECT_EQ(tags(g), (std::vector<std::uint32_t>{2, 1}));
    ASSERT_EQ(g.size(), 2u);
    // The gap covers ten degrees of longitude in 10 s, so 0.5 s past A gives 0.5 and 1 s gives
    // 1.0.
    EXPECT_DOUBLE_EQ(g[0].fix.lon, 0.5);
    EXPECT_DOUBLE_EQ(g[1].fix.lon, 1.0);
    EXPECT_DOUBLE_EQ(*g[0].fix.heading(), 90.0);
    EXPECT_DOUBLE_EQ(*g[1].fix.heading(), 90.0);
}

// One host-only report between two fixes a and b. Its host time must map to expected_time_us, and
// name labels the case.
struct OffsetCase {
    const char* name;
    NavFix a, b;
    std::int64_t report_host_us;
    std::int64_t expected_time_us;
};

// gtest prints a parameter through PrintTo, so a failure shows the case name instead of raw bytes.
void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.name; }

class GapOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(GapOffset, HostOnlyReportTime) {
    const auto& c = GetParam();
    const std::vector<NavFix> fixes{c.a, c.b};
    EXPECT_EQ(times_us(ghosts(fixes, {sys_report(c.report_host_us)})),
              std::vector<std::int64_t>{c.expected_time_us});
}

// The offset is interpolated between the gap's two offsets by the host time's fraction between the
// fixes' host times. When only one end has an offset, that one is used. In OnlyAHasOffset A's
// offset is 10 - 8 = 2 s, so host 9 s gives 11 s. In OnlyBHasOffset B's offset is 20 - 15 = 5 s,
// giving 14 s.
INSTANTIATE_TEST_SUITE_P(
    Ghosts, GapOffset,
    ::testing::Values(
        // Offsets 2 s and 3 s; halfway on the host clock gives 2.5 s.
        OffsetCase{"Interpolated", both_fix(0, 0, 10 * kSecond, 8 * kSecond),
                   both_fix(0, 0, 20 * kSecond, 17 * kSecond), 12'500 * kMs, 15 * kSecond},
        OffsetCase{"OnlyAHasOffset", both_fix(0, 0, 10 * kSecond, 8 * kSecond), gps_fix(0, 0, 20 * kSecond),
                   9 * kSecond, 11 * kSecond},
        OffsetCase{"OnlyBHasOffset", gps_fix(0, 0, 10 * kSecond), both_fix(0, 0, 20 * kSecond, 15 * kSecond),
                   9 * kSecond, 14 * kSecond},
        // Equal host times: the mean of the offsets (5 s and 10 s + 1 µs),
        // rounded toward zero.
        OffsetCase{"EqualHostTimesMean", both_fix(0, 0, 10 * kSecond, 5 * kSecond),
                   both_fix(0, 0, 15 * kSecond + 1, 5 * kSecond), 6 * kSecond, 13'500 * kMs},
        // Offsets -5 s and 5 s - 1 µs: the mean -0.5 µs rounds to 0.
        OffsetCase{"EqualHostTimesNegativeMeanRoundsTowardZero", both_fix(0, 0, 10 * kSecond, 15 * kSecond),
                   both_fix(0, 0, 20 * kSecond - 1, 15 * kSecond), 16 * kSecond, 16 * kSecond}),
    testing::CaseName{});

TEST(GapGhosts, HostOnlyReportOutsideTheGapSitsAtAnEnd) {
    // The offset of C (40 s) brings host -15 s into the gap A-B, where
    // neither end has an offset: the report keeps its host time, far
    // before A, and sits at A.
    const std::vector<NavFix> fixes{gps_fix(1, 1, 10 * kSecond), gps_fix(5, 5, 20 * kSecond),
                                    both_fix(9, 9, 40 * kSecond, 0)};
    // C's offset of 40 - 0 = 40 s maps host -25 s to 15 s, within A–B.
    const auto g = ghosts(fixes, {sys_report(-25 * kSecond, 1), gps_report(12 * kSecond, 2)});
    EXPECT_EQ(times_us(g), (std::vector<std::int64_t>{-25 * kSecond, 12 * kSecond}));
    EXPECT_EQ(tags(g), (std::vector<std::uint32_t>{1, 2}));
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].fix.lat, 1.0);
    EXPECT_EQ(g[0].fix.lon, 1.0);
    // The receiver report at 12 s lies a fifth of the way from A to B: 1 + 0.2 × (5 - 1) = 1.8. It
    // sorts after the host-only report at -25 s.
    EXPECT_DOUBLE_EQ(g[1].fix.lat, 1.8);
}

TEST(GapGhosts, HostOffsetFractionIsClamped) {
    // Offsets 2 s (A, host 8 s) and 10 s (B, host 10 s); C's offset brings
    // host -25 s into the gap, below A's host time: A's offset alone, and
    // the time -23 s sits at A.
    const std::vector<NavFix> fixes{both_fix(1, 1, 10 * kSecond, 8 * kSecond), both_fix(5, 5, 20 * kSecond, 10 * kSecond),
                                    both_fix(9, 9, 40 * kSecond, 0)};
    // The fraction (-25 - 8)/(10 - 8) is negative and is clamped to 0, so only A's 2 s offset
    // applies: -25 + 2 = -23 s.
    const auto g = ghosts(fixes, {sys_report(-25 * kSecond, 1)});
    EXPECT_EQ(times_us(g), std::vector<std::int64_t>{-23 * kSecond});
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].fix.lat, 1.0);
    // Although it sits at A, it stays a gap ghost and so carries the gap's heading.
    ASSERT_TRUE(g[0].fix.heading().has_value());
}

// ---- order, range and the debug record --------------------------------------

TEST(Ghosts, OutputOrderIsBeforeThenGapsThenAfter) {
    // The reports are given out of time order; the one at 5 s comes last.
    const std::vector<NavFix> fixes{gps_fix(0, 0, 10 * kSecond), gps_fix(0, 1, 20 * kSecond),
                                    gps_fix(0, 2, 30 * kSecond)};
    const auto g = ghosts(fixes, {gps_report(1 * kSecond, 1), gps_report(15 * kSecond, 2), gps_report(25 * kSecond, 3),
                                  gps_report(35 * kSecond, 4), gps_report(5 * kSecond, 5)});
    // Before-ghosts (1 s, then 5 s) come first, then the gap ghosts in track order, then the
    // after-ghost at 35 s.
    EXPECT_EQ(tags(g), (std::vector<std::uint32_t>{1, 5, 2, 3, 4}));
}

TEST(Ghosts, TheFirstGhostPastTheRangeEndsIt) {
    // Host-only reports moved past both ends by the clocks' offsets.
    const std::vector<NavFix> fixes{both_fix(0, 0, kMinUs + kSecond, 0), gps_fix(0, 0, 0),
                                    both_fix(0, 0, kMaxUs - kSecond, 0)};
    // Host -2 s plus A's offset (kMinUs + 1 s) gives kMinUs - 1 s. Host 2 s plus C's offset gives
    // kMaxUs + 1 s. Both times fall outside the range.
    auto made = make_ghost_nav_fixes(fixes, {sys_report(-2 * kSecond), sys_report(2 * kSecond)}, ClockOffsets(fixes),
                                     kDefaultSatelliteWindow);
    ASSERT_FALSE(made.has_value());
    // Only one time is reported: that of the before-ghost, which precedes the after-ghost in
    // output order.
    EXPECT_EQ(made.error(), BuildError(build_error::GhostTimeOutOfRange{kMinUs - kSecond}));
}

// A single summary record counts the ghosts, and it follows all of them.
TEST(Ghosts, DebugRecordAfterAllGhostsAndOnlyWhenAdmitted) {
    const std::vector<NavFix> fixes{gps_fix(0, 0, 10 * kSecond)};
    {
        testing::LogCapture capture;
        ghosts(fixes, {gps_report(1), gps_report(2)}, kDefaultSatelliteWindow);
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{
                      "2 ghost nav fix(es) created for satellite reports outside the 500ms association window"});
    }
    {
        // A Warning-level capture does not admit the record.
        testing::LogCapture capture(LogLevel::Warning);
        ghosts(fixes, {gps_report(1)}, kDefaultSatelliteWindow);
        EXPECT_TRUE(capture.records().empty());
    }
    {
        testing::LogCapture capture;
        // No reports means no ghosts, and a zero count is not logged.
        EXPECT_TRUE(ghosts(fixes, {}).empty());
        EXPECT_TRUE(capture.records().empty());
    }
    {
        // A failure emits no record.
        testing::LogCapture capture;
        // The offset kMaxUs - 1 s maps host 2 s past the range, so building fails.
        const std::vector<NavFix> far{both_fix(0, 0, kMaxUs - kSecond, 0)};
        EXPECT_FALSE(make_ghost_nav_fixes(far, {sys_report(2 * kSecond)}, ClockOffsets(far), kDefaultSatelliteWindow)
                         .has_value());
        EXPECT_TRUE(capture.records().empty());
    }
}

TEST(Ghosts, TheReportsAreMovedIntoTheGhosts) {
    const std::vector<NavFix> fixes{gps_fix(0, 0, 10 * kSecond)};
    SatelliteReport r = gps_report(20 * kSecond);
    r.tracked = {sat(Constellation::Galileo, 3, 10.0f, 20.0f, 30.0f), sat(Constellation::BeiDou, 4)};
    // The copy is taken before the move, because r's contents are unspecified afterwards.
    const SatelliteReport copy = r;
    const auto g = ghosts(fixes, {std::move(r)});
    ASSERT_EQ(g.size(), 1u);
    ASSERT_TRUE(g[0].satellites.has_value());
    EXPECT_EQ(g[0].satellites->tracked.size(), 2u);
    EXPECT_EQ(g[0].satellites->tracked[0].constellation, Constellation::Galileo);
    EXPECT_EQ(g[0].satellites->tracked[0].snr(), 30.0f);
    // The satellite report keeps its own timestamps; the ghost's fix time is held separately.
    EXPECT_EQ(g[0].satellites->timestamps, copy.timestamps);
}

}  // namespace
}  // namespace korvalin
