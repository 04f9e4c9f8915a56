// A profiler that has recorded nothing; the gauge write count and the CUDA sample
// are never reset, so this needs a program of its own.

#include <gtest/gtest.h>

#include "vram_profiler_fixture.hpp"

namespace vnh::diagnostics::test {
namespace {

TEST(VramProfilerEmptySnapshot, HoldsOnlyTheRoundingWasteGauge) {
    const auto snap = VramProfiler::instance().snapshot();
    EXPECT_FALSE(snap.enabled);
    EXPECT_EQ(snap.iteration, 0);
    EXPECT_EQ(snap.generation, 0u);
    EXPECT_EQ(snap.allocation_count, 0u);
    EXPECT_EQ(snap.deallocation_count, 0u);
    EXPECT_EQ(snap.live_bytes, 0u);
    EXPECT_EQ(snap.peak_live_bytes, 0u);
    EXPECT_EQ(snap.reported_bytes, 0u);
    EXPECT_EQ(snap.cuda, CudaMemorySample{});
    EXPECT_EQ(snap.training_state, TrainingStateLedger{});
    EXPECT_TRUE(snap.labels.empty());
    EXPECT_TRUE(snap.scopes.empty());
    EXPECT_TRUE(snap.iteration_counters.empty());
    EXPECT_TRUE(snap.counters.empty());
    EXPECT_TRUE(snap.histograms.empty());
    EXPECT_TRUE(snap.top_labels.empty());
    ASSERT_EQ(snap.gauges.size(), 1u);
    EXPECT_EQ(snap.gauges[0], (VramGaugeRecord{"vram.audit.pool.bucket_live_rounding_waste", 0.0, 0}));

    VramProfilerSnapshot expected;
    expected.gauges = snap.gauges;
    EXPECT_EQ(snap, expected);

    // Taking a snapshot changes nothing.
    EXPECT_EQ(VramProfiler::instance().snapshot(), snap);
}

} // namespace
} // namespace vnh::diagnostics::test
