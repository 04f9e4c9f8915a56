// Moves between host memory and the device, host read-back into vectors and scalars, and
// the stream bookkeeping of a tensor: its home stream, the streams that use its storage,
// and the ordering of another stream after its pending work.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/contract.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/strided_copy.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor_trace.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

// Runs one runtime call under the CUDA check; the context text is built only on failure.
template <class Call, class Context>
void checked_call(const char* call_text, cuda::Stream stream, const SourceSite& site, Call&& call, Context&& context) {
    const auto result = detail::run_checked_cuda_call(call_text, stream, site, call);
    if (!result.ok()) [[unlikely]] {
        report_cuda_check_failure(result.completion, result.state, call_text, context(), site);
    }
}

std::string no_context() {
    return {};
}

std::atomic<bool> g_set_stream_warned{false};
std::atomic<bool> g_record_stream_warned{false};

constexpr std::uint64_t kPrefaultThreshold = 67108864; // 64 MiB
constexpr std::uint64_t kPageBytes = 4096;

bool is_pinned_host_block(const void* ptr) noexcept {
    if (ptr == nullptr) {
        return false;
    }
    cuda::PointerAttributes attributes;
    return cuda::pointer_get_attributes(&attributes, ptr) == cuda::Status::Success &&
           attributes.type == cuda::MemoryType::Host;
}

// Names used in read-back messages.
template <class T>
constexpr const char* cpp_type_name() noexcept {
    if constexpr (std::is_same_v<T, int>) {
        return "int32";
    } else if constexpr (std::is_same_v<T, float>) {
        return "float";
    } else {
        return "int64";
    }
}

} // namespace

// --- streams -------------------------------------------------------------------------------

cuda::Stream prepare_inputs_for_stream(std::initializer_list<const Tensor*> inputs,
                                       std::optional<cuda::Stream> requested) {
    for (const Tensor* input : inputs) {
        VNH_CONTRACT_TEXT(input != nullptr && input->is_valid(), "input != nullptr && input->is_valid()",
                          "stream preparation requires valid tensor inputs");
    }
    cuda::Stream stream = nullptr;
    if (requested.has_value()) {
        stream = *requested;
    } else if (getCurrentCUDAStream() != nullptr) {
        stream = getCurrentCUDAStream();
    } else {
        for (const Tensor* input : inputs) {
            if (input->device() == Device::CUDA) {
                stream = input->stream();
                break;
            }
        }
    }
    for (const Tensor* input : inputs) {
        if (input->device() == Device::CUDA) {
            input->sync_to_stream(stream);
        }
    }
    return stream;
}

void Tensor::set_stream(cuda::Stream stream) {
    if (stream != nullptr) {
        unretire_stream(stream);
    }
    VNH_CONTRACT(is_valid(), "set_stream requires a valid tensor");
    TensorState& state = ensure_state();
    const cuda::Stream old_stream = state.stream;
    if (device_ == Device::CUDA && stream != old_stream) {
        if (storage_ != nullptr) {
            bridgeStreams(old_stream, stream);
            if (!has_external_storage()) {
                CudaMemoryPool::instance().rehome_stream(storage_.get(), stream);
            }
        } else if (!is_deferred() && data_ != nullptr && !g_set_stream_warned.exchange(true)) {
            VNH_LOG_WARN("set_stream cannot rehome non-owning CUDA tensor storage (data={}, old_stream={}, "
                         "new_stream={})",
                         data_, static_cast<void*>(old_stream), static_cast<void*>(stream));
        }
    }
    state.stream = stream;
}

void Tensor::record_stream(cuda::Stream stream) const {
    if (stream != nullptr) {
        unretire_stream(stream);
    }
    VNH_CONTRACT(is_valid(), "record_stream requires a valid tensor");
    if (storage_ != nullptr) {
        // Host blocks need no record here: the host allocator releases them at once.
        if (device_ == Device::CUDA && !has_external_storage()) {
            CudaMemoryPool::instance().record_stream(storage_.get(), stream);
        }
        return;
    }
    if (device_ == Device::CUDA && data_ != nullptr && this->stream() == nullptr &&
        !g_record_stream_warned.exchange(true)) {
        VNH_LOG_WARN("record_stream ignored for non-owning CUDA tensor with null home stream (data={}, stream={}); "
                     "stamp from_blob(..., home_stream) or set_stream for use-ordering; free-time tracking still "
                     "requires an owner/registry",
                     data_, static_cast<void*>(stream));
    }
}

