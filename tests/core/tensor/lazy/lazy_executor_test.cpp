#include "core/tensor/lazy/lazy_executor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/log_capture.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/lazy/lazy_test_steps.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using internal::LazyPointwiseOpKind;
using testing::deferred_step;
using testing::deferred_sum;
using testing::host_floats;
using testing::ramp;
using testing::StepOptions;

void reset_lazy_state() {
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(std::nullopt);
    internal::lazy_executor_set_memory_planner_override_for_testing(std::nullopt);
    internal::lazy_executor_set_debug_dump_override_for_testing(std::nullopt);
    internal::lazy_executor_set_size_heuristic_override_for_testing(std::nullopt);
    internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
    internal::lazy_executor_clear_registry_for_testing();
    internal::lazy_executor_reset_diagnostics_for_testing();
}

class LazyExecutorTest : public ::testing::Test {
protected:
    void SetUp() override { reset_lazy_state(); }
    void TearDown() override { reset_lazy_state(); }
};

class LazyExecutorDeviceTest : public LazyExecutorTest, public ::testing::WithParamInterface<Device> {};

INSTANTIATE_TEST_SUITE_P(Devices, LazyExecutorDeviceTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return info.param == Device::CPU ? "CPU" : "CUDA"; });

TEST_F(LazyExecutorTest, SwitchesReadTheirDefaultsWhenUnset) {
    EXPECT_TRUE(internal::lazy_executor_pointwise_fusion_enabled());
    EXPECT_TRUE(internal::lazy_executor_pointwise_fusion_enabled_for_testing());
    EXPECT_TRUE(internal::lazy_executor_memory_planner_enabled_for_testing());
    EXPECT_FALSE(internal::lazy_executor_debug_dump_enabled_for_testing());
    EXPECT_EQ(internal::lazy_executor_size_heuristic_threshold(), 4096U);

    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    internal::lazy_executor_set_memory_planner_override_for_testing(false);
    internal::lazy_executor_set_debug_dump_override_for_testing(true);
    EXPECT_FALSE(internal::lazy_executor_pointwise_fusion_enabled());
    EXPECT_FALSE(internal::lazy_executor_memory_planner_enabled_for_testing());
    EXPECT_TRUE(internal::lazy_executor_debug_dump_enabled_for_testing());
}

TEST_F(LazyExecutorTest, SizeHeuristic) {
    struct Case {
        std::optional<bool> heuristic;
        std::optional<std::uint64_t> threshold;
        std::uint64_t bytes;
        bool defer;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 4095, false},
        {std::nullopt, std::nullopt, 4096, true},
        {std::nullopt, std::nullopt, 0, false},
        {std::nullopt, 0, 0, true},
        {std::nullopt, 100, 99, false},
        {std::nullopt, 100, 100, true},
        {true, std::nullopt, 4095, false},
        {false, std::nullopt, 0, true},
        {false, 1000000, 1, true},
    };
    for (const Case& c : cases) {
        internal::lazy_executor_set_size_heuristic_override_for_testing(c.heuristic);
        internal::lazy_executor_set_size_threshold_override_for_testing(c.threshold);
        EXPECT_EQ(internal::lazy_size_heuristic_should_defer(c.bytes), c.defer) << c.bytes;
    }
    internal::lazy_executor_set_size_threshold_override_for_testing(123);
    EXPECT_EQ(internal::lazy_executor_size_heuristic_threshold(), 123U);
    internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
    EXPECT_EQ(internal::lazy_executor_size_heuristic_threshold(), 4096U);
}

