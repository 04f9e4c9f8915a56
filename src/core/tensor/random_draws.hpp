#pragma once

// How random values are drawn for tensors, over raw buffers.
//
// Host draws take the process generator's CPU engine (under its lock) and turn each 64-bit
// output into a value by the rules below, in element order; the same seed and the same
// sequence of loads give the same values.
//
// Device draws are counter-based: element i of a launch with seed s uses the Philox stream
// (key s, subsequence i), so its value depends on (s, i) only, never on the launch geometry,
// the thread schedule or the element count. Every launch takes a fresh seed from
// RandomGenerator::get_next_cuda_seed (the caller does that).
//
// Argument checks: the validate_* functions hold the checks of the random loads, in the
// order the loads make them. The CPU fills run them themselves; the device fills behave like
// kernel launchers and expect checked arguments (except the Int32 uniform wrapper).

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/philox.hpp"

namespace vnh::core::random {

// ---------------------------------------------------------------------------------------
// Host rules on raw 64-bit engine outputs.

// The output converted to float (round to nearest) times 2^-64: in [0, 1], and exactly 1
// when the conversion rounds up.
[[nodiscard]] constexpr float canonical_float(std::uint64_t x) noexcept {
    return static_cast<float>(x) * 0x1p-64f;
}

// The output converted to double times 2^-64: in [0, 1].
[[nodiscard]] constexpr double canonical_double(std::uint64_t x) noexcept {
    return static_cast<double>(x) * 0x1p-64;
}

// A uniform integer in [a, b] (a <= b). m = b - a + 1 in 32 bits; m == 0 is the whole 32-bit
// range, taken from the low 32 bits of one output. Otherwise the high half of the 128-bit
// product x * m, redrawing x while the low half falls below 2^64 mod m (so every value is
// equally likely).
template <class Engine>
[[nodiscard]] std::int32_t uniform_int(Engine& engine, std::int32_t a, std::int32_t b) {
    const std::uint32_t m = static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a) + 1u;
    if (m == 0) {
        const auto low32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(engine()));
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + low32);
    }
    const std::uint64_t threshold = (0 - std::uint64_t{m}) % m;  // 2^64 mod m
    unsigned __int128 product = static_cast<unsigned __int128>(static_cast<std::uint64_t>(engine())) * m;
    while (static_cast<std::uint64_t>(product) < threshold) {
        product = static_cast<unsigned __int128>(static_cast<std::uint64_t>(engine())) * m;
    }
    return static_cast<std::int32_t>(std::int64_t{a} + static_cast<std::int64_t>(product >> 64));
}

// Normal values by the polar method, in single precision. One sampler serves one load: the
// second value of each accepted pair is kept and returned by the next call without a draw.
class PolarNormalSampler {
public:
    template <class Engine>
    float operator()(Engine& engine, float mean, float stddev) {
        if (has_spare_) {
            has_spare_ = false;
            return spare_ * stddev + mean;
        }
        float x = 0.0f;
        float y = 0.0f;
        float s = 0.0f;
        do {
            x = 2.0f * canonical_float(static_cast<std::uint64_t>(engine())) - 1.0f;
            y = 2.0f * canonical_float(static_cast<std::uint64_t>(engine())) - 1.0f;
            s = x * x + y * y;
        } while (s >= 1.0f || x == 0.0f || y == 0.0f);
        float log_s = 0.0f;
        if (s > 1e-4f) {
            log_s = std::log(s);
        } else {
            // Tiny pairs lose precision in s: bring them near 1 first and add the scale back.
            const int e = std::ilogb(std::fmax(std::fabs(x), std::fabs(y)));
            x = std::scalbn(x, -e);
            y = std::scalbn(y, -e);
            s = x * x + y * y;
            log_s = std::log(s) + static_cast<float>(e) * 1.3862944f;  // 2 ln 2 per binade
        }
        const float factor = std::sqrt(-2.0f * log_s / s);
        spare_ = y * factor;
        has_spare_ = true;
        return x * factor * stddev + mean;
    }

private:
    float spare_ = 0.0f;
    bool has_spare_ = false;
};

// ---------------------------------------------------------------------------------------
// Device rules: value of element i of a launch keyed by seed. Usable in any kernel.

// The largest float below v.
VNH_HOST_DEVICE inline float float_below(float v) noexcept {
    return ::nextafterf(v, -INFINITY);
}

// low when low == high; else low + u24 * (high - low), kept below high.
VNH_HOST_DEVICE inline float uniform_at(std::uint64_t seed, std::uint64_t i, float low, float high) noexcept {
    if (low == high) return low;
    const float u = philox::unit_float_24(philox::block_at(seed, i, 0).v[0]);
    const float v = low + u * (high - low);
    return v < high ? v : float_below(high);
}

