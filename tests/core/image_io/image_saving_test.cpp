// Tensors and buffers saved as images: the prepared form, joined images, the choice of
// encoder by extension and the failures, with every file read back by Pillow.

#include "core/image_io/image_saving.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/image_io/written_image_oracle.hpp"
#include "core/log_capture.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::floats;
using testing::pillow_describe;
using testing::tensor_of;
using testing::thrown_text;

std::vector<std::uint8_t> bytes_of(const Tensor& prepared) {
    const auto* data = prepared.ptr<unsigned char>();
    return {data, data + prepared.numel()};
}

std::vector<int> pixels_seen(const std::filesystem::path& path) {
    return pillow_describe(path)["pixels"].get<std::vector<int>>();
}

std::vector<int> size_seen(const std::filesystem::path& path) {
    return pillow_describe(path)["size"].get<std::vector<int>>();
}

class ImageSavingTest : public ::testing::Test {
protected:
    testing::ScratchDir dir_{"vnh_image_saving"};
};

TEST(PrepareImage, ChannelsFirstFloatBecomesHeightWidthChannelsBytes) {
    const Tensor prepared = prepare_image_u8(floats(std::vector<float>(12, 0.5f), {3, 2, 2}));
    EXPECT_EQ(prepared.shape(), (TensorShape{2, 2, 3}));
    EXPECT_EQ(prepared.dtype(), DataType::UInt8);
    EXPECT_EQ(prepared.device(), Device::CPU);
    EXPECT_TRUE(prepared.is_contiguous());
    EXPECT_EQ(bytes_of(prepared), std::vector<std::uint8_t>(12, 128));
}

TEST(PrepareImage, ValuesAreRoundedAndSaturated) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, int>> cases{{0.0f, 0},   {1.0f, 255}, {0.5f, 128},   {1.2f, 255},
                                                   {-0.3f, 0},  {nan, 0},    {inf, 255},    {-inf, 0},
                                                   {0.998f, 254}, {0.999f, 255}, {1.0f / 255.0f, 1}, {0.0019f, 0}};
    std::vector<float> values;
    for (const auto& [value, expected] : cases) {
        values.push_back(value);
    }
    // [H=1, W=n, C=1]: the first side is not a channel count.
    const Tensor prepared = prepare_image_u8(floats(values, {values.size(), 1, 1}));
    ASSERT_EQ(prepared.shape(), (TensorShape{values.size(), 1, 1}));
    const auto bytes = bytes_of(prepared);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(bytes[i], cases[i].second) << "value " << cases[i].first;
    }
}

TEST(PrepareImage, DeviceAndOtherTypesArePrepared) {
    const Tensor on_device = prepare_image_u8(floats(std::vector<float>(2 * 5 * 6, 1.0f), {1, 2, 5, 6}, Device::CUDA));
    EXPECT_EQ(on_device.device(), Device::CPU);
    EXPECT_EQ(on_device.shape(), (TensorShape{5, 6, 2}));
    EXPECT_EQ(bytes_of(on_device), std::vector<std::uint8_t>(60, 255));

    // Bytes are taken as values: 1 and above saturate.
    const Tensor from_bytes =
        prepare_image_u8(tensor_of<std::uint8_t>({0, 1, 7, 255, 0, 0}, {6, 1, 1}, Device::CPU, DataType::UInt8));
    EXPECT_EQ(bytes_of(from_bytes), (std::vector<std::uint8_t>{0, 255, 255, 255, 0, 0}));
}

TEST(PrepareImage, UnshapeableTensorsComeBackForTheWriterToRefuse) {
    EXPECT_FALSE(prepare_image_u8(Tensor()).is_valid());
    EXPECT_EQ(prepare_image_u8(floats({0.f, 1.f, 0.f, 1.f}, {2, 2})).ndim(), 2u);
}

TEST_F(ImageSavingTest, BatchOfOneIsSqueezedAndPermuted) {
    std::vector<float> values(3 * 64 * 48);
    for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t y = 0; y < 64; ++y) {
            for (std::size_t x = 0; x < 48; ++x) {
                values[(c * 64 + y) * 48 + x] = static_cast<float>((c * 70 + y + x) % 256) / 255.0f;
            }
        }
    }
    const auto path = dir_.file("batch.png");
    save_image(path, floats(values, {1, 3, 64, 48}));
    const auto seen = pillow_describe(path);
    EXPECT_EQ(seen["size"], (std::vector<int>{48, 64}));
    EXPECT_EQ(seen["mode"], "RGB");
    std::vector<int> expected;
    for (std::size_t y = 0; y < 64; ++y) {
        for (std::size_t x = 0; x < 48; ++x) {
            for (std::size_t c = 0; c < 3; ++c) {
                expected.push_back(static_cast<int>((c * 70 + y + x) % 256));
            }
        }
    }
    EXPECT_EQ(seen["pixels"].get<std::vector<int>>(), expected);
}

