#pragma once

// IEEE 754 binary16 value, the element type of Float16 tensors.
//
// Conversions are done in integer arithmetic so that every backend gives the same bits:
// narrowing rounds to nearest with ties to even, overflow gives an infinity of the value's
// sign, every NaN narrows to 0x7FFF and every half NaN widens to the float 0x7FFFFFFF
// (sign and payload are not kept). Arithmetic widens to float, computes there and rounds
// once; for + - * / that equals a correctly rounded half operation.

#include "core/cuda/runtime/host_device.hpp"

#include <concepts>
#include <cstdint>
#include <limits>

namespace vnh::core {

namespace half_detail {

// std::bit_cast is a host-only function for device compilers; the builtin works on both.
template <typename To, typename From> VNH_HOST_DEVICE constexpr To bits_as(From from) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    return __builtin_bit_cast(To, from);
}

inline constexpr std::uint16_t kCanonicalNaN = 0x7FFF;
inline constexpr std::uint16_t kPositiveInfinity = 0x7C00;
inline constexpr std::uint32_t kFloatCanonicalNaN = 0x7FFFFFFF;

// Rounds sign * mantissa * 2^(exponent - MantissaBits) to the nearest half, ties to even.
// `mantissa` carries its leading bit at position MantissaBits; `exponent` is unbiased.
template <typename U, int MantissaBits>
VNH_HOST_DEVICE constexpr std::uint16_t round_to_half(std::uint16_t sign, int exponent, U mantissa) noexcept {
    if (exponent < -25) {
        return sign; // below 2^-25: rounds to zero
    }
    if (exponent >= 16) {
        return static_cast<std::uint16_t>(sign | kPositiveInfinity);
    }
    int shift = MantissaBits - 10;
    std::uint32_t base = 0;
    bool normal = exponent >= -14;
    if (normal) {
        base = static_cast<std::uint32_t>(exponent + 15) << 10;
    } else {
        shift += -14 - exponent; // subnormal results have a fixed quantum of 2^-24
    }
    const U kept = mantissa >> shift;
    const U rest = mantissa & ((U{1} << shift) - 1);
    const U halfway = U{1} << (shift - 1);
    std::uint32_t q = static_cast<std::uint32_t>(kept);
    if (rest > halfway || (rest == halfway && (q & 1U) != 0)) {
        ++q;
    }
    // A carry out of the mantissa moves into the exponent on its own; reaching 0x7C00 is
    // the overflow to infinity.
    std::uint32_t magnitude = normal ? base + q - 0x400U : q;
    if (magnitude >= kPositiveInfinity) {
        magnitude = kPositiveInfinity;
    }
    return static_cast<std::uint16_t>(sign | magnitude);
}

VNH_HOST_DEVICE constexpr std::uint16_t float_to_half_bits(float value) noexcept {
    const std::uint32_t x = bits_as<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000U);
    const std::uint32_t biased = (x >> 23) & 0xFFU;
    const std::uint32_t fraction = x & 0x7FFFFFU;
    if (biased == 0xFFU) {
        return fraction != 0 ? kCanonicalNaN : static_cast<std::uint16_t>(sign | kPositiveInfinity);
    }
    if (biased == 0) {
        return sign; // zero or a float subnormal, far below the half range
    }
    return round_to_half<std::uint32_t, 23>(sign, static_cast<int>(biased) - 127, fraction | 0x800000U);
}

VNH_HOST_DEVICE constexpr std::uint16_t double_to_half_bits(double value) noexcept {
    const std::uint64_t x = bits_as<std::uint64_t>(value);
    const auto sign = static_cast<std::uint16_t>((x >> 48) & 0x8000U);
    const std::uint64_t biased = (x >> 52) & 0x7FFU;
    const std::uint64_t fraction = x & 0xFFFFFFFFFFFFFULL;
    if (biased == 0x7FFU) {
        return fraction != 0 ? kCanonicalNaN : static_cast<std::uint16_t>(sign | kPositiveInfinity);
    }
    if (biased == 0) {
        return sign;
    }
    return round_to_half<std::uint64_t, 52>(sign, static_cast<int>(biased) - 1023, fraction | (1ULL << 52));
}

