#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using namespace testing;

std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(i);
    }
    return v;
}

std::vector<std::uint64_t> dims_of(const Tensor& t) { return t.shape().to_vector(); }

class MovementTest : public ::testing::TestWithParam<Device> {
protected:
    Device device() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothDevices, MovementTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return std::string(device_name(info.param)); });

TEST(InferShape, ResolvesOneMinusOne) {
    EXPECT_THAT(infer_shape({2, -1}, 6), ElementsAre(2, 3));
    EXPECT_THAT(infer_shape({-1}, 0), ElementsAre(0));
    EXPECT_THAT(infer_shape({4, 2}, 6), ElementsAre(4, 2)); // the count is compared by the caller
}

TEST(InferShape, Rejections) {
    struct Case {
        std::vector<int> shape;
        std::uint64_t total;
        const char* condition;
        const char* message;
    };
    const std::vector<Case> cases{
        {{0, -1}, 0, "known_size != 0 && total_elements % known_size == 0",
         "reshape inferred dimension is ambiguous or non-integral"},
        {{4, -1}, 6, "known_size != 0 && total_elements % known_size == 0",
         "reshape inferred dimension is ambiguous or non-integral"},
        {{2, -1, -1}, 6, "infer_dim == -1", "reshape can infer only one dimension"},
        {{-2, 3}, 6, "shape[i] >= 0", "reshape dimensions must be non-negative or -1"},
        {{INT_MAX, INT_MAX, INT_MAX}, 6,
         "shape[i] == 0 || known_size <= std::numeric_limits<size_t>::max() / static_cast<size_t>(shape[i])",
         "reshape dimension product overflow"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text([&] { (void)infer_shape(c.shape, c.total); }),
                    StartsWith(contract_prefix(c.condition, c.message)));
    }
}

TEST_P(MovementTest, ReshapeThroughMovement) {
    const Tensor t = floats(iota(6), TensorShape{2, 3}, device());
    EXPECT_THAT(dims_of(t.movement(MovementOp::Reshape, std::vector<int>{3, -1})), ElementsAre(3, 2));
    EXPECT_THAT(thrown_text([&] { (void)t.movement(MovementOp::Reshape, std::vector<int>{4, 2}); }),
                StartsWith(contract_prefix("total == numel()", "reshape element count must remain unchanged")));
    EXPECT_THAT(thrown_text([&] { (void)t.movement(MovementOp::Reshape, std::vector<int>{}); }),
                StartsWith(contract_prefix("total == numel()", "reshape element count must remain unchanged")));
    const Tensor one = floats({7}, TensorShape{1}, device());
    EXPECT_EQ(one.movement(MovementOp::Reshape, std::vector<int>{}).shape().rank(), 0u);
}

TEST_P(MovementTest, MissingArgumentsAndUnknownOps) {
    const Tensor t = floats(iota(6), TensorShape{2, 3}, device());
    struct Case {
        MovementOp op;
        const char* message;
    };
    // Every one of these reports the condition "false".
    const std::vector<Case> cases{
        {MovementOp::Reshape, "reshape requires vector<int> arguments"},
        {MovementOp::Permute, "permute requires vector<int> arguments"},
        {MovementOp::Expand, "expand requires vector<int> arguments"},
        {MovementOp::Pad, "pad requires width arguments"},
        {MovementOp::Flip, "flip requires axis arguments"},
        {MovementOp::Squeeze, "squeeze requires an integer dimension"},
        {MovementOp::Unsqueeze, "unsqueeze requires an integer dimension"},
        {MovementOp::Cat, "cat movement requires tensor and dimension arguments"},
        {MovementOp::Slice, "slice requires range arguments"},
        {static_cast<MovementOp>(4), "unknown tensor movement operation"},
        {static_cast<MovementOp>(11), "unknown tensor movement operation"},
        {static_cast<MovementOp>(13), "unknown tensor movement operation"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text([&] { (void)t.movement(c.op, MovementArgs{}); }),
                    StartsWith(contract_prefix("false", c.message)));
    }
    EXPECT_THAT(thrown_text([] { (void)Tensor().movement(MovementOp::Reshape, std::vector<int>{1}); }),
                StartsWith(contract_prefix("is_valid()", "movement operation requires a valid tensor")));
}

