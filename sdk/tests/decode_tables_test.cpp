// Decoding the satellite reports, map markers, event markers and styles of
// crafted files: the values carried, the older-file fallbacks, the
// warnings for carried values and every failure with its exact message.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/text.hpp"
#include "korvalin/time.hpp"
#include "log_capture.hpp"
#include "codec/decoder.hpp"
#include "support.hpp"

namespace korvalin {
namespace {

using testing::at_us;
using testing::AttrSpec;
using testing::f32s;
using testing::f64s;
using testing::FileSpec;
using testing::i64s;
using testing::kAbsent;
using testing::kT0;
using testing::LogCapture;
using testing::text_column;
using testing::u32s;
using testing::u64s;
using testing::u8s;
using testing::valid_spec;

using testing::decode;
using testing::error_of;

// This is the bit pattern of the smallest int64, written into unsigned time columns. The decoder
// reads those columns as signed microseconds, so this value comes out as -9223372036854775808, and
// with 7 added as -9223372036854775801. Both are expected to fail as past the UTC range.
constexpr std::uint64_t kMinI64Bits = 0x8000000000000000ull;

// A table of failures: each case changes a base file in one place.
struct FailureCase {
    // A label for the case only; it never changes the decoded file.
    const char* name;
    // Edits a copy of the suite's base spec in place. The base differs per suite (reports_spec,
    // markers_spec, event_markers_spec, styles_spec), so the same edit can mean different things
    // in different suites.
    std::function<void(FileSpec&)> change;
    // The whole text error_of must return, compared in full. Any change to the decoder's wording
    // breaks the matching case.
    std::string error;
};

// --- decode_fixed_str ---------------------------------------------------------------

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A row is exactly the given width in bytes. The text ends at the first nul, and every byte after
// that nul must also be nul; the result is the bytes before it.
TEST(DecodeFixedStr, WellFormedRows) {
    // Three bytes of text followed by five nul bytes decode to "abc". A row that is all nul
    // decodes to the empty string.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of(std::string("abc\0\0\0\0\0", 8)), 8), "abc");
    EXPECT_EQ(codec::decode_fixed_str(bytes_of(std::string(8, '\0')), 8), "");
    // Seven bytes fill an 8-byte row, because the row must keep one byte for its nul. This is the
    // longest text the width allows.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of(std::string("abcdefg\0", 8)), 8), "abcdefg");
    // A two-byte UTF-8 character is returned as its two bytes, unchanged.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of(std::string("\xc3\xa9\0\0", 4)), 4), "\xc3\xa9");
}

// Checks run in a fixed order: row size, then the terminator, then the padding after it, then
// UTF-8 of the text. Each case fails one check while passing all earlier ones, or fails several to
// show which one wins.
TEST(DecodeFixedStr, EachFailureInItsOrder) {
    using FE = FieldError;
    // Width first, even when the bytes are bad in every other way.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of("\xff\xff\xff"), 8), std::unexpected(FieldError(FE::RowSizeMismatch{3, 8})));
    // Eight bytes with no nul pass the size check, so the missing terminator is the failure. It
    // carries the width, 8.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of("abcdefgh"), 8), std::unexpected(FieldError(FE::MissingTerminator{8})));
    // The first nul is at offset 3. The stray 'd' is reported at offset 4, counted from the start
    // of the row and not from the nul.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of(std::string("abc\0d\0\0\0", 8)), 8), std::unexpected(FieldError(FE::PaddingNotNul{4})));
    // Padding before UTF-8.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of(std::string("\xff\0\0x", 4)), 4), std::unexpected(FieldError(FE::PaddingNotNul{3})));
    // The byte 0xff can start no UTF-8 sequence. The error gives index 1, where the bad sequence
    // starts, and a length of 1 byte.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of(std::string("a\xff\0\0", 4)), 4),
              std::unexpected(FieldError(FE::NotUtf8{Utf8Error{1, 1}})));
    // The bytes 0xe2 0x82 open a three-byte sequence that the nul cuts short. The length is
    // nullopt, marking an incomplete sequence rather than an invalid one; the index is still 1.
    EXPECT_EQ(codec::decode_fixed_str(bytes_of(std::string("a\xe2\x82\0", 4)), 4),
              std::unexpected(FieldError(FE::NotUtf8{Utf8Error{1, std::nullopt}})));
    // A zero-width row passes the size check but has no room for a nul. Empty input therefore
    // fails as MissingTerminator{0} instead of decoding to "".
    EXPECT_EQ(codec::decode_fixed_str({}, 0), std::unexpected(FieldError(FE::MissingTerminator{0})));
}

// --- Satellite reports -----------------------------------------------------------------

FileSpec reports_spec() {
    // Per the assertions below, this base holds two nav points and one report. The report is
    // attached to point 1 and lists two satellites, with prn 7 and prn 12.
    FileSpec s = valid_spec();
    testing::add_sat_reports(s);
    return s;
}

// Only the point a report names gets a SatelliteReport; point 0 stays without one. Elevation,
// azimuth and snr come through accessors that return optional values, and the second satellite
// carries an azimuth but no elevation or snr.
TEST(DecodeSatReports, ReportIsAttachedToItsNavPoint) {
    auto result = decode(reports_spec());
    ASSERT_TRUE(result) << result.error().message();
    // Exactly two nav points, one per row of the base nav table.
    ASSERT_EQ(result->points.size(), 2u);
    EXPECT_FALSE(result->points[0].satellites);
    ASSERT_TRUE(result->points[1].satellites);
    const SatelliteReport& report = *result->points[1].satellites;
    // The report's timestamps must hold a receiver time one second after kT0 and no host time.
    EXPECT_EQ(report.timestamps, Timestamps::gps_only(at_us(kT0 + 1'000'000)));
    ASSERT_EQ(report.tracked.size(), 2u);
    const Satellite& a = report.tracked[0];
    EXPECT_EQ(a.constellation, Constellation::Gps);
    EXPECT_EQ(a.prn, 7u);
    EXPECT_TRUE(a.in_fix);
    EXPECT_EQ(a.elevation(), 45.0f);
    EXPECT_EQ(a.azimuth(), 180.0f);
    EXPECT_EQ(a.snr(), 38.5f);
    const Satellite& b = report.tracked[1];
    EXPECT_EQ(b.constellation, Constellation::Galileo);
    EXPECT_EQ(b.prn, 12u);
    EXPECT_FALSE(b.in_fix);
    EXPECT_FALSE(b.elevation());
    EXPECT_EQ(b.azimuth(), 90.0f);
    EXPECT_FALSE(b.snr());
}

// Six satellites, all in the one report, cover constellation codes 0 to 5 in turn, along with edge
// values that the decoder passes through unchanged.
TEST(DecodeSatReports, EveryConstellationCodeAndRawByteValues) {
    FileSpec s = reports_spec();
    // Every row names report 0, the only report, so all six satellites land on point 1 in row
    // order.
    s.columns["tracked_sats/sat_report_idx"] = u64s({0, 0, 0, 0, 0, 0});
    s.columns["tracked_sats/constellation"] = u8s({0, 1, 2, 3, 4, 5});
    // The largest u32 prn must survive unchanged.
    s.columns["tracked_sats/prn"] = u32s({0, 1, 2, 3, 4, 4294967295u});
    // in_fix is a byte: 0 decodes to false, and 1, 2 and 255 all decode to true.
    s.columns["tracked_sats/in_fix"] = u8s({0, 1, 2, 255, 0, 0});
    // Elevation, azimuth and snr are copied without range checks. An elevation of -5, an azimuth
    // of 400 and an snr of 99 all come back as stored.
    s.columns["tracked_sats/elevation"] = f32s({-5, 95, 0, 0, 0, 0});
    s.columns["tracked_sats/azimuth"] = f32s({400, 0, 0, 0, 0, 0});
    s.columns["tracked_sats/snr"] = f32s({99, 0, 0, 0, 0, -1});
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    const auto& t = result->points[1].satellites->tracked;
    ASSERT_EQ(t.size(), 6u);
    const Constellation expected[] = {Constellation::Gps,    Constellation::Glonass, Constellation::Galileo,
                                      Constellation::BeiDou, Constellation::NavIC,   Constellation::Qzss};
    // The decoder maps codes 0 to 5, in order, to Gps, Glonass, Galileo, BeiDou, NavIC and Qzss.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(t[i].constellation, expected[i]);
    EXPECT_FALSE(t[0].in_fix);
    EXPECT_TRUE(t[2].in_fix);  // any non-zero byte
    EXPECT_TRUE(t[3].in_fix);
    EXPECT_EQ(t[0].elevation(), -5.0f);  // no range checks
    EXPECT_EQ(t[0].azimuth(), 400.0f);
    EXPECT_EQ(t[0].snr(), 99.0f);
    EXPECT_EQ(t[5].prn, 4294967295u);
}

// Once sat_reports is gone, the satellites still stored in tracked_sats attach to nothing, so no
// point gets a report.
TEST(DecodeSatReports, TrackedSatsWithoutSatReportsIsIgnored) {
    FileSpec s = reports_spec();
    s.drop_group("sat_reports");
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->points[0].satellites);
    EXPECT_FALSE(result->points[1].satellites);
}

