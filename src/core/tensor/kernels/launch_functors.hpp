#pragma once

// Element rules of the device launchers (namespace vnh::core::launch_ops). These are the
// rules of the device arithmetic: Float32 flushes subnormals, pow goes through
// exp2/log2 (so negative bases give NaN), integer maths goes through float and comes
// back saturated. Integer division and remainder never trap: x / 0 and x mod 0 give 0,
// and the most negative value divided by -1 wraps to itself.
//
// Every functor is an empty struct (or holds one scalar) callable on the host and in
// kernels; none throws.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/cuda/runtime/host_device.hpp"
#include "core/tensor/element_bits.hpp"
#include "core/tensor/half.hpp"

namespace vnh::core::launch_ops {

template <typename T>
concept LaunchElement = std::same_as<T, float> || std::same_as<T, half> || std::same_as<T, int> ||
                        std::same_as<T, long long> || std::same_as<T, std::int64_t> ||
                        std::same_as<T, unsigned char>;

namespace detail {

using element_bits::as_byte;
using element_bits::is_half_v;
using element_bits::round_half_even;
using element_bits::wrapping_add;
using element_bits::wrapping_mul;
using element_bits::wrapping_neg;
using element_bits::wrapping_sub;

// Subnormal Float32 values read and write as zero of the same sign. Decided on the bits:
// launches run with denormals-are-zero set, under which a classification by comparison
// would call a subnormal zero and leave its bits in place.
VNH_HOST_DEVICE inline float ftz(float x) noexcept {
    const auto bits = half_detail::bits_as<std::uint32_t>(x);
    return (bits & 0x7F800000u) == 0 ? half_detail::bits_as<float>(bits & 0x80000000u) : x;
}

// Float to integer: truncation toward zero, saturating at the type's range, NaN gives 0.
// Unsigned bytes go through a 32-bit unsigned value (negatives give 0) and keep its low 8 bits.
template <std::integral T> VNH_HOST_DEVICE inline T float_to_int(float x) noexcept {
    if (std::isnan(x)) {
        return T{0};
    }
    if constexpr (std::is_same_v<T, unsigned char>) {
        const std::uint32_t wide = float_to_int<std::uint32_t>(x);
        return static_cast<unsigned char>(wide & 0xFFu);
    } else {
        const float t = std::trunc(x);
        // Powers of two are exact in float: compare against the first value out of range.
        const float upper = std::ldexp(1.0f, std::numeric_limits<T>::digits);
        if (t >= upper) {
            return std::numeric_limits<T>::max();
        }
        if (t <= static_cast<float>(std::numeric_limits<T>::min())) {
            return std::numeric_limits<T>::min();
        }
        return static_cast<T>(t);
    }
}

// The element type's value of a Float32 scalar.
template <LaunchElement T> VNH_HOST_DEVICE inline T convert_scalar(float s) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return s;
    } else if constexpr (is_half_v<T>) {
        return half(s);
    } else {
        return float_to_int<T>(s);
    }
}
template <LaunchElement T, std::integral S> VNH_HOST_DEVICE inline T convert_scalar(S s) noexcept {
    if constexpr (std::is_same_v<T, float> || is_half_v<T>) {
        return T(static_cast<float>(s));
    } else {
        return static_cast<T>(s);
    }
}

// A float rule applied to any element type: float flushes, half rounds the float
// result, integers convert back with float_to_int.
template <typename T, typename F> VNH_HOST_DEVICE inline T through_float(T x, F f) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return ftz(f(ftz(x)));
    } else if constexpr (is_half_v<T>) {
        return half(f(static_cast<float>(x)));
    } else {
        return float_to_int<T>(f(static_cast<float>(x)));
    }
}
template <typename T, typename F> VNH_HOST_DEVICE inline T through_float(T a, T b, F f) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return ftz(f(ftz(a), ftz(b)));
    } else if constexpr (is_half_v<T>) {
        return half(f(static_cast<float>(a), static_cast<float>(b)));
    } else {
        return float_to_int<T>(f(static_cast<float>(a), static_cast<float>(b)));
    }
}

// Comparisons and logic see flushed Float32 values; half keeps its subnormals.
template <typename T> VNH_HOST_DEVICE inline auto compare_value(T x) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return ftz(x);
    } else if constexpr (is_half_v<T>) {
        return static_cast<float>(x);
    } else {
        return x;
    }
}

template <typename T> VNH_HOST_DEVICE inline bool truth(T x) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return ftz(x) != 0.0f; // NaN is true
    } else if constexpr (is_half_v<T>) {
        return (x.bits & 0x7FFFu) != 0;
    } else {
        return x != T{0};
    }
}

