// Finish over a long recording, against the cost of stably sorting the same
// fixes and satellite reports by primary time.
//
//   finish_bench [benchmark options]     time finish and the two sorts
//   finish_bench --memory [shuffled]     peak memory of one finish
//
// The recording: 1,000,000 fixes at 1 Hz with both clocks; 1,000,000
// satellite reports of 12 satellites, half a few milliseconds after a fix
// (they pair) and half between fixes (they become ghost nav fixes);
// 100,000 annotations and 100,000 event markers along the track. "ordered"
// adds everything in time order, as a recorder does; "shuffled" adds the
// fixes, reports and annotations in random order, so that finish has to do
// the sorts itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "korvalin/navfile.hpp"
#include "support.hpp"

namespace {

using namespace korvalin;
using korvalin::testing::at_us;
using korvalin::testing::kSecond;

constexpr std::int64_t kStart = 1'700'000'000 * kSecond;  // receiver clock
constexpr std::int64_t kHostLag = 18 * kSecond;            // host clock behind
constexpr std::size_t kFixes = 1'000'000;
constexpr std::size_t kAnnotations = 100'000;
constexpr std::size_t kEventMarkers = 100'000;
constexpr std::size_t kSatellitesPerReport = 12;

SatelliteReport make_report(std::int64_t gps_us, std::uint32_t seed) {
    SatelliteReport r;
    r.timestamps = Timestamps::both(at_us(gps_us), at_us(gps_us - kHostLag));
    r.tracked.reserve(kSatellitesPerReport);
    for (std::uint32_t s = 0; s < kSatellitesPerReport; ++s) {
        Satellite sat;
        sat.constellation = s < 8 ? Constellation::Gps : Constellation::Galileo;
        // Distinct within a report, and within each constellation's range.
        sat.prn = s < 8 ? 1 + (seed + s) % 30 : 1 + (seed + s) % 36;
        sat.in_fix = s % 3 != 0;
        sat.set_elevation(static_cast<float>((seed + 7 * s) % 90));
        sat.set_azimuth(static_cast<float>((seed * 13 + 29 * s) % 360));
        sat.set_snr(static_cast<float>(20 + (seed + s) % 30));
        r.tracked.push_back(sat);
    }
    return r;
}

// The order in which items 0..n-1 are added: in time order, or shuffled.
std::vector<std::size_t> add_order(std::size_t n, bool shuffled, std::mt19937_64& rng) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    if (shuffled) std::shuffle(order.begin(), order.end(), rng);
    return order;
}

// Items are made in the order they are added, so that their heap blocks lie
// in memory as a recorder's would.
NavFileBuilder make_recording(bool shuffled) {
    std::mt19937_64 rng(42);
    NavFileBuilder b;
    b.fixes.reserve(kFixes);
    for (std::size_t i : add_order(kFixes, shuffled, rng)) {
        const std::int64_t gps = kStart + static_cast<std::int64_t>(i) * kSecond;
        NavFix f;
        f.lat = 48.0 + static_cast<double>(i) * 1e-5;
        f.lon = 11.0 + static_cast<double>(i % 100'000) * 2e-5;
        f.timestamps = Timestamps::both(at_us(gps), at_us(gps - kHostLag));
        f.set_heading(static_cast<double>(i % 360));
        f.set_speed_mps(12.5);
        f.set_eph_m(3.0);
        b.fixes.push_back(f);
    }
    // Every even fix gets a report 3 ms after it (paired) and one 300 ms
    // after it, 700 ms before the next fix and beaten to its own fix (a ghost).
    b.satellite_reports.reserve(kFixes);
    for (std::size_t j : add_order(kFixes, shuffled, rng)) {
        const std::size_t i = j & ~std::size_t{1};
        const std::int64_t gps = kStart + static_cast<std::int64_t>(i) * kSecond;
        b.satellite_reports.push_back(
            make_report(gps + (j % 2 == 0 ? 3'000 : 300'000), static_cast<std::uint32_t>(j)));
    }
    b.annotations.reserve(kAnnotations);
    for (std::size_t i : add_order(kAnnotations, shuffled, rng)) {
        Annotation a;
        a.time = at_us(kStart - kHostLag + static_cast<std::int64_t>(i) * 10 * kSecond + 250'000);
        if (i % 2 == 0) a.label = "waypoint " + std::to_string(i) + " near the river crossing";
        a.icon = MarkerIcon::Pin;
        b.annotations.push_back(std::move(a));
    }
    // Event markers are kept in the order added; they come in time order.
    b.event_markers.reserve(kEventMarkers);
    for (std::size_t i = 0; i < kEventMarkers; ++i) {
        EventMarker m;
        m.variant_path = i % 3 == 0 ? "engine/temperature/high" : "power/boot";
        m.sys_time = at_us(kStart - kHostLag + static_cast<std::int64_t>(i) * 10 * kSecond + 5 * kSecond + 123);
        if (i % 4 == 0) m.annotation = "event number " + std::to_string(i);
        b.event_markers.push_back(std::move(m));
    }
    return b;
}

const NavFileBuilder& recording(bool shuffled) {
    static const NavFileBuilder ordered = make_recording(false);
    static const NavFileBuilder mixed = make_recording(true);
    return shuffled ? mixed : ordered;
}

// ---- timing ----------------------------------------------------------------

void BM_Finish(benchmark::State& state) {
    const NavFileBuilder& input = recording(state.range(0) != 0);
    std::size_t points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        NavFileBuilder b = input;
        state.ResumeTiming();
        auto file = std::move(b).finish();
        if (!file) {
            state.SkipWithError(file.error().message().c_str());
            break;
        }
        points = file->points.size();
        state.PauseTiming();
        file = {};  // freeing the result is not part of finish
        state.ResumeTiming();
    }
    state.counters["nav_points"] = static_cast<double>(points);
}

void BM_StableSortFixes(benchmark::State& state) {
    const NavFileBuilder& input = recording(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<NavFix> fixes = input.fixes;
        state.ResumeTiming();
        std::stable_sort(fixes.begin(), fixes.end(), [](const NavFix& a, const NavFix& b) {
            return a.timestamps.primary_time() < b.timestamps.primary_time();
        });
        benchmark::DoNotOptimize(fixes.data());
    }
}

void BM_StableSortReports(benchmark::State& state) {
    const NavFileBuilder& input = recording(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<SatelliteReport> reports = input.satellite_reports;
        state.ResumeTiming();
        std::stable_sort(reports.begin(), reports.end(), [](const SatelliteReport& a, const SatelliteReport& b) {
            return a.timestamps.primary_time() < b.timestamps.primary_time();
        });
        benchmark::DoNotOptimize(reports.data());
        state.PauseTiming();
        reports = {};
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Finish)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StableSortFixes)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StableSortReports)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- memory ----------------------------------------------------------------

