#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "diagnostics/vram_scopes.hpp"
#include "vram_profiler_fixture.hpp"

namespace vnh::diagnostics::test {
namespace {

using M = VramAllocationMethod;
using VramMetricsTest = VramProfilerTest;

const VramCounterRecord* find_counter(const std::vector<VramCounterRecord>& records, std::string_view name) {
    for (const auto& record : records) {
        if (record.name == name) {
            return &record;
        }
    }
    return nullptr;
}

TEST_F(VramMetricsTest, Counters) {
    profiler().setEnabled(true);
    const auto before = generation();
    profiler().addCounter("io.pinned_host.cache_hit", 0, true);
    profiler().addCounter("", 5, true);
    EXPECT_EQ(generation(), before);

    profiler().addCounter("io.pinned_host.cache_hit", 1, true);
    profiler().addCounter("io.pinned_host.cache_hit", 2, true);
    profiler().addCounter("bytes.uploaded", 100, false);
    auto snap = profiler().snapshot();
    EXPECT_EQ(snap.generation, before + 3);
    ASSERT_EQ(snap.counters.size(), 2u);
    EXPECT_EQ(snap.counters[0], (VramCounterRecord{"bytes.uploaded", 100}));
    EXPECT_EQ(snap.counters[1], (VramCounterRecord{"io.pinned_host.cache_hit", 3}));
    ASSERT_EQ(snap.iteration_counters.size(), 1u);
    EXPECT_EQ(snap.iteration_counters[0], (VramCounterRecord{"io.pinned_host.cache_hit", 3}));

    // A new iteration clears only the per-iteration sums.
    profiler().beginIteration(1);
    profiler().addCounter("io.pinned_host.cache_hit", 4, true);
    snap = profiler().snapshot();
    EXPECT_EQ(find_counter(snap.iteration_counters, "io.pinned_host.cache_hit")->value, 4u);
    EXPECT_EQ(find_counter(snap.counters, "io.pinned_host.cache_hit")->value, 7u);
}

TEST_F(VramMetricsTest, MetricsWhileOffAreIgnored) {
    const auto before = generation();
    profiler().addCounter("c", 1, true);
    profiler().setGauge("g", 1.0);
    profiler().recordHistogram("h", 1.0);
    const auto snap = profiler().snapshot();
    EXPECT_EQ(snap.generation, before);
    EXPECT_TRUE(snap.counters.empty());
    EXPECT_TRUE(snap.histograms.empty());
    EXPECT_EQ(snap.gauges.size(), 1u);
}

TEST_F(VramMetricsTest, GaugesKeepLastValueAndCountWrites) {
    profiler().setEnabled(true);
    const auto writes_before = profiler().snapshot().gauges[0].update_count;
    profiler().setGauge("vram.audit.training_state.required_bytes", 10.0);
    profiler().setGauge("vram.audit.training_state.required_bytes", 20.0);
    profiler().setGauge("a.nan", std::numeric_limits<double>::quiet_NaN());
    profiler().setGauge("", 1.0);
    auto snap = profiler().snapshot();
    ASSERT_EQ(snap.gauges.size(), 3u);
    EXPECT_EQ(snap.gauges[0].name, "a.nan");
    EXPECT_TRUE(std::isnan(snap.gauges[0].value));
    EXPECT_EQ(snap.gauges[1].name, "vram.audit.pool.bucket_live_rounding_waste");
    EXPECT_EQ(snap.gauges[2].name, "vram.audit.training_state.required_bytes");
    EXPECT_EQ(snap.gauges[2].value, 20.0);
    for (const auto& gauge : snap.gauges) {
        EXPECT_EQ(gauge.update_count, writes_before + 3) << gauge.name;
    }

    // Turning off clears the gauges but not the write count.
    profiler().setEnabled(false);
    snap = profiler().snapshot();
    ASSERT_EQ(snap.gauges.size(), 1u);
    EXPECT_EQ(snap.gauges[0].update_count, writes_before + 3);
}

TEST_F(VramMetricsTest, Histograms) {
    profiler().setEnabled(true);
    for (const double value : {5.0, 1.0, 3.0}) {
        profiler().recordHistogram("loss", value);
    }
    const auto before = generation();
    profiler().recordHistogram("loss", std::numeric_limits<double>::quiet_NaN());
    profiler().recordHistogram("loss", -std::numeric_limits<double>::infinity());
    profiler().recordHistogram("", 1.0);
    EXPECT_EQ(generation(), before);
    profiler().recordHistogram("single", -2.5);

    const auto snap = profiler().snapshot();
    ASSERT_EQ(snap.histograms.size(), 2u);
    const auto& loss = snap.histograms[0];
    EXPECT_EQ(loss.name, "loss");
    EXPECT_EQ(loss.count, 3u);
    EXPECT_EQ(loss.sum, 9.0);
    EXPECT_EQ(loss.min, 1.0);
    EXPECT_EQ(loss.max, 5.0);
    EXPECT_DOUBLE_EQ(loss.p50, 3.0);
    EXPECT_DOUBLE_EQ(loss.p95, 4.8);
    EXPECT_DOUBLE_EQ(loss.p99, 4.96);
    const auto& single = snap.histograms[1];
    EXPECT_EQ(single.name, "single");
    EXPECT_EQ(single.min, -2.5);
    EXPECT_EQ(single.max, -2.5);
    EXPECT_EQ(single.p50, -2.5);
    EXPECT_EQ(single.p95, -2.5);
    EXPECT_EQ(single.p99, -2.5);
}

TEST_F(VramMetricsTest, HistogramRingHoldsLast256Values) {
    profiler().setEnabled(true);
    for (int i = 0; i < 10; ++i) {
        profiler().recordHistogram("h", 1000.0);
    }
    for (int i = 0; i < 256; ++i) {
        profiler().recordHistogram("h", 2.0);
    }
    const auto snap = profiler().snapshot();
    const auto& h = snap.histograms.at(0);
    EXPECT_EQ(h.count, 266u);
    EXPECT_EQ(h.max, 1000.0);
    EXPECT_EQ(h.p99, 2.0);
}

TEST_F(VramMetricsTest, IterationDurations) {
    profiler().setEnabled(true);
    useFakeClock();
    profiler().beginIteration(1);
    auto snap = profiler().snapshot();
    EXPECT_EQ(snap.iteration, 1);
    EXPECT_EQ(snap.last_iteration_ms, 0.0);
    EXPECT_EQ(snap.iteration_ms_p95, 0.0);

    advance_ms(1000.0);
    profiler().beginIteration(2);
    snap = profiler().snapshot();
    EXPECT_DOUBLE_EQ(snap.last_iteration_ms, 1000.0);
    EXPECT_DOUBLE_EQ(snap.iteration_ms_p95, 1000.0);

    // 60 more iterations of 10 ms push the 1000 ms duration out of the ring.
    for (int i = 3; i <= 62; ++i) {
        advance_ms(10.0);
        profiler().beginIteration(i);
    }
    snap = profiler().snapshot();
    EXPECT_EQ(snap.iteration, 62);
    EXPECT_DOUBLE_EQ(snap.last_iteration_ms, 10.0);
    EXPECT_DOUBLE_EQ(snap.iteration_ms_p95, 10.0);
}

TEST_F(VramMetricsTest, IterationRate) {
    profiler().setEnabled(true);
    useFakeClock();
    const std::vector<std::pair<double, double>> steps = {
        // {advance before the call in ms, iterations_per_second after it}
        {0.0, 0.0}, {500.0, 0.0}, {500.0, 3.0}, {500.0, 3.0}, {500.0, 2.0},
    };
    int iteration = 0;
    for (const auto& [advance, rate] : steps) {
        advance_ms(advance);
        profiler().beginIteration(++iteration);
        EXPECT_DOUBLE_EQ(profiler().snapshot().iterations_per_second, rate) << "call " << iteration;
    }

    // Turning off resets the clock: the next first call records no duration.
    profiler().setEnabled(false);
    auto snap = profiler().snapshot();
    EXPECT_EQ(snap.iterations_per_second, 0.0);
    EXPECT_EQ(snap.last_iteration_ms, 0.0);
    EXPECT_EQ(snap.iteration, iteration);
    profiler().setEnabled(true);
    advance_ms(250.0);
    profiler().beginIteration(++iteration);
    EXPECT_EQ(profiler().snapshot().last_iteration_ms, 0.0);
}

TEST_F(VramMetricsTest, BeginIterationWhileOffStoresOnlyTheNumber) {
    const auto before = profiler().snapshot();
    profiler().beginIteration(4242);
    auto after = profiler().snapshot();
    EXPECT_EQ(after.iteration, 4242);
    after.iteration = before.iteration;
    EXPECT_EQ(after, before);
}

TEST_F(VramMetricsTest, BeginIterationRebuildsTrackedBytes) {
    profiler().setEnabled(true);
    {
        VramScope scope("model");
        profiler().recordAllocation(fake_ptr(1), 100, M::Async, "params");
        profiler().recordAllocation(fake_ptr(2), 50, M::Async, "params");
    }
    profiler().recordCurrentBytes("model", "reported", 70, M::External);
    profiler().clearScope("model");
    EXPECT_EQ(find_label(profiler().snapshot(), "model", "params"), nullptr);

    profiler().beginIteration(1);
    auto snap = profiler().snapshot();
    const auto* params = find_label(snap, "model", "params");
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->live_bytes, 150u);
    EXPECT_EQ(params->peak_bytes, 150u);
    EXPECT_EQ(params->allocated_bytes, 150u);
    EXPECT_NE(find_scope(snap, "model"), nullptr);

