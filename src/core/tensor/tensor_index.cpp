// Index validation, index selection and gather of Tensor.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/device_fault.hpp"
#include "core/error_reporter.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/kernels/index_kernels.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_index_support.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

// Refuses device-fault mode on a capturing stream: the fault slot cannot be reset there.
void refuse_graph_capture(cuda::Stream stream, const SourceSite& site) {
    cuda::StreamCaptureStatus status = cuda::StreamCaptureStatus::None;
    if (cuda::stream_is_capturing(stream, &status) != cuda::Status::Success ||
        status != cuda::StreamCaptureStatus::None) {
        throw_device_fault_graph_capture_error(stream, site);
    }
}

using detail::replaced_dim;

} // namespace

// --- index tensor validation ----------------------------------------------------------------------

void detail::assert_index_tensor_host_only(const Tensor& indices, std::uint64_t upper_bound,
                                           std::string_view operation) {
    const SourceSite site = VNH_SOURCE_SITE();
    const std::string name(operation);
    if (!indices.is_valid()) {
        detail::contract_failed("indices.is_valid()", name + ": invalid index tensor", site);
    }
    if (!detail::is_integer_index_dtype(indices.dtype())) {
        detail::contract_failed("is_integer_index_dtype(indices.dtype())", name + ": indices must be Int32 or Int64",
                                site);
    }
    if (indices.numel() == 0) {
        return;
    }
    if (upper_bound == 0) {
        detail::contract_failed("upper_bound > 0", name + ": cannot index an empty dimension", site);
    }
    if (upper_bound > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        detail::contract_failed("upper_bound <= static_cast<size_t>(std::numeric_limits<int>::max())",
                                name + ": indexed dimension exceeds Int32 kernel range", site);
    }
}

void detail::assert_index_tensor(const Tensor& indices, std::uint64_t upper_bound, std::string_view operation,
                                 bool check_bounds, bool allow_negative) {
    assert_index_tensor_host_only(indices, upper_bound, operation);
    const std::uint64_t count = indices.numel();
    if (count == 0) {
        return;
    }
    const Tensor host = (indices.device() == Device::CUDA ? indices.to(Device::CPU) : indices).contiguous();
    const std::int64_t upper = static_cast<std::int64_t>(upper_bound);
    const std::int64_t lower = allow_negative ? -upper : 0;
    const bool wide = host.dtype() == DataType::Int64;
    const std::int64_t* values64 = wide ? host.ptr<std::int64_t>() : nullptr;
    const int* values32 = wide ? nullptr : host.ptr<int>();
    for (std::uint64_t p = 0; p < count; ++p) {
        const std::int64_t value = wide ? values64[p] : static_cast<std::int64_t>(values32[p]);
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            detail::contract_failed(
                "value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()",
                fmt::format("{}: index {} at position {} cannot be represented by the Int32 kernel", operation, value,
                            p),
                VNH_SOURCE_SITE());
        }
        if (check_bounds && (value < lower || value >= upper)) {
            detail::contract_failed("value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
                                    fmt::format("{}: index {} at position {} is out of bounds for size {}", operation,
                                                value, p, upper_bound),
                                    VNH_SOURCE_SITE());
        }
    }
}

// --- index_select ---------------------------------------------------------------------------------

Tensor Tensor::index_select(int dim, const Tensor& indices) const {
    return index_select(dim, indices, BoundaryMode::Assert);
}

