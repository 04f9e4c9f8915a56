// Explicit options laid over restored training parameters, and the JSON helpers they use.

#include "core/parameters/explicit_overrides.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/parameters/step_scaling.hpp"
#include "core/python_oracle.hpp"

namespace {

using namespace vnh::core::param;
using nlohmann::json;
using vnh::core::testing::ScratchDir;

TEST(ExplicitOverridesTest, EmptyOverridesLeaveTheParametersUnchanged) {
    TrainingParameters params;
    params.optimization.iterations = 1234;
    params.dataset.images = "imgs";
    const TrainingParameters before = params;
    apply_explicit_training_overrides(params, ExplicitTrainingOverrides{});
    EXPECT_EQ(params, before);
}

TEST(ExplicitOverridesTest, KeyQueries) {
    ExplicitTrainingOverrides overrides;
    EXPECT_FALSE(overrides.has_optimization_key("iterations"));
    overrides.optimization_json = R"({"iterations": 5})";
    EXPECT_TRUE(overrides.has_optimization_key("iterations"));
    EXPECT_FALSE(overrides.has_optimization_key("iter"));
    EXPECT_FALSE(overrides.has_optimization_key(""));
    overrides.optimization_json = "[1, 2]";
    EXPECT_FALSE(overrides.has_optimization_key("iterations"));
    overrides.dataset_json = R"({"images": "x"})";
    EXPECT_TRUE(overrides.has_dataset_key("images"));
    overrides.dataset_json = "{";
    EXPECT_THROW(static_cast<void>(overrides.has_dataset_key("images")), json::parse_error);
}

TEST(ExplicitOverridesTest, ParseJsonObject) {
    EXPECT_EQ(parse_json_object(""), json::object());
    EXPECT_EQ(parse_json_object("3"), json::object());
    EXPECT_EQ(parse_json_object(R"({"a": 1})"), (json{{"a", 1}}));
    EXPECT_THROW(static_cast<void>(parse_json_object(R"({"a": 1} // note)")), json::parse_error);
}

TEST(MergeOverlayTest, TopLevelMembersReplaceWhole) {
    struct Case {
        std::string target;
        std::string overlay;
        std::string result;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"x":1}})", R"({"b":{"y":2}})", R"({"a":1,"b":{"y":2}})"},
        {R"({ "a" : 1 })", "{}", R"({ "a" : 1 })"}, // untouched byte for byte
        {R"({ "a" : 1 })", "", R"({ "a" : 1 })"},
        {R"({ "a" : 1 })", "[1]", R"({ "a" : 1 })"},
        {"", R"({"a":1})", R"({"a":1})"},
        {"[7]", R"({"a":"é"})", "{\"a\":\"é\"}"}, // non-object target starts empty; UTF-8 kept
    };
    for (const Case& c : cases) {
        std::string target = c.target;
        merge_explicit_json_overlay(target, c.overlay);
        EXPECT_EQ(target, c.result) << c.target << " + " << c.overlay;
    }
    std::string target = "{}";
    EXPECT_THROW(merge_explicit_json_overlay(target, "{"), json::parse_error);
}

TEST(ExplicitOverridesTest, DepthRegMergesOneLevelAndSeedReplacesWhole) {
    TrainingParameters params;
    params.optimization.q9_depth_reg.prune_every = 321;
    params.optimization.q9_depth_reg.folder = "depth";
    params.optimization.q9_depth_seed.max_seed_points = 77;

    ExplicitTrainingOverrides overrides;
    overrides.optimization_json = R"({"q9_depth_reg": {"enabled": true}})";
    apply_explicit_training_overrides(params, overrides);
    EXPECT_TRUE(params.optimization.q9_depth_reg.enabled);
    EXPECT_EQ(params.optimization.q9_depth_reg.prune_every, 321u);
    EXPECT_EQ(params.optimization.q9_depth_reg.folder, "depth");
    EXPECT_EQ(params.optimization.q9_depth_seed.max_seed_points, 77u);

    // The seeding object replaces the stored one whole: keys it lacks take their defaults.
    overrides.optimization_json = R"({"q9_depth_seed": {"enabled": true}})";
    apply_explicit_training_overrides(params, overrides);
    Q9DepthSeedParams expected;
    expected.enabled = true;
    EXPECT_EQ(params.optimization.q9_depth_seed, expected);
}

