// Float, high-bit-depth and environment-map loading.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/image_io/image_file_fixtures.hpp"
#include "core/image_io/image_loader.hpp"
#include "core/image_io/image_test_support.hpp"
#include "core/log_capture.hpp"

namespace vnh::core {
namespace {

using testing::make_pixels;
using testing::make_pixels16;
using testing::Owned;
using testing::ScratchDir;

struct FloatImage {
    Owned<float> pixels;
    int width = 0;
    int height = 0;
    int channels = 0;
};

FloatImage hold(std::tuple<float*, int, int, int> result) {
    auto [pixels, width, height, channels] = result;
    return FloatImage{Owned<float>(pixels), width, height, channels};
}

FloatImage hold(std::tuple<float*, int, int> result) {
    auto [pixels, width, height] = result;
    return FloatImage{Owned<float>(pixels), width, height, 0};
}

// --- environment maps ---------------------------------------------------------------------

struct EnvMapFixture {
    std::uint32_t width;
    std::uint32_t height;
    std::int64_t extra_bytes = 0;        // appended (positive) or cut (negative)
    float poison = 0.0f;                 // stored at pixel 0 when not 0
    const char* magic = "VNHENV1";
};

std::vector<std::uint8_t> env_map_bytes(const EnvMapFixture& fixture, std::uint64_t stored_pixels) {
    std::vector<std::uint8_t> bytes(16);
    std::memcpy(bytes.data(), fixture.magic, std::strlen(fixture.magic));
    for (int i = 0; i < 4; ++i) {
        bytes[8 + i] = static_cast<std::uint8_t>(fixture.width >> (8 * i));
        bytes[12 + i] = static_cast<std::uint8_t>(fixture.height >> (8 * i));
    }
    std::vector<float> values(stored_pixels * 3);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i % 1000) * 0.01f;
    }
    if (fixture.poison != 0.0f && !values.empty()) {
        values[values.size() / 2] = fixture.poison;
    }
    const std::size_t header = bytes.size();
    bytes.resize(header + values.size() * sizeof(float));
    if (!values.empty()) {
        std::memcpy(bytes.data() + header, values.data(), values.size() * sizeof(float));
    }
    if (fixture.extra_bytes > 0) {
        bytes.resize(bytes.size() + static_cast<std::size_t>(fixture.extra_bytes), 0);
    } else if (fixture.extra_bytes < 0) {
        bytes.resize(bytes.size() - static_cast<std::size_t>(-fixture.extra_bytes));
    }
    return bytes;
}

// Header plus `stored_pixels` zero pixels, written as a sparse file.
void write_zero_env_map(const std::filesystem::path& path, const EnvMapFixture& fixture, std::uint64_t stored_pixels) {
    testing::write_bytes(path, env_map_bytes(fixture, 0));
    std::filesystem::resize_file(path, 16 + stored_pixels * 12);
}

TEST(EnvironmentMap, SmallMapKeepsItsValues) {
    ScratchDir dir;
    const auto path = dir / "small.vnhenv";
    testing::write_bytes(path, env_map_bytes({5, 3}, 15));
    const FloatImage image = hold(load_image_float(path));
    ASSERT_TRUE(image.pixels);
    EXPECT_EQ(image.width, 5);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.channels, 3);
    for (int i = 0; i < 45; ++i) {
        ASSERT_EQ(image.pixels.get()[i], static_cast<float>(i % 1000) * 0.01f);
    }
}

TEST(EnvironmentMap, LargestTwoToOneMapLoads) {
    ScratchDir dir;
    const auto path = dir / "sky.vnhenv";
    write_zero_env_map(path, {4096, 2048}, 4096ull * 2048);
    const FloatImage image = hold(load_image_float(path));
    ASSERT_TRUE(image.pixels);
    EXPECT_EQ(image.width, 4096);
    EXPECT_EQ(image.height, 2048);
    EXPECT_EQ(image.channels, 3);
}