TEST_F(LazyExecutorTest, FusedChainAppliesEveryStepFormula) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float y = 4.0f;
    struct Case {
        LazyPointwiseOpKind kind;
        float scalar;
        float x;
        float expected;
    };
    const Case cases[] = {
        {LazyPointwiseOpKind::AddScalar, 2.0f, 3.0f, 5.0f},
        {LazyPointwiseOpKind::SubScalar, 2.0f, 3.0f, 1.0f},
        {LazyPointwiseOpKind::MulScalar, 2.0f, 3.0f, 6.0f},
        {LazyPointwiseOpKind::DivScalar, 2.0f, 3.0f, 1.5f},
        {LazyPointwiseOpKind::AddTensor, 0.0f, 3.0f, 7.0f},
        {LazyPointwiseOpKind::SubTensor, 0.0f, 3.0f, -1.0f},
        {LazyPointwiseOpKind::MulTensor, 0.0f, 3.0f, 12.0f},
        {LazyPointwiseOpKind::DivTensor, 0.0f, 3.0f, 0.75f},
        {LazyPointwiseOpKind::Abs, 0.0f, -3.0f, 3.0f},
        {LazyPointwiseOpKind::Neg, 0.0f, 3.0f, -3.0f},
        {LazyPointwiseOpKind::Exp, 0.0f, 0.0f, 1.0f},
        {LazyPointwiseOpKind::Log, 0.0f, 1.0f, 0.0f},
        {LazyPointwiseOpKind::Sqrt, 0.0f, 9.0f, 3.0f},
        {LazyPointwiseOpKind::Sigmoid, 0.0f, 0.0f, 0.5f},
        {LazyPointwiseOpKind::Relu, 0.0f, -2.0f, 0.0f},
        {LazyPointwiseOpKind::Relu, 0.0f, nan, nan},
        {LazyPointwiseOpKind::Square, 0.0f, -3.0f, 9.0f},
        {LazyPointwiseOpKind::Tanh, 0.0f, 0.0f, 0.0f},
        {LazyPointwiseOpKind::Rsqrt, 0.0f, 4.0f, 0.5f},
        {LazyPointwiseOpKind::Sign, 0.0f, -7.0f, -1.0f},
        {LazyPointwiseOpKind::Sign, 0.0f, nan, 0.0f},
        {LazyPointwiseOpKind::Reciprocal, 0.0f, 4.0f, 0.25f},
        {LazyPointwiseOpKind::Floor, 0.0f, -1.5f, -2.0f},
        {LazyPointwiseOpKind::Ceil, 0.0f, -1.5f, -1.0f},
        {LazyPointwiseOpKind::Round, 0.0f, 2.5f, 2.0f},
        {LazyPointwiseOpKind::Round, 0.0f, 3.5f, 4.0f},
        {LazyPointwiseOpKind::Round, 0.0f, inf, inf},
    };
    for (const Case& c : cases) {
        tensor_ops::FusedPointwiseOpChain chain;
        chain.count = 1;
        chain.ops[0] = {static_cast<std::uint8_t>(c.kind), c.scalar, &y};
        const float got = tensor_ops::apply_fused_pointwise_chain(chain, c.x, 0);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << static_cast<int>(c.kind);
        } else {
            EXPECT_EQ(got, c.expected) << static_cast<int>(c.kind);
        }
    }
    // Negative inputs rounding to zero give -0.
    tensor_ops::FusedPointwiseOpChain chain;
    chain.count = 1;
    chain.ops[0].op = static_cast<std::uint8_t>(LazyPointwiseOpKind::Round);
    EXPECT_TRUE(std::signbit(tensor_ops::apply_fused_pointwise_chain(chain, -0.4f, 0)));
}

TEST_P(LazyExecutorDeviceTest, ThreeChainedStepsRunAsOneFusedChain) {
    const Tensor x = ramp(1500, GetParam(), -8.0f, 0.25f);
    std::atomic<int> calls{0};
    const Tensor a = deferred_step(x, LazyPointwiseOpKind::MulScalar, {.scalar = 2.0f, .calls = &calls});
    const Tensor b = deferred_step(a, LazyPointwiseOpKind::AddScalar, {.scalar = 1.0f, .calls = &calls});
    const Tensor c = deferred_step(b, LazyPointwiseOpKind::Abs, {.calls = &calls});
    ASSERT_TRUE(a.is_deferred() && b.is_deferred() && c.is_deferred());

    const std::vector<float> values = host_floats(c);
    const auto diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(diag.fused, 1U);
    EXPECT_EQ(diag.executed, 1U);
    EXPECT_EQ(diag.planned, 3U);
    EXPECT_EQ(calls.load(), 0);
    ASSERT_EQ(values.size(), 1500U);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], std::fabs(2.0f * (-8.0f + 0.25f * static_cast<float>(i)) + 1.0f)) << i;
    }
    EXPECT_FALSE(c.is_deferred());
    EXPECT_TRUE(b.is_deferred()); // intermediates were never computed
}

