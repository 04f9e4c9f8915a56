#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "diagnostics/vram_scopes.hpp"
#include "vram_profiler_fixture.hpp"

namespace vnh::diagnostics::test {
namespace {

using M = VramAllocationMethod;

// Device memory for delta measurements, freed on scope exit.
class DeviceBuffer {
public:
    explicit DeviceBuffer(std::size_t bytes) {
        EXPECT_EQ(cuda::malloc(&ptr_, bytes), cuda::Status::Success);
    }
    ~DeviceBuffer() { reset(); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    void reset() {
        if (ptr_ != nullptr) {
            EXPECT_EQ(cuda::free(ptr_), cuda::Status::Success);
            ptr_ = nullptr;
        }
    }

private:
    void* ptr_ = nullptr;
};

class OwnedStream {
public:
    OwnedStream() { EXPECT_EQ(cuda::stream_create(&stream_), cuda::Status::Success); }
    ~OwnedStream() { cuda::stream_destroy(stream_); }
    OwnedStream(const OwnedStream&) = delete;
    OwnedStream& operator=(const OwnedStream&) = delete;
    [[nodiscard]] cuda::Stream get() const { return stream_; }

private:
    cuda::Stream stream_ = nullptr;
};

using VramScopesTest = VramProfilerTest;

TEST_F(VramScopesTest, TraceScopeInsideVramScope) {
    profiler().setEnabled(true);
    useFakeClock();
    {
        VramScope step("step");
        TraceScope train("train");
        EXPECT_TRUE(step.active());
        EXPECT_TRUE(train.active());
        profiler().recordAllocation(fake_ptr(1), 1024, M::Async, "acts");
        advance_ms(5.0);
    }
    const auto snap = profiler().snapshot();
    EXPECT_NE(find_label(snap, "step/train", "acts"), nullptr);
    const auto* step = find_scope(snap, "step");
    const auto* train = find_scope(snap, "step/train");
    ASSERT_NE(step, nullptr);
    ASSERT_NE(train, nullptr);
    EXPECT_TRUE(step->is_vram_scope);
    EXPECT_FALSE(step->has_timer);
    EXPECT_TRUE(train->has_timer);
    EXPECT_FALSE(train->is_vram_scope);
    EXPECT_EQ(train->timer_count, 1u);
    EXPECT_DOUBLE_EQ(train->timer_last_ms, 5.0);
    EXPECT_DOUBLE_EQ(train->timer_total_ms, 5.0);
    EXPECT_DOUBLE_EQ(train->timer_p50_ms, 5.0);
    // The never-timed parent shows its part's time.
    EXPECT_DOUBLE_EQ(step->timer_last_ms, 5.0);
    EXPECT_EQ(profiler().currentScopePath(), "unscoped");
}

TEST_F(VramScopesTest, TraceScopeMeasuresDeviceDelta) {
    profiler().setEnabled(true);
    const auto bytes = cuda::allocation_size(4 * MiB);
    std::optional<DeviceBuffer> buffer;
    {
        TraceScope scope("load");
        buffer.emplace(4 * MiB);
    }
    auto snap = profiler().snapshot();
    const auto* load = find_scope(snap, "load");
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(load->delta_count, 1u);
    EXPECT_EQ(load->delta_last_bytes, static_cast<std::int64_t>(bytes));
    // A timer's delta does not mark the node as a delta scope.
    EXPECT_FALSE(load->has_delta);

    {
        TraceScope scope("unload");
        buffer.reset();
    }
    snap = profiler().snapshot();
    const auto* unload = find_scope(snap, "unload");
    ASSERT_NE(unload, nullptr);
    EXPECT_EQ(unload->delta_last_bytes, -static_cast<std::int64_t>(bytes));
    EXPECT_EQ(unload->delta_min_bytes, -static_cast<std::int64_t>(bytes));
    EXPECT_EQ(unload->delta_max_bytes, 0);
}

TEST_F(VramScopesTest, DeltaScopeInsideVramScopeOfSameNameAddsNoLevel) {
    profiler().setEnabled(true);
    const auto bytes = static_cast<std::int64_t>(cuda::allocation_size(MiB));
    std::optional<DeviceBuffer> buffer;
    {
        VramScope outer("densify");
        {
            VramDeltaScope delta(" densify ");
            EXPECT_TRUE(delta.active());
            EXPECT_FALSE(delta.pushed());
            EXPECT_EQ(profiler().currentScopePath(), "densify");
            buffer.emplace(MiB);
        }
        // The delta scope popped nothing.
        EXPECT_EQ(profiler().currentScopePath(), "densify");
    }
    EXPECT_EQ(profiler().currentScopePath(), "unscoped");
    buffer.reset();

    const auto snap = profiler().snapshot();
    ASSERT_EQ(snap.scopes.size(), 1u);
    const auto& node = snap.scopes[0];
    EXPECT_EQ(node.path, "densify");
    EXPECT_TRUE(node.is_vram_scope);
    EXPECT_TRUE(node.has_delta);
    EXPECT_EQ(node.delta_count, 1u);
    EXPECT_EQ(node.delta_last_bytes, bytes);
}

TEST_F(VramScopesTest, DeltaScopeRecordsGrowth) {
    profiler().setEnabled(true);
    const auto bytes = static_cast<std::int64_t>(cuda::allocation_size(2 * MiB));
    std::optional<DeviceBuffer> buffer;
    {
        VramDeltaScope delta("grow");
        EXPECT_TRUE(delta.pushed());
        EXPECT_EQ(profiler().currentScopePath(), "grow");
        buffer.emplace(2 * MiB);
    }
    EXPECT_EQ(profiler().currentScopePath(), "unscoped");
    buffer.reset();
    const auto snap = profiler().snapshot();
    const auto* grow = find_scope(snap, "grow");
    ASSERT_NE(grow, nullptr);
    EXPECT_TRUE(grow->has_delta);
    EXPECT_FALSE(grow->is_vram_scope);
    EXPECT_EQ(grow->delta_count, 1u);
    EXPECT_EQ(grow->delta_last_bytes, bytes);
    EXPECT_EQ(grow->delta_total_bytes, bytes);
    EXPECT_EQ(grow->delta_max_bytes, bytes);
    EXPECT_EQ(grow->delta_min_bytes, 0);
}

TEST_F(VramScopesTest, NegativeAndNonFiniteTimes) {
    profiler().setEnabled(true);
    profiler().pushTimerScope("popped");
    profiler().popTimerScope(-3.5);
    profiler().recordTimerSample("sampled", -3.5);
    const auto before = generation();
    profiler().recordTimerSample("sampled", std::numeric_limits<double>::quiet_NaN());
    profiler().recordTimerSample("sampled", std::numeric_limits<double>::infinity());
    profiler().recordTimerSample("", 1.0);
    EXPECT_EQ(generation(), before);

    const auto snap = profiler().snapshot();
    const auto* popped = find_scope(snap, "popped");
    ASSERT_NE(popped, nullptr);
    EXPECT_EQ(popped->timer_count, 1u);
    EXPECT_EQ(popped->timer_total_ms, 0.0);
    EXPECT_EQ(popped->timer_last_ms, 0.0);
    EXPECT_EQ(popped->timer_max_ms, 0.0);
    EXPECT_EQ(popped->timer_p50_ms, 0.0);

    const auto* sampled = find_scope(snap, "sampled");
    ASSERT_NE(sampled, nullptr);
    EXPECT_EQ(sampled->timer_count, 1u);
    EXPECT_EQ(sampled->timer_total_ms, -3.5);
    // The node keeps -3.5 as its last sample; the snapshot merges last times as a
    // maximum with its own zero start, so it shows 0.
    EXPECT_EQ(sampled->timer_last_ms, 0.0);
    EXPECT_EQ(sampled->timer_max_ms, 0.0);
    EXPECT_EQ(sampled->timer_p99_ms, 0.0);
    EXPECT_TRUE(sampled->has_timer);
}

TEST_F(VramScopesTest, TimerSampleUsesCanonicalPath) {
    profiler().setEnabled(true);
    profiler().recordTimerSample("render::raster . blend", 2.0);
    profiler().recordTimerSample("//", 1.0);
    const auto snap = profiler().snapshot();
    const auto* blend = find_scope(snap, "render/raster/blend");
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(blend->depth, 2u);
    EXPECT_EQ(blend->name, "blend");
    EXPECT_EQ(blend->timer_count, 1u);
    ASSERT_NE(find_scope(snap, "unscoped"), nullptr);
    EXPECT_EQ(find_scope(snap, "unscoped")->timer_count, 1u);
}

TEST_F(VramScopesTest, TimerRingKeepsLast256Samples) {
    profiler().setEnabled(true);
    // 44 large samples, then 256 small ones that push them out of the ring.
    for (int i = 0; i < 44; ++i) {
        profiler().recordTimerSample("loop", 1000.0);
    }
    for (int i = 0; i < 256; ++i) {
        profiler().recordTimerSample("loop", 1.0);
    }
    const auto snap = profiler().snapshot();
    const auto* loop = find_scope(snap, "loop");
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->timer_count, 300u);
    EXPECT_DOUBLE_EQ(loop->timer_total_ms, 44 * 1000.0 + 256.0);
    EXPECT_DOUBLE_EQ(loop->timer_max_ms, 1000.0);
    EXPECT_DOUBLE_EQ(loop->timer_p99_ms, 1.0);
    EXPECT_DOUBLE_EQ(loop->timer_p50_ms, 1.0);