// A one-row constellation column holding code 99 would fail both the row count and the code check
// if it were read. Success shows that tracked_sats is never opened when sat_reports is absent.
TEST(DecodeSatReports, BrokenTrackedSatsIsNotOpenedWithoutSatReports) {
    FileSpec s = reports_spec();
    s.drop_group("sat_reports");
    s.columns["tracked_sats/constellation"] = u8s({99});
    auto result = decode(s);
    EXPECT_TRUE(result) << result.error().message();
}

// Report 0 goes to point 0 and report 1 to point 1, and both satellites name report 1. Report 0 is
// therefore kept with an empty list, still carrying its own time.
TEST(DecodeSatReports, ReportThatNoSatellitePointsAtIsEmpty) {
    FileSpec s = reports_spec();
    s.columns["sat_reports/nav_point_idx"] = u64s({0, 1});
    // Report 0 has only a receiver time, and report 1 only a host time, kT0 + 7.
    s.columns["sat_reports/gps_time_us"] = u64s({std::uint64_t(kT0), kAbsent});
    s.columns["sat_reports/sys_time_us"] = u64s({kAbsent, std::uint64_t(kT0 + 7)});
    s.columns["tracked_sats/sat_report_idx"] = u64s({1, 1});
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->points[0].satellites);
    // An attached report with no satellites yields an empty list, not a missing report.
    EXPECT_TRUE(result->points[0].satellites->tracked.empty());
    EXPECT_EQ(result->points[0].satellites->timestamps, Timestamps::gps_only(at_us(kT0)));
    ASSERT_TRUE(result->points[1].satellites);
    EXPECT_EQ(result->points[1].satellites->tracked.size(), 2u);
    EXPECT_EQ(result->points[1].satellites->timestamps, Timestamps::sys_only(at_us(kT0 + 7)));
}

// Both reports name point 1. The later row, report 1, replaces report 0 along with its times and
// its one satellite, row 1 with prn 12; report 0's satellite is dropped.
TEST(DecodeSatReports, LaterReportForTheSamePointWins) {
    FileSpec s = reports_spec();
    s.columns["sat_reports/nav_point_idx"] = u64s({1, 1});
    s.columns["sat_reports/gps_time_us"] = u64s({std::uint64_t(kT0), std::uint64_t(kT0 + 3)});
    s.columns["sat_reports/sys_time_us"] = u64s({std::uint64_t(kT0 + 1), std::uint64_t(kT0 + 4)});
    s.columns["tracked_sats/sat_report_idx"] = u64s({0, 1});
    LogCapture capture;
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->points[1].satellites);
    EXPECT_EQ(result->points[1].satellites->timestamps, Timestamps::both(at_us(kT0 + 3), at_us(kT0 + 4)));
    ASSERT_EQ(result->points[1].satellites->tracked.size(), 1u);
    EXPECT_EQ(result->points[1].satellites->tracked[0].prn, 12u);
    // Replacing a report is silent: no log record is written.
    EXPECT_TRUE(capture.records().empty());
}

// Without gps_time_us, the signed time column supplies the receiver time, so a negative value such
// as -5 µs is accepted.
TEST(DecodeSatReports, OlderFileTakesReceiverTimesFromTheTimeColumn) {
    FileSpec s = reports_spec();
    s.columns.erase("sat_reports/gps_time_us");
    s.columns["sat_reports/time"] = i64s({-5});
    // A host time column is not looked at in this case, whatever it holds.
    s.columns["sat_reports/sys_time_us"] = u64s({1, 2, 3});
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    // The host column has three rows, which would fail the row count against one report if it were
    // read. It contributes nothing, and the report holds the receiver time only.
    EXPECT_EQ(result->points[1].satellites->timestamps, Timestamps::gps_only(at_us(-5)));
}

// Every tracked_sats column is emptied, so no satellite exists at all. The one report still
// reaches point 1, with an empty list.
TEST(DecodeSatReports, ZeroSatellitesInAReport) {
    FileSpec s = reports_spec();
    for (const char* name : {"sat_report_idx"}) s.columns[std::string("tracked_sats/") + name] = u64s({});
    s.columns["tracked_sats/constellation"] = u8s({});
    s.columns["tracked_sats/prn"] = u32s({});
    s.columns["tracked_sats/in_fix"] = u8s({});
    for (const char* name : {"elevation", "azimuth", "snr"}) s.columns[std::string("tracked_sats/") + name] = f32s({});
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->points[1].satellites);
    EXPECT_TRUE(result->points[1].satellites->tracked.empty());
}

// Satellites are put into their lists a column at a time; wherever their
// rows lie, each report's list holds them in row order with every column's
// value, and a report that a later one replaces keeps nothing.
struct ListsCase {
    // Names the case in test output, both through PrintTo and through the name lambda of the
    // instantiation.
    const char* name;
    // The nav point of each of the three reports. A later report that names the same point
    // replaces the earlier one.
    std::vector<std::uint64_t> nav_point_idx;   // three reports
    // The report index of each of the six satellite rows.
    std::vector<std::uint64_t> sat_report_idx;  // six satellites
    // Indices into the table of expected rows, in the order the point's list must hold them.
    std::vector<std::size_t> rows_of_point[2];  // the rows each nav point's list holds
    // Index into the times table for the report that ends up on each point.
    std::size_t report_of_point[2];             // the report each nav point carries
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ListsCase& c, std::ostream* os) { *os << c.name; }

class DecodeSatelliteLists : public ::testing::TestWithParam<ListsCase> {};

