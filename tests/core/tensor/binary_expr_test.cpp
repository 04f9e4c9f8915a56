// Expression leaves, their conversion to tensors, the binary expression evaluation and the
// element-wise launchers beneath it.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/tensor/binary_expr.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_expr.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::contract_prefix;
using testing::floats;
using testing::tensor_of;
using testing::thrown_text;
using testing::values_of;

// Restores the lazy switches whatever a test sets.
class LazyOverrides : public ::testing::Test {
protected:
    void TearDown() override {
        internal::lazy_executor_set_size_heuristic_override_for_testing(std::nullopt);
        internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
    }
};

std::vector<float> iota_floats(std::size_t n) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(i) * 0.5f - 3.0f;
    }
    return values;
}

// --- launchers ------------------------------------------------------------------------------

TEST(ElementwiseLaunchTest, SameShapeMatchesReferenceLoopOnBothFamilies) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    const std::size_t n = 40000; // large enough to spread over the pool
    std::vector<float> a(n);
    std::vector<float> b(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = dist(rng);
        b[i] = dist(rng);
    }
    std::vector<float> device_out(n);
    std::vector<float> host_out(n);
    tensor_ops::launch_binary_op_generic(a.data(), b.data(), device_out.data(), n, ops::mul_op{}, nullptr);
    tensor_ops::cpu_binary_op(a.data(), b.data(), host_out.data(), n, ops::mul_op{});
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(device_out[i], a[i] * b[i]) << i;
        ASSERT_EQ(host_out[i], a[i] * b[i]) << i;
    }
}

TEST(ElementwiseLaunchTest, BroadcastResolvesRightAlignedExtents) {
    // [2, 1, 3] against [4, 1] -> [2, 4, 3]
    const std::vector<int> a{1, 2, 3, 4, 5, 6};
    const std::vector<int> b{10, 20, 30, 40};
    const std::size_t a_dims[] = {2, 1, 3};
    const std::size_t b_dims[] = {4, 1};
    const std::size_t out_dims[] = {2, 4, 3};
    std::vector<int> device_out(24);
    std::vector<int> host_out(24);
    tensor_ops::launch_broadcast_binary(a.data(), b.data(), device_out.data(), a_dims, b_dims, out_dims, 3, 2, 3, 24,
                                        ops::add_op{}, nullptr);
    tensor_ops::cpu_broadcast_binary(a.data(), b.data(), host_out.data(), a_dims, b_dims, out_dims, 3, 2, 3, 24,
                                     ops::add_op{});
    for (std::size_t i = 0; i < 2; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            for (std::size_t k = 0; k < 3; ++k) {
                const int expected = a[i * 3 + k] + b[j];
                EXPECT_EQ(device_out[(i * 4 + j) * 3 + k], expected);
                EXPECT_EQ(host_out[(i * 4 + j) * 3 + k], expected);
            }
        }
    }
}