VNH_HOST_DEVICE constexpr float half_bits_to_float(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000U) << 16;
    const std::uint32_t biased = (h >> 10) & 0x1FU;
    std::uint32_t fraction = h & 0x3FFU;
    if (biased == 0x1FU) {
        return bits_as<float>(fraction != 0 ? kFloatCanonicalNaN : (sign | 0x7F800000U));
    }
    if (biased != 0) {
        return bits_as<float>(sign | ((biased + 127 - 15) << 23) | (fraction << 13));
    }
    if (fraction == 0) {
        return bits_as<float>(sign);
    }
    // Subnormal half: normalise; the value is fraction * 2^-24.
    int exponent = -14;
    while ((fraction & 0x400U) == 0) {
        fraction <<= 1;
        --exponent;
    }
    fraction &= 0x3FFU;
    return bits_as<float>(sign | (static_cast<std::uint32_t>(exponent + 127) << 23) | (fraction << 13));
}

} // namespace half_detail

struct half {
    std::uint16_t bits = 0;

    half() = default;

    // Narrowing is explicit so that mixed expressions such as `h + 1.0f` compute in float.
    VNH_HOST_DEVICE constexpr explicit half(float value) noexcept : bits(half_detail::float_to_half_bits(value)) {}
    VNH_HOST_DEVICE constexpr explicit half(double value) noexcept
        : bits(half_detail::double_to_half_bits(value)) {}
    // Integers go through float first (one rounding to float, then one to half).
    template <std::integral I>
    VNH_HOST_DEVICE constexpr explicit half(I value) noexcept
        : bits(half_detail::float_to_half_bits(static_cast<float>(value))) {}

    VNH_HOST_DEVICE static constexpr half from_bits(std::uint16_t raw) noexcept {
        half h;
        h.bits = raw;
        return h;
    }

    VNH_HOST_DEVICE constexpr operator float() const noexcept { return half_detail::half_bits_to_float(bits); }

    VNH_HOST_DEVICE constexpr half& operator+=(half other) noexcept { return *this = half(float(*this) + float(other)); }
    VNH_HOST_DEVICE constexpr half& operator-=(half other) noexcept { return *this = half(float(*this) - float(other)); }
    VNH_HOST_DEVICE constexpr half& operator*=(half other) noexcept { return *this = half(float(*this) * float(other)); }
    VNH_HOST_DEVICE constexpr half& operator/=(half other) noexcept { return *this = half(float(*this) / float(other)); }
};

static_assert(sizeof(half) == 2 && alignof(half) == 2);

VNH_HOST_DEVICE constexpr half operator+(half a, half b) noexcept { return half(float(a) + float(b)); }
VNH_HOST_DEVICE constexpr half operator-(half a, half b) noexcept { return half(float(a) - float(b)); }
VNH_HOST_DEVICE constexpr half operator*(half a, half b) noexcept { return half(float(a) * float(b)); }
VNH_HOST_DEVICE constexpr half operator/(half a, half b) noexcept { return half(float(a) / float(b)); }
// Negation flips the sign bit only, like the hardware instruction (NaN payloads survive).
VNH_HOST_DEVICE constexpr half operator-(half a) noexcept { return half::from_bits(static_cast<std::uint16_t>(a.bits ^ 0x8000U)); }
VNH_HOST_DEVICE constexpr half operator+(half a) noexcept { return a; }

