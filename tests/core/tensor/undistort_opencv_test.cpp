// The pinhole and fisheye models, their inverse and the resampling checked against
// OpenCV, which shares those two lens models. OpenCV puts pixel centres at integer
// coordinates, so its principal point is ours minus half a pixel.

#include <gtest/gtest.h>

#include "core/tensor/undistort.hpp"

#if defined(VNH_TEST_HAVE_OPENCV)

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::floats;
using testing::values_of;

constexpr int src_width = 96;
constexpr int src_height = 64;

struct LensCase {
    const char* name;
    int model;
    std::vector<float> coefficients;  // our slot order
};

const LensCase lens_cases[] = {
    {"pinhole barrel", 0, {-0.18f, 0.04f, -0.003f, 0.0015f, -0.001f}},
    {"pinhole pincushion", 0, {0.12f, -0.02f, 0.0f, -0.002f, 0.0025f}},
    {"pinhole k1 only", 0, {-0.09f}},
    {"fisheye", 2, {0.08f, -0.02f, 0.004f, -0.001f}},
};

UndistortParams lens_params(const LensCase& lens) {
    UndistortParams p;
    p.src_fx = 70.0f;
    p.src_fy = 66.0f;
    p.src_cx = 49.0f;
    p.src_cy = 31.5f;
    p.src_width = src_width;
    p.src_height = src_height;
    p.dst_fx = 70.0f;
    p.dst_fy = 66.0f;
    p.dst_cx = 52.25f;
    p.dst_cy = 35.0f;
    p.dst_width = 104;
    p.dst_height = 70;
    p.model_type = lens.model;
    for (std::size_t i = 0; i < lens.coefficients.size(); ++i) p.distortion[i] = lens.coefficients[i];
    p.num_distortion = static_cast<int>(lens.coefficients.size());
    return p;
}

cv::Matx33d camera_matrix(float fx, float fy, float cx, float cy) {
    return {fx, 0.0, cx - 0.5, 0.0, fy, cy - 0.5, 0.0, 0.0, 1.0};
}

cv::Matx33d source_matrix(const UndistortParams& p) {
    return camera_matrix(p.src_fx, p.src_fy, p.src_cx, p.src_cy);
}

cv::Mat opencv_coefficients(const UndistortParams& p) {
    if (p.model_type == 0) {  // OpenCV: k1 k2 p1 p2 k3
        return (cv::Mat_<double>(1, 5) << p.distortion[0], p.distortion[1], p.distortion[3], p.distortion[4],
                p.distortion[2]);
    }
    return (cv::Mat_<double>(1, 4) << p.distortion[0], p.distortion[1], p.distortion[2], p.distortion[3]);
}

void opencv_maps(const UndistortParams& p, cv::Mat& map_x, cv::Mat& map_y) {
    const cv::Matx33d target = camera_matrix(p.dst_fx, p.dst_fy, p.dst_cx, p.dst_cy);
    const cv::Size size(p.dst_width, p.dst_height);
    if (p.model_type == 0) {
        cv::initUndistortRectifyMap(source_matrix(p), opencv_coefficients(p), cv::Matx33d::eye(), target, size,
                                    CV_32FC1, map_x, map_y);
    } else {
        cv::fisheye::initUndistortRectifyMap(source_matrix(p), opencv_coefficients(p), cv::Matx33d::eye(), target,
                                             size, CV_32FC1, map_x, map_y);
    }
}

TEST(UndistortOpenCvTest, SourcePositionsMatchTheRectifyMaps) {
    for (const LensCase& lens : lens_cases) {
        SCOPED_TRACE(lens.name);
        const UndistortParams p = lens_params(lens);
        cv::Mat map_x;
        cv::Mat map_y;
        opencv_maps(p, map_x, map_y);
        for (int y = 0; y < p.dst_height; ++y) {
            for (int x = 0; x < p.dst_width; ++x) {
                float xs = 0.0f;
                float ys = 0.0f;
                undistort_source_position(p, x, y, xs, ys);
                ASSERT_NEAR(xs, map_x.at<float>(y, x), 1e-3f) << x << " " << y;
                ASSERT_NEAR(ys, map_y.at<float>(y, x), 1e-3f) << x << " " << y;
            }
        }
    }
}

