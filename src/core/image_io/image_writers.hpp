#pragma once

// Writers of JPEG, PNG and TIFF files from interleaved pixels (rows from the top, no row
// padding; 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA). They check the layout, hand it to the
// format library unchanged and write no gamma, sRGB or ICC data.
//
// Each returns true on success; on failure it replaces `error` with one fixed message
// (see the .cpp) and leaves `error` alone on success. Files are written to a temporary
// sibling and moved over `path` only when complete, so a failure never leaves a partial
// file and never touches an existing one. Reentrant: several threads may write different
// files at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/export.hpp"

namespace vnh::core {

// Longest comment a JPEG COM marker holds; longer comments are cut to this many bytes.
inline constexpr std::size_t JPEG_COMMENT_MAX_BYTES = 65'533;

// Baseline JPEG of 1 or 3 channels; quality is clamped to 1..100. A present, non-empty
// comment becomes one COM marker ahead of the image data.
[[nodiscard]] VNH_CORE_API bool write_jpeg_file(const std::filesystem::path& path, const std::uint8_t* pixels,
                                                int width, int height, int channels, int quality,
                                                const std::optional<std::string>& comment, std::string& error);

// PNG of 1 to 4 channels with 8-bit samples, or 16-bit samples given little-endian;
// compression level clamped to 0..9. A present, non-empty comment becomes a tEXt chunk
// with the key "Comment".
[[nodiscard]] VNH_CORE_API bool write_png_file(const std::filesystem::path& path, const void* pixels, int width,
                                               int height, int channels, int bit_depth, int compression_level,
                                               const std::optional<std::string>& comment, std::string& error);

// LZW-compressed TIFF with 8-bit samples. Grey and grey+alpha are min-is-black, RGB and
// RGBA are RGB; the alpha of 2 and 4 channels is marked as unassociated alpha.
[[nodiscard]] VNH_CORE_API bool write_tiff_file(const std::filesystem::path& path, const std::uint8_t* pixels,
                                                int width, int height, int channels, std::string& error);

} // namespace vnh::core
