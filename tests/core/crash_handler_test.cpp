#include "core/crash_handler.hpp"

#include "tests/core/logger/logger_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vnh::core {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testing::read_file;
using testing::ScopedEnv;
using testing::split_lines;
using testing::TempDir;

std::chrono::system_clock::time_point utc_time(int year, unsigned month, unsigned day, int hour, int minute,
                                               int second, int millisecond = 0) {
    using namespace std::chrono;
    return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) + hours(hour) +
           minutes(minute) + seconds(second) + milliseconds(millisecond);
}

TEST(CrashLogFileName, IsTheUtcSecondAndTheProcessId) {
    struct Case {
        std::chrono::system_clock::time_point now;
        long pid;
        const char* expected;
    };
    const Case cases[] = {
        {utc_time(2025, 1, 2, 3, 4, 5), 4242, "varnholt-studio-crash-2025-01-02-030405-4242.log"},
        {utc_time(1999, 12, 31, 23, 59, 59, 999), 1, "varnholt-studio-crash-1999-12-31-235959-1.log"},
        {utc_time(2024, 2, 29, 12, 0, 0), 4194304, "varnholt-studio-crash-2024-02-29-120000-4194304.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crash_log_file_name(c.now, c.pid), c.expected);
    }
}

TEST(CrashLogFileName, IgnoresTheLocalTimeZone) {
    {
        const ScopedEnv zone("TZ", "Pacific/Kiritimati");
        ::tzset();
        EXPECT_EQ(crash_log_file_name(utc_time(2025, 1, 2, 3, 4, 5), 7),
                  "varnholt-studio-crash-2025-01-02-030405-7.log");
    }
    ::tzset();
}

TEST(DescribeCurrentException, WithoutAnExceptionSaysSo) {
    EXPECT_EQ(describe_current_exception(), "active_exception_type=<no active exception>, what=<unavailable>");
}

// The environment the installation reads, reset for each case.
class CrashHandlerPlanTest : public ::testing::Test {
protected:
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path expected_log_path(const std::filesystem::path& folder) const {
        return folder / crash_log_file_name(kNow, kPid);
    }

    static constexpr long kPid = 4242;
    const std::chrono::system_clock::time_point kNow = utc_time(2025, 1, 2, 3, 4, 5);

    TempDir home_;
    ScopedEnv custom_root_{"Q9_CUSTOM_ROOT_DIR", ""};
    ScopedEnv disabled_{"VNH_NO_CRASH_HANDLER", ""};
    ScopedEnv vnh_home_{"VNH_HOME", home_.path().string()};
    ScopedEnv user_dir_{"VNH_USER_DIR", ""};
    ScopedEnv user_dir_name_{"VNH_USER_DIR_NAME", ""};
};

TEST_F(CrashHandlerPlanTest, CustomRootSkipsEverythingSilently) {
    const ScopedEnv custom("Q9_CUSTOM_ROOT_DIR", (home() / "q9").string());
    const ScopedEnv off("VNH_NO_CRASH_HANDLER", "1");
    const CrashHandlerPlan plan = plan_crash_handler_installation(kNow, kPid);
    EXPECT_FALSE(plan.install);
    EXPECT_EQ(plan.notice, "");
    EXPECT_TRUE(plan.crash_log_path.empty());
    EXPECT_FALSE(std::filesystem::exists(home() / "logs"));
}

TEST_F(CrashHandlerPlanTest, AnEmptyCustomRootCountsAsUnset) {
    ::setenv("Q9_CUSTOM_ROOT_DIR", "", 1);
    const CrashHandlerPlan plan = plan_crash_handler_installation(kNow, kPid);
    ::unsetenv("Q9_CUSTOM_ROOT_DIR");
    EXPECT_TRUE(plan.install);
    EXPECT_EQ(plan.crash_log_path, expected_log_path(home() / "logs"));
}

TEST_F(CrashHandlerPlanTest, TrueSwitchDisablesWithTheSameLineForEveryWord) {
    struct Case {
        const char* value;
        bool disabled;
    };
    const Case cases[] = {{"1", true},  {"true", true}, {"TRUE", true},   {"yEs", true},     {"On", true},
                          {"0", false}, {"off", false}, {"2", false},     {"enabled", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ScopedEnv off("VNH_NO_CRASH_HANDLER", c.value);
        const CrashHandlerPlan plan = plan_crash_handler_installation(kNow, kPid);
        EXPECT_EQ(plan.install, !c.disabled);
        EXPECT_EQ(plan.notice, c.disabled ? "Crash handlers disabled by VNH_NO_CRASH_HANDLER=1\n" : "");
        EXPECT_EQ(plan.crash_log_path.empty(), c.disabled);
    }
}

TEST_F(CrashHandlerPlanTest, CreatesTheLogFolderButNotTheFile) {
    for (int round = 0; round < 2; ++round) { // the second round finds the folder in place
        const CrashHandlerPlan plan = plan_crash_handler_installation(kNow, kPid);
        EXPECT_TRUE(plan.install);
        EXPECT_EQ(plan.notice, "");
        EXPECT_EQ(plan.crash_log_path, home() / "logs" / "varnholt-studio-crash-2025-01-02-030405-4242.log");
        EXPECT_TRUE(std::filesystem::is_directory(home() / "logs"));
        EXPECT_FALSE(std::filesystem::exists(plan.crash_log_path));
    }
}

TEST_F(CrashHandlerPlanTest, CreatesMissingParents) {
    const ScopedEnv deep("VNH_HOME", (home() / "a" / "b").string());
    const CrashHandlerPlan plan = plan_crash_handler_installation(kNow, kPid);
    EXPECT_EQ(plan.crash_log_path, expected_log_path(home() / "a" / "b" / "logs"));
    EXPECT_TRUE(std::filesystem::is_directory(home() / "a" / "b" / "logs"));
}

TEST_F(CrashHandlerPlanTest, AFileInPlaceOfTheLogFolderLeavesNoCrashLog) {
    std::ofstream(home() / "logs") << "not a folder";
    const CrashHandlerPlan plan = plan_crash_handler_installation(kNow, kPid);
    EXPECT_TRUE(plan.install);
    EXPECT_THAT(plan.notice, MatchesRegex("Could not create crash log directory: [^\n]+\n"));
    EXPECT_TRUE(plan.crash_log_path.empty());
}

TEST_F(CrashHandlerPlanTest, UserFolderRulesPickTheRoot) {
    const TempDir other;
    {
        const ScopedEnv no_home("VNH_HOME", "");
        const ScopedEnv user_dir("VNH_USER_DIR", other.path().string());
        EXPECT_EQ(plan_crash_handler_installation(kNow, kPid).crash_log_path,
                  expected_log_path(other.path() / "logs"));
    }
    {
        // An absolute folder name replaces the executable's folder.
        const ScopedEnv no_home("VNH_HOME", "");
        const ScopedEnv name("VNH_USER_DIR_NAME", (other.path() / "named").string());
        EXPECT_EQ(plan_crash_handler_installation(kNow, kPid).crash_log_path,
                  expected_log_path(other.path() / "named" / "logs"));
    }
}

class CrashRecordTest : public ::testing::Test {
protected:
    ~CrashRecordTest() override { (void)set_crash_record_path_for_testing({}); }
    TempDir folder_;
};

TEST_F(CrashRecordTest, WithoutACrashLogNothingIsWritten) {
    ASSERT_TRUE(set_crash_record_path_for_testing({}));
    EXPECT_FALSE(write_crash_record(11));
    EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST_F(CrashRecordTest, AppendsTheCodeAndTheStack) {
    const std::filesystem::path log = folder_.path() / "crash.log";
    ASSERT_TRUE(set_crash_record_path_for_testing(log));
    ASSERT_TRUE(write_crash_record(0xC0000005));
    ASSERT_TRUE(write_crash_record(11));

    const std::string content = read_file(log);
    const std::vector<std::string> lines = split_lines(content);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Varnholt Studio unhandled exception 0xc0000005\r");
    std::size_t at = 1;
    for (; at < lines.size() && lines[at].rfind("  #", 0) == 0; ++at) {
        EXPECT_THAT(lines[at], MatchesRegex("  #" + std::to_string(at - 1) + " 0x[0-9a-f]+\r"));
    }
    EXPECT_GE(at, 2u);
    EXPECT_LE(at - 1, 64u);
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at], "Varnholt Studio unhandled exception 0x0000000b\r");
}

TEST_F(CrashRecordTest, APathTooLongForTheBufferTurnsRecordsOff) {
    const std::filesystem::path log = folder_.path() / std::string(5000, 'x');
    EXPECT_FALSE(set_crash_record_path_for_testing(log));
    EXPECT_FALSE(write_crash_record(11));
}

} // namespace
} // namespace vnh::core
