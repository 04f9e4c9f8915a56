// The host passes over a selection mask of 8,000,000 Gaussians in four groups: recounting
// the groups after an edit, and unselecting one group in place.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace {

using namespace vnh::core;

constexpr std::uint64_t kRows = 8'000'000;

std::unique_ptr<SplatData> make_model() {
    return std::make_unique<SplatData>(0, Tensor::zeros({kRows, 3}), Tensor::zeros({kRows, 1, 3}),
                                       Tensor::zeros({kRows, 0, 3}), Tensor::zeros({kRows, 3}),
                                       Tensor::full({kRows, 4}, 0.5f), Tensor::zeros({kRows, 1}), 1.0f);
}

std::shared_ptr<Tensor> make_mask() {
    std::vector<int> values(kRows);
    for (std::uint64_t i = 0; i < kRows; ++i) {
        values[i] = static_cast<int>(i % 5); // groups 1 to 4, every fifth unselected
    }
    return std::make_shared<Tensor>(
        Tensor::from_vector(values, {kRows}, Device::CPU).to(DataType::UInt8).to(Device::CUDA));
}

void prepare(Scene& scene) {
    scene.addSplat("node", make_model());
    for (int g = 0; g < 3; ++g) {
        scene.addSelectionGroup("", glm::vec3(0.0f));
    }
}

void BM_UpdateSelectionGroupCounts(benchmark::State& state) {
    Scene scene;
    prepare(scene);
    const auto mask = make_mask();
    for (auto _ : state) {
        state.PauseTiming();
        scene.setSelectionMask(mask); // marks the counts stale
        state.ResumeTiming();
        scene.updateSelectionGroupCounts();
        benchmark::DoNotOptimize(scene.selectedCount());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_UpdateSelectionGroupCounts)->Unit(benchmark::kMillisecond);

void BM_ClearSelectionGroup(benchmark::State& state) {
    Scene scene;
    prepare(scene);
    for (auto _ : state) {
        state.PauseTiming();
        scene.setSelectionMask(make_mask());
        state.ResumeTiming();
        scene.clearSelectionGroup(2);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ClearSelectionGroup)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
