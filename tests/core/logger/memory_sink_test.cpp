#include "core/logger/memory_sink.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

namespace vnh::core::detail {
namespace {

using Clock = spdlog::log_clock;

const Clock::time_point kTime = Clock::time_point(std::chrono::milliseconds(1'700'000'123'456));

std::string clock_text(Clock::time_point time) {
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}.456", local.tm_hour, local.tm_min, local.tm_sec);
}

void put(MemorySink& sink, spdlog::level::level_enum level, std::string_view text,
         const char* file = "/src/core/thing.cpp", int line = 7) {
    sink.log(spdlog::details::log_msg(kTime, spdlog::source_loc{file, line, "void f()"}, "vnh", level,
                                      spdlog::string_view_t(text.data(), text.size())));
}

TEST(MemorySink, KeepsTheNewestEntriesWithGenerations) {
    MemorySink sink("", 5000, LogLevel::Info);
    for (int i = 1; i <= 5001; ++i) {
        put(sink, spdlog::level::info, fmt::format("message {}", i));
    }
    EXPECT_EQ(sink.count(), 5000u);
    EXPECT_EQ(sink.generation(), 5001u);
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 5000u);
    EXPECT_EQ(entries.front().generation, 2u);
    EXPECT_EQ(entries.front().message, "message 2");
    EXPECT_EQ(entries.back().generation, 5001u);
}

TEST(MemorySink, EntriesSince) {
    MemorySink sink("", 5000, LogLevel::Info);
    for (int i = 1; i <= 5001; ++i) {
        put(sink, spdlog::level::info, fmt::format("message {}", i));
    }
    EXPECT_TRUE(sink.entries_since(5001, 250).empty());
    EXPECT_TRUE(sink.entries_since(0, 0).empty());

    const auto newest = sink.entries_since(0, 250);
    ASSERT_EQ(newest.size(), 250u);
    EXPECT_EQ(newest.front().generation, 4752u);
    EXPECT_EQ(newest.back().generation, 5001u);

    EXPECT_EQ(sink.entries_since(1, 10'000).size(), 5000u);

    const auto recent = sink.entries_since(4998, 250);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent.front().generation, 4999u);
}

TEST(MemorySink, HiddenMessagesTakeNoGeneration) {
    MemorySink sink("*keep*", 10, LogLevel::Info);
    put(sink, spdlog::level::info, "keep this");
    put(sink, spdlog::level::debug, "keep but too low");
    put(sink, spdlog::level::info, "drop this");
    put(sink, spdlog::level::off, "keep but off");
    EXPECT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.generation(), 1u);
    sink.set_display_level(LogLevel::Debug);
    put(sink, spdlog::level::debug, "keep now");
    EXPECT_EQ(sink.generation(), 2u);
}

TEST(MemorySink, PerfEntriesAndTextExport) {
    MemorySink sink("", 10, LogLevel::Debug);
    put(sink, spdlog::level::info, "[PERF] step took 4ms");
    put(sink, spdlog::level::warn, "careful", "", 0);
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, LogLevel::Perf);
    EXPECT_EQ(entries[0].message, "step took 4ms");
    EXPECT_EQ(entries[0].file, "thing.cpp");
    EXPECT_EQ(entries[0].line, 7u);
    EXPECT_EQ(entries[0].time, kTime);
    EXPECT_EQ(sink.entries_as_text(), "[" + clock_text(kTime) + "] [perf] thing.cpp:7  step took 4ms\n[" +
                                          clock_text(kTime) + "] [warn] unknown:0  careful\n");
}

TEST(FormatLogEntry, LevelNames) {
    LogEntrySnapshot entry;
    entry.time = kTime;
    entry.file = "a.cpp";
    entry.line = 3;
    entry.message = "m";
    const std::pair<LogLevel, const char*> names[] = {
        {LogLevel::Trace, "trace"}, {LogLevel::Debug, "debug"}, {LogLevel::Info, "info"},
        {LogLevel::Perf, "perf"},   {LogLevel::Warn, "warn"},   {LogLevel::Error, "error"},
        {LogLevel::Critical, "critical"}, {LogLevel::Off, "off"}, {static_cast<LogLevel>(9), "info"}};
    for (const auto& [level, name] : names) {
        entry.level = level;
        EXPECT_EQ(format_log_entry(entry), "[" + clock_text(kTime) + "] [" + name + "] a.cpp:3  m");
    }
}

TEST(LogEntrySnapshot, DefaultValues) {
    const LogEntrySnapshot entry;
    EXPECT_EQ(entry.generation, 0u);
    EXPECT_EQ(entry.level, LogLevel::Info);
    EXPECT_EQ(entry.line, 0u);
    EXPECT_TRUE(entry.file.empty());
    EXPECT_TRUE(entry.message.empty());
}

struct TailCase {
    const char* text;
    std::size_t max_bytes;
    const char* expected;
};

class TruncateLogTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(TruncateLogTail, KeepsWholeLinesOfTheTail) {
    const auto& c = GetParam();
    EXPECT_EQ(truncate_log_tail(c.text, c.max_bytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncateLogTail,
                         ::testing::Values(TailCase{"line1\nline2\nline3", 8, "line3"},
                                           TailCase{"line1\nline2\nline3", 11, "line3"},
                                           TailCase{"line1\nline2\nline3", 12, "line2\nline3"},
                                           TailCase{"abcdef", 3, "def"}, TailCase{"abc", 3, "abc"},
                                           TailCase{"abc", 10, "abc"}, TailCase{"abc", 0, ""},
                                           TailCase{"ab\n", 1, ""}));

} // namespace
} // namespace vnh::core::detail