TEST(ElementwiseLaunchTest, BroadcastRefusesRanksAboveEight) {
    const std::size_t dims[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    float value = 1.0f;
    float out = 0.0f;
    EXPECT_THAT(thrown_text([&] {
                    tensor_ops::launch_broadcast_binary(&value, &value, &out, dims, dims, dims, 9, 9, 9, 1,
                                                        ops::add_op{}, nullptr);
                }),
                ::testing::HasSubstr("Binary broadcast rank exceeds MAX_TENSOR_RANK"));
}

TEST(ElementwiseLaunchTest, BroadcastToScalarOutputIsRefused) {
    // Float32 takes the single-element fast path here; other element types are refused.
    const std::size_t one[] = {1};
    std::int32_t value = 1;
    std::int32_t out = 0;
    EXPECT_THAT(thrown_text([&] {
                    tensor_ops::launch_broadcast_binary(&value, &value, &out, one, one, one, 1, 1, 0, 1,
                                                        ops::add_op{}, nullptr);
                }),
                ::testing::HasSubstr("Generic binary broadcast requires a non-scalar output"));
}

// The launch tags of the device launchers, newest first.
std::vector<std::string> launch_tags() {
    std::vector<std::string> tags;
    for (const CudaBreadcrumb& crumb : cuda_breadcrumbs_most_recent_first()) {
        tags.emplace_back(crumb.op != nullptr ? crumb.op : "");
    }
    return tags;
}

TEST(ElementwiseLaunchTest, CheckedLaunchesLeaveTheirBreadcrumbs) {
    alignas(16) static float a[512];
    alignas(16) static float b[512];
    alignas(16) static float out[512];
    alignas(16) static std::uint8_t mask[512];
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_binary_op_generic(a, b, out, 512, ops::add_op{}, nullptr);
    EXPECT_EQ(launch_tags().front(), "tensor.vectorized.binary");
    tensor_ops::launch_binary_op_generic(a, b, mask, 512, ops::less_op{}, nullptr);
    EXPECT_EQ(launch_tags().front(), "tensor.vectorized.comparison");
    const std::size_t column[] = {512, 1};
    const std::size_t row[] = {1};
    const std::size_t full[] = {512, 1};
    tensor_ops::launch_broadcast_binary(a, b, out, column, row, full, 2, 1, 2, 512, ops::mul_op{}, nullptr);
    EXPECT_EQ(launch_tags().front(), "tensor.broadcast.scalar");
    tensor_ops::launch_broadcast_binary(a, b, out, column, column, full, 2, 2, 2, 512, ops::mul_op{}, nullptr);
    EXPECT_EQ(launch_tags().front(), "tensor.broadcast.binary_same_shape_vec4");
}

TEST(ElementwiseLaunchTest, ZeroCountLaunchesNothing) {
    tensor_ops::launch_binary_op_generic<float, float>(nullptr, nullptr, nullptr, 0, ops::add_op{}, nullptr);
    tensor_ops::launch_unary_op_generic<float, float>(nullptr, nullptr, 0, ops::exp_op{}, nullptr);
    SUCCEED();
}

// --- leaves ---------------------------------------------------------------------------------

TEST(TensorLeafTest, NullCellFailsTheContract) {
    EXPECT_THAT(thrown_text([] { TensorLeaf leaf{std::shared_ptr<Tensor>()}; }),
                ::testing::StartsWith(contract_prefix("tensor_ptr_ != nullptr",
                                                      "TensorLeaf requires a valid tensor cell")));
}

TEST(TensorLeafTest, CopiesShareTheCellAndMovesEmptyTheSource) {
    TensorLeaf leaf(floats({1, 2, 3}, {3}));
    TensorLeaf copy(leaf);
    EXPECT_EQ(copy.cell(), leaf.cell());
    EXPECT_EQ(leaf.cell().use_count(), 2);
    copy = copy; // self-assignment keeps the cell
    EXPECT_EQ(copy.cell(), leaf.cell());
    TensorLeaf moved(std::move(copy));
    EXPECT_EQ(copy.cell(), nullptr); // NOLINT(bugprone-use-after-move): a moved-from leaf holds no cell
    EXPECT_EQ(copy.stream_hint_impl(), nullptr);
    EXPECT_EQ(moved.cell(), leaf.cell());
}

TEST(TensorLeafTest, AccessorsReportTheCellTensor) {
    const TensorLeaf leaf(tensor_of<int>({1, 2, 3, 4, 5, 6}, {2, 3}, Device::CUDA, DataType::Int32));
    EXPECT_EQ(leaf.shape(), (TensorShape{2, 3}));
    EXPECT_EQ(leaf.device(), Device::CUDA);
    EXPECT_EQ(leaf.dtype(), DataType::Int32);
    EXPECT_EQ(&leaf.derived(), &leaf);
}

TEST(TensorLeafTest, DenseLeafSharesStorageAndTransposedLeafIsCopied) {
    const Tensor dense = floats({1, 2, 3, 4}, {2, 2});
    const Tensor eager = TensorLeaf(dense).eval();
    EXPECT_TRUE(eager.shares_storage_with(dense));

    const Tensor copied = TensorLeaf(dense.transpose(0, 1)).eval();
    EXPECT_FALSE(copied.shares_storage_with(dense));
    EXPECT_TRUE(copied.is_contiguous());
    EXPECT_EQ(values_of<float>(copied), (std::vector<float>{1, 3, 2, 4}));

    const Tensor offset_view =
        detail::TensorInternals::create_offset_view(dense, TensorShape{2}, TensorShape{2}.strides(), 2);
    EXPECT_EQ(values_of<float>(TensorLeaf(offset_view).eval()), (std::vector<float>{3, 4}));
}

struct ConversionCase {
    DataType dtype;
    std::uint64_t elements;
    bool deferred;
};

class LeafConversionTest : public LazyOverrides, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(LeafConversionTest, DefersFromFourKilobytes) {
    const ConversionCase c = GetParam();
    const Tensor source = Tensor::zeros(TensorShape{c.elements}, Device::CPU, c.dtype);
    const Tensor converted = TensorLeaf(source);
    EXPECT_EQ(converted.is_deferred(), c.deferred);
    EXPECT_EQ(converted.shape(), source.shape());
    EXPECT_EQ(converted.dtype(), c.dtype);
    EXPECT_EQ(converted.device(), Device::CPU);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LeafConversionTest,
                         ::testing::Values(ConversionCase{DataType::Float32, 1024, true},
                                           ConversionCase{DataType::Float32, 1023, false},
                                           ConversionCase{DataType::Int64, 512, true},
                                           ConversionCase{DataType::UInt8, 4095, false},
                                           ConversionCase{DataType::Bool, 4095, false},
                                           ConversionCase{DataType::Float16, 2048, true},
                                           ConversionCase{DataType::Float32, 0, false}));

TEST_F(LazyOverrides, HeuristicOffDefersEvenAnEmptyLeaf) {
    internal::lazy_executor_set_size_heuristic_override_for_testing(false);
    const Tensor converted = TensorLeaf(Tensor::empty(TensorShape{0}, Device::CPU));
    EXPECT_TRUE(converted.is_deferred());
}

TEST_F(LazyOverrides, ThresholdZeroDefersEveryLeaf) {
    internal::lazy_executor_set_size_threshold_override_for_testing(0);
    const Tensor converted = TensorLeaf(floats({1}, {1}));
    EXPECT_TRUE(converted.is_deferred());
    EXPECT_EQ(values_of<float>(converted), (std::vector<float>{1}));
}

TEST_F(LazyOverrides, DeferredConversionKeepsTheValuesOfConversionTime) {
    Tensor source = floats(iota_floats(1024), {1024}, Device::CUDA);
    source.set_stream(nullptr);
    const Tensor converted = TensorLeaf(source);
    ASSERT_TRUE(converted.is_deferred());
    EXPECT_EQ(converted.shape(), (TensorShape{1024}));
    EXPECT_EQ(converted.device(), Device::CUDA);
    EXPECT_EQ(converted.stream(), source.stream());
    ASSERT_EQ(cuda::memset(source.ptr<float>(), 0, 1024 * sizeof(float)), cuda::Status::Success);
    EXPECT_EQ(values_of<float>(converted), iota_floats(1024));
}

// --- binary evaluation ------------------------------------------------------------------------

template <class Op>
Tensor evaluate(const Tensor& left, const Tensor& right, Op op, const TensorShape& shape, DataType dtype) {
    return BinaryExpr<TensorLeaf, TensorLeaf, Op>(TensorLeaf(left), TensorLeaf(right), op, shape, left.device(),
                                                  dtype)
        .eval_impl();
}

TEST(BinaryExprTest, BroadcastingRouteGivesTheSameValuesOnBothDevices) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor column = floats({1, 2, 3}, {3, 1}, device);
        const Tensor row = floats({10, 20, 30, 40}, {1, 4}, device);
        const Tensor out = evaluate(column, row, ops::add_op{}, TensorShape{3, 4}, DataType::Float32);
        EXPECT_EQ(out.shape(), (TensorShape{3, 4}));
        EXPECT_EQ(out.device(), device);
        EXPECT_EQ(values_of<float>(out),
                  (std::vector<float>{11, 21, 31, 41, 12, 22, 32, 42, 13, 23, 33, 43}));
    }
}