TEST_F(ImageSavingTest, ScaledAndUnscaledSavesReadTheShapeDifferently) {
    const Tensor image = floats(std::vector<float>(4 * 100 * 3, 1.0f), {4, 100, 3});
    const auto scaled = dir_.file("scaled.png");
    save_image(scaled, image);
    const auto scaled_seen = pillow_describe(scaled);
    EXPECT_EQ(scaled_seen["size"], (std::vector<int>{3, 100}));
    EXPECT_EQ(scaled_seen["mode"], "RGBA");

    const auto unscaled = dir_.file("unscaled.png");
    save_image_u8(unscaled, image, 95);
    const auto unscaled_seen = pillow_describe(unscaled);
    EXPECT_EQ(unscaled_seen["size"], (std::vector<int>{100, 4}));
    EXPECT_EQ(unscaled_seen["mode"], "RGB");
    // No rescaling: 1.0 is the byte 1.
    EXPECT_EQ(unscaled_seen["pixels"].get<std::vector<int>>(), std::vector<int>(4 * 100 * 3, 1));
}

TEST_F(ImageSavingTest, UnscaledSaveTruncatesFloats) {
    const auto path = dir_.file("truncated.png");
    save_image_u8(path, floats({0.5f, 0.99f, 1.0f, 200.7f, 255.0f, 0.0f}, {6, 1, 1}), 95);
    EXPECT_EQ(pixels_seen(path), (std::vector<int>{0, 0, 1, 200, 255, 0}));
}

TEST_F(ImageSavingTest, AlphaIsDroppedForJpegAndKeptForPng) {
    std::vector<float> rgba;
    for (int i = 0; i < 8 * 8; ++i) {
        rgba.insert(rgba.end(), {0.2f, 0.4f, 0.6f, 0.5f});
    }
    const Tensor image = floats(rgba, {8, 8, 4});
    save_image(dir_.file("rgba.jpg"), image);
    const auto jpeg = pillow_describe(dir_.file("rgba.jpg"));
    EXPECT_EQ(jpeg["mode"], "RGB");
    const auto jpeg_pixels = jpeg["pixels"].get<std::vector<int>>();
    ASSERT_EQ(jpeg_pixels.size(), 8u * 8u * 3u);
    EXPECT_NEAR(jpeg_pixels[0], 51, 3);
    EXPECT_NEAR(jpeg_pixels[1], 102, 3);
    EXPECT_NEAR(jpeg_pixels[2], 153, 3);

    save_image(dir_.file("rgba.png"), image);
    const auto png = pillow_describe(dir_.file("rgba.png"));
    EXPECT_EQ(png["mode"], "RGBA");
    EXPECT_EQ(png["pixels"].get<std::vector<int>>()[3], 128);

    const Tensor grey_alpha = floats(std::vector<float>(2 * 6 * 6, 0.5f), {2, 6, 6});
    EXPECT_EQ(thrown_text([&] { save_image(dir_.file("la.jpg"), grey_alpha); }),
              "save_image: unsupported JPEG channel count");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("la.jpg")));
    save_image(dir_.file("la.png"), grey_alpha);
    EXPECT_EQ(pillow_describe(dir_.file("la.png"))["mode"], "LA");
}

TEST_F(ImageSavingTest, ExtensionChoosesTheEncoderInAnyCase) {
    const Tensor image = floats(std::vector<float>(3 * 5 * 5, 0.25f), {3, 5, 5});
    for (const auto& [name, format] : std::vector<std::pair<std::string, std::string>>{
             {"a.PNG", "PNG"}, {"b.JpG", "JPEG"}, {"c.JPEG", "JPEG"}, {"d.TIFF", "TIFF"}, {"e.Tif", "TIFF"}}) {
        SCOPED_TRACE(name);
        save_image(dir_.file(name), image);
        EXPECT_EQ(pillow_describe(dir_.file(name))["format"], format);
    }
    EXPECT_EQ(thrown_text([&] { save_image(dir_.file("f.bmp"), image); }), "Unsupported image extension: .bmp");
    EXPECT_EQ(thrown_text([&] { save_image(dir_.file("g.BMP"), image); }), "Unsupported image extension: .bmp");
    EXPECT_EQ(thrown_text([&] { save_image(dir_.file("noext"), image); }), "Unsupported image extension: ");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("f.bmp")));
}

