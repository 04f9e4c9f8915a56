// The codec layer against Pillow: native decoding, decoding into a target, probes and
// the choice of decoder, per format.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/image_io/image_codecs.hpp"
#include "core/image_io/image_file_fixtures.hpp"
#include "core/image_io/image_test_support.hpp"

namespace vnh::core {
namespace {

using testing::make_pixels;
using testing::make_pixels16;
using testing::max_abs_diff;
using testing::OracleImage;
using testing::ScratchDir;

// A target that owns what the decoder put into it.
struct OwnedTarget {
    DecodeTarget target;
    explicit OwnedTarget(int channels, PixelType type, int max_side = 0) {
        target.channels = channels;
        target.pixel_type = type;
        target.max_side = max_side;
    }
    ~OwnedTarget() { std::free(target.buffer); }
    OwnedTarget(const OwnedTarget&) = delete;
    OwnedTarget& operator=(const OwnedTarget&) = delete;
};

std::size_t byte_count(const ImageLayout& layout) {
    return static_cast<std::size_t>(layout.width) * layout.height * layout.channels * bytes_per_sample(layout.pixel_type);
}

class ImageCodecs : public ::testing::Test {
protected:
    ScratchDir dir;
};

TEST_F(ImageCodecs, OracleIsAvailable) {
    EXPECT_EQ(testing::run_oracle({"check"}), "");
}

// --- JPEG -------------------------------------------------------------------------------

TEST_F(ImageCodecs, JpegNativeAndIntoTargetMatchPillow) {
    const auto path = dir / "rgb.jpg";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(37, 23, 3), path, "JPEG", "RGB", 37, 23, {"quality=90"}), "");
    const OracleImage reference = testing::oracle_decode(dir, path);
    ASSERT_EQ(reference.error, "");
    ASSERT_EQ(reference.mode, "RGB");

    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_file(path, image, error)) << error;
    EXPECT_EQ(image.width, 37);
    EXPECT_EQ(image.height, 23);
    EXPECT_EQ(image.channels, 3);
    EXPECT_EQ(image.pixel_type, PixelType::UInt8);
    ASSERT_EQ(image.pixels.size(), reference.pixels.size());
    EXPECT_LE(max_abs_diff(image.pixels.data(), reference.pixels.data(), image.pixels.size()), 1);

    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
    EXPECT_EQ(layout.width, 37);
    EXPECT_EQ(layout.height, 23);
    EXPECT_EQ(layout.channels, 3);
    EXPECT_EQ(std::memcmp(owned.target.buffer, image.pixels.data(), image.pixels.size()), 0);

    ImageLayout probe;
    ASSERT_TRUE(probe_image_file(path, probe, error)) << error;
    EXPECT_EQ(probe.width, 37);
    EXPECT_EQ(probe.height, 23);
    EXPECT_EQ(probe.channels, 3);
    EXPECT_EQ(probe.pixel_type, PixelType::UInt8);
}

TEST_F(ImageCodecs, GreyJpegDecodesToOneChannelAndReplicatesIntoRgb) {
    const auto path = dir / "grey.jpg";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(20, 12, 1), path, "JPEG", "L", 20, 12), "");
    const OracleImage reference = testing::oracle_decode(dir, path);
    ASSERT_EQ(reference.mode, "L") << reference.error;

    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_file(path, image, error)) << error;
    EXPECT_EQ(image.channels, 1);
    ASSERT_EQ(image.pixels.size(), reference.pixels.size());
    EXPECT_LE(max_abs_diff(image.pixels.data(), reference.pixels.data(), image.pixels.size()), 1);

    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
    for (std::size_t p = 0; p < image.pixels.size(); ++p) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(owned.target.buffer[p * 3 + c], image.pixels[p]) << "pixel " << p;
        }
    }
    ImageLayout probe;
    ASSERT_TRUE(probe_image_file(path, probe, error));
    EXPECT_EQ(probe.channels, 1);
}