TEST(BinaryExprTest, MixedOperandTypesFailTheTypedAccess) {
    const Tensor left = tensor_of<int>({1, 2}, {2}, Device::CPU, DataType::Int32);
    const Tensor right = floats({1, 2}, {2});
    EXPECT_THAT(thrown_text([&] { (void)evaluate(left, right, ops::add_op{}, TensorShape{2}, DataType::Int32); }),
                ::testing::HasSubstr("ptr<T>() type does not match tensor dtype"));
    const Tensor u = tensor_of<std::uint32_t>({1, 2}, {2}, Device::CPU, DataType::UInt32);
    EXPECT_THAT(thrown_text([&] { (void)evaluate(u, u, ops::add_op{}, TensorShape{2}, DataType::UInt32); }),
                ::testing::HasSubstr("ptr<T>() type does not match tensor dtype"));
}

TEST(BinaryExprTest, BoolOperandsTakeTheByteRouteForComparisons) {
    const Tensor a = tensor_of<std::uint8_t>({0, 1, 1}, {3}, Device::CPU, DataType::Bool);
    const Tensor b = tensor_of<std::uint8_t>({1, 1, 0}, {3}, Device::CPU, DataType::Bool);
    const Tensor out = evaluate(a, b, ops::logical_and_op{}, TensorShape{3}, DataType::Bool);
    EXPECT_EQ(out.dtype(), DataType::Bool);
    EXPECT_EQ(values_of<std::uint8_t>(out), (std::vector<std::uint8_t>{0, 1, 0}));
}

