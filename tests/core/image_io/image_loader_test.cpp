// The image loading interface: sizes, channel and depth conversion, decoder fall-backs
// and failure texts, checked against Pillow.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/image_io/image_loader.hpp"
#include "core/image_io/image_test_support.hpp"
#include "core/log_capture.hpp"

namespace vnh::core {
namespace {

using testing::make_pixels;
using testing::make_pixels16;
using testing::max_abs_diff;
using testing::OracleImage;
using testing::Owned;
using testing::ScratchDir;

template <typename T>
struct Loaded {
    Owned<T> pixels;
    int width = 0;
    int height = 0;
    int channels = 0;
};

template <typename T>
Loaded<T> hold(std::tuple<T*, int, int, int> result) {
    auto [pixels, width, height, channels] = result;
    return Loaded<T>{Owned<T>(pixels), width, height, channels};
}

class ImageLoader : public ::testing::Test {
protected:
    ScratchDir dir;

    std::filesystem::path pattern(const std::string& name, const std::string& format, int width, int height) {
        const auto path = dir / name;
        EXPECT_EQ(testing::oracle_pattern(path, format, "RGB", width, height, {"quality=50"}), "");
        return path;
    }
};

struct SizeCase {
    int width;
    int height;
    int factor;
    int max_width;
    int expected_width;
    int expected_height;
};

TEST_F(ImageLoader, OutputSizeFromFactorAndMaxWidth) {
    const SizeCase cases[] = {
        {4000, 3000, -1, 1000, 1000, 750},
        {3000, 4000, -1, 1000, 750, 1000},
        {4000, 3000, 2, 1500, 1500, 1125},  // 2000 x 1500 first
        {10000, 1, -1, 100, 100, 1},
        {3, 1, 2, 0, 1, 1},
        {64, 48, 4, 0, 16, 12},
        {64, 48, 8, 0, 8, 6},
        {64, 48, 1, 0, 64, 48},
        {64, 48, 0, 0, 64, 48},
        {64, 48, -1, 64, 64, 48},           // max_width only ever shrinks
        {40, 40, -1, 30, 30, 30},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " factor " + std::to_string(c.factor) +
                     " max " + std::to_string(c.max_width));
        const std::string name = "size-" + std::to_string(c.width) + "x" + std::to_string(c.height);
        const auto path = dir / (name + ".jpg");
        if (!std::filesystem::exists(path)) {
            ASSERT_EQ(testing::oracle_pattern(path, "JPEG", "RGB", c.width, c.height, {"quality=40"}), "");
        }
        const auto loaded = hold(load_image(path, c.factor, c.max_width));
        ASSERT_TRUE(loaded.pixels);
        EXPECT_EQ(loaded.width, c.expected_width);
        EXPECT_EQ(loaded.height, c.expected_height);
        EXPECT_EQ(loaded.channels, 3);
    }
}

TEST_F(ImageLoader, UnsupportedFactorKeepsTheSizeAndIsLogged) {
    const auto path = pattern("f.png", "PNG", 12, 8);
    for (const int factor : {6, 3, 9}) {
        testing::LogCapture log;
        const auto loaded = hold(load_image(path, factor, 0));
        EXPECT_EQ(loaded.width, 12);
        EXPECT_EQ(loaded.height, 8);
        const auto lines = log.matching("load_image: unsupported resize factor " + std::to_string(factor));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::Error);
    }
    for (const int factor : {1, 0, -1}) {
        testing::LogCapture log;
        const auto loaded = hold(load_image(path, factor, 0));
        EXPECT_EQ(loaded.width, 12);
        EXPECT_TRUE(log.starting_with("load_image: unsupported").empty());
    }
}

