// Mask fill, mask selection and the non-zero coordinates of Tensor.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/error_reporter.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/cuda/cuda_diagnostic_format.hpp"
#include "core/tensor/kernels/mask_kernels.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"

namespace vnh::core {

namespace {

template <class T>
void fill_where_set(Device device, T* data, const unsigned char* mask, T value, std::uint64_t n, cuda::Stream stream) {
    if (device == Device::CUDA) {
        tensor_ops::launch_masked_fill(data, mask, value, n, stream);
        return;
    }
    const ops::masked_fill_op<T> op{value};
    tensor_ops::for_each_host_index(n, [=](std::uint64_t i) { data[i] = op(data[i], mask[i]); });
}

// Whether element i of a dense Float32, Int32, UInt8 or Bool host tensor is non-zero.
bool host_element_set(const Tensor& t, const void* data, std::uint64_t i) {
    switch (t.dtype()) {
    case DataType::Float32: return ops::nonzero_predicate{false}(static_cast<const float*>(data)[i]);
    case DataType::Int32: return static_cast<const int*>(data)[i] != 0;
    default: return static_cast<const unsigned char*>(data)[i] != 0;
    }
}

} // namespace

// --- masked_fill_ ---------------------------------------------------------------------------------

Tensor& Tensor::masked_fill_(const Tensor& mask, float value) {
    tensor_contract::require_valid(*this, "masked_fill_", "destination");
    tensor_contract::require_valid(mask, "masked_fill_", "mask");
    tensor_contract::require_dtype(mask, {DataType::Bool, DataType::UInt8}, "masked_fill_", "mask");
    tensor_contract::require_same_device(*this, mask, "masked_fill_", "destination", "mask");
    if (!mask.can_broadcast_to(shape_)) {
        detail::contract_failed(
            "mask.can_broadcast_to(shape_)",
            fmt::format("masked_fill_ cannot broadcast mask shape {} to {}", mask.shape().str(), shape_.str()),
            VNH_SOURCE_SITE());
    }
    detail::require_scalar_representable(dtype_, value, "masked_fill_");
    const float fill = dtype_ == DataType::Bool ? ((value != 0.0f || std::isnan(value)) ? 1.0f : 0.0f) : value;

    if (!is_contiguous()) {
        Tensor materialized = contiguous();
        VNH_CONTRACT(materialized.is_contiguous(), "logical-view write staging must produce dense storage");
        materialized.masked_fill_(mask, value);
        return copy_from(materialized);
    }
    // A mask of another shape is expanded into a dense copy, so the loop never reads past it.
    const Tensor shaped = mask.shape() == shape_ ? mask : mask.broadcast_to(shape_);
    Tensor mask_scratch;
    const Tensor& dense_mask = shaped.contiguous_read(mask_scratch);
    VNH_CONTRACT(dense_mask.numel() == numel(), "masked_fill_ mask must cover the destination");
    materialize_if_deferred();
    dense_mask.materialize_if_deferred();

    const std::uint64_t n = numel();
    if (dtype_ == DataType::UInt32) {
        throw std::runtime_error("masked_fill_: unsupported dtype");
    }
    if (n == 0) {
        return *this;
    }
    preserve_lazy_snapshots_before_write();
    const auto* bytes = static_cast<const unsigned char*>(dense_mask.data_ptr());
    const cuda::Stream home = stream();
    switch (dtype_) {
    case DataType::Float32: fill_where_set(device_, ptr<float>(), bytes, fill, n, home); break;
    case DataType::Float16: fill_where_set(device_, ptr<half>(), bytes, half(fill), n, home); break;
    case DataType::Int32: fill_where_set(device_, ptr<int>(), bytes, static_cast<int>(fill), n, home); break;
    case DataType::Int64:
        fill_where_set(device_, ptr<std::int64_t>(), bytes, static_cast<std::int64_t>(fill), n, home);
        break;
    case DataType::UInt8:
    case DataType::Bool:
        fill_where_set(device_, static_cast<unsigned char*>(data_ptr()), bytes,
                       static_cast<unsigned char>(static_cast<int>(fill)), n, home);
        break;
    default: throw std::runtime_error("masked_fill_: unsupported dtype");
    }
    return *this;
}

Tensor Tensor::masked_fill(const Tensor& mask, float value) const {
    Tensor result = clone();
    result.masked_fill_(mask, value);
    return result;
}

// --- masked_select --------------------------------------------------------------------------------

Tensor Tensor::masked_select(const Tensor& mask) const {
    record_cuda_breadcrumb("tensor.masked_select", __FILE__, __LINE__, stream());
    tensor_contract::require_valid(*this, "masked_select", "input");
    tensor_contract::require_valid(mask, "masked_select", "mask");
    tensor_contract::require_dtype(mask, {DataType::Bool, DataType::UInt8}, "masked_select", "mask");
    tensor_contract::require_same_device(*this, mask, "masked_select", "input", "mask");
    if (!mask.can_broadcast_to(shape_)) {
        detail::contract_failed(
            "mask.can_broadcast_to(shape_)",
            fmt::format("masked_select cannot broadcast mask shape {} to {}", mask.shape().str(), shape_.str()),
            VNH_SOURCE_SITE());
    }
    const bool mask_fits = mask.shape() == shape_;
    if (!mask_fits || !is_contiguous() || !mask.is_contiguous()) {
        // One more call on dense operands of equal shape, which takes the path below.
        const Tensor shaped = mask_fits ? mask : mask.broadcast_to(shape_);
        Tensor input_scratch;
        Tensor mask_scratch;
        return contiguous_read(input_scratch).masked_select(shaped.contiguous_read(mask_scratch));
    }

    materialize_if_deferred();
    mask.materialize_if_deferred();
    const std::uint64_t count = mask.count_nonzero();
    VNH_LOG_DEBUG("masked_select: input size={}, mask trues={}, output size={}", numel(), count, count);
    if (count == 0) {
        return empty(TensorShape{0}, device_, dtype_, true);
    }
    Tensor out = empty(TensorShape{count}, device_, dtype_, true);
    const auto* bytes = static_cast<const unsigned char*>(mask.data_ptr());
    const std::uint64_t n = numel();

    if (device_ == Device::CUDA) {
        const cuda::Stream home = stream();
        out.set_stream(home);
        out.preserve_lazy_snapshots_before_write();
        switch (dtype_) {
        case DataType::Float32: tensor_ops::launch_masked_select(ptr<float>(), bytes, out.ptr<float>(), n, count, home); break;
        case DataType::Float16: tensor_ops::launch_masked_select(ptr<half>(), bytes, out.ptr<half>(), n, count, home); break;
        case DataType::Int32: tensor_ops::launch_masked_select(ptr<int>(), bytes, out.ptr<int>(), n, count, home); break;
        case DataType::UInt32:
            tensor_ops::launch_masked_select(ptr<unsigned int>(), bytes, out.ptr<unsigned int>(), n, count, home);
            break;
        case DataType::Int64:
            tensor_ops::launch_masked_select(ptr<std::int64_t>(), bytes, out.ptr<std::int64_t>(), n, count, home);
            break;
        default:
            tensor_ops::launch_masked_select(static_cast<const unsigned char*>(data_ptr()), bytes,
                                             static_cast<unsigned char*>(out.data_ptr()), n, count, home);
            break;
        }
        const std::string context = format_cuda_diagnostic(
            "masked_select kernel launch (input_shape={}, input_dtype={}({}), mask_shape={}, selected_count={}, "
            "stream={})",
            shape_.str(), dtype_name(dtype_), static_cast<int>(dtype_), mask.shape().str(), count,
            static_cast<const void*>(home));
        VNH_CUDA_CALL_CONTEXT(home, context, cuda::get_last_error());
        return out;
    }

    // Every element type, UInt32 included, is a plain copy of its bytes.
    const std::size_t element = dtype_size(dtype_);
    const auto* source = static_cast<const std::byte*>(data_ptr());
    auto* target = static_cast<std::byte*>(out.data_ptr());
    std::uint64_t k = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            std::memcpy(target + k * element, source + i * element, element);
            ++k;
        }
    }
    return out;
}

