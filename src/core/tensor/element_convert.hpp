#pragma once

// Per-element conversion between the tensor data types. One rule per pair, used by the
// host loops and by the device kernels alike, so both give the same bits for every input,
// NaN and out-of-range values included (those are defined here instead of being left to
// whatever the processor's conversion instruction does).

#include "core/cuda/runtime/host_device.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/half.hpp"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vnh::core {

// Storage element type of a data type. Bool and UInt8 share one byte; Bool bytes hold 0 or 1.
template <DataType D> struct dtype_element;
template <> struct dtype_element<DataType::Float32> { using type = float; };
template <> struct dtype_element<DataType::Float16> { using type = half; };
template <> struct dtype_element<DataType::Int32> { using type = std::int32_t; };
template <> struct dtype_element<DataType::Int64> { using type = std::int64_t; };
template <> struct dtype_element<DataType::UInt8> { using type = std::uint8_t; };
template <> struct dtype_element<DataType::Bool> { using type = std::uint8_t; };
template <> struct dtype_element<DataType::UInt32> { using type = std::uint32_t; };

template <DataType D> using dtype_element_t = typename dtype_element<D>::type;

// The pairs a tensor conversion offers: every pair among Float32, Float16, Int32, Int64,
// UInt8 and Bool, plus UInt32 to and from Float32. The element rules below exist for all
// pairs; this is the narrower set the tensor accepts.
[[nodiscard]] VNH_HOST_DEVICE constexpr bool is_supported_conversion(DataType from, DataType to) noexcept {
    if (!is_supported_dtype(from) || !is_supported_dtype(to)) {
        return false;
    }
    if (from == to) {
        return true;
    }
    if (from == DataType::UInt32 || to == DataType::UInt32) {
        return from == DataType::Float32 || to == DataType::Float32;
    }
    return true;
}

namespace convert {

inline constexpr float kTwoPow31 = 2147483648.0f;
inline constexpr float kTwoPow63 = 9223372036854775808.0f;

// Truncation toward zero. NaN and values outside the Int32 range give INT32_MIN, the value
// x86 conversion produces, so results match the hardware where it is defined at all.
[[nodiscard]] VNH_HOST_DEVICE inline std::int32_t float_to_int32(float x) noexcept {
    if (x >= -kTwoPow31 && x < kTwoPow31) {
        return static_cast<std::int32_t>(x);
    }
    return INT32_MIN;
}

// Truncation toward zero; NaN and values outside the Int64 range give INT64_MIN.
[[nodiscard]] VNH_HOST_DEVICE inline std::int64_t float_to_int64(float x) noexcept {
    if (x >= -kTwoPow63 && x < kTwoPow63) {
        return static_cast<std::int64_t>(x);
    }
    return INT64_MIN;
}

// The low 32 bits of the Int64 conversion: -1.0 gives 4294967295; NaN and values outside
// the Int64 range give 0 (the low bits of INT64_MIN).
[[nodiscard]] VNH_HOST_DEVICE inline std::uint32_t float_to_uint32(float x) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(float_to_int64(x)));
}

// NaN and infinities give 0; otherwise the truncated value modulo 256, made non-negative:
// -1.7 gives 255, 256.5 gives 0, 300 gives 44. Exact for every finite float.
[[nodiscard]] VNH_HOST_DEVICE inline std::uint8_t float_to_uint8(float x) noexcept {
    if (!std::isfinite(x)) {
        return 0;
    }
    float r = std::fmod(std::trunc(x), 256.0f);
    if (r < 0.0f) {
        r += 256.0f;
    }
    return static_cast<std::uint8_t>(r);
}

// NaN gives 0, infinities the limits of the type; finite halves always fit.
[[nodiscard]] VNH_HOST_DEVICE inline std::int32_t half_to_int32(half h) noexcept {
    if (isnan(h)) {
        return 0;
    }
    if (isinf(h)) {
        return signbit(h) ? INT32_MIN : INT32_MAX;
    }
    return static_cast<std::int32_t>(static_cast<float>(h));
}

// Unlike the Int32 target, NaN gives INT64_MIN here.
[[nodiscard]] VNH_HOST_DEVICE inline std::int64_t half_to_int64(half h) noexcept {
    if (isnan(h)) {
        return INT64_MIN;
    }
    if (isinf(h)) {
        return signbit(h) ? INT64_MIN : INT64_MAX;
    }
    return static_cast<std::int64_t>(static_cast<float>(h));
}

// Truncation toward zero clamped to the range of I; NaN gives 0. For callers that must
// bring a float back into an integer element (such as a scalar operand).
template <std::integral I>
[[nodiscard]] VNH_HOST_DEVICE inline I float_to_int_saturating(float x) noexcept {
    if (x != x) {
        return 0;
    }
    constexpr auto lo = static_cast<float>(std::numeric_limits<I>::min());
    // max + 1 is a power of two and exact in float, unlike max itself.
    constexpr float hi_exclusive = static_cast<float>(std::numeric_limits<I>::max() / 2 + 1) * 2.0f;
    constexpr I min_value = std::numeric_limits<I>::min();
    constexpr I max_value = std::numeric_limits<I>::max();
    if (x <= lo) {
        return min_value;
    }
    if (x >= hi_exclusive) {
        return max_value;
    }
    return static_cast<I>(x);
}

} // namespace convert

// Converts one element of data type From to data type To.
template <DataType From, DataType To>
[[nodiscard]] VNH_HOST_DEVICE inline dtype_element_t<To> convert_element(dtype_element_t<From> v) noexcept {
    using S = dtype_element_t<From>;
    using D = dtype_element_t<To>;
    constexpr bool from_float = From == DataType::Float32;
    constexpr bool from_half = From == DataType::Float16;

    if constexpr (From == To) {
        return v;
    } else if constexpr (To == DataType::Float32) {
        return static_cast<float>(v); // integers round to nearest, ties to even
    } else if constexpr (To == DataType::Float16) {
        return half(static_cast<float>(v)); // integers round to float first, then to half
    } else if constexpr (To == DataType::Bool) {
        if constexpr (from_float || from_half) {
            return static_cast<float>(v) != 0.0f ? 1 : 0; // NaN counts as non-zero
        } else {
            return v != S{0} ? 1 : 0;
        }
    } else if constexpr (To == DataType::Int32) {
        if constexpr (from_float) {
            return convert::float_to_int32(v);
        } else if constexpr (from_half) {
            return convert::half_to_int32(v);
        } else {
            return static_cast<D>(v); // low 32 bits
        }
    } else if constexpr (To == DataType::Int64) {
        if constexpr (from_float) {
            return convert::float_to_int64(v);
        } else if constexpr (from_half) {
            return convert::half_to_int64(v);
        } else {
            return static_cast<D>(v); // sign or zero extension
        }
    } else if constexpr (To == DataType::UInt8) {
        if constexpr (from_float || from_half) {
            return convert::float_to_uint8(static_cast<float>(v));
        } else {
            return static_cast<D>(v); // low 8 bits; Bool bytes are copied as they are
        }
    } else {
        static_assert(To == DataType::UInt32);
        if constexpr (from_float || from_half) {
            return convert::float_to_uint32(static_cast<float>(v));
        } else {
            return static_cast<D>(v); // low 32 bits
        }
    }
}

namespace tensor_ops {

// Element-wise conversion functor for the launchers.
template <DataType From, DataType To> struct ConvertFunctor {
    VNH_HOST_DEVICE dtype_element_t<To> operator()(dtype_element_t<From> v) const noexcept {
        return convert_element<From, To>(v);
    }
};

} // namespace tensor_ops

} // namespace vnh::core
