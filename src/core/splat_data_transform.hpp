#pragma once

// Operations that choose which rows a splat model holds.

#include <cstdint>

#include "core/export.hpp"
#include "core/splat_data.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// A new model of the rows of `source` where `mask` (one entry per row) is set, in row
// order. The result carries the source's degrees and scene scale, no deleted mask, frozen
// ranges, training side data or hooks; it gets a copy of the level-of-detail tree only when
// every row is selected. An unusable source or mask, or an empty selection, gives an empty
// model.
[[nodiscard]] VNH_CORE_API SplatData extract_by_mask(const SplatData& source, const Tensor& mask);

// Keeps `num_splat` rows chosen by a seeded shuffle (the same seed, the same rows in the
// same order), frozen rows first, and carries the frozen ranges, the deleted mask and the
// training side data along; recomputes the scene scale. Unusable input is logged and leaves
// the model as it is. A failure while building the new tensors is thrown and leaves the
// model unchanged.
VNH_CORE_API void random_choose(SplatData& model, std::int32_t num_splat, std::int32_t seed);

}  // namespace vnh::core
