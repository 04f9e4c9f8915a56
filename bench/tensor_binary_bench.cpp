// Binary element-wise members on both devices: same-shape arithmetic, maximum/minimum,
// pow, a comparison and a logical op (deferred and read back, or eager), broadcasting
// arithmetic with promotion, and a broadcasting comparison.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;

// Values in [-2, 2); `phase` shifts the pattern so the two operands differ element by element.
Tensor ramp(const TensorShape& shape, Device device, std::uint64_t phase = 0) {
    std::vector<float> values(shape.elements());
    for (std::uint64_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>((i + phase) % 1000) * 0.004f - 2.0f;
    }
    return Tensor::from_vector(values, shape, device);
}

Device device_of(const benchmark::State& state) { return state.range(1) == 0 ? Device::CPU : Device::CUDA; }

// Bytes one element moves: both operands read, the result written.
std::int64_t element_bytes(const Tensor& a, const Tensor& result) {
    return static_cast<std::int64_t>(2 * vnh::core::dtype_size(a.dtype()) + vnh::core::dtype_size(result.dtype()));
}

template <Tensor (Tensor::*Member)(const Tensor&) const>
void BM_SameShape(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Tensor a = ramp(TensorShape{count}, device_of(state));
    const Tensor b = ramp(TensorShape{count}, device_of(state), 337);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        Tensor result = (a.*Member)(b);
        benchmark::DoNotOptimize(result.data_ptr());
        bytes = element_bytes(a, result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count) * bytes);
}

template <Tensor (Tensor::*Member)(const Tensor&) const>
void BM_SameShapeBool(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Tensor a = ramp(TensorShape{count}, device_of(state)).gt(Tensor::zeros(TensorShape{1}, device_of(state)));
    const Tensor b =
        ramp(TensorShape{count}, device_of(state), 337).gt(Tensor::zeros(TensorShape{1}, device_of(state)));
    std::int64_t bytes = 0;
    for (auto _ : state) {
        Tensor result = (a.*Member)(b);
        benchmark::DoNotOptimize(result.data_ptr());
        bytes = element_bytes(a, result);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count) * bytes);
}

// [rows, 64] Float32 against a [64] Int32 row: conversion plus broadcasting.
void BM_BroadcastPromoted(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Tensor a = ramp(TensorShape{count / 64, 64}, device_of(state));
    const Tensor row = ramp(TensorShape{64}, device_of(state)).to(DataType::Int32);
    for (auto _ : state) {
        Tensor result = a.add(row);
        benchmark::DoNotOptimize(result.data_ptr());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_BroadcastComparison(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Tensor a = ramp(TensorShape{count / 64, 64}, device_of(state));
    const Tensor row = ramp(TensorShape{64}, device_of(state));
    for (auto _ : state) {
        Tensor result = a.gt(row);
        benchmark::DoNotOptimize(result.data_ptr());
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

// 1M elements on each device: the size the same-shape operations are compared at.
void million(benchmark::internal::Benchmark* bench) {
    for (const int device : {0, 1}) {
        bench->Args({1 << 20, device});
    }
}

BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::add)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::maximum)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::sub)->Apply(million);
BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::mul)->Apply(million);
BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::div)->Apply(million);
BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::minimum)->Apply(million);
BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::pow)->Apply(million);
BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::gt)->Apply(million);
BENCHMARK_TEMPLATE(BM_SameShapeBool, &Tensor::logical_and)->Apply(million);
BENCHMARK(BM_BroadcastPromoted)->Apply(sizes);
BENCHMARK(BM_BroadcastComparison)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
