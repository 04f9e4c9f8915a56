#pragma once

// Storage of the rest spherical-harmonics coefficients of a splat model.
//
// Canonical form (what callers exchange): Float32 [N, rest, 3], coefficient-major per row;
// canonical column j = 3 * coefficient + channel. A [N, rest * 3] tensor with the same order
// is accepted as input too. Storage forms of SplatData::shN (always rank 1):
//   - swizzled float32: column j of row i at ((quads * (i / 32) + j / 4) * 32 + i % 32) * 4 + j % 4;
//   - swizzled IEEE half: the same layout with half values (no bounds);
//   - q16 codes: Float16-typed tensor holding unsigned codes at ((i / 32) * (rest * 3) + j) * 32
//     + i % 32, with (lo, hi) per 256-row cell in shN_value_bounds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/export.hpp"
#include "core/tensor/kernels/sh_value_quant.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// Allocator of parameter tensors: (shape, row capacity, dtype, allocation name) -> tensor.
using SplatTensorAllocator =
    std::function<Tensor(const TensorShape& shape, std::uint64_t capacity, DataType dtype, std::string_view name)>;

inline constexpr std::uint32_t max_sh_rest_coeffs = 15;
inline constexpr std::uint32_t sh_value_cell_rows = sh_value_quant::cell_rows;

// Makes `slot` refer to `value`'s storage. Plain assignment into a view of equal shape and type
// would copy the values into the view's storage instead of rebinding.
inline void rebind_tensor(Tensor& slot, Tensor value) {
    slot = Tensor{};
    slot = std::move(value);
}

// Rest coefficients of an SH degree: 0, 3, 8, 15 (degrees above 3 count as 3).
[[nodiscard]] constexpr std::uint32_t sh_rest_count(std::int32_t degree) noexcept {
    if (degree <= 0) return 0;
    const std::uint32_t d = degree < 3 ? static_cast<std::uint32_t>(degree) : 3u;
    const std::uint32_t r = (d + 1) * (d + 1) - 1;
    return r < max_sh_rest_coeffs ? r : max_sh_rest_coeffs;
}

// Four-float groups per row in the swizzled forms: 3, 6, 12 for rest 3, 8, 15.
[[nodiscard]] constexpr std::uint64_t swizzled_shN_quads(std::uint64_t rest) noexcept {
    if (rest == 0) return 0;
    const std::uint64_t kept = rest < 15 ? rest : 15;
    const std::uint64_t q = ((kept + 1) * 3) >> 2;
    return q < 12 ? q : 12;
}

// Elements of swizzled storage for n rows of `rest` coefficients.
[[nodiscard]] constexpr std::uint64_t swizzled_shN_elements(std::uint64_t n, std::uint64_t rest) noexcept {
    if (rest == 0) return 0;
    return (n + 31) / 32 * swizzled_shN_quads(rest) * 128;
}

// Codes of q16 storage for n rows of `rest` coefficients.
[[nodiscard]] constexpr std::uint64_t q16_elements(std::uint64_t n, std::uint64_t rest) noexcept {
    if (n == 0 || rest == 0) return 0;
    return (n + 31) / 32 * 32 * rest * 3;
}

// 256-row cells of q16 storage (one bounds pair each).
[[nodiscard]] constexpr std::uint64_t sh_value_cells(std::uint64_t n) noexcept { return (n + 255) / 256; }

// Element of canonical column j of row i in swizzled storage of `rest` coefficients.
[[nodiscard]] constexpr std::uint64_t swizzled_shN_index(std::uint64_t i, std::uint64_t j, std::uint64_t rest) noexcept {
    return ((swizzled_shN_quads(rest) * (i / 32) + j / 4) * 32 + i % 32) * 4 + j % 4;
}

// Element of canonical column j of row i in q16 storage of `rest` coefficients.
[[nodiscard]] constexpr std::uint64_t q16_shN_index(std::uint64_t i, std::uint64_t j, std::uint64_t rest) noexcept {
    return sh_value_quant::code_index(i, j, rest * 3);
}

// A q16 code as a value, the way the host decoders compute it.
[[nodiscard]] constexpr float q16_decode_host(std::uint16_t code, float lo, float hi) noexcept {
    return (static_cast<float>(code) * sh_value_quant::decode_step) * (hi - lo) + lo;
}

// Rest coefficients implied by a storage length: 0, 3, 8 or 15.
[[nodiscard]] VNH_CORE_API std::uint32_t infer_shN_rest_from_elements(std::uint64_t n, std::uint64_t elements);

// Rest coefficients of a canonical input: min(size(1), 15) for rank 3, min(size(1) / 3, 15)
// for rank 2, 0 for anything else or a tensor without elements.
[[nodiscard]] VNH_CORE_API std::uint32_t canonical_shN_rest_count(const Tensor& canonical);

// Zeroed swizzled Float32 storage on the device for n rows, with room for max(n, capacity).
[[nodiscard]] VNH_CORE_API Tensor zeros_swizzled_shN(std::uint64_t n, std::uint64_t capacity, std::uint32_t rest);

// The same through a model's allocator when one is given and accepts Float32 storage.
[[nodiscard]] VNH_CORE_API Tensor allocate_swizzled_shN(std::uint64_t n, std::uint64_t capacity, std::uint32_t rest,
                                                        const SplatTensorAllocator& allocator,
                                                        std::string_view name);

// Writes the first rest_in coefficients of each of n canonical rows into swizzled storage
// of `rest` coefficients (float32 or IEEE half); other columns and padding lanes become 0.
VNH_CORE_API void write_canonical_into_swizzled_shN(const Tensor& canonical, Tensor& shN, std::uint64_t n,
                                                    std::uint32_t rest_in, std::uint32_t rest);

// Host decoders: pageable host Float32 [n, rest, 3].
[[nodiscard]] VNH_CORE_API Tensor dequant_q16_to_canonical_cpu(const std::uint16_t* codes, const float* bounds,
                                                               std::uint64_t n, std::uint64_t rest);
// Indices at or beyond src_elements read 0.
[[nodiscard]] VNH_CORE_API Tensor unpack_swizzled_floats_to_canonical_cpu(const float* src, std::uint64_t src_elements,
                                                                          std::uint64_t n, std::uint64_t rest);
// q16 when bounds hold elements, else IEEE half swizzled storage.
[[nodiscard]] VNH_CORE_API Tensor decode_compact_shN_to_canonical_cpu(const Tensor& shN, const Tensor& bounds,
                                                                      std::uint64_t n, std::uint64_t rest);

namespace sh_value_quant {

// Whether models may keep their rest coefficients as q16 codes. Reads VNH_SH_VALUE_QUANT on
// every call (unset, empty or unknown: on) unless a test has forced the answer.
[[nodiscard]] VNH_CORE_API bool enabled();
// A value forces enabled(); an empty optional returns it to the environment.
VNH_CORE_API void set_enabled_for_testing(std::optional<bool> value);

} // namespace sh_value_quant

} // namespace vnh::core
