#include "core/tensor/kernels/sh_value_quant.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/kernels/sh_swizzle.hpp"

namespace vnh::core::sh_value_quant {
namespace {

constexpr unsigned block_threads = cell_rows;
// Start values of the block minimum and maximum; rows without values keep them.
constexpr float no_min = 1e30f;
constexpr float no_max = -1e30f;

VNH_HOST_DEVICE inline float decode_code(std::uint16_t code, float lo, float hi) noexcept {
    return std::fma(hi - lo, static_cast<float>(code) * decode_step, lo);
}

// NaN gives 0; halves round away from zero.
VNH_HOST_DEVICE inline std::uint16_t encode_value(float v, float lo, float range) noexcept {
    const float q = std::round((v - lo) * 65535.0f / range);
    if (!(q > 0.0f)) return 0;
    if (q >= 65535.0f) return 65535;
    return static_cast<std::uint16_t>(q);
}

// Float k of row r of a swizzled buffer with `slots` slots; 0.0 past the layout.
VNH_HOST_DEVICE inline float swizzled_value(const float* swizzled, std::uint64_t row, std::uint32_t k,
                                            std::uint32_t slots) noexcept {
    const std::uint32_t slot = k / sh_floats_per_slot;
    if (slot >= slots) return 0.0f;
    return swizzled[sh_slot_element(row, slot, slots) * sh_floats_per_slot + k % sh_floats_per_slot];
}

// One block of 256 threads per cell. Threads are run one after another inside the block,
// phase by phase, with the shared arrays standing where the device keeps them.
struct encode_float4_to_u16_block_kernel {
    const float* swizzled;
    std::uint16_t* codes;
    float* bounds;
    std::uint32_t n;
    std::uint32_t slots;
    std::uint32_t floats;

    void operator()(const cuda::BlockContext& ctx) const noexcept {
        float* s_min = ctx.shared_as<float>();
        float* s_max = s_min + block_threads;
        const std::uint32_t encoded = floats < max_encoded_floats ? floats : max_encoded_floats;
        const auto block = static_cast<std::uint32_t>(ctx.linear_block);

        for (std::uint32_t t = 0; t < block_threads; ++t) {
            const std::uint32_t r = block * block_threads + t;
            float lo = no_min;
            float hi = no_max;
            if (r < n) {
                for (std::uint32_t k = 0; k < encoded; ++k) {
                    const float v = swizzled_value(swizzled, r, k, slots);
                    lo = std::fmin(lo, v);
                    hi = std::fmax(hi, v);
                }
            }
            s_min[t] = lo;
            s_max[t] = hi;
        }
        for (std::uint32_t stride = block_threads / 2; stride > 0; stride /= 2) {
            for (std::uint32_t t = 0; t < stride; ++t) {
                s_min[t] = std::fmin(s_min[t], s_min[t + stride]);
                s_max[t] = std::fmax(s_max[t], s_max[t + stride]);
            }
        }
        float lo = s_min[0];
        float hi = s_max[0];
        if (lo > hi) {
            lo = 0.0f;
            hi = 0.0f;
        }
        bounds[2 * std::uint64_t{block}] = lo;
        bounds[2 * std::uint64_t{block} + 1] = hi;

        const float range = std::fmax(hi - lo, 1e-20f);
        for (std::uint32_t t = 0; t < block_threads; ++t) {
            const std::uint32_t r = block * block_threads + t;
            if (r >= n) break;
            for (std::uint32_t k = 0; k < encoded; ++k) {
                codes[code_index(r, k, floats)] = encode_value(swizzled_value(swizzled, r, k, slots), lo, range);
            }
        }
    }
};

struct decode_u16_range_to_canonical_kernel {
    const std::uint16_t* codes;
    const float* bounds;
    float* destination;
    std::uint64_t start;
    std::uint32_t floats;
    std::uint32_t layout_floats;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        const std::uint64_t g = start + t;
        const auto row = static_cast<std::uint32_t>(g / floats);
        const auto k = static_cast<std::uint32_t>(g % floats);
        const std::uint32_t cell = row >> 8;
        destination[t] = decode_code(codes[code_index(row, k, layout_floats)], bounds[2 * std::uint64_t{cell}],
                                     bounds[2 * std::uint64_t{cell} + 1]);
    }
};

struct decode_f16_range_to_canonical_kernel {
    const half* swizzled;
    float* destination;
    std::uint64_t start;
    std::uint32_t floats;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        const std::uint64_t g = start + t;
        const auto row = static_cast<std::uint32_t>(g / floats);
        const auto k = static_cast<std::uint32_t>(g % floats);
        const std::uint64_t element = sh_slot_element(row, k / sh_floats_per_slot, slots) * sh_floats_per_slot +
                                      k % sh_floats_per_slot;
        destination[t] = static_cast<float>(swizzled[element]);
    }
};

