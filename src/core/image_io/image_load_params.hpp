#pragma once

// The request that camera code hands to the process-wide image loader. The core library
// passes it through unchanged; only the installed loader reads it.

#include <cstdint>
#include <filesystem>

#include "core/cuda/runtime/device_runtime.hpp"

namespace vnh::core {

struct ImageLoadParams {
    std::filesystem::path path;
    std::int32_t resize_factor = -1;     // -1: none
    std::int32_t max_width = 0;          // 0: no limit
    cuda::Stream cuda_stream = nullptr;
    bool output_uint8 = false;           // 8-bit samples instead of floats in [0, 1]
    bool skip_cache = false;             // do not keep the result in the decoded-image cache
};

} // namespace vnh::core
