// Masks: sources, channel reduction, inversion, thresholds, soft values, undistortion and
// the keyed cache.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/camera/camera_test_support.hpp"
#include "core/log_capture.hpp"

namespace vnh::core {
namespace {

using testing::CameraSetup;
using testing::host_values;
using testing::make_camera;
using testing::ScratchDir;
using testing::TestImageLoader;

// A 4x2 mask file whose pixels hold 0, 60, 128, 200 (left to right, both rows), in three
// identical channels unless `rgb` spreads them.
class CameraMask : public ::testing::Test {
protected:
    void SetUp() override {
        testing::write_png8(dir / "grey.png", 4, 2, 1, [](int x, int, int) { return levels[x]; });
        // Channel c of pixel x: rgb_levels[x] - 30, + 0, + 30; the mean is rgb_levels[x].
        testing::write_png8(dir / "rgb.png", 4, 2, 3, [](int x, int, int c) {
            constexpr int rgb_levels[4] = {30, 60, 128, 200};
            return static_cast<std::uint8_t>(rgb_levels[x] + 30 * (c - 1));
        });
    }

    Camera camera_with_mask(const std::string& name) {
        CameraSetup setup;
        setup.mask_path = dir / name;
        setup.width = 4;
        setup.height = 2;
        return make_camera(setup);
    }

    static constexpr std::uint8_t levels[4] = {0, 60, 128, 200};
    ScratchDir dir;
    TestImageLoader loader;
};

TEST_F(CameraMask, BinarisedMaskIsUInt8ZeroOne) {
    Camera camera = camera_with_mask("grey.png");
    const Tensor mask = camera.load_and_get_mask(1, 0, false, 0.5f, true);
    EXPECT_EQ(mask.device(), Device::CUDA);
    EXPECT_EQ(mask.dtype(), DataType::UInt8);
    EXPECT_EQ(mask.shape(), TensorShape({2, 4}));
    EXPECT_EQ(host_values(mask), (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1}));
    ASSERT_EQ(loader.requests.size(), 1u);
    EXPECT_EQ(loader.requests.front().path, dir / "grey.png");
    EXPECT_EQ(loader.requests.front().cuda_stream, camera.stream());
    EXPECT_FALSE(loader.requests.front().output_uint8);
}

TEST_F(CameraMask, RgbMaskBecomesTheMeanOfItsChannels) {
    Camera camera = camera_with_mask("rgb.png");
    const Tensor mask = camera.load_and_get_mask(1, 0, false, 0.0f, false);
    EXPECT_EQ(mask.dtype(), DataType::Float32);
    ASSERT_EQ(mask.shape(), TensorShape({2, 4}));
    const std::vector<float> values = host_values(mask);
    const float expected[4] = {30.0f / 255.0f, 60.0f / 255.0f, 128.0f / 255.0f, 200.0f / 255.0f};
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(values[static_cast<std::size_t>(x)], expected[x], 1e-6f) << x;
}

struct ThresholdCase {
    float threshold;
    std::vector<float> expected;  // one row of the grey mask, binarised
};

class CameraMaskThreshold : public CameraMask, public ::testing::WithParamInterface<ThresholdCase> {};

// 60/255 = 0.235, 128/255 = 0.502, 200/255 = 0.784. Thresholds of 0 or 1 leave only the
// final cut at 0.5.
TEST_P(CameraMaskThreshold, ThresholdsStrictlyInsideTheUnitIntervalApply) {
    Camera camera = camera_with_mask("grey.png");
    const Tensor mask = camera.load_and_get_mask(1, 0, false, GetParam().threshold, true);
    const std::vector<float> values = host_values(mask);
    EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 4), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, CameraMaskThreshold,
                         ::testing::Values(ThresholdCase{0.5f, {0, 0, 1, 1}}, ThresholdCase{0.2f, {0, 1, 1, 1}},
                                           ThresholdCase{0.8f, {0, 0, 0, 0}}, ThresholdCase{0.0f, {0, 0, 1, 1}},
                                           ThresholdCase{1.0f, {0, 0, 1, 1}}));

TEST_F(CameraMask, InvertFlipsBeforeThresholding) {
    Camera camera = camera_with_mask("grey.png");
    const Tensor mask = camera.load_and_get_mask(1, 0, true, 0.5f, true);
    EXPECT_EQ(host_values(mask), (std::vector<float>{1, 1, 0, 0, 1, 1, 0, 0}));
}

TEST_F(CameraMask, UnbinarisedMaskKeepsFloatValues) {
    Camera camera = camera_with_mask("grey.png");
    const Tensor mask = camera.load_and_get_mask(1, 0, false, 0.5f, false);
    EXPECT_EQ(mask.dtype(), DataType::Float32);
    EXPECT_NEAR(host_values(mask)[1], 60.0f / 255.0f, 1e-6f);
}

TEST_F(CameraMask, CacheIsKeyedOnTheWholeRequest) {
    Camera camera = camera_with_mask("grey.png");
    const Tensor first = camera.load_and_get_mask(1, 0, false, 0.5f, true);
    const Tensor again = camera.load_and_get_mask(1, 0, false, 0.5f, true);
    EXPECT_EQ(loader.requests.size(), 1u);
    EXPECT_TRUE(again.shares_storage_with(first));

    const Tensor other_threshold = camera.load_and_get_mask(1, 0, false, 0.2f, true);
    EXPECT_EQ(loader.requests.size(), 2u);
    EXPECT_FALSE(other_threshold.shares_storage_with(first));
    // Only one mask is kept: the first key now misses.
    (void)camera.load_and_get_mask(1, 0, false, 0.5f, true);
    EXPECT_EQ(loader.requests.size(), 3u);
    (void)camera.load_and_get_mask(2, 0, false, 0.5f, true);
    EXPECT_EQ(loader.requests.size(), 4u);
    EXPECT_EQ(loader.requests.back().resize_factor, 2);
}

