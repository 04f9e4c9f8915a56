#pragma once

// Mean payload positions that scene nodes record when a payload is attached or replaced.

#include <glm/vec3.hpp>

#include "core/export.hpp"

namespace vnh::core {

class SplatData;
struct MeshData;
struct PointCloud;

// Mean of the model's positions; (0, 0, 0) for no model, no rows, invalid positions, or
// when any component is NaN (infinite components are kept).
[[nodiscard]] VNH_CORE_API glm::vec3 splatModelCentroid(const SplatData* model);

// Mean of the vertices, with the rules of splatModelCentroid.
[[nodiscard]] VNH_CORE_API glm::vec3 meshCentroid(const MeshData* mesh);

// Column sums over the rows in row order in single precision, divided by the row count;
// (0, 0, 0) without rows; non-finite values are kept. Positions that are not rank 2 with
// three columns are contract violations.
[[nodiscard]] VNH_CORE_API glm::vec3 pointCloudCentroid(const PointCloud& cloud);

} // namespace vnh::core
