#include "core/logger/logger.hpp"

#include "core/logger/environment.hpp"
#include "core/logger/logger_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts how often it is formatted, to show that filtered-out calls never format.
struct CountedArgument {};
int formatted_count = 0;

} // namespace

template <>
struct fmt::formatter<CountedArgument> : fmt::formatter<std::string_view> {
    auto format(const CountedArgument&, fmt::format_context& context) const {
        ++formatted_count;
        return fmt::formatter<std::string_view>::format("counted", context);
    }
};

namespace vnh::core {
namespace {

using testing::count_occurrences;
using testing::read_file;
using testing::ScopedEnv;
using testing::split_lines;
using testing::TempDir;

constexpr std::string_view kInitialized = "Varnholt logger initialized — UTF-8 console: ✓";

struct Received {
    LogLevel level;
    std::string file;
    std::uint32_t line;
    std::string text;
};

// Registers a handler for the life of the object and records what it receives.
class RecordingHandler {
public:
    RecordingHandler()
        : id_(Logger::get().add_log_handler([this](LogLevel level, const SourceSite& site, std::string_view text) {
              received.push_back({level, site.file, site.line, std::string(text)});
          })) {}
    RecordingHandler(const RecordingHandler&) = delete;
    RecordingHandler& operator=(const RecordingHandler&) = delete;
    ~RecordingHandler() { Logger::get().remove_log_handler(id_); }

    std::uint32_t id() const { return id_; }
    std::vector<Received> received;

private:
    std::uint32_t id_;
};

// Every test starts and ends without sinks, at level info and outside full-capture mode, with
// the log-folder variables cleared so that the user root decides where files go.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { restore(); }

    void TearDown() override {
        restore();
    }

    void restore() {
        environment::set_value("Q9_CUSTOM_ROOT_DIR", "");
        environment::set_value("Q9_RESOLVED_LOG_DIR", "");
        environment::set_value("VNH_RESOLVED_LOG_DIR", "");
        // A plain init is the only way out of full-capture mode.
        ::testing::internal::CaptureStdout();
        logger().init(LogLevel::Info, "", "", false, scratch_.path().string());
        ::testing::internal::GetCapturedStdout();
        logger().reset_for_testing();
        logger().set_level(LogLevel::Info);
    }

    static Logger& logger() { return Logger::get(); }

    std::filesystem::path default_file() const { return root_.path() / "logs" / "varnholt.log"; }

