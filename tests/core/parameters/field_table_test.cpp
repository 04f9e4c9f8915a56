// The per-field columns that later operations (step scaling, the command-line carry, the
// depth front versions) read from the record tables.

#include "core/parameters/record_tables.hpp"

#include <map>
#include <set>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace {

using namespace vnh::core::param;
using table::FrontSemantics;
using table::JsonKey;
using table::StepRule;

template <typename Record>
std::map<std::string, StepRule> step_rules() {
    std::map<std::string, StepRule> rules;
    table::for_each_field<Record>([&]<typename F>(const F& field) {
        if constexpr (F::traits.step != StepRule::None) {
            rules.emplace(std::string(field.name), F::traits.step);
        }
    });
    return rules;
}

TEST(FieldTableTest, StepRulesMarkTheNominalStepCounts) {
    const std::map<std::string, StepRule> expected_top = {
        {"iterations", StepRule::Plain},
        {"start_refine", StepRule::Plain},
        {"stop_refine", StepRule::Plain},
        {"fill_pacing_iter", StepRule::Plain},
        {"reset_every", StepRule::Plain},
        {"refine_every", StepRule::Plain},
        {"morton_reorder_interval", StepRule::Plain},
        {"sh_degree_interval", StepRule::Plain},
        {"grow_until_iter", StepRule::Plain},
        {"q9_save_every", StepRule::KeepZeroAtLeastOne},
        {"q9_steps_after_max_cap", StepRule::KeepZeroAtLeastOne},
        {"q9_free_audit_start", StepRule::AuditStart},
        {"q9_free_audit_nearmiss_start", StepRule::AuditStartWhenPositive},
        {"q9_free_audit_mixed_start", StepRule::AuditStartWhenPositive},
        {"eval_steps", StepRule::StepList},
        {"save_steps", StepRule::StepList},
    };
    EXPECT_EQ(step_rules<OptimizationParameters>(), expected_top);

    const std::map<std::string, StepRule> expected_depth = {
        {"front_proximal_start_step", StepRule::Proximal},
        {"front_proximal_warmup_steps", StepRule::Proximal},
        {"front_proximal_stop_step", StepRule::Proximal},
        {"front_stop_step", StepRule::UnsignedSaturatingKeepZero},
        {"front_fade_steps", StepRule::UnsignedSaturatingKeepZero},
        {"depth_normal_start_step", StepRule::UnsignedSaturatingKeepZero},
        {"depth_normal_warmup_steps", StepRule::UnsignedSaturatingKeepZero},
        {"depth_normal_every", StepRule::UnsignedSaturatingAtLeastOne},
        {"prune_start_step", StepRule::UnsignedSaturating},
        {"prune_full_step", StepRule::UnsignedSaturating},
        {"prune_stop_step", StepRule::UnsignedSaturatingKeepZero},
        {"prune_sample_every", StepRule::UnsignedSaturatingAtLeastOne},
        {"prune_every", StepRule::UnsignedSaturatingAtLeastOne},
        {"relocate_start_step", StepRule::UnsignedSaturating},
        {"relocate_full_step", StepRule::UnsignedSaturating},
        {"relocate_stop_step", StepRule::UnsignedSaturatingKeepZero},
        {"relocate_sample_every", StepRule::UnsignedSaturatingAtLeastOne},
        {"relocate_window_steps", StepRule::UnsignedSaturatingAtLeastOne},
    };
    EXPECT_EQ(step_rules<Q9DepthRegParams>(), expected_depth);
    EXPECT_TRUE(step_rules<Q9DepthSeedParams>().empty());
}

TEST(FieldTableTest, CarriedSettingsAreTheCommandLineRunAndThreeRunControls) {
    std::set<std::string> carried;
    bool inside_run = false;
    bool run_contiguous = true;
    int run_length = 0;
    table::for_each_field<OptimizationParameters>([&]<typename F>(const F& field) {
        const std::string name(field.name);
        if (name == "q9_far_growth_cap") {
            inside_run = true;
        }
        if (inside_run) {
            ++run_length;
            run_contiguous = run_contiguous && F::traits.cli_carry && F::key == JsonKey::None;
        }
        if (name == "q9_growth_plus_replace") {
            inside_run = false;
        }
        if constexpr (F::traits.cli_carry) {
            carried.insert(name);
        }
    });
    EXPECT_TRUE(run_contiguous);
    EXPECT_EQ(run_length, 195);
    EXPECT_EQ(carried.size(), 198u + 40u); // plus the export bookkeeping and mirror export settings
    for (const char* name : {"q9_stall_timeout_min", "q9_depth_header_prefetch_threads", "q9_run_cache_prepass_threads",
                             "q9_ktvl_seed", "q9_solid_protect_folder"}) {
        EXPECT_TRUE(carried.contains(name)) << name;
    }
    for (const char* name : {"q9_steps_after_max_cap", "q9_progress_every", "auto_train", "explore_starvation_weighting"}) {
        EXPECT_FALSE(carried.contains(name)) << name;
    }
}

TEST(FieldTableTest, FrontKeysCarryTheirVersions) {
    std::map<std::string, FrontSemantics> gated;
    table::for_each_field<Q9DepthRegParams>([&]<typename F>(const F& field) {
        if constexpr (F::traits.front != FrontSemantics::Any) {
            gated.emplace(std::string(field.name), F::traits.front);
        }
    });
    EXPECT_EQ(gated.size(), 18u); // 4 gradient keys, 14 proximal keys
    EXPECT_EQ(gated.at("legacy_front_weight"), FrontSemantics::FromV2);
    EXPECT_EQ(gated.at("front_proximal"), FrontSemantics::FromV3);
    EXPECT_EQ(gated.at("front_proximal_stop_step"), FrontSemantics::FromV3Strict);
    EXPECT_FALSE(gated.contains("front_stop_step"));
}

TEST(FieldTableTest, KeyedFieldCountsMatchTheJsonObjects) {
    const auto count_keyed = []<typename Record>(std::type_identity<Record>) {
        int keyed = 0;
        table::for_each_field<Record>([&]<typename F>(const F&) {
            keyed += F::key != JsonKey::None ? 1 : 0;
        });
        return keyed;
    };
    EXPECT_EQ(count_keyed(std::type_identity<Q9DepthRegParams>{}), 132); // plus "front_semantics_version"
    EXPECT_EQ(count_keyed(std::type_identity<Q9DepthSeedParams>{}), 37);
    EXPECT_EQ(count_keyed(std::type_identity<OptimizationParameters>{}), 95 + 14 + 2 + 8);
    EXPECT_EQ(table::field_count<LoadingParams>(), 6);
    EXPECT_EQ(table::field_count<SsogLodSettings>(), 6);
}

} // namespace
