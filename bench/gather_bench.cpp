// Row gather (index_select along dim 0) of 4M rows of 59 floats on the device, beside a
// row-by-row copy gather and a plain copy of the same output bytes as yardsticks.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/tensor.hpp"

namespace {

using namespace vnh::core;

constexpr std::uint64_t kRows = 4ULL << 20;
constexpr std::uint64_t kCols = 59;
constexpr std::int64_t kBytes = static_cast<std::int64_t>(kRows * kCols * sizeof(float));

// Source rows and a random row order, made once for every gather benchmark.
struct GatherFixture {
    Tensor source = Tensor::rand(TensorShape({kRows, kCols}), Device::CUDA);
    Tensor order = Tensor::randint(TensorShape({kRows}), 0, static_cast<int>(kRows), Device::CUDA, DataType::Int32);
};

GatherFixture& fixture() {
    static GatherFixture f;
    return f;
}

void BM_IndexSelectRows(benchmark::State& state) {
    GatherFixture& f = fixture();
    for (auto _ : state) {
        Tensor rows = f.source.index_select(0, f.order);
        (void)vnh::cuda::device_synchronize();
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_IndexSelectRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gather into an output allocated once, without the allocation and zero fill.
void BM_IndexSelectRowsInto(benchmark::State& state) {
    GatherFixture& f = fixture();
    Tensor out = Tensor::empty(TensorShape({kRows, kCols}), Device::CUDA);
    for (auto _ : state) {
        f.source.index_select_into(out, 0, f.order, BoundaryMode::Assert);
        (void)vnh::cuda::device_synchronize();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_IndexSelectRowsInto)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same gather done as one contiguous row copy per index: the floor a row-wise gather
// kernel can reach with random rows.
void BM_RowCopyGather(benchmark::State& state) {
    GatherFixture& f = fixture();
    const auto* source = f.source.ptr<float>();
    const auto* order = f.order.ptr<std::int32_t>();
    std::vector<float> out(kRows * kCols);
    for (auto _ : state) {
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, kRows, 4096), [&](const auto& r) {
            for (std::uint64_t row = r.begin(); row != r.end(); ++row) {
                std::memcpy(out.data() + row * kCols, source + static_cast<std::uint64_t>(order[row]) * kCols,
                            kCols * sizeof(float));
            }
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRows));
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_RowCopyGather)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopySameBytes(benchmark::State& state) {
    std::vector<std::uint8_t> src(static_cast<std::size_t>(kBytes), 1);
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(kBytes), 0);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_CopySameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
