// The training configuration file and reading optimisation parameters from files.

#include "core/parameters/parameters_files.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log_capture.hpp"
#include "core/python_oracle.hpp"

namespace {

using namespace vnh::core::param;
using nlohmann::json;
using vnh::core::testing::LogCapture;
using vnh::core::testing::ScratchDir;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TrainingParameters sample_run() {
    TrainingParameters params;
    params.dataset.data_path = "/data/garden";
    params.dataset.output_folder = "/out/garden";
    params.dataset.images = "images_4";
    params.server.tcp_connection = true;
    return params;
}

TEST(SaveTrainingParametersTest, FileLayout) {
    ScratchDir dir("vnh_config");
    LogCapture log;
    const auto target = dir.file("params.json");
    ASSERT_TRUE(save_training_parameters_to_json(sample_run(), target));
    const std::string text = read_text(target);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    EXPECT_TRUE(text.starts_with("{\n    \"dataset\": {\n        \"data_path\": \"/data/garden\",\n")) << text.substr(0, 80);

    const json document = json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"dataset", "optimization", "server", "timestamp"}));
    EXPECT_LT(text.find("\"dataset\""), text.find("\"optimization\""));
    EXPECT_LT(text.find("\"optimization\""), text.find("\"server\""));
    EXPECT_LT(text.find("\"server\""), text.find("\"timestamp\""));
    EXPECT_EQ(document["dataset"], sample_run().dataset.to_json());
    EXPECT_EQ(document["server"], sample_run().server.to_json());
    EXPECT_EQ(document["optimization"], OptimizationParameters{}.to_json());
    EXPECT_TRUE(std::regex_match(document["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
    EXPECT_EQ(log.matching("Saved config: " + target.string()).size(), 1u);
    // Only the target is left in the folder: the temporary sibling is gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{}), 1);
}

TEST(SaveTrainingParametersTest, TargetNames) {
    ScratchDir dir("vnh_config");
    ASSERT_TRUE(save_training_parameters_to_json(sample_run(), dir.path()));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("training_config.json")));

    const auto upper = dir.file("run.JSON"); // not ".json": taken as a folder name
    std::filesystem::create_directory(upper);
    ASSERT_TRUE(save_training_parameters_to_json(sample_run(), upper));
    EXPECT_TRUE(std::filesystem::is_regular_file(upper / "training_config.json"));

    const auto missing = dir.path() / "absent" / "params.json";
    const auto result = save_training_parameters_to_json(sample_run(), missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cannot write: " + missing.string());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST(SaveTrainingParametersTest, ReplacesAnExistingFile) {
    ScratchDir dir("vnh_config");
    const auto target = dir.file("params.json");
    write_text(target, "old");
    TrainingParameters params = sample_run();
    params.optimization.iterations = 1234;
    ASSERT_TRUE(save_training_parameters_to_json(params, target));
    EXPECT_EQ(json::parse(read_text(target))["optimization"]["iterations"], 1234);
}

TEST(SaveTrainingParametersTest, StepCountsAreSavedUnscaled) {
    ScratchDir dir("vnh_config");
    TrainingParameters params = sample_run();
    params.optimization.steps_scaler = 2.0f;
    params.optimization.apply_step_scaling();
    ASSERT_EQ(params.optimization.iterations, 60000u);
    ASSERT_TRUE(save_training_parameters_to_json(params, dir.path()));
    const json saved = json::parse(read_text(dir.file("training_config.json")))["optimization"];
    EXPECT_EQ(saved["iterations"], 30000);
    EXPECT_EQ(saved["stop_refine"], 25000);
    EXPECT_EQ(saved["eval_steps"], json::array({7000, 30000}));
    EXPECT_EQ(saved["steps_scaler"], 2.0);
    EXPECT_EQ(params.optimization.iterations, 60000u); // the run's record is left alone

    params = sample_run();
    params.optimization.iterations = 12345;
    ASSERT_TRUE(save_training_parameters_to_json(params, dir.path()));
    EXPECT_EQ(json::parse(read_text(dir.file("training_config.json")))["optimization"]["iterations"], 12345);
}

TEST(SaveTrainingParametersTest, InvalidUtf8IsAnError) {
    ScratchDir dir("vnh_config");
    TrainingParameters params = sample_run();
    params.dataset.images = "bad\xff";
    const auto result = save_training_parameters_to_json(params, dir.path());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Error saving training parameters: ")) << result.error();
    EXPECT_FALSE(std::filesystem::exists(dir.file("training_config.json")));
}

TEST(ReadOptimParamsTest, ReadsASavedFileBack) {
    ScratchDir dir("vnh_config");
    TrainingParameters params = sample_run();
    params.optimization.steps_scaler = 2.0f;
    params.optimization.means_lr = 3e-5f;
    params.optimization.apply_step_scaling();
    ASSERT_TRUE(save_training_parameters_to_json(params, dir.path()));

    ExplicitTrainingOverrides overrides;
    const auto read = read_optim_params_from_json(dir.file("training_config.json"), overrides);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->iterations, 30000u);
    EXPECT_EQ(read->steps_scaler, 2.0f);
    EXPECT_EQ(read->means_lr, 3e-5f);
    const json saved = json::parse(read_text(dir.file("training_config.json")));
    EXPECT_EQ(overrides.optimization_json, saved["optimization"].dump());
    EXPECT_EQ(overrides.dataset_json, saved["dataset"].dump());
}