TEST_F(ImageLoader, HalvingIsTheTwoByTwoMeanLikePillowReduce) {
    const auto path = dir / "half.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(64, 40, 3), path, "PNG", "RGB", 64, 40), "");
    const OracleImage reference = testing::oracle_decode(dir, path, {"reduce=2"});
    ASSERT_EQ(reference.error, "");
    const auto loaded = hold(load_image(path, 2, 0));
    ASSERT_EQ(loaded.width, 32);
    ASSERT_EQ(loaded.height, 20);
    ASSERT_EQ(reference.pixels.size(), 32u * 20 * 3);
    EXPECT_EQ(std::memcmp(loaded.pixels.get(), reference.pixels.data(), reference.pixels.size()), 0);
}

TEST_F(ImageLoader, UnchangedSizeReturnsTheDecodedPixels) {
    const auto path = dir / "same.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(50, 50, 3), path, "PNG", "RGB", 50, 50), "");
    const auto loaded = hold(load_image(path, 1, 50));
    ASSERT_EQ(loaded.width, 50);
    EXPECT_EQ(std::memcmp(loaded.pixels.get(), make_pixels(50, 50, 3).data(), 50 * 50 * 3), 0);
}

TEST_F(ImageLoader, JpegMatchesPillowAtFullSize) {
    const auto path = pattern("photo.jpg", "JPEG", 160, 90);
    const OracleImage reference = testing::oracle_decode(dir, path);
    ASSERT_EQ(reference.error, "");
    const auto loaded = hold(load_image(path, -1, 0));
    ASSERT_EQ(loaded.width, 160);
    EXPECT_LE(max_abs_diff(loaded.pixels.get(), reference.pixels.data(), reference.pixels.size()), 1);
}

TEST_F(ImageLoader, ChannelConversionToRgb) {
    constexpr int kW = 7;
    constexpr int kH = 5;
    const std::vector<std::uint8_t> grey = make_pixels(kW, kH, 1);
    const std::vector<std::uint8_t> grey_alpha = make_pixels(kW, kH, 2, 9);
    const std::vector<std::uint8_t> rgba = make_pixels(kW, kH, 4, 4);
    const auto grey_path = dir / "grey.png";
    const auto grey_alpha_path = dir / "grey_alpha.png";
    const auto rgba_path = dir / "rgba.png";
    ASSERT_EQ(testing::oracle_png(dir, grey, grey_path, kW, kH, 8, 0), "");
    ASSERT_EQ(testing::oracle_png(dir, grey_alpha, grey_alpha_path, kW, kH, 8, 4), "");
    ASSERT_EQ(testing::oracle_png(dir, rgba, rgba_path, kW, kH, 8, 6), "");

    const OracleImage grey_reference = testing::oracle_decode(dir, grey_path);
    ASSERT_EQ(grey_reference.mode, "L");
    const auto g = hold(load_image(grey_path, -1, 0));
    const auto ga = hold(load_image(grey_alpha_path, -1, 0));
    const auto rgb = hold(load_image(rgba_path, -1, 0));
    for (int p = 0; p < kW * kH; ++p) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_EQ(g.pixels.get()[p * 3 + c], grey_reference.pixels[p]);
            ASSERT_EQ(rgb.pixels.get()[p * 3 + c], rgba[p * 4 + c]);
        }
        ASSERT_EQ(ga.pixels.get()[p * 3], grey_alpha[p * 2]);
        ASSERT_EQ(ga.pixels.get()[p * 3 + 1], grey_alpha[p * 2 + 1]);
        ASSERT_EQ(ga.pixels.get()[p * 3 + 2], (grey_alpha[p * 2] + grey_alpha[p * 2 + 1]) >> 1);
    }

    const OracleImage rgba_reference = testing::oracle_decode(dir, rgba_path);
    ASSERT_EQ(rgba_reference.mode, "RGBA");
    const auto with_alpha = hold(load_image_with_alpha(rgba_path, -1, 0));
    ASSERT_EQ(with_alpha.channels, 4);
    EXPECT_EQ(std::memcmp(with_alpha.pixels.get(), rgba_reference.pixels.data(), rgba_reference.pixels.size()), 0);
}

