#pragma once

// Index kernels of the tensor library: slice selection, element gather, flat take, the zip
// gathers, the slice scatter with its index writes, and the live-mask conjunction.
// Launchers take dense row-major data, 32-bit signed indices (the tensor layer narrows
// Int64 after validation) and the caller's stream. Kernel bodies are plain functors of an
// output index, shared by the device launches and the host loops of the tensor layer.
//
// Boundary modes are passed as int: 0 Assert, 1 Clamp, 2 Wrap. Any other value writes zero
// for an out-of-range index, like Assert, but records no device fault.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/device_fault.hpp"
#include "core/export.hpp"
#include "core/tensor/element_ops.hpp"

namespace vnh::core {

class Tensor;

namespace ops {

// Flat clamp: a negative index counts once from the end, the result is clamped into
// [0, n - 1]. The bound must be at least 1.
struct index_clamp_op {
    std::size_t n = 1;
    VNH_HOST_DEVICE int operator()(int j) const noexcept {
        const int bound = static_cast<int>(static_cast<std::uint32_t>(n));
        if (j < 0) {
            j = static_cast<int>(static_cast<std::uint32_t>(j) + static_cast<std::uint32_t>(bound));
        }
        if (j < 0) return 0;
        if (static_cast<std::size_t>(j) >= n) return static_cast<int>(n - 1);
        return j;
    }
};

// Row times an array's row stride: the element position of that row in the array.
struct index_stride_op {
    std::size_t stride = 1;
    VNH_HOST_DEVICE std::size_t operator()(int row) const noexcept {
        return static_cast<std::size_t>(row) * stride;
    }
};

} // namespace ops

namespace tensor_ops {

// The index `j` adjusted by the mode for a dimension of size `d`; false when it stays
// outside [0, d) (Assert and unknown modes, or an empty dimension).
VNH_HOST_DEVICE inline bool resolve_boundary_index(int& j, std::uint64_t d, int mode) noexcept {
    if (d == 0) return false;
    const int size = static_cast<int>(static_cast<std::uint32_t>(d));
    if (mode == 1) {
        j = j > size - 1 ? size - 1 : j;
        j = j < 0 ? 0 : j;
        return true;
    }
    if (mode == 2) {
        const std::int64_t r = static_cast<std::int64_t>(j % size) + size;
        j = static_cast<int>(static_cast<std::uint64_t>(r) % d);
        return true;
    }
    return j >= 0 && j < size;
}

// Resolves index k of a selection kernel into j. On a fault it records the element index
// `fault_at` (when the kernel records) and zeroes the `count` elements at dst (when asked).
template <class Kernel, class T>
VNH_HOST_DEVICE bool select_index_or_fault(const Kernel& kernel, std::uint64_t k, std::uint64_t fault_at, T* dst,
                                           std::uint64_t count, int& j) noexcept {
    j = kernel.indices[k];
    const int original = j;
    if (resolve_boundary_index(j, kernel.d, kernel.mode)) return true;
    if (kernel.record != nullptr) kernel.record_fault(original, fault_at);
    if (kernel.zero_on_fault) {
        for (std::uint64_t i = 0; i < count; ++i) dst[i] = T{};
    }
    return false;
}

// One output element of index selection. `record` is null unless faults are recorded;
// `zero_on_fault` writes 0 where the index stays out of range (else the element is left).
template <class T>
struct IndexSelectKernel {
    const T* input;
    const int* indices;
    T* output;
    std::uint64_t outer;
    std::uint64_t d;
    std::uint64_t inner;
    std::uint64_t index_count;
    int mode;
    DeviceFaultRecord* record;
    std::uint32_t op_id;
    bool zero_on_fault;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        const std::uint64_t i = t % inner;
        const std::uint64_t k = (t / inner) % index_count;
        const std::uint64_t o = t / (index_count * inner);
        int j = 0;
        if (!select_index_or_fault(*this, k, t, output + t, 1, j)) return;
        output[t] = input[(o * d + static_cast<std::uint64_t>(j)) * inner + i];
    }

