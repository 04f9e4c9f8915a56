// Which kind of run the training command line asks for, and the paths that kind needs.

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/argument_parser/parse_stages.hpp"
#include "core/argument_parser/view_files.hpp"
#include "core/logger/logger.hpp"
#include "core/parameters/project_file_names.hpp"
#include "core/path_text.hpp"

namespace vnh::core::args {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    const bool found = fs::exists(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("Cannot inspect path", path, error);
    }
    return found;
}

std::string with_help(const TrainingOptions& options, std::string_view message) {
    return fmt::format("{}\n\n{}", message, options.help());
}

// Reads an integer the way strtol does (leading blanks, optional sign, digits, rest
// ignored); nothing when no digit is read or the value leaves the int range.
std::optional<int> read_leading_int(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

void set_mcp_port_override(param::TrainingParameters& params, std::optional<int> port) {
    if (port) {
        params.mcp_port = *port;
    }
}

bool is_valid_port(std::optional<int> port) { return !port || (*port >= 1 && *port <= 65535); }

} // namespace

bool is_supported_view_file(const fs::path& path) {
    static constexpr std::array<std::string_view, 18> kExtensions{
        ".ply", ".sog", ".ssog", ".spz", ".rad", ".resume", ".usd", ".usda", ".usdc",
        ".usdz", ".obj", ".fbx", ".gltf", ".glb", ".stl", ".dae", ".3ds", ".blend"};
    const std::string extension = lower(path.extension().string());
    return std::ranges::find(kExtensions, extension) != kExtensions.end();
}

bool is_ssog_bundle(const fs::path& path) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        return path.extension() == ".ssog" || path.filename() == "lod-meta.json";
    }
    return fs::is_directory(path, error) && fs::is_regular_file(path / "lod-meta.json", error);
}

std::optional<std::string> apply_view_path(param::TrainingParameters& params, const std::string& text) {
    const fs::path path = utf8_to_path(text);
    if (!path_exists(path)) {
        return fmt::format("Path does not exist: {}", path_to_utf8(path));
    }
    if (is_ssog_bundle(path)) {
        params.view_paths.push_back(path);
        return std::nullopt;
    }
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::directory_iterator(path)) {
            if (entry.is_regular_file() && is_supported_view_file(entry.path())) {
                params.view_paths.push_back(entry.path());
            }
        }
        std::ranges::sort(params.view_paths);
        if (params.view_paths.empty()) {
            return fmt::format("No supported files found in: {}", path_to_utf8(path));
        }
        VNH_LOG_DEBUG("Found {} view files in directory", params.view_paths.size());
        return std::nullopt;
    }
    if (lower(path.extension().string()) == ".varn") {
        if (!is_published_project_file(path)) {
            return unpublished_project_message(path);
        }
        params.project_path = path;
        return std::nullopt;
    }
    if (is_supported_view_file(path)) {
        params.view_paths.push_back(path);
        return std::nullopt;
    }
    return fmt::format("Unsupported file format: {}", path_to_utf8(path));
}