TEST_F(LazyExecutorTest, ChainsOnSeveralThreadsRunIndependently) {
    const Tensor x = ramp(4096, Device::CUDA);
    constexpr int kThreads = 8;
    std::vector<std::vector<float>> results(kThreads);
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&, t] {
                const Tensor a = deferred_step(x, LazyPointwiseOpKind::MulScalar, {.scalar = static_cast<float>(t)});
                const Tensor b = deferred_step(a, LazyPointwiseOpKind::AddScalar, {.scalar = 1.0f});
                results[t] = host_floats(b);
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(results[t].size(), 4096U);
        EXPECT_EQ(results[t][100], 100.0f * static_cast<float>(t) + 1.0f) << t;
    }
    EXPECT_EQ(internal::lazy_executor_diagnostics_snapshot_for_testing().fused, static_cast<std::uint64_t>(kThreads));
}

TEST_F(LazyExecutorTest, FusedLaunchRunsOnTheBaseStreamAndRestoresTheCurrentOne) {
    cuda::Stream home = nullptr;
    cuda::Stream current = nullptr;
    ASSERT_EQ(cuda::stream_create(&home), cuda::Status::Success);
    ASSERT_EQ(cuda::stream_create(&current), cuda::Status::Success);
    {
        Tensor x = ramp(1024, Device::CUDA);
        x.set_stream(home);
        const Tensor a = deferred_step(x, LazyPointwiseOpKind::Neg);
        const Tensor b = deferred_step(a, LazyPointwiseOpKind::Exp);
        setCurrentCUDAStream(current);
        // The current stream is the one the inputs are ordered onto.
        EXPECT_EQ(host_floats(b)[0], 1.0f);
        EXPECT_EQ(internal::lazy_executor_diagnostics_snapshot_for_testing().fused, 1U);
        EXPECT_EQ(getCurrentCUDAStream(), current);
        setCurrentCUDAStream(nullptr);
        const Tensor c = deferred_step(x, LazyPointwiseOpKind::Abs);
        EXPECT_EQ(host_floats(c)[3], 3.0f);
        EXPECT_EQ(c.stream(), home);
        EXPECT_EQ(getCurrentCUDAStream(), nullptr);
    }
    EXPECT_EQ(cuda::stream_destroy(home), cuda::Status::Success);
    EXPECT_EQ(cuda::stream_destroy(current), cuda::Status::Success);
}

TEST_F(LazyExecutorTest, ChainIsHandedOverWhole) {
    const Tensor x = ramp(1024, Device::CPU);
    const Tensor a = deferred_step(x, LazyPointwiseOpKind::Exp);
    const Tensor b = deferred_step(a, LazyPointwiseOpKind::Abs);
    Tensor base;
    std::vector<internal::LazyPointwiseOp> ops;
    ASSERT_TRUE(internal::lazy_executor_try_consume_pointwise_fusion(b.lazy_expr_id(), &base, &ops));
    ASSERT_EQ(ops.size(), 2U);
    EXPECT_EQ(ops[0].kind, LazyPointwiseOpKind::Exp);
    EXPECT_EQ(ops[1].kind, LazyPointwiseOpKind::Abs);
    EXPECT_TRUE(base.shares_storage_with(x));
    // Consumed: gone from the registry.
    EXPECT_FALSE(internal::lazy_executor_try_consume_pointwise_fusion(b.lazy_expr_id(), &base, &ops));
    EXPECT_FALSE(internal::lazy_executor_try_consume_pointwise_fusion(0, &base, &ops));

    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    EXPECT_FALSE(internal::lazy_executor_try_consume_pointwise_fusion(a.lazy_expr_id(), &base, &ops));
}