VNH_HOST_DEVICE inline float fast_pow(float a, float b) noexcept {
    if (b == 2.0f) {
        return a * a;
    }
    // 2^(b log2 a): a negative base is NaN and 0^0 is 0 * -inf = NaN. The library's NaN sign
    // depends on how the call was compiled, so NaN is returned in one canonical form.
    const float r = std::exp2(b * std::log2(a));
    return std::isnan(r) ? std::numeric_limits<float>::quiet_NaN() : r;
}

} // namespace detail

// --- binary arithmetic: the element type in and out -----------------------------------------

// Float32 flushes operands and result; half rounds once; integers wrap.
#define VNH_LAUNCH_ARITHMETIC(NAME, OP, WRAPPING)                                                                      \
    struct NAME {                                                                                                      \
        template <LaunchElement T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {                             \
            if constexpr (std::is_same_v<T, float>) {                                                                  \
                return detail::ftz(detail::ftz(a) OP detail::ftz(b));                                                  \
            } else if constexpr (detail::is_half_v<T>) {                                                               \
                return a OP b;                                                                                         \
            } else {                                                                                                   \
                return detail::WRAPPING(a, b);                                                                         \
            }                                                                                                          \
        }                                                                                                              \
    };
VNH_LAUNCH_ARITHMETIC(add_op, +, wrapping_add)
VNH_LAUNCH_ARITHMETIC(sub_op, -, wrapping_sub)
VNH_LAUNCH_ARITHMETIC(mul_op, *, wrapping_mul)
#undef VNH_LAUNCH_ARITHMETIC

struct div_op {
    template <LaunchElement T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        if constexpr (std::is_same_v<T, float> || detail::is_half_v<T>) {
            return detail::through_float(a, b, [](float x, float y) { return x / y; });
        } else {
            return element_bits::nontrapping_div(a, b);
        }
    }
};

struct mod_op {
    template <LaunchElement T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        if constexpr (std::is_same_v<T, float> || detail::is_half_v<T>) {
            return detail::through_float(a, b, [](float x, float y) { return std::fmod(x, y); });
        } else {
            return element_bits::nontrapping_mod(a, b);
        }
    }
};

struct pow_op {
    template <LaunchElement T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        if constexpr (std::is_same_v<T, float>) {
            return detail::through_float(a, b, detail::fast_pow);
        } else if constexpr (detail::is_half_v<T>) {
            if (static_cast<float>(b) == 2.0f) {
                return a * a;
            }
            return half(detail::fast_pow(static_cast<float>(a), static_cast<float>(b)));
        } else {
            if (b == T{2}) {
                return detail::wrapping_mul(a, a);
            }
            return detail::through_float(a, b, detail::fast_pow);
        }
    }
};

struct maximum_op {
    template <LaunchElement T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        if constexpr (std::is_same_v<T, float>) {
            a = detail::ftz(a);
            b = detail::ftz(b);
            if (std::isnan(a)) return a;
            if (std::isnan(b)) return b;
            if (a == 0.0f && b == 0.0f) return (std::signbit(a) && std::signbit(b)) ? -0.0f : 0.0f;
            return a > b ? a : b;
        } else {
            return a < b ? b : a; // half: a NaN in a propagates, one in b is dropped
        }
    }
};

struct minimum_op {
    template <LaunchElement T> VNH_HOST_DEVICE T operator()(T a, T b) const noexcept {
        if constexpr (std::is_same_v<T, float>) {
            a = detail::ftz(a);
            b = detail::ftz(b);
            if (std::isnan(a)) return a;
            if (std::isnan(b)) return b;
            if (a == 0.0f && b == 0.0f) return (!std::signbit(a) && !std::signbit(b)) ? 0.0f : -0.0f;
            return a < b ? a : b;
        } else {
            return (a < b) ? a : b;
        }
    }
};

// --- comparisons and logic: 1 or 0 as unsigned char -----------------------------------------

#define VNH_LAUNCH_COMPARISON(NAME, EXPR)                                                                              \
    struct NAME {                                                                                                      \
        template <LaunchElement T> VNH_HOST_DEVICE unsigned char operator()(T a_in, T b_in) const noexcept {           \
            const auto a = detail::compare_value(a_in);                                                                \
            const auto b = detail::compare_value(b_in);                                                                \
            return detail::as_byte(EXPR);                                                                              \
        }                                                                                                              \
    };
VNH_LAUNCH_COMPARISON(equal_op, a == b)
VNH_LAUNCH_COMPARISON(not_equal_op, a != b)
VNH_LAUNCH_COMPARISON(less_op, a < b)
VNH_LAUNCH_COMPARISON(less_equal_op, a <= b)
VNH_LAUNCH_COMPARISON(greater_op, a > b)
VNH_LAUNCH_COMPARISON(greater_equal_op, a >= b)
#undef VNH_LAUNCH_COMPARISON

