// Factories of new tensors that are not results of operations: uninitialised, constant,
// ranges, identities, copies of host values, and the `_like` family. Most fill a LoadArgs
// record and go through Tensor::load.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_error.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

using detail::checked_cuda;

LoadArgs args_of(const TensorShape& shape, Device device, DataType dtype, LoadArgs::Args args = {}) {
    return LoadArgs{shape, device, dtype, true, std::move(args)};
}

void require_element_count(const TensorShape& shape, std::size_t count) {
    if (shape.elements() != count) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "shape.elements() == data.size()",
                                 fmt::format("from_vector shape has {} elements but input has {}", shape.elements(),
                                             count),
                                 VNH_SOURCE_SITE());
    }
}

// Copies `bytes` of host values into a fresh tensor, in order on its stream.
void copy_host_values(Tensor& result, const void* values, std::size_t bytes) {
    if (bytes == 0) {
        return;
    }
    void* out = result.data_ptr();
    if (result.device() == Device::CUDA) {
        const cuda::Stream stream = result.stream();
        // Synchronous, so the caller's host values may go as soon as this returns.
        checked_cuda("memcpy_ordered(t.data_ptr(), data.data(), t.bytes(), cudaMemcpyHostToDevice, t.stream())",
                     "from_vector CUDA copy", stream, VNH_SOURCE_SITE(),
                     [&] { return memcpy_ordered(out, values, bytes, cuda::MemcpyKind::HostToDevice, stream); });
    } else {
        std::memcpy(out, values, bytes);
    }
}

} // namespace

// --- through load ------------------------------------------------------------------------------

Tensor Tensor::empty(TensorShape shape, Device device, DataType dtype, bool use_pinned) {
    return load(LoadOp::Empty, LoadArgs{shape, device, dtype, use_pinned, {}});
}

Tensor Tensor::empty_unpinned(TensorShape shape, DataType dtype) {
    return load(LoadOp::Empty, LoadArgs{shape, Device::CPU, dtype, false, {}});
}

Tensor Tensor::empty_pageable_host(TensorShape shape, DataType dtype) {
    return empty_unpinned(shape, dtype);
}

Tensor Tensor::zeros(TensorShape shape, Device device, DataType dtype) {
    return load(LoadOp::Full, args_of(shape, device, dtype, 0.0f));
}

Tensor Tensor::ones(TensorShape shape, Device device, DataType dtype) {
    return load(LoadOp::Full, args_of(shape, device, dtype, 1.0f));
}

Tensor Tensor::full(TensorShape shape, float value, Device device, DataType dtype) {
    return load(LoadOp::Full, args_of(shape, device, dtype, value));
}

Tensor Tensor::zeros_bool(TensorShape shape, Device device) {
    return load(LoadOp::Full, args_of(shape, device, DataType::Bool, 0.0f));
}

Tensor Tensor::ones_bool(TensorShape shape, Device device) {
    return load(LoadOp::Full, args_of(shape, device, DataType::Bool, 1.0f));
}

Tensor Tensor::full_bool(TensorShape shape, bool value, Device device) {
    return load(LoadOp::Full, args_of(shape, device, DataType::Bool, value ? 1.0f : 0.0f));
}

Tensor Tensor::arange(float end) {
    return load(LoadOp::Arange,
                args_of(TensorShape{}, Device::CUDA, DataType::Float32, std::tuple<float, float, float>{0.0f, end, 1.0f}));
}

Tensor Tensor::arange(float start, float end, float step) {
    return load(LoadOp::Arange, args_of(TensorShape{}, Device::CUDA, DataType::Float32,
                                        std::tuple<float, float, float>{start, end, step}));
}

Tensor Tensor::eye(std::uint64_t n, std::uint64_t m, Device device) {
    return load(LoadOp::Eye, args_of(TensorShape{n, m}, device, DataType::Float32));
}

Tensor Tensor::eye(std::uint64_t n, Device device) {
    return load(LoadOp::Eye, args_of(TensorShape{n, n}, device, DataType::Float32));
}

// --- the _like family --------------------------------------------------------------------------

Tensor Tensor::zeros_like(const Tensor& other) {
    tensor_contract::require_valid(other, "zeros_like", "template");
    return zeros(other.shape(), other.device(), other.dtype());
}

Tensor Tensor::ones_like(const Tensor& other) {
    tensor_contract::require_valid(other, "ones_like", "template");
    return ones(other.shape(), other.device(), other.dtype());
}

Tensor Tensor::ones_like(const Tensor& other, DataType dtype) {
    tensor_contract::require_valid(other, "ones_like", "template");
    return ones(other.shape(), other.device(), dtype);
}

Tensor Tensor::full_like(const Tensor& other, float value) {
    tensor_contract::require_valid(other, "full_like", "template");
    Tensor result = full(other.shape(), value, other.device(), other.dtype());
    result.set_stream(other.stream());
    return result;
}

// --- copies of host values ----------------------------------------------------------------------

