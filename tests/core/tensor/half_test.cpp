#include "core/tensor/half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace vnh::core {
namespace {

std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Value of a half bit pattern computed from its fields in double arithmetic.
double reference_half_value(std::uint16_t h) {
    const int sign = (h >> 15) != 0 ? -1 : 1;
    const int exponent = (h >> 10) & 0x1F;
    const int fraction = h & 0x3FF;
    if (exponent == 0x1F) {
        return fraction != 0 ? std::numeric_limits<double>::quiet_NaN() : sign * std::numeric_limits<double>::infinity();
    }
    if (exponent == 0) {
        return sign * std::ldexp(static_cast<double>(fraction), -24);
    }
    return sign * std::ldexp(static_cast<double>(fraction | 0x400), exponent - 25);
}

bool is_half_nan(std::uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0; }

// The nearest half (ties to even) to a finite, non-negative double, by search over the
// ordered positive half patterns 0x0000..0x7C00; values at or past the midpoint between
// 65504 and 65536 overflow to infinity.
std::uint16_t reference_nearest_half(double value) {
    std::uint16_t lo = 0;
    std::uint16_t hi = 0x7C00;
    if (value >= 65520.0) {
        return 0x7C00;
    }
    while (hi - lo > 1) { // invariant: value(lo) <= value < value(hi), treating 0x7C00 as 65536
        const auto mid = static_cast<std::uint16_t>((lo + hi) / 2);
        if (reference_half_value(mid) <= value) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    const double below = reference_half_value(lo);
    const double above = hi == 0x7C00 ? 65536.0 : reference_half_value(hi);
    const double to_below = value - below;
    const double to_above = above - value;
    if (to_below < to_above) {
        return lo;
    }
    if (to_above < to_below) {
        return hi;
    }
    return (lo & 1) == 0 ? lo : hi;
}

TEST(Half, WideningMatchesTheFieldValueForEveryPattern) {
    for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        const auto h = static_cast<std::uint16_t>(raw);
        const float widened = half::from_bits(h);
        if (is_half_nan(h)) {
            ASSERT_EQ(float_bits(widened), 0x7FFFFFFFU) << "pattern " << raw;
        } else {
            ASSERT_EQ(static_cast<double>(widened), reference_half_value(h)) << "pattern " << raw;
            ASSERT_EQ(std::signbit(widened), (h & 0x8000) != 0) << "pattern " << raw;
        }
    }
}

TEST(Half, WideningAgreesWithTheCompilersHalfTypeForEveryNonNaNPattern) {
    for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        const auto h = static_cast<std::uint16_t>(raw);
        if (is_half_nan(h)) {
            continue;
        }
        const auto reference = static_cast<float>(std::bit_cast<_Float16>(h));
        ASSERT_EQ(float_bits(static_cast<float>(half::from_bits(h))), float_bits(reference)) << "pattern " << raw;
    }
}

TEST(Half, NarrowingReturnsEveryPatternAndCanonicalisesNaN) {
    for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        const auto h = static_cast<std::uint16_t>(raw);
        const float widened = half::from_bits(h);
        const std::uint16_t expected = is_half_nan(h) ? 0x7FFF : h;
        ASSERT_EQ(half(widened).bits, expected) << "pattern " << raw;
        ASSERT_EQ(half(static_cast<double>(widened)).bits, expected) << "pattern " << raw;
    }
}

