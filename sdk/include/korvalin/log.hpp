// The logging facade: the one way the core emits log records.
//
// Every log site is a KORVALIN_LOG, which asks `log_enabled` first, so a
// record the current maximum level does not admit is never formatted. Until
// a sink is installed the maximum is `Off` and everything is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace korvalin {

// Ordered from "nothing" to "everything": a record passes when its level is
// at or below the maximum.
enum class LogLevel : std::uint8_t { Off = 0, Error = 1, Warning = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogRecord {
    std::string_view target;
    LogLevel level;
    std::optional<std::string_view> file;
    std::optional<std::uint32_t> line;
    std::string_view message;
};

// A sink is called from deep inside the core, between steps that must not
// be abandoned halfway: it cannot throw (one that fails drops the record).
using LogSink = std::move_only_function<void(const LogRecord&) noexcept>;

// Installs `sink` as the one sink (replacing any earlier one) and sets the
// maximum level. Passing an empty sink turns logging off.
void set_log_sink(LogSink sink, LogLevel max_level);

// Installs `sink` only when no sink is installed yet; false (and `sink`
// dropped) otherwise. The process's one long-lived sink uses this, so that
// a second installer cannot silently take the records of the first.
bool install_log_sink(LogSink sink, LogLevel max_level);

// The current maximum level (`Off` when no sink is installed).
LogLevel log_max_level() noexcept;

inline bool log_enabled(LogLevel level) noexcept {
    return level != LogLevel::Off && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(log_max_level());
}

// Hands a fully formatted record to the sink. Callers check `log_enabled`
// first; this checks again so that a stray call can never reach a sink that
// did not ask for it.
void log_emit(std::string_view target, LogLevel level, std::optional<std::string_view> file,
              std::optional<std::uint32_t> line, std::string_view message) noexcept;

// The same for a record made at `where` (its file and line).
void log_emit(std::string_view target, LogLevel level, const std::source_location& where,
              std::string_view message) noexcept;

namespace log_target {
inline constexpr std::string_view builder = "korvalin_sdk::builder";
inline constexpr std::string_view read = "korvalin_sdk::read";
inline constexpr std::string_view provenance = "korvalin_sdk::provenance";
}  // namespace log_target

}  // namespace korvalin

// Emits a record on `target` at `level` that names the file and line of the
// macro's own use. The message (an expression that gives a std::string or
// std::string_view) is evaluated only when the level passes, so the cost of
// formatting one is paid only by a record that is kept.
#define KORVALIN_LOG(target, level, ...)                                                       \
    do {                                                                                       \
        if (const ::korvalin::LogLevel korvalin_log_level_ = (level);                          \
            ::korvalin::log_enabled(korvalin_log_level_))                                      \
            ::korvalin::log_emit((target), korvalin_log_level_, ::std::source_location::current(), \
                                 (__VA_ARGS__));                                               \
    } while (false)
