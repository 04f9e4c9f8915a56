#include "core/parameters/optimization_properties.hpp"

#include <any>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/parameters/optimization_parameters.hpp"
#include "core/property_registry/property_registry.hpp"

namespace {

using vnh::core::param::ensure_optimization_properties_registered;
using vnh::core::param::MaskMode;
using vnh::core::param::OptimizationParameters;
using vnh::core::param::optimization_property_group;
using vnh::core::prop::PropertyMeta;
using vnh::core::prop::PropertyObjectRef;
using vnh::core::prop::PropertyRegistry;
using vnh::core::prop::PropType;
using vnh::core::prop::PropUIHint;

PropertyMeta property(const std::string& id) {
    ensure_optimization_properties_registered();
    const auto found = PropertyRegistry::instance().get_property("optimization", id);
    if (!found) {
        throw std::runtime_error("no property " + id);
    }
    return *found;
}

TEST(OptimizationPropertiesTest, RegistersOnceFromManyThreads) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] { ensure_optimization_properties_registered(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto group = PropertyRegistry::instance().get_group_snapshot("optimization");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->name, "Optimization");
    EXPECT_EQ(group->properties.size(), 95u);
}

TEST(OptimizationPropertiesTest, GroupIsInRegistrationOrder) {
    const auto group = optimization_property_group();
    ASSERT_EQ(group.properties.size(), 95u);
    const std::vector<std::string> head = {"iterations", "sh_degree", "sh_degree_interval", "max_cap", "means_lr",
                                           "means_lr_end", "shs_lr", "opacity_lr", "scaling_lr", "scaling_lr_end"};
    for (std::size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(group.properties[i].id, head[i]);
    }
    EXPECT_EQ(group.properties[48].id, "strategy");
    EXPECT_EQ(group.properties[71].id, "ppisp");
    EXPECT_EQ(group.properties[94].id, "bg_mode");
    std::set<std::string> ids;
    for (const PropertyMeta& meta : group.properties) {
        ids.insert(meta.id);
    }
    EXPECT_EQ(ids.size(), 95u);
}

TEST(OptimizationPropertiesTest, CountsByTypeFlagAndStrategy) {
    const auto group = optimization_property_group();
    int by_type[6] = {};
    int required = 0, ktvl = 0, mcmc = 0, igs = 0, all = 0, advanced_only = 0, keyed = 0;
    for (const PropertyMeta& meta : group.properties) {
        ++by_type[static_cast<int>(meta.type)];
        required += meta.required ? 1 : 0;
        EXPECT_TRUE(meta.strategies_declared) << meta.id;
        if (meta.strategies.empty()) {
            ++all;
        } else if (meta.strategies[0] == "ktvl") {
            ++ktvl;
        } else if (meta.strategies[0] == "mcmc") {
            ++mcmc;
        } else if (meta.strategies[0] == "igs+") {
            ++igs;
        }
        advanced_only += meta.flags == 0x20 ? 1 : 0;
        keyed += meta.json_key.empty() ? 0 : 1;
        EXPECT_EQ(meta.flags & 0x10u, 0u) << meta.id;
        EXPECT_FALSE(meta.name.empty()) << meta.id;
        EXPECT_FALSE(meta.description.empty()) << meta.id;
        EXPECT_EQ(meta.label_key.empty(), meta.tooltip_key.empty()) << meta.id;
        const PropUIHint expected_hint = meta.type == PropType::Bool     ? PropUIHint::Checkbox
                                         : meta.type == PropType::Enum   ? PropUIHint::Combo
                                         : meta.type == PropType::Size   ? PropUIHint::Input
                                         : meta.type == PropType::String ? PropUIHint::Input
                                                                         : PropUIHint::Slider;
        EXPECT_EQ(meta.ui_hint, expected_hint) << meta.id;
        const bool bounded = meta.type == PropType::Int || meta.type == PropType::Float || meta.type == PropType::Size;
        EXPECT_EQ(meta.min.has_value(), bounded) << meta.id;
        EXPECT_EQ(meta.max.has_value(), bounded) << meta.id;
        EXPECT_TRUE(meta.getter && meta.setter) << meta.id;
    }
    EXPECT_EQ(by_type[static_cast<int>(PropType::Float)], 45);
    EXPECT_EQ(by_type[static_cast<int>(PropType::Int)], 10);
    EXPECT_EQ(by_type[static_cast<int>(PropType::Size)], 10);
    EXPECT_EQ(by_type[static_cast<int>(PropType::Bool)], 24);
    EXPECT_EQ(by_type[static_cast<int>(PropType::String)], 2);
    EXPECT_EQ(by_type[static_cast<int>(PropType::Enum)], 4);
    EXPECT_EQ(required, 12);
    EXPECT_EQ(ktvl, 18);
    EXPECT_EQ(mcmc, 1);
    EXPECT_EQ(igs, 2);
    EXPECT_EQ(all, 74);
    EXPECT_EQ(advanced_only, 25);
    EXPECT_EQ(keyed, 5);
}

TEST(OptimizationPropertiesTest, IterationsRow) {
    const PropertyMeta meta = property("iterations");
    EXPECT_EQ(meta.type, PropType::Size);
    EXPECT_EQ(meta.min, 1.0);
    EXPECT_EQ(meta.max, 1000000.0);
    EXPECT_EQ(meta.step, 100.0);
    EXPECT_EQ(meta.precision, 0);
    EXPECT_TRUE(meta.required);
    EXPECT_TRUE(meta.strategies_declared);
    EXPECT_TRUE(meta.strategies.empty());
    EXPECT_EQ(std::get<std::int64_t>(*meta.default_value),
              static_cast<std::int64_t>(OptimizationParameters::ktvl_defaults().iterations));
    EXPECT_EQ(meta.name, "Max Iterations");
    EXPECT_EQ(meta.description, "Maximum number of training iterations");
    EXPECT_EQ(meta.label_key, "training_params.iterations");
    EXPECT_EQ(meta.tooltip_key, "training.tooltip.iterations");
}

