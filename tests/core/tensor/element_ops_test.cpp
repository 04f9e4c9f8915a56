#include "core/tensor/element_ops.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <type_traits>

namespace vnh::core::ops {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
half hb(std::uint16_t raw) { return half::from_bits(raw); }

// Functors are empty and yield the element type, a byte for predicates, float for float
// functions of integers.
static_assert(std::is_empty_v<add_op> && std::is_empty_v<pow_op> && std::is_empty_v<logical_xor_op> &&
              std::is_empty_v<gelu_op> && std::is_empty_v<round_op> && std::is_empty_v<isnan_op>);
static_assert(std::is_same_v<decltype(add_op{}(half{}, half{})), half>);
static_assert(std::is_same_v<decltype(mod_op{}(std::int64_t{}, std::int64_t{})), std::int64_t>);
static_assert(std::is_same_v<decltype(less_op{}(1.0f, 2.0f)), std::uint8_t>);
static_assert(std::is_same_v<decltype(exp_op{}(1)), float>);
static_assert(std::is_same_v<decltype(exp_op{}(half{})), half>);
static_assert(std::is_same_v<decltype(abs_op{}(1)), int>);
static_assert(std::is_same_v<decltype(isnan_op{}(std::uint8_t{})), std::uint8_t>);

struct FloatCase {
    float a;
    float b;
    float expected;
};

template <typename Op> void expect_float_cases(Op op, std::initializer_list<FloatCase> cases) {
    for (const FloatCase& c : cases) {
        const float got = op(c.a, c.b);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << Op::name << "(" << c.a << ", " << c.b << ") = " << got;
        } else {
            EXPECT_EQ(bits(got), bits(c.expected)) << Op::name << "(" << c.a << ", " << c.b << ") = " << got;
        }
    }
}

TEST(ElementOps, FloatArithmetic) {
    expect_float_cases(add_op{}, {{1.5f, 2.25f, 3.75f}, {kInf, -kInf, kNaN}});
    expect_float_cases(sub_op{}, {{1.0f, 3.0f, -2.0f}, {0.0f, 0.0f, 0.0f}});
    expect_float_cases(mul_op{}, {{-3.0f, 0.5f, -1.5f}, {0.0f, kInf, kNaN}});
    expect_float_cases(div_op{}, {{1.0f, 0.0f, kInf}, {-1.0f, 0.0f, -kInf}, {0.0f, 0.0f, kNaN}, {7.0f, 2.0f, 3.5f}});
    expect_float_cases(mod_op{}, {{-7.0f, 3.0f, -1.0f}, {7.0f, -3.0f, 1.0f}, {5.0f, 0.0f, kNaN}, {kInf, 2.0f, kNaN},
                                  {5.0f, kInf, 5.0f}, {5.5f, 2.0f, 1.5f}});
    expect_float_cases(pow_op{}, {{-3.0f, 2.0f, 9.0f}, {kNaN, 2.0f, kNaN}, {-2.0f, 3.0f, -8.0f},
                                  {2.0f, 0.5f, std::pow(2.0f, 0.5f)}, {0.0f, 0.0f, 1.0f}, {-8.0f, 1.0f / 3.0f, kNaN},
                                  {1e20f, 2.0f, kInf}});
}

TEST(ElementOps, FloatMaximumAndMinimumPropagateNaNAndKeepTheLeftOnTies) {
    expect_float_cases(maximum_op{}, {{kNaN, 1.0f, kNaN}, {1.0f, kNaN, kNaN}, {-0.0f, 0.0f, -0.0f},
                                      {0.0f, -0.0f, 0.0f}, {1.0f, 2.0f, 2.0f}, {-kInf, -1.0f, -1.0f}});
    expect_float_cases(minimum_op{}, {{kNaN, 1.0f, kNaN}, {1.0f, kNaN, kNaN}, {0.0f, -0.0f, 0.0f},
                                      {-0.0f, 0.0f, -0.0f}, {1.0f, 2.0f, 1.0f}, {kInf, 3.0f, 3.0f}});
}

