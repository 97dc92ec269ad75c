/*
 * Counts data-quality findings over satellite reports and turns them into text findings and log
 * warnings. count_satellite_findings walks each report's tracked satellites. It sorts problems
 * with PRN range, elevation, azimuth, SNR and repeated (constellation, PRN) pairs into saturating
 * counters indexed by Kind. satellite_findings pairs each non-zero counter with its row of
 * kFindingTable, and log_satellite_findings emits one warning per finding. The counter index
 * doubles as the table index, so Kind and kFindingTable must stay in the same order.
 */
#include <cmath>
#include <string>

#include "builder/pipeline.hpp"
#include "korvalin/log.hpp"

namespace korvalin::builder {

namespace {

// One row of the findings table. Both views refer to string literals, so the SatelliteFinding
// values built from them outlive any call here.
struct FindingText {
    std::string_view subject;
    std::string_view explanation;
};

// The findings in the order they are reported.
constexpr std::array<FindingText, kFindingKinds> kFindingTable{{
    {"satellite(s) with PRN 0", "PRN 0 is reserved and undefined in NMEA"},
    {"GPS satellite(s) with PRN 33-64",
     "this range is reserved for SBAS (WAAS, EGNOS, MSAS, GAGAN) per NMEA; if these are SBAS satellites, tag them "
     "with the GPS constellation (SBAS is treated as a GPS PRN range in the data model)"},
    {"GPS satellite(s) with PRN > 64", "outside the valid NMEA GPS/SBAS range (1-64); check the source data"},
    {"GLONASS satellite(s) with PRN 65-96",
     "looks like an un-stripped NMEA 4.11 GNGSV system-PRN (slot + 64); expected format is slot numbers 1-32 - "
     "subtract 64 before reporting"},
    {"GLONASS satellite(s) with PRN outside 1-32",
     "not in the valid range (1-32) or GNGSV offset range (65-96); check the source data"},
    {"Galileo satellite(s) with PRN > 36", "outside the valid range (E01-E36)"},
    {"BeiDou satellite(s) with PRN > 63", "outside the valid range (C01-C63)"},
    {"NavIC satellite(s) with PRN > 14", "outside the valid range (I01-I14)"},
    {"QZSS satellite(s) with PRN > 10", "outside the valid range (J01-J10)"},
    {"satellite(s) with negative elevation", "below the horizon; valid NMEA elevation range is [0\u00b0, 90\u00b0]"},
    {"satellite(s) with elevation > 90\u00b0", "above the zenith; valid NMEA elevation range is [0\u00b0, 90\u00b0]"},
    {"satellite(s) with azimuth outside [0\u00b0, 360\u00b0)", "azimuth must be in [0\u00b0, 360\u00b0) per NMEA"},
    {"satellite(s) with SNR \u2248 99 dB-Hz",
     "common firmware sentinel for unavailable signal strength; omit the SNR field when no measurement is available"},
    {"satellite(s) with SNR > 60 dB-Hz",
     "above the physical limit for civil GNSS receivers; check for sentinel values or unit errors"},
    {"satellite(s) with negative SNR", "SNR must be >= 0 dB-Hz"},
    {"satellite report(s) with duplicate (constellation, PRN) pairs",
     "each satellite should appear at most once per report"},
}};

// Indexes both SatelliteFindingCounts::counts and kFindingTable. Each enumerator must sit at the
// position of its row in the table, or a count is reported under another row's text.
enum Kind : std::size_t {
    kPrnZero = 0,
    kGpsSbas,
    kGpsAbove64,
    kGlonassOffset,
    kGlonassOutside,
    kGalileoAbove36,
    kBeiDouAbove63,
    kNavIcAbove14,
    kQzssAbove10,
    kNegativeElevation,
    kElevationAbove90,
    kAzimuthOutside,
    kSnrSentinel,
    kSnrAbove60,
    kNegativeSnr,
    kDuplicateReport,
};

// Counters stop at their largest value rather than wrap.
void bump(SatelliteFindingCounts& c, std::size_t kind) noexcept {
    if (c.counts[kind] != UINT32_MAX) ++c.counts[kind];
}

// The PRN finding of one satellite with a non-zero PRN, if any.
std::optional<std::size_t> prn_finding(Constellation constellation, std::uint32_t prn) noexcept {
    // A constellation that no case matches falls through to the final nullopt, so it never gets a
    // PRN finding.
    switch (constellation) {
    case Constellation::Gps:
        if (prn <= 32) return std::nullopt;
        // For example, GPS PRN 32 gives no finding, 40 gives kGpsSbas and 70 gives kGpsAbove64.
        return prn <= 64 ? kGpsSbas : kGpsAbove64;
    case Constellation::Glonass:
        if (prn <= 32) return std::nullopt;
        // GLONASS 70 gives kGlonassOffset. Both 50 (33-64) and 100 (above 96) fall to
        // kGlonassOutside.
        if (prn >= 65 && prn <= 96) return kGlonassOffset;
        return kGlonassOutside;
    case Constellation::Galileo:
        return prn >= 37 ? std::optional<std::size_t>(kGalileoAbove36) : std::nullopt;
    case Constellation::BeiDou:
        return prn >= 64 ? std::optional<std::size_t>(kBeiDouAbove63) : std::nullopt;
    case Constellation::NavIC:
        return prn >= 15 ? std::optional<std::size_t>(kNavIcAbove14) : std::nullopt;
    case Constellation::Qzss:
        return prn >= 11 ? std::optional<std::size_t>(kQzssAbove10) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

SatelliteFindingCounts count_satellite_findings(std::span<const SatelliteReport> reports) noexcept {
    SatelliteFindingCounts c;
    for (const SatelliteReport& report : reports) {
        // Set at most once per report, so a report with several repeated pairs still adds one to
        // kDuplicateReport.
        bool duplicate = false;
        // PRNs below 64 of the six constellations seen so far in this
        // report, one bit each; any other satellite is compared with every
        // earlier one.
        std::array<std::uint64_t, kConstellationCount> seen{};
        const std::vector<Satellite>& tracked = report.tracked;
        for (std::size_t i = 0; i < tracked.size(); ++i) {
            const Satellite& sat = tracked[i];
            // After the first repeat, the later satellites of the report skip the duplicate
            // search, but the range checks below still run for them.
            if (!duplicate) {
                const std::uint8_t code = static_cast<std::uint8_t>(sat.constellation);
                if (code < kConstellationCount && sat.prn < 64) {
                    // For example, GPS PRN 5 sets bit 5 (value 32) of seen[GPS code], and a second
                    // GPS PRN 5 then finds that bit already set.
                    const std::uint64_t bit = std::uint64_t{1} << sat.prn;
                    duplicate = (seen[code] & bit) != 0;
                    seen[code] |= bit;
                } else {
                    // Unknown constellation codes and PRNs of 64 or more cannot use the bitmask,
                    // so they are compared pairwise with every earlier entry.
                    for (std::size_t j = 0; j < i; ++j) {
                        if (tracked[j].constellation == sat.constellation && tracked[j].prn == sat.prn) {
                            duplicate = true;
                            break;
                        }
                    }
                }
            }
            // A PRN-0 satellite has already taken part in the duplicate check above. The continue
            // skips its range, elevation, azimuth and SNR checks, so it adds only to kPrnZero.
            if (sat.prn == 0) {
                bump(c, kPrnZero);
                continue;
            }
            if (auto kind = prn_finding(sat.constellation, sat.prn)) bump(c, *kind);
            if (sat.elevation()) {
                const float e = *sat.elevation();
                if (e < 0.0f) {
                    bump(c, kNegativeElevation);
                } else if (e > 90.0f) {
                    bump(c, kElevationAbove90);
                }
            }
            if (sat.azimuth()) {
                const float a = *sat.azimuth();
                // The negated form also counts NaN, because NaN fails both comparisons.
                if (!(a >= 0.0f && a < 360.0f)) bump(c, kAzimuthOutside);
            }
            if (sat.snr()) {
                const float s = *sat.snr();
                const float distance = std::fabs(s - 99.0f);
                // Order decides the single finding: negative first, then the sentinel, then above
                // 60. So 99.0 counts only as a sentinel. For 98.7 the distance is 0.3, a sentinel;
                // for 98.4 it is 0.6, so it counts as above 60.
                if (s < 0.0f) {
                    bump(c, kNegativeSnr);
                } else if (distance < 0.5f) {
                    bump(c, kSnrSentinel);
                } else if (s > 60.0f) {
                    bump(c, kSnrAbove60);
                }
            }
        }
        // Counted per report, not per repeated pair.
        if (duplicate) bump(c, kDuplicateReport);
    }
    return c;
}

std::vector<SatelliteFinding> satellite_findings(const SatelliteFindingCounts& counts) {
    std::vector<SatelliteFinding> out;
    // Findings come out in table order and zero counts are left out, so a clean input yields an
    // empty vector.
    for (std::size_t i = 0; i < kFindingKinds; ++i) {
        if (counts.counts[i] != 0)
            out.push_back(SatelliteFinding{kFindingTable[i].subject, kFindingTable[i].explanation, counts.counts[i]});
    }
    return out;
}

void log_satellite_findings(std::span<const SatelliteFinding> findings) {
    for (const SatelliteFinding& f : findings) {
        // The lambda is invoked at once and its string is the message, for example "3 satellite(s)
        // with PRN 0 - PRN 0 is reserved and undefined in NMEA".
        KORVALIN_LOG(log_target::builder, LogLevel::Warning, [&] {
            std::string message = std::to_string(f.count);
            message += ' ';
            message += f.subject;
            message += " - ";
            message += f.explanation;
            return message;
        }());
    }
}

}  // namespace korvalin::builder