std::expected<std::optional<std::function<void()>>, std::string>
check_mode_requirements(const TrainingOptions& options, const Arguments& arguments, param::TrainingParameters& params,
                        CheckedValues& checked) {
    using Done = std::optional<std::function<void()>>;
    // 1. profile window
    if (options.matched("profile-window")) {
        const std::string value = options.text("profile-window");
        const auto colon = value.find(':');
        if (colon == std::string::npos) {
            return std::unexpected("--profile-window expects START:STOP (e.g. 200:500)");
        }
        const auto start = read_leading_int(value.substr(0, colon));
        const auto stop = read_leading_int(value.substr(colon + 1));
        if (!start || !stop) {
            return std::unexpected("--profile-window expects integer START:STOP (e.g. 200:500)");
        }
        if (*start < 0 || *stop < 0 || *start >= *stop) {
            return std::unexpected("--profile-window requires 0 <= START < STOP");
        }
        checked.profile_start = *start;
        checked.profile_stop = *stop;
    }
    // 2. two switches written in every run that gets here
    params.embed_provenance = !options.matched("no-provenance");
    params.q9_viewer_show_skybox = options.matched("q9-viewer-show-skybox");
    // 3. nothing given
    if (arguments.size() <= 1) {
        return Done{std::function<void()>{}};
    }
    // 4. MCP port
    const std::optional<int> port =
        options.matched("mcp-port") ? std::optional<int>(options.integer("mcp-port")) : std::nullopt;

    // 5a. view
    if (options.matched("view")) {
        if (const std::string value = options.text("view"); !value.empty()) {
            if (auto error = apply_view_path(params, value)) {
                return std::unexpected(*error);
            }
        }
        if (!is_valid_port(port)) {
            return std::unexpected("ERROR: --mcp-port must be between 1 and 65535");
        }
        set_mcp_port_override(params, port);
        // --gut is carried into the view run as the MCP port is: the base parameters that
        // replace the optimisation record come after this stage.
        const bool gut = options.matched("gut");
        param::TrainingParameters* target = &params;
        return Done{std::function<void()>([target, port, gut] {
            set_mcp_port_override(*target, port);
            if (gut) {
                target->optimization.gut = true;
            }
        })};
    }
    // 5b. render path
    if (options.matched("render-camera-path")) {
        const std::string camera_path = options.text("render-camera-path");
        if (!path_exists(utf8_to_path(camera_path))) {
            return std::unexpected(fmt::format("Camera path file does not exist: {}", camera_path));
        }
        if (!options.matched("render-load") || options.text("render-load").empty()) {
            return std::unexpected(with_help(options, "ERROR: --render-camera-path requires --render-load"));
        }
        if (!options.matched("render-output") || options.text("render-output").empty()) {
            return std::unexpected(with_help(options, "ERROR: --render-camera-path requires --render-output"));
        }
        const std::string scene = options.text("render-load");
        if (!path_exists(utf8_to_path(scene))) {
            return std::unexpected(fmt::format("Scene to render does not exist: {}", scene));
        }
        param::RenderPathConfig render;
        render.camera_path = utf8_to_path(camera_path);
        render.scene_path = utf8_to_path(scene);
        render.output_path = utf8_to_path(options.text("render-output"));
        if (options.matched("render-width")) { render.width = options.integer("render-width"); }
        if (options.matched("render-height")) { render.height = options.integer("render-height"); }
        if (options.matched("render-fps")) { render.fps = options.integer("render-fps"); }
        if (options.matched("render-crf")) { render.crf = options.integer("render-crf"); }
        render.embed_provenance = params.embed_provenance;
        params.render_path = render;
        return Done{std::function<void()>{}};
    }
    // 5c. import cameras
    if (options.matched("import-cameras")) {
        if (const std::string value = options.text("import-cameras"); !value.empty()) {
            const fs::path path = utf8_to_path(value);
            if (!path_exists(path)) {
                return std::unexpected(fmt::format("Path does not exist: {}", path_to_utf8(path)));
            }
            if (!fs::is_directory(path)) {
                return std::unexpected(fmt::format("Expected directory for --import-cameras: {}", path_to_utf8(path)));
            }
            params.import_cameras_path = path;
        }
        return Done{std::function<void()>{}};
    }
    // 5d. training or resume
    if (options.matched("resume")) {
        if (const std::string value = options.text("resume"); !value.empty()) {
            const fs::path path = utf8_to_path(value);
            if (!path_exists(path)) {
                return std::unexpected(fmt::format("Checkpoint file does not exist: {}", value));
            }
            if (lower(path.extension().string()) == ".varn") {
                if (!is_published_project_file(path)) {
                    return std::unexpected(unpublished_project_message(path));
                }
                params.resume_project_path = path;
            } else {
                params.resume_checkpoint_path = path;
            }
        }
    }
    if (options.matched("init")) {
        const std::string value = options.text("init");
        params.init_path = value;
        if (!path_exists(utf8_to_path(value))) {
            return std::unexpected(fmt::format("Initialization file does not exist: {}", value));
        }
    }
    auto freeze = scan_add_splat_freeze(arguments);
    if (!freeze) {
        return std::unexpected(freeze.error());
    }
    if (options.matched("add-splat")) {
        const auto paths = options.texts("add-splat");
        if (paths.size() != freeze->size()) {
            return std::unexpected("--add-splat parser metadata is inconsistent");
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!path_exists(utf8_to_path(paths[i]))) {
                return std::unexpected(fmt::format("Added splat does not exist: {}", paths[i]));
            }
            params.add_splat_paths.push_back(utf8_to_path(paths[i]));
            params.add_splat_freeze.push_back((*freeze)[i]);
        }
    }
    if (!options.export_tuning().apply(params)) {
        return std::unexpected("Invalid SSOG LOD options");
    }
    if (options.matched("export")) {
        auto formats = parse_output_format_list(options.text("export"));
        if (!formats) {
            return std::unexpected(formats.error());
        }
        params.export_formats = std::move(*formats);
    }
    const bool data = options.matched("data-path") && !options.text("data-path").empty();
    const bool output = options.matched("output-path") && !options.text("output-path").empty();
    const bool resuming = params.resume_checkpoint_path.has_value() || params.resume_project_path.has_value();
    if (options.matched("headless") && !data && !resuming) {
        return std::unexpected(with_help(options, "ERROR: Headless mode requires --data-path or --resume (--resume "
                                                  "file.varn counts as a project source)"));
    }
    if (options.matched("tcp-connection") && !options.matched("headless")) {
        return std::unexpected(with_help(options, "ERROR: TCP connection mode requires --headless"));
    }
    const fs::path data_path = data ? utf8_to_path(options.text("data-path")) : fs::path{};
    const bool data_is_project = lower(data_path.extension().string()) == ".varn";
    auto create_output = [&]() -> std::optional<std::string> {
        const fs::path folder = utf8_to_path(options.text("output-path"));
        params.dataset.output_folder = folder;
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            return fmt::format("Failed to create output directory '{}': {}", path_to_utf8(folder), error.message());
        }
        return std::nullopt;
    };
    if (data && (output || data_is_project)) {
        if (data_is_project) {
            if (!is_published_project_file(data_path)) {
                return std::unexpected(unpublished_project_message(data_path));
            }
            params.data_project_path = data_path;
        } else {
            params.dataset.data_path = data_path;
        }
        if (output) {
            if (auto error = create_output()) {
                return std::unexpected(*error);
            }
        }
    } else {
        if ((data != output) && !resuming) {
            return std::unexpected(
                with_help(options, "ERROR: Training mode requires both --data-path and --output-path"));
        }
        if (resuming) {
            if (data) {
                params.dataset.data_path = data_path;
            }
            if (output) {
                if (auto error = create_output()) {
                    return std::unexpected(*error);
                }
            }
        }
    }
    return Done{};
}

} // namespace vnh::core::args
