// A capturing log sink for tests: installed for the lifetime of the object,
// logging is switched off again when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalin/log.hpp"

namespace korvalin::testing {

struct CapturedRecord {
    std::string target;
    LogLevel level;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::string message;
};

class LogCapture {
public:
    explicit LogCapture(LogLevel max_level = LogLevel::Trace) {
        set_log_sink(
            [this](const LogRecord& r) noexcept {
                records_.push_back(CapturedRecord{std::string(r.target), r.level,
                                                  r.file ? std::optional<std::string>(std::string(*r.file))
                                                         : std::nullopt,
                                                  r.line, std::string(r.message)});
            },
            max_level);
    }
    ~LogCapture() { set_log_sink({}, LogLevel::Off); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<CapturedRecord>& records() const { return records_; }
    // The messages of the records on `target` (all records when empty).
    std::vector<std::string> messages(std::string_view target = {}) const {
        std::vector<std::string> out;
        for (const auto& r : records_)
            if (target.empty() || r.target == target) out.push_back(r.message);
        return out;
    }
    void clear() { records_.clear(); }

private:
    std::vector<CapturedRecord> records_;
};

}  // namespace korvalin::testing
