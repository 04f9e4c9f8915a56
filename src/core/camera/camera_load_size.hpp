#pragma once

// The size rule of camera images: an integer resize factor, then a bound on the longer
// side. Both steps truncate.

#include <cstdint>

#include "core/export.hpp"

namespace vnh::core {

struct ImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// Whether `resize_factor` (> 0) divides both sides exactly.
[[nodiscard]] VNH_CORE_API bool divides_image_size(ImageSize size, int resize_factor) noexcept;

// Both sides divided by `resize_factor`; unchanged for factors <= 0.
[[nodiscard]] VNH_CORE_API ImageSize apply_resize_factor(ImageSize size, int resize_factor) noexcept;

// With max_width > 0 and a side above it, the longer side becomes max_width and the other
// keeps the proportion (a square counts as taller than wide); otherwise unchanged.
[[nodiscard]] VNH_CORE_API ImageSize limit_longer_side(ImageSize size, int max_width) noexcept;

} // namespace vnh::core
