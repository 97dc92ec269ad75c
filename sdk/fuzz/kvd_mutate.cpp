// Mutation loop for the .kvd decoder.
//
// Takes valid files of many layouts (crafted with the HDF5 C API, and the
// same files re-encoded by the SDK's own encoder), derives damaged images
// from them (byte-level damage, and damage aimed at the structures a map of
// each file locates: chunk index entries, heaps, attribute and other header
// messages, chunks rewritten with extreme values and broken text rows,
// truncation at structure boundaries, splices of two files, lists of
// variable-length strings and their heap objects, continuation messages
// and message counts, chunk dimensions against the dataspace and the
// element size) and decodes each image in a forked child with a time and a
// memory limit.
//
// Each image ends in one class: decoded; refused with the error's kind; a
// crash in our code or in the HDF5 library (told apart by the top frames of
// the sanitizer's report or of the child's own backtrace); a timeout; out
// of memory; a leak (under LeakSanitizer), ours or the library's. Every
// image of a faulting class is kept with its notes and log. A child whose
// peak resident size passes the decoder's memory budget for its image is
// counted and kept apart (over-budget/), whatever its outcome. The tables
// give the outcomes by strategy, and for the aimed strategies by the field
// each image changed, with the largest peak of a child.
//
//   kvd_mutate [--images N] [--seed S] [--jobs J] [--out DIR] [--timeout SECONDS]
//              [--memory-mb MB] [--no-leaks] [--confirm SANITIZED_KVD_MUTATE]
//              [--strategies NAME,NAME...]
//       one child per image, at most J at once; a crash in our code seen
//       in a plain build is decoded again by the sanitizer build given
//   kvd_mutate --one-process [--images N] [--seed S] [--out DIR] [--timeout SECONDS] [--memory-mb MB]
//       every image decoded in one process: it must end without a fault and
//       with flat memory (a failed decode must leave the library sound)
//       (--trace-growth: the heap after every decode, and the images after
//       which it stayed larger)
//   kvd_mutate --replay [--out DIR] FILE...    each file in a child, classified
//   kvd_mutate --decode FILE                   one file in this process
//   kvd_mutate --repeat FILE N                 one file N times in this process:
//       what stays allocated per decode (profiled by stack under ASan)
//   kvd_mutate --write-seeds DIR               the seed files, for a look
//   kvd_mutate --describe [--images N] [--seed S] [--strategies ...]
//       what each image of a run would be, one line each, without decoding
//
// --strategies keeps a run to the strategies named (with their weights):
// bytes, chunk-index, heap, attribute, header, fields, chunk-values,
// truncate-boundary, splice, structure, string-list, string-bomb,
// continuation, chunk-shape.
//
// Built only with -DKORVALIN_FUZZ=ON; with -DKORVALIN_SANITIZE=ON every
// decode runs under ASan, UBSan and LeakSanitizer.
#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <hdf5.h>

#include "fuzz.hpp"
#include "korvalin/codec.hpp"
#include "policy.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#define KVD_FUZZ_SANITIZED 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_purge_allocator();
#else
#define KVD_FUZZ_SANITIZED 0
#endif

extern "C" {
// Sanitizer reports end the child with distinct codes. A huge allocation
// fails as it would without ASan (the library and the decoder see a null
// or bad_alloc) instead of aborting the child. Leaks are checked by the
// child itself after its decode (a forked child ends with _exit).
const char* __asan_default_options() {  // NOLINT
    return "exitcode=99:allocator_may_return_null=1:detect_leaks=1:abort_on_error=0:print_summary=1:"
           "max_allocation_size_mb=3072:malloc_context_size=30:handle_abort=1";
}
const char* __ubsan_default_options() {  // NOLINT
    return "halt_on_error=1:print_stacktrace=1:exitcode=98";
}
}

namespace {

using kvdfuzz::Bytes;
using kvdfuzz::Image;
using kvdfuzz::Seed;

constexpr int kExitDecoded = 0;
constexpr int kExitErrorBase = 10;
constexpr int kExitOutOfMemory = 95;  // the decoder itself ran out of memory and said so
constexpr int kExitIdsLeftOpen = 94;  // the decoder left ids of the library open
constexpr int kExitLeak = 97;
constexpr int kExitUbsan = 98;
constexpr int kExitAsan = 99;

const char* const kErrorKinds[] = {
    "DatasetTooLarge",        "EmptyRecord",        "EventMarkerWithoutTimestamp", "FixWithoutTimestamp",
    "Hdf5",                   "IndexOutOfRange",    "Io",                          "ReportWithoutTimestamp",
    "RowCountMismatch",       "TimestampReserved",  "TimestampUsOutOfRange",       "UnknownConstellationCode",
    "UnknownConstellationName", "UnknownMarkerIconName", "UnreadableField",        "UnsupportedVersion",
    "UnwritableField",
};
constexpr int kErrorKindCount = static_cast<int>(sizeof kErrorKinds / sizeof *kErrorKinds);

struct Options {
    std::uint64_t images = 10000;
    std::uint64_t seed = 1;
    unsigned jobs = 4;
    unsigned timeout = KVD_FUZZ_SANITIZED ? 20 : 5;
    std::uint64_t memory_mb = KVD_FUZZ_SANITIZED ? 3072 : 1024;
    bool leaks = true;
    bool trace_growth = false;  // one-process run: the heap after every decode
    std::string out = "kvd-mutate-out";
    std::string confirm;  // a sanitizer build of this program that rechecks crashes in our code
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

bool read_file(const std::string& path, Bytes& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::uint8_t buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
    return true;
}

std::uint64_t page_kb() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) / 1024; }

// Resident and virtual size of a process in kB (0 when it is gone).
std::pair<std::uint64_t, std::uint64_t> statm_kb(pid_t pid) {
    const std::string path = pid == 0 ? "/proc/self/statm" : "/proc/" + std::to_string(pid) + "/statm";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return {0, 0};
    unsigned long long size = 0, resident = 0;
    const int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2) return {0, 0};
    return {resident * page_kb(), size * page_kb()};
}

// Gives memory the allocator keeps but does not use back to the system,
// before the resident size is read: glibc's free pages, and under ASan its
// quarantine of freed blocks and its caches too (a decode that held a few
// hundred MB for a moment would otherwise leave them resident).
void trim() {
#if KVD_FUZZ_SANITIZED
    __sanitizer_purge_allocator();
#endif
    malloc_trim(0);
}

// Bytes the allocator has handed out and not taken back.
std::uint64_t heap_in_use() {
#if KVD_FUZZ_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// --- The child's side --------------------------------------------------------

void write_all(int fd, const char* text, std::size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n <= 0) return;
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

#if !KVD_FUZZ_SANITIZED
void write_hex(int fd, std::uint64_t v) {
    char buf[19] = "0x";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0 && n < 16);
    int i = 2;
    while (n > 0) buf[i++] = digits[--n];
    write_all(fd, buf, static_cast<std::size_t>(i));
}

