// Throughput of the random fills: counter-based device kernels across the pool against the
// sequential host engine.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/tensor/random_draws.hpp"
#include "core/tensor/random_generator.hpp"

namespace {

using namespace vnh::core;

void BM_FillUniformDevice(benchmark::State& state) {
    std::vector<float> out(static_cast<std::size_t>(state.range(0)));
    std::uint64_t seed = 1;
    for (auto _ : state) {
        random::fill_uniform_device(out.data(), out.size(), 0.0f, 1.0f, seed++, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillUniformDevice)->Arg(1 << 16)->Arg(1 << 22);

void BM_FillNormalDevice(benchmark::State& state) {
    std::vector<float> out(static_cast<std::size_t>(state.range(0)));
    std::uint64_t seed = 1;
    for (auto _ : state) {
        random::fill_normal_device(out.data(), out.size(), 0.0f, 1.0f, seed++, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillNormalDevice)->Arg(1 << 22);

void BM_FillUniformCpu(benchmark::State& state) {
    std::vector<float> out(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        random::fill_uniform_cpu(out.data(), out.size(), 0.0f, 1.0f);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillUniformCpu)->Arg(1 << 22);

void BM_FillNormalCpu(benchmark::State& state) {
    std::vector<float> out(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        random::fill_normal_cpu(out.data(), out.size(), 0.0f, 1.0f);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillNormalCpu)->Arg(1 << 22);

void BM_MultinomialDevice(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<float> weights(n);
    for (std::size_t i = 0; i < n; ++i) weights[i] = static_cast<float>(i % 97) + 0.5f;
    std::vector<std::int64_t> out(n / 4);
    const bool replacement = state.range(1) != 0;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        random::sample_multinomial_device(weights.data(), out.data(), n, out.size(), replacement, seed++, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_MultinomialDevice)->Args({1 << 20, 1})->Args({1 << 20, 0});

}  // namespace

BENCHMARK_MAIN();
