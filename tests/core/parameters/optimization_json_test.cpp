#include "core/parameters/optimization_json.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log_capture.hpp"
#include "core/parameters/optimization_parameters.hpp"

namespace {

using json = nlohmann::json;
using vnh::core::param::BackgroundMode;
using vnh::core::param::check_depth_front_mode;
using vnh::core::param::MaskMode;
using vnh::core::param::OptimizationParameters;
using vnh::core::param::Q9DepthRegParams;
using vnh::core::param::read_q9_uint32;
using vnh::core::param::StepList;
using vnh::core::testing::LogCapture;
using ::testing::HasSubstr;

const std::vector<std::string> required_keys = {"iterations", "sh_degree", "means_lr", "shs_lr",
                                                 "opacity_lr", "scaling_lr", "rotation_lr", "lambda_dssim",
                                                 "refine_every", "start_refine", "stop_refine", "min_opacity"};

// A document holding only the required keys, with the given values.
json required_only(const OptimizationParameters& source) {
    const json full = source.to_json();
    json document = json::object();
    for (const std::string& key : required_keys) {
        document[key] = full.at(key);
    }
    return document;
}

// Replaces every scalar of `value` with a different one of the same JSON kind, keeping
// integers in the signed 32-bit range so that every integer field can hold them.
void scramble(json& value, std::mt19937_64& rng) {
    switch (value.type()) {
    case json::value_t::object:
    case json::value_t::array:
        for (json& element : value) {
            scramble(element, rng);
        }
        break;
    case json::value_t::boolean:
        value = !value.get<bool>();
        break;
    case json::value_t::number_float: {
        float f = 0.0f;
        do {
            f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        } while (!std::isfinite(f));
        value = static_cast<double>(f);
        break;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
        const bool negative = value.is_number_integer() && value.get<std::int64_t>() < 0;
        const auto magnitude = static_cast<std::int64_t>(rng() % 2147483647u) + 1;
        value = negative ? -magnitude : magnitude;
        break;
    }
    case json::value_t::string:
        value = value.get<std::string>() + "-" + std::to_string(rng() % 1000) + "-\xC3\xA4";
        break;
    default:
        break;
    }
}

TEST(OptimizationJsonTest, DefaultDocumentHasEveryKeyOfEachGroup) {
    const json document = OptimizationParameters{}.to_json();
    ASSERT_TRUE(document.is_object());
    // 95 registered, 14 other hand-written keys, the two nested objects; the conditional
    // keys are absent for a default record.
    EXPECT_EQ(document.size(), 111u);
    EXPECT_EQ(document.at("q9_depth_reg").size(), 133u);
    EXPECT_EQ(document.at("q9_depth_seed").size(), 37u);
    EXPECT_EQ(document.at("q9_depth_reg").at("front_semantics_version"), 3);
    for (const char* absent : {"bg_image_path", "q9_bg_skybox_px_path", "explore_starvation_weighting",
                               "ppisp", "bilateral_grid_x", "auto_train", "q9_far_growth_cap", "config_file",
                               "q9_steps_after_max_cap"}) {
        EXPECT_FALSE(document.contains(absent)) << absent;
    }
    for (const char* present : {"use_ppisp", "ppisp_freeze_gaussians_on_distill", "bilateral_grid_X",
                                "ppisp_sidecar_path", "q9_max_init_pc", "bg_color", "eval_steps"}) {
        EXPECT_TRUE(document.contains(present)) << present;
    }
    EXPECT_EQ(document.at("ppisp_sidecar_path"), "");
    EXPECT_EQ(document.at("mask_mode"), "none");
    EXPECT_EQ(document.at("densify_error_map"), "ssim_cs");
    EXPECT_EQ(document.at("bg_mode"), "solid_color");
    EXPECT_EQ(document.at("q9_depth_reg").count("mirror_virtual_depth_export"), 0u);
}

TEST(OptimizationJsonTest, FloatsAreWrittenWidenedInShortestForm) {
    OptimizationParameters p;
    p.init_scaling = 0.1f;
    p.steps_scaler = 1.0f;
    const std::string text = p.to_json().dump();
    EXPECT_THAT(text, HasSubstr("\"init_scaling\":0.10000000149011612"));
    EXPECT_THAT(text, HasSubstr("\"steps_scaler\":1.0"));
    EXPECT_THAT(text, HasSubstr("\"iterations\":30000,"));
}

TEST(OptimizationJsonTest, KeysAreSortedBytewise) {
    const std::string text = OptimizationParameters{}.to_json().dump();
    const auto w = text.find("\"bilateral_grid_W\"");
    const auto x = text.find("\"bilateral_grid_X\"");
    const auto y = text.find("\"bilateral_grid_Y\"");
    const auto lr = text.find("\"bilateral_grid_lr\"");
    ASSERT_NE(lr, std::string::npos);
    EXPECT_LT(w, x);
    EXPECT_LT(x, y);
    EXPECT_LT(y, lr);
}

// Every key of the document survives a read and a write bit for bit: each scalar is set
// to a random value of its kind, read, written again and compared as text.
TEST(OptimizationJsonTest, EveryKeyRoundTripsBitForBit) {
    std::mt19937_64 rng(20240517);
    for (int round = 0; round < 8; ++round) {
        json document = OptimizationParameters{}.to_json();
        document["bg_image_path"] = "backgrounds/plate.png";
        for (const char* face : {"px", "nx", "py", "ny", "pz", "nz"}) {
            document[std::string("q9_bg_skybox_") + face + "_path"] = std::string("sky/") + face + ".exr";
        }
        document["explore_starvation_weighting"] = false;
        scramble(document, rng);
        document["explore_starvation_weighting"] = false; // only ever written as false
        document["strategy"] = round % 2 == 0 ? "mcmc" : "igs+";
        document["mask_mode"] = "alpha_consistent";
        document["normal_loss_space"] = "camera-opengl";
        document["densify_error_map"] = "ssim";
        document["bg_mode"] = round % 2 == 0 ? "skybox" : "random";
        document["q9_depth_reg"]["front_semantics_version"] = 3;
        document["eval_steps"] = json::array({std::uint64_t{1} << 63, 0, 17});

        const OptimizationParameters read = OptimizationParameters::from_json(document);
        const json written = read.to_json();
        EXPECT_EQ(written.dump(), document.dump());
        EXPECT_EQ(OptimizationParameters::from_json(written), read);
    }
}

TEST(OptimizationJsonTest, RoundTripKeepsRecordsWithCanonicalStrategy) {
    for (const OptimizationParameters& source :
         {OptimizationParameters{}, OptimizationParameters::ktvl_defaults(), OptimizationParameters::mcmc_defaults(),
          OptimizationParameters::igs_plus_defaults()}) {
        EXPECT_EQ(OptimizationParameters::from_json(source.to_json()), source);
    }
}

TEST(OptimizationJsonTest, FieldsWithoutKeysKeepTheirDefaultsThroughTheJsonForm) {
    OptimizationParameters p;
    p.q9_solid_weight = 3.0f;
    p.auto_train = true;
    p.config_file = "run.json";
    p.q9_depth_reg.mirror_virtual_depth_export = true;
    p.q9_depth_reg.mirror_virtual_depth_export_readers = 9;
    const OptimizationParameters read = OptimizationParameters::from_json(p.to_json());
    EXPECT_EQ(read.q9_solid_weight, 0.0f);
    EXPECT_FALSE(read.auto_train);
    EXPECT_TRUE(read.config_file.empty());
    EXPECT_FALSE(read.q9_depth_reg.mirror_virtual_depth_export);
    EXPECT_EQ(read.q9_depth_reg.mirror_virtual_depth_export_readers, 4u);
}

TEST(OptimizationJsonTest, EmptyObjectFailsOnTheFirstRequiredKey) {
    try {
        static_cast<void>(OptimizationParameters::from_json(json::object()));
        FAIL() << "expected an exception";
    } catch (const json::out_of_range& error) {
        EXPECT_EQ(error.id, 403);
        EXPECT_STREQ(error.what(), "[json.exception.out_of_range.403] key 'iterations' not found");
    }
}

TEST(OptimizationJsonTest, NonObjectFailsWithTheAtTypeError) {
    try {
        static_cast<void>(OptimizationParameters::from_json(json::array()));
        FAIL() << "expected an exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 304);
        EXPECT_THAT(error.what(), HasSubstr("cannot use at() with array"));
    }
}

TEST(OptimizationJsonTest, EachRequiredKeyIsNeeded) {
    const json complete = required_only(OptimizationParameters{});
    for (const std::string& key : required_keys) {
        json document = complete;
        document.erase(key);
        try {
            static_cast<void>(OptimizationParameters::from_json(document));
            ADD_FAILURE() << "missing " << key << " was accepted";
        } catch (const json::out_of_range& error) {
            EXPECT_THAT(error.what(), HasSubstr("key '" + key + "' not found"));
        }
    }
}

TEST(OptimizationJsonTest, RequiredKeysAloneGiveTheDefaultRecordWithThoseValues) {
    OptimizationParameters expected;
    expected.iterations = 1234;
    expected.sh_degree = 1;
    expected.means_lr = 0.5f;
    expected.shs_lr = 0.25f;
    expected.opacity_lr = 0.125f;
    expected.scaling_lr = 0.0625f;
    expected.rotation_lr = 0.03125f;
    expected.lambda_dssim = 0.75f;
    expected.refine_every = 7;
    expected.start_refine = 8;
    expected.stop_refine = 9;
    expected.min_opacity = 0.01f;
    EXPECT_EQ(OptimizationParameters::from_json(required_only(expected)), expected);
}

TEST(OptimizationJsonTest, StrategySelectsThePresetAndIsStoredCanonically) {
    json document = required_only(OptimizationParameters{});
    document["strategy"] = "vnh";
    const OptimizationParameters read = OptimizationParameters::from_json(document);
    EXPECT_EQ(read.strategy, "ktvl");
    EXPECT_EQ(read.max_cap, 5000000); // from the ktvl preset, not in the document
    EXPECT_EQ(read.far_seed_dose, 2000u);
}

TEST(OptimizationJsonTest, UnknownStrategyWarnsTwiceAndKeepsTheDefaultRecord) {
    LogCapture log;
    json document = required_only(OptimizationParameters{});
    document["strategy"] = "foo";
    const OptimizationParameters read = OptimizationParameters::from_json(document);
    EXPECT_EQ(read, OptimizationParameters{});
    EXPECT_EQ(log.matching("Invalid strategy 'foo' in JSON, using default").size(), 2u);

    OptimizationParameters odd;
    odd.strategy = "foo";
    EXPECT_EQ(odd.to_json().at("strategy"), "foo");
    odd.strategy = "ktlv";
    EXPECT_EQ(odd.to_json().at("strategy"), "ktvl");
}

TEST(OptimizationJsonTest, SkyboxBackgroundIsSpelledByName) {
    json document = required_only(OptimizationParameters{});
    document["bg_mode"] = "skybox";
    const OptimizationParameters read = OptimizationParameters::from_json(document);
    EXPECT_EQ(read.bg_mode, BackgroundMode::Skybox);
    EXPECT_EQ(read.to_json().at("bg_mode"), "skybox");

    for (const char* label : {"Skybox", "SolidColor"}) {
        document["bg_mode"] = label;
        EXPECT_EQ(OptimizationParameters::from_json(document).bg_mode, BackgroundMode::SolidColor) << label;
    }
}

TEST(OptimizationJsonTest, EnumerationTokensAndInvalidValues) {
    json document = required_only(OptimizationParameters{});
    document["mask_mode"] = "segment_and_ignore";
    EXPECT_EQ(OptimizationParameters::from_json(document).mask_mode, MaskMode::SegmentAndIgnore);
    document["mask_mode"] = "SegmentAndIgnore"; // a display label, not a token
    EXPECT_EQ(OptimizationParameters::from_json(document).mask_mode, MaskMode::None);

    OptimizationParameters p;
    p.mask_mode = static_cast<MaskMode>(7);
    try {
        static_cast<void>(p.to_json());
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Optimization enum has an invalid value: mask_mode");
    }
}

TEST(OptimizationJsonTest, StepListsAcceptSeveralShapes) {
    struct Case {
        json value;
        StepList expected;
    };
    const std::vector<Case> cases = {
        {json(5000), {5000}},
        {json(nullptr), {}},
        {json::array({7000.9}), {7000}},
        {json::array({3, 1, 3}), {3, 1, 3}},
        {json::object({{"b", 2}, {"a", 1}}), {1, 2}},
    };
    for (const Case& c : cases) {
        json document = required_only(OptimizationParameters{});
        document["eval_steps"] = c.value;
        EXPECT_EQ(OptimizationParameters::from_json(document).eval_steps, c.expected) << c.value.dump();
    }
    json document = required_only(OptimizationParameters{});
    document["save_steps"] = json::array({"7000"});
    try {
        static_cast<void>(OptimizationParameters::from_json(document));
        FAIL() << "expected an exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 302);
        EXPECT_THAT(error.what(), HasSubstr("type must be number, but is string"));
    }
}

TEST(OptimizationJsonTest, BackgroundColourNeedsExactlyThreeNumbers) {
    for (const json& value : {json::array({1, 0}), json("red"), json::array({1, 0, 0, 0})}) {
        json document = required_only(OptimizationParameters{});
        document["bg_color"] = value;
        EXPECT_EQ(OptimizationParameters::from_json(document).bg_color[0], 0.0f) << value.dump();
    }
    json document = required_only(OptimizationParameters{});
    document["bg_color"] = json::array({1, true, 0.25});
    const auto colour = OptimizationParameters::from_json(document).bg_color;
    EXPECT_EQ(colour[0], 1.0f);
    EXPECT_EQ(colour[1], 1.0f);
    EXPECT_EQ(colour[2], 0.25f);
}

TEST(OptimizationJsonTest, LegacyDepthLossModesMigrateOnce) {
    LogCapture log;
    json document = required_only(OptimizationParameters{});
    document["depth_loss_mode"] = "pearson";
    EXPECT_EQ(OptimizationParameters::from_json(document).depth_loss_mode, "ssi");
    EXPECT_EQ(log.starting_with("Migrating legacy depth loss mode 'pearson' to 'ssi'").size(), 1u);
    document["depth_loss_mode"] = "Pearson";
    EXPECT_EQ(OptimizationParameters::from_json(document).depth_loss_mode, "Pearson");
}

TEST(OptimizationJsonTest, ExploreStarvationWeightingIsWrittenOnlyWhenOff) {
    OptimizationParameters p;
    EXPECT_FALSE(p.to_json().contains("explore_starvation_weighting"));
    p.explore_starvation_weighting = false;
    const json document = p.to_json();
    EXPECT_EQ(document.at("explore_starvation_weighting"), false);
    EXPECT_FALSE(OptimizationParameters::from_json(document).explore_starvation_weighting);
}

TEST(OptimizationJsonTest, NonFiniteFloatIsWrittenAsNullAndRefusedOnRead) {
    OptimizationParameters p;
    p.tv_loss_weight = std::numeric_limits<float>::infinity();
    const json document = json::parse(p.to_json().dump());
    EXPECT_TRUE(document.at("tv_loss_weight").is_null());
    try {
        static_cast<void>(OptimizationParameters::from_json(document));
        FAIL() << "expected an exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 302);
        EXPECT_THAT(error.what(), HasSubstr("type must be number, but is null"));
    }
}

TEST(OptimizationJsonTest, FloatBeyondTheFloatRangeReadsAsInfinity) {
    json document = required_only(OptimizationParameters{});
    document["steps_scaler"] = 1e39;
    EXPECT_TRUE(std::isinf(OptimizationParameters::from_json(document).steps_scaler));
}

// Numbers are truncated into integer fields, but a value that does not fit the field is
// refused instead of wrapping.
TEST(OptimizationJsonTest, IntegerFieldsRejectValuesOutsideTheirRange) {
    struct Case {
        const char* key;
        json value;
        const char* message;
    };
    const std::vector<Case> rejected = {
        {"max_cap", json(1e20), "max_cap must fit a signed 32-bit integer (got 1e+20)"},
        {"max_cap", json(2147483648.0), "max_cap must fit a signed 32-bit integer (got 2147483648.0)"},
        {"sh_degree", json(-3000000000LL), "sh_degree must fit a signed 32-bit integer (got -3000000000)"},
        {"iterations", json(-1), "iterations must fit an unsigned 64-bit integer (got -1)"},
        {"iterations", json(-0.5e300), "iterations must fit an unsigned 64-bit integer (got -5e+299)"},
        {"iterations", json(1.8446744073709552e19), "iterations must fit an unsigned 64-bit integer (got 1.8446744073709552e+19)"},
        {"q9_max_init_pc", json(4294967296ULL), "q9_max_init_pc must fit an unsigned 32-bit integer (got 4294967296)"},
        {"q9_save_every", json(-2.5), "q9_save_every must fit an unsigned 64-bit integer (got -2.5)"},
    };
    for (const Case& c : rejected) {
        json document = required_only(OptimizationParameters{});
        document[c.key] = c.value;
        try {
            static_cast<void>(OptimizationParameters::from_json(document));
            ADD_FAILURE() << c.key << " = " << c.value.dump() << " was accepted";
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }

    json nested = required_only(OptimizationParameters{});
    nested["q9_depth_reg"] = {{"start_step", 1e10}};
    try {
        static_cast<void>(OptimizationParameters::from_json(nested));
        FAIL() << "expected an exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "q9_depth_reg.start_step must fit an unsigned 32-bit integer (got 10000000000.0)");
    }

    json accepted = required_only(OptimizationParameters{});
    accepted["max_cap"] = 2147483647.9;
    accepted["sh_degree"] = -0.9;
    accepted["init_num_pts"] = true;
    accepted["iterations"] = 18446744073709551615ULL;
    accepted["q9_max_init_pc"] = 4294967295.5;
    const OptimizationParameters read = OptimizationParameters::from_json(accepted);
    EXPECT_EQ(read.max_cap, 2147483647);
    EXPECT_EQ(read.sh_degree, 0);
    EXPECT_EQ(read.init_num_pts, 1);
    EXPECT_EQ(read.iterations, 18446744073709551615ULL);
    EXPECT_EQ(read.q9_max_init_pc, 4294967295u);
}

TEST(OptimizationJsonTest, SizeFieldsRefuseBooleans) {
    json document = required_only(OptimizationParameters{});
    document["iterations"] = true;
    try {
        static_cast<void>(OptimizationParameters::from_json(document));
        FAIL() << "expected an exception";
    } catch (const json::type_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("type must be number, but is boolean"));
    }
}

json with_depth(const json& depth) {
    json document = required_only(OptimizationParameters{});
    document["q9_depth_reg"] = depth;
    return document;
}

TEST(OptimizationJsonTest, DepthFrontKeysFollowTheSemanticsVersion) {
    const Q9DepthRegParams v1 =
        OptimizationParameters::from_json(with_depth({{"front_semantics_version", 1}, {"front_weight", 0.5}}))
            .q9_depth_reg;
    EXPECT_EQ(v1.front_weight, 0.0f);
    EXPECT_EQ(v1.legacy_front_weight, 0.5f);

    const Q9DepthRegParams unversioned =
        OptimizationParameters::from_json(with_depth({{"front_weight", 0.5}, {"front_margin_rel", 0.25},
                                                      {"legacy_front_weight", 9.0}, {"front_proximal", true}}))
            .q9_depth_reg;
    EXPECT_EQ(unversioned.front_weight, 0.0f);
    EXPECT_EQ(unversioned.legacy_front_weight, 0.5f);
    EXPECT_EQ(unversioned.legacy_front_margin_rel, 0.25f);
    EXPECT_EQ(unversioned.front_margin_rel, 0.005f);
    EXPECT_FALSE(unversioned.front_proximal);

    const Q9DepthRegParams v2 = OptimizationParameters::from_json(
                                    with_depth({{"front_semantics_version", 2}, {"front_weight", 0.5},
                                                {"legacy_front_weight", 0.75}, {"front_proximal", true},
                                                {"front_proximal_start_step", 40}}))
                                    .q9_depth_reg;
    EXPECT_EQ(v2.front_weight, 0.5f);
    EXPECT_EQ(v2.legacy_front_weight, 0.75f);
    EXPECT_FALSE(v2.front_proximal);
    EXPECT_EQ(v2.front_proximal_start_step, 0u);

    const Q9DepthRegParams v3 = OptimizationParameters::from_json(
                                    with_depth({{"front_semantics_version", 3}, {"front_proximal", true},
                                                {"front_proximal_start_step", 40}, {"front_proximal_stop_step", 4294967295u},
                                                {"front_proximal_safety_mode", "legacy"}, {"enabled", true}}))
                                    .q9_depth_reg;
    EXPECT_TRUE(v3.front_proximal);
    EXPECT_EQ(v3.front_proximal_start_step, 40u);
    EXPECT_EQ(v3.front_proximal_stop_step, 4294967295u);
    EXPECT_EQ(v3.front_proximal_safety_mode, "legacy");
    EXPECT_TRUE(v3.enabled);
}

TEST(OptimizationJsonTest, ProximalStepCountsAreReadStrictly) {
    for (const json& bad : {json(-1), json(1.5), json(4294967296ULL), json(5.0), json(true)}) {
        try {
            static_cast<void>(OptimizationParameters::from_json(
                with_depth({{"front_semantics_version", 3}, {"front_proximal_start_step", bad}})));
            ADD_FAILURE() << bad.dump() << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "q9 front_proximal_start_step requires an integer in [0,4294967295]");
        }
    }
}

