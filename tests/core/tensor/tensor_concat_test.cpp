#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace testing;

// Rows r*10 .. r*10 + cols - 1 for r in [first_row, first_row + rows).
Tensor rows_of(std::uint64_t first_row, std::uint64_t rows, std::uint64_t cols, Device device) {
    std::vector<float> values;
    for (std::uint64_t r = first_row; r < first_row + rows; ++r) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            values.push_back(static_cast<float>(r * 10 + c));
        }
    }
    return floats(values, TensorShape{rows, cols}, device);
}

std::vector<float> expected_rows(std::uint64_t rows, std::uint64_t cols) {
    return values_of<float>(rows_of(0, rows, cols, Device::CPU));
}

class ConcatDeviceTest : public ::testing::TestWithParam<Device> {};

INSTANTIATE_TEST_SUITE_P(Devices, ConcatDeviceTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return info.param == Device::CPU ? "cpu" : "cuda"; });

TEST_P(ConcatDeviceTest, JoinsAlongTheFirstDimension) {
    const Tensor a = rows_of(0, 2, 3, GetParam());
    const Tensor b = rows_of(2, 4, 3, GetParam());
    for (const int dim : {0, -2}) {
        const Tensor joined = Tensor::cat({a, b}, dim);
        EXPECT_EQ(joined.shape(), (TensorShape{6, 3}));
        EXPECT_EQ(joined.device(), GetParam());
        EXPECT_EQ(values_of<float>(joined), expected_rows(6, 3));
    }
    EXPECT_EQ(values_of<float>(a.cat(b)), expected_rows(6, 3));
}

TEST_P(ConcatDeviceTest, JoinsAlongTheLastDimension) {
    const Tensor a = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, GetParam());
    const Tensor b = floats({10, 11, 12, 13, 14, 20, 21, 22, 23, 24}, TensorShape{2, 5}, GetParam());
    const Tensor joined = Tensor::cat({a, b}, 1);
    EXPECT_EQ(joined.shape(), (TensorShape{2, 8}));
    EXPECT_THAT(values_of<float>(joined), ElementsAre(1, 2, 3, 10, 11, 12, 13, 14, 4, 5, 6, 20, 21, 22, 23, 24));
    EXPECT_EQ(values_of<float>(Tensor::cat({a, b}, -1)), values_of<float>(joined));
}

TEST_P(ConcatDeviceTest, JoinsAlongAMiddleDimension) {
    const Tensor a = ints({0, 1, 2, 3, 4, 5, 6, 7}, TensorShape{2, 2, 2}, GetParam());
    const Tensor b = ints({10, 11, 12, 13}, TensorShape{2, 1, 2}, GetParam());
    const Tensor c = ints({}, TensorShape{2, 0, 2}, GetParam());
    const Tensor joined = Tensor::cat({a, c, b}, 1);
    EXPECT_EQ(joined.shape(), (TensorShape{2, 3, 2}));
    EXPECT_EQ(joined.dtype(), DataType::Int32);
    EXPECT_THAT(values_of<std::int32_t>(joined), ElementsAre(0, 1, 2, 3, 10, 11, 4, 5, 6, 7, 12, 13));
}

TEST_P(ConcatDeviceTest, StridedInputsAreReadInLogicalOrder) {
    const Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, GetParam());
    const Tensor transposed =
        TensorInternals::create_strided_view(base, TensorShape{3, 2}, RankedDims{1, 3}); // [[1,4],[2,5],[3,6]]
    const Tensor extra = floats({7, 8}, TensorShape{1, 2}, GetParam());
    EXPECT_THAT(values_of<float>(Tensor::cat({transposed, extra}, 0)), ElementsAre(1, 4, 2, 5, 3, 6, 7, 8));
    EXPECT_THAT(values_of<float>(Tensor::cat({extra, transposed}, 0)), ElementsAre(7, 8, 1, 4, 2, 5, 3, 6));
}

TEST(ConcatTest, ASingleTensorIsCopiedWhateverTheDimension) {
    const Tensor a = floats({1, 2}, TensorShape{2});
    const Tensor copy = Tensor::cat(std::vector<Tensor>{a}, 7);
    EXPECT_FALSE(copy.shares_storage_with(a));
    EXPECT_THAT(values_of<float>(copy), ElementsAre(1, 2));
}

