#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/tensor.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using namespace testing;

class StackTest : public ::testing::TestWithParam<Device> {
protected:
    Device device() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothDevices, StackTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return std::string(device_name(info.param)); });

Tensor bools(const std::vector<std::uint8_t>& values, const TensorShape& shape, Device device) {
    return tensor_of<std::uint8_t>(values, shape, device, DataType::Bool);
}

// A stream owned by one test.
bool breadcrumb_recorded_since(std::uint64_t sequence, std::string_view name) {
    for (const CudaBreadcrumb& crumb : cuda_breadcrumbs_most_recent_first()) {
        if (crumb.sequence > sequence && crumb.op != nullptr && name == crumb.op) {
            return true;
        }
    }
    return false;
}

// --- stack ---------------------------------------------------------------------------------

TEST_P(StackTest, JoinsAlongANewDimension) {
    const Tensor a = floats({0, 1, 2, 3, 4, 5}, TensorShape{2, 3}, device());
    const Tensor b = floats({10, 11, 12, 13, 14, 15}, TensorShape{2, 3}, device());
    struct Case {
        int dim;
        TensorShape shape;
        std::vector<float> values;
    };
    const std::vector<Case> cases{
        {0, TensorShape{2, 2, 3}, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}},
        {-3, TensorShape{2, 2, 3}, {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}},
        {1, TensorShape{2, 2, 3}, {0, 1, 2, 10, 11, 12, 3, 4, 5, 13, 14, 15}},
        {-1, TensorShape{2, 3, 2}, {0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15}},
        {2, TensorShape{2, 3, 2}, {0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15}},
    };
    for (const Case& c : cases) {
        const Tensor joined = Tensor::stack({a, b}, c.dim);
        EXPECT_EQ(joined.shape(), c.shape) << "dim " << c.dim;
        EXPECT_EQ(joined.device(), device());
        EXPECT_EQ(joined.dtype(), DataType::Float32);
        EXPECT_THAT(values_of<float>(joined), ElementsAreArray(c.values)) << "dim " << c.dim;
    }
}

TEST_P(StackTest, ReadsViewsInLogicalOrder) {
    const Tensor base = floats({1, 2, 3, 4}, TensorShape{2, 2}, device());
    const Tensor transposed = base.transpose(0, 1);
    const Tensor row = floats({7, 8}, TensorShape{2}, device()).expand({2, 2});
    EXPECT_THAT(values_of<float>(Tensor::stack({transposed, base, row}, 0)),
                ElementsAre(1, 3, 2, 4, 1, 2, 3, 4, 7, 8, 7, 8));
    const Tensor offset_row = floats({0, 1, 2, 3, 4, 5}, TensorShape{3, 2}, device()).slice(0, 1, 3);
    EXPECT_THAT(values_of<float>(Tensor::stack({offset_row, base}, 1)), ElementsAre(2, 3, 1, 2, 4, 5, 3, 4));
}

TEST_P(StackTest, PromotesToTheCommonType) {
    const Tensor f = floats({1.5f, 2.5f}, TensorShape{2}, device());
    const Tensor i = ints({3, 4}, TensorShape{2}, device());
    const Tensor b = bools({1, 0}, TensorShape{2}, device());
    const Tensor fi = Tensor::stack({f, i}, 0);
    EXPECT_EQ(fi.dtype(), DataType::Float32);
    EXPECT_THAT(values_of<float>(fi), ElementsAre(1.5f, 2.5f, 3, 4));
    const Tensor bi = Tensor::stack({b, i}, 0);
    EXPECT_EQ(bi.dtype(), DataType::Int32);
    EXPECT_THAT(values_of<int>(bi), ElementsAre(1, 0, 3, 4));
    const Tensor single = Tensor::stack({i}, -1);
    EXPECT_EQ(single.shape(), (TensorShape{2, 1}));
    EXPECT_THAT(values_of<int>(single), ElementsAre(3, 4));
}

TEST_P(StackTest, EmptyInputsGiveAnEmptyResult) {
    const Tensor none = Tensor::empty(TensorShape{0, 3}, device());
    EXPECT_EQ(Tensor::stack({none, none}, 0).shape(), (TensorShape{2, 0, 3}));
    EXPECT_EQ(Tensor::stack({none, none}, 1).shape(), (TensorShape{0, 2, 3}));
}

