#pragma once

// OpenEXR through tinyexr: RGBA floats.

#include <filesystem>
#include <string>

#include "core/image_io/image_codecs.hpp"

namespace vnh::core {

[[nodiscard]] bool decode_exr_file(const std::filesystem::path& path, DecodedImage& out, std::string& error);

} // namespace vnh::core
