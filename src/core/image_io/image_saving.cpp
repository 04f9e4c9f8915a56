#include "core/image_io/image_saving.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/image_io/codec_helpers.hpp"
#include "core/image_io/image_writers.hpp"
#include "core/logger/logger.hpp"
#include "core/path_text.hpp"

namespace vnh::core {

namespace {

enum class ImageFormat { Jpeg, Png, Tiff, Unknown };

ImageFormat format_of(const std::string& extension) {
    if (extension == ".jpg" || extension == ".jpeg") {
        return ImageFormat::Jpeg;
    }
    if (extension == ".png") {
        return ImageFormat::Png;
    }
    if (extension == ".tif" || extension == ".tiff") {
        return ImageFormat::Tiff;
    }
    return ImageFormat::Unknown;
}

// RGB of every RGBA pixel; JPEG has no alpha.
std::vector<std::uint8_t> drop_alpha(const std::uint8_t* rgba, std::size_t pixels) {
    std::vector<std::uint8_t> rgb(pixels * 3);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels, 1 << 15), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            rgb[i * 3 + 0] = rgba[i * 4 + 0];
            rgb[i * 3 + 1] = rgba[i * 4 + 1];
            rgb[i * 3 + 2] = rgba[i * 4 + 2];
        }
    });
    return rgb;
}

// Encodes 8-bit interleaved pixels by format. False with the encoder's text on failure;
// `quality` applies to JPEG only. The caller has checked the channel count for JPEG.
bool encode_pixels(ImageFormat format, const std::filesystem::path& path, const std::uint8_t* pixels, int width,
                   int height, int channels, int quality, const std::optional<std::string>& comment,
                   std::string& error) {
    switch (format) {
    case ImageFormat::Jpeg:
        if (channels == 4 && pixels != nullptr && width > 0 && height > 0) {
            const auto rgb = drop_alpha(pixels, static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
            return write_jpeg_file(path, rgb.data(), width, height, 3, quality, comment, error);
        }
        return write_jpeg_file(path, pixels, width, height, channels, quality, comment, error);
    case ImageFormat::Png:
        return write_png_file(path, pixels, width, height, channels, 8, DEFAULT_PNG_COMPRESSION, comment, error);
    case ImageFormat::Tiff:
        return write_tiff_file(path, pixels, width, height, channels, error);
    case ImageFormat::Unknown:
        break;
    }
    return false;
}

// Batch of one squeezed, channels-first permuted to [H, W, C]; then on the CPU as
// contiguous Float32.
Tensor prepare_image_float_hwc(Tensor image) {
    if (!image.is_valid()) {
        return image;
    }
    if (image.ndim() == 4) {
        image = image.squeeze(0);
    }
    if (image.ndim() == 3 && image.shape()[0] <= 4) {
        image = image.permute({1, 2, 0});
    }
    if (image.device() != Device::CPU) {
        image = image.to(Device::CPU);
    }
    if (image.dtype() != DataType::Float32) {
        image = image.to(DataType::Float32);
    }
    return image.contiguous();
}

// Bytes as they are, in [H, W, C] on the CPU; channels-first only when the last side is
// clearly not a channel count.
Tensor prepare_image_u8_unscaled(Tensor image) {
    if (!image.is_valid()) {
        return image;
    }
    if (image.ndim() == 4) {
        image = image.squeeze(0);
    }
    if (image.ndim() == 3 && image.shape()[0] <= 4 && image.shape()[2] > 4) {
        image = image.permute({1, 2, 0});
    }
    if (image.device() != Device::CPU) {
        image = image.to(Device::CPU);
    }
    if (image.dtype() != DataType::UInt8) {
        image = image.to(DataType::UInt8);
    }
    return image.contiguous();
}

} // namespace

Tensor prepare_image_u8(Tensor image) {
    const Tensor values = prepare_image_float_hwc(std::move(image));
    if (!values.is_valid()) {
        return values;
    }
    Tensor bytes = Tensor::empty(values.shape(), Device::CPU, DataType::UInt8, false);
    const std::size_t count = values.numel();
    if (count == 0) {
        return bytes;
    }
    const float* in = values.ptr<float>();
    unsigned char* out = bytes.ptr<unsigned char>();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1 << 16), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
            const float v = in[i];
            // NaN fails both tests and stores 0, like a NaN converted to a byte.
            const float clamped = v > 1.0f ? 1.0f : (v >= 0.0f ? v : 0.0f);
            out[i] = static_cast<unsigned char>(clamped * 255.0f + 0.5f);
        }
    });
    return bytes;
}