TEST_F(LazyExecutorTest, SeventeenStepsFallBackToTheMaterializer) {
    const Tensor x = ramp(1024, Device::CPU);
    std::vector<Tensor> chain{x};
    std::atomic<int> calls{0};
    for (int step = 0; step < 17; ++step) {
        chain.push_back(deferred_step(chain.back(), LazyPointwiseOpKind::AddScalar, {.scalar = 1.0f, .calls = &calls}));
    }
    const std::vector<float> values = host_floats(chain.back());
    const auto diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    // The last node runs its materializer; its input is computed by a nested 16-step chain.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(diag.fused, 1U);
    EXPECT_EQ(diag.executed, 2U);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i], static_cast<float>(i) + 17.0f);
    }
}

TEST_F(LazyExecutorTest, TensorStepsFuseOnlyWithAMatchingOperand) {
    const Tensor x = ramp(1024, Device::CPU);
    const Tensor same = ramp(1024, Device::CPU, 1.0f, 0.0f);
    const Tensor other_device = ramp(1024, Device::CUDA, 1.0f, 0.0f);
    const Tensor other_shape = ramp(2048, Device::CPU, 1.0f, 0.0f);
    struct Case {
        const Tensor* operand;
        std::uint64_t fused;
    };
    for (const Case& c : {Case{&same, 1}, Case{&other_device, 0}, Case{&other_shape, 0}}) {
        internal::lazy_executor_reset_diagnostics_for_testing();
        std::atomic<int> calls{0};
        const Tensor sum = deferred_step(x, LazyPointwiseOpKind::AddTensor, {.operand = c.operand, .calls = &calls});
        const std::vector<float> values = host_floats(sum);
        EXPECT_EQ(internal::lazy_executor_diagnostics_snapshot_for_testing().fused, c.fused);
        EXPECT_EQ(calls.load(), c.fused == 1 ? 0 : 1);
        EXPECT_EQ(values[5], 6.0f);
    }
}

TEST_P(LazyExecutorDeviceTest, FusedChainReadsTheValuesOfTheMomentOfDeferral) {
    Tensor x = ramp(1024, GetParam());
    const Tensor a = deferred_step(x, LazyPointwiseOpKind::Neg);
    const Tensor b = deferred_step(a, LazyPointwiseOpKind::AddScalar, {.scalar = 0.5f});
    const std::vector<float> zeros(1024, 0.0f);
    const auto kind = GetParam() == Device::CUDA ? cuda::MemcpyKind::HostToDevice : cuda::MemcpyKind::HostToHost;
    ASSERT_EQ(cuda::memcpy(x.ptr<float>(), zeros.data(), zeros.size() * sizeof(float), kind), cuda::Status::Success);

    const std::vector<float> values = host_floats(b);
    EXPECT_EQ(internal::lazy_executor_diagnostics_snapshot_for_testing().fused, 1U);
    EXPECT_EQ(values[0], 0.5f);
    EXPECT_EQ(values[10], -9.5f);
    EXPECT_EQ(host_floats(a)[10], -10.0f);
}

TEST_F(LazyExecutorTest, MemoryPlannerReleasesIntermediatesAfterTheirLastUse) {
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    for (const bool planner : {true, false}) {
        internal::lazy_executor_set_memory_planner_override_for_testing(planner);
        internal::lazy_executor_reset_diagnostics_for_testing();
        const Tensor x = ramp(1024, Device::CPU);
        std::atomic<int> a_calls{0};
        const Tensor a = deferred_step(x, LazyPointwiseOpKind::AddScalar, {.scalar = 1.0f, .calls = &a_calls});
        const Tensor b = deferred_step(a, LazyPointwiseOpKind::MulScalar, {.scalar = 2.0f});
        const Tensor c = deferred_step(a, LazyPointwiseOpKind::MulScalar, {.scalar = 3.0f});
        const Tensor d = deferred_sum(b, c);
        const internal::LazyExecutionPlanDebug plan = internal::lazy_planner_build_plan_for_tensor(d);
        ASSERT_EQ(plan.nodes.size(), 4U);
        EXPECT_EQ(plan.root_id, d.lazy_expr_id());
        EXPECT_EQ(plan.nodes[0].id, a.lazy_expr_id());
        EXPECT_EQ(plan.nodes[3].id, d.lazy_expr_id());
        EXPECT_EQ(plan.nodes[3].bytes, 4096U);

        const std::vector<float> values = host_floats(d);
        EXPECT_EQ(values[3], 20.0f);
        EXPECT_EQ(a_calls.load(), 1);
        const auto diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
        EXPECT_EQ(diag.executed, 4U);
        EXPECT_EQ(diag.root_fallback, 0U);
        if (planner) {
            // a after c, b and c after d; the root stays.
            EXPECT_EQ(diag.early_rel, 3U);
            EXPECT_EQ(diag.early_rel_bytes, 3U * 4096U);
            EXPECT_EQ(diag.peak_cache_bytes, 3U * 4096U);
            EXPECT_EQ(diag.ctx_peak, 3U);
        } else {
            EXPECT_EQ(diag.early_rel, 0U);
            EXPECT_EQ(diag.peak_cache_bytes, 0U);
            EXPECT_EQ(diag.ctx_peak, 4U);
        }
    }
}