#define VNH_LAUNCH_LOGICAL(NAME, EXPR)                                                                                 \
    struct NAME {                                                                                                      \
        template <LaunchElement T> VNH_HOST_DEVICE unsigned char operator()(T a_in, T b_in) const noexcept {           \
            const bool a = detail::truth(a_in);                                                                        \
            const bool b = detail::truth(b_in);                                                                        \
            return detail::as_byte(EXPR);                                                                              \
        }                                                                                                              \
    };
VNH_LAUNCH_LOGICAL(logical_and_op, a && b)
VNH_LAUNCH_LOGICAL(logical_or_op, a || b)
VNH_LAUNCH_LOGICAL(logical_xor_op, a != b)
#undef VNH_LAUNCH_LOGICAL

// --- unary maths: the element type in and out -----------------------------------------------

// A float rule; integers go through float and come back saturated.
#define VNH_LAUNCH_FLOAT_UNARY(NAME, EXPR)                                                                             \
    struct NAME {                                                                                                      \
        template <LaunchElement T> VNH_HOST_DEVICE T operator()(T x_in) const noexcept {                               \
            return detail::through_float(x_in, [](float x) { return EXPR; });                                          \
        }                                                                                                              \
    };
VNH_LAUNCH_FLOAT_UNARY(abs_op, std::fabs(x))
VNH_LAUNCH_FLOAT_UNARY(exp_op, std::exp2(x * 1.44269504f))
VNH_LAUNCH_FLOAT_UNARY(exp2_op, std::exp2(x))
VNH_LAUNCH_FLOAT_UNARY(log_op, std::log2(x) * 0.693147182f)
VNH_LAUNCH_FLOAT_UNARY(log2_op, std::log2(x))
VNH_LAUNCH_FLOAT_UNARY(log10_op, std::log2(x) * 0.301029987f)
VNH_LAUNCH_FLOAT_UNARY(log1p_op, std::log1p(x))
VNH_LAUNCH_FLOAT_UNARY(sqrt_op, std::sqrt(x))
VNH_LAUNCH_FLOAT_UNARY(rsqrt_op, 1.0f / std::sqrt(x))
VNH_LAUNCH_FLOAT_UNARY(relu_op, std::isnan(x) ? x : (x > 0.0f ? x : 0.0f))
VNH_LAUNCH_FLOAT_UNARY(sin_op, std::sin(x))
VNH_LAUNCH_FLOAT_UNARY(cos_op, std::cos(x))
VNH_LAUNCH_FLOAT_UNARY(tan_op, std::sin(x) / std::cos(x))
VNH_LAUNCH_FLOAT_UNARY(tanh_op, std::tanh(x))
// Clamped into [-1, 1] first with fmax/fmin, which drop a NaN: NaN reads as -1.
VNH_LAUNCH_FLOAT_UNARY(asin_op, std::asin(std::fmin(std::fmax(x, -1.0f), 1.0f)))
VNH_LAUNCH_FLOAT_UNARY(acos_op, std::acos(std::fmin(std::fmax(x, -1.0f), 1.0f)))
VNH_LAUNCH_FLOAT_UNARY(atan_op, std::atan(x))
VNH_LAUNCH_FLOAT_UNARY(sinh_op, std::sinh(x))
VNH_LAUNCH_FLOAT_UNARY(cosh_op, std::cosh(x))
// Tanh form; the cubic term is one fused multiply-add: x * (x * (0.044715 * x)) + x.
VNH_LAUNCH_FLOAT_UNARY(gelu_op, 0.5f * x * (1.0f + std::tanh(0.7978845f * std::fma(x, x * (0.044715f * x), x))))
VNH_LAUNCH_FLOAT_UNARY(swish_op, x / (1.0f + std::exp2(-x * 1.44269504f)))
#undef VNH_LAUNCH_FLOAT_UNARY

// Integers follow their own exact rule (rounding leaves them whole); other types go through float.
#define VNH_LAUNCH_SPLIT_UNARY(NAME, INTEGER_EXPR, FLOAT_EXPR)                                                         \
    struct NAME {                                                                                                      \
        template <LaunchElement T> VNH_HOST_DEVICE T operator()(T x) const noexcept {                                  \
            if constexpr (std::is_integral_v<T>) {                                                                     \
                return INTEGER_EXPR;                                                                                   \
            } else {                                                                                                   \
                return detail::through_float(x, [](float v) { return FLOAT_EXPR; });                                   \
            }                                                                                                          \
        }                                                                                                              \
    };
