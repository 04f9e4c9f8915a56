// Appending rows with cat: into reserved rows (cost of the new rows only) beside the
// new-buffer path (cost of every row), and fill_/clamp_ bandwidth over 16M floats.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/tensor/tensor.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;

constexpr std::uint64_t kExistingRows = 1u << 20;
constexpr std::uint64_t kAppendedRows = 1024;
constexpr std::uint64_t kColumns = 3;

// The growth pattern of training: the result replaces the handle and the next append
// goes after it, until the reserve is used up.
void BM_CatIntoReservedRows(benchmark::State& state) {
    const Device device = state.range(0) == 0 ? Device::CPU : Device::CUDA;
    constexpr std::uint64_t kAppends = 256;
    const Tensor appended = Tensor::empty(TensorShape{kAppendedRows, kColumns}, device, DataType::Float32, false);
    Tensor grown;
    std::uint64_t done = kAppends;
    for (auto _ : state) {
        if (done == kAppends) {
            state.PauseTiming();
            grown = Tensor();
            grown = Tensor::empty(TensorShape{kExistingRows, kColumns}, device, DataType::Float32, false);
            grown.reserve(kExistingRows + kAppends * kAppendedRows);
            done = 0;
            state.ResumeTiming();
        }
        grown = Tensor::cat({grown, appended}, 0);
        ++done;
        benchmark::DoNotOptimize(grown);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(appended.bytes()));
}
BENCHMARK(BM_CatIntoReservedRows)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CatIntoNewBuffer(benchmark::State& state) {
    const Device device = state.range(0) == 0 ? Device::CPU : Device::CUDA;
    const Tensor base = Tensor::empty(TensorShape{kExistingRows, kColumns}, device, DataType::Float32, false);
    const Tensor appended = Tensor::empty(TensorShape{kAppendedRows, kColumns}, device, DataType::Float32, false);
    for (auto _ : state) {
        Tensor grown = Tensor::cat({base, appended}, 0);
        benchmark::DoNotOptimize(grown);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(base.bytes() + appended.bytes()));
}
BENCHMARK(BM_CatIntoNewBuffer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Fill(benchmark::State& state) {
    const Device device = state.range(0) == 0 ? Device::CPU : Device::CUDA;
    Tensor t = Tensor::empty(TensorShape{1u << 24}, device, DataType::Float32, false);
    for (auto _ : state) {
        t.fill_(1.5f);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t.bytes()));
}
BENCHMARK(BM_Fill)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ClampInPlace(benchmark::State& state) {
    const Device device = state.range(0) == 0 ? Device::CPU : Device::CUDA;
    Tensor t = Tensor::empty(TensorShape{1u << 24}, device, DataType::Float32, false);
    t.fill_(2.0f);
    for (auto _ : state) {
        t.clamp_(0.0f, 1.0f);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(2 * t.bytes()));
}
BENCHMARK(BM_ClampInPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
