#include "core/cuda/cuda_stream_guard.hpp"

#include "core/cuda/cuda_stream_context.hpp"

namespace vnh::core {

CudaStreamGuard::CudaStreamGuard(cuda::Stream stream) : saved_(getCurrentCUDAStream()) {
    setCurrentCUDAStream(stream);
}

CudaStreamGuard::~CudaStreamGuard() {
    try {
        setCurrentCUDAStream(saved_);
    } catch (...) {
        // Restoring a stream only unretires it; nothing here may escape a destructor.
    }
}

void OptionalCudaStreamGuard::engage(cuda::Stream stream) {
    if (engaged_) {
        setCurrentCUDAStream(saved_);
    }
    saved_ = getCurrentCUDAStream();
    setCurrentCUDAStream(stream);
    engaged_ = true;
}

void OptionalCudaStreamGuard::reset() noexcept {
    if (!engaged_) {
        return;
    }
    engaged_ = false;
    try {
        setCurrentCUDAStream(saved_);
    } catch (...) {
    }
}

} // namespace vnh::core
