#pragma once

// A coloured point cloud: the seed of a training run's first model.

#include "core/tensor/tensor.hpp"

namespace vnh::core {

struct PointCloud {
    Tensor means;  // Float32 [N, 3], any device; invalid when the cloud has no points
    Tensor colors; // [N, 3]: UInt8 0-255 or Float32 0-1; invalid when the cloud has no colours
};

} // namespace vnh::core