    // Runs init with stdout captured; returns what the console sink printed.
    std::string init_quietly(LogLevel level, const std::string& log_file = "", const std::string& filter = "") {
        ::testing::internal::CaptureStdout();
        try {
            logger().init(level, log_file, filter, false, root_.path().string());
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    ScopedEnv q9_custom_{"Q9_CUSTOM_ROOT_DIR", ""};
    ScopedEnv q9_log_dir_{"Q9_RESOLVED_LOG_DIR", ""};
    ScopedEnv vnh_log_dir_{"VNH_RESOLVED_LOG_DIR", ""};
    TempDir root_;
    TempDir scratch_;
};

struct DisplayCase {
    LogLevel threshold;
    LogLevel level;
    bool shown;
};

class DisplayRule : public LoggerTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayRule, DecidesByThreshold) {
    const auto& c = GetParam();
    logger().set_level(c.threshold);
    EXPECT_EQ(logger().is_enabled(c.level), c.shown)
        << Logger::to_string(c.level) << " under " << Logger::to_string(c.threshold);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DisplayRule,
    ::testing::Values(
        DisplayCase{LogLevel::Perf, LogLevel::Perf, true}, DisplayCase{LogLevel::Perf, LogLevel::Warn, true},
        DisplayCase{LogLevel::Perf, LogLevel::Error, true}, DisplayCase{LogLevel::Perf, LogLevel::Critical, true},
        DisplayCase{LogLevel::Perf, LogLevel::Trace, false}, DisplayCase{LogLevel::Perf, LogLevel::Debug, false},
        DisplayCase{LogLevel::Perf, LogLevel::Info, false}, DisplayCase{LogLevel::Info, LogLevel::Perf, false},
        DisplayCase{LogLevel::Info, LogLevel::Info, true}, DisplayCase{LogLevel::Info, LogLevel::Debug, false},
        DisplayCase{LogLevel::Info, LogLevel::Warn, true}, DisplayCase{LogLevel::Debug, LogLevel::Perf, true},
        DisplayCase{LogLevel::Trace, LogLevel::Perf, true}, DisplayCase{LogLevel::Trace, LogLevel::Trace, true},
        DisplayCase{LogLevel::Warn, LogLevel::Perf, false}, DisplayCase{LogLevel::Warn, LogLevel::Info, false},
        DisplayCase{LogLevel::Error, LogLevel::Critical, true}, DisplayCase{LogLevel::Off, LogLevel::Critical, false},
        DisplayCase{LogLevel::Off, LogLevel::Off, false}, DisplayCase{LogLevel::Trace, LogLevel::Off, false}));

TEST(LogLevelNames, ToString) {
    const std::pair<LogLevel, std::string_view> names[] = {
        {LogLevel::Trace, "trace"}, {LogLevel::Debug, "debug"}, {LogLevel::Info, "info"},
        {LogLevel::Perf, "perf"},   {LogLevel::Warn, "warn"},   {LogLevel::Error, "error"},
        {LogLevel::Critical, "critical"}, {LogLevel::Off, "off"}, {static_cast<LogLevel>(9), "trace"}};
    for (const auto& [level, name] : names) {
        EXPECT_EQ(Logger::to_string(level), name);
    }
}

TEST(SourceSiteFrom, TakesFileFunctionAndLine) {
    const std::uint32_t line = __LINE__ + 1;
    const SourceSite site = VNH_SOURCE_SITE();
    EXPECT_EQ(std::string_view(site.file_name()), __FILE__);
    EXPECT_EQ(site.line_number(), line);
    EXPECT_NE(std::string_view(site.function).find("TestBody"), std::string_view::npos) << site.function;
}

TEST_F(LoggerTest, BeforeInitNothingIsWritten) {
    RecordingHandler handler;
    EXPECT_FALSE(logger().is_ready());
    EXPECT_TRUE(logger().is_enabled(LogLevel::Info));
    EXPECT_FALSE(logger().is_enabled(LogLevel::Debug));
    VNH_LOG_ERROR("dropped {}", 1);
    logger().log(LogLevel::Critical, VNH_SOURCE_SITE(), "dropped");
    EXPECT_TRUE(handler.received.empty());
    EXPECT_EQ(logger().buffered_log_count(), 0u);
    EXPECT_EQ(logger().buffered_log_generation(), 0u);
    EXPECT_TRUE(logger().buffered_logs().empty());
    EXPECT_TRUE(logger().buffered_logs_as_text().empty());
    EXPECT_TRUE(logger().buffered_logs_since(0, 250).empty());
    logger().flush();
}

TEST_F(LoggerTest, InitWritesStartLinesToFileConsoleAndHistory) {
    const std::string console = init_quietly(LogLevel::Info);
    EXPECT_TRUE(logger().is_ready());
    const std::string expected_path = default_file().string();

    const auto entries = logger().buffered_logs();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Log file: " + expected_path);
    EXPECT_EQ(entries[0].generation, 1u);
    EXPECT_EQ(entries[0].file, "logger.cpp");
    EXPECT_EQ(entries[1].message, kInitialized);
    EXPECT_EQ(entries[1].generation, 2u);

    EXPECT_NE(console.find("Log file: " + expected_path), std::string::npos);
    EXPECT_NE(console.find(kInitialized), std::string::npos);

    const auto lines = split_lines(read_file(default_file()));
    ASSERT_EQ(lines.size(), 2u);
    const std::regex file_line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[info\] logger\.cpp:\d+ (.*))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, file_line)) << lines[0];
    EXPECT_EQ(match[1].str(), "Log file: " + expected_path);
    ASSERT_TRUE(std::regex_match(lines[1], match, file_line)) << lines[1];
    EXPECT_EQ(match[1].str(), kInitialized);
}