    // Only the first faulting thread of a launch fills the record.
    void record_fault(int value, std::uint64_t t) const noexcept {
        std::atomic_ref<std::uint32_t> code(record->fault_code);
        std::uint32_t expected = 0;
        if (!code.compare_exchange_strong(expected, 1u, std::memory_order_acq_rel)) {
            return;
        }
        constexpr std::uint64_t threads_per_block = 256;
        const std::uint64_t block = (t / threads_per_block) % 65535u;
        record->op_id = op_id;
        record->value = value;
        record->bound = static_cast<std::int64_t>(d);
        record->thread_id = (block << 32) | (t % threads_per_block);
    }
};

// One output row of index selection: row r is index r % index_count of outer slice
// r / index_count, its `inner` contiguous elements copied at once. Writes the same bytes
// as IndexSelectKernel; a fault names the element index of the row's first element.
template <class T>
struct IndexSelectRowsKernel {
    const T* input;
    const int* indices;
    T* output;
    std::uint64_t d;
    std::uint64_t inner;
    std::uint64_t index_count;
    int mode;
    DeviceFaultRecord* record;
    std::uint32_t op_id;
    bool zero_on_fault;

    VNH_HOST_DEVICE void operator()(std::uint64_t r) const noexcept {
        const std::uint64_t k = r % index_count;
        const std::uint64_t o = r / index_count;
        T* dst = output + r * inner;
        int j = 0;
        if (!select_index_or_fault(*this, k, r * inner, dst, inner, j)) return;
        std::memcpy(dst, input + (o * d + static_cast<std::uint64_t>(j)) * inner, inner * sizeof(T));
    }

    void record_fault(int value, std::uint64_t t) const noexcept {
        IndexSelectKernel<T>{nullptr, nullptr, nullptr, 0, d, 0, 0, mode, record, op_id, false}.record_fault(value, t);
    }
};

// Whether index selection runs one launch index per row. Loops of up to 16384 indices run
// on one thread, so a few very long rows keep the per-element kernel to stay parallel.
[[nodiscard]] constexpr bool index_select_by_rows(std::uint64_t rows, std::uint64_t total) noexcept {
    constexpr std::uint64_t serial_limit = 16384;
    return rows > serial_limit || total <= serial_limit;
}

// One output element of the element-wise gather along `dim`.
template <class T>
struct GatherKernel {
    static constexpr std::size_t max_rank = 8;
    const T* input;
    const int* indices;
    T* output;
    std::uint64_t input_shape[max_rank];
    std::uint64_t index_shape[max_rank];
    std::uint64_t input_strides[max_rank];
    std::uint64_t index_strides[max_rank];
    std::size_t rank;
    int dim;
    int mode;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        int j = indices[t];
        if (!resolve_boundary_index(j, input_shape[dim], mode)) {
            output[t] = T{};
            return;
        }
        std::uint64_t rest = t;
        std::uint64_t offset = 0;
        for (std::size_t e = 0; e < rank; ++e) {
            const std::uint64_t c = rest / index_strides[e];
            rest %= index_strides[e];
            const std::uint64_t coord = static_cast<int>(e) == dim ? static_cast<std::uint64_t>(j) : c;
            if (coord >= input_shape[e]) {
                output[t] = T{};
                return;
            }
            offset += coord * input_strides[e];
        }
        output[t] = input[offset];
    }
};

// Flat take with an optional unary operation; an empty source reads as zeros.
template <class Op>
struct TakeKernel {
    const float* input;
    const int* indices;
    float* output;
    std::size_t input_count;
    Op op;

    VNH_HOST_DEVICE void operator()(std::uint64_t k) const noexcept {
        if (input_count == 0) {
            output[k] = 0.0f;
            return;
        }
        output[k] = op(input[ops::index_clamp_op{input_count}(indices[k])]);
    }
};

// The identity for a take without operation.
struct take_identity_op {
    VNH_HOST_DEVICE float operator()(float x) const noexcept { return x; }
};

