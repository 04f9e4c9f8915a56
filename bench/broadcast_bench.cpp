#include "core/tensor/elementwise_launch.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "core/tensor/kernels/launch_functors.hpp"

namespace {

constexpr std::size_t rows = std::size_t{1} << 24;
constexpr std::size_t cols = 3;

struct RowData {
    std::vector<float> full = std::vector<float>(rows * cols, 1.5f);
    std::vector<float> row = {0.25f, -0.5f, 2.0f};
    std::vector<float> out = std::vector<float>(rows * cols, 0.0f);
};

RowData& data() {
    static RowData d;
    return d;
}

// [N, 3] + [1, 3] through the row fast path.
void BM_RowBroadcastAdd(benchmark::State& state) {
    RowData& d = data();
    const std::size_t a_shape[] = {rows, cols};
    const std::size_t b_shape[] = {1, cols};
    for (auto _ : state) {
        vnh::core::tensor_ops::launch_broadcast_binary(d.full.data(), d.row.data(), d.out.data(), a_shape, b_shape,
                                                       a_shape, 2, 2, 2, rows * cols, vnh::core::launch_ops::add_op{},
                                                       nullptr);
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * cols * sizeof(float) * 2));
}
BENCHMARK(BM_RowBroadcastAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: a copy of the same bytes read and written.
void BM_MemcpySameBytes(benchmark::State& state) {
    RowData& d = data();
    for (auto _ : state) {
        std::memcpy(d.out.data(), d.full.data(), rows * cols * sizeof(float));
        benchmark::DoNotOptimize(d.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * cols * sizeof(float) * 2));
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
