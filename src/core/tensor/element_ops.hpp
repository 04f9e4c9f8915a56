#pragma once

// Element rules of the element-wise tensor operations on the host. Each functor is an empty
// struct passed by value; its call operator is the one definition of what the operation
// computes for an element type in the host loops and the host fused pointwise pass. Device
// launches apply the functor's device counterpart instead (kernels/device_rules.hpp). No
// rule throws or traps: integer division by zero, the most negative value divided by -1
// and out-of-range powers all have defined results.
//
// Element types: float, half, std::int32_t, std::int64_t and std::uint8_t (UInt8 and Bool
// bytes). Half values are widened to float, computed as float and rounded back once.
// Comparison, logical and classification functors yield std::uint8_t 0 or 1.

#include "core/cuda/runtime/host_device.hpp"
#include "core/tensor/element_bits.hpp"
#include "core/tensor/element_convert.hpp"
#include "core/tensor/half.hpp"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vnh::core::ops {

template <typename T>
concept ElementType = std::same_as<T, float> || std::same_as<T, half> || (std::integral<T> && !std::same_as<T, bool>);

namespace detail {

using element_bits::as_byte;
using element_bits::is_half_v;
using element_bits::wrapping_add;
using element_bits::wrapping_mul;
using element_bits::wrapping_neg;
using element_bits::wrapping_sub;

template <std::integral T> VNH_HOST_DEVICE constexpr bool is_negative(T a) noexcept {
    if constexpr (std::is_signed_v<T>) {
        return a < 0;
    } else {
        return false;
    }
}

// Exact a^b for b >= 0, reduced modulo 2^width like the other integer arithmetic.
template <std::integral T> VNH_HOST_DEVICE constexpr T wrapping_pow(T base, T exponent) noexcept {
    T result = 1;
    auto e = static_cast<std::make_unsigned_t<T>>(exponent);
    while (e != 0) {
        if ((e & 1U) != 0) {
            result = wrapping_mul(result, base);
        }
        e >>= 1;
        if (e != 0) {
            base = wrapping_mul(base, base);
        }
    }
    return result;
}

template <typename T> VNH_HOST_DEVICE constexpr bool is_nonzero(T x) noexcept {
    if constexpr (std::is_same_v<T, float> || is_half_v<T>) {
        return static_cast<float>(x) != 0.0f; // NaN is non-zero
    } else {
        return x != T{0};
    }
}

// Applies a float rule to any element type: half rounds the float result back; integers
// are read as float and give a float result (their tensors produce Float32).
template <typename Op, typename T> VNH_HOST_DEVICE inline auto via_float(T x) noexcept {
    static_assert(ElementType<T>);
    if constexpr (std::is_same_v<T, float>) {
        return Op::eval(x);
    } else if constexpr (is_half_v<T>) {
        return half(Op::eval(static_cast<float>(x)));
    } else {
        return Op::eval(static_cast<float>(x));
    }
}

// Same, but integers keep their type through `Op::eval_int` (type-preserving rules).
template <typename Op, typename T> VNH_HOST_DEVICE inline T preserving(T x) noexcept {
    static_assert(ElementType<T>);
    if constexpr (std::is_same_v<T, float>) {
        return Op::eval(x);
    } else if constexpr (is_half_v<T>) {
        return half(Op::eval(static_cast<float>(x)));
    } else {
        return Op::eval_int(x);
    }
}

// Binary rule in the operands' type: float and half through `Op::eval`, integers through
// `Op::eval_int`.
template <typename Op, typename T> VNH_HOST_DEVICE inline T binary_preserving(T a, T b) noexcept {
    static_assert(ElementType<T>);
    if constexpr (std::is_same_v<T, float>) {
        return Op::eval(a, b);
    } else if constexpr (is_half_v<T>) {
        return half(Op::eval(static_cast<float>(a), static_cast<float>(b)));
    } else {
        return Op::eval_int(a, b);
    }
}

template <typename T> inline constexpr bool is_floating_v = std::is_same_v<T, float> || is_half_v<T>;

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Binary arithmetic: the result has the operands' element type.

struct add_op {
    static constexpr const char* name = "add_op";
    VNH_HOST_DEVICE static float eval(float a, float b) noexcept { return a + b; }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T a, T b) noexcept { return detail::wrapping_add(a, b); }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        return detail::binary_preserving<add_op>(a, b);
    }
};

struct sub_op {
    static constexpr const char* name = "sub_op";
    VNH_HOST_DEVICE static float eval(float a, float b) noexcept { return a - b; }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T a, T b) noexcept { return detail::wrapping_sub(a, b); }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        return detail::binary_preserving<sub_op>(a, b);
    }
};

