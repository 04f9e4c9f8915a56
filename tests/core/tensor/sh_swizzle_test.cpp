#include "core/tensor/kernels/sh_swizzle.hpp"

#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_test_log.hpp"

namespace {

using namespace vnh::core;
namespace cuda = vnh::cuda;

constexpr float kSentinel = -7.5f;

// Canonical rows [n, k, 3] with distinct values, row r float f = r * 1000 + f + 1.
std::vector<float> canonical_rows(std::uint64_t n, std::uint32_t k) {
    std::vector<float> rows(n * 3 * k);
    for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint64_t f = 0; f < 3ull * k; ++f) rows[r * 3 * k + f] = static_cast<float>(r * 1000 + f + 1);
    }
    return rows;
}

// Straight from the layout's definition: float index of lane j of slot s of row r.
std::uint64_t lane_index(std::uint64_t r, std::uint32_t s, std::uint32_t j, std::uint32_t slots) {
    const std::uint64_t group = r / 32;
    const std::uint64_t element = (group * slots + s) * 32 + (r % 32);
    return element * 4 + j;
}

// Reference swizzle of canonical rows with k_src coefficients into a layout for k_layout.
std::vector<float> reference_swizzle(const std::vector<float>& canonical, std::uint64_t n, std::uint32_t k_src,
                                     std::uint32_t k_layout) {
    const std::uint32_t slots = sh_slot_count(k_layout);
    std::vector<float> out(sh_swizzled_floats(n, k_layout), 0.0f);
    for (std::uint64_t r = 0; r < n; ++r) {
        for (std::uint32_t s = 0; s < slots; ++s) {
            for (std::uint32_t j = 0; j < 4; ++j) {
                const std::uint64_t f = 4ull * s + j;
                if (f < 3ull * k_src) out[lane_index(r, s, j, slots)] = canonical[r * 3 * k_src + f];
            }
        }
    }
    return out;
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

class ShSwizzleTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_cuda_breadcrumbs_for_testing();
        previous_checks_ = set_sh_index_checks(false);
    }
    void TearDown() override {
        set_sh_index_checks(previous_checks_);
        reset_cuda_diagnostics_for_testing();
        (void)cuda::get_last_error();
    }

    static std::string last_label() {
        const auto crumbs = cuda_breadcrumbs_most_recent_first();
        return crumbs.empty() || crumbs.front().op == nullptr ? std::string() : std::string(crumbs.front().op);
    }

private:
    bool previous_checks_ = false;
};

TEST_F(ShSwizzleTest, SlotCountsPerCoefficientCount) {
    const std::uint32_t expected[] = {0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9, 10, 11, 12, 12};
    for (std::uint32_t k = 0; k < std::size(expected); ++k) EXPECT_EQ(sh_slot_count(k), expected[k]) << k;
    EXPECT_EQ(sh_slot_count(100), 12u);
    EXPECT_EQ(sh_slot_count(std::numeric_limits<std::uint32_t>::max()), 12u);
}

TEST_F(ShSwizzleTest, BufferSizesPadToGroupsOf32) {
    EXPECT_EQ(sh_swizzled_floats(33, 15), 2u * 12 * 128);
    EXPECT_EQ(sh_swizzled_floats(33, 3), 2u * 3 * 128);
    EXPECT_EQ(sh_swizzled_floats(32, 8), 1u * 6 * 128);
    EXPECT_EQ(sh_swizzled_floats(0, 8), 0u);
    EXPECT_EQ(sh_swizzled_floats(100, 0), 0u);
}

TEST_F(ShSwizzleTest, SlotAddressesUse64Bits) {
    const std::uint64_t row = (std::uint64_t{1} << 32) + 37;  // group 2^27 + 1, lane 5
    EXPECT_EQ(sh_slot_element(row, 11, 12), (((std::uint64_t{1} << 27) + 1) * 12 + 11) * 32 + 5);
    EXPECT_EQ(sh_slot_element(37, 2, 3), (1ull * 3 + 2) * 32 + 5);
}

