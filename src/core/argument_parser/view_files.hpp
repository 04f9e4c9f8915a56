#pragma once

// The file kinds a view run opens.

#include <filesystem>
#include <optional>
#include <string>

#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::args {

// The extension, lower-cased, is one of the 18 viewable ones (splats, checkpoints, meshes).
[[nodiscard]] VNH_CORE_API bool is_supported_view_file(const std::filesystem::path& path);

// A ".ssog" file, a "lod-meta.json" file, or a folder holding "lod-meta.json".
[[nodiscard]] VNH_CORE_API bool is_ssog_bundle(const std::filesystem::path& path);

// Adds what `text` names to the view paths (one file, a bundle, a folder's viewable files
// in path order) or sets the view project; the error text when it cannot be viewed.
[[nodiscard]] VNH_CORE_API std::optional<std::string> apply_view_path(param::TrainingParameters& params,
                                                                      const std::string& text);

} // namespace vnh::core::args
