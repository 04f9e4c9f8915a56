// Element copies between tensors of any layout: dense copies (`contiguous`, `clone`) and
// copies into existing storage (`copy_from`) with element-type conversion. One kernel body
// serves the host loops and the device launches.

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/element_convert.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/cuda/cuda_memory_guard.hpp"
#include "core/tensor/kernels/strided_scatter.hpp"
#include "core/tensor/strided_copy.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor_trace.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

using detail::StridedIndex;
using detail::strided_index_of;

template <class Src, class Dst, class Convert>
struct StridedCopyKernel {
    const Src* src;
    Dst* dst;
    StridedIndex src_index;
    StridedIndex dst_index;
    Convert convert;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept { dst[dst_index(i)] = convert(src[src_index(i)]); }
};

// One row of the last dimension per index: the row start is found once, then the row is
// walked with the last stride. The destination is row-major.
template <class Src, class Dst, class Convert>
struct RowGatherKernel {
    const Src* src;
    Dst* dst;
    StridedIndex row_index; // over the leading dimensions
    std::uint64_t row_extent;
    std::uint64_t row_stride;
    Convert convert;

    VNH_HOST_DEVICE void operator()(std::uint64_t row) const noexcept {
        const Src* in = src + row_index(row);
        Dst* out = dst + row * row_extent;
        for (std::uint64_t j = 0; j < row_extent; ++j) {
            out[j] = convert(in[j * row_stride]);
        }
    }
};

// Same-type copies move bit patterns, so NaN payloads and denormals survive.
template <class T>
struct BitCopy {
    VNH_HOST_DEVICE T operator()(T v) const noexcept { return v; }
};

template <DataType From, DataType To>
struct ElementConvert {
    VNH_HOST_DEVICE dtype_element_t<To> operator()(dtype_element_t<From> v) const noexcept {
        return convert_element<From, To>(v);
    }
};

// Rows shorter than this are copied element by element, which parallelises better.
constexpr std::uint64_t kMinRowExtent = 16;

template <class Src, class Dst, class Convert>
void launch_strided_copy(Device device, cuda::Stream stream, const void* src, void* dst, const StridedIndex& si,
                         const StridedIndex& di, std::uint64_t count, Convert convert) {
    const auto* in = static_cast<const Src*>(src);
    auto* out = static_cast<Dst*>(dst);
    const std::uint64_t rank = si.rank;
    // A row-major destination and a strided source of rank 2 or more with long rows: by rows.
    if (di.rank == 1 && di.strides[0] == 1 && di.offset == 0 && rank >= 2 && si.extents[rank - 1] >= kMinRowExtent) {
        StridedIndex rows = si;
        rows.rank = rank - 1;
        const std::uint64_t row_extent = si.extents[rank - 1];
        const RowGatherKernel<Src, Dst, Convert> kernel{in, out, rows, row_extent, si.strides[rank - 1], convert};
        tensor_ops::for_each_index(device, stream, count / row_extent, kernel, "tensor.strided_copy", row_extent);
        return;
    }
    const StridedCopyKernel<Src, Dst, Convert> kernel{in, out, si, di, convert};
    tensor_ops::for_each_index(device, stream, count, kernel, "tensor.strided_copy");
}

void strided_bit_copy(Device device, cuda::Stream stream, std::uint64_t element_bytes, const void* src, void* dst,
                      const StridedIndex& si, const StridedIndex& di, std::uint64_t count) {
    switch (element_bytes) {
    case 1:
        launch_strided_copy<std::uint8_t, std::uint8_t>(device, stream, src, dst, si, di, count,
                                                       BitCopy<std::uint8_t>{});
        return;
    case 2:
        launch_strided_copy<std::uint16_t, std::uint16_t>(device, stream, src, dst, si, di, count,
                                                         BitCopy<std::uint16_t>{});
        return;
    case 4:
        launch_strided_copy<std::uint32_t, std::uint32_t>(device, stream, src, dst, si, di, count,
                                                         BitCopy<std::uint32_t>{});
        return;
    case 8:
        launch_strided_copy<std::uint64_t, std::uint64_t>(device, stream, src, dst, si, di, count,
                                                         BitCopy<std::uint64_t>{});
        return;
    default:
        throw std::logic_error("strided copy of an element size no data type has");
    }
}

