#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(TensorFactoriesTest, FromVectorCopiesValuesByElementType) {
    for (const Device device : kDevices) {
        const Tensor ints = Tensor::from_vector({1, -2, 3, 4}, TensorShape{2, 2}, device);
        EXPECT_EQ(ints.dtype(), DataType::Int32);
        EXPECT_EQ(ints.device(), device);
        EXPECT_EQ(raw_values<std::int32_t>(ints), (std::vector<std::int32_t>{1, -2, 3, 4}));
        const Tensor floats = Tensor::from_vector({0.5f, 1.5f, 2.5f}, TensorShape{3}, device);
        EXPECT_EQ(floats.dtype(), DataType::Float32);
        EXPECT_EQ(raw_values<float>(floats), (std::vector<float>{0.5f, 1.5f, 2.5f}));
        const Tensor bools = Tensor::from_vector({true, false, true}, TensorShape{3}, device);
        EXPECT_EQ(bools.dtype(), DataType::Bool);
        EXPECT_EQ(raw_values<std::uint8_t>(bools), (std::vector<std::uint8_t>{1, 0, 1}));
        const Tensor none = Tensor::from_vector(std::vector<float>{}, TensorShape{0}, device);
        EXPECT_TRUE(none.is_valid());
        EXPECT_EQ(none.numel(), 0u);
    }
}

TEST(TensorFactoriesTest, FromVectorRequiresMatchingElementCount) {
    EXPECT_THAT(thrown_text([] { (void)Tensor::from_vector({1, 2, 3}, TensorShape{2, 2}, Device::CPU); }),
                StartsWith(contract_prefix("shape.elements() == data.size()",
                                           "from_vector shape has 4 elements but input has 3")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::from_vector({1.0f}, TensorShape{2}, Device::CUDA); }),
                StartsWith(contract_prefix("shape.elements() == data.size()",
                                           "from_vector shape has 2 elements but input has 1")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::from_vector({true}, TensorShape{2}, Device::CPU); }),
                HasSubstr("from_vector<bool> shape does not match the input length"));
}

TEST(TensorFactoriesTest, LikeFamilyCopiesShapeDeviceAndDtype) {
    const Tensor ints = Tensor::from_vector({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, Device::CUDA);
    const Tensor zeros = Tensor::zeros_like(ints);
    EXPECT_EQ(zeros.shape(), ints.shape());
    EXPECT_EQ(zeros.device(), Device::CUDA);
    EXPECT_EQ(zeros.dtype(), DataType::Int32);
    EXPECT_EQ(raw_values<std::int32_t>(zeros), std::vector<std::int32_t>(6, 0));
    EXPECT_EQ(raw_values<std::int32_t>(Tensor::ones_like(ints)), std::vector<std::int32_t>(6, 1));
    const Tensor ones_float = Tensor::ones_like(ints, DataType::Float32);
    EXPECT_EQ(ones_float.dtype(), DataType::Float32);
    EXPECT_EQ(raw_values<float>(ones_float), std::vector<float>(6, 1.0f));
    EXPECT_EQ(raw_values<std::int32_t>(Tensor::full_like(ints, 7.0f)), std::vector<std::int32_t>(6, 7));

    for (const char* name : {"zeros_like", "ones_like", "full_like"}) {
        const Tensor invalid;
        const std::string text = thrown_text([&] {
            const std::string op = name;
            if (op == "zeros_like") {
                (void)Tensor::zeros_like(invalid);
            } else if (op == "ones_like") {
                (void)Tensor::ones_like(invalid);
            } else {
                (void)Tensor::full_like(invalid, 1.0f);
            }
        });
        EXPECT_THAT(text, HasSubstr(name));
        EXPECT_THAT(text, HasSubstr("template"));
    }
}

TEST(TensorFactoriesTest, OnlyFullLikeMovesToTheTemplatesStream) {
    cuda::Stream own = nullptr;
    ASSERT_EQ(cuda::stream_create(&own), cuda::Status::Success);
    {
        Tensor template_tensor;
        {
            CurrentCudaStreamGuard guard(own);
            template_tensor = Tensor::zeros(TensorShape{4}, Device::CUDA);
        }
        EXPECT_EQ(template_tensor.stream(), own);
        const cuda::Stream current = getCurrentCUDAStream();
        ASSERT_NE(current, own);
        EXPECT_EQ(Tensor::full_like(template_tensor, 2.0f).stream(), own);
        EXPECT_EQ(Tensor::zeros_like(template_tensor).stream(), current);
        EXPECT_EQ(Tensor::ones_like(template_tensor).stream(), current);
    }
    CudaMemoryPool::instance().release_stream(own);
    EXPECT_EQ(cuda::stream_destroy(own), cuda::Status::Success);
}

TEST(TensorFactoriesTest, LinspaceEndsExactlyAtEnd) {
    for (const Device device : kDevices) {
        EXPECT_EQ(raw_values<float>(Tensor::linspace(0.0f, 1.0f, 1, device)), (std::vector<float>{0.0f}));
        EXPECT_EQ(raw_values<float>(Tensor::linspace(0.0f, 1.0f, 2, device)), (std::vector<float>{0.0f, 1.0f}));
        EXPECT_EQ(raw_values<float>(Tensor::linspace(0.0f, 1.0f, 5, device)),
                  (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f, 1.0f}));
        const auto thirds = raw_values<float>(Tensor::linspace(0.1f, 0.7f, 7, device));
        EXPECT_EQ(thirds.back(), 0.7f);
        EXPECT_EQ(thirds.front(), 0.1f);
    }
}

