// Step scaling by steps_scaler and the step values derived from the record.

#include "core/parameters/step_scaling.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/log_capture.hpp"

namespace {

using namespace vnh::core::param;
using vnh::core::testing::LogCapture;

TEST(StepScalingTest, ScalerOfTwoOnTheDefaultRecord) {
    LogCapture log;
    OptimizationParameters params;
    params.steps_scaler = 2.0f;
    params.apply_step_scaling();

    EXPECT_EQ(params.iterations, 60000u);
    EXPECT_EQ(params.start_refine, 1000u);
    EXPECT_EQ(params.stop_refine, 50000u);
    EXPECT_EQ(params.refine_every, 200u);
    EXPECT_EQ(params.reset_every, 6000u);
    EXPECT_EQ(params.sh_degree_interval, 2000u);
    EXPECT_EQ(params.grow_until_iter, 30000u);
    EXPECT_EQ(params.morton_reorder_interval, 10000u);
    EXPECT_EQ(params.eval_steps, (StepList{14000, 60000}));
    EXPECT_EQ(params.save_steps, (StepList{14000, 60000}));
    EXPECT_EQ(params.q9_save_every, 0u);
    EXPECT_EQ(params.q9_depth_reg.prune_start_step, 3000u);
    EXPECT_EQ(params.q9_depth_reg.prune_every, 200u);
    EXPECT_EQ(params.q9_depth_reg.relocate_sample_every, 4u);
    EXPECT_EQ(params.q9_free_audit_start, 4000);
    EXPECT_EQ(params.q9_free_audit_nearmiss_start, -1);
    EXPECT_EQ(params.q9_depth_reg.start_step, OptimizationParameters{}.q9_depth_reg.start_step);
    EXPECT_EQ(log.matching("Scaling training steps by factor: 2").size(), 1u);
}

TEST(StepScalingTest, ScalerOfOneZeroOrNegativeChangesNothing) {
    for (const float scaler : {1.0f, 0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        LogCapture log;
        OptimizationParameters params;
        params.steps_scaler = scaler;
        params.eval_steps = {30000, 7000, 7000}; // would be rewritten by scale_steps
        const OptimizationParameters before = params;
        params.apply_step_scaling();
        params.remove_step_scaling();
        EXPECT_EQ(params.eval_steps, before.eval_steps) << scaler;
        EXPECT_EQ(params.iterations, before.iterations) << scaler;
        EXPECT_TRUE(log.starting_with("Scaling training steps").empty()) << scaler;
    }
}

TEST(StepScalingTest, RemovingAHalfScaleRestoresEvenCounts) {
    OptimizationParameters params;
    params.steps_scaler = 0.5f;
    params.stop_refine = 25000;
    params.start_refine = 501; // odd: 250.5 rounds to 251, then 502
    params.apply_step_scaling();
    EXPECT_EQ(params.stop_refine, 12500u);
    params.remove_step_scaling();
    EXPECT_EQ(params.stop_refine, 25000u);
    EXPECT_EQ(params.iterations, 30000u);
    EXPECT_EQ(params.start_refine, 502u);
}

TEST(StepScalingTest, StepListsDropZerosSortAndDeduplicate) {
    struct Case {
        float factor;
        StepList in;
        StepList out;
    };
    const Case cases[] = {
        {0.0001f, {7000, 30000}, {1, 3}},
        {0.00001f, {7000, 30000}, {}},
        {1.0f, {30000, 0, 7000, 7000}, {7000, 30000}},
        {0.5f, {3, 2}, {1, 2}}, // 1.5 rounds away from zero to 2, 1 stays 1
    };
    for (const Case& c : cases) {
        OptimizationParameters params;
        params.eval_steps = c.in;
        params.save_steps = c.in;
        params.scale_steps(c.factor);
        EXPECT_EQ(params.eval_steps, c.out) << c.factor;
        EXPECT_EQ(params.save_steps, c.out) << c.factor;
    }
}

TEST(StepScalingTest, KeepZeroCountsStayAtLeastOne) {
    OptimizationParameters params;
    params.q9_save_every = 3;
    params.q9_steps_after_max_cap = 0;
    params.scale_steps(0.1f);
    EXPECT_EQ(params.q9_save_every, 1u);
    EXPECT_EQ(params.q9_steps_after_max_cap, 0u);
}

TEST(StepScalingTest, DepthCountsSaturateAndKeepTheirFloors) {
    OptimizationParameters params;
    auto& depth = params.q9_depth_reg;
    depth.front_stop_step = 0;
    depth.front_fade_steps = 4000000000u; // 8e9 does not fit a signed 32-bit result
    depth.prune_stop_step = 0;
    depth.prune_start_step = 0;
    depth.prune_every = 1;
    depth.relocate_window_steps = 3;
    params.scale_steps(2.0f);
    EXPECT_EQ(depth.front_stop_step, 0u);
    EXPECT_EQ(depth.front_fade_steps, 4294967295u);
    EXPECT_EQ(depth.prune_stop_step, 0u);
    EXPECT_EQ(depth.prune_start_step, 0u);
    EXPECT_EQ(depth.prune_every, 2u);
    EXPECT_EQ(depth.relocate_window_steps, 6u);

    params.scale_steps(0.01f); // every count rounds to 0
    EXPECT_EQ(depth.prune_every, 1u);
    EXPECT_EQ(depth.relocate_window_steps, 1u);
    EXPECT_EQ(depth.prune_full_step, 140u);
    EXPECT_EQ(depth.depth_normal_every, 1u);
}

TEST(StepScalingTest, AuditStarts) {
    struct Case {
        std::int32_t start, nearmiss, mixed;
        float factor;
        std::int32_t start_out, nearmiss_out, mixed_out;
    };
    const Case cases[] = {
        {2000, -1, 10, 2.0f, 4000, -1, 20},
        {-5, 0, 3, 3.0f, 0, 0, 9},
        {100, 100, 100, -1.0f, -1, -1, -1}, // a negative product becomes -1
    };
    for (const Case& c : cases) {
        OptimizationParameters params;
        params.q9_free_audit_start = c.start;
        params.q9_free_audit_nearmiss_start = c.nearmiss;
        params.q9_free_audit_mixed_start = c.mixed;
        params.scale_steps(c.factor);
        EXPECT_EQ(params.q9_free_audit_start, c.start_out);
        EXPECT_EQ(params.q9_free_audit_nearmiss_start, c.nearmiss_out);
        EXPECT_EQ(params.q9_free_audit_mixed_start, c.mixed_out);
    }
}

TEST(StepScalingTest, ProximalCountsRoundInDoubleAndClamp) {
    Q9DepthRegParams depth;
    depth.front_proximal_start_step = 1;
    depth.front_proximal_warmup_steps = 3;
    depth.front_proximal_stop_step = 0;
    scale_proximal_steps(depth, 0.5f);
    EXPECT_EQ(depth.front_proximal_start_step, 1u);
    EXPECT_EQ(depth.front_proximal_warmup_steps, 2u);
    EXPECT_EQ(depth.front_proximal_stop_step, 0u);

    depth.front_proximal_start_step = 1;
    scale_proximal_steps(depth, 1e10f);
    EXPECT_EQ(depth.front_proximal_start_step, 4294967295u);

    for (const float unchanged : {1.0f, 0.0f, -3.0f, -std::numeric_limits<float>::infinity()}) {
        Q9DepthRegParams same;
        same.front_proximal_start_step = 7;
        scale_proximal_steps(same, unchanged);
        EXPECT_EQ(same.front_proximal_start_step, 7u) << unchanged;
    }
}

TEST(StepScalingTest, NonFiniteFactorFailsOnlyWithANonzeroProximalCount) {
    OptimizationParameters zero_counts;
    zero_counts.scale_steps(std::numeric_limits<float>::infinity());

    OptimizationParameters params;
    params.q9_depth_reg.front_proximal_stop_step = 10;
    const std::uint32_t fade = params.q9_depth_reg.front_fade_steps;
    try {
        params.scale_steps(std::numeric_limits<float>::quiet_NaN());
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Q9 proximal step scaler must be finite");
    }
    // The depth counts come after the proximal rule and are untouched.
    EXPECT_EQ(params.q9_depth_reg.front_fade_steps, fade);
    EXPECT_EQ(params.q9_depth_reg.front_proximal_stop_step, 10u);
}

TEST(StepScalingTest, ProximalCountsScaleWithTheRecord) {
    OptimizationParameters params;
    params.q9_depth_reg.front_proximal_start_step = 1000;
    params.scale_steps(2.0f);
    EXPECT_EQ(params.q9_depth_reg.front_proximal_start_step, 2000u);
}

TEST(DerivedStepsTest, PpispControllerActivationStep) {
    OptimizationParameters params;
    EXPECT_EQ(params.resolved_ppisp_controller_activation_step(30000), 25000);
    EXPECT_EQ(params.resolved_ppisp_controller_activation_step(4000), 0);
    params.steps_scaler = 2.0f;
    EXPECT_EQ(params.resolved_ppisp_controller_activation_step(30000), 20000);
    params.steps_scaler = 0.5f; // below 1 counts as 1
    EXPECT_EQ(params.resolved_ppisp_controller_activation_step(30000), 25000);
    params.ppisp_controller_activation_step = 100;
    EXPECT_EQ(params.resolved_ppisp_controller_activation_step(30000), 100);
    EXPECT_EQ(params.resolved_ppisp_controller_activation_step(10), 100);
}

TEST(DerivedStepsTest, ResolvedTotalAddsSparsificationSteps) {
    OptimizationParameters params;
    params.enable_sparsity = true;
    params.sparsify_steps = 15000;
    EXPECT_EQ(params.resolved_total_iterations(), 45000);
    for (const int steps : {0, -5}) {
        params.sparsify_steps = steps;
        EXPECT_EQ(params.resolved_total_iterations(), 30000);
    }
}

TEST(DerivedStepsTest, NormalSupervisionWindow) {
    OptimizationParameters params;
    EXPECT_FALSE(params.normal_supervision_active(5000));
    params.use_normal_loss = true;
    params.normal_start_fraction = 0.08f;
    params.normal_end_fraction = 1.0f;
    EXPECT_FALSE(params.normal_supervision_active(2399));
    EXPECT_TRUE(params.normal_supervision_active(2400));
    EXPECT_TRUE(params.normal_supervision_active(1000000));
    params.normal_end_fraction = 0.5f;
    EXPECT_TRUE(params.normal_supervision_active(14999));
    EXPECT_FALSE(params.normal_supervision_active(15000));
}

TEST(SaveEveryPolicyTest, RecoverySnapshotsReplaceFixedSaveSteps) {
    TrainingParameters params;
    q9_apply_save_every_policy(params);
    EXPECT_EQ(params.optimization.save_steps, (StepList{7000, 30000}));
    params.optimization.q9_save_every = 1000;
    q9_apply_save_every_policy(params);
    EXPECT_TRUE(params.optimization.save_steps.empty());
}

} // namespace
