#pragma once

// Radiance HDR, BMP, TGA (and whatever else stb_image reads from memory) through
// stb_image, plus its 16-bit PNG loader. stb_image's own failure reasons are not reported.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/image_io/image_codecs.hpp"

namespace vnh::core {

// `as_float`: stb_image's float loader (Radiance natively; 8-bit files converted with
// its gamma 2.2 rule, alpha linearly), else its 8-bit loader; the file's channel count.
[[nodiscard]] bool decode_stb_memory(const std::uint8_t* data, std::size_t size, bool as_float, DecodedImage& out,
                                     std::string& error);
// Into a Float32 (`as_float`) or UInt8 target with the target's channel count; the
// target's buffer becomes stb_image's malloc'd block.
[[nodiscard]] bool decode_stb_file_into(const std::filesystem::path& path, bool as_float, DecodeTarget& target,
                                        ImageLayout& out, std::string& error);
[[nodiscard]] bool probe_stb_file(const std::filesystem::path& path, bool as_float, ImageLayout& out,
                                  std::string& error);
// stb_image's info query over bytes: width, height and the file's channel count.
[[nodiscard]] bool stb_info_memory(const std::uint8_t* data, std::size_t size, ImageLayout& out) noexcept;
// A 16-bit PNG as 3-channel RGB, native-endian; `file_channels` is the file's own count.
// Null on failure; release with free().
[[nodiscard]] std::uint16_t* stb_load_png16_rgb(const std::uint8_t* data, std::size_t size, int& width, int& height,
                                                int& file_channels) noexcept;

} // namespace vnh::core
