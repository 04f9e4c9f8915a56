// Binary element-wise members on both devices: same-shape arithmetic (deferred and read
// back, or eager below the threshold), broadcasting arithmetic with promotion, and a
// broadcasting comparison.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;

Tensor ramp(const TensorShape& shape, Device device) {
    std::vector<float> values(shape.elements());
    for (std::uint64_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i % 1000) * 0.004f - 2.0f;
    }
    return Tensor::from_vector(values, shape, device);
}

Device device_of(const benchmark::State& state) { return state.range(1) == 0 ? Device::CPU : Device::CUDA; }

template <Tensor (Tensor::*Member)(const Tensor&) const>
void BM_SameShape(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Tensor a = ramp(TensorShape{count}, device_of(state));
    const Tensor b = ramp(TensorShape{count}, device_of(state));
    for (auto _ : state) {
        Tensor result = (a.*Member)(b);
        benchmark::DoNotOptimize(result.data_ptr());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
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

BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::add)->Apply(sizes);
BENCHMARK_TEMPLATE(BM_SameShape, &Tensor::maximum)->Apply(sizes);
BENCHMARK(BM_BroadcastPromoted)->Apply(sizes);
BENCHMARK(BM_BroadcastComparison)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