// All satellite columns get distinct values, so each decoded Satellite matches exactly one stored
// row.
TEST_P(DecodeSatelliteLists, HoldTheirRowsInOrder) {
    const ListsCase& c = GetParam();
    // A NaN in a float column decodes as a missing value. Rows 0, 2 and 3 each lose one field in
    // the expected table.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    FileSpec s = reports_spec();
    s.columns["sat_reports/nav_point_idx"] = u64s(c.nav_point_idx);
    s.columns["sat_reports/gps_time_us"] =
        u64s({std::uint64_t(kT0), std::uint64_t(kT0 + 1), std::uint64_t(kT0 + 2)});
    // Only report 1 has a host time, kT0 + 11; reports 0 and 2 carry receiver times only.
    s.columns["sat_reports/sys_time_us"] = u64s({kAbsent, std::uint64_t(kT0 + 11), kAbsent});
    s.columns["tracked_sats/sat_report_idx"] = u64s(c.sat_report_idx);
    s.columns["tracked_sats/constellation"] = u8s({0, 1, 2, 3, 4, 5});
    s.columns["tracked_sats/prn"] = u32s({10, 11, 12, 13, 14, 15});
    // Row 5 stores 3 for in_fix, which still decodes to true.
    s.columns["tracked_sats/in_fix"] = u8s({1, 0, 1, 0, 0, 3});
    s.columns["tracked_sats/elevation"] = f32s({1, 2, nan, 4, 5, 6});
    s.columns["tracked_sats/azimuth"] = f32s({nan, 20, 30, 40, 50, 60});
    // Row 5 stores -0.0f. Float == cannot tell it from 0, so its sign is checked separately below.
    s.columns["tracked_sats/snr"] = f32s({100, 200, 300, nan, 500, -0.0f});
    // The expected satellite for each stored row. The arguments follow the column order:
    // constellation, prn, in_fix, elevation, azimuth, snr.
    const Satellite row[] = {
        Satellite(Constellation::Gps, 10, true, 1.0f, std::nullopt, 100.0f),
        Satellite(Constellation::Glonass, 11, false, 2.0f, 20.0f, 200.0f),
        Satellite(Constellation::Galileo, 12, true, std::nullopt, 30.0f, 300.0f),
        Satellite(Constellation::BeiDou, 13, false, 4.0f, 40.0f, std::nullopt),
        Satellite(Constellation::NavIC, 14, false, 5.0f, 50.0f, 500.0f),
        Satellite(Constellation::Qzss, 15, true, 6.0f, 60.0f, -0.0f),
    };
    // Expected times of reports 0, 1 and 2.
    const Timestamps times[] = {Timestamps::gps_only(at_us(kT0)), Timestamps::both(at_us(kT0 + 1), at_us(kT0 + 11)),
                                Timestamps::gps_only(at_us(kT0 + 2))};

    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        // Every point gets a report in every case, even a point that no satellite row names.
        ASSERT_TRUE(result->points[p].satellites);
        EXPECT_EQ(result->points[p].satellites->timestamps, times[c.report_of_point[p]]);
        const std::vector<Satellite>& got = result->points[p].satellites->tracked;
        ASSERT_EQ(got.size(), c.rows_of_point[p].size());
        // Holds only if each list's storage was sized from the satellite counts before the columns
        // were copied in, rather than grown as rows arrived.
        EXPECT_EQ(got.capacity(), got.size());  // made at its size
        for (std::size_t t = 0; t < got.size(); ++t) {
            const Satellite& want = row[c.rows_of_point[p][t]];
            EXPECT_TRUE(got[t] == want) << "satellite " << t << ": prn " << got[t].prn;
            // value_or(1.0f) makes a missing snr compare as positive on both sides, so only row
            // 5's -0.0f actually tests the sign.
            EXPECT_EQ(std::signbit(got[t].snr().value_or(1.0f)), std::signbit(want.snr().value_or(1.0f)));
        }
    }
}

