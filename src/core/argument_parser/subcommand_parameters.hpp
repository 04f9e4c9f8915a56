#pragma once

// The command line's names for the batch-mode records (the records themselves live with
// the other parameter records), and the output-format parsing shared by the convert and
// mesh2splat subcommands and the training parser's --export list.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/export.hpp"
#include "core/parameters/export_format.hpp"
#include "core/parameters/mode_parameters.hpp"

namespace vnh::core::args {

using OutputFormat = ExportFormat;

using ConvertParameters = param::ConvertParameters;
using Mesh2SplatParameters = param::Mesh2SplatParameters;
using PreprocessParameters = param::PreprocessParameters;
using param::InferenceBackend;
using param::PreprocessOutputMode;
using param::RadChunkLayout;
using param::RadLodBuilder;

// "ply" or ".ply" and likewise sog, ssog, spz, html, usd, usda, usdc, rad; exact.
[[nodiscard]] VNH_CORE_API std::optional<OutputFormat> parse_output_format(std::string_view text);

// A comma-separated list (empty pieces skipped, pieces trimmed of blanks and tabs, first
// mention kept). Errors: "Invalid format '{}'. Use: ply, sog, ssog, spz, html, usd, usda,
// usdc, rad" and "No output formats specified".
[[nodiscard]] VNH_CORE_API std::expected<std::vector<OutputFormat>, std::string>
parse_output_format_list(std::string_view text);

} // namespace vnh::core::args
