#pragma once

// Philox4x32-10: a counter-based generator. Each output block of four 32-bit words is a
// pure function of a 128-bit counter and a 64-bit key, so a kernel element that keys the
// generator with (seed, its own index) draws the same numbers on every backend, whatever
// the launch geometry or the thread schedule.
//
// Stream layout (the one device random libraries use): key = the seed's two halves,
// counter words 0-1 = a 64-bit block position, counter words 2-3 = a 64-bit subsequence
// (the element index). A stream yields the four words of block 0, then of block 1, ...

#include <cstdint>

#include "core/cuda/runtime/host_device.hpp"

namespace vnh::core::philox {

struct Block {
    std::uint32_t v[4];
};

struct Key {
    std::uint32_t k[2];
};

inline constexpr std::uint32_t kMultiplier0 = 0xD2511F53u;
inline constexpr std::uint32_t kMultiplier1 = 0xCD9E8D57u;
inline constexpr std::uint32_t kWeyl0 = 0x9E3779B9u;  // golden ratio
inline constexpr std::uint32_t kWeyl1 = 0xBB67AE85u;  // sqrt(3) - 1
inline constexpr int kRounds = 10;

VNH_HOST_DEVICE constexpr Block round(Block c, Key key) noexcept {
    const std::uint64_t p0 = std::uint64_t{kMultiplier0} * c.v[0];
    const std::uint64_t p1 = std::uint64_t{kMultiplier1} * c.v[2];
    const auto hi0 = static_cast<std::uint32_t>(p0 >> 32);
    const auto lo0 = static_cast<std::uint32_t>(p0);
    const auto hi1 = static_cast<std::uint32_t>(p1 >> 32);
    const auto lo1 = static_cast<std::uint32_t>(p1);
    return Block{{hi1 ^ c.v[1] ^ key.k[0], lo1, hi0 ^ c.v[3] ^ key.k[1], lo0}};
}

// The ten-round bijection of the counter under the key.
VNH_HOST_DEVICE constexpr Block philox4x32_10(Block counter, Key key) noexcept {
    for (int r = 0; r < kRounds; ++r) {
        if (r != 0) {
            key.k[0] += kWeyl0;
            key.k[1] += kWeyl1;
        }
        counter = round(counter, key);
    }
    return counter;
}

VNH_HOST_DEVICE constexpr Key key_from_seed(std::uint64_t seed) noexcept {
    return Key{{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)}};
}

// The block at `position` of stream `subsequence` under `seed`.
VNH_HOST_DEVICE constexpr Block block_at(std::uint64_t seed, std::uint64_t subsequence,
                                         std::uint64_t position) noexcept {
    const Block counter{{static_cast<std::uint32_t>(position), static_cast<std::uint32_t>(position >> 32),
                         static_cast<std::uint32_t>(subsequence), static_cast<std::uint32_t>(subsequence >> 32)}};
    return philox4x32_10(counter, key_from_seed(seed));
}

// Sequential words of one stream; small enough to live in a kernel's registers.
class Stream {
public:
    VNH_HOST_DEVICE constexpr Stream(std::uint64_t seed, std::uint64_t subsequence) noexcept
        : seed_(seed), subsequence_(subsequence) {}

    VNH_HOST_DEVICE constexpr std::uint32_t next() noexcept {
        if (used_ == 4) {
            block_ = block_at(seed_, subsequence_, position_++);
            used_ = 0;
        }
        return block_.v[used_++];
    }

private:
    std::uint64_t seed_;
    std::uint64_t subsequence_;
    std::uint64_t position_ = 0;
    Block block_{};
    int used_ = 4;
};

// A float in [0, 1) from the top 24 bits of a word: every value is exact.
VNH_HOST_DEVICE constexpr float unit_float_24(std::uint32_t x) noexcept {
    return static_cast<float>(x >> 8) * 0x1p-24f;
}

// A float in (0, 1]: never 0, so its logarithm is finite.
VNH_HOST_DEVICE constexpr float unit_float_open_zero(std::uint32_t x) noexcept {
    return static_cast<float>(x) * 0x1p-32f + 0x1p-33f;
}

}  // namespace vnh::core::philox