TEST(ConcatTest, MismatchesAreRefusedWithTheirMessages) {
    const Tensor a = floats({0, 1, 2, 3, 4, 5}, TensorShape{2, 3});
    const Tensor b = floats(std::vector<float>(12, 0.0f), TensorShape{4, 3});
    EXPECT_THROW((void)Tensor::cat({a, b}, 1), std::invalid_argument);
    EXPECT_EQ(thrown_text([&] { (void)Tensor::cat({a, b}, 1); }),
              "cat() dimension mismatch: all dimensions except dim=1 must match. Tensor 0 shape: [2, 3], Tensor 1 "
              "shape: [4, 3], mismatch at dimension 0");
    EXPECT_THROW((void)Tensor::cat({a, b}, 2), std::invalid_argument);
    EXPECT_EQ(thrown_text([&] { (void)Tensor::cat({a, b}, 2); }), "Invalid dimension for cat: dim=2, rank=2");
    EXPECT_EQ(thrown_text([&] { (void)Tensor::cat({a, b}, -3); }), "Invalid dimension for cat: dim=-3, rank=2");

    const Tensor flat = floats({1, 2, 3}, TensorShape{3});
    EXPECT_THROW((void)Tensor::cat({a, flat}, 0), std::runtime_error);
    EXPECT_EQ(thrown_text([&] { (void)Tensor::cat({a, flat}, 0); }),
              "cat() rank mismatch: tensor 0 has rank 2 (shape [2, 3]), tensor 1 has rank 1 (shape [3])");

    const Tensor on_device = floats({0, 1, 2}, TensorShape{1, 3}, Device::CUDA);
    EXPECT_THROW((void)Tensor::cat({a, on_device}, 0), std::invalid_argument);
    EXPECT_EQ(thrown_text([&] { (void)Tensor::cat({a, on_device}, 0); }),
              "cat() device mismatch: tensor 0 is on device 0, tensor 1 is on device 1");

    EXPECT_THROW((void)Tensor::cat(std::vector<Tensor>{}, 0), std::invalid_argument);
    EXPECT_EQ(thrown_text([] { (void)Tensor::cat(std::vector<Tensor>{}, 0); }),
              "Cannot concatenate empty vector of tensors");

    EXPECT_THAT(thrown_text([&] { (void)Tensor::cat({a, Tensor()}, 0); }),
                StartsWith("VNH boundary contract failed:"));
}

TEST(ConcatTest, MixedTypesArePromotedFirst) {
    struct Case {
        DataType first;
        DataType second;
        DataType joined;
    };
    const Case cases[] = {
        {DataType::Int32, DataType::Float32, DataType::Float32}, {DataType::Bool, DataType::UInt8, DataType::UInt8},
        {DataType::UInt8, DataType::Bool, DataType::UInt8},      {DataType::Bool, DataType::Bool, DataType::Bool},
        {DataType::Int32, DataType::Int64, DataType::Int64},     {DataType::Float16, DataType::Int32, DataType::Float16},
        {DataType::UInt32, DataType::UInt32, DataType::UInt32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.first) << " + " << static_cast<int>(c.second));
        Tensor a = Tensor::empty(TensorShape{2}, Device::CPU, c.first, false);
        Tensor b = Tensor::empty(TensorShape{1}, Device::CPU, c.second, false);
        a.zero_();
        b.zero_();
        const Tensor joined = Tensor::cat({a, b}, 0);
        EXPECT_EQ(joined.dtype(), c.joined);
        EXPECT_EQ(joined.shape(), (TensorShape{3}));
    }
    const Tensor i = ints({1, 2}, TensorShape{2});
    const Tensor f = floats({0.5f}, TensorShape{1});
    EXPECT_THAT(values_of<float>(Tensor::cat({i, f}, 0)), ElementsAre(1.0f, 2.0f, 0.5f));
}

// --- growth into reserved rows ---------------------------------------------------------------------

TEST_P(ConcatDeviceTest, AppendingIntoReservedRowsSharesTheFirstBuffer) {
    Tensor first = rows_of(0, 10, 3, GetParam());
    first.reserve(100);
    const Tensor appended = rows_of(10, 20, 3, GetParam());
    const Tensor grown = Tensor::cat({first, appended}, 0);
    EXPECT_EQ(grown.shape(), (TensorShape{30, 3}));
    EXPECT_EQ(TensorInternals::raw_data(grown), TensorInternals::raw_data(first));
    EXPECT_TRUE(grown.shares_storage_with(first));
    EXPECT_EQ(grown.capacity(), 100u);
    EXPECT_EQ(grown.logical_size(), 30u);
    EXPECT_NE(grown.debug_id(), first.debug_id());
    EXPECT_EQ(first.shape(), (TensorShape{10, 3}));
    EXPECT_EQ(first.logical_size(), 10u);
    EXPECT_EQ(values_of<float>(grown), expected_rows(30, 3));
    EXPECT_EQ(values_of<float>(first), expected_rows(10, 3));

    // Growth continues from the result.
    const Tensor more = Tensor::cat({grown, rows_of(30, 5, 3, GetParam()), rows_of(35, 5, 3, GetParam())}, 0);
    EXPECT_EQ(TensorInternals::raw_data(more), TensorInternals::raw_data(first));
    EXPECT_EQ(values_of<float>(more), expected_rows(40, 3));
}

