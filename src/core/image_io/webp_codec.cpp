#include "core/image_io/webp_codec.hpp"

#include <webp/decode.h>

#include <vector>

#include "core/image_io/codec_helpers.hpp"

namespace vnh::core {

bool decode_webp_memory(const std::uint8_t* data, std::size_t size, DecodedImage& out, std::string& error) {
    int width = 0;
    int height = 0;
    if (WebPGetInfo(data, size, &width, &height) == 0) {
        error = "Invalid WebP image";
        return false;
    }
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) {
        error = "Invalid WebP features";
        return false;
    }
    const int channels = features.has_alpha != 0 ? 4 : 3;
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    out.pixels.resize(stride * static_cast<std::size_t>(height));
    const std::uint8_t* decoded =
        channels == 4 ? WebPDecodeRGBAInto(data, size, out.pixels.data(), out.pixels.size(), static_cast<int>(stride))
                      : WebPDecodeRGBInto(data, size, out.pixels.data(), out.pixels.size(), static_cast<int>(stride));
    if (decoded == nullptr) {
        error = "WebP decode failed";
        return false;
    }
    out.width = width;
    out.height = height;
    out.channels = channels;
    out.pixel_type = PixelType::UInt8;
    return true;
}

bool decode_webp_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                           std::string& error) {
    std::vector<std::uint8_t> bytes;
    if (!read_file_bytes(path, bytes, error)) {
        return false;
    }
    int width = 0;
    int height = 0;
    if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0) {
        error = "Invalid WebP image";
        return false;
    }
    if (target.pixel_type != PixelType::UInt8 || target.channels != 3) {
        error = "Unsupported WebP target layout";
        return false;
    }
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    const std::size_t total = stride * static_cast<std::size_t>(height);
    std::uint8_t* pixels = target.acquire(total, error);
    if (pixels == nullptr) {
        return false;
    }
    if (WebPDecodeRGBInto(bytes.data(), bytes.size(), pixels, total, static_cast<int>(stride)) == nullptr) {
        error = "WebP decode failed";
        return false;
    }
    out = ImageLayout{width, height, 3, PixelType::UInt8};
    return true;
}

bool probe_webp_memory(std::span<const std::uint8_t> bytes, ImageLayout& out, std::string& error) {
    int width = 0;
    int height = 0;
    if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0) {
        error = "Invalid WebP header";
        return false;
    }
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
        error = "Invalid WebP features";
        return false;
    }
    out = ImageLayout{width, height, features.has_alpha != 0 ? 4 : 3, PixelType::UInt8};
    return true;
}

bool probe_webp_file(const std::filesystem::path& path, ImageLayout& out, std::string& error) {
    std::vector<std::uint8_t> head;
    if (!read_file_head(path, head, error)) {
        return false;
    }
    if (!has_webp_signature(head)) {
        error = "Invalid WebP header";
        return false;
    }
    return probe_webp_memory(head, out, error);
}

} // namespace vnh::core