template <DataType From>
void strided_convert_to(DataType to, Device device, cuda::Stream stream, const void* src, void* dst,
                        const StridedIndex& si, const StridedIndex& di, std::uint64_t count) {
    using S = dtype_element_t<From>;
    switch (to) {
#define VNH_CONVERT_CASE(TO)                                                                                           \
    case DataType::TO:                                                                                                 \
        launch_strided_copy<S, dtype_element_t<DataType::TO>>(device, stream, src, dst, si, di, count,                \
                                                              ElementConvert<From, DataType::TO>{});                   \
        return;
        VNH_CONVERT_CASE(Float32)
        VNH_CONVERT_CASE(Float16)
        VNH_CONVERT_CASE(Int32)
        VNH_CONVERT_CASE(Int64)
        VNH_CONVERT_CASE(UInt8)
        VNH_CONVERT_CASE(Bool)
        VNH_CONVERT_CASE(UInt32)
#undef VNH_CONVERT_CASE
    }
    throw std::logic_error("strided conversion to an unknown data type");
}

void strided_convert(DataType from, DataType to, Device device, cuda::Stream stream, const void* src, void* dst,
                     const StridedIndex& si, const StridedIndex& di, std::uint64_t count) {
    switch (from) {
    case DataType::Float32: return strided_convert_to<DataType::Float32>(to, device, stream, src, dst, si, di, count);
    case DataType::Float16: return strided_convert_to<DataType::Float16>(to, device, stream, src, dst, si, di, count);
    case DataType::Int32: return strided_convert_to<DataType::Int32>(to, device, stream, src, dst, si, di, count);
    case DataType::Int64: return strided_convert_to<DataType::Int64>(to, device, stream, src, dst, si, di, count);
    case DataType::UInt8: return strided_convert_to<DataType::UInt8>(to, device, stream, src, dst, si, di, count);
    case DataType::Bool: return strided_convert_to<DataType::Bool>(to, device, stream, src, dst, si, di, count);
    case DataType::UInt32: return strided_convert_to<DataType::UInt32>(to, device, stream, src, dst, si, di, count);
    }
    throw std::logic_error("strided conversion from an unknown data type");
}

void checked_memcpy(void* dst, const void* src, std::uint64_t bytes, cuda::MemcpyKind kind, const char* call_text) {
    const auto call = detail::run_checked_cuda_call(call_text, nullptr, VNH_SOURCE_SITE(),
                                                    [&] { return cuda::memcpy(dst, src, bytes, kind); });
    if (!call.ok()) {
        report_cuda_check_failure(call.completion, call.state, call_text, fmt::format("bytes={}", bytes),
                                  VNH_SOURCE_SITE());
    }
}

// A new uninitialised tensor whose home stream (and, on the device, allocation stream) is `stream`.
Tensor empty_on_stream(const TensorShape& shape, Device device, DataType dtype, cuda::Stream stream) {
    CurrentCudaStreamGuard guard(stream);
    return Tensor::empty(shape, device, dtype, true);
}

// A rank-0 view is read as one element of extent 1.
std::vector<std::uint64_t> launch_extents(const TensorShape& shape) {
    return shape.rank() == 0 ? std::vector<std::uint64_t>{1} : shape.to_vector();
}

std::vector<std::uint64_t> launch_strides(const TensorShape& shape, const RankedDims& strides) {
    return shape.rank() == 0 ? std::vector<std::uint64_t>{1} : strides.to_vector();
}

} // namespace

// Copies every logical element of `source` into `target`, converting the element type.
// Both are valid, same shape, same device, and do not overlap.
static void copy_elements(const Tensor& source, Tensor& target, const void* src_base, void* dst_base,
                          const StridedIndex& si, const StridedIndex& di) {
    const std::uint64_t count = target.numel();
    if (source.dtype() == target.dtype()) {
        strided_bit_copy(target.device(), target.stream(), dtype_size(target.dtype()), src_base, dst_base, si, di,
                         count);
    } else {
        strided_convert(source.dtype(), target.dtype(), target.device(), target.stream(), src_base, dst_base, si, di,
                        count);
    }
}

