#include "core/tensor/kernels/index_kernels.hpp"

#include <array>
#include <system_error>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/contract.hpp"
#include "core/tensor/elementwise_launch.hpp"

namespace vnh::core::tensor_ops {

namespace {

constexpr const char* kFaultResetCall = "device_fault_slot_enqueue_reset(index_select)";
constexpr const char* kFaultAcquireCall = "device_fault_slot_acquire(index_select)";
constexpr const char* kFaultHarvestCall = "device_fault_slot_enqueue_harvest(index_select)";

struct IndexSelectFault {
    DeviceFaultRecord* record = nullptr;
    std::uint32_t sequence = 0;
    bool trap = false;
};

// Arms the stream's fault record in Assert mode; other modes leave it null.
void prepare_index_select_device_fault(int mode, cuda::Stream stream, const char* label, IndexSelectFault& fault) {
    fault = {};
    if (mode != 0) {
        return;
    }
    const SourceSite site = VNH_SOURCE_SITE();
    ensure_cuda_success(device_fault_slot_enqueue_reset(stream), kFaultResetCall, label, site,
                        CudaFailureDisposition::Throw);
    ensure_cuda_success(device_fault_slot_acquire(stream, &fault.record), kFaultAcquireCall, label, site,
                        CudaFailureDisposition::Throw);
    fault.sequence = static_cast<std::uint32_t>(current_cuda_breadcrumb_sequence());
    fault.trap = device_fault_trap_after_record_for_launch();
}

void finish_index_select_device_fault(DeviceFaultRecord* record, cuda::Stream stream, const char* label) {
    if (record == nullptr) {
        return;
    }
    ensure_cuda_success(device_fault_slot_enqueue_harvest(stream), kFaultHarvestCall, label, VNH_SOURCE_SITE(),
                        CudaFailureDisposition::Throw);
}

// The synchronous launches return once the stream has drained.
void synchronize_or_throw(cuda::Stream stream) {
    if (cuda::stream_synchronize(stream) != cuda::Status::Success) {
        throw std::system_error(static_cast<int>(cuda::Status::LaunchFailure), std::generic_category(),
                                "parallel_for: failed to synchronize");
    }
}

// A row-major shape seen around one dimension: [outer, d, inner].
struct SliceSplit {
    std::uint64_t outer = 1;
    std::uint64_t d = 0;
    std::uint64_t inner = 1;
};

SliceSplit split_at(const std::size_t* shape, std::size_t rank, int dim) {
    SliceSplit split;
    for (std::size_t i = 0; i < rank; ++i) {
        if (static_cast<int>(i) < dim) split.outer *= shape[i];
        if (static_cast<int>(i) > dim) split.inner *= shape[i];
    }
    split.d = shape[dim];
    return split;
}

template <class T>
void index_select_impl(const T* input, const int* indices, T* output, const std::size_t* shape, std::size_t rank,
                       int dim, std::size_t index_count, int mode, cuda::Stream stream, const char* label) {
    if (index_count == 0) {
        return;
    }
    const auto [outer, d, inner] = split_at(shape, rank, dim);
    const std::uint64_t total = outer * inner * index_count;
    if (total == 0) {
        return;
    }
    IndexSelectFault fault;
    prepare_index_select_device_fault(mode, stream, label, fault);
    const std::uint64_t rows = outer * index_count;
    if (index_select_by_rows(rows, total)) {
        // The row is contiguous in both input and output: copy it whole.
        const IndexSelectRowsKernel<T> kernel{input, indices,      output,         d,   inner,
                                              index_count, mode, fault.record, fault.sequence, true};
        detail::launch_or_throw(cuda::launch_elements(rows, kernel, stream));
    } else {
        const IndexSelectKernel<T> kernel{input, indices, output,       outer,         d,   inner,
                                          index_count, mode, fault.record, fault.sequence, true};
        detail::launch_or_throw(cuda::launch_elements(total, kernel, stream));
    }
    VNH_CUDA_LAUNCH_CHECK(stream, label);
    finish_index_select_device_fault(fault.record, stream, label);
}

template <class T>
void gather_impl(const T* input, const int* indices, T* output, const std::size_t* input_shape,
                 const std::size_t* index_shape, std::size_t rank, int dim, std::size_t total, int mode,
                 cuda::Stream stream, const char* label) {
    VNH_CONTRACT(rank > 0 && rank <= MAX_TENSOR_RANK, "gather rank exceeds MAX_TENSOR_RANK");
    if (total == 0) {
        return;
    }
    // Shapes travel by value inside the kernel, so no device buffers are needed.
    GatherKernel<T> kernel{};
    kernel.input = input;
    kernel.indices = indices;
    kernel.output = output;
    kernel.rank = rank;
    kernel.dim = dim;
    kernel.mode = mode;
    std::uint64_t input_stride = 1;
    std::uint64_t index_stride = 1;
    for (std::size_t e = rank; e-- > 0;) {
        kernel.input_shape[e] = input_shape[e];
        kernel.index_shape[e] = index_shape[e];
        kernel.input_strides[e] = input_stride;
        kernel.index_strides[e] = index_stride == 0 ? 1 : index_stride;
        input_stride *= input_shape[e];
        index_stride *= index_shape[e];
    }
    detail::launch_or_throw(cuda::launch_elements(total, kernel, stream));
    VNH_CUDA_LAUNCH_CHECK(stream, label);
}

template <class T>
void scatter_impl(T* output, const int* indices, const T* source, const std::size_t* output_shape,
                  const std::size_t* source_shape, std::size_t rank, int dim, int mode, cuda::Stream stream) {
    VNH_CONTRACT(rank > 0 && rank <= MAX_TENSOR_RANK, "scatter rank exceeds MAX_TENSOR_RANK");
    const SliceSplit split = split_at(output_shape, rank, dim);
    const std::uint64_t n = source_shape[dim];
    const std::uint64_t total = split.outer * n * split.inner;
    // An empty grid is an invalid launch configuration: empty work is simply done.
    if (total == 0) {
        return;
    }
    const scatter_kernel<T> kernel{output, indices, source, split.outer, split.d, split.inner, n, mode};
    detail::launch_or_throw(cuda::launch_elements(total, kernel, stream));
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.masking.scatter");
}

// The source shape of an index add or copy: the output's with entry dim set to the count.
template <class T>
void scatter_with_count(T* output, const int* indices, const T* source, const std::size_t* shape, std::size_t rank,
                        int dim, std::size_t index_count, int mode, cuda::Stream stream) {
    VNH_CONTRACT(rank > 0 && rank <= MAX_TENSOR_RANK, "scatter rank exceeds MAX_TENSOR_RANK");
    std::size_t source_shape[MAX_TENSOR_RANK] = {};
    for (std::size_t i = 0; i < rank; ++i) source_shape[i] = shape[i];
    source_shape[dim] = index_count;
    scatter_impl(output, indices, source, shape, source_shape, rank, dim, mode, stream);
}

template <class T>
void index_fill_impl(T* output, const int* indices, T value, const std::size_t* shape, std::size_t rank, int dim,
                     std::size_t index_count, cuda::Stream stream) {
    VNH_CONTRACT(rank > 0 && rank <= MAX_TENSOR_RANK, "scatter rank exceeds MAX_TENSOR_RANK");
    const SliceSplit split = split_at(shape, rank, dim);
    const std::uint64_t total = split.outer * index_count * split.inner;
    if (total == 0) {
        return;
    }
    // The constant is written in place of a filled source buffer: same result, no scratch.
    const index_fill_kernel<T> kernel{output, indices, value, split.outer, split.d, split.inner, index_count};
    detail::launch_or_throw(cuda::launch_elements(total, kernel, stream));
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.masking.scatter");
}

} // namespace

void launch_index_select(const unsigned char* input, const int* indices, unsigned char* output,
                         const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                         int boundary_mode, cuda::Stream stream) {
    index_select_impl(input, indices, output, shape, rank, dim, index_count, boundary_mode, stream,
                      "tensor.masking.index_select_u8");
}
void launch_index_select(const int* input, const int* indices, int* output, const std::size_t* shape,
                         std::size_t rank, int dim, std::size_t index_count, int boundary_mode,
                         cuda::Stream stream) {
    index_select_impl(input, indices, output, shape, rank, dim, index_count, boundary_mode, stream,
                      "tensor.masking.index_select_i32");
}
void launch_index_select(const float* input, const int* indices, float* output, const std::size_t* shape,
                         std::size_t rank, int dim, std::size_t index_count, int boundary_mode,
                         cuda::Stream stream) {
    index_select_impl(input, indices, output, shape, rank, dim, index_count, boundary_mode, stream,
                      "tensor.masking.index_select_f32");
}
void launch_index_select(const std::int64_t* input, const int* indices, std::int64_t* output,
                         const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                         int boundary_mode, cuda::Stream stream) {
    index_select_impl(input, indices, output, shape, rank, dim, index_count, boundary_mode, stream,
                      "tensor.masking.index_select_i64");
}

void launch_gather(const float* input, const int* indices, float* output, const std::size_t* input_shape,
                   const std::size_t* index_shape, std::size_t rank, int dim, std::size_t total, int boundary_mode,
                   cuda::Stream stream) {
    gather_impl(input, indices, output, input_shape, index_shape, rank, dim, total, boundary_mode, stream,
                "tensor.masking.gather_f32");
}
void launch_gather(const std::int64_t* input, const int* indices, std::int64_t* output,
                   const std::size_t* input_shape, const std::size_t* index_shape, std::size_t rank, int dim,
                   std::size_t total, int boundary_mode, cuda::Stream stream) {
    gather_impl(input, indices, output, input_shape, index_shape, rank, dim, total, boundary_mode, stream,
                "tensor.masking.gather_i64");
}

void launch_take(const float* input, const int* indices, float* output, std::size_t input_count,
                 std::size_t index_count, cuda::Stream stream) {
    if (index_count == 0) {
        return;
    }
    detail::launch_or_throw(cuda::launch_elements(
        index_count, TakeKernel<take_identity_op>{input, indices, output, input_count, {}}, stream));
    synchronize_or_throw(stream);
}

template <class Op>
void launch_gather_fused_unary(const float* input, const int* indices, float* output, std::size_t input_count,
                               std::size_t index_count, Op op, cuda::Stream stream) {
    if (index_count == 0) {
        return;
    }
    detail::launch_or_throw(
        cuda::launch_elements(index_count, TakeKernel<Op>{input, indices, output, input_count, op}, stream));
}

template VNH_CORE_API void launch_gather_fused_unary<ops::abs_op>(const float*, const int*, float*, std::size_t,
                                                                  std::size_t, ops::abs_op, cuda::Stream);
template VNH_CORE_API void launch_gather_fused_unary<ops::neg_op>(const float*, const int*, float*, std::size_t,
                                                                  std::size_t, ops::neg_op, cuda::Stream);
template VNH_CORE_API void launch_gather_fused_unary<ops::sqrt_op>(const float*, const int*, float*, std::size_t,
                                                                   std::size_t, ops::sqrt_op, cuda::Stream);

namespace {

// Gathers the same clamped rows from N sources in one launch.
template <std::size_t N>
void zip_gather(const std::array<const float*, N>& sources, const int* indices, const std::array<float*, N>& outputs,
                std::size_t row_count, std::size_t index_count, const std::array<std::size_t, N>& strides,
                cuda::Stream stream) {
    if (row_count == 0 || index_count == 0) {
        return;
    }
    const ops::index_clamp_op clamp{row_count};
    detail::launch_or_throw(cuda::launch_elements(
        index_count,
        [=](std::uint64_t k) {
            const int row = clamp(indices[k]);
            for (std::size_t s = 0; s < N; ++s) {
                outputs[s][k] = sources[s][ops::index_stride_op{strides[s]}(row)];
            }
        },
        stream));
}

} // namespace

void launch_zip_gather_2(const float* a, const float* b, const int* indices, float* out_a, float* out_b,
                         std::size_t row_count, std::size_t index_count, std::size_t stride_a, std::size_t stride_b,
                         cuda::Stream stream) {
    zip_gather<2>({a, b}, indices, {out_a, out_b}, row_count, index_count, {stride_a, stride_b}, stream);
}

void launch_zip_gather_3(const float* a, const float* b, const float* c, const int* indices, float* out_a,
                         float* out_b, float* out_c, std::size_t row_count, std::size_t index_count,
                         std::size_t stride_a, std::size_t stride_b, std::size_t stride_c, cuda::Stream stream) {
    zip_gather<3>({a, b, c}, indices, {out_a, out_b, out_c}, row_count, index_count, {stride_a, stride_b, stride_c},
                  stream);
}

void launch_scatter(unsigned char* output, const int* indices, const unsigned char* source,
                    const std::size_t* output_shape, const std::size_t* source_shape, std::size_t rank, int dim,
                    std::size_t, int mode, cuda::Stream stream) {
    scatter_impl(output, indices, source, output_shape, source_shape, rank, dim, mode, stream);
}
void launch_scatter(int* output, const int* indices, const int* source, const std::size_t* output_shape,
                    const std::size_t* source_shape, std::size_t rank, int dim, std::size_t, int mode,
                    cuda::Stream stream) {
    scatter_impl(output, indices, source, output_shape, source_shape, rank, dim, mode, stream);
}
void launch_scatter(float* output, const int* indices, const float* source, const std::size_t* output_shape,
                    const std::size_t* source_shape, std::size_t rank, int dim, std::size_t, int mode,
                    cuda::Stream stream) {
    scatter_impl(output, indices, source, output_shape, source_shape, rank, dim, mode, stream);
}

void launch_index_add(int* output, const int* indices, const int* source, const std::size_t* shape, std::size_t rank,
                      int dim, std::size_t index_count, cuda::Stream stream) {
    scatter_with_count(output, indices, source, shape, rank, dim, index_count, 1, stream);
}
void launch_index_add(float* output, const int* indices, const float* source, const std::size_t* shape,
                      std::size_t rank, int dim, std::size_t index_count, cuda::Stream stream) {
    scatter_with_count(output, indices, source, shape, rank, dim, index_count, 1, stream);
}
void launch_index_copy(unsigned char* output, const int* indices, const unsigned char* source,
                       const std::size_t* shape, std::size_t rank, int dim, std::size_t index_count,
                       cuda::Stream stream) {
    scatter_with_count(output, indices, source, shape, rank, dim, index_count, 0, stream);
}
void launch_index_copy(int* output, const int* indices, const int* source, const std::size_t* shape, std::size_t rank,
                       int dim, std::size_t index_count, cuda::Stream stream) {
    scatter_with_count(output, indices, source, shape, rank, dim, index_count, 0, stream);
}
void launch_index_copy(float* output, const int* indices, const float* source, const std::size_t* shape,
                       std::size_t rank, int dim, std::size_t index_count, cuda::Stream stream) {
    scatter_with_count(output, indices, source, shape, rank, dim, index_count, 0, stream);
}
void launch_index_fill(unsigned char* output, const int* indices, unsigned char value, const std::size_t* shape,
                       std::size_t rank, int dim, std::size_t index_count, cuda::Stream stream) {
    index_fill_impl(output, indices, value, shape, rank, dim, index_count, stream);
}
void launch_index_fill(int* output, const int* indices, int value, const std::size_t* shape, std::size_t rank, int dim,
                       std::size_t index_count, cuda::Stream stream) {
    index_fill_impl(output, indices, value, shape, rank, dim, index_count, stream);
}
void launch_index_fill(float* output, const int* indices, float value, const std::size_t* shape, std::size_t rank,
                       int dim, std::size_t index_count, cuda::Stream stream) {
    index_fill_impl(output, indices, value, shape, rank, dim, index_count, stream);
}

void launch_index_put(float* output, const int* indices, const float* values, std::size_t output_count,
                      std::size_t count, cuda::Stream stream) {
    // Clamping into an empty output has no target.
    if (count == 0 || output_count == 0) {
        return;
    }
    const ops::index_clamp_op clamp{output_count};
    detail::launch_or_throw(cuda::launch_elements(
        count,
        [=](std::uint64_t k) {
            std::atomic_ref<float>(output[clamp(indices[k])]).store(values[k], std::memory_order_relaxed);
        },
        stream));
    synchronize_or_throw(stream);
}

void launch_and_live(unsigned char* mask, const unsigned char* live, std::size_t n, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    detail::launch_or_throw(cuda::launch_elements(
        n,
        [=](std::uint64_t i) {
            if (live[i] == 0) mask[i] = 0;
        },
        stream));
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.masking.and_live");
}

} // namespace vnh::core::tensor_ops
