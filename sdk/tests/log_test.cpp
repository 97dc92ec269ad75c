#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalin/log.hpp"
#include "log_capture.hpp"

namespace korvalin {
namespace {

TEST(LogFacade, OffUntilASinkIsInstalled) {
    set_log_sink({}, LogLevel::Trace);
    EXPECT_EQ(log_max_level(), LogLevel::Off);
    EXPECT_FALSE(log_enabled(LogLevel::Error));
    log_emit(log_target::builder, LogLevel::Error, std::nullopt, std::nullopt, "dropped");
}

TEST(LogFacade, MaximumLevelDecidesWhatPasses) {
    testing::LogCapture capture(LogLevel::Warning);
    EXPECT_TRUE(log_enabled(LogLevel::Error));
    EXPECT_TRUE(log_enabled(LogLevel::Warning));
    EXPECT_FALSE(log_enabled(LogLevel::Info));
    EXPECT_FALSE(log_enabled(LogLevel::Off));
    log_emit(log_target::read, LogLevel::Warning, "src/read", 12u, "kept");
    log_emit(log_target::read, LogLevel::Debug, "src/read", 13u, "dropped");
    ASSERT_EQ(capture.records().size(), 1u);
    const auto& r = capture.records()[0];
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
    ASSERT_TRUE(install_log_sink([&](const LogRecord& r) { first.emplace_back(r.message); }, LogLevel::Debug));
    EXPECT_FALSE(install_log_sink([&](const LogRecord& r) { second.emplace_back(r.message); }, LogLevel::Trace));
    EXPECT_EQ(log_max_level(), LogLevel::Debug);
    log_emit(log_target::builder, LogLevel::Warning, std::nullopt, std::nullopt, "one");
    EXPECT_EQ(first, std::vector<std::string>{"one"});
    EXPECT_TRUE(second.empty());
    EXPECT_FALSE(install_log_sink({}, LogLevel::Debug));
    set_log_sink({}, LogLevel::Off);
    EXPECT_FALSE(install_log_sink({}, LogLevel::Debug));
    EXPECT_EQ(log_max_level(), LogLevel::Off);
}

}  // namespace
}  // namespace korvalin