TEST_P(StackTest, Rejections) {
    const Tensor a = floats({1, 2}, TensorShape{2}, device());
    const Tensor longer = floats({1, 2, 3}, TensorShape{3}, device());
    const Tensor elsewhere = floats({1, 2}, TensorShape{2}, device() == Device::CPU ? Device::CUDA : Device::CPU);
    struct Case {
        std::vector<Tensor> tensors;
        int dim;
        const char* condition;
        const char* message;
    };
    const std::vector<Case> cases{
        {{}, 0, "!tensors.empty()", "stack requires at least one tensor"},
        {{Tensor()}, 0, "tensor.is_valid()", "stack: invalid tensor"},
        {{a, Tensor()}, 0, "tensor.is_valid()", "stack: invalid tensor"},
        {{a, longer}, 0, "tensor shapes match", "stack: shape mismatch"},
        {{a, elsewhere}, 0, "tensor devices match", "stack: device mismatch"},
        {{a, a}, 2, "dim >= 0 && dim <= static_cast<int>(first_shape.rank())", "stack dimension is out of range"},
        {{a, a}, -3, "dim >= 0 && dim <= static_cast<int>(first_shape.rank())", "stack dimension is out of range"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text([&] { (void)Tensor::stack(c.tensors, c.dim); }),
                    StartsWith(contract_prefix(c.condition, c.message)));
    }
    const Tensor matrix = floats({0, 1, 2, 3, 4, 5}, TensorShape{2, 3}, device());
    EXPECT_THAT(thrown_text([&] { (void)Tensor::stack({matrix, matrix}, 3); }),
                StartsWith(contract_prefix("dim >= 0 && dim <= static_cast<int>(first_shape.rank())",
                                           "stack dimension is out of range")));
    // The names of the checked operands appear in the message.
    EXPECT_THAT(thrown_text([&] { (void)Tensor::stack({a, longer}, 0); }), ::testing::HasSubstr("(reference="));
}

// Every copy of a stack must come after the work still pending on an input's stream.
TEST(StackOrderingTest, CopiesWaitForPendingWorkOnTheInputsStream) {
    for (const int dim : {0, 1}) {
        OwnedStream producer;
        Tensor input;
        {
            CurrentCudaStreamGuard guard(producer.get());
            input = Tensor::full(TensorShape{2, 3}, 4.0f, Device::CUDA);
        }
        ASSERT_EQ(input.stream(), producer.get());
        ASSERT_EQ(cuda::stream_query(nullptr), cuda::Status::Success);
        ASSERT_EQ(cuda::testing::hold_stream(producer.get()), cuda::Status::Success);
        const Tensor joined = Tensor::stack({input, input}, dim);
        // The copies ran on the default stream, which now waits for the held producer.
        EXPECT_EQ(cuda::stream_query(nullptr), cuda::Status::NotReady) << "dim " << dim;
        ASSERT_EQ(cuda::testing::release_stream(producer.get()), cuda::Status::Success);
        EXPECT_EQ(cuda::stream_query(nullptr), cuda::Status::Success);
        EXPECT_EQ(values_of<float>(joined), std::vector<float>(12, 4.0f));
    }
}

TEST(StackOrderingTest, DeferredInputsAreEvaluatedBeforeTheCopies) {
    const Tensor x = Tensor::full(TensorShape{4096}, 2.0f, Device::CUDA);
    const Tensor negated = x.neg();
    ASSERT_TRUE(negated.is_deferred());
    for (const int dim : {0, 1}) {
        const std::vector<float> values = values_of<float>(Tensor::stack({negated, x}, dim));
        ASSERT_EQ(values.size(), 8192u);
        const float first = dim == 0 ? values[4095] : values[0];
        const float second = dim == 0 ? values[4096] : values[1];
        EXPECT_EQ(first, -2.0f);
        EXPECT_EQ(second, 2.0f);
    }
}

