#include "core/tensor/kernels/sh_value_quant.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_diagnostics.hpp"
#include "core/tensor/kernels/sh_swizzle.hpp"

namespace {

using namespace vnh::core;
namespace q = vnh::core::sh_value_quant;

constexpr std::uint16_t kCodeSentinel = 0xBEEF;

// Swizzled float rows for n rows of k coefficients holding value(r, f) at canonical float f.
template <class Value>
std::vector<float> swizzled_rows(std::uint64_t n, std::uint32_t k, Value value) {
    std::vector<float> canonical(n * 3 * k);
    for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint32_t f = 0; f < 3 * k; ++f) canonical[r * 3 * k + f] = value(r, f);
    }
    std::vector<float> swizzled(sh_swizzled_floats(n, k), 0.0f);
    reorder_sh_to_swizzled(canonical.data(), swizzled.data(), n, k, k, nullptr);
    return swizzled;
}

struct Encoded {
    std::vector<std::uint16_t> codes;
    std::vector<float> bounds;
};

Encoded encode(const std::vector<float>& swizzled, std::uint64_t n, std::uint32_t k) {
    Encoded e;
    e.codes.assign((n + 31) / 32 * 32 * 3 * k, kCodeSentinel);
    e.bounds.assign(2 * ((n + 255) / 256), -1.0f);
    q::encode_shN_float4_to_u16(swizzled.data(), e.codes.data(), e.bounds.data(), n, k, nullptr);
    return e;
}

std::vector<float> decode_all(const Encoded& e, std::uint64_t n, std::uint32_t k, std::uint32_t k_layout) {
    std::vector<float> out(n * 3 * k, -1.0f);
    q::decode_shN_u16_range_to_canonical(e.codes.data(), e.bounds.data(), out.data(), 0, out.size(), n, k, k_layout,
                                         nullptr);
    return out;
}

class ShValueQuantTest : public ::testing::Test {
protected:
    void TearDown() override {
        reset_cuda_diagnostics_for_testing();
        (void)vnh::cuda::get_last_error();
    }
};

TEST_F(ShValueQuantTest, DecodeStepIsOneOver65535RoundedToFloat) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(q::decode_step), 0x37800080u);
    EXPECT_EQ(q::decode_step, static_cast<float>(1.0 / 65535.0));
    EXPECT_EQ(65535.0f * q::decode_step, 1.0f);
}

TEST_F(ShValueQuantTest, CodesLieAtTheQ16IndexAndDecodeWithinOneStep) {
    const std::uint64_t n = 33;
    const std::uint32_t k = 3;
    const auto value = [](std::uint64_t r, std::uint32_t f) { return static_cast<float>(r) * 0.25f - 0.1f * f; };
    const Encoded e = encode(swizzled_rows(n, k, value), n, k);
    ASSERT_EQ(e.codes.size(), 576u);
    ASSERT_EQ(e.bounds.size(), 2u);

    const float lo = e.bounds[0];
    const float hi = e.bounds[1];
    EXPECT_FLOAT_EQ(lo, value(0, 8));
    EXPECT_FLOAT_EQ(hi, value(32, 0));
    const float step = (hi - lo) / 65535.0f;
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < 3 * k; ++j) {
            const std::uint64_t index = ((i / 32) * (k * 3) + j) * 32 + i % 32;
            const std::uint16_t code = e.codes[index];
            const float decoded = std::fma(hi - lo, static_cast<float>(code) * q::decode_step, lo);
            EXPECT_NEAR(decoded, value(i, j), step * 0.5f + 1e-6f) << i << "," << j;
        }
    }
    // Rows past N in the last group of 32 are never written.
    for (std::uint64_t i = n; i < 64; ++i) {
        for (std::uint32_t j = 0; j < 3 * k; ++j) EXPECT_EQ(e.codes[((i / 32) * 9 + j) * 32 + i % 32], kCodeSentinel);
    }
}

