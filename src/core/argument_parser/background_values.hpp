#pragma once

// The words of --bg-mode and the colour texts of --bg-color.

#include <optional>
#include <string_view>

#include "core/export.hpp"
#include "core/parameters/optimization_parameters.hpp"

namespace vnh::core::args {

// Exactly "solidcolor", "modulation", "image", "random" or "skybox".
[[nodiscard]] VNH_CORE_API std::optional<param::BackgroundMode> parse_background_mode(std::string_view text);

// "#RRGGBB" or "(R,G,B)" with decimal channels 0-255, the whole text and each field
// trimmed of white space; channels divided by 255.
[[nodiscard]] VNH_CORE_API std::optional<param::Rgb> parse_background_color(std::string_view text);
[[nodiscard]] VNH_CORE_API std::optional<param::Rgb> parse_rgb_triplet(std::string_view trimmed);

} // namespace vnh::core::args