TEST(ExplicitOverridesTest, ExplicitStepCountsAreScaledStoredOnesAreNot) {
    TrainingParameters params;
    params.optimization.steps_scaler = 2.0f;
    params.optimization.stop_refine = 50000; // stored, already scaled
    params.optimization.start_refine = 1000;
    ExplicitTrainingOverrides overrides;
    overrides.optimization_json = R"({"stop_refine": 20000})";
    apply_explicit_training_overrides(params, overrides);
    EXPECT_EQ(params.optimization.stop_refine, 40000u);
    EXPECT_EQ(params.optimization.start_refine, 1000u);
    EXPECT_EQ(params.optimization.iterations, 30000u);
}

TEST(ExplicitOverridesTest, ExplicitScalerScalesTheExplicitCountsOnly) {
    TrainingParameters params;
    params.optimization.stop_refine = 25000;
    params.optimization.q9_depth_reg.prune_every = 150;
    ExplicitTrainingOverrides overrides;
    overrides.optimization_json =
        R"({"steps_scaler": 3.0, "iterations": 1000, "eval_steps": [10, 20], "q9_depth_reg": {"prune_every": 7}})";
    apply_explicit_training_overrides(params, overrides);
    EXPECT_EQ(params.optimization.steps_scaler, 3.0f);
    EXPECT_EQ(params.optimization.iterations, 3000u);
    EXPECT_EQ(params.optimization.eval_steps, (StepList{30, 60}));
    EXPECT_EQ(params.optimization.q9_depth_reg.prune_every, 21u);
    EXPECT_EQ(params.optimization.stop_refine, 25000u);
    EXPECT_EQ(params.optimization.save_steps, (StepList{7000, 30000}));
}

TEST(ExplicitOverridesTest, DatasetKeysAreAppliedInOrder) {
    TrainingParameters params;
    params.dataset.max_width = 100;
    ExplicitTrainingOverrides overrides;
    overrides.dataset_json = R"({"data_path": "/data/é", "output_folder": "/out/a", "output_path": "/out/b",
        "images": "images_2", "resize_factor": 2, "min_track_length": 3, "test_every": 4,
        "timelapse_images": ["a.png", "b.png"], "timelapse_every": 9, "output_name": "run",
        "invert_masks": true, "mask_threshold": 0.25, "centralize_dataset": "on",
        "loading_params": {"use_cpu_memory": false, "use_8bit_color": true}})";
    apply_explicit_training_overrides(params, overrides);
    const DatasetConfig& d = params.dataset;
    EXPECT_EQ(d.data_path, std::filesystem::path("/data/é"));
    EXPECT_EQ(d.output_folder, std::filesystem::path("/out/b"));
    EXPECT_EQ(d.images, "images_2");
    EXPECT_EQ(d.resize_factor, 2);
    EXPECT_EQ(d.max_width, 100);
    EXPECT_EQ(d.min_track_length, 3);
    EXPECT_EQ(d.test_every, 4);
    EXPECT_EQ(d.timelapse_images, (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_EQ(d.timelapse_every, 9);
    EXPECT_EQ(d.output_name, "run");
    EXPECT_TRUE(d.invert_masks);
    EXPECT_EQ(d.mask_threshold, 0.25f);
    EXPECT_EQ(d.centralize_dataset, "on");
    EXPECT_FALSE(d.loading_params.use_cpu_memory);
    EXPECT_FALSE(d.loading_params.use_16bit_color); // the stored value was already false
    EXPECT_EQ(d.loading_params.print_status_freq_num, 500);
}

TEST(ExplicitOverridesTest, LoadingParamsMergeOverTheStoredOnes) {
    TrainingParameters params;
    params.dataset.loading_params.use_16bit_color = true;
    params.dataset.loading_params.print_status_freq_num = 7;
    ExplicitTrainingOverrides overrides;
    overrides.dataset_json = R"({"loading_params": {"print_cache_status": false}})";
    apply_explicit_training_overrides(params, overrides);
    EXPECT_TRUE(params.dataset.loading_params.use_16bit_color);
    EXPECT_EQ(params.dataset.loading_params.print_status_freq_num, 7);
    EXPECT_FALSE(params.dataset.loading_params.print_cache_status);

    overrides.dataset_json = R"({"loading_params": 5})"; // not an object: ignored
    apply_explicit_training_overrides(params, overrides);
    EXPECT_EQ(params.dataset.loading_params.print_status_freq_num, 7);
}

TEST(ExplicitOverridesTest, WrongDatasetTypeThrowsAfterEarlierKeys) {
    TrainingParameters params;
    ExplicitTrainingOverrides overrides;
    overrides.dataset_json = R"({"images": "kept", "resize_factor": "two"})";
    EXPECT_THROW(apply_explicit_training_overrides(params, overrides), json::type_error);
    EXPECT_EQ(params.dataset.images, "kept");
}

TEST(ExplicitOverridesTest, FrontModes) {
    {
        TrainingParameters params;
        auto& depth = params.optimization.q9_depth_reg;
        depth.front_proximal = true;
        depth.front_proximal_margin_rel = 0.0025f;
        depth.front_weight = 0.7f;
        depth.legacy_front_weight = 0.3f;
        params.q9_depth_front_mode = "off";
        apply_explicit_training_overrides(params, {});
        EXPECT_EQ(depth.front_margin_rel, 0.0025f);
        EXPECT_FALSE(depth.front_proximal);
        EXPECT_EQ(depth.front_weight, 0.0f);
        EXPECT_EQ(depth.legacy_front_weight, 0.0f);
    }
    {
        TrainingParameters params;
        auto& depth = params.optimization.q9_depth_reg;
        depth.front_weight = 0.5f;
        depth.legacy_front_weight = 0.3f;
        params.q9_depth_front_mode = "proximal";
        apply_explicit_training_overrides(params, {});
        EXPECT_TRUE(depth.front_proximal);
        EXPECT_EQ(depth.legacy_front_weight, 0.0f);
        params.q9_depth_front_mode = "gradient";
        apply_explicit_training_overrides(params, {});
        EXPECT_FALSE(depth.front_proximal);
        EXPECT_EQ(depth.front_weight, 0.5f);
    }
    struct Bad {
        const char* mode;
        const char* message;
    };
    for (const Bad bad : {Bad{"gradient", "--q9-depth-front-mode gradient requires a positive --q9-depth-front-weight"},
                          Bad{"sideways", "--q9-depth-front-mode must be off, gradient or proximal"}}) {
        TrainingParameters params;
        params.optimization.q9_depth_reg.front_weight = 0.0f;
        params.q9_depth_front_mode = bad.mode;
        try {
            apply_explicit_training_overrides(params, {});
            ADD_FAILURE() << bad.mode;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), bad.message);
        }
    }
}