// The output offset of element t = (o, k, i) of a slice-scatter source of shape
// [outer, n, inner]: (o, indices[k], i). False when indices[k] lies outside [0, d).
VNH_HOST_DEVICE inline bool slice_scatter_target(std::uint64_t t, const int* indices, std::uint64_t d,
                                                 std::uint64_t inner, std::uint64_t n,
                                                 std::uint64_t& target) noexcept {
    const std::uint64_t o = t / (n * inner);
    const std::uint64_t i = t % inner;
    const std::int64_t j = indices[(t / inner) % n];
    if (j < 0 || static_cast<std::uint64_t>(j) >= d) return false;
    target = (o * d + static_cast<std::uint64_t>(j)) * inner + i;
    return true;
}

// One source element of the slice scatter; indices outside [0, d) are skipped. Mode 1 adds
// atomically (wrapping for integers); any other mode assigns, and which of several writes
// to one element remains is unspecified.
template <class T>
struct scatter_kernel {
    T* output;
    const int* indices;
    const T* source;
    std::uint64_t outer;
    std::uint64_t d;
    std::uint64_t inner;
    std::uint64_t n;
    int mode;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        std::uint64_t target = 0;
        if (!slice_scatter_target(t, indices, d, inner, n, target)) return;
        if (mode == 1) {
            add_to(output[target], source[t]);
        } else {
            std::atomic_ref<T>(output[target]).store(source[t], std::memory_order_relaxed);
        }
    }

    static void add_to(T& target, T value) noexcept {
        if constexpr (std::is_same_v<T, int>) {
            // Wrapping add through the unsigned form.
            std::atomic_ref<std::uint32_t>(reinterpret_cast<std::uint32_t&>(target))
                .fetch_add(static_cast<std::uint32_t>(value), std::memory_order_relaxed);
        } else {
            std::atomic_ref<T>(target).fetch_add(value, std::memory_order_relaxed);
        }
    }
};

// The value at every listed slice along dim: the scatter of a constant source.
template <class T>
struct index_fill_kernel {
    T* output;
    const int* indices;
    T value;
    std::uint64_t outer;
    std::uint64_t d;
    std::uint64_t inner;
    std::uint64_t n;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        std::uint64_t target = 0;
        if (!slice_scatter_target(t, indices, d, inner, n, target)) return;
        std::atomic_ref<T>(output[target]).store(value, std::memory_order_relaxed);
    }
};

// --- launchers ---------------------------------------------------------------------------------

VNH_CORE_API void launch_index_select(const unsigned char* input, const int* indices, unsigned char* output,
                                      const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                                      int boundary_mode, cuda::Stream stream);
VNH_CORE_API void launch_index_select(const int* input, const int* indices, int* output, const std::size_t* shape,
                                      std::size_t rank, int dim, std::size_t index_count, int boundary_mode,
                                      cuda::Stream stream);
VNH_CORE_API void launch_index_select(const float* input, const int* indices, float* output,
                                      const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                                      int boundary_mode, cuda::Stream stream);
VNH_CORE_API void launch_index_select(const std::int64_t* input, const int* indices, std::int64_t* output,
                                      const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                                      int boundary_mode, cuda::Stream stream);

VNH_CORE_API void launch_gather(const float* input, const int* indices, float* output, const std::size_t* input_shape,
                                const std::size_t* index_shape, std::size_t rank, int dim, std::size_t total,
                                int boundary_mode, cuda::Stream stream);
VNH_CORE_API void launch_gather(const std::int64_t* input, const int* indices, std::int64_t* output,
                                const std::size_t* input_shape, const std::size_t* index_shape, std::size_t rank,
                                int dim, std::size_t total, int boundary_mode, cuda::Stream stream);

// Returns when the output is complete. An empty source (input_count 0) gives zeros.
VNH_CORE_API void launch_take(const float* input, const int* indices, float* output, std::size_t input_count,
                              std::size_t index_count, cuda::Stream stream);

// Op: ops::abs_op, ops::neg_op or ops::sqrt_op. Does not wait.
template <class Op>
VNH_CORE_API void launch_gather_fused_unary(const float* input, const int* indices, float* output,
                                            std::size_t input_count, std::size_t index_count, Op op,
                                            cuda::Stream stream);

VNH_CORE_API void launch_zip_gather_2(const float* a, const float* b, const int* indices, float* out_a, float* out_b,
                                      std::size_t row_count, std::size_t index_count, std::size_t stride_a,
                                      std::size_t stride_b, cuda::Stream stream);