std::size_t string_heap(const std::string& s) {
    // libstdc++ keeps up to 15 bytes inside the string object itself.
    return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

// Bytes the recording occupies: every vector's buffer and every string's
// heap buffer, by capacity.
std::size_t recording_bytes(const NavFileBuilder& b) {
    std::size_t total = sizeof(NavFileBuilder);
    total += b.fixes.capacity() * sizeof(NavFix);
    total += b.satellite_reports.capacity() * sizeof(SatelliteReport);
    for (const auto& r : b.satellite_reports) total += r.tracked.capacity() * sizeof(Satellite);
    total += b.annotations.capacity() * sizeof(Annotation);
    for (const auto& a : b.annotations)
        if (a.label) total += string_heap(*a.label);
    total += b.event_markers.capacity() * sizeof(EventMarker);
    for (const auto& m : b.event_markers) {
        total += string_heap(m.variant_path);
        if (m.annotation) total += string_heap(*m.annotation);
    }
    return total;
}

// A field of /proc/self/status in kB, or -1.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
    return -1;
}

// Resets the peak resident set size to the current one.
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

int memory_mode(bool shuffled) {
    const long rss_empty = status_kb("VmRSS");
    NavFileBuilder b = make_recording(shuffled);
    const std::size_t bytes = recording_bytes(b);
    const long rss_before = status_kb("VmRSS");
    const bool reset = reset_peak_rss();
    const long peak_start = status_kb("VmHWM");
    auto file = std::move(b).finish();
    const long peak = status_kb("VmHWM");
    const long rss_after = status_kb("VmRSS");
    if (!file) {
        std::fprintf(stderr, "finish failed: %s\n", file.error().message().c_str());
        return 1;
    }
    const double records_mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    const double input_rss_mib = static_cast<double>(rss_before - rss_empty) / 1024.0;
    const long base = reset ? rss_before : std::max(rss_before, peak_start);
    const double increase_mib = static_cast<double>(peak - base) / 1024.0;
    std::printf("input order:                 %s\n", shuffled ? "shuffled" : "ordered");
    std::printf("records given (by capacity): %.1f MiB\n", records_mib);
    std::printf("RSS taken by building them:  %.1f MiB\n", input_rss_mib);
    std::printf("peak RSS increase in finish: %.1f MiB (%s)\n", increase_mib,
                reset ? "peak reset before finish" : "peak could not be reset; measured from the earlier peak");
    std::printf("increase / records given:    %.2f\n", increase_mib / records_mib);
    std::printf("RSS after finish vs before:  %+.1f MiB\n", static_cast<double>(rss_after - rss_before) / 1024.0);
    std::printf("nav points: %zu, markers: %zu, event markers: %zu\n", file->points.size(), file->markers.size(),
                file->event_markers.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--memory") == 0)
        return memory_mode(argc >= 3 && std::strcmp(argv[2], "shuffled") == 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