void detail::gather_strided(Device device, cuda::Stream stream, DataType from, DataType to, const void* source,
                            const TensorShape& shape, const RankedDims& source_strides, void* destination) {
    const std::uint64_t count = shape.elements();
    if (count == 0) {
        return;
    }
    const StridedIndex si = strided_index_of(shape, source_strides, 0);
    const StridedIndex di = strided_index_of(shape, shape.strides(), 0);
    if (from == to) {
        strided_bit_copy(device, stream, dtype_size(from), source, destination, si, di, count);
    } else {
        strided_convert(from, to, device, stream, source, destination, si, di, count);
    }
}

Tensor Tensor::contiguous() const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "contiguous requires a valid tensor");
    if (is_contiguous_ && !has_zero_stride()) {
        return *this;
    }
    Tensor dense = Tensor::empty(shape_, device_, dtype_, true);
    if (numel() == 0) {
        return dense;
    }
    assert_view_not_stale();
    if (device_ != Device::CUDA) {
        detail::gather_strided(device_, nullptr, dtype_, dtype_, element_base(), shape_, strides_, dense.data_);
        return dense;
    }
    // The copy runs on the result's stream after the source's pending work.
    const cuda::Stream execution_stream = prepare_inputs_for_stream({this}, dense.stream());
    const std::vector<std::uint64_t> extents = launch_extents(shape_);
    const std::vector<std::uint64_t> strides = launch_strides(shape_, strides_);
    const std::uint64_t rank = extents.size();
    if (rank >= 2 && rank <= 4) {
        // Small shapes travel with the launch; nothing to allocate.
        tensor_ops::launch_strided_copy_immediate(element_base(), dense.data_, extents, strides, numel(), dtype_,
                                                  execution_stream);
        return dense;
    }
    const CudaDeviceMemory<std::uint64_t> d_shape(rank, execution_stream);
    const CudaDeviceMemory<std::uint64_t> d_strides(rank, execution_stream);
    VNH_CONTRACT_TEXT(d_shape.valid() && d_strides.valid(), "d_shape.valid() && d_strides.valid()",
                      "contiguous failed to allocate CUDA shape metadata");
    detail::checked_cuda("d_shape.copy_from_host(shape_.dims().data(), rank)", {}, execution_stream, VNH_SOURCE_SITE(),
                         [&] { return d_shape.copy_from_host(extents.data(), rank); });
    detail::checked_cuda("d_strides.copy_from_host(strides_.data(), rank)", {}, execution_stream, VNH_SOURCE_SITE(),
                         [&] { return d_strides.copy_from_host(strides.data(), rank); });
    tensor_ops::launch_strided_copy(element_base(), dense.data_, d_shape.get(), d_strides.get(), rank, numel(), dtype_,
                                    execution_stream);
    return dense;
}

Tensor Tensor::clone() const {
    record_cuda_breadcrumb("tensor.clone", __FILE__, __LINE__, stream());
    debug::TensorOpTraceScope trace("clone", *this, VNH_SOURCE_SITE());
    const auto deep_copy = [&]() -> Tensor {
        VNH_CONTRACT(is_valid(), "clone requires a valid tensor");
        materialize_if_deferred();
        Tensor copy;
        if (!is_contiguous_ || has_zero_stride()) {
            copy = contiguous();
        } else {
            copy = empty_on_stream(shape_, device_, dtype_, stream());
            if (numel() != 0) {
                const void* source = data_ptr();
                if (device_ == Device::CUDA) {
                    checked_memcpy(copy.data_, source, bytes(), cuda::MemcpyKind::DeviceToDevice,
                                   "cudaMemcpyAsync(destination, source, num_bytes, cudaMemcpyDeviceToDevice, "
                                   "execution_stream)");
                } else {
                    std::memcpy(copy.data_, source, bytes());
                }
            }
        }
        if (profiling_enabled()) {
            VNH_LOG_DEBUG("Deep clone: tensor #{} from #{}: copied {} bytes", copy.id_, id_, bytes());
        }
        return copy;
    };
    Tensor out = deep_copy();
    trace.result(out);
    return out;
}