TEST(StackOrderingTest, DimensionZeroCopiesAreCheckedCudaCalls) {
    const Tensor a = floats({1, 2}, TensorShape{2}, Device::CUDA);
    const std::uint64_t before = current_cuda_breadcrumb_sequence();
    (void)Tensor::stack({a, a}, 0);
    EXPECT_TRUE(breadcrumb_recorded_since(
        before, "cudaMemcpy(dst, tensors[i].data_ptr(), bytes_per_tensor, cudaMemcpyDeviceToDevice)"));
}

// --- where ---------------------------------------------------------------------------------

TEST_P(StackTest, WhereBroadcastsAllThree) {
    const Tensor condition = bools({1, 0, 1}, TensorShape{3, 1}, device());
    const Tensor x = floats({1, 2, 3, 4}, TensorShape{1, 4}, device());
    const Tensor y = Tensor::full(TensorShape{}, -1.0f, device());
    const Tensor r = Tensor::where(condition, x, y);
    EXPECT_EQ(r.shape(), (TensorShape{3, 4}));
    EXPECT_EQ(r.device(), device());
    EXPECT_THAT(values_of<float>(r), ElementsAre(1, 2, 3, 4, -1, -1, -1, -1, 1, 2, 3, 4));
}

TEST_P(StackTest, WhereIgnoresTheUnchosenOperand) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor condition = bools({1, 0}, TensorShape{2}, device());
    const Tensor r = Tensor::where(condition, floats({5, nan}, TensorShape{2}, device()),
                                   floats({nan, 6}, TensorShape{2}, device()));
    EXPECT_THAT(values_of<float>(r), ElementsAre(5, 6));
}

TEST_P(StackTest, WhereReadsStridedOperandsOfTheOutputShape) {
    const Tensor condition = bools({1, 0, 0, 1}, TensorShape{2, 2}, device());
    const Tensor x = floats({1, 2, 3, 4}, TensorShape{2, 2}, device()).transpose(0, 1);
    const Tensor y = floats({10, 20, 30, 40}, TensorShape{2, 2}, device());
    EXPECT_THAT(values_of<float>(Tensor::where(condition, x, y)), ElementsAre(1, 20, 30, 4));
}

TEST_P(StackTest, WherePromotesTheValueTypes) {
    const Tensor condition = bools({0, 1}, TensorShape{2}, device());
    struct Case {
        Tensor x;
        Tensor y;
        DataType expected;
    };
    const std::vector<Case> cases{
        {floats({1.5f, 2.5f}, TensorShape{2}, device()), ints({7, 8}, TensorShape{2}, device()), DataType::Float32},
        {ints({7, 8}, TensorShape{2}, device()), floats({1.5f, 2.5f}, TensorShape{2}, device()), DataType::Float32},
        {ints({7, 8}, TensorShape{2}, device()), int64s({-5, -6}, TensorShape{2}, device()), DataType::Int64},
        {bools({1, 1}, TensorShape{2}, device()), bools({0, 0}, TensorShape{2}, device()), DataType::Bool},
        {tensor_of<std::uint8_t>({3, 4}, TensorShape{2}, device(), DataType::UInt8),
         bools({0, 0}, TensorShape{2}, device()), DataType::UInt8},
    };
    for (const Case& c : cases) {
        const Tensor r = Tensor::where(condition, c.x, c.y);
        EXPECT_EQ(r.dtype(), c.expected);
        EXPECT_EQ(r.device(), device());
    }
    EXPECT_THAT(values_of<float>(Tensor::where(condition, cases[0].x, cases[0].y)), ElementsAre(7, 2.5f));
    EXPECT_THAT(values_of<std::int64_t>(Tensor::where(condition, cases[2].x, cases[2].y)), ElementsAre(-5, 8));
}

// Only Float32 selections run on the device; every other value type goes through the host.
TEST(WhereRouteTest, OnlyFloat32SelectionsLaunchOnTheDevice) {
    const Tensor condition = bools({1, 0}, TensorShape{2}, Device::CUDA);
    std::uint64_t before = current_cuda_breadcrumb_sequence();
    (void)Tensor::where(condition, floats({1, 2}, TensorShape{2}, Device::CUDA),
                        floats({3, 4}, TensorShape{2}, Device::CUDA));
    EXPECT_TRUE(breadcrumb_recorded_since(before, "tensor.masking.where"));

    before = current_cuda_breadcrumb_sequence();
    const Tensor r = Tensor::where(condition, ints({1, 2}, TensorShape{2}, Device::CUDA),
                                   int64s({3, 4}, TensorShape{2}, Device::CUDA));
    EXPECT_FALSE(breadcrumb_recorded_since(before, "tensor.masking.where"));
    EXPECT_EQ(r.device(), Device::CUDA);
    EXPECT_EQ(r.dtype(), DataType::Int64);
    EXPECT_THAT(values_of<std::int64_t>(r), ElementsAre(1, 4));
}

