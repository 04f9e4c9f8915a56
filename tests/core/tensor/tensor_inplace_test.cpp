#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_error.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kFloatMax = std::numeric_limits<float>::max();

// The [3, 2] transpose of a dense [2, 3] tensor: a non-contiguous view of all of it.
Tensor transposed(const Tensor& base) {
    return TensorInternals::create_strided_view(base, TensorShape{base.shape()[1], base.shape()[0]},
                                                RankedDims{1, base.shape()[1]});
}

// Column `column` of a dense [rows, cols] tensor as a [rows] view.
Tensor column_view(const Tensor& base, std::uint64_t column) {
    return TensorInternals::create_offset_view(base, TensorShape{base.shape()[0]}, RankedDims{base.shape()[1]},
                                               column);
}

class InPlaceDeviceTest : public ::testing::TestWithParam<Device> {};

INSTANTIATE_TEST_SUITE_P(Devices, InPlaceDeviceTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return info.param == Device::CPU ? "cpu" : "cuda"; });

// --- fill_ ---------------------------------------------------------------------------------------

TEST_P(InPlaceDeviceTest, FillStoresTheValueInTheTensorsType) {
    struct Case {
        DataType dtype;
        float value;
        std::int32_t expected_int;
        float expected_float;
    };
    const Case cases[] = {
        {DataType::Float32, 2.5f, 0, 2.5f},   {DataType::Int32, 2.7f, 2, 0.0f},
        {DataType::Int32, -2.7f, -2, 0.0f},   {DataType::Bool, kNaN, 1, 0.0f},
        {DataType::Bool, 0.0f, 0, 0.0f},      {DataType::Bool, -3.0f, 1, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "dtype " << static_cast<int>(c.dtype) << " value " << c.value);
        Tensor t = Tensor::empty(TensorShape{2, 3}, GetParam(), c.dtype, false);
        Tensor& returned = t.fill_(c.value);
        EXPECT_EQ(&returned, &t);
        switch (c.dtype) {
        case DataType::Float32:
            EXPECT_EQ(values_of<float>(t), std::vector<float>(6, c.expected_float));
            break;
        case DataType::Int32:
            EXPECT_EQ(values_of<std::int32_t>(t), std::vector<std::int32_t>(6, c.expected_int));
            break;
        default:
            EXPECT_EQ(values_of<std::uint8_t>(t), std::vector<std::uint8_t>(6, static_cast<std::uint8_t>(c.expected_int)));
            break;
        }
    }
}

TEST_P(InPlaceDeviceTest, FillRefusesValuesAndTypesItCannotStore) {
    Tensor int_tensor = Tensor::empty(TensorShape{2}, GetParam(), DataType::Int32, false);
    EXPECT_THAT(thrown_text([&] { int_tensor.fill_(3e9f); }),
                StartsWith(contract_prefix("false", "fill_: scalar is outside the Int32 range")));
    EXPECT_THAT(thrown_text([&] { int_tensor.fill_(3e9f, nullptr); }),
                StartsWith(contract_prefix("false", "stream-aware fill_: scalar is outside the Int32 range")));

    Tensor wide = Tensor::empty(TensorShape{2}, GetParam(), DataType::Int64, false);
    EXPECT_THAT(thrown_text([&] { wide.fill_(1.0f); }),
                StartsWith(contract_prefix(
                    "dtype_ == DataType::Float32 || dtype_ == DataType::Int32 || dtype_ == DataType::Bool",
                    "fill_ currently supports only Float32, Int32, and Bool")));
    EXPECT_THAT(thrown_text([&] { wide.fill_(1.0f, nullptr); }),
                StartsWith(contract_prefix(
                    "dtype_ == DataType::Float32 || dtype_ == DataType::Int32 || dtype_ == DataType::Bool",
                    "stream-aware fill_ currently supports only Float32, Int32, and Bool")));

    Tensor invalid;
    EXPECT_THAT(thrown_text([&] { invalid.fill_(1.0f); }),
                StartsWith(contract_prefix("is_valid()", "fill_ requires a valid tensor")));
    EXPECT_THAT(thrown_text([&] { invalid.fill_(1.0f, nullptr); }),
                StartsWith(contract_prefix("is_valid()", "stream-aware fill_ requires a valid tensor")));
}