    // One more large sample replaces the oldest small one.
    profiler().recordTimerSample("loop", 1000.0);
    const auto later = profiler().snapshot();
    const auto* again = find_scope(later, "loop");
    ASSERT_NE(again, nullptr);
    // 255 ones and one 1000: position 0.99 * 255 = 252.45 lies among the ones.
    EXPECT_DOUBLE_EQ(again->timer_p99_ms, 1.0);
    EXPECT_DOUBLE_EQ(again->timer_p50_ms, 1.0);
}

TEST_F(VramScopesTest, ScopesWhileOffChangeNothing) {
    const auto before = profiler().snapshot();
    {
        VramScope a("a");
        VramDeltaScope b("b");
        TraceScope c("c");
        GpuTimeScope d("d", nullptr);
        EXPECT_FALSE(a.active());
        EXPECT_FALSE(b.active());
        EXPECT_FALSE(c.active());
        EXPECT_FALSE(d.active());
        EXPECT_EQ(d.slot(), -1);
        EXPECT_EQ(profiler().currentScopePath(), "unscoped");
    }
    EXPECT_EQ(profiler().snapshot(), before);
}

TEST_F(VramScopesTest, PopsKeepStacksBalancedWhileOff) {
    profiler().setEnabled(true);
    profiler().pushTimerScope("outer");
    profiler().pushScope("inner");
    EXPECT_EQ(profiler().currentScopePath(), "outer/inner");
    profiler().setEnabled(false);
    const auto before = generation();
    profiler().popScope();
    profiler().popTimerScope(1.0);
    EXPECT_EQ(profiler().currentScopePath(), "unscoped");
    EXPECT_EQ(generation(), before);
    // Extra pops on an empty stack are harmless.
    profiler().popScope();
    profiler().popTimerScope(1.0);
    profiler().popVramDeltaScope(0, false, true);
    EXPECT_EQ(profiler().currentScopePath(), "unscoped");
}

TEST_F(VramScopesTest, ScopeObjectsMove) {
    profiler().setEnabled(true);
    {
        VramScope a("a");
        VramScope moved(std::move(a));
        EXPECT_FALSE(a.active());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_TRUE(moved.active());
        EXPECT_EQ(profiler().currentScopePath(), "a");

        VramScope b("b");
        EXPECT_EQ(profiler().currentScopePath(), "a/b");
        // Assigning into an active scope pops it first.
        VramScope c("c");
        EXPECT_EQ(profiler().currentScopePath(), "a/b/c");
        b = std::move(c);
        EXPECT_EQ(profiler().currentScopePath(), "a/b");
        EXPECT_FALSE(c.active());  // NOLINT(bugprone-use-after-move)
        EXPECT_TRUE(b.active());
        auto& self = b;
        b = std::move(self);
        EXPECT_TRUE(b.active());
    }
    EXPECT_EQ(profiler().currentScopePath(), "unscoped");

    {
        VramDeltaScope d("d");
        VramDeltaScope moved(std::move(d));
        EXPECT_FALSE(d.active());  // NOLINT(bugprone-use-after-move)
        EXPECT_TRUE(moved.pushed());
        EXPECT_EQ(profiler().currentScopePath(), "d");
    }
    EXPECT_EQ(profiler().currentScopePath(), "unscoped");
    const auto snap = profiler().snapshot();
    ASSERT_NE(find_scope(snap, "d"), nullptr);
    EXPECT_EQ(find_scope(snap, "d")->delta_count, 1u);
}

TEST_F(VramScopesTest, ScopeOpenedBeforeSwitchOffPopsOnlyItsOwnName) {
    profiler().setEnabled(true);
    VramScope outer("outer");
    profiler().setEnabled(false);
    {
        VramScope inner("inner");
        TraceScope trace("trace");
        EXPECT_FALSE(inner.active());
        EXPECT_FALSE(trace.active());
    }
    EXPECT_EQ(profiler().currentScopePath(), "outer");
}

TEST_F(VramScopesTest, ClearScopeRemovesSubtreeAndExactLabels) {
    profiler().setEnabled(true);
    profiler().recordTimerSample("a/b/c", 1.0);
    profiler().recordTimerSample("ab", 1.0);
    {
        VramScope a("a");
        profiler().recordAllocation(fake_ptr(1), 100, M::Async, "buf");
        VramScope b("b");
        profiler().recordAllocation(fake_ptr(2), 200, M::Async, "buf");
    }
    profiler().recordCurrentBytes("a", "reported", 50, M::External);

    const auto before = generation();
    profiler().clearScope("a");
    EXPECT_GT(generation(), before);
    auto snap = profiler().snapshot();
    EXPECT_EQ(find_label(snap, "a", "buf"), nullptr);
    EXPECT_EQ(find_label(snap, "a", "reported", VramLabelKind::Reported), nullptr);
    EXPECT_NE(find_label(snap, "a/b", "buf"), nullptr);
    // The a/b label record rebuilds its nodes in the snapshot, but the timer of
    // a/b/c and the VRAM-scope flags are gone.
    EXPECT_EQ(find_scope(snap, "a/b/c"), nullptr);
    ASSERT_NE(find_scope(snap, "a"), nullptr);
    EXPECT_FALSE(find_scope(snap, "a")->is_vram_scope);
    ASSERT_NE(find_scope(snap, "ab"), nullptr);
    EXPECT_TRUE(find_scope(snap, "ab")->has_timer);
    // The live allocation stays live.
    EXPECT_EQ(snap.live_bytes, 300u);

    // Its later free recreates the label record.
    profiler().recordDeallocation(fake_ptr(1));
    snap = profiler().snapshot();
    const auto* record = find_label(snap, "a", "buf");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->freed_bytes, 100u);
    EXPECT_EQ(record->free_count, 1u);

