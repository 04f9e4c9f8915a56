#pragma once

// Pose arithmetic of cameras: the world-to-view matrix, the camera centre and the
// rebasing of asset paths. Layout conventions are those of camera.hpp.

#include <array>
#include <filesystem>

#include "core/export.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// [[R, T], [0, 0, 0, 1]] as a contiguous 1x4x4 Float32 CUDA tensor. R must read as a
// 3x3 matrix and T as at least 3 values (tensor contract otherwise); either device.
[[nodiscard]] VNH_CORE_API Tensor make_world_view_transform(const Tensor& R, const Tensor& T);

// -M^T * t of a world-to-view transform (16 floats, upper-left 3x3 block M, translation
// t in rows 0-2 of column 3), as 3 contiguous Float32 values on the GPU.
[[nodiscard]] VNH_CORE_API Tensor camera_centre_from_transform(const Tensor& world_view_transform);

// `path` moved from under `old_root` to under `new_root`, compared lexically. Empty
// paths, paths outside the old root and paths that cannot be related to it come back
// unchanged. A "\\?\X:" long-path prefix is ignored only when both sides carry it.
[[nodiscard]] VNH_CORE_API std::filesystem::path rebase_asset_path(const std::filesystem::path& path,
                                                                   const std::filesystem::path& old_root,
                                                                   const std::filesystem::path& new_root);

} // namespace vnh::core