void Tensor::sync_to_stream(cuda::Stream stream) const {
    VNH_CONTRACT(is_valid(), "sync_to_stream requires a valid tensor");
    if (device_ != Device::CUDA || stream == this->stream()) {
        return;
    }
    bridgeStreams(this->stream(), stream);
    record_stream(stream);
}

// --- device transfer -----------------------------------------------------------------------

Tensor Tensor::to(Device device, cuda::Stream stream) const {
    materialize_if_deferred();
    // Popped on every way out, exceptions included.
    debug::TensorOpTraceScope trace(device == Device::CUDA ? "to_cuda" : "to_cpu", *this, VNH_SOURCE_SITE());
    const auto transfer = [&]() -> Tensor {
        VNH_CONTRACT(is_valid(), "device transfer requires a valid tensor");
        if (device == device_) {
            return clone();
        }
        if (!is_contiguous_) {
            if (device_ == Device::CUDA) {
                VNH_LOG_DEBUG("GPU→CPU: materializing on GPU before download");
                return contiguous().to(device, stream);
            }
            if (!is_pinned_host_block(storage_.get())) {
                return contiguous().to(device, stream);
            }
            // A pinned strided host tensor is gathered on the device in one pass.
            const std::uint64_t rank = shape_.rank();
            VNH_LOG_DEBUG("CPU→GPU non-contiguous: using fused strided upload kernel (rank={})", rank);
            Tensor result = Tensor::empty(shape_, Device::CUDA, dtype_, true);
            const cuda::Stream transfer_stream = stream != nullptr ? stream : result.stream();
            if (transfer_stream != result.stream()) {
                result.set_stream(transfer_stream);
            }
            if (numel() == 0) {
                return result;
            }
            assert_view_not_stale();
            if (rank == 3) {
                VNH_LOG_DEBUG("Using optimized rank-{} strided upload (no metadata allocation)", rank);
            } else {
                VNH_LOG_DEBUG("Using generic strided upload (requires metadata allocation for rank={})", rank);
            }
            detail::gather_strided(Device::CUDA, transfer_stream, dtype_, dtype_, element_base(), shape_, strides_,
                                   result.data_);
            record_stream(transfer_stream);
            if (rank == 3) {
                VNH_LOG_DEBUG("Optimized rank-{} strided upload launched (async): {} elements", rank, numel());
            } else {
                VNH_LOG_DEBUG("Generic strided upload launched (async): {} elements", numel());
            }
            return result;
        }

        Tensor result = Tensor::empty(shape_, device, dtype_, true);
        if (numel() == 0) {
            return result;
        }
        assert_view_not_stale();
        const void* src = element_base();
        const std::uint64_t transfer_bytes = bytes();
        const auto context = [&](const char* fmt_text, const char* target) {
            return [this, &result, src, fmt_text, target] {
                return fmt::format(fmt::runtime(fmt_text), name(), shape_.str(), dtype_name(dtype_), result.data_, src,
                                   target);
            };
        };
        if (device == Device::CUDA) {
            const cuda::Stream transfer_stream = stream != nullptr ? stream : result.stream();
            if (transfer_stream != result.stream()) {
                result.set_stream(transfer_stream);
            }
            checked_call(
                "cudaMemcpyAsync(t.data_, src, transfer_bytes, cudaMemcpyHostToDevice, transfer_stream)", transfer_stream,
                VNH_SOURCE_SITE(),
                [&] {
                    return cuda::memcpy_async(result.data_, src, transfer_bytes, cuda::MemcpyKind::HostToDevice,
                                              transfer_stream);
                },
                context("while copying tensor '{}' shape={} dtype={} dst={} src={} to {}", "CUDA"));
            record_stream(transfer_stream);
            if (stream == nullptr) {
                checked_call(
                    "cudaStreamSynchronize(transfer_stream)", transfer_stream, VNH_SOURCE_SITE(),
                    [&] { return cuda::stream_synchronize(transfer_stream); },
                    context("while completing copy of tensor '{}' shape={} dtype={} dst={} src={} to {}", "CUDA"));
            }
            return result;
        }
        // Device to host: the requested stream (the legacy default one when none) waits for
        // the source's home stream.
        const cuda::Stream transfer_stream = prepare_inputs_for_stream({this}, stream);
        if (stream != nullptr) {
            result.set_stream(stream);
        }
        checked_call(
            "cudaMemcpyAsync(t.data_, src, transfer_bytes, cudaMemcpyDeviceToHost, transfer_stream)", transfer_stream,
            VNH_SOURCE_SITE(),
            [&] {
                return cuda::memcpy_async(result.data_, src, transfer_bytes, cuda::MemcpyKind::DeviceToHost,
                                          transfer_stream);
            },
            context("while copying tensor '{}' shape={} dtype={} dst={} src={} to {}", "CPU"));
        record_stream(transfer_stream);
        result.record_stream(transfer_stream);
        if (stream == nullptr) {
            checked_call(
                "cudaStreamSynchronize(transfer_stream)", nullptr, VNH_SOURCE_SITE(),
                [&] { return cuda::stream_synchronize(nullptr); },
                context("while completing copy of tensor '{}' shape={} dtype={} dst={} src={} to {}", "CPU"));
        }
        return result;
    };
    Tensor out = transfer();
    trace.result(out);
    return out;
}

