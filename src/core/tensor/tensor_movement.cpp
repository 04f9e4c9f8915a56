// Reshape inference, the free broadcast helper's neighbours and the movement operations
// that produce new storage (pad, flip, cat). The view-only movements live with the views.

#include "core/tensor/tensor_movement.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/kernels/pad.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

std::vector<std::uint64_t> infer_shape(const std::vector<int>& shape, std::uint64_t total_elements) {
    int infer_dim = -1;
    std::uint64_t known_size = 1;
    std::vector<std::uint64_t> dims;
    dims.reserve(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            VNH_CONTRACT_TEXT(infer_dim == -1, "infer_dim == -1", "reshape can infer only one dimension");
            infer_dim = static_cast<int>(i);
            dims.push_back(1);
            continue;
        }
        VNH_CONTRACT_TEXT(shape[i] >= 0, "shape[i] >= 0", "reshape dimensions must be non-negative or -1");
        VNH_CONTRACT_TEXT(shape[i] == 0 || known_size <= std::numeric_limits<std::uint64_t>::max() /
                                                             static_cast<std::uint64_t>(shape[i]),
                          "shape[i] == 0 || known_size <= std::numeric_limits<size_t>::max() / "
                          "static_cast<size_t>(shape[i])",
                          "reshape dimension product overflow");
        dims.push_back(static_cast<std::uint64_t>(shape[i]));
        known_size *= static_cast<std::uint64_t>(shape[i]);
    }
    if (infer_dim >= 0) {
        VNH_CONTRACT_TEXT(known_size != 0 && total_elements % known_size == 0,
                          "known_size != 0 && total_elements % known_size == 0",
                          "reshape inferred dimension is ambiguous or non-integral");
        dims[static_cast<std::size_t>(infer_dim)] = total_elements / known_size;
    }
    return dims;
}

