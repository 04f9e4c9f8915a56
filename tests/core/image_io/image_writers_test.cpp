// JPEG, PNG and TIFF writers, checked by reading every file back with Pillow.

#include "core/image_io/image_writers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/image_io/written_image_oracle.hpp"

namespace vnh::core {
namespace {

using testing::hex_of;
using testing::pillow_describe;
using Pixels = std::vector<std::uint8_t>;

// A smooth pattern, so lossy JPEG stays close to it.
Pixels gradient(int width, int height, int channels) {
    Pixels pixels(static_cast<std::size_t>(width) * height * channels);
    std::size_t i = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                pixels[i++] = static_cast<std::uint8_t>(std::min(255, x * 150 / std::max(1, width - 1) + y * 2 + c * 20));
            }
        }
    }
    return pixels;
}

std::vector<int> as_ints(const Pixels& pixels) { return {pixels.begin(), pixels.end()}; }

int max_difference(const std::vector<int>& a, const std::vector<int>& b) {
    int worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]));
    }
    return worst;
}

std::size_t files_in(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImageWritersTest : public ::testing::Test {
protected:
    testing::ScratchDir dir_{"vnh_image_writers"};
};

struct LosslessCase {
    int channels;
    const char* mode;
};

class PngChannelsTest : public ImageWritersTest, public ::testing::WithParamInterface<LosslessCase> {};

TEST_P(PngChannelsTest, PillowReadsThePixelsBack) {
    const auto [channels, mode] = GetParam();
    const Pixels pixels = gradient(13, 7, channels);
    const auto path = dir_.file("image.png");
    std::string error = "untouched";
    ASSERT_TRUE(write_png_file(path, pixels.data(), 13, 7, channels, 8, 6, std::nullopt, error)) << error;
    EXPECT_EQ(error, "untouched");
    const auto seen = pillow_describe(path);
    EXPECT_EQ(seen["format"], "PNG");
    EXPECT_EQ(seen["mode"], mode);
    EXPECT_EQ(seen["size"], (std::vector<int>{13, 7}));
    EXPECT_EQ(seen["pixels"].get<std::vector<int>>(), as_ints(pixels));
    EXPECT_EQ(seen["png_zlib_flevel"], 2);
    EXPECT_EQ(files_in(dir_.path()), 1u); // no temporary file stays behind
}

INSTANTIATE_TEST_SUITE_P(ImageWriters, PngChannelsTest,
                         ::testing::Values(LosslessCase{1, "L"}, LosslessCase{2, "LA"}, LosslessCase{3, "RGB"},
                                           LosslessCase{4, "RGBA"}));

TEST_F(ImageWritersTest, SixteenBitPngIsStoredBigEndian) {
    const std::vector<std::uint16_t> samples{0x0102, 0xfffe, 0, 0x8000};
    const auto path = dir_.file("deep.png");
    std::string error;
    ASSERT_TRUE(write_png_file(path, samples.data(), 2, 2, 1, 16, 6, std::nullopt, error)) << error;
    const auto seen = pillow_describe(path);
    EXPECT_EQ(seen["png_bit_depth"], 16);
    EXPECT_EQ(seen["pixels"].get<std::vector<int>>(), (std::vector<int>{0x0102, 0xfffe, 0, 0x8000}));
}

TEST_F(ImageWritersTest, PngCompressionLevelIsClamped) {
    const Pixels pixels = gradient(64, 64, 3);
    for (const auto& [level, flevel] : std::vector<std::pair<int, int>>{{-3, 0}, {0, 0}, {6, 2}, {9, 3}, {12, 3}}) {
        SCOPED_TRACE(level);
        const auto path = dir_.file("level.png");
        std::string error;
        ASSERT_TRUE(write_png_file(path, pixels.data(), 64, 64, 3, 8, level, std::nullopt, error)) << error;
        const auto seen = pillow_describe(path);
        EXPECT_EQ(seen["png_zlib_flevel"], flevel);
        EXPECT_EQ(seen["pixels"].get<std::vector<int>>(), as_ints(pixels));
    }
}

TEST_F(ImageWritersTest, PngCommentIsATextChunkAheadOfTheImage) {
    const Pixels pixels = gradient(4, 4, 3);
    const std::string comment = R"({"run":"a1","iteration":7000})";
    const auto path = dir_.file("commented.png");
    std::string error;
    ASSERT_TRUE(write_png_file(path, pixels.data(), 4, 4, 3, 8, 6, comment, error)) << error;
    const auto seen = pillow_describe(path);
    EXPECT_EQ(seen["png_text"]["Comment"], hex_of(comment));
    const auto chunks = seen["png_chunks"].get<std::vector<std::string>>();
    const auto text = std::find(chunks.begin(), chunks.end(), "tEXt");
    const auto data = std::find(chunks.begin(), chunks.end(), "IDAT");
    ASSERT_NE(text, chunks.end());
    EXPECT_LT(text, data);

    for (const std::optional<std::string>& none : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ASSERT_TRUE(write_png_file(path, pixels.data(), 4, 4, 3, 8, 6, none, error)) << error;
        const auto chunk_names = pillow_describe(path)["png_chunks"].get<std::vector<std::string>>();
        EXPECT_EQ(std::count(chunk_names.begin(), chunk_names.end(), "tEXt"), 0);
    }
}

class JpegChannelsTest : public ImageWritersTest, public ::testing::WithParamInterface<LosslessCase> {};

TEST_P(JpegChannelsTest, PillowReadsACloseImageBack) {
    const auto [channels, mode] = GetParam();
    const Pixels pixels = gradient(32, 24, channels);
    const auto path = dir_.file("image.jpg");
    std::string error;
    ASSERT_TRUE(write_jpeg_file(path, pixels.data(), 32, 24, channels, 95, std::nullopt, error)) << error;
    const auto seen = pillow_describe(path);
    EXPECT_EQ(seen["format"], "JPEG");
    EXPECT_EQ(seen["mode"], mode);
    EXPECT_EQ(seen["size"], (std::vector<int>{32, 24}));
    EXPECT_FALSE(seen["jpeg_progressive"].get<bool>());
    EXPECT_LE(max_difference(seen["pixels"].get<std::vector<int>>(), as_ints(pixels)), 12);
    EXPECT_TRUE(seen["jpeg_comments"].empty());
}

INSTANTIATE_TEST_SUITE_P(ImageWriters, JpegChannelsTest,
                         ::testing::Values(LosslessCase{1, "L"}, LosslessCase{3, "RGB"}));

TEST_F(ImageWritersTest, JpegQualityIsClamped) {
    const Pixels pixels = gradient(16, 16, 3);
    for (const auto& [quality, table_value] : std::vector<std::pair<int, int>>{{0, 255}, {1, 255}, {100, 1}, {150, 1}}) {
        SCOPED_TRACE(quality);
        const auto path = dir_.file("quality.jpg");
        std::string error;
        ASSERT_TRUE(write_jpeg_file(path, pixels.data(), 16, 16, 3, quality, std::nullopt, error)) << error;
        const auto tables = pillow_describe(path)["jpeg_quantization"];
        ASSERT_FALSE(tables.empty());
        for (const auto& [index, table] : tables.items()) {
            for (int value : table.get<std::vector<int>>()) {
                EXPECT_EQ(value, table_value) << "table " << index;
            }
        }
    }
}

TEST_F(ImageWritersTest, JpegCommentIsOneMarkerCutToItsLimit) {
    const Pixels pixels = gradient(8, 8, 1);
    const auto path = dir_.file("commented.jpg");
    std::string comment(70'000, 'x');
    for (std::size_t i = 0; i < comment.size(); ++i) {
        comment[i] = static_cast<char>('a' + i % 26);
    }
    std::string error;
    ASSERT_TRUE(write_jpeg_file(path, pixels.data(), 8, 8, 1, 90, comment, error)) << error;
    auto comments = pillow_describe(path)["jpeg_comments"].get<std::vector<std::string>>();
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0], hex_of(comment.substr(0, JPEG_COMMENT_MAX_BYTES)));

    ASSERT_TRUE(write_jpeg_file(path, pixels.data(), 8, 8, 1, 90, std::string("short"), error)) << error;
    comments = pillow_describe(path)["jpeg_comments"].get<std::vector<std::string>>();
    EXPECT_EQ(comments, std::vector<std::string>{hex_of("short")});

    ASSERT_TRUE(write_jpeg_file(path, pixels.data(), 8, 8, 1, 90, std::string(), error)) << error;
    EXPECT_TRUE(pillow_describe(path)["jpeg_comments"].empty());
}

