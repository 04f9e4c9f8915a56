// The camera model: pose-derived transform and centre, fields of view, construction
// errors, the copy with a new transform, moves, translation, path rebasing and the
// presence tests.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "core/camera/camera_test_support.hpp"
#include "core/error.hpp"
#include "core/log_capture.hpp"
#include "core/logger/environment.hpp"
#include "core/tensor/tensor_accessor.hpp"

namespace vnh::core {
namespace {

using testing::CameraSetup;
using testing::host_values;
using testing::make_camera;
using testing::ScratchDir;
using testing::vector3;

TEST(CameraModel, IdentityRotationGivesRowMajorTransformAndCentre) {
    CameraSetup setup;
    setup.T = vector3(1.0f, 2.0f, 3.0f);
    const Camera camera = make_camera(setup);

    const Tensor& view = camera.world_view_transform();
    EXPECT_EQ(view.shape(), TensorShape({1, 4, 4}));
    EXPECT_EQ(view.device(), Device::CUDA);
    EXPECT_EQ(view.dtype(), DataType::Float32);
    EXPECT_TRUE(view.is_contiguous());
    const std::vector<float> expected{1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    EXPECT_EQ(host_values(view), expected);

    EXPECT_EQ(camera.cam_position().shape(), TensorShape({3}));
    EXPECT_EQ(camera.cam_position().device(), Device::CUDA);
    EXPECT_EQ(host_values(camera.cam_position()), (std::vector<float>{-1.0f, -2.0f, -3.0f}));
    EXPECT_NE(camera.world_view_transform_ptr(), nullptr);
    EXPECT_NE(camera.cam_position_ptr(), nullptr);
}

TEST(CameraModel, CentreIsMinusRTransposedT) {
    CameraSetup setup;
    setup.R = Tensor::from_vector({0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, TensorShape{3, 3},
                                 Device::CUDA);
    setup.T = vector3(1.0f, 0.0f, 0.0f, Device::CUDA);
    const Camera camera = make_camera(setup);
    const std::vector<float> centre = host_values(camera.cam_position());
    EXPECT_FLOAT_EQ(centre[0], 0.0f);
    EXPECT_FLOAT_EQ(centre[1], 1.0f);
    EXPECT_FLOAT_EQ(centre[2], 0.0f);
}

TEST(CameraModel, FieldsOfViewFollowCalibratedSize) {
    CameraSetup setup;
    setup.width = 200;
    setup.focal_x = 100.0f;
    setup.height = 100;
    setup.focal_y = 100.0f;
    const Camera camera = make_camera(setup);
    EXPECT_FLOAT_EQ(camera.FoVx(), static_cast<float>(std::numbers::pi / 2.0));
    EXPECT_FLOAT_EQ(camera.FoVy(), 2.0f * std::atan(0.5f));
}

TEST(CameraModel, FullConstructorStoresArgumentsAndDefaults) {
    CameraSetup setup;
    setup.image_path = "/data/images/a.png";
    setup.mask_path = "/data/masks/a.png";
    setup.depth_path = "/data/depth/a.png";
    setup.normal_path = "/data/normals/a.png";
    const Camera camera = make_camera(setup);
    EXPECT_EQ(camera.uid(), 7);
    EXPECT_EQ(camera.camera_id(), 3);
    EXPECT_EQ(camera.image_name(), "frame_0001.png");
    EXPECT_EQ(camera.image_path(), setup.image_path);
    EXPECT_EQ(camera.mask_path(), setup.mask_path);
    EXPECT_EQ(camera.depth_path(), setup.depth_path);
    EXPECT_EQ(camera.normal_path(), setup.normal_path);
    EXPECT_FALSE(camera.has_alpha());
    EXPECT_TRUE(camera.has_image());
    EXPECT_EQ(camera.split(), CameraSplit::Train);
    EXPECT_EQ(camera.image_width(), 64);
    EXPECT_EQ(camera.image_height(), 48);
    EXPECT_FALSE(camera.image_size_loaded());
    EXPECT_EQ(camera.q9_pixel_stride(), 1);
    EXPECT_EQ(camera.q9_source_width(), 0);
    EXPECT_NE(camera.stream(), nullptr);
}

TEST(CameraModel, DefaultCameraHasNoStreamAndNoPose) {
    const Camera camera;
    EXPECT_EQ(camera.stream(), nullptr);
    EXPECT_EQ(camera.uid(), -1);
    EXPECT_FALSE(camera.world_view_transform().is_valid());
    EXPECT_EQ(camera.world_view_transform_ptr(), nullptr);
    EXPECT_TRUE(camera.has_image());
}

TEST(CameraModel, InvalidRotationOrTranslationThrowsNamedError) {
    const auto message_of = [](const CameraSetup& setup) {
        try {
            (void)make_camera(setup);
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string("no exception");
    };
    CameraSetup both_empty;
    both_empty.R = Tensor();
    both_empty.T = Tensor();
    EXPECT_EQ(message_of(both_empty), "Camera constructor: R tensor is invalid or empty");

    CameraSetup zero_rows;
    zero_rows.R = Tensor::zeros(TensorShape{0, 3}, Device::CPU);
    EXPECT_EQ(message_of(zero_rows), "Camera constructor: R tensor is invalid or empty");

    CameraSetup no_translation;
    no_translation.T = Tensor();
    EXPECT_EQ(message_of(no_translation), "Camera constructor: T tensor is invalid or empty");
}

TEST(CameraModel, CopyWithNewTransformDerivesItsCentreFromThatTransform) {
    CameraSetup setup;
    setup.T = vector3(1.0f, 2.0f, 3.0f);
    Camera source = make_camera(setup);
    source.set_split(CameraSplit::Eval);
    source.set_image_dimensions(32, 24);
    source.q9_set_pixel_stride_geometry(2, 64, 48);
    source.set_sfm_observations({{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}});
    source.set_mask_tensor(Tensor::ones(TensorShape{24, 32}, Device::CUDA));
    (void)source.load_and_get_mask(1, 0, false, 0.5f, true);
    ASSERT_TRUE(source.is_mask_cached());

    // A camera rotated by 90 degrees about z, standing at (5, 0, 0).
    const Tensor transform = Tensor::from_vector(
        {0.0f, -1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, -5.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
        TensorShape{1, 4, 4}, Device::CUDA);
    const Camera copy(source, transform);

    EXPECT_TRUE(copy.world_view_transform().shares_storage_with(transform));
    const std::vector<float> centre = host_values(copy.cam_position());
    EXPECT_FLOAT_EQ(centre[0], 5.0f);
    EXPECT_FLOAT_EQ(centre[1], 0.0f);
    EXPECT_FLOAT_EQ(centre[2], 0.0f);
    // The source keeps its own.
    EXPECT_EQ(host_values(source.cam_position()), (std::vector<float>{-1.0f, -2.0f, -3.0f}));

    EXPECT_EQ(copy.split(), CameraSplit::Eval);
    EXPECT_EQ(copy.image_width(), 32);
    EXPECT_TRUE(copy.image_size_loaded());
    EXPECT_EQ(copy.q9_pixel_stride(), 2);
    EXPECT_EQ(copy.sfm_observations().size(), 1u);
    EXPECT_FALSE(copy.is_mask_cached());
    EXPECT_FALSE(copy.has_in_memory_mask());
    EXPECT_FALSE(copy.is_undistort_precomputed());
    EXPECT_NE(copy.stream(), nullptr);
    EXPECT_NE(copy.stream(), source.stream());
}

TEST(CameraModel, CopyRefusesATransformOfTheWrongSize) {
    const Camera source = make_camera(CameraSetup{});
    EXPECT_THROW(Camera(source, Tensor::zeros(TensorShape{3, 3}, Device::CPU)), std::runtime_error);
}

TEST(CameraModel, MoveTakesStreamAndCachesAndResetsTheSource) {
    Camera source = make_camera(CameraSetup{});
    source.set_mask_tensor(Tensor::ones(TensorShape{48, 64}, Device::CUDA));
    (void)source.load_and_get_mask(1, 0, false, 0.5f, true);
    const cuda::Stream stream = source.stream();

    Camera target(std::move(source));
    EXPECT_EQ(target.stream(), stream);
    EXPECT_TRUE(target.is_mask_cached());
    EXPECT_EQ(source.stream(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(source.is_mask_cached());
    EXPECT_FALSE(source.is_depth_cached());
    EXPECT_FALSE(source.is_normal_cached());

    Camera assigned = make_camera(CameraSetup{});
    assigned = std::move(target);
    EXPECT_EQ(assigned.stream(), stream);
    EXPECT_TRUE(assigned.is_mask_cached());
    EXPECT_EQ(target.stream(), nullptr);  // NOLINT(bugprone-use-after-move)
    // The stream still works after its first owners are gone.
    EXPECT_EQ(cuda::stream_synchronize(assigned.stream()), cuda::Status::Success);
}

TEST(CameraModel, StreamTeardownFailureIsReportedNotThrown) {
    const testing::LogCapture log;
    {
        Camera camera = make_camera(CameraSetup{});
        // Someone else destroyed the stream: the camera's own teardown then fails.
        ASSERT_EQ(cuda::stream_destroy(camera.stream()), cuda::Status::Success);
    }
    (void)cuda::get_last_error();
    bool reported = false;
    for (const auto& line : log.starting_with("")) {
        reported = reported || line.text.find("camera stream teardown") != std::string::npos;
    }
    EXPECT_TRUE(reported);
}

TEST(CameraModel, FailedUploadLeavesTheCacheUntouched) {
    const testing::LogCapture log;
    Camera camera = make_camera(CameraSetup{});
    camera.set_mask_tensor(Tensor::ones(TensorShape{48, 64}, Device::CPU));
    ASSERT_EQ(cuda::stream_destroy(camera.stream()), cuda::Status::Success);
    EXPECT_ANY_THROW((void)camera.load_and_get_mask(1, 0, false, 0.5f, true));
    (void)cuda::get_last_error();
    EXPECT_FALSE(camera.is_mask_cached());
}

TEST(CameraModel, MoveAssignmentDoesNotWriteIntoTheCallersTensors) {
    // A pose handed in as views of a caller's buffer.
    Tensor buffer = Tensor::from_vector({1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 8, 9}, TensorShape{12}, Device::CPU);
    CameraSetup viewed;
    viewed.R = buffer.slice(0, 0, 9).reshape({3, 3});
    viewed.T = buffer.slice(0, 9, 12);
    Camera target = make_camera(viewed);
    Camera other = make_camera(CameraSetup{});
    target = std::move(other);
    target.translate(vector3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(host_values(buffer), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 7, 8, 9}));
}

TEST(CameraModel, TranslateMovesTranslationCentreAndObservedPoints) {
    Camera camera = make_camera(CameraSetup{});
    camera.set_sfm_observations({{10.0f, 20.0f, 1.0f, 2.0f, 3.0f}});
    camera.translate(vector3(1.0f, 0.0f, 0.0f, Device::CUDA));

    EXPECT_EQ(host_values(camera.T()), (std::vector<float>{-1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(camera.T().device(), Device::CPU);
    EXPECT_EQ(host_values(camera.cam_position()), (std::vector<float>{1.0f, 0.0f, 0.0f}));
    const std::vector<float> view = host_values(camera.world_view_transform());
    EXPECT_FLOAT_EQ(view[3], -1.0f);
    const auto& observation = camera.sfm_observations().front();
    EXPECT_FLOAT_EQ(observation.point_x, 2.0f);
    EXPECT_FLOAT_EQ(observation.point_y, 2.0f);
    EXPECT_FLOAT_EQ(observation.pixel_x, 10.0f);
    EXPECT_FLOAT_EQ(observation.pixel_y, 20.0f);
}

TEST(CameraModel, TranslateOfACopyStartsFromTheCopysCentre) {
    const Camera source = make_camera(CameraSetup{});
    const Tensor transform =
        Tensor::from_vector({1, 0, 0, -4, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, TensorShape{1, 4, 4}, Device::CUDA);
    Camera copy(source, transform);
    copy.translate(vector3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(host_values(copy.cam_position()), (std::vector<float>{4.0f, 1.0f, 0.0f}));
}

TEST(CameraModel, TranslateWithTooFewValuesBreaksTheContract) {
    Camera camera = make_camera(CameraSetup{});
    EXPECT_THROW(camera.translate(Tensor::from_vector({1.0f, 2.0f}, TensorShape{2}, Device::CPU)),
                 std::runtime_error);
}

struct RebaseCase {
    const char* path;
    const char* old_root;
    const char* expected;
};

class CameraRebase : public ::testing::TestWithParam<RebaseCase> {};

TEST_P(CameraRebase, MovesOnlyPathsUnderTheOldRoot) {
    const RebaseCase& c = GetParam();
    CameraSetup setup;
    setup.image_path = c.path;
    setup.mask_path = c.path;
    Camera camera = make_camera(setup);
    camera.rebase_asset_paths(c.old_root, "F:/new");
    EXPECT_EQ(camera.image_path().string(), c.expected);
    EXPECT_EQ(camera.mask_path().string(), c.expected);
    EXPECT_TRUE(camera.depth_path().empty());
    EXPECT_TRUE(camera.normal_path().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CameraRebase,
    ::testing::Values(RebaseCase{"E:/old/images/a.png", "E:/old", "F:/new/images/a.png"},
                      RebaseCase{"E:/other/a.png", "E:/old", "E:/other/a.png"},
                      RebaseCase{"E:/old/../x.png", "E:/old", "E:/old/../x.png"},
                      RebaseCase{"E:/old/./images//a.png", "E:/old/", "F:/new/images/a.png"},
                      RebaseCase{"/abs/old/a.png", "rel/old", "/abs/old/a.png"},
                      RebaseCase{"\\\\?\\E:/old/images/a.png", "\\\\?\\E:/old", "F:/new/images/a.png"},
                      RebaseCase{"\\\\?\\E:/old/images/a.png", "E:/old", "\\\\?\\E:/old/images/a.png"}));

// Sets a variable for one test and restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name), saved_(environment::native_value(name)) {
        environment::set_value(name, value);
    }
    ~ScopedEnv() { environment::set_value(name_, saved_.value_or("")); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(CameraPresence, SidecarsAreLookedUpOnDiskOutsideRunCacheMode) {
    const ScopedEnv env("Q9_RUN_CACHE_MODE", "");
    const ScratchDir dir;
    testing::write_png8(dir / "depth.png", 4, 4, 1, [](int, int, int) { return std::uint8_t{10}; });
    CameraSetup setup;
    setup.depth_path = dir / "depth.png";
    setup.normal_path = dir / "missing.png";
    setup.mask_path = dir / "missing_mask.png";
    Camera camera = make_camera(setup);
    EXPECT_TRUE(camera.has_depth());
    EXPECT_FALSE(camera.has_normal());
    EXPECT_FALSE(camera.has_mask());
    camera.set_mask_tensor(Tensor::ones(TensorShape{4, 4}, Device::CPU));
    EXPECT_TRUE(camera.has_in_memory_mask());
    EXPECT_TRUE(camera.has_mask());
}

TEST(CameraPresence, RunCacheModeTrustsNonEmptyPaths) {
    const ScopedEnv env("Q9_RUN_CACHE_MODE", "1");
    CameraSetup setup;
    setup.depth_path = "/nonexistent/depth.png";
    setup.mask_path = "/nonexistent/mask.png";
    const Camera with_paths = make_camera(setup);
    EXPECT_TRUE(with_paths.has_depth());
    EXPECT_TRUE(with_paths.has_mask());
    EXPECT_FALSE(with_paths.has_normal());  // empty path
    EXPECT_FALSE(with_paths.has_in_memory_mask());
}

struct DistortionCase {
    CameraModelType model;
    bool radial;
    bool tangential;
    bool expected;
};

class CameraDistortion : public ::testing::TestWithParam<DistortionCase> {};

TEST_P(CameraDistortion, FollowsModelAndCoefficients) {
    const DistortionCase& c = GetParam();
    CameraSetup setup;
    setup.model = c.model;
    if (c.radial) setup.radial = Tensor::from_vector({0.1f, 0.01f}, TensorShape{2}, Device::CPU);
    if (c.tangential) setup.tangential = Tensor::from_vector({0.001f, 0.002f}, TensorShape{2}, Device::CPU);
    EXPECT_EQ(make_camera(setup).has_distortion(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Models, CameraDistortion,
                         ::testing::Values(DistortionCase{CameraModelType::Pinhole, false, false, false},
                                           DistortionCase{CameraModelType::Pinhole, true, false, true},
                                           DistortionCase{CameraModelType::Pinhole, false, true, true},
                                           DistortionCase{CameraModelType::Fisheye, false, false, true},
                                           DistortionCase{CameraModelType::Equirectangular, true, true, false},
                                           DistortionCase{CameraModelType::ThinPrismFisheye, false, false, true}));

} // namespace
} // namespace vnh::core
