// The device pass of tensor validation: NaN and infinity counts and the range and sum of
// the finite values, merged into one accumulator in device memory.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/cuda/cuda_memory_guard.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/tensor_trace.hpp"

namespace vnh::core::debug {

namespace {

constexpr unsigned kValidateBlock = 256;
constexpr std::uint64_t kValidateMaxBlocks = 256;

struct ValidationAccumulator {
    std::uint32_t nan_count;
    std::uint32_t inf_count;
    float min;
    float max;
    float sum;
};

void atomic_min_float(float& target, float value) noexcept {
    std::atomic_ref<float> ref(target);
    float current = ref.load(std::memory_order_relaxed);
    while (value < current && !ref.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

void atomic_max_float(float& target, float value) noexcept {
    std::atomic_ref<float> ref(target);
    float current = ref.load(std::memory_order_relaxed);
    while (value > current && !ref.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

// One block folds its threads' grid-strided elements, then merges once into the accumulator.
struct ValidateKernel {
    const float* data;
    std::uint64_t n;
    ValidationAccumulator* acc;

    void operator()(const cuda::BlockContext& block) const noexcept {
        const std::uint64_t threads = block.thread_count();
        const std::uint64_t stride = block.grid_dim.count() * threads;
        std::uint32_t nans = 0;
        std::uint32_t infs = 0;
        float lo = std::numeric_limits<float>::max();
        float hi = -std::numeric_limits<float>::max();
        float sum = 0.0f;
        for (std::uint64_t t = 0; t < threads; ++t) {
            for (std::uint64_t i = block.linear_block * threads + t; i < n; i += stride) {
                const float v = data[i];
                if (std::isnan(v)) {
                    ++nans;
                } else if (std::isinf(v)) {
                    ++infs;
                } else {
                    lo = v < lo ? v : lo;
                    hi = v > hi ? v : hi;
                    sum += v;
                }
            }
        }
        std::atomic_ref<std::uint32_t>(acc->nan_count).fetch_add(nans, std::memory_order_relaxed);
        std::atomic_ref<std::uint32_t>(acc->inf_count).fetch_add(infs, std::memory_order_relaxed);
        atomic_min_float(acc->min, lo);
        atomic_max_float(acc->max, hi);
        std::atomic_ref<float>(acc->sum).fetch_add(sum, std::memory_order_relaxed);
    }
};

} // namespace

TensorValidation validate_tensor_gpu_impl(const float* data, std::uint64_t n, cuda::Stream stream) {
    TensorValidation result;
    if (n == 0) {
        return result;
    }
    const CudaDeviceMemory<ValidationAccumulator> acc(1, stream);
    const ValidationAccumulator start{0, 0, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                      0.0f};
    detail::checked_cuda("acc.copy_from_host(&start, 1)", {}, stream, VNH_SOURCE_SITE(),
                         [&] { return acc.copy_from_host(&start, 1); });

    const std::uint64_t blocks = std::min<std::uint64_t>((n + kValidateBlock - 1) / kValidateBlock, kValidateMaxBlocks);
    cuda::LaunchConfig config;
    config.grid = cuda::Dim3(static_cast<unsigned>(blocks));
    config.block = cuda::Dim3(kValidateBlock);
    config.stream = stream;
    (void)cuda::launch_blocks(config, ValidateKernel{data, n, acc.get()});
    VNH_CUDA_LAUNCH_CHECK(stream, "core.tensor_debug.validate");

    ValidationAccumulator host{};
    detail::checked_cuda("cudaMemcpy(&host, acc, sizeof(host), cudaMemcpyDeviceToHost)", {}, stream,
                         VNH_SOURCE_SITE(), [&] {
                             const cuda::Status synced = cuda::stream_synchronize(stream);
                             if (synced != cuda::Status::Success) {
                                 return synced;
                             }
                             return cuda::memcpy(&host, acc.get(), sizeof(host), cuda::MemcpyKind::DeviceToHost);
                         });

    result.nan_count = host.nan_count;
    result.inf_count = host.inf_count;
    result.has_nan = host.nan_count != 0;
    result.has_inf = host.inf_count != 0;
    result.min = host.min;
    result.max = host.max;
    const std::uint64_t finite = n - host.nan_count - host.inf_count;
    if (finite != 0) {
        result.mean = host.sum / static_cast<float>(finite);
    }
    return result;
}

} // namespace vnh::core::debug