TEST_F(ImageCodecs, JpegReducedSizeMatchesPillowDraft) {
    const auto path = dir / "large.jpg";
    ASSERT_EQ(testing::oracle_pattern(path, "JPEG", "RGB", 400, 300, {"quality=85"}), "");
    const OracleImage reference = testing::oracle_decode(dir, path, {"draft=100x75"});
    ASSERT_EQ(reference.error, "");
    ASSERT_EQ(reference.width, 100);

    OwnedTarget owned(3, PixelType::UInt8, 100);
    ImageLayout layout;
    std::string error;
    ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
    EXPECT_EQ(layout.width, 100);
    EXPECT_EQ(layout.height, 75);
    ASSERT_EQ(reference.pixels.size(), byte_count(layout));
    EXPECT_LE(max_abs_diff(owned.target.buffer, reference.pixels.data(), reference.pixels.size()), 1);
}

struct JpegScaleCase {
    int width;
    int height;
    int max_side;
    int expected_width;
    int expected_height;
};

TEST_F(ImageCodecs, JpegScaleIsTheFirstOfOneHalfQuarterEighthThatFits) {
    const JpegScaleCase cases[] = {
        {4000, 3000, 1000, 1000, 750},  // 1/4
        {3000, 2000, 1000, 750, 500},   // 1/4: 1/2 would still be 1500
        {4000, 3000, 400, 4000, 3000},  // even 1/8 gives 500: full size
        {4000, 3000, 0, 4000, 3000},    // no hint
        {1001, 10, 1000, 501, 5},       // 1001 misses 1000 by one: 1/2, sides rounded up
    };
    for (const JpegScaleCase& c : cases) {
        const auto path = dir / ("scale-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".jpg");
        if (!std::filesystem::exists(path)) {
            ASSERT_EQ(testing::oracle_pattern(path, "JPEG", "RGB", c.width, c.height, {"quality=50"}), "");
        }
        OwnedTarget owned(3, PixelType::UInt8, c.max_side);
        ImageLayout layout;
        std::string error;
        ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
        EXPECT_EQ(layout.width, c.expected_width) << c.width << "x" << c.height << " max " << c.max_side;
        EXPECT_EQ(layout.height, c.expected_height) << c.width << "x" << c.height << " max " << c.max_side;
    }
}

TEST_F(ImageCodecs, CmykJpegKeepsFourComponentsAndRefusesRgbTarget) {
    const auto path = dir / "cmyk.jpg";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(16, 8, 4), path, "JPEG", "CMYK", 16, 8), "");
    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_file(path, image, error)) << error;
    EXPECT_EQ(image.channels, 4);

    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    EXPECT_FALSE(decode_image_file_into(path, owned.target, layout, error));
    EXPECT_EQ(error, "JPEG decode failed: Unsupported color conversion request");
}

TEST_F(ImageCodecs, JpegTargetMustBeEightBitGreyOrRgb) {
    const auto path = dir / "small.jpg";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(8, 8, 3), path, "JPEG", "RGB", 8, 8), "");
    for (const auto& [channels, type] : {std::pair{4, PixelType::UInt8}, std::pair{3, PixelType::UInt16},
                                         std::pair{1, PixelType::Float32}}) {
        OwnedTarget owned(channels, type);
        ImageLayout layout;
        std::string error;
        EXPECT_FALSE(decode_image_file_into(path, owned.target, layout, error));
        EXPECT_EQ(error, "Unsupported JPEG target layout");
    }
}

// --- PNG --------------------------------------------------------------------------------

struct PngCase {
    const char* name;
    int depth;
    int color_type;
    int raw_channels;  // samples per pixel in the raw input
    std::vector<std::string> chunks;
    int native_channels;
    PixelType native_type;
    const char* into_rgb8_error;   // null: decodes
    const char* into_rgb16_error;  // null: decodes
};

std::vector<std::uint8_t> png_samples(const PngCase& c, int width, int height) {
    if (c.depth == 16) {
        return make_pixels16(width, height, c.raw_channels, 3);
    }
    std::vector<std::uint8_t> samples = make_pixels(width, height, c.raw_channels, 5);
    if (c.depth < 8) {
        for (auto& v : samples) {
            v = static_cast<std::uint8_t>(v >> (8 - c.depth));
        }
    }
    if (c.color_type == 3) {
        for (auto& v : samples) {
            v = static_cast<std::uint8_t>(v % 4);
        }
    }
    return samples;
}

