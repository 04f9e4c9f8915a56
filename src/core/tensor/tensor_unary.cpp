// The unary element-wise members: checks, result type, one UnaryExpr converted to a
// tensor (now or deferred), the lazy IR link and, for the fusable Float32 operations, the
// pointwise step that lets a chain of them run as one pass.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/contract.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_expr.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/unary_expr.hpp"

namespace vnh::core {

namespace {

using internal::LazyPointwiseOpKind;

// How a rejected operand type is reported.
enum class TypeCheck : std::uint8_t {
    Fixed,     // "<name> currently supports only Float32 and Int32"
    Formatted, // the long form naming dtype, shape and device
    Predicate, // also accepts UInt8 and Bool
};

enum class ResultType : std::uint8_t { Same, Float32, Bool };

constexpr std::string_view kFloatIntCondition = "dtype_ == DataType::Float32 || dtype_ == DataType::Int32";
constexpr std::string_view kPredicateCondition =
    "dtype_ == DataType::Float32 || dtype_ == DataType::Int32 || dtype_ == DataType::UInt8 || dtype_ == "
    "DataType::Bool";

struct UnaryRow {
    std::string_view name;
    TypeCheck check;
    ResultType result;
    std::optional<LazyPointwiseOpKind> fusion;
};

void check_operand_type(const Tensor& operand, const UnaryRow& row, const SourceSite& site) {
    const DataType dtype = operand.dtype();
    const bool float_or_int = dtype == DataType::Float32 || dtype == DataType::Int32;
    switch (row.check) {
    case TypeCheck::Fixed:
        if (!float_or_int) {
            detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, kFloatIntCondition,
                                     fmt::format("{} currently supports only Float32 and Int32", row.name), site);
        }
        return;
    case TypeCheck::Formatted:
        if (!float_or_int) {
            detail::assertion_failed(
                VNH_BOUNDARY_CONTRACT_NAME, kFloatIntCondition,
                fmt::format("{} requires Float32 or Int32 input (operation={}, input_dtype={}({}), input_shape={}, "
                            "input_device={})",
                            row.name, row.name, dtype_name(dtype), static_cast<int>(dtype), operand.shape().str(),
                            device_name(operand.device())),
                site);
        }
        return;
    case TypeCheck::Predicate:
        if (!float_or_int && dtype != DataType::UInt8 && dtype != DataType::Bool) {
            detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, kPredicateCondition,
                                     fmt::format("{} encountered an unsupported dtype", row.name), site);
        }
        return;
    }
}

DataType result_dtype(const Tensor& operand, ResultType result) noexcept {
    switch (result) {
    case ResultType::Same: return operand.dtype();
    case ResultType::Float32: return DataType::Float32;
    case ResultType::Bool: return DataType::Bool;
    }
    return operand.dtype();
}

// The shared steps of every unary member.
struct UnaryMember {
    template <class Op>
    static Tensor run(const Tensor& self, const UnaryRow& row, const SourceSite& site) {
        detail::TensorInternals::validate_unary_op(self);
        check_operand_type(self, row, site);
        const DataType dtype = result_dtype(self, row.result);
        if (self.numel() == 0) {
            return Tensor::empty(self.shape(), self.device(), dtype, true);
        }

        Tensor result = UnaryExpr<TensorLeaf, Op>(TensorLeaf(Tensor(self)), Op{}, self.shape(), self.device(), dtype);
        const std::uint64_t operand_id = self.lazy_expr_id();
        detail::TensorInternals::link_deferred_result_to_inputs(result, {operand_id});

        if (row.fusion.has_value() && self.dtype() == DataType::Float32 && result.has_lazy_expr()) {
            const std::shared_ptr<Tensor::TensorState>& state = detail::TensorInternals::state(result);
            std::uint64_t result_id = state != nullptr && state->lazy != nullptr ? state->lazy->expr_id : 0;
            if (result_id == 0) {
                result_id = internal::tensor_lazy_expr_id(result);
            }
            if (result_id != 0) {
                if (state == nullptr || state->lazy == nullptr) {
                    detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "result.state_->lazy != nullptr",
                                             "fusable unary result requires shared lazy state", site);
                }
                internal::lazy_executor_register_pointwise_fusion_op(
                    result_id, operand_id, self, internal::LazyPointwiseOp{*row.fusion, 0.0f, nullptr},
                    std::weak_ptr<LazyExprState>(state->lazy));
            }
        }
        return result;
    }
};

} // namespace