TEST_F(ShSwizzleTest, ReorderMatchesTheLayout) {
    struct Case {
        std::uint64_t n;
        std::uint32_t k_src;
        std::uint32_t k_layout;
    };
    for (const Case& c : {Case{33, 15, 15}, Case{33, 8, 8}, Case{33, 4, 4}, Case{33, 3, 3}, Case{1, 1, 1},
                          Case{64, 3, 15}, Case{40, 15, 3}, Case{20000, 15, 15}, Case{5, 20, 20}}) {
        const auto canonical = canonical_rows(c.n, c.k_src);
        std::vector<float> swizzled(sh_swizzled_floats(c.n, c.k_layout), kSentinel);
        reorder_sh_to_swizzled(canonical.data(), swizzled.data(), c.n, c.k_src, c.k_layout, nullptr);
        EXPECT_EQ(swizzled, reference_swizzle(canonical, c.n, c.k_src, c.k_layout))
            << c.n << " rows, K " << c.k_src << " -> " << c.k_layout;
    }
    EXPECT_EQ(last_label(), "core.sh_layout.reorder");
}

TEST_F(ShSwizzleTest, ReorderPaddingLanesAndRowsAreZero) {
    struct Case {
        std::uint32_t k;
        std::uint32_t padded_slot;  // the slot whose lanes y, z, w are padding; 12 = none
    };
    for (const Case& c : {Case{15, 11}, Case{3, 2}, Case{8, 12}, Case{4, 12}}) {
        const std::uint32_t slots = sh_slot_count(c.k);
        const auto canonical = canonical_rows(33, c.k);
        std::vector<float> swizzled(sh_swizzled_floats(33, c.k), kSentinel);
        ASSERT_EQ(swizzled.size(), 2u * slots * 32 * 4);
        reorder_sh_to_swizzled(canonical.data(), swizzled.data(), 33, c.k, c.k, nullptr);
        for (std::uint64_t r = 0; r < 64; ++r) {
            for (std::uint32_t s = 0; s < slots; ++s) {
                for (std::uint32_t j = 0; j < 4; ++j) {
                    const float v = swizzled[lane_index(r, s, j, slots)];
                    const bool pad = r >= 33 || (s == c.padded_slot && j > 0);
                    if (pad) {
                        EXPECT_EQ(bits(v), 0u) << "K " << c.k << " row " << r << " slot " << s << " lane " << j;
                    } else {
                        EXPECT_NE(v, 0.0f) << "K " << c.k << " row " << r << " slot " << s << " lane " << j;
                    }
                }
            }
        }
    }
}

TEST_F(ShSwizzleTest, EarlyReturnsWriteNothingAndRecordNoBreadcrumb) {
    std::vector<float> canonical = canonical_rows(4, 3);
    std::vector<float> swizzled(sh_swizzled_floats(4, 15), kSentinel);
    std::vector<std::int32_t> idx{0};
    const std::uint64_t before = current_cuda_breadcrumb_sequence();
    reorder_sh_to_swizzled(canonical.data(), swizzled.data(), 4, 0, 15, nullptr);
    reorder_sh_to_swizzled(canonical.data(), swizzled.data(), 0, 3, 15, nullptr);
    reorder_sh_to_swizzled(canonical.data(), swizzled.data(), 4, 3, 0, nullptr);
    undo_reorder_sh_from_swizzled(swizzled.data(), canonical.data(), 0, 3, 3, nullptr);
    shN_swizzled_copy_contiguous(swizzled.data(), swizzled.data(), 0, 0, 3, 3, nullptr);
    shN_swizzled_copy_range(swizzled.data(), swizzled.data(), 0, 4, 0, 3, 0, nullptr);
    shN_swizzled_gather_self(swizzled.data(), swizzled.data(), idx.data(), 0, 0, 3, nullptr);
    shN_swizzled_gather_to_linear(swizzled.data(), idx.data(), canonical.data(), 1, 0, 3, nullptr);
    shN_swizzled_gather_to_linear_i64(swizzled.data(), nullptr, canonical.data(), 0, 3, 3, nullptr);
    // Null pointers are fine when there is nothing to do.
    shN_swizzled_copy_contiguous(nullptr, nullptr, 0, 0, 3, 3, nullptr);
    EXPECT_EQ(current_cuda_breadcrumb_sequence(), before);
    for (float v : swizzled) ASSERT_EQ(v, kSentinel);
}