// Take OutOfReportOrder: the reports go to points 1, 0 and 1, so report 2 replaces report 0 on
// point 1. The satellites name reports 2, 1, 0, 2, 1, 2. Point 0 gets rows 1 and 4 from report 1,
// point 1 gets rows 0, 3 and 5 from report 2, and row 2, which belongs to the replaced report, is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeSatelliteLists,
    ::testing::Values(
        ListsCase{"InReportOrder", {0, 1, 1}, {0, 0, 1, 1, 2, 2}, {{0, 1}, {4, 5}}, {0, 2}},
        ListsCase{"InReportOrderAroundAReplacedReport", {0, 0, 1}, {0, 0, 1, 1, 1, 2}, {{2, 3, 4}, {5}}, {1, 2}},
        ListsCase{"OutOfReportOrder", {1, 0, 1}, {2, 1, 0, 2, 1, 2}, {{1, 4}, {0, 3, 5}}, {1, 2}},
        ListsCase{"OutOfReportOrderWithTheReplacedReportLast", {0, 1, 0}, {2, 1, 0, 2, 1, 0}, {{0, 3}, {1, 4}},
                  {2, 1}},
        ListsCase{"EveryRowInTheLastReport", {1, 1, 0}, {2, 2, 2, 2, 2, 2}, {{0, 1, 2, 3, 4, 5}, {}}, {2, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class DecodeSatReportFailures : public ::testing::TestWithParam<FailureCase> {};

// Each case edits one copy of reports_spec and compares the whole first error. Report indices must
// be below the report count, so index 1 against one report already fails.
TEST_P(DecodeSatReportFailures, ReportsTheFirstFailure) {
    FileSpec spec = reports_spec();
    GetParam().change(spec);
    EXPECT_EQ(error_of(decode(spec)), GetParam().error);
}

// The cases pin the order of checks. Row counts come before any row, with tracked_sats counts
// checked in column order. All satellite rows are checked before any report row, row by row, the
// code before the index. Within a report row, the times come before the nav point index.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeSatReportFailures,
    ::testing::Values(
        FailureCase{"gps_count",
                    [](FileSpec& s) {
                        // Both time columns have wrong counts. gps_time_us, with 2 rows against 1
                        // report, is reported.
                        s.columns["sat_reports/gps_time_us"] = u64s({1, 2});
                        s.columns["sat_reports/sys_time_us"] = u64s({1, 2, 3});
                    },
                    "dataset \"gps_time_us\" in group \"sat_reports\": expected 1 rows but found 2"},
        FailureCase{"sys_count", [](FileSpec& s) { s.columns["sat_reports/sys_time_us"] = u64s({}); },
                    "dataset \"sys_time_us\" in group \"sat_reports\": expected 1 rows but found 0"},
        FailureCase{"older_time_count",
                    [](FileSpec& s) {
                        // An older file: time replaces gps_time_us, and its count is checked
                        // against the one report.
                        s.columns.erase("sat_reports/gps_time_us");
                        s.columns["sat_reports/time"] = i64s({1, 2});
                    },
                    "dataset \"time\" in group \"sat_reports\": expected 1 rows but found 2"},
        FailureCase{"tracked_constellation_count",
                    [](FileSpec& s) {
                        // constellation and snr both hold one row; the earlier column,
                        // constellation, is reported.
                        s.columns["tracked_sats/constellation"] = u8s({0});
                        s.columns["tracked_sats/snr"] = f32s({0});
                    },
                    "dataset \"constellation\" in group \"tracked_sats\": expected 2 rows but found 1"},
        FailureCase{"tracked_prn_count", [](FileSpec& s) { s.columns["tracked_sats/prn"] = u32s({1, 2, 3}); },
                    "dataset \"prn\" in group \"tracked_sats\": expected 2 rows but found 3"},
        FailureCase{"tracked_in_fix_count", [](FileSpec& s) { s.columns["tracked_sats/in_fix"] = u8s({}); },
                    "dataset \"in_fix\" in group \"tracked_sats\": expected 2 rows but found 0"},
        FailureCase{"tracked_elevation_count", [](FileSpec& s) { s.columns["tracked_sats/elevation"] = f32s({1}); },
                    "dataset \"elevation\" in group \"tracked_sats\": expected 2 rows but found 1"},
        FailureCase{"tracked_azimuth_count", [](FileSpec& s) { s.columns["tracked_sats/azimuth"] = f32s({1}); },
                    "dataset \"azimuth\" in group \"tracked_sats\": expected 2 rows but found 1"},
        FailureCase{"tracked_snr_count", [](FileSpec& s) { s.columns["tracked_sats/snr"] = f32s({1}); },
                    "dataset \"snr\" in group \"tracked_sats\": expected 2 rows but found 1"},
        FailureCase{"unknown_constellation", [](FileSpec& s) { s.columns["tracked_sats/constellation"] = u8s({0, 9}); },
                    "unknown constellation code 9 in dataset \"tracked_sats/constellation\""},
        FailureCase{"code_before_index",
                    [](FileSpec& s) {
                        // Row 0 holds both the unknown code 6 and index 9, past the reports. The
                        // code is reported.
                        s.columns["tracked_sats/constellation"] = u8s({6, 0});
                        s.columns["tracked_sats/sat_report_idx"] = u64s({9, 0});
                    },
                    "unknown constellation code 6 in dataset \"tracked_sats/constellation\""},
        FailureCase{"code_row_before_index_row",
                    [](FileSpec& s) {
                        // The bad code in row 0 wins over the bad index in row 1.
                        s.columns["tracked_sats/constellation"] = u8s({6, 0});
                        s.columns["tracked_sats/sat_report_idx"] = u64s({0, 9});
                    },
                    "unknown constellation code 6 in dataset \"tracked_sats/constellation\""},
        FailureCase{"index_row_before_code_row",
                    [](FileSpec& s) {
                        // The bad index in row 0 wins over the bad code in row 1, so satellites
                        // are checked a row at a time, not a column at a time.
                        s.columns["tracked_sats/constellation"] = u8s({0, 6});
                        s.columns["tracked_sats/sat_report_idx"] = u64s({9, 0});
                    },
                    "tracked_sats/sat_report_idx: record 0 holds index 9, past the row count of sat_reports (1)"},
        FailureCase{"every_count_before_any_row",
                    [](FileSpec& s) {
                        // An unknown code and an out-of-range index in the rows still lose to the
                        // wrong azimuth count, which is checked before any row.
                        s.columns["tracked_sats/constellation"] = u8s({9, 0});
                        s.columns["tracked_sats/sat_report_idx"] = u64s({5, 0});
                        s.columns["tracked_sats/azimuth"] = f32s({1, 2, 3});
                    },
                    "dataset \"azimuth\" in group \"tracked_sats\": expected 2 rows but found 3"},
        FailureCase{"first_wrong_count_of_several",
                    [](FileSpec& s) {
                        // in_fix and snr are both short; in_fix, earlier in the column order, is
                        // named.
                        s.columns["tracked_sats/in_fix"] = u8s({1});
                        s.columns["tracked_sats/snr"] = f32s({});
                    },
                    "dataset \"in_fix\" in group \"tracked_sats\": expected 2 rows but found 1"},
        FailureCase{"satellite_of_a_replaced_report",
                    [](FileSpec& s) {
                        // Report 1 replaces report 0 on point 1. Even so, the satellite in row 1,
                        // which names report 0, still has its code checked.
                        s.columns["sat_reports/nav_point_idx"] = u64s({1, 1});
                        s.columns["sat_reports/gps_time_us"] = u64s({std::uint64_t(kT0), std::uint64_t(kT0 + 1)});
                        s.columns["sat_reports/sys_time_us"] = u64s({kAbsent, kAbsent});
                        s.columns["tracked_sats/sat_report_idx"] = u64s({1, 0});
                        s.columns["tracked_sats/constellation"] = u8s({0, 7});
                    },
                    "unknown constellation code 7 in dataset \"tracked_sats/constellation\""},
        FailureCase{"satellite_of_a_report_past_the_points",
                    [](FileSpec& s) {
                        // The report's nav index 2 is past the two points, but the satellite's
                        // unknown code 8 is found first.
                        s.columns["sat_reports/nav_point_idx"] = u64s({2});
                        s.columns["tracked_sats/constellation"] = u8s({0, 8});
                    },
                    "unknown constellation code 8 in dataset \"tracked_sats/constellation\""},
        FailureCase{"satellite_index_past_reports",
                    [](FileSpec& s) { s.columns["tracked_sats/sat_report_idx"] = u64s({0, 9}); },
                    "tracked_sats/sat_report_idx: record 1 holds index 9, past the row count of sat_reports (1)"},
        FailureCase{"satellite_index_equal_to_count",
                    [](FileSpec& s) { s.columns["tracked_sats/sat_report_idx"] = u64s({1, 0}); },
                    "tracked_sats/sat_report_idx: record 0 holds index 1, past the row count of sat_reports (1)"},
        FailureCase{"satellites_before_reports",
                    [](FileSpec& s) {
                        // A report with no time loses to the satellite's unknown code 200.
                        s.columns["tracked_sats/constellation"] = u8s({0, 200});
                        s.columns["sat_reports/gps_time_us"] = u64s({kAbsent});
                    },
                    "unknown constellation code 200 in dataset \"tracked_sats/constellation\""},
        FailureCase{"nav_point_index_past_points",
                    [](FileSpec& s) { s.columns["sat_reports/nav_point_idx"] = u64s({2}); },
                    "sat_reports/nav_point_idx: record 0 holds index 2, past the row count of nav_points (2)"},
        FailureCase{"earlier_bad_index_before_later_bad_time",
                    [](FileSpec& s) {
                        // Row 0's bad nav index is found before row 1's missing times.
                        s.columns["sat_reports/nav_point_idx"] = u64s({7, 1});
                        s.columns["sat_reports/gps_time_us"] = u64s({std::uint64_t(kT0), kAbsent});
                        s.columns["sat_reports/sys_time_us"] = u64s({kAbsent, kAbsent});
                    },
                    "sat_reports/nav_point_idx: record 0 holds index 7, past the row count of nav_points (2)"},
        FailureCase{"earlier_bad_time_before_later_bad_index",
                    [](FileSpec& s) {
                        // Row 0's missing times are found before row 1's bad nav index.
                        s.columns["sat_reports/nav_point_idx"] = u64s({1, 7});
                        s.columns["sat_reports/gps_time_us"] = u64s({kAbsent, std::uint64_t(kT0)});
                        s.columns["sat_reports/sys_time_us"] = u64s({kAbsent, kAbsent});
                    },
                    "satellite report 0 has neither a receiver nor a host timestamp"},
        FailureCase{"report_without_time",
                    [](FileSpec& s) { s.columns["sat_reports/gps_time_us"] = u64s({kAbsent}); },
                    "satellite report 0 has neither a receiver nor a host timestamp"},
        FailureCase{"time_before_index",
                    [](FileSpec& s) {
                        // In the same report row, the missing times are reported before the bad
                        // index 7.
                        s.columns["sat_reports/gps_time_us"] = u64s({kAbsent});
                        s.columns["sat_reports/nav_point_idx"] = u64s({7});
                    },
                    "satellite report 0 has neither a receiver nor a host timestamp"},
        FailureCase{"gps_out_of_range",
                    [](FileSpec& s) { s.columns["sat_reports/gps_time_us"] = u64s({kMinI64Bits}); },
                    "sat_reports/gps_time_us: record 0 holds -9223372036854775808 microseconds, past the range a UTC "
                    "timestamp covers"},
        FailureCase{"sys_out_of_range",
                    [](FileSpec& s) { s.columns["sat_reports/sys_time_us"] = u64s({kMinI64Bits + 7}); },
                    "sat_reports/sys_time_us: record 0 holds -9223372036854775801 microseconds, past the range a UTC "
                    "timestamp covers"},
        FailureCase{"older_time_out_of_range_named_gps",
                    [](FileSpec& s) {
                        // With only the older time column present, an out-of-range value is still
                        // reported under the gps_time_us name.
                        s.columns.erase("sat_reports/gps_time_us");
                        s.columns["sat_reports/time"] = i64s({std::numeric_limits<std::int64_t>::max()});
                    },
                    "sat_reports/gps_time_us: record 0 holds 9223372036854775807 microseconds, past the range a UTC "
                    "timestamp covers"},
        FailureCase{"older_time_all_bits_set",
                    [](FileSpec& s) {
                        // The value -1 in the older time column counts as no receiver time. The
                        // host column, holding kT0 here, is not consulted, so the report has
                        // neither time.
                        s.columns.erase("sat_reports/gps_time_us");
                        s.columns["sat_reports/time"] = i64s({-1});
                        s.columns["sat_reports/sys_time_us"] = u64s({std::uint64_t(kT0)});
                    },
                    "satellite report 0 has neither a receiver nor a host timestamp"}),
    testing::CaseName{});

struct MissingCase {
    // Label of the case only.
    const char* name;
    // Removes or replaces one required object of full_spec.
    std::function<void(FileSpec&)> change;
};

class DecodeTablesMissing : public ::testing::TestWithParam<MissingCase> {};

// A base with all four tables, so each missing dataset is tested against a file that is otherwise
// complete.
FileSpec full_spec() {
    FileSpec s = valid_spec();
    testing::add_sat_reports(s);
    testing::add_markers(s);
    testing::add_event_markers(s);
    testing::add_styles(s);
    return s;
}

// A missing object, or one of the wrong kind, surfaces as the Hdf5 error category. Only the
// category is checked, not the message.
TEST_P(DecodeTablesMissing, AMissingRequiredObjectIsAnHdf5Error) {
    FileSpec spec = full_spec();
    GetParam().change(spec);
    auto result = decode(spec);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
}

// Captures the path pointer itself, so callers pass string literals that outlive every case.
std::function<void(FileSpec&)> erase(const char* path) {
    return [path](FileSpec& s) { s.columns.erase(path); };
}

// Covers each dataset of every table. It also shows that every dataset is opened before any count
// or row is checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTablesMissing,
    ::testing::Values(MissingCase{"sat_reports_without_tracked_sats", [](FileSpec& s) { s.drop_group("tracked_sats"); }},
                      MissingCase{"nav_point_idx", erase("sat_reports/nav_point_idx")},
                      MissingCase{"older_file_without_time",
                                  [](FileSpec& s) {
                                      // Erasing gps_time_us from a file with no time column leaves
                                      // no source of receiver time at all.
                                      s.columns.erase("sat_reports/gps_time_us");
                                  }},
                      MissingCase{"sat_report_idx", erase("tracked_sats/sat_report_idx")},
                      MissingCase{"constellation", erase("tracked_sats/constellation")},
                      MissingCase{"prn", erase("tracked_sats/prn")},
                      MissingCase{"in_fix", erase("tracked_sats/in_fix")},
                      MissingCase{"elevation", erase("tracked_sats/elevation")},
                      MissingCase{"azimuth", erase("tracked_sats/azimuth")},
                      MissingCase{"snr", erase("tracked_sats/snr")},
                      MissingCase{"snr_after_a_wrong_count",
                                  [](FileSpec& s) {
                                      // constellation's count is wrong, but the missing snr is
                                      // what fails. This shows every column is opened before
                                      // counts are compared.
                                      s.columns["tracked_sats/constellation"] = u8s({0});
                                      s.columns.erase("tracked_sats/snr");
                                  }},
                      MissingCase{"snr_after_a_bad_row",
                                  [](FileSpec& s) {
                                      // Likewise, an unknown code in a row loses to the missing
                                      // snr.
                                      s.columns["tracked_sats/constellation"] = u8s({0, 99});
                                      s.columns.erase("tracked_sats/snr");
                                  }},
                      MissingCase{"markers_time", erase("markers/time")},
                      MissingCase{"markers_lat", erase("markers/lat")},
                      MissingCase{"markers_lon", erase("markers/lon")},
                      MissingCase{"markers_icon", erase("markers/icon")},
                      MissingCase{"markers_label", erase("markers/label")},
                      MissingCase{"event_markers_time", erase("event_markers/sys_time_us")},
                      MissingCase{"event_markers_lat", erase("event_markers/lat")},
                      MissingCase{"event_markers_lon", erase("event_markers/lon")},
                      MissingCase{"event_markers_path", erase("event_markers/variant_path")},
                      MissingCase{"event_markers_annotation", erase("event_markers/annotation")},
                      MissingCase{"styles_path", erase("event_marker_styles/variant_path")},
                      MissingCase{"styles_icon", erase("event_marker_styles/icon_name")},
                      MissingCase{"styles_color", erase("event_marker_styles/color_hex")},
                      MissingCase{"markers_is_a_dataset",
                                  [](FileSpec& s) {
                                      // A dataset where the markers group belongs is also an Hdf5
                                      // failure rather than a decode message.
                                      s.drop_group("markers");
                                      s.columns["markers"] = u8s({1});
                                  }},
                      MissingCase{"tracked_sats_is_a_dataset",
                                  [](FileSpec& s) {
                                      // The same holds for tracked_sats.
                                      s.drop_group("tracked_sats");
                                      s.columns["tracked_sats"] = u8s({1});
                                  }}),
    testing::CaseName{});

// Each of the three marker and style tables decodes to two rows, and no warning is logged.
TEST(DecodeTables, FullFileDecodesEveryTable) {
    LogCapture capture;
    auto result = decode(full_spec());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->markers.size(), 2u);
    EXPECT_EQ(result->event_markers.size(), 2u);
    EXPECT_EQ(result->event_marker_styles.size(), 2u);
    EXPECT_TRUE(capture.records().empty());
}