Tensor Tensor::cpu() const {
    return to(Device::CPU, nullptr);
}

Tensor Tensor::cuda() const {
    return to(Device::CUDA, nullptr);
}

void prefault_pageable_host_memory(void* data, std::uint64_t bytes) {
    if (data == nullptr || bytes < kPrefaultThreshold) {
        return;
    }
    auto* base = static_cast<volatile unsigned char*>(data);
    const std::uint64_t pages = (bytes + kPageBytes - 1) / kPageBytes;
    // A touch costs a page fault, about what writing the page would.
    tensor_ops::for_each_host_index(
        pages,
        [=](std::uint64_t page) {
            const std::uint64_t offset = page * kPageBytes;
            base[offset < bytes ? offset : bytes - 1] = 0;
        },
        kPageBytes / sizeof(float));
}

Tensor Tensor::to_pageable_host(cuda::Stream stream) const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "pageable host transfer requires a valid tensor");
    const Tensor source = is_contiguous_ ? *this : contiguous();
    Tensor result = Tensor::empty_unpinned(shape_, dtype_);
    if (source.numel() == 0) {
        return result;
    }
    {
        const auto started = std::chrono::steady_clock::now();
        prefault_pageable_host_memory(result.data_, result.bytes());
        VNH_LOG_DEBUG("Tensor: pageable host prefault: {:.3f} ms",
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    source.assert_view_not_stale();
    const void* src = source.element_base();
    if (source.device_ == Device::CUDA) {
        const cuda::Stream transfer_stream =
            stream != nullptr ? prepare_inputs_for_stream({&source}, stream) : prepare_inputs_for_stream({&source});
        const auto context = [&](const char* what) {
            return [&, what] {
                return fmt::format(fmt::runtime(what), name(), shape_.str(), dtype_name(dtype_));
            };
        };
        checked_call(
            "cudaMemcpyAsync(result.data_, source.data_ptr(), source.bytes(), cudaMemcpyDeviceToHost, "
            "transfer_stream)",
            transfer_stream, VNH_SOURCE_SITE(),
            [&] {
                return cuda::memcpy_async(result.data_, src, source.bytes(), cuda::MemcpyKind::DeviceToHost,
                                          transfer_stream);
            },
            context("while copying tensor '{}' shape={} dtype={} to pageable CPU"));
        checked_call(
            "cudaStreamSynchronize(transfer_stream)", transfer_stream, VNH_SOURCE_SITE(),
            [&] { return cuda::stream_synchronize(transfer_stream); },
            context("while completing copy of tensor '{}' shape={} dtype={} to pageable CPU"));
    } else {
        std::memcpy(result.data_, src, source.bytes());
    }
    return result;
}

// --- host read-back ----------------------------------------------------------------------------

namespace {

// Waits for the home stream when there is one, else for the whole device.
void wait_home_or_device(cuda::Stream home) {
    if (home != nullptr) {
        checked_call(
            "cudaStreamSynchronize(stream())", home, VNH_SOURCE_SITE(), [&] { return cuda::stream_synchronize(home); },
            no_context);
    } else {
        checked_call(
            "cudaDeviceSynchronize()", nullptr, VNH_SOURCE_SITE(), [] { return cuda::device_synchronize(); },
            no_context);
    }
}

} // namespace

std::vector<float> Tensor::to_vector() const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "to_vector requires a valid tensor");
    if (numel() == 0) {
        return {};
    }
    if (!is_contiguous_) {
        return contiguous().to_vector();
    }
    if (dtype_ == DataType::Int32 || dtype_ == DataType::Int64 || dtype_ == DataType::UInt8 ||
        dtype_ == DataType::Bool || dtype_ == DataType::UInt32) {
        return to(DataType::Float32).to_vector();
    }
    VNH_CONTRACT_TEXT(dtype_ == DataType::Float32, "dtype_ == DataType::Float32",
                      "to_vector encountered an unsupported dtype");
    std::vector<float> result(numel());
    const void* src = data_ptr();
    if (device_ == Device::CUDA) {
        checked_call(
            "cudaDeviceSynchronize()", nullptr, VNH_SOURCE_SITE(), [] { return cuda::device_synchronize(); },
            no_context);
        checked_call(
            "cudaMemcpy(result.data(), src, bytes(), cudaMemcpyDeviceToHost)", nullptr, VNH_SOURCE_SITE(),
            [&] { return cuda::memcpy(result.data(), src, bytes(), cuda::MemcpyKind::DeviceToHost); }, no_context);
    } else {
        std::memcpy(result.data(), src, bytes());
    }
    return result;
}