TEST_F(ShSwizzleTest, UndoReorderRoundTripsAndLeavesUnheldFloats) {
    const auto canonical = canonical_rows(45, 15);
    std::vector<float> swizzled(sh_swizzled_floats(45, 15));
    reorder_sh_to_swizzled(canonical.data(), swizzled.data(), 45, 15, 15, nullptr);
    std::vector<float> back(canonical.size(), kSentinel);
    undo_reorder_sh_from_swizzled(swizzled.data(), back.data(), 45, 15, 15, nullptr);
    EXPECT_EQ(back, canonical);
    EXPECT_EQ(last_label(), "core.sh_layout.undo_reorder");

    // A layout for K = 3 holds 12 floats: floats 12..44 of each 45-float row stay as they were.
    std::vector<float> narrow(sh_swizzled_floats(45, 3));
    reorder_sh_to_swizzled(canonical.data(), narrow.data(), 45, 15, 3, nullptr);
    std::fill(back.begin(), back.end(), kSentinel);
    undo_reorder_sh_from_swizzled(narrow.data(), back.data(), 45, 15, 3, nullptr);
    for (std::uint64_t r = 0; r < 45; ++r) {
        for (std::uint64_t f = 0; f < 45; ++f) {
            const float expected = f < 12 ? canonical[r * 45 + f] : kSentinel;
            ASSERT_EQ(back[r * 45 + f], expected) << r << ":" << f;
        }
    }
}

TEST_F(ShSwizzleTest, UndoReorderRangeExtractsCanonicalFloats) {
    const auto canonical = canonical_rows(70, 8);
    std::vector<float> swizzled(sh_swizzled_floats(70, 8));
    reorder_sh_to_swizzled(canonical.data(), swizzled.data(), 70, 8, 8, nullptr);
    std::vector<float> out(500, kSentinel);
    undo_reorder_sh_range_from_swizzled(swizzled.data(), out.data(), 1000, 500, 8, 8, nullptr);
    for (std::size_t t = 0; t < out.size(); ++t) ASSERT_EQ(out[t], canonical[1000 + t]) << t;
    EXPECT_EQ(last_label(), "core.sh_layout.undo_reorder_range");
    // Rows wider than the layout are refused.
    EXPECT_THROW(undo_reorder_sh_range_from_swizzled(swizzled.data(), out.data(), 0, 1, 15, 8, nullptr),
                 std::runtime_error);
}

TEST_F(ShSwizzleTest, CopiesAdaptSlotCountsAndKeepBits) {
    struct Case {
        std::uint32_t k_src;
        std::uint32_t k_dst;
    };
    for (const Case& c : {Case{3, 15}, Case{15, 3}, Case{8, 8}, Case{0, 8}}) {
        const std::uint64_t n = 40;
        const std::uint32_t s_src = sh_slot_count(c.k_src);
        const std::uint32_t s_dst = sh_slot_count(c.k_dst);
        std::vector<float> src(std::max<std::uint64_t>(sh_swizzled_floats(n, c.k_src), 4));
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i + 1);
        if (c.k_src == 8) {
            src[lane_index(3, 1, 2, s_src)] = -0.0f;
            src[lane_index(4, 5, 0, s_src)] = std::bit_cast<float>(0x7fc01234u);  // NaN with payload
        }
        const std::uint64_t offset = 30;
        std::vector<float> contiguous(sh_swizzled_floats(offset + n, c.k_dst), kSentinel);
        shN_swizzled_copy_contiguous(src.data(), contiguous.data(), n, offset, c.k_src, c.k_dst, nullptr);
        EXPECT_EQ(last_label(), "core.sh_layout.copy_contiguous");
        std::vector<float> ranged(sh_swizzled_floats(offset + n, c.k_dst), kSentinel);
        shN_swizzled_copy_range(src.data(), ranged.data(), 5, n - 5, offset + 5, c.k_src, c.k_dst, nullptr);
        EXPECT_EQ(last_label(), "core.sh_layout.copy_range");

        for (std::uint64_t r = 0; r < offset + n; ++r) {
            for (std::uint32_t s = 0; s < s_dst; ++s) {
                for (std::uint32_t j = 0; j < 4; ++j) {
                    const std::uint64_t at = lane_index(r, s, j, s_dst);
                    std::uint32_t expect = bits(kSentinel);
                    if (r >= offset) {
                        expect = s < s_src ? bits(src[lane_index(r - offset, s, j, s_src)]) : 0u;
                    }
                    ASSERT_EQ(bits(contiguous[at]), expect) << c.k_src << "->" << c.k_dst << " row " << r;
                    const std::uint32_t expect_range = r < offset + 5 ? bits(kSentinel) : expect;
                    ASSERT_EQ(bits(ranged[at]), expect_range) << c.k_src << "->" << c.k_dst << " row " << r;
                }
            }
        }
    }
}

