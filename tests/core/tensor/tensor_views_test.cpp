#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(i);
    }
    return v;
}

class TensorViewsTest : public ::testing::TestWithParam<Device> {
protected:
    Device device() const { return GetParam(); }
    Tensor matrix() const { return floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, device()); }
};

INSTANTIATE_TEST_SUITE_P(BothDevices, TensorViewsTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return std::string(device_name(info.param)); });

TEST_P(TensorViewsTest, ContiguousOfDenseTensorSharesStorage) {
    Tensor base = matrix();
    Tensor dense = base.contiguous();
    EXPECT_TRUE(dense.shares_storage_with(base));
    EXPECT_EQ(dense.data_ptr(), base.data_ptr());
}

TEST_P(TensorViewsTest, ContiguousOfTransposeCopiesInRowMajorOrder) {
    const Tensor base = matrix();
    const Tensor transposed = base.transpose(0, 1);
    EXPECT_FALSE(transposed.is_contiguous());
    EXPECT_TRUE(transposed.shares_storage_with(base));
    const Tensor dense = transposed.contiguous();
    EXPECT_TRUE(dense.is_contiguous());
    EXPECT_FALSE(dense.shares_storage_with(base));
    EXPECT_EQ(dense.shape(), (TensorShape{3, 2}));
    EXPECT_EQ(dense.strides(), (RankedDims{2, 1}));
    EXPECT_THAT(values_of<float>(dense), ElementsAre(1, 4, 2, 5, 3, 6));
}

TEST_P(TensorViewsTest, ContiguousOfHighRankPermutationMatchesReference) {
    // Ranks 1 and 5 take the generic path; check every element against index arithmetic.
    const Tensor base = floats(iota(2 * 3 * 2 * 2 * 3), TensorShape{2, 3, 2, 2, 3}, device());
    const Tensor permuted = base.permute({4, 2, 0, 3, 1});
    const std::vector<float> got = values_of<float>(permuted);
    ASSERT_EQ(got.size(), 72U);
    std::size_t k = 0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 2; ++b)
            for (int c = 0; c < 2; ++c)
                for (int d = 0; d < 2; ++d)
                    for (int e = 0; e < 3; ++e) {
                        // permuted[a,b,c,d,e] = base[c,e,b,d,a]
                        const int linear = (((c * 3 + e) * 2 + b) * 2 + d) * 3 + a;
                        EXPECT_EQ(got[k++], static_cast<float>(linear));
                    }
    const Tensor strided = floats(iota(10), TensorShape{10}, device()).slice({{1, 9}}).reshape({4, 2}).slice({{0, 4}, {1, 2}}).squeeze(1);
    EXPECT_THAT(values_of<float>(strided), ElementsAre(2, 4, 6, 8));
}

TEST_P(TensorViewsTest, ContiguousOfLargeTransposeMatchesReference) {
    // Large enough for the parallel row copy; rows of 300 and of 7 elements.
    for (const std::uint64_t cols : {300U, 7U}) {
        const std::uint64_t rows = 200;
        const Tensor base = floats(iota(rows * cols), TensorShape{rows, cols}, device());
        const std::vector<float> got = values_of<float>(base.t());
        ASSERT_EQ(got.size(), rows * cols);
        bool all_equal = true;
        for (std::uint64_t c = 0; c < cols; ++c) {
            for (std::uint64_t r = 0; r < rows; ++r) {
                all_equal = all_equal && got[c * rows + r] == static_cast<float>(r * cols + c);
            }
        }
        EXPECT_TRUE(all_equal) << cols;
        const std::vector<std::int32_t> converted = values_of<std::int32_t>(base.t().to(DataType::Int32));
        EXPECT_EQ(converted[1], static_cast<std::int32_t>(cols));
        EXPECT_EQ(converted.back(), static_cast<std::int32_t>(rows * cols - 1));
    }
}

TEST_P(TensorViewsTest, ContiguousOfEmptyNonContiguousTensorReturnsEmptyTensor) {
    const Tensor empty = Tensor::empty(TensorShape{0, 3}, device()).transpose(0, 1);
    EXPECT_FALSE(empty.is_contiguous());
    const Tensor dense = empty.contiguous();
    EXPECT_EQ(dense.shape(), (TensorShape{3, 0}));
    EXPECT_TRUE(dense.is_contiguous());
}