TEST(EnvironmentMap, BrokenFilesGiveNullWithoutAMessage) {
    struct Case {
        const char* name;
        EnvMapFixture fixture;
        std::uint64_t stored_pixels;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"too wide", {4097, 2048}, 4097ull * 2048},
        {"too many pixels", {8192, 1025}, 8192ull * 1025},
        {"one byte longer", {64, 32, 1}, 64 * 32},
        {"one byte short", {64, 32, -1}, 64 * 32},
        {"zero width", {0, 32}, 0},
        {"zero height", {32, 0}, 0},
        {"nan", {64, 32, 0, nan}, 64 * 32},
        {"infinity", {64, 32, 0, -inf}, 64 * 32},
        {"bad magic", {64, 32, 0, 0.0f, "VNHENV2"}, 64 * 32},
        // Sizes whose byte count wraps in 32 bits (0x55555556 * 12 = 8 mod 2^32): a file of
        // 16 + 8 bytes must not pass the size check.
        {"wrapping width", {0x55555556u, 1}, 0},
        {"wrapping product", {0x10000u, 0x10000u}, 0},
        {"header only", {1, 1, -12}, 1},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "map.vnhenv";
        if (c.stored_pixels > 65536) {
            write_zero_env_map(path, c.fixture, c.stored_pixels);  // exact size: only the limits refuse it
        } else {
            std::vector<std::uint8_t> bytes = env_map_bytes(c.fixture, c.stored_pixels);
            if (std::string(c.name) == "wrapping width") {
                bytes.resize(16 + 8, 0);
            }
            testing::write_bytes(path, bytes);
        }
        testing::LogCapture log;
        const FloatImage image = hold(load_image_float(path));
        EXPECT_FALSE(image.pixels);
        EXPECT_EQ(image.width, 0);
        EXPECT_EQ(image.height, 0);
        EXPECT_EQ(image.channels, 0);
        EXPECT_TRUE(log.starting_with("load_image_float").empty());
    }
    // The extension is matched exactly: ".VNHENV" goes to the image decoders (and fails loudly).
    const auto upper = dir / "map.VNHENV";
    testing::write_bytes(upper, env_map_bytes({4, 2}, 8));
    testing::LogCapture log;
    EXPECT_FALSE(hold(load_image_float(upper)).pixels);
    EXPECT_EQ(log.starting_with("load_image_float: failed to read " + upper.string()).size(), 1u);
}

// --- float loading ---------------------------------------------------------------------

TEST(FloatLoading, EightBitPngBecomesUnitRange) {
    ScratchDir dir;
    const auto path = dir / "rgb.png";
    const std::vector<std::uint8_t> pixels = make_pixels(9, 5, 3);
    ASSERT_EQ(testing::oracle_encode(dir, pixels, path, "PNG", "RGB", 9, 5), "");
    const testing::OracleImage reference = testing::oracle_decode(dir, path);
    ASSERT_EQ(reference.error, "");
    const FloatImage image = hold(load_image_float(path));
    ASSERT_TRUE(image.pixels);
    EXPECT_EQ(image.channels, 3);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(image.pixels.get()[i], static_cast<float>(reference.pixels[i]) / 255.0f);
    }
}

TEST(FloatLoading, ExrAndFloatTiffKeepTheirValues) {
    ScratchDir dir;
    const std::vector<float> rgb = testing::make_floats(4 * 3 * 3, 20.0f);
    const auto exr = dir / "light.exr";
    ASSERT_EQ(testing::write_exr(exr, 4, 3, rgb), "");
    const FloatImage from_exr = hold(load_image_float(exr));
    ASSERT_TRUE(from_exr.pixels);
    EXPECT_EQ(from_exr.channels, 4);
    for (std::size_t p = 0; p < 12; ++p) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(from_exr.pixels.get()[p * 4 + c], rgb[p * 3 + c]);
        }
    }
    const auto tiff = dir / "depth.tif";
    const std::vector<float> depth = testing::make_floats(7 * 5, 100.0f);
    ASSERT_EQ(testing::oracle_encode(dir, testing::float_bytes(depth), tiff, "TIFF", "F", 7, 5), "");
    const FloatImage from_tiff = hold(load_image_float(tiff));
    ASSERT_TRUE(from_tiff.pixels);
    EXPECT_EQ(from_tiff.channels, 1);
    EXPECT_EQ(std::memcmp(from_tiff.pixels.get(), depth.data(), depth.size() * sizeof(float)), 0);

    EXPECT_EQ(image_quantization_step(exr), 0.0f);
    EXPECT_EQ(image_quantization_step(tiff), 0.0f);
    EXPECT_EQ(get_image_info(exr), std::make_tuple(4, 3, 4));
}