TEST(BinaryExprTest, EmptyOutputRunsNothing) {
    const Tensor a = Tensor::empty(TensorShape{0, 3}, Device::CUDA);
    const Tensor out = evaluate(a, a, ops::mul_op{}, TensorShape{0, 3}, DataType::Float32);
    EXPECT_EQ(out.shape(), (TensorShape{0, 3}));
    EXPECT_EQ(out.numel(), 0u);
}

TEST_F(LazyOverrides, DeferredOperandIsMaterialised) {
    internal::lazy_executor_set_size_threshold_override_for_testing(0);
    const Tensor deferred = TensorLeaf(floats({1, 2}, {2}));
    ASSERT_TRUE(deferred.is_deferred());
    internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
    const Tensor out = evaluate(deferred, floats({3, 4}, {2}), ops::sub_op{}, TensorShape{2}, DataType::Float32);
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{-2, -2}));
}

TEST(BinaryExprTest, CurrentStreamIsRestoredAfterSuccessAndFailure) {
    cuda::Stream mine = nullptr;
    ASSERT_EQ(cuda::stream_create(&mine), cuda::Status::Success);
    Tensor a = floats({1, 2}, {2}, Device::CUDA);
    a.set_stream(mine);
    setCurrentCUDAStream(nullptr);
    (void)evaluate(a, a, ops::add_op{}, TensorShape{2}, DataType::Float32);
    EXPECT_EQ(getCurrentCUDAStream(), nullptr);
    const Tensor wrong = tensor_of<int>({1, 2}, {2}, Device::CUDA, DataType::Int32);
    EXPECT_FALSE(thrown_text([&] { (void)evaluate(a, wrong, ops::add_op{}, TensorShape{2}, DataType::Float32); })
                     .empty());
    EXPECT_EQ(getCurrentCUDAStream(), nullptr);
    a = Tensor();
    EXPECT_EQ(cuda::stream_destroy(mine), cuda::Status::Success);
}

TEST(BinaryExprTest, HalfOnTheCpuOverflowsToInfinityAndStoresNaNCanonically) {
    const Tensor a = tensor_of<half>({half(65504.0f), half(0.0f)}, {2}, Device::CPU, DataType::Float16);
    const Tensor b = tensor_of<half>({half(32.0f), half(0.0f)}, {2}, Device::CPU, DataType::Float16);
    const std::vector<half> sum = values_of<half>(evaluate(a, b, ops::add_op{}, TensorShape{2}, DataType::Float16));
    EXPECT_EQ(sum[0].bits, 0x7C00u);
    const std::vector<half> quotient =
        values_of<half>(evaluate(a, b, ops::div_op{}, TensorShape{2}, DataType::Float16));
    EXPECT_EQ(quotient[1].bits, 0x7FFFu);
}

} // namespace
} // namespace vnh::core