std::vector<int> Tensor::to_vector_int() const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "to_vector_int requires a valid tensor");
    if (numel() == 0) {
        return {};
    }
    if (!is_contiguous_) {
        return contiguous().to_vector_int();
    }
    if (dtype_ == DataType::Bool || dtype_ == DataType::Int64) {
        return to(DataType::Int32).to_vector_int();
    }
    VNH_CONTRACT_TEXT(dtype_ == DataType::Int32, "dtype_ == DataType::Int32",
                      "to_vector_int supports only Int32, Int64, and Bool");
    std::vector<int> result(numel());
    const void* src = data_ptr();
    if (device_ == Device::CUDA) {
        checked_call(
            "memcpy_ordered(result.data(), data_ptr(), bytes(), cudaMemcpyDeviceToHost, stream())", stream(),
            VNH_SOURCE_SITE(),
            [&] { return memcpy_ordered(result.data(), src, bytes(), cuda::MemcpyKind::DeviceToHost, stream()); },
            no_context);
    } else {
        std::memcpy(result.data(), src, bytes());
    }
    return result;
}

std::vector<std::int64_t> Tensor::to_vector_int64() const {
    VNH_LOG_DEBUG("to_vector_int64() called");
    materialize_if_deferred();
    VNH_LOG_DEBUG("  dtype: {}", dtype_name(dtype_));
    VNH_LOG_DEBUG("  device: {}", device_name(device_));
    VNH_LOG_DEBUG("  numel: {}", numel());
    VNH_LOG_DEBUG("  is_valid: {}", is_valid());
    VNH_CONTRACT(is_valid(), "to_vector_int64 requires a valid tensor");
    VNH_CONTRACT_TEXT(dtype_ == DataType::Int64, "dtype_ == DataType::Int64", "to_vector_int64 requires Int64 dtype");
    if (numel() == 0) {
        VNH_LOG_DEBUG("Empty tensor, returning empty vector");
        return {};
    }
    if (!is_contiguous_) {
        return contiguous().to_vector_int64();
    }
    VNH_LOG_DEBUG("Creating result vector of size {}", numel());
    std::vector<std::int64_t> result(numel());
    const void* src = data_ptr();
    if (device_ == Device::CUDA) {
        VNH_LOG_DEBUG("Copying from CUDA to CPU, bytes: {}", bytes());
        checked_call(
            "memcpy_ordered(result.data(), data_ptr(), bytes(), cudaMemcpyDeviceToHost, stream())", stream(),
            VNH_SOURCE_SITE(),
            [&] { return memcpy_ordered(result.data(), src, bytes(), cuda::MemcpyKind::DeviceToHost, stream()); },
            no_context);
        VNH_LOG_DEBUG("CUDA copy complete");
    } else {
        VNH_LOG_DEBUG("Copying from CPU memory, bytes: {}", bytes());
        std::memcpy(result.data(), src, bytes());
        VNH_LOG_DEBUG("CPU copy complete");
    }
    VNH_LOG_DEBUG("to_vector_int64() complete, returning {} elements", result.size());
    return result;
}

