#pragma once

// Mask kernels of the tensor library: masked fill, stream compaction (masked select and the
// flat non-zero positions), masked scatter and the count of set mask bytes. A mask is one
// byte per element, set when not zero. Element types: unsigned char (UInt8 and Bool), int,
// unsigned int, float, half and int64_t.
//
// Failures: masked fill throws std::system_error "parallel_for failed". Compaction (masked
// select, nonzero) throws std::system_error "copy_if failed on 1st step" (scratch size
// query), "copy_if failed on 2nd step" (the selection on the stream) or "trivial_device_copy
// D->H failed" (reading the count back), and std::bad_alloc when its scratch cannot be
// allocated. Masked scatter scans in a tensor workspace ("cub::DeviceScan::ExclusiveSum"),
// so the workspace failure switch reaches it; its compact launch is checked under
// "tensor.masking.masked_scatter_compact".

#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/half.hpp"

namespace vnh::core {

namespace ops {

// The value where the mask byte is set, else the element unchanged.
template <class T>
struct masked_fill_op {
    T value;
    VNH_HOST_DEVICE T operator()(T element, unsigned char mask) const noexcept { return mask != 0 ? value : element; }
};

// Non-zero test of the float scans: NaN is non-zero, -0.0 is zero. Device comparisons
// flush subnormals, so `flush_subnormals` makes them zero as well.
struct nonzero_predicate {
    bool flush_subnormals = false;
    VNH_HOST_DEVICE bool operator()(float x) const noexcept {
        if (x != x) return true;
        if (flush_subnormals && x != 0.0f && (x < 1.17549435e-38f && x > -1.17549435e-38f)) return false;
        return x != 0.0f;
    }
};

struct nonzero_bool_predicate {
    VNH_HOST_DEVICE bool operator()(unsigned char x) const noexcept { return x != 0; }
};

} // namespace ops

namespace tensor_ops {

// In place; does not wait.
VNH_CORE_API void launch_masked_fill(unsigned char* data, const unsigned char* mask, unsigned char value,
                                     std::size_t n, cuda::Stream stream);
VNH_CORE_API void launch_masked_fill(int* data, const unsigned char* mask, int value, std::size_t n,
                                     cuda::Stream stream);
VNH_CORE_API void launch_masked_fill(float* data, const unsigned char* mask, float value, std::size_t n,
                                     cuda::Stream stream);
VNH_CORE_API void launch_masked_fill(half* data, const unsigned char* mask, half value, std::size_t n,
                                     cuda::Stream stream);
VNH_CORE_API void launch_masked_fill(std::int64_t* data, const unsigned char* mask, std::int64_t value,
                                     std::size_t n, cuda::Stream stream);

// The selected elements in input order; `output` holds selected_count elements, the number
// of set mask bytes. Returns when the output is complete. A mask with more set bytes than
// selected_count is a contract failure; the output is not written past selected_count.
VNH_CORE_API void launch_masked_select(const unsigned char* input, const unsigned char* mask, unsigned char* output,
                                       std::size_t n, std::size_t selected_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_select(const int* input, const unsigned char* mask, int* output, std::size_t n,
                                       std::size_t selected_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_select(const unsigned int* input, const unsigned char* mask, unsigned int* output,
                                       std::size_t n, std::size_t selected_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_select(const float* input, const unsigned char* mask, float* output, std::size_t n,
                                       std::size_t selected_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_select(const half* input, const unsigned char* mask, half* output, std::size_t n,
                                       std::size_t selected_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_select(const std::int64_t* input, const unsigned char* mask, std::int64_t* output,
                                       std::size_t n, std::size_t selected_count, cuda::Stream stream);

// The k-th set mask position receives source[k]. Any non-zero mask byte counts as one, and
// set positions beyond source_count are left unchanged.
VNH_CORE_API void launch_masked_scatter(unsigned char* data, const unsigned char* mask, const unsigned char* source,
                                        std::size_t n, std::size_t source_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_scatter(int* data, const unsigned char* mask, const int* source, std::size_t n,
                                        std::size_t source_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_scatter(float* data, const unsigned char* mask, const float* source, std::size_t n,
                                        std::size_t source_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_scatter(half* data, const unsigned char* mask, const half* source, std::size_t n,
                                        std::size_t source_count, cuda::Stream stream);
VNH_CORE_API void launch_masked_scatter(std::int64_t* data, const unsigned char* mask, const std::int64_t* source,
                                        std::size_t n, std::size_t source_count, cuda::Stream stream);

// Ascending flat positions of the non-zero elements (device rule: subnormals are zero);
// `output` holds expected_count positions. Returns the number written and blocks until
// then. More non-zero elements than expected_count is a contract failure; the output is
// not written past expected_count.
VNH_CORE_API std::size_t launch_nonzero(const float* input, std::int64_t* output, std::size_t n,
                                        std::size_t expected_count, cuda::Stream stream);
VNH_CORE_API std::size_t launch_nonzero_bool(const unsigned char* input, std::int64_t* output, std::size_t n,
                                             std::size_t expected_count, cuda::Stream stream);

// Exact counts of set bytes / non-zero floats (device rule), stored in the device slot
// *count in stream order: launch_count_nonzero_scalar_bool/_float of the reductions.
VNH_CORE_API void launch_count_nonzero_bool(const unsigned char* input, std::size_t* count, std::size_t n,
                                            cuda::Stream stream);
VNH_CORE_API void launch_count_nonzero_float(const float* input, std::size_t* count, std::size_t n,
                                             cuda::Stream stream);

} // namespace tensor_ops

} // namespace vnh::core