TEST_F(LoggerTest, StartLinesBypassTheLevelButNotTheConsoleThreshold) {
    RecordingHandler handler;
    const std::string console = init_quietly(LogLevel::Warn);
    EXPECT_EQ(console, "");
    EXPECT_EQ(logger().buffered_log_count(), 0u);
    EXPECT_TRUE(handler.received.empty());
    EXPECT_EQ(count_occurrences(read_file(default_file()), std::string(kInitialized)), 1u);
}

TEST_F(LoggerTest, PerfMarkerInFilesAndHandlers) {
    init_quietly(LogLevel::Debug);
    RecordingHandler handler;
    ::testing::internal::CaptureStdout();
    const std::uint32_t line = __LINE__ + 1;
    VNH_LOG_PERF("step {} took {}ms", "densify", 12);
    const std::string console = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(handler.received.size(), 1u);
    EXPECT_EQ(handler.received[0].level, LogLevel::Perf);
    EXPECT_EQ(handler.received[0].text, "[PERF] step densify took 12ms");
    EXPECT_EQ(handler.received[0].file, __FILE__);
    EXPECT_EQ(handler.received[0].line, line);

    const std::string file = read_file(default_file());
    EXPECT_NE(file.find("] [info] logger_test.cpp:" + std::to_string(line) + " [PERF] step densify took 12ms\n"),
              std::string::npos)
        << file;

    const auto entries = logger().buffered_logs();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().level, LogLevel::Perf);
    EXPECT_EQ(entries.back().message, "step densify took 12ms");
    EXPECT_NE(console.find("\x1b[95m[perf]\x1b[0m logger_test.cpp:" + std::to_string(line) + "  step densify"),
              std::string::npos)
        << console;
}

TEST_F(LoggerTest, TextIsNeverTakenAsAFormat) {
    init_quietly(LogLevel::Info);
    RecordingHandler handler;
    ::testing::internal::CaptureStdout();
    logger().log(LogLevel::Info, VNH_SOURCE_SITE(), "braces {} and {:d} stay");
    logger().log_internal(LogLevel::Warn, VNH_SOURCE_SITE(), "percent %s %n stays");
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(handler.received.size(), 2u);
    EXPECT_EQ(handler.received[0].text, "braces {} and {:d} stay");
    EXPECT_EQ(handler.received[1].text, "percent %s %n stays");
}

TEST_F(LoggerTest, ExplicitFileEqualToTheDefaultOpensOneSink) {
    std::filesystem::create_directories(root_.path() / "logs" / "sub");
    const std::string same = (root_.path() / "logs" / "sub" / ".." / "." / "varnholt.log").string();
    init_quietly(LogLevel::Info, same);
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO("single-probe");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_occurrences(read_file(default_file()), "single-probe"), 1u);
    EXPECT_TRUE(logger().is_enabled(LogLevel::Debug)); // full capture even so
}

TEST_F(LoggerTest, DebugReachesFilesButNotConsoleOrHistoryWithAnExplicitFile) {
    const auto explicit_file = root_.path() / "explicit.log";
    init_quietly(LogLevel::Info, explicit_file.string());
    RecordingHandler handler;
    ::testing::internal::CaptureStdout();
    VNH_LOG_DEBUG("debug-probe {}", 7);
    const std::string console = ::testing::internal::GetCapturedStdout();
    logger().flush();

    EXPECT_EQ(console, "");
    for (const auto& entry : logger().buffered_logs()) {
        EXPECT_EQ(entry.message.find("debug-probe"), std::string::npos);
    }
    EXPECT_NE(read_file(default_file()).find("] [debug] logger_test.cpp:"), std::string::npos);
    EXPECT_EQ(count_occurrences(read_file(default_file()), "debug-probe 7"), 1u);
    EXPECT_EQ(count_occurrences(read_file(explicit_file), "debug-probe 7"), 1u);
    ASSERT_EQ(handler.received.size(), 1u);
    EXPECT_EQ(handler.received[0].level, LogLevel::Debug);
    // The explicit file also receives the start lines.
    EXPECT_EQ(count_occurrences(read_file(explicit_file), std::string(kInitialized)), 1u);
}