TEST_F(ImageSavingTest, ImagesSideBySideOrStackedWithWhiteSeparators) {
    const Tensor black = floats(std::vector<float>(64 * 48 * 3, 0.0f), {64, 48, 3});
    const Tensor grey = floats(std::vector<float>(64 * 48 * 3, 0.5f), {64, 48, 3});

    const auto side = dir_.file("side.png");
    save_image(side, {black, grey}, true, 2);
    const auto side_seen = pillow_describe(side);
    ASSERT_EQ(side_seen["size"], (std::vector<int>{98, 64}));
    const auto side_pixels = side_seen["pixels"].get<std::vector<int>>();
    for (int y : {0, 31, 63}) {
        for (int x : {0, 47, 48, 49, 50, 97}) {
            const int expected = x < 48 ? 0 : (x < 50 ? 255 : 128);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(side_pixels[(y * 98 + x) * 3 + c], expected) << "x " << x << " y " << y;
            }
        }
    }

    const auto stacked = dir_.file("stacked.png");
    save_image(stacked, {black, grey}, false, 2);
    const auto stacked_seen = pillow_describe(stacked);
    ASSERT_EQ(stacked_seen["size"], (std::vector<int>{48, 130}));
    const auto stacked_pixels = stacked_seen["pixels"].get<std::vector<int>>();
    for (int y : {63, 64, 65, 66, 129}) {
        const int expected = y < 64 ? 0 : (y < 66 ? 255 : 128);
        EXPECT_EQ(stacked_pixels[(y * 48 + 10) * 3], expected) << "y " << y;
    }

    save_image(dir_.file("tight.png"), {black, grey, black}, true, 0);
    EXPECT_EQ(size_seen(dir_.file("tight.png")), (std::vector<int>{144, 64}));
    save_image(dir_.file("one.png"), {grey}, true, 4);
    EXPECT_EQ(size_seen(dir_.file("one.png")), (std::vector<int>{48, 64}));
}

TEST_F(ImageSavingTest, JoiningNeedsImagesThatFit) {
    EXPECT_EQ(thrown_text([&] { save_image(dir_.file("none.png"), std::vector<Tensor>{}, true, 2); }),
              "No images provided");
    const Tensor tall = floats(std::vector<float>(64 * 48 * 3, 0.0f), {64, 48, 3});
    const Tensor short_one = floats(std::vector<float>(32 * 48 * 3, 0.0f), {32, 48, 3});
    EXPECT_THROW(save_image(dir_.file("mismatch.png"), {tall, short_one}, true, 2), std::exception);
    EXPECT_NO_THROW(save_image(dir_.file("stack.png"), {tall, short_one}, false, 2));
    EXPECT_EQ(size_seen(dir_.file("stack.png")), (std::vector<int>{48, 98}));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("mismatch.png")));
}

TEST_F(ImageSavingTest, WriterRefusesEveryOtherForm) {
    const auto path = dir_.file("refused.png");
    const Tensor u8 = tensor_of<std::uint8_t>(std::vector<std::uint8_t>(12, 1), {2, 2, 3}, Device::CPU,
                                              DataType::UInt8);
    const std::vector<std::pair<Tensor, std::string>> cases{
        {Tensor(), "save_image: expected a 3D HxWxC tensor"},
        {u8.reshape({4, 3}), "save_image: expected a 3D HxWxC tensor"},
        {u8.to(Device::CUDA), "save_image: expected CPU tensor"},
        {u8.to(DataType::Float32), "save_image: expected uint8 tensor"},
        {tensor_of<std::uint8_t>(std::vector<std::uint8_t>(20, 1), {2, 2, 5}, Device::CPU, DataType::UInt8),
         "save_image: channels must be in [1..4]"},
    };
    for (const auto& [tensor, message] : cases) {
        EXPECT_EQ(thrown_text([&] { write_prepared_image(path, tensor, 95, std::nullopt); }), message);
    }
    // The preparation does not reshape ranks it does not know.
    EXPECT_EQ(thrown_text([&] { save_image(path, floats({0.f, 1.f}, {1, 2})); }),
              "save_image: expected a 3D HxWxC tensor");
    EXPECT_EQ(thrown_text([&] { save_image(path, floats(std::vector<float>(32, 0.f), {1, 1, 2, 4, 4})); }),
              "save_image: expected a 3D HxWxC tensor");
    EXPECT_EQ(thrown_text([&] { save_image(path, Tensor()); }), "save_image: expected a 3D HxWxC tensor");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ImageSavingTest, EncoderFailureNamesPathAndCause) {
    const auto path = dir_.path() / "absent" / "image.png";
    const Tensor image = floats(std::vector<float>(3 * 4 * 4, 0.1f), {3, 4, 4});
    EXPECT_EQ(thrown_text([&] { save_image(path, image); }),
              "Failed to save " + path.string() + ": Could not open PNG output " + path.string());
}

