#pragma once

// Which ".varn" paths are published projects, as opposed to the temporary, autosave,
// compaction, backup, recovery and corrupt-copy artifacts the project writer leaves
// beside them, and the message that points a user from an artifact to its project.

#include <filesystem>
#include <optional>
#include <string>

#include "core/export.hpp"

namespace vnh::core {

// True when the lower-cased file name has the extension ".varn", holds none of the
// artifact markers (".project-write.", ".compact.", ".replace-backup.",
// ".recovery-session.", ".corrupt-"), does not end in ".tmp.varn" and holds no
// ".autosave.".
[[nodiscard]] VNH_CORE_API bool is_published_project_file(const std::filesystem::path& path);

// The published project in the same folder that an artifact's file name derives from,
// or nothing. A temporary-write name gives its project unchecked; any other candidate
// must be a published project name that differs from `path`.
[[nodiscard]] VNH_CORE_API std::optional<std::filesystem::path>
published_project_for_artifact(const std::filesystem::path& path);

// For a path that is_published_project_file rejected: "This path is not a published
// Varnholt project. Open '{}' instead." when its project can be determined, else "'{}' is
// not a published Varnholt project (temporary, autosave, or recovery artifact)." with the
// path's file name.
[[nodiscard]] VNH_CORE_API std::string unpublished_project_message(const std::filesystem::path& path);

} // namespace vnh::core