TEST_F(ShSwizzleTest, GathersBetweenSwizzledBuffers) {
    const std::uint64_t n = 50;
    const std::uint32_t k = 8;
    const std::uint32_t slots = sh_slot_count(k);
    const auto canonical = canonical_rows(n, k);
    std::vector<float> src(sh_swizzled_floats(n, k));
    reorder_sh_to_swizzled(canonical.data(), src.data(), n, k, k, nullptr);
    const std::vector<std::int32_t> idx32{49, 0, 7, 33, 7};
    const std::vector<std::int64_t> idx64{49, 0, 7, 33, 7};
    const std::uint64_t offset = 31;

    std::vector<float> out32(sh_swizzled_floats(offset + idx32.size(), k), kSentinel);
    shN_swizzled_gather_self(src.data(), out32.data(), idx32.data(), idx32.size(), offset, k, nullptr);
    EXPECT_EQ(last_label(), "core.sh_layout.gather_self_i32");
    std::vector<float> out64(out32.size(), kSentinel);
    shN_swizzled_gather_self_i64(src.data(), out64.data(), idx64.data(), idx64.size(), offset, k, nullptr);
    EXPECT_EQ(last_label(), "core.sh_layout.gather_self_i64");
    EXPECT_EQ(out32, out64);
    for (std::size_t i = 0; i < idx32.size(); ++i) {
        for (std::uint32_t s = 0; s < slots; ++s) {
            for (std::uint32_t j = 0; j < 4; ++j) {
                ASSERT_EQ(out32[lane_index(offset + i, s, j, slots)],
                          src[lane_index(static_cast<std::uint64_t>(idx32[i]), s, j, slots)]);
            }
        }
    }
    EXPECT_EQ(out32[lane_index(0, 0, 0, slots)], kSentinel);

    // Byte slots: four bytes per slot, same addressing.
    std::vector<std::uint8_t> bytes(sh_swizzled_floats(n, k));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::uint8_t> gathered(sh_swizzled_floats(offset + idx32.size(), k), 0xEE);
    shN_swizzled_gather_self_u8(bytes.data(), gathered.data(), idx32.data(), idx32.size(), offset, k, nullptr);
    EXPECT_EQ(last_label(), "core.sh_layout.gather_self_u8");
    for (std::size_t i = 0; i < idx32.size(); ++i) {
        for (std::uint32_t s = 0; s < slots; ++s) {
            for (std::uint32_t j = 0; j < 4; ++j) {
                ASSERT_EQ(gathered[lane_index(offset + i, s, j, slots)],
                          bytes[lane_index(static_cast<std::uint64_t>(idx32[i]), s, j, slots)]);
            }
        }
    }
}

TEST_F(ShSwizzleTest, GathersToCanonicalRows) {
    const std::uint64_t n = 40;
    const auto canonical = canonical_rows(n, 15);
    std::vector<float> src(sh_swizzled_floats(n, 15));
    reorder_sh_to_swizzled(canonical.data(), src.data(), n, 15, 15, nullptr);
    const std::vector<std::int32_t> idx32{39, 2, 32};
    const std::vector<std::int64_t> idx64{39, 2, 32};
    struct Case {
        std::uint32_t k_out;
        std::uint32_t k_layout;
    };
    for (const Case& c : {Case{15, 15}, Case{3, 15}, Case{15, 3}}) {
        std::vector<float> layout(sh_swizzled_floats(n, c.k_layout));
        shN_swizzled_copy_contiguous(src.data(), layout.data(), n, 0, 15, c.k_layout, nullptr);
        const std::uint64_t width = 3ull * c.k_out;
        const std::uint64_t held = 4ull * sh_slot_count(c.k_layout);
        std::vector<float> out32(idx32.size() * width, kSentinel);
        shN_swizzled_gather_to_linear(layout.data(), idx32.data(), out32.data(), idx32.size(), c.k_out, c.k_layout,
                                      nullptr);
        EXPECT_EQ(last_label(), "core.sh_layout.gather_to_linear_i32");
        std::vector<float> out64(out32.size(), kSentinel);
        shN_swizzled_gather_to_linear_i64(layout.data(), idx64.data(), out64.data(), idx64.size(), c.k_out,
                                          c.k_layout, nullptr);
        EXPECT_EQ(last_label(), "core.sh_layout.gather_to_linear_i64");
        EXPECT_EQ(out32, out64);
        for (std::size_t i = 0; i < idx32.size(); ++i) {
            for (std::uint64_t f = 0; f < width; ++f) {
                const float expected =
                    f < held ? canonical[static_cast<std::uint64_t>(idx32[i]) * 45 + f] : kSentinel;
                ASSERT_EQ(out32[i * width + f], expected) << c.k_out << "/" << c.k_layout << " " << i << ":" << f;
            }
        }
    }
}

