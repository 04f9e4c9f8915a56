// Lanczos resampling of depth and normal priors against a double-precision reference.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/tensor/prior_resample.hpp"

namespace vnh::core {
namespace {

double lanczos(double x) {
    if (std::fabs(x) < 1e-12) return 1.0;
    if (std::fabs(x) >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One axis, edge-clamped, normalised weights.
std::vector<double> resample_line(const std::vector<double>& in, int out) {
    const int n = static_cast<int>(in.size());
    const double scale = static_cast<double>(n) / out;
    const double widen = std::max(scale, 1.0);
    std::vector<double> result(static_cast<std::size_t>(out));
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale - 0.5;
        double sum = 0.0;
        double weights = 0.0;
        for (int k = static_cast<int>(std::floor(centre - 3.0 * widen)) - 1; k <= centre + 3.0 * widen + 1; ++k) {
            const double w = lanczos((k - centre) / widen);
            sum += w * in[static_cast<std::size_t>(std::clamp(k, 0, n - 1))];
            weights += w;
        }
        result[static_cast<std::size_t>(i)] = sum / weights;
    }
    return result;
}

std::vector<double> reference(const std::vector<float>& plane, int h, int w, int out_h, int out_w) {
    std::vector<double> across(static_cast<std::size_t>(h) * out_w);
    for (int y = 0; y < h; ++y) {
        std::vector<double> row(plane.begin() + y * w, plane.begin() + (y + 1) * w);
        const auto r = resample_line(row, out_w);
        std::copy(r.begin(), r.end(), across.begin() + y * out_w);
    }
    std::vector<double> out(static_cast<std::size_t>(out_h) * out_w);
    for (int x = 0; x < out_w; ++x) {
        std::vector<double> column(static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y) column[static_cast<std::size_t>(y)] = across[static_cast<std::size_t>(y * out_w + x)];
        const auto c = resample_line(column, out_h);
        for (int y = 0; y < out_h; ++y) out[static_cast<std::size_t>(y * out_w + x)] = c[static_cast<std::size_t>(y)];
    }
    return out;
}

std::vector<float> random_values(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = dist(rng);
    return values;
}

struct ResizeCase {
    int h, w, out_h, out_w;
};

class PriorResample : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(PriorResample, DepthMatchesTheReference) {
    const auto [h, w, out_h, out_w] = GetParam();
    const std::vector<float> values = random_values(static_cast<std::size_t>(h * w), 7);
    const Tensor input = Tensor::from_vector(values, TensorShape{static_cast<std::uint64_t>(h), static_cast<std::uint64_t>(w)},
                                             Device::CUDA);
    const Tensor out = resize_prior(input, out_h, out_w, nullptr);
    ASSERT_EQ(out.shape(), TensorShape({static_cast<std::uint64_t>(out_h), static_cast<std::uint64_t>(out_w)}));
    EXPECT_EQ(out.device(), Device::CUDA);
    const std::vector<float> got = out.to(Device::CPU).to_vector();
    const std::vector<double> want = reference(values, h, w, out_h, out_w);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
}

TEST_P(PriorResample, NormalPlanesAreResampledIndependently) {
    const auto [h, w, out_h, out_w] = GetParam();
    const std::size_t plane = static_cast<std::size_t>(h * w);
    const std::vector<float> values = random_values(3 * plane, 11);
    const Tensor input = Tensor::from_vector(
        values, TensorShape{3, static_cast<std::uint64_t>(h), static_cast<std::uint64_t>(w)}, Device::CUDA);
    const Tensor out = resize_prior(input, out_h, out_w, nullptr);
    ASSERT_EQ(out.shape(), TensorShape({3, static_cast<std::uint64_t>(out_h), static_cast<std::uint64_t>(out_w)}));
    const std::vector<float> got = out.to(Device::CPU).to_vector();
    const std::size_t out_plane = static_cast<std::size_t>(out_h * out_w);
    for (std::size_t c = 0; c < 3; ++c) {
        const std::vector<float> in_plane(values.begin() + static_cast<long>(c * plane),
                                          values.begin() + static_cast<long>((c + 1) * plane));
        const std::vector<double> want = reference(in_plane, h, w, out_h, out_w);
        for (std::size_t i = 0; i < out_plane; ++i) EXPECT_NEAR(got[c * out_plane + i], want[i], 1e-4) << c << "," << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PriorResample,
                         ::testing::Values(ResizeCase{12, 16, 6, 8}, ResizeCase{12, 16, 24, 32}, ResizeCase{7, 5, 3, 9},
                                           ResizeCase{40, 30, 5, 4}, ResizeCase{1, 1, 3, 2}));

TEST(PriorResampleRules, ConstantMapsStayConstant) {
    const Tensor input = Tensor::full(TensorShape{30, 20}, 2.5f, Device::CUDA);
    for (const float v : resize_prior(input, 7, 11, nullptr).to(Device::CPU).to_vector()) EXPECT_NEAR(v, 2.5f, 1e-5f);
}

TEST(PriorResampleRules, SameSizeReturnsTheInput) {
    const Tensor input = Tensor::full(TensorShape{3, 4, 5}, 1.0f, Device::CUDA);
    EXPECT_TRUE(resize_prior(input, 4, 5, nullptr).shares_storage_with(input));
}

TEST(PriorResampleRules, RefusesOtherLayouts) {
    const std::string message = "Prior resize requires contiguous CUDA float depth [H,W] or normals [3,H,W]";
    const std::vector<Tensor> refused{
        Tensor(),
        Tensor::ones(TensorShape{4, 4}, Device::CPU),
        Tensor::ones(TensorShape{4, 4}, Device::CUDA, DataType::Int32),
        Tensor::ones(TensorShape{2, 4, 4}, Device::CUDA),
        Tensor::ones(TensorShape{4}, Device::CUDA),
        Tensor::ones(TensorShape{4, 6}, Device::CUDA).transpose(0, 1),
    };
    for (const Tensor& input : refused) {
        try {
            (void)resize_prior(input, 2, 2, nullptr);
            ADD_FAILURE() << "accepted " << input.str();
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    EXPECT_THROW((void)resize_prior(Tensor::ones(TensorShape{4, 4}, Device::CUDA), 0, 2, nullptr), std::invalid_argument);
}

} // namespace
} // namespace vnh::core