Tensor combine_images(const std::vector<Tensor>& images, bool horizontal, int separator_width) {
    if (images.empty()) {
        throw std::runtime_error("No images provided");
    }
    if (images.size() == 1) {
        return prepare_image_u8(images.front());
    }
    std::vector<Tensor> prepared;
    prepared.reserve(images.size());
    for (const Tensor& image : images) {
        prepared.push_back(prepare_image_u8(image));
    }
    const Tensor& first = prepared.front();
    // Only a prepared image has the three sides a separator is built from; anything else
    // goes to the concatenation, which refuses it.
    const bool with_separator = separator_width > 0 && first.is_valid() && first.ndim() == 3;
    Tensor separator;
    if (with_separator) {
        const auto width = static_cast<std::uint64_t>(separator_width);
        const TensorShape shape = horizontal ? TensorShape{first.shape()[0], width, first.shape()[2]}
                                             : TensorShape{width, first.shape()[1], first.shape()[2]};
        separator = Tensor::full(shape, 255.0f, first.device(), first.dtype());
    }
    const int axis = horizontal ? 1 : 0;
    std::vector<Tensor> parts;
    parts.reserve(prepared.size() * 2 - 1);
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (i > 0 && with_separator) {
            parts.push_back(separator);
        }
        parts.push_back(prepared[i]);
    }
    return Tensor::cat(parts, axis).contiguous();
}

void write_prepared_image(const std::filesystem::path& path, const Tensor& image, int quality,
                          const std::optional<std::string>& comment) {
    if (!image.is_valid() || image.ndim() != 3) {
        throw std::runtime_error("save_image: expected a 3D HxWxC tensor");
    }
    if (image.device() != Device::CPU) {
        throw std::runtime_error("save_image: expected CPU tensor");
    }
    if (image.dtype() != DataType::UInt8) {
        throw std::runtime_error("save_image: expected uint8 tensor");
    }
    const Tensor pixels = image.contiguous();
    const std::uint64_t height = pixels.shape()[0];
    const std::uint64_t width = pixels.shape()[1];
    const std::uint64_t channels = pixels.shape()[2];
    if (channels < 1 || channels > 4) {
        throw std::runtime_error("save_image: channels must be in [1..4]");
    }
    VNH_LOG_INFO("Saving image: {} shape: [{}, {}, {}]", path_to_utf8(path), height, width, channels);

    const std::string extension = lowercase_extension(path);
    const ImageFormat format = format_of(extension);
    if (format == ImageFormat::Unknown) {
        throw std::runtime_error("Unsupported image extension: " + extension);
    }
    if (format == ImageFormat::Jpeg && channels == 2) {
        throw std::runtime_error("save_image: unsupported JPEG channel count");
    }
    constexpr std::uint64_t int_max = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    std::string error;
    // Sides beyond int reach the encoders as -1, which they refuse as a bad layout.
    const int w = width <= int_max ? static_cast<int>(width) : -1;
    const int h = height <= int_max ? static_cast<int>(height) : -1;
    const std::uint8_t* data = pixels.numel() > 0 ? pixels.ptr<unsigned char>() : nullptr;
    if (!encode_pixels(format, path, data, w, h, static_cast<int>(channels), quality, comment, error)) {
        std::string message = "Failed to save " + path_to_utf8(path);
        if (!error.empty()) {
            message += ": " + error;
        }
        throw std::runtime_error(message);
    }
}

void save_image(const std::filesystem::path& path, Tensor image, const std::optional<std::string>& comment) {
    write_prepared_image(path, prepare_image_u8(std::move(image)), DEFAULT_JPEG_QUALITY, comment);
}

void save_image(const std::filesystem::path& path, const std::vector<Tensor>& images, bool horizontal,
                int separator_width, const std::optional<std::string>& comment) {
    write_prepared_image(path, combine_images(images, horizontal, separator_width), DEFAULT_JPEG_QUALITY, comment);
}

void save_image_u8(const std::filesystem::path& path, Tensor image, int quality,
                   const std::optional<std::string>& comment) {
    write_prepared_image(path, prepare_image_u8_unscaled(std::move(image)), quality, comment);
}

bool save_img_data(const std::filesystem::path& path, const std::tuple<unsigned char*, int, int, int>& image) {
    const auto& [data, width, height, channels] = image;
    if (data == nullptr || width <= 0 || height <= 0 || channels <= 0) {
        return false;
    }
    const ImageFormat format = format_of(lowercase_extension(path));
    if (format == ImageFormat::Unknown || (format == ImageFormat::Jpeg && channels == 2)) {
        return false;
    }
    std::string error;
    return encode_pixels(format, path, data, width, height, channels, DEFAULT_JPEG_QUALITY, std::nullopt, error);
}

bool save_png(const std::filesystem::path& path, const void* data, int width, int height, int channels,
              int bit_depth, int compression_level) {
    std::string error;
    return write_png_file(path, data, width, height, channels, bit_depth, compression_level, std::nullopt, error);
}

} // namespace vnh::core
