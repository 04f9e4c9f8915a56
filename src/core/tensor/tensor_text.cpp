#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda_error.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_error.hpp"

namespace vnh::core {

namespace {

void checked_device_to_host(void* destination, const void* source, std::size_t bytes, const char* call_text) {
    const auto call = detail::run_checked_cuda_call(call_text, nullptr, VNH_SOURCE_SITE(), [&] {
        return cuda::memcpy(destination, source, bytes, cuda::MemcpyKind::DeviceToHost);
    });
    if (!call.ok()) {
        report_cuda_check_failure(call.completion, call.state, call_text, {}, VNH_SOURCE_SITE());
    }
}

void checked_device_synchronize() {
    const auto call = detail::run_checked_cuda_call("cudaDeviceSynchronize()", nullptr, VNH_SOURCE_SITE(),
                                                    [] { return cuda::device_synchronize(); });
    if (!call.ok()) {
        report_cuda_check_failure(call.completion, call.state, "cudaDeviceSynchronize()", {}, VNH_SOURCE_SITE());
    }
}

template <class T>
T load_element(const std::byte* p) noexcept {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

float element_as_float(const std::byte* p, DataType dtype) noexcept {
    switch (dtype) {
    case DataType::Float32: return load_element<float>(p);
    case DataType::Float16: return static_cast<float>(load_element<half>(p));
    case DataType::Int32: return static_cast<float>(load_element<std::int32_t>(p));
    case DataType::Int64: return static_cast<float>(load_element<std::int64_t>(p));
    case DataType::UInt8:
    case DataType::Bool: return static_cast<float>(load_element<std::uint8_t>(p));
    case DataType::UInt32: return static_cast<float>(load_element<std::uint32_t>(p));
    }
    return 0.0f;
}

} // namespace

// The first `count` values of a tensor of any element type, for printing.
static std::vector<float> printable_values(const Tensor& tensor, std::uint64_t count) {
    if (tensor.dtype() == DataType::Float32) {
        return tensor.debug_values(count);
    }
    const Tensor dense = tensor.contiguous();
    const std::uint64_t n = std::min<std::uint64_t>(dense.numel(), count);
    const std::uint64_t element = dtype_size(dense.dtype());
    std::vector<std::byte> raw(n * element);
    if (n != 0) {
        if (dense.device() == Device::CUDA) {
            checked_device_synchronize();
            checked_device_to_host(raw.data(), dense.data_ptr(), raw.size(),
                                   "cudaMemcpy(raw.data(), dense.data_ptr(), n * element, cudaMemcpyDeviceToHost)");
        } else {
            std::memcpy(raw.data(), dense.data_ptr(), raw.size());
        }
    }
    std::vector<float> values(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        values[i] = element_as_float(raw.data() + i * element, dense.dtype());
    }
    return values;
}

std::string Tensor::str() const {
    std::string out = "Tensor(";
    if (is_valid()) {
        fmt::format_to(std::back_inserter(out), "shape={}, device={}, dtype={}", shape_.str(), device_name(device_),
                       dtype_name(dtype_));
        if (storage_ != nullptr) {
            fmt::format_to(std::back_inserter(out), ", owned, refcount={}", storage_.use_count());
        } else {
            out += ", view";
        }
        if (storage_meta_ != nullptr && !storage_meta_->external_kind.empty()) {
            out += ", external=" + storage_meta_->external_kind;
        }
    } else {
        out += "invalid";
    }
    out += ')';
    return out;
}

std::vector<float> Tensor::debug_values(std::uint64_t count) const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "debug_values requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32, "debug_values currently supports only Float32");
    if (numel() == 0 || count == 0) {
        return {};
    }
    if (!is_contiguous_) {
        return contiguous().debug_values(count);
    }
    const std::uint64_t n = std::min<std::uint64_t>(numel(), count);
    std::vector<float> values(n);
    if (device_ == Device::CUDA) {
        checked_device_synchronize();
        checked_device_to_host(values.data(), data_ptr(), n * sizeof(float),
                               "cudaMemcpy(values.data(), data_ptr(), n * sizeof(float), cudaMemcpyDeviceToHost)");
    } else {
        std::memcpy(values.data(), data_ptr(), n * sizeof(float));
    }
    return values;
}

void Tensor::print_formatted(std::string_view title, std::uint64_t limit) const {
    std::string out = fmt::format("\n=== {} ===\n{}\n", title.empty() ? std::string_view{"Tensor"} : title, str());
    std::fputs(out.c_str(), stdout);
    if (!is_valid()) {
        std::fputs("  (invalid tensor)\n", stdout);
        return;
    }
    switch (shape_.rank()) {
    case 0: {
        // A scalar has exactly one value to show.
        const std::vector<float> value = printable_values(*this, 1);
        std::fputs(fmt::format("  [{:8.4f}]\n", value.empty() ? 0.0f : value.front()).c_str(), stdout);
        break;
    }
    case 1:
        print_1d(limit);
        break;
    case 2:
        print_2d(limit);
        break;
    default: {
        std::fputs("  [Higher dimensional tensor - showing first slice]\n", stdout);
        // Index 0 of the first dimension, with every remaining extent-1 dimension dropped.
        materialize_if_deferred();
        std::vector<std::uint64_t> dims;
        std::vector<std::uint64_t> strides;
        for (std::uint64_t d = 1; d < shape_.rank(); ++d) {
            if (shape_.dims()[d] != 1) {
                dims.push_back(shape_.dims()[d]);
                strides.push_back(strides_[d]);
            }
        }
        Tensor first_slice(*this);
        first_slice.shape_ = TensorShape(dims);
        first_slice.strides_ = RankedDims(strides);
        first_slice.is_contiguous_ = first_slice.strides_ == first_slice.shape_.strides();
        first_slice.is_view_ = true;
        propagate_view_meta(first_slice);
        first_slice.print_2d(limit);
        break;
    }
    }
    std::fflush(stdout);
}

void Tensor::print_formatted() const {
    print_formatted(std::string_view{}, 10);
}

void Tensor::print_1d(std::uint64_t limit) const {
    if (!is_valid()) {
        return;
    }
    const std::uint64_t total = numel();
    const std::vector<float> values = printable_values(*this, std::min(total, limit));
    std::string out = "  [";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out += ", ";
        }
        fmt::format_to(std::back_inserter(out), "{:8.4f}", values[i]);
    }
    if (total > limit) {
        fmt::format_to(std::back_inserter(out), ", ... ({} more)", total - limit);
    }
    out += "]\n";
    std::fputs(out.c_str(), stdout);
}

