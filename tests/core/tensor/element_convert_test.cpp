#include "core/tensor/element_convert.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vnh::core {
namespace {

using D = DataType;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

template <DataType From, DataType To> struct Case {
    dtype_element_t<From> input;
    dtype_element_t<To> expected;
};

template <DataType From, DataType To> void expect_cases(const std::vector<Case<From, To>>& cases) {
    for (const auto& c : cases) {
        const auto got = convert_element<From, To>(c.input);
        const auto via_functor = tensor_ops::ConvertFunctor<From, To>{}(c.input);
        if constexpr (To == D::Float32) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.expected))
                << dtype_name(From) << " input " << +c.input;
        } else if constexpr (To == D::Float16) {
            EXPECT_EQ(got.bits, c.expected.bits) << dtype_name(From) << " input " << +c.input;
        } else {
            EXPECT_EQ(+got, +c.expected) << dtype_name(From) << " input " << +c.input << " to " << dtype_name(To);
        }
        if constexpr (To == D::Float16) {
            EXPECT_EQ(via_functor.bits, got.bits);
        } else if constexpr (To == D::Float32) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(via_functor), std::bit_cast<std::uint32_t>(got));
        } else {
            EXPECT_EQ(via_functor, got);
        }
    }
}

half hb(std::uint16_t bits) { return half::from_bits(bits); }

TEST(ElementConvert, Float32ToIntegers) {
    expect_cases<D::Float32, D::Int32>({
        {2.9f, 2},
        {-2.9f, -2},
        {-0.0f, 0},
        {2147483520.0f, 2147483520},
        {-2147483648.0f, kInt32Min},
        {2147483648.0f, kInt32Min},
        {-3e9f, kInt32Min},
        {kNaN, kInt32Min},
        {kInf, kInt32Min},
        {-kInf, kInt32Min},
    });
    expect_cases<D::Float32, D::Int64>({
        {-7.5f, -7},
        {1e18f, 999999984306749440LL},
        {9223371487098961920.0f, 9223371487098961920LL},
        {9223372036854775808.0f, kInt64Min},
        {-9223372036854775808.0f, kInt64Min},
        {1e19f, kInt64Min},
        {kNaN, kInt64Min},
        {-kInf, kInt64Min},
    });
    expect_cases<D::Float32, D::UInt32>({
        {-1.0f, 4294967295U},
        {3e9f, 3000000000U},
        {5e9f, 705032704U},
        {4294967296.0f, 0U},
        {1e19f, 0U},
        {kNaN, 0U},
        {kInf, 0U},
    });
}

TEST(ElementConvert, Float32ToUInt8WrapsTheTruncatedValue) {
    expect_cases<D::Float32, D::UInt8>({
        {kNaN, 0},
        {kInf, 0},
        {-kInf, 0},
        {-1.7f, 255},
        {255.9f, 255},
        {256.5f, 0},
        {-256.0f, 0},
        {300.0f, 44},
        {-70000.5f, 144},
        {1e30f, 0},
        {-0.9f, 0},
    });
}

// Against an independent reference: the truncated value as a 64-bit integer, reduced.
TEST(ElementConvert, Float32ToUInt8AgreesWithIntegerReferenceOverSampledFloats) {
    for (std::uint64_t raw = 0; raw <= 0xFFFFFFFFULL; raw += 4093) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
        std::uint8_t expected = 0;
        if (std::isfinite(x) && std::fabs(x) < 0x1p62f) {
            const auto truncated = static_cast<std::int64_t>(x);
            expected = static_cast<std::uint8_t>(((truncated % 256) + 256) % 256);
        }
        ASSERT_EQ((+convert_element<D::Float32, D::UInt8>(x)), +expected) << "float bits " << raw;
    }
}

TEST(ElementConvert, Float32ToBoolAndHalf) {
    expect_cases<D::Float32, D::Bool>({{-0.0f, 0}, {0.0f, 0}, {kNaN, 1}, {1e-45f, 1}, {-3.0f, 1}});
    expect_cases<D::Float32, D::Float16>({
        {65519.0f, hb(0x7BFF)},
        {65520.0f, hb(0x7C00)},
        {0x1p-25f, hb(0x0000)},
        {3 * 0x1p-26f, hb(0x0001)},
        {-kNaN, hb(0x7FFF)},
        {-kInf, hb(0xFC00)},
    });
}