struct mul_op {
    static constexpr const char* name = "mul_op";
    VNH_HOST_DEVICE static float eval(float a, float b) noexcept { return a * b; }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T a, T b) noexcept { return detail::wrapping_mul(a, b); }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        return detail::binary_preserving<mul_op>(a, b);
    }
};

// Integers: truncating division; x / 0 gives 0 and the most negative value / -1 wraps to
// itself, without ever executing a trapping divide.
struct div_op {
    static constexpr const char* name = "div_op";
    VNH_HOST_DEVICE static float eval(float a, float b) noexcept { return a / b; }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T a, T b) noexcept {
        return element_bits::nontrapping_div(a, b);
    }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        return detail::binary_preserving<div_op>(a, b);
    }
};

// Floats: fmod (sign of the dividend; a zero divisor gives NaN). Integers: remainder of
// truncating division; a zero divisor gives 0, and so does -1 (no trap on the most
// negative value).
struct mod_op {
    static constexpr const char* name = "mod_op";
    VNH_HOST_DEVICE static float eval(float a, float b) noexcept { return std::fmod(a, b); }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T a, T b) noexcept {
        return element_bits::nontrapping_mod(a, b);
    }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        return detail::binary_preserving<mod_op>(a, b);
    }
};

// Floats: a * a when b is exactly 2, else powf. Integers: a * a (wrapped) when b is 2,
// otherwise the exact power reduced modulo 2^width for b >= 0 (so UInt8 keeps the low
// 8 bits: 16^2 and 2^8 give 0); for b < 0 the truncated value of a^b: 1 for a = 1, +-1
// for a = -1, and 0 for every other base, 0 included.
struct pow_op {
    static constexpr const char* name = "pow_op";
    VNH_HOST_DEVICE static float eval(float a, float b) noexcept { return b == 2.0f ? a * a : std::pow(a, b); }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T a, T b) noexcept {
        if (b == T{2}) {
            return detail::wrapping_mul(a, a);
        }
        if (detail::is_negative(b)) {
            if (a == T{1}) {
                return T{1};
            }
            if constexpr (std::is_signed_v<T>) {
                if (a == T{-1}) {
                    return (b & T{1}) != 0 ? T{-1} : T{1};
                }
            }
            return T{0};
        }
        return detail::wrapping_pow(a, b);
    }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        return detail::binary_preserving<pow_op>(a, b);
    }
};

// Floats: NaN on either side wins (the left one first); ties, +0 against -0 included,
// keep the left value.
struct maximum_op {
    static constexpr const char* name = "maximum_op";
    VNH_HOST_DEVICE static float eval(float a, float b) noexcept {
        if (a != a) {
            return a;
        }
        return (b != b || b > a) ? b : a;
    }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T a, T b) noexcept { return a < b ? b : a; }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        return detail::binary_preserving<maximum_op>(a, b);
    }
};

struct minimum_op {
    static constexpr const char* name = "minimum_op";
    VNH_HOST_DEVICE static float eval(float a, float b) noexcept {
        if (a != a) {
            return a;
        }
        return (b != b || b < a) ? b : a;
    }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T a, T b) noexcept { return b < a ? b : a; }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        return detail::binary_preserving<minimum_op>(a, b);
    }
};

// ---------------------------------------------------------------------------------------------
// Comparison and logical functors: 1 or 0. Floats compare by IEEE rules (NaN is unordered,
// half values are widened first); in the logical rules any non-zero value, NaN included,
// is true, and a Bool byte other than 0 and 1 counts as true.

#define VNH_COMPARISON_OP(NAME, EXPR)                                                                                  \
    struct NAME {                                                                                                      \
        static constexpr const char* name = #NAME;                                                                     \
        template <ElementType T> VNH_HOST_DEVICE std::uint8_t operator()(T a, T b) const noexcept {                    \
            if constexpr (detail::is_half_v<T>) {                                                                      \
                return (*this)(static_cast<float>(a), static_cast<float>(b));                                          \
            } else {                                                                                                   \
                return detail::as_byte(EXPR);                                                                          \
            }                                                                                                          \
        }                                                                                                              \
    };

VNH_COMPARISON_OP(equal_op, a == b)
VNH_COMPARISON_OP(not_equal_op, a != b)
VNH_COMPARISON_OP(greater_op, a > b)
VNH_COMPARISON_OP(greater_equal_op, a >= b)
VNH_COMPARISON_OP(less_op, a < b)
VNH_COMPARISON_OP(less_equal_op, a <= b)
VNH_COMPARISON_OP(logical_and_op, detail::is_nonzero(a) && detail::is_nonzero(b))
VNH_COMPARISON_OP(logical_or_op, detail::is_nonzero(a) || detail::is_nonzero(b))
VNH_COMPARISON_OP(logical_xor_op, detail::is_nonzero(a) != detail::is_nonzero(b))

