#include "core/tensor/kernels/splat_transform.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_diagnostics.hpp"

namespace {

using vnh::core::splat_transform::LinearTransform;
namespace kernels = vnh::core::cuda;
namespace device = vnh::cuda;

using Mat3 = std::array<std::array<double, 3>, 3>;

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Gaussians {
    std::vector<float> log_scales;
    std::vector<float> rotations;
};

struct Result {
    std::vector<float> log_scales;
    std::vector<float> rotations;
};

Result run(const LinearTransform& a, const Gaussians& in) {
    const std::uint64_t n = in.log_scales.size() / 3;
    Result out{std::vector<float>(n * 3, 0.0f), std::vector<float>(n * 4, 0.0f)};
    kernels::transform_splat_geometry(a, in.log_scales.data(), in.rotations.data(), out.log_scales.data(),
                                      out.rotations.data(), n, nullptr);
    return out;
}

LinearTransform matrix(std::array<float, 9> values) {
    LinearTransform t;
    for (int i = 0; i < 9; ++i) t.matrix[i] = values[i];
    return t;
}

LinearTransform diagonal(float x, float y, float z) { return matrix({x, 0, 0, 0, y, 0, 0, 0, z}); }

// Rotation matrix of a quaternion (w, x, y, z), normalised first.
Mat3 rotation_of(const float* q) {
    double w = q[0], x = q[1], y = q[2], z = q[3];
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    w /= n, x /= n, y /= n, z /= n;
    return Mat3{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                 {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                 {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

Mat3 covariance(const float* log_scales, const float* q) {
    const Mat3 r = rotation_of(q);
    Mat3 c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) c[i][j] += r[i][k] * std::exp(2.0 * log_scales[k]) * r[j][k];
        }
    }
    return c;
}

Mat3 transformed(const LinearTransform& t, const Mat3& c) {
    Mat3 ac{};
    Mat3 out{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) ac[i][j] += t.matrix[3 * i + k] * c[k][j];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) out[i][j] += ac[i][k] * t.matrix[3 * j + k];
        }
    }
    return out;
}

void expect_unit_with_nonnegative_w(const float* q, const std::string& what) {
    const double n = std::sqrt(double{q[0]} * q[0] + double{q[1]} * q[1] + double{q[2]} * q[2] + double{q[3]} * q[3]);
    EXPECT_NEAR(n, 1.0, 1e-6) << what;
    EXPECT_GE(q[0], 0.0f) << what;
}

void expect_same_covariance(const Mat3& expected, const Mat3& actual, const std::string& what) {
    double scale = 0.0;
    for (const auto& row : expected) {
        for (double v : row) scale = std::max(scale, std::fabs(v));
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(actual[i][j], expected[i][j], 2e-5 * scale) << what << " (" << i << ", " << j << ")";
    }
}

// Quaternions q and -q are the same rotation; compare up to that sign.
void expect_same_rotation(const float* expected, const float* actual, const std::string& what) {
    const double d = double{expected[0]} * actual[0] + double{expected[1]} * actual[1] +
                     double{expected[2]} * actual[2] + double{expected[3]} * actual[3];
    const double n = std::sqrt(double{expected[0]} * expected[0] + double{expected[1]} * expected[1] +
                               double{expected[2]} * expected[2] + double{expected[3]} * expected[3]);
    EXPECT_NEAR(std::fabs(d) / n, 1.0, 1e-6) << what;
}

TEST(SplatTransformTest, ReproducesTheTransformedCovarianceOfRandomGaussians) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> entry(-2.0f, 2.0f);
    std::uniform_real_distribution<float> log_scale(-5.0f, 1.0f);
    std::normal_distribution<float> quat(0.0f, 1.0f);
    constexpr std::uint64_t n = 1000;  // spans several blocks and a partial one
    for (int trial = 0; trial < 8; ++trial) {
        LinearTransform a;
        for (float& v : a.matrix) v = entry(rng);
        Gaussians in;
        for (std::uint64_t i = 0; i < n; ++i) {
            for (int k = 0; k < 3; ++k) in.log_scales.push_back(log_scale(rng));
            for (int k = 0; k < 4; ++k) in.rotations.push_back(quat(rng));
        }
        const Result out = run(a, in);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::string what = "trial " + std::to_string(trial) + " row " + std::to_string(i);
            const float* s = &out.log_scales[i * 3];
            EXPECT_GE(s[0], s[1]) << what;
            EXPECT_GE(s[1], s[2]) << what;
            expect_unit_with_nonnegative_w(&out.rotations[i * 4], what);
            expect_same_covariance(transformed(a, covariance(&in.log_scales[i * 3], &in.rotations[i * 4])),
                                   covariance(s, &out.rotations[i * 4]), what);
        }
    }
}

