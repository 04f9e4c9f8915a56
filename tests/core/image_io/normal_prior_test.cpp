// In-place conversions of normal-map priors.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/image_io/normal_prior.hpp"

namespace vnh::core {
namespace {

float srgb_reference(float v) {
    const double x = v * 0.5 + 0.5;
    const double linear = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    return static_cast<float>(2.0 * linear - 1.0);
}

TEST(NormalPrior, SrgbDecodingRoundTripsTheUnitRange) {
    std::vector<float> values{-1.0f, -0.95f, -0.9f, 0.0f, 0.5f, 1.0f};
    const std::vector<float> original = values;
    srgb_normal_prior_to_linear_chw(values.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], srgb_reference(original[i]), 1e-6f) << i;
    EXPECT_FLOAT_EQ(values.front(), -1.0f);
    EXPECT_NEAR(values.back(), 1.0f, 1e-6f);
}

TEST(NormalPrior, SrgbDecodingCoversLargeMaps) {
    std::vector<float> values(3 * 100'000, 0.0f);
    srgb_normal_prior_to_linear_chw(values.data(), values.size());
    for (float v : values) ASSERT_NEAR(v, srgb_reference(0.0f), 1e-6f);
}

TEST(NormalPrior, FlipNegatesTheSecondAndThirdPlanes) {
    // Two pixels: planes x = {1, 2}, y = {3, 4}, z = {5, 6}.
    std::vector<float> values{1, 2, 3, 4, 5, 6};
    flip_normal_prior_yz_chw(values.data(), 2);
    EXPECT_EQ(values, (std::vector<float>{1, 2, -3, -4, -5, -6}));
}

TEST(NormalPrior, TransformAppliesTheRowMajorMatrix) {
    std::vector<float> values{1, 0, 0, 1, 0, 0};  // pixel 0: (1, 0, 0), pixel 1: (0, 1, 0)
    const std::array<float, 9> m{0, -1, 0, 1, 0, 0, 0, 0, 1};
    transform_normal_prior_world_to_camera_chw(values.data(), 2, m);
    // M (1,0,0) = (0,1,0); M (0,1,0) = (-1,0,0).
    EXPECT_EQ(values, (std::vector<float>{0, -1, 1, 0, 0, 0}));
}

TEST(NormalPrior, NullDataIsIgnored) {
    srgb_normal_prior_to_linear_chw(nullptr, 3);
    flip_normal_prior_yz_chw(nullptr, 3);
    transform_normal_prior_world_to_camera_chw(nullptr, 3, {});
}

} // namespace
} // namespace vnh::core