#undef VNH_COMPARISON_OP

// ---------------------------------------------------------------------------------------------
// Unary functions with a float result. Integers are read as float and give a float.

#define VNH_FLOAT_UNARY_OP(NAME, BODY)                                                                                 \
    struct NAME {                                                                                                      \
        static constexpr const char* name = #NAME;                                                                     \
        VNH_HOST_DEVICE static float eval(float x) noexcept { BODY }                                                   \
        template <ElementType T> VNH_HOST_DEVICE auto operator()(T x) const noexcept {                                 \
            return detail::via_float<NAME>(x);                                                                         \
        }                                                                                                              \
    };

// Inputs outside [-1, 1] are clamped first, so acos(2) is 0.
VNH_FLOAT_UNARY_OP(acos_op, return std::acos(x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x));)
VNH_FLOAT_UNARY_OP(asin_op, return std::asin(x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x));)
VNH_FLOAT_UNARY_OP(atan_op, return std::atan(x);)
VNH_FLOAT_UNARY_OP(cos_op, return std::cos(x);)
VNH_FLOAT_UNARY_OP(cosh_op, return std::cosh(x);)
VNH_FLOAT_UNARY_OP(exp_op, return std::exp(x);)
VNH_FLOAT_UNARY_OP(exp2_op, return std::exp2(x);)
VNH_FLOAT_UNARY_OP(log_op, return std::log(x);)
VNH_FLOAT_UNARY_OP(log10_op, return std::log10(x);)
VNH_FLOAT_UNARY_OP(log1p_op, return std::log1p(x);)
VNH_FLOAT_UNARY_OP(log2_op, return std::log2(x);)
VNH_FLOAT_UNARY_OP(reciprocal_op, return 1.0f / x;)
VNH_FLOAT_UNARY_OP(rsqrt_op, return 1.0f / std::sqrt(x);)
// Unclamped: exp(-x) overflows to infinity for very negative x and the result is 0.
VNH_FLOAT_UNARY_OP(sigmoid_op, return 1.0f / (std::exp(-x) + 1.0f);)
VNH_FLOAT_UNARY_OP(sin_op, return std::sin(x);)
VNH_FLOAT_UNARY_OP(sinh_op, return std::sinh(x);)
VNH_FLOAT_UNARY_OP(sqrt_op, return std::sqrt(x);)
// A division, not x * sigmoid(x): very negative x gives -0.
VNH_FLOAT_UNARY_OP(swish_op, return x / (std::exp(-x) + 1.0f);)
VNH_FLOAT_UNARY_OP(tan_op, return std::tan(x);)
VNH_FLOAT_UNARY_OP(tanh_op, return std::tanh(x);)

#undef VNH_FLOAT_UNARY_OP

// Tanh form with a fixed evaluation order so every path gives the same bits.
struct gelu_op {
    static constexpr const char* name = "gelu_op";
    // sqrtf of the float nearest 2/pi; one unit in the last place below the float nearest
    // sqrt(2/pi).
    static constexpr float kScale = half_detail::bits_as<float>(std::uint32_t{0x3F4C4229});
    static constexpr float kCubic = half_detail::bits_as<float>(std::uint32_t{0x3D372713}); // 0.044715f
    VNH_HOST_DEVICE static float eval(float x) noexcept {
        float t = ((kCubic * x) * x) * x + x;
        t = t * kScale;
        return (std::tanh(t) + 1.0f) * (0.5f * x);
    }
    template <ElementType T> VNH_HOST_DEVICE auto operator()(T x) const noexcept { return detail::via_float<gelu_op>(x); }
};

// ---------------------------------------------------------------------------------------------
// Type-preserving unary operations: integers keep their type and integer rules.

struct abs_op {
    static constexpr const char* name = "abs_op";
    VNH_HOST_DEVICE static float eval(float x) noexcept { return std::fabs(x); }
    // Two's-complement magnitude: the most negative value stays itself.
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T x) noexcept {
        return detail::is_negative(x) ? detail::wrapping_neg(x) : x;
    }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T x) const noexcept { return detail::preserving<abs_op>(x); }
};

