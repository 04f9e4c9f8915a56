// Depth and normal priors: reading paths, layouts, decoding, resampling to the load size,
// the quantisation step and the caches keyed on what a fresh load would produce.

#include <gtest/gtest.h>

#include <cmath>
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

class CameraPriors : public ::testing::Test {
protected:
    // A camera without an image (so the load size comes from its 8x6 calibration).
    Camera camera(const std::filesystem::path& depth, const std::filesystem::path& normal = {}) {
        CameraSetup setup;
        setup.width = 8;
        setup.height = 6;
        setup.depth_path = depth;
        setup.normal_path = normal;
        Camera cam = make_camera(setup);
        cam.set_has_image(false);
        return cam;
    }

    ScratchDir dir;
    TestImageLoader loader;
};

TEST_F(CameraPriors, SixteenBitDepthIsReadDirectlyAtTheLoadSize) {
    testing::write_png16(dir / "depth.png", 8, 6, 1,
                         [](int x, int y, int) { return static_cast<std::uint16_t>(1000 * (y * 8 + x)); });
    Camera cam = camera(dir / "depth.png");
    const Tensor depth = cam.load_and_get_depth(1, 0);
    EXPECT_TRUE(loader.requests.empty());
    EXPECT_EQ(depth.device(), Device::CUDA);
    EXPECT_EQ(depth.dtype(), DataType::Float32);
    ASSERT_EQ(depth.shape(), TensorShape({6, 8}));
    const std::vector<float> values = host_values(depth);
    EXPECT_NEAR(values[9], 9000.0f / 65535.0f, 1e-6f);
    EXPECT_TRUE(cam.is_depth_cached());
    EXPECT_TRUE(cam.image_size_loaded());
}

TEST_F(CameraPriors, EightBitDepthGoesThroughTheLoaderAtFullSize) {
    testing::write_png8(dir / "depth8.png", 8, 6, 1, [](int, int, int) { return std::uint8_t{51}; });
    Camera cam = camera(dir / "depth8.png");
    const Tensor depth = cam.load_and_get_depth(2, 0);
    ASSERT_EQ(loader.requests.size(), 1u);
    EXPECT_EQ(loader.requests.front().resize_factor, 1);
    EXPECT_EQ(loader.requests.front().max_width, 0);
    EXPECT_EQ(loader.requests.front().cuda_stream, cam.stream());
    // Resampled to the 4x3 load size; a constant map stays constant.
    ASSERT_EQ(depth.shape(), TensorShape({3, 4}));
    for (float v : host_values(depth)) EXPECT_NEAR(v, 0.2f, 1e-6f);
}

TEST_F(CameraPriors, DepthCacheServesLaterLoadsAtTheSameLoadSize) {
    testing::write_png16(dir / "depth.png", 8, 6, 1, [](int, int, int) { return std::uint16_t{4000}; });
    Camera cam = camera(dir / "depth.png");
    const Tensor half = cam.load_and_get_depth(2, 0);
    ASSERT_EQ(half.shape(), TensorShape({3, 4}));
    // The load size is already fixed, so another factor gives the same map.
    const Tensor again = cam.load_and_get_depth(1, 0);
    EXPECT_TRUE(again.shares_storage_with(half));
}

TEST_F(CameraPriors, DepthCacheFollowsAChangedLoadSize) {
    testing::write_png16(dir / "depth.png", 8, 6, 1, [](int, int, int) { return std::uint16_t{4000}; });
    Camera cam = camera(dir / "depth.png");
    const Tensor half = cam.load_and_get_depth(2, 0);
    cam.load_image_size(1, 0);  // what a trainer does when it switches striding off
    const Tensor full = cam.load_and_get_depth(2, 0);
    EXPECT_EQ(full.shape(), TensorShape({6, 8}));
    EXPECT_FALSE(full.shares_storage_with(half));
    cam.set_image_dimensions(2, 2);
    EXPECT_EQ(cam.load_and_get_depth(1, 0).shape(), TensorShape({2, 2}));
}

TEST_F(CameraPriors, DepthCacheFollowsUndistortionPreparation) {
    testing::write_png16(dir / "depth.png", 8, 6, 1, [](int, int, int) { return std::uint16_t{4000}; });
    Camera cam = camera(dir / "depth.png");
    const Tensor plain = cam.load_and_get_depth(1, 0);
    UndistortParams adopted{};
    adopted.src_fx = adopted.dst_fx = 100.0f;
    adopted.src_fy = adopted.dst_fy = 100.0f;
    adopted.src_cx = adopted.dst_cx = 4.0f;
    adopted.src_cy = adopted.dst_cy = 3.0f;
    adopted.src_width = adopted.dst_width = 8;
    adopted.src_height = adopted.dst_height = 6;
    cam.adopt_undistortion(adopted);
    cam.prepare_undistortion(0.0f);
    const Tensor prepared = cam.load_and_get_depth(1, 0);
    EXPECT_FALSE(prepared.shares_storage_with(plain));
    EXPECT_EQ(prepared.shape(), TensorShape({6, 8}));
}