TEST_F(ShSwizzleTest, LinearGatherScatterAndZeroing) {
    const std::uint32_t k = 3;
    const std::uint32_t slots = sh_slot_count(k);
    const auto canonical = canonical_rows(4, k);
    const std::uint64_t rows = 40;
    std::vector<float> buffer(sh_swizzled_floats(rows, k), kSentinel);

    shN_swizzled_gather_from_linear(buffer.data(), 33, canonical.data(), 4, k, nullptr);
    EXPECT_EQ(last_label(), "core.sh_layout.gather_from_linear");
    const auto reference = reference_swizzle(canonical, 4, k, k);
    for (std::uint64_t i = 0; i < 4; ++i) {
        for (std::uint32_t s = 0; s < slots; ++s) {
            for (std::uint32_t j = 0; j < 4; ++j) {
                ASSERT_EQ(buffer[lane_index(33 + i, s, j, slots)], reference[lane_index(i, s, j, slots)]);
            }
        }
    }

    const std::vector<std::int32_t> targets{5, 38, 0, 17};
    shN_swizzled_scatter_linear(buffer.data(), targets.data(), canonical.data(), 4, k, nullptr);
    EXPECT_EQ(last_label(), "core.sh_layout.scatter_linear");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        for (std::uint32_t s = 0; s < slots; ++s) {
            for (std::uint32_t j = 0; j < 4; ++j) {
                ASSERT_EQ(buffer[lane_index(static_cast<std::uint64_t>(targets[i]), s, j, slots)],
                          reference[lane_index(i, s, j, slots)]);
            }
        }
    }

    const std::vector<std::int32_t> zeroed{38, 6};
    shN_swizzled_zero_at_indices(buffer.data(), zeroed.data(), 2, k, nullptr);
    EXPECT_EQ(last_label(), "core.sh_layout.zero_at_indices");
    for (std::uint32_t s = 0; s < slots; ++s) {
        for (std::uint32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(bits(buffer[lane_index(38, s, j, slots)]), 0u);
            EXPECT_EQ(bits(buffer[lane_index(6, s, j, slots)]), 0u);
        }
    }
    EXPECT_EQ(buffer[lane_index(7, 0, 0, slots)], kSentinel);
}

TEST_F(ShSwizzleTest, PackFullShiftsRestBehindTheDcTerms) {
    const std::uint64_t n = 35;
    std::vector<float> dc(n * 3);
    for (std::size_t i = 0; i < dc.size(); ++i) dc[i] = -static_cast<float>(i + 1);
    struct Case {
        std::uint32_t k_rest;
        bool with_rest;
    };
    for (const Case& c : {Case{15, true}, Case{3, true}, Case{15, false}}) {
        const auto rest_rows = canonical_rows(n, c.k_rest);
        std::vector<float> rest(sh_swizzled_floats(n, c.k_rest));
        reorder_sh_to_swizzled(rest_rows.data(), rest.data(), n, c.k_rest, c.k_rest, nullptr);
        std::vector<float> full(sh_swizzled_floats(n, 15), kSentinel);
        sh_swizzled_pack_full_from_split(dc.data(), c.with_rest ? rest.data() : nullptr, full.data(), n, c.k_rest,
                                         nullptr);
        EXPECT_EQ(last_label(), "core.sh_layout.pack_full");
        const std::uint64_t rest_held = c.with_rest ? 4ull * sh_slot_count(c.k_rest) : 0;
        for (std::uint64_t r = 0; r < 64; ++r) {
            for (std::uint32_t f = 0; f < 48; ++f) {
                float expected = 0.0f;
                if (r < n) {
                    if (f < 3) {
                        expected = dc[r * 3 + f];
                    } else if (f - 3 < rest_held && f - 3 < 3ull * c.k_rest) {
                        expected = rest_rows[r * 3 * c.k_rest + (f - 3)];
                    }
                }
                ASSERT_EQ(full[lane_index(r, f / 4, f % 4, 12)], expected)
                    << "K " << c.k_rest << " rest " << c.with_rest << " row " << r << " float " << f;
            }
        }
    }
}