VNH_CORE_API void launch_zip_gather_3(const float* a, const float* b, const float* c, const int* indices,
                                      float* out_a, float* out_b, float* out_c, std::size_t row_count,
                                      std::size_t index_count, std::size_t stride_a, std::size_t stride_b,
                                      std::size_t stride_c, cuda::Stream stream);

// Slice scatter: source of the output's shape with output_shape[dim] replaced by
// source_shape[dim] (index_count is not read). Mode 1 adds, any other assigns; indices
// outside the dimension are skipped. Ranks outside 1..8 fail the contract; empty work
// launches nothing. Does not wait.
VNH_CORE_API void launch_scatter(unsigned char* output, const int* indices, const unsigned char* source,
                                 const std::size_t* output_shape, const std::size_t* source_shape, std::size_t rank,
                                 int dim, std::size_t index_count, int mode, cuda::Stream stream);
VNH_CORE_API void launch_scatter(int* output, const int* indices, const int* source, const std::size_t* output_shape,
                                 const std::size_t* source_shape, std::size_t rank, int dim, std::size_t index_count,
                                 int mode, cuda::Stream stream);
VNH_CORE_API void launch_scatter(float* output, const int* indices, const float* source,
                                 const std::size_t* output_shape, const std::size_t* source_shape, std::size_t rank,
                                 int dim, std::size_t index_count, int mode, cuda::Stream stream);
// The scatter with addition (duplicates accumulate) and with assignment; `shape` is the
// output's.
VNH_CORE_API void launch_index_add(int* output, const int* indices, const int* source, const std::size_t* shape,
                                   std::size_t rank, int dim, std::size_t index_count, cuda::Stream stream);
VNH_CORE_API void launch_index_add(float* output, const int* indices, const float* source, const std::size_t* shape,
                                   std::size_t rank, int dim, std::size_t index_count, cuda::Stream stream);
VNH_CORE_API void launch_index_copy(unsigned char* output, const int* indices, const unsigned char* source,
                                    const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                                    cuda::Stream stream);
VNH_CORE_API void launch_index_copy(int* output, const int* indices, const int* source, const std::size_t* shape,
                                    std::size_t rank, int dim, std::size_t index_count, cuda::Stream stream);
VNH_CORE_API void launch_index_copy(float* output, const int* indices, const float* source,
                                    const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                                    cuda::Stream stream);
VNH_CORE_API void launch_index_fill(unsigned char* output, const int* indices, unsigned char value,
                                    const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                                    cuda::Stream stream);
VNH_CORE_API void launch_index_fill(int* output, const int* indices, int value, const std::size_t* shape,
                                    std::size_t rank, int dim, std::size_t index_count, cuda::Stream stream);
VNH_CORE_API void launch_index_fill(float* output, const int* indices, float value, const std::size_t* shape,
                                    std::size_t rank, int dim, std::size_t index_count, cuda::Stream stream);
// output[index_clamp_op(output_count)(indices[k])] = values[k]; returns when written. An
// empty output takes nothing.
VNH_CORE_API void launch_index_put(float* output, const int* indices, const float* values, std::size_t output_count,
                                   std::size_t count, cuda::Stream stream);

// Clears every mask byte whose live byte is 0; other bytes stay exactly as they were.
VNH_CORE_API void launch_and_live(unsigned char* mask, const unsigned char* live, std::size_t n,
                                  cuda::Stream stream);

} // namespace tensor_ops

namespace detail {

// Host-side checks of an Int32/Int64 index tensor that need no index values.
VNH_CORE_API void assert_index_tensor_host_only(const Tensor& indices, std::uint64_t upper_bound,
                                                std::string_view operation);
// The full check: every value fits 32 bits and, with `check_bounds`, lies in
// [0, upper_bound) or [-upper_bound, upper_bound) when `allow_negative`. CUDA indices are
// copied to the host first.
VNH_CORE_API void assert_index_tensor(const Tensor& indices, std::uint64_t upper_bound, std::string_view operation,
                                      bool check_bounds, bool allow_negative);

} // namespace detail

} // namespace vnh::core
