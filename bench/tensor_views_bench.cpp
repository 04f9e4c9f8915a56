// Dense copies of strided tensors: the transpose gather behind `contiguous` and the
// type conversion, on the host loops and on the device launcher.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;

void BM_ContiguousOfTranspose(benchmark::State& state) {
    const auto device = static_cast<Device>(state.range(0));
    const auto n = static_cast<std::uint64_t>(state.range(1));
    const Tensor base = Tensor::zeros(TensorShape{n, n}, device);
    const Tensor transposed = base.t();
    for (auto _ : state) {
        Tensor dense = transposed.contiguous();
        benchmark::DoNotOptimize(dense);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * n * sizeof(float)));
}
BENCHMARK(BM_ContiguousOfTranspose)->ArgsProduct({{0, 1}, {64, 1024, 2048}})->Unit(benchmark::kMicrosecond);

void BM_ConvertFloatToHalf(benchmark::State& state) {
    const auto device = static_cast<Device>(state.range(0));
    const auto n = static_cast<std::uint64_t>(state.range(1));
    const Tensor base = Tensor::zeros(TensorShape{n}, device);
    for (auto _ : state) {
        Tensor converted = base.to(DataType::Float16);
        benchmark::DoNotOptimize(converted);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ConvertFloatToHalf)->ArgsProduct({{0, 1}, {4096, 1 << 22}})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
