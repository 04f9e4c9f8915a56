#pragma once

// The exception of the tensor assertions: a message plus the text form of the tensor it
// was raised for.

#include <stdexcept>
#include <string>

#include "core/export.hpp"

namespace vnh::core {

class Tensor;

class VNH_CORE_API TensorError : public std::runtime_error {
public:
    // `tensor` may be null; then tensor_info() is empty.
    TensorError(const std::string& message, const Tensor* tensor);
    TensorError(const TensorError& other);
    TensorError(TensorError&& other) noexcept;
    TensorError& operator=(const TensorError& other);
    TensorError& operator=(TensorError&& other) noexcept;
    ~TensorError() override;

    [[nodiscard]] const std::string& tensor_info() const noexcept { return tensor_info_; }

private:
    std::string tensor_info_;
};

// An exportable allocation would exceed the shareable allocation limit.
class VNH_CORE_API ShareableAllocationLimitError : public TensorError {
public:
    using TensorError::TensorError;
    ShareableAllocationLimitError(const ShareableAllocationLimitError&) = default;
    ShareableAllocationLimitError(ShareableAllocationLimitError&&) noexcept = default;
    ShareableAllocationLimitError& operator=(const ShareableAllocationLimitError& other);
    ShareableAllocationLimitError& operator=(ShareableAllocationLimitError&& other) noexcept;
    ~ShareableAllocationLimitError() override;
};

} // namespace vnh::core