TEST_F(LoggerTest, OffIsNeverEmittedEvenInFullCapture) {
    const auto explicit_file = root_.path() / "explicit.log";
    init_quietly(LogLevel::Info, explicit_file.string());
    RecordingHandler handler;
    EXPECT_FALSE(logger().is_enabled(LogLevel::Off));
    logger().log(LogLevel::Off, VNH_SOURCE_SITE(), "off-probe");
    logger().log(static_cast<LogLevel>(9), VNH_SOURCE_SITE(), "off-probe");
    logger().flush();
    EXPECT_TRUE(handler.received.empty());
    EXPECT_EQ(read_file(explicit_file).find("off-probe"), std::string::npos);
}

TEST_F(LoggerTest, CustomRootModeOpensNoFile) {
    ScopedEnv custom("Q9_CUSTOM_ROOT_DIR", (root_.path() / "custom").string());
    const auto explicit_file = root_.path() / "explicit.log";
    init_quietly(LogLevel::Info, explicit_file.string());
    EXPECT_TRUE(logger().is_ready());
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "logs"));
    EXPECT_FALSE(std::filesystem::exists(explicit_file));
    const auto entries = logger().buffered_logs();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, kInitialized);
    EXPECT_FALSE(logger().is_enabled(LogLevel::Debug));
}

TEST_F(LoggerTest, UnopenableDefaultFileIsReportedAndLoggingGoesOn) {
    // A regular file where the log folder should be.
    { std::ofstream blocker(root_.path() / "logs"); }
    ::testing::internal::CaptureStderr();
    init_quietly(LogLevel::Info);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("varnholt: could not create log directory '" + (root_.path() / "logs").string() + "': ", 0),
              0u)
        << err;
    EXPECT_TRUE(logger().is_ready());
    ASSERT_EQ(logger().buffered_log_count(), 2u);
    EXPECT_EQ(logger().buffered_logs()[0].message, "Log file: " + default_file().string());
}

TEST_F(LoggerTest, UnopenableExplicitFileFailsTheFirstInit) {
    EXPECT_THROW(init_quietly(LogLevel::Info, root_.path().string()), std::exception);
    EXPECT_FALSE(logger().is_ready());
    EXPECT_EQ(logger().buffered_log_count(), 0u);
}

TEST_F(LoggerTest, FailedSecondInitLeavesTheLoggerAsItWas) {
    const auto explicit_file = root_.path() / "explicit.log";
    init_quietly(LogLevel::Debug, explicit_file.string());
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO("before-probe");
    ::testing::internal::GetCapturedStdout();
    const auto generation = logger().buffered_log_generation();
    ASSERT_EQ(generation, 3u);

    EXPECT_THROW(init_quietly(LogLevel::Error, root_.path().string()), std::exception);

    EXPECT_TRUE(logger().is_ready());
    EXPECT_EQ(logger().level(), LogLevel::Debug);
    EXPECT_EQ(logger().buffered_log_generation(), generation);
    EXPECT_EQ(logger().buffered_logs().back().message, "before-probe");
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO("after-probe");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("after-probe"), std::string::npos);
    EXPECT_EQ(logger().buffered_log_generation(), generation + 1);
    EXPECT_EQ(count_occurrences(read_file(explicit_file), "after-probe"), 1u);
    EXPECT_EQ(count_occurrences(read_file(default_file()), "after-probe"), 1u);
}

