#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/tensor/half.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::contract_prefix;
using testing::tensor_of;
using testing::thrown_text;
using testing::values_of;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class TensorConvertTest : public ::testing::TestWithParam<Device> {
protected:
    Device device() const { return GetParam(); }

    template <class T>
    Tensor make(const std::vector<T>& values, DataType dtype) const {
        return tensor_of(values, TensorShape{values.size()}, device(), dtype);
    }
};

INSTANTIATE_TEST_SUITE_P(BothDevices, TensorConvertTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return std::string(device_name(info.param)); });

TEST_P(TensorConvertTest, Float32ToUInt8WrapsModulo256AndZeroesNonFinite) {
    const Tensor source = make<float>({kNaN, kInf, -kInf, -1.7f, 255.9f, 256.5f, -256.0f, 300.0f}, DataType::Float32);
    const Tensor converted = source.to(DataType::UInt8);
    EXPECT_EQ(converted.dtype(), DataType::UInt8);
    EXPECT_EQ(converted.device(), device());
    EXPECT_THAT(values_of<std::uint8_t>(converted), ElementsAre(0, 0, 0, 255, 255, 0, 0, 44));
}

TEST_P(TensorConvertTest, Float32ToFloat16RoundsSaturatesAndCanonicalisesNaN) {
    const float tiny = std::ldexp(1.0f, -25);
    const float above_tiny = 3.0f * std::ldexp(1.0f, -26);
    const Tensor source =
        make<float>({65519.0f, 65520.0f, -65520.0f, tiny, above_tiny, -kNaN, kInf, 1.0f}, DataType::Float32);
    const std::vector<half> values = values_of<half>(source.to(DataType::Float16));
    std::vector<std::uint16_t> bits;
    for (const half h : values) {
        bits.push_back(h.bits);
    }
    EXPECT_THAT(bits, ElementsAre(0x7BFF /* 65504 */, 0x7C00, 0xFC00, 0x0000, 0x0001, 0x7FFF, 0x7C00, 0x3C00));
}

TEST_P(TensorConvertTest, Float32ToIntegerTypesTruncateAndHaveFixedOutOfRangeResults) {
    const Tensor source = make<float>({-2.9f, 2.9f, kNaN, 3.0e9f, -1.0f}, DataType::Float32);
    EXPECT_THAT(values_of<std::int32_t>(source.to(DataType::Int32)),
                ElementsAre(-2, 2, INT32_MIN, INT32_MIN, -1));
    EXPECT_THAT(values_of<std::int64_t>(source.to(DataType::Int64)),
                ElementsAre(-2, 2, INT64_MIN, 3000000000LL, -1));
    EXPECT_THAT(values_of<std::uint32_t>(source.to(DataType::UInt32)),
                ElementsAre(4294967294U, 2U, 0U, 3000000000U, 4294967295U));
}

TEST_P(TensorConvertTest, Float32ToBoolTreatsNaNAsTrue) {
    const Tensor source = make<float>({-0.0f, 0.0f, kNaN, 1e-45f, -3.0f}, DataType::Float32);
    EXPECT_THAT(values_of<std::uint8_t>(source.to(DataType::Bool)), ElementsAre(0, 0, 1, 1, 1));
}

TEST_P(TensorConvertTest, Float16SourcesFollowTheirOwnNaNRules) {
    const Tensor source = make<half>({half::from_bits(0xFE01), half::from_bits(0x7C00), half::from_bits(0xFC00),
                                      half(-2.5f), half(300.0f)},
                                     DataType::Float16);
    EXPECT_THAT(values_of<std::int32_t>(source.to(DataType::Int32)),
                ElementsAre(0, INT32_MAX, INT32_MIN, -2, 300));
    EXPECT_THAT(values_of<std::int64_t>(source.to(DataType::Int64)),
                ElementsAre(INT64_MIN, INT64_MAX, INT64_MIN, -2, 300));
    EXPECT_THAT(values_of<std::uint8_t>(source.to(DataType::UInt8)), ElementsAre(0, 0, 0, 254, 44));
    EXPECT_THAT(values_of<std::uint8_t>(source.to(DataType::Bool)), ElementsAre(1, 1, 1, 1, 1));
    const std::vector<float> widened = values_of<float>(source.to(DataType::Float32));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(widened[0]), 0x7FFFFFFFU);
    EXPECT_EQ(widened[1], kInf);
    EXPECT_EQ(widened[2], -kInf);
    EXPECT_EQ(widened[3], -2.5f);
}

