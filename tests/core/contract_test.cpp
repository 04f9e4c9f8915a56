#include "core/contract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vnh::core {
namespace {

int checked_half(int value) {
    VNH_CONTRACT(value % 2 == 0, "checked_half needs an even value");
    return value / 2;
}

TEST(Contract, HoldingConditionPassesThrough) {
    EXPECT_EQ(checked_half(8), 4);
}

TEST(Contract, BrokenConditionThrowsWithTheConditionMessageAndSite) {
    try {
        (void)checked_half(3);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(),
                    ::testing::MatchesRegex("VNH boundary contract failed: value % 2 == 0 \xE2\x80\x94 "
                                            "checked_half needs an even value \\(.*contract_test\\.cpp:[0-9]+\\)"));
    }
}

} // namespace
} // namespace vnh::core
