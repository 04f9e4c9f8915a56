// Unary element-wise members on both devices: one eager operation per iteration, and a
// chain of three fusable operations read back as one fused pass.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;

Tensor ramp(std::uint64_t count, Device device) {
    std::vector<float> values(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(i % 1000) * 0.004f - 2.0f;
    }
    return Tensor::from_vector(values, TensorShape{count}, device);
}

template <Tensor (Tensor::*Member)() const>
void BM_Unary(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Device device = state.range(1) == 0 ? Device::CPU : Device::CUDA;
    const Tensor input = ramp(count, device);
    for (auto _ : state) {
        Tensor result = (input.*Member)();
        benchmark::DoNotOptimize(result.data_ptr());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_FusedChain(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Device device = state.range(1) == 0 ? Device::CPU : Device::CUDA;
    const Tensor input = ramp(count, device);
    for (auto _ : state) {
        const Tensor first = input.exp();
        const Tensor second = first.sqrt();
        Tensor third = second.neg();
        benchmark::DoNotOptimize(third.data_ptr());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void sizes(benchmark::internal::Benchmark* bench) {
    for (const int device : {0, 1}) {
        for (const int count : {1 << 10, 1 << 16, 1 << 20}) {
            bench->Args({count, device});
        }
    }
}

BENCHMARK_TEMPLATE(BM_Unary, &Tensor::abs)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Unary, &Tensor::exp)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Unary, &Tensor::gelu)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_Unary, &Tensor::isnan)->Apply(sizes);
BENCHMARK(BM_FusedChain)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
