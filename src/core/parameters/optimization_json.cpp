#include "core/parameters/optimization_json.hpp"

#include <any>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/logger/logger.hpp"
#include "core/parameters/json_fields.hpp"
#include "core/parameters/optimization_properties.hpp"

namespace vnh::core::param {

using json_io::json;
using table::FrontSemantics;

namespace {

constexpr int front_semantics_version = 3;
constexpr std::string_view depth_reg_prefix = "q9_depth_reg.";
constexpr std::string_view depth_seed_prefix = "q9_depth_seed.";

template <typename F>
constexpr bool is_nested_depth_record() {
    using T = typename F::value_type;
    return std::is_same_v<T, Q9DepthRegParams> || std::is_same_v<T, Q9DepthSeedParams>;
}

prop::PropertyObjectRef object_ref(const OptimizationParameters& params) {
    // The accessors take an untyped address; getters only read through it.
    return prop::PropertyObjectRef{const_cast<OptimizationParameters*>(&params), 0};
}

std::string enum_token(const prop::EnumItem& item) { return item.json_value.empty() ? item.label : item.json_value; }

// One key per registered property, converted by its type.
void write_registered_optimization_json(json& document, const OptimizationParameters& params,
                                        const prop::PropertyGroup& group) {
    const prop::PropertyObjectRef ref = object_ref(params);
    for (const prop::PropertyMeta& meta : group.properties) {
        if (!meta.getter) {
            throw std::runtime_error("Optimization property has no getter: " + meta.id);
        }
        const std::string& key = meta.effective_json_key();
        const std::any value = meta.getter(ref);
        switch (meta.type) {
        case prop::PropType::Bool:
            document[key] = std::any_cast<bool>(value);
            break;
        case prop::PropType::Int:
            document[key] = std::any_cast<int>(value);
            break;
        case prop::PropType::Float:
            document[key] = static_cast<double>(std::any_cast<float>(value));
            break;
        case prop::PropType::String:
            document[key] = std::any_cast<std::string>(value);
            break;
        case prop::PropType::Size:
            document[key] = std::any_cast<std::size_t>(value);
            break;
        case prop::PropType::Enum: {
            const int raw = std::any_cast<int>(value);
            if (meta.id == "bg_mode" && raw == static_cast<int>(BackgroundMode::Skybox)) {
                document[key] = "skybox"; // no choice of the property, spelled by name
                break;
            }
            const prop::EnumItem* match = nullptr;
            for (const prop::EnumItem& item : meta.enum_items) {
                if (item.value == raw) {
                    match = &item;
                    break;
                }
            }
            if (match == nullptr) {
                throw std::runtime_error("Optimization enum has an invalid value: " + meta.id);
            }
            document[key] = enum_token(*match);
            break;
        }
        default:
            throw std::runtime_error("Unsupported registered optimization JSON type: " + meta.id);
        }
    }
}

// Reads the registered properties that are present, through their setters. A required
// property that is missing fails through at(): the library's key-not-found error for an
// object, its at()-on-non-object error otherwise.
void apply_registered_optimization_json(const json& document, OptimizationParameters& params,
                                        bool allow_missing_required, const prop::PropertyGroup& group) {
    const prop::PropertyObjectRef ref = object_ref(params);
    for (const prop::PropertyMeta& meta : group.properties) {
        const std::string& key = meta.effective_json_key();
        const auto found = document.is_object() ? document.find(key) : document.end();
        if (found == document.end()) {
            if (!allow_missing_required && meta.required) {
                static_cast<void>(document.at(key));
            }
            continue;
        }
        if (meta.id == "strategy") {
            continue; // the overlay canonicalises it
        }
        if (!meta.setter) {
            throw std::runtime_error("Optimization property has no setter: " + meta.id);
        }
        const json& value = *found;
        switch (meta.type) {
        case prop::PropType::Bool:
            meta.setter(ref, std::any(json_io::read_bool(value)));
            break;
        case prop::PropType::Int:
            meta.setter(ref, std::any(static_cast<int>(json_io::read_integer<std::int32_t>(value, key))));
            break;
        case prop::PropType::Float:
            meta.setter(ref, std::any(json_io::read_float(value)));
            break;
        case prop::PropType::String:
            meta.setter(ref, std::any(json_io::read_string(value)));
            break;
        case prop::PropType::Size:
            meta.setter(ref, std::any(static_cast<std::size_t>(json_io::read_integer<std::uint64_t>(value, key))));
            break;
        case prop::PropType::Enum: {
            const std::string text = json_io::read_string(value);
            if (meta.id == "bg_mode" && text == "skybox") {
                params.bg_mode = BackgroundMode::Skybox;
                break;
            }
            for (const prop::EnumItem& item : meta.enum_items) {
                if (enum_token(item) == text) {
                    meta.setter(ref, std::any(static_cast<int>(item.value)));
                    break;
                }
            }
            break; // an unknown token leaves the field as it is
        }
        default:
            throw std::runtime_error("Unsupported registered optimization JSON type: " + meta.id);
        }
    }
}

void read_strategy_name(const json& document, OptimizationParameters& params) {
    const auto found = document.is_object() ? document.find("strategy") : document.end();
    if (found == document.end()) {
        return;
    }
    const std::string text = json_io::read_string(*found);
    const std::string_view canonical = canonical_strategy_name(text);
    if (canonical.empty()) {
        VNH_LOG_WARN("Invalid strategy '{}' in JSON, using default", text);
        return;
    }
    params.strategy = std::string(canonical);
}

// The skybox background is no choice of the bg_mode property; it is recognised by name.
void read_skybox_json(const json& document, OptimizationParameters& params) {
    const auto found = document.is_object() ? document.find("bg_mode") : document.end();
    if (found != document.end() && found->is_string() && found->get_ref<const std::string&>() == "skybox") {
        params.bg_mode = BackgroundMode::Skybox;
    }
}

void apply_optimization_json_overlay(OptimizationParameters& params, const json& document,
                                     bool allow_missing_required, const prop::PropertyGroup& group) {
    read_strategy_name(document, params);
    apply_registered_optimization_json(document, params, allow_missing_required, group);
    // The hand-written top-level keys: steps, run control, paths, colour, skybox faces.
    json_io::read_keyed_fields(document, params, {},
                               []<typename F>(const F&) { return !is_nested_depth_record<F>(); });
    read_skybox_json(document, params);
    if (document.is_object() && document.contains("depth_loss_mode") &&
        (params.depth_loss_mode == "pearson" || params.depth_loss_mode == "adaptive-warped-l1")) {
        VNH_LOG_WARN("Migrating legacy depth loss mode '{}' to 'ssi'; the current depth pipeline auto-detects "
                     "whether the prior stores depth or disparity",
                     params.depth_loss_mode);
        params.depth_loss_mode = "ssi";
    }
}

} // namespace

namespace json_io {

// "front_semantics_version" decides what the front keys mean: version 1 (or none) carries
// the legacy footprint barrier under the gradient's names; version 2 adds the gradient
// keys; version 3 the proximal controller.
void read_value(const json& value, Q9DepthRegParams& out, std::string_view) {
    if (!value.is_object()) {
        throw_value_on_non_object(value);
    }
    int version = 1;
    if (const auto found = value.find("front_semantics_version"); found != value.end()) {
        version = read_integer<std::int32_t>(*found, "q9_depth_reg.front_semantics_version");
    }
    read_keyed_fields(value, out, depth_reg_prefix, [version]<typename F>(const F&) {
        switch (F::traits.front) {
        case FrontSemantics::Any:
            return true;
        case FrontSemantics::FromV2:
            return version >= 2;
        case FrontSemantics::FromV3:
            return version >= 3;
        case FrontSemantics::FromV3Strict:
            return false; // read below, strictly
        }
        return false;
    });
    if (version >= 3) {
        table::for_each_field<Q9DepthRegParams>([&]<typename F>(const F& field) {
            if constexpr (F::traits.front == FrontSemantics::FromV3Strict) {
                read_q9_uint32(value, field.name, out.*field.member);
            }
        });
    }
    if (version <= 1) {
        out.front_weight = 0.0f;
        if (const auto found = value.find("front_weight"); found != value.end()) {
            out.legacy_front_weight = read_float(*found);
        }
        if (const auto found = value.find("front_margin_rel"); found != value.end()) {
            out.legacy_front_margin_rel = read_float(*found);
        }
        out.front_proximal = false;
    } else if (version == 2) {
        out.front_proximal = false;
    }
}

void read_value(const json& value, Q9DepthSeedParams& out, std::string_view) {
    read_keyed_fields(value, out, depth_seed_prefix);
}

json write_value(const Q9DepthRegParams& value) {
    json document = json::object();
    write_keyed_fields(document, value);
    document["front_semantics_version"] = front_semantics_version;
    return document;
}

json write_value(const Q9DepthSeedParams& value) {
    json document = json::object();
    write_keyed_fields(document, value);
    return document;
}

} // namespace json_io

std::string check_depth_front_mode(const Q9DepthRegParams& depth, std::string_view mode) {
    if (!mode.empty() && mode != "off" && mode != "gradient" && mode != "proximal") {
        return "--q9-depth-front-mode must be off, gradient or proximal";
    }
    if (mode == "gradient" && !(depth.front_weight > 0.0f)) {
        return "--q9-depth-front-mode gradient requires a positive --q9-depth-front-weight";
    }
    return {};
}

void read_q9_uint32(const json& value, std::string_view key, std::uint32_t& destination) {
    if (!value.is_object()) {
        return;
    }
    const auto found = value.find(key);
    if (found == value.end()) {
        return;
    }
    const auto fail = [&] {
        throw std::invalid_argument("q9 " + std::string(key) + " requires an integer in [0,4294967295]");
    };
    if (found->is_number_unsigned()) {
        const auto number = found->get<std::uint64_t>();
        if (number > 4294967295u) {
            fail();
        }
        destination = static_cast<std::uint32_t>(number);
    } else if (found->is_number_integer()) {
        const auto number = found->get<std::int64_t>();
        if (number < 0 || number > 4294967295) {
            fail();
        }
        destination = static_cast<std::uint32_t>(number);
    } else {
        fail();
    }
}

json OptimizationParameters::to_json() const {
    const prop::PropertyGroup group = optimization_property_group();
    json document = json::object();
    write_registered_optimization_json(document, *this, group);
    const std::string_view canonical = canonical_strategy_name(strategy);
    document["strategy"] = canonical.empty() ? strategy : std::string(canonical);
    json_io::write_keyed_fields(document, *this);
    return document;
}

OptimizationParameters OptimizationParameters::from_json(const json& document) {
    const prop::PropertyGroup group = optimization_property_group();
    OptimizationParameters params;
    const auto strategy_key = document.is_object() ? document.find("strategy") : document.end();
    if (strategy_key != document.end()) {
        const std::string text = json_io::read_string(*strategy_key);
        const std::string_view canonical = canonical_strategy_name(text);
        if (canonical.empty()) {
            VNH_LOG_WARN("Invalid strategy '{}' in JSON, using default", text);
        } else {
            params = defaults_for_strategy(canonical);
        }
    }
    apply_optimization_json_overlay(params, document, false, group);
    json_io::read_keyed_fields(document, params, {}, []<typename F>(const F&) { return is_nested_depth_record<F>(); });
    return params;
}

} // namespace vnh::core::param
