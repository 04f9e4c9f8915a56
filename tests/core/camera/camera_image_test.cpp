// Load size, byte estimates and image loading of a camera.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/camera/camera_test_support.hpp"
#include "core/log_capture.hpp"

namespace vnh::core {
namespace {

using testing::CameraSetup;
using testing::make_camera;
using testing::ScratchDir;
using testing::TestImageLoader;

struct SizeCase {
    int width;
    int height;
    int resize_factor;
    int max_width;
    int expected_width;
    int expected_height;
};

class CameraLoadSize : public ::testing::TestWithParam<SizeCase> {};

// Without an image the calibrated size is the base, so no file is needed.
TEST_P(CameraLoadSize, FactorThenLongerSideLimit) {
    const SizeCase& c = GetParam();
    CameraSetup setup;
    setup.width = c.width;
    setup.height = c.height;
    Camera camera = make_camera(setup);
    camera.set_has_image(false);
    camera.load_image_size(c.resize_factor, c.max_width);
    EXPECT_TRUE(camera.image_size_loaded());
    EXPECT_EQ(camera.image_width(), c.expected_width);
    EXPECT_EQ(camera.image_height(), c.expected_height);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CameraLoadSize,
                         ::testing::Values(SizeCase{4000, 3000, 1, 1600, 1600, 1200},
                                           SizeCase{3000, 4000, 1, 1600, 1200, 1600},
                                           SizeCase{1600, 1600, 1, 800, 800, 800},
                                           SizeCase{4000, 3000, 4, 0, 1000, 750},
                                           SizeCase{4000, 3000, 0, 0, 4000, 3000},
                                           SizeCase{4000, 3000, -1, 0, 4000, 3000},
                                           SizeCase{1003, 750, 2, 0, 501, 375},
                                           SizeCase{4000, 3000, 2, 1600, 1600, 1200},
                                           SizeCase{1000, 750, 1, 1000, 1000, 750},
                                           SizeCase{999, 333, 1, 500, 500, 166}));

TEST(CameraLoadSize, ImageHeaderIsTheBaseAndIndivisibleSizesWarn) {
    const testing::LogCapture log;
    const ScratchDir dir;
    testing::write_png8(dir / "odd.png", 1003, 750, 1, [](int, int, int) { return std::uint8_t{0}; });
    CameraSetup setup;
    setup.image_path = dir / "odd.png";
    setup.width = 4000;  // the calibration is not the base while there is an image
    setup.height = 3000;
    Camera camera = make_camera(setup);
    camera.load_image_size(2, 0);
    EXPECT_EQ(camera.image_width(), 501);
    EXPECT_EQ(camera.image_height(), 375);
    const auto warnings = log.matching("width or height are not divisible by resize_factor w 1003 h 750 resize_factor 2");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.front().level, LogLevel::Warn);
    EXPECT_EQ(log.matching("load_image_size(): Base dimensions: 1003x750, resize_factor=2, max_width=0").size(), 1u);
    EXPECT_EQ(log.matching("load_image_size(): Final dimensions: 501x375").size(), 1u);
}

TEST(CameraLoadSize, LimitIsLoggedWithBothSizes) {
    const testing::LogCapture log;
    CameraSetup setup;
    setup.width = 4000;
    setup.height = 3000;
    Camera camera = make_camera(setup);
    camera.set_has_image(false);
    camera.load_image_size(1, 1600);
    EXPECT_EQ(log.matching("load_image_size(): Resized 4000x3000 → 1600x1200 (limited by max_width=1600)").size(), 1u);
    EXPECT_TRUE(log.starting_with("width or height are not divisible").empty());
}

TEST(CameraLoadSize, PreparedCameraUsesItsUndistortedSize) {
    const ScratchDir dir;
    testing::write_png8(dir / "a.png", 64, 48, 1, [](int, int, int) { return std::uint8_t{0}; });
    CameraSetup setup;
    setup.image_path = dir / "a.png";
    Camera camera = make_camera(setup);
    UndistortParams adopted{};
    adopted.dst_fx = 50.0f;
    adopted.dst_fy = 50.0f;
    adopted.dst_width = 60;
    adopted.dst_height = 40;
    camera.adopt_undistortion(adopted);
    camera.prepare_undistortion(0.0f);
    camera.load_image_size(2, 0);
    EXPECT_EQ(camera.image_width(), 30);
    EXPECT_EQ(camera.image_height(), 20);
}

TEST(CameraLoadSize, MissingImageFileFailsTheProbe) {
    CameraSetup setup;
    setup.image_path = "/nonexistent/frame.png";
    Camera camera = make_camera(setup);
    try {
        camera.load_image_size(1, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Image probe failed: /nonexistent/frame.png", 0), 0u)
            << error.what();
    }
    EXPECT_FALSE(camera.image_size_loaded());
}

TEST(CameraBytes, CountSamplesAtTheSizeTheFileWouldLoadAt) {
    const ScratchDir dir;
    testing::write_png8(dir / "rgb.png", 40, 30, 3, [](int, int, int) { return std::uint8_t{0}; });
    CameraSetup setup;
    setup.image_path = dir / "rgb.png";
    Camera camera = make_camera(setup);
    EXPECT_EQ(camera.get_num_bytes_from_file(), 3u * 30u * 40u);
    EXPECT_EQ(camera.get_num_bytes_from_file(2, 0), 3u * 15u * 20u);
    EXPECT_EQ(camera.get_num_bytes_from_file(1, 20), 3u * 15u * 20u);
    EXPECT_FALSE(camera.image_size_loaded());
    camera.set_has_image(false);
    EXPECT_EQ(camera.get_num_bytes_from_file(), 0u);
    EXPECT_EQ(camera.get_num_bytes_from_file(2, 0), 0u);
}

TEST(CameraImage, MissingImageThrowsEvenWhenTheFileExists) {
    const ScratchDir dir;
    testing::write_png8(dir / "a.png", 4, 4, 3, [](int, int, int) { return std::uint8_t{0}; });
    const TestImageLoader loader;
    CameraSetup setup;
    setup.name = "a.png";
    setup.image_path = dir / "a.png";
    Camera camera = make_camera(setup);
    camera.set_has_image(false);
    try {
        (void)camera.load_and_get_image(1, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Dataset image 'a.png' is missing: " + (dir / "a.png").string());
    }
    EXPECT_TRUE(loader.requests.empty());
}

TEST(CameraImage, LoadsThroughTheInstalledLoaderOntoTheGpu) {
    const ScratchDir dir;
    testing::write_png8(dir / "a.png", 40, 30, 3, [](int x, int, int c) { return static_cast<std::uint8_t>(c * 100 + x); });
    const TestImageLoader loader;
    CameraSetup setup;
    setup.image_path = dir / "a.png";
    setup.width = 40;
    setup.height = 30;
    Camera camera = make_camera(setup);

    const Tensor image = camera.load_and_get_image(2, 0);
    ASSERT_EQ(loader.requests.size(), 1u);
    const ImageLoadParams& request = loader.requests.front();
    EXPECT_EQ(request.path, dir / "a.png");
    EXPECT_EQ(request.resize_factor, 2);
    EXPECT_EQ(request.max_width, 0);
    EXPECT_EQ(request.cuda_stream, camera.stream());
    EXPECT_FALSE(request.output_uint8);
    EXPECT_FALSE(request.skip_cache);
    EXPECT_EQ(image.device(), Device::CUDA);
    EXPECT_EQ(image.dtype(), DataType::Float32);
    EXPECT_EQ(image.shape(), TensorShape({3, 15, 20}));
    EXPECT_FALSE(camera.image_size_loaded());  // not asked to record

    // Images are not cached: each call asks the loader.
    const Tensor bytes = camera.load_and_get_image(1, 0, true, true);
    EXPECT_EQ(loader.requests.size(), 2u);
    EXPECT_TRUE(loader.requests.back().output_uint8);
    EXPECT_EQ(bytes.dtype(), DataType::UInt8);
    EXPECT_TRUE(camera.image_size_loaded());
    EXPECT_EQ(camera.image_width(), 40);
    EXPECT_EQ(camera.image_height(), 30);
}

TEST(CameraImage, DeviceResultsAreReturnedAsTheyAre) {
    TestImageLoader loader;
    loader.override_result = Tensor::ones(TensorShape{3, 2, 2}, Device::CUDA);
    CameraSetup setup;
    setup.image_path = "/not/read/by/this/loader.png";
    Camera camera = make_camera(setup);
    const Tensor image = camera.load_and_get_image(1, 0);
    EXPECT_TRUE(image.shares_storage_with(*loader.override_result));
}

TEST(CameraImage, LoaderErrorsPropagate) {
    const TestImageLoader loader;
    CameraSetup setup;
    setup.image_path = "/nonexistent/frame.png";
    Camera camera = make_camera(setup);
    EXPECT_THROW((void)camera.load_and_get_image(1, 0), std::runtime_error);
}

TEST(CameraImage, TensorsOutliveTheCameraThatLoadedThem) {
    const ScratchDir dir;
    testing::write_png8(dir / "a.png", 8, 6, 3, [](int, int, int) { return std::uint8_t{51}; });
    const TestImageLoader loader;
    Tensor image;
    {
        CameraSetup setup;
        setup.image_path = dir / "a.png";
        Camera camera = make_camera(setup);
        image = camera.load_and_get_image(1, 0);
    }
    EXPECT_NEAR(image.to(Device::CPU).mean_scalar(), 0.2f, 1e-6f);
    image = Tensor();
}

} // namespace
} // namespace vnh::core
