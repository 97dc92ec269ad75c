// Encoding and decoding a large recording, against the raw cost of what
// dominates both: compressing and inflating the same column bytes,
// byte-shuffled and cut into chunks of the format's size, with libdeflate
// at level 6 (what the codec uses) and, for comparison, with zlib at
// level 6 (what the library's own deflate filter uses).
//
// The recording: 1,000,000 nav points with both clocks and every optional
// value, half of them with a report of 12 satellites; 10,000 markers;
// 10,000 event markers; three channels of 1,000,000 samples, one of them a
// vector of three components.
//
// Goals:
// - encode at most 1.15 times libdeflate's level 6 compression of the same
//   chunk bytes (BM_EncodeOverCompress; its zlib ratio beside it);
// - decode: its time beside libdeflate's and zlib's inflating of the same
//   chunks (BM_DecodeOverDecompress);
// - decoding reserving at most the file size plus twice the in-memory
//   NavFile (BM_DecodeMemory reports the memory figures as counters);
// - with --scaling: decode time per nav point at 16,000,000 points at most
//   1.2 times that at 1,000,000 (BM_DecodeScaling, see there).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "korvalin/codec.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/time.hpp"
#include "korvalin/units.hpp"
#include "support.hpp"
#include "units_internal.hpp"

// ---------------------------------------------------------------------------
// Live heap bytes, for the decoder's peak memory: every malloc family call
// of the process (the HDF5 library and zlib included) goes through here.
// Left out under AddressSanitizer, which owns the allocator itself.

#if defined(__SANITIZE_ADDRESS__)
#define KORVALIN_BENCH_COUNT_HEAP 0
#else
#define KORVALIN_BENCH_COUNT_HEAP 1
#endif

namespace heap {
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

inline void added(void* p) {
    if (p == nullptr) return;
    const auto now = live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}
inline void removed(void* p) {
    if (p != nullptr) live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
void reset_peak() { peak.store(live.load()); }
}  // namespace heap

#if KORVALIN_BENCH_COUNT_HEAP
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) noexcept {
    void* p = __libc_malloc(size);
    heap::added(p);
    return p;
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    void* p = __libc_calloc(n, size);
    heap::added(p);
    return p;
}
void* realloc(void* old, std::size_t size) noexcept {
    heap::removed(old);
    void* p = __libc_realloc(old, size);
    if (p != nullptr) {
        heap::added(p);
    } else if (size != 0) {
        heap::added(old);  // the old block is still there
    }
    return p;
}
void free(void* p) noexcept {
    heap::removed(p);
    __libc_free(p);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
    void* p = __libc_memalign(alignment, size);
    heap::added(p);
    return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    void* p = memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}
#endif

