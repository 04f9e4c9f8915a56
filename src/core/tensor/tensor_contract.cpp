#include "core/tensor/tensor_contract.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_error.hpp"

namespace vnh::core {

// --- TensorError -------------------------------------------------------------------------

TensorError::TensorError(const std::string& message, const Tensor* tensor)
    : std::runtime_error(message), tensor_info_(tensor != nullptr ? tensor->str() : std::string{}) {}

TensorError::TensorError(const TensorError& other) = default;

TensorError::TensorError(TensorError&& other) noexcept
    : std::runtime_error(other), tensor_info_(std::move(other.tensor_info_)) {}

TensorError& TensorError::operator=(const TensorError& other) {
    if (this != &other) {
        std::runtime_error::operator=(other);
        tensor_info_ = other.tensor_info_;
    }
    return *this;
}

TensorError& TensorError::operator=(TensorError&& other) noexcept {
    if (this != &other) {
        std::runtime_error::operator=(other);
        tensor_info_ = std::move(other.tensor_info_);
    }
    return *this;
}

TensorError::~TensorError() = default;

ShareableAllocationLimitError&
ShareableAllocationLimitError::operator=(const ShareableAllocationLimitError& other) = default;
ShareableAllocationLimitError&
ShareableAllocationLimitError::operator=(ShareableAllocationLimitError&& other) noexcept = default;
ShareableAllocationLimitError::~ShareableAllocationLimitError() = default;

// --- boundary contracts ------------------------------------------------------------------

namespace {

struct NamedTensor {
    std::string_view name;
    const Tensor* tensor;
};

[[noreturn]] void fail_tensor_contract(std::string_view expression, std::string_view operation,
                                       std::string_view reason, std::string_view detail,
                                       std::initializer_list<NamedTensor> arguments, const SourceSite& site) {
    std::string message;
    message.append(operation).append(": ").append(reason);
    if (!detail.empty()) {
        message.append(" [").append(detail).append("]");
    }
    message.append(" (");
    bool first = true;
    for (const NamedTensor& argument : arguments) {
        if (!first) {
            message.append(", ");
        }
        first = false;
        message.append(argument.name).append("=").append(argument.tensor->str());
    }
    message.append(")");
    detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, expression, message, site);
}

bool dims_equal(const TensorShape& a, const TensorShape& b) noexcept {
    return a == b;
}

} // namespace

namespace tensor_contract {

void require_valid(const Tensor& tensor, std::string_view operation, std::string_view argument,
                   const SourceSite& site) {
    if (!tensor.is_valid()) [[unlikely]] {
        fail_tensor_contract("tensor.is_valid()", operation, "invalid tensor", {}, {{argument, &tensor}}, site);
    }
}

void require_dtype(const Tensor& tensor, std::initializer_list<DataType> allowed, std::string_view operation,
                   std::string_view argument, const SourceSite& site) {
    for (const DataType dtype : allowed) {
        if (tensor.dtype() == dtype) {
            return;
        }
    }
    std::string detail = "expected=";
    bool first = true;
    for (const DataType dtype : allowed) {
        if (!first) {
            detail += '|';
        }
        first = false;
        detail += dtype_name(dtype);
    }
    fail_tensor_contract("tensor dtype is allowed", operation, "dtype mismatch", detail, {{argument, &tensor}}, site);
}

void require_dtype(const Tensor& tensor, DataType allowed, std::string_view operation, std::string_view argument,
                   const SourceSite& site) {
    require_dtype(tensor, {allowed}, operation, argument, site);
}

void require_same_device(const Tensor& a, const Tensor& b, std::string_view operation, std::string_view name_a,
                         std::string_view name_b, const SourceSite& site) {
    if (a.device() != b.device()) [[unlikely]] {
        fail_tensor_contract("tensor devices match", operation, "device mismatch", {}, {{name_a, &a}, {name_b, &b}},
                             site);
    }
}

void require_shape(const Tensor& a, const Tensor& b, std::string_view operation, std::string_view name_a,
                   std::string_view name_b, const SourceSite& site) {
    if (!dims_equal(a.shape(), b.shape())) [[unlikely]] {
        fail_tensor_contract("tensor shapes match", operation, "shape mismatch", {}, {{name_a, &a}, {name_b, &b}},
                             site);
    }
}

void require_shape(const Tensor& tensor, const TensorShape& expected, std::string_view operation,
                   std::string_view argument, const SourceSite& site) {
    if (!dims_equal(tensor.shape(), expected)) [[unlikely]] {
        fail_tensor_contract("tensor shape matches expected shape", operation, "shape mismatch",
                             "expected=" + expected.str(), {{argument, &tensor}}, site);
    }
}

} // namespace tensor_contract