Tensor Tensor::index_select(int dim, const Tensor& indices, BoundaryMode mode) const {
    record_cuda_breadcrumb("tensor.index_select", __FILE__, __LINE__, stream());
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && indices.is_valid(), "index_select requires valid tensors");
    VNH_CONTRACT(indices.ndim() == 1, "index_select requires rank-1 indices");
    VNH_CONTRACT(indices.device() == device_, "index_select indices must be on the input device");
    if (!is_contiguous() || !indices.is_contiguous()) {
        Tensor input_scratch;
        Tensor index_scratch;
        return contiguous_read(input_scratch).index_select(dim, indices.contiguous_read(index_scratch), mode);
    }
    dim = resolve_dim(dim);
    VNH_CONTRACT(dim >= 0 && dim < static_cast<int>(shape_.rank()), "index_select dimension is out of range");

    if (indices.dtype() != DataType::Bool && indices.dtype() != DataType::UInt8) {
        Tensor out = zeros(replaced_dim(shape_, dim, indices.numel()), device_, dtype_);
        index_select_into(out, dim, indices, mode);
        return out;
    }
    VNH_CONTRACT(indices.numel() == shape_[dim], "index_select boolean mask length must match the indexed dimension");
    const Tensor positions = indices.nonzero().squeeze(1);
    if (positions.numel() > 0) {
        return index_select(dim, positions, mode);
    }
    return empty(replaced_dim(shape_, dim, 0), device_, dtype_);
}

