#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "diagnostics/vram_scopes.hpp"
#include "vram_profiler_fixture.hpp"

namespace vnh::diagnostics::test {
namespace {

using M = VramAllocationMethod;

TEST_F(VramProfilerTest, InstanceIsOneObjectAndStartsOff) {
    EXPECT_EQ(&VramProfiler::instance(), &VramProfiler::instance());
    EXPECT_FALSE(profiler().enabled());
    profiler().setEnabled(true);
    EXPECT_TRUE(profiler().enabled());
    EXPECT_TRUE(profiler().isEnabled());
    EXPECT_TRUE(profiler().snapshot().enabled);
}

TEST_F(VramProfilerTest, RecordingWhileOffChangesNothing) {
    const auto before = generation();
    profiler().recordAllocation(fake_ptr(1), MiB, M::Async, "weights");
    profiler().relabelAllocation(fake_ptr(1), "other");
    profiler().recordDeallocation(fake_ptr(1));
    const auto snap = profiler().snapshot();
    EXPECT_EQ(snap.live_bytes, 0u);
    EXPECT_EQ(snap.allocation_count, 0u);
    EXPECT_EQ(snap.generation, before);
    EXPECT_TRUE(snap.labels.empty());

    // Allocations made while off stay unknown: their later frees are ignored.
    profiler().setEnabled(true);
    const auto on_generation = generation();
    profiler().recordDeallocation(fake_ptr(1));
    EXPECT_EQ(generation(), on_generation);
    EXPECT_EQ(profiler().snapshot().deallocation_count, 0u);
}

struct UnlabelledCase {
    int method;
    std::string_view label;
    std::string expected_label;
};

TEST_F(VramProfilerTest, AllocationWithoutScopeOrLabel) {
    profiler().setEnabled(true);
    const std::vector<UnlabelledCase> cases = {
        {3, "", "async"}, {9, "", "unknown"}, {1, "", "slab"}, {4, "gaussians.means", "gaussians.means"},
    };
    std::uintptr_t n = 0;
    for (const auto& c : cases) {
        profiler().recordAllocation(fake_ptr(++n), 128, static_cast<M>(c.method), c.label);
        const auto snap = profiler().snapshot();
        const auto* record = find_label(snap, "unscoped", c.expected_label);
        ASSERT_NE(record, nullptr) << c.expected_label;
        EXPECT_EQ(record->live_bytes, 128u);
        EXPECT_EQ(record->method, static_cast<M>(c.method));
    }
    // The three-argument form records under the method name as well.
    profiler().recordAllocation(fake_ptr(++n), 64, M::Arena);
    EXPECT_NE(find_label(profiler().snapshot(), "unscoped", "arena"), nullptr);
}

TEST_F(VramProfilerTest, IgnoresNullPointersAndZeroBytes) {
    profiler().setEnabled(true);
    const auto before = generation();
    profiler().recordAllocation(nullptr, 100, M::Async, "x");
    profiler().recordAllocation(fake_ptr(1), 0, M::Async, "x");
    profiler().recordDeallocation(nullptr);
    profiler().relabelAllocation(nullptr, "y");
    EXPECT_EQ(generation(), before);
    EXPECT_EQ(profiler().snapshot().allocation_count, 0u);
}

TEST_F(VramProfilerTest, DoubleFreeIsIgnored) {
    profiler().setEnabled(true);
    profiler().recordAllocation(fake_ptr(1), 100, M::Bucketed, "buf");
    profiler().recordDeallocation(fake_ptr(1));
    const auto after_first = generation();
    profiler().recordDeallocation(fake_ptr(1));
    EXPECT_EQ(generation(), after_first);

    const auto snap = profiler().snapshot();
    const auto* record = find_label(snap, "unscoped", "buf");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->live_bytes, 0u);
    EXPECT_EQ(record->allocated_bytes, 100u);
    EXPECT_EQ(record->freed_bytes, 100u);
    EXPECT_EQ(record->allocation_count, 1u);
    EXPECT_EQ(record->free_count, 1u);
    EXPECT_EQ(record->peak_bytes, 100u);
    EXPECT_EQ(snap.allocation_count, 1u);
    EXPECT_EQ(snap.deallocation_count, 1u);
    EXPECT_EQ(snap.live_bytes, 0u);
    EXPECT_EQ(snap.peak_live_bytes, 100u);
}

TEST_F(VramProfilerTest, SecondAllocationOfLivePointerReplacesEntry) {
    profiler().setEnabled(true);
    profiler().recordAllocation(fake_ptr(1), 100, M::Async, "a");
    profiler().recordAllocation(fake_ptr(1), 40, M::Async, "a");
    auto snap = profiler().snapshot();
    EXPECT_EQ(snap.live_bytes, 140u);
    EXPECT_EQ(find_label(snap, "unscoped", "a")->live_bytes, 140u);
    // Only the per-method sums follow the table, which holds the newer entry.
    EXPECT_EQ(snap.async_bytes, 40u);

    profiler().recordDeallocation(fake_ptr(1));
    snap = profiler().snapshot();
    EXPECT_EQ(snap.live_bytes, 100u);
    EXPECT_EQ(find_label(snap, "unscoped", "a")->live_bytes, 100u);
    EXPECT_EQ(snap.allocation_count, 2u);
    EXPECT_EQ(snap.deallocation_count, 1u);
}

TEST_F(VramProfilerTest, Relabel) {
    profiler().setEnabled(true);
    profiler().recordAllocation(fake_ptr(1), 64, M::Slab, "old");
    profiler().recordAllocation(fake_ptr(2), 36, M::Slab, "old");
    profiler().relabelAllocation(fake_ptr(1), "new");

    auto snap = profiler().snapshot();
    const auto* old_record = find_label(snap, "unscoped", "old");
    const auto* new_record = find_label(snap, "unscoped", "new");
    ASSERT_NE(old_record, nullptr);
    ASSERT_NE(new_record, nullptr);
    EXPECT_EQ(old_record->live_bytes, 36u);
    EXPECT_EQ(old_record->allocation_count, 2u);
    EXPECT_EQ(new_record->live_bytes, 64u);
    EXPECT_EQ(new_record->peak_bytes, 64u);
    EXPECT_EQ(new_record->allocated_bytes, 64u);
    EXPECT_EQ(new_record->allocation_count, 1u);
    EXPECT_EQ(new_record->method, M::Slab);
    EXPECT_EQ(snap.live_bytes, 100u);
    EXPECT_EQ(snap.allocation_count, 2u);

    // Same label, unknown pointer and empty label change nothing.
    const auto before = snap.generation;
    profiler().relabelAllocation(fake_ptr(1), "new");
    profiler().relabelAllocation(fake_ptr(99), "x");
    profiler().relabelAllocation(fake_ptr(1), "");
    EXPECT_EQ(generation(), before);

    // The free lands on the new label.
    profiler().recordDeallocation(fake_ptr(1));
    snap = profiler().snapshot();
    EXPECT_EQ(find_label(snap, "unscoped", "new")->live_bytes, 0u);
    EXPECT_EQ(find_label(snap, "unscoped", "new")->freed_bytes, 64u);
    EXPECT_EQ(find_label(snap, "unscoped", "old")->live_bytes, 36u);
}

TEST_F(VramProfilerTest, AllocationTakesThreadScopePath) {
    profiler().setEnabled(true);
    {
        VramScope outer("  train ");
        VramScope inner("rasterizer.fastgs");
        EXPECT_EQ(profiler().currentScopePath(), "train/rasterizer.fastgs");
        profiler().recordAllocation(fake_ptr(1), 256, M::Async, "tiles");
    }
    EXPECT_EQ(profiler().currentScopePath(), "unscoped");
    const auto snap = profiler().snapshot();
    // Stored as the raw join; the scope tree splits it.
    EXPECT_NE(find_label(snap, "train/rasterizer.fastgs", "tiles"), nullptr);
    EXPECT_NE(find_scope(snap, "train/rasterizer/fastgs/tiles"), nullptr);
}

TEST_F(VramProfilerTest, ReportedBytesWhileOn) {
    profiler().setEnabled(true);
    profiler().recordCurrentBytes("viewer", "textures", 500, M::External);
    profiler().recordCurrentBytes("viewer", "textures", 300, M::External);
    auto snap = profiler().snapshot();
    const auto* record = find_label(snap, "viewer", "textures", VramLabelKind::Reported);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->live_bytes, 300u);
    EXPECT_EQ(record->peak_bytes, 500u);
    EXPECT_EQ(record->allocated_bytes, 500u);
    EXPECT_EQ(record->allocation_count, 1u);
    EXPECT_EQ(snap.reported_bytes, 300u);
    // Reported bytes are not live recorded allocations.
    EXPECT_EQ(snap.live_bytes, 0u);
    EXPECT_EQ(snap.external_bytes, 0u);