    // A reported record keeps its last reported value.
    profiler().recordCurrentBytes("model", "reported", 70, M::External);
    profiler().beginIteration(2);
    snap = profiler().snapshot();
    EXPECT_EQ(find_label(snap, "model", "reported", VramLabelKind::Reported)->live_bytes, 70u);
    EXPECT_EQ(find_label(snap, "model", "params")->live_bytes, 150u);
}

TEST_F(VramMetricsTest, BeginIterationStartsScopeWindows) {
    profiler().setEnabled(true);
    profiler().recordTimerSample("step", 8.0);
    profiler().recordTimerSample("step", 2.0);
    profiler().beginIteration(1);
    auto snap = profiler().snapshot();
    const auto* step = find_scope(snap, "step");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->timer_count, 0u);
    EXPECT_EQ(step->timer_total_ms, 0.0);
    EXPECT_EQ(step->timer_last_ms, 0.0);
    EXPECT_EQ(step->timer_p50_ms, 0.0);
    EXPECT_EQ(step->timer_max_ms, 8.0);
    EXPECT_TRUE(step->has_timer);

    profiler().recordTimerSample("step", 3.0);
    snap = profiler().snapshot();
    step = find_scope(snap, "step");
    EXPECT_EQ(step->timer_count, 1u);
    EXPECT_EQ(step->timer_p50_ms, 3.0);
    EXPECT_EQ(step->timer_max_ms, 8.0);
}

TEST_F(VramMetricsTest, IterationAllocationCounts) {
    profiler().setEnabled(true);
    profiler().recordAllocation(fake_ptr(1), 10, M::Async, "a");
    profiler().recordAllocation(fake_ptr(2), 10, M::Async, "a");
    profiler().recordDeallocation(fake_ptr(1));
    profiler().beginIteration(1);
    profiler().recordAllocation(fake_ptr(3), 10, M::Async, "a");
    profiler().recordAllocation(fake_ptr(4), 10, M::Async, "a");
    const auto snap = profiler().snapshot();
    EXPECT_EQ(snap.allocation_count, 4u);
    EXPECT_EQ(snap.iteration_allocations, 2u);
    EXPECT_EQ(snap.deallocation_count, 1u);
    EXPECT_EQ(snap.iteration_deallocations, 0u);
}

} // namespace
} // namespace vnh::diagnostics::test