Tensor& Tensor::copy_from(const Tensor& other) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && other.is_valid(), "copy_from requires valid tensors");
    if (!(shape_ == other.shape_)) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "shape_ == other.shape_",
                                 fmt::format("copy_from shape mismatch: {} vs {}", shape_.str(), other.shape_.str()),
                                 VNH_SOURCE_SITE());
    }
    if (this == &other) {
        return *this;
    }
    other.materialize_if_deferred();
    // Overlapping reads and writes must not interfere: read from a private copy.
    Tensor source = shares_storage_with(other) ? other.clone() : other;
    if (source.device_ != device_) {
        source = source.to(device_);
    }
    if (numel() == 0) {
        return *this;
    }
    // Several logical elements of a broadcast view share one storage element.
    reject_inplace_on_zero_stride("copy_from");
    preserve_lazy_snapshots_before_write();
    assert_view_not_stale();
    source.assert_view_not_stale();
    if (device_ == Device::CUDA) {
        // The dense source is read in row-major order; the work runs on this tensor's
        // stream after the pending work of both tensors.
        if (!source.is_contiguous_ || source.has_zero_stride()) {
            source = source.contiguous();
        }
        const std::vector<std::uint64_t> extents = launch_extents(shape_);
        const std::vector<std::uint64_t> strides = launch_strides(shape_, strides_);
        if (source.dtype_ != dtype_) {
            if (!is_contiguous_ && shape_.rank() == 2 && dtype_ == DataType::Float32 &&
                source.dtype_ == DataType::Int32) {
                // Converts and scatters in one pass.
                const cuda::Stream s = prepare_inputs_for_stream({this, &source}, stream());
                tensor_ops::launch_strided_scatter_int32_to_float32(
                    static_cast<const std::int32_t*>(static_cast<const void*>(source.element_base())),
                    static_cast<float*>(static_cast<void*>(element_base())), extents.data(), strides.data(), 2,
                    numel(), s);
                return *this;
            }
            return copy_from(source.to(dtype_));
        }
        const cuda::Stream s = prepare_inputs_for_stream({this, &source}, stream());
        void* dst = element_base();
        const void* src = source.element_base();
        if (is_contiguous_) {
            detail::checked_cuda(
                "cudaMemcpyAsync(data_ptr(), src.data_ptr(), bytes(), cudaMemcpyDeviceToDevice, execution_stream)", {},
                s, VNH_SOURCE_SITE(),
                [&] { return cuda::memcpy_async(dst, src, bytes(), cuda::MemcpyKind::DeviceToDevice, s); });
            return *this;
        }
        const std::uint64_t rank = extents.size();
        if (rank >= 2 && rank <= 4) {
            tensor_ops::launch_strided_scatter_immediate(src, dst, extents, strides, numel(), dtype_, s);
            return *this;
        }
        // Both buffers go back to the pool on s once the scatter is queued.
        const CudaDeviceMemory<std::uint64_t> d_shape(rank, s);
        const CudaDeviceMemory<std::uint64_t> d_strides(rank, s);
        VNH_CONTRACT_TEXT(d_shape.valid() && d_strides.valid(), "d_shape != nullptr && d_strides != nullptr",
                          "copy_from failed to allocate pooled shape/stride metadata");
        const std::uint64_t metadata_bytes = rank * sizeof(std::uint64_t);
        detail::checked_cuda(
            "cudaMemcpyAsync(d_shape, shape_vec.data(), metadata_bytes, cudaMemcpyHostToDevice, execution_stream)", {},
            s, VNH_SOURCE_SITE(), [&] {
                return cuda::memcpy_async(d_shape.get(), extents.data(), metadata_bytes, cuda::MemcpyKind::HostToDevice,
                                          s);
            });
        detail::checked_cuda(
            "cudaMemcpyAsync(d_strides, strides_.data(), metadata_bytes, cudaMemcpyHostToDevice, execution_stream)",
            {}, s, VNH_SOURCE_SITE(), [&] {
                return cuda::memcpy_async(d_strides.get(), strides.data(), metadata_bytes,
                                          cuda::MemcpyKind::HostToDevice, s);
            });
        tensor_ops::launch_strided_scatter(src, dst, d_shape.get(), d_strides.get(), rank, numel(), dtype_, s);
        return *this;
    }
    if (is_contiguous_ && source.is_contiguous_ && dtype_ == source.dtype_ && !source.has_zero_stride()) {
        std::memcpy(element_base(), source.element_base(), bytes());
        return *this;
    }
    const StridedIndex si = strided_index_of(source.shape_, source.strides_, source.storage_offset_);
    const StridedIndex di = strided_index_of(shape_, strides_, storage_offset_);
    copy_elements(source, *this, source.data_, data_, si, di);
    return *this;
}

Tensor& Tensor::copy_(const Tensor& source) {
    return copy_from(source);
}

} // namespace vnh::core