TEST_F(LoggerTest, SecondInitRestartsTheHistoryAndKeepsHandlers) {
    init_quietly(LogLevel::Info);
    RecordingHandler handler;
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO("one");
    VNH_LOG_INFO("two");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(logger().buffered_log_generation(), 4u);

    init_quietly(LogLevel::Info);
    EXPECT_EQ(logger().buffered_log_generation(), 2u);
    EXPECT_EQ(logger().buffered_logs().front().generation, 1u);
    ::testing::internal::CaptureStdout();
    VNH_LOG_WARN("three");
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(handler.received.size(), 3u);
    EXPECT_EQ(handler.received[2].text, "three");
}

TEST_F(LoggerTest, HistorySinceThroughTheLogger) {
    init_quietly(LogLevel::Info);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) {
        VNH_LOG_INFO("entry {}", i);
    }
    VNH_LOG_DEBUG("hidden");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(logger().buffered_log_count(), 12u);
    EXPECT_EQ(logger().buffered_log_generation(), 12u);
    EXPECT_TRUE(logger().buffered_logs_since(12, 250).empty());
    EXPECT_TRUE(logger().buffered_logs_since(0, 0).empty());
    const auto newest = logger().buffered_logs_since(5, 3);
    ASSERT_EQ(newest.size(), 3u);
    EXPECT_EQ(newest[0].message, "entry 7");
    EXPECT_EQ(newest[2].message, "entry 9");
    const auto text = logger().buffered_logs_as_text();
    EXPECT_EQ(split_lines(text).size(), 12u);
    EXPECT_NE(text.find("] [info] logger_test.cpp:"), std::string::npos);
}

TEST_F(LoggerTest, SetLevelChangesSinkThresholds) {
    init_quietly(LogLevel::Info);
    logger().set_level(LogLevel::Error);
    EXPECT_EQ(logger().level(), LogLevel::Error);
    ::testing::internal::CaptureStdout();
    VNH_LOG_WARN("quiet");
    logger().set_level(LogLevel::Trace);
    VNH_LOG_TRACE("loud");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(console.find("quiet"), std::string::npos);
    EXPECT_NE(console.find("\x1b[37m[trace]"), std::string::npos);
    EXPECT_EQ(logger().buffered_logs().back().message, "loud");
}

TEST_F(LoggerTest, FilterAppliesToConsoleAndHistoryOnly) {
    init_quietly(LogLevel::Info, "", "*keep*");
    RecordingHandler handler;
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO("KEEP me");
    VNH_LOG_INFO("drop me");
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("KEEP me"), std::string::npos);
    EXPECT_EQ(console.find("drop me"), std::string::npos);
    ASSERT_EQ(logger().buffered_log_count(), 1u);
    EXPECT_EQ(handler.received.size(), 2u);
    EXPECT_EQ(count_occurrences(read_file(default_file()), "drop me"), 1u);
}

TEST_F(LoggerTest, InvalidFilterIsReportedOncePerFilteringSink) {
    ::testing::internal::CaptureStderr();
    init_quietly(LogLevel::Info, "", "(");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_occurrences(err, "Invalid log filter pattern '(': "), 2u) << err;
    EXPECT_EQ(logger().buffered_log_count(), 2u); // nothing filtered
}

TEST_F(LoggerTest, StandardErrorConsole) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    logger().init(LogLevel::Info, "", "", true, root_.path().string());
    VNH_LOG_ERROR("to-stderr");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("\x1b[31m[error]\x1b[0m logger_test.cpp:"), std::string::npos) << err;
}

struct ThrowingCase {
    const char* name;
    LogHandler handler;
    const char* report; // %u stands for the handler's id
};

class ThrowingHandler : public LoggerTest, public ::testing::WithParamInterface<ThrowingCase> {};