TEST(SplatTransformTest, IdentityKeepsDescendingScalesAndNormalisesTheQuaternion) {
    const Gaussians in{{0.5f, -0.25f, -1.0f, 1.0f, 1.0f, 0.0f},
                       {2.0f, 0.4f, -0.2f, 0.6f, -1.0f, 0.3f, 0.5f, -0.1f}};
    const Result out = run(diagonal(1, 1, 1), in);
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.log_scales[i * 3 + k], in.log_scales[i * 3 + k], 1e-6) << i;
    }
    const float* q0 = &in.rotations[0];
    const double n0 = std::sqrt(4.0 + 0.16 + 0.04 + 0.36);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(out.rotations[k], q0[k] / n0, 1e-6);
    // w < 0 on input: the same rotation comes back with w >= 0.
    const double n1 = std::sqrt(1.0 + 0.09 + 0.25 + 0.01);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(out.rotations[4 + k], -in.rotations[4 + k] / n1, 1e-6);
}

TEST(SplatTransformTest, IdentitySortsScalesAndPermutesTheAxes) {
    const Gaussians in{{-2.0f, 0.5f, -1.0f}, {0.9f, 0.1f, 0.3f, -0.2f}};
    const Result out = run(diagonal(1, 1, 1), in);
    EXPECT_NEAR(out.log_scales[0], 0.5f, 1e-6);
    EXPECT_NEAR(out.log_scales[1], -1.0f, 1e-6);
    EXPECT_NEAR(out.log_scales[2], -2.0f, 1e-6);
    // New axis k is old axis {1, 2, 0}[k], up to sign.
    const Mat3 before = rotation_of(in.rotations.data());
    const Mat3 after = rotation_of(out.rotations.data());
    const int old_axis[3] = {1, 2, 0};
    for (int k = 0; k < 3; ++k) {
        double d = 0.0;
        for (int r = 0; r < 3; ++r) d += before[r][old_axis[k]] * after[r][k];
        EXPECT_NEAR(std::fabs(d), 1.0, 1e-6) << k;
    }
    expect_unit_with_nonnegative_w(out.rotations.data(), "permuted");
}

TEST(SplatTransformTest, UniformScaleAddsItsLogarithmAndKeepsTheRotation) {
    const Gaussians in{{0.0f, -0.5f, -3.0f}, {0.8f, -0.3f, 0.2f, 0.1f}};
    const Result out = run(diagonal(2, 2, 2), in);
    const float ln2 = std::log(2.0f);
    EXPECT_NEAR(out.log_scales[0], 0.0f + ln2, 1e-6);
    EXPECT_NEAR(out.log_scales[1], -0.5f + ln2, 1e-6);
    EXPECT_NEAR(out.log_scales[2], -3.0f + ln2, 1e-6);
    expect_same_rotation(in.rotations.data(), out.rotations.data(), "uniform scale");
}

TEST(SplatTransformTest, ReflectionGivesAProperRotation) {
    const LinearTransform flip = diagonal(-1, 1, 1);
    const Gaussians in{{0.2f, -0.1f, -0.7f}, {0.7f, 0.1f, -0.5f, 0.3f}};
    const Result out = run(flip, in);
    expect_unit_with_nonnegative_w(out.rotations.data(), "reflection");
    const Mat3 r = rotation_of(out.rotations.data());
    const double det = r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) -
                       r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
                       r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
    EXPECT_NEAR(det, 1.0, 1e-6);
    expect_same_covariance(transformed(flip, covariance(in.log_scales.data(), in.rotations.data())),
                           covariance(out.log_scales.data(), out.rotations.data()), "reflection");
}