// The grid rounds up to whole blocks; threads past `threads` do nothing.
template <class Kernel>
void launch_threads(std::uint64_t threads, const Kernel& kernel, cuda::Stream stream, const char* label,
                    const SourceSite& site) {
    (void)cuda::launch_index(cuda::config_for(threads, block_threads, stream), [kernel, threads](std::size_t i) {
        if (static_cast<std::uint64_t>(i) < threads) kernel(static_cast<std::uint64_t>(i));
    });
    cuda_launch_check(stream, label, site);
}

} // namespace

void check_decode_range(std::uint64_t start, std::uint64_t count, std::uint64_t n, std::uint32_t k) {
    if (count == 0) return;
    if (n == 0 || k == 0) throw std::invalid_argument("Invalid bounded SH decode arguments");
    const std::uint64_t row_floats = std::uint64_t{3} * k;
    if (n > std::numeric_limits<std::uint64_t>::max() / row_floats) {
        throw std::out_of_range("Bounded SH decode range exceeds canonical tensor");
    }
    const std::uint64_t total = row_floats * n;
    if (start > total || count > total - start) {
        throw std::out_of_range("Bounded SH decode range exceeds canonical tensor");
    }
}

void encode_shN_float4_to_u16(const float* swizzled, std::uint16_t* codes, float* bounds, std::uint64_t n,
                              std::uint32_t k, cuda::Stream stream) {
    if (n == 0 || k == 0) return;
    const std::uint64_t cells = (n + cell_rows - 1) / cell_rows;
    cuda::LaunchConfig config{cuda::Dim3{static_cast<unsigned>(cells)}, cuda::Dim3{block_threads},
                              2 * block_threads * sizeof(float), stream};
    if (cells > cuda::max_grid_dim.x) config.grid = cuda::Dim3{0};  // rejected by the launcher
    (void)cuda::launch_blocks(config, encode_float4_to_u16_block_kernel{swizzled, codes, bounds,
                                                                        static_cast<std::uint32_t>(n),
                                                                        sh_slot_count(k), 3 * k});
    cuda_launch_check(stream, "encode_shN_float4_to_u16", VNH_SOURCE_SITE());
}

void decode_shN_u16_range_to_canonical(const std::uint16_t* codes, const float* bounds, float* destination,
                                       std::uint64_t start, std::uint64_t count, std::uint64_t n, std::uint32_t k,
                                       std::uint32_t k_layout, cuda::Stream stream) {
    if (count == 0) return;
    if (codes == nullptr || bounds == nullptr || destination == nullptr || k_layout < k) {
        throw std::invalid_argument("Invalid bounded q16 SH decode arguments");
    }
    check_decode_range(start, count, n, k);
    launch_threads(count, decode_u16_range_to_canonical_kernel{codes, bounds, destination, start, 3 * k, 3 * k_layout},
                   stream, "decode_shN_u16_range_to_canonical", VNH_SOURCE_SITE());
}

void decode_shN_f16_range_to_canonical(const half* swizzled, float* destination, std::uint64_t start,
                                       std::uint64_t count, std::uint64_t n, std::uint32_t k,
                                       std::uint32_t k_layout, cuda::Stream stream) {
    if (count == 0) return;
    if (swizzled == nullptr || destination == nullptr || k_layout < k) {
        throw std::invalid_argument("Invalid bounded f16 SH decode arguments");
    }
    check_decode_range(start, count, n, k);
    const std::uint32_t slots = sh_slot_count(k_layout);
    if (slots == 0) throw std::invalid_argument("Bounded f16 SH decode has no source slots");
    launch_threads(count, decode_f16_range_to_canonical_kernel{swizzled, destination, start, 3 * k, slots}, stream,
                   "decode_shN_f16_range_to_canonical", VNH_SOURCE_SITE());
}

} // namespace vnh::core::sh_value_quant