TEST(ElementOps, HalfArithmeticRoundsTheFloatResult) {
    EXPECT_EQ(add_op{}(half(65504.0f), half(32.0f)).bits, 0x7C00);
    EXPECT_EQ(sub_op{}(hb(0x7C00), hb(0x7C00)).bits, 0x7FFF);
    EXPECT_EQ(div_op{}(half(1.0f), half(3.0f)).bits, half(1.0f / 3.0f).bits);
    EXPECT_EQ(mod_op{}(half(-7.0f), half(3.0f)).bits, half(-1.0f).bits);
    EXPECT_EQ(mod_op{}(half(1.0f), half(0.0f)).bits, 0x7FFF);
    EXPECT_EQ(pow_op{}(half(300.0f), half(2.0f)).bits, 0x7C00);
    EXPECT_EQ(maximum_op{}(half(1.0f), hb(0xFE00)).bits, 0x7FFF);
    EXPECT_EQ(maximum_op{}(hb(0xFE00), half(1.0f)).bits, 0x7FFF);
    EXPECT_EQ(minimum_op{}(half(-0.0f), half(0.0f)).bits, 0x8000);
    EXPECT_EQ(mul_op{}(half(0x1p-14f), half(0x1p-11f)).bits, 0x0000); // 2^-25 ties to zero
}

template <typename T> struct IntCase {
    T a;
    T b;
    T expected;
};

template <typename Op, typename T> void expect_int_cases(Op op, std::initializer_list<IntCase<T>> cases) {
    for (const IntCase<T>& c : cases) {
        EXPECT_EQ(+op(c.a, c.b), +c.expected) << Op::name << "(" << +c.a << ", " << +c.b << ")";
    }
}

TEST(ElementOps, IntegerArithmeticWraps) {
    using I32 = IntCase<std::int32_t>;
    using U8 = IntCase<std::uint8_t>;
    using I64 = IntCase<std::int64_t>;
    expect_int_cases<add_op, std::uint8_t>(add_op{}, {U8{200, 100, 44}, U8{255, 1, 0}});
    expect_int_cases<add_op, std::int32_t>(add_op{}, {I32{kInt32Max, 1, kInt32Min}, I32{-5, 3, -2}});
    expect_int_cases<add_op, std::int64_t>(add_op{}, {I64{std::numeric_limits<std::int64_t>::max(), 1, kInt64Min}});
    expect_int_cases<sub_op, std::uint8_t>(sub_op{}, {U8{3, 5, 254}});
    expect_int_cases<sub_op, std::int32_t>(sub_op{}, {I32{kInt32Min, 1, kInt32Max}});
    expect_int_cases<mul_op, std::uint8_t>(mul_op{}, {U8{16, 16, 0}, U8{255, 255, 1}});
    expect_int_cases<mul_op, std::int32_t>(mul_op{}, {I32{65536, 65536, 0}, I32{-3, 7, -21}, I32{kInt32Min, -1, kInt32Min}});
    expect_int_cases<mul_op, std::int64_t>(mul_op{}, {I64{std::int64_t{1} << 62, 4, 0}});
}

TEST(ElementOps, IntegerDivisionNeverTraps) {
    using I32 = IntCase<std::int32_t>;
    using I64 = IntCase<std::int64_t>;
    using U8 = IntCase<std::uint8_t>;
    expect_int_cases<div_op, std::int32_t>(div_op{}, {I32{7, 2, 3}, I32{-7, 2, -3}, I32{7, 0, 0}, I32{-7, 0, 0},
                                                      I32{kInt32Min, -1, kInt32Min}, I32{kInt32Max, -1, -kInt32Max},
                                                      I32{kInt32Min, 1, kInt32Min}});
    expect_int_cases<div_op, std::int64_t>(div_op{}, {I64{kInt64Min, -1, kInt64Min}, I64{9, 0, 0}, I64{-9, 4, -2}});
    expect_int_cases<div_op, std::uint8_t>(div_op{}, {U8{7, 0, 0}, U8{200, 3, 66}, U8{255, 255, 1}});
}