// Prints the faulting address and the raw return addresses; the parent,
// which has the same address space layout (fork without exec), names them.
void crash_handler(int sig, siginfo_t*, void* context) {
    write_all(2, "\nkvd-fuzz-crash signal ", 23);
    char num[4] = {static_cast<char>('0' + sig / 10), static_cast<char>('0' + sig % 10), '\n', 0};
    write_all(2, num, 3);
    std::uint64_t pc = 0;
#if defined(__x86_64__)
    pc = static_cast<std::uint64_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
#endif
    write_all(2, "kvd-fuzz-pc ", 12);
    write_hex(2, pc);
    write_all(2, "\nkvd-fuzz-frames", 16);
    void* frames[64];
    const int n = backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
        write_all(2, " ", 1);
        write_hex(2, reinterpret_cast<std::uint64_t>(frames[i]));
    }
    write_all(2, "\n", 1);
    backtrace_symbols_fd(frames, n, 2);
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

#if KVD_FUZZ_SANITIZED
// A child that runs out of time prints where it was before it ends.
void timeout_handler(int sig) {
    write_all(2, "\nkvd-fuzz-timeout\n", 18);
    __sanitizer_print_stack_trace();
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

void install_crash_handlers() {
#if KVD_FUZZ_SANITIZED
    signal(SIGALRM, timeout_handler);
#else
    static char stack[1 << 16];
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = sizeof stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = crash_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGALRM}) sigaction(sig, &sa, nullptr);
#endif
}

void limit_child(const Options& o) {
    struct rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
#if !KVD_FUZZ_SANITIZED
    // ASan's shadow takes terabytes of address space: there the parent
    // watches the child's resident size instead.
    const std::uint64_t vm_kb = statm_kb(0).second;
    struct rlimit as{};
    as.rlim_cur = as.rlim_max = (vm_kb + o.memory_mb * 1024) * 1024;
    setrlimit(RLIMIT_AS, &as);
#else
    (void)o;
#endif
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    install_crash_handlers();
}

#if H5_VERSION_GE(1, 12, 0)
herr_t count_id(hid_t, void* count) {
    ++*static_cast<hsize_t*>(count);
    return 0;
}
#endif

// How many ids of each kind the library has handed out and not had back.
// H5Inmembers refuses the library's own kinds of id; HDF5 1.12 and newer
// walk them with H5Iiterate, 1.10 counts only the objects of open files.
struct IdCounts {
    static constexpr H5I_type_t kTypes[] = {H5I_FILE,     H5I_GROUP, H5I_DATATYPE,    H5I_DATASPACE,
                                            H5I_DATASET,  H5I_ATTR,  H5I_GENPROP_LST, H5I_ERROR_STACK};
    static constexpr const char* kNames[] = {"file",      "group",     "datatype",      "dataspace",
                                             "dataset",   "attribute", "property list", "error stack"};
    hsize_t n[8] = {};

    static IdCounts now() {
        IdCounts c;
#if H5_VERSION_GE(1, 12, 0)
        for (int i = 0; i < 8; ++i) H5Iiterate(kTypes[i], count_id, &c.n[i]);
#else
        static constexpr unsigned kObjects[] = {H5F_OBJ_FILE, H5F_OBJ_GROUP, H5F_OBJ_DATATYPE, 0,
                                                H5F_OBJ_DATASET, H5F_OBJ_ATTR, 0, 0};
        for (int i = 0; i < 8; ++i) {
            if (kObjects[i] == 0) continue;
            const ssize_t k = H5Fget_obj_count(static_cast<hid_t>(H5F_OBJ_ALL), kObjects[i]);
            if (k >= 0) c.n[i] = static_cast<hsize_t>(k);
        }
#endif
        return c;
    }
    // "dataspace +2, property list +1", or empty when nothing grew.
    std::string grown_since(const IdCounts& before) const {
        std::string out;
        for (int i = 0; i < 8; ++i)
            if (n[i] > before.n[i]) {
                if (!out.empty()) out += ", ";
                out += std::string(kNames[i]) + " +" + std::to_string(n[i] - before.n[i]);
            }
        return out;
    }
};

int decode_code(Bytes bytes) {
    auto result = korvalin::read_nav_file(std::move(bytes));
    if (result) return kExitDecoded;
    const int kind = static_cast<int>(result.error().index());
    if (kErrorKinds[kind] == std::string("Io") && result.error().message().find("out of memory") != std::string::npos)
        return kExitOutOfMemory;
    return kExitErrorBase + kind;
}

int leak_check(bool leaks) {
#if KVD_FUZZ_SANITIZED
    if (leaks && __lsan_do_recoverable_leak_check() != 0) return kExitLeak;
#else
    (void)leaks;
#endif
    return 0;
}

[[noreturn]] void run_child(Bytes bytes, const Options& o) {
    limit_child(o);
    const IdCounts before = IdCounts::now();
    alarm(o.timeout);
    int code = decode_code(std::move(bytes));
    alarm(0);
    // Every id the decoder was handed must be back: one left open keeps
    // its object (and, for a file, the whole image) alive for good.
    if (const std::string grown = IdCounts::now().grown_since(before); !grown.empty()) {
        std::fprintf(stderr, "kvd-fuzz-ids-left-open %s\n", grown.c_str());
        std::fflush(stderr);
        _exit(kExitIdsLeftOpen);
    }
    if (const int leak = leak_check(o.leaks); leak != 0) code = leak;
    _exit(code);
}

// --- Telling where a fault is --------------------------------------------------

struct Where {
    std::string side;   // "our code", "the library", or "?"
    std::string frame;  // the deciding frame
    std::string what;   // the sanitizer's report kind, when there is one
};

bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }
bool contains(const std::string& s, const char* p) { return s.find(p) != std::string::npos; }

// Frames that only carry a fault up from where it was made.
bool pass_through(const std::string& function, const std::string& module) {
    if (contains(function, "timeout_handler") || contains(function, "crash_handler")) return true;
    for (const char* runtime : {"__sanitizer::", "__asan::", "__lsan::", "__ubsan::"})
        if (contains(function, runtime)) return true;
    static const char* const functions[] = {
        "__interceptor_", "__asan", "__sanitizer", "__ubsan", "__lsan", "__interception", "malloc", "calloc",
        "realloc", "free", "operator new", "operator delete", "memcpy", "memmove", "memset", "memcmp", "strlen",
        "strnlen", "strcmp", "strncmp", "strcpy", "strdup", "__mem", "__str", "__GI_", "raise", "abort",
        "__libc", "__cxa", "std::", "__gnu_cxx", "inflate", "deflate", "uncompress", "compress", "adler32",
        "crc32", "__pthread", "pthread_kill", "gsignal", "_Unwind", "__restore_rt", "__sigaction"};
    for (const char* f : functions)
        if (starts(function, f)) return true;
    static const char* const modules[] = {"libsanitizer", "libasan", "libubsan", "liblsan", "libc.so", "libz.so", "libstdc++",
                                          "libgcc_s", "libm.so", "ld-linux"};
    for (const char* m : modules)
        if (contains(module, m)) return true;
    return false;
}

