#pragma once

// The codec layer: image files and in-memory image files to pixel arrays, and header
// probes that read no pixels. It knows formats only; resizing and channel or sample
// conversion belong to the loaders above it, and no gamma, sRGB or ICC data is applied.
//
// Every operation returns true on success. On failure it replaces `error` with one fixed
// message and leaves its outputs undefined; on success `error` is left as it was. A bad
// or hostile file never throws: only growing a byte vector may raise std::bad_alloc.
//
// Pixels of every result are rows from the top, channels interleaved (grey; grey+alpha;
// RGB; RGBA; CMYK JPEGs keep their four components), no row padding; 16-bit samples are
// little-endian.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/export.hpp"

namespace vnh::core {

// Sample type; the numeric values are stored in records and must not change.
enum class PixelType : std::int32_t {
    UInt8 = 0,
    UInt16 = 1,
    Float32 = 2,
};

[[nodiscard]] constexpr std::size_t bytes_per_sample(PixelType type) noexcept {
    switch (type) {
    case PixelType::UInt16:
        return 2;
    case PixelType::Float32:
        return 4;
    case PixelType::UInt8:
        break;
    }
    return 1;
}

// Shape of an image: the result of a probe or of a decode into a target.
struct ImageLayout {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;  // 1..4 for decoded images; a TIFF tag probe reports SamplesPerPixel as stored
    PixelType pixel_type = PixelType::UInt8;
};

// An image in its file's own layout. `pixels` holds exactly
// width * height * channels * bytes_per_sample(pixel_type) bytes.
struct DecodedImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;
    PixelType pixel_type = PixelType::UInt8;
    std::vector<std::uint8_t> pixels;
};

// The layout a caller wants and where the decoder writes it. Start with a null `buffer`;
// after the call, successful or not, release whatever `buffer` holds with free(): the
// stb_image paths store stb_image's own malloc'd block there instead of acquiring, so the
// default allocator (malloc) or a malloc-compatible `allocate` is required.
struct DecodeTarget {
    using AllocateFn = void* (*)(std::size_t bytes, void* context);

    std::int32_t channels = 3;
    PixelType pixel_type = PixelType::UInt8;
    std::uint8_t* buffer = nullptr;
    AllocateFn allocate = nullptr;      // null means malloc
    void* allocate_context = nullptr;
    std::int32_t max_side = 0;          // > 0 allows reduced-size JPEG decoding

    // `buffer` when already set (its capacity is the caller's promise), else a new block
    // from `allocate`; null with "Could not allocate image buffer" when that fails.
    [[nodiscard]] VNH_CORE_API std::uint8_t* acquire(std::size_t bytes, std::string& error);
};

// Native decoding. The decoder is chosen by extension for ".tif", ".tiff" and ".exr",
// otherwise by the file's signature (".hdr" and ".tga" also by extension).
[[nodiscard]] VNH_CORE_API bool decode_image_file(const std::filesystem::path& path, DecodedImage& out,
                                                  std::string& error);
// Same rules over bytes already read from `path`; TIFF and EXR are still read through the path.
[[nodiscard]] VNH_CORE_API bool decode_image_file_bytes(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> bytes, DecodedImage& out,
                                                        std::string& error);
// JPEG and PNG by signature; anything else goes to stb_image's 8-bit loader.
[[nodiscard]] VNH_CORE_API bool decode_image_memory(const std::uint8_t* data, std::size_t size, DecodedImage& out,
                                                    std::string& error);

// Decoding straight into the caller's buffer, chosen by extension alone. Fails (for
// example "PNG layout requires conversion") when the file's layout does not give the
// target's without a general conversion; callers then fall back to native decoding.
[[nodiscard]] VNH_CORE_API bool decode_image_file_into(const std::filesystem::path& path, DecodeTarget& target,
                                                       ImageLayout& out, std::string& error);
// JPEG and PNG decoded from `bytes`; other extensions through the path.
[[nodiscard]] VNH_CORE_API bool decode_image_file_bytes_into(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> bytes,
                                                             DecodeTarget& target, ImageLayout& out,
                                                             std::string& error);
// JPEG and PNG buffers only.
[[nodiscard]] VNH_CORE_API bool decode_image_memory_into(const std::uint8_t* data, std::size_t size,
                                                         DecodeTarget& target, ImageLayout& out, std::string& error);

// Width, height, channels and sample type from the header alone.
[[nodiscard]] VNH_CORE_API bool probe_image_file(const std::filesystem::path& path, ImageLayout& out,
                                                 std::string& error);

} // namespace vnh::core
