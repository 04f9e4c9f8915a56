#include "core/tensor/undistort.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_test_log.hpp"
#include "core/error.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::contract_prefix;
using testing::floats;
using testing::thrown_text;
using testing::values_of;
using testing_support::LogCapture;

class UndistortTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::ensure_test_logger();
        saved_level_ = Logger::get().level();
        Logger::get().set_level(LogLevel::Debug);
    }
    void TearDown() override { Logger::get().set_level(saved_level_); }

    // This module's lines at `level` (the memory pool may log its first use, too).
    static std::vector<std::string> texts(const LogCapture& log, LogLevel level) {
        std::vector<std::string> out;
        for (const auto& e : log.entries()) {
            if (e.level == level && e.text.starts_with("Undistort")) out.push_back(e.text);
        }
        return out;
    }

private:
    LogLevel saved_level_ = LogLevel::Info;
};

Tensor coefficients(const std::vector<float>& values) {
    return floats(values, TensorShape{values.size()}, Device::CUDA);
}

// --- crop solve -------------------------------------------------------------------------

TEST_F(UndistortTest, PinholeWithoutCoefficientsKeepsTheSourceCameraSilently) {
    LogCapture log;
    const UndistortParams p = compute_undistort_params(800.0f, 810.0f, 500.0f, 300.0f, 1000, 600, Tensor{}, Tensor{},
                                                       CameraModelType::Pinhole, 0.0f);
    EXPECT_EQ(p.src_fx, 800.0f);
    EXPECT_EQ(p.dst_fx, 800.0f);
    EXPECT_EQ(p.dst_fy, 810.0f);
    EXPECT_EQ(p.dst_cx, 500.0f);
    EXPECT_EQ(p.dst_cy, 300.0f);
    EXPECT_EQ(p.dst_width, 1000);
    EXPECT_EQ(p.dst_height, 600);
    EXPECT_EQ(p.num_distortion, 0);
    EXPECT_FALSE(p.crop_solve_failed);
    EXPECT_TRUE(log.containing("Undistort").empty());
}