std::string side_of(const std::string& function, const std::string& module) {
    if (starts(function, "H5") || contains(module, "libhdf5")) return "the library";
    return "our code";
}

// The frames of a sanitizer report: "#N 0x... in FUNCTION LOCATION" or
// "#N 0x... (MODULE+0x...)".
std::vector<std::pair<std::string, std::string>> report_frames(const std::string& block) {
    std::vector<std::pair<std::string, std::string>> frames;
    std::istringstream in(block);
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
        const auto hash = line.find_first_not_of(' ');
        if (hash == std::string::npos || line[hash] != '#') {
            if (started) break;
            continue;
        }
        started = true;
        const auto in_pos = line.find(" in ");
        if (in_pos != std::string::npos) {
            const std::string rest = line.substr(in_pos + 4);
            // A function name may hold blanks (operator new, templates);
            // the location is the last word.
            const auto last = rest.rfind(' ');
            std::string function = last == std::string::npos ? rest : rest.substr(0, last);
            std::string location = last == std::string::npos ? "" : rest.substr(last + 1);
            frames.emplace_back(function, location);
        } else {
            const auto open = line.find('(');
            frames.emplace_back("", open == std::string::npos ? line : line.substr(open));
        }
    }
    return frames;
}

Where decide(const std::vector<std::pair<std::string, std::string>>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& [function, module] = frames[i];
        if (pass_through(function, module)) continue;
        Where w{side_of(function, module), function.empty() ? module : function, ""};
        // A library function without a symbol is named by the first named
        // library function under it, with the entry our code called.
        if (w.side == "the library") {
            std::string named, entry;
            for (std::size_t j = i; j < frames.size(); ++j) {
                const auto& [f, m] = frames[j];
                if (side_of(f, m) != "the library") break;
                if (!f.empty() && named.empty()) named = f;
                if (!f.empty()) entry = f;
            }
            if (function.empty() && !named.empty()) w.frame = named + " (under " + module + ")";
            if (!entry.empty() && entry != named) w.frame += ", called as " + entry;
        }
        return w;
    }
    return {"?", frames.empty() ? "" : frames.front().first + " " + frames.front().second, ""};
}

// The function's name without its arguments, for a class name.
std::string short_name(std::string frame) {
    for (std::size_t at; (at = frame.find("(anonymous namespace)::")) != std::string::npos;) frame.erase(at, 23);
    std::string s = frame.substr(0, std::min(frame.find('('), frame.find(',')));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (s.size() > 60) s = s.substr(0, 60);
    return s;
}

Where sanitizer_where(const std::string& log) {
    Where w{"?", "", ""};
    const auto error = log.find("ERROR: AddressSanitizer: ");
    const auto leak = log.find("ERROR: LeakSanitizer: detected memory leaks");
    const auto ub = log.find("runtime error:");
    if (error != std::string::npos) {
        const auto eol = log.find('\n', error);
        std::string head = log.substr(error + 25, eol - error - 25);
        w = decide(report_frames(log.substr(error)));
        w.what = head.substr(0, head.find(" on "));
        return w;
    }
    if (ub != std::string::npos) {
        const auto bol = log.rfind('\n', ub);
        const auto eol = log.find('\n', ub);
        const std::string line = log.substr(bol == std::string::npos ? 0 : bol + 1, eol - (bol == std::string::npos ? 0 : bol + 1));
        w = decide(report_frames(log.substr(ub)));
        w.what = "UBSan: " + line.substr(line.find("runtime error:"));
        // HDF5 is not built with UBSan: a report always comes from our sources.
        if (contains(line, "/sdk/")) w.side = "our code";
        return w;
    }
    if (leak != std::string::npos) {
        // The leak is ours when any leaked block was allocated by our code.
        w = {"the library", "", "leak"};
        std::size_t at = leak;
        while ((at = log.find(" leak of ", at + 1)) != std::string::npos) {
            Where one = decide(report_frames(log.substr(at)));
            if (w.frame.empty() || one.side == "our code") w.frame = one.frame;
            if (one.side == "our code") {
                w.side = "our code";
                break;
            }
        }
        return w;
    }
    return w;
}

// Where a child that printed its stack on a timeout was.
Where sanitizer_where_stack(const std::string& log) {
    return decide(report_frames(log.substr(log.find("kvd-fuzz-timeout"))));
}

// Names one return address of a child: the child was forked from this
// process, so the modules lie at the same addresses here.
std::pair<std::string, std::string> name_address(std::uint64_t address) {
    Dl_info info{};
    void* entry = nullptr;
    if (dladdr1(reinterpret_cast<void*>(address), &info, &entry, RTLD_DL_SYMENT) == 0) return {"", ""};
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    std::string module = info.dli_fname != nullptr ? info.dli_fname : "";
    std::string function = info.dli_sname != nullptr ? info.dli_sname : "";
    // The nearest exported symbol below a static function is not its name.
    if (symbol != nullptr && info.dli_saddr != nullptr &&
        address - 1 >= reinterpret_cast<std::uint64_t>(info.dli_saddr) + symbol->st_size)
        function.clear();
    static const std::string self = [] {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }();
    if (function.empty() && !module.empty() && module == self) {
        // Not exported from this program: ask its debug information (a
        // stripped shared library would only give the nearest export).
        const std::uint64_t offset = address - reinterpret_cast<std::uint64_t>(info.dli_fbase) - 1;
        char cmd[1024];
        std::snprintf(cmd, sizeof cmd, "addr2line -f -C -e '%s' 0x%llx 2>/dev/null", module.c_str(),
                      static_cast<unsigned long long>(offset));
        if (FILE* p = popen(cmd, "r")) {
            char line[512];
            if (std::fgets(line, sizeof line, p) != nullptr) {
                function = line;
                while (!function.empty() && (function.back() == '\n' || function.back() == '\r')) function.pop_back();
                if (function == "??") function.clear();
            }
            pclose(p);
        }
    }
    return {function, module};
}

Where backtrace_where(const std::string& log) {
    const auto at = log.find("kvd-fuzz-frames");
    if (at == std::string::npos) return {"?", "", ""};
    std::uint64_t pc = 0;
    if (const auto p = log.find("kvd-fuzz-pc "); p != std::string::npos)
        pc = std::strtoull(log.c_str() + p + 12, nullptr, 16);
    std::istringstream in(log.substr(at + 15, log.find('\n', at) - at - 15));
    std::vector<std::uint64_t> addresses;
    std::string word;
    while (in >> word) addresses.push_back(std::strtoull(word.c_str(), nullptr, 16));
    // Frames above the fault are the handler and the signal trampoline.
    std::size_t first = addresses.size() > 2 ? 2 : 0;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        if (addresses[i] == pc) {
            first = i;
            break;
        }
    std::vector<std::pair<std::string, std::string>> frames;
    if (pc != 0 && (first >= addresses.size() || addresses[first] != pc)) frames.push_back(name_address(pc + 1));
    for (std::size_t i = first; i < addresses.size() && frames.size() < 24; ++i) frames.push_back(name_address(addresses[i]));
    return decide(frames);
}

// --- Outcomes --------------------------------------------------------------------