TEST_F(ShValueQuantTest, ExtremesEncodeToTheEndCodesAndDecodeExactly) {
    const std::uint64_t n = 40;
    const auto value = [](std::uint64_t r, std::uint32_t f) { return std::sin(static_cast<float>(r * 7 + f)); };
    const Encoded e = encode(swizzled_rows(n, 8, value), n, 8);
    const std::vector<float> back = decode_all(e, n, 8, 8);
    bool saw_lo = false;
    bool saw_hi = false;
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < 24; ++j) {
            const std::uint16_t code = e.codes[q::code_index(i, j, 24)];
            if (code == 0) {
                saw_lo = true;
                EXPECT_EQ(back[i * 24 + j], e.bounds[0]);
            }
            if (code == 65535) {
                // 65535 * step rounds to 1: the top code gives lo + (hi - lo), which need not be hi.
                saw_hi = true;
                EXPECT_EQ(back[i * 24 + j], e.bounds[0] + (e.bounds[1] - e.bounds[0]));
            }
        }
    }
    EXPECT_TRUE(saw_lo);
    EXPECT_TRUE(saw_hi);
}

TEST_F(ShValueQuantTest, EachCellTakesBoundsFromItsOwnRows) {
    const std::uint64_t n = 300;  // the last cell holds rows 256..299 only
    const auto value = [](std::uint64_t r, std::uint32_t f) {
        return r < 256 ? static_cast<float>(f) : 100.0f + static_cast<float>(r - 256) - static_cast<float>(f);
    };
    const Encoded e = encode(swizzled_rows(n, 3, value), n, 3);
    ASSERT_EQ(e.bounds.size(), 4u);
    EXPECT_EQ(e.bounds[0], 0.0f);
    EXPECT_EQ(e.bounds[1], 8.0f);
    EXPECT_EQ(e.bounds[2], 100.0f - 8.0f);
    EXPECT_EQ(e.bounds[3], 100.0f + 43.0f);
}

TEST_F(ShValueQuantTest, EqualValuesEncodeAsZeroAndDecodeToLo) {
    const std::uint64_t n = 50;
    const Encoded e = encode(swizzled_rows(n, 3, [](std::uint64_t, std::uint32_t) { return 0.75f; }), n, 3);
    EXPECT_EQ(e.bounds[0], 0.75f);
    EXPECT_EQ(e.bounds[1], 0.75f);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < 9; ++j) EXPECT_EQ(e.codes[q::code_index(i, j, 9)], 0u);
    }
    for (float v : decode_all(e, n, 3, 3)) EXPECT_EQ(v, 0.75f);
}

TEST_F(ShValueQuantTest, NanEncodesAsZeroAndLeavesTheBounds) {
    const std::uint64_t n = 4;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto value = [nan](std::uint64_t r, std::uint32_t f) {
        return r == 2 && f == 5 ? nan : static_cast<float>(r + f);
    };
    const Encoded e = encode(swizzled_rows(n, 3, value), n, 3);
    EXPECT_EQ(e.bounds[0], 0.0f);
    EXPECT_EQ(e.bounds[1], 3.0f + 8.0f);
    EXPECT_EQ(e.codes[q::code_index(2, 5, 9)], 0u);
}

TEST_F(ShValueQuantTest, PaddingLanesOfTheLastSlotAreNotEncoded) {
    const std::uint64_t n = 32;
    std::vector<float> swizzled = swizzled_rows(n, 15, [](std::uint64_t r, std::uint32_t f) {
        return static_cast<float>(r) * 0.01f + static_cast<float>(f) * 0.001f;
    });
    // Lanes 1..3 of slot 11 (floats 45..47) are padding: poison them.
    for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint32_t lane = 1; lane < 4; ++lane) swizzled[sh_slot_element(r, 11, 12) * 4 + lane] = 1e9f;
    }
    const Encoded e = encode(swizzled, n, 15);
    EXPECT_EQ(e.codes.size(), 1440u);
    EXPECT_LT(e.bounds[1], 1.0f);
}

TEST_F(ShValueQuantTest, EncodeWithoutRowsOrCoefficientsWritesNothing) {
    std::vector<std::uint16_t> codes(4, kCodeSentinel);
    std::vector<float> bounds(2, -1.0f);
    q::encode_shN_float4_to_u16(nullptr, codes.data(), bounds.data(), 0, 3, nullptr);
    q::encode_shN_float4_to_u16(nullptr, codes.data(), bounds.data(), 10, 0, nullptr);
    EXPECT_EQ(codes[0], kCodeSentinel);
    EXPECT_EQ(bounds[0], -1.0f);
}