void Tensor::print_2d(std::uint64_t limit) const {
    if (!is_valid() || shape_.rank() != 2) {
        return;
    }
    const std::uint64_t rows = shape_.dims()[0];
    const std::uint64_t cols = shape_.dims()[1];
    const std::vector<float> values = printable_values(*this, rows * cols);
    std::string out;
    const std::uint64_t shown_rows = std::min(rows, limit);
    const std::uint64_t shown_cols = std::min(cols, limit);
    for (std::uint64_t r = 0; r < shown_rows; ++r) {
        out += "  [";
        for (std::uint64_t c = 0; c < shown_cols; ++c) {
            if (c != 0) {
                out += ", ";
            }
            fmt::format_to(std::back_inserter(out), "{:8.4f}", values[r * cols + c]);
        }
        if (cols > limit) {
            fmt::format_to(std::back_inserter(out), ", ... ({} more)", cols - limit);
        }
        out += "]";
        if (r + 1 == shown_rows && rows > limit) {
            fmt::format_to(std::back_inserter(out), "  ... ({} more rows)", rows - limit);
        }
        out += "\n";
    }
    std::fputs(out.c_str(), stdout);
}

const Tensor& Tensor::assert_finite() const {
    if (!is_valid()) {
        throw TensorError("Cannot assert finite on invalid tensor", this);
    }
    if (dtype_ == DataType::Float32 || dtype_ == DataType::Float16) {
        const std::vector<float> values = printable_values(*this, numel());
        for (const float v : values) {
            if (!std::isfinite(v)) {
                throw TensorError("Tensor contains NaN or Inf values", this);
            }
        }
    }
    return *this;
}

} // namespace vnh::core
