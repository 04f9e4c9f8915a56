// Cost of the tracer hook on a tensor operation while tracing is off (the normal case),
// next to the same operation with tracing on.

#include <benchmark/benchmark.h>

#include <vector>

#include "core/tensor/tensor.hpp"
#include "core/tensor_trace.hpp"

namespace {

using vnh::core::Device;
using vnh::core::Tensor;
using vnh::core::TensorShape;
using vnh::core::debug::TensorOpTracer;
using vnh::core::debug::TensorOpTraceScope;

Tensor small_tensor() {
    return Tensor::from_vector(std::vector<float>{1, 2, 3, 4}, TensorShape({4}), Device::CPU);
}

// The hook alone: entry test and scope exit.
void BM_TraceScopeOff(benchmark::State& state) {
    TensorOpTracer::instance().set_enabled(false);
    const Tensor t = small_tensor();
    for (auto _ : state) {
        TensorOpTraceScope scope("clone", t, vnh::core::SourceSite{__FILE__, "", __LINE__});
        benchmark::DoNotOptimize(scope.active());
    }
}
BENCHMARK(BM_TraceScopeOff);

void BM_CloneSmallTracingOff(benchmark::State& state) {
    TensorOpTracer::instance().set_enabled(false);
    const Tensor t = small_tensor();
    for (auto _ : state) {
        Tensor copy = t.clone();
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CloneSmallTracingOff);

void BM_CloneSmallTracingOn(benchmark::State& state) {
    TensorOpTracer& tracer = TensorOpTracer::instance();
    tracer.set_enabled(true);
    const Tensor t = small_tensor();
    std::size_t n = 0;
    for (auto _ : state) {
        Tensor copy = t.clone();
        benchmark::DoNotOptimize(copy);
        // The history is unbounded; keep it from growing through the run.
        if (++n % 4096 == 0) {
            tracer.clear_history();
        }
    }
    tracer.set_enabled(false);
    tracer.clear_history();
}
BENCHMARK(BM_CloneSmallTracingOn);

} // namespace

BENCHMARK_MAIN();
