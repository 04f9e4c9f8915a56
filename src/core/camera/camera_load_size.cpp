#include "core/camera/camera_load_size.hpp"

namespace vnh::core {

bool divides_image_size(ImageSize size, int resize_factor) noexcept {
    return resize_factor > 0 && size.width % resize_factor == 0 && size.height % resize_factor == 0;
}

ImageSize apply_resize_factor(ImageSize size, int resize_factor) noexcept {
    if (resize_factor <= 0) return size;
    return ImageSize{size.width / resize_factor, size.height / resize_factor};
}

ImageSize limit_longer_side(ImageSize size, int max_width) noexcept {
    if (max_width <= 0 || (size.width <= max_width && size.height <= max_width)) return size;
    // 64-bit products: max_width times a side can exceed 32 bits.
    const std::int64_t bound = max_width;
    if (size.height < size.width) {
        return ImageSize{max_width, static_cast<std::int32_t>(bound * size.height / size.width)};
    }
    return ImageSize{static_cast<std::int32_t>(bound * size.width / size.height), max_width};
}

} // namespace vnh::core