TEST(OptimizationPropertiesTest, DefaultsComeFromTheKtvlPreset) {
    EXPECT_EQ(std::get<std::int64_t>(*property("max_cap").default_value), 5000000);
    EXPECT_EQ(std::get<double>(*property("min_opacity").default_value), static_cast<double>(1.0f / 255.0f));
    EXPECT_EQ(std::get<std::string>(*property("strategy").default_value), "ktvl");
    EXPECT_EQ(std::get<std::int64_t>(*property("densify_error_map").default_value), 1);
    EXPECT_EQ(std::get<bool>(*property("growth_ratio_rank").default_value), true);
}

TEST(OptimizationPropertiesTest, StrategyApplicabilityAndFlags) {
    const PropertyMeta min_opacity = property("min_opacity");
    EXPECT_TRUE(std::isinf(*min_opacity.max));
    EXPECT_EQ(min_opacity.strategies, std::vector<std::string>{"mcmc"});
    const PropertyMeta means_lr_end = property("means_lr_end");
    EXPECT_EQ(means_lr_end.strategies, std::vector<std::string>{"ktvl"});
    EXPECT_EQ(means_lr_end.flags, 0x22u);
    EXPECT_EQ(property("reset_every").strategies, std::vector<std::string>{"igs+"});
    EXPECT_EQ(property("headless").flags, 0x01u);
    EXPECT_EQ(property("means_lr").flags, 0x02u);
    EXPECT_EQ(property("undistort").flags, 0x04u);
}

TEST(OptimizationPropertiesTest, FloatStepsAndBoundsAreSinglePrecision) {
    EXPECT_DOUBLE_EQ(property("lambda_dssim").step, 0.01);
    EXPECT_DOUBLE_EQ(property("init_opacity").step, 0.01);
    EXPECT_DOUBLE_EQ(property("prune_ratio").step, 0.01);
    EXPECT_FALSE(property("lambda_dssim").precision.has_value());
    EXPECT_EQ(*property("means_lr").max, 0.0010000000474974513);
    EXPECT_EQ(*property("shs_lr").max, 0.10000000149011612);
    EXPECT_EQ(property("means_lr").step, 0.000001);
    EXPECT_EQ(*property("ppisp_controller_lr").min, static_cast<double>(0.00001f));
}

TEST(OptimizationPropertiesTest, JsonKeysAndTexts) {
    EXPECT_EQ(property("bilateral_grid_x").json_key, "bilateral_grid_X");
    EXPECT_EQ(property("ppisp").json_key, "use_ppisp");
    EXPECT_EQ(property("ppisp_freeze_gaussians").json_key, "ppisp_freeze_gaussians_on_distill");
    EXPECT_TRUE(property("iterations").json_key.empty());
    const PropertyMeta bg = property("bg_mode");
    EXPECT_EQ(bg.tooltip_key, "training.tooltip.bg_modulation");
    EXPECT_EQ(bg.enum_items.size(), 4u);
    EXPECT_TRUE(property("bg_modulation").label_key.empty());
    for (const char* id : {"sh_degree", "lambda_dssim", "init_opacity", "depth_loss_mode", "strategy",
                           "ppisp_controller_activation_step", "bg_modulation", "headless", "prune_ratio"}) {
        const PropertyMeta meta = property(id);
        EXPECT_TRUE(meta.label_key.empty() && meta.tooltip_key.empty()) << id;
    }
    const PropertyMeta space = property("normal_loss_space");
    ASSERT_EQ(space.enum_items.size(), 4u);
    EXPECT_EQ(space.enum_items[1].label, "Camera (OpenCV)");
    EXPECT_EQ(space.enum_items[1].json_value, "camera-opencv");
    EXPECT_EQ(space.enum_items[1].label_key, "training.options.normal_loss_space.camera_opencv");
}

TEST(OptimizationPropertiesTest, AccessorsCarryExactTypes) {
    OptimizationParameters params;
    params.mask_mode = MaskMode::SegmentAndIgnore;
    const PropertyObjectRef ref{&params, 0};

    const PropertyMeta mask = property("mask_mode");
    EXPECT_EQ(std::any_cast<int>(mask.getter(ref)), 3);
    mask.setter(ref, std::any(2));
    EXPECT_EQ(params.mask_mode, MaskMode::Ignore);
    EXPECT_THROW(mask.setter(ref, std::any(MaskMode::None)), std::bad_any_cast);

    EXPECT_EQ(property("max_cap").getter(ref).type(), typeid(int));
    EXPECT_EQ(property("iterations").getter(ref).type(), typeid(std::size_t));
    EXPECT_THROW(property("iterations").setter(ref, std::any(5)), std::bad_any_cast);
    EXPECT_EQ(params.iterations, 30000u);

    const PropertyMeta grid_x = property("bilateral_grid_x");
    grid_x.setter(ref, std::any(32));
    EXPECT_EQ(params.bilateral_grid_X, 32);
    property("ppisp").setter(ref, std::any(true));
    EXPECT_TRUE(params.use_ppisp);
}

} // namespace
