// The installation runs once per process, so every case runs in a child process.

#include "core/crash_handler.hpp"

#include "tests/core/logger/logger_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vnh::core {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::read_file;
using testing::ScopedEnv;
using testing::split_lines;
using testing::TempDir;

bool handlers_installed() {
    struct sigaction current {};
    if (::sigaction(SIGSEGV, nullptr, &current) != 0) {
        return false;
    }
    return std::get_terminate() == &crash_terminate_handler && (current.sa_flags & SA_SIGINFO) != 0 &&
           current.sa_sigaction == &crash_exception_filter;
}

// Child exit codes: 0 when the handlers are in place, 1 when they are not.
[[noreturn]] void exit_with_installed_state() { std::_Exit(handlers_installed() ? 0 : 1); }

void no_core_dump() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

std::vector<std::filesystem::path> crash_logs_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::is_directory(folder)) {
        return found;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found.push_back(entry.path());
    }
    return found;
}

class CrashHandlerInstallDeathTest : public ::testing::Test {
protected:
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path log_folder() const { return home_.path() / "logs"; }
    // The single crash log the child wrote.
    std::string only_crash_log() const {
        const auto logs = crash_logs_in(log_folder());
        EXPECT_EQ(logs.size(), 1u);
        if (logs.size() != 1) {
            return {};
        }
        EXPECT_THAT(logs[0].filename().string(),
                    MatchesRegex("varnholt-studio-crash-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-[0-9]+\\.log"));
        return read_file(logs[0]);
    }

    TempDir home_;
    ScopedEnv custom_root_{"Q9_CUSTOM_ROOT_DIR", ""};
    ScopedEnv disabled_{"VNH_NO_CRASH_HANDLER", ""};
    ScopedEnv vnh_home_{"VNH_HOME", home_.path().string()};
};

TEST_F(CrashHandlerInstallDeathTest, InstallsOnceAndNamesTheCrashLog) {
    const std::string expected = "^Crash diagnostics: " + log_folder().string() +
                                 "/varnholt-studio-crash-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-[0-9]+\\.log\n$";
    EXPECT_EXIT(
        {
            install_crash_handlers();
            install_crash_handlers(); // silent
            exit_with_installed_state();
        },
        ::testing::ExitedWithCode(0), expected);
    // The file is made by its first writer, not by the installation.
    EXPECT_TRUE(std::filesystem::is_directory(log_folder()));
    EXPECT_TRUE(crash_logs_in(log_folder()).empty());
}

TEST_F(CrashHandlerInstallDeathTest, CustomRootInstallsNothingAndSaysNothing) {
    const ScopedEnv custom("Q9_CUSTOM_ROOT_DIR", (home() / "q9").string());
    const ScopedEnv off("VNH_NO_CRASH_HANDLER", "1");
    EXPECT_EXIT(
        {
            install_crash_handlers();
            exit_with_installed_state();
        },
        ::testing::ExitedWithCode(1), "^$");
}

TEST_F(CrashHandlerInstallDeathTest, SwitchedOffInstallsNothing) {
    const ScopedEnv off("VNH_NO_CRASH_HANDLER", "Yes");
    EXPECT_EXIT(
        {
            install_crash_handlers();
            exit_with_installed_state();
        },
        ::testing::ExitedWithCode(1), "^Crash handlers disabled by VNH_NO_CRASH_HANDLER=1\n$");
}

TEST_F(CrashHandlerInstallDeathTest, WithoutALogFolderHandlersStillGoIn) {
    std::ofstream(log_folder()) << "in the way";
    EXPECT_EXIT(
        {
            install_crash_handlers();
            exit_with_installed_state();
        },
        ::testing::ExitedWithCode(0), "^Could not create crash log directory: [^\n]+\nCrash diagnostics: \n$");
}

TEST_F(CrashHandlerInstallDeathTest, AFaultAppendsARecordAndEndsTheProcess) {
    EXPECT_EXIT(
        {
            no_core_dump();
            install_crash_handlers();
            int* volatile target = nullptr;
            *target = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "Crash diagnostics: ");

    const std::vector<std::string> lines = split_lines(only_crash_log());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Varnholt Studio unhandled exception 0x0000000b\r");
    EXPECT_EQ(lines[1].rfind("  #0 0x", 0), 0u) << lines[1];
    EXPECT_LE(lines.size(), 65u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], MatchesRegex("  #" + std::to_string(i - 1) + " 0x[0-9a-f]+\r"));
    }
}

TEST_F(CrashHandlerInstallDeathTest, SentFaultSignalsAreRecordedAndPassedOn) {
    for (const int signal_number : {SIGFPE, SIGBUS, SIGILL}) {
        SCOPED_TRACE(signal_number);
        std::error_code ignored;
        std::filesystem::remove_all(log_folder(), ignored);
        EXPECT_EXIT(
            {
                no_core_dump();
                install_crash_handlers();
                std::raise(signal_number);
                std::_Exit(3);
            },
            ::testing::KilledBySignal(signal_number), "");
        char header[64];
        std::snprintf(header, sizeof header, "Varnholt Studio unhandled exception 0x%08x\r\n", signal_number);
        EXPECT_THAT(only_crash_log(), StartsWith(header));
    }
}

TEST_F(CrashHandlerInstallDeathTest, TerminateReportsTheExceptionAndAborts) {
    EXPECT_EXIT(
        {
            no_core_dump();
            install_crash_handlers();
            try {
                throw std::runtime_error("boom");
            } catch (...) {
                std::terminate();
            }
        },
        ::testing::KilledBySignal(SIGABRT), "");

    const std::string log = only_crash_log();
    EXPECT_THAT(log, StartsWith("========== VNH FAILURE REPORT ==========\n"));
    EXPECT_THAT(log, HasSubstr("\nFamily: process termination\n"));
    EXPECT_THAT(log, HasSubstr("\nContract: std::terminate\n"));
    EXPECT_THAT(log, HasSubstr("\nFailed expression: uncaught exception\n"));
    EXPECT_THAT(log, HasSubstr("\nContext: active_exception_type=std::runtime_error, what=boom\n"));
    // The abort that follows is not a fault record.
    EXPECT_THAT(log, Not(HasSubstr("unhandled exception 0x")));
}

TEST_F(CrashHandlerInstallDeathTest, TerminateWithoutAnExceptionSaysSo) {
    EXPECT_EXIT(
        {
            no_core_dump();
            install_crash_handlers();
            std::terminate();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_THAT(only_crash_log(),
                HasSubstr("\nContext: active_exception_type=<no active exception>, what=<unavailable>\n"));
}

} // namespace
} // namespace vnh::core
