#pragma once

// The first model of a training run, built from a point cloud (or from random points):
// one Gaussian per point, coloured through the DC coefficient, unrotated, with one
// uniform opacity and an isotropic size from the distances to its nearest neighbours.

#include <cstdint>
#include <expected>
#include <string>

#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"
#include "core/point_cloud.hpp"
#include "core/splat_data.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// The degree-0 spherical-harmonics basis constant.
inline constexpr float sh_c0 = 0.28209479f;

// (c - 0.5) / sh_c0 element by element: colours in [0, 1] to DC coefficients. Same shape
// and device as the input.
[[nodiscard]] VNH_CORE_API Tensor rgb_to_sh0(const Tensor& colors);

// Builds the model. `scene_center` holds three coordinates on any device; the scene scale
// is the median distance of the initial points from it. With `capacity` of at least 1 the
// parameter tensors reserve that many rows (raised to the point count when lower) and come
// from `allocator` when one is given; `allocator` becomes the model's tensor allocator.
// Never throws a std::exception: failures come back as the error text.
[[nodiscard]] VNH_CORE_API std::expected<SplatData, std::string> init_model_from_pointcloud(
    const param::TrainingParameters& params, Tensor scene_center, const PointCloud& pcd, std::int32_t capacity,
    SplatTensorAllocator allocator);

} // namespace vnh::core