TEST_F(LazyExecutorTest, RootWithoutMaterializerEndsInTheFallback) {
    testing::LogCapture log;
    internal::lazy_executor_set_debug_dump_override_for_testing(true);
    const Tensor x = ramp(1024, Device::CPU);
    const Tensor a = deferred_step(x, LazyPointwiseOpKind::Neg);
    internal::lazy_executor_clear_registry_for_testing();
    const std::uint64_t id = a.lazy_expr_id();

    EXPECT_EQ(host_floats(a)[2], -2.0f);
    const auto diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(diag.root_fallback, 1U);
    EXPECT_EQ(diag.executed, 0U);
    const std::string expected = fmt::format(
        "lazy-exec root={} source=fallback planned=1 executed=0 fused=0 cache_hit=0 cache_miss=2 root_fallback=1 "
        "reg_peak={} ctx_peak=1 early_rel=0 early_rel_bytes=0 peak_cache_bytes=0 result_valid=true",
        id, diag.reg_peak);
    EXPECT_EQ(log.matching(expected).size(), 1U) << expected;
}

TEST_F(LazyExecutorTest, RootComputedInsideThePlanComesFromTheCache) {
    testing::LogCapture log;
    internal::lazy_executor_set_debug_dump_override_for_testing(true);
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    const Tensor x = ramp(1024, Device::CPU);
    const Tensor a = deferred_step(x, LazyPointwiseOpKind::Neg);
    const std::uint64_t id = a.lazy_expr_id();
    EXPECT_EQ(host_floats(a)[2], -2.0f);
    EXPECT_EQ(a.lazy_expr_id(), 0U); // the IR binding is only reported while recording
    EXPECT_EQ(log.starting_with(fmt::format("lazy-exec root={} source=cache planned=1 executed=1 fused=0 "
                                            "cache_hit=1 cache_miss=1 root_fallback=0",
                                            id))
                  .size(),
              1U);
}

TEST_F(LazyExecutorTest, InvalidRootRunsItsMaterializerOncePerAttempt) {
    std::atomic<int> runs{0};
    const Tensor a = detail::TensorInternals::make_deferred_expr_tensor(TensorShape({4}), Device::CPU,
                                                                        DataType::Float32, [&runs] {
                                                                            runs.fetch_add(1);
                                                                            return Tensor{};
                                                                        });
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_TRUE(testing::thrown_text([&] { (void)a.ptr<float>(); })
                        .starts_with(testing::contract_prefix("materialized.is_valid()",
                                                              "Deferred tensor materializer returned invalid tensor")));
        EXPECT_EQ(runs.load(), attempt);
    }
    const auto diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(diag.executed, 2U);
    EXPECT_EQ(diag.root_fallback, 0U);
}

TEST_F(LazyExecutorTest, CacheOutsideAPlanIsInactive) {
    EXPECT_FALSE(internal::lazy_executor_context_active());
    const Tensor x = ramp(4, Device::CPU);
    internal::lazy_executor_cache_materialization(7, x);
    Tensor out;
    EXPECT_FALSE(internal::lazy_executor_lookup_cached_materialization(7, out));
    EXPECT_FALSE(out.is_valid());
    EXPECT_EQ(internal::lazy_executor_diagnostics_snapshot_for_testing().cache_miss, 0U);
}