struct Outcome {
    std::string cls;     // the class, for the table
    std::string detail;  // the deciding frame and report kind
    bool fault = false;
};

std::string slug(const std::string& s) {
    std::string out;
    for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '-';
    while (contains(out, "--")) out.replace(out.find("--"), 2, "-");
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

Outcome classify(int status, bool killed_for_memory, bool killed_for_time, const std::string& log) {
    if (killed_for_memory) {
        const Where w = contains(log, "kvd-fuzz-timeout") ? sanitizer_where_stack(log) : backtrace_where(log);
        return {"out-of-memory (killed at the limit) in " + w.side + ": " + short_name(w.frame), w.frame, true};
    }
    if (killed_for_time) return {"timeout", "", true};
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == kExitDecoded) return {"decoded", "", false};
        if (code >= kExitErrorBase && code < kExitErrorBase + kErrorKindCount)
            return {std::string("refused: ") + kErrorKinds[code - kExitErrorBase], "", false};
        if (code == kExitOutOfMemory) return {"out-of-memory (refused by the decoder)", "", true};
        if (code == kExitIdsLeftOpen) {
            const auto at = log.find("kvd-fuzz-ids-left-open ");
            std::string what = at == std::string::npos ? "" : log.substr(at + 23, log.find('\n', at) - at - 23);
            return {"leak in our code: ids left open", what, true};
        }
        if (code == kExitLeak || code == kExitAsan || code == kExitUbsan) {
            const Where w = sanitizer_where(log);
            std::string cls;
            if (code == kExitLeak) {
                // A leak is named by the call our code made, not by the allocator.
                const auto called = w.frame.find("called as ");
                const std::string name = called == std::string::npos ? short_name(w.frame) : w.frame.substr(called + 10);
                return {"leak in " + w.side + ": " + name, w.what + " at " + w.frame, true};
            }
            else if (contains(w.what, "allocation-size-too-big") || contains(w.what, "out of memory") ||
                     contains(w.what, "out-of-memory") || contains(w.what, "requested allocation size") ||
                     contains(w.what, "allocator is out of memory"))
                cls = "out-of-memory in " + w.side;
            else cls = "crash in " + w.side;
            return {cls + ": " + short_name(w.frame), w.what + (w.what.empty() ? "" : " at ") + w.frame, true};
        }
        return {"crash (exit " + std::to_string(code) + ")", "", true};
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGALRM) {
            const Where w = contains(log, "kvd-fuzz-timeout") ? sanitizer_where_stack(log) : backtrace_where(log);
            return {"timeout in " + w.side + ": " + short_name(w.frame), w.frame, true};
        }
        Where w = backtrace_where(log);
        if (contains(log, "std::bad_alloc"))
            return {"out-of-memory in our code (uncaught bad_alloc)", w.frame, true};
        return {"crash in " + w.side + ": " + short_name(w.frame), std::string(strsignal(sig)) + " at " + w.frame, true};
    }
    return {"crash (unknown status)", "", true};
}

std::string group_of(const std::string& cls) {
    if (cls == "decoded") return "decoded";
    if (starts(cls, "refused")) return "refused";
    return "fault";
}

// What a child may hold beyond the decoder's budget: the library's own
// caches and, under ASan, the quarantine of freed memory (256 MB).
constexpr std::uint64_t kBudgetSlackMb = KVD_FUZZ_SANITIZED ? 384 : 64;

struct Tally {
    std::map<std::string, std::uint64_t> classes;
    std::map<std::string, std::map<std::string, std::uint64_t>> by_strategy;  // strategy -> group -> count
    // The aimed strategies by the field they changed: (strategy, aim) -> group -> count,
    // and -> fault class -> count.
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::uint64_t>> by_aim;
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::uint64_t>> faults_by_aim;
    std::map<std::pair<std::string, std::string>, std::uint64_t> peak_by_aim;  // the largest peak of a child, kB

    void count(const Image& image, const std::string& cls) {
        ++classes[cls];
        ++by_strategy[image.strategy][group_of(cls)];
        if (image.aim.empty()) return;
        ++by_aim[{image.strategy, image.aim}][group_of(cls)];
        if (group_of(cls) == "fault") ++faults_by_aim[{image.strategy, image.aim}][cls];
    }
    std::uint64_t images = 0;
    std::uint64_t max_rss_kb = 0;
    std::uint64_t max_rss_image = 0;
    // Children whose peak resident size passed the decoder's memory budget
    // for their image (with room for the library and the runtime), by
    // strategy and field changed.
    std::map<std::pair<std::string, std::string>, std::uint64_t> over_budget;
    std::uint64_t over_budget_images = 0;
};

void print_table(FILE* out, const Tally& t, double seconds, const std::string& title) {
    std::fprintf(out, "\n%s: %llu images in %.1f s (%.0f images/s)\n", title.c_str(),
                 static_cast<unsigned long long>(t.images), seconds, seconds > 0 ? static_cast<double>(t.images) / seconds : 0.0);
    std::fprintf(out, "\n| outcome | images |\n|---|---:|\n");
    for (const auto& [cls, n] : t.classes)
        std::fprintf(out, "| %s | %llu |\n", cls.c_str(), static_cast<unsigned long long>(n));
    std::fprintf(out, "\n| strategy | decoded | refused | fault |\n|---|---:|---:|---:|\n");
    for (const auto& [strategy, groups] : t.by_strategy) {
        const auto get = [&](const char* g) {
            auto it = groups.find(g);
            return static_cast<unsigned long long>(it == groups.end() ? 0 : it->second);
        };
        std::fprintf(out, "| %s | %llu | %llu | %llu |\n", strategy.c_str(), get("decoded"), get("refused"), get("fault"));
    }
    if (!t.by_aim.empty()) {
        std::fprintf(out, "\n| aimed strategy | field changed | decoded | refused | fault | largest peak of a child |\n"
                          "|---|---|---:|---:|---:|---:|\n");
        for (const auto& [key, groups] : t.by_aim) {
            const auto get = [&](const char* g) {
                auto it = groups.find(g);
                return static_cast<unsigned long long>(it == groups.end() ? 0 : it->second);
            };
            const auto peak = t.peak_by_aim.find(key);
            const std::string mb = peak == t.peak_by_aim.end() ? "—" : std::to_string(peak->second / 1024) + " MB";
            std::fprintf(out, "| %s | %s | %llu | %llu | %llu | %s |\n", key.first.c_str(), key.second.c_str(),
                         get("decoded"), get("refused"), get("fault"), mb.c_str());
        }
    }
    if (!t.faults_by_aim.empty()) {
        std::fprintf(out, "\n| aimed strategy | field changed | fault | images |\n|---|---|---|---:|\n");
        for (const auto& [key, classes] : t.faults_by_aim)
            for (const auto& [cls, n] : classes)
                std::fprintf(out, "| %s | %s | %s | %llu |\n", key.first.c_str(), key.second.c_str(), cls.c_str(),
                             static_cast<unsigned long long>(n));
    }
    if (t.max_rss_kb > 0)
        std::fprintf(out, "\nlargest peak resident size of a child: %llu MB (image %llu)\n",
                     static_cast<unsigned long long>(t.max_rss_kb / 1024), static_cast<unsigned long long>(t.max_rss_image));
    if (t.max_rss_kb > 0 || t.over_budget_images > 0) {
        std::fprintf(out, "children whose peak resident size passed the memory budget (%llu bytes per byte of the image, "
                          "and %llu MB more): %llu\n",
                     static_cast<unsigned long long>(korvalin::policy::kMemoryPerFileByte),
                     static_cast<unsigned long long>(kBudgetSlackMb), static_cast<unsigned long long>(t.over_budget_images));
        if (!t.over_budget.empty()) {
            std::fprintf(out, "\n| strategy | field changed | images over the budget |\n|---|---|---:|\n");
            for (const auto& [key, n] : t.over_budget)
                std::fprintf(out, "| %s | %s | %llu |\n", key.first.c_str(), key.second.empty() ? "" : key.second.c_str(),
                             static_cast<unsigned long long>(n));
        }
    }
}