    // Generation moves even when nothing matched; off or empty does nothing.
    const auto g = generation();
    profiler().clearScope("nothing");
    EXPECT_EQ(generation(), g + 1);
    profiler().clearScope("");
    EXPECT_EQ(generation(), g + 1);
}

TEST_F(VramScopesTest, GpuTimeScopesOnHeldStream) {
    profiler().setEnabled(true);
    OwnedStream stream;
    ASSERT_EQ(cuda::testing::hold_stream(stream.get()), cuda::Status::Success);
    {
        std::vector<std::unique_ptr<GpuTimeScope>> scopes;
        for (int i = 0; i < 65; ++i) {
            scopes.push_back(std::make_unique<GpuTimeScope>("gpu.raster", stream.get()));
        }
        for (int i = 0; i < 64; ++i) {
            EXPECT_TRUE(scopes[static_cast<std::size_t>(i)]->active());
            EXPECT_EQ(scopes[static_cast<std::size_t>(i)]->slot(), i);
        }
        EXPECT_FALSE(scopes[64]->active());
        EXPECT_EQ(scopes[64]->slot(), -1);
    }
    // All 64 are pending and not complete: draining keeps them and records nothing.
    profiler().drainGpuEvents();
    auto snap = profiler().snapshot();
    EXPECT_EQ(find_scope(snap, "gpu/raster"), nullptr);
    EXPECT_EQ(profiler().acquireGpuEventPair("more", stream.get()), -1);

    // Pending slots wait while profiling is off.
    profiler().setEnabled(false);
    ASSERT_EQ(cuda::testing::release_stream(stream.get()), cuda::Status::Success);
    profiler().drainGpuEvents();
    profiler().setEnabled(true);
    EXPECT_EQ(profiler().acquireGpuEventPair("more", stream.get()), -1);

    const auto before = generation();
    profiler().drainGpuEvents();
    snap = profiler().snapshot();
    EXPECT_EQ(snap.generation, before + 64);
    const auto* node = find_scope(snap, "gpu/raster");
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->has_timer);
    EXPECT_EQ(node->gpu_count, 64u);
    EXPECT_GE(node->gpu_total_ms, 0.0);
    EXPECT_GE(node->gpu_max_ms, node->gpu_last_ms);
    EXPECT_EQ(node->timer_count, 0u);

