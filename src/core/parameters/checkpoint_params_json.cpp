#include "core/parameters/checkpoint_params_json.hpp"

#include <stdexcept>
#include <string_view>

#include "core/parameters/json_fields.hpp"

namespace vnh::core {

using param::json_io::json;

namespace {

constexpr std::string_view kRunLevelKeys[] = {
    "dataset",          "init_path",           "server",         "exclude_frozen_add_splats_from_export",
    "freeze_lr_scale",  "disabled_camera_uids", "view_paths",     "import_cameras_path",
    "add_splat_paths",  "add_splat_freeze",
};

} // namespace

std::string write_checkpoint_params_json(const param::TrainingParameters& params) {
    json document = json::object();
    document["optimization"] = params.optimization.to_json();
    param::json_io::write_keyed_fields(document, params);
    return document.dump();
}

param::TrainingParameters parse_checkpoint_params_json(std::string_view text, param::TrainingParameters base) {
    const json document = json::parse(text, nullptr, true, false);
    param::TrainingParameters params = std::move(base);
    if (document.is_object() && document.contains("optimization")) {
        params.optimization = param::OptimizationParameters::from_json(document.at("optimization"));
        // One key at a time in this order, so that of several bad values the first named
        // here is the one reported; the add-splat lists come last.
        for (const std::string_view key : kRunLevelKeys) {
            param::json_io::read_keyed_fields(document, params, {},
                                              [key](const auto& field) { return field.name == key; });
        }
    } else {
        params.optimization = param::OptimizationParameters::from_json(document);
    }
    if (!params.add_splat_paths.empty() && !params.add_splat_freeze.empty() &&
        params.add_splat_paths.size() != params.add_splat_freeze.size()) {
        throw std::runtime_error(
            "Invalid checkpoint parameters: add_splat_freeze count does not match add_splat_paths");
    }
    return params;
}

} // namespace vnh::core