TEST_P(InPlaceDeviceTest, FillOfAStridedViewWritesOnlyItsElements) {
    Tensor base = floats({0, 1, 2, 3, 4, 5}, TensorShape{2, 3}, GetParam());
    Tensor column = column_view(base, 1);
    column.fill_(9.0f);
    EXPECT_THAT(values_of<float>(base), ElementsAre(0, 9, 2, 3, 9, 5));

    Tensor other_column = column_view(base, 2);
    other_column.fill_(-1.0f, base.stream());
    EXPECT_THAT(values_of<float>(base), ElementsAre(0, 9, -1, 3, 9, -1));

    Tensor t = transposed(base);
    t.fill_(4.0f);
    EXPECT_EQ(values_of<float>(base), std::vector<float>(6, 4.0f));
}

TEST(InPlaceFillTest, BroadcastViewIsRefusedByThePlainFillAndWrittenByTheStreamAwareOne) {
    Tensor row = floats({1, 2, 3}, TensorShape{3}, Device::CUDA);
    Tensor broadcast = TensorInternals::create_broadcast_view(row, TensorShape{4, 3}, {0, 1});
    EXPECT_EQ(thrown_text([&] { broadcast.fill_(5.0f); }),
              "fill_ is not supported on zero-stride expand/broadcast views (materialize with contiguous() first)");
    EXPECT_THAT(values_of<float>(row), ElementsAre(1, 2, 3));

    broadcast.fill_(5.0f, row.stream());
    EXPECT_THAT(values_of<float>(row), ElementsAre(5, 5, 5));

    Tensor cpu_row = floats({1, 2, 3}, TensorShape{3});
    Tensor cpu_broadcast = TensorInternals::create_broadcast_view(cpu_row, TensorShape{4, 3}, {0, 1});
    EXPECT_THAT(thrown_text([&] { cpu_broadcast.fill_(5.0f, nullptr); }), StartsWith("fill_ is not supported"));
}

TEST(InPlaceFillTest, NegativeZeroKeepsItsSignOnlyInThePlainFill) {
    Tensor plain = Tensor::empty(TensorShape{4}, Device::CUDA, DataType::Float32, false);
    plain.fill_(-0.0f);
    for (const float v : values_of<float>(plain)) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0x80000000u);
    }
    Tensor streamed = Tensor::empty(TensorShape{4}, Device::CUDA, DataType::Float32, false);
    streamed.fill_(1.0f);
    streamed.fill_(-0.0f, streamed.stream());
    for (const float v : values_of<float>(streamed)) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    }
    Tensor cpu = Tensor::empty(TensorShape{4}, Device::CPU, DataType::Float32, false);
    cpu.fill_(-0.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(values_of<float>(cpu)[3]), 0x80000000u);
}

TEST_P(InPlaceDeviceTest, FillOfAnEmptyTensorReturnsAtOnce) {
    Tensor t = Tensor::empty(TensorShape{0, 3}, GetParam(), DataType::Float32, false);
    EXPECT_EQ(&t.fill_(1.0f), &t);
    EXPECT_EQ(&t.fill_(1.0f, nullptr), &t);
    EXPECT_EQ(&t.zero_(), &t);
    EXPECT_EQ(&t.clamp_(0.0f, 1.0f), &t);
    EXPECT_EQ(t.numel(), 0u);
}

TEST_P(InPlaceDeviceTest, WritesLeaveEarlierLazySnapshotsWithTheOldValues) {
    Tensor t = floats({1, 2, 3, 4}, TensorShape{4}, GetParam());
    const std::shared_ptr<Tensor> before_fill = TensorInternals::create_lazy_snapshot(t);
    t.fill_(7.0f);
    EXPECT_THAT(values_of<float>(*before_fill), ElementsAre(1, 2, 3, 4));

    const std::shared_ptr<Tensor> before_clamp = TensorInternals::create_lazy_snapshot(t);
    t.clamp_(0.0f, 5.0f);
    EXPECT_THAT(values_of<float>(*before_clamp), ElementsAre(7, 7, 7, 7));

    const std::shared_ptr<Tensor> before_zero = TensorInternals::create_lazy_snapshot(t);
    t.zero_();
    EXPECT_THAT(values_of<float>(*before_zero), ElementsAre(5, 5, 5, 5));

    const std::shared_ptr<Tensor> before_stream_fill = TensorInternals::create_lazy_snapshot(t);
    t.fill_(3.0f, t.stream());
    EXPECT_THAT(values_of<float>(*before_stream_fill), ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(values_of<float>(t), ElementsAre(3, 3, 3, 3));
}

// --- zero_ ---------------------------------------------------------------------------------------

TEST_P(InPlaceDeviceTest, ZeroClearsEveryElementOfAnyType) {
    Tensor f = floats({1, -2, 3}, TensorShape{3}, GetParam());
    f.zero_();
    EXPECT_THAT(values_of<float>(f), ElementsAre(0, 0, 0));

    Tensor wide = tensor_of<std::int64_t>({5, -6}, TensorShape{2}, GetParam(), DataType::Int64);
    wide.zero_();
    EXPECT_THAT(values_of<std::int64_t>(wide), ElementsAre(0, 0));

    Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, GetParam());
    Tensor column = column_view(base, 0);
    column.zero_();
    EXPECT_THAT(values_of<float>(base), ElementsAre(0, 2, 3, 0, 5, 6));
}