TEST_P(TensorViewsTest, ExpandedRowMaterialisesToRepeatedRows) {
    const Tensor row = floats({7, 8, 9}, TensorShape{1, 3}, device());
    const Tensor expanded = row.expand({4, 3});
    EXPECT_TRUE(expanded.has_zero_stride());
    EXPECT_TRUE(expanded.shares_storage_with(row));
    const Tensor dense = expanded.contiguous();
    EXPECT_FALSE(dense.has_zero_stride());
    EXPECT_THAT(values_of<float>(dense), ElementsAre(7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9));
}

TEST_P(TensorViewsTest, ZeroStrideOnExtentOneIsNotZeroStride) {
    const Tensor row = floats({7, 8, 9}, TensorShape{3}, device());
    const Tensor view = TensorInternals::create_strided_view(row, TensorShape{1, 3}, RankedDims{0, 1});
    EXPECT_FALSE(view.has_zero_stride());
}

TEST_P(TensorViewsTest, InPlaceWriteOnBroadcastViewIsRefused) {
    const Tensor row = floats({1, 2}, TensorShape{1, 2}, device());
    Tensor expanded = row.expand({3, 2});
    EXPECT_EQ(thrown_text([&] { expanded.zero_(); }),
              "zero_ is not supported on zero-stride expand/broadcast views (materialize with contiguous() first)");
    EXPECT_THAT(values_of<float>(row), ElementsAre(1, 2));
    Tensor single_row = TensorInternals::create_strided_view(row, TensorShape{1, 2}, RankedDims{0, 1});
    single_row.zero_();
    EXPECT_THAT(values_of<float>(row), ElementsAre(0, 0));
}

TEST_P(TensorViewsTest, RawPointerOfExpandedViewDetachesIt) {
    Tensor row = floats({1, 2}, TensorShape{2}, device());
    Tensor expanded = row.expand({3, 2});
    float* p = expanded.ptr<float>();
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(expanded.shares_storage_with(row));
    EXPECT_TRUE(expanded.is_contiguous());
    const float nine = 9.0f;
    ASSERT_EQ(cuda::memcpy(p, &nine, sizeof(float),
                           device() == Device::CUDA ? cuda::MemcpyKind::HostToDevice : cuda::MemcpyKind::HostToHost),
              cuda::Status::Success);
    EXPECT_THAT(values_of<float>(row), ElementsAre(1, 2));
    EXPECT_THAT(values_of<float>(expanded), ElementsAre(9, 2, 1, 2, 1, 2));
}

TEST_P(TensorViewsTest, ReshapeOfContiguousIsAViewAndOfNonContiguousACopy) {
    const Tensor base = matrix();
    const Tensor reshaped = base.reshape({3, -1});
    EXPECT_EQ(reshaped.shape(), (TensorShape{3, 2}));
    EXPECT_TRUE(reshaped.shares_storage_with(base));
    EXPECT_TRUE(reshaped.is_view());
    const Tensor copied = base.t().view({6});
    EXPECT_FALSE(copied.shares_storage_with(base));
    EXPECT_THAT(values_of<float>(copied), ElementsAre(1, 4, 2, 5, 3, 6));
    EXPECT_EQ(base.flatten().shape(), (TensorShape{6}));
}

TEST_P(TensorViewsTest, SliceIsAViewWithOffset) {
    const Tensor base = floats(iota(12), TensorShape{4, 3}, device());
    const Tensor rows = base.slice(0, 1, 3);
    EXPECT_TRUE(rows.shares_storage_with(base));
    EXPECT_TRUE(rows.is_contiguous());
    EXPECT_EQ(rows.storage_offset(), 3U);
    EXPECT_THAT(values_of<float>(rows), ElementsAre(3, 4, 5, 6, 7, 8));
    const Tensor cols = base.slice({{-3, 100}, {1, -1}});
    EXPECT_EQ(cols.shape(), (TensorShape{3, 1}));
    EXPECT_THAT(values_of<float>(cols), ElementsAre(4, 7, 10));
}

TEST_P(TensorViewsTest, SplitBatchGivesViewsOfConsecutiveRows) {
    const Tensor base = floats(iota(20), TensorShape{10, 2}, device());
    const std::vector<Tensor> pieces = Tensor::split_batch(base, 4);
    ASSERT_EQ(pieces.size(), 3U);
    const std::uint64_t rows[] = {4, 4, 2};
    const float first[] = {0, 8, 16};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].shape()[0], rows[i]);
        EXPECT_TRUE(pieces[i].shares_storage_with(base));
        EXPECT_EQ(values_of<float>(pieces[i]).front(), first[i]);
    }
    for (const std::uint64_t size : {10U, 11U}) {
        const std::vector<Tensor> whole = Tensor::split_batch(base, size);
        ASSERT_EQ(whole.size(), 1U);
        EXPECT_EQ(whole[0].shape(), base.shape());
    }
    const Tensor none = Tensor::empty(TensorShape{0, 2}, device());
    const std::vector<Tensor> single = Tensor::split_batch(none, 4);
    ASSERT_EQ(single.size(), 1U);
    EXPECT_TRUE(single[0].shares_storage_with(none));
}

