#pragma once

// The request that the camera's image, mask, depth and normal loaders hand to the
// process-wide cached image loader. The core library passes it through unchanged; only
// the installed loader reads its fields.

#include <cstdint>
#include <filesystem>

#include "core/cuda/runtime/device_runtime.hpp"

namespace vnh::core {

struct ImageLoadParams {
    std::filesystem::path path;
    std::int32_t resize_factor = -1;     // -1: no down-scaling requested
    std::int32_t max_width = 0;          // 0: no width cap
    ::vnh::cuda::Stream cuda_stream = nullptr; // stream for device work of this load; null is the default stream
    bool output_uint8 = false;           // 8-bit samples instead of float samples in [0, 1]
    bool skip_cache = false;             // the decoded-image cache does not keep the result
};

} // namespace vnh::core
