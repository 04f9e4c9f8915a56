#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/tensor/tensor_shape.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::contract_prefix;
using testing::thrown_text;

TEST(TensorShapeTest, DefaultAndEmptyListAreTheScalarShape) {
    const TensorShape by_default;
    const TensorShape from_list(std::vector<std::uint64_t>{});
    for (const TensorShape& shape : {by_default, from_list}) {
        EXPECT_EQ(shape.rank(), 0u);
        EXPECT_EQ(shape.elements(), 1u);
        EXPECT_EQ(shape.str(), "[]");
        EXPECT_TRUE(shape.strides().empty());
    }
    EXPECT_EQ(by_default, from_list);
    EXPECT_EQ(thrown_text([&] { (void)by_default[0]; }), "Shape index 0 out of range for rank 0");
}

struct ShapeCase {
    std::vector<std::uint64_t> dims;
    std::uint64_t elements;
    const char* text;
};

TEST(TensorShapeTest, ElementCountsAndTexts) {
    constexpr std::uint64_t k2to40 = std::uint64_t{1} << 40;
    const ShapeCase cases[] = {
        {{2, 0, 3}, 0, "[2, 0, 3]"},
        {{3, 4}, 12, "[3, 4]"},
        {{7}, 7, "[7]"},
        {{4294967295u, 4294967297u}, std::numeric_limits<std::uint64_t>::max(), "[4294967295, 4294967297]"},
        {{0, k2to40, k2to40}, 0, "[0, 1099511627776, 1099511627776]"},
        {{1, 1, 1, 1, 1, 1, 1, 2}, 2, "[1, 1, 1, 1, 1, 1, 1, 2]"},
    };
    for (const ShapeCase& c : cases) {
        const TensorShape shape(c.dims);
        EXPECT_EQ(shape.rank(), c.dims.size());
        EXPECT_EQ(shape.elements(), c.elements) << c.text;
        EXPECT_EQ(shape.str(), c.text);
    }
}

TEST(TensorShapeTest, IndexReturnsExtentsAndRejectsPastTheRank) {
    const TensorShape shape{3, 4};
    EXPECT_EQ(shape[0], 3u);
    EXPECT_EQ(shape[1], 4u);
    EXPECT_THROW((void)shape[2], std::out_of_range);
    EXPECT_EQ(thrown_text([&] { (void)shape[2]; }), "Shape index 2 out of range for rank 2");
}

TEST(TensorShapeTest, ProductsThatOverflowFail) {
    constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;
    constexpr std::uint64_t k2to40 = std::uint64_t{1} << 40;
    const std::vector<std::uint64_t> cases[] = {{k2to32, k2to32}, {k2to40, k2to40, 0}};
    for (const std::vector<std::uint64_t>& dims : cases) {
        EXPECT_THAT(thrown_text([&] { (void)TensorShape(dims); }),
                    ::testing::StartsWith(contract_prefix(
                        "d == 0 || total_elements_ <= std::numeric_limits<size_t>::max() / d",
                        "TensorShape element count overflow")));
    }
}

TEST(TensorShapeTest, MoreThanEightDimensionsFail) {
    const std::vector<std::uint64_t> nine(9, 1);
    const std::string expected = contract_prefix("dims.size() <= MAX_TENSOR_RANK", "Tensor rank exceeds MAX_TENSOR_RANK");
    EXPECT_THAT(thrown_text([&] { (void)TensorShape(nine); }), ::testing::StartsWith(expected));
    EXPECT_THAT(thrown_text([] { (void)TensorShape{1, 1, 1, 1, 1, 1, 1, 1, 1}; }), ::testing::StartsWith(expected));
    EXPECT_THAT(thrown_text([&] { (void)TensorShape(std::span<const std::uint64_t>(nine)); }),
                ::testing::StartsWith(expected));

    RankedDims forged;
    forged.rank = 9;
    EXPECT_THAT(thrown_text([&] { (void)TensorShape(forged); }),
                ::testing::StartsWith(
                    contract_prefix("dims_.rank <= MAX_TENSOR_RANK", "Tensor rank exceeds MAX_TENSOR_RANK")));
}

TEST(TensorShapeTest, EqualityIgnoresSlotsBeyondTheRank) {
    RankedDims dims;
    dims.assign(std::vector<std::uint64_t>{5, 6, 7});
    dims.assign(std::vector<std::uint64_t>{5, 6}); // slot 2 keeps the 7
    EXPECT_EQ(dims.values[2], 7u);
    const TensorShape stale_slots(dims);
    EXPECT_EQ(stale_slots, (TensorShape{5, 6}));
    EXPECT_EQ(stale_slots.elements(), 30u);
    EXPECT_NE(stale_slots, (TensorShape{5, 6, 7}));
    EXPECT_NE(stale_slots, (TensorShape{6, 5}));
}

TEST(TensorShapeTest, MovedFromShapeKeepsItsValue) {
    TensorShape source{2, 3};
    const TensorShape target = std::move(source);
    EXPECT_EQ(target, (TensorShape{2, 3}));
    EXPECT_EQ(source, (TensorShape{2, 3})); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.elements(), 6u);
}

TEST(TensorShapeTest, RowMajorStrides) {
    EXPECT_EQ((TensorShape{2, 3, 4}).strides(), (RankedDims{12, 4, 1}));
    EXPECT_EQ((TensorShape{5}).strides(), (RankedDims{1}));
    EXPECT_EQ((TensorShape{3, 0, 2}).strides(), (RankedDims{0, 2, 1}));
}

} // namespace
} // namespace vnh::core