std::vector<std::uint8_t> Tensor::to_vector_uint8() const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "to_vector_uint8 requires a valid tensor");
    VNH_CONTRACT_TEXT(dtype_ == DataType::UInt8 || dtype_ == DataType::Bool,
                      "dtype_ == DataType::UInt8 || dtype_ == DataType::Bool",
                      "to_vector_uint8 requires UInt8 or Bool dtype");
    if (numel() == 0) {
        return {};
    }
    if (!is_contiguous_) {
        return contiguous().to_vector_uint8();
    }
    std::vector<std::uint8_t> result(numel());
    const void* src = data_ptr();
    if (device_ == Device::CUDA) {
        wait_home_or_device(stream());
        checked_call(
            "cudaMemcpy(result.data(), data_ptr(), bytes(), cudaMemcpyDeviceToHost)", nullptr, VNH_SOURCE_SITE(),
            [&] { return cuda::memcpy(result.data(), src, bytes(), cuda::MemcpyKind::DeviceToHost); }, no_context);
    } else {
        std::memcpy(result.data(), src, bytes());
    }
    return result;
}

std::vector<bool> Tensor::to_vector_bool() const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "to_vector_bool requires a valid tensor");
    VNH_CONTRACT_TEXT(dtype_ == DataType::Bool || dtype_ == DataType::UInt8,
                      "dtype_ == DataType::Bool || dtype_ == DataType::UInt8",
                      "to_vector_bool requires Bool or UInt8 dtype");
    if (numel() == 0) {
        return {};
    }
    if (!is_contiguous_) {
        return contiguous().to_vector_bool();
    }
    std::vector<std::uint8_t> temp(numel());
    const void* src = data_ptr();
    if (device_ == Device::CUDA) {
        wait_home_or_device(stream());
        checked_call(
            "cudaMemcpy(temp.data(), data_ptr(), bytes(), cudaMemcpyDeviceToHost)", nullptr, VNH_SOURCE_SITE(),
            [&] { return cuda::memcpy(temp.data(), src, bytes(), cuda::MemcpyKind::DeviceToHost); }, no_context);
    } else {
        std::memcpy(temp.data(), src, bytes());
    }
    std::vector<bool> result(temp.size());
    for (std::size_t i = 0; i < temp.size(); ++i) {
        result[i] = temp[i] != 0;
    }
    return result;
}

// --- scalars -------------------------------------------------------------------------------

float Tensor::item() const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "item requires a valid tensor");
    VNH_CONTRACT(numel() == 1, "item requires exactly one element");
    const void* raw_ptr = data_ptr();
    VNH_CONTRACT(raw_ptr != nullptr, "item found null tensor storage");
    VNH_CONTRACT_TEXT(dtype_ != DataType::Float16 && is_supported_dtype(dtype_), "false",
                      "item encountered an unsupported dtype");
    if (device_ == Device::CUDA) {
        checked_call(
            "cudaDeviceSynchronize()", nullptr, VNH_SOURCE_SITE(), [] { return cuda::device_synchronize(); },
            no_context);
    }
    const auto read = [&]<class S>(const char* call_text) -> S {
        S temp{};
        if (device_ == Device::CUDA) {
            checked_call(
                call_text, nullptr, VNH_SOURCE_SITE(),
                [&] { return cuda::memcpy(&temp, raw_ptr, sizeof(S), cuda::MemcpyKind::DeviceToHost); }, no_context);
        } else {
            std::memcpy(&temp, raw_ptr, sizeof(S));
        }
        return temp;
    };
    switch (dtype_) {
    case DataType::Float32:
        return read.template operator()<float>("cudaMemcpy(&temp, raw_ptr, sizeof(float), cudaMemcpyDeviceToHost)");
    case DataType::Int32:
        return static_cast<float>(
            read.template operator()<std::int32_t>("cudaMemcpy(&temp, raw_ptr, sizeof(int32_t), cudaMemcpyDeviceToHost)"));
    case DataType::Int64:
        return static_cast<float>(
            read.template operator()<std::int64_t>("cudaMemcpy(&temp, raw_ptr, sizeof(int64_t), cudaMemcpyDeviceToHost)"));
    case DataType::UInt8:
        return static_cast<float>(
            read.template operator()<std::uint8_t>("cudaMemcpy(&temp, raw_ptr, sizeof(uint8_t), cudaMemcpyDeviceToHost)"));
    case DataType::Bool:
        return static_cast<float>(read.template operator()<unsigned char>(
            "cudaMemcpy(&temp, raw_ptr, sizeof(unsigned char), cudaMemcpyDeviceToHost)"));
    case DataType::UInt32:
        return static_cast<float>(read.template operator()<std::uint32_t>(
            "cudaMemcpy(&temp, raw_ptr, sizeof(uint32_t), cudaMemcpyDeviceToHost)"));
    case DataType::Float16:
        break;
    }
    detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "false", "item encountered an unsupported dtype",
                             VNH_SOURCE_SITE());
}