struct TiffCase {
    int channels;
    const char* mode;
    int photometric;
    std::vector<int> extra_samples;
};

class TiffChannelsTest : public ImageWritersTest, public ::testing::WithParamInterface<TiffCase> {};

TEST_P(TiffChannelsTest, TagsDescribeTheSamples) {
    const TiffCase& c = GetParam();
    const Pixels pixels = gradient(11, 9, c.channels);
    const auto path = dir_.file("image.tif");
    std::string error;
    ASSERT_TRUE(write_tiff_file(path, pixels.data(), 11, 9, c.channels, error)) << error;
    const auto seen = pillow_describe(path);
    EXPECT_EQ(seen["format"], "TIFF");
    EXPECT_EQ(seen["mode"], c.mode);
    EXPECT_EQ(seen["pixels"].get<std::vector<int>>(), as_ints(pixels));
    const auto& tags = seen["tiff"];
    EXPECT_EQ(tags["photometric"], std::vector<int>{c.photometric});
    EXPECT_EQ(tags["compression"], std::vector<int>{5});
    EXPECT_EQ(tags["samples_per_pixel"], std::vector<int>{c.channels});
    EXPECT_EQ(tags["bits_per_sample"], std::vector<int>(static_cast<std::size_t>(c.channels), 8));
    EXPECT_EQ(tags["orientation"], std::vector<int>{1});
    EXPECT_EQ(tags["planar_config"], std::vector<int>{1});
    if (c.extra_samples.empty()) {
        EXPECT_FALSE(tags.contains("extra_samples"));
    } else {
        EXPECT_EQ(tags["extra_samples"], c.extra_samples);
    }
}

