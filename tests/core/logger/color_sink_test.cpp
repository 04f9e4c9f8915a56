#include "core/logger/color_sink.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace vnh::core::detail {
namespace {

using Clock = spdlog::log_clock;

// A fixed instant with a millisecond part, so the expected line can be computed exactly.
const Clock::time_point kTime = Clock::time_point(std::chrono::milliseconds(1'700'000'123'456));

std::string clock_prefix(Clock::time_point time) {
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    return fmt::format("[{:02}:{:02}:{:02}.{:03}] ", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

spdlog::details::log_msg message(spdlog::level::level_enum level, std::string_view text,
                                 const char* file = "/src/core/thing.cpp", int line = 12) {
    return spdlog::details::log_msg(kTime, spdlog::source_loc{file, line, "void f()"}, "vnh", level,
                                    spdlog::string_view_t(text.data(), text.size()));
}

// A ColorSink writing into a temporary file, read back after each message.
class SinkIntoFile {
public:
    explicit SinkIntoFile(LogLevel threshold, std::string_view filter = {})
        : file_(std::tmpfile(), &std::fclose), sink_(std::make_shared<ColorSink>(filter, file_.get(), threshold)) {}

    std::string write(const spdlog::details::log_msg& msg) {
        const long before = std::ftell(file_.get());
        sink_->log(msg);
        sink_->flush();
        const long after = std::ftell(file_.get());
        std::string out(static_cast<std::size_t>(after - before), '\0');
        std::fseek(file_.get(), before, SEEK_SET);
        const std::size_t read = std::fread(out.data(), 1, out.size(), file_.get());
        out.resize(read);
        std::fseek(file_.get(), 0, SEEK_END);
        return out;
    }

    ColorSink& sink() { return *sink_; }

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    std::shared_ptr<ColorSink> sink_;
};

struct LevelLineCase {
    spdlog::level::level_enum level;
    const char* colour;
    const char* name;
};

class ColorSinkLevels : public ::testing::TestWithParam<LevelLineCase> {};

TEST_P(ColorSinkLevels, WritesOneColouredLine) {
    const auto& c = GetParam();
    SinkIntoFile out(LogLevel::Trace);
    EXPECT_EQ(out.write(message(c.level, "hello world")),
              clock_prefix(kTime) + c.colour + "[" + c.name + "]\x1b[0m thing.cpp:12  hello world\n");
}

INSTANTIATE_TEST_SUITE_P(All, ColorSinkLevels,
                         ::testing::Values(LevelLineCase{spdlog::level::trace, "\x1b[37m", "trace"},
                                           LevelLineCase{spdlog::level::debug, "\x1b[36m", "debug"},
                                           LevelLineCase{spdlog::level::info, "\x1b[32m", "info"},
                                           LevelLineCase{spdlog::level::warn, "\x1b[33m", "warn"},
                                           LevelLineCase{spdlog::level::err, "\x1b[31m", "error"},
                                           LevelLineCase{spdlog::level::critical, "\x1b[1;31m", "critical"}));

TEST(ColorSink, DependencyOffLevelIsDropped) {
    SinkIntoFile out(LogLevel::Trace);
    EXPECT_EQ(out.write(message(spdlog::level::off, "never")), "");
}

TEST(ColorSink, ThresholdHidesLowerLevels) {
    SinkIntoFile out(LogLevel::Warn);
    EXPECT_EQ(out.write(message(spdlog::level::info, "quiet")), "");
    out.sink().set_display_level(LogLevel::Info);
    EXPECT_NE(out.write(message(spdlog::level::info, "loud")), "");
}

TEST(ColorSink, MarkerInsideAWarnTextMakesAPerfLine) {
    SinkIntoFile shown(LogLevel::Debug);
    EXPECT_EQ(shown.write(message(spdlog::level::warn, "before [PERF] after")),
              clock_prefix(kTime) + "\x1b[95m[perf]\x1b[0m thing.cpp:12  before after\n");
    SinkIntoFile hidden(LogLevel::Info);
    EXPECT_EQ(hidden.write(message(spdlog::level::warn, "before [PERF] after")), "");
}

TEST(ColorSink, MarkerWithoutSpaceStaysInThePerfText) {
    SinkIntoFile out(LogLevel::Perf);
    EXPECT_EQ(out.write(message(spdlog::level::info, "[PERF]tight")),
              clock_prefix(kTime) + "\x1b[95m[perf]\x1b[0m thing.cpp:12  [PERF]tight\n");
}

TEST(ColorSink, MissingOrFolderOnlyFileNames) {
    SinkIntoFile out(LogLevel::Info);
    EXPECT_EQ(out.write(message(spdlog::level::info, "text", "/src/core/", 5)),
              clock_prefix(kTime) + "\x1b[32m[info]\x1b[0m :5  text\n");
    const spdlog::details::log_msg no_site(kTime, spdlog::source_loc{}, "vnh", spdlog::level::info, "bare");
    EXPECT_EQ(out.write(no_site), clock_prefix(kTime) + "\x1b[32m[info]\x1b[0m :0  bare\n");
}

TEST(ColorSink, FilterKeepsOnlyMatchingTexts) {
    SinkIntoFile out(LogLevel::Info, "*foo*");
    EXPECT_NE(out.write(message(spdlog::level::info, "has FOO inside")), "");
    EXPECT_EQ(out.write(message(spdlog::level::info, "nothing here")), "");
}

TEST(ColorSink, TerminalReceivesCarriageReturnAtEveryBreak) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        GTEST_SKIP() << "no pseudo-terminal available";
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(::fdopen(slave, "w"), &std::fclose);
    ASSERT_NE(stream, nullptr);
    auto sink = std::make_shared<ColorSink>("", stream.get(), LogLevel::Info);
    sink->log(message(spdlog::level::info, "one\ntwo\nthree"));

    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string received;
    char buffer[512];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    EXPECT_EQ(received, clock_prefix(kTime) + "\x1b[32m[info]\x1b[0m thing.cpp:12  one\r\ntwo\r\nthree\r\n");
}

TEST(WriteConsoleUtf8, WritesLongTextsWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string text = "a";
    for (int i = 0; i < 20000; ++i) {
        text += "\xC3\xA9"; // two bytes, so a 16384-byte chunk would end inside a character
    }
    EXPECT_TRUE(write_console_utf8(fds[1], text));
    ::close(fds[1]);
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    EXPECT_EQ(received, text);
}

TEST(WriteConsoleUtf8, EmptyTextSucceedsAndBadHandleFails) {
    EXPECT_TRUE(write_console_utf8(-1, ""));
    EXPECT_FALSE(write_console_utf8(-1, "text"));
}

struct FilterCase {
    const char* pattern;
    const char* text;
    bool shown;
};

class LogFilterMatching : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterMatching, SearchesAnywhereIgnoringCase) {
    const auto& c = GetParam();
    const auto filter = compile_log_filter(c.pattern);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->matches(c.text), c.shown) << c.pattern << " on " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, LogFilterMatching,
    ::testing::Values(FilterCase{"*foo*", "a foo b", true}, FilterCase{"*foo*", "a FOO b", true},
                      FilterCase{"*foo*", "a bar b", false}, FilterCase{"foo", "xxfooxx", true},
                      FilterCase{"a.b", "a.b", true}, FilterCase{"a.b", "axb", false},
                      FilterCase{"a?c", "zabcz", true}, FilterCase{"a?c", "ac", false},
                      FilterCase{"a*c", "a long way c", true}, FilterCase{"a*c", "a\nc", false},
                      FilterCase{"a?c", "a\rc", false}, FilterCase{"\\(x", "\\(x", true},
                      FilterCase{"\\(x", "(x", false}, FilterCase{"\\d+", "frame 42", true},
                      FilterCase{"\\d+", "no digits", false}, FilterCase{"^Start", "start here", true},
                      FilterCase{"^Start", "not start", false}, FilterCase{"(warn|error)", "an ERROR", true}));

