#include "core/image_io/image_loader_hook.hpp"

#include <utility>

namespace vnh::core {

namespace {

ImageLoaderFn& hook() {
    static ImageLoaderFn loader;
    return loader;
}

} // namespace

void set_image_loader(ImageLoaderFn loader) { hook() = std::move(loader); }

Tensor load_image_cached(const ImageLoadParams& params) { return hook()(params); }

} // namespace vnh::core
