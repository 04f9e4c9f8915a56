// Element type conversion. The element rules are those of element_convert.hpp, so a
// conversion gives the same bits on the host and on the device, NaN and out-of-range
// values included.

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/element_convert.hpp"
#include "core/tensor/strided_copy.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

Tensor Tensor::to(DataType dtype) const {
    record_cuda_breadcrumb("tensor.dtype_convert", __FILE__, __LINE__, state_ != nullptr ? state_->stream : nullptr);
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "dtype conversion requires a valid tensor");
    if (dtype == dtype_) {
        return clone();
    }
    if (!is_contiguous_) {
        return contiguous().to(dtype);
    }
    if (!is_supported_conversion(dtype_, dtype)) {
        detail::assertion_failed(
            VNH_BOUNDARY_CONTRACT_NAME, "false",
            fmt::format("dtype conversion from {} to {} is unsupported", dtype_name(dtype_), dtype_name(dtype)),
            VNH_SOURCE_SITE());
    }
    Tensor result = Tensor::empty(shape_, device_, dtype, true);
    if (numel() == 0) {
        return result;
    }
    assert_view_not_stale();
    void* destination = result.data_;
    const void* source = element_base();
    if (device_ == Device::CPU) {
        detail::gather_strided(Device::CPU, nullptr, dtype_, dtype, source, shape_, shape_.strides(), destination);
        return result;
    }
    // The result's stream runs the conversion after the source's pending work.
    const cuda::Stream execution_stream = prepare_inputs_for_stream({this}, result.stream());
    const auto context = [&](const char* what) {
        return [&, what] {
            return fmt::format(fmt::runtime(what), name(), shape_.str(), dtype_name(dtype_), destination, source,
                               dtype_name(dtype));
        };
    };
    if (dtype_ == DataType::Bool && dtype == DataType::UInt8) {
        const std::uint64_t copy_bytes = bytes();
        const auto call = detail::run_checked_cuda_call(
            "cudaMemcpyAsync(destination, source, copy_bytes, cudaMemcpyDeviceToDevice, execution_stream)",
            execution_stream, VNH_SOURCE_SITE(), [&] {
                return cuda::memcpy_async(destination, source, copy_bytes, cuda::MemcpyKind::DeviceToDevice,
                                          execution_stream);
            });
        if (!call.ok()) {
            report_cuda_check_failure(
                call.completion, call.state,
                "cudaMemcpyAsync(destination, source, copy_bytes, cudaMemcpyDeviceToDevice, execution_stream)",
                context("while converting tensor '{}' shape={} dtype={} dst={} src={} to dtype={}")(),
                VNH_SOURCE_SITE());
        }
        return result;
    }
    if (dtype == DataType::Bool && dtype_ != DataType::UInt8) {
        // Device kernels flush denormals to zero, which would turn 1e-45 into false; the
        // test against zero runs on the host instead.
        const auto checked = [&](const char* call_text, cuda::Stream stream, const char* what, auto&& run) {
            const auto call = detail::run_checked_cuda_call(call_text, stream, VNH_SOURCE_SITE(), run);
            if (!call.ok()) {
                report_cuda_check_failure(call.completion, call.state, call_text, context(what)(), VNH_SOURCE_SITE());
            }
        };
        constexpr const char* kCopyContext = "while converting tensor '{}' shape={} dtype={} dst={} src={} to dtype={}";
        constexpr const char* kSyncContext =
            "while completing conversion of tensor '{}' shape={} dtype={} dst={} src={} to dtype={}";
        const std::uint64_t download_bytes = bytes();
        std::vector<std::byte> staging(download_bytes);
        checked("memcpy_ordered(download_dst, download_src, download_bytes, cudaMemcpyDeviceToHost, stream())",
                stream(), kCopyContext, [&] {
                    return memcpy_ordered(staging.data(), source, download_bytes, cuda::MemcpyKind::DeviceToHost,
                                          stream());
                });
        if (dtype_ == DataType::Float16) {
            checked("cudaDeviceSynchronize()", nullptr, kSyncContext, [] { return cuda::device_synchronize(); });
        }
        std::vector<std::uint8_t> flags(numel());
        detail::gather_strided(Device::CPU, nullptr, dtype_, DataType::Bool, staging.data(), shape_, shape_.strides(),
                               flags.data());
        const std::uint64_t upload_bytes = numel();
        checked(dtype_ == DataType::Float32
                    ? "memcpy_ordered(upload_dst, dst_cpu, upload_bytes, cudaMemcpyHostToDevice, result.stream())"
                    : "memcpy_ordered(upload_dst, upload_src, upload_bytes, cudaMemcpyHostToDevice, result.stream())",
                result.stream(), kCopyContext, [&] {
                    return memcpy_ordered(destination, flags.data(), upload_bytes, cuda::MemcpyKind::HostToDevice,
                                          result.stream());
                });
        if (dtype_ == DataType::Float16) {
            checked("cudaDeviceSynchronize()", nullptr, kSyncContext, [] { return cuda::device_synchronize(); });
        }
        return result;
    }
    detail::gather_strided(Device::CUDA, execution_stream, dtype_, dtype, source, shape_, shape_.strides(),
                           destination);
    if (dtype_ == DataType::Int64 && dtype == DataType::Int32) {
        const auto call = detail::run_checked_cuda_call("cudaDeviceSynchronize()", nullptr, VNH_SOURCE_SITE(),
                                                        [] { return cuda::device_synchronize(); });
        if (!call.ok()) {
            report_cuda_check_failure(
                call.completion, call.state, "cudaDeviceSynchronize()",
                context("while completing conversion of tensor '{}' shape={} dtype={} dst={} src={} to dtype={}")(),
                VNH_SOURCE_SITE());
        }
    }
    return result;
}

} // namespace vnh::core