    // Empty scope or label is ignored.
    const auto before = snap.generation;
    profiler().recordCurrentBytes("", "x", 1, M::External);
    profiler().recordCurrentBytes("x", "", 1, M::External);
    EXPECT_EQ(generation(), before);
}

TEST_F(VramProfilerTest, VulkanReportedBytesWithZero) {
    // While on, zero bytes keep the record with live_bytes 0.
    profiler().setEnabled(true);
    profiler().recordCurrentBytes("vulkan.images", "gbuffer", 4096, M::External);
    profiler().recordCurrentBytes("vulkan.images", "gbuffer", 0, M::External);
    auto snap = profiler().snapshot();
    const auto* record = find_label(snap, "vulkan.images", "gbuffer", VramLabelKind::Reported);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->live_bytes, 0u);
    EXPECT_EQ(record->peak_bytes, 4096u);

    // While off, they remove it.
    profiler().setEnabled(false);
    profiler().recordCurrentBytes("vulkan.images", "gbuffer", 4096, M::External);
    ASSERT_NE(find_label(profiler().snapshot(), "vulkan.images", "gbuffer", VramLabelKind::Reported), nullptr);
    const auto before = generation();
    profiler().recordCurrentBytes("vulkan.images", "gbuffer", 0, M::External);
    EXPECT_GT(generation(), before);
    EXPECT_EQ(find_label(profiler().snapshot(), "vulkan.images", "gbuffer", VramLabelKind::Reported), nullptr);
    // Removing what is not there does not count as a change.
    const auto after = generation();
    profiler().recordCurrentBytes("vulkan.images", "gbuffer", 0, M::External);
    EXPECT_EQ(generation(), after);
}

