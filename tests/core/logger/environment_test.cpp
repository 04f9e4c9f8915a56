#include "core/logger/environment.hpp"
#include "core/logger/logger.hpp"
#include "core/logger/logger_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vnh::core {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kProbe = "VNH_LOGGER_TEST_PROBE";

TEST(Environment, UnsetAndEmptyVariablesGiveNoValue) {
    ScopedEnv unset(kProbe, "");
    EXPECT_FALSE(environment::value(kProbe).has_value());

    ASSERT_EQ(::setenv(kProbe, "", 1), 0); // set, but empty
    EXPECT_FALSE(environment::value(kProbe).has_value());
    EXPECT_FALSE(environment::native_value(kProbe).has_value());
}

TEST(Environment, LongValueIsReadWhole) {
    const std::string long_value(300, 'x');
    ScopedEnv probe(kProbe, long_value);
    EXPECT_EQ(environment::value(kProbe), long_value);
}

TEST(Environment, EmptyOrInvalidNamesAreRejected) {
    EXPECT_FALSE(environment::value("").has_value());
    EXPECT_FALSE(environment::value(nullptr).has_value());
    EXPECT_FALSE(environment::set_value("", "value"));
    EXPECT_FALSE(environment::set_value("A=B", "value"));
    EXPECT_FALSE(environment::value("A=B").has_value());
}

TEST(Environment, EmptyValueRemovesTheVariable) {
    ScopedEnv probe(kProbe, "present");
    ASSERT_EQ(environment::value(kProbe), "present");
    EXPECT_TRUE(environment::set_value(kProbe, ""));
    EXPECT_FALSE(environment::value(kProbe).has_value());
    EXPECT_EQ(std::getenv(kProbe), nullptr);
}

TEST(Environment, TextsStopAtTheirFirstNul) {
    ScopedEnv probe(kProbe, "");
    using namespace std::string_view_literals;
    EXPECT_TRUE(environment::set_value("VNH_LOGGER_TEST_PROBE\0ignored"sv, "kept\0dropped"sv));
    EXPECT_EQ(environment::value(kProbe), "kept");
}

TEST(Environment, InvalidUtf8BecomesReplacementCharacters) {
    ScopedEnv probe(kProbe, "");
    ASSERT_EQ(::setenv(kProbe, "a\xFF" "b\xE2\x82", 1), 0);
    EXPECT_EQ(environment::value(kProbe), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(environment::native_value(kProbe), "a\xFF" "b\xE2\x82");
    EXPECT_EQ(environment::repair_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(environment::repair_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate is no character
}

TEST(Environment, ConcurrentReadsAndWritesAreSafe) {
    ScopedEnv probe(kProbe, "start");
    std::atomic<bool> bad_value{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad_value] {
            const std::string mine = "value-" + std::to_string(t) + std::string(64, 'v');
            const std::string name = "VNH_LOGGER_TEST_CHURN_" + std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                environment::set_value(name, i % 2 == 0 ? mine : std::string());
                const auto seen = environment::value(kProbe);
                if (!seen || seen->rfind("start", 0) != 0) {
                    bad_value = true;
                }
            }
            environment::set_value(name, "");
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(bad_value.load());
}

struct HomeCase {
    const char* name;
    const char* userprofile;
    const char* homedrive;
    const char* homepath;
    const char* home;
    const char* expected;
};

class HomeDirectory : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HomeDirectory, FirstMatchWins) {
    const HomeCase& c = GetParam();
    ScopedEnv userprofile("USERPROFILE", c.userprofile);
    ScopedEnv homedrive("HOMEDRIVE", c.homedrive);
    ScopedEnv homepath("HOMEPATH", c.homepath);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(varnholt_home_directory().string(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HomeDirectory,
    ::testing::Values(HomeCase{"UserProfile", "/profile", "C:", "\\Users\\user", "/home/h", "/profile"},
                      HomeCase{"DriveAndPath", "", "C:", "\\Users\\user", "/home/h", "C:\\Users\\user"},
                      HomeCase{"DriveAloneFallsToHome", "", "C:", "", "/home/h", "/home/h"},
                      HomeCase{"HomeOnly", "", "", "", "/home/h", "/home/h"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HomeDirectoryFallback, TemporaryFolderWhenNoVariableHelps) {
    TempDir temp;
    ScopedEnv userprofile("USERPROFILE", "");
    ScopedEnv homedrive("HOMEDRIVE", "");
    ScopedEnv homepath("HOMEPATH", "");
    ScopedEnv home("HOME", "");
    {
        ScopedEnv tmpdir("TMPDIR", temp.path().string());
        EXPECT_EQ(varnholt_home_directory(), temp.path());
    }
    ScopedEnv tmpdir("TMPDIR", (temp.path() / "missing").string());
    try {
        (void)varnholt_home_directory();
        FAIL() << "expected a filesystem error";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("temp_directory_path"), std::string::npos) << error.what();
    }
}

struct DefaultPathCase {
    const char* name;
    const char* q9_dir;
    const char* vnh_dir;
    const char* user_root;
    const char* expected;
};

class DefaultLogPath : public ::testing::TestWithParam<DefaultPathCase> {};

TEST_P(DefaultLogPath, FirstMatchWins) {
    const DefaultPathCase& c = GetParam();
    ScopedEnv q9("Q9_RESOLVED_LOG_DIR", c.q9_dir);
    ScopedEnv vnh("VNH_RESOLVED_LOG_DIR", c.vnh_dir);
    ScopedEnv userprofile("USERPROFILE", "");
    ScopedEnv homedrive("HOMEDRIVE", "");
    ScopedEnv homepath("HOMEPATH", "");
    ScopedEnv home("HOME", "/home/h");
    EXPECT_EQ(Logger::default_log_file_path(c.user_root), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DefaultLogPath,
    ::testing::Values(DefaultPathCase{"Q9First", "/q9", "/vnh", "/root", "/q9/varnholt.log"},
                      DefaultPathCase{"VnhWhenQ9Empty", "", "/vnh", "/root", "/vnh/varnholt.log"},
                      DefaultPathCase{"VnhWithoutRoot", "", "/vnh", "", "/vnh/varnholt.log"},
                      DefaultPathCase{"UserRoot", "", "", "/root", "/root/logs/varnholt.log"},
                      DefaultPathCase{"HomeFolder", "", "", "", "/home/h/.varnholt/logs/varnholt.log"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultLogPathEffects, CreatesNothing) {
    TempDir temp;
    ScopedEnv q9("Q9_RESOLVED_LOG_DIR", "");
    ScopedEnv vnh("VNH_RESOLVED_LOG_DIR", "");
    const std::string path = Logger::default_log_file_path(temp.path().string());
    EXPECT_EQ(path, (temp.path() / "logs" / "varnholt.log").string());
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "logs"));
}

} // namespace
} // namespace vnh::core
