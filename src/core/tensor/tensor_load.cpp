// The one creation entry: validates a request, picks the memory source (the thread's
// activation arena, the stream-ordered device pool, pinned or pageable host memory) and
// fills constants, ranges, identities and borrowed memory. Random fills live in
// tensor_random.cpp.

#include <fmt/format.h>


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <variant>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/nn/activation_arena.hpp"
#include "core/process_teardown.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/lazy/lazy_telemetry.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_random_load.hpp"
#include "core/tensor/tensor_storage.hpp"

namespace vnh::core {

namespace {

constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;
// Host storage is aligned for the widest vector loads of the CPU loops.
constexpr std::uint64_t kHostAlignment = 64;

[[noreturn]] void throw_host_oom(std::uint64_t bytes, const char* kind) {
    throw std::runtime_error(fmt::format("Out of memory: failed to allocate {} bytes ({:.2f} GB) of {} memory.", bytes,
                                         static_cast<double>(bytes) / kBytesPerGiB, kind));
}

void* allocate_pinned(std::uint64_t bytes) {
    void* ptr = nullptr;
    if (cuda::malloc_host(&ptr, bytes) != cuda::Status::Success || ptr == nullptr) {
        (void)cuda::get_last_error();
        throw_host_oom(bytes, "pinned");
    }
    return ptr;
}

void release_pinned(void* ptr) noexcept {
    // Once teardown has begun the runtime may be gone; the process reclaims the block.
    if (ptr != nullptr && !gpu_process_teardown_started()) {
        (void)cuda::free_host(ptr);
    }
}

void* allocate_pageable(std::uint64_t bytes) {
    if (bytes > std::numeric_limits<std::uint64_t>::max() - kHostAlignment) {
        throw_host_oom(bytes, "CPU");
    }
    const std::uint64_t rounded = (bytes + kHostAlignment - 1) / kHostAlignment * kHostAlignment;
    void* ptr = std::aligned_alloc(kHostAlignment, rounded);
    if (ptr == nullptr) {
        throw_host_oom(bytes, "CPU");
    }
    return ptr;
}

using detail::checked_cuda;

template <class T>
void fill_any(Device device, void* data, std::uint64_t count, T value, cuda::Stream stream) {
    T* const out = static_cast<T*>(data);
    tensor_ops::for_each_index(device, stream, count, [=](std::uint64_t i) { out[i] = value; }, "tensor.load.full");
}

void memset_device(void* data, int byte, std::uint64_t bytes, cuda::Stream stream, const char* call_text,
                   std::string_view context, const SourceSite& site) {
    checked_cuda(call_text, context, stream, site, [&] { return cuda::memset_async(data, byte, bytes, stream); });
}

// Float to integer toward zero without leaving the target's range (the constant checks keep
// values inside; this only guards float rounding at the very edge).
template <class I>
I truncate_saturating(float value) {
    const double t = std::trunc(static_cast<double>(value));
    if (t <= static_cast<double>(std::numeric_limits<I>::lowest())) {
        return std::numeric_limits<I>::lowest();
    }
    if (t >= static_cast<double>(std::numeric_limits<I>::max())) {
        return std::numeric_limits<I>::max();
    }
    return static_cast<I>(t);
}

std::uint8_t byte_of(float value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

// Writes `value` into every element of a fresh contiguous tensor.
void write_constant(Tensor& result, float value) {
    void* data = detail::TensorInternals::raw_data(result);
    const std::uint64_t count = result.numel();
    const std::uint64_t bytes = result.bytes();
    const cuda::Stream stream = result.stream();
    const Device device = result.device();
    const bool on_device = device == Device::CUDA;
    // Integer zeros are all-zero bytes; a floating -0 keeps its sign bit, so it takes the fill.
    const bool zero = value == 0.0f;
    switch (result.dtype()) {
    case DataType::Float32:
        if (on_device && zero && !std::signbit(value)) {
            memset_device(data, 0, bytes, stream, "cudaMemsetAsync(result.data_, 0, result.bytes(), result.stream())",
                          "constant Float32 CUDA memset", VNH_SOURCE_SITE());
        } else {
            fill_any(device, data, count, value, stream);
        }
        break;
    case DataType::Float16:
        if (on_device && zero && !std::signbit(value)) {
            memset_device(data, 0, bytes, stream, "cudaMemsetAsync(result.data_, 0, result.bytes(), result.stream())",
                          "constant Float16 CUDA memset", VNH_SOURCE_SITE());
        } else {
            fill_any(device, data, count, half(value), stream);
        }
        break;
    case DataType::Int32:
        if (on_device && zero) {
            memset_device(data, 0, bytes, stream, "cudaMemsetAsync(result.data_, 0, result.bytes(), result.stream())",
                          "constant Int32 CUDA memset", VNH_SOURCE_SITE());
        } else {
            fill_any(device, data, count, truncate_saturating<std::int32_t>(value), stream);
        }
        break;
    case DataType::Int64:
        if (on_device && zero) {
            memset_device(data, 0, bytes, stream, "cudaMemsetAsync(result.data_, 0, result.bytes(), result.stream())",
                          "constant Int64 CUDA memset", VNH_SOURCE_SITE());
        } else {
            fill_any(device, data, count, truncate_saturating<std::int64_t>(value), stream);
        }
        break;
    case DataType::UInt32:
        if (on_device && zero) {
            memset_device(data, 0, bytes, stream, "cudaMemsetAsync(result.data_, 0, result.bytes(), result.stream())",
                          "constant UInt32 CUDA memset", VNH_SOURCE_SITE());
        } else {
            fill_any(device, data, count, truncate_saturating<std::uint32_t>(value), stream);
        }
        break;
    case DataType::UInt8: {
        const std::uint8_t fill_val = byte_of(value);
        if (on_device) {
            memset_device(data, fill_val, bytes, stream,
                          "cudaMemsetAsync(result.data_, fill_val, result.bytes(), result.stream())",
                          "constant UInt8 CUDA memset", VNH_SOURCE_SITE());
        } else {
            fill_any(Device::CPU, data, count, fill_val, stream);
        }
        break;
    }
    case DataType::Bool: {
        const std::uint8_t fill_val = value != 0.0f ? 1 : 0;
        if (on_device) {
            memset_device(data, fill_val, bytes, stream,
                          "cudaMemsetAsync(result.data_, fill_val, result.bytes(), result.stream())",
                          "constant Bool CUDA memset", VNH_SOURCE_SITE());
        } else {
            fill_any(Device::CPU, data, count, fill_val, stream);
        }
        break;
    }
    }
}

Tensor load_full(const LoadArgs& args) {
    VNH_CONTRACT(std::holds_alternative<float>(args.args), "constant tensor load requires a float value");
    const float value = std::get<float>(args.args);
    const bool floating_dtype = args.dtype == DataType::Float32 || args.dtype == DataType::Float16;
    VNH_CONTRACT(floating_dtype || std::isfinite(value), "non-finite full/constant values require a floating-point dtype");
    VNH_CONTRACT(args.dtype != DataType::Float16 || !std::isfinite(value) || std::abs(value) <= 65504.0f,
                 "Float16 constant is outside the finite representable range");
    VNH_CONTRACT(args.dtype != DataType::Int32 ||
                     (value >= static_cast<float>(std::numeric_limits<int32_t>::lowest()) &&
                      value <= std::nextafter(
                                   static_cast<float>(std::numeric_limits<int32_t>::max()), 0.0f)),
                 "Int32 constant is outside the representable range");
    VNH_CONTRACT(args.dtype != DataType::Int64 ||
                     (value >= static_cast<float>(std::numeric_limits<int64_t>::lowest()) &&
                      value <= std::nextafter(
                                   static_cast<float>(std::numeric_limits<int64_t>::max()), 0.0f)),
                 "Int64 constant is outside the representable range");
    VNH_CONTRACT(args.dtype != DataType::UInt8 || (value >= 0.0f && value <= 255.0f),
                 "UInt8 constant must be in [0, 255]");
    // UInt32 constants are written like the other integers, so they need the same range rule.
    VNH_CONTRACT(args.dtype != DataType::UInt32 ||
                     (value >= 0.0f && value <= std::nextafter(
                                                   static_cast<float>(std::numeric_limits<uint32_t>::max()), 0.0f)),
                 "UInt32 constant is outside the representable range");

    Tensor result = Tensor::load(LoadOp::Empty, args);
    if (!result.is_valid() || result.numel() == 0) {
        return result;
    }
    write_constant(result, value);
    return result;
}

Tensor load_eye(const LoadArgs& args) {
    VNH_CONTRACT(args.shape.rank() == 2, "eye requires a rank-2 output shape");
    VNH_CONTRACT(args.dtype == DataType::Float32, "eye currently supports only Float32");
    LoadArgs zero_args = args;
    zero_args.args = 0.0f;
    Tensor result = Tensor::load(LoadOp::Full, zero_args);
    if (!result.is_valid() || result.numel() == 0) {
        return result;
    }
    const std::uint64_t n = args.shape[0];
    const std::uint64_t m = args.shape[1];
    const std::uint64_t diagonal = std::min(n, m);
    float* data = static_cast<float*>(detail::TensorInternals::raw_data(result));
    if (result.device() == Device::CUDA) {
        const cuda::Stream stream = result.stream();
        checked_cuda("cudaGetLastError()", "eye pending CUDA state check", stream, VNH_SOURCE_SITE(),
                     [] { return cuda::get_last_error(); });
        detail::TensorInternals::preserve_lazy_snapshots_before_write(result);
        const cuda::Status launched = cuda::launch_elements(
            diagonal, [=](std::size_t i) { data[i * (m + 1)] = 1.0f; }, stream);
        checked_cuda("cudaGetLastError()", "eye CUDA kernel launch", stream, VNH_SOURCE_SITE(),
                     [launched] { return launched != cuda::Status::Success ? launched : cuda::get_last_error(); });
    } else {
        detail::TensorInternals::preserve_lazy_snapshots_before_write(result);
        for (std::uint64_t i = 0; i < diagonal; ++i) {
            data[i * (m + 1)] = 1.0f;
        }
    }
    return result;
}

} // namespace

Tensor Tensor::load(LoadOp op, const LoadArgs& args) {
    VNH_CONTRACT(args.device == Device::CPU || args.device == Device::CUDA, "tensor load received an invalid device");
    VNH_CONTRACT(dtype_size(args.dtype) != 0, "tensor load received an invalid dtype");
    VNH_CONTRACT(static_cast<int>(op) >= static_cast<int>(LoadOp::Empty) &&
                     static_cast<int>(op) <= static_cast<int>(LoadOp::Multinomial),
                 "tensor load received an unknown operation");

    // Fields shared by Empty and Arange: contiguous, offset 0, a new id, the caller's stream.
    const auto fresh = [](const TensorShape& shape, Device device, DataType dtype) {
        Tensor result;
        result.shape_ = shape;
        result.strides_ = shape.strides();
        result.storage_offset_ = 0;
        result.is_contiguous_ = true;
        result.device_ = device;
        result.dtype_ = dtype;
        result.is_view_ = false;
        result.id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
        result.ensure_state().stream = getCurrentCUDAStream();
        return result;
    };

    switch (op) {
    case LoadOp::Empty: {
        Tensor result = fresh(args.shape, args.device, args.dtype);
        VNH_CONTRACT(result.shape_.elements() == 0 ||
                         dtype_size(result.dtype_) <= std::numeric_limits<size_t>::max() / result.shape_.elements(),
                     "tensor allocation byte count overflow");
        const std::uint64_t bytes = result.shape_.elements() * dtype_size(result.dtype_);
        internal::telemetry_record_materialization(bytes);
        if (bytes == 0) {
            result.storage_ = detail::empty_storage_sentinel();
            result.init_storage_meta();
            return result;
        }
        const cuda::Stream stream = result.state_->stream;
        if (args.device == Device::CUDA) {
            nn::ArenaAllocation arena = nn::take_activation_arena_bytes(bytes);
            if (arena.ptr != nullptr) {
                // The storage holds the block's owner, so the block outlives an arena growth.
                result.adopt_storage(arena.ptr, [owner = arena.owner](void*) mutable noexcept { owner.reset(); });
                result.storage_meta_->external_kind = "nn.arena";
                result.storage_meta_->external_owner = std::move(arena.owner);
                return result;
            }
            (void)live_cuda_memory_pool();
            void* ptr = allocate_cuda_storage(bytes, stream, CudaStorageMode::Pooled, "tensor.storage",
                                              "tensor.allocate");
            result.adopt_storage(ptr, [stream](void* p) noexcept { safe_cuda_pool_deallocate(p, stream); });
        } else if (args.use_pinned) {
            result.adopt_storage(allocate_pinned(bytes), [](void* p) noexcept { release_pinned(p); });
        } else {
            result.adopt_storage(allocate_pageable(bytes), [](void* p) noexcept { std::free(p); });
        }
        return result;
    }
    case LoadOp::Full:
        return load_full(args);
    case LoadOp::Arange: {
        VNH_CONTRACT((std::holds_alternative<std::tuple<float, float, float>>(args.args)),
                     "arange load requires start, end, and step values");
        const auto [start, end, step] = std::get<std::tuple<float, float, float>>(args.args);
        VNH_CONTRACT(args.dtype == DataType::Float32 || args.dtype == DataType::Int32,
                     "arange supports only Float32 and Int32");
        VNH_CONTRACT(std::isfinite(start) && std::isfinite(end) && std::isfinite(step),
                     "arange bounds and step must be finite");
        VNH_CONTRACT(step != 0.0f, "arange step cannot be zero");
        const long double extent = static_cast<long double>(end) - static_cast<long double>(start);
        VNH_CONTRACT(extent * static_cast<long double>(step) >= 0.0L, "arange step points away from the end value");
        const long double count_value = std::ceil(extent / static_cast<long double>(step));
        VNH_CONTRACT(std::isfinite(count_value) && count_value >= 0.0L &&
                         count_value <= static_cast<long double>(std::numeric_limits<size_t>::max()),
                     "arange element count is not representable");
        const auto count = static_cast<std::uint64_t>(count_value);
        VNH_CONTRACT(count == 0 || dtype_size(args.dtype) <= std::numeric_limits<size_t>::max() / count,
                     "arange allocation byte count overflow");
        if (args.dtype == DataType::Int32 && count > 0) {
            const double last = static_cast<double>(count - 1) * static_cast<double>(step) + static_cast<double>(start);
            const double minimum = std::min(last, static_cast<double>(start));
            const double maximum = std::max(last, static_cast<double>(start));
            VNH_CONTRACT(minimum >= static_cast<double>(std::numeric_limits<int32_t>::lowest()) &&
                             maximum <= static_cast<double>(std::numeric_limits<int32_t>::max()),
                         "Int32 arange values are outside the representable range");
        }
        if (count == 0) {
            LoadArgs empty_args = args;
            empty_args.shape = TensorShape{0};
            return load(LoadOp::Empty, empty_args);
        }

        Tensor result = fresh(TensorShape{count}, args.device, args.dtype);
        const std::uint64_t bytes = count * dtype_size(args.dtype);
        const cuda::Stream stream = result.state_->stream;
        const bool as_int = args.dtype == DataType::Int32;
        const auto write_values = [&](void* out) {
            for (std::uint64_t i = 0; i < count; ++i) {
                const float value = static_cast<float>(i) * step + start;
                if (as_int) {
                    static_cast<std::int32_t*>(out)[i] = truncate_saturating<std::int32_t>(value);
                } else {
                    static_cast<float*>(out)[i] = value;
                }
            }
        };
        if (args.device == Device::CUDA) {
            (void)live_cuda_memory_pool();
            void* ptr = allocate_cuda_storage(bytes, stream, CudaStorageMode::Pooled, "tensor.storage",
                                              "tensor.allocate");
            result.storage_ = std::shared_ptr<void>(ptr, [stream](void* p) noexcept { safe_cuda_pool_deallocate(p, stream); });
            result.data_ = ptr;
            std::vector<std::byte> data(bytes);
            write_values(data.data());
            checked_cuda("cudaMemcpy(result.data_, data.data(), bytes, cudaMemcpyHostToDevice)",
                         as_int ? "Int32 arange CUDA copy" : "Float32 arange CUDA copy", stream, VNH_SOURCE_SITE(),
                         [&] { return cuda::memcpy(ptr, data.data(), bytes, cuda::MemcpyKind::HostToDevice); });
        } else {
            void* ptr = allocate_pinned(bytes);
            result.storage_ = std::shared_ptr<void>(ptr, [](void* p) noexcept { release_pinned(p); });
            result.data_ = ptr;
            write_values(ptr);
        }
        return result;
    }
    case LoadOp::Eye:
        return load_eye(args);
    case LoadOp::FromCPU: {
        VNH_CONTRACT(std::holds_alternative<void*>(args.args), "FromCPU load requires a source pointer");
        void* src_ptr = std::get<void*>(args.args);
        VNH_CONTRACT(src_ptr != nullptr, "FromCPU requires a non-null source pointer");
        Tensor view(src_ptr, args.shape, Device::CPU, args.dtype, nullptr);
        if (args.device == Device::CUDA) {
            return view.to(Device::CUDA);
        }
        return view;
    }
    case LoadOp::FromCUDA: {
        VNH_CONTRACT(std::holds_alternative<void*>(args.args), "FromCUDA load requires a source pointer");
        void* src_ptr = std::get<void*>(args.args);
        VNH_CONTRACT(src_ptr != nullptr, "FromCUDA requires a non-null source pointer");
        Tensor view(src_ptr, args.shape, Device::CUDA, args.dtype, getCurrentCUDAStream());
        if (args.device == Device::CPU) {
            return view.to(Device::CPU);
        }
        return view;
    }
    case LoadOp::Uniform:
    case LoadOp::Normal:
    case LoadOp::Randint:
    case LoadOp::Bernoulli:
    case LoadOp::Multinomial:
        return detail::load_random(op, args);
    }
    return Tensor{}; // unreachable: the operation was checked above
}

} // namespace vnh::core