struct OffScopeCase {
    std::string scope;
    bool recorded;
};

TEST_F(VramProfilerTest, ReportedBytesWhileOffOnlyForVulkanScopes) {
    const std::vector<OffScopeCase> cases = {
        {"vulkan.x", true}, {"vksplat", true}, {"vksplat.tiles", true}, {"vulkan", false},
        {"vulkan/x", false}, {"vkspla", false}, {"Vulkan.x", false}, {"cuda.pool", false},
    };
    for (const auto& c : cases) {
        const auto before = generation();
        profiler().recordCurrentBytes(c.scope, "mem", 10, M::External);
        const auto snap = profiler().snapshot();
        const bool present = find_label(snap, c.scope, "mem", VramLabelKind::Reported) != nullptr;
        EXPECT_EQ(present, c.recorded) << c.scope;
        EXPECT_EQ(snap.generation != before, c.recorded) << c.scope;
        profiler().recordCurrentBytes(c.scope, "mem", 0, M::External);
    }
}

TEST_F(VramProfilerTest, TurningOffKeepsOnlyLiveVulkanReportedRecords) {
    profiler().setEnabled(true);
    profiler().recordCurrentBytes("vksplat.buffers", "splats", 1000, M::External);
    profiler().recordCurrentBytes("vksplat.buffers", "empty", 0, M::External);
    profiler().recordCurrentBytes("viewer", "textures", 1000, M::External);
    profiler().recordAllocation(fake_ptr(1), 100, M::Async, "tracked");
    profiler().recordAllocation(fake_ptr(2), 100, M::Async, "vulkan.tracked");
    {
        VramScope scope("vksplat");
        profiler().recordAllocation(fake_ptr(3), 100, M::Async, "tracked");
    }
    const auto before = generation();
    profiler().setEnabled(false);

    const auto snap = profiler().snapshot();
    EXPECT_GT(snap.generation, before);
    ASSERT_EQ(snap.labels.size(), 1u);
    EXPECT_EQ(snap.labels[0].scope, "vksplat.buffers");
    EXPECT_EQ(snap.labels[0].label, "splats");
    EXPECT_EQ(snap.labels[0].kind, VramLabelKind::Reported);
    EXPECT_EQ(snap.live_bytes, 0u);
    EXPECT_EQ(snap.peak_live_bytes, 0u);
    EXPECT_EQ(snap.allocation_count, 0u);
    // The scope table is cleared: only the kept record's own nodes remain.
    for (const auto& scope : snap.scopes) {
        EXPECT_TRUE(scope.path.starts_with("vksplat")) << scope.path;
        EXPECT_FALSE(scope.is_vram_scope) << scope.path;
    }
    // Frees of allocations recorded before the reset are unknown now.
    profiler().setEnabled(true);
    const auto on_generation = generation();
    profiler().recordDeallocation(fake_ptr(1));
    EXPECT_EQ(generation(), on_generation);

    profiler().setEnabled(false);
    profiler().recordCurrentBytes("vksplat.buffers", "splats", 0, M::External);
    EXPECT_TRUE(profiler().snapshot().labels.empty());
}