// --- nonzero --------------------------------------------------------------------------------------

Tensor Tensor::nonzero() const {
    VNH_CONTRACT(is_valid(), "nonzero requires a valid tensor");
    const bool scanned = dtype_ == DataType::Float32 || dtype_ == DataType::UInt8 || dtype_ == DataType::Bool ||
                         (dtype_ == DataType::Int32 && device_ == Device::CPU);
    if (!scanned) {
        return to(DataType::Float32).nonzero();
    }
    if (!is_contiguous()) {
        return contiguous().nonzero();
    }
    materialize_if_deferred();
    const std::uint64_t rank = shape_.rank();
    const std::uint64_t n = numel();
    const std::uint64_t count = n == 0 ? 0 : count_nonzero();
    if (count == 0) {
        return empty(TensorShape{0, rank}, device_, DataType::Int64, true);
    }

    if (rank == 1) {
        Tensor out = empty(TensorShape{n}, device_, DataType::Int64, true);
        std::uint64_t found = 0;
        if (device_ == Device::CUDA) {
            auto* positions = out.ptr<std::int64_t>();
            found = dtype_ == DataType::Float32
                        ? tensor_ops::launch_nonzero(ptr<float>(), positions, n, n, stream())
                        : tensor_ops::launch_nonzero_bool(static_cast<const unsigned char*>(data_ptr()), positions,
                                                          n, n, stream());
            if (found != count) {
                VNH_LOG_DEBUG("nonzero() count mismatch: Thrust={}, CUB={}, numel={}", count, found, n);
            }
        } else {
            auto* positions = out.ptr<std::int64_t>();
            const void* data = data_ptr();
            for (std::uint64_t i = 0; i < n; ++i) {
                if (host_element_set(*this, data, i)) positions[found++] = static_cast<std::int64_t>(i);
            }
        }
        if (found < n) {
            out = found > 0 ? out.slice(0, 0, found) : empty(TensorShape{0}, device_, DataType::Int64);
        }
        return out.reshape(TensorShape{found, 1});
    }

    if (device_ == Device::CUDA) {
        return to(Device::CPU).nonzero().to(Device::CUDA);
    }
    Tensor out = empty(TensorShape{count, rank}, device_, DataType::Int64, true);
    auto* coords = out.ptr<std::int64_t>();
    const RankedDims strides = shape_.strides();
    const void* data = data_ptr();
    std::uint64_t row = 0;
    for (std::uint64_t p = 0; p < n && row < count; ++p) {
        if (!host_element_set(*this, data, p)) continue;
        std::uint64_t r = p;
        for (std::uint64_t d = 0; d < rank; ++d) {
            coords[row * rank + d] = static_cast<std::int64_t>(r / strides[d]);
            r %= strides[d];
        }
        ++row;
    }
    return out;
}

std::vector<Tensor> Tensor::nonzero_split() const {
    std::vector<Tensor> parts;
    parts.reserve(shape_.rank());
    const Tensor idx = nonzero();
    for (std::uint64_t i = 0; i < shape_.rank(); ++i) {
        parts.push_back(idx.slice(1, i, i + 1).squeeze(1).contiguous());
    }
    return parts;
}

} // namespace vnh::core