const std::vector<PngCase>& png_cases() {
    static const std::vector<PngCase> cases = {
        {"rgb8", 8, 2, 3, {}, 3, PixelType::UInt8, nullptr, nullptr},
        {"rgba8", 8, 6, 4, {}, 4, PixelType::UInt8, nullptr, nullptr},
        {"grey8", 8, 0, 1, {}, 1, PixelType::UInt8, nullptr, nullptr},
        {"grey_alpha8", 8, 4, 2, {}, 2, PixelType::UInt8, "PNG layout requires conversion", "PNG layout requires conversion"},
        {"grey2", 2, 0, 1, {}, 1, PixelType::UInt8, nullptr, "PNG target layout mismatch"},
        {"grey8_trns", 8, 0, 1, {"trns=0007"}, 2, PixelType::UInt8, "PNG layout requires conversion",
         "PNG layout requires conversion"},
        {"palette", 8, 3, 1, {"palette=ff000000ff000000ff808080"}, 3, PixelType::UInt8, nullptr, nullptr},
        {"rgb16", 16, 2, 3, {}, 3, PixelType::UInt16, "PNG layout requires conversion", nullptr},
        {"rgba16", 16, 6, 4, {}, 4, PixelType::UInt16, "PNG layout requires conversion", nullptr},
        {"grey16", 16, 0, 1, {}, 1, PixelType::UInt16, "PNG layout requires conversion", nullptr},
        {"grey_alpha16", 16, 4, 2, {}, 2, PixelType::UInt16, "PNG layout requires conversion",
         "PNG layout requires conversion"},
        {"grey16_trns", 16, 0, 1, {"trns=1234"}, 2, PixelType::UInt16, "PNG layout requires conversion",
         "PNG layout requires conversion"},
    };
    return cases;
}

TEST_F(ImageCodecs, PngLayoutsDecodeNativelyLikePillow) {
    constexpr int kWidth = 13;
    constexpr int kHeight = 7;
    for (const PngCase& c : png_cases()) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".png");
        const std::vector<std::uint8_t> samples = png_samples(c, kWidth, kHeight);
        ASSERT_EQ(testing::oracle_png(dir, samples, path, kWidth, kHeight, c.depth, c.color_type, c.chunks), "");

        DecodedImage image;
        std::string error;
        ASSERT_TRUE(decode_image_file(path, image, error)) << error;
        EXPECT_EQ(image.width, kWidth);
        EXPECT_EQ(image.height, kHeight);
        EXPECT_EQ(image.channels, c.native_channels);
        EXPECT_EQ(image.pixel_type, c.native_type);
        ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(kWidth) * kHeight * c.native_channels *
                                           bytes_per_sample(c.native_type));

        if (c.depth == 16) {
            // Pillow narrows 16-bit colour; the source samples are the reference.
            if (c.native_channels == c.raw_channels) {
                EXPECT_EQ(image.pixels, samples);
            }
        } else {
            const char* mode = c.native_channels == 1 ? "L" : c.native_channels == 2 ? "LA" : c.native_channels == 3 ? "RGB" : "RGBA";
            const OracleImage reference = testing::oracle_decode(dir, path, {std::string("convert=") + mode});
            ASSERT_EQ(reference.error, "");
            EXPECT_EQ(image.pixels, reference.pixels);
        }

        ImageLayout probe;
        ASSERT_TRUE(probe_image_file(path, probe, error)) << error;
        EXPECT_EQ(probe.width, kWidth);
        EXPECT_EQ(probe.pixel_type, c.depth == 16 ? PixelType::UInt16 : PixelType::UInt8);
    }
}

TEST_F(ImageCodecs, PngIntoEightBitRgbTarget) {
    constexpr int kWidth = 9;
    constexpr int kHeight = 5;
    for (const PngCase& c : png_cases()) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + "-8.png");
        ASSERT_EQ(testing::oracle_png(dir, png_samples(c, kWidth, kHeight), path, kWidth, kHeight, c.depth,
                                      c.color_type, c.chunks),
                  "");
        OwnedTarget owned(3, PixelType::UInt8);
        ImageLayout layout;
        std::string error;
        const bool ok = decode_image_file_into(path, owned.target, layout, error);
        if (c.into_rgb8_error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.into_rgb8_error);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(layout.channels, 3);
        EXPECT_EQ(layout.pixel_type, PixelType::UInt8);
        const OracleImage reference = testing::oracle_decode(dir, path, {"convert=RGB"});
        ASSERT_EQ(reference.pixels.size(), byte_count(layout));
        EXPECT_EQ(std::memcmp(owned.target.buffer, reference.pixels.data(), reference.pixels.size()), 0);
    }
}

