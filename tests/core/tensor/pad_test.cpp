#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/tensor/kernels/pad.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core::tensor_ops {
namespace {

using core::testing::contract_prefix;
using core::testing::thrown_text;
using ::testing::StartsWith;
using U64 = std::vector<std::uint64_t>;

TEST(PadTest, CopiesIntoTheShiftedInterior) {
    const std::vector<float> src{1, 2, 3, 4, 5, 6};
    std::vector<float> dst(20, 9.0f);
    const U64 shape{2, 3}, strides{3, 1}, dst_shape{4, 5}, before{1, 2};
    launch_pad(src.data(), dst.data(), shape.data(), strides.data(), dst_shape.data(), before.data(), 2, 6, nullptr);
    EXPECT_EQ(dst, (std::vector<float>{9, 9, 9, 9, 9, //
                                       9, 9, 1, 2, 3, //
                                       9, 9, 4, 5, 6, //
                                       9, 9, 9, 9, 9}));
}

TEST(PadTest, TransposedSourceIsCopiedInLogicalOrder) {
    const std::vector<float> src{1, 2, 3, 4, 5, 6}; // 2x3 buffer, read as its 3x2 transpose
    std::vector<float> dst(6, 0.0f);
    const U64 shape{3, 2}, strides{1, 3}, before{0, 0};
    launch_pad(src.data(), dst.data(), shape.data(), strides.data(), shape.data(), before.data(), 2, 6, nullptr);
    EXPECT_EQ(dst, (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(PadTest, RankZeroCopiesTheSingleElement) {
    const float src = 5.0f;
    float dst = 0.0f;
    launch_pad(&src, &dst, nullptr, nullptr, nullptr, nullptr, 0, 1, nullptr);
    EXPECT_EQ(dst, 5.0f);
}

TEST(PadTest, RankAboveEightFailsOnlyWithElements) {
    const U64 nine(9, 1);
    EXPECT_EQ(thrown_text([&] {
                  launch_pad(nullptr, nullptr, nine.data(), nine.data(), nine.data(), nine.data(), 9, 0, nullptr);
              }),
              "");
    float a = 0, b = 0;
    EXPECT_THAT(
        thrown_text([&] { launch_pad(&a, &b, nine.data(), nine.data(), nine.data(), nine.data(), 9, 1, nullptr); }),
        StartsWith(contract_prefix("rank <= MAX_TENSOR_RANK", "Pad rank exceeds MAX_TENSOR_RANK")));
    EXPECT_EQ(b, 0.0f);
}

} // namespace
} // namespace vnh::core::tensor_ops
