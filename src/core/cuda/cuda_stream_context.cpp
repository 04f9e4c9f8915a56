#include "core/cuda/cuda_stream_context.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/cuda_event_pool.hpp"

namespace vnh::core {
namespace {

thread_local cuda::Stream t_current_stream = nullptr;

struct RetiredStreams {
    std::mutex mutex;
    std::vector<cuda::Stream> streams;  // unordered, no duplicates
    // A copy of streams.size(), read without the lock so an empty set costs nothing.
    std::atomic<std::size_t> count{0};
};

// Never destroyed: streams are still released by static destructors at exit.
RetiredStreams& retired_streams() {
    static RetiredStreams* const streams = std::make_unique<RetiredStreams>().release();
    return *streams;
}

std::atomic<bool> g_bridge_skip_warned{false};

void warn_bridge_skipped_once(std::string_view reason, cuda::Stream from, cuda::Stream to) {
    if (g_bridge_skip_warned.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    VNH_LOG_WARN("skipping stream bridge: {} (from_stream={}, to_stream={})", reason, fmt::ptr(from),
                 fmt::ptr(to));
}

// The host-side fallback: wait for everything submitted to `from`. Reported, never thrown.
void synchronize_stream_bridge_source(cuda::Stream from, cuda::Stream to, std::string_view reason) {
    const cuda::Status status = cuda::stream_synchronize(from);
    if (is_cuda_success(status)) {
        return;
    }
    ensure_cuda_success(status, "cudaStreamSynchronize(tensor stream bridge fallback)",
                        fmt::format("from_stream={}, to_stream={}; reason={}", fmt::ptr(from), fmt::ptr(to), reason),
                        VNH_SOURCE_SITE(), CudaFailureDisposition::Report);
    (void)cuda::get_last_error();
}

}  // namespace

void bridgeStreams(cuda::Stream from, cuda::Stream to) {
    if (from == to) {
        return;
    }
    if (from != nullptr) {
        if (is_stream_retired(from)) {
            warn_bridge_skipped_once("source stream retired before destruction", from, to);
            return;
        }
        cuda::StreamCaptureStatus capture = cuda::StreamCaptureStatus::None;
        const cuda::Status query = cuda::stream_is_capturing(from, &capture);
        if (!is_cuda_success(query)) {
            (void)cuda::get_last_error();
            if (query == cuda::Status::InvalidResourceHandle || query == cuda::Status::ContextIsDestroyed) {
                // No further call on a dangling handle.
                warn_bridge_skipped_once("source stream handle invalid (already destroyed?)", from, to);
                return;
            }
            synchronize_stream_bridge_source(from, to, "capture status query failed");
            return;
        }
        if (capture != cuda::StreamCaptureStatus::None) {
            synchronize_stream_bridge_source(from, to, "source stream is capturing");
            return;
        }
    }
    CudaEventPool& pool = CudaEventPool::instance();
    const cuda::Event event = pool.acquire();
    if (event == nullptr) {
        synchronize_stream_bridge_source(from, to, "event edge unavailable or failed");
        return;
    }
    const cuda::Status recorded = cuda::event_record(event, from);
    const cuda::Status waited =
        is_cuda_success(recorded) ? cuda::stream_wait_event(to, event, 0) : cuda::Status::Success;
    if (is_cuda_success(recorded) && is_cuda_success(waited)) {
        pool.release(event);
        return;
    }
    const bool record_failed = !is_cuda_success(recorded);
    ensure_cuda_success(record_failed ? recorded : waited,
                        record_failed ? "cudaEventRecord(tensor stream bridge)"
                                      : "cudaStreamWaitEvent(tensor stream bridge)",
                        fmt::format("from_stream={}, to_stream={}; fallback=stream sync", fmt::ptr(from), fmt::ptr(to)),
                        VNH_SOURCE_SITE(), CudaFailureDisposition::Report);
    (void)cuda::get_last_error();
    pool.release(event);
    synchronize_stream_bridge_source(from, to, "event edge unavailable or failed");
}

void waitForCUDAStream(cuda::Stream stream, cuda::Stream dependency) {
    unretire_stream(stream);
    unretire_stream(dependency);
    if (dependency == nullptr || dependency == stream) {
        return;
    }
    CudaEventPool& pool = CudaEventPool::instance();
    if (const cuda::Event event = pool.acquire(); event != nullptr) {
        const cuda::Status recorded = cuda::event_record(event, dependency);
        const cuda::Status waited =
            is_cuda_success(recorded) ? cuda::stream_wait_event(stream, event, 0) : cuda::Status::Success;
        if (is_cuda_success(recorded) && is_cuda_success(waited)) {
            pool.release(event);
            return;
        }
        const bool record_failed = !is_cuda_success(recorded);
        ensure_cuda_success(record_failed ? recorded : waited,
                            record_failed ? "cudaEventRecord(tensor dependency)"
                                          : "cudaStreamWaitEvent(tensor dependency)",
                            fmt::format("dependency_stream={}, execution_stream={}; fallback=stream sync",
                                        fmt::ptr(dependency), fmt::ptr(stream)),
                            VNH_SOURCE_SITE(), CudaFailureDisposition::Report);
        (void)cuda::get_last_error();
        pool.release(event);
    }
    const cuda::Status status = cuda::stream_synchronize(dependency);
    if (!is_cuda_success(status)) {
        (void)cuda::get_last_error();
        ensure_cuda_success(status, "cudaStreamSynchronize(tensor dependency fallback)",
                            fmt::format("dependency_stream={}, execution_stream={}", fmt::ptr(dependency),
                                        fmt::ptr(stream)),
                            VNH_SOURCE_SITE(), CudaFailureDisposition::Throw);
    }
}

cuda::Stream getCurrentCUDAStream() noexcept { return t_current_stream; }

void setCurrentCUDAStream(cuda::Stream stream) {
    if (stream != nullptr) {
        unretire_stream(stream);
    }
    t_current_stream = stream;
}

CurrentCudaStreamGuard::CurrentCudaStreamGuard(cuda::Stream stream) : previous_(getCurrentCUDAStream()) {
    setCurrentCUDAStream(stream);
}

CurrentCudaStreamGuard::~CurrentCudaStreamGuard() {
    // Restoring must not throw; the previous stream was in use moments ago, so it needs no unretire.
    t_current_stream = previous_;
}

void retire_stream(cuda::Stream stream) {
    if (stream == nullptr) {
        return;
    }
    RetiredStreams& retired = retired_streams();
    const std::lock_guard lock(retired.mutex);
    if (std::ranges::find(retired.streams, stream) == retired.streams.end()) {
        retired.streams.push_back(stream);
        retired.count.store(retired.streams.size(), std::memory_order_release);
    }
}

void unretire_stream(cuda::Stream stream) {
    if (stream == nullptr) {
        return;
    }
    RetiredStreams& retired = retired_streams();
    if (retired.count.load(std::memory_order_acquire) == 0) {
        return;
    }
    const std::lock_guard lock(retired.mutex);
    const auto found = std::ranges::find(retired.streams, stream);
    if (found != retired.streams.end()) {
        *found = retired.streams.back();
        retired.streams.pop_back();
        retired.count.store(retired.streams.size(), std::memory_order_release);
    }
}

bool is_stream_retired(cuda::Stream stream) {
    if (stream == nullptr) {
        return false;
    }
    RetiredStreams& retired = retired_streams();
    if (retired.count.load(std::memory_order_acquire) == 0) {
        return false;
    }
    const std::lock_guard lock(retired.mutex);
    return std::ranges::find(retired.streams, stream) != retired.streams.end();
}

cuda::Status memcpy_ordered(void* destination, const void* source, std::size_t bytes, cuda::MemcpyKind kind,
                            cuda::Stream stream) {
    if (stream != nullptr && kind == cuda::MemcpyKind::DeviceToHost) {
        bridgeStreams(stream, nullptr);  // the synchronous copy runs on the default stream
    }
    const cuda::Status status = cuda::memcpy(destination, source, bytes, kind);
    if (is_cuda_success(status) && stream != nullptr && kind == cuda::MemcpyKind::HostToDevice) {
        bridgeStreams(nullptr, stream);
    }
    return status;
}

}  // namespace vnh::core
