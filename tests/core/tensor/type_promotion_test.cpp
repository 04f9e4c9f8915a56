#include "core/tensor/type_promotion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace vnh::core {
namespace {

using D = DataType;

TEST(TypePromotion, FullTable) {
    // Rows: first operand, columns: second operand, both in code order Float32 .. UInt32.
    const D F32 = D::Float32, F16 = D::Float16, I32 = D::Int32, I64 = D::Int64, U8 = D::UInt8, B = D::Bool,
            U32 = D::UInt32;
    const D table[7][7] = {
        {F32, F32, F32, F32, F32, F32, F32}, {F32, F16, F16, F16, F16, F16, F16}, {F32, F16, I32, I64, I32, I32, I32},
        {F32, F16, I64, I64, I64, I64, I64}, {F32, F16, I32, I64, U8, U8, U8},    {F32, F16, I32, I64, U8, B, U32},
        {F32, F16, I32, I64, U8, U32, U32},
    };
    for (int a = 0; a < 7; ++a) {
        for (int b = 0; b < 7; ++b) {
            EXPECT_EQ(promote_types(static_cast<D>(a), static_cast<D>(b)), table[a][b])
                << dtype_name(static_cast<D>(a)) << " with " << dtype_name(static_cast<D>(b));
        }
    }
}

static_assert(promote_types(D::UInt8, D::UInt32) == D::UInt8);
static_assert(promote_types(D::UInt32, D::Int32) == D::Int32);
static_assert(promote_types(D::Bool, D::Int64) == D::Int64);
static_assert(promote_types(D::Float16, D::Float32) == D::Float32);

TEST(TypePromotion, ArithmeticResultTypes) {
    struct Case {
        D a;
        D b;
        bool promote_integral_to_float;
        D expected;
    };
    const Case cases[] = {
        {D::Int32, D::Int32, true, D::Float32},   {D::Float16, D::Int32, true, D::Float16},
        {D::Int64, D::UInt8, true, D::Float32},   {D::Bool, D::Bool, true, D::Float32},
        {D::UInt32, D::UInt32, true, D::Float32}, {D::UInt8, D::UInt32, false, D::UInt8},
        {D::Int32, D::Float16, false, D::Float16}, {D::Bool, D::Int64, false, D::Int64},
        {D::UInt32, D::Bool, false, D::UInt32},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arithmetic_result_dtype(c.a, c.b, c.promote_integral_to_float), c.expected)
            << dtype_name(c.a) << " with " << dtype_name(c.b);
    }
}

TEST(TypePromotion, TwoBoolOperandsAreRefusedWithTheCallersSite) {
    const char* const pattern = "VNH boundary contract failed: result_dtype != DataType::Bool \xE2\x80\x94 "
                                "arithmetic on two Bool tensors is unsupported; use a logical operation "
                                "\\(.*type_promotion_test\\.cpp:[0-9]+\\)";
    try {
        (void)arithmetic_result_dtype(D::Bool, D::Bool, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::MatchesRegex(pattern));
    }
    try {
        require_arithmetic_dtype(D::Bool);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::MatchesRegex(pattern));
    }
    EXPECT_NO_THROW(require_arithmetic_dtype(D::UInt8));
}

} // namespace
} // namespace vnh::core
