#pragma once

// Helpers common to the host element rules (element_ops.hpp) and the device element rules
// (kernels/launch_functors.hpp). The two families differ in their float arithmetic, but in
// both integers wrap modulo 2^width, no integer division traps and rounding is half to even.

#include "core/cuda/runtime/host_device.hpp"
#include "core/tensor/half.hpp"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace vnh::core::element_bits {

template <typename T> inline constexpr bool is_half_v = std::is_same_v<T, half>;

// Unsigned type of at least int width: its arithmetic is neither promoted to int nor undefined.
template <std::integral T>
using wrap_t = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <std::integral T> VNH_HOST_DEVICE constexpr T wrapping_add(T a, T b) noexcept {
    return static_cast<T>(static_cast<wrap_t<T>>(a) + static_cast<wrap_t<T>>(b));
}
template <std::integral T> VNH_HOST_DEVICE constexpr T wrapping_sub(T a, T b) noexcept {
    return static_cast<T>(static_cast<wrap_t<T>>(a) - static_cast<wrap_t<T>>(b));
}
template <std::integral T> VNH_HOST_DEVICE constexpr T wrapping_mul(T a, T b) noexcept {
    return static_cast<T>(static_cast<wrap_t<T>>(a) * static_cast<wrap_t<T>>(b));
}
template <std::integral T> VNH_HOST_DEVICE constexpr T wrapping_neg(T a) noexcept {
    return static_cast<T>(wrap_t<T>{0} - static_cast<wrap_t<T>>(a));
}

// Truncating division: x / 0 gives 0 and the most negative value / -1 wraps to itself,
// without ever executing a trapping divide.
template <std::integral T> VNH_HOST_DEVICE constexpr T nontrapping_div(T a, T b) noexcept {
    if (b == T{0}) {
        return T{0};
    }
    if constexpr (std::is_signed_v<T>) {
        if (b == T{-1}) {
            return wrapping_neg(a);
        }
    }
    return static_cast<T>(a / b);
}

// Remainder of truncating division: a zero divisor gives 0, and so does -1 (no trap on the
// most negative value).
template <std::integral T> VNH_HOST_DEVICE constexpr T nontrapping_mod(T a, T b) noexcept {
    if (b == T{0}) {
        return T{0};
    }
    if constexpr (std::is_signed_v<T>) {
        if (b == T{-1}) {
            return T{0};
        }
    }
    return static_cast<T>(a % b);
}

// Round half to even; NaN and infinities unchanged; a zero result keeps the input's sign,
// so -0.4 gives -0. Non-finite is told from the exponent bits.
VNH_HOST_DEVICE inline float round_half_even(float x) noexcept {
    if ((half_detail::bits_as<std::uint32_t>(x) & 0x7F800000U) == 0x7F800000U) {
        return x;
    }
    const float f = std::floor(x);
    const float d = x - f;
    float r = f;
    if (d > 0.5f || (d == 0.5f && std::fmod(f, 2.0f) != 0.0f)) {
        r = f + 1.0f;
    }
    return r == 0.0f ? std::copysign(0.0f, x) : r;
}

VNH_HOST_DEVICE constexpr std::uint8_t as_byte(bool b) noexcept { return b ? 1 : 0; }

} // namespace vnh::core::element_bits
