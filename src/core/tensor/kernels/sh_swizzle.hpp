#pragma once

// Swizzled layout of the rest (higher-order) spherical-harmonics coefficients.
//
// Canonical rows are dense float32 [N, K, 3]: float f of a row is coefficient f / 3,
// channel f % 3, and the row stride is exactly 3K floats. The swizzled layout takes rows
// in groups of 32 and stores each row's floats four at a time in 16-byte slots, slot by
// slot: slot s of row r is the 16-byte element ((r / 32) * S + s) * 32 + r % 32, lanes
// x..w hold canonical floats 4s..4s+3. A warp over 32 consecutive rows so touches one
// 512-byte run per slot. Lanes past the row's 3K floats, and the rows that pad N up to a
// multiple of 32, hold 0.0. A row keeps at most 12 slots (the first 16 coefficients).
//
// Swizzled buffers are passed as float pointers (four floats per slot). All addressing
// is 64-bit. Every entry point enqueues one kernel on the stream (null: legacy default
// stream) and returns without synchronising; source and destination must not overlap.
// Sizes whose addresses would not fit 64 bits fail the boundary contract.
//
// Index checks: the gathers and scatters take an optional bound, the row count of the
// buffer the indices address. With a bound, a row outside it is never touched (a gather
// writes zeros for it); while index checking is on (the default in debug builds) the
// entry point also fails the boundary contract on the first such index.

#include <cstdint>
#include <limits>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"

