#include "core/image_io/image_loader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image_io/codec_helpers.hpp"
#include "core/image_io/env_map.hpp"
#include "core/image_io/exif_thumbnail.hpp"
#include "core/image_io/image_codecs.hpp"
#include "core/image_io/pixel_convert.hpp"
#include "core/logger/logger.hpp"
#include "core/logger/scoped_timer.hpp"
#include "core/path_text.hpp"

namespace vnh::core {

namespace {

void* allocate_with_malloc(std::size_t bytes, void*) { return malloc_pixels(bytes); }

DecodeTarget make_target(int channels, PixelType type, int max_side) {
    DecodeTarget target;
    target.channels = channels;
    target.pixel_type = type;
    target.buffer = nullptr;
    target.allocate = &allocate_with_malloc;
    target.allocate_context = nullptr;
    target.max_side = max_side;
    return target;
}

std::string with_suffix(std::string message, const std::string& error) {
    if (!error.empty()) {
        message += " : ";
        message += error;
    }
    return message;
}

[[noreturn]] void throw_load_failed(const std::filesystem::path& path, const std::string& error) {
    throw std::runtime_error(with_suffix("Load failed: " + path_to_utf8(path), error));
}

bool is_jpeg_path(const std::filesystem::path& path) {
    const std::string extension = lowercase_extension(path);
    return extension == ".jpg" || extension == ".jpeg";
}

template <typename T>
constexpr PixelType pixel_type_for() noexcept {
    return sizeof(T) == 1 ? PixelType::UInt8 : PixelType::UInt16;
}

struct Decoded {
    MallocBlock block;
    ImageSize size;
};

// The embedded EXIF thumbnail when it is at least `max_width` on its longer side.
bool decode_embedded_thumbnail(const std::filesystem::path& path, const DecodeTarget& target, int max_width,
                               Decoded& decoded, std::string& error) {
    const std::vector<std::uint8_t> thumbnail = read_exif_thumbnail(path);
    if (thumbnail.empty()) {
        return false;
    }
    DecodeTarget full_size = target;
    full_size.buffer = nullptr;
    full_size.max_side = 0;
    ImageLayout layout;
    const bool ok = decode_image_memory_into(thumbnail.data(), thumbnail.size(), full_size, layout, error);
    MallocBlock block = take_buffer(full_size);
    if (ok && std::max(layout.width, layout.height) >= max_width) {
        decoded = Decoded{std::move(block), ImageSize{layout.width, layout.height}};
        return true;
    }
    error.clear();
    return false;
}

template <typename T>
std::tuple<T*, int, int, int> load_image_t(const std::filesystem::path& path, int resize_factor, int max_width,
                                           bool thumbnail_mode, bool* used_embedded_thumbnail,
                                           const std::span<const std::uint8_t>* file_bytes) {
    VNH_PERF_TIMER("load_image total");
    if (used_embedded_thumbnail != nullptr) {
        *used_embedded_thumbnail = false;
    }
    DecodeTarget target = make_target(3, pixel_type_for<T>(), thumbnail_mode ? max_width : 0);
    std::string error;
    Decoded decoded;
    bool embedded = false;
    if (thumbnail_mode && max_width > 0 && is_jpeg_path(path)) {
        embedded = decode_embedded_thumbnail(path, target, max_width, decoded, error);
    }
    if (!embedded) {
        ImageLayout layout;
        const bool ok = file_bytes != nullptr ? decode_image_file_bytes_into(path, *file_bytes, target, layout, error)
                                              : decode_image_file_into(path, target, layout, error);
        MallocBlock block = take_buffer(target);
        if (ok) {
            decoded = Decoded{std::move(block), ImageSize{layout.width, layout.height}};
        } else {
            block.reset();
            DecodedImage image;
            const bool native = file_bytes != nullptr ? decode_image_file_bytes(path, *file_bytes, image, error)
                                                      : decode_image_file(path, image, error);
            if (!native) {
                throw_load_failed(path, error);
            }
            if (image.width < 1 || image.height < 1 || image.channels < 1) {
                throw std::runtime_error("Invalid image dimensions: " + path_to_utf8(path));
            }
            decoded = Decoded{convert_to_rgb<T>(image), ImageSize{image.width, image.height}};
        }
    }
    if (used_embedded_thumbnail != nullptr) {
        *used_embedded_thumbnail = embedded;
    }

    bool unsupported_factor = false;
    const ImageSize size = output_size(decoded.size, resize_factor, max_width, &unsupported_factor);
    if (unsupported_factor) {
        VNH_LOG_ERROR("load_image: unsupported resize factor {}", resize_factor);
    }
    if (size.width != decoded.size.width || size.height != decoded.size.height) {
        decoded.block = resize_bilinear<T>(reinterpret_cast<const T*>(decoded.block.get()), decoded.size, size, 3);
    }
    return {reinterpret_cast<T*>(decoded.block.release()), size.width, size.height, 3};
}

// A decode into a Float32 target of `channels`; the block on success.
bool decode_float_into(const std::filesystem::path& path, int channels, MallocBlock& block, ImageLayout& layout,
                       std::string& error) {
    DecodeTarget target = make_target(channels, PixelType::Float32, 0);
    const bool ok = decode_image_file_into(path, target, layout, error);
    block = take_buffer(target);
    if (!ok) {
        block.reset();
    }
    return ok;
}

// Channels [first, first + count) of every pixel of a float image, in a new block.
MallocBlock select_channels(const float* pixels, std::size_t pixel_count, int channels, int count) {
    MallocBlock block = malloc_block(pixel_count * static_cast<std::size_t>(count) * sizeof(float));
    auto* out = reinterpret_cast<float*>(block.get());
    for (std::size_t p = 0; p < pixel_count; ++p) {
        std::memcpy(out + p * static_cast<std::size_t>(count), pixels + p * static_cast<std::size_t>(channels),
                    static_cast<std::size_t>(count) * sizeof(float));
    }
    return block;
}

std::tuple<float*, int, int> load_high_bitdepth(const std::filesystem::path& path, int wanted) {
    ImageLayout probe;
    std::string error;
    if (!probe_image_file(path, probe, error) || probe.pixel_type == PixelType::UInt8) {
        return {nullptr, 0, 0};
    }
    if (wanted == 3 && probe.channels < 3) {
        return {nullptr, 0, 0};
    }
    if (probe.channels == wanted) {
        MallocBlock block;
        ImageLayout layout;
        if (decode_float_into(path, wanted, block, layout, error)) {
            return {reinterpret_cast<float*>(block.release()), layout.width, layout.height};
        }
    }
    auto [pixels, width, height, channels] = load_image_float(path);
    const MallocBlock full(reinterpret_cast<std::uint8_t*>(pixels));
    if (!full || channels < wanted) {
        return {nullptr, 0, 0};
    }
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    MallocBlock block = select_channels(pixels, count, channels, wanted);
    return {reinterpret_cast<float*>(block.release()), width, height};
}

} // namespace

std::tuple<unsigned char*, int, int, int> load_image(std::filesystem::path path, int resize_factor, int max_width) {
    return load_image_t<unsigned char>(path, resize_factor, max_width, false, nullptr, nullptr);
}

std::tuple<unsigned short*, int, int, int> load_image_u16(std::filesystem::path path, int resize_factor,
                                                          int max_width) {
    return load_image_t<unsigned short>(path, resize_factor, max_width, false, nullptr, nullptr);
}

std::tuple<unsigned char*, int, int, int> load_image_thumbnail(std::filesystem::path path, int max_width,
                                                               bool* used_embedded_thumbnail) {
    if (max_width <= 0) {
        throw std::invalid_argument("load_image_thumbnail: max_width must be positive");
    }
    return load_image_t<unsigned char>(path, -1, max_width, true, used_embedded_thumbnail, nullptr);
}

namespace detail {
std::tuple<unsigned char*, int, int, int> load_image_from_file_bytes(const std::filesystem::path& path,
                                                                     std::span<const std::uint8_t> file_bytes,
                                                                     int resize_factor, int max_width) {
    return load_image_t<unsigned char>(path, resize_factor, max_width, false, nullptr, &file_bytes);
}
} // namespace detail

std::tuple<unsigned char*, int, int, int> load_image_with_alpha(std::filesystem::path path, int resize_factor,
                                                                int max_width) {
    DecodedImage image;
    std::string error;
    if (!decode_image_file(path, image, error)) {
        throw_load_failed(path, error);
    }
    if (image.channels != 4) {
        VNH_LOG_ERROR("load_image_with_alpha: expected 4 channels, got {}", image.channels);
        return {nullptr, 0, 0, 0};
    }
    MallocBlock block = convert_to_u8(image);
    const ImageSize decoded{image.width, image.height};
    const ImageSize size = output_size(decoded, resize_factor, max_width, nullptr);
    if (size.width != decoded.width || size.height != decoded.height) {
        block = resize_bilinear<std::uint8_t>(block.get(), decoded, size, 4);
    }
    return {block.release(), size.width, size.height, 4};
}

std::tuple<unsigned char*, int, int, int> load_image_from_memory(const unsigned char* data, std::size_t size) {
    DecodeTarget target = make_target(3, PixelType::UInt8, 0);
    ImageLayout layout;
    std::string error;
    const bool ok = decode_image_memory_into(data, size, target, layout, error);
    MallocBlock block = take_buffer(target);
    if (ok) {
        return {block.release(), layout.width, layout.height, layout.channels};
    }
    block.reset();
    DecodedImage image;
    if (!decode_image_memory(data, size, image, error)) {
        throw std::runtime_error("Load from memory failed: " + error);
    }
    MallocBlock rgb = convert_to_rgb<std::uint8_t>(image);
    return {rgb.release(), image.width, image.height, 3};
}

std::tuple<float*, int, int, int> load_image_float(const std::filesystem::path& path) {
    const std::filesystem::path extension = path.extension();
    if (extension == ".vnhenv") {
        return read_env_map(path);
    }
    std::string error;
    MallocBlock block;
    ImageLayout layout;
    if (extension != ".hdr" && decode_float_into(path, 3, block, layout, error)) {
        return {reinterpret_cast<float*>(block.release()), layout.width, layout.height, layout.channels};
    }
    ImageLayout probe;
    if (probe_image_file(path, probe, error) && probe.channels >= 1 &&
        decode_float_into(path, probe.channels, block, layout, error)) {
        return {reinterpret_cast<float*>(block.release()), layout.width, layout.height, layout.channels};
    }
    DecodedImage image;
    if (decode_image_file(path, image, error)) {
        block = convert_to_float(image);
        return {reinterpret_cast<float*>(block.release()), image.width, image.height, image.channels};
    }
    VNH_LOG_ERROR("load_image_float: failed to read {}{}", path_to_utf8(path), error.empty() ? "" : ": " + error);
    return {nullptr, 0, 0, 0};
}

std::tuple<float*, int, int> load_image_gray_high_bitdepth(std::filesystem::path path) {
    return load_high_bitdepth(path, 1);
}

std::tuple<float*, int, int> load_image_rgb_high_bitdepth(std::filesystem::path path) {
    return load_high_bitdepth(path, 3);
}

std::tuple<int, int, int> get_image_info(std::filesystem::path path) {
    ImageLayout layout;
    std::string error;
    if (probe_image_file(path, layout, error)) {
        return {layout.width, layout.height, layout.channels};
    }
    DecodedImage image;
    if (decode_image_file(path, image, error)) {
        return {image.width, image.height, image.channels};
    }
    throw std::runtime_error(with_suffix("Image probe failed: " + path_to_utf8(path), error));
}

float image_quantization_step(const std::filesystem::path& path) {
    ImageLayout layout;
    std::string error;
    if (!probe_image_file(path, layout, error)) {
        return 0.0f;
    }
    switch (layout.pixel_type) {
    case PixelType::UInt8:
        return 1.0f / 255.0f;
    case PixelType::UInt16:
        return 1.0f / 65535.0f;
    case PixelType::Float32:
        break;
    }
    return 0.0f;
}

void free_image(void* pixels) { std::free(pixels); }

void free_image_float(float* pixels) { std::free(pixels); }

} // namespace vnh::core