TEST_F(CameraMask, SoftValuesAreClampedAndCachedApart) {
    Camera camera = camera_with_mask("grey.png");
    const Tensor soft = camera.load_and_get_mask(1, 0, false, 0.0f, false, true);
    EXPECT_EQ(soft.dtype(), DataType::Float32);
    EXPECT_NEAR(host_values(soft)[2], 128.0f / 255.0f, 1e-6f);
    EXPECT_TRUE(camera.is_soft_mask_cached());
    EXPECT_FALSE(camera.is_mask_cached());
    EXPECT_TRUE(camera.load_and_get_mask(1, 0, false, 0.0f, false, true).shares_storage_with(soft));
    EXPECT_EQ(loader.requests.size(), 1u);
}

TEST_F(CameraMask, SoftValuesRefuseBinarisingRequests) {
    Camera camera = camera_with_mask("grey.png");
    const std::string message = "q9_preserve_soft_values requires binarize=false and mask_threshold=0";
    for (const auto& [threshold, binarize] :
         {std::pair{0.3f, false}, std::pair{0.0f, true}, std::pair{std::numeric_limits<float>::quiet_NaN(), false}}) {
        try {
            (void)camera.load_and_get_mask(1, 0, false, threshold, binarize, true);
            ADD_FAILURE() << "no exception for threshold " << threshold;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    EXPECT_TRUE(loader.requests.empty());
}

TEST_F(CameraMask, MissingMaskGivesAnEmptyTensorAndCachesNothing) {
    Camera no_path = make_camera(CameraSetup{});
    EXPECT_FALSE(no_path.load_and_get_mask(1, 0, false, 0.5f, true).is_valid());
    Camera missing = camera_with_mask("absent.png");
    EXPECT_FALSE(missing.load_and_get_mask(1, 0, false, 0.5f, true).is_valid());
    EXPECT_FALSE(missing.is_mask_cached());
    EXPECT_TRUE(loader.requests.empty());
}

TEST_F(CameraMask, InMemoryMaskWinsOverTheFileAndResetsTheCaches) {
    Camera camera = camera_with_mask("grey.png");
    (void)camera.load_and_get_mask(1, 0, false, 0.5f, true);
    ASSERT_TRUE(camera.is_mask_cached());

    // [1, H, W] UInt8 on the host: scaled by 1/255 and squeezed.
    Tensor memory = Tensor::zeros(TensorShape{1, 2, 4}, Device::CPU, DataType::UInt8);
    memory.ptr<unsigned char>()[0] = 255;
    memory.ptr<unsigned char>()[5] = 100;
    camera.set_mask_tensor(memory);
    EXPECT_FALSE(camera.is_mask_cached());
    const Tensor soft = camera.load_and_get_mask(1, 0, false, 0.0f, false);
    EXPECT_EQ(loader.requests.size(), 1u);
    EXPECT_EQ(soft.shape(), TensorShape({2, 4}));
    EXPECT_EQ(soft.device(), Device::CUDA);
    const std::vector<float> values = host_values(soft);
    EXPECT_FLOAT_EQ(values[0], 1.0f);
    EXPECT_NEAR(values[5], 100.0f / 255.0f, 1e-6f);

    // [H, W, 1] loses its last dimension.
    camera.set_mask_tensor(Tensor::ones(TensorShape{2, 4, 1}, Device::CUDA));
    EXPECT_EQ(camera.load_and_get_mask(1, 0, false, 0.5f, true).shape(), TensorShape({2, 4}));
}

TEST_F(CameraMask, PreparedCameraUndistortsAndKeysOnPreparation) {
    testing::write_png8(dir / "full.png", 64, 48, 1, [](int, int, int) { return std::uint8_t{255}; });
    CameraSetup setup;
    setup.mask_path = dir / "full.png";
    setup.focal_x = 50.0f;
    setup.focal_y = 50.0f;
    setup.radial = Tensor::from_vector({-0.2f}, TensorShape{1}, Device::CPU);
    Camera camera = make_camera(setup);
    const Tensor before = camera.load_and_get_mask(1, 0, false, 0.5f, true);
    EXPECT_EQ(before.shape(), TensorShape({48, 64}));

    camera.prepare_undistortion(0.0f);
    ASSERT_TRUE(camera.is_undistort_prepared());
    const Tensor after = camera.load_and_get_mask(1, 0, false, 0.5f, true);
    EXPECT_EQ(loader.requests.size(), 2u);
    const UndistortParams& p = camera.undistort_params();
    EXPECT_EQ(after.shape(), TensorShape({static_cast<std::uint64_t>(p.dst_height),
                                          static_cast<std::uint64_t>(p.dst_width)}));
    EXPECT_EQ(after.dtype(), DataType::UInt8);
    // The crop covers the source fully, so the centre stays inside the mask.
    EXPECT_EQ(host_values(after)[static_cast<std::size_t>(p.dst_height / 2 * p.dst_width + p.dst_width / 2)], 1.0f);
}

TEST_F(CameraMask, LoadIsLogged) {
    const testing::LogCapture log;
    Camera camera = camera_with_mask("grey.png");
    (void)camera.load_and_get_mask(1, 0, false, 0.5f, true);
    EXPECT_EQ(log.matching("Loaded mask for frame_0001.png: [2,4]").size(), 1u);
}

} // namespace
} // namespace vnh::core
