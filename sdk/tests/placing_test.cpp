/*
 * Checks how positions are looked up in time-stamped samples and attached to annotations and event
 * markers. position_at returns a kind (Found, BeforeFirst, AfterLast, NoSamples) with coordinates.
 * The coordinates are interpolated between the samples around the time, or taken from the first or
 * last sample. resolve_position turns that result into an optional LatLon: strict mode refuses
 * out-of-range lookups, and lenient mode clamps them and logs a warning. place_annotations and
 * place_event_markers place each item against fixes or points; strict mode fails with one error
 * that counts every item outside the fixes' time range, and lenient mode clamps each such item.
 * The last test checks, on random data, that both placers give the positions of a stable time sort
 * of all samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "builder/pipeline.hpp"
#include "support.hpp"
#include "log_capture.hpp"

namespace korvalin {
namespace {

using namespace korvalin::testing;
using builder::place_annotations;
using builder::place_event_markers;
using builder::position_at;
using builder::PositionLookup;
using builder::PositionSample;
using builder::resolve_position;
using Kind = PositionLookup::Kind;

// Quiet NaN coordinate, used to show that interpolation carries NaN through instead of rejecting
// the sample.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps a fix as a navigation point so place_event_markers can be fed the same fixes as
// place_annotations; only lat, lon and timestamps are copied, and every other field of the point
// keeps its default value.
NavPoint point_of(const NavFix& f) {
    NavPoint p;
    p.fix.lat = f.lat;
    p.fix.lon = f.lon;
    p.fix.timestamps = f.timestamps;
    return p;
}

// ---- position_at ---------------------------------------------------------------

struct LookupCase {
    // Printed by PrintTo in place of the whole case, so a failing case is named rather than
    // dumped.
    const char* name;
    std::vector<PositionSample> samples;
    // Query time; the expected kind and coordinates follow it.
    UtcDateTime t;
    Kind kind;
    double lat, lon;
};

// gtest finds this overload by argument-dependent lookup and uses it whenever it prints a
// LookupCase parameter.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class PositionAt : public ::testing::TestWithParam<LookupCase> {};

TEST_P(PositionAt, FindsInterpolatesOrClamps) {
    const auto& c = GetParam();
    const PositionLookup got = position_at(c.samples, c.t);
    EXPECT_EQ(got.kind, c.kind);
    // A tolerance of 1e-12 absorbs rounding in the interpolation but still tells apart the samples
    // on either side.
    EXPECT_NEAR(got.lat, c.lat, 1e-12);
    EXPECT_NEAR(got.lon, c.lon, 1e-12);
}

// Interpolated: 12.5 s lies a quarter of the way from 10 s to 20 s, so lon is 0.25. A time equal
// to a sample's time is Found, and one nanosecond outside the range gives BeforeFirst or AfterLast
// with that end's position. A query at a repeated time takes the first sample with that time. A
// query between two groups of equal times takes the last sample before it and the first sample
// after it: halfway from (2,2) to (4,4) gives (3,3). 170 to -170 crosses the antimeridian
// eastward, so halfway is -180; westward, 2/10 of -20° from -170 gives -174.
INSTANTIATE_TEST_SUITE_P(
    Placing, PositionAt,
    ::testing::Values(
        LookupCase{"Interpolated", {{0, 0, at_s(10)}, {0, 1, at_s(20)}}, at_us(12'500 * kMs), Kind::Found, 0, 0.25},
        LookupCase{"LatitudeToo", {{10, 0, at_s(10)}, {20, 0, at_s(20)}}, at_s(11), Kind::Found, 11, 0},
        LookupCase{"ExactlyAtTheFirst", {{1, 2, at_s(10)}, {3, 4, at_s(20)}}, at_s(10), Kind::Found, 1, 2},
        LookupCase{"ExactlyAtTheLast", {{1, 2, at_s(10)}, {3, 4, at_s(20)}}, at_s(20), Kind::Found, 3, 4},
        LookupCase{"OneNanosecondEarlier", {{1, 2, at_s(10)}, {3, 4, at_s(20)}},
                   at_us_ns(10 * kSecond - 1, 999), Kind::BeforeFirst, 1, 2},
        LookupCase{"OneNanosecondLater", {{1, 2, at_s(10)}, {3, 4, at_s(20)}}, at_us_ns(20 * kSecond, 1),
                   Kind::AfterLast, 3, 4},
        LookupCase{"NoSamples", {}, at_s(1), Kind::NoSamples, 0, 0},
        LookupCase{"FirstOfSeveralAtOneTime", {{1, 1, at_s(10)}, {2, 2, at_s(20)}, {3, 3, at_s(20)}, {4, 4, at_s(30)}},
                   at_s(20), Kind::Found, 2, 2},
        LookupCase{"BetweenEqualTimesUsesTheLastBeforeAndFirstAfter",
                   {{1, 1, at_s(10)}, {2, 2, at_s(10)}, {4, 4, at_s(20)}}, at_s(15), Kind::Found, 3, 3},
        LookupCase{"AcrossTheAntimeridian", {{0, 170, at_s(10)}, {0, -170, at_s(20)}}, at_s(15), Kind::Found, 0,
                   -180},
        LookupCase{"AcrossTheAntimeridianWestward", {{0, -170, at_s(10)}, {0, 170, at_s(20)}}, at_s(12),
                   Kind::Found, 0, -174},
        // Within one microsecond the fraction is 0: the earlier sample.
        LookupCase{"SamplesInOneMicrosecond", {{1, 1, at_us_ns(10, 100)}, {2, 2, at_us_ns(10, 500)}},
                   at_us_ns(10, 300), Kind::Found, 1, 1},
        // Sub-microsecond digits of t count toward the order, not the fraction.
        LookupCase{"FractionFromMicrosecondCounts", {{0, 0, at_us(0)}, {0, 4, at_us(4)}}, at_us_ns(1, 999),
                   Kind::Found, 0, 1}),
    testing::CaseName{});

// Samples sit at the two ends of the time range, so the span between them is as wide as it can be;
// the expected latitude is the query's share of that span times 10, worked out in doubles.
TEST(PositionAt, TimesAtTheEndsOfTheRange) {
    const std::vector<PositionSample> samples{{0, 0, at_us(kMinUs)}, {10, 0, at_us(kMaxUs)}};
    const PositionLookup mid = position_at(samples, at_us(0));
    EXPECT_EQ(mid.kind, Kind::Found);
    EXPECT_NEAR(mid.lat, 10.0 * -static_cast<double>(kMinUs) / (static_cast<double>(kMaxUs) - static_cast<double>(kMinUs)), 1e-9);
    // At the last sample's own time the lookup is Found and returns its latitude exactly.
    EXPECT_EQ(position_at(samples, at_us(kMaxUs)).lat, 10.0);
}

TEST(PositionAt, NaNPositionsPropagate) {
    // Each sample has one NaN coordinate. Interpolating at 15 s mixes both samples in each
    // coordinate, so both results are NaN while the kind stays Found.
    const std::vector<PositionSample> samples{{kNaN, 0, at_s(10)}, {0, kNaN, at_s(20)}};
    const PositionLookup got = position_at(samples, at_s(15));
    EXPECT_EQ(got.kind, Kind::Found);
    EXPECT_TRUE(std::isnan(got.lat));
    EXPECT_TRUE(std::isnan(got.lon));
}

// ---- resolve_position ----------------------------------------------------------

TEST(ResolvePosition, StrictRefusesClampsLenientWarns) {
    // Counts calls of the subject callable. resolve_position takes a callable rather than a
    // string, so the subject's text is built only when a warning is to be written.
    int calls = 0;
    const auto subject = [&calls] {
        ++calls;
        return std::string("Thing");
    };
    // One lookup of each kind, with distinct coordinates so the returned pair shows which one was
    // used.
    const PositionLookup found{Kind::Found, 1, 2};
    const PositionLookup before{Kind::BeforeFirst, 3, 4};
    const PositionLookup after{Kind::AfterLast, 5, 6};
    const PositionLookup none{Kind::NoSamples, 0, 0};

    // Records what is logged while it lives, so the test can show which calls warn.
    testing::LogCapture capture;
    // Found returns its coordinates in both modes. Strict mode (false) gives nullopt for both
    // out-of-range kinds. NoSamples gives nullopt even in lenient mode, since there is nothing to
    // clamp to. None of these calls builds the subject or logs anything.
    EXPECT_EQ(resolve_position(found, false, subject), (builder::LatLon{1, 2}));
    EXPECT_EQ(resolve_position(found, true, subject), (builder::LatLon{1, 2}));
    EXPECT_EQ(resolve_position(before, false, subject), std::nullopt);
    EXPECT_EQ(resolve_position(after, false, subject), std::nullopt);
    EXPECT_EQ(resolve_position(none, false, subject), std::nullopt);
    EXPECT_EQ(resolve_position(none, true, subject), std::nullopt);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(capture.records().empty());

    // Lenient mode clamps to the lookup's own coordinates and builds the subject once per warning;
    // the subject starts each message.
    EXPECT_EQ(resolve_position(before, true, subject), (builder::LatLon{3, 4}));
    EXPECT_EQ(resolve_position(after, true, subject), (builder::LatLon{5, 6}));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"Thing is before the first nav fix: clamped to the first position",
                                        "Thing is after the last nav fix: clamped to the last position"}));
}

TEST(ResolvePosition, TheSubjectIsNotMadeWhenWarningsAreNotAdmitted) {
    int calls = 0;
    const auto subject = [&calls] {
        ++calls;
        return std::string("Thing");
    };
    // Capturing at Error level leaves warnings out, so the lookup is still clamped but the subject
    // is never built.
    testing::LogCapture capture(LogLevel::Error);
    EXPECT_EQ(resolve_position(PositionLookup{Kind::BeforeFirst, 3, 4}, true, subject), (builder::LatLon{3, 4}));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(capture.records().empty());
}

// ---- place_annotations -----------------------------------------------------------

TEST(PlaceAnnotations, OnTheHostTimeOfAFixWithBothClocks) {
    // A single fix carries both clocks, and the annotation is placed by its host time, the last
    // argument (90 s). With one fix only that instant is in range, so 100 s falls outside.
    const std::vector<NavFix> fixes{both_fix(1, 2, 100 * kSecond, 90 * kSecond)};
    auto at_host = place_annotations({annotation(at_s(90), "hit")}, fixes, false);
    ASSERT_TRUE(at_host.has_value());
    ASSERT_EQ(at_host->size(), 1u);
    EXPECT_EQ((*at_host)[0].lat, 1.0);
    EXPECT_EQ((*at_host)[0].lon, 2.0);
    EXPECT_EQ((*at_host)[0].annotation.label, "hit");
    auto at_receiver = place_annotations({annotation(at_s(100))}, fixes, false);
    ASSERT_FALSE(at_receiver.has_value());
    // The strict error reports how many annotations were out of range, not which ones.
    EXPECT_EQ(at_receiver.error().message(), "1 annotation(s) fall outside the nav fix time range");
}

TEST(PlaceAnnotations, SamplesAreSortedByTheirOwnTime) {
    // In fix order (receiver time) the host times run backwards.
    const std::vector<NavFix> fixes{both_fix(0, 10, 10 * kSecond, 30 * kSecond),
                                    both_fix(0, 20, 20 * kSecond, 20 * kSecond),
                                    both_fix(0, 30, 30 * kSecond, 10 * kSecond)};
    // Sorted by their own times, the samples are lon 30 at 10 s, lon 20 at 20 s and lon 10 at 30
    // s. So 15 s lands halfway between 30 and 20, giving 25, and 25 s gives 15; taking the samples
    // in fix order would give the reverse.
    auto markers = place_annotations({annotation(at_s(15)), annotation(at_s(25))}, fixes, false);
    ASSERT_TRUE(markers.has_value()) << markers.error().message();
    ASSERT_EQ(markers->size(), 2u);
    EXPECT_DOUBLE_EQ((*markers)[0].lon, 25.0);
    EXPECT_DOUBLE_EQ((*markers)[1].lon, 15.0);
}

TEST(PlaceAnnotations, ExactlyAtTheFirstFixNeedsNoClamp) {
    const std::vector<NavFix> fixes{gps_fix(1, 2, 10 * kSecond), gps_fix(3, 4, 20 * kSecond)};
    // An annotation exactly at the first fix is Found in both modes, so lenient mode logs nothing.
    for (bool lenient : {false, true}) {
        testing::LogCapture capture;
        auto markers = place_annotations({annotation(at_s(10))}, fixes, lenient);
        ASSERT_TRUE(markers.has_value());
        EXPECT_EQ((*markers)[0].lat, 1.0);
        EXPECT_TRUE(capture.records().empty());
    }
    // One nanosecond earlier is already BeforeFirst, and strict mode reports it as one annotation
    // out of range.
    auto early = place_annotations({annotation(at_us_ns(10 * kSecond - 1, 999))}, fixes, false);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), BuildError(build_error::AnnotationsOutOfRange{1}));
}

TEST(PlaceAnnotations, StrictModeCountsAllAndLenientModeClampsEach) {
    const std::vector<NavFix> fixes{gps_fix(1, 2, 10 * kSecond), gps_fix(3, 4, 20 * kSecond)};
    // Times of 5, 15, 25 and 26 s against fixes at 10 and 20 s: three of them lie outside.
    const std::vector<Annotation> annotations{annotation(at_s(5)), annotation(at_s(15)), annotation(at_s(25)),
                                              annotation(at_s(26))};
    {
        testing::LogCapture capture;
        // Strict mode counts all three in one error instead of stopping at the first, and logs
        // nothing.
        auto strict = place_annotations(annotations, fixes, false);
        ASSERT_FALSE(strict.has_value());
        EXPECT_EQ(strict.error().message(), "3 annotation(s) fall outside the nav fix time range");
        EXPECT_TRUE(capture.records().empty());
    }
    testing::LogCapture capture;
    // Lenient mode places all four. 5 s clamps to the first latitude, 1; 15 s interpolates halfway
    // from 1 to 3, giving 2; 25 s and 26 s clamp to 3. Each clamp logs one warning with its time
    // in UTC.
    auto lenient = place_annotations(annotations, fixes, true);
    ASSERT_TRUE(lenient.has_value());
    ASSERT_EQ(lenient->size(), 4u);
    EXPECT_EQ((*lenient)[0].lat, 1.0);
    EXPECT_DOUBLE_EQ((*lenient)[1].lat, 2.0);
    EXPECT_EQ((*lenient)[2].lat, 3.0);
    EXPECT_EQ((*lenient)[3].lat, 3.0);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "Annotation at 1970-01-01 00:00:05 UTC is before the first nav fix: clamped to the first position",
                  "Annotation at 1970-01-01 00:00:25 UTC is after the last nav fix: clamped to the last position",
                  "Annotation at 1970-01-01 00:00:26 UTC is after the last nav fix: clamped to the last position"}));
}

TEST(PlaceAnnotations, WithoutFixesNothingIsPlacedInEitherMode) {
    // With no fixes every lookup is NoSamples, which lenient mode does not clamp, so both modes
    // fail and count both annotations.
    for (bool lenient : {false, true}) {
        auto placed = place_annotations({annotation(at_s(1)), annotation(at_s(2))}, {}, lenient);
        ASSERT_FALSE(placed.has_value());
        EXPECT_EQ(placed.error(), BuildError(build_error::AnnotationsOutOfRange{2}));
    }
    // No annotations and no fixes succeed with nothing placed, since no item lies outside.
    auto nothing = place_annotations({}, {}, false);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_TRUE(nothing->empty());
}

TEST(PlaceAnnotations, DisplayFormOfTheTimeInTheWarning) {
    // A single fix at time 0 puts every later annotation after the last fix, so each one logs a
    // clamp warning that shows its time.
    const std::vector<NavFix> fixes{gps_fix(0, 0, 0)};
    // The fraction of a second is shown in the fewest groups of three digits that hold it
    // (milliseconds, microseconds or nanoseconds); whole seconds show no fraction, as in the
    // warnings above.
    const std::vector<std::pair<UtcDateTime, std::string>> cases{
        {*UtcDateTime::from_civil({2024, 5, 1}, 10, 15, 0, 250'000'000), "2024-05-01 10:15:00.250"},
        {*UtcDateTime::from_civil({2024, 5, 1}, 10, 15, 0, 250'001'000), "2024-05-01 10:15:00.250001"},
        {*UtcDateTime::from_civil({2024, 5, 1}, 10, 15, 0, 250'000'001), "2024-05-01 10:15:00.250000001"},
    };
    for (const auto& [t, text] : cases) {
        testing::LogCapture capture;
        ASSERT_TRUE(place_annotations({annotation(t)}, fixes, true).has_value());
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{"Annotation at " + text +
                                           " UTC is after the last nav fix: clamped to the last position"});
    }
}

// ---- place_event_markers ---------------------------------------------------------

TEST(PlaceEventMarkers, KeepTheOrderAddedAndMoveTheirTexts) {
    // Point longitudes equal their times in seconds (0 at 0 s, 40 at 40 s), so each marker's
    // longitude reads back as its time.
    const std::vector<NavPoint> points{point_of(gps_fix(0, 0, 0)), point_of(gps_fix(0, 40, 40 * kSecond))};
    // Markers are given out of time order. The result keeps that order and carries each marker's
    // path, optional text and time.
    auto placed = place_event_markers({event_marker("c", at_s(30), "x"), event_marker("a", at_s(10)),
                                       event_marker("b/c", at_s(20), "y")},
                                      points, false);
    ASSERT_TRUE(placed.has_value());
    ASSERT_EQ(placed->size(), 3u);
    EXPECT_EQ((*placed)[0].variant_path, "c");
    EXPECT_EQ((*placed)[0].annotation, "x");
    EXPECT_EQ((*placed)[0].sys_time, at_s(30));
    EXPECT_DOUBLE_EQ((*placed)[0].lon, 30.0);
    EXPECT_EQ((*placed)[1].variant_path, "a");
    EXPECT_EQ((*placed)[1].annotation, std::nullopt);
    EXPECT_DOUBLE_EQ((*placed)[1].lon, 10.0);
    EXPECT_EQ((*placed)[2].variant_path, "b/c");
    EXPECT_DOUBLE_EQ((*placed)[2].lon, 20.0);
}

TEST(PlaceEventMarkers, GhostsAreSampledAtTheirReceiverTime) {
    // This point has only one clock and is sampled at its receiver time, 20 s. The point with both
    // clocks is sampled at its other time, 10 s. So 15 s lies halfway between them and gives lon
    // 5, instead of falling before a sample at 100 s.
    NavPoint ghost = point_of(gps_fix(0, 10, 20 * kSecond));
    const std::vector<NavPoint> points{point_of(both_fix(0, 0, 100 * kSecond, 10 * kSecond)), ghost};
    auto placed = place_event_markers({event_marker("a", at_s(15))}, points, false);
    ASSERT_TRUE(placed.has_value());
    EXPECT_DOUBLE_EQ((*placed)[0].lon, 5.0);
}

TEST(PlaceEventMarkers, AcrossTheAntimeridian) {
    const std::vector<NavPoint> points{point_of(gps_fix(0, 170, 10 * kSecond)),
                                       point_of(gps_fix(0, -170, 20 * kSecond))};
    auto placed = place_event_markers({event_marker("a", at_s(15))}, points, false);
    ASSERT_TRUE(placed.has_value());
    // Halfway from 170 eastward to -170 is 180, which comes back as exactly -180.
    EXPECT_EQ((*placed)[0].lon, -180.0);
}

TEST(PlaceEventMarkers, OutsideTheTrackWithTheQuotedPathInTheWarning) {
    const std::vector<NavPoint> points{point_of(gps_fix(1, 1, 10 * kSecond)), point_of(gps_fix(2, 2, 20 * kSecond))};
    // Markers at 5, 15 and 21 s against points at 10 and 20 s: the first and last lie outside.
    const std::vector<EventMarker> markers{event_marker("alarm/high", at_s(5)), event_marker("x", at_s(15)),
                                           event_marker("we\\ird", at_s(21))};
    auto strict = place_event_markers(markers, points, false);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().message(), "2 event marker(s) fall outside the nav fix time range");

    testing::LogCapture capture;
    // Lenient mode clamps the outside markers to latitude 1 and latitude 2. Each warning quotes
    // the marker's path with its backslash doubled, and the marker inside the track logs nothing.
    auto lenient = place_event_markers(markers, points, true);
    ASSERT_TRUE(lenient.has_value());
    ASSERT_EQ(lenient->size(), 3u);
    EXPECT_EQ((*lenient)[0].lat, 1.0);
    EXPECT_EQ((*lenient)[2].lat, 2.0);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "Event marker \"alarm/high\" at 1970-01-01 00:00:05 UTC is before the first nav fix: clamped to "
                  "the first position",
                  "Event marker \"we\\\\ird\" at 1970-01-01 00:00:21 UTC is after the last nav fix: clamped to the "
                  "last position"}));
}

}  // namespace
}  // namespace korvalin

namespace korvalin {
namespace {

// The samples come from fixes sampled on two clocks; whatever the mix, the
// positions must be those of a stable sort of all samples by time.
TEST(PlaceEventMarkers, MixedClocksMatchAStableSortOfAllSamples) {
    // A fixed seed makes each round repeatable; the failure messages name the round and the query.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 300; ++round) {
        // Each round has between 1 and 25 points.
        const std::size_t n = 1 + rng() % 25;
        std::vector<NavPoint> points;
        std::int64_t primary = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // The primary time steps by 0, 1 or 2 s, so equal times occur. The host time is drawn
            // from 0 to 11 s and need not follow fix order.
            primary += static_cast<std::int64_t>(rng() % 3) * kSecond;  // ties now and then
            const std::int64_t host = static_cast<std::int64_t>(rng() % 12) * kSecond;
            NavFix f;
            // Each fix gets only one clock (gps_fix or sys_fix) or both clocks (both_fix), so
            // samples taken from different clocks interleave.
            switch (rng() % 3) {
            case 0: f = gps_fix(0, 0, primary); break;
            case 1: f = sys_fix(0, 0, primary); break;
            default: f = both_fix(0, 0, primary, host); break;
            }
            // The latitude is the fix's index, so a wrong pick among equal times shows as a
            // different value.
            f.lat = static_cast<double>(i);
            f.lon = static_cast<double>(i % 7) * 10.0;
            points.push_back(point_of(f));
        }
        std::vector<PositionSample> reference;
        // builder::sample_time gives the time each fix is sampled at. The stable sort keeps fixes
        // with equal times in input order, and the placers must match that order.
        for (const auto& p : points)
            reference.push_back({p.fix.lat, p.fix.lon, builder::sample_time(p.fix.timestamps)});
        std::stable_sort(reference.begin(), reference.end(),
                         [](const PositionSample& a, const PositionSample& b) { return a.time < b.time; });

        std::vector<EventMarker> markers;
        for (int q = 0; q < 20; ++q)
            markers.push_back(event_marker("q", at_us(static_cast<std::int64_t>(rng() % 60) * kSecond / 2 - kSecond)));
        // Copied before markers is moved into place_event_markers, so the same times can go to
        // place_annotations and to the reference.
        const std::vector<EventMarker> queries = markers;
        auto placed = place_event_markers(std::move(markers), points, true);
        ASSERT_TRUE(placed.has_value());
        auto annotated = [&] {
            std::vector<NavFix> fixes;
            // The same fixes go through place_annotations, rebuilt as NavFix values with fix().
            for (const auto& p : points) fixes.push_back(fix(p.fix.lat, p.fix.lon, p.fix.timestamps));
            std::vector<Annotation> as;
            for (const auto& m : queries) as.push_back(annotation(m.sys_time));
            return place_annotations(std::move(as), fixes, true);
        }();
        ASSERT_TRUE(annotated.has_value());
        for (std::size_t q = 0; q < queries.size(); ++q) {
            // The reference answer is a lenient lookup in the sorted samples, with an empty
            // subject. points is never empty, so a position always comes back.
            const auto expected = resolve_position(position_at(reference, queries[q].sys_time), true,
                                                   [] { return std::string(); });
            ASSERT_TRUE(expected.has_value());
            // Compared exactly, without a tolerance: the placers must give the same values as the
            // reference lookup.
            EXPECT_EQ((*placed)[q].lat, expected->lat) << "round " << round << " query " << q;
            EXPECT_EQ((*placed)[q].lon, expected->lon) << "round " << round << " query " << q;
            EXPECT_EQ((*annotated)[q].lat, expected->lat) << "round " << round << " query " << q;
            EXPECT_EQ((*annotated)[q].lon, expected->lon) << "round " << round << " query " << q;
        }
    }
}

}  // namespace
}  // namespace korvalin
