#pragma once

// Small helpers shared by the row-editing code of the splat model (deletion, selection,
// capacity). Internal to splatcore.

#include <cstdint>
#include <utility>

#include "core/tensor/tensor.hpp"

namespace vnh::core::splat_rows {

// First dimension of a tensor; 0 for an invalid or rank-0 tensor (never throws).
[[nodiscard]] inline std::uint64_t leading_rows(const Tensor& t) noexcept {
    return t.is_valid() && t.ndim() > 0 ? t.shape()[0] : 0;
}

// Rebinds `member` to `value`. Plain assignment would write through when `member` is a
// view of the same shape; a model member must take the new storage instead.
inline void rebind(Tensor& member, Tensor value) {
    member = Tensor();
    member = std::move(value);
}

// A row mask as a one-dimensional Bool tensor of `rows` entries on `device`. The caller
// has checked that it holds `rows` entries.
[[nodiscard]] inline Tensor bool_rows_on(const Tensor& mask, std::uint64_t rows, Device device) {
    Tensor m = mask.dtype() == DataType::Bool ? mask : mask.to(DataType::Bool);
    if (m.ndim() != 1) m = m.reshape(TensorShape{rows});
    if (m.device() != device) m = m.to(device);
    return m;
}

}  // namespace vnh::core::splat_rows