TEST_F(ShValueQuantTest, RangeDecodeReadsRowsOfAWiderLayout) {
    const std::uint64_t n = 70;
    const auto value = [](std::uint64_t r, std::uint32_t f) { return static_cast<float>(r) - 2.0f * f; };
    const Encoded e = encode(swizzled_rows(n, 15, value), n, 15);
    // Canonical [n, 3, 3] elements 50..199 out of codes encoded for 15 coefficients.
    std::vector<float> out(150, -1.0f);
    q::decode_shN_u16_range_to_canonical(e.codes.data(), e.bounds.data(), out.data(), 50, out.size(), n, 3, 15,
                                         nullptr);
    const float step = (e.bounds[1] - e.bounds[0]) / 65535.0f;
    for (std::uint64_t t = 0; t < out.size(); ++t) {
        const std::uint64_t g = 50 + t;
        EXPECT_NEAR(out[t], value(g / 9, static_cast<std::uint32_t>(g % 9)), step) << t;
    }
}

TEST_F(ShValueQuantTest, F16RangeDecodeReadsTheHalfLayout) {
    const std::uint64_t n = 35;
    const auto value = [](std::uint64_t r, std::uint32_t f) { return static_cast<float>(r) * 0.5f + f; };
    const std::vector<float> swizzled = swizzled_rows(n, 8, value);
    std::vector<half> halves;
    for (float v : swizzled) halves.push_back(half(v));
    std::vector<float> out(n * 9, -1.0f);
    q::decode_shN_f16_range_to_canonical(halves.data(), out.data(), 0, out.size(), n, 3, 8, nullptr);
    for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint32_t f = 0; f < 9; ++f) EXPECT_EQ(out[r * 9 + f], value(r, f)) << r << "," << f;
    }
}

TEST_F(ShValueQuantTest, RangeChecks) {
    const std::vector<std::uint16_t> codes(q::code_index(31, 8, 9) + 1, 0);
    const std::vector<float> bounds{0.0f, 1.0f};
    const std::vector<half> halves(sh_swizzled_floats(10, 3));
    std::vector<float> out(90);

    // A range ending exactly at 3K * N is accepted; one element more is not.
    EXPECT_NO_THROW(
        q::decode_shN_u16_range_to_canonical(codes.data(), bounds.data(), out.data(), 0, 90, 10, 3, 3, nullptr));
    EXPECT_NO_THROW(
        q::decode_shN_u16_range_to_canonical(codes.data(), bounds.data(), out.data(), 89, 1, 10, 3, 3, nullptr));
    EXPECT_THROW(
        q::decode_shN_u16_range_to_canonical(codes.data(), bounds.data(), out.data(), 1, 90, 10, 3, 3, nullptr),
        std::out_of_range);
    EXPECT_THROW(q::decode_shN_f16_range_to_canonical(halves.data(), out.data(), 90, 1, 10, 3, 3, nullptr),
                 std::out_of_range);

    const auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no exception";
    };
    EXPECT_EQ(message([&] {
                  q::decode_shN_u16_range_to_canonical(nullptr, bounds.data(), out.data(), 0, 1, 10, 3, 3, nullptr);
              }),
              "Invalid bounded q16 SH decode arguments");
    EXPECT_EQ(message([&] {
                  q::decode_shN_u16_range_to_canonical(codes.data(), bounds.data(), out.data(), 0, 1, 10, 8, 3,
                                                       nullptr);
              }),
              "Invalid bounded q16 SH decode arguments");
    EXPECT_EQ(message([&] {
                  q::decode_shN_u16_range_to_canonical(codes.data(), bounds.data(), out.data(), 0, 1, 0, 3, 3,
                                                       nullptr);
              }),
              "Invalid bounded SH decode arguments");
    EXPECT_EQ(message([&] { q::decode_shN_f16_range_to_canonical(nullptr, out.data(), 0, 1, 10, 3, 3, nullptr); }),
              "Invalid bounded f16 SH decode arguments");
    EXPECT_EQ(message([&] { q::decode_shN_f16_range_to_canonical(halves.data(), out.data(), 0, 1, 10, 8, 3, nullptr); }),
              "Invalid bounded f16 SH decode arguments");
    EXPECT_EQ(message([&] { q::check_decode_range(0, 1, std::numeric_limits<std::uint64_t>::max() / 2, 15); }),
              "Bounded SH decode range exceeds canonical tensor");
    // Nothing to decode: no argument is looked at.
    EXPECT_NO_THROW(q::decode_shN_u16_range_to_canonical(nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr));
    EXPECT_NO_THROW(q::decode_shN_f16_range_to_canonical(nullptr, nullptr, 0, 0, 0, 0, 0, nullptr));
}

} // namespace
