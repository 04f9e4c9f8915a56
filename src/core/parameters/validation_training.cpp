// The run-level rules of TrainingParameters::validate: the depth front mode, the
// sub-record validations, folders and files on disk (the depth folder's "manifest.json"
// among them), managed artifact names, ports, the camera-path render, added splats,
// resume and project sources, project snapshots and the PPISP sidecar.

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/parameters/optimization_json.hpp"
#include "core/parameters/project_file_names.hpp"
#include "core/parameters/validation.hpp"
#include "core/parameters/validation_rules.hpp"
#include "core/path_text.hpp"

namespace vnh::core::param {

namespace {

namespace fs = std::filesystem;

// A folder setting resolved against the dataset's data_path; nothing when the check does
// not apply (a relative folder without a data_path).
std::optional<fs::path> resolve_folder(const std::string& text, const fs::path& data_path) {
    fs::path path(text);
    if (path.is_relative() && !data_path.empty()) {
        path = data_path / path;
    }
    if (!path.is_absolute() && data_path.empty()) {
        return std::nullopt;
    }
    return path;
}

// Every file-system error counts as "not there".
bool is_existing_directory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error) && !error;
}

std::string check_folder(const std::string& text, const fs::path& data_path, std::string_view message_prefix) {
    if (text.empty()) {
        return {};
    }
    const auto resolved = resolve_folder(text, data_path);
    if (resolved && !is_existing_directory(*resolved)) {
        return fmt::format("{}{}", message_prefix, path_to_utf8(*resolved));
    }
    return {};
}

// A depth folder exported with NaN = unknown must be read with --q9-depth-unknown-nan; its
// manifest beside the folder says so. A manifest that is missing or does not parse
// changes nothing.
std::string check_depth_manifest(const TrainingParameters& p) {
    const OptimizationParameters& o = p.optimization;
    const bool depth_used = o.q9_depth_reg.enabled || o.q9_depth_seed.enabled;
    if (!depth_used || o.q9_depth_reg.folder.empty() || o.q9_depth_unknown_nan) {
        return {};
    }
    const fs::path& data_path = p.dataset.data_path;
    const auto resolved = resolve_folder(o.q9_depth_reg.folder, data_path);
    if (!resolved) {
        return {};
    }
    fs::path folder = resolved->lexically_normal();
    if (folder.filename().empty()) {
        folder = folder.parent_path();
    }
    const fs::path manifest = folder.parent_path() / "manifest.json";
    std::error_code error;
    if (!fs::is_regular_file(manifest, error) || error) {
        return {};
    }
    std::ifstream stream(manifest, std::ios::binary);
    if (!stream) {
        return {};
    }
    const nlohmann::json document = nlohmann::json::parse(stream, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object() || !document.contains("signature")) {
        return {};
    }
    const auto unknown_nan = document.find("unknown_nan");
    if (unknown_nan == document.end() || !unknown_nan->is_boolean() || !unknown_nan->get<bool>()) {
        return {};
    }
    return fmt::format("the depth folder {} is a mirror virtual depth export with NaN = UNKNOWN depth pixels (its "
                       "manifest {} says unknown_nan, --q9-mirror-virtual-depth-unknown-glass): pass "
                       "--q9-depth-unknown-nan to every run that reads it (without it a NaN reads as no hit = free "
                       "space)",
                       path_to_utf8(folder), path_to_utf8(manifest));
}

std::string ascii_lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string check_project_source(const fs::path& path, std::string_view extension_message) {
    VNH_FAIL_IF(ascii_lower(path.extension().string()) != ".varn", "{}", extension_message);
    if (!is_published_project_file(path)) {
        return unpublished_project_message(path);
    }
    return {};
}

bool valid_port(std::int32_t port) noexcept { return port >= 1 && port <= 65535; }

} // namespace

