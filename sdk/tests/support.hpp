// What the tests (and the benchmarks) share: instants, fixes, reports and
// the other records a test puts together, the names of parameterised cases,
// and a scratch directory. Crafted HDF5 files are h5_craft.hpp's; captured
// log records log_capture.hpp's; and the process's resident memory. Nothing
// here needs GoogleTest or HDF5, so the benchmarks include it too.
#pragma once

#include <stdlib.h>  // mkdtemp

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "korvalin/navfile.hpp"
#include "korvalin/records.hpp"
#include "korvalin/time.hpp"

namespace korvalin::testing {

// ---------------------------------------------------------------- instants

inline constexpr std::int64_t kSecond = 1'000'000;  // microseconds
inline constexpr std::int64_t kMs = 1'000;

// 2024-05-01T12:00:00Z as a microsecond count.
inline constexpr std::int64_t kT0 = 1'714'564'800'000'000;

// The counts of the first and the last instant a UtcDateTime holds.
inline const std::int64_t kMinUs =
    to_unix_us(UtcDateTime::from_civil(CivilDate{kMinYear, 1, 1}, 0, 0, 0, 0).value());
inline const std::int64_t kMaxUs =
    to_unix_us(UtcDateTime::from_civil(CivilDate{kMaxYear, 12, 31}, 23, 59, 59, 999'999'999).value());

// The instant `us` microseconds after 1970-01-01T00:00:00Z.
inline UtcDateTime at_us(std::int64_t us) { return from_unix_us(us).value(); }
inline UtcDateTime at_s(std::int64_t s) { return at_us(s * kSecond); }
// An instant with a sub-microsecond part: `us` microseconds and `ns` more nanoseconds.
inline UtcDateTime at_us_ns(std::int64_t us, std::uint32_t ns) {
    const UtcDateTime t = at_us(us);
    return UtcDateTime::from_days(t.days_since_epoch(), t.seconds_of_day(), t.nanoseconds() + ns).value();
}

// ---------------------------------------------------------------- records

inline NavFix fix(double lat, double lon, Timestamps ts, std::optional<double> heading = std::nullopt) {
    return NavFix(lat, lon, ts, heading);
}
inline NavFix gps_fix(double lat, double lon, std::int64_t gps_us, std::optional<double> heading = std::nullopt) {
    return fix(lat, lon, Timestamps::gps_only(at_us(gps_us)), heading);
}
inline NavFix sys_fix(double lat, double lon, std::int64_t sys_us) {
    return fix(lat, lon, Timestamps::sys_only(at_us(sys_us)));
}
inline NavFix both_fix(double lat, double lon, std::int64_t gps_us, std::int64_t sys_us,
                       std::optional<double> heading = std::nullopt) {
    return fix(lat, lon, Timestamps::both(at_us(gps_us), at_us(sys_us)), heading);
}

inline Satellite sat(Constellation c, std::uint32_t prn, std::optional<float> elevation = std::nullopt,
                     std::optional<float> azimuth = std::nullopt, std::optional<float> snr = std::nullopt) {
    return Satellite(c, prn, false, elevation, azimuth, snr);
}

// A report whose single satellite's PRN tells the reports apart.
inline SatelliteReport report(Timestamps ts, std::uint32_t tag = 1) {
    SatelliteReport r;
    r.timestamps = ts;
    r.tracked.push_back(sat(Constellation::Gps, tag));
    return r;
}
inline SatelliteReport gps_report(std::int64_t gps_us, std::uint32_t tag = 1) {
    return report(Timestamps::gps_only(at_us(gps_us)), tag);
}
inline SatelliteReport sys_report(std::int64_t sys_us, std::uint32_t tag = 1) {
    return report(Timestamps::sys_only(at_us(sys_us)), tag);
}
inline SatelliteReport both_report(std::int64_t gps_us, std::int64_t sys_us, std::uint32_t tag = 1) {
    return report(Timestamps::both(at_us(gps_us), at_us(sys_us)), tag);
}
inline std::uint32_t tag_of(const SatelliteReport& r) { return r.tracked.at(0).prn; }

inline Annotation annotation(UtcDateTime t, std::optional<std::string> label = std::nullopt) {
    Annotation a;
    a.time = t;
    a.label = std::move(label);
    return a;
}

inline EventMarker event_marker(std::string path, UtcDateTime t, std::optional<std::string> text = std::nullopt) {
    EventMarker m;
    m.variant_path = std::move(path);
    m.sys_time = t;
    m.annotation = std::move(text);
    return m;
}

// ---------------------------------------------------------------- cases

// Names each case of a parameterised suite after its `name` member, the last
// argument of INSTANTIATE_TEST_SUITE_P.
struct CaseName {
    template <class ParamInfo>
    std::string operator()(const ParamInfo& param_info) const {
        return std::string(param_info.param.name);
    }
};

// ---------------------------------------------------------------- files

// A new directory of its own under the system's temporary directory,
// removed with everything in it when the object goes, whether or not the
// test got to its end.
class TempDirectory {
public:
    explicit TempDirectory(std::string_view prefix = "korvalin-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        path_ = pattern;
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the directory.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// ---------------------------------------------------------------- memory

// The sanitizers keep freed memory aside and shadow what is allocated:
// resident bytes measure nothing of the code under test there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status in bytes ("VmHWM:", "VmRSS:"); 0 when the
// process cannot read it.
inline std::uint64_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    return 0;
}

// How far the process's peak resident set rose above what it held while
// `run` ran; none where the kernel does not let the peak be reset.
inline std::optional<std::uint64_t> peak_rise(const std::function<void()>& run) {
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        if (!clear) return std::nullopt;
    }
    const std::uint64_t before = status_bytes("VmHWM:");
    run();
    const std::uint64_t after = status_bytes("VmHWM:");
    return after > before ? after - before : 0;
}

}  // namespace korvalin::testing
