#pragma once

// The common element type of two operands of a binary element-wise operation.

#include "core/export.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/dtype.hpp"

#include <source_location>

namespace vnh::core {

// Equal types stay; Bool yields to the other type; otherwise the first of Float32,
// Float16, Int64 and Int32 that either operand has; any remaining pair (UInt8 with
// UInt32) gives UInt8. Symmetric.
[[nodiscard]] VNH_HOST_DEVICE constexpr DataType promote_types(DataType a, DataType b) noexcept {
    if (a == b) {
        return a;
    }
    if (a == DataType::Bool) {
        return b;
    }
    if (b == DataType::Bool) {
        return a;
    }
    for (const DataType preferred : {DataType::Float32, DataType::Float16, DataType::Int64, DataType::Int32}) {
        if (a == preferred || b == preferred) {
            return preferred;
        }
    }
    return DataType::UInt8;
}

// The type two operands of a selection or broadcast join meet in: the higher of Float32,
// Float16, Int64, Int32, UInt8, Bool, UInt32 (in that order), `first` on a tie. Unlike
// promote_types, Bool outranks UInt32.
[[nodiscard]] constexpr DataType ranked_common_type(DataType first, DataType second) noexcept {
    const auto rank = [](DataType dtype) noexcept {
        switch (dtype) {
        case DataType::Float32: return 5;
        case DataType::Float16: return 4;
        case DataType::Int64: return 3;
        case DataType::Int32: return 2;
        case DataType::UInt8: return 1;
        case DataType::Bool: return 0;
        case DataType::UInt32: return -1;
        }
        return -1;
    };
    return rank(second) > rank(first) ? second : first;
}

// Fails the boundary contract when two Bool operands would be combined arithmetically.
// The site defaults to the caller's.
VNH_CORE_API void require_arithmetic_dtype(DataType result_dtype,
                                           const SourceSite& site = SourceSite::from(std::source_location::current()));

// Result type of an arithmetic operation: the promoted type, made Float32 when
// `promote_integral_to_float` is set and it is not floating point (division); refuses two
// Bool operands otherwise.
[[nodiscard]] VNH_CORE_API DataType
arithmetic_result_dtype(DataType a, DataType b, bool promote_integral_to_float,
                        const SourceSite& site = SourceSite::from(std::source_location::current()));

} // namespace vnh::core