// Around every pair of neighbouring halves: the midpoint goes to the even one, and the
// floats just either side of the midpoint go to the nearer one.
TEST(Half, NarrowingRoundsToNearestEvenAtEveryMidpoint) {
    for (std::uint32_t raw = 0; raw < 0x7C00; ++raw) {
        const auto lo = static_cast<std::uint16_t>(raw);
        const auto hi = static_cast<std::uint16_t>(raw + 1);
        const double mid_value =
            (reference_half_value(lo) + (hi == 0x7C00 ? 65536.0 : reference_half_value(hi))) / 2.0;
        const auto mid = static_cast<float>(mid_value);
        ASSERT_EQ(static_cast<double>(mid), mid_value); // midpoints are exact floats
        const std::uint16_t even = (lo & 1) == 0 ? lo : hi;
        for (const float sign : {1.0f, -1.0f}) {
            const std::uint16_t sign_bit = sign < 0 ? 0x8000 : 0;
            ASSERT_EQ(half(sign * mid).bits, even | sign_bit) << "midpoint above " << raw;
            ASSERT_EQ(half(sign * std::nextafter(mid, 0.0f)).bits, lo | sign_bit) << "below midpoint " << raw;
            ASSERT_EQ(half(sign * std::nextafter(mid, 1e9f)).bits, hi | sign_bit) << "above midpoint " << raw;
            ASSERT_EQ(half(static_cast<double>(sign) * mid_value).bits, even | sign_bit) << "double midpoint " << raw;
        }
    }
}

// A spread of float patterns over the whole range against two references: the search above
// and the compiler's own conversion.
TEST(Half, NarrowingAgreesWithReferencesOverSampledFloats) {
    std::mt19937 random(12345);
    std::vector<std::uint32_t> patterns;
    for (std::uint64_t raw = 0; raw <= 0xFFFFFFFFULL; raw += 65521) {
        patterns.push_back(static_cast<std::uint32_t>(raw));
    }
    std::uniform_int_distribution<std::uint32_t> in_range(0x33000000U, 0x47800000U); // 2^-25 .. 65536
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t magnitude = in_range(random);
        patterns.push_back(magnitude);
        patterns.push_back(magnitude | 0x80000000U);
    }
    for (const std::uint32_t raw : patterns) {
        const float value = std::bit_cast<float>(raw);
        const std::uint16_t ours = half(value).bits;
        if (std::isnan(value)) {
            ASSERT_EQ(ours, 0x7FFF);
            continue;
        }
        std::uint16_t expected = reference_nearest_half(std::fabs(static_cast<double>(value)));
        if (std::signbit(value)) {
            expected |= 0x8000;
        }
        ASSERT_EQ(ours, expected) << "float bits " << std::hex << raw;
        ASSERT_EQ(ours, std::bit_cast<std::uint16_t>(static_cast<_Float16>(value))) << "float bits " << std::hex << raw;
    }
}

TEST(Half, NarrowingEdgeValues) {
    struct Case {
        float input;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},
        {-65520.0f, 0xFC00},
        {1e10f, 0x7C00},
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
        {0x1p-25f, 0x0000},
        {-0x1p-25f, 0x8000},
        {3 * 0x1p-26f, 0x0001},
        {0x1p-24f, 0x0001},
        {0x1p-14f, 0x0400},
        {std::nextafter(0x1p-14f, 0.0f), 0x0400},
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1e-45f, 0x0000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {0.1f, 0x2E66},
        {std::bit_cast<float>(0xFFC00001U), 0x7FFF},
        {std::numeric_limits<float>::quiet_NaN(), 0x7FFF},
        {-std::numeric_limits<float>::quiet_NaN(), 0x7FFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(half(c.input).bits, c.bits) << "input " << c.input;
    }
}

TEST(Half, IntegersRoundThroughFloat) {
    EXPECT_EQ(half(70000).bits, 0x7C00);
    EXPECT_EQ(half(2049).bits, half(2048.0f).bits);
    EXPECT_EQ(half(2051).bits, half(2052.0f).bits);
    EXPECT_EQ(half(-3).bits, 0xC200);
    EXPECT_EQ(half(std::int64_t{65519}).bits, 0x7BFF);
}

