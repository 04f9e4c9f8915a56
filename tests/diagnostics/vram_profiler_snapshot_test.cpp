#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/vram_scopes.hpp"
#include "vram_profiler_fixture.hpp"

namespace vnh::diagnostics::test {
namespace {

using M = VramAllocationMethod;
using VramSnapshotTest = VramProfilerTest;

std::vector<std::string> scope_paths(const VramProfilerSnapshot& snap) {
    std::vector<std::string> paths;
    for (const auto& scope : snap.scopes) {
        paths.push_back(scope.path);
    }
    return paths;
}

TEST_F(VramSnapshotTest, AllocationLabelledWithDotsInsideScope) {
    profiler().setEnabled(true);
    {
        VramScope train("train");
        profiler().recordAllocation(fake_ptr(1), 10 * MiB, M::Async, "rasterizer.fastgs");
    }
    const auto snap = profiler().snapshot();
    ASSERT_EQ(snap.labels.size(), 1u);
    EXPECT_EQ(snap.labels[0],
              (VramLabelRecord{"train", "rasterizer.fastgs", 10 * MiB, 10 * MiB, 10 * MiB, 0, 1, 0, M::Async,
                               VramLabelKind::Tracked}));
    ASSERT_EQ(scope_paths(snap), (std::vector<std::string>{"train", "train/rasterizer", "train/rasterizer/fastgs"}));
    const std::vector<std::pair<std::string, bool>> expected = {
        {"train", true}, {"rasterizer", true}, {"fastgs", false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& scope = snap.scopes[i];
        EXPECT_EQ(scope.name, expected[i].first);
        EXPECT_EQ(scope.depth, i);
        EXPECT_EQ(scope.live_bytes, 10 * MiB) << scope.path;
        EXPECT_EQ(scope.allocation_count, 1u) << scope.path;
        EXPECT_TRUE(scope.has_bytes) << scope.path;
        EXPECT_EQ(scope.has_children, expected[i].second) << scope.path;
    }
    EXPECT_TRUE(snap.scopes[0].is_vram_scope);
    EXPECT_FALSE(snap.scopes[1].is_vram_scope);
    EXPECT_EQ(snap.live_bytes, 10 * MiB);
    EXPECT_EQ(snap.async_bytes, 10 * MiB);
    EXPECT_EQ(snap.pool_bytes, 10 * MiB);
    ASSERT_EQ(snap.top_labels.size(), 1u);
    EXPECT_EQ(snap.top_labels[0], (VramTopLabelRecord{"train", "rasterizer.fastgs", 10 * MiB}));
}

TEST_F(VramSnapshotTest, ChildrenByNameLabelsByBytes) {
    profiler().setEnabled(true);
    {
        VramScope scope("s");
        profiler().recordAllocation(fake_ptr(1), 500, M::Async, "b");
        profiler().recordAllocation(fake_ptr(2), 100, M::Async, "a");
    }
    const auto snap = profiler().snapshot();
    EXPECT_EQ(scope_paths(snap), (std::vector<std::string>{"s", "s/a", "s/b"}));
    ASSERT_EQ(snap.labels.size(), 2u);
    EXPECT_EQ(snap.labels[0].label, "b");
    EXPECT_EQ(snap.labels[1].label, "a");
    EXPECT_EQ(snap.scopes[0].live_bytes, 600u);
}

TEST_F(VramSnapshotTest, TreeIsDepthFirstWithSortedChildren) {
    profiler().setEnabled(true);
    profiler().recordTimerSample("z", 1.0);
    profiler().recordTimerSample("a/y/deep", 1.0);
    profiler().recordTimerSample("a/x", 1.0);
    profiler().recordTimerSample("b", 1.0);
    profiler().recordCurrentBytes("a", "w", 1, M::External);
    EXPECT_EQ(scope_paths(profiler().snapshot()),
              (std::vector<std::string>{"a", "a/w", "a/x", "a/y", "a/y/deep", "b", "z"}));
}

TEST_F(VramSnapshotTest, LabelOrderTiesByScopeThenLabel) {
    profiler().setEnabled(true);
    profiler().recordCurrentBytes("b", "x", 100, M::External);
    profiler().recordCurrentBytes("a", "y", 100, M::External);
    profiler().recordCurrentBytes("a", "x", 100, M::External);
    // Peak counts as size even after the bytes went back down.
    profiler().recordCurrentBytes("c", "peaked", 300, M::External);
    profiler().recordCurrentBytes("c", "peaked", 1, M::External);
    const auto snap = profiler().snapshot();
    std::vector<std::string> order;
    for (const auto& label : snap.labels) {
        order.push_back(label.scope + ":" + label.label);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c:peaked", "a:x", "a:y", "b:x"}));
}

TEST_F(VramSnapshotTest, UntimedParentRollsUpChildren) {
    profiler().setEnabled(true);
    profiler().recordTimerSample("a/x", 2.0);
    profiler().recordTimerSample("a/y", 3.0);
    profiler().recordTimerSample("a/y", 3.0);
    profiler().recordTimerSample("b", 1.0);
    profiler().recordTimerSample("b/c", 50.0);
    const auto snap = profiler().snapshot();
    const auto* a = find_scope(snap, "a");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->has_timer);
    EXPECT_EQ(a->timer_count, 3u);
    EXPECT_DOUBLE_EQ(a->timer_last_ms, 5.0);
    EXPECT_DOUBLE_EQ(a->timer_total_ms, 8.0);
    EXPECT_DOUBLE_EQ(a->timer_max_ms, 3.0);
    // Percentiles are never rolled up.
    EXPECT_EQ(a->timer_p50_ms, 0.0);
    EXPECT_TRUE(a->has_children);
    EXPECT_FALSE(a->has_bytes);

    // A timed parent keeps its own figures.
    const auto* b = find_scope(snap, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->timer_count, 1u);
    EXPECT_DOUBLE_EQ(b->timer_last_ms, 1.0);
    EXPECT_DOUBLE_EQ(b->timer_max_ms, 1.0);
}

TEST_F(VramSnapshotTest, ParentWithoutDeltaRollsUpChildDeltas) {
    profiler().setEnabled(true);
    // Deltas of this size would need real device memory; feed them through the
    // delta pop with explicit start figures instead.
    bool pushed = false;
    std::uint64_t start = 0;
    ASSERT_TRUE(profiler().pushVramDeltaScope("p", start, pushed));
    profiler().pushScope("q");
    std::uint64_t inner_start = 0;
    bool inner_pushed = false;
    ASSERT_TRUE(profiler().pushVramDeltaScope("r", inner_start, inner_pushed));
    profiler().popVramDeltaScope(inner_start, true, inner_pushed);
    profiler().popScope();
    profiler().popVramDeltaScope(start, true, pushed);
    const auto snap = profiler().snapshot();
    const auto* q = find_scope(snap, "p/q");
    const auto* r = find_scope(snap, "p/q/r");
    const auto* p = find_scope(snap, "p");
    ASSERT_NE(q, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r->delta_count, 1u);
    EXPECT_FALSE(q->has_delta);
    EXPECT_TRUE(q->is_vram_scope);
    EXPECT_EQ(q->delta_count, 1u);  // rolled up from r
    EXPECT_EQ(p->delta_count, 1u);  // its own, not rolled up
}

TEST_F(VramSnapshotTest, FreedRecordStaysEmptyRecordGoes) {
    profiler().setEnabled(true);
    profiler().recordAllocation(fake_ptr(1), 100, M::Async, "freed");
    profiler().recordDeallocation(fake_ptr(1));
    profiler().recordCurrentBytes("viewer", "zero", 0, M::External);
    const auto snap = profiler().snapshot();
    ASSERT_EQ(snap.labels.size(), 1u);
    EXPECT_EQ(snap.labels[0].label, "freed");
    EXPECT_EQ(snap.labels[0].live_bytes, 0u);
    EXPECT_EQ(snap.labels[0].freed_bytes, 100u);
    EXPECT_TRUE(snap.top_labels.empty());
    // The empty record leaves no node either; the allocation's own nodes keep its sums.
    EXPECT_EQ(find_scope(snap, "viewer/zero"), nullptr);
    ASSERT_NE(find_scope(snap, "unscoped/freed"), nullptr);
    EXPECT_EQ(find_scope(snap, "unscoped/freed")->freed_bytes, 100u);
}

TEST_F(VramSnapshotTest, TopLabelsHoldAtMostTenLiveRecords) {
    profiler().setEnabled(true);
    for (std::uintptr_t i = 1; i <= 3; ++i) {
        profiler().recordAllocation(fake_ptr(i), i * 100, M::Async, "label" + std::to_string(i));
    }
    profiler().recordAllocation(fake_ptr(100), 10'000, M::Async, "gone");
    profiler().recordDeallocation(fake_ptr(100));
    auto snap = profiler().snapshot();
    ASSERT_EQ(snap.top_labels.size(), 3u);
    EXPECT_EQ(snap.top_labels[0].label, "label3");
    EXPECT_EQ(snap.top_labels[2].label, "label1");

    for (std::uintptr_t i = 4; i <= 12; ++i) {
        profiler().recordAllocation(fake_ptr(i), i * 100, M::Async, "label" + std::to_string(i));
    }
    snap = profiler().snapshot();
    ASSERT_EQ(snap.top_labels.size(), 10u);
    EXPECT_EQ(snap.top_labels.front().label, "label12");
    EXPECT_EQ(snap.top_labels.back().label, "label3");
    for (const auto& top : snap.top_labels) {
        EXPECT_NE(top.live_bytes, 0u);
    }
}

TEST_F(VramSnapshotTest, MethodSumsCoverLiveAllocationsAndStatics) {
    profiler().setEnabled(true);
    const std::vector<std::pair<int, std::uint64_t>> allocations = {
        {0, 1}, {1, 10}, {2, 100}, {3, 1000}, {4, 10000}, {5, 100000}, {6, 1000000}, {42, 7},
    };
    std::uintptr_t n = 0;
    for (const auto& [method, bytes] : allocations) {
        profiler().recordAllocation(fake_ptr(++n), bytes, static_cast<M>(method), "");
    }
    profiler().recordStaticBytes("cuda.context", "primary", 20, M::Direct);
    profiler().recordCurrentBytes("viewer", "reported", 30, M::Direct);
    const auto snap = profiler().snapshot();
    EXPECT_EQ(snap.unknown_method_bytes, 8u);
    EXPECT_EQ(snap.slab_bytes, 10u);
    EXPECT_EQ(snap.bucketed_bytes, 100u);
    EXPECT_EQ(snap.async_bytes, 1000u);
    EXPECT_EQ(snap.pool_bytes, 1100u);
    EXPECT_EQ(snap.direct_bytes, 10020u);
    EXPECT_EQ(snap.arena_bytes, 100000u);
    EXPECT_EQ(snap.external_bytes, 1000000u);
    EXPECT_EQ(snap.live_bytes, 1111118u);
    EXPECT_EQ(snap.reported_bytes, 50u);
    profiler().clearStaticScope("cuda");
}

TEST_F(VramSnapshotTest, StaticAndTrackedRecordsOfOnePairBothAppear) {
    profiler().setEnabled(true);
    profiler().recordAllocation(fake_ptr(1), 100, M::Async, "x");
    profiler().recordStaticBytes("unscoped", "x", 100, M::Async);
    const auto snap = profiler().snapshot();
    ASSERT_EQ(snap.labels.size(), 2u);
    EXPECT_EQ(snap.labels[0].kind, VramLabelKind::Tracked);
    EXPECT_EQ(snap.labels[1].kind, VramLabelKind::Static);
    EXPECT_EQ(find_scope(snap, "unscoped/x")->live_bytes, 200u);
    profiler().clearStaticScope("unscoped");
}

TEST_F(VramSnapshotTest, TimerPercentilesFromOwnRing) {
    profiler().setEnabled(true);
    for (const double ms : {3.0, 1.0, 2.0}) {
        profiler().recordTimerSample("t", ms);
    }
    const auto snap = profiler().snapshot();
    const auto* t = find_scope(snap, "t");
    ASSERT_NE(t, nullptr);
    EXPECT_DOUBLE_EQ(t->timer_p50_ms, 2.0);
    EXPECT_NEAR(t->timer_p95_ms, 2.9, 1e-12);
    EXPECT_NEAR(t->timer_p99_ms, 2.98, 1e-12);
    EXPECT_DOUBLE_EQ(t->timer_last_ms, 2.0);
    EXPECT_DOUBLE_EQ(t->timer_max_ms, 3.0);
    EXPECT_DOUBLE_EQ(t->timer_total_ms, 6.0);
}

TEST_F(VramSnapshotTest, SnapshotChangesNothingAndIsRepeatable) {
    profiler().setEnabled(true);
    {
        VramScope scope("x");
        profiler().recordAllocation(fake_ptr(1), 100, M::Async, "a");
        profiler().recordAllocation(fake_ptr(2), 200, M::Slab, "b");
    }
    profiler().setGauge("g2", 1.0);
    profiler().setGauge("g1", 2.0);
    profiler().addCounter("c2", 1, true);
    profiler().addCounter("c1", 1, true);
    profiler().recordHistogram("h2", 1.0);
    profiler().recordHistogram("h1", 1.0);
    const auto first = profiler().snapshot();
    const auto second = profiler().snapshot();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.gauges[0].name, "g1");
    EXPECT_EQ(first.gauges[1].name, "g2");
    EXPECT_EQ(first.counters[0].name, "c1");
    EXPECT_EQ(first.iteration_counters[0].name, "c1");
    EXPECT_EQ(first.histograms[0].name, "h1");

    // A copy is independent of the profiler.
    const VramProfilerSnapshot copy = first;
    profiler().recordDeallocation(fake_ptr(1));
    EXPECT_EQ(copy, first);
    EXPECT_NE(profiler().snapshot(), first);
}

} // namespace
} // namespace vnh::diagnostics::test