TEST(LogFilterCompile, EmptyPatternMeansNoFilter) { EXPECT_FALSE(compile_log_filter("").has_value()); }

TEST(LogFilterCompile, InvalidExpressionIsReportedAndFiltersNothing) {
    ::testing::internal::CaptureStderr();
    const auto filter = compile_log_filter("(");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(filter.has_value());
    EXPECT_EQ(err.rfind("Invalid log filter pattern '(': ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(LogFilterLongTexts, WildcardSearchOfAHugeTextDoesNotRecurse) {
    std::string text(2'000'000, 'a');
    text += "foo";
    EXPECT_TRUE(compile_log_filter("*foo*")->matches(text));
    EXPECT_FALSE(compile_log_filter("*bar*")->matches(text));
}

TEST(LogFilterLongTexts, ExpressionSearchOfAHugeTextFindsMatchesAnywhere) {
    std::string text(200'000, 'a');
    text += "foo";
    EXPECT_TRUE(compile_log_filter("fo+$")->matches(text));
    EXPECT_FALSE(compile_log_filter("a$")->matches(text));
    EXPECT_TRUE(compile_log_filter("^a")->matches(text));
    EXPECT_FALSE(compile_log_filter("^foo")->matches(text));

    // A match that straddles an internal window edge is still found.
    std::string straddle(8180, 'x');
    straddle += "key=[0-9]";
    straddle += std::string(100, 'y');
    straddle += "value";
    straddle += std::string(20000, 'z');
    EXPECT_TRUE(compile_log_filter("key.{100,120}value")->matches(straddle));
}

TEST(SinkText, ShortFileName) {
    EXPECT_EQ(short_file_name("/a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(short_file_name("C:\\src\\d.cpp"), "d.cpp");
    EXPECT_EQ(short_file_name("plain.cpp"), "plain.cpp");
    EXPECT_EQ(short_file_name("dir/"), "");
    EXPECT_EQ(short_file_name(nullptr), "");
}

TEST(SinkText, StripPerfMarker) {
    EXPECT_EQ(strip_perf_marker("[PERF] took 3ms"), "took 3ms");
    EXPECT_EQ(strip_perf_marker("a [PERF] b [PERF] c"), "a b [PERF] c");
    EXPECT_EQ(strip_perf_marker("[PERF]x"), "[PERF]x");
    EXPECT_EQ(strip_perf_marker("[PERF]"), "[PERF]");
}

} // namespace
} // namespace vnh::core::detail
