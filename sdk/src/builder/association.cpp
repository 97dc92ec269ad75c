/*
 * Pairs satellite reports with navigation fixes by time. ClockOffsets records the
 * receiver-minus-host offset of each fix that has both clocks. A host-only report borrows the
 * offset of the fix nearest in host time, which gives it an estimated receiver time.
 * associate_reports then lets each report claim the nearer of the two fixes around that time,
 * within the window. Each fix keeps only its closest claim, and reports that end up holding no fix
 * are listed as left over.
 */
#include <algorithm>
#include <numeric>

#include "builder/pipeline.hpp"

namespace korvalin::builder {

namespace {

// |a - b| as an unsigned magnitude: counts far apart differ by more than a
// signed 64-bit integer holds.
std::uint64_t distance_us(std::int64_t a, std::int64_t b) noexcept {
    const i128 d = static_cast<i128>(a) - static_cast<i128>(b);
    // The widest gap, INT64_MAX minus INT64_MIN, is 2^64 - 1: negating it stays inside i128, and
    // the cast to uint64 is exact.
    return static_cast<std::uint64_t>(d < 0 ? -d : d);
}

}  // namespace

// Absent unless the fix has both clocks; the difference is taken in 128 bits and then clamped, so
// extreme counts saturate instead of wrapping.
std::optional<std::int64_t> receiver_host_offset_us(const Timestamps& timestamps) noexcept {
    if (timestamps.kind() != Timestamps::Kind::Both) return std::nullopt;
    const i128 gps = to_unix_us(*timestamps.gps_time());
    const i128 sys = to_unix_us(*timestamps.sys_time());
    return clamp_to_i64(gps - sys);
}

// Two passes: the first counts the fixes with both clocks so the vector is reserved once. The
// second stores each such fix's receiver time, offset and host time, in fix order.
ClockOffsets::ClockOffsets(std::span<const NavFix> fixes) {
    std::size_t with_both = 0;
    for (const NavFix& f : fixes) with_both += f.timestamps.kind() == Timestamps::Kind::Both;
    entries_.reserve(with_both);
    for (const NavFix& f : fixes) {
        if (f.timestamps.kind() != Timestamps::Kind::Both) continue;
        const std::int64_t gps = to_unix_us(*f.timestamps.gps_time());
        const std::int64_t sys = to_unix_us(*f.timestamps.sys_time());
        entries_.push_back(ClockOffset{gps, clamp_to_i64(static_cast<i128>(gps) - sys), sys});
    }
}

// Called lazily from the const lookup, so it fills cached state. When the entries are already in
// host order, no permutation is stored. Otherwise by_host_ holds the entry indices stable-sorted
// by host time, so entries with equal host times keep their entry order.
void ClockOffsets::build_index() const {
    index_ready_ = true;
    const auto by_host = [this](std::size_t a, std::size_t b) {
        return entries_[a].fix_host_us < entries_[b].fix_host_us;
    };
    entries_host_sorted_ = std::is_sorted(entries_.begin(), entries_.end(),
                                          [](const ClockOffset& a, const ClockOffset& b) {
                                              return a.fix_host_us < b.fix_host_us;
                                          });
    if (entries_host_sorted_) return;
    by_host_.resize(entries_.size());
    std::iota(by_host_.begin(), by_host_.end(), std::size_t{0});
    std::stable_sort(by_host_.begin(), by_host_.end(), by_host);
}

// Returns the index of the entry closest in host time, with ties going to the lowest entry index.
// Entry 0 is read unconditionally, so callers must first check that the list is not empty, as
// report_receiver_time_us does.
std::size_t ClockOffsets::nearest(std::int64_t host_us) const {
    const std::size_t n = entries_.size();
    // Few entries: a plain scan, first smallest distance wins.
    if (n <= 16) {
        std::size_t best = 0;
        std::uint64_t best_distance = distance_us(entries_[0].fix_host_us, host_us);
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint64_t d = distance_us(entries_[i].fix_host_us, host_us);
            if (d < best_distance) {
                best = i;
                best_distance = d;
            }
        }
        return best;
    }
    if (!index_ready_) build_index();
    // Positions 0..n-1 in host order, ties in entry order; the entry at a
    // position.
    const auto entry_at = [this](std::size_t pos) -> std::size_t {
        return entries_host_sorted_ ? pos : by_host_[pos];
    };
    const auto host_at = [&](std::size_t pos) { return entries_[entry_at(pos)].fix_host_us; };
    // First position whose host time is not below `value`.
    const auto first_not_below = [&](std::size_t lo, std::size_t hi, std::int64_t value) {
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (host_at(mid) < value) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    };
    const std::size_t pos = first_not_below(0, n, host_us);
    // The nearest entries are the first of the run just below `host_us` and
    // the first of the run at or above it; within a run the entry order is
    // kept, so its first position holds its earliest entry.
    std::optional<std::size_t> below;
    std::optional<std::size_t> above;
    // Example: host times 10, 20, 20, 30 and host_us 24 give pos 3 (host 30). The run below starts
    // at position 1, the first 20. The distances are 4 and 6, so the entry at position 1 wins.
    if (pos > 0) below = entry_at(first_not_below(0, pos, host_at(pos - 1)));
    if (pos < n) above = entry_at(pos);
    if (!below) return *above;
    if (!above) return *below;
    const std::uint64_t d_below = distance_us(entries_[*below].fix_host_us, host_us);
    const std::uint64_t d_above = distance_us(entries_[*above].fix_host_us, host_us);
    if (d_below != d_above) return d_below < d_above ? *below : *above;
    // Equal distances on both sides: the lower entry index wins, the same rule the short scan
    // follows.
    return std::min(*below, *above);
}