namespace {

template <class S, class T>
S read_one(const Tensor& tensor) {
    const void* p = tensor.data_ptr();
    S value{};
    if (tensor.device() != Device::CUDA) {
        std::memcpy(&value, p, sizeof(S));
        return value;
    }
    const cuda::Stream home = tensor.stream();
    if (home != nullptr) {
        checked_call(
            "cudaStreamSynchronize(home)", home, VNH_SOURCE_SITE(), [&] { return cuda::stream_synchronize(home); },
            [&] {
                return fmt::format("item<T>() home-stream synchronization (stream={}, requested_cpp_type={}, "
                                   "tensor_shape={}, tensor_dtype={}({}))",
                                   static_cast<void*>(home), cpp_type_name<T>(), tensor.shape().str(),
                                   dtype_name(tensor.dtype()), static_cast<int>(tensor.dtype()));
            });
    }
    checked_call(
        "cudaMemcpy(&value, item_ptr, sizeof(StorageT), cudaMemcpyDeviceToHost)", nullptr, VNH_SOURCE_SITE(),
        [&] { return cuda::memcpy(&value, p, sizeof(S), cuda::MemcpyKind::DeviceToHost); },
        [&] {
            return fmt::format("item<T>() readback (bytes={}, source_pointer={}, storage_cpp_type={}, "
                               "requested_cpp_type={}, tensor_shape={}, tensor_dtype={}({}))",
                               sizeof(S), p, cpp_type_name<S>(), cpp_type_name<T>(), tensor.shape().str(),
                               dtype_name(tensor.dtype()), static_cast<int>(tensor.dtype()));
        });
    return value;
}

} // namespace

template <class T>
T Tensor::item() const {
    materialize_if_deferred();
    if (!is_valid()) {
        throw std::runtime_error("item<T>() called on invalid tensor");
    }
    if (numel() != 1) {
        throw std::runtime_error(fmt::format("item<T>() requires single-element tensor, got {} elements", numel()));
    }
    const auto mismatch = [this] {
        return std::runtime_error(fmt::format("item<T>(): dtype mismatch - tensor is {}, but requested incompatible type T",
                                              dtype_name(dtype_)));
    };
    if constexpr (std::is_same_v<T, float>) {
        if (dtype_ != DataType::Float32) {
            throw mismatch();
        }
        return read_one<float, T>(*this);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (dtype_ != DataType::Int64) {
            throw mismatch();
        }
        return read_one<std::int64_t, T>(*this);
    } else {
        static_assert(std::is_same_v<T, int>, "item<T>: T must be float, int or int64_t");
        if (dtype_ == DataType::Int32) {
            return read_one<int, T>(*this);
        }
        if (dtype_ != DataType::Int64) {
            throw mismatch();
        }
        const std::int64_t value = read_one<std::int64_t, T>(*this);
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME,
                                     "value >= static_cast<int64_t>(std::numeric_limits<T>::min()) && value <= "
                                     "static_cast<int64_t>(std::numeric_limits<T>::max())",
                                     "item<int>() cannot narrow an out-of-range Int64 scalar", VNH_SOURCE_SITE());
        }
        return static_cast<int>(value);
    }
}

template VNH_CORE_API float Tensor::item<float>() const;
template VNH_CORE_API int Tensor::item<int>() const;
template VNH_CORE_API std::int64_t Tensor::item<std::int64_t>() const;

} // namespace vnh::core
