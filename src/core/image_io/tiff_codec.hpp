#pragma once

// TIFF through libtiff: the opener that the reader and writer share, and the decoders.

#include <filesystem>
#include <memory>
#include <string>

#include <tiffio.h>

#include "core/image_io/image_codecs.hpp"

namespace vnh::core {

struct TiffCloser {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens `path` with a libtiff mode text ("r", "w"). The first call in the process
// silences libtiff's error and warning handlers for good. Null with
// "Could not initialize TIFF codec for <path>" when libtiff cannot open it.
[[nodiscard]] TiffHandle open_tiff(const std::filesystem::path& path, const char* mode, std::string& error);

[[nodiscard]] bool decode_tiff_file(const std::filesystem::path& path, DecodedImage& out, std::string& error);
[[nodiscard]] bool decode_tiff_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                                         std::string& error);
// Tags only, no checks: SamplesPerPixel is reported as stored.
[[nodiscard]] bool probe_tiff_file(const std::filesystem::path& path, ImageLayout& out, std::string& error);

} // namespace vnh::core