// Tables are decoded one after another, so the first broken table in that order decides the
// message.
TEST(DecodeTables, TablesAreReadInOrderSoTheFirstBrokenOneIsReported) {
    FileSpec s = full_spec();
    // markers, event_markers and event_marker_styles each get a bad column; markers is read first
    // of the three.
    s.columns["markers/lat"] = f64s({1});
    s.columns["event_markers/lat"] = f64s({1});
    // One byte cannot fill the two 8-byte colour rows, which need 16.
    s.columns["event_marker_styles/color_hex"] = u8s({1});
    EXPECT_EQ(error_of(decode(s)), "dataset \"lat\" in group \"markers\": expected 2 rows but found 1");
    // A bad code in tracked_sats then takes over the error, so satellites are read before markers.
    s.columns["tracked_sats/constellation"] = u8s({0, 77});
    EXPECT_EQ(error_of(decode(s)), "unknown constellation code 77 in dataset \"tracked_sats/constellation\"");
    // With markers intact again, event_markers is read before event_marker_styles.
    s = full_spec();
    s.columns["event_markers/lat"] = f64s({1});
    s.columns["event_marker_styles/color_hex"] = u8s({1});
    EXPECT_EQ(error_of(decode(s)), "dataset \"lat\" in group \"event_markers\": expected 2 rows but found 1");
}

// --- Markers ------------------------------------------------------------------------

FileSpec markers_spec() {
    // Per the assertions below, this base holds two markers.
    FileSpec s = valid_spec();
    testing::add_markers(s);
    return s;
}

