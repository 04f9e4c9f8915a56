#include "core/image_io/stb_codec.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Private copy of stb_image: static functions, so no other library's copy can clash.
// Its allocations use malloc/free, which the decode-target contract relies on.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "core/path_text.hpp"

namespace vnh::core {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

struct StbFree {
    void operator()(void* pixels) const noexcept { stbi_image_free(pixels); }
};

// stb_image takes int lengths.
bool fits_stb(std::size_t size) noexcept { return size <= static_cast<std::size_t>(INT_MAX); }

} // namespace

bool decode_stb_memory(const std::uint8_t* data, std::size_t size, bool as_float, DecodedImage& out,
                       std::string& error) {
    const char* failure = as_float ? "HDR decode failed" : "STB decode failed";
    if (data == nullptr || size == 0 || !fits_stb(size)) {
        error = failure;
        return false;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    const auto length = static_cast<int>(size);
    std::unique_ptr<void, StbFree> pixels(as_float ? static_cast<void*>(stbi_loadf_from_memory(data, length, &width, &height, &channels, 0))
                                                   : static_cast<void*>(stbi_load_from_memory(data, length, &width, &height, &channels, 0)));
    if (!pixels || width < 1 || height < 1 || channels < 1 || channels > 4) {
        error = failure;
        return false;
    }
    const PixelType type = as_float ? PixelType::Float32 : PixelType::UInt8;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                              static_cast<std::size_t>(channels) * bytes_per_sample(type);
    const auto* begin = static_cast<const std::uint8_t*>(pixels.get());
    out.pixels.assign(begin, begin + bytes);
    out.width = width;
    out.height = height;
    out.channels = channels;
    out.pixel_type = type;
    return true;
}

bool decode_stb_file_into(const std::filesystem::path& path, bool as_float, DecodeTarget& target, ImageLayout& out,
                          std::string& error) {
    const FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "Could not open file " + path_to_utf8(path);
        return false;
    }
    const PixelType wanted = as_float ? PixelType::Float32 : PixelType::UInt8;
    if (target.pixel_type != wanted || target.channels < 1 || target.channels > 4) {
        error = as_float ? "Unsupported HDR target layout" : "Unsupported STB target layout";
        return false;
    }
    int width = 0;
    int height = 0;
    int file_channels = 0;
    void* pixels = as_float ? static_cast<void*>(stbi_loadf_from_file(file.get(), &width, &height, &file_channels, target.channels))
                            : static_cast<void*>(stbi_load_from_file(file.get(), &width, &height, &file_channels, target.channels));
    if (pixels == nullptr) {
        error = as_float ? "HDR decode failed" : "STB decode failed";
        return false;
    }
    target.buffer = static_cast<std::uint8_t*>(pixels);
    out = ImageLayout{width, height, target.channels, wanted};
    return true;
}

bool probe_stb_file(const std::filesystem::path& path, bool as_float, ImageLayout& out, std::string& error) {
    const FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "Could not open file " + path_to_utf8(path);
        return false;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info_from_file(file.get(), &width, &height, &channels) == 0) {
        error = as_float ? "Invalid HDR header" : "Invalid STB image header";
        return false;
    }
    out = ImageLayout{width, height, channels, as_float ? PixelType::Float32 : PixelType::UInt8};
    return true;
}

bool stb_info_memory(const std::uint8_t* data, std::size_t size, ImageLayout& out) noexcept {
    if (data == nullptr || size == 0 || !fits_stb(size)) {
        return false;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    if (stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels) == 0) {
        return false;
    }
    out.width = width;
    out.height = height;
    out.channels = channels;
    return true;
}

std::uint16_t* stb_load_png16_rgb(const std::uint8_t* data, std::size_t size, int& width, int& height,
                                  int& file_channels) noexcept {
    if (data == nullptr || size == 0 || !fits_stb(size)) {
        return nullptr;
    }
    return stbi_load_16_from_memory(data, static_cast<int>(size), &width, &height, &file_channels, 3);
}

} // namespace vnh::core
