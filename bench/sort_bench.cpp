// Stable sort of float keys with their positions, beside a plain copy of the same bytes
// (keys and 64-bit positions) as the memory-bandwidth yardstick; and the largest value with
// its position along one long line.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/tensor/kernels/sort.hpp"
#include "core/tensor/tensor.hpp"

namespace {

using namespace vnh::core;

std::vector<float> random_keys(std::size_t n) {
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 100.0f);
    std::vector<float> keys(n);
    for (float& k : keys) k = dist(rng);
    return keys;
}

void BM_SortKeysWithIndices(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> input = random_keys(n);
    std::vector<float> values(n);
    std::vector<std::int64_t> indices(n);
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(values.data(), input.data(), n * sizeof(float));
        state.ResumeTiming();
        tensor_ops::launch_sort_1d(values.data(), indices.data(), n, false, nullptr);
        benchmark::DoNotOptimize(values.data());
        benchmark::DoNotOptimize(indices.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) *
                            static_cast<std::int64_t>(sizeof(float) + sizeof(std::int64_t)));
}
BENCHMARK(BM_SortKeysWithIndices)->Arg(1 << 24)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopySameBytes(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0)) * (sizeof(float) + sizeof(std::int64_t));
    std::vector<std::uint8_t> src(bytes, 1);
    std::vector<std::uint8_t> dst(bytes, 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CopySameBytes)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

// Many short lines sorted side by side: [lines, 256] along the last dimension.
void BM_SortManyLines(benchmark::State& state) {
    const std::uint64_t lines = static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t size = 256;
    const std::vector<float> input = random_keys(lines * size);
    std::vector<float> values(input.size());
    std::vector<std::int64_t> indices(input.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(values.data(), input.data(), input.size() * sizeof(float));
        state.ResumeTiming();
        tensor_ops::launch_sort_2d(values.data(), indices.data(), lines, size, 1, 1, false, nullptr);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_SortManyLines)->Arg(1 << 16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Largest value and its position over one long line (few outputs: the line is scanned
// in pieces side by side), on a host tensor.
void BM_IndexedExtremeLongLine(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const Tensor input = Tensor::from_vector(random_keys(n), TensorShape({n}), Device::CPU);
    for (auto _ : state) {
        auto result = indexed_extreme_with_indices(input, 0, false, true);
        benchmark::DoNotOptimize(result.second.ptr<std::int64_t>());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(sizeof(float)));
}
BENCHMARK(BM_IndexedExtremeLongLine)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