TEST(TensorFactoriesTest, LinspaceChecks) {
    EXPECT_THAT(thrown_text([] { (void)Tensor::linspace(0, 1, 0, Device::CPU); }),
                StartsWith(contract_prefix("steps > 0", "linspace steps must be positive")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::linspace(0, 1, 3, static_cast<Device>(5)); }),
                StartsWith(contract_prefix("device == Device::CPU || device == Device::CUDA",
                                           "linspace received an invalid device")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::linspace(0, INFINITY, 3, Device::CPU); }),
                StartsWith(contract_prefix("std::isfinite(start) && std::isfinite(end)",
                                           "linspace endpoints must be finite")));
}

TEST(TensorFactoriesTest, DiagOfContiguousAndStridedVectors) {
    for (const Device device : kDevices) {
        const Tensor values = Tensor::from_vector({1.0f, 2.0f, 3.0f}, TensorShape{3}, device);
        const Tensor matrix = Tensor::diag(values);
        EXPECT_EQ(matrix.shape(), (TensorShape{3, 3}));
        EXPECT_EQ(raw_values<float>(matrix), (std::vector<float>{1, 0, 0, 0, 2, 0, 0, 0, 3}));

        // Every other element of {1..6}: a strided rank-1 view.
        const Tensor six = Tensor::from_vector({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, TensorShape{6}, device);
        const Tensor strided = TensorInternals::create_offset_view(six, TensorShape{3}, RankedDims{2}, 1);
        ASSERT_FALSE(strided.is_contiguous());
        EXPECT_EQ(raw_values<float>(Tensor::diag(strided)), (std::vector<float>{2, 0, 0, 0, 4, 0, 0, 0, 6}));

        const Tensor none = Tensor::diag(Tensor::from_vector(std::vector<float>{}, TensorShape{0}, device));
        EXPECT_EQ(none.shape(), (TensorShape{0, 0}));
        EXPECT_EQ(none.dtype(), DataType::Float32);
    }
}

TEST(TensorFactoriesTest, DiagChecks) {
    EXPECT_THAT(thrown_text([] { (void)Tensor::diag(Tensor{}); }),
                StartsWith(contract_prefix("diagonal.is_valid()", "diag requires a valid tensor")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::diag(Tensor::zeros(TensorShape{2, 2}, Device::CPU)); }),
                StartsWith(contract_prefix("diagonal.ndim() == 1", "diag requires a rank-1 tensor")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::diag(Tensor::from_vector({1, 2}, TensorShape{2}, Device::CPU)); }),
                StartsWith(contract_prefix("diagonal.dtype() == DataType::Float32",
                                           "diag currently supports only Float32")));
}

} // namespace
} // namespace vnh::core