    // The slots are free again, lowest first.
    const auto slot = profiler().acquireGpuEventPair("again", stream.get());
    EXPECT_EQ(slot, 0);
    profiler().releaseGpuEventPair(slot, stream.get());
    profiler().drainGpuEvents();
}

TEST_F(VramScopesTest, GpuTimeScopeCompletesAndSampleDrains) {
    profiler().setEnabled(true);
    OwnedStream stream;
    {
        GpuTimeScope scope("gpu step", stream.get());
        EXPECT_TRUE(scope.active());
    }
    profiler().sampleCudaMemory();
    const auto snap = profiler().snapshot();
    const auto* node = find_scope(snap, "gpu step");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->gpu_count, 1u);
}

TEST_F(VramScopesTest, ReleaseOutOfRangeOrFreeSlotDoesNothing) {
    profiler().setEnabled(true);
    const auto before = generation();
    profiler().releaseGpuEventPair(64, nullptr);
    profiler().releaseGpuEventPair(-1, nullptr);
    profiler().releaseGpuEventPair(5, nullptr);
    profiler().drainGpuEvents();
    EXPECT_EQ(generation(), before);
    // No slot became pending: every slot is still free.
    std::vector<std::int32_t> slots;
    for (int i = 0; i < 64; ++i) {
        slots.push_back(profiler().acquireGpuEventPair("probe", nullptr));
        EXPECT_EQ(slots.back(), i);
    }
    for (const auto slot : slots) {
        profiler().releaseGpuEventPair(slot, nullptr);
    }
    profiler().drainGpuEvents();
    const auto snap = profiler().snapshot();
    ASSERT_NE(find_scope(snap, "probe"), nullptr);
    EXPECT_EQ(find_scope(snap, "probe")->gpu_count, 64u);
}