VNH_LAUNCH_SPLIT_UNARY(floor_op, x, std::floor(v))
VNH_LAUNCH_SPLIT_UNARY(ceil_op, x, std::ceil(v))
VNH_LAUNCH_SPLIT_UNARY(trunc_op, x, std::trunc(v))
VNH_LAUNCH_SPLIT_UNARY(round_op, x, detail::round_half_even(v))
VNH_LAUNCH_SPLIT_UNARY(neg_op, detail::wrapping_neg(x), -v)
VNH_LAUNCH_SPLIT_UNARY(square_op, detail::wrapping_mul(x, x), v * v)
VNH_LAUNCH_SPLIT_UNARY(sign_op, static_cast<T>((T{0} < x) - (x < T{0})), v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f))
#undef VNH_LAUNCH_SPLIT_UNARY

struct reciprocal_op {
    template <LaunchElement T> VNH_HOST_DEVICE T operator()(T x) const noexcept {
        if constexpr (std::is_integral_v<T>) {
            // The truncated quotient 1 / x; 1 / 0 gives 0 like every integer division by zero.
            if (x == T{1}) return T{1};
            if constexpr (std::is_signed_v<T>) {
                if (x == T{-1}) return T{-1};
            }
            return T{0};
        } else {
            return detail::through_float(x, [](float v) { return 1.0f / v; });
        }
    }
};

struct sigmoid_op {
    template <LaunchElement T> VNH_HOST_DEVICE T operator()(T x) const noexcept {
        const auto sigmoid_of_negated = [](float neg) { return 1.0f / (1.0f + std::exp2(neg * 1.44269504f)); };
        if constexpr (std::is_integral_v<T>) {
            return detail::float_to_int<T>(sigmoid_of_negated(static_cast<float>(detail::wrapping_neg(x))));
        } else {
            return detail::through_float(x, [&](float v) { return sigmoid_of_negated(-v); });
        }
    }
};

// --- classification and logical not: 1 or 0 as unsigned char -------------------------------

// Integers are always finite.
#define VNH_LAUNCH_CLASSIFICATION(NAME, TEST, INTEGER_RESULT)                                                          \
    struct NAME {                                                                                                      \
        template <LaunchElement T> VNH_HOST_DEVICE unsigned char operator()(T x) const noexcept {                      \
            if constexpr (std::is_integral_v<T>) {                                                                     \
                return INTEGER_RESULT;                                                                                 \
            } else {                                                                                                   \
                return detail::as_byte(TEST(static_cast<float>(x)));                                                   \
            }                                                                                                          \
        }                                                                                                              \
    };
VNH_LAUNCH_CLASSIFICATION(isnan_op, std::isnan, 0)
VNH_LAUNCH_CLASSIFICATION(isinf_op, std::isinf, 0)
VNH_LAUNCH_CLASSIFICATION(isfinite_op, std::isfinite, 1)
#undef VNH_LAUNCH_CLASSIFICATION

struct logical_not_op {
    template <LaunchElement T> VNH_HOST_DEVICE unsigned char operator()(T x) const noexcept {
        return detail::as_byte(!detail::truth(x));
    }
};

// --- scalar operands and composition ---------------------------------------------------------

// x op S, with S converted to the element type first.
template <class Op, class S = float> struct scalar_right_op {
    S scalar{};
    Op op{};
    template <LaunchElement T> VNH_HOST_DEVICE auto operator()(T x) const noexcept {
        return op(x, detail::convert_scalar<T>(scalar));
    }
};

// S op x, with S converted to the element type first.
template <class Op, class S = float> struct scalar_left_op {
    S scalar{};
    Op op{};
    template <LaunchElement T> VNH_HOST_DEVICE auto operator()(T x) const noexcept {
        return op(detail::convert_scalar<T>(scalar), x);
    }
};

// G(F(x)): F runs first.
template <class F, class G> struct composed_unary_op {
    F first{};
    G second{};
    template <LaunchElement T> VNH_HOST_DEVICE auto operator()(T x) const noexcept { return second(first(x)); }
};

template <class Op> struct is_comparison_like : std::false_type {};
template <> struct is_comparison_like<equal_op> : std::true_type {};
template <> struct is_comparison_like<not_equal_op> : std::true_type {};
template <> struct is_comparison_like<less_op> : std::true_type {};
template <> struct is_comparison_like<less_equal_op> : std::true_type {};
template <> struct is_comparison_like<greater_op> : std::true_type {};
template <> struct is_comparison_like<greater_equal_op> : std::true_type {};
template <> struct is_comparison_like<logical_and_op> : std::true_type {};
template <> struct is_comparison_like<logical_or_op> : std::true_type {};
template <> struct is_comparison_like<logical_xor_op> : std::true_type {};

} // namespace vnh::core::launch_ops