void Tensor::index_select_into(Tensor& out, int dim, const Tensor& indices, BoundaryMode mode) const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && out.is_valid() && indices.is_valid(), "index_select_into requires valid tensors");
    VNH_CONTRACT(indices.ndim() == 1, "index_select_into requires rank-1 indices");
    dim = resolve_dim(dim);
    VNH_CONTRACT(dim >= 0 && dim < static_cast<int>(shape_.rank()), "index_select_into dimension is out of range");
    VNH_CONTRACT(out.device() == device_ && indices.device() == device_,
                 "index_select_into tensors must be on the same device");
    VNH_CONTRACT(out.dtype() == dtype_, "index_select_into output dtype must match the input");
    const TensorShape expected_shape = replaced_dim(shape_, dim, indices.numel());
    VNH_CONTRACT(out.shape() == TensorShape(expected_shape),
                 "index_select_into output shape does not match the requested gather");

    if (dtype_ == DataType::Float16) {
        const Tensor selected = to(DataType::Float32).index_select(dim, indices, mode).to(DataType::Float16);
        out.copy_from(selected);
        return;
    }
    const bool input_aliases = out.shares_storage_with(*this);
    const bool indices_alias = out.shares_storage_with(indices);
    if (input_aliases || indices_alias) {
        const Tensor input = input_aliases ? clone() : *this;
        const Tensor index_copy = indices_alias ? indices.clone() : indices;
        input.index_select_into(out, dim, index_copy, mode);
        return;
    }
    if (!out.is_contiguous()) {
        Tensor staged = empty(expected_shape, out.device(), out.dtype());
        index_select_into(staged, dim, indices, mode);
        out.copy_from(staged);
        return;
    }
    if (!is_contiguous() || !indices.is_contiguous()) {
        Tensor input_scratch;
        Tensor index_scratch;
        contiguous_read(input_scratch).index_select_into(out, dim, indices.contiguous_read(index_scratch), mode);
        return;
    }

    const std::uint64_t size = shape_[dim];
    const bool device_fault_mode = device_ == Device::CUDA && mode == BoundaryMode::Assert;
    if (!device_fault_mode) {
        detail::assert_index_tensor(indices, size, "index_select_into", mode == BoundaryMode::Assert, false);
    } else if (indices.dtype() == DataType::Int64) {
        // The kernel checks bounds itself, but only on 32-bit values: narrowing must not
        // turn an out-of-range Int64 index into a valid one.
        detail::assert_index_tensor(indices, size, "index_select_into", false, false);
    } else {
        detail::assert_index_tensor_host_only(indices, size, "index_select_into");
    }
    const Tensor idx = detail::int32_indices(ensure_same_device(indices));
    const int boundary_mode = static_cast<int>(mode);

    if (device_ == Device::CUDA) {
        materialize_if_deferred();
        idx.materialize_if_deferred();
        if (device_fault_mode) refuse_graph_capture(out.stream(), VNH_SOURCE_SITE());
        const cuda::Stream stream = prepare_inputs_for_stream({&out, this, &idx}, out.stream());
        if (device_fault_mode) refuse_graph_capture(stream, VNH_SOURCE_SITE());
        out.preserve_lazy_snapshots_before_write();
        const std::size_t* dims = shape_.dims().data();
        const std::size_t rank = shape_.rank();
        const std::size_t count = idx.numel();
        const int* index_data = idx.ptr<int>();
        switch (dtype_) {
        case DataType::Float32:
            tensor_ops::launch_index_select(ptr<float>(), index_data, out.ptr<float>(), dims, rank, dim, count,
                                            boundary_mode, stream);
            break;
        case DataType::Int64:
            tensor_ops::launch_index_select(ptr<std::int64_t>(), index_data, out.ptr<std::int64_t>(), dims, rank,
                                            dim, count, boundary_mode, stream);
            break;
        case DataType::Int32:
            tensor_ops::launch_index_select(ptr<int>(), index_data, out.ptr<int>(), dims, rank, dim, count,
                                            boundary_mode, stream);
            break;
        case DataType::UInt8:
        case DataType::Bool:
            tensor_ops::launch_index_select(static_cast<const unsigned char*>(data_ptr()), index_data,
                                            static_cast<unsigned char*>(out.data_ptr()), dims, rank, dim, count,
                                            boundary_mode, stream);
            break;
        default: throw std::runtime_error("index_select: unsupported dtype for CUDA");
        }
        const std::string context =
            fmt::format("index_select kernel launch (input_shape={}, output_shape={}, index_count={}, dimension={})",
                        shape_.str(), out.shape().str(), count, dim);
        VNH_CUDA_CALL_CONTEXT(stream, context, cuda::get_last_error());
        if (device_fault_mode) {
            device_fault_await_and_consume_or_throw(stream, "tensor.masking.index_select.assert", VNH_SOURCE_SITE());
        }
        return;
    }

    out.preserve_lazy_snapshots_before_write();
    const detail::Split split = detail::split_at(shape_, dim);
    const std::uint64_t outer = split.outer;
    const std::uint64_t inner = split.inner;
    const std::uint64_t count = idx.numel();
    const std::uint64_t total = outer * count * inner;
    if (total == 0) {
        return;
    }
    auto run = [&]<class T>(const T* input, T* output) {
        if (tensor_ops::index_select_by_rows(outer * count, total)) {
            const tensor_ops::IndexSelectRowsKernel<T> kernel{input, idx.ptr<int>(), output,  size,     inner,
                                                              count, boundary_mode, nullptr, 0u, false};
            tensor_ops::for_each_host_index(outer * count, kernel, inner);
            return;
        }
        const tensor_ops::IndexSelectKernel<T> kernel{input,       idx.ptr<int>(), output, outer,   size, inner,
                                                      count, boundary_mode, nullptr, 0u, false};
        tensor_ops::for_each_host_index(total, kernel);
    };
    switch (dtype_) {
    case DataType::Float32: run(ptr<float>(), out.ptr<float>()); break;
    case DataType::Int64: run(ptr<std::int64_t>(), out.ptr<std::int64_t>()); break;
    case DataType::Int32: run(ptr<int>(), out.ptr<int>()); break;
    case DataType::UInt8:
    case DataType::Bool:
        run(static_cast<const unsigned char*>(data_ptr()), static_cast<unsigned char*>(out.data_ptr()));
        break;
    default: throw std::runtime_error("index_select: unsupported dtype for CPU");
    }
}

// --- gather ---------------------------------------------------------------------------------------

Tensor Tensor::gather(int dim, const Tensor& indices) const { return gather(dim, indices, BoundaryMode::Assert); }

