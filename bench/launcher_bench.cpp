// Element-wise a + b over 64M floats through the kernel launcher, beside plain copies of
// the same bytes, so the launcher's bandwidth can be read against memcpy's in one run.
// Bytes counted are the memory traffic of one pass: the add reads two arrays and writes
// one, a copy reads one and writes one.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/launch.hpp"

namespace cuda = vnh::cuda;

namespace {

constexpr std::size_t element_count = std::size_t{64} << 20;
constexpr std::size_t array_bytes = element_count * sizeof(float);

struct AddKernel {
    const float* a;
    const float* b;
    float* c;
    VNH_HOST_DEVICE void operator()(std::size_t i) const { c[i] = a[i] + b[i]; }
};

struct Arrays {
    float* a = nullptr;
    float* b = nullptr;
    float* c = nullptr;

    Arrays() {
        void* p[3] = {};
        for (void*& q : p) {
            if (cuda::malloc(&q, array_bytes) != cuda::Status::Success) {
                std::fprintf(stderr, "launcher_bench: cannot allocate %zu device bytes\n", array_bytes);
                std::exit(1);
            }
        }
        a = static_cast<float*>(p[0]);
        b = static_cast<float*>(p[1]);
        c = static_cast<float*>(p[2]);
        // Touch every page once so no pass pays for first-touch faults.
        cuda::launch_elements(element_count, [a = a, b = b, c = c](std::size_t i) {
            a[i] = static_cast<float>(i & 1023);
            b[i] = 1.0f;
            c[i] = 0.0f;
        });
    }
    ~Arrays() {
        (void)cuda::free(a);
        (void)cuda::free(b);
        (void)cuda::free(c);
    }
    Arrays(const Arrays&) = delete;
    Arrays& operator=(const Arrays&) = delete;
};

Arrays& arrays() {
    static Arrays instance;
    return instance;
}

void BM_LauncherAdd(benchmark::State& state) {
    Arrays& x = arrays();
    for (auto _ : state) {
        cuda::launch_elements(element_count, AddKernel{x.a, x.b, x.c});
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * array_bytes);
}
BENCHMARK(BM_LauncherAdd)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Memcpy(benchmark::State& state) {
    Arrays& x = arrays();
    for (auto _ : state) {
        std::memcpy(x.c, x.a, array_bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * array_bytes);
}
BENCHMARK(BM_Memcpy)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The runtime's device-to-device copy, spread across the pool like the launcher.
void BM_DeviceMemcpy(benchmark::State& state) {
    Arrays& x = arrays();
    for (auto _ : state) {
        cuda::memcpy(x.c, x.a, array_bytes, cuda::MemcpyKind::DeviceToDevice);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * array_bytes);
}
BENCHMARK(BM_DeviceMemcpy)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
