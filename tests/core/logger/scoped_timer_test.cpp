#include "core/logger/scoped_timer.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/log_capture.hpp"

namespace vnh::core {
namespace {

TEST(ScopedTimerTest, LogsNameAndElapsedMillisecondsAtItsLevelWhenTheScopeEnds) {
    testing::LogCapture capture;
    {
        ScopedTimer timer("random_choose", LogLevel::Debug, VNH_SOURCE_SITE());
        EXPECT_TRUE(capture.starting_with("random_choose").empty());
    }
    const auto lines = capture.starting_with("random_choose took ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Debug);
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(R"(random_choose took [0-9]+\.[0-9]{2}ms)")))
        << lines[0].text;
}

} // namespace
} // namespace vnh::core
