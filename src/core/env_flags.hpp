#pragma once

// Flag-style environment variables and the custom-root variable, read through the
// logger's guarded environment accessors.

#include "core/export.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace vnh::core {

// "1", "true", "yes", "on" switch a flag on and "0", "false", "no", "off" switch it off,
// in any ASCII letter case; unset or any other value gives `default_value`.
[[nodiscard]] VNH_CORE_API bool env_flag_enabled(const char* name, bool default_value);

// The variable's value as UTF-8; unset or empty gives no value.
[[nodiscard]] VNH_CORE_API std::optional<std::string> get_env_utf8(const char* name);

// The folder named by Q9_CUSTOM_ROOT_DIR; empty when the variable is unset or empty.
[[nodiscard]] VNH_CORE_API std::filesystem::path q9_custom_root_dir();
[[nodiscard]] VNH_CORE_API bool has_q9_custom_root_dir();

} // namespace vnh::core
