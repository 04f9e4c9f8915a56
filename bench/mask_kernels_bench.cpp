// The mask launchers on device memory: the count of set bytes, masked select and the
// non-zero positions (both compactions block on their count), and masked scatter, each as
// input bytes per second. Every third element is set.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tensor/kernels/mask_kernels.hpp"
#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;
namespace tensor_ops = vnh::core::tensor_ops;

struct Inputs {
    Tensor values;  // Float32, 0 where the mask is clear
    Tensor mask;    // Bool
    std::size_t set = 0;
};

Inputs make_inputs(std::size_t n) {
    std::vector<float> values(n);
    std::vector<bool> mask(n);
    std::size_t set = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mask[i] = i % 3 == 0;
        values[i] = mask[i] ? static_cast<float>(i % 97) + 1.0f : 0.0f;
        set += mask[i] ? 1 : 0;
    }
    return {Tensor::from_vector(values, TensorShape({n}), Device::CUDA),
            Tensor::from_vector(mask, TensorShape({n}), Device::CUDA), set};
}

void finish(benchmark::State& state, std::size_t n, std::size_t element_bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * element_bytes));
}

void BM_CountNonzeroBool(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Inputs in = make_inputs(n);
    for (auto _ : state) benchmark::DoNotOptimize(in.mask.count_nonzero());
    finish(state, n, 1);
}

void BM_CountNonzeroFloat(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Inputs in = make_inputs(n);
    for (auto _ : state) benchmark::DoNotOptimize(in.values.count_nonzero());
    finish(state, n, sizeof(float));
}

void BM_MaskedSelectLauncher(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Inputs in = make_inputs(n);
    Tensor out = Tensor::empty(TensorShape({in.set}), Device::CUDA, DataType::Float32, false);
    const auto* mask = static_cast<const unsigned char*>(in.mask.data_ptr());
    for (auto _ : state) {
        tensor_ops::launch_masked_select(static_cast<const float*>(in.values.data_ptr()), mask,
                                         static_cast<float*>(out.data_ptr()), n, in.set, nullptr);
        benchmark::ClobberMemory();
    }
    finish(state, n, sizeof(float) + 1);
}

void BM_NonzeroLauncher(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Inputs in = make_inputs(n);
    Tensor out = Tensor::empty(TensorShape({in.set}), Device::CUDA, DataType::Int64, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tensor_ops::launch_nonzero(static_cast<const float*>(in.values.data_ptr()),
                                                            static_cast<std::int64_t*>(out.data_ptr()), n,
                                                            in.set, nullptr));
    }
    finish(state, n, sizeof(float));
}

void BM_MaskedScatterLauncher(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Inputs in = make_inputs(n);
    Tensor data = Tensor::zeros(TensorShape({n}), Device::CUDA);
    const Tensor source = Tensor::ones(TensorShape({in.set}), Device::CUDA);
    const auto* mask = static_cast<const unsigned char*>(in.mask.data_ptr());
    for (auto _ : state) {
        tensor_ops::launch_masked_scatter(static_cast<float*>(data.data_ptr()), mask,
                                          static_cast<const float*>(source.data_ptr()), n, in.set, nullptr);
        benchmark::ClobberMemory();
    }
    finish(state, n, sizeof(float) + 1);
}

BENCHMARK(BM_CountNonzeroBool)->Arg(50000)->Arg(1 << 20)->Arg(1 << 24);
BENCHMARK(BM_CountNonzeroFloat)->Arg(50000)->Arg(1 << 20)->Arg(1 << 24);
BENCHMARK(BM_MaskedSelectLauncher)->Arg(50000)->Arg(1 << 20)->Arg(1 << 24);
BENCHMARK(BM_NonzeroLauncher)->Arg(50000)->Arg(1 << 20)->Arg(1 << 24);
BENCHMARK(BM_MaskedScatterLauncher)->Arg(50000)->Arg(1 << 20)->Arg(1 << 24);

} // namespace

BENCHMARK_MAIN();
