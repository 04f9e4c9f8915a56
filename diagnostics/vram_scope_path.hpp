#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/export.hpp"

namespace vnh::diagnostics {

// Collapses whitespace (space, tab, CR, LF) to single spaces and trims both ends;
// an empty result is "unnamed".
VNH_DIAG_API std::string normalize_scope_name(std::string_view text);

// Splits on '/', '.', '>' and "::" into normalised components, dropping empty and
// "unnamed" ones; nothing left gives the single component "unscoped".
VNH_DIAG_API std::vector<std::string> split_scope_path(std::string_view text);

// The first n components joined with "/" (all of them when n exceeds the count).
VNH_DIAG_API std::string join_scope_path(const std::vector<std::string>& components, std::size_t n);

// Join of all split components: the key of a text in the scope table.
VNH_DIAG_API std::string canonical_scope_path(std::string_view text);

} // namespace vnh::diagnostics