Tensor Tensor::from_vector(const std::vector<int>& values, TensorShape shape, Device device) {
    require_element_count(shape, values.size());
    Tensor result = empty(shape, device, DataType::Int32, true);
    copy_host_values(result, values.data(), values.size() * sizeof(int));
    return result;
}

Tensor Tensor::from_vector(const std::vector<float>& values, TensorShape shape, Device device) {
    require_element_count(shape, values.size());
    Tensor result = empty(shape, device, DataType::Float32, true);
    copy_host_values(result, values.data(), values.size() * sizeof(float));
    return result;
}

Tensor Tensor::from_vector(const std::vector<bool>& values, TensorShape shape, Device device) {
    VNH_CONTRACT_TEXT(shape.elements() == values.size(), "shape.elements() == data.size()",
                      "from_vector<bool> shape does not match the input length");
    // std::vector<bool> packs bits; the tensor holds one byte per element.
    std::vector<unsigned char> bytes(values.begin(), values.end());
    Tensor result = empty(shape, device, DataType::Bool, true);
    copy_host_values(result, bytes.data(), bytes.size());
    return result;
}

Tensor Tensor::from_vector(std::initializer_list<int> values, TensorShape shape, Device device) {
    return from_vector(std::vector<int>(values), shape, device);
}

Tensor Tensor::from_vector(std::initializer_list<float> values, TensorShape shape, Device device) {
    return from_vector(std::vector<float>(values), shape, device);
}

Tensor Tensor::from_vector(std::initializer_list<bool> values, TensorShape shape, Device device) {
    return from_vector(std::vector<bool>(values), shape, device);
}

// --- ranges and matrices built here --------------------------------------------------------------

Tensor Tensor::linspace(float start, float end, std::uint64_t steps, Device device) {
    VNH_CONTRACT(steps > 0, "linspace steps must be positive");
    VNH_CONTRACT(device == Device::CPU || device == Device::CUDA, "linspace received an invalid device");
    VNH_CONTRACT(std::isfinite(start) && std::isfinite(end), "linspace endpoints must be finite");
    if (steps == 1) {
        return full(TensorShape{1}, start, device, DataType::Float32);
    }
    // The second half counts back from `end`, so the last value is `end` exactly.
    const float delta = (end - start) / static_cast<float>(steps - 1);
    std::vector<float> data(steps);
    for (std::uint64_t i = 0; i < steps; ++i) {
        data[i] = i < steps / 2 ? static_cast<float>(i) * delta + start
                                : end - static_cast<float>(steps - 1 - i) * delta;
    }
    Tensor t = empty(TensorShape{steps}, device, DataType::Float32, true);
    detail::TensorInternals::preserve_lazy_snapshots_before_write(t);
    if (device == Device::CUDA) {
        float* out = t.ptr<float>();
        checked_cuda("cudaMemcpy(t.ptr<float>(), data.data(), steps * sizeof(float), cudaMemcpyHostToDevice)", {},
                     t.stream(), VNH_SOURCE_SITE(), [&] {
                         return cuda::memcpy(out, data.data(), steps * sizeof(float), cuda::MemcpyKind::HostToDevice);
                     });
    } else {
        std::memcpy(t.ptr<float>(), data.data(), steps * sizeof(float));
    }
    return t;
}

Tensor Tensor::diag(const Tensor& diagonal) {
    VNH_CONTRACT(diagonal.is_valid(), "diag requires a valid tensor");
    VNH_CONTRACT(diagonal.ndim() == 1, "diag requires a rank-1 tensor");
    VNH_CONTRACT(diagonal.dtype() == DataType::Float32, "diag currently supports only Float32");
    Tensor scratch;
    const Tensor& dense = diagonal.contiguous_read(scratch);
    if (&dense != &diagonal) {
        return diag(dense);
    }
    const std::uint64_t n = diagonal.numel();
    Tensor result = zeros(TensorShape{n, n}, diagonal.device(), DataType::Float32);
    if (n == 0) {
        return result;
    }
    const float* in = diagonal.ptr<float>();
    if (result.device() == Device::CUDA) {
        const cuda::Stream stream = result.stream();
        (void)prepare_inputs_for_stream({&diagonal}, stream);
        checked_cuda("cudaGetLastError()", "diag pending CUDA state check", stream, VNH_SOURCE_SITE(),
                     [] { return cuda::get_last_error(); });
        float* out = result.ptr<float>();
        const cuda::Status launched =
            cuda::launch_elements(n, [=](std::size_t i) { out[i * (n + 1)] = in[i]; }, stream);
        checked_cuda("cudaGetLastError()", "diag CUDA kernel launch", stream, VNH_SOURCE_SITE(),
                     [launched] { return launched != cuda::Status::Success ? launched : cuda::get_last_error(); });
    } else {
        float* out = result.ptr<float>();
        for (std::uint64_t i = 0; i < n; ++i) {
            out[i * (n + 1)] = in[i];
        }
    }
    return result;
}

} // namespace vnh::core