TEST_P(MovementTest, TransposeAndFlattenDefaultsWithoutAPair) {
    const Tensor t = floats(iota(24), TensorShape{2, 3, 4}, device());
    const Tensor swapped = t.movement(MovementOp::Transpose, MovementArgs{});
    EXPECT_THAT(dims_of(swapped), ElementsAre(2, 4, 3));
    EXPECT_THAT(swapped.strides().to_vector(), ElementsAre(12, 1, 4));
    EXPECT_THAT(dims_of(t.movement(MovementOp::Flatten, MovementArgs{})), ElementsAre(24));
    const Tensor line = floats(iota(3), TensorShape{3}, device());
    const Tensor same = line.movement(MovementOp::Transpose, MovementArgs{});
    EXPECT_THAT(dims_of(same), ElementsAre(3));
    EXPECT_TRUE(same.shares_storage_with(line));
}

TEST_P(MovementTest, TSwapsTheLastTwoDimensions) {
    const Tensor t = floats(iota(24), TensorShape{2, 3, 4}, device());
    const Tensor swapped = t.t();
    EXPECT_THAT(dims_of(swapped), ElementsAre(2, 4, 3));
    EXPECT_THAT(swapped.strides().to_vector(), ElementsAre(12, 1, 4));
    const Tensor m = floats(iota(6), TensorShape{2, 3}, device()).t();
    EXPECT_THAT(dims_of(m), ElementsAre(3, 2));
    EXPECT_THAT(m.strides().to_vector(), ElementsAre(1, 3));
    EXPECT_THAT(dims_of(floats(iota(3), TensorShape{3}, device()).t()), ElementsAre(3));
    EXPECT_THAT(thrown_text([] { (void)Tensor().t(); }),
                StartsWith(contract_prefix("is_valid()", "t() requires a valid tensor")));
}

TEST_P(MovementTest, PadPlacesTheSourceInsideZeros) {
    const Tensor t = floats(iota(12), TensorShape{3, 4}, device());
    const Tensor padded = t.movement(MovementOp::Pad, std::vector<std::pair<int, int>>{{1, 2}});
    ASSERT_THAT(dims_of(padded), ElementsAre(6, 4));
    std::vector<float> expected(24, 0.0f);
    for (int i = 0; i < 12; ++i) {
        expected[static_cast<std::size_t>(4 + i)] = static_cast<float>(i);
    }
    EXPECT_THAT(values_of<float>(padded), ElementsAreArray(expected));

    const Tensor both = floats({1, 2, 3, 4}, TensorShape{2, 2}, device())
                            .movement(MovementOp::Pad, std::vector<std::pair<int, int>>{{0, 1}, {1, 0}});
    EXPECT_THAT(dims_of(both), ElementsAre(3, 3));
    EXPECT_THAT(values_of<float>(both), ElementsAre(0, 1, 2, 0, 3, 4, 0, 0, 0));
}

TEST_P(MovementTest, PadReadsStridedSources) {
    const Tensor t = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, device()).transpose(0, 1);
    const Tensor padded = t.movement(MovementOp::Pad, std::vector<std::pair<int, int>>{{0, 0}, {1, 1}});
    EXPECT_THAT(dims_of(padded), ElementsAre(3, 4));
    EXPECT_THAT(values_of<float>(padded), ElementsAre(0, 1, 4, 0, 0, 2, 5, 0, 0, 3, 6, 0));
    const Tensor wide = floats({9}, TensorShape{1}, device()).expand({3});
    EXPECT_THAT(values_of<float>(wide.movement(MovementOp::Pad, std::vector<std::pair<int, int>>{{1, 0}})),
                ElementsAre(0, 9, 9, 9));
}

