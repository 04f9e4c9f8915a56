#include "core/parameters/checkpoint_params_json.hpp"

#include <stdexcept>

#include "core/parameters/json_fields.hpp"

namespace vnh::core {

using param::json_io::json;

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
        param::json_io::read_keyed_fields(document, params);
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
