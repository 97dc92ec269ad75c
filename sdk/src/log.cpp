/*
 * Keeps one process-wide sink and maximum level in a function-local static. set_log_sink replaces
 * the sink outright, while install_log_sink sets it only when none is present. Each log_emit
 * forwards a LogRecord to the sink only when log_enabled accepts the level and a sink is set; the
 * source_location overload passes its file and line on as present optionals.
 */
#include "korvalin/log.hpp"

#include <utility>

namespace korvalin {

namespace {

struct Facade {
    LogSink sink;
    LogLevel max_level = LogLevel::Off;
};

Facade& facade() noexcept {
    static Facade f;
    return f;
}

}  // namespace

void set_log_sink(LogSink sink, LogLevel max_level) {
    Facade& f = facade();
    f.sink = std::move(sink);
    // With an empty sink the level falls to Off, so no level is reported as wanted while nothing
    // could receive it.
    f.max_level = f.sink ? max_level : LogLevel::Off;
}

bool install_log_sink(LogSink sink, LogLevel max_level) {
    Facade& f = facade();
    // Fails and keeps the current sink when one is already set or the new one is empty.
    if (f.sink || !sink) return false;
    f.sink = std::move(sink);
    f.max_level = max_level;
    return true;
}

LogLevel log_max_level() noexcept { return facade().max_level; }

void log_emit(std::string_view target, LogLevel level, std::optional<std::string_view> file,
              std::optional<std::uint32_t> line, std::string_view message) noexcept {
    if (!log_enabled(level)) return;
    Facade& f = facade();
    if (!f.sink) return;
    f.sink(LogRecord{target, level, file, line, message});
}

void log_emit(std::string_view target, LogLevel level, const std::source_location& where,
              std::string_view message) noexcept {
    log_emit(target, level, std::string_view(where.file_name()), std::uint32_t{where.line()}, message);
}

}  // namespace korvalin