// Grey with alpha is min-is-black plus unassociated alpha (2), like RGBA.
INSTANTIATE_TEST_SUITE_P(ImageWriters, TiffChannelsTest,
                         ::testing::Values(TiffCase{1, "L", 1, {}}, TiffCase{2, "LA", 1, {2}},
                                           TiffCase{3, "RGB", 2, {}}, TiffCase{4, "RGBA", 2, {2}}));

struct LayoutCase {
    std::string name;
    bool null_pixels;
    int width;
    int height;
    int channels;
};

class BadLayoutTest : public ImageWritersTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(BadLayoutTest, IsRefusedByEveryWriterAndCreatesNoFile) {
    const LayoutCase& c = GetParam();
    const Pixels pixels(64 * 64 * 4 * 2, 7);
    const std::uint8_t* data = c.null_pixels ? nullptr : pixels.data();
    const auto path = dir_.file("bad");
    std::string error;
    EXPECT_FALSE(write_jpeg_file(path, data, c.width, c.height, c.channels, 90, std::nullopt, error));
    EXPECT_EQ(error, "Unsupported JPEG layout");
    for (int depth : {8, 16}) {
        EXPECT_FALSE(write_png_file(path, data, c.width, c.height, c.channels, depth, 6, std::nullopt, error));
        EXPECT_EQ(error, "Unsupported PNG layout");
    }
    EXPECT_FALSE(write_tiff_file(path, data, c.width, c.height, c.channels, error));
    EXPECT_EQ(error, "Unsupported TIFF layout");
    EXPECT_EQ(files_in(dir_.path()), 0u);
}

