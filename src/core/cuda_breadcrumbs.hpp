#pragma once

#include <cstdint>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

// A lock-free ring of the last 64 CUDA operations started by any thread, numbered by one
// process-wide sequence (1 for the first). Failure reports print it newest first, so an
// asynchronous fault can be traced back to the operations that preceded it.
namespace vnh::core {

inline constexpr std::uint64_t kCudaBreadcrumbCapacity = 64;

struct CudaBreadcrumb {
    // 1 for the first breadcrumb of the process; inside the ring 0 marks a slot being written.
    std::uint64_t sequence = 0;
    // Kept as pointers, never copied: callers pass texts that live for the process (literals).
    const char* op = nullptr;
    const char* file = nullptr;
    std::uint32_t line = 0;
    cuda::Stream stream = nullptr;
    std::uint64_t thread = 0;
    // Addresses or sizes the call touched; 0 when not given.
    std::uint64_t args[3] = {0, 0, 0};
};

VNH_CORE_API std::uint64_t record_cuda_breadcrumb(const char* op, const char* file, std::uint32_t line,
                                                  cuda::Stream stream) noexcept;
VNH_CORE_API std::uint64_t record_cuda_breadcrumb(const char* op, const char* file, std::uint32_t line,
                                                  cuda::Stream stream, std::uint64_t a0, std::uint64_t a1,
                                                  std::uint64_t a2) noexcept;
VNH_CORE_API std::uint64_t current_cuda_breadcrumb_sequence() noexcept;
// Up to 64 entries, newest first; fewer when writers raced with the read.
VNH_CORE_API std::vector<CudaBreadcrumb> cuda_breadcrumbs_most_recent_first();
VNH_CORE_API void clear_cuda_breadcrumbs_for_testing() noexcept;

// FNV-1a 64 of the 4-byte numeric thread id, low byte first; computed once per thread.
VNH_CORE_API std::uint64_t cuda_thread_tag() noexcept;

}  // namespace vnh::core