TEST(UndistortOpenCvTest, ResampledImageMatchesRemap) {
    // A smooth image: OpenCV interpolates with weights quantised to 1/32 pixel.
    cv::Mat image(src_height, src_width, CV_32FC1);
    std::vector<float> host(src_width * src_height);
    for (int y = 0; y < src_height; ++y) {
        for (int x = 0; x < src_width; ++x) {
            const float v = 0.5f + 0.5f * std::sin(0.11f * x) * std::cos(0.07f * y);
            image.at<float>(y, x) = v;
            host[y * src_width + x] = v;
        }
    }
    const Tensor src = floats(host, TensorShape{src_height, src_width}, Device::CUDA);
    for (const LensCase& lens : lens_cases) {
        SCOPED_TRACE(lens.name);
        const UndistortParams p = lens_params(lens);
        cv::Mat map_x;
        cv::Mat map_y;
        opencv_maps(p, map_x, map_y);
        cv::Mat expected;
        cv::remap(image, expected, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0.0));
        const std::vector<float> got = values_of<float>(undistort_mask(src, p, nullptr));
        ASSERT_EQ(got.size(), static_cast<std::size_t>(p.dst_width * p.dst_height));
        int outside = 0;
        for (int y = 0; y < p.dst_height; ++y) {
            for (int x = 0; x < p.dst_width; ++x) {
                const float v = got[y * p.dst_width + x];
                EXPECT_NEAR(v, expected.at<float>(y, x), 0.02f) << x << " " << y;
                outside += v == 0.0f;
            }
        }
        EXPECT_GT(outside, 0);  // the output is larger than the source covers
    }
}

TEST(UndistortOpenCvTest, InverseMatchesUndistortPoints) {
    std::vector<cv::Point2f> pixels;
    for (float px : {0.5f, 10.0f, 33.25f, 49.0f, 70.5f, 95.5f}) {
        for (float py : {0.5f, 17.0f, 31.5f, 50.75f, 63.5f}) pixels.emplace_back(px, py);
    }
    std::vector<cv::Point2f> shifted;
    for (const cv::Point2f& pixel : pixels) shifted.emplace_back(pixel.x - 0.5f, pixel.y - 0.5f);
    const cv::TermCriteria precise(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-12);
    for (const LensCase& lens : lens_cases) {
        SCOPED_TRACE(lens.name);
        const UndistortParams p = lens_params(lens);
        std::vector<cv::Point2f> expected;
        if (p.model_type == 0) {
            cv::undistortPoints(shifted, expected, source_matrix(p), opencv_coefficients(p), cv::noArray(),
                                cv::noArray(), precise);
        } else {
            cv::fisheye::undistortPoints(shifted, expected, source_matrix(p), opencv_coefficients(p), cv::noArray(),
                                         cv::noArray(), precise);
        }
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const auto u = undistort_pixel(p, pixels[i].x, pixels[i].y);
            ASSERT_TRUE(u.has_value()) << pixels[i];
            // Compared in pixels of the source camera.
            EXPECT_NEAR(u->x * p.src_fx, expected[i].x * p.src_fx, 1e-2f) << pixels[i];
            EXPECT_NEAR(u->y * p.src_fy, expected[i].y * p.src_fy, 1e-2f) << pixels[i];
        }
    }
}

} // namespace
} // namespace vnh::core

#else

TEST(UndistortOpenCvTest, RequiresOpenCv) {
    GTEST_SKIP() << "OpenCV is not installed; the comparison with OpenCV is not built";
}

#endif