TEST_P(ThrowingHandler, IsReportedOnceAndDisabled) {
    init_quietly(LogLevel::Info);
    RecordingHandler before;
    int calls = 0;
    LogHandler inner = GetParam().handler;
    const auto id = logger().add_log_handler([&calls, inner](LogLevel l, const SourceSite& s, std::string_view t) {
        ++calls;
        inner(l, s, t);
    });
    RecordingHandler after;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    VNH_LOG_INFO("first");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    VNH_LOG_INFO("second");
    const std::string err_after = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();

    std::string expected = GetParam().report;
    expected.replace(expected.find("%u"), 2, std::to_string(id));
    EXPECT_EQ(err, expected);
    EXPECT_EQ(err_after, "");
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(before.received.size(), 2u);
    ASSERT_EQ(after.received.size(), 2u);
    EXPECT_EQ(after.received[0].text, "first");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThrowingHandler,
    ::testing::Values(
        ThrowingCase{"StdException",
                     [](LogLevel, const SourceSite&, std::string_view) { throw std::runtime_error("boom"); },
                     "varnholt: log handler %u threw 'boom'; disabling it\n"},
        ThrowingCase{"OtherException", [](LogLevel, const SourceSite&, std::string_view) { throw 42; },
                     "varnholt: log handler %u threw a non-std exception; disabling it\n"},
        ThrowingCase{"EmptyCallback", LogHandler{},
                     "varnholt: log handler %u threw 'bad_function_call'; disabling it\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, EmptyHandlerIsAcceptedAndDisabledAtItsFirstCall) {
    init_quietly(LogLevel::Info);
    const auto id = logger().add_log_handler(LogHandler{});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    VNH_LOG_INFO("first");
    VNH_LOG_INFO("second");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "varnholt: log handler " + std::to_string(id) + " threw 'bad_function_call'; disabling it\n");
}

TEST_F(LoggerTest, HandlerIdsIncreaseAndUnknownIdsAreIgnored) {
    init_quietly(LogLevel::Info);
    RecordingHandler first;
    RecordingHandler second;
    EXPECT_EQ(second.id(), first.id() + 1);
    logger().remove_log_handler(second.id() + 1000);
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO("both");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(first.received.size(), 1u);
    EXPECT_EQ(second.received.size(), 1u);
}

TEST(LoggerHandlerIds, StartAtZeroInAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto& logger = Logger::get();
            const auto a = logger.add_log_handler([](LogLevel, const SourceSite&, std::string_view) {});
            const auto b = logger.add_log_handler([](LogLevel, const SourceSite&, std::string_view) {});
            std::_Exit(a == 0 && b == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, HandlersMayLogAndRemoveThemselves) {
    init_quietly(LogLevel::Info);
    RecordingHandler recorder;
    std::uint32_t self = 0;
    int depth = 0;
    self = logger().add_log_handler([&](LogLevel, const SourceSite&, std::string_view text) {
        if (text == "outer" && depth == 0) {
            ++depth;
            VNH_LOG_INFO("inner");
            logger().remove_log_handler(self);
        }
    });
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO("outer");
    VNH_LOG_INFO("outer");
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(recorder.received.size(), 3u);
    EXPECT_EQ(recorder.received[0].text, "outer");
    EXPECT_EQ(recorder.received[1].text, "inner");
    EXPECT_EQ(depth, 1);
}

TEST_F(LoggerTest, ResetForTestingKeepsLevelAndHandlers) {
    init_quietly(LogLevel::Warn);
    RecordingHandler handler;
    logger().reset_for_testing();
    EXPECT_FALSE(logger().is_ready());
    EXPECT_EQ(logger().level(), LogLevel::Warn);
    EXPECT_EQ(logger().buffered_log_count(), 0u);
    VNH_LOG_ERROR("nowhere");
    EXPECT_TRUE(handler.received.empty());
    init_quietly(LogLevel::Warn);
    ::testing::internal::CaptureStdout();
    VNH_LOG_ERROR("somewhere");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(handler.received.size(), 1u);
}

TEST_F(LoggerTest, BadRuntimeFormatIsLoggedRaw) {
    init_quietly(LogLevel::Info);
    RecordingHandler handler;
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO(fmt::runtime("value {:d}"), "text");
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(handler.received.size(), 1u);
    EXPECT_EQ(handler.received[0].text.rfind("value {:d} [log format error: ", 0), 0u) << handler.received[0].text;
}

TEST_F(LoggerTest, FilteredCallsDoNotFormat) {
    init_quietly(LogLevel::Info);
    formatted_count = 0;
    VNH_LOG_DEBUG("{}", CountedArgument{});
    VNH_LOG_PERF("{}", CountedArgument{});
    EXPECT_EQ(formatted_count, 0);
    ::testing::internal::CaptureStdout();
    VNH_LOG_INFO("{}", CountedArgument{});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(formatted_count, 1);
    EXPECT_EQ(logger().buffered_logs().back().message, "counted");
}

TEST_F(LoggerTest, LoggingFromManyThreadsWhileReinitialising) {
    init_quietly(LogLevel::Info);
    std::atomic<int> handled{0};
    const auto id = logger().add_log_handler(
        [&handled](LogLevel, const SourceSite&, std::string_view) { handled.fetch_add(1); });
    ::testing::internal::CaptureStdout();
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &stop] {
            for (int i = 0; !stop.load() || i < 200; ++i) {
                VNH_LOG_INFO("thread {} message {}", t, i);
                if (i % 50 == 0) {
                    (void)Logger::get().buffered_logs_since(0, 10);
                }
                if (i > 100'000) {
                    break;
                }
            }
        });
    }
    for (int round = 0; round < 5; ++round) {
        logger().init(LogLevel::Info, "", "", false, root_.path().string());
        logger().set_level(round % 2 == 0 ? LogLevel::Debug : LogLevel::Info);
        logger().flush();
        if (round == 3) {
            logger().reset_for_testing();
        }
    }
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    ::testing::internal::GetCapturedStdout();
    logger().remove_log_handler(id);
    EXPECT_GT(handled.load(), 0);
    EXPECT_TRUE(logger().is_ready());
}

