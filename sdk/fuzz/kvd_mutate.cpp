// Mutation loop for the .kvd decoder.
//
// Takes valid files of several shapes (crafted with the HDF5 C API, and the
// same files re-encoded by the SDK's own encoder), derives damaged images
// from them by truncation and by flipping bytes, and decodes each image in
// a forked child with a time limit. The child reports its outcome through
// its exit status; the parent counts decoded files, errors by kind, crashes
// and timeouts, and keeps every crashing or hanging image with its log.
//
//   kvd_mutate [--images N] [--seed S] [--jobs J] [--out DIR] [--timeout SECONDS]
//   kvd_mutate --decode FILE     decode one file in this process and print the outcome
//
// Built only with -DKORVALIN_FUZZ=ON, meant for a build with
// -DKORVALIN_SANITIZE=ON so that the children run under ASan and UBSan.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "h5_craft.hpp"
#include "korvalin/codec.hpp"

extern "C" {
// Sanitizer reports end the child with distinct codes; a huge allocation
// inside the HDF5 library fails as it would without ASan instead of
// aborting the child.
const char* __asan_default_options() {  // NOLINT
    return "exitcode=99:allocator_may_return_null=1:detect_leaks=0:abort_on_error=0:print_summary=1";
}
const char* __ubsan_default_options() {  // NOLINT
    return "halt_on_error=1:print_stacktrace=1:exitcode=98";
}
}

