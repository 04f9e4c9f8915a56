#include "core/tensor/internal/tensor_impl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/tensor/tensor_accessor.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace testing;

using Bytes = std::vector<std::uint8_t>;

TEST(ScalarOperandTest, IntegerRulesApplyToInt32Only) {
    const Tensor i = ints({1, 2}, {2});
    const Tensor f = floats({1, 2}, {2});
    const std::initializer_list<DataType> numeric{DataType::Float32, DataType::Int32};
    EXPECT_THAT(thrown_text([&] { (void)i.validated_scalar_operand(0, "mod", numeric); }),
                StartsWith(contract_prefix("value != 0", "integer modulo divisor must not be zero")));
    EXPECT_EQ(f.validated_scalar_operand(0, "mod", numeric), 0);
    EXPECT_THAT(thrown_text([&] { (void)i.validated_scalar_operand(-1, "pow", numeric); }),
                StartsWith(contract_prefix("value >= 0", "integer power does not accept a negative integer exponent")));
    EXPECT_EQ(i.validated_scalar_operand(0, "pow", numeric), 0);
    EXPECT_EQ(f.validated_scalar_operand(-1, "pow", numeric), -1);
    EXPECT_EQ(i.validated_scalar_operand(0, "ne", numeric), 0); // only mod and pow have rules
}

TEST(ScalarOperandTest, InvalidTensorFailsBeforeTheTypeCheck) {
    EXPECT_EQ(thrown_text([] { (void)Tensor().validated_scalar_operand(0, "ne", {DataType::Int64}); }),
              "Unary operation on invalid tensor");
    EXPECT_EQ(thrown_text([] { (void)Tensor().ne(0); }), "Unary operation on invalid tensor");
}

TEST(ScalarOperandTest, DisallowedTypeFailsTheTypeContract) {
    const Tensor wide = int64s({1}, {1});
    EXPECT_THAT(thrown_text([&] { (void)wide.validated_scalar_operand(1, "ne", {DataType::Int32}); }),
                ::testing::HasSubstr("dtype"));
    EXPECT_THAT(thrown_text([&] { (void)wide.ne(1); }), ::testing::HasSubstr("dtype"));
}

TEST(IntegerNotEqualTest, ComparesInTheElementsOwnIntegerType) {
    for (const Device device : kDevices) {
        EXPECT_EQ(values_of<std::uint8_t>(ints({0, 5, 0}, {3}, device).ne(0)), (Bytes{0, 1, 0}));
        // Beyond 2^24 a float comparison would call these equal.
        EXPECT_EQ(values_of<std::uint8_t>(ints({16777217, 16777216}, {2}, device).ne(16777216)), (Bytes{1, 0}));
        const Tensor flags = tensor_of<std::uint8_t>({0, 1, 1}, {3}, device, DataType::Bool);
        EXPECT_EQ(values_of<std::uint8_t>(flags.ne(0)), (Bytes{0, 1, 1}));
        EXPECT_EQ(values_of<std::uint8_t>(flags.ne(1)), (Bytes{1, 0, 0}));
        const Tensor small = tensor_of<std::uint8_t>({0, 200, 7}, {3}, device, DataType::UInt8);
        EXPECT_EQ(values_of<std::uint8_t>(small.ne(200)), (Bytes{1, 0, 1}));
        EXPECT_EQ(values_of<std::uint8_t>(floats({0.5f, 2.0f}, {2}, device).ne(2)), (Bytes{1, 0}));
    }
}

TEST(IntegerNotEqualTest, ResultIsBoolOfTheSameShapeAndDevice) {
    const Tensor r = ints({1, 2, 3, 4}, {2, 2}, Device::CUDA).ne(3);
    EXPECT_EQ(r.dtype(), DataType::Bool);
    EXPECT_EQ(r.shape(), (TensorShape{2, 2}));
    EXPECT_EQ(r.device(), Device::CUDA);
}

TEST(IntegerNotEqualTest, NoElementsGivesAnEmptyBoolTensor) {
    const Tensor none = Tensor::empty(TensorShape{0, 3}, Device::CPU, DataType::Int32);
    const Tensor r = none.ne(0);
    EXPECT_EQ(r.dtype(), DataType::Bool);
    EXPECT_EQ(r.shape(), (TensorShape{0, 3}));
    EXPECT_FALSE(r.is_deferred());
}

TEST(IntegerNotEqualTest, LargeResultsMatchWhetherDeferredOrNot) {
    std::vector<std::int32_t> values(100000);
    for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = static_cast<std::int32_t>(k % 3);
    }
    const Bytes got = values_of<std::uint8_t>(ints(values, {100000}).ne(1));
    for (std::size_t k = 0; k < values.size(); ++k) {
        ASSERT_EQ(got[k], values[k] != 1 ? 1 : 0) << k;
    }
}

TEST(AccessorBoundsTest, NegativeRowOrColumnFailsAndTheLastElementIsReachable) {
    Tensor t = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3});
    auto a = t.accessor<float, 2>();
    const std::int64_t minus_one_row = -1;
    const std::int32_t minus_one_column = -1;
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { (void)a(minus_one_row, std::int32_t{0}); },
             [&] { (void)a(std::int64_t{0}, minus_one_column); },
             [&] { (void)a(std::int64_t{2}, std::int32_t{0}); },
             [&] { (void)a(std::int64_t{0}, std::int32_t{3}); }}) {
        EXPECT_THAT(thrown_text(call),
                    StartsWith(contract_prefix("idx_array[i] < sizes_[i]", "TensorAccessor index is out of bounds")));
    }
    EXPECT_EQ(a(std::int64_t{1}, std::int32_t{2}), 6.0f);
}

} // namespace
} // namespace vnh::core