INSTANTIATE_TEST_SUITE_P(ImageWriters, BadLayoutTest,
                         ::testing::Values(LayoutCase{"null_pixels", true, 4, 4, 3},
                                           LayoutCase{"zero_width", false, 0, 4, 3},
                                           LayoutCase{"negative_height", false, 4, -1, 3},
                                           LayoutCase{"no_channels", false, 4, 4, 0},
                                           LayoutCase{"five_channels", false, 4, 4, 5}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ImageWritersTest, PngBitDepthIsEightOrSixteen) {
    const Pixels pixels = gradient(4, 4, 2);
    std::string error;
    for (int depth : {1, 4, 12, 32}) {
        EXPECT_FALSE(write_png_file(dir_.file("a.png"), pixels.data(), 4, 4, 1, depth, 6, std::nullopt, error));
        EXPECT_EQ(error, "Unsupported PNG layout");
    }
    EXPECT_EQ(files_in(dir_.path()), 0u);
}

TEST_F(ImageWritersTest, JpegWithAlphaIsRefused) {
    const Pixels pixels = gradient(4, 4, 4);
    std::string error;
    EXPECT_FALSE(write_jpeg_file(dir_.file("a.jpg"), pixels.data(), 4, 4, 4, 90, std::nullopt, error));
    EXPECT_EQ(error, "Unsupported JPEG layout");
    EXPECT_FALSE(write_jpeg_file(dir_.file("a.jpg"), pixels.data(), 4, 4, 2, 90, std::nullopt, error));
    EXPECT_EQ(error, "Unsupported JPEG layout");
    EXPECT_EQ(files_in(dir_.path()), 0u);
}

TEST_F(ImageWritersTest, MissingFolderIsReportedWithThePath) {
    const Pixels pixels = gradient(4, 4, 3);
    const auto path = dir_.path() / "absent" / "image";
    std::string error;
    EXPECT_FALSE(write_jpeg_file(path.string() + ".jpg", pixels.data(), 4, 4, 3, 90, std::nullopt, error));
    EXPECT_EQ(error, "Could not open JPEG output " + path.string() + ".jpg");
    EXPECT_FALSE(write_png_file(path.string() + ".png", pixels.data(), 4, 4, 3, 8, 6, std::nullopt, error));
    EXPECT_EQ(error, "Could not open PNG output " + path.string() + ".png");
    EXPECT_FALSE(write_tiff_file(path.string() + ".tif", pixels.data(), 4, 4, 3, error));
    EXPECT_EQ(error, "Could not initialize TIFF codec for " + path.string() + ".tif");
}

// A library error leaves no file, and an existing file stays as it was.
TEST_F(ImageWritersTest, LibraryErrorsKeepTheOldFile) {
    const Pixels old_pixels = gradient(4, 4, 1);
    const Pixels wide(70'000, 9);
    for (const char* name : {"old.jpg", "old.png"}) {
        SCOPED_TRACE(name);
        const auto path = dir_.file(name);
        std::string error;
        const bool jpeg = std::string(name).ends_with(".jpg");
        ASSERT_TRUE(jpeg ? write_jpeg_file(path, old_pixels.data(), 4, 4, 1, 90, std::nullopt, error)
                         : write_png_file(path, old_pixels.data(), 4, 4, 1, 8, 6, std::nullopt, error));
        const std::string before = file_text(path);
        const auto files_before = files_in(dir_.path());
        if (jpeg) {
            // libjpeg refuses sides above 65,500.
            EXPECT_FALSE(write_jpeg_file(path, wide.data(), 70'000, 1, 1, 90, std::nullopt, error));
            EXPECT_EQ(error, "JPEG encode failed: Maximum supported image dimension is 65500 pixels");
        } else {
            // libpng refuses rows wider than its default limit of 1,000,000 pixels.
            const Pixels wider(1'000'001, 9);
            EXPECT_FALSE(write_png_file(path, wider.data(), 1'000'001, 1, 1, 8, 6, std::nullopt, error));
            EXPECT_EQ(error, "PNG encode failed");
        }
        EXPECT_EQ(file_text(path), before);
        EXPECT_EQ(files_in(dir_.path()), files_before);
    }
}

TEST_F(ImageWritersTest, ThreadsWriteDifferentFilesAtOnce) {
    constexpr int threads = 8;
    std::vector<std::string> errors(threads * 3);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                const Pixels pixels = gradient(40 + t, 30, 3);
                const std::string base = "parallel_" + std::to_string(t);
                for (int round = 0; round < 5; ++round) {
                    if (!write_jpeg_file(dir_.file(base + ".jpg"), pixels.data(), 40 + t, 30, 3, 90, std::nullopt,
                                         errors[t * 3])) {
                        return;
                    }
                    if (!write_png_file(dir_.file(base + ".png"), pixels.data(), 40 + t, 30, 3, 8, 6, std::nullopt,
                                        errors[t * 3 + 1])) {
                        return;
                    }
                    if (!write_tiff_file(dir_.file(base + ".tif"), pixels.data(), 40 + t, 30, 3, errors[t * 3 + 2])) {
                        return;
                    }
                }
            });
        }
    }
    for (const std::string& error : errors) {
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(files_in(dir_.path()), static_cast<std::size_t>(threads * 3));
    const auto seen = pillow_describe(dir_.file("parallel_5.tif"));
    EXPECT_EQ(seen["pixels"].get<std::vector<int>>(), as_ints(gradient(45, 30, 3)));
}

} // namespace
} // namespace vnh::core