TEST(ReadOptimParamsTest, BareOptimizationDocument) {
    ScratchDir dir("vnh_config");
    OptimizationParameters expected;
    expected.iterations = 777;
    const auto path = dir.file("opt.json");
    write_text(path, expected.to_json().dump());

    ExplicitTrainingOverrides overrides;
    overrides.dataset_json = R"({"images":"kept"})";
    const auto read = read_optim_params_from_json(path, overrides);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(overrides.optimization_json, expected.to_json().dump());
    EXPECT_EQ(overrides.dataset_json, R"({"images":"kept"})");
}

TEST(ReadOptimParamsTest, EmptyOrNonObjectDatasetLeavesTheDatasetText) {
    ScratchDir dir("vnh_config");
    for (const json& dataset : {json::object(), json("images"), json::array()}) {
        const auto path = dir.file("cfg.json");
        write_text(path, json{{"optimization", OptimizationParameters{}.to_json()}, {"dataset", dataset}}.dump());
        ExplicitTrainingOverrides overrides;
        overrides.dataset_json = "before";
        ASSERT_TRUE(read_optim_params_from_json(path, overrides));
        EXPECT_EQ(overrides.dataset_json, "before") << dataset.dump();
    }
}

TEST(ReadOptimParamsTest, FileErrors) {
    ScratchDir dir("vnh_config");
    const auto missing = dir.file("absent.json");
    auto read = read_optim_params_from_json(missing);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Config file not found: " + missing.string());

    for (const char* text : {R"({"optimization": {},})", ""}) {
        const auto path = dir.file("broken.json");
        write_text(path, text);
        read = read_optim_params_from_json(path);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with("JSON parse error in " + path.string() + ": [json.exception.parse_error"))
            << read.error();
    }
}

TEST(ReadOptimParamsTest, ParseAndValidationErrorsLeaveTheOverrides) {
    ScratchDir dir("vnh_config");
    struct Case {
        json document;
        std::string error;
    };
    json without_iterations = OptimizationParameters{}.to_json();
    without_iterations.erase("iterations");
    json zero_iterations = OptimizationParameters{}.to_json();
    zero_iterations["iterations"] = 0;
    json infinite_scaler = OptimizationParameters{}.to_json();
    infinite_scaler["steps_scaler"] = 1e39;
    infinite_scaler["q9_depth_reg"]["front_proximal_start_step"] = 10;
    json fractional_count = OptimizationParameters{}.to_json();
    fractional_count["refine_every"] = 1e30;
    const Case cases[] = {
        {without_iterations,
         "Error parsing optimization parameters: [json.exception.out_of_range.403] key 'iterations' not found"},
        {json{{"optimization", zero_iterations}},
         "Invalid optimization parameters: iterations must be within [1, 2147483647] (got 0)"},
        {infinite_scaler, "Error parsing optimization parameters: Q9 proximal step scaler must be finite"},
        {fractional_count, "Error parsing optimization parameters: refine_every must fit an unsigned 64-bit integer "
                           "(got 1e+30)"},
    };
    for (const Case& c : cases) {
        const auto path = dir.file("cfg.json");
        write_text(path, c.document.dump());
        ExplicitTrainingOverrides overrides{"opt", "data"};
        const auto read = read_optim_params_from_json(path, overrides);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
        EXPECT_EQ(overrides, (ExplicitTrainingOverrides{"opt", "data"}));
    }
}

TEST(ReadOptimParamsTest, ValidationSeesProximalCountsScaledAndTheResultAsRead) {
    ScratchDir dir("vnh_config");
    const auto path = dir.file("cfg.json");
    json document = OptimizationParameters{}.to_json();
    document["q9_depth_reg"]["enabled"] = true;
    document["q9_depth_reg"]["folder"] = dir.path().string();
    document["q9_depth_reg"]["far"] = 10.0;
    document["q9_depth_reg"]["start_step"] = 500;
    document["q9_depth_reg"]["front_proximal_start_step"] = 300;
    document["q9_depth_reg"]["front_proximal_stop_step"] = 400; // at or below start_step 500 as read

    document["steps_scaler"] = 1.0;
    write_text(path, document.dump());
    auto read = read_optim_params_from_json(path);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("Invalid optimization parameters: q9 front proximal stop step")) << read.error();

    document["steps_scaler"] = 2.0; // 800 after scaling: past both starts
    write_text(path, document.dump());
    read = read_optim_params_from_json(path);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->q9_depth_reg.front_proximal_start_step, 300u);
    EXPECT_EQ(read->q9_depth_reg.front_proximal_stop_step, 400u);
}

} // namespace
