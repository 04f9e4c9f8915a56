#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/argument_parser/cli_test_support.hpp"

namespace vnh::core::args {
namespace {

using testing::CliTest;

class TrainingParse : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        folder("data");
    }
    // A fresh training run from "data" to "out" with the extra arguments.
    param::TrainingParameters run(std::vector<std::string> extra) {
        std::vector<std::string> arguments{"-d", "data", "-o", "out"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return train(arguments);
    }
};

TEST_F(TrainingParse, IterationsGivenInEverySpellingCountAsExplicit) {
    for (const auto& spelling : std::vector<std::vector<std::string>>{
             {"--iter", "5000"}, {"--iter=5000"}, {"-i", "5000"}, {"-i5000"}}) {
        const auto params = run(spelling);
        EXPECT_EQ(params.optimization.iterations, 5000u) << spelling[0];
        EXPECT_TRUE(params.iterations_explicit) << spelling[0];
        EXPECT_TRUE(params.explicit_overrides.has_optimization_key("iterations")) << spelling[0];
    }
    EXPECT_FALSE(run({}).iterations_explicit);
}

TEST_F(TrainingParse, ShortOutputSpellingCountsAsGiven) {
    EXPECT_TRUE(train({"-d", "data", "-o./out"}).dataset.output_folder_explicit);
    EXPECT_TRUE(std::filesystem::is_directory("out"));
    EXPECT_FALSE(train({}).dataset.output_folder_explicit);
}

TEST_F(TrainingParse, ResizeFactorAutoIsAutomaticAndAbsentLeavesItAlone) {
    EXPECT_EQ(run({"-r", "auto"}).dataset.resize_factor, -1);
    EXPECT_EQ(run({"-r", "2"}).dataset.resize_factor, 2);
    EXPECT_EQ(run({}).dataset.resize_factor, param::DatasetConfig{}.resize_factor);
    EXPECT_FALSE(run({}).explicit_overrides.has_dataset_key("resize_factor"));
    EXPECT_TRUE(run({"-r", "4"}).explicit_overrides.has_dataset_key("resize_factor"));
    EXPECT_TRUE(error_of({"-d", "data", "-o", "out", "-r", "3"}).starts_with("Parse error: "));
    EXPECT_TRUE(error_of({"--resize-factor", "2"}).starts_with("Parse error: "));
    EXPECT_EQ(run({}).dataset.max_width, 3840);
}

TEST_F(TrainingParse, ConfigFileDatasetSectionAppliesToAFreshRun) {
    auto optimization = param::OptimizationParameters::mcmc_defaults();
    optimization.sh_degree = 1;
    std::ofstream("config.json") << nlohmann::json{{"optimization", optimization.to_json()},
                                                   {"dataset", {{"test_every", 5}, {"images", "photos"}}}}
                                        .dump();
    const auto params = run({"--config", "config.json", "--sh-degree", "3"});
    EXPECT_EQ(params.optimization.strategy, "mcmc");
    EXPECT_EQ(params.optimization.sh_degree, 3);
    EXPECT_EQ(params.dataset.test_every, 5);
    EXPECT_EQ(params.dataset.images, "photos");
    // The command line still wins over the file.
    EXPECT_EQ(run({"--config", "config.json", "--test-every", "2"}).dataset.test_every, 2);
    EXPECT_EQ(error_of({"-d", "data", "-o", "out", "--config", "config.json", "--strategy", "ktvl"}),
              "--strategy conflicts with config file");
    EXPECT_EQ(error_of({"-d", "data", "-o", "out", "--config", "missing.json"}),
              "Config load failed: Config file not found: missing.json");
}

TEST_F(TrainingParse, GutIsCarriedIntoAViewRun) {
    touch("scene.ply");
    EXPECT_TRUE(train({"-v", "scene.ply", "--gut"}).optimization.gut);
    EXPECT_FALSE(train({"-v", "scene.ply"}).optimization.gut);
    const auto view = train({"-v", "scene.ply", "--mcp-port", "8080", "--iter", "5", "-d", "nothere"});
    EXPECT_EQ(view.mcp_port, 8080);
    EXPECT_EQ(view.optimization.iterations, 30000u);
    EXPECT_EQ(error_of({"-v", "scene.ply", "--mcp-port", "0"}), "ERROR: --mcp-port must be between 1 and 65535");
}

TEST_F(TrainingParse, ViewFolderScan) {
    touch("views/b.ply");
    touch("views/a.SPZ");
    touch("views/notes.txt");
    folder("views/c.ply");
    const auto params = train({"-v", "views"});
    ASSERT_EQ(params.view_paths.size(), 2u);
    EXPECT_EQ(params.view_paths[0].filename(), "a.SPZ");
    EXPECT_EQ(params.view_paths[1].filename(), "b.ply");
    folder("empty");
    EXPECT_EQ(error_of({"-v", "empty"}), "No supported files found in: empty");
    touch("x.txt");
    EXPECT_EQ(error_of({"-v", "x.txt"}), "Unsupported file format: x.txt");
}

struct ErrorCase {
    std::vector<std::string> arguments;
    std::string error; // exact, or the start of it when it ends with "..."
};

TEST_F(TrainingParse, RefusedCommandLines) {
    touch("a.ply");
    const std::vector<ErrorCase> cases{
        {{"-d", "data"}, "ERROR: Training mode requires both --data-path and --output-path\n\n..."},
        {{"-o", "out"}, "ERROR: Training mode requires both --data-path and --output-path\n\n..."},
        {{"-d", "data", "-o", "out", "--strategy", "MCMC"},
         "ERROR: Invalid optimization strategy 'MCMC'. Valid strategies are: mcmc, ktvl, igs+ (legacy aliases: "
         "ktlv, vnh)"},
        {{"--freeze", "--add-splat", "a.ply"}, "--freeze must immediately follow --add-splat <path>"},
        {{"-d", "data", "-o", "out", "--add-splat", "missing.ply"}, "Added splat does not exist: missing.ply"},
        {{"--headless"}, "ERROR: Headless mode requires --data-path or --resume (--resume file.varn counts as a "
                         "project source)\n\n..."},
        {{"-d", "data", "-o", "out", "--tcp-connection"}, "ERROR: TCP connection mode requires --headless\n\n..."},
        {{"-d", "data", "-o", "out", "--lod-levels", "9"}, "Invalid SSOG LOD options"},
        {{"-d", "data", "-o", "out", "--sh-degree", "4"}, "ERROR: --sh-degree must be 0, 1, 2, or 3"},
        {{"-d", "data", "-o", "out", "--mcp-port", "65536"}, "ERROR: --mcp-port must be between 1 and 65535"},
        {{"-d", "data", "-o", "out", "--q9-stall-timeout-min", "10081"},
         "ERROR: --q9-stall-timeout-min must be within [0, 10080] (0 disables)"},
        {{"-d", "data", "-o", "out", "--q9-mask-opacity-penalty-power", "0"},
         "ERROR: --q9-mask-opacity-penalty-power must be finite and positive"},
        {{"-d", "data", "-o", "out", "--init-num-pts", "0"}, "ERROR: --init-num-pts must be greater than 0"},
        {{"-d", "data", "-o", "out", "--bg-mode", "Image"},
         "ERROR: --bg-mode must be one of solidcolor, modulation, image, random, or skybox"},
        {{"-d", "data", "-o", "out", "--bg-mode", "image"}, "ERROR: --bg-image-path is required when --bg-mode image"},
        {{"-d", "data", "-o", "out", "--bg-color", "#FFF"},
         "ERROR: --bg-color must be #RRGGBB or (R,G,B) with 0-255 channels"},
        {{"-d", "data", "-o", "out", "--q9-scale-floor", "0.3,0.25"},
         "--q9-scale-floor takes MIN[,MID] pixels with 0 <= MIN <= MID <= 2, e.g. 0.25,0.3"},
        {{"-d", "data", "-o", "out", "--q9-noise-cut-texture-seed-window", "0.3,0.8"},
         "--q9-noise-cut-texture-seed-window needs --q9-noise-cut-texture-seed"},
        {{"-d", "data", "-o", "out", "--q9-depth-front-mode", "gradient", "--q9-depth-front-proximal"},
         "--q9-depth-front-mode conflicts with an explicit proximal/front weight flag"},
        {{"-d", "data", "-o", "out", "--q9-depth-front-proximal-stop-step", "4294967296"},
         "Q9 front proximal start/warmup/stop require integer values in [0,4294967295]"},
        {{"-d", "data", "-o", "out", "--q9-checkpoint-name", "/run.q9r"},
         "--q9-checkpoint-name must be a relative path"},
        {{"-d", "data", "-o", "out", "--q9-checkpoint-name", "a/../run.q9r"},
         "--q9-checkpoint-name must not escape the output directory"},
        {{"-d", "data", "-o", "out", "--q9-save-every", "100"},
         "Q9 managed saves require both --q9-save-every and --q9-save-every-output-name"},
        {{"-d", "data", "-o", "out", "--q9-save-every", "10", "--q9-save-every-output-name", "final.ply",
          "--output-name", "final"},
         "Q9 managed snapshot and terminal output names must differ"},
        {{"--q9-run-cache-mode", "build"}, "--q9-run-cache-mode requires --q9-custom-root-dir"},
        {{"--q9-custom-root-dir="}, "--q9-custom-root-dir cannot be empty"},
        {{"-d", "data", "-o", "out", "--profile-window", "5:5"}, "--profile-window requires 0 <= START < STOP"},
        {{"--resume", "missing.resume"}, "Checkpoint file does not exist: missing.resume"},
        {{"-d", "data", "-o", "a.ply"}, "Failed to create output directory 'a.ply': ..."},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.arguments);
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(TrainingParse, AcceptedBoundaries) {
    for (const auto& extra : std::vector<std::vector<std::string>>{
             {"--sh-degree", "3"}, {"--mcp-port", "65535"}, {"--q9-stall-timeout-min", "10080"},
             {"--min-opacity", "1"}, {"--prune-ratio", "0"}, {"--lod-chunk-min", "0"},
             {"--q9-depth-front-proximal-stop-step", "4294967295"}, {"--bg-color", " ( 255 , 128 , 0 ) "},
             {"--q9-checkpoint-name", "./run.q9r"}, {"--strategy", "vnh"}}) {
        (void)run(extra);
    }
    EXPECT_EQ(run({"--strategy", "vnh"}).optimization.strategy, "vnh");
    EXPECT_EQ(run({"--mcp-port", "8080"}).mcp_port, 8080);
}

TEST_F(TrainingParse, ApplyStepWritesGivenValuesAndDerivedSettings) {
    const auto params = run({"--bg-mode", "modulation", "--bg-color", "#FF8000", "--eval-steps", "500",
                             "--eval-steps", "100", "--eval-steps", "500", "--eval-steps", "-1", "--no-cpu-cache",
                             "--use-16bit", "--ppisp-controller", "--background-improvements",
                             "--no-background-improvements", "--q9-solid-weight", "1", "--q9-sort-jitter", "0.5",
                             "--q9-sort-consistency", "1.6,2", "--q9-sort-consistency-scope", "all", "--python-script", "a.py", "--python-script", "b.py"});
    const auto& o = params.optimization;
    EXPECT_EQ(o.bg_mode, param::BackgroundMode::Modulation);
    EXPECT_TRUE(o.bg_modulation);
    EXPECT_FLOAT_EQ(o.bg_color[1], 128.0f / 255.0f);
    EXPECT_TRUE(params.bg_color_explicit);
    EXPECT_FALSE(run({}).bg_color_explicit);
    EXPECT_EQ(o.eval_steps, (param::StepList{100, 500}));
    EXPECT_FALSE(params.dataset.loading_params.use_cpu_memory);
    EXPECT_TRUE(params.dataset.loading_params.use_16bit_color);
    EXPECT_TRUE(o.use_ppisp);
    EXPECT_FALSE(o.background_improvements);
    EXPECT_EQ(o.q9_solid_neighbors, 128);
    EXPECT_FLOAT_EQ(o.q9_solid_range_veto, 0.15f);
    EXPECT_EQ(o.q9_solid_veto_spread, 12);
    EXPECT_FLOAT_EQ(o.q9_solid_band_back, 0.25f);
    EXPECT_TRUE(o.q9_sort_consistency);
    EXPECT_FLOAT_EQ(o.q9_sort_consistency_lambda, 1.6f);
    EXPECT_EQ(o.q9_sort_consistency_every, 2);
    ASSERT_EQ(params.python_scripts.size(), 2u);
    const auto dataset = nlohmann::json::parse(params.explicit_overrides.dataset_json);
    EXPECT_EQ(dataset["loading_params"], (nlohmann::json{{"use_cpu_memory", false}, {"use_16bit_color", true}}));
    EXPECT_TRUE(params.explicit_overrides.has_optimization_key("use_ppisp"));
    EXPECT_TRUE(params.explicit_overrides.has_optimization_key("ppisp_use_controller"));
}

TEST_F(TrainingParse, DepthOptionsReachTheDepthRecords) {
    const auto params = run({"--q9-depth-legacy-front-weight", "0.3", "--q9-depth-front-margin-rel", "0.1",
                             "--q9-depth-front-proximal-start-step", "100",
                             "--q9-depth-keep-max"});
    const auto& depth = params.optimization.q9_depth_reg;
    EXPECT_FLOAT_EQ(depth.legacy_front_weight, 0.3f);
    EXPECT_FLOAT_EQ(depth.front_weight, 0.0f);
    EXPECT_FLOAT_EQ(depth.legacy_front_margin_rel, 0.1f);
    EXPECT_FLOAT_EQ(depth.front_margin_rel, 0.1f);
    EXPECT_FALSE(depth.ignore_max_depth);
    const auto optimization = nlohmann::json::parse(params.explicit_overrides.optimization_json);
    EXPECT_EQ(optimization["q9_depth_reg"], (nlohmann::json{{"front_proximal_start_step", 100}}));
}

TEST_F(TrainingParse, CommandLineValuesJoinTheConfigFileKeysAsExplicit) {
    auto optimization = param::OptimizationParameters::ktvl_defaults();
    optimization.sh_degree = 1;
    std::ofstream("config.json") << nlohmann::json{{"optimization", optimization.to_json()}}.dump();
    const auto params = run({"--config", "config.json", "--sh-degree", "3"});
    const auto recorded = nlohmann::json::parse(params.explicit_overrides.optimization_json);
    EXPECT_EQ(recorded["sh_degree"], 3);
    EXPECT_TRUE(recorded.contains("iterations")); // a key the file gave
}

TEST_F(TrainingParse, FrontModeOffClearsTheFrontWeights) {
    const auto params = run({"--q9-depth-front-mode", "off"});
    EXPECT_EQ(params.q9_depth_front_mode, "off");
    EXPECT_FALSE(params.optimization.q9_depth_reg.front_proximal);
    EXPECT_FLOAT_EQ(params.optimization.q9_depth_reg.front_weight, 0.0f);
    EXPECT_FLOAT_EQ(params.optimization.q9_depth_reg.legacy_front_weight, 0.0f);
}

TEST_F(TrainingParse, DeprecatedOptionsAreOnlyWarnedAbout) {
    const auto params = run({"--q9-grad-threshold=0.5"});
    EXPECT_EQ(params.optimization.growth_grad_threshold, param::OptimizationParameters::ktvl_defaults().growth_grad_threshold);
}

TEST_F(TrainingParse, EnvironmentIsRestoredBetweenTests) {
    // The custom root sets process variables; the fixture restores them afterwards.
    (void)train({"--q9-custom-root-dir", "rt"});
    EXPECT_TRUE(std::filesystem::is_directory("rt"));
    EXPECT_NE(std::getenv("Q9_CUSTOM_ROOT_DIR"), nullptr);
}

} // namespace
} // namespace vnh::core::args
