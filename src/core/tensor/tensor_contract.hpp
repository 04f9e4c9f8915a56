#pragma once

// Boundary contracts of the tensor members. A failure emits a "tensor contract violation"
// failure report and throws std::runtime_error
//   "VNH boundary contract failed: <expression> — <operation>: <reason> [<detail>] (<arg>=<tensor>, ...) (<file>:<line>)".

#include <initializer_list>
#include <source_location>
#include <string_view>

#include "core/contract.hpp"
#include "core/export.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

class Tensor;

namespace tensor_contract {

#define VNH_TENSOR_CALLER_SITE ::vnh::core::SourceSite::from(::std::source_location::current())

VNH_CORE_API void require_valid(const Tensor& tensor, std::string_view operation, std::string_view argument,
                                const SourceSite& site = VNH_TENSOR_CALLER_SITE);
VNH_CORE_API void require_dtype(const Tensor& tensor, std::initializer_list<DataType> allowed,
                                std::string_view operation, std::string_view argument,
                                const SourceSite& site = VNH_TENSOR_CALLER_SITE);
VNH_CORE_API void require_dtype(const Tensor& tensor, DataType allowed, std::string_view operation,
                                std::string_view argument, const SourceSite& site = VNH_TENSOR_CALLER_SITE);
VNH_CORE_API void require_same_device(const Tensor& a, const Tensor& b, std::string_view operation,
                                      std::string_view name_a, std::string_view name_b,
                                      const SourceSite& site = VNH_TENSOR_CALLER_SITE);
VNH_CORE_API void require_shape(const Tensor& a, const Tensor& b, std::string_view operation,
                                std::string_view name_a, std::string_view name_b,
                                const SourceSite& site = VNH_TENSOR_CALLER_SITE);
VNH_CORE_API void require_shape(const Tensor& tensor, const TensorShape& expected, std::string_view operation,
                                std::string_view argument, const SourceSite& site = VNH_TENSOR_CALLER_SITE);

#undef VNH_TENSOR_CALLER_SITE

} // namespace tensor_contract

namespace detail {

// Fails "<operation>: scalar is outside the <type> range" (expression "false") when
// `value` cannot be stored in `dtype`; bounds are inclusive, NaN and infinities pass only
// for Float32, Float16 and Bool.
VNH_CORE_API void require_scalar_representable(DataType dtype, float value, const char* operation,
                                               const SourceSite& site = SourceSite::from(std::source_location::current()));

// 0 <= dim < max(rank, 1): a rank-0 tensor accepts dimension 0.
[[nodiscard]] constexpr bool tensor_dim_is_valid(int dim, std::uint64_t rank) noexcept {
    const std::uint64_t bound = rank == 0 ? 1 : rank;
    return dim >= 0 && static_cast<std::uint64_t>(dim) < bound;
}

} // namespace detail

} // namespace vnh::core