// Markers come back in stored order, with time, label, icon, lat and lon copied from their
// columns.
TEST(DecodeMarkers, MarkersKeepStoredOrderAndValues) {
    auto result = decode(markers_spec());
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->markers.size(), 2u);
    const Marker& a = result->markers[0];
    EXPECT_EQ(a.annotation.time, at_us(kT0 + 500'000));
    EXPECT_EQ(a.annotation.label, "start");
    EXPECT_EQ(a.annotation.icon, AnnotationIcon(MarkerIcon::Pin));
    EXPECT_EQ(a.lat, 48.15);
    EXPECT_EQ(a.lon, 11.55);
    const Marker& b = result->markers[1];
    EXPECT_FALSE(b.annotation.label);  // an empty field is no label
    EXPECT_EQ(b.annotation.icon, AnnotationIcon(MarkerIcon::Satellite));
}

// Label rows are 256 bytes, so 255 bytes plus the nul is the longest label. A three-byte UTF-8
// character decodes as such.
TEST(DecodeMarkers, LabelOfTheFullLengthAndMarkerTimeMinusOne) {
    FileSpec s = markers_spec();
    s.columns["markers/label"] = text_column({std::string(255, 'x'), "\xe2\x82\xac"}, 256);
    // A time of -1 µs, one microsecond before the epoch, must decode.
    s.columns["markers/time"] = i64s({-1, 0});
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->markers[0].annotation.label, std::string(255, 'x'));
    EXPECT_EQ(result->markers[1].annotation.label, "\xe2\x82\xac");
    // The RFC 3339 text shows the whole second that holds the instant, with no fraction, while
    // to_unix_us keeps the exact -1.
    EXPECT_EQ(format_rfc3339(result->markers[0].annotation.time), "1969-12-31T23:59:59Z");
    EXPECT_EQ(to_unix_us(result->markers[0].annotation.time), -1);
}

// The label dataset gets a flat shape of 512 bytes. Decoding still cuts it into 256-byte rows, so
// only the byte count matters.
TEST(DecodeMarkers, LabelColumnIsCutIntoRowsWhateverItsShape) {
    FileSpec s = markers_spec();
    s.columns["markers/label"].options.dims = {512};
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->markers[0].annotation.label, "start");
}

// Codes 200 and 14 are not known icons. Each is kept as its raw code with is_known false, and each
// row logs one warning.
TEST(DecodeMarkers, UnknownIconCodeIsCarriedWithOneWarningPerRow) {
    FileSpec s = markers_spec();
    s.columns["markers/icon"] = u8s({200, 14});
    LogCapture capture;
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->markers[0].annotation.icon.code(), 200);
    EXPECT_FALSE(result->markers[0].annotation.icon.is_known());
    EXPECT_EQ(result->markers[1].annotation.icon.code(), 14);
    ASSERT_EQ(capture.records().size(), 2u);
    EXPECT_EQ(capture.records()[0].message, "unrecognized markers/icon code 200, preserving it as-is");
    EXPECT_EQ(capture.records()[1].message, "unrecognized markers/icon code 14, preserving it as-is");
    for (const auto& r : capture.records()) {
        // Every warning goes to the korvalin_sdk::read target at warning level and is recorded
        // from tables.cpp.
        EXPECT_EQ(r.target, "korvalin_sdk::read");
        EXPECT_EQ(r.level, LogLevel::Warning);
        EXPECT_EQ(r.file, "sdk/src/codec/tables.cpp");
    }
}

// Row 0 has the unknown icon 255 and a time of int64 min. Decoding fails on the time, but the
// warning already logged for the icon remains.
TEST(DecodeMarkers, IconWarningIsLoggedEvenWhenTheTimeThenFails) {
    FileSpec s = markers_spec();
    s.columns["markers/icon"] = u8s({255, 0});
    s.columns["markers/time"] = i64s({std::numeric_limits<std::int64_t>::min(), 0});
    LogCapture capture;
    EXPECT_EQ(error_of(decode(s)),
              "markers/time: record 0 holds -9223372036854775808 microseconds, past the range a UTC timestamp covers");
    // Only one warning is logged, because row 1's icon code 0 is known.
    EXPECT_EQ(capture.messages("korvalin_sdk::read"),
              std::vector<std::string>{"unrecognized markers/icon code 255, preserving it as-is"});
}

class DecodeMarkerFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeMarkerFailures, ReportsTheFirstFailure) {
    FileSpec spec = markers_spec();
    GetParam().change(spec);
    EXPECT_EQ(error_of(decode(spec)), GetParam().error);
}

// Counts of lat, lon and icon come before label. The label count is in bytes: rows times 256, so
// two 255-byte rows give 510 against 512, and one 256-byte row gives 256. Within a row, the label
// is read before the time.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeMarkerFailures,
    ::testing::Values(
        FailureCase{"lat_count", [](FileSpec& s) { s.columns["markers/lat"] = f64s({1, 2, 3}); },
                    "dataset \"lat\" in group \"markers\": expected 2 rows but found 3"},
        FailureCase{"lon_count",
                    [](FileSpec& s) {
                        // lon and icon are both short; lon is checked first.
                        s.columns["markers/lon"] = f64s({1});
                        s.columns["markers/icon"] = u8s({1});
                    },
                    "dataset \"lon\" in group \"markers\": expected 2 rows but found 1"},
        FailureCase{"icon_count", [](FileSpec& s) { s.columns["markers/icon"] = u8s({1}); },
                    "dataset \"icon\" in group \"markers\": expected 2 rows but found 1"},
        FailureCase{"label_rows_of_255", [](FileSpec& s) { s.columns["markers/label"] = text_column({"a", "b"}, 255); },
                    "dataset \"label\" in group \"markers\": expected 512 rows but found 510"},
        FailureCase{"label_one_row_short", [](FileSpec& s) { s.columns["markers/label"] = text_column({"a"}, 256); },
                    "dataset \"label\" in group \"markers\": expected 512 rows but found 256"},
        FailureCase{"label_without_terminator",
                    [](FileSpec& s) { s.columns["markers/label"] = text_column({"a", std::string(256, 'z')}, 256); },
                    "markers/label: the field row has no nul terminator in its 256 bytes"},
        FailureCase{"label_padding_not_nul",
                    [](FileSpec& s) { s.columns["markers/label"] = text_column({std::string("abc\0d", 5), ""}, 256); },
                    "markers/label: the field row has a non-nul byte at offset 4, past its nul terminator"},
        FailureCase{"label_not_utf8", [](FileSpec& s) { s.columns["markers/label"] = text_column({"ok\xff", ""}, 256); },
                    "markers/label: the field row is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
        FailureCase{"label_incomplete_utf8",
                    [](FileSpec& s) { s.columns["markers/label"] = text_column({"\xe2\x82", ""}, 256); },
                    "markers/label: the field row is not UTF-8: incomplete utf-8 byte sequence from index 0"},
        FailureCase{"label_before_time",
                    [](FileSpec& s) {
                        // Row 0 has both an unreadable label and an out-of-range time; the label
                        // is reported.
                        s.columns["markers/label"] = text_column({std::string(256, 'z'), ""}, 256);
                        s.columns["markers/time"] = i64s({std::numeric_limits<std::int64_t>::min(), 0});
                    },
                    "markers/label: the field row has no nul terminator in its 256 bytes"},
        FailureCase{"time_out_of_range",
                    [](FileSpec& s) { s.columns["markers/time"] = i64s({0, std::numeric_limits<std::int64_t>::max()}); },
                    "markers/time: record 1 holds 9223372036854775807 microseconds, past the range a UTC timestamp "
                    "covers"}),
    testing::CaseName{});

// --- Event markers --------------------------------------------------------------------