TEST_P(ConcatDeviceTest, AppendingBeyondTheCapacityAllocatesANewBuffer) {
    Tensor first = rows_of(0, 10, 3, GetParam());
    first.reserve(100);
    const Tensor grown = Tensor::cat({first, rows_of(10, 200, 3, GetParam())}, 0);
    EXPECT_NE(TensorInternals::raw_data(grown), TensorInternals::raw_data(first));
    EXPECT_EQ(grown.capacity(), 0u);
    EXPECT_EQ(values_of<float>(grown), expected_rows(210, 3));
    EXPECT_EQ(first.capacity(), 100u);

    // Only dimension 0 grows in place.
    const Tensor wider = Tensor::cat({first, rows_of(0, 10, 2, GetParam())}, 1);
    EXPECT_NE(TensorInternals::raw_data(wider), TensorInternals::raw_data(first));
    EXPECT_EQ(wider.shape(), (TensorShape{10, 5}));
}

TEST_P(ConcatDeviceTest, TheOldHandleCannotAppendIntoRowsItHandedOver) {
    Tensor first = rows_of(0, 10, 3, GetParam());
    first.reserve(100);
    const Tensor grown = Tensor::cat({first, rows_of(10, 20, 3, GetParam())}, 0);
    EXPECT_EQ(first.capacity(), 0u);

    // A second append through the old handle must not overwrite rows 10..29 of `grown`.
    const Tensor other = Tensor::cat({first, rows_of(50, 5, 3, GetParam())}, 0);
    EXPECT_NE(TensorInternals::raw_data(other), TensorInternals::raw_data(first));
    EXPECT_EQ(values_of<float>(grown), expected_rows(30, 3));
    std::vector<float> expected = expected_rows(10, 3);
    for (const float v : values_of<float>(rows_of(50, 5, 3, Device::CPU))) {
        expected.push_back(v);
    }
    EXPECT_EQ(values_of<float>(other), expected);
}

TEST_P(ConcatDeviceTest, ALogicalRowCountAboveTheShapeNeverWritesPastTheCapacity) {
    Tensor first = rows_of(0, 10, 3, GetParam());
    first.reserve(100);
    // The rows in use run up to 95: 10 more rows after them would end past the capacity
    // although the shapes add up to 20 rows only.
    TensorInternals::state(first)->logical_size = 95;
    const Tensor grown = Tensor::cat({first, rows_of(10, 10, 3, GetParam())}, 0);
    EXPECT_NE(TensorInternals::raw_data(grown), TensorInternals::raw_data(first));
    EXPECT_EQ(values_of<float>(grown), expected_rows(20, 3));
    EXPECT_EQ(TensorInternals::state(first)->capacity, 100u);
}

TEST_P(ConcatDeviceTest, ALogicalRowCountBelowTheShapeLeavesTheFirstTensorsRowsAlone) {
    Tensor first = rows_of(0, 10, 3, GetParam());
    first.reserve(100);
    TensorInternals::state(first)->logical_size = 4;
    const Tensor grown = Tensor::cat({first, rows_of(10, 5, 3, GetParam())}, 0);
    EXPECT_NE(TensorInternals::raw_data(grown), TensorInternals::raw_data(first));
    EXPECT_EQ(values_of<float>(grown), expected_rows(15, 3));
    EXPECT_EQ(values_of<float>(first), expected_rows(10, 3));
}