struct neg_op {
    static constexpr const char* name = "neg_op";
    VNH_HOST_DEVICE static float eval(float x) noexcept { return -x; }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T x) noexcept { return detail::wrapping_neg(x); }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T x) const noexcept {
        if constexpr (detail::is_half_v<T>) {
            return -x; // sign flip, like float
        } else {
            return detail::preserving<neg_op>(x);
        }
    }
};

struct square_op {
    static constexpr const char* name = "square_op";
    VNH_HOST_DEVICE static float eval(float x) noexcept { return x * x; }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T x) noexcept { return detail::wrapping_mul(x, x); }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T x) const noexcept { return detail::preserving<square_op>(x); }
};

// +0 for negative inputs; NaN and -0 pass unchanged.
struct relu_op {
    static constexpr const char* name = "relu_op";
    VNH_HOST_DEVICE static float eval(float x) noexcept { return x < 0.0f ? 0.0f : x; }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T x) noexcept {
        return detail::is_negative(x) ? T{0} : x;
    }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T x) const noexcept { return detail::preserving<relu_op>(x); }
};

// -1, 0 or 1; both zeros and NaN give +0.
struct sign_op {
    static constexpr const char* name = "sign_op";
    VNH_HOST_DEVICE static float eval(float x) noexcept {
        return static_cast<float>(static_cast<int>(x > 0.0f) - static_cast<int>(x < 0.0f));
    }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T x) noexcept {
        return static_cast<T>(static_cast<int>(x > T{0}) - static_cast<int>(detail::is_negative(x)));
    }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T x) const noexcept { return detail::preserving<sign_op>(x); }
};

#define VNH_ROUNDING_OP(NAME, BODY)                                                                                    \
    struct NAME {                                                                                                      \
        static constexpr const char* name = #NAME;                                                                     \
        VNH_HOST_DEVICE static float eval(float x) noexcept { BODY }                                                   \
        template <std::integral T> VNH_HOST_DEVICE static T eval_int(T x) noexcept { return x; }                       \
        template <ElementType T> VNH_HOST_DEVICE T operator()(T x) const noexcept {                                    \
            return detail::preserving<NAME>(x);                                                                        \
        }                                                                                                              \
    };

VNH_ROUNDING_OP(floor_op, return std::floor(x);)
VNH_ROUNDING_OP(ceil_op, return std::ceil(x);)
VNH_ROUNDING_OP(trunc_op, return std::trunc(x);)

#undef VNH_ROUNDING_OP

// Round half to even; NaN and infinities unchanged; a zero result keeps the input's sign,
// so -0.4 gives -0.
struct round_op {
    static constexpr const char* name = "round_op";
    VNH_HOST_DEVICE static float eval(float x) noexcept { return element_bits::round_half_even(x); }
    template <std::integral T> VNH_HOST_DEVICE static T eval_int(T x) noexcept { return x; }
    template <ElementType T> VNH_HOST_DEVICE T operator()(T x) const noexcept { return detail::preserving<round_op>(x); }
};

// ---------------------------------------------------------------------------------------------
// Classification and logical not: 1 or 0. Integers are always finite.

// Decided on the Float32 bits (half widens exactly).
#define VNH_CLASSIFICATION_OP(NAME, BITS_TEST, INTEGER_RESULT)                                                         \
    struct NAME {                                                                                                      \
        static constexpr const char* name = #NAME;                                                                     \
        template <ElementType T> VNH_HOST_DEVICE std::uint8_t operator()(T x) const noexcept {                         \
            if constexpr (detail::is_floating_v<T>) {                                                                  \
                const auto bits = half_detail::bits_as<std::uint32_t>(static_cast<float>(x));                          \
                return detail::as_byte(BITS_TEST);                                                                     \
            } else {                                                                                                   \
                return INTEGER_RESULT;                                                                                 \
            }                                                                                                          \
        }                                                                                                              \
    };

VNH_CLASSIFICATION_OP(isfinite_op, (bits & 0x7F800000U) != 0x7F800000U, 1)
VNH_CLASSIFICATION_OP(isinf_op, (bits & 0x7FFFFFFFU) == 0x7F800000U, 0)
VNH_CLASSIFICATION_OP(isnan_op, (bits & 0x7FFFFFFFU) > 0x7F800000U, 0)

#undef VNH_CLASSIFICATION_OP

// 1 where the element equals zero (both zeros); NaN counts as non-zero.
struct logical_not_op {
    static constexpr const char* name = "logical_not_op";
    template <ElementType T> VNH_HOST_DEVICE std::uint8_t operator()(T x) const noexcept {
        return detail::as_byte(!detail::is_nonzero(x));
    }
};

} // namespace vnh::core::ops