// Offsets past 2^32 slots address the right element: a sparse mapping of 64 GiB holds a
// layout of one slot per row, so row 2^32 + 3 is element 2^32 + 3.
TEST_F(ShSwizzleTest, RowsPast32BitOffsetsAreAddressedExactly) {
    const std::size_t bytes = ((std::size_t{1} << 32) + 64) * 16;
    void* mapping = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) GTEST_SKIP() << "no address space for a sparse 64 GiB mapping";
    auto* big = static_cast<float*>(mapping);
    const std::uint64_t row = (std::uint64_t{1} << 32) + 3;

    const std::vector<float> one{1.5f, 2.5f, 3.5f, 0.0f};
    std::vector<float> src(sh_swizzled_floats(1, 1), 0.0f);
    std::memcpy(src.data(), one.data(), sizeof(float) * 4);
    shN_swizzled_copy_range(src.data(), big, 0, 1, row, 1, 1, nullptr);
    EXPECT_EQ(big[row * 4 + 0], 1.5f);
    EXPECT_EQ(big[3 * 4 + 0], 0.0f);  // a 32-bit wrap would have landed here

    const std::vector<std::int64_t> idx{static_cast<std::int64_t>(row)};
    std::vector<float> out(3, kSentinel);
    shN_swizzled_gather_to_linear_i64(big, idx.data(), out.data(), 1, 1, 1, nullptr);
    EXPECT_EQ(out, (std::vector<float>{1.5f, 2.5f, 3.5f}));
    ::munmap(mapping, bytes);
}

TEST_F(ShSwizzleTest, OversizedRequestsBreakTheContract) {
    vnh::testing_support::LogCapture log;
    std::vector<float> buf(sh_swizzled_floats(32, 3));
    std::vector<std::int32_t> idx{0};
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_THROW(shN_swizzled_copy_range(buf.data(), buf.data(), max - 1, 4, 0, 3, 3, nullptr), std::runtime_error);
    EXPECT_THROW(shN_swizzled_copy_range(buf.data(), buf.data(), 0, 4, max - 2, 3, 3, nullptr), std::runtime_error);
    EXPECT_THROW(shN_swizzled_copy_contiguous(buf.data(), buf.data(), 4, sh_max_rows, 3, 3, nullptr),
                 std::runtime_error);
    EXPECT_THROW(reorder_sh_to_swizzled(buf.data(), buf.data(), max - 5, 3, 3, nullptr), std::runtime_error);
    EXPECT_THROW(undo_reorder_sh_from_swizzled(buf.data(), buf.data(), sh_max_rows + 1, 3, 3, nullptr),
                 std::runtime_error);
    EXPECT_THROW(undo_reorder_sh_from_swizzled(buf.data(), buf.data(), std::uint64_t{1} << 30, 0xFFFFFFFFu, 3,
                                               nullptr),
                 std::runtime_error);
    EXPECT_THROW(shN_swizzled_gather_self(buf.data(), buf.data(), idx.data(), 1, max, 3, nullptr),
                 std::runtime_error);
    EXPECT_THROW(shN_swizzled_gather_self(buf.data(), buf.data(), nullptr, 1, 0, 3, nullptr), std::runtime_error);
    EXPECT_THROW(reorder_sh_to_swizzled(nullptr, buf.data(), 1, 3, 3, nullptr), std::runtime_error);
    // Nothing was launched for the refused requests.
    for (const auto& crumb : cuda_breadcrumbs_most_recent_first()) {
        ASSERT_EQ(std::string(crumb.op).rfind("core.sh_layout.", 0), std::string::npos) << crumb.op;
    }
    try {
        shN_swizzled_copy_range(buf.data(), buf.data(), max - 1, 4, 0, 3, 3, nullptr);
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("SH source rows exceed the addressable row count"), std::string::npos)
            << e.what();
    }
}