TEST_F(UndistortTest, BorderThatMapsOntoItselfCropsHalfAPixelOrKeepsTheWholeView) {
    struct Case {
        float blank_border;
        int width;
        int height;
        float dst_cx;
        const char* log_line;
    };
    const Case cases[] = {
        {0.0f, 999, 599, 499.5f, "Undistort: 1000x600 -> 999x599, fx=800.0->800.0, fy=800.0->800.0"},
        {1.0f, 1000, 600, 500.0f, "Undistort: 1000x600 -> 1000x600, fx=800.0->800.0, fy=800.0->800.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blank_border);
        LogCapture log;
        const UndistortParams p =
            compute_undistort_params(800.0f, 800.0f, 500.0f, 300.0f, 1000, 600, coefficients({0.0f, 0.0f, 0.0f}),
                                     coefficients({0.0f, 0.0f}), CameraModelType::Pinhole, c.blank_border);
        EXPECT_EQ(p.num_distortion, 5);
        EXPECT_FALSE(p.crop_solve_failed);
        EXPECT_EQ(p.dst_width, c.width);
        EXPECT_EQ(p.dst_height, c.height);
        EXPECT_FLOAT_EQ(p.dst_cx, c.dst_cx);
        EXPECT_EQ(p.dst_fx, 800.0f);
        EXPECT_EQ(texts(log, LogLevel::Info), std::vector<std::string>{c.log_line});
        EXPECT_TRUE(texts(log, LogLevel::Warn).empty());
    }
}

TEST_F(UndistortTest, CoefficientsArePackedIntoTheSlotsOfTheirModel) {
    struct Case {
        CameraModelType model;
        std::vector<float> radial;
        std::vector<float> tangential;
        std::vector<float> slots;  // the first 10 slots
        int count;
    };
    const Case cases[] = {
        {CameraModelType::Pinhole, {0.1f, 0.2f, 0.3f, 0.4f}, {0.01f, 0.02f, 0.03f},
         {0.1f, 0.2f, 0.3f, 0.01f, 0.02f, 0, 0, 0, 0, 0}, 5},
        {CameraModelType::Pinhole, {}, {0.01f}, {0, 0, 0, 0.01f, 0, 0, 0, 0, 0, 0}, 4},
        {CameraModelType::Fisheye, {0.1f, 0.2f}, {0.5f}, {0.1f, 0.2f, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
        {CameraModelType::ThinPrismFisheye, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {1, 2, 3, 4, 5, 6, 7},
         {0.1f, 0.2f, 0.3f, 0.4f, 1, 2, 3, 4, 5, 6}, 10},
        {CameraModelType::Equirectangular, {0.1f}, {0.2f}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.model));
        const Tensor radial = c.radial.empty() ? Tensor{} : coefficients(c.radial);
        const Tensor tangential = c.tangential.empty() ? Tensor{} : coefficients(c.tangential);
        const UndistortParams p =
            compute_undistort_params(1000.0f, 1000.0f, 20.0f, 10.0f, 40, 20, radial, tangential, c.model, 0.0f);
        EXPECT_EQ(p.model_type, static_cast<int>(c.model));
        EXPECT_EQ(p.num_distortion, c.count);
        for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(p.distortion[i], c.slots[i]) << i;
        EXPECT_EQ(p.distortion[10], 0.0f);
        EXPECT_EQ(p.distortion[11], 0.0f);
    }
}

TEST_F(UndistortTest, CoefficientTensorsMustBeOneDimensionalFloat32) {
    const Tensor matrix = floats({0.1f, 0.2f}, TensorShape{1, 2});
    EXPECT_EQ(thrown_text([&] {
                  (void)compute_undistort_params(100, 100, 50, 50, 100, 100, matrix, Tensor{},
                                                 CameraModelType::Pinhole, 0.0f);
              }).rfind(contract_prefix("shape_.rank() == N",
                                       "accessor() rank does not match the requested accessor rank"),
                       0),
              0u);
    const Tensor ints = Tensor::from_vector({1, 2}, TensorShape{2}, Device::CPU);
    EXPECT_NE(thrown_text([&] {
                  (void)compute_undistort_params(100, 100, 50, 50, 100, 100, ints, Tensor{},
                                                 CameraModelType::Pinhole, 0.0f);
              }).find("compute_undistort_params: dtype mismatch [expected=float32]"),
              std::string::npos);
}

TEST_F(UndistortTest, CameraWithoutPixelsIsRefused) {
    struct Case {
        int width;
        int height;
    };
    for (const Case& c : {Case{0, 100}, Case{100, 0}, Case{-4, 10}, Case{10, -1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(thrown_text([&] {
                      (void)compute_undistort_params(100, 100, 50, 50, c.width, c.height, coefficients({0.1f}),
                                                     Tensor{}, CameraModelType::Pinhole, 0.0f);
                  }).rfind(contract_prefix("width > 0 && height > 0",
                                           "compute_undistort_params requires a positive image size"),
                           0),
                  0u);
    }
}

TEST_F(UndistortTest, EveryBorderSampleFailingKeepsTheSourceCameraAndSaysSo) {
    // Border rays of this short fisheye lie beyond 90 degrees.
    LogCapture log;
    const UndistortParams p = compute_undistort_params(10.0f, 10.0f, 50.0f, 50.0f, 100, 100, coefficients({0.0f}),
                                                       Tensor{}, CameraModelType::Fisheye, 0.0f);
    EXPECT_TRUE(p.crop_solve_failed);
    EXPECT_EQ(p.dst_width, 100);
    EXPECT_EQ(p.dst_height, 100);
    EXPECT_EQ(p.dst_cx, 50.0f);
    EXPECT_EQ(p.dst_fx, 10.0f);
    EXPECT_EQ(texts(log, LogLevel::Debug),
              std::vector<std::string>{
                  "Undistort crop solve found no valid border samples, keeping original intrinsics"});
    EXPECT_TRUE(texts(log, LogLevel::Info).empty());
}

TEST_F(UndistortTest, AxisWithoutCandidatesKeepsScaleOne) {
    // The principal point sits on the left border: the left column undistorts to the
    // right of it and the right column lies beyond 90 degrees, so x has no candidate.
    LogCapture log;
    const UndistortParams p = compute_undistort_params(10.0f, 100.0f, 0.3f, 50.0f, 100, 100, coefficients({0.0f}),
                                                       Tensor{}, CameraModelType::Fisheye, 0.0f);
    EXPECT_FALSE(p.crop_solve_failed);
    EXPECT_EQ(p.dst_width, 100);
    EXPECT_EQ(texts(log, LogLevel::Warn),
              std::vector<std::string>{
                  "Undistort crop solve found no valid x-axis scale candidates, keeping axis scale at 1.0"});
}

TEST_F(UndistortTest, FisheyeSamplesAtTheNinetyDegreeLimitFail) {
    UndistortParams p;
    p.src_fx = p.src_fy = 1.0f;
    p.model_type = 2;
    p.num_distortion = 1;
    // Zero coefficients: the angle equals the distorted radius.
    EXPECT_FALSE(undistort_pixel(p, 1.5607965f, 0.0f).has_value());
    EXPECT_TRUE(undistort_pixel(p, 1.55f, 0.0f).has_value());
}

TEST_F(UndistortTest, AxisScalesAreClampedAndSizesStayPositive) {
    // Undistorted model, principal point a tenth of a pixel inside the left border: the
    // left candidate 6 would shrink x to a sixth; the clamp keeps 0.2.
    const UndistortParams p = compute_undistort_params(100.0f, 100.0f, 0.6f, 50.0f, 100, 100, Tensor{}, Tensor{},
                                                       CameraModelType::Equirectangular, 0.0f);
    EXPECT_EQ(p.dst_width, 20);
    EXPECT_EQ(p.dst_height, 99);
    EXPECT_FLOAT_EQ(p.dst_cx, 0.12f);
    const UndistortParams one = compute_undistort_params(1.0f, 1.0f, 0.6f, 0.5f, 1, 1, Tensor{}, Tensor{},
                                                         CameraModelType::Equirectangular, 0.0f);
    EXPECT_EQ(one.dst_width, 1);
    EXPECT_EQ(one.dst_height, 1);
}

TEST_F(UndistortTest, SingleCandidateDecidesTheAxisWhateverTheBlend) {
    // The right column sits on the principal point (no candidate); the left column bends
    // across it, so only its lower candidate is valid.
    std::vector<int> widths;
    for (float blank : {0.0f, 0.5f, 1.0f}) {
        LogCapture log;
        const UndistortParams p =
            compute_undistort_params(1000.0f, 100.0f, 99.5f, 50.0f, 100, 100, coefficients({0.0f}),
                                     coefficients({0.0f, -1.0f}), CameraModelType::Pinhole, blank);
        widths.push_back(p.dst_width);
        const auto warnings = texts(log, LogLevel::Warn);
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings[0], "Undistort crop solve found incomplete x-axis border constraints, reusing available "
                               "scale candidate");
    }
    EXPECT_EQ(widths[0], widths[1]);
    EXPECT_EQ(widths[0], widths[2]);
}

// --- inverse and forward models -----------------------------------------------------------

UndistortParams model_params(int model, std::vector<float> coeffs) {
    UndistortParams p;
    p.src_fx = 300.0f;
    p.src_fy = 280.0f;
    p.src_cx = 160.0f;
    p.src_cy = 120.0f;
    p.model_type = model;
    for (std::size_t i = 0; i < coeffs.size(); ++i) p.distortion[i] = coeffs[i];
    p.num_distortion = static_cast<int>(coeffs.size());
    return p;
}

TEST_F(UndistortTest, InverseLandsBackOnThePixelThroughTheResamplersForwardModel) {
    const UndistortParams models[] = {
        model_params(0, {-0.12f, 0.03f, -0.002f, 0.001f, -0.0015f}),
        model_params(2, {0.05f, -0.01f, 0.002f, -0.0005f}),
        model_params(4, {0.05f, -0.01f, 0.002f, -0.0005f, 0.002f, -0.003f, 0.004f, -0.001f, 0.002f, 0.001f}),
    };
    for (const UndistortParams& p : models) {
        SCOPED_TRACE(p.model_type);
        for (float px : {0.5f, 40.0f, 160.0f, 300.5f, 319.5f}) {
            for (float py : {0.5f, 120.0f, 239.5f}) {
                const auto u = undistort_pixel(p, px, py);
                ASSERT_TRUE(u.has_value());
                float xd = 0.0f;
                float yd = 0.0f;
                distort_normalized<float>(p, u->x, u->y, xd, yd);
                EXPECT_NEAR(xd * p.src_fx + p.src_cx, px, 1e-3f);
                EXPECT_NEAR(yd * p.src_fy + p.src_cy, py, 1e-3f);
            }
        }
    }
}

TEST_F(UndistortTest, ThinPrismForwardModelUsesTheFisheyePointForEveryTerm) {
    const std::vector<float> c = {0.05f, -0.01f, 0.002f, -0.0005f, 0.02f, -0.03f, 0.04f, -0.01f, 0.02f, 0.01f};
    const UndistortParams p = model_params(4, c);
    const double x = 0.4;
    const double y = -0.3;
    const double r = std::sqrt(x * x + y * y);
    const double theta = std::atan(r);
    const double t2 = theta * theta;
    const double theta_d = theta * (1 + c[0] * t2 + c[1] * t2 * t2 + c[2] * t2 * t2 * t2 + c[3] * t2 * t2 * t2 * t2);
    const double xp = x * theta_d / r;
    const double yp = y * theta_d / r;
    const double q = xp * xp + yp * yp;
    const double xpp = xp + 2 * c[4] * xp * yp + c[5] * (q + 2 * xp * xp);
    const double ypp = yp + c[4] * (q + 2 * yp * yp) + 2 * c[5] * xp * yp;
    double xd = 0.0;
    double yd = 0.0;
    distort_normalized<double>(p, x, y, xd, yd);
    EXPECT_NEAR(xd, xpp + c[6] * q + c[7] * q * q, 1e-6);
    EXPECT_NEAR(yd, ypp + c[8] * q + c[9] * q * q, 1e-6);
}

TEST_F(UndistortTest, UnknownModelsAreTheIdentity) {
    for (int model : {1, 3, 7, -1}) {
        UndistortParams p = model_params(model, {0.3f, 0.2f});
        float xd = 0.0f;
        float yd = 0.0f;
        distort_normalized<float>(p, 0.25f, -0.5f, xd, yd);
        EXPECT_EQ(xd, 0.25f);
        EXPECT_EQ(yd, -0.5f);
        const auto u = undistort_pixel(p, 460.0f, 120.0f);
        ASSERT_TRUE(u.has_value());
        EXPECT_FLOAT_EQ(u->x, 1.0f);
        EXPECT_FLOAT_EQ(u->y, 0.0f);
    }
}

// --- rescaling ----------------------------------------------------------------------------

TEST_F(UndistortTest, ScalingToTheOwnSizeIsTheIdentityAndHalvingHalves) {
    UndistortParams p = model_params(0, {0.1f});
    p.src_width = 641;
    p.src_height = 481;
    p.dst_fx = 300.0f;
    p.dst_fy = 280.0f;
    p.dst_cx = 150.0f;
    p.dst_cy = 110.0f;
    p.dst_width = 601;
    p.dst_height = 455;
    p.crop_solve_failed = true;
    const UndistortParams same = scale_undistort_params(p, 641, 481);
    EXPECT_EQ(std::memcmp(&same, &p, sizeof(p)), 0);

    p.src_width = 640;
    p.src_height = 480;
    const UndistortParams half = scale_undistort_params(p, 320, 240);
    EXPECT_EQ(half.src_width, 320);
    EXPECT_EQ(half.src_height, 240);
    EXPECT_FLOAT_EQ(half.src_fx, 150.0f);
    EXPECT_FLOAT_EQ(half.src_fy, 140.0f);
    EXPECT_FLOAT_EQ(half.src_cx, 80.0f);
    EXPECT_FLOAT_EQ(half.src_cy, 60.0f);
    EXPECT_FLOAT_EQ(half.dst_fx, 150.0f);
    EXPECT_FLOAT_EQ(half.dst_cx, 75.0f);
    EXPECT_FLOAT_EQ(half.dst_cy, 55.0f);
    EXPECT_EQ(half.dst_width, 301);   // 300.5 rounds away from zero
    EXPECT_EQ(half.dst_height, 228);  // 227.5 likewise
    EXPECT_EQ(half.model_type, 0);
    EXPECT_EQ(half.num_distortion, 1);
    EXPECT_EQ(half.distortion[0], 0.1f);
    EXPECT_TRUE(half.crop_solve_failed);
}

TEST_F(UndistortTest, ScalingAnEmptyRecordIsRefused) {
    const UndistortParams empty;
    EXPECT_EQ(thrown_text([&] { (void)scale_undistort_params(empty, 10, 10); })
                  .rfind(contract_prefix("width > 0 && height > 0 && params.src_width > 0 && params.src_height > 0",
                                         "scale_undistort_params requires positive source and target sizes"),
                         0),
              0u);
}

// --- resampling -----------------------------------------------------------------------------

// Straightforward reference of one output value.
double reference_sample(const UndistortParams& p, const std::vector<float>& plane, int x, int y) {
    double xn = (x + 0.5 - p.dst_cx) / p.dst_fx;
    double yn = (y + 0.5 - p.dst_cy) / p.dst_fy;
    double xd = 0.0;
    double yd = 0.0;
    distort_normalized<double>(p, xn, yn, xd, yd);
    const double xs = p.src_fx * xd + p.src_cx - 0.5;
    const double ys = p.src_fy * yd + p.src_cy - 0.5;
    const double x0 = std::floor(xs);
    const double y0 = std::floor(ys);
    const double a = xs - x0;
    const double b = ys - y0;
    auto at = [&](double tx, double ty) -> double {
        if (tx < 0 || ty < 0 || tx >= p.src_width || ty >= p.src_height) return 0.0;
        return plane[static_cast<std::size_t>(ty) * p.src_width + static_cast<std::size_t>(tx)];
    };
    return (1 - b) * ((1 - a) * at(x0, y0) + a * at(x0 + 1, y0)) + b * ((1 - a) * at(x0, y0 + 1) + a * at(x0 + 1, y0 + 1));
}

UndistortParams resample_params(int model, std::vector<float> coeffs) {
    UndistortParams p = model_params(model, std::move(coeffs));
    p.src_fx = 30.0f;
    p.src_fy = 28.0f;
    p.src_cx = 17.0f;
    p.src_cy = 11.0f;
    p.src_width = 33;
    p.src_height = 21;
    p.dst_fx = 30.0f;
    p.dst_fy = 28.0f;
    p.dst_cx = 20.5f;
    p.dst_cy = 12.0f;
    p.dst_width = 41;  // wider than the source: some pixels map outside it
    p.dst_height = 23;
    return p;
}

TEST_F(UndistortTest, ImageKernelMatchesAReferenceLoopForEveryModel) {
    const UndistortParams models[] = {
        resample_params(0, {-0.2f, 0.05f, -0.01f, 0.002f, -0.003f}),
        resample_params(2, {0.1f, -0.02f, 0.003f, -0.001f}),
        resample_params(4, {0.1f, -0.02f, 0.003f, -0.001f, 0.01f, -0.02f, 0.03f, -0.01f, 0.02f, 0.01f}),
        resample_params(3, {}),
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    const std::size_t plane = 33 * 21;
    std::vector<float> host(3 * plane);
    for (float& v : host) v = value(rng);
    const Tensor src = floats(host, TensorShape{3, 21, 33}, Device::CUDA);
    for (const UndistortParams& p : models) {
        SCOPED_TRACE(p.model_type);
        const Tensor out = undistort_image(src, p, nullptr);
        ASSERT_EQ(out.shape(), (TensorShape{3, 23, 41}));
        EXPECT_EQ(out.device(), Device::CUDA);
        const std::vector<float> got = values_of<float>(out);
        int zeros = 0;
        for (int c = 0; c < 3; ++c) {
            const std::vector<float> in(host.begin() + c * plane, host.begin() + (c + 1) * plane);
            for (int y = 0; y < 23; ++y) {
                for (int x = 0; x < 41; ++x) {
                    const float v = got[(c * 23 + y) * 41 + x];
                    EXPECT_NEAR(v, reference_sample(p, in, x, y), 1e-4) << c << " " << x << " " << y;
                    zeros += v == 0.0f;
                }
            }
        }
        EXPECT_GT(zeros, 0);  // the columns beyond the source read 0
        const Tensor mask = undistort_mask(src.slice(0, 0, 1).squeeze(0), p, nullptr);
        ASSERT_EQ(mask.shape(), (TensorShape{23, 41}));
        const std::vector<float> first(got.begin(), got.begin() + 23 * 41);
        EXPECT_EQ(values_of<float>(mask), first);
    }
}

// Every kind of map the cameras rectify goes through one of the two resamplers; an
// undistorted record with equal intrinsics samples each pixel centre with weight 1.
TEST_F(UndistortTest, IdentityRecordReproducesEveryKindOfMap) {
    UndistortParams p = resample_params(3, {});
    p.src_width = p.dst_width = 7;
    p.src_height = p.dst_height = 5;
    p.src_cx = p.dst_cx = 3.5f;
    p.src_cy = p.dst_cy = 2.5f;
    p.dst_fx = p.src_fx;
    p.dst_fy = p.src_fy;
    const std::size_t plane = 35;
    struct Case {
        const char* kind;
        std::size_t planes;  // 0: a single-channel map through undistort_mask
        float (*value)(std::size_t c, std::size_t i);
    };
    const Case cases[] = {
        {"RGB image", 3, [](std::size_t c, std::size_t i) { return static_cast<float>((i * 3 + c) % 11) / 10.0f; }},
        {"normal map", 3,
         [](std::size_t c, std::size_t i) { return c == 2 ? -1.0f : (static_cast<float>(i % 5) - 2.0f) / 4.0f; }},
        {"mask", 0, [](std::size_t, std::size_t i) { return i % 3 == 0 ? 1.0f : 0.0f; }},
        {"depth map", 0, [](std::size_t, std::size_t i) { return 0.5f + 0.25f * static_cast<float>(i); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::size_t planes = c.planes == 0 ? 1 : c.planes;
        std::vector<float> host(planes * plane);
        for (std::size_t ch = 0; ch < planes; ++ch) {
            for (std::size_t i = 0; i < plane; ++i) host[ch * plane + i] = c.value(ch, i);
        }
        const Tensor out = c.planes == 0
                               ? undistort_mask(floats(host, TensorShape{5, 7}, Device::CUDA), p, nullptr)
                               : undistort_image(floats(host, TensorShape{planes, 5, 7}, Device::CUDA), p, nullptr);
        EXPECT_EQ(out.shape(), (c.planes == 0 ? TensorShape{5, 7} : TensorShape{planes, 5, 7}));
        EXPECT_EQ(values_of<float>(out), host);
    }
}

TEST_F(UndistortTest, ResamplersRecordTheirLaunchLabels) {
    const UndistortParams p = resample_params(0, {0.1f});
    const auto last_label = [] {
        const auto crumbs = cuda_breadcrumbs_most_recent_first();
        return crumbs.empty() || crumbs.front().op == nullptr ? std::string() : std::string(crumbs.front().op);
    };
    const Tensor image = Tensor::zeros(TensorShape{2, 21, 33}, Device::CUDA);
    const Tensor map = Tensor::zeros(TensorShape{21, 33}, Device::CUDA);
    // Results stay alive: freeing them records breadcrumbs of their own.
    const Tensor image_out = undistort_image(image, p, nullptr);
    EXPECT_EQ(last_label(), "core.undistort.image");
    const Tensor map_out = undistort_mask(map, p, nullptr);
    EXPECT_EQ(last_label(), "core.undistort.mask");
}

TEST_F(UndistortTest, SamplesOutsideTheSourceAreZeroAndNanSpreadsToItsNeighbours) {
    UndistortParams p = resample_params(3, {});
    p.src_width = p.dst_width = 8;
    p.src_height = p.dst_height = 6;
    p.src_cx = 4.0f;
    p.dst_cx = 4.25f;  // a quarter-pixel shift: each output pixel blends two columns
    p.src_cy = p.dst_cy = 3.0f;
    std::vector<float> host(48, 1.0f);
    host[2 * 8 + 3] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> got = values_of<float>(undistort_mask(floats(host, TensorShape{6, 8}, Device::CUDA), p, nullptr));
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            const float v = got[y * 8 + x];
            // Rows sample rows y and y + 1 (the latter with weight 0), columns x - 1 and x:
            // a zero weight still carries NaN.
            if ((y == 1 || y == 2) && (x == 3 || x == 4)) {
                EXPECT_TRUE(std::isnan(v)) << x;
            } else if (x == 0) {
                EXPECT_FLOAT_EQ(v, 0.75f);  // the left tap is outside and reads 0
            } else {
                EXPECT_FLOAT_EQ(v, 1.0f) << x << " " << y;
            }
        }
    }
    UndistortParams far = p;
    far.dst_cx = 100.0f;  // every output pixel maps far to the left of the source
    const std::vector<float> none = values_of<float>(undistort_mask(floats(host, TensorShape{6, 8}, Device::CUDA), far, nullptr));
    for (float v : none) EXPECT_EQ(v, 0.0f);
}

TEST_F(UndistortTest, SourcesThatDisagreeWithTheRecordAreRejected) {
    const UndistortParams p = resample_params(0, {0.1f});
    struct Case {
        Tensor src;
        bool image;
        std::string expected;
    };
    const Case cases[] = {
        {Tensor::zeros(TensorShape{3, 21, 32}), true,
         "undistort_image: shape mismatch [expected=[3, 21, 33]]"},
        {Tensor::zeros(TensorShape{21, 33}), true, "undistort_image requires a [channels, height, width] source"},
        {Tensor::zeros(TensorShape{20, 33}), false, "undistort_mask: shape mismatch [expected=[21, 33]]"},
        {Tensor::zeros(TensorShape{1, 21, 33}), false, "undistort_mask requires a [height, width] source"},
        {Tensor::zeros(TensorShape{21, 33}, Device::CPU), false, "undistort_mask: source must be a CUDA tensor"},
        {Tensor::zeros(TensorShape{21, 33}, Device::CUDA, DataType::Int32), false,
         "undistort_mask: dtype mismatch [expected=float32]"},
        {Tensor{}, false, "undistort_mask: invalid tensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string text = thrown_text([&] {
            (void)(c.image ? undistort_image(c.src, p, nullptr) : undistort_mask(c.src, p, nullptr));
        });
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    UndistortParams empty_output = p;
    empty_output.dst_width = 0;
    EXPECT_NE(thrown_text([&] { (void)undistort_mask(Tensor::zeros(TensorShape{21, 33}), empty_output, nullptr); })
                  .find("undistort_mask: undistortion record has an empty image size"),
              std::string::npos);
}

TEST_F(UndistortTest, ImageWithoutPlanesGivesAnEmptyOutput) {
    const UndistortParams p = resample_params(0, {0.1f});
    const Tensor out = undistort_image(Tensor::zeros(TensorShape{0, 21, 33}), p, nullptr);
    EXPECT_EQ(out.shape(), (TensorShape{0, 23, 41}));
}

TEST_F(UndistortTest, StridedSourcesAreReadInLogicalOrder) {
    UndistortParams p = resample_params(3, {});
    p.src_width = p.dst_width = 3;
    p.src_height = p.dst_height = 2;
    p.src_cx = p.dst_cx = 1.5f;
    p.src_cy = p.dst_cy = 1.0f;
    const Tensor wide = floats({1, 2, 3, 4, 5, 6}, TensorShape{3, 2}, Device::CUDA);
    const Tensor transposed = wide.transpose(0, 1);  // [[1, 3, 5], [2, 4, 6]]
    EXPECT_EQ(values_of<float>(undistort_mask(transposed, p, nullptr)), (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

TEST_F(UndistortTest, FailedLaunchIsReportedNotSwallowed) {
    reset_cuda_diagnostics_for_testing();
    UndistortParams p = resample_params(3, {});
    p.src_width = p.src_height = 1;
    p.dst_width = 1;
    p.dst_height = 65535 * 16 + 1;  // one block row more than a grid may hold
    const Tensor src = Tensor::zeros(TensorShape{1, 1});
    EXPECT_THROW((void)undistort_mask(src, p, nullptr), vnh::Exception);
    (void)cuda::get_last_error();
    reset_cuda_diagnostics_for_testing();
}

} // namespace
} // namespace vnh::core
