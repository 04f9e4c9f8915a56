#pragma once

// Inline helpers of the tensor interface that the element-wise scalar forms share.

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "core/contract.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"

namespace vnh::core {

// Integer scalars that would make an Int32 kernel misbehave (a zero divisor, a negative
// power) are refused here, before any work; other element types take any integer.
template <class T>
    requires std::is_integral_v<T>
T Tensor::validated_scalar_operand(T value, std::string_view operation,
                                   std::initializer_list<DataType> allowed) const {
    if (!is_valid()) {
        throw std::runtime_error("Unary operation on invalid tensor");
    }
    tensor_contract::require_dtype(*this, allowed, operation, "input");
    if (dtype_ == DataType::Int32) {
        if (operation == "mod") {
            VNH_CONTRACT_TEXT(value != 0, "value != 0", "integer modulo divisor must not be zero");
        } else if (operation == "pow") {
            VNH_CONTRACT_TEXT(value >= 0, "value >= 0", "integer power does not accept a negative integer exponent");
        }
    }
    return value;
}

} // namespace vnh::core