TEST_F(ShSwizzleTest, BoundedIndicesNeverLeaveTheBuffer) {
    const std::uint32_t k = 3;
    const std::uint32_t slots = sh_slot_count(k);
    const auto canonical = canonical_rows(32, k);
    std::vector<float> src(sh_swizzled_floats(32, k));
    reorder_sh_to_swizzled(canonical.data(), src.data(), 32, k, k, nullptr);
    const std::vector<std::int32_t> idx32{1, 32, -1, 4};
    const std::vector<std::int64_t> idx64{1, std::int64_t{1} << 40, -5, 4};

    std::vector<float> out(sh_swizzled_floats(4, k), kSentinel);
    shN_swizzled_gather_self(src.data(), out.data(), idx32.data(), 4, 0, k, nullptr, 32);
    std::vector<float> out64(out.size(), kSentinel);
    shN_swizzled_gather_self_i64(src.data(), out64.data(), idx64.data(), 4, 0, k, nullptr, 32);
    EXPECT_EQ(out, out64);
    for (std::uint32_t s = 0; s < slots; ++s) {
        for (std::uint32_t j = 0; j < 4; ++j) {
            EXPECT_EQ(out[lane_index(0, s, j, slots)], src[lane_index(1, s, j, slots)]);
            EXPECT_EQ(bits(out[lane_index(1, s, j, slots)]), 0u);  // out of range: zeros
            EXPECT_EQ(bits(out[lane_index(2, s, j, slots)]), 0u);
            EXPECT_EQ(out[lane_index(3, s, j, slots)], src[lane_index(4, s, j, slots)]);
        }
    }

    std::vector<float> linear(4 * 9, kSentinel);
    shN_swizzled_gather_to_linear_i64(src.data(), idx64.data(), linear.data(), 4, k, k, nullptr, 32);
    for (std::uint64_t f = 0; f < 9; ++f) {
        EXPECT_EQ(linear[f], canonical[9 + f]);
        EXPECT_EQ(linear[9 + f], 0.0f);
        EXPECT_EQ(linear[18 + f], 0.0f);
        EXPECT_EQ(linear[27 + f], canonical[36 + f]);
    }

    // Scatter and zeroing skip rows outside the destination.
    std::vector<float> dst(sh_swizzled_floats(32, k), kSentinel);
    shN_swizzled_scatter_linear(dst.data(), idx32.data(), canonical.data(), 4, k, nullptr, 32);
    shN_swizzled_zero_at_indices(dst.data(), idx32.data(), 4, k, nullptr, 32);
    for (std::uint64_t r = 0; r < 32; ++r) {
        const float expected = (r == 1 || r == 4) ? 0.0f : kSentinel;
        ASSERT_EQ(dst[lane_index(r, 0, 0, slots)], expected) << r;
    }
}

TEST_F(ShSwizzleTest, IndexChecksReportTheFirstBadIndex) {
    vnh::testing_support::LogCapture log;
    set_sh_index_checks(true);
    EXPECT_TRUE(sh_index_checks_enabled());
    std::vector<float> src(sh_swizzled_floats(32, 3), 1.0f);
    std::vector<float> out(sh_swizzled_floats(4, 3), kSentinel);
    const std::vector<std::int32_t> idx{1, 2, 32, -1};
    const std::vector<std::int64_t> idx64{1, -3};

    const auto message_of = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    const std::string text = message_of(
        [&] { shN_swizzled_gather_self(src.data(), out.data(), idx.data(), 4, 0, 3, nullptr, 32); });
    EXPECT_NE(text.find("SH row index 32 at position 2 is outside the 32 rows of the buffer"), std::string::npos)
        << text;
    EXPECT_NE(text.find("VNH boundary contract failed"), std::string::npos) << text;
    for (float v : out) ASSERT_EQ(v, kSentinel);  // nothing was written

    EXPECT_NE(message_of([&] {
                  shN_swizzled_gather_to_linear_i64(src.data(), idx64.data(), out.data(), 2, 3, 3, nullptr, 32);
              }).find("SH row index -3 at position 1"),
              std::string::npos);
    EXPECT_NE(message_of([&] {
                  shN_swizzled_zero_at_indices(src.data(), idx.data(), 4, 3, nullptr, 32);
              }).find("SH row index 32 at position 2"),
              std::string::npos);
    // Without a bound the indices are the caller's to keep valid.
    EXPECT_EQ(message_of([&] { shN_swizzled_gather_self(src.data(), out.data(), idx.data(), 2, 0, 3, nullptr); }),
              "no error");
}

}  // namespace
