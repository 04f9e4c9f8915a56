#include "core/exception_firewall.hpp"

#include "core/error_reporter.hpp"
#include "core/logger/crash_diagnostic.hpp"
#include "core/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vnh::core {
namespace {

using ::testing::HasSubstr;

struct ManifestError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct FirewallCase {
    const char* name;
    std::function<int()> work;
    int expected_result;
    std::optional<std::string> expected_context; // empty: nothing reported
};

std::vector<testing::LogCapture::Line> reports(const testing::LogCapture& log) {
    return log.starting_with("========== VNH FAILURE REPORT ==========");
}

TEST(ExceptionFirewall, ReturnsTheResultOrSeventyWithAReport) {
    const FirewallCase cases[] = {
        {"returns 5", [] { return 5; }, 5, std::nullopt},
        {"returns 0", [] { return 0; }, 0, std::nullopt},
        {"runtime error", []() -> int { throw std::runtime_error("x"); }, 70,
         "active_exception_type=std::runtime_error, what=x"},
        {"empty message", []() -> int { throw std::runtime_error(""); }, 70,
         "active_exception_type=std::runtime_error, what=<unavailable>"},
        {"derived type", []() -> int { throw ManifestError("bad manifest"); }, 70,
         "active_exception_type=vnh::core::(anonymous namespace)::ManifestError, what=bad manifest"},
        {"out of memory", []() -> int { throw std::bad_alloc(); }, 70,
         "active_exception_type=std::bad_alloc, what=std::bad_alloc"},
        {"integer", []() -> int { throw 42; }, 70, "active_exception_type=<non-std exception>, what=<unavailable>"},
        {"empty function", std::function<int()>(), 70,
         "active_exception_type=std::bad_function_call, what=bad_function_call"},
    };
    for (const FirewallCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_failure_report_dedup_for_testing();
        testing::LogCapture log;

        EXPECT_EQ(run_with_exception_firewall(c.work), c.expected_result);

        const auto found = reports(log);
        if (!c.expected_context) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].level, LogLevel::Error);
        const std::string& text = found[0].text;
        EXPECT_THAT(text, HasSubstr("\nFamily: process dispatch\n"));
        EXPECT_THAT(text, HasSubstr("\nContract: exception firewall\n"));
        EXPECT_THAT(text, HasSubstr("\nFailed expression: uncaught exception\n"));
        EXPECT_THAT(text, HasSubstr("\nContext: " + *c.expected_context + "\n"));
        EXPECT_THAT(text, HasSubstr("\nDetection site: "));
        EXPECT_THAT(text, HasSubstr("crash_handler.cpp:"));
        EXPECT_THAT(text, HasSubstr("\nHost stack trace:\n  #0 "));
    }
}

TEST(ExceptionFirewall, FirstReportReachesTheCrashLog) {
    reset_failure_report_dedup_for_testing();
    std::string pattern = (std::filesystem::temp_directory_path() / "vnh-firewall-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    set_crash_log_path(folder / "crash.log");
    {
        testing::LogCapture log;
        EXPECT_EQ(run_with_exception_firewall([]() -> int { throw std::logic_error("late"); }), 70);
    }
    set_crash_log_path({});

    std::ifstream in(folder / "crash.log", std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_THAT(content.str(), HasSubstr("Contract: exception firewall\n"));
    EXPECT_THAT(content.str(), HasSubstr("Context: active_exception_type=std::logic_error, what=late\n"));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace
} // namespace vnh::core
