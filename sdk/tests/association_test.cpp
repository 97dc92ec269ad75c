/*
 * Checks how associate_reports pairs satellite reports with navigation fixes, and the helpers it
 * rests on. Table-driven cases pass sorted fixes and tagged reports through associate, which turns
 * the returned indices back into tags so each expectation reads as an Outcome. Further tests pin
 * how window_us turns a Duration into whole microseconds, the receiver-minus-host offset of one
 * fix, and the receiver time ClockOffsets gives a host-only report. The last two tests compare
 * ClockOffsets::nearest with a plain linear scan, once over jumbled host times and once over
 * ordered, repeated ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "builder/pipeline.hpp"
#include "support.hpp"

namespace korvalin {
namespace {

using namespace korvalin::testing;
using builder::associate_reports;
using builder::ClockOffsets;
using builder::kNoReport;
using builder::receiver_host_offset_us;
using builder::report_receiver_time_us;
using builder::window_us;

// Expected value wherever a window, offset or time saturates instead of wrapping.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The outcome as tags: per fix the tag of its report (0 for none), and the
// tags of the left-over reports.
struct Outcome {
    // One entry per fix, in fix order; 0 marks a fix left without a report, so case tags must
    // start at 1.
    std::vector<std::uint32_t> per_fix;
    // Tags of the reports no fix kept, in the order associate_reports returns them.
    std::vector<std::uint32_t> left_over;
    // Defaulted equality compares both vectors element by element, so order matters in each.
    bool operator==(const Outcome&) const = default;
};

// Lets EXPECT_EQ print both outcomes on a mismatch, for example "fixes [1 0 ] left over [2 ]".
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "fixes [";
    for (auto t : o.per_fix) os << t << ' ';
    os << "] left over [";
    for (auto t : o.left_over) os << t << ' ';
    return os << "]";
}

// Runs associate_reports and maps its indices back to tags; reports.at throws if an index falls
// outside the report list.
Outcome associate(const std::vector<NavFix>& fixes, const std::vector<SatelliteReport>& reports, std::int64_t window) {
    const auto a = associate_reports(fixes, reports, window);
    Outcome o;
    for (std::size_t r : a.fix_report) o.per_fix.push_back(r == kNoReport ? 0 : tag_of(reports.at(r)));
    for (std::size_t r : a.left_over) o.left_over.push_back(tag_of(reports.at(r)));
    return o;
}

struct AssociationCase {
    const char* name;
    std::vector<NavFix> fixes;         // sorted by primary time
    std::vector<SatelliteReport> reports;  // sorted by primary time, tags from 1
    // Largest allowed distance in microseconds, passed straight to associate_reports.
    std::int64_t window_us;
    Outcome expected;
};

// Makes gtest show each parameter by its case name instead of a byte dump.
void PrintTo(const AssociationCase& c, std::ostream* os) { *os << c.name; }

class Association : public ::testing::TestWithParam<AssociationCase> {};

TEST_P(Association, PairsAsExpected) {
    const auto& c = GetParam();
    EXPECT_EQ(associate(c.fixes, c.reports, c.window_us), c.expected);
}

// A large host time, 1.7e9 seconds in microseconds, used as the base of the offset-borrowing case.
constexpr std::int64_t H = 1'700'000'000 * kSecond;

// In ALosingReportDoesNotTryItsOtherCandidate, report 1 at 10.2 s takes fix 10 s at 200 ms. Report
// 2 at 10.5 s is 500 ms from both fixes, so it picks the earlier one, loses it to the nearer
// report 1, and is left over although fix 11 s stays free. In
// HostOnlyReportBorrowsTheClockOffsetAndIsMeasuredHostToHost, the fix's offset of 5 s minus 1 ms
// moves the report's host time H to receiver time H + 5 s - 1 ms, next to the fix. The host
// distance of 1 ms is then within 500 ms.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Association,
    ::testing::Values(
        AssociationCase{"TieBetweenTwoFixesGoesToTheEarlierFix",
                        {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 0, 11 * kSecond)},
                        {gps_report(10'500 * kMs, 1)},
                        500 * kMs,
                        {{1, 0}, {}}},
        AssociationCase{"ALosingReportDoesNotTryItsOtherCandidate",
                        {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 0, 11 * kSecond)},
                        {gps_report(10'200 * kMs, 1), gps_report(10'500 * kMs, 2)},
                        500 * kMs,
                        {{1, 0}, {2}}},
        AssociationCase{"StrictlyNearerLaterReportTakesTheFixOver",
                        {gps_fix(0, 0, 10 * kSecond)},
                        {gps_report(9'700 * kMs, 1), gps_report(10'100 * kMs, 2)},
                        500 * kMs,
                        {{2}, {1}}},
        AssociationCase{"EqualDistanceKeepsTheFirstReport",
                        {gps_fix(0, 0, 10 * kSecond)},
                        {gps_report(9'800 * kMs, 1), gps_report(10'200 * kMs, 2)},
                        500 * kMs,
                        {{1}, {2}}},
        AssociationCase{"TwoReportsAtOneTimeFirstKeepsTheFix",
                        {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 0, 20 * kSecond)},
                        {gps_report(10'100 * kMs, 1), gps_report(10'100 * kMs, 2)},
                        500 * kMs,
                        {{1, 0}, {2}}},
        AssociationCase{"NearerFixAfterWins",
                        {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 0, 11 * kSecond)},
                        {gps_report(10'600 * kMs, 1)},
                        500 * kMs,
                        {{0, 1}, {}}},
        AssociationCase{"ZeroWindowPairsOnlyEqualTimes",
                        {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 0, 11 * kSecond)},
                        {gps_report(10 * kSecond, 1), gps_report(10'500 * kMs, 2), gps_report(11 * kSecond - 1, 3)},
                        0,
                        {{1, 0}, {2, 3}}},
        AssociationCase{"ExactlyOneWindowAwayIsPaired",
                        {gps_fix(0, 0, 10 * kSecond)},
                        {gps_report(10'500 * kMs, 1)},
                        500 * kMs,
                        {{1}, {}}},
        AssociationCase{"OneMicrosecondBeyondTheWindowIsLeftOver",
                        {gps_fix(0, 0, 10 * kSecond)},
                        {gps_report(9'500 * kMs - 1, 1), gps_report(10'500 * kMs + 1, 2)},
                        500 * kMs,
                        {{0}, {1, 2}}},
        AssociationCase{"ReportsBeforeAndAfterTheTrack",
                        {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 0, 11 * kSecond)},
                        {gps_report(9'800 * kMs, 1), gps_report(11'300 * kMs, 2)},
                        500 * kMs,
                        {{1, 2}, {}}},
        AssociationCase{"HostOnlyReportAgainstHostOnlyFixes",
                        {sys_fix(0, 0, 10 * kSecond), sys_fix(0, 0, 11 * kSecond)},
                        {sys_report(10'900 * kMs, 1)},
                        200 * kMs,
                        {{0, 1}, {}}},
        AssociationCase{"HostOnlyReportBorrowsTheClockOffsetAndIsMeasuredHostToHost",
                        {both_fix(0, 0, H + 5 * kSecond, H + 1 * kMs)},
                        {sys_report(H, 1)},
                        500 * kMs,
                        {{1}, {}}},
        AssociationCase{"HostOnlyReportWithoutAnyOffsetUsesReceiverTimesDirectly",
                        {gps_fix(0, 0, 10 * kSecond), gps_fix(0, 0, 11 * kSecond)},
                        {sys_report(10'900 * kMs, 1)},
                        200 * kMs,
                        {{0, 1}, {}}},
        AssociationCase{"ReceiverTimeReportAgainstHostOnlyFixUsesItsHostTime",
                        {sys_fix(0, 0, 10 * kSecond)},
                        {gps_report(10'400 * kMs, 1)},
                        500 * kMs,
                        {{1}, {}}},
        // The report is 100 ms from the fix on the host clock but 1.9 s on
        // the receiver clock: a report with a receiver time is measured
        // against the fix's primary time, the receiver time.
        AssociationCase{"ReportWithReceiverTimeIsMeasuredOnTheReceiverClock",
                        {both_fix(0, 0, 12 * kSecond, 10 * kSecond)},
                        {both_report(10'100 * kMs, 10'100 * kMs, 1)},
                        500 * kMs,
                        {{0}, {1}}},
        // The search runs on the receiver clock (10.9 s + 2 s offset) and
        // the distance on the host clock.
        AssociationCase{"HostOnlyReportAgainstFixesWithBothClocks",
                        {both_fix(0, 0, 12 * kSecond, 10 * kSecond), both_fix(0, 0, 13 * kSecond, 11 * kSecond)},
                        {sys_report(10'900 * kMs, 1)},
                        100 * kMs,
                        {{0, 1}, {}}},
        AssociationCase{"NoReports",
                        {gps_fix(0, 0, 10 * kSecond)},
                        {},
                        500 * kMs,
                        {{0}, {}}},
        AssociationCase{"EachFixTakesItsNearestReport",
                        {gps_fix(0, 0, 1 * kSecond), gps_fix(0, 0, 2 * kSecond), gps_fix(0, 0, 3 * kSecond)},
                        {gps_report(1'010 * kMs, 1), gps_report(1'990 * kMs, 2), gps_report(2'020 * kMs, 3),
                         gps_report(3'000 * kMs, 4)},
                        50 * kMs,
                        {{1, 2, 4}, {3}}},
        AssociationCase{"FarApartTimesAtTheEndsOfTheRange",
                        {gps_fix(0, 0, kMaxUs)},
                        {gps_report(kMinUs, 1)},
                        kI64Max,
                        {{0}, {1}}},
        // Clocks at the two ends of the range: no overflow, and the host
        // times still meet.
        AssociationCase{"FarApartClocksHostOnlyReport",
                        {both_fix(0, 0, kMaxUs, kMinUs), sys_fix(0, 0, kMaxUs)},
                        {sys_report(kMinUs, 1)},
                        0,
                        {{1, 0}, {}}}),
    testing::CaseName{});

// Duration holds whole seconds plus nanoseconds, and the result truncates to whole microseconds:
// {0, 1'500'999} gives 1'500, {0, 999} gives 0 and {3, 7'000} gives 3'000'007. 9'223'372'036'854 s
// plus 775'807'000 ns is exactly the int64 maximum in microseconds, and anything larger stays
// capped there.
TEST(AssociationWindow, WholeMicrosecondsCappedAtTheLargestCount) {
    EXPECT_EQ(window_us(Duration{0, 500'000'000}), 500'000);
    EXPECT_EQ(window_us(Duration{0, 1'500'999}), 1'500);
    EXPECT_EQ(window_us(Duration{0, 999}), 0);
    EXPECT_EQ(window_us(Duration{3, 7'000}), 3'000'007);
    EXPECT_EQ(window_us(Duration{9'223'372'036'854, 775'807'000}), kI64Max);
    EXPECT_EQ(window_us(Duration{9'223'372'036'854, 775'808'000}), kI64Max);
    EXPECT_EQ(window_us(Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}), kI64Max);
}

// The offset is receiver time minus host time: 20 s - 18 s = 2 s, or -2 s with the clocks swapped.
// A fix with only one clock has no offset.
TEST(ClockOffset, ReceiverMinusHostOfAFixWithBothClocks) {
    EXPECT_EQ(receiver_host_offset_us(both_fix(0, 0, 20 * kSecond, 18 * kSecond)), 2 * kSecond);
    EXPECT_EQ(receiver_host_offset_us(both_fix(0, 0, 18 * kSecond, 20 * kSecond)), -2 * kSecond);
    EXPECT_EQ(receiver_host_offset_us(gps_fix(0, 0, 1)), std::nullopt);
    EXPECT_EQ(receiver_host_offset_us(sys_fix(0, 0, 1)), std::nullopt);
    // Clocks at the two ends of the range: clamped, not wrapped.
    EXPECT_EQ(receiver_host_offset_us(both_fix(0, 0, kMaxUs, kMinUs)), kI64Max);
    // The opposite difference clamps to the int64 minimum.
    EXPECT_EQ(receiver_host_offset_us(both_fix(0, 0, kMinUs, kMaxUs)), std::numeric_limits<std::int64_t>::min());
}

TEST(ReportReceiverTime, ReceiverTimeWhenPresentElseHostTimeMovedByTheNearestOffset) {
    const std::vector<NavFix> fixes{both_fix(0, 0, 12 * kSecond, 10 * kSecond), gps_fix(0, 0, 13 * kSecond),
                                    both_fix(0, 0, 25 * kSecond, 20 * kSecond)};
    // Only the two fixes with both clocks give entries: offset 2 s at host 10 s and offset 5 s at
    // host 20 s.
    const ClockOffsets offsets(fixes);
    ASSERT_EQ(offsets.entries().size(), 2u);
    EXPECT_EQ(report_receiver_time_us(gps_report(7 * kSecond), offsets), 7 * kSecond);
    // A report with a receiver time keeps it, so 7 s stays 7 s whatever its host time.
    EXPECT_EQ(report_receiver_time_us(both_report(7 * kSecond, 1 * kSecond), offsets), 7 * kSecond);
    // Host 11 s is nearest host 10 s, giving 11 + 2 = 13 s; on the next line host 19 s is nearest
    // 20 s, giving 19 + 5 = 24 s.
    EXPECT_EQ(report_receiver_time_us(sys_report(11 * kSecond), offsets), 13 * kSecond);
    EXPECT_EQ(report_receiver_time_us(sys_report(19 * kSecond), offsets), 24 * kSecond);
    // Host time 15 s is 5 s from both fixes: the earlier fix's offset.
    EXPECT_EQ(report_receiver_time_us(sys_report(15 * kSecond), offsets), 17 * kSecond);
    // No offsets at all: the host time stands in for the receiver time.
    EXPECT_EQ(report_receiver_time_us(sys_report(15 * kSecond), ClockOffsets(std::vector<NavFix>{gps_fix(0, 0, 1)})),
              15 * kSecond);
    // Saturates instead of overflowing.
    const std::vector<NavFix> far{both_fix(0, 0, kMaxUs, kMinUs)};
    // Host kMaxUs plus a clamped int64-maximum offset would overflow, so the result saturates.
    EXPECT_EQ(report_receiver_time_us(sys_report(kMaxUs), ClockOffsets(far)), kI64Max);
}

// The nearest-offset lookup against the plain definition: the first entry
// in fix order with the smallest host distance.
TEST(ReportReceiverTime, NearestOffsetMatchesAScanOverUnorderedHostTimes) {
    // A fixed seed lets a failing round and host time be reproduced from the message.
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + rng() % 60;
        std::vector<NavFix> fixes;
        for (std::size_t i = 0; i < n; ++i) {
            // Receiver times ascending; host times jumbled with repeats.
            const std::int64_t gps = static_cast<std::int64_t>(i) * kSecond;
            // Host times are multiples of 250 ms from 0 to 9.75 s, so with up to 60 fixes many
            // repeat and ties are common.
            const std::int64_t host = static_cast<std::int64_t>(rng() % 40) * 250 * kMs;
            fixes.push_back(both_fix(0, 0, gps, host));
        }
        const ClockOffsets offsets(fixes);
        for (int probe = 0; probe < 50; ++probe) {
            // Probes step by 125 ms from -1 s to 4.375 s. Some lie before every host time, some on
            // a fix time, and some exactly between two host times, where the tie must go to the
            // fix that comes first.
            const std::int64_t h = static_cast<std::int64_t>(rng() % 44) * 125 * kMs - kSecond;
            std::size_t best = 0;
            std::int64_t best_d = -1;
            for (std::size_t i = 0; i < n; ++i) {
                const std::int64_t host = to_unix_us(*fixes[i].timestamps.sys_time());
                const std::int64_t d = host > h ? host - h : h - host;
                // Strict < keeps the first fix in order among equal distances; a best_d of -1
                // means no candidate yet.
                if (best_d < 0 || d < best_d) {
                    best = i;
                    best_d = d;
                }
            }
            // Every fix here has both clocks, so the expected fix index is compared with nearest's
            // result directly.
            ASSERT_EQ(offsets.nearest(h), best) << "round " << round << " host " << h;
        }
    }
}

TEST(ReportReceiverTime, NearestOffsetWithHostTimesInOrderAndRepeated) {
    // Host times already ascending, three fixes per host second.
    std::vector<NavFix> fixes;
    // Host time is i / 3 whole seconds (0 to 19 s) and receiver time is i seconds plus 7 us, so
    // three consecutive fixes share each host second.
    for (int i = 0; i < 60; ++i) fixes.push_back(both_fix(0, 0, i * kSecond + 7, (i / 3) * kSecond));
    const ClockOffsets offsets(fixes);
    // Probes run from 2 s before the first host time to 3 s past the last, in 250 ms steps. At h =
    // 500 ms, fixes 0 to 2 and fixes 3 to 5 are equally far, and the scan expects fix 0, the first
    // fix of the earlier group.
    for (std::int64_t h = -2 * kSecond; h <= 22 * kSecond; h += 250 * kMs) {
        std::size_t best = 0;
        std::int64_t best_d = -1;
        for (std::size_t i = 0; i < fixes.size(); ++i) {
            const std::int64_t host = to_unix_us(*fixes[i].timestamps.sys_time());
            const std::int64_t d = host > h ? host - h : h - host;
            if (best_d < 0 || d < best_d) {
                best = i;
                best_d = d;
            }
        }
        ASSERT_EQ(offsets.nearest(h), best) << "host " << h;
    }
}

}  // namespace
}  // namespace korvalin