TEST(SplatTransformTest, SingularMapCollapsesOneAxis) {
    // Projection onto the xy plane, of a Gaussian tilted out of it and of one whose
    // flattened axis is its largest.
    const LinearTransform project = diagonal(1, 1, 0);
    const Gaussians in{{0.0f, -0.5f, -1.0f, -2.0f, -1.5f, 0.5f},
                       {0.9f, 0.3f, 0.2f, 0.1f, 1.0f, 0.0f, 0.0f, 0.0f}};
    const Result out = run(project, in);
    for (int i = 0; i < 2; ++i) {
        const std::string what = "row " + std::to_string(i);
        EXPECT_TRUE(std::isfinite(out.log_scales[i * 3 + 0])) << what;
        EXPECT_TRUE(std::isfinite(out.log_scales[i * 3 + 1])) << what;
        expect_unit_with_nonnegative_w(&out.rotations[i * 4], what);
    }
    // A tilted Gaussian collapses up to rounding; an aligned one exactly.
    EXPECT_LT(out.log_scales[2], -30.0f);
    EXPECT_EQ(out.log_scales[5], -kInf);
    expect_same_covariance(transformed(project, covariance(in.log_scales.data(), in.rotations.data())),
                           covariance(out.log_scales.data(), out.rotations.data()), "tilted");
    // The second keeps its x and y extents and stays axis-aligned.
    EXPECT_NEAR(out.log_scales[3], -1.5f, 1e-6);
    EXPECT_NEAR(out.log_scales[4], -2.0f, 1e-6);
    const Mat3 r = rotation_of(&out.rotations[4]);
    EXPECT_NEAR(std::fabs(r[1][0]), 1.0, 1e-6);
    EXPECT_NEAR(std::fabs(r[0][1]), 1.0, 1e-6);
    EXPECT_NEAR(std::fabs(r[2][2]), 1.0, 1e-6);
}

TEST(SplatTransformTest, ZeroMapKeepsAValidFrame) {
    const Gaussians in{{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}};
    const Result out = run(diagonal(0, 0, 0), in);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out.log_scales[k], -kInf);
    expect_unit_with_nonnegative_w(out.rotations.data(), "zero map");
}

TEST(SplatTransformTest, FullyCollapsedGaussianGivesIdentity) {
    const Gaussians in{{-kInf, -kInf, -kInf}, {0.3f, 0.5f, -0.2f, 0.7f}};
    const Result out = run(matrix({1, 2, 0, 0, 1, 3, 4, 0, 1}), in);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(out.log_scales[k], -kInf);
    EXPECT_EQ(out.rotations, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(SplatTransformTest, ZeroAndNanQuaternionsAreTheIdentity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Gaussians in{{0.3f, 0.2f, 0.1f, 0.3f, 0.2f, 0.1f}, {0.0f, 0.0f, 0.0f, 0.0f, nan, 0.0f, 0.0f, 0.0f}};
    const Result out = run(diagonal(1, 1, 1), in);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(out.rotations[i * 4 + 0], 1.0f, 1e-7) << i;
        for (int k = 1; k < 4; ++k) EXPECT_NEAR(out.rotations[i * 4 + k], 0.0f, 1e-7) << i;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(out.log_scales[i * 3 + k], in.log_scales[i * 3 + k], 1e-6) << i;
    }
}

TEST(SplatTransformTest, NoGaussiansWritesNothing) {
    std::vector<float> scales(3, 9.0f);
    std::vector<float> rotations(4, 9.0f);
    kernels::transform_splat_geometry(diagonal(2, 2, 2), nullptr, nullptr, scales.data(), rotations.data(), 0,
                                      nullptr);
    EXPECT_EQ(scales, std::vector<float>(3, 9.0f));
    EXPECT_EQ(rotations, std::vector<float>(4, 9.0f));
}

TEST(SplatTransformTest, RejectedLaunchIsReportedAsTheLaunchCheck) {
    device::Stream gone = nullptr;
    ASSERT_EQ(device::stream_create(&gone), device::Status::Success);
    ASSERT_EQ(device::stream_destroy(gone), device::Status::Success);
    const Gaussians in{{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 0.0f}};
    std::vector<float> scales(3, 9.0f);
    std::vector<float> rotations(4, 9.0f);
    std::string text;
    try {
        kernels::transform_splat_geometry(diagonal(1, 1, 1), in.log_scales.data(), in.rotations.data(),
                                          scales.data(), rotations.data(), 1, gone);
    } catch (const std::runtime_error& failure) {
        text = failure.what();
    }
    (void)device::get_last_error();
    vnh::core::reset_cuda_diagnostics_for_testing();
    EXPECT_EQ(text.rfind("CUDA call failed: cudaGetLastError() at ", 0), 0u) << text;
    EXPECT_EQ(scales, std::vector<float>(3, 9.0f));
}

}  // namespace
