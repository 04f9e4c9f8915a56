// The lazy executor: a chain of fusable steps materialised with fusion on (one pass) and
// off (one materializer per step), and the fused launcher alone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;
namespace internal = vnh::core::internal;
namespace tensor_ops = vnh::core::tensor_ops;

Tensor ramp(std::uint64_t count, Device device) {
    std::vector<float> values(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(i % 1000) * 0.004f - 2.0f;
    }
    return Tensor::from_vector(values, TensorShape{count}, device);
}

// range(0): elements, range(1): 0 CPU / 1 CUDA, range(2): fusion off / on.
void BM_MaterialiseChain(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Device device = state.range(1) == 0 ? Device::CPU : Device::CUDA;
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(state.range(2) != 0);
    const Tensor input = ramp(count, device);
    for (auto _ : state) {
        const Tensor result = input.neg().exp().abs().sqrt();
        benchmark::DoNotOptimize(result.data_ptr());
    }
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(std::nullopt);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_MaterialiseChain)
    ->ArgsProduct({{1 << 12, 1 << 20}, {0, 1}, {0, 1}})
    ->ArgNames({"n", "cuda", "fusion"})
    ->Unit(benchmark::kMicrosecond);

// range(0): elements, range(1): steps in the chain.
void BM_LaunchFusedChain(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const auto steps = static_cast<std::int32_t>(state.range(1));
    const Tensor input = ramp(count, Device::CUDA);
    Tensor output = Tensor::empty(TensorShape{count}, Device::CUDA, DataType::Float32, false);
    tensor_ops::FusedPointwiseOpChain chain;
    chain.count = steps;
    for (std::int32_t s = 0; s < steps; ++s) {
        chain.ops[s].op = static_cast<std::uint8_t>(s % 2 == 0 ? internal::LazyPointwiseOpKind::MulScalar
                                                               : internal::LazyPointwiseOpKind::Sigmoid);
        chain.ops[s].scalar = 1.5f;
    }
    const float* in = input.ptr<float>();
    float* out = output.ptr<float>();
    for (auto _ : state) {
        tensor_ops::launch_fused_pointwise_chain(in, out, count, chain, nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_LaunchFusedChain)
    ->ArgsProduct({{1 << 20}, {1, 4, 16}})
    ->ArgNames({"n", "steps"})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