// --- The per-image runner -----------------------------------------------------

struct Running {
    std::uint64_t n = 0;
    Image image;
    std::string log;
    std::chrono::steady_clock::time_point started;
    bool killed_for_memory = false;
    bool killed_for_time = false;
    std::chrono::steady_clock::time_point killed_at{};
};

void keep(const Options& o, const Running& r, const Outcome& outcome, const std::string& seed_name,
          const std::string& log_text) {
    const std::string dir = o.out + "/" + slug(outcome.cls);
    mkdir(dir.c_str(), 0755);
    const std::string base = dir + "/image-" + std::to_string(r.n);
    write_file(base + ".kvd", r.image.bytes);
    if (FILE* f = std::fopen((base + ".txt").c_str(), "w")) {
        std::fprintf(f, "outcome: %s\nwhere: %s\nseed: %s\nstrategy: %s\n%s%s%smutation: %s\n", outcome.cls.c_str(),
                     outcome.detail.c_str(), seed_name.c_str(), r.image.strategy.c_str(),
                     r.image.aim.empty() ? "" : "aimed at: ", r.image.aim.c_str(), r.image.aim.empty() ? "" : "\n",
                     r.image.how.c_str());
        std::fclose(f);
    }
    if (FILE* f = std::fopen((base + ".log").c_str(), "w")) {
        std::fwrite(log_text.data(), 1, log_text.size(), f);
        std::fclose(f);
    }
}

// A leak's allocation stack, taken again with the slow unwinder: the
// library is built without frame pointers, so the fast one stops at its
// first frame. Runs the image in a fresh process of this program.
std::pair<int, std::string> recheck(const Options& o, const Bytes& bytes, const std::string& base,
                                    const std::string& program = "/proc/self/exe") {
    const std::string file = base + ".kvd";
    const std::string log = base + ".log";
    write_file(file, bytes);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDERR_FILENO);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        setenv("ASAN_OPTIONS", "fast_unwind_on_malloc=0:malloc_context_size=64", 1);
        const std::string timeout = std::to_string(o.timeout);
        execl(program.c_str(), "kvd_mutate", "--timeout", timeout.c_str(), "--check", file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string text = read_text(log);
    unlink(file.c_str());
    unlink(log.c_str());
    return {status, text};
}

template <class Next, class Seen = void (*)(std::uint64_t, const Outcome&)>
int run_campaign(const Options& o, const std::vector<std::string>& seed_names, std::uint64_t count, Next next,
                 const std::string& title, Seen seen = [](std::uint64_t, const Outcome&) {}) {
    mkdir(o.out.c_str(), 0755);
    const std::string logs = o.out + "/.logs";
    mkdir(logs.c_str(), 0755);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    const std::uint64_t parent_rss = statm_kb(0).first;

    Tally tally;
    std::map<pid_t, Running> running;
    std::uint64_t next_n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto limit_kb = o.memory_mb * 1024;
    std::uint64_t last_report = 0;

    while (tally.images < count) {
        while (next_n < count && running.size() < o.jobs) {
            Image image = next(next_n);
            const std::string log = logs + "/image-" + std::to_string(next_n) + ".log";
            std::fflush(stdout);
            std::fflush(stderr);
            const pid_t pid = fork();
            if (pid < 0) {
                std::perror("fork");
                return 2;
            }
            if (pid == 0) {
                const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    dup2(fd, STDERR_FILENO);
                    dup2(fd, STDOUT_FILENO);
                    close(fd);
                }
                run_child(std::move(image.bytes), o);
            }
            running.emplace(pid, Running{next_n, std::move(image), log, std::chrono::steady_clock::now(), false, false, {}});
            ++next_n;
        }
        // Wait for a child to end, looking at the others' size and time meanwhile.
        timespec wait{0, 5'000'000};
        sigtimedwait(&chld, nullptr, &wait);
        for (;;) {
            int status = 0;
            struct rusage usage{};
            const pid_t pid = wait4(-1, &status, WNOHANG, &usage);
            if (pid <= 0) break;
            auto it = running.find(pid);
            if (it == running.end()) continue;
            Running r = std::move(it->second);
            running.erase(it);
            ++tally.images;
            std::string log_text = read_text(r.log);
            Outcome outcome = classify(status, r.killed_for_memory, r.killed_for_time, log_text);
            if (KVD_FUZZ_SANITIZED && starts(outcome.cls, "leak")) {
                auto [again, again_log] = recheck(o, r.image.bytes, r.log + ".again");
                if (WIFEXITED(again) && WEXITSTATUS(again) == kExitLeak) {
                    log_text = again_log;
                    outcome = classify(again, false, false, log_text);
                } else {
                    outcome.detail += " (not seen again with the slow unwinder)";
                }
            }
            if (!o.confirm.empty() && contains(outcome.cls, "in our code")) {
                // Without ASan, a heap the library damaged may first fail in
                // our code: the sanitizer build says where the damage was made.
                auto [again, again_log] = recheck(o, r.image.bytes, r.log + ".confirm", o.confirm);
                const Outcome second = classify(again, false, false, again_log);
                if (!contains(second.cls, "in our code")) {
                    outcome.detail = outcome.cls + " in this build; under the sanitizers: " + second.cls + " — " + second.detail;
                    outcome.cls = second.fault ? second.cls + " (seen by ASan)" : "crash in our code, not seen by ASan";
                    log_text += "\n--- under the sanitizers ---\n" + again_log;
                }
            }
            seen(r.n, outcome);
            tally.count(r.image, outcome.cls);
            const auto rss = static_cast<std::uint64_t>(usage.ru_maxrss);
            const std::uint64_t own = rss > parent_rss ? rss - parent_rss : 0;
            if (own > tally.max_rss_kb) {
                tally.max_rss_kb = own;
                tally.max_rss_image = r.n;
            }
            if (!r.image.aim.empty()) {
                auto& peak = tally.peak_by_aim[{r.image.strategy, r.image.aim}];
                peak = std::max(peak, own);
            }
            const std::string& seed_name = seed_names[std::min(r.image.seed, seed_names.size() - 1)];
            const std::uint64_t budget_kb =
                r.image.bytes.size() * (korvalin::policy::kMemoryPerFileByte / 1024) + kBudgetSlackMb * 1024;
            if (own > budget_kb && !outcome.fault) {
                // Not a fault class of its own (the outcome stands), but
                // kept: the library allocated past the budget on the
                // decoder's behalf.
                const std::uint64_t n = ++tally.over_budget[{r.image.strategy, r.image.aim}];
                ++tally.over_budget_images;
                if (n <= 10) {
                    Outcome over{"over-budget", outcome.cls + ", peak resident size " + std::to_string(own / 1024) +
                                                    " MB, budget " + std::to_string(budget_kb / 1024) + " MB",
                                 false};
                    keep(o, r, over, seed_name, log_text);
                }
                std::printf("image %llu: peak resident size %llu MB over the budget of %llu MB (%s; %s, %s: %s)\n",
                            static_cast<unsigned long long>(r.n), static_cast<unsigned long long>(own / 1024),
                            static_cast<unsigned long long>(budget_kb / 1024), outcome.cls.c_str(), seed_name.c_str(),
                            r.image.strategy.c_str(), r.image.how.substr(0, 160).c_str());
            }
            if (outcome.fault) {
                keep(o, r, outcome, seed_name, log_text);
                std::printf("image %llu: %s%s%s (%s, %s: %s)\n", static_cast<unsigned long long>(r.n),
                            outcome.cls.c_str(), outcome.detail.empty() ? "" : " — ", outcome.detail.c_str(),
                            seed_name.c_str(), r.image.strategy.c_str(), r.image.how.substr(0, 160).c_str());
                std::fflush(stdout);
            }
            unlink(r.log.c_str());
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& [pid, r] : running) {
            if (r.killed_for_memory && now - r.killed_at > std::chrono::seconds(3)) kill(pid, SIGKILL);
            if (r.killed_for_memory || r.killed_for_time) continue;
            if (statm_kb(pid).first > parent_rss + limit_kb) {
                // The child prints where it is on SIGALRM, then ends.
                r.killed_for_memory = true;
                r.killed_at = now;
                kill(pid, SIGALRM);
            } else if (now - r.started > std::chrono::seconds(o.timeout + 5)) {
                r.killed_for_time = true;
                r.killed_at = now;
                kill(pid, SIGKILL);
            }
        }
        if (tally.images >= last_report + 10000) {
            last_report = tally.images - tally.images % 10000;
            const double s = std::chrono::duration<double>(now - t0).count();
            std::printf("... %llu images, %.0f s\n", static_cast<unsigned long long>(tally.images), s);
            std::fflush(stdout);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rmdir(logs.c_str());
    print_table(stdout, tally, seconds, title);
    if (FILE* f = std::fopen((o.out + "/summary.md").c_str(), "w")) {
        print_table(f, tally, seconds, title);
        std::fclose(f);
    }
    for (const auto& [cls, n] : tally.classes)
        if (group_of(cls) == "fault") return 1;
    return tally.over_budget_images > 0 ? 1 : 0;
}

// --- Every image in one process -----------------------------------------------

// Under ASan, every live allocation by its stack, into a file: two of them
// taken apart tell what grew.
void memory_profile(const std::string& path) {
#if KVD_FUZZ_SANITIZED
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || saved < 0) return;
    dup2(fd, STDERR_FILENO);
    __sanitizer_print_memory_profile(100, 500);
    dup2(saved, STDERR_FILENO);
    close(fd);
    close(saved);
#else
    (void)path;
#endif
}