TEST_F(LazyExecutorTest, ContextLivesForTheOutermostExecution) {
    const Tensor x = ramp(4, Device::CPU);
    bool active_inside = false;
    bool nested_hit = false;
    const Tensor result = internal::lazy_planner_execute_plan_for_tensor(x, [&] {
        active_inside = internal::lazy_executor_context_active();
        internal::lazy_executor_cache_materialization(42, x);
        const Tensor inner = internal::lazy_planner_execute_plan_for_tensor(x, [&] {
            Tensor cached;
            nested_hit = internal::lazy_executor_lookup_cached_materialization(42, cached);
            return cached;
        });
        return inner;
    });
    EXPECT_TRUE(active_inside);
    EXPECT_TRUE(nested_hit);
    EXPECT_TRUE(result.shares_storage_with(x));
    EXPECT_FALSE(internal::lazy_executor_context_active());
    const auto diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(diag.root_fallback, 2U);
    EXPECT_EQ(diag.cache_hit, 1U);
    EXPECT_EQ(diag.ctx_peak, 1U);
}

TEST_F(LazyExecutorTest, ContextIsRestoredWhenAMaterializerThrows) {
    const Tensor x = ramp(4, Device::CPU);
    EXPECT_EQ(testing::thrown_text([&] {
                  (void)internal::lazy_planner_execute_plan_for_tensor(
                      x, []() -> Tensor { throw std::runtime_error("boom"); });
              }),
              "boom");
    EXPECT_FALSE(internal::lazy_executor_context_active());
    EXPECT_EQ(testing::thrown_text([&] { (void)internal::lazy_planner_execute_plan_for_tensor(x, {}); }),
              "lazy_planner_execute_plan_for_tensor: materializer is empty");
}

TEST_F(LazyExecutorTest, PlanOfATensorWithoutNodeIsEmpty) {
    const internal::LazyExecutionPlanDebug plan = internal::lazy_planner_build_plan_for_tensor(ramp(4, Device::CPU));
    EXPECT_TRUE(plan.planner_enabled);
    EXPECT_FALSE(plan.has_root);
    EXPECT_EQ(plan.root_id, 0U);
    EXPECT_TRUE(plan.nodes.empty());
}

TEST_F(LazyExecutorTest, RegistryCountsOnlyLiveExpressions) {
    const std::uint64_t before = internal::lazy_executor_registered_node_count_for_testing();
    const Tensor x = ramp(1024, Device::CPU);
    {
        const Tensor a = deferred_step(x, LazyPointwiseOpKind::Neg);
        const Tensor b = deferred_step(x, LazyPointwiseOpKind::Abs);
        EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), before + 2);
        (void)host_floats(a);
        EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), before + 1);
    }
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), before);
}

TEST_F(LazyExecutorTest, RegistrationsAreIgnoredWithoutIdFunctionOrLiveState) {
    auto state = std::make_shared<LazyExprState>();
    std::weak_ptr<LazyExprState> live = state;
    std::weak_ptr<LazyExprState> dead = std::make_shared<LazyExprState>();
    const auto make = [] { return Tensor{}; };
    internal::lazy_executor_register_deferred_materializer(0, make, live);
    internal::lazy_executor_register_deferred_materializer(5, {}, live);
    internal::lazy_executor_register_deferred_materializer(6, make, dead);
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 0U);
    internal::lazy_executor_register_deferred_materializer(7, make, live);
    internal::lazy_executor_register_deferred_materializer(7, make, live);
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 1U);
    EXPECT_EQ(internal::lazy_executor_diagnostics_snapshot_for_testing().reg_peak, 1U);
    internal::lazy_executor_unregister_deferred_materializer(7);
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 0U);
}

TEST_F(LazyExecutorTest, ClearingTheRegistriesLeavesTheCounters) {
    const Tensor x = ramp(1024, Device::CPU);
    const Tensor a = deferred_step(x, LazyPointwiseOpKind::Neg);
    (void)host_floats(deferred_step(x, LazyPointwiseOpKind::Abs));
    const auto before = internal::lazy_executor_diagnostics_snapshot_for_testing();
    internal::lazy_executor_clear_registry_for_testing();
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 0U);
    const auto after = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(after.fused, before.fused);
    EXPECT_EQ(after.planned, before.planned);
    EXPECT_EQ(after.reg_peak, before.reg_peak);
    EXPECT_FALSE(internal::lazy_executor_try_consume_pointwise_fusion(a.lazy_expr_id(), nullptr, nullptr));
}

