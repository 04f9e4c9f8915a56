#include "core/tensor/type_promotion.hpp"

#include "core/contract.hpp"

namespace vnh::core {

void require_arithmetic_dtype(DataType result_dtype, const SourceSite& site) {
    if (result_dtype == DataType::Bool) [[unlikely]] {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "result_dtype != DataType::Bool",
                                 "arithmetic on two Bool tensors is unsupported; use a logical operation", site);
    }
}

DataType arithmetic_result_dtype(DataType a, DataType b, bool promote_integral_to_float, const SourceSite& site) {
    DataType result = promote_types(a, b);
    if (promote_integral_to_float) {
        if (result != DataType::Float32 && result != DataType::Float16) {
            result = DataType::Float32;
        }
        return result;
    }
    require_arithmetic_dtype(result, site);
    return result;
}

} // namespace vnh::core
