#pragma once

// The JPEG thumbnail embedded in a file's EXIF block (IFD1, JPEGInterchangeFormat and
// its length). Every offset and length read from the file is checked in 64-bit
// arithmetic against the bytes it claims to lie in; anything damaged means "no thumbnail".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace vnh::core {

struct ExifThumbnailLocation {
    std::uint64_t file_offset;
    std::uint64_t length;
};

// Walks the markers of the first bytes of a JPEG file (at most 64 KiB are read) to the
// first "Exif" APP1 segment and its second directory.
[[nodiscard]] std::optional<ExifThumbnailLocation> locate_exif_thumbnail(std::span<const std::uint8_t> head) noexcept;

// The thumbnail's bytes (beginning FF D8), or empty when there is none or it is damaged.
[[nodiscard]] std::vector<std::uint8_t> read_exif_thumbnail(const std::filesystem::path& path);

} // namespace vnh::core