FileSpec event_markers_spec() {
    // Per the assertions below, this base holds two event markers.
    FileSpec s = valid_spec();
    testing::add_event_markers(s);
    return s;
}

// Values come back in stored order. An empty annotation field decodes to no annotation.
TEST(DecodeEventMarkers, EventMarkersKeepStoredOrderAndValues) {
    auto result = decode(event_markers_spec());
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->event_markers.size(), 2u);
    const EventMarkerPoint& a = result->event_markers[0];
    EXPECT_EQ(a.variant_path, "engine/start");
    EXPECT_EQ(a.annotation, "cold start");
    EXPECT_EQ(a.sys_time, at_us(kT0 + 100));
    EXPECT_EQ(a.lat, 48.11);
    EXPECT_EQ(a.lon, 11.51);
    const EventMarkerPoint& b = result->event_markers[1];
    EXPECT_EQ(b.variant_path, "engine/stop");
    EXPECT_FALSE(b.annotation);
}

// A variant path only has to be readable text and non-empty. Doubled, leading and trailing
// slashes, spaces and non-ASCII text all pass unchanged.
TEST(DecodeEventMarkers, VariantPathIsNotValidatedBeyondBeingNonEmpty) {
    FileSpec s = event_markers_spec();
    s.columns["event_markers/variant_path"] = text_column({"a//b", "/x y\xc3\xa9/"}, 256);
    // Annotation rows are 512 bytes, so 511 bytes is the longest annotation.
    s.columns["event_markers/annotation"] = text_column({std::string(511, 'n'), ""}, 512);
    // sys_time_us is unsigned on disk but read as signed. uint64(-2) therefore decodes to -2 µs,
    // and 0 is a valid time.
    s.columns["event_markers/sys_time_us"] = u64s({std::uint64_t(-2), 0});
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->event_markers[0].variant_path, "a//b");
    EXPECT_EQ(result->event_markers[1].variant_path, "/x y\xc3\xa9/");
    EXPECT_EQ(result->event_markers[0].annotation, std::string(511, 'n'));
    EXPECT_EQ(to_unix_us(result->event_markers[0].sys_time), -2);
}

class DecodeEventMarkerFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeEventMarkerFailures, ReportsTheFirstFailure) {
    FileSpec spec = event_markers_spec();
    GetParam().change(spec);
    EXPECT_EQ(error_of(decode(spec)), GetParam().error);
}

// Path rows are 256 bytes and annotation rows 512. Three path rows give 768 bytes against 512 for
// two markers, and two 256-byte annotation rows give 512 against 1024. The time 0 is valid, so
// only the absent value fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeEventMarkerFailures,
    ::testing::Values(
        FailureCase{"lat_count", [](FileSpec& s) { s.columns["event_markers/lat"] = f64s({}); },
                    "dataset \"lat\" in group \"event_markers\": expected 2 rows but found 0"},
        FailureCase{"lon_count", [](FileSpec& s) { s.columns["event_markers/lon"] = f64s({1}); },
                    "dataset \"lon\" in group \"event_markers\": expected 2 rows but found 1"},
        FailureCase{"path_bytes",
                    [](FileSpec& s) { s.columns["event_markers/variant_path"] = text_column({"a", "b", "c"}, 256); },
                    "dataset \"variant_path\" in group \"event_markers\": expected 512 rows but found 768"},
        FailureCase{"annotation_bytes",
                    [](FileSpec& s) { s.columns["event_markers/annotation"] = text_column({"a", "b"}, 256); },
                    "dataset \"annotation\" in group \"event_markers\": expected 1024 rows but found 512"},
        FailureCase{"path_unreadable_before_annotation",
                    [](FileSpec& s) {
                        // Row 1's path and annotation both lack a nul; the path is reported.
                        s.columns["event_markers/variant_path"] = text_column({"a", std::string(256, 'p')}, 256);
                        s.columns["event_markers/annotation"] = text_column({"a", std::string(512, 'q')}, 512);
                    },
                    "event_markers/variant_path: the field row has no nul terminator in its 256 bytes"},
        FailureCase{"annotation_unreadable_before_time",
                    [](FileSpec& s) {
                        // Row 0's annotation lacks a nul and its time is absent; the annotation is
                        // reported.
                        s.columns["event_markers/annotation"] = text_column({std::string(512, 'q'), ""}, 512);
                        s.columns["event_markers/sys_time_us"] = u64s({kAbsent, 0});
                    },
                    "event_markers/annotation: the field row has no nul terminator in its 512 bytes"},
        FailureCase{"annotation_padding",
                    [](FileSpec& s) {
                        // Row 1's annotation is empty, with a nul at offset 0, but holds a stray
                        // byte at offset 2.
                        s.columns["event_markers/annotation"] = text_column({"", std::string("\0\0x", 3)}, 512);
                    },
                    "event_markers/annotation: the field row has a non-nul byte at offset 2, past its nul terminator"},
        FailureCase{"no_timestamp", [](FileSpec& s) { s.columns["event_markers/sys_time_us"] = u64s({0, kAbsent}); },
                    "event marker 1 has no timestamp"},
        FailureCase{"missing_time_before_empty_path",
                    [](FileSpec& s) {
                        // Row 0 has no time and an empty path. The missing time is reported, so
                        // path emptiness is checked after the time.
                        s.columns["event_markers/sys_time_us"] = u64s({kAbsent, 0});
                        s.columns["event_markers/variant_path"] = text_column({"", "x"}, 256);
                    },
                    "event marker 0 has no timestamp"},
        FailureCase{"time_out_of_range_before_empty_path",
                    [](FileSpec& s) {
                        // An out-of-range time likewise wins over the empty path.
                        s.columns["event_markers/sys_time_us"] = u64s({kMinI64Bits, 0});
                        s.columns["event_markers/variant_path"] = text_column({"", "x"}, 256);
                    },
                    "event_markers/sys_time_us: record 0 holds -9223372036854775808 microseconds, past the range a "
                    "UTC timestamp covers"},
        FailureCase{"empty_path",
                    [](FileSpec& s) { s.columns["event_markers/variant_path"] = text_column({"", "x"}, 256); },
                    "event_markers/variant_path: record 0 is empty"}),
    testing::CaseName{});

// --- Styles ---------------------------------------------------------------------

FileSpec styles_spec() {
    // Per the assertions below, this base holds two styles.
    FileSpec s = valid_spec();
    testing::add_styles(s);
    return s;
}

// Row 0 names a known icon and a hex colour, kept as text. Row 1's icon and colour are both none.
// No warning is logged.
TEST(DecodeStyles, KnownIconsAndColoursWithoutWarnings) {
    LogCapture capture;
    auto result = decode(styles_spec());
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->event_marker_styles.size(), 2u);
    const EventMarkerStyle& a = result->event_marker_styles[0];
    EXPECT_EQ(a.variant_path, "engine/start");
    EXPECT_EQ(a.icon, StyleIcon::known(MarkerIcon::SatelliteLost));
    EXPECT_EQ(a.color.kind, StyleColor::Kind::Hex);
    EXPECT_EQ(a.color.text, "#FF9900");
    const EventMarkerStyle& b = result->event_marker_styles[1];
    EXPECT_TRUE(b.icon.is_none());
    EXPECT_TRUE(b.color.is_none());
    EXPECT_TRUE(capture.records().empty());
}

