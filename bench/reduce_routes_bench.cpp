// Single-axis device reductions beside a device memcpy of the same bytes: the column
// kernel (rows x cols over rows), the strided kernel (outer x reduce x inner over the
// middle axis), the transpose route, and the typed dispatch's last-axis and whole-tensor
// paths, each as bytes read per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/kernels/reduce_routes.hpp"
#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::ReduceArgs;
using vnh::core::ReduceOp;
using vnh::core::Tensor;
using vnh::core::TensorShape;
namespace tensor_ops = vnh::core::tensor_ops;

Tensor ramp(const std::vector<std::uint64_t>& dims) {
    std::uint64_t count = 1;
    for (const std::uint64_t d : dims) count *= d;
    std::vector<float> values(count);
    for (std::uint64_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 1000) * 0.004f - 2.0f;
    return Tensor::from_vector(values, TensorShape(dims), Device::CUDA);
}

void finish(benchmark::State& state, std::uint64_t elements) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * elements * sizeof(float)));
}

void BM_Memcpy(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    const Tensor source = ramp({count});
    Tensor target = Tensor::empty(TensorShape({count}), Device::CUDA, DataType::Float32, false);
    for (auto _ : state) {
        (void)vnh::cuda::memcpy(target.data_ptr(), source.data_ptr(), count * sizeof(float),
                                vnh::cuda::MemcpyKind::DeviceToDevice);
        benchmark::ClobberMemory();
    }
    finish(state, count);
}

// Sums a ramp of `dims` along `axis` (every axis when negative) with the route forced to
// `path` (None lets the dispatch choose).
void run_sum(benchmark::State& state, const std::vector<std::uint64_t>& dims, int axis,
             tensor_ops::ReducePathForTesting path = tensor_ops::ReducePathForTesting::None) {
    const Tensor input = ramp(dims);
    tensor_ops::set_reduce_path_override_for_testing(path);
    for (auto _ : state) {
        Tensor result = axis < 0 ? input.sum() : input.sum(axis);
        benchmark::DoNotOptimize(result.data_ptr());
    }
    tensor_ops::set_reduce_path_override_for_testing(tensor_ops::ReducePathForTesting::None);
    finish(state, input.numel());
}

std::uint64_t count_of(const benchmark::State& state) { return static_cast<std::uint64_t>(state.range(0)); }

// 512 inner elements and 128 reduced ones per outer index.
std::vector<std::uint64_t> strided_dims(std::uint64_t count) { return {count / (512 * 128), 128, 512}; }

void BM_ColumnSum(benchmark::State& state) { run_sum(state, {count_of(state) / 256, 256}, 0); }

void BM_StridedSum(benchmark::State& state) {
    run_sum(state, strided_dims(count_of(state)), 1, tensor_ops::ReducePathForTesting::Strided);
}

void BM_TransposeSum(benchmark::State& state) {
    run_sum(state, strided_dims(count_of(state)), 1, tensor_ops::ReducePathForTesting::Transpose);
}

void BM_LastAxisSum(benchmark::State& state) { run_sum(state, {count_of(state) / 1024, 1024}, 1); }

void BM_FullSum(benchmark::State& state) { run_sum(state, {count_of(state)}, -1); }

void sizes(benchmark::internal::Benchmark* bench) {
    for (const std::int64_t count : {1 << 18, 1 << 22}) bench->Arg(count);
    bench->UseRealTime();
}

} // namespace

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_ColumnSum)->Apply(sizes);
BENCHMARK(BM_StridedSum)->Apply(sizes);
BENCHMARK(BM_TransposeSum)->Apply(sizes);
BENCHMARK(BM_LastAxisSum)->Apply(sizes);
BENCHMARK(BM_FullSum)->Apply(sizes);
BENCHMARK_MAIN();