// A report with its own receiver time uses it directly. A host-only report adds the nearest fix's
// offset to its host time, saturating. With no offsets it keeps its host time.
std::int64_t report_receiver_time_us(const SatelliteReport& report, const ClockOffsets& clock_offsets) {
    const std::int64_t t = to_unix_us(report.timestamps.primary_time());
    if (report.timestamps.kind() != Timestamps::Kind::SysOnly) return t;
    if (clock_offsets.empty()) return t;
    const ClockOffset& winner = clock_offsets.entries()[clock_offsets.nearest(t)];
    return saturating_add(t, winner.offset_us);
}

Association associate_reports(std::span<const NavFix> fixes, std::span<const SatelliteReport> reports,
                              std::int64_t window_us) {
    return associate_reports(fixes, reports, window_us, ClockOffsets(fixes));
}

Association associate_reports(std::span<const NavFix> fixes, std::span<const SatelliteReport> reports,
                              std::int64_t window_us, const ClockOffsets& clock_offsets) {
    Association out;
    // Every fix starts unclaimed; with no reports, left_over stays empty.
    out.fix_report.assign(fixes.size(), kNoReport);
    if (reports.empty()) return out;

    std::vector<std::int64_t> fix_us(fixes.size());
    for (std::size_t i = 0; i < fixes.size(); ++i) fix_us[i] = to_unix_us(fixes[i].timestamps.primary_time());

    // The distance of each claim; meaningful only where fix_report is set.
    std::vector<std::uint64_t> claim_distance(fixes.size(), 0);
    // A negative window counts as zero, which accepts only exact time matches.
    const std::uint64_t window = window_us < 0 ? 0 : static_cast<std::uint64_t>(window_us);

    for (std::size_t r = 0; r < reports.size(); ++r) {
        const SatelliteReport& report = reports[r];
        const bool host_only = report.timestamps.kind() == Timestamps::Kind::SysOnly;
        const std::int64_t t_r = report_receiver_time_us(report, clock_offsets);
        const std::int64_t t_p = to_unix_us(report.timestamps.primary_time());

        // lower_bound needs fix_us in ascending order, so the fixes must be sorted by primary
        // time. Only the fixes at k-1 and k, either side of t_r, are candidates.
        const std::size_t k =
            static_cast<std::size_t>(std::lower_bound(fix_us.begin(), fix_us.end(), t_r) - fix_us.begin());

        const auto distance_to = [&](std::size_t fix) -> std::uint64_t {
            const Timestamps& ts = fixes[fix].timestamps;
            // A host-only report is compared host clock to host clock when the fix has one, which
            // avoids the borrowed offset. Otherwise the estimated receiver time is compared with
            // the fix's primary time.
            if (host_only && ts.kind() != Timestamps::Kind::GpsOnly) return distance_us(t_p, to_unix_us(*ts.sys_time()));
            return distance_us(t_r, fix_us[fix]);
        };

        std::optional<std::size_t> chosen;
        std::uint64_t chosen_distance = 0;
        if (k > 0) {
            const std::uint64_t d = distance_to(k - 1);
            if (d <= window) {
                chosen = k - 1;
                chosen_distance = d;
            }
        }
        if (k < fixes.size()) {
            const std::uint64_t d = distance_to(k);
            // Strictly less: on a tie, the earlier fix k-1 keeps the report.
            if (d <= window && (!chosen || d < chosen_distance)) {
                chosen = k;
                chosen_distance = d;
            }
        }
        if (!chosen) continue;

        std::size_t& claim = out.fix_report[*chosen];
        // Reports come in order, so an equal distance never displaces the
        // report that claimed the fix first.
        if (claim == kNoReport || chosen_distance < claim_distance[*chosen]) {
            // A closer report displaces the earlier claimant. That report is not retried on
            // another fix and can end up in left_over.
            claim = r;
            claim_distance[*chosen] = chosen_distance;
        }
    }

    // Reports not held by any fix after all claims are settled are listed in report order.
    std::vector<bool> taken(reports.size(), false);
    for (std::size_t report : out.fix_report)
        if (report != kNoReport) taken[report] = true;
    for (std::size_t r = 0; r < reports.size(); ++r)
        if (!taken[r]) out.left_over.push_back(r);
    return out;
}

}  // namespace korvalin::builder