TEST_F(ImageSavingTest, CommentAndLogLine) {
    const testing::LogCapture log;
    const auto path = dir_.file("commented.png");
    save_image(path, floats(std::vector<float>(3 * 4 * 5, 0.1f), {3, 4, 5}), std::string("provenance"));
    EXPECT_EQ(pillow_describe(path)["png_text"]["Comment"], testing::hex_of("provenance"));
    EXPECT_EQ(log.matching("Saving image: " + path.string() + " shape: [4, 5, 3]").size(), 1u);
}

TEST_F(ImageSavingTest, JpegQualityOfTheUnscaledSaveIsTheCallers) {
    const Tensor image = tensor_of<std::uint8_t>(std::vector<std::uint8_t>(16 * 16 * 3, 100), {16, 16, 3}, Device::CPU,
                                                 DataType::UInt8);
    save_image_u8(dir_.file("q100.jpg"), image, 100);
    const auto tables = pillow_describe(dir_.file("q100.jpg"))["jpeg_quantization"];
    ASSERT_FALSE(tables.empty());
    for (const auto& [index, table] : tables.items()) {
        EXPECT_EQ(table.get<std::vector<int>>(), std::vector<int>(64, 1)) << index;
    }
}

TEST_F(ImageSavingTest, BufferSavesReportByFlag) {
    std::vector<unsigned char> rgba(6 * 4 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = static_cast<unsigned char>(i * 5);
    }
    EXPECT_FALSE(save_img_data(dir_.file("null.png"), {nullptr, 6, 4, 4}));
    EXPECT_FALSE(save_img_data(dir_.file("zero.png"), {rgba.data(), 0, 4, 4}));
    EXPECT_FALSE(save_img_data(dir_.file("zero.png"), {rgba.data(), 6, 4, 0}));
    EXPECT_FALSE(save_img_data(dir_.file("image.bmp"), {rgba.data(), 6, 4, 4}));
    EXPECT_FALSE(save_img_data(dir_.file("grey_alpha.jpg"), {rgba.data(), 6, 4, 2}));
    EXPECT_FALSE(save_img_data(dir_.path() / "absent" / "x.png", {rgba.data(), 6, 4, 4}));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

    ASSERT_TRUE(save_img_data(dir_.file("image.png"), {rgba.data(), 6, 4, 4}));
    EXPECT_EQ(pixels_seen(dir_.file("image.png")), std::vector<int>(rgba.begin(), rgba.end()));
    ASSERT_TRUE(save_img_data(dir_.file("image.TIF"), {rgba.data(), 6, 4, 4}));
    EXPECT_EQ(pixels_seen(dir_.file("image.TIF")), std::vector<int>(rgba.begin(), rgba.end()));
    ASSERT_TRUE(save_img_data(dir_.file("image.jpeg"), {rgba.data(), 6, 4, 4}));
    EXPECT_EQ(pillow_describe(dir_.file("image.jpeg"))["mode"], "RGB");

    const std::vector<std::uint16_t> deep{1, 0x0102, 65535, 300};
    ASSERT_TRUE(save_png(dir_.file("deep.png"), deep.data(), 2, 2, 1, 16, 1));
    EXPECT_EQ(pixels_seen(dir_.file("deep.png")), (std::vector<int>{1, 0x0102, 65535, 300}));
    EXPECT_FALSE(save_png(dir_.file("bad.png"), deep.data(), 2, 2, 1, 12, 1));
}

} // namespace
} // namespace vnh::core