TEST_P(TensorConvertTest, IntegerSourcesRoundWrapAndExtend) {
    const Tensor ints = make<std::int32_t>({16777217, 70000, -1, 0}, DataType::Int32);
    EXPECT_THAT(values_of<float>(ints.to(DataType::Float32)), ElementsAre(16777216.0f, 70000.0f, -1.0f, 0.0f));
    const std::vector<half> halves = values_of<half>(ints.to(DataType::Float16));
    EXPECT_EQ(halves[1].bits, 0x7C00); // 70000 overflows to infinity
    EXPECT_THAT(values_of<std::uint8_t>(ints.to(DataType::UInt8)), ElementsAre(1, 112, 255, 0));
    EXPECT_THAT(values_of<std::int64_t>(ints.to(DataType::Int64)), ElementsAre(16777217, 70000, -1, 0));
    EXPECT_THAT(values_of<std::uint8_t>(ints.to(DataType::Bool)), ElementsAre(1, 1, 1, 0));

    const Tensor longs = make<std::int64_t>({4294967297LL, -1, 0}, DataType::Int64);
    EXPECT_THAT(values_of<std::int32_t>(longs.to(DataType::Int32)), ElementsAre(1, -1, 0));
    EXPECT_THAT(values_of<std::uint8_t>(longs.to(DataType::Bool)), ElementsAre(1, 1, 0));

    const Tensor unsigned_ints = make<std::uint32_t>({4294967295U}, DataType::UInt32);
    EXPECT_THAT(values_of<float>(unsigned_ints.to(DataType::Float32)), ElementsAre(4294967296.0f));
}

TEST_P(TensorConvertTest, BoolAndByteSourcesKeepTheirValues) {
    const Tensor flags = make<std::uint8_t>({0, 1, 1}, DataType::Bool);
    EXPECT_THAT(values_of<std::uint8_t>(flags.to(DataType::UInt8)), ElementsAre(0, 1, 1));
    EXPECT_THAT(values_of<float>(flags.to(DataType::Float32)), ElementsAre(0.0f, 1.0f, 1.0f));
    const Tensor bytes = make<std::uint8_t>({0, 7, 255}, DataType::UInt8);
    EXPECT_THAT(values_of<std::uint8_t>(bytes.to(DataType::Bool)), ElementsAre(0, 1, 1));
    EXPECT_THAT(values_of<std::int64_t>(bytes.to(DataType::Int64)), ElementsAre(0, 7, 255));
}

TEST_P(TensorConvertTest, SameTypeGivesADistinctDeepCopy) {
    Tensor source = make<float>({1.0f, 2.0f}, DataType::Float32);
    const Tensor copy = source.to(DataType::Float32);
    EXPECT_FALSE(copy.shares_storage_with(source));
    EXPECT_NE(copy.data_ptr(), source.data_ptr());
    EXPECT_THAT(values_of<float>(copy), ElementsAre(1.0f, 2.0f));
}

TEST_P(TensorConvertTest, NonContiguousViewConvertsInLogicalOrder) {
    const Tensor source = tensor_of<float>({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, device(), DataType::Float32);
    const Tensor converted = source.transpose(0, 1).to(DataType::Int32);
    EXPECT_TRUE(converted.is_contiguous());
    EXPECT_EQ(converted.shape(), (TensorShape{3, 2}));
    EXPECT_THAT(values_of<std::int32_t>(converted), ElementsAre(1, 4, 2, 5, 3, 6));
}

TEST_P(TensorConvertTest, EmptyTensorConvertsToEmptyTensor) {
    const Tensor source = Tensor::empty(TensorShape{0, 3}, device(), DataType::Float32);
    const Tensor converted = source.to(DataType::Int64);
    EXPECT_EQ(converted.shape(), (TensorShape{0, 3}));
    EXPECT_EQ(converted.dtype(), DataType::Int64);
    EXPECT_EQ(converted.device(), device());
}

TEST_P(TensorConvertTest, UnsupportedPairsNameBothTypes) {
    struct Case {
        DataType from;
        DataType to;
        const char* text;
    };
    const Case cases[] = {
        {DataType::UInt32, DataType::Int32, "dtype conversion from uint32 to int32 is unsupported"},
        {DataType::UInt32, DataType::Float16, "dtype conversion from uint32 to float16 is unsupported"},
        {DataType::Int32, DataType::UInt32, "dtype conversion from int32 to uint32 is unsupported"},
        {DataType::Bool, DataType::UInt32, "dtype conversion from bool to uint32 is unsupported"},
        {DataType::Float16, DataType::UInt32, "dtype conversion from float16 to uint32 is unsupported"},
    };
    for (const Case& c : cases) {
        const Tensor source = Tensor::empty(TensorShape{2}, device(), c.from);
        EXPECT_THAT(thrown_text([&] { (void)source.to(c.to); }), StartsWith(contract_prefix("false", c.text)));
    }
}

TEST(TensorConvertContractTest, InvalidTensorFailsEvenForItsOwnType) {
    const Tensor invalid;
    EXPECT_THAT(thrown_text([&] { (void)invalid.to(DataType::Float32); }),
                StartsWith(contract_prefix("is_valid()", "dtype conversion requires a valid tensor")));
}

TEST(TensorConvertContractTest, DeferredSourceIsMaterialisedFirst) {
    const Tensor deferred = detail::TensorInternals::make_deferred_expr_tensor(
        TensorShape{2}, Device::CPU, DataType::Float32,
        [] { return tensor_of<float>({1.5f, -2.5f}, TensorShape{2}, Device::CPU, DataType::Float32); });
    ASSERT_TRUE(deferred.is_deferred());
    EXPECT_THAT(values_of<std::int32_t>(deferred.to(DataType::Int32)), ElementsAre(1, -2));
    EXPECT_FALSE(deferred.is_deferred());
}

} // namespace
} // namespace vnh::core