namespace detail {

namespace {

std::vector<std::uint64_t> row_major_strides(const std::vector<std::uint64_t>& dims) {
    std::vector<std::uint64_t> strides(dims.size(), 1);
    std::uint64_t running = 1;
    for (std::size_t k = dims.size(); k-- > 0;) {
        strides[k] = running;
        running *= dims[k];
    }
    return strides;
}

} // namespace

Tensor movement_pad(const Tensor& source, const std::vector<std::pair<int, int>>& padding) {
    const std::uint64_t rank = source.shape().rank();
    VNH_CONTRACT_TEXT(padding.size() <= rank, "padding->size() <= shape_.rank()",
                      "pad has more entries than tensor dimensions");
    VNH_CONTRACT_TEXT(source.dtype() == DataType::Float32, "dtype_ == DataType::Float32",
                      "pad currently supports only Float32");
    const std::vector<std::uint64_t> dims = source.shape().to_vector();
    std::vector<std::uint64_t> new_dims = dims;
    std::vector<std::uint64_t> before(rank, 0);
    for (std::size_t i = 0; i < padding.size(); ++i) {
        VNH_CONTRACT_TEXT(padding[i].first >= 0 && padding[i].second >= 0,
                          "(*padding)[i].first >= 0 && (*padding)[i].second >= 0", "pad widths must be non-negative");
        before[i] = static_cast<std::uint64_t>(padding[i].first);
        new_dims[i] = dims[i] + before[i] + static_cast<std::uint64_t>(padding[i].second);
    }
    Tensor result = Tensor::zeros(TensorShape(new_dims), source.device(), source.dtype());
    if (source.device() == Device::CUDA) {
        // Tensor assignment copies elements, so the dense form is built by construction.
        TensorInternals::materialize_if_deferred(source);
        const Tensor src = source.has_zero_stride() ? source.contiguous() : source;
        TensorInternals::preserve_lazy_snapshots_before_write(result);
        // The zero fill runs on the result's stream; the source's pending work is ordered
        // before the kernel reads it.
        const cuda::Stream stream = prepare_inputs_for_stream({&src}, result.stream());
        const float* in = src.ptr<float>();
        const std::vector<std::uint64_t> src_strides = src.strides().to_vector();
        tensor_ops::launch_pad(in, result.ptr<float>(), dims.data(), src_strides.data(), new_dims.data(),
                               before.data(), rank, src.numel(), stream);
        return result;
    }
    if (source.device() == Device::CPU) {
        // A strided, deferred or zero-stride source is read through a dense copy.
        const bool dense_already = !source.is_deferred() && source.is_contiguous() && !source.has_zero_stride();
        const Tensor dense = dense_already ? source : source.contiguous();
        const float* in = dense.ptr<float>();
        float* out = result.ptr<float>();
        tensor_ops::PadParams params{};
        const std::vector<std::uint64_t> src_rm = row_major_strides(dims);
        const std::vector<std::uint64_t> dst_rm = row_major_strides(new_dims);
        for (std::uint64_t d = 0; d < rank; ++d) {
            params.src_shape[d] = dims[d];
            params.src_strides[d] = src_rm[d];
            params.src_index_strides[d] = src_rm[d];
            params.dst_strides[d] = dst_rm[d];
            params.pad_before[d] = before[d];
        }
        params.rank = static_cast<std::int32_t>(rank);
        params.total = dense.numel();
        tensor_ops::for_each_host_index(params.total,
                                        [&](std::uint64_t q) { tensor_ops::pad_element(in, out, params, q); });
        return result;
    }
    VNH_LOG_WARN("Pad: unsupported dtype/device");
    return result;
}

Tensor movement_flip(const Tensor& source, const std::vector<int>& axes) {
    VNH_CONTRACT_TEXT(source.device() == Device::CPU && source.dtype() == DataType::Float32,
                      "device_ == Device::CPU && dtype_ == DataType::Float32",
                      "flip currently supports only CPU Float32 tensors");
    const auto rank = static_cast<int>(source.shape().rank());
    // Every axis is checked before the copy so a bad list costs nothing.
    std::vector<int> resolved;
    resolved.reserve(axes.size());
    for (const int a : axes) {
        const int axis = a < 0 ? a + (rank == 0 ? 1 : rank) : a;
        VNH_CONTRACT_TEXT(axis >= 0 && axis < rank, "axis >= 0 && axis < static_cast<int>(shape_.rank())",
                          "flip axis is out of range");
        resolved.push_back(axis);
    }
    Tensor result = source.clone();
    if (result.numel() == 0) {
        return result;
    }
    float* data = result.ptr<float>();
    const TensorShape& shape = result.shape();
    for (const int axis : resolved) {
        const std::uint64_t extent = shape[static_cast<std::uint64_t>(axis)];
        std::uint64_t outer = 1;
        for (int d = 0; d < axis; ++d) {
            outer *= shape[static_cast<std::uint64_t>(d)];
        }
        std::uint64_t inner = 1;
        for (int d = axis + 1; d < rank; ++d) {
            inner *= shape[static_cast<std::uint64_t>(d)];
        }
        tensor_ops::for_each_host_index(
            outer,
            [&](std::uint64_t j) {
                for (std::uint64_t k = 0; k < extent / 2; ++k) {
                    float* lo = data + (j * extent + k) * inner;
                    float* hi = data + (j * extent + extent - 1 - k) * inner;
                    for (std::uint64_t l = 0; l < inner; ++l) {
                        std::swap(lo[l], hi[l]);
                    }
                }
            },
            extent * inner);
    }
    return result;
}

Tensor movement_cat(const Tensor& first, const Tensor* second, int dim) {
    VNH_CONTRACT_TEXT(second != nullptr, "cat_args->first != nullptr",
                      "cat movement requires a non-null source tensor");
    const Tensor& other = *second;
    const std::uint64_t rank = first.shape().rank();
    const int resolved = dim < 0 ? dim + (rank == 0 ? 1 : static_cast<int>(rank)) : dim;
    VNH_CONTRACT_TEXT(other.is_valid(), "other.is_valid()", "cat movement requires a valid source tensor");
    VNH_CONTRACT_TEXT(rank > 0, "shape_.rank() > 0", "cat movement cannot concatenate rank-0 tensors");
    VNH_CONTRACT_TEXT(resolved == 0, "dim == 0", "cat movement currently supports only dimension 0");
    VNH_CONTRACT_TEXT(rank == other.shape().rank(), "shape_.rank() == other.shape().rank()",
                      "cat movement tensor ranks must match");
    VNH_CONTRACT_TEXT(first.device() == other.device(), "device_ == other.device()",
                      "cat movement tensors must share a device");
    VNH_CONTRACT_TEXT(first.dtype() == other.dtype(), "dtype_ == other.dtype()",
                      "cat movement tensor dtypes must match");
    for (std::uint64_t i = 1; i < rank; ++i) {
        VNH_CONTRACT_TEXT(first.shape()[i] == other.shape()[i],
                          "i == static_cast<size_t>(dim) || shape_[i] == other.shape()[i]",
                          "cat movement non-concatenated dimensions must match");
    }
    VNH_CONTRACT_TEXT(first.shape()[0] <= std::numeric_limits<std::uint64_t>::max() - other.shape()[0],
                      "shape_[0] <= std::numeric_limits<size_t>::max() - other.shape()[0]",
                      "cat movement dimension size overflow");
    std::vector<std::uint64_t> dims = first.shape().to_vector();
    dims[0] += other.shape()[0];
    Tensor result = Tensor::empty(TensorShape(dims), first.device(), first.dtype(), true);
    // The copies are dense byte ranges, so views (strided, offset or zero-stride) are read
    // through a dense copy first instead of copying the wrong bytes.
    const auto dense = [](const Tensor& t) {
        TensorInternals::materialize_if_deferred(t);
        return !t.is_contiguous() || t.has_zero_stride() ? t.contiguous() : t;
    };
    const Tensor a = dense(first);
    const Tensor b = dense(other);
    const std::uint64_t len1 = a.bytes();
    const std::uint64_t len2 = b.bytes();
    auto* out = static_cast<std::byte*>(result.data_ptr());
    if (first.device() == Device::CUDA) {
        // Synchronous copies: pending work on either operand's stream must land first.
        (void)prepare_inputs_for_stream({&a, &b}, cuda::Stream{nullptr});
        if (len1 > 0) {
            const void* src = a.data_ptr();
            checked_cuda("cudaMemcpy(cat movement destination)",
                         fmt::format("bytes={}, destination_shape={}, result_shape={}", len1, a.shape().str(),
                                     result.shape().str()),
                         nullptr, VNH_SOURCE_SITE(),
                         [&] { return cuda::memcpy(out, src, len1, cuda::MemcpyKind::DeviceToDevice); });
        }
        if (len2 > 0) {
            const void* src = b.data_ptr();
            checked_cuda("cudaMemcpy(cat movement source)",
                         fmt::format("bytes={}, source_shape={}, result_shape={}, destination_offset={}", len2,
                                     b.shape().str(), result.shape().str(), len1),
                         nullptr, VNH_SOURCE_SITE(),
                         [&] { return cuda::memcpy(out + len1, src, len2, cuda::MemcpyKind::DeviceToDevice); });
        }
        return result;
    }
    if (len1 > 0) {
        std::memcpy(out, a.data_ptr(), len1);
    }
    if (len2 > 0) {
        std::memcpy(out + len1, b.data_ptr(), len2);
    }
    return result;
}

} // namespace detail

} // namespace vnh::core