TEST(OptimizationJsonTest, DepthObjectMustBeAnObject) {
    try {
        static_cast<void>(OptimizationParameters::from_json(with_depth(json(5))));
        FAIL() << "expected an exception";
    } catch (const json::type_error& error) {
        EXPECT_EQ(error.id, 306);
        EXPECT_THAT(error.what(), HasSubstr("cannot use value() with number"));
    }
}

TEST(OptimizationJsonTest, UnknownKeysAreIgnored) {
    json document = required_only(OptimizationParameters{});
    document["no_such_setting"] = {1, 2, 3};
    document["q9_depth_seed"] = {{"enabled", true}, {"bogus", "x"}};
    const OptimizationParameters read = OptimizationParameters::from_json(document);
    EXPECT_TRUE(read.q9_depth_seed.enabled);
    EXPECT_EQ(read.q9_depth_seed.color_mode, "nearest");
}

TEST(DepthFrontModeTest, ChecksTheModeText) {
    Q9DepthRegParams depth;
    depth.front_weight = 0.0f;
    EXPECT_EQ(check_depth_front_mode(depth, ""), "");
    EXPECT_EQ(check_depth_front_mode(depth, "off"), "");
    EXPECT_EQ(check_depth_front_mode(depth, "proximal"), "");
    EXPECT_EQ(check_depth_front_mode(depth, "Gradient"), "--q9-depth-front-mode must be off, gradient or proximal");
    EXPECT_EQ(check_depth_front_mode(depth, "gradient"),
              "--q9-depth-front-mode gradient requires a positive --q9-depth-front-weight");
    depth.front_weight = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(check_depth_front_mode(depth, "gradient"), "");
    depth.front_weight = 0.5f;
    EXPECT_EQ(check_depth_front_mode(depth, "gradient"), "");
}

TEST(ReadQ9Uint32Test, AcceptsOnlyIntegersInRange) {
    std::uint32_t value = 7;
    read_q9_uint32(json::object(), "k", value);
    read_q9_uint32(json::array({1}), "k", value);
    EXPECT_EQ(value, 7u);
    read_q9_uint32(json{{"k", 0}}, "k", value);
    EXPECT_EQ(value, 0u);
    read_q9_uint32(json{{"k", 4294967295u}}, "k", value);
    EXPECT_EQ(value, 4294967295u);
    for (const json& bad : {json(-1), json(4294967296ULL), json(5.0), json(true), json("5")}) {
        EXPECT_THROW(read_q9_uint32(json{{"k", bad}}, "k", value), std::invalid_argument) << bad.dump();
    }
    EXPECT_EQ(value, 4294967295u);
}

} // namespace