TEST_F(ImageLoader, SixteenBitSamplesRoundToEightAndEightExpandToSixteen) {
    constexpr int kW = 6;
    constexpr int kH = 4;
    const std::vector<std::uint8_t> rgb16 = make_pixels16(kW, kH, 3);
    const auto rgb16_path = dir / "rgb16.png";
    ASSERT_EQ(testing::oracle_png(dir, rgb16, rgb16_path, kW, kH, 16, 2), "");
    const std::vector<std::uint8_t> rgb8 = make_pixels(kW, kH, 3);
    const auto rgb8_path = dir / "rgb8.png";
    ASSERT_EQ(testing::oracle_png(dir, rgb8, rgb8_path, kW, kH, 8, 2), "");

    const auto narrow = hold(load_image(rgb16_path, -1, 0));
    const auto wide = hold(load_image_u16(rgb16_path, -1, 0));
    const auto widened = hold(load_image_u16(rgb8_path, -1, 0));
    for (std::size_t i = 0; i < kW * kH * 3; ++i) {
        const std::uint16_t v = testing::u16_at(rgb16, i);
        ASSERT_EQ(narrow.pixels.get()[i], static_cast<std::uint8_t>((v + 128) / 257)) << i;  // round(v / 257)
        ASSERT_EQ(wide.pixels.get()[i], v);
        ASSERT_EQ(widened.pixels.get()[i], rgb8[i] * 257);
    }
    // 16-bit shrink keeps 16 bits.
    const auto half = hold(load_image_u16(rgb16_path, 2, 0));
    EXPECT_EQ(half.width, 3);
    EXPECT_EQ(half.height, 2);
}

TEST_F(ImageLoader, WithAlphaNeedsFourChannels) {
    const auto path = pattern("rgb.jpg", "JPEG", 8, 8);
    testing::LogCapture log;
    const auto loaded = hold(load_image_with_alpha(path, -1, 0));
    EXPECT_FALSE(loaded.pixels);
    EXPECT_EQ(loaded.width, 0);
    EXPECT_EQ(loaded.height, 0);
    EXPECT_EQ(loaded.channels, 0);
    EXPECT_EQ(log.matching("load_image_with_alpha: expected 4 channels, got 3").size(), 1u);

    const auto rgba_path = dir / "big_rgba.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(40, 20, 4), rgba_path, "PNG", "RGBA", 40, 20), "");
    const auto shrunk = hold(load_image_with_alpha(rgba_path, 6, 10));  // unsupported factor ignored silently
    EXPECT_EQ(shrunk.width, 10);
    EXPECT_EQ(shrunk.height, 5);
    EXPECT_EQ(shrunk.channels, 4);
    EXPECT_TRUE(log.starting_with("load_image: unsupported").empty());
}

TEST_F(ImageLoader, FailuresNameThePathAndTheDecoderError) {
    const auto missing = dir / "missing.png";
    try {
        (void)load_image(missing, -1, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Load failed: " + missing.string() + " : Could not open file " + missing.string());
    }
    const auto junk = dir / "junk.dat";
    testing::write_bytes(junk, std::vector<std::uint8_t>(64, 0x42));
    try {
        (void)load_image_u16(junk, -1, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Load failed: " + junk.string() + " : Unsupported image format: " + junk.string());
    }
    EXPECT_THROW((void)load_image_with_alpha(junk, -1, 0), std::runtime_error);
    try {
        (void)get_image_info(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Image probe failed: " + missing.string() + " : Could not open file " + missing.string());
    }
}

TEST_F(ImageLoader, FromMemory) {
    const auto png = dir / "mem.png";
    const auto bmp = dir / "mem.bmp";
    const auto grey = dir / "mem_grey.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(9, 4, 3), png, "PNG", "RGB", 9, 4), "");
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(9, 4, 3), bmp, "BMP", "RGB", 9, 4), "");
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(9, 4, 1), grey, "PNG", "L", 9, 4), "");
    for (const auto& path : {png, bmp}) {
        const std::vector<std::uint8_t> bytes = testing::read_bytes(path);
        const auto loaded = hold(load_image_from_memory(bytes.data(), bytes.size()));
        ASSERT_EQ(loaded.width, 9);
        ASSERT_EQ(loaded.channels, 3);
        EXPECT_EQ(std::memcmp(loaded.pixels.get(), make_pixels(9, 4, 3).data(), 9 * 4 * 3), 0);
    }
    const std::vector<std::uint8_t> grey_bytes = testing::read_bytes(grey);
    const auto g = hold(load_image_from_memory(grey_bytes.data(), grey_bytes.size()));
    EXPECT_EQ(g.pixels.get()[5 * 3 + 2], make_pixels(9, 4, 1)[5]);

    const std::vector<std::uint8_t> junk(32, 0x11);
    try {
        (void)load_image_from_memory(junk.data(), junk.size());
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Load from memory failed: STB decode failed");
    }
    try {
        (void)load_image_from_memory(nullptr, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Load from memory failed: Empty image buffer");
    }
}