TEST(ElementOps, IntegerRemainderNeverTraps) {
    using I32 = IntCase<std::int32_t>;
    using I64 = IntCase<std::int64_t>;
    using U8 = IntCase<std::uint8_t>;
    expect_int_cases<mod_op, std::int32_t>(mod_op{}, {I32{7, -3, 1}, I32{-7, 3, -1}, I32{7, 0, 0}, I32{kInt32Min, -1, 0},
                                                      I32{kInt32Min, 3, -2}});
    expect_int_cases<mod_op, std::int64_t>(mod_op{}, {I64{kInt64Min, -1, 0}, I64{-9, 4, -1}, I64{5, 0, 0}});
    expect_int_cases<mod_op, std::uint8_t>(mod_op{}, {U8{200, 7, 4}, U8{9, 0, 0}});
}

// Integer powers: b == 2 squares with wrap-around; other non-negative exponents give the
// exact power modulo 2^width; negative exponents give the truncated value, with 0 for a
// zero base.
TEST(ElementOps, IntegerPowerIsDefinedForEveryInput) {
    using I32 = IntCase<std::int32_t>;
    using I64 = IntCase<std::int64_t>;
    using U8 = IntCase<std::uint8_t>;
    expect_int_cases<pow_op, std::int32_t>(
        pow_op{}, {I32{3, 2, 9}, I32{-3, 3, -27}, I32{0, 0, 1}, I32{2, -1, 0}, I32{1, -5, 1}, I32{-1, -3, -1},
                   I32{-1, -4, 1}, I32{0, -1, 0}, I32{-2, -1, 0}, I32{2, 30, 1 << 30}, I32{2, 31, kInt32Min},
                   I32{2, 32, 0}, I32{65536, 2, 0}, I32{3, 21, static_cast<std::int32_t>(10460353203ULL & 0xFFFFFFFFULL)},
                   I32{7, kInt32Max, static_cast<std::int32_t>(0xB6DB6DB7U)}});
    expect_int_cases<pow_op, std::int64_t>(
        pow_op{}, {I64{3, 39, 4052555153018976267LL}, I64{3, 35, 50031545098999707LL}, I64{-2, 63, kInt64Min},
                   I64{2, 64, 0}, I64{10, -2, 0}});
    expect_int_cases<pow_op, std::uint8_t>(
        pow_op{}, {U8{16, 2, 0}, U8{2, 8, 0}, U8{3, 5, 243}, U8{3, 6, 217}, U8{255, 255, 255}, U8{0, 0, 1}});
}

// Every UInt8 pair against a plain reference, also checking that nothing traps.
TEST(ElementOps, UInt8DivisionRemainderAndPowerOverAllPairs) {
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const auto x = static_cast<std::uint8_t>(a);
            const auto y = static_cast<std::uint8_t>(b);
            unsigned power = 1;
            for (unsigned i = 0; i < b; ++i) {
                power = (power * a) & 0xFFU;
            }
            ASSERT_EQ(div_op{}(x, y), b == 0 ? 0U : a / b) << a << " / " << b;
            ASSERT_EQ(mod_op{}(x, y), b == 0 ? 0U : a % b) << a << " % " << b;
            ASSERT_EQ(pow_op{}(x, y), power) << a << " ^ " << b;
        }
    }
}

TEST(ElementOps, IntegerMaximumAndMinimum) {
    EXPECT_EQ(maximum_op{}(-1, 1), 1);
    EXPECT_EQ(minimum_op{}(-1, 1), -1);
    EXPECT_EQ(maximum_op{}(std::uint8_t{200}, std::uint8_t{100}), 200);
    EXPECT_EQ(minimum_op{}(std::uint8_t{200}, std::uint8_t{100}), 100);
    EXPECT_EQ(maximum_op{}(kInt64Min, std::int64_t{0}), 0);
}