TEST_F(LazyExecutorTest, CountersIncrementAndReset) {
    internal::lazy_executor_diagnostics_counters_increment_fused();
    internal::lazy_executor_diagnostics_counters_increment_fused_reduce();
    internal::lazy_executor_diagnostics_counters_increment_fused_reduce();
    auto diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(diag.fused, 1U);
    EXPECT_EQ(diag.fused_reduce, 2U);
    internal::lazy_executor_reset_diagnostics_for_testing();
    diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(diag.fused, 0U);
    EXPECT_EQ(diag.fused_reduce, 0U);
}

TEST_F(LazyExecutorTest, FusionOffRegistersNothing) {
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    const Tensor x = ramp(1024, Device::CPU);
    const Tensor a = deferred_step(x, LazyPointwiseOpKind::Neg);
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(std::nullopt);
    EXPECT_FALSE(internal::lazy_executor_try_consume_pointwise_fusion(a.lazy_expr_id(), nullptr, nullptr));
}

TEST_F(LazyExecutorTest, LaunchedChainFollowsTheDeviceRules) {
    const Tensor x = ramp(5000, Device::CUDA, -3.0f, 0.01f);
    const Tensor y = ramp(5000, Device::CUDA, 1.0f, 0.5f);
    tensor_ops::FusedPointwiseOpChain chain;
    chain.count = 4;
    chain.ops[0] = {static_cast<std::uint8_t>(LazyPointwiseOpKind::Sigmoid), 0.0f, nullptr};
    chain.ops[1] = {static_cast<std::uint8_t>(LazyPointwiseOpKind::MulTensor), 0.0f, y.ptr<float>()};
    chain.ops[2] = {static_cast<std::uint8_t>(LazyPointwiseOpKind::SubScalar), 0.25f, nullptr};
    chain.ops[3] = {static_cast<std::uint8_t>(LazyPointwiseOpKind::Round), 0.0f, nullptr};
    Tensor out = Tensor::empty(x.shape(), Device::CUDA, DataType::Float32, false);
    tensor_ops::launch_fused_pointwise_chain(x.ptr<float>(), out.ptr<float>(), x.numel(), chain, nullptr);
    const std::vector<float> in = host_floats(x);
    const std::vector<float> operand = host_floats(y);
    const std::vector<float> got = host_floats(out);
    for (std::size_t i = 0; i < got.size(); ++i) {
        const float expected = launch_ops::round_op{}(
            launch_ops::sub_op{}(launch_ops::mul_op{}(launch_ops::sigmoid_op{}(in[i]), operand[i]), 0.25f));
        ASSERT_EQ(got[i], expected) << i;
        ASSERT_EQ(got[i], tensor_ops::apply_fused_pointwise_chain<tensor_ops::DevicePointwiseRules>(chain, in[i], i))
            << i;
    }
}

// A deferred chain of members runs fused with the host rules on the CPU and the device
// rules on CUDA: subnormal inputs stay on the CPU and flush on the device.
TEST_P(LazyExecutorDeviceTest, FusedMemberChainFollowsTheDevicesRules) {
    const Device device = GetParam();
    const Tensor x = Tensor::full(TensorShape{2048}, -1e-40f, device);
    const Tensor y = x.abs().neg().exp();
    ASSERT_TRUE(y.is_deferred());
    const std::vector<float> values = host_floats(y);
    internal::LazyExecutorDiagnosticsSnapshot diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(diag.fused, 1U);
    const Tensor z = x.abs().neg();
    const std::vector<float> negated = host_floats(z);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i], device == Device::CUDA ? launch_ops::exp_op{}(0.0f) : std::exp(-1e-40f)) << i;
        ASSERT_EQ(negated[i], device == Device::CUDA ? 0.0f : -1e-40f) << i;
        ASSERT_EQ(std::signbit(negated[i]), true) << i;
    }
}

} // namespace
} // namespace vnh::core