TEST(TensorViewsShapeTest, BroadcastShape) {
    struct Case {
        TensorShape a;
        TensorShape b;
        TensorShape expected;
    };
    const Case cases[] = {
        {{3, 1}, {1, 4}, {3, 4}},
        {{5}, {2, 1}, {2, 5}},
        {{2, 3}, {4, 3}, {}},
        {{0}, {2, 1}, {2, 0}},
    };
    for (const Case& c : cases) {
        const Tensor t = Tensor::empty(c.a, Device::CPU);
        EXPECT_EQ(t.broadcast_shape(c.b), c.expected) << c.a.str() << " with " << c.b.str();
    }
}

TEST(TensorViewsShapeTest, CanBroadcastTo) {
    struct Case {
        TensorShape from;
        TensorShape to;
        bool expected;
    };
    const Case cases[] = {
        {{3}, {2, 3}, true},   {{2, 3}, {3}, false},   {{3, 1}, {1, 3}, false},
        {{0}, {2, 0}, true},   {{0}, {2, 5}, false},   {{1}, {4, 0}, true},
    };
    for (const Case& c : cases) {
        const Tensor t = Tensor::empty(c.from, Device::CPU);
        EXPECT_EQ(t.can_broadcast_to(c.to), c.expected) << c.from.str() << " to " << c.to.str();
    }
}

TEST(TensorViewsShapeTest, BroadcastToOwnShapeSharesAndEmptyTargetIsFresh) {
    const Tensor t = floats({1, 2, 3}, TensorShape{3});
    EXPECT_TRUE(t.broadcast_to(TensorShape{3}).shares_storage_with(t));
    const Tensor zero = Tensor::empty(TensorShape{0}, Device::CPU);
    const Tensor fresh = zero.broadcast_to(TensorShape{2, 0});
    EXPECT_EQ(fresh.shape(), (TensorShape{2, 0}));
    EXPECT_FALSE(fresh.is_view());
    EXPECT_THAT(thrown_text([&] { (void)t.broadcast_to(TensorShape{2, 4}); }),
                StartsWith(contract_prefix("can_broadcast_to(target_shape)", "cannot broadcast shape [3] to [2, 4]")));
    EXPECT_THAT(thrown_text([] { (void)Tensor().broadcast_to(TensorShape{2}); }),
                StartsWith(contract_prefix("is_valid()", "broadcast_to requires a valid tensor")));
}

TEST(TensorViewsShapeTest, BroadcastOfDeferredTensorStaysDeferred) {
    int runs = 0;
    const Tensor deferred = TensorInternals::make_deferred_expr_tensor(TensorShape{3}, Device::CPU, DataType::Float32,
                                                                       [&runs] {
                                                                           ++runs;
                                                                           return floats({1, 2, 3}, TensorShape{3});
                                                                       });
    const Tensor broadcast = deferred.broadcast_to(TensorShape{2, 3});
    EXPECT_TRUE(broadcast.is_deferred());
    EXPECT_TRUE(deferred.is_deferred());
    EXPECT_EQ(runs, 0);
    EXPECT_THAT(values_of<float>(broadcast), ElementsAre(1, 2, 3, 1, 2, 3));
}

TEST(TensorViewsShapeTest, ViewsOfDeferredTensorStayDeferred) {
    const Tensor deferred = TensorInternals::make_deferred_expr_tensor(
        TensorShape{2, 3}, Device::CPU, DataType::Float32, [] { return floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}); });
    const Tensor permuted = deferred.transpose(0, 1);
    const Tensor sliced = deferred.slice(1, 1, 3);
    const Tensor unsqueezed = deferred.unsqueeze(0);
    EXPECT_TRUE(permuted.is_deferred());
    EXPECT_TRUE(sliced.is_deferred());
    EXPECT_TRUE(unsqueezed.is_deferred());
    EXPECT_TRUE(deferred.is_deferred());
    EXPECT_THAT(values_of<float>(permuted), ElementsAre(1, 4, 2, 5, 3, 6));
    EXPECT_THAT(values_of<float>(sliced), ElementsAre(2, 3, 5, 6));
    EXPECT_EQ(unsqueezed.shape(), (TensorShape{1, 2, 3}));
}