TEST_F(CameraPriors, ReleaseAndPathChangesDropTheDepthCache) {
    testing::write_png16(dir / "depth.png", 8, 6, 1, [](int, int, int) { return std::uint16_t{4000}; });
    Camera cam = camera(dir / "depth.png");
    const Tensor first = cam.load_and_get_depth(1, 0);
    cam.release_depth_cache();
    EXPECT_FALSE(cam.is_depth_cached());
    EXPECT_FALSE(cam.load_and_get_depth(1, 0).shares_storage_with(first));
    cam.set_depth_path(dir / "other.png");
    EXPECT_FALSE(cam.is_depth_cached());
    EXPECT_FALSE(cam.load_and_get_depth(1, 0).is_valid());
    EXPECT_FALSE(cam.is_depth_cached());
}

TEST_F(CameraPriors, DepthWithoutUsableDataReachesTheResampler) {
    testing::write_png8(dir / "depth8.png", 8, 6, 1, [](int, int, int) { return std::uint8_t{0}; });
    loader.override_result = Tensor();
    Camera cam = camera(dir / "depth8.png");
    try {
        (void)cam.load_and_get_depth(1, 0);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Prior resize requires contiguous CUDA float depth [H,W] or normals [3,H,W]");
    }
    EXPECT_FALSE(cam.is_depth_cached());
}

TEST_F(CameraPriors, QuantisationStepIsDeterminedOnceUntilThePathChanges) {
    Camera cam = camera(dir / "later.png");
    EXPECT_EQ(cam.depth_prior_quantization_step(), 0.0f);
    testing::write_png16(dir / "later.png", 8, 6, 1, [](int, int, int) { return std::uint16_t{1}; });
    EXPECT_EQ(cam.depth_prior_quantization_step(), 0.0f);
    cam.set_depth_path(dir / "later.png");
    EXPECT_FLOAT_EQ(cam.depth_prior_quantization_step(), 1.0f / 65535.0f);
    testing::write_png8(dir / "eight.png", 8, 6, 1, [](int, int, int) { return std::uint8_t{1}; });
    cam.set_depth_path(dir / "eight.png");
    EXPECT_FLOAT_EQ(cam.depth_prior_quantization_step(), 1.0f / 255.0f);
}

// Normals stored as [0, 1] samples: 0 -> -1, 1 -> +1.
std::uint16_t normal_sample16(int c) { return c == 0 ? 65535 : (c == 1 ? 0 : 65535); }

TEST_F(CameraPriors, SixteenBitNormalsAreMappedToMinusOneOne) {
    testing::write_png16(dir / "n.png", 8, 6, 3, [](int, int, int c) { return normal_sample16(c); });
    Camera cam = camera({}, dir / "n.png");
    const Tensor normals = cam.load_and_get_normal(1, 0, {});
    EXPECT_TRUE(loader.requests.empty());
    ASSERT_EQ(normals.shape(), TensorShape({3, 6, 8}));
    const std::vector<float> v = host_values(normals);
    EXPECT_NEAR(v[0], 1.0f, 1e-6f);
    EXPECT_NEAR(v[48], -1.0f, 1e-6f);
    EXPECT_NEAR(v[96], 1.0f, 1e-6f);
}