TEST(InPlaceZeroTest, RefusesBroadcastViewsAndInvalidTensors) {
    Tensor row = floats({1, 2}, TensorShape{2});
    Tensor broadcast = TensorInternals::create_broadcast_view(row, TensorShape{3, 2}, {0, 1});
    EXPECT_EQ(thrown_text([&] { broadcast.zero_(); }),
              "zero_ is not supported on zero-stride expand/broadcast views (materialize with contiguous() first)");
    Tensor invalid;
    EXPECT_THAT(thrown_text([&] { invalid.zero_(); }),
                StartsWith(contract_prefix("is_valid()", "zero_ requires a valid tensor")));
}

// --- clamp_ and its one-sided forms ----------------------------------------------------------------

TEST_P(InPlaceDeviceTest, ClampLimitsFloatsAndKeepsNaN) {
    Tensor t = floats({-1.0f, 0.5f, kNaN, 3.0f}, TensorShape{4}, GetParam());
    EXPECT_EQ(&t.clamp_(0.0f, 1.0f), &t);
    const std::vector<float> v = values_of<float>(t);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.5f);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(v[3], 1.0f);
}

TEST_P(InPlaceDeviceTest, OneSidedClampsUseTheLargestFiniteFloatOnTheOpenSide) {
    Tensor low = floats({-kInf, 1.0f, kNaN}, TensorShape{3}, GetParam());
    low.clamp_max_(0.0f);
    std::vector<float> v = values_of<float>(low);
    EXPECT_EQ(v[0], -kFloatMax);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_TRUE(std::isnan(v[2]));

    Tensor high = floats({kInf, -1.0f}, TensorShape{2}, GetParam());
    high.clamp_min_(0.0f);
    EXPECT_THAT(values_of<float>(high), ElementsAre(kFloatMax, 0.0f));
}

TEST_P(InPlaceDeviceTest, Int32ClampUsesTheInt32LimitsForInfiniteBounds) {
    const std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    const std::int32_t highest = std::numeric_limits<std::int32_t>::max();
    Tensor t = ints({lowest, -3, 4, 9, highest}, TensorShape{5}, GetParam());
    t.clamp_(-kInf, 5.0f);
    EXPECT_THAT(values_of<std::int32_t>(t), ElementsAre(lowest, -3, 4, 5, 5));

    Tensor u = ints({lowest, -3, 4, 9, highest}, TensorShape{5}, GetParam());
    u.clamp_max_(5.0f);
    EXPECT_THAT(values_of<std::int32_t>(u), ElementsAre(lowest, -3, 4, 5, 5));

    Tensor w = ints({lowest, -3, 4, 9, highest}, TensorShape{5}, GetParam());
    w.clamp_min_(0.0f);
    EXPECT_THAT(values_of<std::int32_t>(w), ElementsAre(0, 0, 4, 9, highest));

    Tensor x = ints({lowest, -3, 4, 9, highest}, TensorShape{5}, GetParam());
    x.clamp_(-2147483648.0f, 3.0f);
    EXPECT_THAT(values_of<std::int32_t>(x), ElementsAre(lowest, -3, 3, 3, 3));
}

TEST_P(InPlaceDeviceTest, ClampOfAStridedViewWritesThroughIt) {
    Tensor base = floats({-5, 1, 7, -2, 0.5f, 9}, TensorShape{2, 3}, GetParam());
    Tensor column = column_view(base, 2);
    column.clamp_(0.0f, 8.0f);
    EXPECT_THAT(values_of<float>(base), ElementsAre(-5, 1, 7, -2, 0.5f, 8));
    Tensor t = transposed(base);
    t.clamp_(0.0f, 1.0f);
    EXPECT_THAT(values_of<float>(base), ElementsAre(0, 1, 1, 0, 0.5f, 1));
}