std::string TrainingParameters::validate() const {
    const OptimizationParameters& o = optimization;
    const fs::path& data_path = dataset.data_path;

    VNH_RETURN_IF_SET(check_depth_front_mode(o.q9_depth_reg, q9_depth_front_mode));
    VNH_RETURN_IF_SET(o.validate());
    VNH_RETURN_IF_SET(dataset.validate());

    VNH_RETURN_IF_SET(
        check_folder(o.q9_depth_reg.light_share_folder, data_path, "q9 light-share folder does not exist: "));
    VNH_RETURN_IF_SET(check_folder(o.q9_solid_protect_folder, data_path,
                                   "q9 solid protect folder (--q9-solid-protect-folder) does not exist: "));
    VNH_RETURN_IF_SET(check_depth_manifest(*this));
    VNH_RETURN_IF_SET(
        check_folder(o.q9_noise_cut_folder, data_path, "q9 noise cut folder (--q9-noise-cut-folder) does not exist: "));

    VNH_FAIL_IF(dataset.q9_skip_init_normalization && (!init_path || init_path->empty()),
                "q9_skip_init_normalization requires --init");

    if (!o.q9_checkpoint_name.empty()) {
        const fs::path target = (dataset.output_folder / fs::path(o.q9_checkpoint_name)).lexically_normal();
        VNH_FAIL_IF(!dataset.output_name.empty() && managed_artifact_path(*this, dataset.output_name) == target,
                    "q9_checkpoint_name must differ from output_name");
        VNH_FAIL_IF(o.q9_save_every > 0 && managed_artifact_path(*this, o.q9_save_every_output_name) == target,
                    "q9_checkpoint_name must differ from q9_save_every_output_name");
    }
    if (o.q9_save_every > 0) {
        VNH_FAIL_IF(dataset.output_name.empty(), "Q9 managed saves require output_name for the terminal artifact");
        VNH_RETURN_IF_SET(check_artifact_extension(dataset.output_name, "output_name"));
        VNH_RETURN_IF_SET(check_artifact_extension(o.q9_save_every_output_name, "q9_save_every_output_name"));
        VNH_FAIL_IF(managed_artifact_path(*this, dataset.output_name) ==
                        managed_artifact_path(*this, o.q9_save_every_output_name),
                    "Q9 managed snapshot and terminal output names must differ");
    }

    VNH_FAIL_IF(server.tcp_server_connection_port != -1 && !valid_port(server.tcp_server_connection_port),
                "tcp_server_connection_port must be -1 or within [1, 65535] (got {})",
                server.tcp_server_connection_port);
    VNH_FAIL_IF(server.tcp_broadcast_connection_port != -1 && !valid_port(server.tcp_broadcast_connection_port),
                "tcp_broadcast_connection_port must be -1 or within [1, 65535] (got {})",
                server.tcp_broadcast_connection_port);
    VNH_FAIL_IF(mcp_port && !valid_port(*mcp_port), "mcp_port must be within [1, 65535] (got {})", *mcp_port);

    if (render_path) {
        const RenderPathConfig& r = *render_path;
        VNH_FAIL_IF(r.width < 1 || r.height < 1 || r.width % 2 != 0 || r.height % 2 != 0,
                    "render dimensions must be positive and even (got {}x{})", r.width, r.height);
        VNH_FAIL_IF(INT_MAX / r.height < r.width, "render pixel count exceeds signed-int limits (got {}x{})", r.width,
                    r.height);
        VNH_FAIL_IF(r.fps < 1, "render fps must be positive (got {})", r.fps);
        VNH_FAIL_IF(static_cast<std::uint32_t>(r.crf) > 51, "render crf must be within [0, 51] (got {})", r.crf);
    }

    VNH_FAIL_IF(!is_finite_unit_interval(freeze_lr_scale), "freeze_lr_scale must be within [0, 1] (got {})",
                freeze_lr_scale);

    if (!add_splat_paths.empty()) {
        VNH_FAIL_IF(resume_checkpoint_path || resume_project_path || project_path,
                    "--add-splat cannot be used together with --resume");
        VNH_FAIL_IF(!add_splat_freeze.empty() && add_splat_freeze.size() != add_splat_paths.size(),
                    "--add-splat freeze metadata is inconsistent");
        for (const fs::path& path : add_splat_paths) {
            VNH_FAIL_IF(path.empty(), "--add-splat path cannot be empty");
            // Throws for file-system errors other than "not found".
            VNH_FAIL_IF(!fs::exists(path), "Added splat does not exist: '{}'", path_to_utf8(path));
        }
    }

    const bool resuming = resume_checkpoint_path || resume_project_path;
    VNH_FAIL_IF(resume_checkpoint_path && resume_project_path, "Only one resume source may be active");
    VNH_FAIL_IF(project_path && resuming, "A project path and --resume are mutually exclusive");
    VNH_FAIL_IF(data_project_path && resuming, "--data-path project.varn and --resume are mutually exclusive");
    if (project_path) {
        VNH_RETURN_IF_SET(check_project_source(*project_path, "The project path must reference a .varn file"));
    }
    if (resume_project_path) {
        VNH_RETURN_IF_SET(check_project_source(*resume_project_path, "The resume project must reference a .varn file"));
    }

    if (save_project_at_iter) {
        VNH_FAIL_IF(*save_project_at_iter == 0, "--save-project-at-iter must be positive");
        VNH_FAIL_IF(*save_project_at_iter > o.iterations,
                    "--save-project-at-iter cannot exceed the training iteration limit");
        VNH_FAIL_IF(!save_project_path.empty() && save_project_path.extension() != ".varn",
                    "--save-project-path must end in .varn");
    } else {
        VNH_FAIL_IF(!save_project_path.empty(), "--save-project-path requires --save-project-at-iter");
    }

    if (o.ppisp_freeze_from_sidecar && !resuming) {
        VNH_FAIL_IF(o.ppisp_sidecar_path.empty(), "PPISP sidecar freeze requires a sidecar path");
        VNH_FAIL_IF(!fs::exists(o.ppisp_sidecar_path), "PPISP sidecar does not exist: '{}'",
                    path_to_utf8(o.ppisp_sidecar_path));
    }
    return {};
}

} // namespace vnh::core::param