namespace vnh::core {

inline constexpr std::uint32_t sh_rows_per_group = 32;
inline constexpr std::uint32_t sh_max_slots = 12;
inline constexpr std::uint32_t sh_floats_per_slot = 4;
// Rows in the full layout: DC plus 15 rest coefficients, 48 floats in 12 slots.
inline constexpr std::uint32_t sh_full_slots = 12;
// The largest row count, row end or thread count an entry point accepts: what one launch of
// 256-thread blocks covers. Every address derived from it fits 64 bits.
inline constexpr std::uint64_t sh_max_rows = std::uint64_t{0x7fffffff} * 256;
// Passed as index bound: the indices are taken as they are.
inline constexpr std::uint64_t sh_unchecked_rows = std::numeric_limits<std::uint64_t>::max();

// Slots of a layout built for K rest coefficients: ceil(3K / 4) up to K = 15, then 12.
VNH_HOST_DEVICE constexpr std::uint32_t sh_slot_count(std::uint32_t k) noexcept {
    const std::uint32_t kept = k < 15u ? k : 15u;
    const std::uint32_t slots = 3u * (kept + 1u) / 4u;
    return slots < sh_max_slots ? slots : sh_max_slots;
}

// Rows rounded up to whole groups of 32.
VNH_HOST_DEVICE constexpr std::uint64_t sh_padded_rows(std::uint64_t rows) noexcept {
    return (rows + (sh_rows_per_group - 1)) / sh_rows_per_group * sh_rows_per_group;
}

// The 16-byte element holding slot `slot` of row `row` in a layout of `slots` slots.
VNH_HOST_DEVICE constexpr std::uint64_t sh_slot_element(std::uint64_t row, std::uint32_t slot,
                                                         std::uint32_t slots) noexcept {
    return ((row / sh_rows_per_group) * slots + slot) * sh_rows_per_group + row % sh_rows_per_group;
}

// Floats a swizzled buffer for `rows` rows of K coefficients holds (0 when K is 0).
VNH_HOST_DEVICE constexpr std::uint64_t sh_swizzled_floats(std::uint64_t rows, std::uint32_t k) noexcept {
    return sh_padded_rows(rows) * sh_slot_count(k) * sh_floats_per_slot;
}

// Turns the bound-based index checks of the entry points on or off for the process;
// returns the previous setting.
VNH_CORE_API bool set_sh_index_checks(bool enabled) noexcept;
[[nodiscard]] VNH_CORE_API bool sh_index_checks_enabled() noexcept;

// Canonical rows [N, K_src, 3] -> swizzled buffer built for K_layout, all ceil(N/32)*32
// rows written (padding rows zero). Nothing is written when K_src is 0.
VNH_CORE_API void reorder_sh_to_swizzled(const float* canonical, float* swizzled, std::uint64_t rows,
                                         std::uint32_t k_src, std::uint32_t k_layout, cuda::Stream stream);

// Swizzled (built for K_layout) -> canonical rows [N, K, 3]. Floats a narrower layout
// does not hold (4S to 3K - 1 of a row) are left unwritten.
VNH_CORE_API void undo_reorder_sh_from_swizzled(const float* swizzled, float* canonical, std::uint64_t rows,
                                                std::uint32_t k, std::uint32_t k_layout, cuda::Stream stream);

// Source rows [0, count) -> destination rows [offset, offset + count), slots copied bit for
// bit up to the narrower layout and the destination's extra slots zeroed.
VNH_CORE_API void shN_swizzled_copy_contiguous(const float* source, float* destination, std::uint64_t count,
                                               std::uint64_t destination_offset, std::uint32_t k_src,
                                               std::uint32_t k_dst, cuda::Stream stream);

// As the contiguous copy, from source rows [source_start, source_start + count).
VNH_CORE_API void shN_swizzled_copy_range(const float* source, float* destination, std::uint64_t source_start,
                                          std::uint64_t count, std::uint64_t destination_start,
                                          std::uint32_t k_src, std::uint32_t k_dst, cuda::Stream stream);

// Destination row offset + i = source row indices[i], bit for bit.
VNH_CORE_API void shN_swizzled_gather_self(const float* source, float* destination, const std::int32_t* indices,
                                           std::uint64_t count, std::uint64_t destination_offset, std::uint32_t k,
                                           cuda::Stream stream, std::uint64_t source_rows = sh_unchecked_rows);
VNH_CORE_API void shN_swizzled_gather_self_i64(const float* source, float* destination,
                                               const std::int64_t* indices, std::uint64_t count,
                                               std::uint64_t destination_offset, std::uint32_t k,
                                               cuda::Stream stream, std::uint64_t source_rows = sh_unchecked_rows);
// Byte slots: four unsigned 8-bit values per slot, same addressing.
VNH_CORE_API void shN_swizzled_gather_self_u8(const std::uint8_t* source, std::uint8_t* destination,
                                              const std::int32_t* indices, std::uint64_t count,
                                              std::uint64_t destination_offset, std::uint32_t k,
                                              cuda::Stream stream, std::uint64_t source_rows = sh_unchecked_rows);

// Canonical row i (K_out coefficients) = swizzled source row indices[i] (layout K_layout).
VNH_CORE_API void shN_swizzled_gather_to_linear(const float* swizzled, const std::int32_t* indices,
                                                float* canonical, std::uint64_t count, std::uint32_t k_out,
                                                std::uint32_t k_layout, cuda::Stream stream,
                                                std::uint64_t source_rows = sh_unchecked_rows);
VNH_CORE_API void shN_swizzled_gather_to_linear_i64(const float* swizzled, const std::int64_t* indices,
                                                    float* canonical, std::uint64_t count, std::uint32_t k_out,
                                                    std::uint32_t k_layout, cuda::Stream stream,
                                                    std::uint64_t source_rows = sh_unchecked_rows);

// Swizzled destination rows [offset, offset + count) from canonical rows [0, count) of K
// coefficients, in a layout built for K.
VNH_CORE_API void shN_swizzled_gather_from_linear(float* swizzled, std::uint64_t destination_offset,
                                                  const float* canonical, std::uint64_t count, std::uint32_t k,
                                                  cuda::Stream stream);

// Swizzled destination row indices[i] from canonical row i, in a layout built for K.
VNH_CORE_API void shN_swizzled_scatter_linear(float* swizzled, const std::int32_t* indices, const float* canonical,
                                              std::uint64_t count, std::uint32_t k, cuda::Stream stream,
                                              std::uint64_t destination_rows = sh_unchecked_rows);

// Zeroes the rows indices[i] of a swizzled buffer built for K.
VNH_CORE_API void shN_swizzled_zero_at_indices(float* swizzled, const std::int32_t* indices, std::uint64_t count,
                                               std::uint32_t k, cuda::Stream stream,
                                               std::uint64_t destination_rows = sh_unchecked_rows);

// Full layout (12 slots): floats 0-2 the DC channels of dc [N, 3], floats 3-47 rest floats
// 0-44 of a swizzled rest buffer built for K_rest (null: no rest, zeros). Writes all
// ceil(N/32)*32 rows.
VNH_CORE_API void sh_swizzled_pack_full_from_split(const float* dc, const float* rest, float* full,
                                                   std::uint64_t rows, std::uint32_t k_rest, cuda::Stream stream);

// Canonical floats [start, start + count) of the rows (3K floats each) held in a swizzled
// buffer built for K_layout, into a dense array. 3K must not exceed the layout's 4S floats.
VNH_CORE_API void undo_reorder_sh_range_from_swizzled(const float* swizzled, float* destination,
                                                      std::uint64_t start, std::uint64_t count, std::uint32_t k,
                                                      std::uint32_t k_layout, cuda::Stream stream);

}  // namespace vnh::core