TEST(InPlaceClampTest, BadBoundsAndTypesFailTheirContracts) {
    constexpr const char* order_condition = "!std::isnan(min_val) && !std::isnan(max_val) && min_val <= max_val";
    Tensor f = floats({1, 2}, TensorShape{2});
    EXPECT_THAT(thrown_text([&] { f.clamp_(3.0f, 1.0f); }),
                StartsWith(contract_prefix(order_condition, "clamp_ bounds must not be NaN and must be ordered")));
    EXPECT_THAT(thrown_text([&] { f.clamp_(kNaN, 1.0f); }),
                StartsWith(contract_prefix(order_condition, "clamp_ bounds must not be NaN and must be ordered")));
    EXPECT_THAT(thrown_text([&] { f.clamp_min_(kInf); }),
                StartsWith(contract_prefix(order_condition, "clamp_ bounds must not be NaN and must be ordered")));

    Tensor i = ints({1, 2}, TensorShape{2});
    const std::vector<std::pair<float, float>> fractional = {
        {0.5f, 2.0f}, {0.0f, 2.5f}, {kInf, kInf}, {-kInf, -kInf}, {0.0f, 3e9f}, {-3e9f, 0.0f}};
    for (const auto& [lo, hi] : fractional) {
        SCOPED_TRACE(::testing::Message() << lo << ", " << hi);
        EXPECT_THAT(thrown_text([&] { i.clamp_(lo, hi); }),
                    StartsWith(contract_prefix("integer_bounds",
                                               "in-place Int32 clamp cannot represent fractional float bounds")));
    }
    EXPECT_THAT(thrown_text([&] { i.clamp_max_(2.5f); }), HasSubstr("integer_bounds"));
    EXPECT_THAT(values_of<std::int32_t>(i), ElementsAre(1, 2));

    Tensor b = Tensor::empty(TensorShape{2}, Device::CPU, DataType::Bool, false);
    EXPECT_THAT(thrown_text([&] { b.clamp_(0.0f, 1.0f); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32 || dtype_ == DataType::Int32",
                                           "clamp_ currently supports only Float32 and Int32")));
    Tensor invalid;
    EXPECT_THAT(thrown_text([&] { invalid.clamp_(0.0f, 1.0f); }),
                StartsWith(contract_prefix("is_valid()", "clamp_ requires a valid tensor")));
}

// --- clamp ---------------------------------------------------------------------------------------

TEST_P(InPlaceDeviceTest, ClampMakesANewTensorAndLeavesTheSourceAlone) {
    Tensor source = floats({-1.0f, 0.5f, kNaN, 3.0f}, TensorShape{2, 2}, GetParam());
    const Tensor result = source.clamp(0.0f, 1.0f);
    EXPECT_EQ(result.shape(), source.shape());
    EXPECT_EQ(result.device(), GetParam());
    EXPECT_FALSE(result.shares_storage_with(source));
    const std::vector<float> v = values_of<float>(result);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.5f);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(v[3], 1.0f);
    EXPECT_EQ(values_of<float>(source)[0], -1.0f);

    const Tensor from_view = transposed(floats({-1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, GetParam())).clamp(0.0f, 4.0f);
    EXPECT_THAT(values_of<float>(from_view), ElementsAre(0, 4, 2, 4, 3, 4));
}

TEST_P(InPlaceDeviceTest, Int32ClampKeepsInt32OnlyForWholeBounds) {
    const Tensor source = ints({-3, 4, 12}, TensorShape{3}, GetParam());
    const Tensor whole = source.clamp(0.0f, 10.0f);
    EXPECT_EQ(whole.dtype(), DataType::Int32);
    EXPECT_THAT(values_of<std::int32_t>(whole), ElementsAre(0, 4, 10));

    const Tensor open = source.clamp(-kInf, 5.0f);
    EXPECT_EQ(open.dtype(), DataType::Int32);
    EXPECT_THAT(values_of<std::int32_t>(open), ElementsAre(-3, 4, 5));

    const Tensor fractional = source.clamp(0.0f, 2.5f);
    EXPECT_EQ(fractional.dtype(), DataType::Float32);
    EXPECT_THAT(values_of<float>(fractional), ElementsAre(0.0f, 2.5f, 2.5f));
}

