#pragma once

// CudaDeviceMemory<T>: an owning device buffer of T taken from the stream-ordered memory
// pool on one stream and given back on that stream. For small scratch arrays of the
// launchers (shape and stride metadata and the like).

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/tensor_storage.hpp"

namespace vnh::core {

template <class T>
class CudaDeviceMemory {
public:
    CudaDeviceMemory() noexcept = default;

    // Nothing is allocated for a count of 0. Running out of memory throws from the pool's
    // front door; a null block is reported and leaves the buffer empty.
    CudaDeviceMemory(std::size_t count, cuda::Stream stream) : stream_(stream) {
        if (count == 0) {
            return;
        }
        (void)live_cuda_memory_pool();
        unretire_stream(stream);
        const std::size_t bytes = count * sizeof(T);
        void* block = allocate_cuda_storage(bytes, stream, CudaStorageMode::Pooled, "tensor.storage", "tensor.allocate");
        if (block == nullptr) {
            ensure_cuda_success(cuda::Status::MemoryAllocation, "CudaMemoryPool(CudaDeviceMemory)",
                                fmt::format("element_count={}, element_bytes={}, requested_bytes={}", count,
                                            sizeof(T), bytes),
                                VNH_SOURCE_SITE(), CudaFailureDisposition::Report);
            return;
        }
        ptr_ = static_cast<T*>(block);
        count_ = count;
    }

    ~CudaDeviceMemory() { release(); }

    CudaDeviceMemory(const CudaDeviceMemory&) = delete;
    CudaDeviceMemory& operator=(const CudaDeviceMemory&) = delete;
    CudaDeviceMemory(CudaDeviceMemory&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), count_(std::exchange(other.count_, 0)), stream_(other.stream_) {}
    CudaDeviceMemory& operator=(CudaDeviceMemory&& other) noexcept {
        if (this != &other) {
            release();
            ptr_ = std::exchange(other.ptr_, nullptr);
            count_ = std::exchange(other.count_, 0);
            stream_ = other.stream_;
        }
        return *this;
    }

    [[nodiscard]] T* get() const noexcept { return ptr_; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool valid() const noexcept { return ptr_ != nullptr; }
    [[nodiscard]] cuda::Stream stream() const noexcept { return stream_; }

    // Blocking upload of `count` elements; InvalidValue without copying when the buffer
    // is empty or too small.
    [[nodiscard]] cuda::Status copy_from_host(const T* source, std::size_t count) const noexcept {
        if (ptr_ == nullptr || count_ < count) {
            return cuda::Status::InvalidValue;
        }
        return cuda::memcpy(ptr_, source, count * sizeof(T), cuda::MemcpyKind::HostToDevice);
    }

private:
    void release() noexcept {
        if (ptr_ != nullptr) {
            safe_cuda_pool_deallocate(ptr_, stream_);
            ptr_ = nullptr;
            count_ = 0;
        }
    }

    T* ptr_ = nullptr;
    std::size_t count_ = 0;
    cuda::Stream stream_ = nullptr;
};

} // namespace vnh::core