// An integer in [low, high) for high > low: low + ((high - low) * x) >> 32 in 64 bits.
VNH_HOST_DEVICE inline std::int32_t randint_at(std::uint64_t seed, std::uint64_t i, std::int32_t low,
                                               std::int32_t high) noexcept {
    const std::uint32_t range = static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low);
    const std::uint32_t x = philox::block_at(seed, i, 0).v[0];
    const std::uint64_t offset = (std::uint64_t{range} * x) >> 32;
    return static_cast<std::int32_t>(std::int64_t{low} + static_cast<std::int64_t>(offset));
}

// 1 with probability p: u24 < p.
VNH_HOST_DEVICE inline float bernoulli_at(std::uint64_t seed, std::uint64_t i, float p) noexcept {
    return philox::unit_float_24(philox::block_at(seed, i, 0).v[0]) < p ? 1.0f : 0.0f;
}

// Box-Muller from two words: radius from a in (0, 1], angle from the second word.
VNH_HOST_DEVICE inline void box_muller(std::uint32_t x1, std::uint32_t x2, float& z_sin, float& z_cos) noexcept {
    constexpr float kTwoPiOver2Pow32 = 6.2831853071795864769f * 0x1p-32f;
    constexpr float kPiOver2Pow32 = 3.1415926535897932385f * 0x1p-32f;
    const float a = philox::unit_float_open_zero(x1);
    const float phi = static_cast<float>(x2) * kTwoPiOver2Pow32 + kPiOver2Pow32;
    const float radius = ::sqrtf(-2.0f * ::logf(a));
    z_sin = radius * ::sinf(phi);
    z_cos = radius * ::cosf(phi);
}

// mean + stddev * z with z standard normal, per element.
VNH_HOST_DEVICE inline float normal_at(std::uint64_t seed, std::uint64_t i, float mean, float stddev) noexcept {
    const philox::Block b = philox::block_at(seed, i, 0);
    float z_sin = 0.0f;
    float z_cos = 0.0f;
    box_muller(b.v[0], b.v[1], z_sin, z_cos);
    return mean + stddev * z_sin;
}

// The generator's device normal stream lives on its own subsequence, apart from every
// element index a kernel can use.
inline constexpr std::uint64_t kNormalStreamSubsequence = ~std::uint64_t{0};

// Value at `position` of the device normal stream under seed: each Philox block gives two
// Box-Muller pairs, the even position of a pair the sine, the odd one the cosine.
VNH_HOST_DEVICE inline float normal_stream_at(std::uint64_t seed, std::uint64_t position, float mean,
                                              float stddev) noexcept {
    const philox::Block b = philox::block_at(seed, kNormalStreamSubsequence, position / 4);
    const unsigned pair = static_cast<unsigned>(position % 4) / 2;
    float z_sin = 0.0f;
    float z_cos = 0.0f;
    box_muller(b.v[2 * pair], b.v[2 * pair + 1], z_sin, z_cos);
    return mean + stddev * ((position % 2 == 0) ? z_sin : z_cos);
}

// Gumbel key of category j for sampling without replacement: larger keys win.
VNH_HOST_DEVICE inline float gumbel_key_at(std::uint64_t seed, std::uint64_t j, float weight) noexcept {
    const float r = philox::unit_float_open_zero(philox::block_at(seed, j, 0).v[0]);
    const float clamped = ::fminf(::fmaxf(r, 1e-10f), 1.0f);
    return ::logf(::fmaxf(weight, 1e-10f)) - ::logf(-::logf(clamped));
}

// The uniform value sample i compares against the cumulative weights: u24 in [0, 1).
VNH_HOST_DEVICE inline float multinomial_uniform_at(std::uint64_t seed, std::uint64_t i) noexcept {
    return philox::unit_float_24(philox::block_at(seed, i, 0).v[0]);
}

// ---------------------------------------------------------------------------------------
// Argument checks of the random loads (contract failures, "VNH boundary contract").

