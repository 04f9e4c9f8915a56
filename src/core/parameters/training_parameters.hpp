#pragma once

// The value records that carry the settings of a training, viewing or rendering run from
// the command line, configuration files and checkpoints to the trainer and the viewer.
// Members and defaults come from training_fields.hpp. Paths are held natively and
// written to JSON as UTF-8; an empty path means "not given".
//
// Invariants every writer of a TrainingParameters keeps: add_splat_freeze has one entry
// per add_splat_paths entry; at most one resume source is engaged; the *_explicit flags
// are set only together with the values they describe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/export.hpp"
#include "core/parameters/export_format.hpp"
#include "core/parameters/optimization_parameters.hpp"
#include "core/parameters/training_fields.hpp"

namespace vnh::core::param {

// Image loading and caching settings of a dataset.
struct VNH_CORE_API LoadingParams {
    VNH_LOADING_PARAMS_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    LoadingParams();
    LoadingParams(const LoadingParams&);
    LoadingParams(LoadingParams&&) noexcept;
    LoadingParams& operator=(const LoadingParams&);
    LoadingParams& operator=(LoadingParams&&) noexcept;
    ~LoadingParams();
    bool operator==(const LoadingParams&) const = default;

    [[nodiscard]] nlohmann::json to_json() const;
    // Starts from the defaults and reads each key that is present; a document that is no
    // object yields the defaults. A legacy "use_8bit_color" sets use_16bit_color to its
    // negation when "use_16bit_color" is absent.
    [[nodiscard]] static LoadingParams from_json(const nlohmann::json& document);
};

// One dataset and where the run writes its results.
struct VNH_CORE_API DatasetConfig {
    VNH_DATASET_CONFIG_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    DatasetConfig();
    DatasetConfig(const DatasetConfig&);
    DatasetConfig(DatasetConfig&&) noexcept;
    DatasetConfig& operator=(const DatasetConfig&);
    DatasetConfig& operator=(DatasetConfig&&) noexcept;
    ~DatasetConfig();
    bool operator==(const DatasetConfig&) const = default;

    [[nodiscard]] nlohmann::json to_json() const;
    // "data_path", "output_folder", "images", "resize_factor", "test_every" and
    // "max_width" must be present (the JSON library's key-not-found error otherwise);
    // every other key is read when present.
    [[nodiscard]] static DatasetConfig from_json(const nlohmann::json& document);

    // Empty when valid, else the message of the first broken rule (validation.hpp).
    [[nodiscard]] std::string validate() const;
};

// TCP signalling of a headless run; -1 ports mean automatic.
struct VNH_CORE_API ServerConfig {
    VNH_SERVER_CONFIG_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    ServerConfig();
    ServerConfig(const ServerConfig&);
    ServerConfig(ServerConfig&&) noexcept;
    ServerConfig& operator=(const ServerConfig&);
    ServerConfig& operator=(ServerConfig&&) noexcept;
    ~ServerConfig();
    bool operator==(const ServerConfig&) const = default;

    [[nodiscard]] nlohmann::json to_json() const;
    [[nodiscard]] static ServerConfig from_json(const nlohmann::json& document);
};

// A headless render of a camera path to a video.
struct VNH_CORE_API RenderPathConfig {
    VNH_RENDER_PATH_CONFIG_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    RenderPathConfig();
    RenderPathConfig(const RenderPathConfig&);
    RenderPathConfig(RenderPathConfig&&) noexcept;
    RenderPathConfig& operator=(const RenderPathConfig&);
    RenderPathConfig& operator=(RenderPathConfig&&) noexcept;
    ~RenderPathConfig();
    bool operator==(const RenderPathConfig&) const = default;
};

// Level-of-detail settings of the SSOG and SOG encoders.
struct SsogLodSettings {
    VNH_SSOG_LOD_SETTINGS_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    bool operator==(const SsogLodSettings&) const = default;
};

// The keys given explicitly on the command line or in a configuration file, as two JSON
// object texts.
struct ExplicitTrainingOverrides {
    std::string optimization_json;
    std::string dataset_json;

    [[nodiscard]] bool empty() const noexcept { return optimization_json.empty() && dataset_json.empty(); }
    // Whether the text holds a top-level member `key` (explicit_overrides.cpp); malformed
    // JSON throws the library's parse error.
    [[nodiscard]] VNH_CORE_API bool has_optimization_key(std::string_view key) const;
    [[nodiscard]] VNH_CORE_API bool has_dataset_key(std::string_view key) const;
    bool operator==(const ExplicitTrainingOverrides&) const = default;
};

// All settings of one run.
struct VNH_CORE_API TrainingParameters {
    VNH_TRAINING_PARAMETERS_FIELDS(VNH_PARAM_DECLARE_MEMBER)

    TrainingParameters();
    TrainingParameters(const TrainingParameters&);
    TrainingParameters(TrainingParameters&&) noexcept;
    TrainingParameters& operator=(const TrainingParameters&);
    TrainingParameters& operator=(TrainingParameters&&) noexcept;
    ~TrainingParameters();
    bool operator==(const TrainingParameters&) const = default;

    // Empty when valid, else the message of the first broken rule (validation.hpp). Reads
    // the file system; a file-system error other than "not found" while testing the
    // add-splat files or the PPISP sidecar escapes as std::filesystem::filesystem_error.
    [[nodiscard]] std::string validate() const;
};

} // namespace vnh::core::param
