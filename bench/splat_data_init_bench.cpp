// Initialisation of a training model from a million-point cloud: the neighbour search for
// the initial sizes, the scene scale and the upload into resident tensors.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/splat_data_init.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::PointCloud;
using vnh::core::Tensor;

constexpr std::uint64_t kPoints = 1'000'000;

// Shaped like a structure-from-motion cloud: most points on a few noisy surfaces (a ground
// plane and two spheres), the rest scattered, in no particular order.
const PointCloud& scene_cloud() {
    static const PointCloud cloud = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        std::normal_distribution<float> noise(0.0f, 0.01f);
        std::vector<float> xyz;
        xyz.reserve(kPoints * 3);
        for (std::uint64_t i = 0; i < kPoints; ++i) {
            const float pick = unit(rng);
            float x, y, z;
            if (pick < 0.4f) { // ground
                x = unit(rng) * 20.0f - 10.0f;
                y = noise(rng);
                z = unit(rng) * 20.0f - 10.0f;
            } else if (pick < 0.9f) { // two objects
                const float theta = unit(rng) * 6.2831853f;
                const float u = unit(rng) * 2.0f - 1.0f;
                const float r = (pick < 0.65f ? 1.5f : 0.8f) + noise(rng);
                const float s = std::sqrt(1.0f - u * u);
                const float cx = pick < 0.65f ? -2.0f : 3.0f;
                x = cx + r * s * std::cos(theta);
                y = 1.5f + r * u;
                z = r * s * std::sin(theta);
            } else { // background
                x = unit(rng) * 60.0f - 30.0f;
                y = unit(rng) * 20.0f;
                z = unit(rng) * 60.0f - 30.0f;
            }
            xyz.insert(xyz.end(), {x, y, z});
        }
        PointCloud pcd;
        pcd.means = Tensor::from_vector(xyz, {kPoints, 3}, Device::CPU);
        pcd.colors = Tensor::zeros({kPoints, 3}, Device::CPU, DataType::UInt8);
        unsigned char* rgb = pcd.colors.ptr<unsigned char>();
        for (std::uint64_t i = 0; i < kPoints * 3; ++i) {
            rgb[i] = static_cast<unsigned char>(rng() & 0xff);
        }
        return pcd;
    }();
    return cloud;
}

// Arguments: capacity (0: no reserve; else rows), KTVL estimator (1) or mean distances (0).
void BM_InitFromPointCloud(benchmark::State& state) {
    const PointCloud& pcd = scene_cloud();
    vnh::core::param::TrainingParameters params;
    params.optimization.strategy = state.range(1) != 0 ? "ktvl" : "mcmc";
    const auto capacity = static_cast<std::int32_t>(state.range(0));
    for (auto _ : state) {
        auto model = vnh::core::init_model_from_pointcloud(params, Tensor::zeros({3}, Device::CPU), pcd, capacity, {});
        if (!model) {
            state.SkipWithError(model.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(model->get_scene_scale());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPoints));
}

BENCHMARK(BM_InitFromPointCloud)
    ->ArgNames({"capacity", "ktvl"})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
