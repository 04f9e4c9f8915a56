// Allocate-and-free pairs through the memory pool with a warm cache: the steady state of
// a training or render loop that asks for the same sizes every iteration.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/memory_pool.hpp"

namespace {

using vnh::core::CudaMemoryPool;

void BM_PooledAllocateFree(benchmark::State& state) {
    const auto bytes = static_cast<std::uint64_t>(state.range(0));
    CudaMemoryPool& pool = CudaMemoryPool::instance();
    vnh::cuda::Stream stream = nullptr;
    if (state.thread_index() != 0 || vnh::cuda::stream_create(&stream) != vnh::cuda::Status::Success) {
        stream = nullptr;
    }
    // Warm the cache so that the loop measures reuse, not the first allocation.
    pool.deallocate(pool.allocate(bytes, stream), stream);
    for (auto _ : state) {
        void* ptr = pool.allocate(bytes, stream);
        benchmark::DoNotOptimize(ptr);
        pool.deallocate(ptr, stream);
    }
    state.SetItemsProcessed(state.iterations());
    if (stream != nullptr) {
        pool.release_stream(stream);
        vnh::cuda::stream_destroy(stream);
    }
}

BENCHMARK(BM_PooledAllocateFree)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_PooledAllocateFree)->Arg(64 << 10)->Arg(4 << 20)->Threads(16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
