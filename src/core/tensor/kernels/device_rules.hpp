#pragma once

// The device rule of each host element functor. The functors of element_ops.hpp (namespace
// ops) are the host rules of the tensor operations; on the device the same operation
// follows the device arithmetic of launch_functors.hpp (namespace launch_ops). Launches
// swap one for the other here, so a tensor member names one functor for both devices.

#include <type_traits>

#include "core/cuda/runtime/host_device.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/kernels/launch_functors.hpp"

namespace vnh::core::tensor_ops {

namespace detail {

// The device counterpart of a host functor; other functors (launch_ops, local rules) map
// to themselves.
template <class Op> struct device_rule {
    using type = Op;
};
#define VNH_DEVICE_RULE(NAME)                                                                                          \
    template <> struct device_rule<ops::NAME> {                                                                        \
        using type = launch_ops::NAME;                                                                                 \
    };
VNH_DEVICE_RULE(add_op)
VNH_DEVICE_RULE(sub_op)
VNH_DEVICE_RULE(mul_op)
VNH_DEVICE_RULE(div_op)
VNH_DEVICE_RULE(mod_op)
VNH_DEVICE_RULE(pow_op)
VNH_DEVICE_RULE(maximum_op)
VNH_DEVICE_RULE(minimum_op)
VNH_DEVICE_RULE(equal_op)
VNH_DEVICE_RULE(not_equal_op)
VNH_DEVICE_RULE(less_op)
VNH_DEVICE_RULE(less_equal_op)
VNH_DEVICE_RULE(greater_op)
VNH_DEVICE_RULE(greater_equal_op)
VNH_DEVICE_RULE(logical_and_op)
VNH_DEVICE_RULE(logical_or_op)
VNH_DEVICE_RULE(logical_xor_op)
VNH_DEVICE_RULE(abs_op)
VNH_DEVICE_RULE(acos_op)
VNH_DEVICE_RULE(asin_op)
VNH_DEVICE_RULE(atan_op)
VNH_DEVICE_RULE(ceil_op)
VNH_DEVICE_RULE(cos_op)
VNH_DEVICE_RULE(cosh_op)
VNH_DEVICE_RULE(exp_op)
VNH_DEVICE_RULE(exp2_op)
VNH_DEVICE_RULE(floor_op)
VNH_DEVICE_RULE(gelu_op)
VNH_DEVICE_RULE(isfinite_op)
VNH_DEVICE_RULE(isinf_op)
VNH_DEVICE_RULE(isnan_op)
VNH_DEVICE_RULE(log_op)
VNH_DEVICE_RULE(log10_op)
VNH_DEVICE_RULE(log1p_op)
VNH_DEVICE_RULE(log2_op)
VNH_DEVICE_RULE(logical_not_op)
VNH_DEVICE_RULE(neg_op)
VNH_DEVICE_RULE(reciprocal_op)
VNH_DEVICE_RULE(relu_op)
VNH_DEVICE_RULE(round_op)
VNH_DEVICE_RULE(rsqrt_op)
VNH_DEVICE_RULE(sigmoid_op)
VNH_DEVICE_RULE(sign_op)
VNH_DEVICE_RULE(sin_op)
VNH_DEVICE_RULE(sinh_op)
VNH_DEVICE_RULE(sqrt_op)
VNH_DEVICE_RULE(square_op)
VNH_DEVICE_RULE(swish_op)
VNH_DEVICE_RULE(tan_op)
VNH_DEVICE_RULE(tanh_op)
VNH_DEVICE_RULE(trunc_op)
#undef VNH_DEVICE_RULE

} // namespace detail

template <class Op> using device_rule_t = typename detail::device_rule<Op>::type;

// A float function of an integer or byte element: the element is read as float and the
// result stays float, as the host rule gives a Float32 result for such an operand.
template <class F> struct float_operand_op {
    F op{};
    template <class T> VNH_HOST_DEVICE auto operator()(T x) const noexcept { return op(static_cast<float>(x)); }
};

// The functor a device launch over elements of type In applies in place of `op`.
template <class In, class Op> [[nodiscard]] constexpr auto device_functor(const Op& op) noexcept {
    using Rule = device_rule_t<Op>;
    if constexpr (std::is_same_v<Rule, Op>) {
        return op;
    } else if constexpr (std::is_invocable_v<const Op&, In, In>) {
        return Rule{};
    } else if constexpr (std::is_same_v<std::invoke_result_t<const Op&, In>, std::invoke_result_t<const Rule&, In>>) {
        return Rule{};
    } else {
        return float_operand_op<Rule>{};
    }
}

} // namespace vnh::core::tensor_ops