// Two styles with the same path are both kept in stored order, and hex colours keep their letter
// case.
TEST(DecodeStyles, TwoRowsOfOnePathAreBothKeptAndHexCaseIsKept) {
    FileSpec s = styles_spec();
    s.columns["event_marker_styles/variant_path"] = text_column({"same", "same"}, 256);
    // Colour rows are 8 bytes, room for '#', six hex digits and the nul.
    s.columns["event_marker_styles/color_hex"] = text_column({"#ff9900", "#aBcDeF"}, 8);
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->event_marker_styles.size(), 2u);
    EXPECT_EQ(result->event_marker_styles[0].variant_path, "same");
    EXPECT_EQ(result->event_marker_styles[1].variant_path, "same");
    EXPECT_EQ(result->event_marker_styles[0].color.text, "#ff9900");
    EXPECT_EQ(result->event_marker_styles[1].color.text, "#aBcDeF");
}

// Unrecognized icon names and colours are kept as text, the colours with the Unrecognized kind.
// Each logs one warning, row by row, with the icon warning before the colour warning.
TEST(DecodeStyles, UnknownIconAndColourAreCarriedWithOneWarningEach) {
    FileSpec s = styles_spec();
    s.columns["event_marker_styles/icon_name"] = text_column({"Satellite_lost", "rocket"}, 32);
    // "#FF990G" fails as hex only on its final 'G'. "red" has no hex form at all.
    s.columns["event_marker_styles/color_hex"] = text_column({"#FF990G", "red"}, 8);
    LogCapture capture;
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    const auto& styles = result->event_marker_styles;
    ASSERT_EQ(styles.size(), 2u);
    EXPECT_EQ(styles[0].icon, StyleIcon::unrecognized("Satellite_lost"));
    EXPECT_EQ(styles[1].icon, StyleIcon::unrecognized("rocket"));
    EXPECT_EQ(styles[0].color.kind, StyleColor::Kind::Unrecognized);
    EXPECT_EQ(styles[0].color.text, "#FF990G");
    EXPECT_EQ(styles[1].color.text, "red");
    EXPECT_EQ(capture.messages("korvalin_sdk::read"),
              (std::vector<std::string>{
                  "unrecognized event_marker_styles/icon_name value \"Satellite_lost\", preserving it as-is",
                  "unrecognized event_marker_styles/color_hex value \"#FF990G\", preserving it as-is",
                  "unrecognized event_marker_styles/icon_name value \"rocket\", preserving it as-is",
                  "unrecognized event_marker_styles/color_hex value \"red\", preserving it as-is",
              }));
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.level, LogLevel::Warning);
        EXPECT_EQ(r.file, "sdk/src/codec/tables.cpp");
    }
}

// The number of styles is the count of whole 256-byte rows in variant_path. A tail shorter than a
// row is ignored, and the icon and colour columns must match the count.
TEST(DecodeStyles, RowCountComesFromTheWholeRowsOfVariantPath) {
    FileSpec s = styles_spec();
    // 300 bytes: one whole row, the rest ignored.
    std::vector<std::uint8_t> path(300, 0);
    // Row 0 reads "p" followed by nul padding. Byte 299, 'x', lies in the 44-byte tail and is
    // never checked.
    path[0] = 'p';
    path[299] = 'x';
    s.columns["event_marker_styles/variant_path"] = testing::u8s(path);
    s.columns["event_marker_styles/icon_name"] = text_column({"pin"}, 32);
    s.columns["event_marker_styles/color_hex"] = text_column({""}, 8);
    auto result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->event_marker_styles.size(), 1u);
    EXPECT_EQ(result->event_marker_styles[0].variant_path, "p");
    EXPECT_EQ(result->event_marker_styles[0].icon, StyleIcon::known(MarkerIcon::Pin));

    // 200 bytes: no whole row, so empty icon and colour columns fit.
    s.columns["event_marker_styles/variant_path"] = testing::u8s(std::vector<std::uint8_t>(200, 'z'));
    s.columns["event_marker_styles/icon_name"] = testing::u8s({});
    s.columns["event_marker_styles/color_hex"] = testing::u8s({});
    // The 200 'z' bytes form no row, so they are never read, and their lack of a nul raises
    // nothing.
    result = decode(s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->event_marker_styles.empty());
}

class DecodeStyleFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DecodeStyleFailures, ReportsTheFirstFailure) {
    FileSpec spec = styles_spec();
    GetParam().change(spec);
    EXPECT_EQ(error_of(decode(spec)), GetParam().error);
}

// Icon rows are 32 bytes and colour rows 8. Each row is finished before the next one starts, and
// its path, icon and colour are decoded before the row's path is checked for emptiness.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeStyleFailures,
    ::testing::Values(
        FailureCase{"icon_bytes",
                    [](FileSpec& s) {
                        // One style's icon and colour against two path rows gives 32 icon bytes
                        // where 64 are needed.
                        s.columns["event_marker_styles/icon_name"] = text_column({"pin"}, 32);
                        s.columns["event_marker_styles/color_hex"] = text_column({""}, 8);
                    },
                    "dataset \"icon_name\" in group \"event_marker_styles\": expected 64 rows but found 32"},
        FailureCase{"color_bytes",
                    [](FileSpec& s) { s.columns["event_marker_styles/color_hex"] = text_column({"", "", ""}, 8); },
                    "dataset \"color_hex\" in group \"event_marker_styles\": expected 16 rows but found 24"},
        FailureCase{"path_unreadable_first",
                    [](FileSpec& s) {
                        // Row 1's path lacks a nul, but row 0's icon of 32 'i' bytes is found
                        // first, because rows are read one at a time.
                        s.columns["event_marker_styles/variant_path"] = text_column({"ok", std::string(256, 'v')}, 256);
                        s.columns["event_marker_styles/icon_name"] = text_column({std::string(32, 'i'), ""}, 32);
                    },
                    "event_marker_styles/icon_name: the field row has no nul terminator in its 32 bytes"},
        FailureCase{"path_unreadable",
                    [](FileSpec& s) {
                        s.columns["event_marker_styles/variant_path"] = text_column({"ok", std::string(256, 'v')}, 256);
                    },
                    "event_marker_styles/variant_path: the field row has no nul terminator in its 256 bytes"},
        FailureCase{"icon_before_color",
                    [](FileSpec& s) {
                        // In row 0, the invalid byte 0xc0 in the icon wins over a colour with no
                        // nul.
                        s.columns["event_marker_styles/icon_name"] = text_column({"\xc0", ""}, 32);
                        s.columns["event_marker_styles/color_hex"] = text_column({std::string(8, 'c'), ""}, 8);
                    },
                    "event_marker_styles/icon_name: the field row is not UTF-8: invalid utf-8 sequence of 1 bytes "
                    "from index 0"},
        FailureCase{"color_unreadable",
                    [](FileSpec& s) { s.columns["event_marker_styles/color_hex"] = text_column({"", "#1234567"}, 8); },
                    "event_marker_styles/color_hex: the field row has no nul terminator in its 8 bytes"},
        FailureCase{"fields_before_empty_path",
                    [](FileSpec& s) {
                        // Both paths are empty, but row 0's colour padding error is reported
                        // first.
                        s.columns["event_marker_styles/variant_path"] = text_column({"", ""}, 256);
                        s.columns["event_marker_styles/color_hex"] = text_column({std::string("#\0x", 3), ""}, 8);
                    },
                    "event_marker_styles/color_hex: the field row has a non-nul byte at offset 2, past its nul "
                    "terminator"},
        FailureCase{"empty_path", [](FileSpec& s) {
                        // Row 0, "a", passes, and row 1 is reported as empty.
                        s.columns["event_marker_styles/variant_path"] = text_column({"a", ""}, 256);
                    },
                    "event_marker_styles/variant_path: record 1 is empty"}),
    testing::CaseName{});

}  // namespace
}  // namespace korvalin
