// Cost of recording one device allocation and its free, with profiling off (one
// flag read each) and on (lock, string copies, table updates).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "diagnostics/vram_profiler.hpp"
#include "diagnostics/vram_scopes.hpp"

namespace {

using vnh::diagnostics::VramAllocationMethod;
using vnh::diagnostics::VramProfiler;

const void* bench_ptr(std::int64_t i) { return reinterpret_cast<const void*>(0x100000 + (i & 0xFFFF) * 256); }

void BM_RecordAllocationAndFreeOff(benchmark::State& state) {
    auto& profiler = VramProfiler::instance();
    profiler.setEnabled(false);
    std::int64_t i = 0;
    for (auto _ : state) {
        const void* ptr = bench_ptr(i++);
        profiler.recordAllocation(ptr, 4096, VramAllocationMethod::Bucketed, "bench.tensor");
        profiler.recordDeallocation(ptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordAllocationAndFreeOff)->ThreadRange(1, 8);

void BM_RecordAllocationAndFreeOn(benchmark::State& state) {
    auto& profiler = VramProfiler::instance();
    if (state.thread_index() == 0) {
        profiler.setEnabled(true);
    }
    vnh::diagnostics::VramScope scope("bench");
    std::int64_t i = state.thread_index() * 0x10000;
    for (auto _ : state) {
        const void* ptr = bench_ptr(i++);
        profiler.recordAllocation(ptr, 4096, VramAllocationMethod::Bucketed, "bench.tensor");
        profiler.recordDeallocation(ptr);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        profiler.setEnabled(false);
    }
}
BENCHMARK(BM_RecordAllocationAndFreeOn)->ThreadRange(1, 8);

void BM_SnapshotOfThousandLabels(benchmark::State& state) {
    auto& profiler = VramProfiler::instance();
    profiler.setEnabled(true);
    for (std::int64_t i = 0; i < 1000; ++i) {
        vnh::diagnostics::VramScope scope(i % 2 == 0 ? "train.step" : "viewer.frame");
        profiler.recordAllocation(bench_ptr(i), 4096 + static_cast<std::uint64_t>(i),
                                  VramAllocationMethod::Async, "label" + std::to_string(i % 100));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(profiler.snapshot());
    }
    profiler.setEnabled(false);
}
BENCHMARK(BM_SnapshotOfThousandLabels);

} // namespace

BENCHMARK_MAIN();