TEST_P(ConcatDeviceTest, ACopyMadeBeforeReserveKeepsNoSpareRows) {
    Tensor first = rows_of(0, 10, 3, GetParam());
    first.set_name("positions");
    const Tensor earlier_copy = first;
    first.reserve(100);
    EXPECT_EQ(first.capacity(), 100u);
    EXPECT_EQ(first.name(), "positions");
    // The copy still holds the old 10-row storage: nothing may be appended after it.
    EXPECT_EQ(earlier_copy.capacity(), 0u);
    const Tensor joined = Tensor::cat({earlier_copy, rows_of(10, 20, 3, GetParam())}, 0);
    EXPECT_NE(TensorInternals::raw_data(joined), TensorInternals::raw_data(earlier_copy));
    EXPECT_EQ(values_of<float>(joined), expected_rows(30, 3));
}

TEST(ConcatTest, ARowSliceOfAReservedTensorIsNotGrownInPlace) {
    Tensor first = rows_of(0, 10, 3, Device::CPU);
    first.reserve(100);
    const Tensor slice = TensorInternals::create_offset_view(first, TensorShape{4, 3}, RankedDims{3, 1}, 6 * 3);
    const Tensor joined = Tensor::cat({slice, rows_of(10, 2, 3, Device::CPU)}, 0);
    EXPECT_NE(TensorInternals::raw_data(joined), TensorInternals::raw_data(first));
    EXPECT_EQ(values_of<float>(joined), values_of<float>(rows_of(6, 6, 3, Device::CPU)));
    EXPECT_EQ(values_of<float>(first), expected_rows(10, 3));
}

// --- broadcasting pairs ----------------------------------------------------------------------------

TEST_P(ConcatDeviceTest, BroadcastedPairsAreDenseAndIndependent) {
    const Tensor column = floats({1, 2, 3}, TensorShape{3, 1}, GetParam());
    const Tensor row = floats({10, 20, 30, 40}, TensorShape{4}, GetParam());
    const auto [a, b] = TensorInternals::broadcasted(column, row, false);
    EXPECT_EQ(a.shape(), (TensorShape{3, 4}));
    EXPECT_EQ(b.shape(), (TensorShape{3, 4}));
    EXPECT_TRUE(a.is_contiguous());
    EXPECT_TRUE(b.is_contiguous());
    EXPECT_FALSE(a.shares_storage_with(column));
    EXPECT_FALSE(b.shares_storage_with(row));
    EXPECT_THAT(values_of<float>(a), ElementsAre(1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
    EXPECT_THAT(values_of<float>(b), ElementsAre(10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40));

    // Same shape: copies.
    const auto [c, d] = TensorInternals::broadcasted(row, row, false);
    EXPECT_FALSE(c.shares_storage_with(row));
    EXPECT_FALSE(d.shares_storage_with(row));

    // A leading extent of 1 only: still a copy.
    const Tensor lifted = floats({5, 6, 7, 8}, TensorShape{1, 4}, GetParam());
    const auto [e, f] = TensorInternals::broadcasted(row, lifted, false);
    EXPECT_EQ(e.shape(), (TensorShape{1, 4}));
    EXPECT_FALSE(e.shares_storage_with(row));
}

TEST(BroadcastedTest, PromotionAndContracts) {
    const Tensor i = ints({1, 2}, TensorShape{2});
    Tensor h = Tensor::empty(TensorShape{2, 1}, Device::CPU, DataType::Float16, false);
    h.zero_();
    const auto [a, b] = TensorInternals::broadcasted(i, h, true);
    EXPECT_EQ(a.dtype(), DataType::Float16);
    EXPECT_EQ(b.dtype(), DataType::Float16);
    EXPECT_EQ(a.shape(), (TensorShape{2, 2}));
    const auto [c, d] = TensorInternals::broadcasted(i, h, false);
    EXPECT_EQ(c.dtype(), DataType::Int32);
    EXPECT_EQ(d.dtype(), DataType::Float16);

    const Tensor three = floats({1, 2, 3}, TensorShape{3});
    EXPECT_THAT(thrown_text([&] { (void)TensorInternals::broadcasted(i, three, false); }),
                StartsWith(contract_prefix("broadcast::can_broadcast(shape_.dims(), other.shape().dims())",
                                           "broadcast shapes are incompatible")));
    const Tensor on_device = floats({1, 2}, TensorShape{2}, Device::CUDA);
    EXPECT_THAT(thrown_text([&] { (void)TensorInternals::broadcasted(i, on_device, false); }),
                StartsWith(contract_prefix("device_ == other.device()", "broadcast operands must be on the same device")));
    EXPECT_THAT(thrown_text([&] { (void)TensorInternals::broadcasted(i, Tensor(), false); }),
                StartsWith(contract_prefix("is_valid() && other.is_valid()", "broadcast requires valid tensors")));
}

} // namespace
} // namespace vnh::core