namespace detail {

void require_scalar_representable(DataType dtype, float value, const char* operation, const SourceSite& site) {
    const double v = value;
    const bool finite = std::isfinite(v);
    const char* reason = nullptr;
    switch (dtype) {
    case DataType::Float32:
    case DataType::Bool:
        return;
    case DataType::Float16:
        if (finite && std::fabs(v) > 65504.0) {
            reason = "scalar is outside the Float16 range";
        }
        break;
    case DataType::Int32:
        if (!finite || v < -2147483648.0 || v > 2147483647.0) {
            reason = "scalar is outside the Int32 range";
        }
        break;
    case DataType::Int64:
        if (!finite || v < -9223372036854775808.0 || v > 9223372036854775808.0) {
            reason = "scalar is outside the Int64 range";
        }
        break;
    case DataType::UInt8:
        if (!finite || v < 0.0 || v > 255.0) {
            reason = "scalar is outside the UInt8 range";
        }
        break;
    case DataType::UInt32:
        if (!finite || v < 0.0 || v > 4294967295.0) {
            reason = "scalar is outside the UInt32 range";
        }
        break;
    default:
        reason = "unsupported dtype";
        break;
    }
    if (reason != nullptr) {
        assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "false",
                         std::string(operation != nullptr ? operation : "") + ": " + reason, site);
    }
}

} // namespace detail

// --- assertions and validation -------------------------------------------------------------

const Tensor& Tensor::assert_device(Device expected) const {
    if (!is_valid()) {
        throw TensorError("Cannot assert device on invalid tensor", this);
    }
    if (device_ != expected) {
        throw TensorError(std::string("Device assertion failed: expected ") + device_name(expected) + " but got " +
                              device_name(device_),
                          this);
    }
    return *this;
}

const Tensor& Tensor::assert_dtype(DataType expected) const {
    if (!is_valid()) {
        throw TensorError("Cannot assert dtype on invalid tensor", this);
    }
    if (dtype_ != expected) {
        throw TensorError(std::string("DataType assertion failed: expected ") + dtype_name(expected) + " but got " +
                              dtype_name(dtype_),
                          this);
    }
    return *this;
}

const Tensor& Tensor::assert_shape(const TensorShape& expected, std::string_view message) const {
    if (!is_valid()) {
        throw TensorError("Cannot assert shape on invalid tensor", this);
    }
    if (!(shape_ == expected)) {
        throw TensorError(message.empty()
                              ? "Shape assertion failed: expected " + expected.str() + " but got " + shape_.str()
                              : std::string(message),
                          this);
    }
    return *this;
}

const Tensor& Tensor::assert_shape(const TensorShape& expected) const {
    return assert_shape(expected, std::string_view{});
}

void Tensor::validate_unary_op() const {
    if (!is_valid()) {
        throw std::runtime_error("Unary operation on invalid tensor");
    }
}

void Tensor::validate_binary_op(const Tensor& other, bool require_same_shape, bool require_same_device) const {
    if (!is_valid() || !other.is_valid()) {
        throw std::runtime_error("Binary operation on invalid tensor");
    }
    if (require_same_device && device_ != other.device_) {
        throw std::runtime_error("Tensors must be on same device");
    }
    if (require_same_shape) {
        if (!(shape_ == other.shape_)) {
            throw std::runtime_error("Shape mismatch: " + shape_.str() + " vs " + other.shape_.str());
        }
        return;
    }
    const std::uint64_t rank_a = shape_.rank();
    const std::uint64_t rank_b = other.shape_.rank();
    const std::uint64_t rank = rank_a > rank_b ? rank_a : rank_b;
    for (std::uint64_t i = 0; i < rank; ++i) {
        const std::uint64_t a = i < rank_a ? shape_.dims()[rank_a - 1 - i] : 1;
        const std::uint64_t b = i < rank_b ? other.shape_.dims()[rank_b - 1 - i] : 1;
        if (a != b && a != 1 && b != 1) {
            throw std::runtime_error("Incompatible shapes for broadcasting: " + shape_.str() + " vs " +
                                     other.shape_.str());
        }
    }
}

void Tensor::validate_ternary_op(const Tensor& b, const Tensor& c) const {
    if (!is_valid() || !b.is_valid() || !c.is_valid()) {
        throw std::runtime_error("Ternary operation on invalid tensor");
    }
    if (device_ != b.device_ || device_ != c.device_) {
        throw std::runtime_error("All tensors must be on same device");
    }
}

} // namespace vnh::core