TEST_F(ImageCodecs, PngIntoSixteenBitRgbTarget) {
    constexpr int kWidth = 11;
    constexpr int kHeight = 4;
    for (const PngCase& c : png_cases()) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + "-16.png");
        const std::vector<std::uint8_t> samples = png_samples(c, kWidth, kHeight);
        ASSERT_EQ(testing::oracle_png(dir, samples, path, kWidth, kHeight, c.depth, c.color_type, c.chunks), "");
        OwnedTarget owned(3, PixelType::UInt16);
        ImageLayout layout;
        std::string error;
        const bool ok = decode_image_file_into(path, owned.target, layout, error);
        if (c.into_rgb16_error != nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.into_rgb16_error);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(layout.channels, 3);
        EXPECT_EQ(layout.pixel_type, PixelType::UInt16);
        const auto* out = reinterpret_cast<const std::uint16_t*>(owned.target.buffer);
        const std::size_t pixels = static_cast<std::size_t>(kWidth) * kHeight;
        if (c.depth == 16) {
            for (std::size_t p = 0; p < pixels; ++p) {
                for (int k = 0; k < 3; ++k) {
                    const int source_channel = c.raw_channels == 1 ? 0 : k;
                    ASSERT_EQ(out[p * 3 + k], testing::u16_at(samples, p * c.raw_channels + source_channel)) << p;
                }
            }
        } else {
            const OracleImage reference = testing::oracle_decode(dir, path, {"convert=RGB"});
            ASSERT_EQ(reference.pixels.size(), pixels * 3);
            for (std::size_t i = 0; i < pixels * 3; ++i) {
                ASSERT_EQ(out[i], reference.pixels[i] * 257) << i;
            }
        }
    }
}

// --- TIFF -------------------------------------------------------------------------------

TEST_F(ImageCodecs, TiffStripLayoutsMatchPillowAndSource) {
    struct Case {
        const char* name;
        const char* mode;
        int channels;
        PixelType type;
        std::vector<std::uint8_t> pixels;
    };
    constexpr int kWidth = 10;
    constexpr int kHeight = 7;
    const std::vector<Case> cases = {
        {"rgb8", "RGB", 3, PixelType::UInt8, make_pixels(kWidth, kHeight, 3)},
        {"rgba8", "RGBA", 4, PixelType::UInt8, make_pixels(kWidth, kHeight, 4)},
        {"grey8", "L", 1, PixelType::UInt8, make_pixels(kWidth, kHeight, 1)},
        {"grey16", "I;16", 1, PixelType::UInt16, make_pixels16(kWidth, kHeight, 1)},
        {"float", "F", 1, PixelType::Float32, testing::float_bytes(testing::make_floats(kWidth * kHeight, 3.5f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".tif");
        ASSERT_EQ(testing::oracle_encode(dir, c.pixels, path, "TIFF", c.mode, kWidth, kHeight, {"compression=tiff_lzw"}),
                  "");
        DecodedImage image;
        std::string error;
        ASSERT_TRUE(decode_image_file(path, image, error)) << error;
        EXPECT_EQ(image.channels, c.channels);
        EXPECT_EQ(image.pixel_type, c.type);
        EXPECT_EQ(image.pixels, c.pixels);
        const OracleImage reference = testing::oracle_decode(dir, path);
        ASSERT_EQ(reference.error, "");
        EXPECT_EQ(image.pixels, reference.pixels);

        OwnedTarget owned(c.channels, c.type);
        ImageLayout layout;
        ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
        EXPECT_EQ(std::memcmp(owned.target.buffer, c.pixels.data(), c.pixels.size()), 0);

        ImageLayout probe;
        ASSERT_TRUE(probe_image_file(path, probe, error)) << error;
        EXPECT_EQ(probe.channels, c.channels);
        EXPECT_EQ(probe.pixel_type, c.type);
    }
}

TEST_F(ImageCodecs, TiffIntoTargetRefusesOtherLayouts) {
    const auto path = dir / "rgb.tif";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(6, 4, 3), path, "TIFF", "RGB", 6, 4), "");
    for (const auto& [channels, type] : {std::pair{3, PixelType::Float32}, std::pair{1, PixelType::UInt8},
                                         std::pair{3, PixelType::UInt16}}) {
        OwnedTarget owned(channels, type);
        ImageLayout layout;
        std::string error;
        EXPECT_FALSE(decode_image_file_into(path, owned.target, layout, error));
        EXPECT_EQ(error, "TIFF layout requires conversion");
    }
}