struct Shared {
    std::uint64_t current;
    std::uint64_t done;
};

int run_one_process(const Options& o, const std::vector<Seed>& seeds) {
    mkdir(o.out.c_str(), 0755);
    // Images that fault on their own (the library's own crashes, hangs and
    // exhaustion) would end the run at once: each candidate is first
    // decoded alone in a child, and only those that end cleanly (decoded,
    // refused, or leaking) go into the one process. A fault there is one
    // that only a sequence of decodes shows.
    const std::uint64_t candidates = o.images + o.images / 5 + 100;
    std::vector<bool> clean(candidates, false);
    {
        std::vector<std::string> names;
        for (const auto& s : seeds) names.push_back(s.name);
        Options screen = o;
        screen.out = o.out + "/screened-out";
        kvdfuzz::Rng rng(o.seed);
        run_campaign(
            screen, names, candidates, [&](std::uint64_t n) { return kvdfuzz::mutate(seeds, rng, n); },
            "screening, one child per image", [&](std::uint64_t n, const Outcome& outcome) {
                clean[n] = !outcome.fault || starts(outcome.cls, "leak");
            });
    }
    std::uint64_t usable = 0, last = 0;
    for (std::uint64_t i = 0; i < candidates && usable < o.images; ++i)
        if (clean[i]) {
            ++usable;
            last = i + 1;
        }
    std::printf("\n%llu of the first %llu candidates end cleanly alone; decoding them in one process\n",
                static_cast<unsigned long long>(usable), static_cast<unsigned long long>(last));
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) return 2;
    shared->current = ~std::uint64_t{0};
    shared->done = 0;
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        limit_child(o);
        kvdfuzz::Rng rng(o.seed);
        Tally tally;
        const std::uint64_t early_at = std::max<std::uint64_t>(100, usable / 10);
        std::uint64_t rss_early = 0, heap_early = 0, rss_max = 0, rss_early_gc = 0, heap_early_gc = 0;
        std::uint64_t ids_left_open = 0;
        std::uint64_t last_heap = 0, growth_total = 0;
        std::map<std::string, std::uint64_t> growth_by;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> growth_images;  // bytes, image
        const auto cls_of = [](int code) {
            return code == kExitDecoded ? std::string("decoded")
                   : code == kExitOutOfMemory ? std::string("out of memory")
                                              : std::string(kErrorKinds[code - kExitErrorBase]);
        };
        for (std::uint64_t i = 0; i < last; ++i) {
            Image image = kvdfuzz::mutate(seeds, rng, i);
            if (!clean[i]) continue;
            const std::string strategy = image.strategy;
            shared->current = i;
            const IdCounts ids_before = IdCounts::now();
            alarm(o.timeout);
            const int code = decode_code(std::move(image.bytes));
            alarm(0);
            if (o.trace_growth) {
                // What each decode leaves behind once the free lists are emptied.
                H5garbage_collect();
                const std::uint64_t heap = heap_in_use();
                if (heap > last_heap && last_heap != 0) {
                    growth_total += heap - last_heap;
                    ++growth_by[cls_of(code) + " / " + strategy];
                    growth_images.emplace_back(heap - last_heap, i);
                }
                last_heap = heap;
            }
            if (const std::string grown = IdCounts::now().grown_since(ids_before); !grown.empty()) {
                ++ids_left_open;
                if (ids_left_open <= 5) {
                    const std::string base = o.out + "/ids-left-open-image-" + std::to_string(i);
                    kvdfuzz::Rng again(o.seed);
                    Image copy;
                    for (std::uint64_t j = 0; j <= i; ++j) copy = kvdfuzz::mutate(seeds, again, j);
                    write_file(base + ".kvd", copy.bytes);
                    if (FILE* f = std::fopen((base + ".txt").c_str(), "w")) {
                        std::fprintf(f, "ids left open: %s\nseed: %s\nstrategy: %s\nmutation: %s\n", grown.c_str(),
                                     seeds[copy.seed].name.c_str(), copy.strategy.c_str(), copy.how.c_str());
                        std::fclose(f);
                    }
                }
            }
            shared->done = i + 1;
            const std::string cls = code == kExitDecoded ? "decoded"
                                    : code == kExitOutOfMemory
                                        ? "out-of-memory (refused by the decoder)"
                                        : std::string("refused: ") + kErrorKinds[code - kExitErrorBase];
            tally.count(image, cls);
            ++tally.images;
            const std::uint64_t rss = statm_kb(0).first;
            rss_max = std::max(rss_max, rss);
            if (tally.images == early_at) {
                trim();
                rss_early = statm_kb(0).first;
                heap_early = heap_in_use();
                // What the library's free lists keep is in use to the
                // allocator; measured again without it.
                H5garbage_collect();
                trim();
                rss_early_gc = statm_kb(0).first;
                heap_early_gc = heap_in_use();
                memory_profile(o.out + "/memory-profile-early.log");
            }
        }
        trim();
        const std::uint64_t rss_end = statm_kb(0).first;
        const std::uint64_t heap_end = heap_in_use();
        H5garbage_collect();
        trim();
        const std::uint64_t rss_end_gc = statm_kb(0).first;
        const std::uint64_t heap_end_gc = heap_in_use();
        memory_profile(o.out + "/memory-profile-end.log");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string title = "one process, no fork";
        print_table(stdout, tally, seconds, title);
        const auto mb = [](std::uint64_t kb) { return static_cast<double>(kb) / 1024.0; };
        const double heap_growth = (static_cast<double>(heap_end) - static_cast<double>(heap_early)) / 1048576.0;
        const double rss_growth = mb(rss_end) - mb(rss_early);
        // Under ASan the resident size also holds the shadow of every block
        // allocated since, freed or not, which the allocator never gives
        // back: the heap in use, which it counts exactly, decides there.
        const bool flat = heap_growth < 1.0 && (KVD_FUZZ_SANITIZED || rss_growth < 8.0);
        const double heap_growth_gc =
            (static_cast<double>(heap_end_gc) - static_cast<double>(heap_early_gc)) / 1048576.0;
        char memory[1024];
        std::snprintf(memory, sizeof memory,
                      "\nmemory after %llu images: resident %.1f MB, heap in use %.2f MB\n"
                      "memory at the end:       resident %.1f MB, heap in use %.2f MB (largest resident %.1f MB)\n"
                      "growth: resident %+.1f MB, heap in use %+.2f MB: %s\n"
                      "with the library's free lists emptied (H5garbage_collect) at both points: resident %.1f -> %.1f MB,"
                      " heap in use %.2f -> %.2f MB (%+.2f MB)\n",
                      static_cast<unsigned long long>(early_at), mb(rss_early), static_cast<double>(heap_early) / 1048576.0,
                      mb(rss_end), static_cast<double>(heap_end) / 1048576.0, mb(rss_max), rss_growth, heap_growth,
                      flat ? "flat" : "GROWS", mb(rss_early_gc), mb(rss_end_gc),
                      static_cast<double>(heap_early_gc) / 1048576.0, static_cast<double>(heap_end_gc) / 1048576.0,
                      heap_growth_gc);
        if (o.trace_growth) {
            std::printf("\nheap in use grew after %zu decodes, %llu bytes in all; by outcome and strategy:\n",
                        growth_images.size(), static_cast<unsigned long long>(growth_total));
            for (const auto& [what, n] : growth_by) std::printf("  %-50s %llu\n", what.c_str(), static_cast<unsigned long long>(n));
            std::sort(growth_images.rbegin(), growth_images.rend());
            kvdfuzz::Rng again(o.seed);
            std::map<std::uint64_t, std::uint64_t> wanted;
            for (std::size_t k = 0; k < growth_images.size() && k < 5; ++k) wanted[growth_images[k].second] = growth_images[k].first;
            const std::uint64_t upto = wanted.empty() ? 0 : wanted.rbegin()->first + 1;
            for (std::uint64_t j = 0; j < upto; ++j) {
                Image copy = kvdfuzz::mutate(seeds, again, j);
                auto it = wanted.find(j);
                if (it == wanted.end()) continue;
                const std::string base = o.out + "/growth-image-" + std::to_string(j);
                write_file(base + ".kvd", copy.bytes);
                std::printf("  image %llu grew the heap by %llu bytes: %s (%s)\n", static_cast<unsigned long long>(j),
                            static_cast<unsigned long long>(it->second), base.c_str(), copy.how.substr(0, 120).c_str());
            }
        }
        const std::string ids_line = "decodes that left ids of the library open: " + std::to_string(ids_left_open) + "\n";
        std::strncat(memory, ids_line.c_str(), sizeof memory - std::strlen(memory) - 1);
        std::fputs(memory, stdout);
        if (FILE* f = std::fopen((o.out + "/summary.md").c_str(), "w")) {
            print_table(f, tally, seconds, title);
            std::fputs(memory, f);
            std::fclose(f);
        }
        std::fflush(stdout);
        int code = flat ? 0 : 3;
        const int fd = open((o.out + "/one-process-leaks.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, STDERR_FILENO);
        if (leak_check(o.leaks) != 0) code = kExitLeak;
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitLeak) {
        // What stayed allocated at the end, by whose allocation.
        const std::string log = read_text(o.out + "/one-process-leaks.log");
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> by;  // side: entry -> bytes, blocks
        std::size_t at = 0;
        while ((at = log.find(" leak of ", at + 1)) != std::string::npos) {
            const std::uint64_t bytes = std::strtoull(log.c_str() + at + 9, nullptr, 10);
            const Where w = decide(report_frames(log.substr(at)));
            const auto called = w.frame.find("called as ");
            const std::string name = called == std::string::npos ? short_name(w.frame) : w.frame.substr(called + 10);
            auto& e = by[w.side + ": " + name];
            e.first += bytes;
            ++e.second;
        }
        std::printf("\nleft allocated at the end of the one process (LeakSanitizer):\n\n| allocated in | bytes | blocks |\n|---|---:|---:|\n");
        for (const auto& [name, e] : by)
            std::printf("| %s | %llu | %llu |\n", name.c_str(), static_cast<unsigned long long>(e.first),
                        static_cast<unsigned long long>(e.second));
        if (FILE* f = std::fopen((o.out + "/summary.md").c_str(), "a")) {
            std::fprintf(f, "\nleft allocated at the end (LeakSanitizer):\n\n| allocated in | bytes | blocks |\n|---|---:|---:|\n");
            for (const auto& [name, e] : by)
                std::fprintf(f, "| %s | %llu | %llu |\n", name.c_str(), static_cast<unsigned long long>(e.first),
                             static_cast<unsigned long long>(e.second));
            std::fclose(f);
        }
        return 1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return 1;
    // The process died: keep the image it was decoding, and the run that led to it.
    const std::uint64_t at = shared->current;
    std::printf("\nthe one-process run ended abnormally (status %d) at image %llu after %llu decodes\n", status,
                static_cast<unsigned long long>(at), static_cast<unsigned long long>(shared->done));
    if (at != ~std::uint64_t{0}) {
        kvdfuzz::Rng rng(o.seed);
        for (std::uint64_t i = 0; i <= at; ++i) {
            Image image = kvdfuzz::mutate(seeds, rng, i);
            if (i + 8 > at && clean[i]) {
                const std::string base = o.out + "/one-process-image-" + std::to_string(i);
                write_file(base + ".kvd", image.bytes);
                if (FILE* f = std::fopen((base + ".txt").c_str(), "w")) {
                    std::fprintf(f, "seed: %s\nstrategy: %s\nmutation: %s\nreplay: --one-process --seed %llu --images %llu\n"
                                    "alone, this image ends cleanly\n",
                                 seeds[image.seed].name.c_str(), image.strategy.c_str(), image.how.c_str(),
                                 static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(o.images));
                    std::fclose(f);
                }
            }
        }
        std::printf("kept images %llu to %llu in %s\n", static_cast<unsigned long long>(at >= 7 ? at - 7 : 0),
                    static_cast<unsigned long long>(at), o.out.c_str());
    }
    return 1;
}

int decode_one(const char* path) {
    Bytes bytes;
    if (!read_file(path, bytes)) {
        std::perror(path);
        return 2;
    }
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--decode") return decode_one(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--repeat") {
        // One file decoded N times in this process: the heap in use (with
        // the library's free lists emptied) after the first tenth and at the end.
        Bytes bytes;
        if (!read_file(argv[2], bytes)) return 2;
        const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
        std::uint64_t early = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            (void)decode_code(bytes);
            if (i + 1 == std::max<std::uint64_t>(1, n / 10)) {
                H5garbage_collect();
                trim();
                early = heap_in_use();
                memory_profile(std::string(argv[2]) + ".memory-profile-early.log");
            }
        }
        H5garbage_collect();
        trim();
        const std::uint64_t end = heap_in_use();
        memory_profile(std::string(argv[2]) + ".memory-profile-end.log");
        std::printf("heap in use after %llu decodes %llu bytes, after %llu decodes %llu bytes: %+lld bytes per decode\n",
                    static_cast<unsigned long long>(std::max<std::uint64_t>(1, n / 10)), static_cast<unsigned long long>(early),
                    static_cast<unsigned long long>(n), static_cast<unsigned long long>(end),
                    static_cast<long long>((static_cast<double>(end) - static_cast<double>(early)) /
                                           static_cast<double>(n - std::max<std::uint64_t>(1, n / 10))));
        return 0;
    }
    if (argc == 5 && std::string(argv[1]) == "--timeout" && std::string(argv[3]) == "--check") {
        // One image as a campaign's child decodes it, in a process of its own.
        Options o;
        o.timeout = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        Bytes bytes;
        if (!read_file(argv[4], bytes)) return 2;
        run_child(std::move(bytes), o);
    }
    // Loads the unwinder now: the crash handler must not be the first to call it.
    {
        void* frames[4];
        (void)backtrace(frames, 4);
    }
    Options o;
    bool one_process = false;
    bool replay = false;
    bool describe = false;
    std::string write_seeds;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", flag.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (flag == "--images") o.images = std::strtoull(value(), nullptr, 10);
        else if (flag == "--seed") o.seed = std::strtoull(value(), nullptr, 10);
        else if (flag == "--jobs") o.jobs = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        else if (flag == "--timeout") o.timeout = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        else if (flag == "--memory-mb") o.memory_mb = std::strtoull(value(), nullptr, 10);
        else if (flag == "--out") o.out = value();
        else if (flag == "--no-leaks") o.leaks = false;
        else if (flag == "--confirm") o.confirm = value();
        else if (flag == "--one-process") one_process = true;
        else if (flag == "--trace-growth") o.trace_growth = true;
        else if (flag == "--replay") replay = true;
        else if (flag == "--describe") describe = true;
        else if (flag == "--write-seeds") write_seeds = value();
        else if (flag == "--strategies") {
            if (const std::string unknown = kvdfuzz::only_strategies(value()); !unknown.empty()) {
                std::fprintf(stderr, "unknown strategy %s (known: %s)\n", unknown.c_str(),
                             kvdfuzz::strategy_names().c_str());
                return 2;
            }
        }
        else if (replay && !starts(flag, "--")) files.push_back(flag);
        else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    if (o.jobs == 0) o.jobs = 1;
    std::printf("build: %s, HDF5 %d.%d.%d\n", KVD_FUZZ_SANITIZED ? "ASan + UBSan + LeakSanitizer" : "plain",
                H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE);

    if (replay) {
        std::vector<Bytes> images;
        for (const auto& f : files) {
            Bytes b;
            if (!read_file(f, b)) {
                std::perror(f.c_str());
                return 2;
            }
            images.push_back(std::move(b));
        }
        std::vector<std::string> names = files;
        if (names.empty()) return 0;
        o.jobs = 1;
        return run_campaign(
            o, names, images.size(),
            [&](std::uint64_t n) {
                Image image;
                image.seed = static_cast<std::size_t>(n);
                image.strategy = "replay";
                image.how = files[n];
                image.bytes = images[n];
                return image;
            },
            "replay");
    }

    const std::vector<Seed> seeds = kvdfuzz::make_seeds(true);
    if (seeds.empty()) return 2;
    if (!write_seeds.empty()) {
        mkdir(write_seeds.c_str(), 0755);
        for (const auto& s : seeds) write_file(write_seeds + "/" + s.name + ".kvd", s.bytes);
        return 0;
    }
    if (describe) {
        kvdfuzz::Rng rng(o.seed);
        for (std::uint64_t n = 0; n < o.images; ++n) {
            const Image image = kvdfuzz::mutate(seeds, rng, n);
            std::printf("%llu\t%s\t%s\t%s\t%zu\t%s\n", static_cast<unsigned long long>(n), seeds[image.seed].name.c_str(),
                        image.strategy.c_str(), image.aim.c_str(), image.bytes.size(), image.how.c_str());
        }
        return 0;
    }
    std::fflush(stdout);
    if (one_process) {
        const int code = run_one_process(o, seeds);
        std::fflush(stdout);
        _exit(code);
    }

    std::vector<std::string> names;
    for (const auto& s : seeds) names.push_back(s.name);
    kvdfuzz::Rng rng(o.seed);
    const int code = run_campaign(
        o, names, o.images, [&](std::uint64_t n) { return kvdfuzz::mutate(seeds, rng, n); },
        std::string("one child per image, ") + std::to_string(o.jobs) + " at once");
    // The children were checked for leaks; this process keeps its seeds to the end.
    std::fflush(stdout);
    _exit(code);
}
