#include "core/parameters/explicit_overrides.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <type_traits>

#include "core/parameters/json_fields.hpp"
#include "core/parameters/optimization_json.hpp"
#include "core/path_text.hpp"

namespace vnh::core::param {

using json_io::json;

namespace {

constexpr std::string_view depth_reg_key = "q9_depth_reg";

void overlay_optimization(TrainingParameters& params, const json& overlay) {
    json base = params.optimization.to_json();
    for (const auto& [name, value] : overlay.items()) {
        auto existing = base.find(name);
        if (name == depth_reg_key && value.is_object() && existing != base.end() && existing->is_object()) {
            existing->update(value); // one level: the stored depth settings not named stay
        } else {
            base[name] = value;
        }
    }
    params.optimization = OptimizationParameters::from_json(base);

    // Explicit step counts are nominal: scale them by the (possibly new) scaler, while the
    // stored counts, scaled when the run first started, stay as stored.
    const float factor = params.optimization.steps_scaler;
    if (!(factor > 0.0f) || factor == 1.0f) {
        return;
    }
    OptimizationParameters scaled_copy = params.optimization;
    scaled_copy.scale_steps(factor);
    const json scaled = scaled_copy.to_json();
    json current = params.optimization.to_json();
    bool changed = false;
    for (const auto& [name, value] : overlay.items()) {
        const auto scaled_member = scaled.find(name);
        const auto current_member = current.find(name);
        if (scaled_member == scaled.end() || current_member == current.end()) {
            continue;
        }
        if (value.is_object() && scaled_member->is_object() && current_member->is_object()) {
            for (const auto& [nested, unused] : value.items()) {
                static_cast<void>(unused);
                const auto scaled_nested = scaled_member->find(nested);
                if (scaled_nested == scaled_member->end()) {
                    continue;
                }
                json& current_nested = (*current_member)[nested];
                if (*scaled_nested != current_nested) {
                    current_nested = *scaled_nested;
                    changed = true;
                }
            }
        } else if (*scaled_member != *current_member) {
            *current_member = *scaled_member;
            changed = true;
        }
    }
    if (changed) {
        params.optimization = OptimizationParameters::from_json(current);
    }
}

void overlay_dataset(DatasetConfig& dataset, const json& overlay) {
    const auto apply = [&overlay](std::string_view key, auto& field) {
        const auto found = overlay.find(key);
        if (found == overlay.end()) {
            return;
        }
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::filesystem::path>) {
            field = json_io::read_path(*found);
        } else if constexpr (std::is_same_v<T, std::string>) {
            field = json_io::read_string(*found);
        } else if constexpr (std::is_same_v<T, bool>) {
            field = json_io::read_bool(*found);
        } else if constexpr (std::is_same_v<T, float>) {
            field = json_io::read_float(*found);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            field = found->template get<std::vector<std::string>>();
        } else {
            field = json_io::read_integer<T>(*found, key);
        }
    };
    apply("data_path", dataset.data_path);
    apply("output_folder", dataset.output_folder);
    apply("output_path", dataset.output_folder); // after "output_folder", so it wins
    apply("images", dataset.images);
    apply("resize_factor", dataset.resize_factor);
    apply("max_width", dataset.max_width);
    apply("min_track_length", dataset.min_track_length);
    apply("test_every", dataset.test_every);
    apply("timelapse_images", dataset.timelapse_images);
    apply("timelapse_every", dataset.timelapse_every);
    apply("output_name", dataset.output_name);
    apply("invert_masks", dataset.invert_masks);
    apply("mask_threshold", dataset.mask_threshold);
    apply("centralize_dataset", dataset.centralize_dataset);
    if (const auto loading = overlay.find("loading_params"); loading != overlay.end() && loading->is_object()) {
        json merged = dataset.loading_params.to_json();
        for (const auto& [name, value] : loading->items()) {
            merged[name] = value;
        }
        dataset.loading_params = LoadingParams::from_json(merged);
    }
}

void apply_front_mode(Q9DepthRegParams& depth, std::string_view mode) {
    if (mode == "off") {
        if (depth.front_proximal) {
            depth.front_margin_rel = depth.front_proximal_margin_rel;
        }
        depth.front_proximal = false;
        depth.front_weight = 0.0f;
        depth.legacy_front_weight = 0.0f;
    } else if (mode == "gradient" || mode == "proximal") {
        depth.front_proximal = mode == "proximal";
        depth.legacy_front_weight = 0.0f;
    }
}

} // namespace

bool ExplicitTrainingOverrides::has_optimization_key(std::string_view key) const {
    return json_text_has_key(optimization_json, key);
}

bool ExplicitTrainingOverrides::has_dataset_key(std::string_view key) const {
    return json_text_has_key(dataset_json, key);
}

void apply_explicit_training_overrides(TrainingParameters& params, const ExplicitTrainingOverrides& overrides) {
    if (!overrides.optimization_json.empty()) {
        overlay_optimization(params, parse_json_object(overrides.optimization_json));
    }
    if (!overrides.dataset_json.empty()) {
        overlay_dataset(params.dataset, parse_json_object(overrides.dataset_json));
    }
    apply_front_mode(params.optimization.q9_depth_reg, params.q9_depth_front_mode);
    if (std::string message = check_depth_front_mode(params.optimization.q9_depth_reg, params.q9_depth_front_mode);
        !message.empty()) {
        throw std::invalid_argument(message);
    }
}

void merge_explicit_json_overlay(std::string& target, std::string_view overlay) {
    if (overlay.empty()) {
        return;
    }
    const json overlay_object = parse_json_object(overlay);
    if (overlay_object.empty()) {
        return;
    }
    json merged = parse_json_object(target);
    for (const auto& [name, value] : overlay_object.items()) {
        merged[name] = value;
    }
    target = merged.dump();
}

void q9_carry_cli_only_training(const OptimizationParameters& source, OptimizationParameters& target) {
    if (&source == &target) {
        return;
    }
    table::for_each_field<OptimizationParameters>([&]<typename F>(const F& field) {
        if constexpr (F::traits.cli_carry) {
            target.*field.member = source.*field.member;
        }
    });
}

bool json_text_has_key(std::string_view text, std::string_view key) {
    if (text.empty() || key.empty()) {
        return false;
    }
    return parse_json_object(text).contains(key);
}

json parse_json_object(std::string_view text) {
    if (text.empty()) {
        return json::object();
    }
    json value = json::parse(text);
    return value.is_object() ? value : json::object();
}

std::expected<json, std::string> read_json_file(const std::filesystem::path& path) {
    const std::string shown = path_to_utf8(path);
    if (!std::filesystem::exists(path)) {
        return std::unexpected("Config file not found: " + shown);
    }
    std::string text;
    try {
        // Reading a folder fails here, inside the stream buffer.
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open()) {
            return std::unexpected("Cannot open config: " + shown);
        }
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::unexpected("Cannot open config: " + shown);
    }
    try {
        return json::parse(text);
    } catch (const json::parse_error& e) {
        return std::unexpected("JSON parse error in " + shown + ": " + e.what());
    }
}

} // namespace vnh::core::param