struct RotationCase {
    const char* name;
    std::uintmax_t existing_bytes;
    bool rotates;
};

class LogRotation : public LoggerTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotation, AppendsThenRotatesAtTenMebibytesKeepingFour) {
    const auto& c = GetParam();
    const auto folder = root_.path() / "logs";
    std::filesystem::create_directories(folder);
    {
        std::ofstream current(folder / "varnholt.log", std::ios::binary);
        current << std::string(c.existing_bytes, 'A');
    }
    for (int i = 1; i <= 4; ++i) {
        std::ofstream older(folder / ("varnholt." + std::to_string(i) + ".log"));
        older << "old " << i;
    }
    init_quietly(LogLevel::Info);
    logger().flush();

    const std::string current = read_file(folder / "varnholt.log");
    if (c.rotates) {
        EXPECT_EQ(std::filesystem::file_size(folder / "varnholt.1.log"), c.existing_bytes);
        EXPECT_EQ(read_file(folder / "varnholt.2.log"), "old 1");
        EXPECT_EQ(read_file(folder / "varnholt.3.log"), "old 2");
        EXPECT_EQ(read_file(folder / "varnholt.4.log"), "old 3");
        EXPECT_FALSE(std::filesystem::exists(folder / "varnholt.5.log"));
        EXPECT_EQ(current.rfind("[", 0), 0u);
    } else {
        EXPECT_EQ(read_file(folder / "varnholt.1.log"), "old 1");
        EXPECT_EQ(current.substr(0, c.existing_bytes), std::string(c.existing_bytes, 'A'));
    }
    EXPECT_NE(current.find(kInitialized), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogRotation,
                         ::testing::Values(RotationCase{"SmallFileIsAppended", 100, false},
                                           RotationCase{"RoomForTheStartLines", 10'485'760 - 2048, false},
                                           RotationCase{"FullFileRotates", 10'485'760 - 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, ResolvedLogFolderVariableWins) {
    const auto folder = root_.path() / "resolved";
    ScopedEnv resolved("Q9_RESOLVED_LOG_DIR", folder.string());
    init_quietly(LogLevel::Info);
    EXPECT_TRUE(std::filesystem::exists(folder / "varnholt.log"));
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "logs"));
    EXPECT_EQ(logger().buffered_logs().front().message, "Log file: " + (folder / "varnholt.log").string());
}

} // namespace
} // namespace vnh::core
