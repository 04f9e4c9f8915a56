#pragma once

// Where a run's runtime files live, the names of its checkpoints and snapshots, and the
// logger configuration taken from the command line.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core::args {

class TrainingOptions;

// "trace", "debug", "info", "perf"/"performance", "warn"/"warning", "error", "critical",
// "off"; anything else is info. Exact, case-sensitive.
[[nodiscard]] VNH_CORE_API LogLevel log_level_from_text(std::string_view word) noexcept;

// True when Q9_CUSTOM_ROOT_DIR is set to a non-empty path.
[[nodiscard]] VNH_CORE_API bool custom_runtime_root_active();

// The folder exists afterwards, or the error text says why not.
[[nodiscard]] VNH_CORE_API std::expected<void, std::string>
ensure_custom_runtime_directory(const std::filesystem::path& folder);

// Resolves `root`, lays out the runtime folders below it and points the process's runtime,
// temporary, user, cache and configuration folders into it (Q9_CUSTOM_ROOT_DIR among
// them). Returns the resolved root.
[[nodiscard]] VNH_CORE_API std::expected<std::filesystem::path, std::string>
configure_custom_runtime_root(const std::filesystem::path& root);

// Accepts no extension, ".ply" and ".q9c" (any case); else "{spelling} must end with .ply
// or .q9c".
[[nodiscard]] VNH_CORE_API std::expected<void, std::string> check_output_name_extension(std::string_view name,
                                                                                        std::string_view spelling);

// The name with ".ply" appended when it has no extension, in lexically normal form.
[[nodiscard]] VNH_CORE_API std::filesystem::path output_name_with_extension(std::string_view name);

// The first stage after parsing: custom root, checkpoint and snapshot names, logging.
[[nodiscard]] std::optional<std::string> apply_runtime_layout(const TrainingOptions& options);

} // namespace vnh::core::args
