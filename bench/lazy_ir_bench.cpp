// The lazy IR on the hot path of every element-wise call: with recording off a record
// call must cost one atomic load; deferred results pay one locked node creation and one
// unbinding. Also the arena's bump allocation, which replaces a pool call per tensor.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>

#include "core/nn/activation_arena.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"

namespace {

using namespace vnh::core;
using namespace vnh::core::internal;

void BM_RecordUnaryWhileOff(benchmark::State& state) {
    lazy_ir_set_active_for_testing(false);
    bool registered_a = false;
    bool registered_b = false;
    const LazyIrTensorRef a{1, Device::CUDA, DataType::Float32, TensorShape{1024}, &registered_a};
    const LazyIrTensorRef b{2, Device::CUDA, DataType::Float32, TensorShape{1024}, &registered_b};
    for (auto _ : state) {
        lazy_ir_record_unary(a, b, "op");
        benchmark::ClobberMemory();
    }
    lazy_ir_set_active_for_testing(std::nullopt);
}
BENCHMARK(BM_RecordUnaryWhileOff);

void BM_RecordDeferredAndRelease(benchmark::State& state) {
    bool registered = false;
    LazyIrTensorRef t{0, Device::CUDA, DataType::Float32, TensorShape{1024}, &registered};
    // Each thread uses its own tensor ids.
    std::uint64_t id = (static_cast<std::uint64_t>(state.thread_index()) + 1) << 40;
    for (auto _ : state) {
        t.id = ++id;
        benchmark::DoNotOptimize(lazy_ir_record_deferred(t, "deferred_expr", {}));
        lazy_ir_unregister_tensor(t.id);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDeferredAndRelease);
BENCHMARK(BM_RecordDeferredAndRelease)->Threads(16)->UseRealTime();

void BM_ArenaBumpAllocation(benchmark::State& state) {
    nn::ActivationArena arena;
    arena.begin(nullptr);
    for (int i = 0; i < 64; ++i) {
        (void)arena.try_alloc(4096);
    }
    arena.end();
    for (auto _ : state) {
        arena.begin(nullptr);
        for (int i = 0; i < 64; ++i) {
            benchmark::DoNotOptimize(arena.try_alloc(4096));
        }
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ArenaBumpAllocation);

} // namespace

BENCHMARK_MAIN();
