#pragma once

// PNG through libpng (16-bit RGB targets through stb_image first).
//
// libpng reports errors by longjmp to the buffer set with png_jmpbuf. As with JPEG,
// setjmp is called only in plain stages whose locals are trivially destructible; the
// row-pointer vectors and other C++ objects live in their callers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/image_io/image_codecs.hpp"

namespace vnh::core {

[[nodiscard]] bool decode_png_memory(const std::uint8_t* data, std::size_t size, DecodedImage& out,
                                     std::string& error);
[[nodiscard]] bool decode_png_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                                        std::string& error);
// The file-into rules applied to a PNG file's bytes already in memory.
[[nodiscard]] bool decode_png_bytes_into(std::span<const std::uint8_t> bytes, DecodeTarget& target,
                                         ImageLayout& out, std::string& error);
[[nodiscard]] bool decode_png_memory_into(const std::uint8_t* data, std::size_t size, DecodeTarget& target,
                                          ImageLayout& out, std::string& error);
[[nodiscard]] bool probe_png_file(const std::filesystem::path& path, ImageLayout& out, std::string& error);
// Layout from the IHDR bytes (no tRNS look-up); "Invalid PNG header".
[[nodiscard]] bool probe_png_ihdr(std::span<const std::uint8_t> bytes, ImageLayout& out, std::string& error);
// True for a greyscale PNG whose tRNS chunk comes before the first IDAT.
[[nodiscard]] bool png_grey_has_transparency(std::span<const std::uint8_t> bytes) noexcept;

} // namespace vnh::core
