// The combined model of 8 visible splat nodes of 500,000 Gaussians each (4M rows): the build
// itself from a captured input list, and the full path of a stale scene until the background
// result is installed. Argument: SH degree of the node models (0 or 3).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace {

using namespace vnh::core;

constexpr std::uint64_t kRows = 500'000;
constexpr int kNodes = 8;

std::unique_ptr<SplatData> make_model(std::int32_t degree, float seed) {
    std::vector<float> means(kRows * 3);
    for (std::uint64_t i = 0; i < means.size(); ++i) {
        means[i] = seed + static_cast<float>(i % 1013) * 0.01f;
    }
    const std::uint32_t rest = sh_rest_count(degree);
    Tensor shN = rest == 0 ? Tensor::zeros({kRows, 0, 3}) : Tensor::full({kRows, rest, 3}, 0.25f);
    auto model = std::make_unique<SplatData>(degree, Tensor::from_vector(means, {kRows, 3}, Device::CUDA),
                                             Tensor::full({kRows, 1, 3}, 0.5f), std::move(shN),
                                             Tensor::zeros({kRows, 3}), Tensor::full({kRows, 4}, 0.5f),
                                             Tensor::zeros({kRows, 1}), 1.0f);
    model->set_active_sh_degree(degree);
    return model;
}

void fill_scene(Scene& scene, std::int32_t degree) {
    for (int i = 0; i < kNodes; ++i) {
        scene.addSplat("node_" + std::to_string(i), make_model(degree, static_cast<float>(i)));
    }
}

std::int64_t model_bytes(std::int32_t degree) {
    const std::uint64_t per_row = 56 + (degree > 0 ? swizzled_shN_quads(sh_rest_count(degree)) * 16 : 0);
    return static_cast<std::int64_t>(per_row * kRows * kNodes);
}

// The work of one build, on the calling thread.
void BM_BuildCombinedModel(benchmark::State& state) {
    const auto degree = static_cast<std::int32_t>(state.range(0));
    Scene scene;
    fill_scene(scene, degree);
    for (auto _ : state) {
        Scene::CombinedModelBuild capture = scene.captureCombinedModelBuild(false);
        Scene::CombinedModelBuild build =
            Scene::buildCombinedModelCache(std::move(capture.inputs), capture.total_gaussians, {}, 0, false);
        benchmark::DoNotOptimize(build.model.get());
        state.PauseTiming();
        build = Scene::CombinedModelBuild{};
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * model_bytes(degree));
}

// A stale scene: request, background build, poll and install.
void BM_CombinedModelBackgroundRebuild(benchmark::State& state) {
    const auto degree = static_cast<std::int32_t>(state.range(0));
    Scene scene;
    fill_scene(scene, degree);
    for (auto _ : state) {
        state.PauseTiming();
        scene.markDirty();
        state.ResumeTiming();
        while (true) {
            const SplatData* model = scene.getCombinedModel();
            if (model != nullptr && !scene.combinedModelBuildPending() && scene.peekTransformIndices() != nullptr) {
                benchmark::DoNotOptimize(model);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    state.SetBytesProcessed(state.iterations() * model_bytes(degree));
}

BENCHMARK(BM_BuildCombinedModel)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CombinedModelBackgroundRebuild)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