TEST_F(ImageCodecs, TiledEightBitTiffDecodesToRgbaThroughTheRgbaInterface) {
    testing::TiffFixture fixture;
    fixture.width = 21;
    fixture.height = 18;
    fixture.tiled = true;
    const std::vector<std::uint8_t> pixels = make_pixels(fixture.width, fixture.height, 3);
    const auto path = dir / "tiled.tif";
    ASSERT_TRUE(testing::write_tiff(path, fixture, pixels));
    const OracleImage reference = testing::oracle_decode(dir, path, {"convert=RGB"});
    ASSERT_EQ(reference.error, "");

    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_file(path, image, error)) << error;
    EXPECT_EQ(image.channels, 4);
    ASSERT_EQ(image.pixels.size(), pixels.size() / 3 * 4);
    for (std::size_t p = 0; p < pixels.size() / 3; ++p) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(image.pixels[p * 4 + c], pixels[p * 3 + c]);
            ASSERT_EQ(image.pixels[p * 4 + c], reference.pixels[p * 3 + c]);
        }
        ASSERT_EQ(image.pixels[p * 4 + 3], 255);
    }

    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    EXPECT_FALSE(decode_image_file_into(path, owned.target, layout, error));
    EXPECT_EQ(error, "TIFF layout requires conversion");
}

TEST_F(ImageCodecs, TiffLayoutsOutsideTheAcceptedSet) {
    struct Case {
        const char* name;
        testing::TiffFixture fixture;
        const char* error;
    };
    testing::TiffFixture tiled16;
    tiled16.bits = 16;
    tiled16.tiled = true;
    testing::TiffFixture uint32;
    uint32.bits = 32;
    uint32.samples = 1;
    testing::TiffFixture five;
    five.samples = 5;
    five.photometric = PHOTOMETRIC_MINISBLACK;
    const std::vector<Case> cases = {
        {"tiled16", tiled16, "TIFF scanline read failed"},
        {"uint32", uint32, "Unsupported TIFF sample format"},
        {"five_samples", five, "Unsupported TIFF layout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".tif");
        const std::size_t bytes = static_cast<std::size_t>(c.fixture.width) * c.fixture.height * c.fixture.samples * (c.fixture.bits / 8);
        ASSERT_TRUE(testing::write_tiff(path, c.fixture, std::vector<std::uint8_t>(bytes, 7)));
        DecodedImage image;
        std::string error;
        EXPECT_FALSE(decode_image_file(path, image, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(ImageCodecs, PlanarTiffBecomesInterleaved) {
    for (const int bits : {8, 16}) {
        testing::TiffFixture fixture;
        fixture.planar = true;
        fixture.bits = bits;
        const std::vector<std::uint8_t> pixels =
            bits == 8 ? make_pixels(fixture.width, fixture.height, 3) : make_pixels16(fixture.width, fixture.height, 3);
        const auto path = dir / ("planar" + std::to_string(bits) + ".tif");
        ASSERT_TRUE(testing::write_tiff(path, fixture, pixels));
        DecodedImage image;
        std::string error;
        ASSERT_TRUE(decode_image_file(path, image, error)) << error;
        EXPECT_EQ(image.channels, 3);
        EXPECT_EQ(image.pixels, pixels);
        if (bits == 8) {
            const OracleImage reference = testing::oracle_decode(dir, path);
            ASSERT_EQ(reference.error, "");
            EXPECT_EQ(image.pixels, reference.pixels);
        }
        OwnedTarget owned(3, bits == 8 ? PixelType::UInt8 : PixelType::UInt16);
        ImageLayout layout;
        EXPECT_FALSE(decode_image_file_into(path, owned.target, layout, error));
        EXPECT_EQ(error, "TIFF layout requires conversion");
    }
}

// --- WebP, BMP, TGA, HDR, EXR ---------------------------------------------------------

TEST_F(ImageCodecs, WebpWithAlphaDecodesToFourChannelsAndIntoRgb) {
    const auto path = dir / "alpha.webp";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(17, 9, 4), path, "WEBP", "RGBA", 17, 9, {"lossless=1"}), "");
    const OracleImage reference = testing::oracle_decode(dir, path);
    ASSERT_EQ(reference.mode, "RGBA") << reference.error;

    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_file(path, image, error)) << error;
    EXPECT_EQ(image.channels, 4);
    EXPECT_EQ(image.pixels, reference.pixels);

    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
    EXPECT_EQ(layout.channels, 3);
    for (std::size_t p = 0; p < 17 * 9; ++p) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(owned.target.buffer[p * 3 + c], reference.pixels[p * 4 + c]);
        }
    }

    ImageLayout probe;
    ASSERT_TRUE(probe_image_file(path, probe, error)) << error;
    EXPECT_EQ(probe.width, 17);
    EXPECT_EQ(probe.channels, 4);

    OwnedTarget grey(1, PixelType::UInt8);
    EXPECT_FALSE(decode_image_file_into(path, grey.target, layout, error));
    EXPECT_EQ(error, "Unsupported WebP target layout");

    const std::vector<std::uint8_t> bytes = testing::read_bytes(path);
    EXPECT_FALSE(decode_image_memory(bytes.data(), bytes.size(), image, error));
    EXPECT_EQ(error, "STB decode failed");
}

