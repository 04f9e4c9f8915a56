#pragma once

// 16-bit value codes ("q16") for the rest spherical-harmonics coefficients.
//
// Every float of a row becomes an unsigned 16-bit code on a linear scale between the
// minimum and maximum of its cell: the 256 consecutive rows that share one (lo, hi) pair.
// Code k (k < F = 3K) of row r lies at ((r / 32) * F + k) * 32 + r % 32: rows in groups of
// 32, code by code, 32 rows side by side. A code array for N rows holds round_up(N, 32) * F
// codes; bounds hold one float pair per cell, ceil(N / 256) pairs.
//
// Decode: fma(hi - lo, code * step, lo) with step = 1/65535 rounded to float32 first.
// Encode: (v - lo) * 65535 / max(hi - lo, 1e-20), rounded half away from zero and clamped to
// [0, 65535]; a NaN value gives code 0 and takes no part in the bounds. Only the first 48
// floats of a row are encoded (K <= 15 keeps F <= 45).
//
// Entry points take raw device pointers and a stream, enqueue one kernel and return;
// a rejected launch throws with the entry point's name.

#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/half.hpp"

namespace vnh::core::sh_value_quant {

inline constexpr std::uint32_t cell_rows = 256;
inline constexpr std::uint32_t max_encoded_floats = 48;
// 1/65535 rounded to float32: 1.5259022e-05, bits 0x37800080.
inline constexpr float decode_step = static_cast<float>(1.0 / 65535.0);

// Index of code k of row r in a layout of F floats per row.
VNH_HOST_DEVICE constexpr std::uint64_t code_index(std::uint64_t row, std::uint64_t k, std::uint64_t floats) noexcept {
    return ((row / 32) * floats + k) * 32 + row % 32;
}

// Swizzled float (or half) rows -> codes and cell bounds. Nothing happens for N or K of 0.
VNH_CORE_API void encode_shN_float4_to_u16(const float* swizzled, std::uint16_t* codes, float* bounds,
                                           std::uint64_t n, std::uint32_t k, cuda::Stream stream);

// Canonical flat elements [start, start + count) of an [N, K, 3] view, from codes laid out
// for K_layout >= K coefficients, into a dense float array.
// std::invalid_argument "Invalid bounded q16 SH decode arguments" for a null pointer or
// K_layout < K; the range check of check_decode_range.
VNH_CORE_API void decode_shN_u16_range_to_canonical(const std::uint16_t* codes, const float* bounds,
                                                    float* destination, std::uint64_t start, std::uint64_t count,
                                                    std::uint64_t n, std::uint32_t k, std::uint32_t k_layout,
                                                    cuda::Stream stream);

// The same from IEEE half swizzled storage built for K_layout.
// std::invalid_argument "Invalid bounded f16 SH decode arguments" for a null pointer or
// K_layout < K, "Bounded f16 SH decode has no source slots" when the layout has no slots.
VNH_CORE_API void decode_shN_f16_range_to_canonical(const half* swizzled, float* destination, std::uint64_t start,
                                                    std::uint64_t count, std::uint64_t n, std::uint32_t k,
                                                    std::uint32_t k_layout, cuda::Stream stream);

// Count 0 passes; N or K of 0 throws std::invalid_argument "Invalid bounded SH decode
// arguments"; a range past 3K * N (or an overflowing 3K * N) throws std::out_of_range
// "Bounded SH decode range exceeds canonical tensor".
VNH_CORE_API void check_decode_range(std::uint64_t start, std::uint64_t count, std::uint64_t n, std::uint32_t k);

} // namespace vnh::core::sh_value_quant