TEST(CarryCliOnlyTest, CopiesExactlyTheCarriedFields) {
    OptimizationParameters source;
    source.q9_far_growth_cap = 0.9f;
    source.q9_growth_plus_replace = true;
    source.q9_noise_cut_folder = "cuts";
    source.q9_stall_timeout_min = 5;
    source.q9_depth_header_prefetch_threads = 3;
    source.q9_run_cache_prepass_threads = 2;
    source.iterations = 1; // not carried
    source.q9_save_every = 9; // not carried

    OptimizationParameters target;
    q9_carry_cli_only_training(source, target);
    EXPECT_EQ(target.q9_far_growth_cap, 0.9f);
    EXPECT_TRUE(target.q9_growth_plus_replace);
    EXPECT_EQ(target.q9_noise_cut_folder, "cuts");
    EXPECT_EQ(target.q9_stall_timeout_min, 5u);
    EXPECT_EQ(target.q9_depth_header_prefetch_threads, 3u);
    EXPECT_EQ(target.q9_run_cache_prepass_threads, 2u);
    EXPECT_EQ(target.iterations, 30000u);
    EXPECT_EQ(target.q9_save_every, 0u);

    const OptimizationParameters copy = source;
    q9_carry_cli_only_training(source, source);
    EXPECT_EQ(source, copy);
}

TEST(ReadJsonFileTest, ReportsMissingMalformedAndReadsAnyValue) {
    ScratchDir dir("vnh_read_json");
    const auto missing = dir.file("absent.json");
    auto result = read_json_file(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Config file not found: " + missing.string());

    const auto bad = dir.file("bad.json");
    std::ofstream(bad) << R"({"a": 1,})";
    result = read_json_file(bad);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("JSON parse error in " + bad.string() + ": [json.exception.parse_error"))
        << result.error();

    const auto array = dir.file("array.json");
    std::ofstream(array) << "[1, 2]";
    result = read_json_file(array);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, json::array({1, 2}));

    result = read_json_file(dir.path()); // a folder cannot be read as a file
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cannot open config: " + dir.path().string());

    const auto empty = dir.file("empty.json");
    std::ofstream(empty).flush();
    result = read_json_file(empty);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("JSON parse error in " + empty.string() + ": ")) << result.error();
}

} // namespace
