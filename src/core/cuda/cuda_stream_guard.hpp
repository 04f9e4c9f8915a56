#pragma once

// The current-stream guards the tensor operations hold around device work: the stream
// the operation runs on becomes the calling thread's current stream, and the previous
// one comes back on every exit, also when an exception passes.

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

// Makes `stream` current for the life of the guard.
class VNH_CORE_API CudaStreamGuard {
public:
    explicit CudaStreamGuard(cuda::Stream stream);
    ~CudaStreamGuard();
    CudaStreamGuard(const CudaStreamGuard&) = delete;
    CudaStreamGuard& operator=(const CudaStreamGuard&) = delete;

    [[nodiscard]] cuda::Stream saved_stream() const noexcept { return saved_; }

private:
    cuda::Stream saved_;
};

// A guard engaged only when the operation needs one (device work), possibly more than
// once: engaging again first restores the stream saved by the earlier engagement, so the
// end of the guard always restores the stream current before the first one.
class VNH_CORE_API OptionalCudaStreamGuard {
public:
    OptionalCudaStreamGuard() noexcept = default;
    ~OptionalCudaStreamGuard() { reset(); }
    OptionalCudaStreamGuard(const OptionalCudaStreamGuard&) = delete;
    OptionalCudaStreamGuard& operator=(const OptionalCudaStreamGuard&) = delete;

    void engage(cuda::Stream stream);
    // Restores the saved stream when engaged.
    void reset() noexcept;
    [[nodiscard]] bool engaged() const noexcept { return engaged_; }

private:
    cuda::Stream saved_ = nullptr;
    bool engaged_ = false;
};

} // namespace vnh::core