TEST_F(ImageCodecs, BmpAndTgaMatchPillow) {
    struct Case {
        const char* file;
        const char* format;
        const char* mode;
        int channels;
    };
    for (const Case& c : {Case{"rgb.bmp", "BMP", "RGB", 3}, Case{"rgb.tga", "TGA", "RGB", 3},
                          Case{"rgba.tga", "TGA", "RGBA", 4}}) {
        SCOPED_TRACE(c.file);
        const auto path = dir / c.file;
        ASSERT_EQ(testing::oracle_encode(dir, make_pixels(15, 6, c.channels), path, c.format, c.mode, 15, 6), "");
        const OracleImage reference = testing::oracle_decode(dir, path);
        ASSERT_EQ(reference.error, "");

        DecodedImage image;
        std::string error;
        ASSERT_TRUE(decode_image_file(path, image, error)) << error;
        EXPECT_EQ(image.channels, c.channels);
        EXPECT_EQ(image.pixels, reference.pixels);

        OwnedTarget owned(3, PixelType::UInt8);
        ImageLayout layout;
        ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
        for (std::size_t p = 0; p < 15 * 6; ++p) {
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(owned.target.buffer[p * 3 + k], reference.pixels[p * c.channels + k]);
            }
        }
        ImageLayout probe;
        ASSERT_TRUE(probe_image_file(path, probe, error)) << error;
        EXPECT_EQ(probe.width, 15);
        EXPECT_EQ(probe.height, 6);
        EXPECT_EQ(probe.channels, c.channels);

        OwnedTarget floats(3, PixelType::Float32);
        EXPECT_FALSE(decode_image_file_into(path, floats.target, layout, error));
        EXPECT_EQ(error, "Unsupported STB target layout");
    }
}

TEST_F(ImageCodecs, RadianceDecodesToFloats) {
    std::vector<testing::RgbePixel> pixels;
    for (int i = 0; i < 6 * 3; ++i) {
        pixels.push_back({static_cast<std::uint8_t>(40 + i), static_cast<std::uint8_t>(200 - i),
                          static_cast<std::uint8_t>(7 * i), static_cast<std::uint8_t>(i % 5 == 0 ? 0 : 126 + i % 9)});
    }
    for (const std::string magic : {"#?RADIANCE", "#?RGBE"}) {
        SCOPED_TRACE(magic);
        const auto path = dir / "sky.hdr";
        testing::write_bytes(path, testing::radiance_file(6, 3, pixels, magic));
        DecodedImage image;
        std::string error;
        ASSERT_TRUE(decode_image_file(path, image, error)) << error;
        EXPECT_EQ(image.pixel_type, PixelType::Float32);
        ASSERT_EQ(image.channels, 3);
        std::vector<float> values(pixels.size() * 3);
        std::memcpy(values.data(), image.pixels.data(), image.pixels.size());
        for (std::size_t p = 0; p < pixels.size(); ++p) {
            EXPECT_FLOAT_EQ(values[p * 3], testing::rgbe_value(pixels[p].r, pixels[p].e));
            EXPECT_FLOAT_EQ(values[p * 3 + 1], testing::rgbe_value(pixels[p].g, pixels[p].e));
            EXPECT_FLOAT_EQ(values[p * 3 + 2], testing::rgbe_value(pixels[p].b, pixels[p].e));
        }
        ImageLayout probe;
        ASSERT_TRUE(probe_image_file(path, probe, error)) << error;
        EXPECT_EQ(probe.pixel_type, PixelType::Float32);
        EXPECT_EQ(probe.channels, 3);

        OwnedTarget owned(3, PixelType::Float32);
        ImageLayout layout;
        ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
        EXPECT_EQ(std::memcmp(owned.target.buffer, image.pixels.data(), image.pixels.size()), 0);
        OwnedTarget bytes_target(3, PixelType::UInt8);
        EXPECT_FALSE(decode_image_file_into(path, bytes_target.target, layout, error));
        EXPECT_EQ(error, "Unsupported HDR target layout");
    }
}