TEST_F(VramScopesTest, FailedEventRecordFreesSlotAndLeavesNoStickyError) {
    profiler().setEnabled(true);
    cuda::Stream dead = nullptr;
    ASSERT_EQ(cuda::stream_create(&dead), cuda::Status::Success);
    ASSERT_EQ(cuda::stream_destroy(dead), cuda::Status::Success);
    ASSERT_EQ(cuda::get_last_error(), cuda::Status::Success);

    // Recording on a destroyed stream fails: no slot, and the failure is not left
    // behind as the thread's error for the caller's own checks to trip over.
    EXPECT_EQ(profiler().acquireGpuEventPair("dead", dead), -1);
    EXPECT_EQ(cuda::peek_at_last_error(), cuda::Status::Success);

    // A failed end record frees the slot at once instead of queueing it.
    const auto slot = profiler().acquireGpuEventPair("half", nullptr);
    ASSERT_EQ(slot, 0);
    profiler().releaseGpuEventPair(slot, dead);
    EXPECT_EQ(cuda::peek_at_last_error(), cuda::Status::Success);
    EXPECT_EQ(profiler().acquireGpuEventPair("again", nullptr), 0);
    profiler().releaseGpuEventPair(0, nullptr);
    profiler().drainGpuEvents();
    const auto snap = profiler().snapshot();
    EXPECT_EQ(find_scope(snap, "half"), nullptr);
    ASSERT_NE(find_scope(snap, "again"), nullptr);
    EXPECT_EQ(find_scope(snap, "again")->gpu_count, 1u);

    // An error that was already pending stays for its owner.
    EXPECT_EQ(cuda::stream_destroy(dead), cuda::Status::InvalidResourceHandle);
    EXPECT_EQ(profiler().acquireGpuEventPair("dead", dead), -1);
    EXPECT_EQ(cuda::get_last_error(), cuda::Status::InvalidResourceHandle);
}

TEST_F(VramScopesTest, EachThreadHasItsOwnScopeStack) {
    profiler().setEnabled(true);
    VramScope main_scope("main");
    std::thread worker([] {
        EXPECT_EQ(VramProfiler::instance().currentScopePath(), "unscoped");
        VramScope scope("worker");
        VramProfiler::instance().recordAllocation(fake_ptr(2), 20, M::Async, "buf");
    });
    worker.join();
    profiler().recordAllocation(fake_ptr(1), 10, M::Async, "buf");
    const auto snap = profiler().snapshot();
    EXPECT_NE(find_label(snap, "main", "buf"), nullptr);
    EXPECT_NE(find_label(snap, "worker", "buf"), nullptr);
    EXPECT_EQ(profiler().currentScopePath(), "main");
}

TEST_F(VramScopesTest, AcquireWhileOffGivesNoSlot) {
    EXPECT_EQ(profiler().acquireGpuEventPair("x", nullptr), -1);
}

} // namespace
} // namespace vnh::diagnostics::test