TEST(TensorViewsShapeTest, SqueezeAndUnsqueeze) {
    const Tensor t = Tensor::empty(TensorShape{1, 3, 1}, Device::CPU);
    EXPECT_EQ(t.squeeze().shape(), (TensorShape{3}));
    EXPECT_EQ(t.squeeze(-1).shape(), (TensorShape{1, 3}));
    const Tensor m = Tensor::empty(TensorShape{2, 3}, Device::CPU);
    const Tensor same = m.squeeze(0);
    EXPECT_EQ(same.shape(), (TensorShape{2, 3}));
    EXPECT_TRUE(same.is_view());
    EXPECT_EQ(m.unsqueeze(-1).shape(), (TensorShape{2, 3, 1}));
    EXPECT_EQ(m.unsqueeze(1).shape(), (TensorShape{2, 1, 3}));
    EXPECT_EQ(m.unsqueeze(1).strides(), (RankedDims{3, 3, 1}));
    EXPECT_TRUE(m.unsqueeze(0).is_contiguous());
}

TEST(TensorViewsShapeTest, TryReshapeReturnsNothingForAnotherCount) {
    const Tensor t = Tensor::empty(TensorShape{2, 3}, Device::CPU);
    EXPECT_FALSE(t.try_reshape(TensorShape{4}).has_value());
    EXPECT_FALSE(Tensor().try_reshape(TensorShape{1}).has_value());
    ASSERT_TRUE(t.try_reshape(TensorShape{3, 2}).has_value());
}

TEST(TensorViewsShapeTest, MovementFailuresHaveTheirTexts) {
    const Tensor t = Tensor::empty(TensorShape{2, 3}, Device::CPU);
    struct Case {
        std::function<void()> call;
        std::string expected;
    };
    const Case cases[] = {
        {[&] { (void)t.reshape({4, -1}); },
         contract_prefix("known_size != 0 && total_elements % known_size == 0",
                         "reshape inferred dimension is ambiguous or non-integral")},
        {[&] { (void)t.reshape({-1, -1}); }, contract_prefix("infer_dim == -1", "reshape can infer only one dimension")},
        {[&] { (void)t.reshape({7}); },
         contract_prefix("total == numel()", "reshape element count must remain unchanged")},
        {[&] { (void)t.reshape(TensorShape{7}); },
         contract_prefix("new_shape.elements() == numel()",
                         "reshape element mismatch: requested 7 elements for tensor with 6")},
        {[&] { (void)t.permute({0}); }, contract_prefix("axes.size() == rank", "permute requires 2 axes, got 1")},
        {[&] { (void)t.permute({0, 0}); }, contract_prefix("!used[resolved]", "permute axis 0 is duplicated")},
        {[&] { (void)t.permute({0, 5}); },
         contract_prefix("resolved >= 0 && resolved < static_cast<int>(rank)", "permute axis 5 is out of range for rank 2")},
        {[&] { (void)t.expand({4, 3}); },
         contract_prefix("padded_shape[i] == 1 || padded_shape[i] == target_dim",
                         "expand cannot change dimension 0 from 2 to 4")},
        {[&] { (void)t.expand({-1, 2, 3}); },
         contract_prefix("i >= leading_dimensions", "expand cannot use -1 for a new leading dimension")},
        {[&] { (void)t.expand({3}); }, contract_prefix("vec->size() >= shape_.rank()", "expand cannot reduce tensor rank")},
        {[&] { (void)t.squeeze(2); },
         contract_prefix("resolved >= 0 && resolved < static_cast<int>(shape_.rank())", "squeeze dimension is out of range")},
        {[&] { (void)t.unsqueeze(4); },
         contract_prefix("resolved >= 0 && resolved <= static_cast<int>(shape_.rank())",
                         "unsqueeze dimension is out of range")},
        {[&] { (void)t.transpose(0, 2); }, "VNH boundary contract failed: detail::tensor_dim_is_valid(dim1"},
        {[&] { (void)t.flatten(1, 0); }, "VNH boundary contract failed: detail::tensor_dim_is_valid(start"},
        {[&] { (void)t.slice(2, 0, 1); },
         contract_prefix("dim < shape_.rank()", "slice dimension 2 is out of range for rank 2")},
        {[&] { (void)t.slice(1, 2, 2); },
         contract_prefix("start < end && end <= shape_[dim]", "slice range [2, 2) is invalid for dimension 1 of size 3")},
        {[&] { (void)t.slice({{0, 1}, {0, 1}, {0, 1}}); },
         contract_prefix("ranges.size() <= shape_.rank()", "slice has more ranges than tensor dimensions")},
        {[&] { (void)Tensor::split_batch(t, 0); },
         contract_prefix("batch_size > 0", "split_batch batch size must be positive")},
        {[&] { (void)Tensor::split_batch(Tensor(), 1); },
         contract_prefix("tensor.is_valid()", "split_batch requires a valid tensor")},
        {[&] { (void)Tensor().movement(MovementOp::Reshape, std::vector<int>{1}); },
         contract_prefix("is_valid()", "movement operation requires a valid tensor")},
        {[&] { (void)t.movement(MovementOp::Squeeze, std::vector<int>{1}); },
         contract_prefix("false", "squeeze requires an integer dimension")},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text(c.call), StartsWith(c.expected));
    }
    const std::vector<int> dims{5};
    EXPECT_THAT(thrown_text([&] { (void)t.resolve_dims(dims); }),
                StartsWith(contract_prefix("detail::tensor_dim_is_valid(r, shape_.rank())",
                                           "dimension 5 is out of range for rank 2")));
}

