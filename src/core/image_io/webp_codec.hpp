#pragma once

// WebP through libwebp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/image_io/image_codecs.hpp"

namespace vnh::core {

// RGBA when the image has alpha, else RGB.
[[nodiscard]] bool decode_webp_memory(const std::uint8_t* data, std::size_t size, DecodedImage& out,
                                      std::string& error);
// 8-bit RGB targets only; alpha is dropped.
[[nodiscard]] bool decode_webp_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                                         std::string& error);
// From the first 32 bytes of the file.
[[nodiscard]] bool probe_webp_file(const std::filesystem::path& path, ImageLayout& out, std::string& error);
[[nodiscard]] bool probe_webp_memory(std::span<const std::uint8_t> bytes, ImageLayout& out, std::string& error);

} // namespace vnh::core