Tensor Tensor::gather(int dim, const Tensor& indices, BoundaryMode mode) const {
    record_cuda_breadcrumb("tensor.gather", __FILE__, __LINE__, stream());
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && indices.is_valid(), "gather requires valid tensors");
    VNH_CONTRACT(indices.device() == device_, "gather indices must be on the input device");
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Int64,
                 "gather currently supports only Float32 and Int64 inputs");
    if (!is_contiguous() || !indices.is_contiguous()) {
        Tensor input_scratch;
        Tensor index_scratch;
        return contiguous_read(input_scratch).gather(dim, indices.contiguous_read(index_scratch), mode);
    }
    dim = resolve_dim(dim);
    VNH_CONTRACT(dim >= 0 && dim < static_cast<int>(shape_.rank()), "gather dimension is out of range");
    detail::assert_index_tensor(indices, shape_[dim], "gather", mode == BoundaryMode::Assert, false);
    if (indices.ndim() == 1) {
        return index_select(dim, indices, mode);
    }
    VNH_CONTRACT(indices.ndim() == shape_.rank(), "multi-dimensional gather indices must have the input rank");
    for (std::size_t d = 0; d < shape_.rank(); ++d) {
        if (static_cast<int>(d) != dim) {
            VNH_CONTRACT(indices.shape()[d] <= shape_[d], "gather index shape exceeds the input outside the gather dimension");
        }
    }

    Tensor out;
    {
        OptionalCudaStreamGuard guard;
        if (device_ == Device::CUDA) guard.engage(prepare_inputs_for_stream({this, &indices}));
        out = zeros(indices.shape(), device_, dtype_);
    }
    const Tensor idx = detail::int32_indices(ensure_same_device(indices));
    const std::size_t rank = shape_.rank();
    const std::size_t total = out.numel();
    const int boundary_mode = static_cast<int>(mode);

    if (device_ == Device::CUDA) {
        const cuda::Stream stream = prepare_inputs_for_stream({&out, this, &idx}, out.stream());
        out.preserve_lazy_snapshots_before_write();
        const std::size_t* input_dims = shape_.dims().data();
        const std::size_t* index_dims = idx.shape().dims().data();
        if (dtype_ == DataType::Float32) {
            tensor_ops::launch_gather(ptr<float>(), idx.ptr<int>(), out.ptr<float>(), input_dims, index_dims, rank,
                                      dim, total, boundary_mode, stream);
        } else {
            tensor_ops::launch_gather(ptr<std::int64_t>(), idx.ptr<int>(), out.ptr<std::int64_t>(), input_dims,
                                      index_dims, rank, dim, total, boundary_mode, stream);
        }
        const std::string context = fmt::format(
            "multi-dimensional gather kernel launch (input_shape={}, output_shape={}, index_shape={}, dimension={}, "
            "boundary_mode={}, stream={})",
            shape_.str(), out.shape().str(), idx.shape().str(), dim, boundary_mode, static_cast<const void*>(stream));
        VNH_CUDA_CALL_CONTEXT(stream, context, cuda::get_last_error());
        return out;
    }

    out.preserve_lazy_snapshots_before_write();
    auto run = [&]<class T>(const T* input, T* output) {
        tensor_ops::GatherKernel<T> kernel{};
        kernel.input = input;
        kernel.indices = idx.ptr<int>();
        kernel.output = output;
        kernel.rank = rank;
        kernel.dim = dim;
        kernel.mode = boundary_mode;
        const RankedDims input_strides = shape_.strides();
        const RankedDims index_strides = idx.shape().strides();
        for (std::size_t e = 0; e < rank; ++e) {
            kernel.input_shape[e] = shape_[e];
            kernel.index_shape[e] = idx.shape()[e];
            kernel.input_strides[e] = input_strides[e];
            kernel.index_strides[e] = index_strides[e] == 0 ? 1 : index_strides[e];
        }
        tensor_ops::for_each_host_index(total, kernel);
    };
    if (dtype_ == DataType::Float32) {
        run(ptr<float>(), out.ptr<float>());
    } else {
        run(ptr<std::int64_t>(), out.ptr<std::int64_t>());
    }
    return out;
}

} // namespace vnh::core
