#pragma once

// Image reading for the rest of the system: files (or bytes) to one malloc'd host pixel
// block plus its size. Pixels are interleaved, rows top to bottom without padding.
// Release 8- and 16-bit results with free_image, float results with free_image_float
// (both are free(), so either works for any block).
//
// Size rule of the 8/16-bit loaders: a resize factor of 2, 4 or 8 divides both sides
// (at least 1; other factors above 1 are logged and ignored); then a positive
// `max_width` bounds the LONGER side, keeping proportions (4000x3000 with 1000 gives
// 1000x750). Shrinking is bilinear with pixel-centre alignment.
//
// Failures: "Load failed: <path>[ : <decoder error>]" (std::runtime_error) when no
// decoder reads the file; the float, high-bit-depth and alpha loaders return null and
// zeros instead, as documented per function.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <tuple>

#include "core/export.hpp"

namespace vnh::core {

// 8-bit RGB.
[[nodiscard]] VNH_CORE_API std::tuple<unsigned char*, int, int, int> load_image(std::filesystem::path path,
                                                                               int resize_factor, int max_width);
// 16-bit RGB.
[[nodiscard]] VNH_CORE_API std::tuple<unsigned short*, int, int, int> load_image_u16(std::filesystem::path path,
                                                                                    int resize_factor,
                                                                                    int max_width);
// 8-bit RGB, at most `max_width` on the longer side. A JPEG's EXIF thumbnail is used
// when it is at least that large (then *used_embedded_thumbnail is set); otherwise the
// file is decoded at a reduced JPEG scale where possible. max_width <= 0 throws
// std::invalid_argument.
[[nodiscard]] VNH_CORE_API std::tuple<unsigned char*, int, int, int> load_image_thumbnail(
    std::filesystem::path path, int max_width, bool* used_embedded_thumbnail);
// 8-bit RGBA; files without exactly 4 channels give null (logged).
[[nodiscard]] VNH_CORE_API std::tuple<unsigned char*, int, int, int> load_image_with_alpha(
    std::filesystem::path path, int resize_factor, int max_width);
// 8-bit RGB from an image file held in memory; no resizing. "Load from memory failed: <error>".
[[nodiscard]] VNH_CORE_API std::tuple<unsigned char*, int, int, int> load_image_from_memory(const unsigned char* data,
                                                                                           std::size_t size);
// Floats: ".vnhenv" environment maps (3 channels), otherwise any readable image with
// 8-bit samples / 255 and 16-bit / 65535; the channel count as produced. Null when
// nothing reads the file (logged; a broken ".vnhenv" is not).
[[nodiscard]] VNH_CORE_API std::tuple<float*, int, int, int> load_image_float(const std::filesystem::path& path);
// One float channel of a 16-bit or float file (depth maps); null for 8-bit files.
[[nodiscard]] VNH_CORE_API std::tuple<float*, int, int> load_image_gray_high_bitdepth(std::filesystem::path path);
// Three float channels of a 16-bit or float file (normal maps); null for 8-bit files or
// fewer than 3 channels.
[[nodiscard]] VNH_CORE_API std::tuple<float*, int, int> load_image_rgb_high_bitdepth(std::filesystem::path path);
// (width, height, channels) from the header, else from a full decode;
// "Image probe failed: <path>[ : <error>]".
[[nodiscard]] VNH_CORE_API std::tuple<int, int, int> get_image_info(std::filesystem::path path);
// One quantisation step of the stored samples normalised to [0, 1]: 1/255, 1/65535, or
// 0 for float files and unreadable headers.
[[nodiscard]] VNH_CORE_API float image_quantization_step(const std::filesystem::path& path);

VNH_CORE_API void free_image(void* pixels);
VNH_CORE_API void free_image_float(float* pixels);

namespace detail {
// The 8-bit loader over a file's bytes already read (the patched-depth path).
[[nodiscard]] VNH_CORE_API std::tuple<unsigned char*, int, int, int> load_image_from_file_bytes(
    const std::filesystem::path& path, std::span<const std::uint8_t> file_bytes, int resize_factor, int max_width);
} // namespace detail

} // namespace vnh::core
