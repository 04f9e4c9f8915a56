// Rest SH coefficients of a 1M-Gaussian degree-3 model: q16 encoding, canonical decodes
// and the canonical write into swizzled storage.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/splat_data.hpp"

namespace {

using namespace vnh::core;

constexpr std::uint64_t rows = 1'000'000;
constexpr std::uint32_t rest = 15;

Tensor canonical_input() {
    std::vector<float> values(rows * rest * 3);
    for (std::uint64_t e = 0; e < values.size(); ++e) values[e] = static_cast<float>(e % 977) * 0.001f - 0.4f;
    return Tensor::from_vector(values, {rows, rest, 3}, Device::CUDA);
}

SplatData make_model() {
    return SplatData(3, Tensor::zeros({rows, 3}), Tensor::zeros({rows, 1, 3}), canonical_input(),
                     Tensor::zeros({rows, 3}), Tensor::zeros({rows, 4}), Tensor::zeros({rows, 1}), 1.0f);
}

const std::int64_t canonical_bytes = static_cast<std::int64_t>(rows * rest * 3 * sizeof(float));

void BM_EncodeQ16(benchmark::State& state) {
    sh_value_quant::set_enabled_for_testing(true);
    const SplatData source = make_model();
    for (auto _ : state) {
        state.PauseTiming();
        SplatData model = source.clone();
        state.ResumeTiming();
        benchmark::DoNotOptimize(model.apply_shN_value_quant());
    }
    state.SetBytesProcessed(state.iterations() * canonical_bytes);
}
BENCHMARK(BM_EncodeQ16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeQ16ToHost(benchmark::State& state) {
    sh_value_quant::set_enabled_for_testing(true);
    SplatData model = make_model();
    model.apply_shN_value_quant();
    for (auto _ : state) benchmark::DoNotOptimize(model.shN_canonical_cpu());
    state.SetBytesProcessed(state.iterations() * canonical_bytes);
}
BENCHMARK(BM_DecodeQ16ToHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeQ16RangeKernel(benchmark::State& state) {
    sh_value_quant::set_enabled_for_testing(true);
    SplatData model = make_model();
    model.apply_shN_value_quant();
    Tensor out = Tensor::empty({rows, rest, 3}, Device::CUDA);
    const auto* codes = reinterpret_cast<const std::uint16_t*>(model.shN().ptr<half>());
    const float* bounds = model.shN_value_bounds().ptr<float>();
    for (auto _ : state) {
        sh_value_quant::decode_shN_u16_range_to_canonical(codes, bounds, out.ptr<float>(), 0, out.numel(), rows, rest,
                                                          rest, nullptr);
    }
    state.SetBytesProcessed(state.iterations() * canonical_bytes);
}
BENCHMARK(BM_DecodeQ16RangeKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwizzledToCanonicalDevice(benchmark::State& state) {
    const SplatData model = make_model();
    for (auto _ : state) benchmark::DoNotOptimize(model.shN_canonical());
    state.SetBytesProcessed(state.iterations() * canonical_bytes);
}
BENCHMARK(BM_SwizzledToCanonicalDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SwizzledToCanonicalHost(benchmark::State& state) {
    const SplatData model = make_model();
    for (auto _ : state) benchmark::DoNotOptimize(model.shN_canonical_cpu());
    state.SetBytesProcessed(state.iterations() * canonical_bytes);
}
BENCHMARK(BM_SwizzledToCanonicalHost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SetFromCanonical(benchmark::State& state) {
    SplatData model = make_model();
    const Tensor canonical = canonical_input();
    for (auto _ : state) model.shN_set_from_canonical(canonical, 0);
    state.SetBytesProcessed(state.iterations() * canonical_bytes);
}
BENCHMARK(BM_SetFromCanonical)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
