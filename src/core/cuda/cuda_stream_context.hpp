#pragma once

#include <cstddef>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

// Stream services shared by tensors, allocators and operators: ordering between streams
// through pooled events (host synchronisation when the event route fails), the per-thread
// current stream, and the set of retired streams that must no longer be used as the
// source of an event.
namespace vnh::core {

// Orders `to` after all work submitted so far to `from`. Failures are reported, never thrown;
// a retired or already destroyed source is skipped with a warning logged once per process.
VNH_CORE_API void bridgeStreams(cuda::Stream from, cuda::Stream to);

// Makes `stream` wait for all work submitted so far to `dependency`. Unretires both.
// Throws when even the host-side fallback synchronisation fails.
VNH_CORE_API void waitForCUDAStream(cuda::Stream stream, cuda::Stream dependency);

// The calling thread's current stream; null (the legacy default stream) at thread start
// and never inherited by new threads.
[[nodiscard]] VNH_CORE_API cuda::Stream getCurrentCUDAStream() noexcept;
// A non-null stream is unretired first.
VNH_CORE_API void setCurrentCUDAStream(cuda::Stream stream);

// Makes `stream` the thread's current stream for the life of the scope.
class VNH_CORE_API CurrentCudaStreamGuard {
public:
    explicit CurrentCudaStreamGuard(cuda::Stream stream);
    ~CurrentCudaStreamGuard();
    CurrentCudaStreamGuard(const CurrentCudaStreamGuard&) = delete;
    CurrentCudaStreamGuard& operator=(const CurrentCudaStreamGuard&) = delete;

    [[nodiscard]] cuda::Stream previous() const noexcept { return previous_; }

private:
    cuda::Stream previous_;
};

// The memory pool retires a stream it releases just before the stream is destroyed.
VNH_CORE_API void retire_stream(cuda::Stream stream);
// Every path that creates or reuses a stream calls this; no lock while the set is empty.
VNH_CORE_API void unretire_stream(cuda::Stream stream);
// False for null and, without a lock, while the set is empty.
[[nodiscard]] VNH_CORE_API bool is_stream_retired(cuda::Stream stream);

// A synchronous copy ordered with `stream`: the default stream waits for `stream` before
// a device-to-host copy, and `stream` waits for a host-to-device copy.
[[nodiscard]] VNH_CORE_API cuda::Status memcpy_ordered(void* destination, const void* source, std::size_t bytes,
                                                       cuda::MemcpyKind kind, cuda::Stream stream);

}  // namespace vnh::core