namespace {

using korvalin::testing::AttrSpec;
using korvalin::testing::FileSpec;

constexpr int kExitDecoded = 0;
constexpr int kExitErrorBase = 10;
constexpr int kExitAsan = 99;
constexpr int kExitUbsan = 98;

const char* const kErrorKinds[] = {
    "DatasetTooLarge",        "EmptyRecord",        "EventMarkerWithoutTimestamp", "FixWithoutTimestamp",
    "Hdf5",                   "IndexOutOfRange",    "Io",                          "ReportWithoutTimestamp",
    "RowCountMismatch",       "TimestampReserved",  "TimestampUsOutOfRange",       "UnknownConstellationCode",
    "UnknownConstellationName", "UnknownMarkerIconName", "UnreadableField",        "UnsupportedVersion",
    "UnwritableField",
};

struct Seed {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

std::vector<Seed> make_seeds() {
    using namespace korvalin::testing;
    std::vector<Seed> seeds;

    FileSpec minimal = valid_spec();
    seeds.push_back({"minimal", minimal.build()});

    FileSpec full = valid_spec();
    add_sat_reports(full);
    add_markers(full);
    add_event_markers(full);
    add_styles(full);
    add_scalar_channel(full, "speed");
    add_scalar_channel(full, "heading_rate");
    full.group_attrs["channels/speed"]["unit"] = AttrSpec::text("km/h");
    full.group_attrs["channels/speed"]["description"] = AttrSpec::vlen("wheel speed");
    full.group_attrs["channels/heading_rate"]["period_deg"] = AttrSpec::f64(360);
    full.root_attrs["meta_title"] = AttrSpec::vlen("Morning ride");
    full.root_attrs["meta_travel_mode"] = AttrSpec::text("bicycle");
    full.root_attrs["sdk_commit_time"] = AttrSpec::text("2024-05-01T12:00:00Z");
    full.root_attrs["meta_notes"] = AttrSpec::list({"note"});
    seeds.push_back({"full", full.build()});

    // The writer's storage: chunked, shuffled and deflated columns.
    FileSpec compressed = full;
    for (auto& [path, column] : compressed.columns) {
        column.options.deflate = 6;
        column.options.shuffle = true;
        column.options.chunk.clear();
        for (hsize_t d : column.options.dims.empty()
                             ? std::vector<hsize_t>{std::visit([](const auto& v) { return hsize_t(v.size()); },
                                                               column.data)}
                             : column.options.dims)
            column.options.chunk.push_back(d == 0 ? 1 : d);
    }
    seeds.push_back({"compressed", compressed.build()});

    FileSpec older = valid_spec();
    older.root_attrs["korvalin_version"] = AttrSpec::text("1");
    older.columns.erase("nav_points/gps_time_us");
    older.columns.erase("nav_points/sys_time_us");
    older.columns.erase("nav_points/eph_m");
    add_sat_reports(older);
    older.columns.erase("sat_reports/gps_time_us");
    older.columns["sat_reports/time"] = i64s({kT0});
    seeds.push_back({"older", older.build()});

    FileSpec vector_channel = valid_spec();
    vector_channel.columns["channels/accel/time"] = i64s({kT0, kT0 + 1});
    vector_channel.columns["channels/accel/value"] = f64s({1, 2, 3, 4, 5, 6});
    vector_channel.columns["channels/accel/value"].options.dims = {2, 3};
    vector_channel.group_attrs["channels/accel"]["components"] = AttrSpec::vlen_list({"x", "y", "z"});
    seeds.push_back({"vector_channel", vector_channel.build()});

    // The same shapes as the SDK's encoder writes them.
    for (std::size_t i = 0, n = seeds.size(); i < n; ++i) {
        auto decoded = korvalin::read_nav_file(seeds[i].bytes);
        if (!decoded) {
            std::fprintf(stderr, "seed %s does not decode: %s\n", seeds[i].name.c_str(),
                         decoded.error().message().c_str());
            std::exit(2);
        }
        auto encoded = korvalin::write_nav_file(*decoded);
        if (encoded) seeds.push_back({seeds[i].name + "_encoded", std::move(*encoded)});
        else std::fprintf(stderr, "seed %s does not encode: %s\n", seeds[i].name.c_str(),
                          encoded.error().message().c_str());
    }
    return seeds;
}

struct Image {
    std::size_t seed;
    std::string how;
    std::vector<std::uint8_t> bytes;
};

Image mutate(const std::vector<Seed>& seeds, std::mt19937_64& rng, std::uint64_t n) {
    const std::size_t s = n % seeds.size();
    const auto& base = seeds[s].bytes;
    Image image{s, "", base};
    const std::uint64_t kind = rng() % 10;
    auto pos = [&] { return static_cast<std::size_t>(rng() % base.size()); };
    if (kind == 0) {
        const std::size_t len = pos();
        image.bytes.resize(len);
        image.how = "truncate to " + std::to_string(len);
    } else if (kind <= 5) {
        const std::size_t at = pos();
        const auto mask = static_cast<std::uint8_t>(1u << (rng() % 8));
        image.bytes[at] ^= mask;
        image.how = "flip bit " + std::to_string(mask) + " at " + std::to_string(at);
    } else if (kind <= 7) {
        const int count = 2 + static_cast<int>(rng() % 7);
        image.how = "set bytes";
        for (int i = 0; i < count; ++i) {
            static const std::uint8_t interesting[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x10, 0x40, 0xFE};
            const std::size_t at = pos();
            const std::uint8_t v = (rng() % 2) ? interesting[rng() % 8] : static_cast<std::uint8_t>(rng());
            image.bytes[at] = v;
            image.how += " " + std::to_string(at) + "=" + std::to_string(v);
        }
    } else if (kind == 8) {
        // A run of bytes replaced, as a damaged sector would.
        const std::size_t at = pos();
        const std::size_t len = std::min<std::size_t>(base.size() - at, 1 + rng() % 64);
        const auto v = static_cast<std::uint8_t>(rng());
        for (std::size_t i = 0; i < len; ++i) image.bytes[at + i] = v;
        image.how = "fill " + std::to_string(len) + " at " + std::to_string(at) + " with " + std::to_string(v);
    } else {
        // A byte flipped and the image truncated.
        const std::size_t at = pos();
        image.bytes[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        const std::size_t len = at + (base.size() - at) / 2;
        image.bytes.resize(len);
        image.how = "flip at " + std::to_string(at) + ", truncate to " + std::to_string(len);
    }
    return image;
}

[[noreturn]] void run_child(std::vector<std::uint8_t> bytes, unsigned timeout) {
    alarm(timeout);
    auto result = korvalin::read_nav_file(std::move(bytes));
    if (result) _exit(kExitDecoded);
    _exit(kExitErrorBase + static_cast<int>(result.error().index()));
}

struct Running {
    std::uint64_t n;
    Image image;
    std::string log;
};

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

int decode_one(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        return 2;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    auto result = korvalin::read_nav_file(std::move(bytes));
    if (result) {
        std::printf("decoded: %zu nav points, %zu markers, %zu event markers, %zu styles, %zu channels\n",
                    result->points.size(), result->markers.size(), result->event_markers.size(),
                    result->event_marker_styles.size(), result->channels.size());
        return 0;
    }
    std::printf("SdkError::%s: %s\n", kErrorKinds[result.error().index()], result.error().message().c_str());
    return 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--decode") return decode_one(argv[2]);
    std::uint64_t images = 10000;
    std::uint64_t seed = 1;
    unsigned jobs = 4;
    unsigned timeout = 5;
    std::string out = "kvd-mutate-out";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--images") images = std::strtoull(value, nullptr, 10);
        else if (flag == "--seed") seed = std::strtoull(value, nullptr, 10);
        else if (flag == "--jobs") jobs = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (flag == "--timeout") timeout = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (flag == "--out") out = value;
        else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    if (jobs == 0) jobs = 1;
    mkdir(out.c_str(), 0755);

    const std::vector<Seed> seeds = make_seeds();
    for (const auto& s : seeds) std::printf("seed %-24s %zu bytes\n", s.name.c_str(), s.bytes.size());
    std::fflush(stdout);

    std::mt19937_64 rng(seed);
    std::map<std::string, std::uint64_t> counts;
    std::map<pid_t, Running> running;
    std::uint64_t next = 0;
    std::uint64_t done = 0;

    auto reap = [&](bool block) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid <= 0) return false;
        auto it = running.find(pid);
        if (it == running.end()) return true;
        Running r = std::move(it->second);
        running.erase(it);
        ++done;
        std::string outcome;
        bool keep = false;
        if (WIFEXITED(status)) {
            const int code = WEXITSTATUS(status);
            if (code == kExitDecoded) outcome = "decoded";
            else if (code == kExitAsan) { outcome = "crash (ASan)"; keep = true; }
            else if (code == kExitUbsan) { outcome = "crash (UBSan)"; keep = true; }
            else if (code >= kExitErrorBase &&
                     code < kExitErrorBase + static_cast<int>(sizeof kErrorKinds / sizeof *kErrorKinds))
                outcome = std::string("SdkError::") + kErrorKinds[code - kExitErrorBase];
            else { outcome = "crash (exit " + std::to_string(code) + ")"; keep = true; }
        } else if (WIFSIGNALED(status)) {
            const int sig = WTERMSIG(status);
            if (sig == SIGALRM) outcome = "timeout";
            else outcome = std::string("crash (signal ") + strsignal(sig) + ")";
            keep = true;
        }
        ++counts[outcome];
        if (keep) {
            const std::string base = out + "/image-" + std::to_string(r.n);
            write_file(base + ".kvd", r.image.bytes);
            FILE* f = std::fopen((base + ".txt").c_str(), "w");
            if (f != nullptr) {
                std::fprintf(f, "outcome: %s\nseed: %s\nmutation: %s\n", outcome.c_str(),
                             seeds[r.image.seed].name.c_str(), r.image.how.c_str());
                std::fclose(f);
            }
            std::printf("image %llu: %s (%s: %s), log %s\n", static_cast<unsigned long long>(r.n), outcome.c_str(),
                        seeds[r.image.seed].name.c_str(), r.image.how.c_str(), r.log.c_str());
            std::fflush(stdout);
        } else {
            unlink(r.log.c_str());
        }
        return true;
    };

    while (done < images) {
        while (next < images && running.size() < jobs) {
            Image image = mutate(seeds, rng, next);
            const std::string log = out + "/image-" + std::to_string(next) + ".log";
            std::fflush(stdout);
            std::fflush(stderr);
            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("fork");
                return 1;
            }
            if (pid == 0) {
                const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    dup2(fd, STDERR_FILENO);
                    dup2(fd, STDOUT_FILENO);
                    close(fd);
                }
                run_child(std::move(image.bytes), timeout);
            }
            running.emplace(pid, Running{next, std::move(image), log});
            ++next;
        }
        reap(true);
    }

    std::printf("\n%llu images from %zu seeds\n", static_cast<unsigned long long>(images), seeds.size());
    for (const auto& [outcome, count] : counts)
        std::printf("  %-40s %llu\n", outcome.c_str(), static_cast<unsigned long long>(count));
    std::uint64_t bad = 0;
    for (const auto& [outcome, count] : counts)
        if (outcome.rfind("crash", 0) == 0 || outcome == "timeout") bad += count;
    return bad == 0 ? 0 : 1;
}