namespace {

using namespace korvalin;
using korvalin::testing::at_us;

// ---------------------------------------------------------------------------
// The recording.

constexpr std::size_t kPoints = 1'000'000;
constexpr std::size_t kSatellitesPerReport = 12;
constexpr std::size_t kMarkers = 10'000;
constexpr std::size_t kEventMarkers = 10'000;
constexpr std::size_t kChannelSamples = 1'000'000;

constexpr std::int64_t kStart = 1'714'557'600'000'000;  // 2024-05-01T10:00:00Z

// `count` nav points, 10 per second, with both clocks and every optional
// value, every other one with a report of 12 satellites.
void add_points(NavFile& file, std::size_t count, std::mt19937_64& rng) {
    std::normal_distribution<double> step(0.0, 1e-5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::int64_t start = kStart;
    file.points.reserve(count);
    double lat = 48.137, lon = 11.575, heading = 90.0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t t = start + static_cast<std::int64_t>(i) * 100'000;
        NavPoint p;
        p.fix.timestamps = Timestamps::both(at_us(t), at_us(t + 180 + static_cast<std::int64_t>(unit(rng) * 40)));
        lat += step(rng);
        lon += step(rng);
        heading = std::fmod(heading + step(rng) * 1e5 + 360.0, 360.0);
        p.fix.lat = lat;
        p.fix.lon = lon;
        p.fix.set_heading(heading);
        p.fix.set_speed_mps(5.0 + unit(rng) * 3.0);
        p.fix.set_eph_m(2.0 + unit(rng));
        if (i % 2 == 0) {
            SatelliteReport report;
            report.timestamps = Timestamps::both(at_us(t - 50'000), at_us(t - 49'800));
            report.tracked.reserve(kSatellitesPerReport);
            for (std::size_t s = 0; s < kSatellitesPerReport; ++s) {
                Satellite sat;
                sat.constellation = static_cast<Constellation>(s % 4);
                sat.prn = static_cast<std::uint32_t>(1 + s * 2);
                sat.in_fix = s < 9;
                sat.set_elevation(static_cast<float>(10.0 + 6.0 * static_cast<double>(s) + unit(rng)));
                sat.set_azimuth(static_cast<float>(30.0 * static_cast<double>(s) + unit(rng)));
                sat.set_snr(static_cast<float>(25.0 + unit(rng) * 20.0));
                report.tracked.push_back(sat);
            }
            p.satellites = std::move(report);
        }
        file.points.push_back(std::move(p));
    }
}

NavFile make_file() {
    std::mt19937_64 rng(20240501);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::int64_t start = kStart;

    NavFile file;
    file.meta.title = "benchmark ride";
    file.meta.device = "bench";
    file.meta.travel_mode = TravelMode(TravelMode::Kind::Bicycle);
    add_points(file, kPoints, rng);

    file.markers.reserve(kMarkers);
    for (std::size_t i = 0; i < kMarkers; ++i) {
        Marker m;
        m.annotation.time = at_us(start + static_cast<std::int64_t>(i) * 10'000'000);
        m.annotation.label = "marker " + std::to_string(i);
        m.annotation.icon = static_cast<MarkerIcon>(i % 14);
        m.lat = 48.0 + unit(rng);
        m.lon = 11.0 + unit(rng);
        file.markers.push_back(std::move(m));
    }
    file.event_markers.reserve(kEventMarkers);
    for (std::size_t i = 0; i < kEventMarkers; ++i) {
        EventMarkerPoint e;
        e.variant_path = "lap/" + std::to_string(i % 50) + "/split";
        e.sys_time = at_us(start + static_cast<std::int64_t>(i) * 9'000'000);
        e.annotation = "split time " + std::to_string(i);
        e.lat = 48.0 + unit(rng);
        e.lon = 11.0 + unit(rng);
        file.event_markers.push_back(std::move(e));
    }
    file.event_marker_styles.push_back(
        EventMarkerStyle{"lap", StyleIcon::known(MarkerIcon::Check), StyleColor{StyleColor::Kind::Hex, "#20A0F0"}});

    const char* names[] = {"accel", "cadence", "power"};
    for (int c = 0; c < 3; ++c) {
        Channel ch;
        ch.name = names[c];
        const std::size_t k = c == 0 ? 3 : 0;
        if (k != 0) ch.components = {"x", "y", "z"};
        ch.times.reserve(kChannelSamples);
        ch.values.reserve(kChannelSamples * std::max<std::size_t>(k, 1));
        for (std::size_t i = 0; i < kChannelSamples; ++i) {
            ch.times.push_back(at_us(start + static_cast<std::int64_t>(i) * 10'000));
            for (std::size_t j = 0; j < std::max<std::size_t>(k, 1); ++j) {
                ch.values.push_back(std::round((std::sin(static_cast<double>(i) * 1e-3 + static_cast<double>(j)) +
                                                unit(rng) * 0.01) *
                                               1e4) /
                                    1e4);
            }
        }
        if (c == 1) ch.unit = ChannelUnit::recognized("per min").value_or(ChannelUnitAccess::custom_unchecked("rpm"));
        file.channels.push_back(std::move(ch));
    }
    return file;
}

const NavFile& recording() {
    static const NavFile file = make_file();
    return file;
}

const std::vector<std::uint8_t>& encoded() {
    static const std::vector<std::uint8_t> bytes = [] {
        auto result = write_nav_file(recording());
        if (!result) {
            std::fprintf(stderr, "encoding failed: %s\n", result.error().message().c_str());
            std::abort();
        }
        return std::move(*result);
    }();
    return bytes;
}

// ---------------------------------------------------------------------------
// The same column bytes as the file holds, shuffled and cut into chunks.

struct Column {
    std::vector<std::uint8_t> bytes;
    std::size_t element_size;  // shuffle unit; 1 for no shuffle
    std::size_t chunk_bytes;
};

template <class T>
Column numeric(const std::vector<T>& values, std::size_t chunk_elements = 8192, bool shuffle = true) {
    Column c;
    c.bytes.resize(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(c.bytes.data(), values.data(), c.bytes.size());
    c.element_size = shuffle ? sizeof(T) : 1;
    c.chunk_bytes = chunk_elements * sizeof(T);
    return c;
}

Column text(std::vector<std::uint8_t> bytes, std::size_t width) {
    return Column{std::move(bytes), 1, (8192 / width) * width};
}

void append_field(std::vector<std::uint8_t>& out, const std::string& s, std::size_t width) {
    const std::size_t at = out.size();
    out.resize(at + width, 0);
    std::memcpy(out.data() + at, s.data(), std::min(s.size(), width - 1));
}

std::uint64_t bits(std::optional<UtcDateTime> t) { return optional_time_to_us(t).value(); }

std::vector<Column> columns_of(const NavFile& f) {
    std::vector<Column> out;
    {
        std::vector<std::int64_t> time;
        std::vector<std::uint64_t> gps, sys;
        std::vector<double> lat, lon, heading, speed, eph;
        for (const NavPoint& p : f.points) {
            time.push_back(to_unix_us(p.fix.timestamps.primary_time()));
            gps.push_back(bits(p.fix.timestamps.gps_time()));
            sys.push_back(bits(p.fix.timestamps.sys_time()));
            lat.push_back(p.fix.lat);
            lon.push_back(p.fix.lon);
            heading.push_back(*p.fix.heading());
            speed.push_back(*p.fix.speed_mps());
            eph.push_back(*p.fix.eph_m());
        }
        for (auto* v : {&lat, &lon, &heading, &speed, &eph}) out.push_back(numeric(*v));
        out.push_back(numeric(time));
        out.push_back(numeric(gps));
        out.push_back(numeric(sys));
    }
    {
        std::vector<std::uint64_t> idx, gps, sys, sat_idx;
        std::vector<std::uint8_t> constellation, in_fix;
        std::vector<std::uint32_t> prn;
        std::vector<float> elevation, azimuth, snr;
        for (std::size_t i = 0; i < f.points.size(); ++i) {
            const auto& r = f.points[i].satellites;
            if (!r) continue;
            const std::uint64_t j = idx.size();
            idx.push_back(i);
            gps.push_back(bits(r->timestamps.gps_time()));
            sys.push_back(bits(r->timestamps.sys_time()));
            for (const Satellite& s : r->tracked) {
                sat_idx.push_back(j);
                constellation.push_back(static_cast<std::uint8_t>(s.constellation));
                in_fix.push_back(s.in_fix ? 1 : 0);
                prn.push_back(s.prn);
                elevation.push_back(*s.elevation());
                azimuth.push_back(*s.azimuth());
                snr.push_back(*s.snr());
            }
        }
        out.push_back(numeric(idx));
        out.push_back(numeric(gps));
        out.push_back(numeric(sys));
        out.push_back(numeric(sat_idx));
        out.push_back(numeric(constellation, 8192, false));
        out.push_back(numeric(prn));
        out.push_back(numeric(in_fix, 8192, false));
        out.push_back(numeric(elevation));
        out.push_back(numeric(azimuth));
        out.push_back(numeric(snr));
    }
    {
        std::vector<std::int64_t> time;
        std::vector<double> lat, lon;
        std::vector<std::uint8_t> icon, label;
        for (const Marker& m : f.markers) {
            time.push_back(to_unix_us(m.annotation.time));
            lat.push_back(m.lat);
            lon.push_back(m.lon);
            icon.push_back(m.annotation.icon.code());
            append_field(label, m.annotation.label.value_or(""), 256);
        }
        out.push_back(numeric(time));
        out.push_back(numeric(lat));
        out.push_back(numeric(lon));
        out.push_back(numeric(icon, 8192, false));
        out.push_back(text(std::move(label), 256));
    }
    {
        std::vector<std::uint64_t> sys;
        std::vector<double> lat, lon;
        std::vector<std::uint8_t> path, annotation;
        for (const EventMarkerPoint& e : f.event_markers) {
            sys.push_back(bits(e.sys_time));
            lat.push_back(e.lat);
            lon.push_back(e.lon);
            append_field(path, e.variant_path, 256);
            append_field(annotation, e.annotation.value_or(""), 512);
        }
        out.push_back(numeric(sys));
        out.push_back(numeric(lat));
        out.push_back(numeric(lon));
        out.push_back(text(std::move(path), 256));
        out.push_back(text(std::move(annotation), 512));
    }
    for (const Channel& c : f.channels) {
        std::vector<std::int64_t> time;
        for (const UtcDateTime& t : c.times) time.push_back(to_unix_us(t));
        out.push_back(numeric(time));
        const std::size_t k = c.components.size();
        out.push_back(numeric(c.values, k == 0 ? 8192 : std::max<std::size_t>(1, 8192 / k) * k));
    }
    return out;
}

// Byte shuffle of one chunk: all first bytes of the elements, then all
// second bytes, and so on.
void shuffle(const std::uint8_t* in, std::size_t n, std::size_t size, std::uint8_t* out) {
    const std::size_t elements = n / size;
    for (std::size_t b = 0; b < size; ++b) {
        for (std::size_t e = 0; e < elements; ++e) out[b * elements + e] = in[e * size + b];
    }
    std::memcpy(out + elements * size, in + elements * size, n - elements * size);
}

struct Chunk {
    std::vector<std::uint8_t> plain;      // shuffled
    std::vector<std::uint8_t> zlib;       // zlib's stream of `plain`
    std::vector<std::uint8_t> libdeflate;  // libdeflate's zlib stream of `plain`
};

struct RawData {
    std::vector<Chunk> chunks;
    std::size_t plain_bytes = 0;
    std::size_t zlib_bytes = 0;
    std::size_t libdeflate_bytes = 0;
    std::size_t largest_chunk = 0;
};

// One libdeflate compressor and decompressor, as the codec keeps one for
// a whole write and a whole read.
struct Libdeflate {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    Libdeflate() {
        if (compressor == nullptr || decompressor == nullptr) {
            std::fprintf(stderr, "libdeflate: out of memory\n");
            std::abort();
        }
    }
    ~Libdeflate() {
        libdeflate_free_compressor(compressor);
        libdeflate_free_decompressor(decompressor);
    }
    Libdeflate(const Libdeflate&) = delete;
    Libdeflate& operator=(const Libdeflate&) = delete;
};

const RawData& raw_data() {
    static const RawData data = [] {
        RawData d;
        Libdeflate lib;
        for (const Column& c : columns_of(recording())) {
            for (std::size_t at = 0; at < c.bytes.size(); at += c.chunk_bytes) {
                const std::size_t n = std::min(c.chunk_bytes, c.bytes.size() - at);
                Chunk chunk;
                chunk.plain.resize(n);
                shuffle(c.bytes.data() + at, n, c.element_size, chunk.plain.data());
                uLongf len = compressBound(static_cast<uLong>(n));
                chunk.zlib.resize(len);
                compress2(chunk.zlib.data(), &len, chunk.plain.data(), static_cast<uLong>(n), 6);
                chunk.zlib.resize(len);
                chunk.libdeflate.resize(libdeflate_zlib_compress_bound(lib.compressor, n));
                chunk.libdeflate.resize(libdeflate_zlib_compress(lib.compressor, chunk.plain.data(), n,
                                                                 chunk.libdeflate.data(), chunk.libdeflate.size()));
                d.plain_bytes += n;
                d.zlib_bytes += chunk.zlib.size();
                d.libdeflate_bytes += chunk.libdeflate.size();
                d.largest_chunk = std::max(d.largest_chunk, n);
                d.chunks.push_back(std::move(chunk));
            }
        }
        return d;
    }();
    return data;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One pass of zlib over every chunk.
void zlib_compress_once(const RawData& data, std::vector<std::uint8_t>& out) {
    if (out.size() < compressBound(static_cast<uLong>(data.largest_chunk)))
        out.resize(compressBound(static_cast<uLong>(data.largest_chunk)));
    for (const Chunk& c : data.chunks) {
        uLongf len = static_cast<uLongf>(out.size());
        compress2(out.data(), &len, c.plain.data(), static_cast<uLong>(c.plain.size()), 6);
        benchmark::DoNotOptimize(out.data());
    }
}

void zlib_decompress_once(const RawData& data, std::vector<std::uint8_t>& out) {
    if (out.size() < data.largest_chunk) out.resize(data.largest_chunk);
    for (const Chunk& c : data.chunks) {
        uLongf len = static_cast<uLongf>(out.size());
        uncompress(out.data(), &len, c.zlib.data(), static_cast<uLong>(c.zlib.size()));
        benchmark::DoNotOptimize(out.data());
    }
}

// One pass of libdeflate at level 6 over every chunk, into a buffer of its
// bound (as the encoder compresses).
void libdeflate_compress_once(const RawData& data, Libdeflate& lib, std::vector<std::uint8_t>& out) {
    const std::size_t bound = libdeflate_zlib_compress_bound(lib.compressor, data.largest_chunk);
    if (out.size() < bound) out.resize(bound);
    for (const Chunk& c : data.chunks) {
        benchmark::DoNotOptimize(
            libdeflate_zlib_compress(lib.compressor, c.plain.data(), c.plain.size(), out.data(), out.size()));
        benchmark::DoNotOptimize(out.data());
    }
}

// Each chunk inflated to exactly its size (as the decoder inflates).
void libdeflate_decompress_once(const RawData& data, Libdeflate& lib, std::vector<std::uint8_t>& out) {
    if (out.size() < data.largest_chunk) out.resize(data.largest_chunk);
    for (const Chunk& c : data.chunks) {
        std::size_t used = 0;
        benchmark::DoNotOptimize(libdeflate_zlib_decompress_ex(lib.decompressor, c.libdeflate.data(),
                                                               c.libdeflate.size(), out.data(), c.plain.size(),
                                                               &used, nullptr));
        benchmark::DoNotOptimize(out.data());
    }
}

// ---------------------------------------------------------------------------
// Benchmarks

void BM_Encode(benchmark::State& state) {
    const NavFile& file = recording();
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = write_nav_file(file);
        if (!bytes) {
            state.SkipWithError(bytes.error().message().c_str());
            return;
        }
        size = bytes->size();
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}

void BM_LibdeflateCompress(benchmark::State& state) {
    const RawData& data = raw_data();
    Libdeflate lib;
    std::vector<std::uint8_t> out;
    for (auto _ : state) libdeflate_compress_once(data, lib, out);
    state.counters["plain_MB"] = static_cast<double>(data.plain_bytes) / 1e6;
    state.counters["compressed_MB"] = static_cast<double>(data.libdeflate_bytes) / 1e6;
}

void BM_ZlibCompress(benchmark::State& state) {
    const RawData& data = raw_data();
    std::vector<std::uint8_t> out;
    for (auto _ : state) zlib_compress_once(data, out);
    state.counters["plain_MB"] = static_cast<double>(data.plain_bytes) / 1e6;
    state.counters["compressed_MB"] = static_cast<double>(data.zlib_bytes) / 1e6;
}

void BM_Decode(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = encoded();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::uint8_t> copy = bytes;
        state.ResumeTiming();
        auto file = read_nav_file(std::move(copy));
        if (!file) {
            state.SkipWithError(file.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(file->points.data());
        state.PauseTiming();
        file = std::unexpected(SdkError(sdk_error::Hdf5{""}));  // release outside the timing
        state.ResumeTiming();
    }
}

void BM_LibdeflateDecompress(benchmark::State& state) {
    const RawData& data = raw_data();
    Libdeflate lib;
    std::vector<std::uint8_t> out;
    for (auto _ : state) libdeflate_decompress_once(data, lib, out);
}

void BM_ZlibDecompress(benchmark::State& state) {
    const RawData& data = raw_data();
    std::vector<std::uint8_t> out;
    for (auto _ : state) zlib_decompress_once(data, out);
}

// The goals as ratios, with the codec and the raw compressors timed in
// turn inside one loop, so that a change of machine load between separate
// benchmarks cannot tilt them. Times are the thread's CPU time.
void BM_EncodeOverCompress(benchmark::State& state) {
    const NavFile& file = recording();
    const RawData& data = raw_data();
    Libdeflate lib;
    std::vector<std::uint8_t> out;
    double codec = 0, libdeflate = 0, zlib = 0;
    for (auto _ : state) {
        double t0 = cpu_seconds();
        auto bytes = write_nav_file(file);
        codec += cpu_seconds() - t0;
        if (!bytes) {
            state.SkipWithError(bytes.error().message().c_str());
            return;
        }
        t0 = cpu_seconds();
        libdeflate_compress_once(data, lib, out);
        libdeflate += cpu_seconds() - t0;
        t0 = cpu_seconds();
        zlib_compress_once(data, out);
        zlib += cpu_seconds() - t0;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["encode_ms"] = codec / n * 1e3;
    state.counters["libdeflate_ms"] = libdeflate / n * 1e3;
    state.counters["zlib_ms"] = zlib / n * 1e3;
    state.counters["ratio"] = codec / libdeflate;
    state.counters["goal"] = 1.15;
    state.counters["ratio_over_zlib"] = codec / zlib;
}

// The decode beside libdeflate's and zlib's inflating of the same chunks.
void BM_DecodeOverDecompress(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = encoded();
    const RawData& data = raw_data();
    Libdeflate lib;
    std::vector<std::uint8_t> out;
    double codec = 0, libdeflate = 0, zlib = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> copy = bytes;
        double t0 = cpu_seconds();
        auto file = read_nav_file(std::move(copy));
        codec += cpu_seconds() - t0;
        if (!file) {
            state.SkipWithError(file.error().message().c_str());
            return;
        }
        file = std::unexpected(SdkError(sdk_error::Hdf5{""}));
        t0 = cpu_seconds();
        libdeflate_decompress_once(data, lib, out);
        libdeflate += cpu_seconds() - t0;
        t0 = cpu_seconds();
        zlib_decompress_once(data, out);
        zlib += cpu_seconds() - t0;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["decode_ms"] = codec / n * 1e3;
    state.counters["libdeflate_ms"] = libdeflate / n * 1e3;
    state.counters["zlib_ms"] = zlib / n * 1e3;
    state.counters["ratio"] = codec / libdeflate;
    state.counters["ratio_over_zlib"] = codec / zlib;
}

// Heap bytes of one decode: the peak above what was live before the call,
// counting the file buffer handed in, against the file size plus twice
// the NavFile the call returns.
void BM_DecodeMemory(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = encoded();
    double peak = 0, navfile = 0;
    for (auto _ : state) {
        std::vector<std::uint8_t> copy = bytes;
        const std::int64_t base = heap::live.load() - static_cast<std::int64_t>(malloc_usable_size(copy.data()));
        heap::reset_peak();
        auto file = read_nav_file(std::move(copy));
        if (!file) {
            state.SkipWithError(file.error().message().c_str());
            return;
        }
        peak = static_cast<double>(heap::peak.load() - base);
        navfile = static_cast<double>(heap::live.load() - base);
    }
    const double file_size = static_cast<double>(bytes.size());
    state.counters["file_MB"] = file_size / 1e6;
    state.counters["navfile_MB"] = navfile / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["limit_MB"] = (file_size + 2 * navfile) / 1e6;
    state.counters["peak_over_limit"] = peak / (file_size + 2 * navfile);
    if (!KORVALIN_BENCH_COUNT_HEAP) state.SkipWithError("heap counting is off under AddressSanitizer");
}

// ---------------------------------------------------------------------------
// Scaling: the decode time per nav point of a file of nav points alone, at
// 1,000,000 points and at many more (16,000,000 unless --scaling=N says
// otherwise), the two files decoded in turn. The goal: at most 1.2 times
// the time per point of the smaller file. The larger file and its NavFile
// take several GB: run it alone.
//
// A decode's time includes the kernel's work of handing it fresh memory
// (page faults, zeroing, accounting), which is most of what grows with the
// size: repeated in one process, the smaller decode reuses the pages the
// heap keeps from the one before, which no large allocation (taken from the
// kernel and given back whole) can. So each size is timed both ways: with
// every free page given back to the kernel before each decode ("fresh",
// what a decode meets in a new process, and what the goal is judged by),
// and with the heap as the previous decode left it ("reused").

const std::vector<std::uint8_t>& points_file(std::size_t count) {
    static std::map<std::size_t, std::vector<std::uint8_t>> files;
    std::vector<std::uint8_t>& bytes = files[count];
    if (!bytes.empty()) return bytes;
    {
        std::mt19937_64 rng(20240501);
        NavFile file;
        add_points(file, count, rng);
        auto result = write_nav_file(file);
        if (!result) {
            std::fprintf(stderr, "encoding failed: %s\n", result.error().message().c_str());
            std::abort();
        }
        bytes = std::move(*result);
    }
    malloc_trim(0);
    return bytes;
}

// The thread's CPU time of one decode of `bytes`; the copy handed in and
// the NavFile it returns are made and freed outside the timing. `fresh`:
// the heap's free pages go back to the kernel first.
double decode_seconds(const std::vector<std::uint8_t>& bytes, std::size_t points, bool fresh,
                      benchmark::State& state) {
    std::vector<std::uint8_t> copy = bytes;
    if (fresh) malloc_trim(0);
    const double t0 = cpu_seconds();
    auto file = read_nav_file(std::move(copy));
    const double took = cpu_seconds() - t0;
    if (!file) {
        state.SkipWithError(file.error().message().c_str());
        return 0;
    }
    if (file->points.size() != points) state.SkipWithError("the decoded file has another number of points");
    return took;
}

void BM_DecodeScaling(benchmark::State& state) {
    const auto small = static_cast<std::size_t>(state.range(0));
    const auto large = static_cast<std::size_t>(state.range(1));
    const bool fresh = state.range(2) != 0;
    const std::vector<std::uint8_t>& small_bytes = points_file(small);
    const std::vector<std::uint8_t>& large_bytes = points_file(large);
    double small_s = 0, large_s = 0;
    for (auto _ : state) {
        small_s += decode_seconds(small_bytes, small, fresh, state);
        large_s += decode_seconds(large_bytes, large, fresh, state);
    }
    const auto n = static_cast<double>(state.iterations());
    const double small_ns = small_s / n / static_cast<double>(small) * 1e9;
    const double large_ns = large_s / n / static_cast<double>(large) * 1e9;
    state.counters["small_points"] = static_cast<double>(small);
    state.counters["large_points"] = static_cast<double>(large);
    state.counters["small_file_MB"] = static_cast<double>(small_bytes.size()) / 1e6;
    state.counters["large_file_MB"] = static_cast<double>(large_bytes.size()) / 1e6;
    state.counters["small_ns_per_point"] = small_ns;
    state.counters["large_ns_per_point"] = large_ns;
    state.counters["ratio"] = large_ns / small_ns;
    if (fresh) state.counters["goal"] = 1.2;
    state.SetLabel(fresh ? "fresh memory" : "heap reused");
}

}  // namespace

// Without arguments of its own: every benchmark of the recording. With
// --scaling[=N]: the scaling benchmark alone, N points against 1,000,000.
int main(int argc, char** argv) {
    std::size_t scaling = 0;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scaling") {
            scaling = 16'000'000;
        } else if (arg.rfind("--scaling=", 0) == 0) {
            scaling = static_cast<std::size_t>(std::strtoull(arg.c_str() + 10, nullptr, 10));
            if (scaling == 0) {
                std::fprintf(stderr, "--scaling=N needs a number of points\n");
                return 2;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    if (scaling != 0) {
        benchmark::RegisterBenchmark("BM_DecodeScaling", BM_DecodeScaling)
            ->Args({1'000'000, static_cast<std::int64_t>(scaling), 1})
            ->Args({1'000'000, static_cast<std::int64_t>(scaling), 0})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    } else {
        // Build the data before the first timing, so no benchmark pays for it.
        (void)encoded();
        (void)raw_data();
        benchmark::RegisterBenchmark("BM_Encode", BM_Encode)->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark("BM_LibdeflateCompress", BM_LibdeflateCompress)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark("BM_ZlibCompress", BM_ZlibCompress)->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark("BM_Decode", BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(3);
        benchmark::RegisterBenchmark("BM_LibdeflateDecompress", BM_LibdeflateDecompress)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark("BM_ZlibDecompress", BM_ZlibDecompress)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchmark::RegisterBenchmark("BM_EncodeOverCompress", BM_EncodeOverCompress)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
        benchmark::RegisterBenchmark("BM_DecodeOverDecompress", BM_DecodeOverDecompress)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
        benchmark::RegisterBenchmark("BM_DecodeMemory", BM_DecodeMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
