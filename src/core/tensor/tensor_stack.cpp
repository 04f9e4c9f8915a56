// Building one tensor from several: `stack` joins equally shaped tensors along a new
// dimension; `where` / `ternary` pick element by element between two value tensors by a
// Bool condition, with broadcasting.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda_error.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/kernels/where_kernels.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_streams.hpp"
#include "core/tensor/type_promotion.hpp"

namespace vnh::core {

namespace {

// The list's types folded pairwise from the first.
DataType common_type(const std::vector<Tensor>& tensors) {
    DataType common = tensors.front().dtype();
    for (std::size_t i = 1; i < tensors.size(); ++i) {
        common = promote_types(common, tensors[i].dtype());
    }
    return common;
}

// out[i] = cond[i] ? x[i] : y[i] over dense operands of the output's shape; values move as
// raw elements of T (any type of T's size), so every data type shares one body.
template <class T>
struct SelectKernel {
    const std::uint8_t* cond;
    const T* x;
    const T* y;
    T* out;
    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept { out[i] = cond[i] != 0 ? x[i] : y[i]; }
};

template <class T>
void select_on_host(const Tensor& cond, const Tensor& x, const Tensor& y, Tensor& out) {
    tensor_ops::for_each_host_index(
        out.numel(), SelectKernel<T>{static_cast<const std::uint8_t*>(cond.data_ptr()),
                                     static_cast<const T*>(x.data_ptr()), static_cast<const T*>(y.data_ptr()),
                                     static_cast<T*>(out.data_ptr())});
}

} // namespace

// --- stack ---------------------------------------------------------------------------------

Tensor Tensor::stack(const std::vector<Tensor>& tensors, int dim) {
    VNH_CONTRACT(!tensors.empty(), "stack requires at least one tensor");
    const Tensor& first = tensors.front();
    tensor_contract::require_valid(first, "stack", "reference");
    for (std::size_t i = 1; i < tensors.size(); ++i) {
        tensor_contract::require_valid(tensors[i], "stack", "input");
        tensor_contract::require_shape(first, tensors[i], "stack", "reference", "input");
        tensor_contract::require_same_device(first, tensors[i], "stack", "reference", "input");
    }
    const TensorShape& first_shape = first.shape();
    // Checked before any conversion or copy is made for the call.
    if (dim < 0) {
        dim += static_cast<int>(first_shape.rank()) + 1;
    }
    VNH_CONTRACT_TEXT(dim >= 0 && dim <= static_cast<int>(first_shape.rank()),
                      "dim >= 0 && dim <= static_cast<int>(first_shape.rank())", "stack dimension is out of range");

    // The block copies below need every input dense and of the common type.
    const DataType dtype = common_type(tensors);
    const auto dense = [](const Tensor& t) { return t.is_contiguous() && !t.has_zero_stride(); };
    const bool ready = std::ranges::all_of(tensors, [&](const Tensor& t) { return t.dtype() == dtype && dense(t); });
    if (!ready) {
        std::vector<Tensor> prepared;
        prepared.reserve(tensors.size());
        for (const Tensor& t : tensors) {
            // Never assigned over: assigning to a view handle would write through it.
            const Tensor typed = t.dtype() == dtype ? t : t.to(dtype);
            if (dense(typed)) {
                prepared.push_back(typed);
                continue;
            }
            Tensor materialized = typed.contiguous();
            VNH_CONTRACT(materialized.is_contiguous(),
                         "non-contiguous read materialization must produce dense storage");
            prepared.push_back(std::move(materialized));
        }
        return stack(prepared, dim);
    }

    // Deferred inputs run first, so the stream ordering below covers their work as well.
    for (const Tensor& t : tensors) {
        detail::TensorInternals::materialize_if_deferred(t);
    }
    const std::uint64_t count = tensors.size();
    std::vector<std::uint64_t> dims = first_shape.to_vector();
    dims.insert(dims.begin() + dim, count);
    Tensor result = empty(TensorShape(dims), first.device(), dtype, true);
    const Device device = first.device();

    if (dim == 0) {
        const std::uint64_t bytes_per_tensor = dtype_size(dtype) * first.numel();
        if (bytes_per_tensor == 0) {
            return result;
        }
        auto* out = static_cast<std::byte*>(result.data_ptr());
        if (device == Device::CUDA) {
            // The copies are blocking and issued on the legacy default stream: order that
            // stream after whatever is still pending on each input's stream first.
            for (const Tensor& t : tensors) {
                (void)prepare_inputs_for_stream({&t}, cuda::Stream{nullptr});
            }
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const void* src = tensors[i].data_ptr();
            void* dst = out + i * bytes_per_tensor;
            if (device == Device::CUDA) {
                detail::checked_cuda(
                    "cudaMemcpy(dst, tensors[i].data_ptr(), bytes_per_tensor, cudaMemcpyDeviceToDevice)",
                    "stack CUDA copy", nullptr, VNH_SOURCE_SITE(),
                    [&] { return cuda::memcpy(dst, src, bytes_per_tensor, cuda::MemcpyKind::DeviceToDevice); });
            } else {
                std::memcpy(dst, src, bytes_per_tensor);
            }
        }
        return result;
    }

    // Each copy orders itself on the result's stream after its input's pending work.
    for (std::uint64_t i = 0; i < count; ++i) {
        Tensor slot = result.slice(static_cast<std::uint64_t>(dim), i, i + 1);
        slot.copy_from(tensors[i].movement(MovementOp::Unsqueeze, dim));
    }
    return result;
}

// --- selection -----------------------------------------------------------------------------

Tensor Tensor::where(const Tensor& condition, const Tensor& x, const Tensor& y) {
    tensor_contract::require_valid(condition, "where", "condition");
    tensor_contract::require_valid(x, "where", "true value");
    tensor_contract::require_valid(y, "where", "false value");
    tensor_contract::require_dtype(condition, DataType::Bool, "where", "condition");
    tensor_contract::require_same_device(condition, x, "where", "condition", "true value");
    tensor_contract::require_same_device(condition, y, "where", "condition", "false value");
    return condition.ternary(x, y);
}

Tensor Tensor::where(const Tensor& condition, const Tensor& other) const { return condition.ternary(*this, other); }

Tensor Tensor::ternary(const Tensor& x, const Tensor& y) const {
    validate_ternary_op(x, y);
    VNH_CONTRACT(dtype_ == DataType::Bool, "where condition must have Bool dtype");
    const DataType dtype = ranked_common_type(x.dtype(), y.dtype());

    // An empty operand gives an empty result; only the messages differ.
    const bool no_elements = numel() == 0 || x.numel() == 0 || y.numel() == 0;
    VNH_CONTRACT_TEXT(shapes_broadcast(shape_, x.shape()),
                      "broadcast::can_broadcast(shape_.dims(), b.shape().dims())",
                      no_elements ? "where inputs have incompatible broadcast shapes"
                                  : "where condition and x shapes are incompatible");
    const TensorShape shape_ab = broadcast_shape(x.shape());
    VNH_CONTRACT_TEXT(shapes_broadcast(shape_ab, y.shape()),
                      "broadcast::can_broadcast(shape_ab.dims(), c.shape().dims())",
                      no_elements ? "where inputs have incompatible broadcast shapes"
                                  : "where input shapes are incompatible");
    const TensorShape shape = y.broadcast_shape(shape_ab);
    if (no_elements) {
        return empty(shape, device_, dtype, true);
    }

    // Every operand is read densely in the output's layout, so a strided operand of the
    // output's shape is made contiguous as well, not only a broadcast one.
    const auto dense = [&shape](const Tensor& t) {
        return t.shape() == shape ? t.contiguous() : t.broadcast_to(shape).contiguous();
    };
    const Tensor cond = dense(*this);
    const Tensor b_cast = x.dtype() == dtype ? x : x.to(dtype);
    const Tensor c_cast = y.dtype() == dtype ? y : y.to(dtype);
    VNH_CONTRACT_TEXT(b_cast.is_valid() && c_cast.is_valid(), "b_cast.is_valid() && c_cast.is_valid()",
                      fmt::format("where failed to cast inputs to output dtype {}", dtype_name(dtype)));
    const Tensor xs = dense(b_cast);
    const Tensor ys = dense(c_cast);

    if (device_ == Device::CUDA && dtype == DataType::Float32) {
        Tensor out = empty(shape, Device::CUDA, DataType::Float32, true);
        const cuda::Stream stream = prepare_inputs_for_stream({&cond, &xs, &ys}, out.stream());
        // All three are dense and of the output's shape by now.
        const std::span<const std::uint64_t> extents = shape.span();
        const std::vector<std::size_t> dims(extents.begin(), extents.end());
        const std::size_t rank = dims.size();
        tensor_ops::launch_where(static_cast<const unsigned char*>(cond.data_ptr()), xs.ptr<float>(), ys.ptr<float>(),
                                 out.ptr<float>(), dims.data(), dims.data(), dims.data(), dims.data(), rank, rank,
                                 rank, rank, out.numel(), stream);
        return out;
    }

    // Every other case selects on the host.
    const Tensor cond_cpu = cond.device() == Device::CUDA ? cond.to(Device::CPU) : cond;
    const Tensor x_cpu = xs.device() == Device::CUDA ? xs.to(Device::CPU) : xs;
    const Tensor y_cpu = ys.device() == Device::CUDA ? ys.to(Device::CPU) : ys;
    VNH_CONTRACT_TEXT(cond_cpu.is_valid() && x_cpu.is_valid() && y_cpu.is_valid(),
                      "cond_cpu.is_valid() && x_cpu.is_valid() && y_cpu.is_valid()",
                      fmt::format("where failed to materialize host tensors for dtype {}", dtype_name(dtype)));
    Tensor out = empty(shape, Device::CPU, dtype, true);
    switch (dtype_size(dtype)) {
    case 1: select_on_host<std::uint8_t>(cond_cpu, x_cpu, y_cpu, out); break;
    case 2: select_on_host<std::uint16_t>(cond_cpu, x_cpu, y_cpu, out); break;
    case 4: select_on_host<std::uint32_t>(cond_cpu, x_cpu, y_cpu, out); break;
    default: select_on_host<std::uint64_t>(cond_cpu, x_cpu, y_cpu, out); break;
    }
    return device_ == Device::CUDA ? out.to(Device::CUDA) : out;
}

} // namespace vnh::core
