#include "core/parameters/parameters_files.hpp"

#include <ctime>
#include <exception>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/logger/logger.hpp"
#include "core/parameters/explicit_overrides.hpp"
#include "core/parameters/step_scaling.hpp"
#include "core/parameters/validation.hpp"
#include "core/path_text.hpp"

namespace vnh::core::param {

using nlohmann::json;

namespace {

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return {};
    }
    char text[32] = {};
    const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

std::filesystem::path config_target(const std::filesystem::path& path) {
    return path.extension() == ".json" ? path : path / kTrainingConfigFileName;
}

} // namespace

std::expected<void, std::string> save_training_parameters_to_json(const TrainingParameters& params,
                                                                  const std::filesystem::path& path) {
    try {
        OptimizationParameters unscaled = params.optimization;
        const float scaler = unscaled.steps_scaler;
        if (!(scaler <= 0.0f) && scaler != 1.0f) {
            unscaled.scale_steps(1.0f / scaler);
        }
        json document = json::object();
        document["dataset"] = params.dataset.to_json();
        document["optimization"] = unscaled.to_json();
        document["server"] = params.server.to_json();
        document["timestamp"] = local_timestamp();
        const std::string text = document.dump(4, ' ', false, json::error_handler_t::strict);

        const std::filesystem::path target = config_target(path);
        const std::string shown = path_to_utf8(target);
        AtomicFile file(target);
        {
            std::ofstream out(file.temporary_path(), std::ios::binary | std::ios::trunc);
            if (!out.is_open()) {
                return std::unexpected("Cannot write: " + shown);
            }
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.close();
            if (!out) {
                return std::unexpected("Cannot write: " + shown);
            }
        }
        if (auto committed = file.commit(); !committed) {
            return std::unexpected("Cannot write: " + shown);
        }
        VNH_LOG_INFO("Saved config: {}", shown);
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Error saving training parameters: ") + e.what());
    }
}

std::expected<OptimizationParameters, std::string> read_optim_params_from_json(const std::filesystem::path& path,
                                                                               ExplicitTrainingOverrides& overrides) {
    auto root = read_json_file(path);
    if (!root) {
        return std::unexpected(root.error());
    }
    try {
        const bool nested = root->is_object() && root->contains("optimization");
        const json& document = nested ? root->at("optimization") : *root;
        OptimizationParameters params = OptimizationParameters::from_json(document);

        // Training scales the proximal counts before it checks them; so does this check.
        OptimizationParameters checked = params;
        scale_proximal_steps(checked.q9_depth_reg, params.steps_scaler);
        if (std::string message = checked.validate(); !message.empty()) {
            return std::unexpected("Invalid optimization parameters: " + message);
        }

        std::optional<std::string> optimization_text;
        std::optional<std::string> dataset_text;
        if (document.is_object() && !document.empty()) {
            optimization_text = document.dump();
        }
        if (root->is_object()) {
            const auto dataset = root->find("dataset");
            if (dataset != root->end() && dataset->is_object() && !dataset->empty()) {
                dataset_text = dataset->dump();
            }
        }
        if (optimization_text) {
            overrides.optimization_json = std::move(*optimization_text);
        }
        if (dataset_text) {
            overrides.dataset_json = std::move(*dataset_text);
        }
        return params;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Error parsing optimization parameters: ") + e.what());
    }
}

std::expected<OptimizationParameters, std::string> read_optim_params_from_json(const std::filesystem::path& path) {
    ExplicitTrainingOverrides discarded;
    return read_optim_params_from_json(path, discarded);
}

} // namespace vnh::core::param
