// Truncated, damaged and hostile files: every decoder and probe must return a clean
// failure (or a decode the library accepts), never crash, leak or hang.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/image_io/image_codecs.hpp"
#include "core/image_io/image_file_fixtures.hpp"
#include "core/image_io/image_test_support.hpp"

namespace vnh::core {
namespace {

using testing::make_pixels;
using testing::ScratchDir;

// Runs every entry point on one file and on its bytes; returns whether native decoding
// succeeded. Failures must leave a message.
bool exercise(const std::filesystem::path& path) {
    DecodedImage image;
    std::string error;
    const bool native = decode_image_file(path, image, error);
    if (!native) {
        EXPECT_FALSE(error.empty()) << path;
    } else {
        EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * image.channels *
                                           bytes_per_sample(image.pixel_type));
    }
    for (const auto& [channels, type] : {std::pair{3, PixelType::UInt8}, std::pair{3, PixelType::UInt16},
                                         std::pair{1, PixelType::Float32}}) {
        DecodeTarget target;
        target.channels = channels;
        target.pixel_type = type;
        ImageLayout layout;
        std::string target_error;
        if (!decode_image_file_into(path, target, layout, target_error)) {
            EXPECT_FALSE(target_error.empty()) << path;
        }
        std::free(target.buffer);
    }
    ImageLayout probe;
    (void)probe_image_file(path, probe, error);
    const std::vector<std::uint8_t> bytes = testing::read_bytes(path);
    DecodedImage from_memory;
    (void)decode_image_memory(bytes.data(), bytes.size(), from_memory, error);
    DecodeTarget target;
    ImageLayout layout;
    (void)decode_image_memory_into(bytes.data(), bytes.size(), target, layout, error);
    std::free(target.buffer);
    DecodedImage from_bytes;
    (void)decode_image_file_bytes(path, bytes, from_bytes, error);
    return native;
}

class HostileImages : public ::testing::Test {
protected:
    ScratchDir dir;