TEST_F(ImageCodecs, ExrDecodesToRgbaFloatsAndCannotBeProbed) {
    const std::vector<float> rgb = testing::make_floats(5 * 4 * 3, 8.0f);
    const auto path = dir / "light.exr";
    ASSERT_EQ(testing::write_exr(path, 5, 4, rgb), "");
    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_file(path, image, error)) << error;
    EXPECT_EQ(image.channels, 4);
    EXPECT_EQ(image.pixel_type, PixelType::Float32);
    std::vector<float> values(5 * 4 * 4);
    ASSERT_EQ(image.pixels.size(), values.size() * sizeof(float));
    std::memcpy(values.data(), image.pixels.data(), image.pixels.size());
    for (std::size_t p = 0; p < 20; ++p) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(values[p * 4 + c], rgb[p * 3 + c]);
        }
        EXPECT_EQ(values[p * 4 + 3], 1.0f);
    }
    ImageLayout probe;
    EXPECT_FALSE(probe_image_file(path, probe, error));
    EXPECT_EQ(error, "EXR dimensions require codec decode");

    OwnedTarget owned(4, PixelType::Float32);
    ImageLayout layout;
    EXPECT_FALSE(decode_image_file_into(path, owned.target, layout, error));
    EXPECT_EQ(error, "Unsupported image extension: " + path.string());
}

// --- choice of decoder ------------------------------------------------------------------

TEST_F(ImageCodecs, ExtensionsMatchCaseInsensitively) {
    const auto path = dir / "UPPER.PNG";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(4, 3, 3), path, "PNG", "RGB", 4, 3), "");
    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    std::string error;
    ASSERT_TRUE(decode_image_file_into(path, owned.target, layout, error)) << error;
    ImageLayout probe;
    ASSERT_TRUE(probe_image_file(path, probe, error)) << error;
    EXPECT_EQ(probe.width, 4);
}

TEST_F(ImageCodecs, NativeDecodingFollowsTheSignatureIntoTargetTrustsTheExtension) {
    const auto path = dir / "really_png.jpg";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(4, 3, 3), path, "PNG", "RGB", 4, 3), "");
    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_file(path, image, error)) << error;
    EXPECT_EQ(image.width, 4);

    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    EXPECT_FALSE(decode_image_file_into(path, owned.target, layout, error));
    EXPECT_EQ(error, "JPEG decode failed: Not a JPEG file: starts with 0x89 0x50");

    // Unknown extension: probing goes by content.
    const auto unknown = dir / "picture.bin";
    std::filesystem::copy_file(path, unknown);
    ImageLayout probe;
    ASSERT_TRUE(probe_image_file(unknown, probe, error)) << error;
    EXPECT_EQ(probe.width, 4);
    EXPECT_EQ(probe.height, 3);
    EXPECT_EQ(probe.channels, 3);
}