TEST_F(ImageLoader, FromFileBytesDoesNotReadThePath) {
    const auto png = dir / "bytes.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(8, 6, 3), png, "PNG", "RGB", 8, 6), "");
    const std::vector<std::uint8_t> bytes = testing::read_bytes(png);
    std::filesystem::remove(png);
    const auto loaded = hold(detail::load_image_from_file_bytes(png, bytes, 2, 0));
    EXPECT_EQ(loaded.width, 4);
    EXPECT_EQ(loaded.height, 3);
}

TEST_F(ImageLoader, InfoAndQuantisationStep) {
    const auto png8 = dir / "q8.png";
    const auto png16 = dir / "q16.png";
    ASSERT_EQ(testing::oracle_png(dir, make_pixels(5, 3, 1), png8, 5, 3, 8, 0), "");
    ASSERT_EQ(testing::oracle_png(dir, make_pixels16(5, 3, 1), png16, 5, 3, 16, 0), "");
    EXPECT_EQ(image_quantization_step(png8), 1.0f / 255.0f);
    EXPECT_EQ(image_quantization_step(png16), 1.0f / 65535.0f);
    EXPECT_EQ(image_quantization_step(dir / "missing.png"), 0.0f);
    EXPECT_EQ(get_image_info(png8), std::make_tuple(5, 3, 1));
}

TEST_F(ImageLoader, ThumbnailNeedsAPositiveWidth) {
    const auto path = pattern("t.png", "PNG", 8, 8);
    try {
        (void)load_image_thumbnail(path, 0, nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "load_image_thumbnail: max_width must be positive");
    }
    bool used = true;
    const auto loaded = hold(load_image_thumbnail(path, 4, &used));
    EXPECT_FALSE(used);
    EXPECT_EQ(loaded.width, 4);
}

TEST_F(ImageLoader, ManyThreadsLoadAtOnce) {
    const auto good = pattern("good.jpg", "JPEG", 96, 64);
    const auto bad = dir / "bad.jpg";
    std::vector<std::uint8_t> bytes = testing::read_bytes(good);
    bytes.resize(40);  // header cut short: libjpeg jumps out of its error path
    testing::write_bytes(bad, bytes);
    const auto bad_png = dir / "bad.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(30, 30, 3), bad_png, "PNG", "RGB", 30, 30), "");
    std::vector<std::uint8_t> png_bytes = testing::read_bytes(bad_png);
    png_bytes.resize(png_bytes.size() / 2);
    testing::write_bytes(bad_png, png_bytes);

    std::atomic<int> failures{0};
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                try {
                    const auto& path = (i + t) % 3 == 0 ? good : (i + t) % 3 == 1 ? bad : bad_png;
                    auto [pixels, w, h, c] = load_image(path, -1, 0);
                    free_image(pixels);
                    successes += (w == 96 && h == 64 && c == 3) ? 1 : 0;
                } catch (const std::runtime_error& e) {
                    const std::string text = e.what();
                    failures += text.starts_with("Load failed: ") ? 1 : 0;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(successes + failures, 160);
    EXPECT_GT(successes.load(), 0);
    EXPECT_GT(failures.load(), 0);
}

} // namespace
} // namespace vnh::core