    std::vector<std::filesystem::path> valid_files() {
        std::vector<std::filesystem::path> files;
        const std::vector<std::uint8_t> rgb = make_pixels(24, 16, 3);
        const std::vector<std::uint8_t> rgba = make_pixels(24, 16, 4);
        struct Fixture {
            const char* name;
            const char* format;
            const char* mode;
            const std::vector<std::uint8_t>* pixels;
            std::vector<std::string> extra;
        };
        const Fixture fixtures[] = {
            {"a.jpg", "JPEG", "RGB", &rgb, {"quality=90"}},
            {"progressive.jpg", "JPEG", "RGB", &rgb, {"progressive=1"}},
            {"a.png", "PNG", "RGBA", &rgba, {}},
            {"a.webp", "WEBP", "RGB", &rgb, {}},
            {"a.bmp", "BMP", "RGB", &rgb, {}},
            {"a.tga", "TGA", "RGBA", &rgba, {}},
            {"a.tif", "TIFF", "RGB", &rgb, {"compression=tiff_lzw"}},
        };
        for (const Fixture& s : fixtures) {
            const auto path = dir / s.name;
            EXPECT_EQ(testing::oracle_encode(dir, *s.pixels, path, s.format, s.mode, 24, 16, s.extra), "");
            files.push_back(path);
        }
        const auto exr = dir / "a.exr";
        EXPECT_EQ(testing::write_exr(exr, 24, 16, testing::make_floats(24 * 16 * 3)), "");
        files.push_back(exr);
        std::vector<testing::RgbePixel> rgbe(24 * 16, testing::RgbePixel{100, 50, 25, 130});
        const auto hdr = dir / "a.hdr";
        testing::write_bytes(hdr, testing::radiance_file(24, 16, rgbe));
        files.push_back(hdr);
        return files;
    }
};

TEST_F(HostileImages, EveryTruncationFailsCleanly) {
    for (const auto& source : valid_files()) {
        SCOPED_TRACE(source.filename().string());
        const std::vector<std::uint8_t> bytes = testing::read_bytes(source);
        ASSERT_TRUE(exercise(source));
        const auto cut = dir / ("cut" + source.extension().string());
        const std::size_t step = std::max<std::size_t>(1, bytes.size() / 40);
        for (std::size_t length = 0; length < bytes.size(); length += (length < 64 ? 1 : step)) {
            testing::write_bytes(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
            (void)exercise(cut);
        }
    }
}

TEST_F(HostileImages, FlippedBytesFailCleanly) {
    unsigned state = 7;
    for (const auto& source : valid_files()) {
        SCOPED_TRACE(source.filename().string());
        const std::vector<std::uint8_t> bytes = testing::read_bytes(source);
        const auto damaged = dir / ("damaged" + source.extension().string());
        for (int round = 0; round < 40; ++round) {
            std::vector<std::uint8_t> copy = bytes;
            for (int flip = 0; flip < 4; ++flip) {
                state = state * 1664525u + 1013904223u;
                // Mostly in the headers, where lengths and offsets live.
                const std::size_t limit = flip < 3 ? std::min<std::size_t>(copy.size(), 256) : copy.size();
                copy[(state >> 8) % limit] ^= static_cast<std::uint8_t>(1u << ((state >> 4) % 8));
            }
            testing::write_bytes(damaged, copy);
            (void)exercise(damaged);
        }
    }
}

TEST_F(HostileImages, SignaturesFollowedByGarbage) {
    const std::vector<std::vector<std::uint8_t>> signatures = {
        {0xFF, 0xD8},
        {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x03},  // 65535 x 65535 frame header
        {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
        {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'E', 'B', 'P'},
        {'I', 'I', 0x2A, 0x00, 0xFF, 0xFF, 0xFF, 0x7F},
        {'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08},
        {0x76, 0x2F, 0x31, 0x01},
        {'#', '?', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E', '\n'},
        {'B', 'M'},
    };
    unsigned state = 3;
    for (std::size_t s = 0; s < signatures.size(); ++s) {
        for (const char* extension : {".bin", ".jpg", ".png", ".tif", ".hdr", ".tga", ".webp", ".bmp", ".exr"}) {
            for (const std::size_t tail : {0u, 5u, 200u}) {
                std::vector<std::uint8_t> bytes = signatures[s];
                for (std::size_t i = 0; i < tail; ++i) {
                    state = state * 1664525u + 1013904223u;
                    bytes.push_back(static_cast<std::uint8_t>(state >> 24));
                }
                const auto path = dir / ("garbage-" + std::to_string(s) + extension);
                testing::write_bytes(path, bytes);
                (void)exercise(path);
            }
        }
    }
}

TEST_F(HostileImages, SpecificDamageGivesTheDocumentedMessages) {
    const auto png = dir / "source.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(40, 30, 3), png, "PNG", "RGB", 40, 30), "");
    std::vector<std::uint8_t> bytes = testing::read_bytes(png);

    DecodedImage image;
    std::string error;
    std::vector<std::uint8_t> half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    const auto cut = dir / "cut.png";
    testing::write_bytes(cut, half);
    EXPECT_FALSE(decode_image_file(cut, image, error));
    EXPECT_EQ(error, "PNG decode failed");
    DecodeTarget target;
    ImageLayout layout;
    EXPECT_FALSE(decode_image_file_into(cut, target, layout, error));
    EXPECT_EQ(error, "PNG decode failed");
    std::free(target.buffer);

    std::vector<std::uint8_t> bad_crc = bytes;
    bad_crc[29] ^= 0xFF;  // IHDR CRC
    const auto crc = dir / "crc.png";
    testing::write_bytes(crc, bad_crc);
    EXPECT_FALSE(decode_image_file(crc, image, error));
    EXPECT_EQ(error, "PNG decode failed");
    ImageLayout probe;
    EXPECT_FALSE(probe_image_file(crc, probe, error));
    EXPECT_EQ(error, "PNG header probe failed");

    // Seven bytes are no PNG signature, so the bytes go to stb_image.
    EXPECT_FALSE(decode_image_memory(bytes.data(), 7, image, error));
    EXPECT_EQ(error, "STB decode failed");

    const auto jpeg = dir / "empty.jpg";
    testing::write_bytes(jpeg, {0xFF, 0xD8, 0xFF, 0xD9});
    EXPECT_FALSE(decode_image_file(jpeg, image, error));
    EXPECT_TRUE(error.starts_with("JPEG decode failed: ")) << error;
    EXPECT_FALSE(probe_image_file(jpeg, probe, error));
    EXPECT_TRUE(error.starts_with("JPEG header probe failed: ")) << error;

    const auto webp = dir / "bad.webp";
    testing::write_bytes(webp, {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '});
    EXPECT_FALSE(decode_image_file(webp, image, error));
    EXPECT_EQ(error, "Invalid WebP image");
    EXPECT_FALSE(probe_image_file(webp, probe, error));
    EXPECT_EQ(error, "Invalid WebP header");

    const auto bmp = dir / "bad.dat";
    testing::write_bytes(bmp, {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_FALSE(decode_image_file(bmp, image, error));
    EXPECT_EQ(error, "STB decode failed");
    EXPECT_FALSE(probe_image_file(bmp, probe, error));
    EXPECT_EQ(error, "Invalid BMP header");

    const auto tiff = dir / "bad.tif";
    testing::write_bytes(tiff, {'I', 'I', 0x2A, 0x00, 0xF0, 0xFF, 0xFF, 0x0F});
    EXPECT_FALSE(decode_image_file(tiff, image, error));
    EXPECT_EQ(error, "Could not initialize TIFF codec for " + tiff.string());

    const auto exr = dir / "bad.exr";
    testing::write_bytes(exr, {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0, 'x'});
    EXPECT_FALSE(decode_image_file(exr, image, error));
    EXPECT_TRUE(error.starts_with("EXR decode failed")) << error;

    const auto tga = dir / "bad.tga";
    testing::write_bytes(tga, {0, 0, 2, 0, 0, 0, 0, 0});
    ImageLayout tga_probe;
    EXPECT_FALSE(probe_image_file(tga, tga_probe, error));
    EXPECT_EQ(error, "Invalid STB image header");
}

TEST_F(HostileImages, ErrorPathsRunOnManyThreadsAtOnce) {
    const auto jpeg = dir / "good.jpg";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(64, 48, 3), jpeg, "JPEG", "RGB", 64, 48), "");
    const auto png = dir / "good.png";
    ASSERT_EQ(testing::oracle_encode(dir, make_pixels(64, 48, 3), png, "PNG", "RGB", 64, 48), "");
    std::vector<std::uint8_t> jpeg_bytes = testing::read_bytes(jpeg);
    std::vector<std::uint8_t> png_bytes = testing::read_bytes(png);
    std::vector<std::uint8_t> bad_jpeg = jpeg_bytes;
    bad_jpeg.resize(30);
    std::vector<std::uint8_t> bad_png = png_bytes;
    bad_png.resize(png_bytes.size() - 20);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const bool good = i % 2 == 0;
                const auto& jb = good ? jpeg_bytes : bad_jpeg;
                const auto& pb = good ? png_bytes : bad_png;
                DecodedImage image;
                std::string error;
                if (decode_image_memory(jb.data(), jb.size(), image, error) != good) {
                    ++mismatches;
                }
                if (decode_image_memory(pb.data(), pb.size(), image, error) != good) {
                    ++mismatches;
                }
                if (!good && error != "PNG decode failed") {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace vnh::core