TEST(FloatLoading, RadianceGoesStraightToTheProbe) {
    ScratchDir dir;
    std::vector<testing::RgbePixel> pixels(6 * 2, testing::RgbePixel{128, 64, 32, 129});
    const auto path = dir / "sky.hdr";
    testing::write_bytes(path, testing::radiance_file(6, 2, pixels));
    const FloatImage image = hold(load_image_float(path));
    ASSERT_TRUE(image.pixels);
    EXPECT_EQ(image.channels, 3);
    EXPECT_EQ(image.pixels.get()[0], testing::rgbe_value(128, 129));
    EXPECT_EQ(image.pixels.get()[1], testing::rgbe_value(64, 129));
}

TEST(FloatLoading, UnreadableFilesAreLogged) {
    ScratchDir dir;
    const auto missing = dir / "missing.png";
    testing::LogCapture log;
    const FloatImage image = hold(load_image_float(missing));
    EXPECT_FALSE(image.pixels);
    EXPECT_EQ(log.matching("load_image_float: failed to read " + missing.string() + ": Could not open file " +
                           missing.string())
                  .size(),
              1u);
}

// --- high bit depth ----------------------------------------------------------------------

TEST(HighBitDepth, EightBitFilesAreRefused) {
    ScratchDir dir;
    const auto path = dir / "grey8.png";
    ASSERT_EQ(testing::oracle_png(dir, make_pixels(4, 4, 1), path, 4, 4, 8, 0), "");
    EXPECT_FALSE(hold(load_image_gray_high_bitdepth(path)).pixels);
    EXPECT_FALSE(hold(load_image_rgb_high_bitdepth(path)).pixels);
    EXPECT_FALSE(hold(load_image_gray_high_bitdepth(dir / "missing.png")).pixels);
}

TEST(HighBitDepth, SixteenBitPngBecomesUnitFloats) {
    ScratchDir dir;
    const std::vector<std::uint8_t> grey = make_pixels16(6, 5, 1);
    const std::vector<std::uint8_t> rgb = make_pixels16(6, 5, 3, 2);
    const auto grey_path = dir / "depth16.png";
    const auto rgb_path = dir / "normal16.png";
    ASSERT_EQ(testing::oracle_png(dir, grey, grey_path, 6, 5, 16, 0), "");
    ASSERT_EQ(testing::oracle_png(dir, rgb, rgb_path, 6, 5, 16, 2), "");

    const FloatImage depth = hold(load_image_gray_high_bitdepth(grey_path));
    ASSERT_TRUE(depth.pixels);
    EXPECT_EQ(depth.width, 6);
    EXPECT_EQ(depth.height, 5);
    for (std::size_t i = 0; i < 30; ++i) {
        ASSERT_EQ(depth.pixels.get()[i], static_cast<float>(testing::u16_at(grey, i)) / 65535.0f);
    }
    const FloatImage normals = hold(load_image_rgb_high_bitdepth(rgb_path));
    ASSERT_TRUE(normals.pixels);
    for (std::size_t i = 0; i < 90; ++i) {
        ASSERT_EQ(normals.pixels.get()[i], static_cast<float>(testing::u16_at(rgb, i)) / 65535.0f);
    }
    // Channel 0 of a colour file for the grey form; too few channels for the RGB form.
    const FloatImage red = hold(load_image_gray_high_bitdepth(rgb_path));
    ASSERT_TRUE(red.pixels);
    EXPECT_EQ(red.pixels.get()[1], static_cast<float>(testing::u16_at(rgb, 3)) / 65535.0f);
    EXPECT_FALSE(hold(load_image_rgb_high_bitdepth(grey_path)).pixels);
}

TEST(HighBitDepth, FloatTiffDecodesDirectly) {
    ScratchDir dir;
    const std::vector<float> depth = testing::make_floats(8 * 3, 50.0f);
    const auto path = dir / "depth.tiff";
    ASSERT_EQ(testing::oracle_encode(dir, testing::float_bytes(depth), path, "TIFF", "F", 8, 3), "");
    const FloatImage image = hold(load_image_gray_high_bitdepth(path));
    ASSERT_TRUE(image.pixels);
    EXPECT_EQ(std::memcmp(image.pixels.get(), depth.data(), depth.size() * sizeof(float)), 0);
}

} // namespace
} // namespace vnh::core