// Comparisons follow IEEE rules on the widened values (NaN is unordered, +0 == -0).
VNH_HOST_DEVICE constexpr bool operator==(half a, half b) noexcept { return float(a) == float(b); }
VNH_HOST_DEVICE constexpr bool operator<(half a, half b) noexcept { return float(a) < float(b); }
VNH_HOST_DEVICE constexpr bool operator<=(half a, half b) noexcept { return float(a) <= float(b); }
VNH_HOST_DEVICE constexpr bool operator>(half a, half b) noexcept { return float(a) > float(b); }
VNH_HOST_DEVICE constexpr bool operator>=(half a, half b) noexcept { return float(a) >= float(b); }

VNH_HOST_DEVICE constexpr bool isnan(half h) noexcept { return (h.bits & 0x7C00U) == 0x7C00U && (h.bits & 0x3FFU) != 0; }
VNH_HOST_DEVICE constexpr bool isinf(half h) noexcept { return (h.bits & 0x7FFFU) == 0x7C00U; }
VNH_HOST_DEVICE constexpr bool isfinite(half h) noexcept { return (h.bits & 0x7C00U) != 0x7C00U; }
VNH_HOST_DEVICE constexpr bool signbit(half h) noexcept { return (h.bits & 0x8000U) != 0; }

namespace half_limits {
inline constexpr half kHalfMax = half::from_bits(0x7BFF);          // 65504
inline constexpr half kHalfLowest = half::from_bits(0xFBFF);       // -65504
inline constexpr half kHalfMinNormal = half::from_bits(0x0400);    // 2^-14
inline constexpr half kHalfMinSubnormal = half::from_bits(0x0001); // 2^-24
inline constexpr half kHalfInfinity = half::from_bits(0x7C00);
inline constexpr half kHalfNaN = half::from_bits(half_detail::kCanonicalNaN);
} // namespace half_limits

} // namespace vnh::core

// Without this, generic code asking numeric_limits<half> would silently get half() (zero).
template <> class std::numeric_limits<vnh::core::half> {
    using half = vnh::core::half;

public:
    static constexpr bool is_specialized = true;
    static constexpr bool is_signed = true;
    static constexpr bool is_integer = false;
    static constexpr bool is_exact = false;
    static constexpr bool has_infinity = true;
    static constexpr bool has_quiet_NaN = true;
    static constexpr bool has_signaling_NaN = true;
    static constexpr bool has_denorm_loss = false;
    static constexpr std::float_denorm_style has_denorm = std::denorm_present;
    static constexpr std::float_round_style round_style = std::round_to_nearest;
    static constexpr bool is_iec559 = true;
    static constexpr bool is_bounded = true;
    static constexpr bool is_modulo = false;
    static constexpr int digits = 11;
    static constexpr int digits10 = 3;
    static constexpr int max_digits10 = 5;
    static constexpr int radix = 2;
    static constexpr int min_exponent = -13;
    static constexpr int min_exponent10 = -4;
    static constexpr int max_exponent = 16;
    static constexpr int max_exponent10 = 4;
    static constexpr bool traps = false;
    static constexpr bool tinyness_before = false;

    VNH_HOST_DEVICE static constexpr half min() noexcept { return half::from_bits(0x0400); }
    VNH_HOST_DEVICE static constexpr half lowest() noexcept { return half::from_bits(0xFBFF); }
    VNH_HOST_DEVICE static constexpr half max() noexcept { return half::from_bits(0x7BFF); }
    VNH_HOST_DEVICE static constexpr half epsilon() noexcept { return half::from_bits(0x1400); }
    VNH_HOST_DEVICE static constexpr half round_error() noexcept { return half::from_bits(0x3800); }
    VNH_HOST_DEVICE static constexpr half infinity() noexcept { return half::from_bits(0x7C00); }
    VNH_HOST_DEVICE static constexpr half quiet_NaN() noexcept { return half::from_bits(0x7FFF); }
    VNH_HOST_DEVICE static constexpr half signaling_NaN() noexcept { return half::from_bits(0x7D00); }
    VNH_HOST_DEVICE static constexpr half denorm_min() noexcept { return half::from_bits(0x0001); }
};
