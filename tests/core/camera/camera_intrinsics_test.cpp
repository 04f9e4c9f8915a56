// Intrinsics at the load size and of strided images, the intrinsics matrix, and the
// one-way undistortion preparation.

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "core/camera/camera_test_support.hpp"
#include "core/log_capture.hpp"
#include "core/tensor/undistort.hpp"

namespace vnh::core {
namespace {

using testing::CameraSetup;
using testing::host_values;
using testing::make_camera;

CameraSetup calibrated_4000x3000() {
    CameraSetup setup;
    setup.width = 4000;
    setup.height = 3000;
    setup.focal_x = 3000.0f;
    setup.focal_y = 3000.0f;
    setup.center_x = 2000.0f;
    setup.center_y = 1500.0f;
    return setup;
}

using Intrinsics = std::tuple<float, float, float, float>;

TEST(CameraIntrinsics, UntilALoadSizeIsKnownTheCalibrationIsUsed) {
    const Camera camera = make_camera(calibrated_4000x3000());
    EXPECT_EQ(camera.get_intrinsics(), Intrinsics(3000.0f, 3000.0f, 2000.0f, 1500.0f));
}

TEST(CameraIntrinsics, ScaleWithTheLoadSize) {
    Camera camera = make_camera(calibrated_4000x3000());
    camera.set_image_dimensions(1000, 750);
    EXPECT_EQ(camera.get_intrinsics(), Intrinsics(750.0f, 750.0f, 500.0f, 375.0f));
    // The calibrated values stay.
    EXPECT_EQ(camera.focal_x(), 3000.0f);
    EXPECT_EQ(camera.center_x(), 2000.0f);
}

TEST(CameraIntrinsics, StridedImagesShiftThePrincipalPointToStrideCentres) {
    Camera camera = make_camera(calibrated_4000x3000());
    camera.set_image_dimensions(1000, 750);
    camera.q9_set_pixel_stride_geometry(2, 2000, 1500);
    EXPECT_EQ(camera.get_intrinsics(), Intrinsics(750.0f, 750.0f, 500.25f, 375.25f));
}

TEST(CameraIntrinsics, StrideWithoutSourceWidthFallsBackToTheLoadSize) {
    Camera camera = make_camera(calibrated_4000x3000());
    camera.set_image_dimensions(1000, 750);
    camera.q9_set_pixel_stride_geometry(2, 0, 1500);
    EXPECT_EQ(camera.q9_pixel_stride(), 2);
    EXPECT_EQ(camera.get_intrinsics(), Intrinsics(750.0f, 750.0f, 500.0f, 375.0f));
}

TEST(CameraIntrinsics, StrideBelowTwoSwitchesStridingOff) {
    Camera camera = make_camera(calibrated_4000x3000());
    camera.q9_set_pixel_stride_geometry(0, 640, 480);
    EXPECT_EQ(camera.q9_pixel_stride(), 1);
    EXPECT_EQ(camera.q9_source_width(), 0);
    EXPECT_EQ(camera.q9_source_height(), 0);
    camera.q9_set_pixel_stride_geometry(4, 640, 480);
    EXPECT_EQ(camera.q9_source_width(), 640);
    EXPECT_EQ(camera.q9_source_height(), 480);
}

TEST(CameraIntrinsics, KHoldsTheScaledIntrinsicsOnTheTransformsDevice) {
    Camera camera = make_camera(calibrated_4000x3000());
    camera.set_image_dimensions(1000, 750);
    const Tensor k = camera.K();
    EXPECT_EQ(k.shape(), TensorShape({1, 3, 3}));
    EXPECT_EQ(k.device(), Device::CUDA);
    EXPECT_EQ(host_values(k), (std::vector<float>{750, 0, 500, 0, 750, 375, 0, 0, 1}));
}

CameraSetup distorted_pinhole() {
    CameraSetup setup;
    setup.width = 64;
    setup.height = 48;
    setup.focal_x = 50.0f;
    setup.focal_y = 50.0f;
    setup.center_x = 32.0f;
    setup.center_y = 24.0f;
    setup.radial = Tensor::from_vector({-0.2f, 0.05f}, TensorShape{2}, Device::CPU);
    return setup;
}

TEST(CameraUndistortion, PinholeWithoutCoefficientsStaysUnprepared) {
    Camera camera = make_camera(CameraSetup{});
    camera.prepare_undistortion(0.0f);
    EXPECT_FALSE(camera.is_undistort_precomputed());
    EXPECT_FALSE(camera.is_undistort_prepared());
    EXPECT_EQ(camera.focal_x(), 100.0f);
    EXPECT_EQ(camera.camera_width(), 64);
}

TEST(CameraUndistortion, PrepareReplacesTheCalibrationOnceAndSolvesOnce) {
    const testing::LogCapture log;
    Camera camera = make_camera(distorted_pinhole());
    const Tensor transform_before = camera.world_view_transform();
    camera.prepare_undistortion(0.0f);
    ASSERT_TRUE(camera.is_undistort_prepared());
    const UndistortParams& p = camera.undistort_params();
    EXPECT_EQ(camera.focal_x(), p.dst_fx);
    EXPECT_EQ(camera.focal_y(), p.dst_fy);
    EXPECT_EQ(camera.center_x(), p.dst_cx);
    EXPECT_EQ(camera.center_y(), p.dst_cy);
    EXPECT_EQ(camera.camera_width(), p.dst_width);
    EXPECT_EQ(camera.camera_height(), p.dst_height);
    EXPECT_FLOAT_EQ(camera.FoVx(), 2.0f * std::atan(static_cast<float>(p.dst_width) / (2.0f * p.dst_fx)));
    EXPECT_TRUE(camera.has_distortion());
    EXPECT_TRUE(camera.world_view_transform().shares_storage_with(transform_before));
    EXPECT_FALSE(camera.image_size_loaded());

    camera.prepare_undistortion(0.0f);
    EXPECT_EQ(log.starting_with("Undistort: ").size(), 1u);
}

TEST(CameraUndistortion, AdoptedParametersAreAppliedWithoutSolving) {
    const testing::LogCapture log;
    Camera camera = make_camera(distorted_pinhole());
    UndistortParams adopted{};
    adopted.dst_fx = 40.0f;
    adopted.dst_fy = 41.0f;
    adopted.dst_cx = 30.0f;
    adopted.dst_cy = 20.0f;
    adopted.dst_width = 60;
    adopted.dst_height = 40;
    camera.adopt_undistortion(adopted);
    EXPECT_TRUE(camera.is_undistort_precomputed());
    EXPECT_FALSE(camera.is_undistort_prepared());
    camera.prepare_undistortion(0.0f);
    EXPECT_TRUE(camera.is_undistort_prepared());
    EXPECT_EQ(camera.focal_x(), 40.0f);
    EXPECT_EQ(camera.focal_y(), 41.0f);
    EXPECT_EQ(camera.camera_width(), 60);
    EXPECT_EQ(camera.camera_height(), 40);
    EXPECT_TRUE(log.starting_with("Undistort: ").empty());
}

TEST(CameraUndistortion, EquirectangularIsPreparedOnlyWithAdoptedParameters) {
    CameraSetup setup = distorted_pinhole();
    setup.model = CameraModelType::Equirectangular;
    Camera camera = make_camera(setup);
    camera.prepare_undistortion(0.0f);
    EXPECT_FALSE(camera.is_undistort_prepared());

    UndistortParams adopted{};
    adopted.dst_fx = 10.0f;
    adopted.dst_fy = 10.0f;
    adopted.dst_width = 20;
    adopted.dst_height = 10;
    camera.adopt_undistortion(adopted);
    camera.prepare_undistortion(0.0f);
    EXPECT_TRUE(camera.is_undistort_prepared());
    EXPECT_EQ(camera.camera_width(), 20);
}

} // namespace
} // namespace vnh::core