TEST_F(CameraPriors, NormalDecodeFlipsAndRotates) {
    testing::write_png16(dir / "n.png", 8, 6, 3, [](int, int, int c) { return normal_sample16(c); });
    CameraSetup setup;
    setup.width = 8;
    setup.height = 6;
    setup.normal_path = dir / "n.png";
    // Rotation by 90 degrees about z: (x, y, z) -> (-y, x, z).
    setup.R = Tensor::from_vector({0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, TensorShape{3, 3},
                                 Device::CPU);
    Camera cam = make_camera(setup);
    cam.set_has_image(false);

    Camera::NormalPriorDecode flip;
    flip.flip_yz = true;
    const std::vector<float> flipped = host_values(cam.load_and_get_normal(1, 0, flip));
    EXPECT_NEAR(flipped[0], 1.0f, 1e-6f);
    EXPECT_NEAR(flipped[48], 1.0f, 1e-6f);
    EXPECT_NEAR(flipped[96], -1.0f, 1e-6f);

    // Another decode is another cache entry: n = (1, -1, 1) becomes R * n = (1, 1, 1).
    Camera::NormalPriorDecode rotate;
    rotate.world_to_camera = true;
    const std::vector<float> rotated = host_values(cam.load_and_get_normal(1, 0, rotate));
    EXPECT_NEAR(rotated[0], 1.0f, 1e-6f);
    EXPECT_NEAR(rotated[48], 1.0f, 1e-6f);
    EXPECT_NEAR(rotated[96], 1.0f, 1e-6f);

    // The frame rotation applies first: F swaps x and y, so M = R * F.
    rotate.frame_rotation = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    const std::vector<float> framed = host_values(cam.load_and_get_normal(1, 0, rotate));
    EXPECT_NEAR(framed[0], -1.0f, 1e-6f);  // F n = (-1, 1, 1), R F n = (-1, -1, 1)
    EXPECT_NEAR(framed[48], -1.0f, 1e-6f);
    EXPECT_NEAR(framed[96], 1.0f, 1e-6f);
}

TEST_F(CameraPriors, NormalCacheIsKeyedOnDecodeAndLoadSize) {
    testing::write_png16(dir / "n.png", 8, 6, 3, [](int, int, int c) { return normal_sample16(c); });
    Camera cam = camera({}, dir / "n.png");
    const Tensor first = cam.load_and_get_normal(1, 0, {});
    EXPECT_TRUE(cam.load_and_get_normal(2, 0, {}).shares_storage_with(first));
    cam.set_image_dimensions(4, 3);
    const Tensor smaller = cam.load_and_get_normal(1, 0, {});
    EXPECT_EQ(smaller.shape(), TensorShape({3, 3, 4}));
    cam.release_normal_cache();
    EXPECT_FALSE(cam.is_normal_cached());
    cam.set_normal_path({});
    EXPECT_FALSE(cam.load_and_get_normal(1, 0, {}).is_valid());
}

TEST_F(CameraPriors, EightBitNormalsComeFromTheLoader) {
    testing::write_png8(dir / "n8.png", 8, 6, 3, [](int, int, int c) { return std::uint8_t(c == 1 ? 0 : 255); });
    Camera cam = camera({}, dir / "n8.png");
    const Tensor normals = cam.load_and_get_normal(1, 0, {});
    ASSERT_EQ(loader.requests.size(), 1u);
    EXPECT_EQ(loader.requests.front().resize_factor, 1);
    ASSERT_EQ(normals.shape(), TensorShape({3, 6, 8}));
    EXPECT_NEAR(host_values(normals)[48], -1.0f, 1e-6f);
}

struct LayoutCase {
    TensorShape loaded;
    bool accepted;
};

class CameraNormalLayout : public CameraPriors, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(CameraNormalLayout, AcceptsChannelFirstOrLastLayouts) {
    testing::write_png8(dir / "n8.png", 8, 6, 3, [](int, int, int) { return std::uint8_t{0}; });
    loader.override_result = Tensor::ones(GetParam().loaded, Device::CPU);
    const testing::LogCapture log;
    Camera cam = camera({}, dir / "n8.png");
    const Tensor normals = cam.load_and_get_normal(1, 0, {});
    if (GetParam().accepted) {
        EXPECT_EQ(normals.shape(), TensorShape({3, 6, 8}));
        for (float v : host_values(normals)) EXPECT_NEAR(v, 1.0f, 1e-6f);
    } else {
        EXPECT_FALSE(normals.is_valid());
        EXPECT_FALSE(cam.is_normal_cached());
        EXPECT_EQ(log.matching("Normal map for frame_0001.png has 2 channels, expected 3").size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, CameraNormalLayout,
                         ::testing::Values(LayoutCase{TensorShape{3, 6, 8}, true},
                                           LayoutCase{TensorShape{4, 6, 8}, true},
                                           LayoutCase{TensorShape{6, 8, 3}, true},
                                           LayoutCase{TensorShape{2, 6, 2}, false}));

TEST_F(CameraPriors, UnreadableNormalsWarnWithThePath) {
    testing::write_png8(dir / "n8.png", 8, 6, 3, [](int, int, int) { return std::uint8_t{0}; });
    const testing::LogCapture log;
    for (const Tensor& result : {Tensor(), Tensor::ones(TensorShape{6, 8}, Device::CPU)}) {
        loader.override_result = result;
        Camera cam = camera({}, dir / "n8.png");
        EXPECT_FALSE(cam.load_and_get_normal(1, 0, {}).is_valid());
        EXPECT_FALSE(cam.is_normal_cached());
    }
    EXPECT_EQ(log.matching("Normal map for frame_0001.png could not be loaded from " + (dir / "n8.png").string())
                  .size(),
              2u);
}

TEST_F(CameraPriors, LoadsAreLogged) {
    testing::write_png16(dir / "depth.png", 8, 6, 1, [](int, int, int) { return std::uint16_t{4000}; });
    testing::write_png16(dir / "n.png", 8, 6, 3, [](int, int, int c) { return normal_sample16(c); });
    const testing::LogCapture log;
    Camera cam = camera(dir / "depth.png", dir / "n.png");
    (void)cam.load_and_get_depth(2, 0);
    (void)cam.load_and_get_normal(2, 0, {});
    EXPECT_EQ(log.matching("Loaded depth for frame_0001.png: [3,4]").size(), 1u);
    EXPECT_EQ(log.matching("Loaded normal map for frame_0001.png: [3,4]").size(), 1u);
}

} // namespace
} // namespace vnh::core
