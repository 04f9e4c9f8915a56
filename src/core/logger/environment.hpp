#pragma once

// Process environment, home folder and default log folder. Every read and write of the
// environment made by the logger goes through these functions: they share one process-wide
// lock, because the C library does not serialise getenv against setenv.

#include "core/logger/export.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vnh::core::environment {

// The variable's value as UTF-8 (invalid sequences become U+FFFD). An unset variable, a
// variable set to an empty text, an empty name and a name containing "=" all give no value.
VNH_LOG_API std::optional<std::string> value(const char* name);

// The variable's bytes unchanged, for values taken as native paths. Same rules for
// missing, empty and invalid names as value().
VNH_LOG_API std::optional<std::string> native_value(const char* name);

// Sets the variable; an empty value removes it. Name and value are taken up to their first
// NUL. Returns false for an empty name or one the system refuses (for example with "=").
VNH_LOG_API bool set_value(std::string_view name, std::string_view value);

// Replaces every invalid UTF-8 sequence with U+FFFD and cuts the text at its first NUL, as
// the accessors do with the texts they pass.
VNH_LOG_API std::string repair_utf8(std::string_view text);

} // namespace vnh::core::environment

namespace vnh::core {

// USERPROFILE, then HOMEDRIVE joined with HOMEPATH, then HOME, then the temporary folder.
// Neither tests nor creates the folder. Throws std::filesystem::filesystem_error naming
// "temp_directory_path" when nothing applies and the temporary folder is unusable.
VNH_LOG_API std::filesystem::path varnholt_home_directory();

// TMPDIR when set, else /tmp; throws like std::filesystem::temp_directory_path when the
// result is not a folder.
VNH_LOG_API std::filesystem::path temporary_directory();

// Q9_RESOLVED_LOG_DIR, then VNH_RESOLVED_LOG_DIR, then <user_root>/logs, then
// <home>/.varnholt/logs. Creates nothing.
VNH_LOG_API std::filesystem::path default_log_directory(std::string_view user_root);

} // namespace vnh::core
