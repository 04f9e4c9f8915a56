#include "core/session_breadcrumbs.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/user_paths.hpp"
#include "core/utc_timestamp.hpp"
#include "tests/core/logger/logger_test_support.hpp"

namespace vnh::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// "YYYY-MM-DDTHH:MM:SSZ"
bool is_utc_timestamp(std::string_view text) {
    constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool ok = pattern[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class SessionBreadcrumbsTest : public ::testing::Test {
protected:
    fs::path logs() const { return home_.path() / "logs"; }
    fs::path breadcrumb() const { return logs() / "last_session.json"; }
    fs::path preserved() const { return logs() / "previous_session.log"; }

    void write_previous(bool clean_exit, const fs::path& log) const {
        write_file(breadcrumb(), nlohmann::json{{"pid", 77},
                                                {"started_at", "2025-01-02T03:04:05Z"},
                                                {"log_path", log.string()},
                                                {"clean_exit", clean_exit}}
                                     .dump());
    }

    TempDir home_;
    ScopedEnv custom_{"Q9_CUSTOM_ROOT_DIR", ""};
    ScopedEnv vnh_home_{"VNH_HOME", home_.path().string()};
};

TEST(UtcTimestamp, IsWholeSecondsInUtc) {
    using namespace std::chrono;
    const auto time = sys_days(year(2025) / January / day(2)) + hours(3) + minutes(4) + seconds(5) + milliseconds(999);
    EXPECT_EQ(utc_timestamp_iso8601(time), "2025-01-02T03:04:05Z");
    EXPECT_TRUE(is_utc_timestamp(utc_timestamp_iso8601()));
}

TEST_F(SessionBreadcrumbsTest, TheFirstStartRecordsThisSession) {
    record_session_start();
    EXPECT_FALSE(previous_session().has_value());
    const std::string text = read_file(breadcrumb());
    const std::string expected_prefix = "{\n  \"clean_exit\": false,\n  \"log_path\": \"" +
                                        (logs() / "varnholt.log").string() + "\",\n  \"pid\": " +
                                        std::to_string(::getpid()) + ",\n  \"started_at\": \"";
    EXPECT_EQ(text.substr(0, expected_prefix.size()), expected_prefix) << text;
    const std::string rest = text.substr(std::min(expected_prefix.size(), text.size()));
    EXPECT_TRUE(is_utc_timestamp(rest.substr(0, 20))) << text;
    EXPECT_EQ(rest.substr(20), "\"\n}\n") << text;

    mark_clean_exit();
    EXPECT_TRUE(nlohmann::json::parse(read_file(breadcrumb()))["clean_exit"].get<bool>());
}

TEST_F(SessionBreadcrumbsTest, ACleanPreviousSessionKeepsNoLog) {
    write_file(logs() / "old.log", "old lines\n");
    write_previous(true, logs() / "old.log");
    record_session_start();
    const auto previous = previous_session();
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->pid, 77u);
    EXPECT_EQ(previous->started_at, "2025-01-02T03:04:05Z");
    EXPECT_TRUE(previous->clean_exit);
    EXPECT_TRUE(previous->log_path.empty());
    EXPECT_FALSE(fs::exists(preserved()));
}

TEST_F(SessionBreadcrumbsTest, AnUncleanSessionKeepsTheLastMebibyteFromALineStart) {
    std::string log;
    for (int i = 0; log.size() < 3u * 1024 * 1024; ++i) {
        log += "line " + std::to_string(i) + " of the crashed session\n";
    }
    write_file(logs() / "crashed.log", log);
    write_previous(false, logs() / "crashed.log");
    record_session_start();

    const auto previous = previous_session();
    ASSERT_TRUE(previous.has_value());
    EXPECT_FALSE(previous->clean_exit);
    EXPECT_EQ(previous->log_path, preserved().string());
    const std::string kept = read_file(preserved());
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 1024u * 1024u);
    const std::string window = log.substr(log.size() - 1024 * 1024);
    EXPECT_EQ(kept, window.substr(window.find('\n') + 1));
    EXPECT_EQ(kept.rfind("line ", 0), 0u);
}

TEST_F(SessionBreadcrumbsTest, AShortUncleanLogIsKeptWhole) {
    write_file(logs() / "short.log", "no line feed at all");
    write_previous(false, logs() / "short.log");
    record_session_start();
    EXPECT_EQ(read_file(preserved()), "no line feed at all");
}

TEST_F(SessionBreadcrumbsTest, AMissingOrEmptyLogLeavesNoPath) {
    for (const bool create_empty : {false, true}) {
        fs::remove_all(logs());
        if (create_empty) {
            write_file(logs() / "empty.log", "");
        }
        write_previous(false, logs() / "empty.log");
        record_session_start();
        const auto previous = previous_session();
        ASSERT_TRUE(previous.has_value());
        EXPECT_TRUE(previous->log_path.empty());
        EXPECT_FALSE(fs::exists(preserved()));
    }
}

TEST_F(SessionBreadcrumbsTest, MalformedBreadcrumbsCountAsNoPreviousSession) {
    const char* texts[] = {
        R"({"pid": 1, "started_at": "x", "log_path": "", "clean_exit": "false"})",
        R"({"pid": 1, "log_path": "", "clean_exit": true})",
        R"({"pid": "1", "started_at": "x", "log_path": "", "clean_exit": true})",
        R"([1, 2, 3])",
        "not json",
    };
    for (const char* text : texts) {
        write_file(breadcrumb(), text);
        record_session_start();
        EXPECT_FALSE(previous_session().has_value()) << text;
    }
}

TEST_F(SessionBreadcrumbsTest, MembersMayComeInAnyOrderWithExtrasAndAFloatingPid) {
    write_file(breadcrumb(),
               R"({"extra": [1], "clean_exit": true, "started_at": "s", "log_path": "", "pid": 4321.0})");
    record_session_start();
    const auto previous = previous_session();
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->pid, 4321u);
}

TEST_F(SessionBreadcrumbsTest, AStartAfterAStartTreatsTheFirstAsUnclean) {
    record_session_start();
    write_file(logs() / "varnholt.log", "first session output\n");
    record_session_start();
    const auto previous = previous_session();
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(previous->pid, static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(previous->log_path, preserved().string());
    EXPECT_EQ(read_file(preserved()), "first session output\n");
}

TEST_F(SessionBreadcrumbsTest, ACleanExitBeforeAnyStartWritesNothing) {
    // A fresh process, so that no earlier test has recorded a session.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            write_file(breadcrumb(), "untouched");
            mark_clean_exit();
            std::exit(read_file(breadcrumb()) == "untouched" && !previous_session() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(SessionBreadcrumbsTest, WithoutUserFoldersTheHomeFolderIsUsed) {
    const ScopedEnv profile("USERPROFILE", home_.path().string());
    const Result<UserPaths> unresolved = make_error(ErrorInit{.code = ErrorCode::Unavailable});
    EXPECT_EQ(detail::session_log_folder(unresolved), home_.path() / ".varnholt" / "logs");
    EXPECT_EQ(detail::session_log_folder(UserPaths::resolve()), logs());
}

} // namespace
} // namespace vnh::core
