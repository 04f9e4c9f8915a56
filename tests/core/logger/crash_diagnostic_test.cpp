#include "core/logger/crash_diagnostic.hpp"
#include "core/logger/logger_test_support.hpp"

#include <gtest/gtest.h>

namespace vnh::core {
namespace {

using testing::read_file;
using testing::TempDir;

class CrashDiagnostic : public ::testing::Test {
protected:
    void TearDown() override { set_crash_log_path({}); }
    TempDir temp_;
};

TEST_F(CrashDiagnostic, WritesNothingWithoutAPath) {
    set_crash_log_path({});
    EXPECT_FALSE(open_crash_log().valid());
    write_crash_diagnostic("ignored");
}

TEST_F(CrashDiagnostic, AppendsEachTextWithALineFeed) {
    const auto path = temp_.path() / "crash.log";
    set_crash_log_path(path);
    EXPECT_EQ(crash_log_path(), path);
    write_crash_diagnostic("first report\nwith two lines");
    write_crash_diagnostic("second");
    EXPECT_EQ(read_file(path), "first report\nwith two lines\nsecond\n");
}

TEST_F(CrashDiagnostic, UnwritableFileIsSilentlySkipped) {
    set_crash_log_path(temp_.path() / "missing" / "crash.log");
    write_crash_diagnostic("lost");
    EXPECT_FALSE(std::filesystem::exists(temp_.path() / "missing"));

    set_crash_log_path(temp_.path()); // a folder cannot be opened for writing
    write_crash_diagnostic("lost");
    EXPECT_TRUE(std::filesystem::is_directory(temp_.path()));
}

TEST_F(CrashDiagnostic, OpenedFileAppends) {
    const auto path = temp_.path() / "crash.log";
    set_crash_log_path(path);
    {
        CrashLogFile file = open_crash_log();
        ASSERT_TRUE(file.valid());
        EXPECT_TRUE(file.write_all("a"));
        CrashLogFile moved = std::move(file);
        EXPECT_FALSE(file.valid());
        EXPECT_TRUE(moved.write_all("b"));
    }
    {
        CrashLogFile file = open_crash_log();
        EXPECT_TRUE(file.write_all("c"));
    }
    EXPECT_EQ(read_file(path), "abc");
}

} // namespace
} // namespace vnh::core