// Uniform: Float32 or Int32; finite bounds, low <= high (Float32) or low < high (Int32);
// Int32 bounds within [-2^31, 2147483520] and truncating to a non-empty range.
VNH_CORE_API void validate_uniform_args(DataType dtype, float low, float high);
// Normal: Float32; finite mean and std, std >= 0.
VNH_CORE_API void validate_normal_args(DataType dtype, float mean, float stddev);
// Randint: Int32, Float32 or UInt8; low < high; UInt8 within [0, 256].
VNH_CORE_API void validate_randint_args(DataType dtype, int low, int high);
// Bernoulli: Float32; p finite in [0, 1].
VNH_CORE_API void validate_bernoulli_args(DataType dtype, float p);
// Multinomial: n weights and num_samples both above 0; without replacement num_samples <= n.
VNH_CORE_API void validate_multinomial_counts(std::size_t n, std::size_t num_samples, bool replacement);
// Host weights: each finite and >= 0, their double sum finite and > 0. Returns the sum.
VNH_CORE_API double validate_multinomial_weights(const float* weights, std::size_t n);

// ---------------------------------------------------------------------------------------
// CPU fills from the process generator's engine, in element order, under its CPU lock.
// Each checks its arguments first; n == 0 draws nothing.

// r * (high - low) + low, r a single-precision canonical draw (high itself can occur).
VNH_CORE_API void fill_uniform_cpu(float* out, std::size_t n, float low, float high);
// A uniform integer in [trunc(low), trunc(high) - 1].
VNH_CORE_API void fill_uniform_cpu(std::int32_t* out, std::size_t n, float low, float high);
// Polar-method values, one sampler for the whole fill; std == 0 writes mean without drawing.
VNH_CORE_API void fill_normal_cpu(float* out, std::size_t n, float mean, float stddev);
// A uniform integer in [low, high - 1], stored as Int32, as float, or as its low 8 bits.
VNH_CORE_API void fill_randint_cpu(std::int32_t* out, std::size_t n, int low, int high);
VNH_CORE_API void fill_randint_cpu(float* out, std::size_t n, int low, int high);
VNH_CORE_API void fill_randint_cpu(std::uint8_t* out, std::size_t n, int low, int high);
// 1 when p > r, r a double-precision canonical draw, else 0.
VNH_CORE_API void fill_bernoulli_cpu(float* out, std::size_t n, float p);
// num_samples indices into the n weights. With replacement: cumulative table and one
// double-precision draw per sample. Without: one Gumbel key per weight (one draw each, in
// index order), the indices of the num_samples largest keys in descending key order.
VNH_CORE_API void sample_multinomial_cpu(const float* weights, std::size_t n, std::int64_t* out,
                                         std::size_t num_samples, bool replacement);

// ---------------------------------------------------------------------------------------
// Device fills: one kernel over the elements on `stream` (256 threads per block), followed
// by the launch check under "tensor.random.<kind>". n == 0 launches nothing.

VNH_CORE_API void fill_uniform_device(float* out, std::uint64_t n, float low, float high, std::uint64_t seed,
                                      cuda::Stream stream);
// Int32 uniform: checks the bounds (validate_uniform_args), then randint over
// [trunc(low), trunc(high)).
VNH_CORE_API void fill_uniform_device(std::int32_t* out, std::uint64_t n, float low, float high,
                                      std::uint64_t seed, cuda::Stream stream);
VNH_CORE_API void fill_normal_device(float* out, std::uint64_t n, float mean, float stddev, std::uint64_t seed,
                                     cuda::Stream stream);
// [low, high) for high > low; the float and byte forms store the same integers converted.
VNH_CORE_API void fill_randint_device(std::int32_t* out, std::uint64_t n, int low, int high, std::uint64_t seed,
                                      cuda::Stream stream);
VNH_CORE_API void fill_randint_device(float* out, std::uint64_t n, int low, int high, std::uint64_t seed,
                                      cuda::Stream stream);
VNH_CORE_API void fill_randint_device(std::uint8_t* out, std::uint64_t n, int low, int high, std::uint64_t seed,
                                      cuda::Stream stream);
VNH_CORE_API void fill_bernoulli_device(float* out, std::uint64_t n, float p, std::uint64_t seed,
                                        cuda::Stream stream);
// Positions [start, start + n) of the device normal stream under seed (normal_stream_at).
VNH_CORE_API void fill_normal_stream_device(float* out, std::uint64_t n, float mean, float stddev,
                                            std::uint64_t seed, std::uint64_t start, cuda::Stream stream);
// Validates the weights on the device (contract failures), then samples. With replacement:
// sample i takes t = u24 * sum and the first index whose running double sum exceeds t (n - 1
// when rounding leaves none). Without (num_samples <= n): Gumbel keys, indices sorted by key
// descending (ties by index), the first num_samples written. Nothing for n or k of 0.
VNH_CORE_API void sample_multinomial_device(const float* weights, std::int64_t* out, std::uint64_t n,
                                            std::uint64_t num_samples, bool replacement, std::uint64_t seed,
                                            cuda::Stream stream);

}  // namespace vnh::core::random