TEST_F(VramProfilerTest, TurningOffTwiceResetsAgain) {
    const auto before = generation();
    profiler().setEnabled(false);
    EXPECT_EQ(generation(), before + 1);
}

TEST_F(VramProfilerTest, StaticBytesRecordedWhileOffAndKeptAcrossResets) {
    profiler().recordStaticBytes("cuda.context", "primary", 300, M::Direct);
    profiler().recordStaticBytes("cuda.context", "primary", 200, M::Direct);
    profiler().setEnabled(true);
    profiler().setEnabled(false);

    const auto snap = profiler().snapshot();
    const auto* record = find_label(snap, "cuda.context", "primary", VramLabelKind::Static);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->live_bytes, 200u);
    EXPECT_EQ(record->peak_bytes, 300u);
    EXPECT_EQ(record->allocated_bytes, 300u);
    EXPECT_EQ(record->allocation_count, 1u);
    EXPECT_EQ(record->method, M::Direct);
    EXPECT_EQ(snap.reported_bytes, 200u);
    EXPECT_EQ(snap.direct_bytes, 200u);

    // Zero bytes and empty names are ignored, so a static record is never zeroed.
    const auto before = snap.generation;
    profiler().recordStaticBytes("cuda.context", "primary", 0, M::Direct);
    profiler().recordStaticBytes("", "primary", 5, M::Direct);
    profiler().recordStaticBytes("cuda.context", "", 5, M::Direct);
    EXPECT_EQ(generation(), before);

    profiler().clearStaticScope("cuda.context");
    EXPECT_TRUE(profiler().snapshot().labels.empty());
}

TEST_F(VramProfilerTest, ClearStaticScopeRemovesScopeAndNestedScopes) {
    const std::vector<OffScopeCase> cases = {
        {"cuda", false},   {"cuda.ctx", false}, {"cuda/x", false}, {"cuda>y", false},
        {"cudax", true},   {"cud", true},       {"cuda:z", true},  {"other.cuda", true},
    };
    for (const auto& c : cases) {
        profiler().recordStaticBytes(c.scope, "bytes", 10, M::Unknown);
    }
    const auto before = generation();
    profiler().clearStaticScope("cuda");
    EXPECT_EQ(generation(), before + 1);
    const auto snap = profiler().snapshot();
    for (const auto& c : cases) {
        EXPECT_EQ(find_label(snap, c.scope, "bytes", VramLabelKind::Static) != nullptr, c.recorded) << c.scope;
    }

    // Nothing removed, nothing changed; an empty scope is ignored.
    const auto after = generation();
    profiler().clearStaticScope("cuda");
    profiler().clearStaticScope("");
    EXPECT_EQ(generation(), after);

    for (const auto& c : cases) {
        profiler().clearStaticScope(c.scope);
    }
    EXPECT_TRUE(profiler().snapshot().labels.empty());
}

TEST_F(VramProfilerTest, TrackedAndReportedShareOneRecord) {
    profiler().setEnabled(true);
    profiler().recordAllocation(fake_ptr(1), 100, M::Async, "shared");
    profiler().recordCurrentBytes("unscoped", "shared", 40, M::External);
    const auto snap = profiler().snapshot();
    ASSERT_EQ(snap.labels.size(), 1u);
    EXPECT_EQ(snap.labels[0].kind, VramLabelKind::Reported);
    EXPECT_EQ(snap.labels[0].live_bytes, 40u);
    EXPECT_EQ(snap.labels[0].allocation_count, 1u);
}

TEST_F(VramProfilerTest, ConcurrentRecordingKeepsTotals) {
    profiler().setEnabled(true);
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            VramScope scope("worker");
            auto& p = VramProfiler::instance();
            for (int i = 0; i < per_thread; ++i) {
                const void* ptr = fake_ptr(static_cast<std::uintptr_t>(t * per_thread + i + 1));
                p.recordAllocation(ptr, 16, M::Bucketed, "chunk");
                if (i % 2 == 0) {
                    p.recordDeallocation(ptr);
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    const auto snap = profiler().snapshot();
    constexpr std::uint64_t total = threads * per_thread;
    EXPECT_EQ(snap.allocation_count, total);
    EXPECT_EQ(snap.deallocation_count, total / 2);
    EXPECT_EQ(snap.live_bytes, total / 2 * 16);
    const auto* record = find_label(snap, "worker", "chunk");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->live_bytes, total / 2 * 16);
    EXPECT_EQ(record->allocation_count, total);
    EXPECT_EQ(record->free_count, total / 2);
}

} // namespace
} // namespace vnh::diagnostics::test
