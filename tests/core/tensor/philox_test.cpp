#include "core/tensor/philox.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vnh::core::philox {
namespace {

struct KnownAnswer {
    const char* name;
    Block counter;
    Key key;
    Block expected;
};

// The published known-answer vectors of Philox4x32-10.
const KnownAnswer kKnownAnswers[] = {
    {"zeros", {{0, 0, 0, 0}}, {{0, 0}}, {{0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}}},
    {"all ones",
     {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu}},
     {{0xffffffffu, 0xffffffffu}},
     {{0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}}},
    {"pi digits",
     {{0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u}},
     {{0xa4093822u, 0x299f31d0u}},
     {{0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}}},
};

TEST(Philox, MatchesKnownAnswerVectors) {
    for (const auto& c : kKnownAnswers) {
        const Block out = philox4x32_10(c.counter, c.key);
        for (int w = 0; w < 4; ++w) {
            EXPECT_EQ(out.v[w], c.expected.v[w]) << c.name << " word " << w;
        }
    }
}

TEST(Philox, EvaluatesAtCompileTime) {
    static_assert(philox4x32_10(Block{{0, 0, 0, 0}}, Key{{0, 0}}).v[0] == 0x6627e8d5u);
    static_assert(unit_float_24(0) == 0.0f);
}

TEST(Philox, BlockAtPutsPositionLowSubsequenceHighAndSeedInTheKey) {
    const std::uint64_t seed = 0x0123456789abcdefull;
    const std::uint64_t subsequence = 0xfedcba9876543210ull;
    const std::uint64_t position = 0x1122334455667788ull;
    const Block direct = philox4x32_10(Block{{0x55667788u, 0x11223344u, 0x76543210u, 0xfedcba98u}},
                                       Key{{0x89abcdefu, 0x01234567u}});
    const Block via = block_at(seed, subsequence, position);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(via.v[w], direct.v[w]) << w;
}

TEST(Philox, StreamYieldsTheWordsOfConsecutiveBlocks) {
    Stream stream(42, 7);
    for (std::uint64_t position = 0; position < 3; ++position) {
        const Block expected = block_at(42, 7, position);
        for (int w = 0; w < 4; ++w) EXPECT_EQ(stream.next(), expected.v[w]) << position << ":" << w;
    }
}

TEST(Philox, NeighbouringSubsequencesAndSeedsDiffer) {
    const Block base = block_at(1, 0, 0);
    const Block other_subsequence = block_at(1, 1, 0);
    const Block other_seed = block_at(2, 0, 0);
    EXPECT_NE(base.v[0], other_subsequence.v[0]);
    EXPECT_NE(base.v[0], other_seed.v[0]);
}

TEST(Philox, UnitFloatsCoverTheirIntervals) {
    EXPECT_EQ(unit_float_24(0), 0.0f);
    EXPECT_EQ(unit_float_24(0xffffffffu), 1.0f - 0x1p-24f);
    EXPECT_LT(unit_float_24(0xffffffffu), 1.0f);
    EXPECT_EQ(unit_float_24(0x80000000u), 0.5f);

    EXPECT_EQ(unit_float_open_zero(0), 0x1p-33f);
    EXPECT_GT(unit_float_open_zero(0), 0.0f);
    EXPECT_EQ(unit_float_open_zero(0xffffffffu), 1.0f);
}

TEST(Philox, WordsAreEvenlySpread) {
    // Mean of 2^20 words scaled to [0, 1): 0.5 within a few standard errors (0.00028).
    Stream stream(12345, 0);
    constexpr int kWords = 1 << 20;
    double sum = 0.0;
    int high_bit = 0;
    for (int i = 0; i < kWords; ++i) {
        const std::uint32_t x = stream.next();
        sum += static_cast<double>(x) * 0x1p-32;
        high_bit += static_cast<int>(x >> 31);
    }
    EXPECT_NEAR(sum / kWords, 0.5, 0.002);
    EXPECT_NEAR(static_cast<double>(high_bit) / kWords, 0.5, 0.005);
}

}  // namespace
}  // namespace vnh::core::philox