TEST(ElementOps, FloatComparisonsFollowIEEE) {
    struct Row {
        float a;
        float b;
        std::uint8_t eq, ne, gt, ge, lt, le;
    };
    const Row rows[] = {
        {kNaN, kNaN, 0, 1, 0, 0, 0, 0}, {kNaN, 1.0f, 0, 1, 0, 0, 0, 0}, {1.0f, kNaN, 0, 1, 0, 0, 0, 0},
        {-0.0f, 0.0f, 1, 0, 0, 1, 0, 1}, {1e-40f, 0.0f, 0, 1, 1, 1, 0, 0}, {-kInf, 1.0f, 0, 1, 0, 0, 1, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(equal_op{}(r.a, r.b), r.eq) << r.a << " == " << r.b;
        EXPECT_EQ(not_equal_op{}(r.a, r.b), r.ne) << r.a << " != " << r.b;
        EXPECT_EQ(greater_op{}(r.a, r.b), r.gt) << r.a << " > " << r.b;
        EXPECT_EQ(greater_equal_op{}(r.a, r.b), r.ge) << r.a << " >= " << r.b;
        EXPECT_EQ(less_op{}(r.a, r.b), r.lt) << r.a << " < " << r.b;
        EXPECT_EQ(less_equal_op{}(r.a, r.b), r.le) << r.a << " <= " << r.b;
        // Half operands compare by their widened values.
        const half ha(r.a);
        const half hb_(r.b);
        EXPECT_EQ(less_op{}(ha, hb_), less_op{}(static_cast<float>(ha), static_cast<float>(hb_)));
        EXPECT_EQ(equal_op{}(ha, hb_), equal_op{}(static_cast<float>(ha), static_cast<float>(hb_)));
    }
}

TEST(ElementOps, IntegerComparisonsAreSignedOrUnsignedByType) {
    EXPECT_EQ(less_op{}(-1, 1), 1);
    EXPECT_EQ(less_op{}(std::int64_t{-1}, std::int64_t{1}), 1);
    EXPECT_EQ(greater_op{}(std::uint8_t{255}, std::uint8_t{1}), 1);
    EXPECT_EQ(equal_op{}(std::uint8_t{2}, std::uint8_t{1}), 0); // Bool bytes compare by value
}

TEST(ElementOps, LogicalOperationsTreatNonZeroAsTrue) {
    struct Row {
        float a;
        float b;
        std::uint8_t land, lor, lxor;
    };
    const Row rows[] = {
        {kNaN, 0.5f, 1, 1, 0}, {-0.0f, 0.0f, 0, 0, 0}, {-0.0f, kNaN, 0, 1, 1}, {1e-40f, 0.0f, 0, 1, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(logical_and_op{}(r.a, r.b), r.land) << r.a << " && " << r.b;
        EXPECT_EQ(logical_or_op{}(r.a, r.b), r.lor) << r.a << " || " << r.b;
        EXPECT_EQ(logical_xor_op{}(r.a, r.b), r.lxor) << r.a << " ^ " << r.b;
    }
    EXPECT_EQ(logical_and_op{}(hb(0x7E00), hb(0x0001)), 1);
    EXPECT_EQ(logical_or_op{}(hb(0x8000), hb(0x0000)), 0);
    EXPECT_EQ(logical_and_op{}(std::uint8_t{2}, std::uint8_t{1}), 1);
    EXPECT_EQ(logical_xor_op{}(std::uint8_t{1}, std::uint8_t{1}), 0);
    EXPECT_EQ(logical_xor_op{}(std::uint8_t{0}, std::uint8_t{1}), 1);
    EXPECT_EQ(logical_or_op{}(0, kInt32Min), 1);
}

struct UnaryCase {
    float input;
    float expected;
};

template <typename Op> void expect_unary(Op op, std::initializer_list<UnaryCase> cases) {
    for (const UnaryCase& c : cases) {
        const float got = op(c.input);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << Op::name << "(" << c.input << ") = " << got;
        } else {
            EXPECT_EQ(bits(got), bits(c.expected)) << Op::name << "(" << c.input << ") = " << got;
        }
    }
}

TEST(ElementOps, FloatUnaryEdgeValues) {
    expect_unary(abs_op{}, {{-0.0f, 0.0f}, {-3.0f, 3.0f}, {-kInf, kInf}});
    expect_unary(neg_op{}, {{0.0f, -0.0f}, {-3.0f, 3.0f}});
    expect_unary(square_op{}, {{-3.0f, 9.0f}, {1e20f, kInf}});
    expect_unary(relu_op{}, {{kNaN, kNaN}, {-2.0f, 0.0f}, {-0.0f, -0.0f}, {2.5f, 2.5f}});
    expect_unary(sign_op{}, {{kNaN, 0.0f}, {-0.0f, 0.0f}, {-5.0f, -1.0f}, {1e-40f, 1.0f}});
    expect_unary(round_op{}, {{0.5f, 0.0f}, {1.5f, 2.0f}, {2.5f, 2.0f}, {-0.5f, -0.0f}, {-1.5f, -2.0f},
                              {-2.5f, -2.0f}, {-0.3f, -0.0f}, {-0.4f, -0.0f}, {0.49999997f, 0.0f}, {kInf, kInf},
                              {-kInf, -kInf}, {kNaN, kNaN}, {8388609.0f, 8388609.0f}, {3.7f, 4.0f}});
    expect_unary(floor_op{}, {{-1.5f, -2.0f}, {-0.5f, -1.0f}});
    expect_unary(ceil_op{}, {{-1.5f, -1.0f}, {-0.5f, -0.0f}});
    expect_unary(trunc_op{}, {{-1.5f, -1.0f}, {2.9f, 2.0f}});
    expect_unary(reciprocal_op{}, {{0.0f, kInf}, {-0.0f, -kInf}, {4.0f, 0.25f}});
    expect_unary(rsqrt_op{}, {{0.0f, kInf}, {4.0f, 0.5f}});
    expect_unary(sqrt_op{}, {{-1.0f, kNaN}, {9.0f, 3.0f}});
    expect_unary(log_op{}, {{0.0f, -kInf}, {-1.0f, kNaN}, {1.0f, 0.0f}});
    expect_unary(log1p_op{}, {{-1.0f, -kInf}});
    expect_unary(log2_op{}, {{8.0f, 3.0f}});
    expect_unary(log10_op{}, {{1000.0f, 3.0f}});
    expect_unary(exp_op{}, {{0.0f, 1.0f}, {-kInf, 0.0f}});
    expect_unary(exp2_op{}, {{10.0f, 1024.0f}});
    expect_unary(acos_op{}, {{2.0f, 0.0f}, {kNaN, kNaN}});
    expect_unary(asin_op{}, {{-3.0f, -std::numbers::pi_v<float> / 2.0f}});
    expect_unary(gelu_op{}, {{0.0f, 0.0f}});
    expect_unary(sigmoid_op{}, {{-100.0f, 0.0f}, {100.0f, 1.0f}, {0.0f, 0.5f}});
    expect_unary(swish_op{}, {{-100.0f, -0.0f}, {0.0f, 0.0f}});
    expect_unary(tanh_op{}, {{kInf, 1.0f}});
    expect_unary(atan_op{}, {{kInf, std::numbers::pi_v<float> / 2.0f}});
}

TEST(ElementOps, GeluUsesTheFixedConstantsAndOrder) {
    EXPECT_EQ(bits(static_cast<float>(2.0 / std::numbers::pi)), 0x3F22F983U);
    EXPECT_EQ(bits(std::sqrt(static_cast<float>(2.0 / std::numbers::pi))), bits(gelu_op::kScale));
    EXPECT_EQ(bits(0.044715f), bits(gelu_op::kCubic));
    for (const float x : {-3.0f, -1.0f, -0.25f, 0.5f, 1.0f, 2.0f}) {
        const double xd = x;
        const double reference =
            0.5 * xd * (1.0 + std::tanh(std::sqrt(2.0 / std::numbers::pi) * (xd + 0.044715 * xd * xd * xd)));
        EXPECT_NEAR(gelu_op{}(x), reference, 2e-6) << "x = " << x;
    }
}

TEST(ElementOps, Int32UnaryKeepsIntegerRules) {
    EXPECT_EQ(abs_op{}(kInt32Min), kInt32Min);
    EXPECT_EQ(abs_op{}(-7), 7);
    EXPECT_EQ(neg_op{}(kInt32Min), kInt32Min);
    EXPECT_EQ(square_op{}(65536), 0);
    EXPECT_EQ(relu_op{}(-3), 0);
    EXPECT_EQ(sign_op{}(-7), -1);
    EXPECT_EQ(sign_op{}(0), 0);
    for (const int x : {-5, 0, 7}) {
        EXPECT_EQ(floor_op{}(x), x);
        EXPECT_EQ(ceil_op{}(x), x);
        EXPECT_EQ(round_op{}(x), x);
        EXPECT_EQ(trunc_op{}(x), x);
    }
    EXPECT_EQ(abs_op{}(std::int64_t{-9}), 9);
    EXPECT_EQ(neg_op{}(std::uint8_t{1}), 255);
}

TEST(ElementOps, FloatFunctionsOfIntegersComputeOnTheFloatValue) {
    EXPECT_EQ(exp_op{}(0), 1.0f);
    EXPECT_EQ(exp_op{}(1), std::exp(1.0f));
    EXPECT_EQ(reciprocal_op{}(0), kInf);
    EXPECT_EQ(sqrt_op{}(16), 4.0f);
    EXPECT_EQ(acos_op{}(2), 0.0f);
    EXPECT_EQ(sigmoid_op{}(kInt32Min), 0.0f);
}

TEST(ElementOps, HalfUnaryRoundsTheFloatResult) {
    EXPECT_EQ(exp_op{}(half(12.0f)).bits, 0x7C00);
    EXPECT_EQ(sqrt_op{}(half(-1.0f)).bits, 0x7FFF);
    EXPECT_EQ(round_op{}(half(2.5f)).bits, half(2.0f).bits);
    EXPECT_EQ(neg_op{}(half(0.0f)).bits, 0x8000);
    EXPECT_EQ(abs_op{}(half(-2.0f)).bits, half(2.0f).bits);
}

TEST(ElementOps, Predicates) {
    struct Row {
        float x;
        std::uint8_t finite, inf, nan, not_;
    };
    const Row rows[] = {
        {kNaN, 0, 0, 1, 0}, {kInf, 0, 1, 0, 0}, {-kInf, 0, 1, 0, 0},
        {-0.0f, 1, 0, 0, 1}, {1e-40f, 1, 0, 0, 0}, {3.0f, 1, 0, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(isfinite_op{}(r.x), r.finite) << r.x;
        EXPECT_EQ(isinf_op{}(r.x), r.inf) << r.x;
        EXPECT_EQ(isnan_op{}(r.x), r.nan) << r.x;
        EXPECT_EQ(logical_not_op{}(r.x), r.not_) << r.x;
    }
    for (const std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{7}}) {
        EXPECT_EQ(isfinite_op{}(byte), 1);
        EXPECT_EQ(isinf_op{}(byte), 0);
        EXPECT_EQ(isnan_op{}(byte), 0);
        EXPECT_EQ(logical_not_op{}(byte), byte == 0 ? 1 : 0);
    }
    EXPECT_EQ(isfinite_op{}(kInt32Min), 1);
    EXPECT_EQ(logical_not_op{}(0), 1);
    EXPECT_EQ(logical_not_op{}(-3), 0);
    EXPECT_EQ(isnan_op{}(hb(0xFE00)), 1);
    EXPECT_EQ(isinf_op{}(hb(0xFC00)), 1);
    EXPECT_EQ(logical_not_op{}(hb(0x8000)), 1);
}

} // namespace
} // namespace vnh::core::ops
