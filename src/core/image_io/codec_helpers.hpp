#pragma once

// Small pieces shared by the per-format codecs: file reads, extensions and signatures.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vnh::core {

using ByteSpan = std::span<const std::uint8_t>;

// malloc for pixel blocks (release with free). Large blocks are marked for transparent
// huge pages: faulting in a fresh 36 MB image 4 KiB at a time costs a quarter of a JPEG decode.
[[nodiscard]] void* malloc_pixels(std::size_t bytes) noexcept;

// The path's extension (last dot of the file name onward; none for ".name"), lower-cased
// byte by byte.
[[nodiscard]] std::string lowercase_extension(const std::filesystem::path& path);

// The whole file with one unbuffered read. "Could not open file <path>" or
// "Could not read file <path>".
[[nodiscard]] bool read_file_bytes(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
                                   std::string& error);
// At most the first 32 bytes; a shorter file is no error.
[[nodiscard]] bool read_file_head(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
                                  std::string& error);

[[nodiscard]] bool has_jpeg_signature(ByteSpan bytes) noexcept;      // FF D8
[[nodiscard]] bool has_png_signature(ByteSpan bytes) noexcept;       // 89 'PNG' 0D 0A 1A 0A
[[nodiscard]] bool has_webp_signature(ByteSpan bytes) noexcept;      // "RIFF" .... "WEBP"
[[nodiscard]] bool has_tiff_signature(ByteSpan bytes) noexcept;      // "II*\0" or "MM\0*"
[[nodiscard]] bool has_exr_signature(ByteSpan bytes) noexcept;       // 76 2F 31 01
[[nodiscard]] bool has_radiance_signature(ByteSpan bytes) noexcept;  // "#?RADIANCE" / "#?RGBE", 10 bytes or more
[[nodiscard]] bool has_bmp_signature(ByteSpan bytes) noexcept;       // "BM"

// Big-endian readers over bytes the caller has bounds-checked.
[[nodiscard]] inline std::uint32_t read_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
[[nodiscard]] inline std::uint16_t read_be16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

} // namespace vnh::core
