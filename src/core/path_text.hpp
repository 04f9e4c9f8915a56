#pragma once

// Path and text conversions. Paths are stored and shown as UTF-8 text; on this platform
// a path's native form is already that byte sequence.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/export.hpp"

namespace vnh::core {

// UTF-8 of a wide text (UTF-32 code points here); empty for an empty input or an
// invalid code point. Never throws.
[[nodiscard]] VNH_CORE_API std::string wide_to_utf8(std::wstring_view text) noexcept;

// The path's text as UTF-8 (its native bytes). Never throws (empty on allocation failure).
[[nodiscard]] VNH_CORE_API std::string path_to_utf8(const std::filesystem::path& path) noexcept;

// A path from UTF-8 text; empty for an empty text. Never throws.
[[nodiscard]] VNH_CORE_API std::filesystem::path utf8_to_path(std::string_view text) noexcept;

} // namespace vnh::core