TEST_F(ImageCodecs, UnrecognisedFilesNameThePath) {
    const auto text = dir / "notes.txt";
    testing::write_bytes(text, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l'});
    const auto empty = dir / "empty.img";
    testing::write_bytes(empty, {});
    for (const auto& path : {text, empty}) {
        DecodedImage image;
        std::string error;
        EXPECT_FALSE(decode_image_file(path, image, error));
        EXPECT_EQ(error, "Unsupported image format: " + path.string());
        ImageLayout probe;
        EXPECT_FALSE(probe_image_file(path, probe, error));
        EXPECT_EQ(error, "Unsupported image format: " + path.string());
        OwnedTarget owned(3, PixelType::UInt8);
        EXPECT_FALSE(decode_image_file_into(path, owned.target, probe, error));
        EXPECT_EQ(error, "Unsupported image extension: " + path.string());
    }
    DecodedImage image;
    std::string error;
    const auto missing = dir / "missing.png";
    EXPECT_FALSE(decode_image_file(missing, image, error));
    EXPECT_EQ(error, "Could not open file " + missing.string());
}

TEST_F(ImageCodecs, MemoryDecoding) {
    const auto png = dir / "m.png";
    const auto bmp = dir / "m.bmp";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(5, 5, 3), png, "PNG", "RGB", 5, 5), "");
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(5, 5, 3), bmp, "BMP", "RGB", 5, 5), "");
    const std::vector<std::uint8_t> png_bytes = testing::read_bytes(png);
    const std::vector<std::uint8_t> bmp_bytes = testing::read_bytes(bmp);

    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_memory(png_bytes.data(), png_bytes.size(), image, error)) << error;
    EXPECT_EQ(image.pixels, make_pixels(5, 5, 3));
    ASSERT_TRUE(decode_image_memory(bmp_bytes.data(), bmp_bytes.size(), image, error)) << error;
    EXPECT_EQ(image.pixels, make_pixels(5, 5, 3));
    EXPECT_FALSE(decode_image_memory(nullptr, 10, image, error));
    EXPECT_EQ(error, "Empty image buffer");

    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    ASSERT_TRUE(decode_image_memory_into(png_bytes.data(), png_bytes.size(), owned.target, layout, error)) << error;
    OwnedTarget refused(3, PixelType::UInt8);
    EXPECT_FALSE(decode_image_memory_into(bmp_bytes.data(), bmp_bytes.size(), refused.target, layout, error));
    EXPECT_EQ(error, "Unsupported image buffer format");
    EXPECT_FALSE(decode_image_memory_into(png_bytes.data(), 0, refused.target, layout, error));
    EXPECT_EQ(error, "Empty image buffer");
}

TEST_F(ImageCodecs, FileBytesDecodingUsesTheBytesExceptForTiffAndExr) {
    const auto png = dir / "bytes.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(6, 2, 3), png, "PNG", "RGB", 6, 2), "");
    const std::vector<std::uint8_t> bytes = testing::read_bytes(png);
    std::filesystem::remove(png);

    DecodedImage image;
    std::string error;
    ASSERT_TRUE(decode_image_file_bytes(png, bytes, image, error)) << error;
    EXPECT_EQ(image.pixels, make_pixels(6, 2, 3));
    OwnedTarget owned(3, PixelType::UInt8);
    ImageLayout layout;
    ASSERT_TRUE(decode_image_file_bytes_into(png, bytes, owned.target, layout, error)) << error;

    const auto tiff = dir / "gone.tif";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(6, 2, 3), tiff, "TIFF", "RGB", 6, 2), "");
    const std::vector<std::uint8_t> tiff_bytes = testing::read_bytes(tiff);
    std::filesystem::remove(tiff);
    EXPECT_FALSE(decode_image_file_bytes(tiff, tiff_bytes, image, error));
    EXPECT_EQ(error, "Could not initialize TIFF codec for " + tiff.string());
}

TEST_F(ImageCodecs, PresetTargetBufferIsUsedAsGiven) {
    const auto path = dir / "preset.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(4, 4, 3), path, "PNG", "RGB", 4, 4), "");
    std::vector<std::uint8_t> storage(4 * 4 * 3);
    DecodeTarget target;
    target.buffer = storage.data();
    ImageLayout layout;
    std::string error;
    ASSERT_TRUE(decode_image_file_into(path, target, layout, error)) << error;
    EXPECT_EQ(target.buffer, storage.data());
    EXPECT_EQ(storage, make_pixels(4, 4, 3));

    DecodeTarget failing;
    failing.allocate = [](std::size_t, void*) -> void* { return nullptr; };
    EXPECT_FALSE(decode_image_file_into(path, failing, layout, error));
    EXPECT_EQ(error, "Could not allocate image buffer");
}

} // namespace
} // namespace vnh::core
