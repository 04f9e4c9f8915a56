#pragma once

// The process-wide hook through which camera images are loaded. The application installs
// its caching loader once at start-up, before any image is loaded; afterwards the hook is
// only read, so it takes no lock.

#include <functional>

#include "core/export.hpp"
#include "core/image_io/image_load_params.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

using ImageLoaderFn = std::function<Tensor(const ImageLoadParams&)>;

// Replaces the hook.
VNH_CORE_API void set_image_loader(ImageLoaderFn loader);

// Calls the hook; std::bad_function_call when none is installed. Whatever the loader
// throws passes through.
[[nodiscard]] VNH_CORE_API Tensor load_image_cached(const ImageLoadParams& params);

} // namespace vnh::core