TEST(Half, ArithmeticComputesInFloatAndRoundsOnce) {
    using namespace half_limits;
    EXPECT_EQ((half(65504.0f) + half(32.0f)).bits, 0x7C00);
    EXPECT_EQ((half(65504.0f) + half(15.0f)).bits, 0x7BFF);
    EXPECT_EQ((half(1.0f) + half(0x1p-11f)).bits, 0x3C00); // tie goes to even
    EXPECT_EQ((half(1.0f) + half(0x1p-11f + 0x1p-20f)).bits, 0x3C01);
    EXPECT_EQ((kHalfInfinity - kHalfInfinity).bits, 0x7FFF);
    EXPECT_EQ((half(0.0f) / half(0.0f)).bits, 0x7FFF);
    EXPECT_EQ((half(1.0f) / half(-0.0f)).bits, 0xFC00);
    EXPECT_EQ((half(3.0f) * half(-0.5f)).bits, half(-1.5f).bits);
    EXPECT_EQ((kHalfMinSubnormal * half(0.5f)).bits, 0x0000);
    EXPECT_EQ((kHalfMinSubnormal * half(1.5f)).bits, 0x0002);

    half accumulator(1.0f);
    accumulator += half(2.0f);
    accumulator *= half(4.0f);
    accumulator -= half(2.0f);
    accumulator /= half(5.0f);
    EXPECT_EQ(accumulator.bits, half(2.0f).bits);

    // Mixed expressions compute in float.
    const float mixed = half(1.5f) + 0.25f;
    EXPECT_EQ(mixed, 1.75f);
}

TEST(Half, NegationFlipsOnlyTheSignBit) {
    EXPECT_EQ((-half(1.0f)).bits, 0xBC00);
    EXPECT_EQ((-half(0.0f)).bits, 0x8000);
    EXPECT_EQ((-half::from_bits(0x7E01)).bits, 0xFE01);
}

TEST(Half, ComparisonsAndClassification) {
    using namespace half_limits;
    const half nan = kHalfNaN;
    EXPECT_FALSE(nan == nan);
    EXPECT_FALSE(nan < half(1.0f));
    EXPECT_FALSE(nan >= half(1.0f));
    EXPECT_TRUE(half(0.0f) == half(-0.0f));
    EXPECT_TRUE(half(1.0f) < half(2.0f));
    EXPECT_TRUE(kHalfLowest <= kHalfMax);
    EXPECT_TRUE(kHalfInfinity > kHalfMax);

    EXPECT_TRUE(isnan(half::from_bits(0xFC01)));
    EXPECT_FALSE(isnan(kHalfInfinity));
    EXPECT_TRUE(isinf(half::from_bits(0xFC00)));
    EXPECT_FALSE(isinf(nan));
    EXPECT_FALSE(isfinite(nan));
    EXPECT_TRUE(isfinite(kHalfMax));
    EXPECT_TRUE(signbit(half(-0.0f)));
    EXPECT_EQ(static_cast<float>(kHalfMinNormal), 0x1p-14f);
    EXPECT_EQ(static_cast<float>(kHalfMinSubnormal), 0x1p-24f);
}

TEST(Half, NumericLimits) {
    using limits = std::numeric_limits<half>;
    static_assert(limits::is_specialized && limits::has_infinity && limits::digits == 11);
    EXPECT_EQ(static_cast<float>(limits::max()), 65504.0f);
    EXPECT_EQ(static_cast<float>(limits::lowest()), -65504.0f);
    EXPECT_EQ(static_cast<float>(limits::min()), 0x1p-14f);
    EXPECT_EQ(static_cast<float>(limits::denorm_min()), 0x1p-24f);
    EXPECT_EQ(static_cast<float>(limits::epsilon()), 0x1p-10f);
    EXPECT_TRUE(isinf(limits::infinity()));
    EXPECT_TRUE(isnan(limits::quiet_NaN()));
    EXPECT_TRUE(isnan(limits::signaling_NaN()));
}

static_assert(half(65519.0f).bits == 0x7BFF && half(65520.0f).bits == 0x7C00, "conversions are constant expressions");

} // namespace
} // namespace vnh::core