TEST(TensorViewsShapeTest, ResolveDimsCountsNegativeFromTheEnd) {
    const Tensor t = Tensor::empty(TensorShape{2, 3, 4}, Device::CPU);
    const std::vector<int> dims{-1, 0, -3};
    EXPECT_THAT(t.resolve_dims(dims), ElementsAre(2, 0, 0));
    const Tensor scalar = Tensor::empty(TensorShape{}, Device::CPU);
    const std::vector<int> last{-1};
    EXPECT_THAT(scalar.resolve_dims(last), ElementsAre(0));
    EXPECT_EQ(scalar.flatten().shape(), (TensorShape{1}));
    EXPECT_EQ(scalar.squeeze(-1).shape(), (TensorShape{}));
}

TEST(TensorSliceHelpersTest, OffsetsAndContiguityOfBoxes) {
    const Tensor t = floats(iota(24), TensorShape{2, 3, 4});
    EXPECT_EQ(TensorInternals::calculate_offset(t, {1, 2, 3}), 23u);
    EXPECT_EQ(TensorInternals::calculate_offset(t, {1}), 12u);
    EXPECT_EQ(TensorInternals::calculate_offset(t.transpose(0, 2), {3, 0, 1}), 15u);
    struct Case {
        std::vector<std::uint64_t> starts;
        std::vector<std::uint64_t> ends;
        bool contiguous;
    };
    const std::vector<Case> cases{
        {{1, 0, 0}, {2, 3, 4}, true},
        {{0, 1, 0}, {2, 3, 4}, false},
        {{0, 0, 0}, {2, 3, 3}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TensorInternals::is_contiguous_slice(t, c.starts, c.ends), c.contiguous);
    }
    const Tensor line = floats(iota(5), TensorShape{5});
    EXPECT_TRUE(TensorInternals::is_contiguous_slice(line, {1}, {3}));
}

TEST_P(TensorViewsTest, CopySliceCopiesTheBoxInRowMajorOrder) {
    const Tensor t = floats(iota(24), TensorShape{2, 3, 4}, device());
    const Tensor box = TensorInternals::copy_slice(t, {0, 1, 1}, {2, 3, 3}, {2, 2, 2});
    EXPECT_EQ(box.device(), device());
    EXPECT_EQ(box.shape(), (TensorShape{2, 2, 2}));
    EXPECT_THAT(values_of<float>(box), ElementsAre(5, 6, 9, 10, 17, 18, 21, 22));
    const Tensor ints_tensor = ints({1, 2}, TensorShape{2}, device());
    EXPECT_THAT(thrown_text([&] { (void)TensorInternals::copy_slice(ints_tensor, {0}, {1}, {1}); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32",
                                           "non-contiguous slice copying currently supports only Float32")));
}

// A copy taken before its source reallocated keeps the old storage, whose generation has moved
// on; views of it, and copies and moves of those views, must still read as live.
TEST(TensorViewGeneration, CopiesAndMovesOfAViewKeepItsGeneration) {
    for (const Device device : kDevices) {
        Tensor original = floats({1, 2, 3, 4}, TensorShape({4}), device);
        const Tensor earlier = original;
        original.reserve(16);
        const Tensor view = earlier.slice(0, 1, 3);
        const Tensor copied(view);
        Tensor source(view);
        const Tensor moved(std::move(source));
        EXPECT_THAT(values_of<float>(view), ElementsAre(2.0f, 3.0f));
        EXPECT_THAT(values_of<float>(copied), ElementsAre(2.0f, 3.0f));
        EXPECT_THAT(values_of<float>(moved), ElementsAre(2.0f, 3.0f));
    }
}

} // namespace
} // namespace vnh::core