TEST(ElementConvert, Float16ToOtherTypes) {
    expect_cases<D::Float16, D::Float32>({
        {hb(0xFE00), std::bit_cast<float>(0x7FFFFFFFU)},
        {hb(0xFC00), -kInf},
        {hb(0x0001), 0x1p-24f},
        {hb(0x7BFF), 65504.0f},
    });
    expect_cases<D::Float16, D::Int32>({
        {hb(0x7E00), 0},
        {hb(0x7C00), kInt32Max},
        {hb(0xFC00), kInt32Min},
        {half(-2.5f), -2},
        {hb(0x7BFF), 65504},
    });
    expect_cases<D::Float16, D::Int64>({
        {hb(0x7E00), kInt64Min},
        {hb(0x7C00), kInt64Max},
        {hb(0xFC00), kInt64Min},
        {half(-65504.0f), -65504},
    });
    expect_cases<D::Float16, D::UInt8>({{half(300.0f), 44}, {half(-1.5f), 255}, {hb(0x7E00), 0}, {hb(0x7C00), 0}});
    expect_cases<D::Float16, D::Bool>({{hb(0x7E00), 1}, {hb(0x8000), 0}, {hb(0x0001), 1}});
    expect_cases<D::Float16, D::UInt32>({{half(-1.0f), 4294967295U}, {hb(0x7E00), 0U}});
}

TEST(ElementConvert, IntegerSources) {
    expect_cases<D::Int32, D::Float32>({{16777217, 16777216.0f}, {16777219, 16777220.0f}, {-3, -3.0f}});
    expect_cases<D::Int32, D::Float16>({{70000, hb(0x7C00)}, {-70000, hb(0xFC00)}, {2049, half(2048.0f)}});
    expect_cases<D::Int32, D::Int64>({{-5, -5}, {kInt32Min, kInt32Min}});
    expect_cases<D::Int32, D::UInt8>({{-1, 255}, {256, 0}, {300, 44}});
    expect_cases<D::Int32, D::Bool>({{7, 1}, {0, 0}, {-1, 1}});
    expect_cases<D::Int64, D::Int32>({{4294967297LL, 1}, {-4294967297LL, -1}, {kInt64Min, 0}});
    expect_cases<D::Int64, D::Float32>({{9007199254740993LL, 9007199254740992.0f}, {kInt64Max, 0x1p63f}});
    expect_cases<D::Int64, D::Float16>({{65519, hb(0x7BFF)}, {65520, hb(0x7C00)}});
    expect_cases<D::Int64, D::UInt8>({{511, 255}, {-256, 0}});
    expect_cases<D::Int64, D::Bool>({{kInt64Min, 1}, {0, 0}});
    expect_cases<D::UInt8, D::Float32>({{200, 200.0f}});
    expect_cases<D::UInt8, D::Float16>({{255, half(255.0f)}});
    expect_cases<D::UInt8, D::Int32>({{200, 200}});
    expect_cases<D::UInt8, D::Int64>({{255, 255}});
    expect_cases<D::UInt8, D::Bool>({{7, 1}, {0, 0}});
    expect_cases<D::Bool, D::UInt8>({{1, 1}, {0, 0}, {2, 2}});
    expect_cases<D::Bool, D::Float32>({{1, 1.0f}, {0, 0.0f}});
    expect_cases<D::Bool, D::Int64>({{1, 1}});
    expect_cases<D::UInt32, D::Float32>({{4294967295U, 4294967296.0f}, {16777217U, 16777216.0f}});
    expect_cases<D::UInt32, D::Int64>({{4294967295U, 4294967295LL}});
}

TEST(ElementConvert, SupportedPairsFollowTheTensorMatrix) {
    // Rows: source, columns: target, in code order Float32 .. UInt32.
    const bool matrix[7][7] = {
        {1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 1, 1, 0},
        {1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 1, 1, 0}, {1, 0, 0, 0, 0, 0, 1},
    };
    for (int from = 0; from < 7; ++from) {
        for (int to = 0; to < 7; ++to) {
            EXPECT_EQ(is_supported_conversion(static_cast<D>(from), static_cast<D>(to)), matrix[from][to])
                << from << " -> " << to;
        }
    }
    EXPECT_FALSE(is_supported_conversion(static_cast<D>(7), D::Float32));
    EXPECT_FALSE(is_supported_conversion(D::Float32, static_cast<D>(7)));
}

TEST(ElementConvert, SaturatingFloatToInteger) {
    using convert::float_to_int_saturating;
    EXPECT_EQ(float_to_int_saturating<std::int32_t>(kNaN), 0);
    EXPECT_EQ(float_to_int_saturating<std::int32_t>(3e9f), kInt32Max);
    EXPECT_EQ(float_to_int_saturating<std::int32_t>(2147483648.0f), kInt32Max);
    EXPECT_EQ(float_to_int_saturating<std::int32_t>(-3e9f), kInt32Min);
    EXPECT_EQ(float_to_int_saturating<std::int32_t>(2.7f), 2);
    EXPECT_EQ(float_to_int_saturating<std::int32_t>(-2.7f), -2);
    EXPECT_EQ(float_to_int_saturating<std::int64_t>(1e19f), kInt64Max);
    EXPECT_EQ(float_to_int_saturating<std::int64_t>(-kInf), kInt64Min);
    EXPECT_EQ(float_to_int_saturating<std::uint8_t>(300.0f), 255);
    EXPECT_EQ(float_to_int_saturating<std::uint8_t>(-5.0f), 0);
    EXPECT_EQ(float_to_int_saturating<std::uint8_t>(255.9f), 255);
}

} // namespace
} // namespace vnh::core
