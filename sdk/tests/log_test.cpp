/*
 * Tests for the logging front end: the process-wide sink and maximum level set by set_log_sink and
 * install_log_sink, the level filter in log_enabled and log_emit, and the KORVALIN_LOG macro.
 * Every test shares that global state. Each test leaves logging off when it ends, either through a
 * LogCapture going out of scope or by calling set_log_sink({}, Off) directly, so the next test
 * starts with no sink.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "korvalin/log.hpp"
#include "log_capture.hpp"

namespace korvalin {
namespace {

TEST(LogFacade, OffUntilASinkIsInstalled) {
    // An empty sink leaves the level at Off whatever level is passed, so the emit below has
    // nowhere to go and must simply not fail.
    set_log_sink({}, LogLevel::Trace);
    EXPECT_EQ(log_max_level(), LogLevel::Off);
    EXPECT_FALSE(log_enabled(LogLevel::Error));
    log_emit(log_target::builder, LogLevel::Error, std::nullopt, std::nullopt, "dropped");
}

TEST(LogFacade, MaximumLevelDecidesWhatPasses) {
    // With Warning as the maximum, Error and Warning pass and Info and Debug do not; Off is never
    // enabled, even though it is the level used to mean "no logging".
    testing::LogCapture capture(LogLevel::Warning);
    EXPECT_TRUE(log_enabled(LogLevel::Error));
    EXPECT_TRUE(log_enabled(LogLevel::Warning));
    EXPECT_FALSE(log_enabled(LogLevel::Info));
    EXPECT_FALSE(log_enabled(LogLevel::Off));
    log_emit(log_target::read, LogLevel::Warning, "src/read", 12u, "kept");
    log_emit(log_target::read, LogLevel::Debug, "src/read", 13u, "dropped");
    ASSERT_EQ(capture.records().size(), 1u);
    const auto& r = capture.records()[0];
    // The short target constant arrives at the sink as a full, namespaced target string.
    EXPECT_EQ(r.target, "korvalin_sdk::read");
    EXPECT_EQ(r.level, LogLevel::Warning);
    EXPECT_EQ(r.file, "src/read");
    EXPECT_EQ(r.line, 12u);
    EXPECT_EQ(r.message, "kept");
}

TEST(LogFacade, RemovingTheSinkTurnsLoggingOff) {
    {
        testing::LogCapture capture;
        EXPECT_EQ(log_max_level(), LogLevel::Trace);
    }
    EXPECT_EQ(log_max_level(), LogLevel::Off);
}

TEST(LogFacade, InstallRefusesASecondSinkAndKeepsTheFirst) {
    std::vector<std::string> first, second;
    // install_log_sink succeeds only while no sink is set; a refused call keeps the first sink and
    // its Debug level.
    ASSERT_TRUE(install_log_sink([&](const LogRecord& r) noexcept { first.emplace_back(r.message); }, LogLevel::Debug));
    EXPECT_FALSE(
        install_log_sink([&](const LogRecord& r) noexcept { second.emplace_back(r.message); }, LogLevel::Trace));
    EXPECT_EQ(log_max_level(), LogLevel::Debug);
    log_emit(log_target::builder, LogLevel::Warning, std::nullopt, std::nullopt, "one");
    EXPECT_EQ(first, std::vector<std::string>{"one"});
    EXPECT_TRUE(second.empty());
    // An empty sink is refused too, both while a sink is set and after the sink has been cleared.
    EXPECT_FALSE(install_log_sink({}, LogLevel::Debug));
    // Clearing here also resets the global state for later tests.
    set_log_sink({}, LogLevel::Off);
    EXPECT_FALSE(install_log_sink({}, LogLevel::Debug));
    EXPECT_EQ(log_max_level(), LogLevel::Off);
}

// A sink runs inside the core's own steps: one that could throw is refused
// when it is installed, and emitting never throws.
struct ThrowingSink {
    void operator()(const LogRecord&) {}
};
struct QuietSink {
    void operator()(const LogRecord&) noexcept {}
};
// LogSink accepts only callables whose call operator is noexcept.
static_assert(!std::is_constructible_v<LogSink, ThrowingSink>);
static_assert(std::is_constructible_v<LogSink, QuietSink>);
static_assert(noexcept(log_emit(log_target::read, LogLevel::Warning, std::nullopt, std::nullopt, "")));
static_assert(noexcept(log_emit(log_target::read, LogLevel::Warning, std::source_location::current(), "")));

TEST(LogMacro, NamesTheFileAndLineOfItsUse) {
    testing::LogCapture capture(LogLevel::Warning);
    // __LINE__ + 1 names the line of the macro below, which is the line the record must carry.
    const std::uint32_t line = __LINE__ + 1;
    KORVALIN_LOG(log_target::read, LogLevel::Warning, std::string("kept ") + "here");
    const std::uint32_t second_line = __LINE__ + 1;
    // For a call spread over several lines, the recorded line is this first line.
    KORVALIN_LOG(log_target::provenance, LogLevel::Error,
                 std::string("spread over ") +
                     "three lines");
    ASSERT_EQ(capture.records().size(), 2u);
    const auto& r = capture.records()[0];
    EXPECT_EQ(r.target, "korvalin_sdk::read");
    EXPECT_EQ(r.level, LogLevel::Warning);
    EXPECT_EQ(r.file, "sdk/tests/log_test.cpp");
    EXPECT_EQ(r.line, line);
    EXPECT_EQ(r.message, "kept here");
    const auto& s = capture.records()[1];
    EXPECT_EQ(s.target, "korvalin_sdk::provenance");
    EXPECT_EQ(s.level, LogLevel::Error);
    EXPECT_EQ(s.file, "sdk/tests/log_test.cpp");
    EXPECT_EQ(s.line, second_line);
    EXPECT_EQ(s.message, "spread over three lines");
}

TEST(LogMacro, TheMessageIsMadeOnlyWhenTheLevelPasses) {
    int made = 0;
    const auto message = [&] {
        ++made;
        return std::string("made ") + std::to_string(made);
    };
    // No sink is set yet, so even Error skips building the message.
    KORVALIN_LOG(log_target::builder, LogLevel::Error, message());  // no sink
    EXPECT_EQ(made, 0);
    testing::LogCapture capture(LogLevel::Warning);
    KORVALIN_LOG(log_target::builder, LogLevel::Debug, message());
    // Off never passes, so this message is not built either.
    KORVALIN_LOG(log_target::builder, LogLevel::Off, message());
    EXPECT_EQ(made, 0);
    KORVALIN_LOG(log_target::builder, LogLevel::Warning, message());
    EXPECT_EQ(made, 1);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"made 1"});
}

TEST(LogMacro, IsOneStatement) {
    testing::LogCapture capture;
    for (const bool log : {true, false}) {
        bool other_branch = false;
        // This if has no braces, so the else pairs with it only if the macro expands to a single
        // statement.
        if (log)
            KORVALIN_LOG(log_target::builder, LogLevel::Info, "taken");
        else
            other_branch = true;
        EXPECT_EQ(other_branch, !log);
    }
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace korvalin