TEST_P(StackTest, WhereWithAnEmptyOperandLaunchesNothing) {
    const Tensor condition = Tensor::empty(TensorShape{2, 0}, device(), DataType::Bool);
    const Tensor values = floats({1, 2}, TensorShape{2, 1}, device());
    const std::uint64_t before = current_cuda_breadcrumb_sequence();
    const Tensor r = Tensor::where(condition, values, values);
    EXPECT_EQ(r.shape(), (TensorShape{2, 0}));
    EXPECT_EQ(r.numel(), 0u);
    EXPECT_FALSE(breadcrumb_recorded_since(before, "tensor.masking.where"));
    EXPECT_THAT(thrown_text([&] { (void)Tensor::where(condition, floats({1, 2, 3}, TensorShape{3}, device()), values); }),
                StartsWith(contract_prefix("broadcast::can_broadcast(shape_.dims(), b.shape().dims())",
                                           "where inputs have incompatible broadcast shapes")));
    EXPECT_THAT(thrown_text([&] { (void)Tensor::where(condition, values, floats({1, 2, 3}, TensorShape{3, 1}, device())); }),
                StartsWith(contract_prefix("broadcast::can_broadcast(shape_ab.dims(), c.shape().dims())",
                                           "where inputs have incompatible broadcast shapes")));
}

TEST_P(StackTest, WhereRejections) {
    const Tensor condition = bools({1, 0}, TensorShape{2}, device());
    const Tensor x = floats({1, 2}, TensorShape{2}, device());
    const Tensor not_bool = ints({1, 0}, TensorShape{2}, device());
    const Tensor elsewhere = floats({1, 2}, TensorShape{2}, device() == Device::CPU ? Device::CUDA : Device::CPU);
    struct Case {
        std::function<void()> call;
        const char* condition;
        const char* message;
    };
    const std::vector<Case> cases{
        {[&] { (void)Tensor::where(Tensor(), x, x); }, "tensor.is_valid()", "where: invalid tensor"},
        {[&] { (void)Tensor::where(condition, Tensor(), x); }, "tensor.is_valid()", "where: invalid tensor"},
        {[&] { (void)Tensor::where(condition, x, Tensor()); }, "tensor.is_valid()", "where: invalid tensor"},
        {[&] { (void)Tensor::where(not_bool, x, x); }, "tensor dtype is allowed", "where: dtype mismatch [expected=bool]"},
        {[&] { (void)Tensor::where(condition, elsewhere, x); }, "tensor devices match", "where: device mismatch"},
        {[&] { (void)Tensor::where(condition, x, elsewhere); }, "tensor devices match", "where: device mismatch"},
        {[&] { (void)x.where(not_bool, x); }, "dtype_ == DataType::Bool", "where condition must have Bool dtype"},
        {[&] { (void)Tensor::where(condition, floats({1, 2, 3}, TensorShape{3}, device()), x); },
         "broadcast::can_broadcast(shape_.dims(), b.shape().dims())", "where condition and x shapes are incompatible"},
        {[&] { (void)Tensor::where(condition, x, floats({1, 2, 3}, TensorShape{3}, device())); },
         "broadcast::can_broadcast(shape_ab.dims(), c.shape().dims())", "where input shapes are incompatible"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text(c.call), StartsWith(contract_prefix(c.condition, c.message)));
    }
    EXPECT_EQ(thrown_text([&] { (void)x.where(Tensor(), x); }), "Ternary operation on invalid tensor");
    EXPECT_EQ(thrown_text([&] { (void)elsewhere.where(condition, x); }), "All tensors must be on same device");
}

} // namespace
} // namespace vnh::core
