#include "core/parameters/training_parameters.hpp"

#include "core/parameters/json_fields.hpp"
#include "core/parameters/special_members.hpp"

namespace vnh::core::param {

using json_io::json;

VNH_PARAM_SPECIAL_MEMBERS(LoadingParams)
VNH_PARAM_SPECIAL_MEMBERS(DatasetConfig)
VNH_PARAM_SPECIAL_MEMBERS(ServerConfig)
VNH_PARAM_SPECIAL_MEMBERS(RenderPathConfig)
VNH_PARAM_SPECIAL_MEMBERS(TrainingParameters)

json LoadingParams::to_json() const {
    json document = json::object();
    json_io::write_keyed_fields(document, *this);
    return document;
}

LoadingParams LoadingParams::from_json(const json& document) {
    LoadingParams params;
    if (!document.is_object()) {
        return params;
    }
    json_io::read_keyed_fields(document, params);
    // Older files stored the opposite switch.
    if (!document.contains("use_16bit_color")) {
        const auto legacy = document.find("use_8bit_color");
        if (legacy != document.end()) {
            params.use_16bit_color = !json_io::read_bool(*legacy);
        }
    }
    return params;
}

json DatasetConfig::to_json() const {
    json document = json::object();
    json_io::write_keyed_fields(document, *this);
    return document;
}

DatasetConfig DatasetConfig::from_json(const json& document) {
    DatasetConfig config;
    json_io::read_keyed_fields(document, config);
    return config;
}

json ServerConfig::to_json() const {
    json document = json::object();
    json_io::write_keyed_fields(document, *this);
    return document;
}

ServerConfig ServerConfig::from_json(const json& document) {
    ServerConfig config;
    json_io::read_keyed_fields(document, config);
    return config;
}

} // namespace vnh::core::param
