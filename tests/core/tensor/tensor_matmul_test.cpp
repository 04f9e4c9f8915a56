// Matrix products against a straightforward reference loop.

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "core/tensor/tensor.hpp"

namespace vnh::core {
namespace {

std::vector<float> random_values(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = dist(rng);
    return values;
}

// [n, k] x [k, m], row-major.
std::vector<float> reference(const std::vector<float>& a, const std::vector<float>& b, std::size_t n, std::size_t k,
                             std::size_t m) {
    std::vector<float> out(n * m, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            float sum = 0.0f;
            for (std::size_t p = 0; p < k; ++p) sum += a[i * k + p] * b[p * m + j];
            out[i * m + j] = sum;
        }
    }
    return out;
}

class TensorMatmul : public ::testing::TestWithParam<Device> {};

TEST_P(TensorMatmul, MatrixTimesMatrix) {
    const Device device = GetParam();
    for (const auto& [n, k, m] : {std::tuple{5, 3, 3}, std::tuple{1, 7, 2}, std::tuple{33, 17, 9}}) {
        const auto a = random_values(static_cast<std::size_t>(n * k), 1);
        const auto b = random_values(static_cast<std::size_t>(k * m), 2);
        const Tensor left = Tensor::from_vector(a, TensorShape{std::uint64_t(n), std::uint64_t(k)}, device);
        const Tensor right = Tensor::from_vector(b, TensorShape{std::uint64_t(k), std::uint64_t(m)}, device);
        for (const Tensor& product : {left.matmul(right), left.mm(right)}) {
            EXPECT_EQ(product.shape(), TensorShape({std::uint64_t(n), std::uint64_t(m)}));
            EXPECT_EQ(product.device(), device);
            EXPECT_EQ(product.to(Device::CPU).to_vector(), reference(a, b, n, k, m));
        }
    }
}

TEST_P(TensorMatmul, VectorsGainAndLoseAUnitDimension) {
    const Device device = GetParam();
    const Tensor m = Tensor::from_vector({0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, TensorShape{3, 3}, device);
    const Tensor v = Tensor::from_vector({1.0f, 2.0f, 3.0f}, TensorShape{3}, device);
    const Tensor mv = m.matmul(v);
    EXPECT_EQ(mv.shape(), TensorShape({3}));
    EXPECT_EQ(mv.to(Device::CPU).to_vector(), (std::vector<float>{-2.0f, 1.0f, 3.0f}));
    const Tensor vm = v.matmul(m);
    EXPECT_EQ(vm.shape(), TensorShape({3}));
    EXPECT_EQ(vm.to(Device::CPU).to_vector(), (std::vector<float>{2.0f, -1.0f, 3.0f}));
    const Tensor column = m.matmul(v.reshape({3, 1}));
    EXPECT_EQ(column.shape(), TensorShape({3, 1}));
    const Tensor dot = v.matmul(v);
    EXPECT_EQ(dot.ndim(), 0u);
    EXPECT_FLOAT_EQ(dot.item(), 14.0f);
    EXPECT_FLOAT_EQ(v.dot(v).item(), 14.0f);
}

TEST_P(TensorMatmul, BatchDimensionsBroadcast) {
    const Device device = GetParam();
    const auto a = random_values(2 * 4 * 3, 3);
    const auto b = random_values(3 * 5, 4);
    const Tensor left = Tensor::from_vector(a, TensorShape{2, 4, 3}, device);
    const Tensor right = Tensor::from_vector(b, TensorShape{3, 5}, device);
    const Tensor product = left.matmul(right);
    ASSERT_EQ(product.shape(), TensorShape({2, 4, 5}));
    const std::vector<float> got = product.to(Device::CPU).to_vector();
    for (std::size_t batch = 0; batch < 2; ++batch) {
        const std::vector<float> slice(a.begin() + static_cast<long>(batch * 12), a.begin() + static_cast<long>((batch + 1) * 12));
        const std::vector<float> want = reference(slice, b, 4, 3, 5);
        EXPECT_EQ(std::vector<float>(got.begin() + static_cast<long>(batch * 20), got.begin() + static_cast<long>((batch + 1) * 20)), want);
    }
    const Tensor batched = left.bmm(Tensor::from_vector(random_values(2 * 3 * 5, 5), TensorShape{2, 3, 5}, device));
    EXPECT_EQ(batched.shape(), TensorShape({2, 4, 5}));
}

TEST_P(TensorMatmul, NonContiguousOperandsAreRead) {
    const Device device = GetParam();
    const auto a = random_values(3 * 4, 6);
    const Tensor stored = Tensor::from_vector(a, TensorShape{3, 4}, device);
    const Tensor identity = Tensor::eye(3, device);
    const Tensor product = stored.transpose(0, 1).matmul(identity);
    EXPECT_EQ(product.to(Device::CPU).to_vector(), stored.transpose(0, 1).contiguous().to(Device::CPU).to_vector());
}

TEST_P(TensorMatmul, ContractsAreChecked) {
    const Device device = GetParam();
    const Tensor a = Tensor::ones(TensorShape{2, 3}, device);
    EXPECT_THROW((void)a.matmul(Tensor::ones(TensorShape{2, 3}, device)), std::runtime_error);
    EXPECT_THROW((void)a.mm(Tensor::ones(TensorShape{3}, device)), std::runtime_error);
    EXPECT_THROW((void)a.matmul(Tensor::ones(TensorShape{3, 2}, device, DataType::Int32)), std::runtime_error);
    EXPECT_THROW((void)a.matmul(Tensor()), std::runtime_error);
    EXPECT_THROW((void)Tensor::ones(TensorShape{2, 2, 3}, device).matmul(Tensor::ones(TensorShape{3, 3, 1}, device)),
                 std::runtime_error);
}

TEST_P(TensorMatmul, EmptyInnerDimensionGivesZeros) {
    const Device device = GetParam();
    const Tensor product = Tensor::ones(TensorShape{2, 0}, device).matmul(Tensor::ones(TensorShape{0, 3}, device));
    EXPECT_EQ(product.to(Device::CPU).to_vector(), std::vector<float>(6, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Devices, TensorMatmul, ::testing::Values(Device::CPU, Device::CUDA));

} // namespace
} // namespace vnh::core
