// Reductions on both devices: a whole-tensor scalar sum (long slices split into chunks),
// a sum over the last dimension (many short slices) and over the first (strided slices).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;

Tensor ramp(std::uint64_t rows, std::uint64_t cols, Device device) {
    std::vector<float> values(rows * cols);
    for (std::uint64_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i % 1000) * 0.004f - 2.0f;
    }
    return Tensor::from_vector(values, TensorShape{rows, cols}, device);
}

Device device_of(const benchmark::State& state) { return state.range(1) == 0 ? Device::CPU : Device::CUDA; }

void BM_SumScalar(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Tensor input = ramp(1, count, device_of(state));
    for (auto _ : state) {
        benchmark::DoNotOptimize(input.sum_scalar());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// Sums a [count / 64, 64] ramp over one dimension.
void sum_over(benchmark::State& state, int dim) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Tensor input = ramp(count / 64, 64, device_of(state));
    for (auto _ : state) {
        Tensor result = input.sum(dim);
        benchmark::DoNotOptimize(result.data_ptr());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_SumRows(benchmark::State& state) { sum_over(state, 1); }

void BM_SumColumns(benchmark::State& state) { sum_over(state, 0); }

void sizes(benchmark::internal::Benchmark* bench) {
    for (const std::int64_t device : {0, 1}) {
        for (const std::int64_t count : {1 << 16, 1 << 22}) {
            bench->Args({count, device});
        }
    }
}

BENCHMARK(BM_SumScalar)->Apply(sizes);
BENCHMARK(BM_SumRows)->Apply(sizes);
BENCHMARK(BM_SumColumns)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