#define VNH_UNARY_MEMBER(NAME, CHECK, RESULT, FUSION)                                                                  \
    Tensor Tensor::NAME() const {                                                                                      \
        static constexpr UnaryRow row{#NAME, TypeCheck::CHECK, ResultType::RESULT, FUSION};                            \
        return UnaryMember::run<ops::NAME##_op>(*this, row, VNH_SOURCE_SITE());                                        \
    }

#define VNH_FUSES(KIND) std::optional<LazyPointwiseOpKind>(LazyPointwiseOpKind::KIND)
#define VNH_NO_FUSION std::optional<LazyPointwiseOpKind>()

VNH_UNARY_MEMBER(abs, Fixed, Same, VNH_FUSES(Abs))
VNH_UNARY_MEMBER(acos, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(asin, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(atan, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(ceil, Fixed, Same, VNH_FUSES(Ceil))
VNH_UNARY_MEMBER(cos, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(cosh, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(exp, Fixed, Float32, VNH_FUSES(Exp))
VNH_UNARY_MEMBER(exp2, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(floor, Fixed, Same, VNH_FUSES(Floor))
VNH_UNARY_MEMBER(gelu, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(isfinite, Predicate, Bool, VNH_NO_FUSION)
VNH_UNARY_MEMBER(isinf, Predicate, Bool, VNH_NO_FUSION)
VNH_UNARY_MEMBER(isnan, Predicate, Bool, VNH_NO_FUSION)
VNH_UNARY_MEMBER(log, Fixed, Float32, VNH_FUSES(Log))
VNH_UNARY_MEMBER(log10, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(log1p, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(log2, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(logical_not, Predicate, Bool, VNH_NO_FUSION)
VNH_UNARY_MEMBER(neg, Fixed, Same, VNH_FUSES(Neg))
VNH_UNARY_MEMBER(reciprocal, Fixed, Float32, VNH_FUSES(Reciprocal))
VNH_UNARY_MEMBER(relu, Fixed, Same, VNH_FUSES(Relu))
VNH_UNARY_MEMBER(round, Fixed, Same, VNH_FUSES(Round))
VNH_UNARY_MEMBER(rsqrt, Fixed, Float32, VNH_FUSES(Rsqrt))
VNH_UNARY_MEMBER(sigmoid, Fixed, Float32, VNH_FUSES(Sigmoid))
VNH_UNARY_MEMBER(sign, Fixed, Same, VNH_FUSES(Sign))
VNH_UNARY_MEMBER(sin, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(sinh, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(sqrt, Fixed, Float32, VNH_FUSES(Sqrt))
VNH_UNARY_MEMBER(square, Fixed, Same, VNH_FUSES(Square))
VNH_UNARY_MEMBER(swish, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(tan, Formatted, Float32, VNH_NO_FUSION)
VNH_UNARY_MEMBER(tanh, Fixed, Float32, VNH_FUSES(Tanh))
VNH_UNARY_MEMBER(trunc, Formatted, Same, VNH_NO_FUSION)

#undef VNH_NO_FUSION
#undef VNH_FUSES
#undef VNH_UNARY_MEMBER

Tensor Tensor::clamp_max(float max_value) const {
    return clamp(std::numeric_limits<float>::lowest(), max_value);
}

Tensor Tensor::clamp_min(float min_value) const {
    return clamp(min_value, std::numeric_limits<float>::max());
}

Tensor Tensor::operator!() const {
    return logical_not();
}

Tensor Tensor::operator-() const {
    return neg();
}

Tensor Tensor::logit(float eps) const {
    VNH_CONTRACT(is_valid(), "logit requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32, "logit currently supports only Float32");
    VNH_CONTRACT(std::isfinite(eps) && eps > 0.0f && eps < 0.5f, "logit epsilon must be finite and in (0, 0.5)");
    const float upper = 1.0f - eps;
    Tensor clamped = clamp(eps, upper);
    Tensor ratio;
    {
        const Tensor ones = Tensor::full(shape_, 1.0f, device_, DataType::Float32);
        const Tensor complement = ones.sub(clamped);
        ratio = clamped.div(complement);
    }
    clamped = Tensor();
    return ratio.log();
}

} // namespace vnh::core