TEST(ClampTest, EmptyInputsAndBadBounds) {
    const Tensor empty = Tensor::empty(TensorShape{0, 4}, Device::CPU, DataType::Int32, false);
    const Tensor result = empty.clamp(0.0f, 1.0f);
    EXPECT_TRUE(result.is_valid());
    EXPECT_EQ(result.shape(), empty.shape());
    EXPECT_EQ(result.dtype(), DataType::Int32);

    const Tensor f = floats({1}, TensorShape{1});
    EXPECT_THAT(thrown_text([&] { (void)f.clamp(2.0f, 1.0f); }),
                StartsWith(contract_prefix("!std::isnan(min_val) && !std::isnan(max_val) && min_val <= max_val",
                                           "clamp bounds must not be NaN and must be ordered")));
    const Tensor b = Tensor::empty(TensorShape{1}, Device::CPU, DataType::UInt8, false);
    EXPECT_THAT(thrown_text([&] { (void)b.clamp(0.0f, 1.0f); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32 || dtype_ == DataType::Int32",
                                           "clamp currently supports only Float32 and Int32")));
    EXPECT_THAT(thrown_text([] { (void)Tensor().clamp(0.0f, 1.0f); }),
                StartsWith(contract_prefix("is_valid()", "clamp requires a valid tensor")));
}

// --- reserve -------------------------------------------------------------------------------------

TEST_P(InPlaceDeviceTest, ReserveGrowsCapacityAndKeepsTheRows) {
    Tensor t = floats({1, 2, 3, 4, 5, 6}, TensorShape{3, 2}, GetParam());
    const void* before = TensorInternals::raw_data(t);
    const std::uint64_t id = t.debug_id();
    t.reserve(10);
    EXPECT_NE(TensorInternals::raw_data(t), before);
    EXPECT_EQ(t.capacity(), 10u);
    EXPECT_EQ(t.logical_size(), 3u);
    EXPECT_EQ(t.shape(), (TensorShape{3, 2}));
    EXPECT_EQ(t.debug_id(), id);
    EXPECT_THAT(values_of<float>(t), ElementsAre(1, 2, 3, 4, 5, 6));

    const void* grown = TensorInternals::raw_data(t);
    t.reserve(4);
    EXPECT_EQ(TensorInternals::raw_data(t), grown);
    EXPECT_EQ(t.capacity(), 10u);
}

TEST(ReserveTest, RefusesViewsScalarsAndDirectDeviceStorage) {
    Tensor base = floats({1, 2, 3, 4}, TensorShape{2, 2});
    Tensor view = column_view(base, 0);
    try {
        view.reserve(5);
        FAIL() << "reserve of a view returned";
    } catch (const TensorError& error) {
        EXPECT_THAT(error.what(), StartsWith("reserve(5) requires an owning tensor (tensor='<unnamed>', id="));
        EXPECT_THAT(error.what(), HasSubstr("is_view=true, capacity=0, shape=[2])"));
    }
    EXPECT_THAT(values_of<float>(base), ElementsAre(1, 2, 3, 4));

    Tensor scalar = floats({1}, TensorShape{});
    EXPECT_THROW(scalar.reserve(2), TensorError);
    EXPECT_THAT(thrown_text([&] { scalar.reserve(2); }),
                StartsWith("reserve() requires tensor with at least 1 dimension"));

    Tensor device = floats({1, 2}, TensorShape{2, 1}, Device::CUDA);
    device.reserve(4);
    EXPECT_EQ(device.external_storage_kind(), "cuda.direct");
    EXPECT_THAT(thrown_text([&] { device.reserve(8); }),
                StartsWith("reserve(8) would reallocate externally-owned tensor storage 'cuda.direct'; growth must "
                           "be handled by the storage owner"));
    EXPECT_EQ(device.capacity(), 4u);
    EXPECT_THAT(values_of<float>(device), ElementsAre(1, 2));

    Tensor invalid;
    EXPECT_THAT(thrown_text([&] { invalid.reserve(1); }),
                StartsWith(contract_prefix("is_valid()", "reserve requires a valid tensor")));
}

TEST(ReserveTest, GrowingMakesOlderViewsStale) {
    Tensor t = floats({1, 2, 3, 4}, TensorShape{2, 2});
    const Tensor view = column_view(t, 1);
    t.reserve(16);
    EXPECT_EQ(thrown_text([&] { (void)view.data_ptr(); }),
              "Attempted to access a stale tensor view after storage reallocation");
    EXPECT_THAT(values_of<float>(t), ElementsAre(1, 2, 3, 4));
}

TEST(ReserveTest, ZeroWidthRowsOnlyRecordTheCapacity) {
    Tensor t = Tensor::empty(TensorShape{3, 0}, Device::CPU, DataType::Float32, false);
    t.reserve(7);
    EXPECT_EQ(t.capacity(), 7u);
    EXPECT_EQ(t.logical_size(), 3u);
}

} // namespace
} // namespace vnh::core