TEST_P(MovementTest, PadRejections) {
    const Tensor t = floats(iota(12), TensorShape{3, 4}, device());
    const Tensor i = ints({1, 2, 3}, TensorShape{3}, device());
    using Widths = std::vector<std::pair<int, int>>;
    EXPECT_THAT(thrown_text([&] { (void)t.movement(MovementOp::Pad, Widths{{0, 0}, {0, 0}, {0, 0}}); }),
                StartsWith(contract_prefix("padding->size() <= shape_.rank()",
                                           "pad has more entries than tensor dimensions")));
    EXPECT_THAT(thrown_text([&] { (void)i.movement(MovementOp::Pad, Widths{{1, 1}}); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32", "pad currently supports only Float32")));
    EXPECT_THAT(thrown_text([&] { (void)t.movement(MovementOp::Pad, Widths{{0, -1}}); }),
                StartsWith(contract_prefix("(*padding)[i].first >= 0 && (*padding)[i].second >= 0",
                                           "pad widths must be non-negative")));
}

TEST(Movement, FlipReversesAlongEachAxisInOrder) {
    const Tensor t = floats(iota(6), TensorShape{2, 3});
    EXPECT_THAT(values_of<float>(t.movement(MovementOp::Flip, std::vector<int>{1})), ElementsAre(2, 1, 0, 5, 4, 3));
    EXPECT_THAT(values_of<float>(t.movement(MovementOp::Flip, std::vector<int>{0})), ElementsAre(3, 4, 5, 0, 1, 2));
    EXPECT_THAT(values_of<float>(t.movement(MovementOp::Flip, std::vector<int>{-1, 0})),
                ElementsAre(5, 4, 3, 2, 1, 0));
    const Tensor twice = t.movement(MovementOp::Flip, std::vector<int>{0, 0});
    EXPECT_FALSE(twice.shares_storage_with(t));
    EXPECT_THAT(values_of<float>(twice), ElementsAre(0, 1, 2, 3, 4, 5));
    EXPECT_THAT(values_of<float>(t.movement(MovementOp::Flip, std::vector<int>{})), ElementsAre(0, 1, 2, 3, 4, 5));
    // A strided source flips in its logical order.
    EXPECT_THAT(values_of<float>(t.transpose(0, 1).movement(MovementOp::Flip, std::vector<int>{0})),
                ElementsAre(2, 5, 1, 4, 0, 3));
}

TEST(Movement, FlipRejections) {
    const Tensor scalar = Tensor::full(TensorShape{}, 1.0f, Device::CPU);
    EXPECT_THAT(thrown_text([&] { (void)scalar.movement(MovementOp::Flip, std::vector<int>{0}); }),
                StartsWith(contract_prefix("axis >= 0 && axis < static_cast<int>(shape_.rank())",
                                           "flip axis is out of range")));
    const Tensor on_device = floats(iota(3), TensorShape{3}, Device::CUDA);
    EXPECT_THAT(thrown_text([&] { (void)on_device.movement(MovementOp::Flip, std::vector<int>{0}); }),
                StartsWith(contract_prefix("device_ == Device::CPU && dtype_ == DataType::Float32",
                                           "flip currently supports only CPU Float32 tensors")));
    const Tensor i = ints({1, 2}, TensorShape{2});
    EXPECT_THAT(thrown_text([&] { (void)i.movement(MovementOp::Flip, std::vector<int>{0}); }),
                StartsWith(contract_prefix("device_ == Device::CPU && dtype_ == DataType::Float32",
                                           "flip currently supports only CPU Float32 tensors")));
}

TEST_P(MovementTest, CatAlongTheFirstDimension) {
    const Tensor a = floats(iota(6), TensorShape{2, 3}, device());
    const Tensor b = floats({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, TensorShape{4, 3}, device());
    const Tensor joined = a.movement(MovementOp::Cat, std::pair<const Tensor*, int>{&b, 0});
    EXPECT_THAT(dims_of(joined), ElementsAre(6, 3));
    EXPECT_THAT(values_of<float>(joined),
                ElementsAre(0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21));
    // Views are read in logical order, not as raw bytes from their first element.
    const Tensor square = floats({1, 2, 3, 4}, TensorShape{2, 2}, device());
    const Tensor col = square.transpose(0, 1);
    EXPECT_THAT(values_of<float>(col.movement(MovementOp::Cat, std::pair<const Tensor*, int>{&square, -2})),
                ElementsAre(1, 3, 2, 4, 1, 2, 3, 4));
    const Tensor empty = Tensor::empty(TensorShape{0, 3}, device());
    EXPECT_THAT(values_of<float>(empty.movement(MovementOp::Cat, std::pair<const Tensor*, int>{&a, 0})),
                ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST_P(MovementTest, CatRejections) {
    const Tensor a = floats(iota(6), TensorShape{2, 3}, device());
    const Tensor wide = floats(iota(8), TensorShape{2, 4}, device());
    const Tensor line = floats(iota(3), TensorShape{3}, device());
    const Tensor i = ints({1, 2, 3}, TensorShape{1, 3}, device());
    const Tensor elsewhere = floats(iota(3), TensorShape{1, 3}, device() == Device::CPU ? Device::CUDA : Device::CPU);
    const Tensor scalar = Tensor::full(TensorShape{}, 1.0f, device());
    const Tensor invalid;
    using Args = std::pair<const Tensor*, int>;
    struct Case {
        const Tensor* self;
        Args args;
        const char* condition;
        const char* message;
    };
    const std::vector<Case> cases{
        {&a, {nullptr, 0}, "cat_args->first != nullptr", "cat movement requires a non-null source tensor"},
        {&a, {&invalid, 0}, "other.is_valid()", "cat movement requires a valid source tensor"},
        {&scalar, {&scalar, 0}, "shape_.rank() > 0", "cat movement cannot concatenate rank-0 tensors"},
        {&a, {&a, 1}, "dim == 0", "cat movement currently supports only dimension 0"},
        {&a, {&line, 0}, "shape_.rank() == other.shape().rank()", "cat movement tensor ranks must match"},
        {&a, {&elsewhere, 0}, "device_ == other.device()", "cat movement tensors must share a device"},
        {&a, {&i, 0}, "dtype_ == other.dtype()", "cat movement tensor dtypes must match"},
        {&a, {&wide, 0}, "i == static_cast<size_t>(dim) || shape_[i] == other.shape()[i]",
         "cat movement non-concatenated dimensions must match"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text([&] { (void)c.self->movement(MovementOp::Cat, c.args); }),
                    StartsWith(contract_prefix(c.condition, c.message)));
    }
}

TEST(MovementViews, PermuteLayouts) {
    const Tensor t = floats(iota(24), TensorShape{2, 3, 4});
    struct Case {
        std::vector<int> axes;
        std::vector<std::uint64_t> dims;
        std::vector<std::uint64_t> strides;
        bool contiguous;
    };
    const std::vector<Case> cases{
        {{2, 0, 1}, {4, 2, 3}, {1, 12, 4}, false},
        {{0, 1, 2}, {2, 3, 4}, {12, 4, 1}, true},
        {{-1, 0, 1}, {4, 2, 3}, {1, 12, 4}, false},
    };
    for (const Case& c : cases) {
        const Tensor p = t.permute(std::span<const int>(c.axes));
        EXPECT_THAT(dims_of(p), ElementsAreArray(c.dims));
        EXPECT_THAT(p.strides().to_vector(), ElementsAreArray(c.strides));
        EXPECT_EQ(p.is_contiguous(), c.contiguous);
        EXPECT_TRUE(p.is_view());
        EXPECT_TRUE(p.shares_storage_with(t));
    }
    EXPECT_THAT(thrown_text([&] { (void)t.permute({0, 1}); }),
                StartsWith(contract_prefix("axes.size() == rank", "permute requires 3 axes, got 2")));
    EXPECT_THAT(thrown_text([&] { (void)t.permute({0, 0, 1}); }),
                StartsWith(contract_prefix("!used[resolved]", "permute axis 0 is duplicated")));
    // The range test comes before the duplicate test.
    EXPECT_THAT(thrown_text([&] { (void)t.permute({0, -4, 0}); }),
                StartsWith(contract_prefix("resolved >= 0 && resolved < static_cast<int>(rank)",
                                           "permute axis -4 is out of range for rank 3")));
    const Tensor scalar = Tensor::full(TensorShape{}, 2.0f, Device::CPU);
    const Tensor same = scalar.permute(std::span<const int>{});
    EXPECT_EQ(same.shape().rank(), 0u);
    EXPECT_TRUE(same.is_view());
}

TEST(MovementViews, SlicesClampRangesAndRejectEmptySingleDimensionSlices) {
    const Tensor t = floats(iota(20), TensorShape{5, 4});
    struct Case {
        std::vector<std::pair<int, int>> ranges;
        std::vector<std::uint64_t> dims;
        std::uint64_t offset;
    };
    const std::vector<Case> cases{
        {{{1, 100}}, {4, 4}, 4},
        {{{-2, -1}}, {1, 4}, 12},
        {{{3, 1}}, {0, 4}, 12},
        {{{0, 5}, {-3, 10}}, {5, 3}, 1},
        {{}, {5, 4}, 0},
    };
    for (const Case& c : cases) {
        const Tensor s = t.slice(std::span<const std::pair<int, int>>(c.ranges));
        EXPECT_THAT(dims_of(s), ElementsAreArray(c.dims));
        EXPECT_EQ(s.storage_offset(), c.offset);
        EXPECT_THAT(s.strides().to_vector(), ElementsAre(4, 1));
    }
    const Tensor line = floats(iota(5), TensorShape{5});
    EXPECT_THAT(thrown_text([&] { (void)line.slice(0, 2, 2); }),
                StartsWith(contract_prefix("start < end && end <= shape_[dim]",
                                           "slice range [2, 2) is invalid for dimension 0 of size 5")));
    EXPECT_THAT(thrown_text([&] { (void)line.slice(1, 0, 1); }),
                StartsWith(contract_prefix("dim < shape_.rank()", "slice dimension 1 is out of range for rank 1")));
    EXPECT_THAT(thrown_text([] { (void)Tensor().slice(0, 0, 1); }),
                StartsWith(contract_prefix("is_valid()", "slice requires a valid tensor")));
}

TEST(MovementViews, ExpandSqueezeUnsqueezeAndFlatten) {
    const Tensor column = floats({1, 2, 3}, TensorShape{3, 1});
    const Tensor grid = column.expand(TensorShape{2, 3, 4});
    EXPECT_THAT(dims_of(grid), ElementsAre(2, 3, 4));
    EXPECT_THAT(grid.strides().to_vector(), ElementsAre(0, 1, 0));
    const Tensor line = floats({1, 2, 3}, TensorShape{3});
    EXPECT_THAT(dims_of(line.expand({2, -1})), ElementsAre(2, 3));
    EXPECT_THAT(thrown_text([&] { (void)line.expand(TensorShape{4}); }),
                StartsWith(contract_prefix("padded_shape[i] == 1 || padded_shape[i] == target_dim",
                                           "expand cannot change dimension 0 from 3 to 4")));
    EXPECT_THAT(thrown_text([&] { (void)floats(iota(6), TensorShape{2, 3}).expand(TensorShape{3}); }),
                StartsWith(contract_prefix("target_shape.rank() >= shape_.rank()", "expand cannot reduce tensor rank")));
    EXPECT_THAT(thrown_text([&] { (void)line.expand({-1, 3}); }),
                StartsWith(contract_prefix("i >= leading_dimensions", "expand cannot use -1 for a new leading dimension")));
    EXPECT_THAT(thrown_text([&] { (void)line.expand({-2}); }),
                StartsWith(contract_prefix("dim >= -1", "expand dimensions must be non-negative or -1")));

    EXPECT_EQ(floats({5}, TensorShape{1, 1}).squeeze().shape().rank(), 0u);
    const Tensor matrix = floats(iota(6), TensorShape{2, 3});
    EXPECT_THAT(dims_of(matrix.squeeze(1)), ElementsAre(2, 3));
    const Tensor scalar = Tensor::full(TensorShape{}, 1.0f, Device::CPU);
    EXPECT_THAT(thrown_text([&] { (void)scalar.squeeze(1); }),
                StartsWith(contract_prefix("dim == 0 || dim == -1", "scalar squeeze dimension is out of range")));
    const Tensor tall = matrix.unsqueeze(-1);
    EXPECT_THAT(dims_of(tall), ElementsAre(2, 3, 1));
    EXPECT_THAT(tall.strides().to_vector(), ElementsAre(3, 1, 1));
    const Tensor front = matrix.transpose(0, 1).unsqueeze(0);
    EXPECT_THAT(dims_of(front), ElementsAre(1, 3, 2));
    EXPECT_THAT(front.strides().to_vector(), ElementsAre(3, 1, 3));
    EXPECT_THAT(thrown_text([&] { (void)matrix.unsqueeze(3); }),
                StartsWith(contract_prefix("resolved >= 0 && resolved <= static_cast<int>(shape_.rank())",
                                           "unsqueeze dimension is out of range")));

    EXPECT_THAT(dims_of(floats(iota(24), TensorShape{2, 3, 4}).flatten(0, -1)), ElementsAre(24));
    EXPECT_THAT(dims_of(floats(iota(24), TensorShape{2, 3, 4}).flatten(1, 2)), ElementsAre(2, 12));
    EXPECT_THAT(dims_of(scalar.flatten(0, -1)), ElementsAre(1));
    EXPECT_THAT(thrown_text([&] { (void)matrix.flatten(1, 0); }),
                StartsWith(contract_prefix("detail::tensor_dim_is_valid(start, shape_.rank()) && "
                                           "detail::tensor_dim_is_valid(end, shape_.rank()) && start <= end",
                                           "flatten dimensions are invalid")));
}

TEST(MovementViews, TransposeAlwaysDrawsAnIdAndKeepsTheLayoutForOneDimension) {
    ASSERT_FALSE(Tensor::profiling_enabled());
    const Tensor matrix = floats(iota(6), TensorShape{2, 3});
    const Tensor swapped = matrix.transpose(0, 1);
    const Tensor again = matrix.transpose(0, 1);
    EXPECT_NE(swapped.debug_id(), 0u);
    EXPECT_NE(swapped.debug_id(), again.debug_id());
    // The other views take ids only while profiling.
    EXPECT_EQ(matrix.permute({1, 0}).debug_id(), 0u);
    const Tensor same = matrix.transpose(0, 0);
    EXPECT_THAT(dims_of(same), ElementsAre(2, 3));
    EXPECT_THAT(same.strides().to_vector(), ElementsAre(3, 1));
    EXPECT_TRUE(same.is_contiguous());
    EXPECT_THAT(thrown_text([&] { (void)matrix.transpose(0, 2); }),
                StartsWith(contract_prefix("detail::tensor_dim_is_valid(dim1, shape_.rank()) && "
                                           "detail::tensor_dim_is_valid(dim2, shape_.rank())",
                                           "transpose dimensions are out of range")));
}

TEST(BroadcastTo, FreeFunction) {
    const Tensor row = floats({1, 2, 3}, TensorShape{3});
    const Tensor same = broadcast_to(row, TensorShape{3});
    EXPECT_TRUE(same.shares_storage_with(row));
    const Tensor grid = broadcast_to(row, TensorShape{2, 3});
    EXPECT_THAT(grid.strides().to_vector(), ElementsAre(0, 1));
    EXPECT_THAT(values_of<float>(grid), ElementsAre(1, 2, 3, 1, 2, 3));
    const Tensor none = broadcast_to(Tensor::empty(TensorShape{0, 3}, Device::CPU), TensorShape{2, 0, 3});
    EXPECT_THAT(dims_of(none), ElementsAre(2, 0, 3));
    EXPECT_THAT(thrown_text([] { (void)broadcast_to(floats({1, 2}, TensorShape{2}), TensorShape{3}); }),
                StartsWith(contract_prefix("!broadcast_shape.empty() && broadcast_shape == target_dims",
                                           "Cannot broadcast shape [2] to [3]")));
    EXPECT_THAT(thrown_text([] { (void)broadcast_to(Tensor(), TensorShape{3}); }),
                StartsWith(contract_prefix("src.is_valid()", "Cannot broadcast an invalid tensor")));
}

} // namespace
} // namespace vnh::core
