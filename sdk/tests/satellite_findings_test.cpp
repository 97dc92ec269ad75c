/*
 * Tests the builder's satellite anomaly checks. count_satellite_findings walks every tracked
 * satellite of every report and fills a fixed array of counters. satellite_findings turns the
 * non-zero counters into findings that carry a count and a subject. log_satellite_findings writes
 * one warning line for each finding. The tests name counters by row number from 1, so row N is
 * counts[N-1], and row 16 (counts[15]) counts reports that contain a duplicate. Parameterised
 * cases pin each PRN, elevation, azimuth and SNR boundary for a single satellite, and the plain
 * tests cover combined findings, duplicates, empty input, log text and order, level filtering, and
 * a randomized duplicate check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "builder/pipeline.hpp"
#include "support.hpp"
#include "korvalin/log.hpp"
#include "log_capture.hpp"

namespace korvalin {
namespace {

using builder::count_satellite_findings;
using builder::log_satellite_findings;
using builder::satellite_findings;
using builder::SatelliteFindingCounts;
using testing::sat;

// Quiet NaN shows that the elevation and SNR checks let NaN through, while the azimuth check
// counts it under row 12.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Only tracked is set, and the rest of the report keeps its default state, so findings can come
// only from these satellites.
SatelliteReport report_of(std::vector<Satellite> sats) {
    SatelliteReport r;
    r.tracked = std::move(sats);
    return r;
}

// The counters as a list of (row number from 1, count) for the non-zero ones.
std::vector<std::pair<int, std::uint32_t>> nonzero(const SatelliteFindingCounts& c) {
    // Rows come out in ascending order because the index is walked upward, so expected vectors
    // must also be written in row order.
    std::vector<std::pair<int, std::uint32_t>> out;
    for (std::size_t i = 0; i < c.counts.size(); ++i)
        if (c.counts[i] != 0) out.emplace_back(static_cast<int>(i + 1), c.counts[i]);
    return out;
}

// One parameterised case: a name used for the generated test name, the single satellite, and the
// row it should count under.
struct OneSatelliteCase {
    const char* name;
    // Built with testing::sat, whose arguments after the PRN are elevation, azimuth and SNR.
    Satellite satellite;
    std::optional<int> row;  // the finding row it counts under, from 1
};

// Empty fixture, needed only so TEST_P can take OneSatelliteCase parameters.
class OneSatellite : public ::testing::TestWithParam<OneSatelliteCase> {};

// Puts one satellite in one report and requires exactly that row at 1 with every other counter at
// zero, or all zeros when row is nullopt.
TEST_P(OneSatellite, CountsUnderTheExpectedRowOnly) {
    const auto& c = GetParam();
    const std::vector<SatelliteReport> reports{report_of({c.satellite})};
    const auto counts = count_satellite_findings(reports);
    std::vector<std::pair<int, std::uint32_t>> expected;
    // A nullopt row leaves expected empty, which asserts that no counter moved at all.
    if (c.row) expected.emplace_back(*c.row, 1u);
    EXPECT_EQ(nonzero(counts), expected);
}

// Boundaries traced: GPS 33 and 64 land in row 2, and 65 up to 0xFFFF'FFFF land in row 3. For
// GLONASS, 65-96 is row 4, while 33-64 and 97 are row 5. PRN 0 counts only in row 1, even with
// elevation -5, azimuth 400 and SNR 99. Elevation accepts 0, -0.0 and 90. Azimuth is half-open, so
// 360, -1 and NaN all hit row 12. SNR from 98.6 to 99.4 is row 13, while 98.5, 99.5 and 61 are row
// 14, and -0.0 passes.
INSTANTIATE_TEST_SUITE_P(
    Findings, OneSatellite,
    ::testing::Values(
        OneSatelliteCase{"GpsPrn32Passes", sat(Constellation::Gps, 32), std::nullopt},
        OneSatelliteCase{"GpsPrn1Passes", sat(Constellation::Gps, 1), std::nullopt},
        OneSatelliteCase{"GpsPrn33IsSbas", sat(Constellation::Gps, 33), 2},
        OneSatelliteCase{"GpsPrn64IsSbas", sat(Constellation::Gps, 64), 2},
        OneSatelliteCase{"GpsPrn65IsAbove64", sat(Constellation::Gps, 65), 3},
        OneSatelliteCase{"GpsPrnMaxIsAbove64", sat(Constellation::Gps, 0xFFFF'FFFFu), 3},
        OneSatelliteCase{"GlonassPrn32Passes", sat(Constellation::Glonass, 32), std::nullopt},
        OneSatelliteCase{"GlonassPrn33IsOutside", sat(Constellation::Glonass, 33), 5},
        OneSatelliteCase{"GlonassPrn40IsOutside", sat(Constellation::Glonass, 40), 5},
        OneSatelliteCase{"GlonassPrn64IsOutside", sat(Constellation::Glonass, 64), 5},
        OneSatelliteCase{"GlonassPrn65IsOffset", sat(Constellation::Glonass, 65), 4},
        OneSatelliteCase{"GlonassPrn96IsOffset", sat(Constellation::Glonass, 96), 4},
        OneSatelliteCase{"GlonassPrn97IsOutside", sat(Constellation::Glonass, 97), 5},
        OneSatelliteCase{"GalileoPrn36Passes", sat(Constellation::Galileo, 36), std::nullopt},
        OneSatelliteCase{"GalileoPrn37", sat(Constellation::Galileo, 37), 6},
        OneSatelliteCase{"BeiDouPrn63Passes", sat(Constellation::BeiDou, 63), std::nullopt},
        OneSatelliteCase{"BeiDouPrn64", sat(Constellation::BeiDou, 64), 7},
        OneSatelliteCase{"NavIcPrn14Passes", sat(Constellation::NavIC, 14), std::nullopt},
        OneSatelliteCase{"NavIcPrn15", sat(Constellation::NavIC, 15), 8},
        OneSatelliteCase{"QzssPrn10Passes", sat(Constellation::Qzss, 10), std::nullopt},
        OneSatelliteCase{"QzssPrn11", sat(Constellation::Qzss, 11), 9},
        OneSatelliteCase{"Prn0OfEveryKindCountsOnlyAsPrn0", sat(Constellation::Gps, 0, -5.0f, 400.0f, 99.0f), 1},
        OneSatelliteCase{"Prn0Glonass", sat(Constellation::Glonass, 0), 1},
        OneSatelliteCase{"ElevationNegative", sat(Constellation::Gps, 1, -0.5f), 10},
        OneSatelliteCase{"ElevationZeroPasses", sat(Constellation::Gps, 1, 0.0f), std::nullopt},
        OneSatelliteCase{"ElevationNegativeZeroPasses", sat(Constellation::Gps, 1, -0.0f), std::nullopt},
        OneSatelliteCase{"Elevation90Passes", sat(Constellation::Gps, 1, 90.0f), std::nullopt},
        OneSatelliteCase{"ElevationAbove90", sat(Constellation::Gps, 1, 90.5f), 11},
        OneSatelliteCase{"ElevationNaNCountsNowhere", sat(Constellation::Gps, 1, kNaN), std::nullopt},
        OneSatelliteCase{"AzimuthZeroPasses", sat(Constellation::Gps, 1, std::nullopt, 0.0f), std::nullopt},
        OneSatelliteCase{"Azimuth359Passes", sat(Constellation::Gps, 1, std::nullopt, 359.9f), std::nullopt},
        OneSatelliteCase{"Azimuth360", sat(Constellation::Gps, 1, std::nullopt, 360.0f), 12},
        OneSatelliteCase{"AzimuthNegative", sat(Constellation::Gps, 1, std::nullopt, -1.0f), 12},
        OneSatelliteCase{"AzimuthNaN", sat(Constellation::Gps, 1, std::nullopt, kNaN), 12},
        OneSatelliteCase{"Snr99Point4IsSentinel", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, 99.4f), 13},
        OneSatelliteCase{"Snr98Point6IsSentinel", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, 98.6f), 13},
        OneSatelliteCase{"Snr99Point5IsAbove60", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, 99.5f), 14},
        OneSatelliteCase{"Snr98Point5IsAbove60", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, 98.5f), 14},
        OneSatelliteCase{"Snr60Passes", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, 60.0f), std::nullopt},
        OneSatelliteCase{"Snr61", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, 61.0f), 14},
        OneSatelliteCase{"SnrNegative", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, -1.0f), 15},
        OneSatelliteCase{"SnrNegativeZeroPasses", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, -0.0f),
                         std::nullopt},
        OneSatelliteCase{"SnrNaNCountsNowhere", sat(Constellation::Gps, 1, std::nullopt, std::nullopt, kNaN),
                         std::nullopt},
        OneSatelliteCase{"AllFieldsAbsentPasses", sat(Constellation::Galileo, 12), std::nullopt}),
    testing::CaseName{});

TEST(SatelliteFindings, ASatelliteCountsUnderEachOfItsFindings) {
    // PRN, elevation, azimuth and SNR findings are independent of each other.
    const std::vector<SatelliteReport> reports{report_of({sat(Constellation::Gps, 40, 95.0f, 360.0f, -3.0f)})};
    // Expected rows: GPS 40 gives row 2, elevation 95 gives row 11, azimuth 360 gives row 12 and
    // SNR -3 gives row 15, each at count 1.
    EXPECT_EQ(nonzero(count_satellite_findings(reports)),
              (std::vector<std::pair<int, std::uint32_t>>{{2, 1}, {11, 1}, {12, 1}, {15, 1}}));
}

TEST(SatelliteFindings, DuplicatesCountOncePerReport) {
    // A lambda, so each call builds a fresh report holding three GPS 5 satellites and one GLONASS
    // 5 satellite.
    const auto dup_report = [] {
        return report_of({sat(Constellation::Gps, 5), sat(Constellation::Gps, 5), sat(Constellation::Gps, 5),
                          sat(Constellation::Glonass, 5)});
    };
    std::vector<SatelliteReport> reports{dup_report()};
    // Three copies still count once, because row 16 counts reports, not extra copies; the GLONASS
    // 5 differs by constellation and adds nothing.
    EXPECT_EQ(nonzero(count_satellite_findings(reports)), (std::vector<std::pair<int, std::uint32_t>>{{16, 1}}));
    reports.push_back(dup_report());
    const auto counts = count_satellite_findings(reports);
    // A second identical report raises the count to 2, so the counter adds up across reports.
    EXPECT_EQ(nonzero(counts), (std::vector<std::pair<int, std::uint32_t>>{{16, 2}}));

    // The capture starts only after counting, so it records just the logging call, and the message
    // carries the count of 2.
    testing::LogCapture capture;
    log_satellite_findings(satellite_findings(counts));
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"2 satellite report(s) with duplicate (constellation, PRN) pairs - each "
                                       "satellite should appear at most once per report"});
}

TEST(SatelliteFindings, SamePrnInDifferentConstellationsIsNoDuplicate) {
    const std::vector<SatelliteReport> reports{
        report_of({sat(Constellation::Gps, 5), sat(Constellation::Glonass, 5), sat(Constellation::Galileo, 5)})};
    // The key is the (constellation, PRN) pair, so PRN 5 in three constellations leaves every
    // counter at zero.
    EXPECT_TRUE(nonzero(count_satellite_findings(reports)).empty());
}

TEST(SatelliteFindings, TwoPrnZeroSatellitesCountTwiceAndDuplicateOnce) {
    // PRN 0 is left out of the other PRN checks but not out of duplicate detection. Row 1 counts
    // each of the two satellites, and row 16 counts the report once.
    const std::vector<SatelliteReport> reports{report_of({sat(Constellation::Gps, 0), sat(Constellation::Gps, 0)})};
    EXPECT_EQ(nonzero(count_satellite_findings(reports)),
              (std::vector<std::pair<int, std::uint32_t>>{{1, 2}, {16, 1}}));
}

TEST(SatelliteFindings, EmptyReportsAndNoReportsCountNothing) {
    // An empty list of reports yields all-zero counters rather than failing.
    EXPECT_TRUE(nonzero(count_satellite_findings({})).empty());
    const std::vector<SatelliteReport> reports{report_of({}), report_of({})};
    EXPECT_TRUE(nonzero(count_satellite_findings(reports)).empty());
    // With every counter at zero, satellite_findings yields no findings, so nothing would be
    // logged.
    EXPECT_TRUE(satellite_findings(count_satellite_findings(reports)).empty());
}

TEST(SatelliteFindings, CountsAddUpOverReportsAndSatellites) {
    const std::vector<SatelliteReport> reports{
        report_of({sat(Constellation::Gps, 0), sat(Constellation::Gps, 33), sat(Constellation::Gps, 0)}),
        report_of({sat(Constellation::Gps, 0), sat(Constellation::Qzss, 11)}),
    };
    // Row 1 is 3, from two PRN 0 satellites in the first report plus one in the second. GPS 33
    // gives row 2 and QZSS 11 gives row 9. Row 16 is 1 because only the first report repeats a
    // pair.
    EXPECT_EQ(nonzero(count_satellite_findings(reports)),
              (std::vector<std::pair<int, std::uint32_t>>{{1, 3}, {2, 1}, {9, 1}, {16, 1}}));
}

// Every row of the table, with its exact text, in table order regardless of
// the order in which the anomalies were met.
TEST(SatelliteFindings, EveryRowLogsItsExactLineInTableOrder) {
    // Each satellite trips exactly one row, listed roughly from the last row to the first. The
    // first two GPS 5 entries form the duplicate for row 16, and the later ones use distinct PRNs
    // so they do not add to it.
    const std::vector<SatelliteReport> reports{
        report_of({sat(Constellation::Gps, 5, std::nullopt, std::nullopt, -1.0f),  // 15
                   sat(Constellation::Gps, 5),                                     // 16
                   sat(Constellation::Gps, 6, std::nullopt, std::nullopt, 70.0f),  // 14
                   sat(Constellation::Gps, 7, std::nullopt, std::nullopt, 99.0f),  // 13
                   sat(Constellation::Gps, 8, std::nullopt, 400.0f),               // 12
                   sat(Constellation::Gps, 9, 91.0f),                              // 11
                   sat(Constellation::Gps, 10, -1.0f),                             // 10
                   sat(Constellation::Qzss, 11), sat(Constellation::NavIC, 15), sat(Constellation::BeiDou, 64),
                   sat(Constellation::Galileo, 37), sat(Constellation::Glonass, 33), sat(Constellation::Glonass, 65),
                   sat(Constellation::Gps, 65), sat(Constellation::Gps, 33), sat(Constellation::Gps, 0)}),
    };
    // Sixteen findings means one per row, so every row is non-zero here.
    const auto findings = satellite_findings(count_satellite_findings(reports));
    ASSERT_EQ(findings.size(), 16u);

    // Installed after the findings are computed, so only log_satellite_findings output is
    // captured.
    testing::LogCapture capture;
    log_satellite_findings(findings);
    const std::vector<std::string> expected{
        "1 satellite(s) with PRN 0 - PRN 0 is reserved and undefined in NMEA",
        "1 GPS satellite(s) with PRN 33-64 - this range is reserved for SBAS (WAAS, EGNOS, MSAS, GAGAN) per NMEA; if "
        "these are SBAS satellites, tag them with the GPS constellation (SBAS is treated as a GPS PRN range in the "
        "data model)",
        "1 GPS satellite(s) with PRN > 64 - outside the valid NMEA GPS/SBAS range (1-64); check the source data",
        "1 GLONASS satellite(s) with PRN 65-96 - looks like an un-stripped NMEA 4.11 GNGSV system-PRN (slot + 64); "
        "expected format is slot numbers 1-32 - subtract 64 before reporting",
        "1 GLONASS satellite(s) with PRN outside 1-32 - not in the valid range (1-32) or GNGSV offset range (65-96); "
        "check the source data",
        "1 Galileo satellite(s) with PRN > 36 - outside the valid range (E01-E36)",
        "1 BeiDou satellite(s) with PRN > 63 - outside the valid range (C01-C63)",
        "1 NavIC satellite(s) with PRN > 14 - outside the valid range (I01-I14)",
        "1 QZSS satellite(s) with PRN > 10 - outside the valid range (J01-J10)",
        "1 satellite(s) with negative elevation - below the horizon; valid NMEA elevation range is "
        "[0\xC2\xB0, 90\xC2\xB0]",
        "1 satellite(s) with elevation > 90\xC2\xB0 - above the zenith; valid NMEA elevation range is "
        "[0\xC2\xB0, 90\xC2\xB0]",
        "1 satellite(s) with azimuth outside [0\xC2\xB0, 360\xC2\xB0) - azimuth must be in "
        "[0\xC2\xB0, 360\xC2\xB0) per NMEA",
        "1 satellite(s) with SNR \xE2\x89\x88 99 dB-Hz - common firmware sentinel for unavailable signal strength; "
        "omit the SNR field when no measurement is available",
        "1 satellite(s) with SNR > 60 dB-Hz - above the physical limit for civil GNSS receivers; check for sentinel "
        "values or unit errors",
        "1 satellite(s) with negative SNR - SNR must be >= 0 dB-Hz",
        "1 satellite report(s) with duplicate (constellation, PRN) pairs - each satellite should appear at most once "
        "per report",
    };
    EXPECT_EQ(capture.messages(), expected);
    // Each record must carry the builder target, Warning level, the source file of the logging
    // code and a positive line number.
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.target, "korvalin_sdk::builder");
        EXPECT_EQ(r.level, LogLevel::Warning);
        EXPECT_EQ(r.file, "sdk/src/builder/satellite_findings.cpp");
        EXPECT_TRUE(r.line.has_value() && *r.line > 0);
    }
}

TEST(SatelliteFindings, NothingIsLoggedWhenWarningsAreNotAdmitted) {
    const std::vector<SatelliteReport> reports{report_of({sat(Constellation::Gps, 0)})};
    const auto findings = satellite_findings(count_satellite_findings(reports));
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].count, 1u);
    // subject holds only the text that follows the count, with no count and no explanation after
    // the dash.
    EXPECT_EQ(findings[0].subject, "satellite(s) with PRN 0");
    {
        // This capture admits Error and above only, so the Warning-level lines are dropped before
        // they reach the capture.
        testing::LogCapture capture(LogLevel::Error);
        log_satellite_findings(findings);
        EXPECT_TRUE(capture.records().empty());
    }
    // No sink at all: nothing happens.
    log_satellite_findings(findings);
}

TEST(SatelliteFindings, NoAnomalyLogsNothing) {
    const std::vector<SatelliteReport> reports{
        report_of({sat(Constellation::Gps, 12, 45.0f, 180.0f, 42.0f), sat(Constellation::Galileo, 3)})};
    testing::LogCapture capture;
    log_satellite_findings(satellite_findings(count_satellite_findings(reports)));
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace korvalin

namespace korvalin {
namespace {

TEST(SatelliteFindings, DuplicatesOfLargeAndBoundaryPrns) {
    // Returns row 16 (counts[15]) for a single report built from the given satellites.
    const auto dup = [](std::vector<Satellite> sats) {
        const std::vector<SatelliteReport> reports{report_of(std::move(sats))};
        return count_satellite_findings(reports).counts[15];
    };
    // PRN 70 is above the GPS range, yet a repeat is still detected.
    EXPECT_EQ(dup({sat(Constellation::Gps, 70), sat(Constellation::Gps, 70)}), 1u);
    EXPECT_EQ(dup({sat(Constellation::Gps, 63), sat(Constellation::Gps, 63)}), 1u);
    EXPECT_EQ(dup({sat(Constellation::Gps, 64), sat(Constellation::Gps, 64)}), 1u);
    // PRNs 63, 64 and 0 are all distinct, so the report has no duplicate.
    EXPECT_EQ(dup({sat(Constellation::Gps, 63), sat(Constellation::Gps, 64), sat(Constellation::Gps, 0)}), 0u);
    // A repeat at the largest uint32 PRN is detected within one constellation.
    EXPECT_EQ(dup({sat(Constellation::Qzss, 0xFFFF'FFFFu), sat(Constellation::Qzss, 0xFFFF'FFFFu)}), 1u);
    // The same maximal PRN in two constellations is no duplicate.
    EXPECT_EQ(dup({sat(Constellation::Qzss, 0xFFFF'FFFFu), sat(Constellation::NavIC, 0xFFFF'FFFFu)}), 0u);
}

// Against the plain definition: any earlier satellite of the report with
// the same constellation and PRN.
TEST(SatelliteFindings, DuplicateCountMatchesPairwiseComparison) {
    // A fixed seed keeps the 500 rounds the same on every run.
    std::mt19937_64 rng(99);
    for (int round = 0; round < 500; ++round) {
        std::vector<SatelliteReport> reports;
        std::uint32_t expected = 0;
        for (int r = 0; r < 5; ++r) {
            std::vector<Satellite> sats;
            // Each report gets between 0 and 13 satellites, so some are empty and some are one
            // element long.
            const std::size_t n = rng() % 14;
            for (std::size_t i = 0; i < n; ++i) {
                // Any constellation up to kConstellationCount may be drawn, so the check covers
                // them all.
                const auto c = static_cast<Constellation>(rng() % kConstellationCount);
                // Half of the PRNs come from 0-69 and half from 60-69, which makes repeats likely
                // and clusters values around 64.
                const auto prn = static_cast<std::uint32_t>(rng() % 2 ? rng() % 70 : 60 + rng() % 10);
                sats.push_back(sat(c, prn));
            }
            bool dup = false;
            // Compares every pair with j < i once, which matches the plain definition of a
            // duplicate.
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < i; ++j)
                    dup = dup || (sats[i].constellation == sats[j].constellation && sats[i].prn == sats[j].prn);
            // The bool adds 0 or 1, because a report counts at most once however many repeats it
            // holds.
            expected += dup;
            reports.push_back(report_of(std::move(sats)));
        }
        // The failing round is printed, and ASSERT stops the test at the first mismatch.
        ASSERT_EQ(count_satellite_findings(reports).counts[15], expected) << "round " << round;
    }
}

}  // namespace
}  // namespace korvalin
