// Masks of a camera: from an in-memory tensor or the mask file, reduced to one plane,
// optionally inverted, thresholded and undistorted, and cached under the request's key.

#include <filesystem>
#include <stdexcept>

#include "core/camera/camera.hpp"
#include "core/camera/camera_map_ops.hpp"
#include "core/image_io/image_load_params.hpp"
#include "core/image_io/image_loader_hook.hpp"
#include "core/logger/logger.hpp"
#include "core/splat_data_sh.hpp"  // rebind_tensor
#include "core/tensor/undistort.hpp"

namespace vnh::core {

Tensor Camera::load_and_get_mask(int resize_factor, int max_width, bool invert, float mask_threshold, bool binarize,
                                 bool q9_preserve_soft_values) {
    // `!(x == 0)` so that a NaN threshold is refused too.
    if (q9_preserve_soft_values && (binarize || !(mask_threshold == 0.0f))) {
        throw std::invalid_argument("q9_preserve_soft_values requires binarize=false and mask_threshold=0");
    }
    const SoftMaskCacheKey soft_key{resize_factor, max_width, invert, _undistort_prepared};
    const MaskCacheKey key{resize_factor, max_width, invert, mask_threshold, binarize, _undistort_prepared};
    if (q9_preserve_soft_values) {
        if (_soft_mask_cached && _soft_mask_cache.is_valid() && _soft_mask_cache_key == soft_key) {
            return _soft_mask_cache;
        }
    } else if (_mask_cached && _mask_cache.is_valid() && _mask_cache_key == key) {
        return _mask_cache;
    }

    Tensor mask;
    if (has_in_memory_mask()) {
        mask = camera_maps::to_unit_float(to_device(_mask_tensor, "mask upload sync"));
        if (mask.ndim() == 3 && mask.size(0) == 1) {
            mask = mask.squeeze(0);
        } else if (mask.ndim() == 3 && mask.size(2) == 1) {
            mask = mask.squeeze(2);
        }
    } else {
        if (_mask_path.empty() || !std::filesystem::exists(_mask_path)) return {};
        ImageLoadParams request;
        request.path = _mask_path;
        request.resize_factor = resize_factor;
        request.max_width = max_width;
        request.cuda_stream = _stream;
        mask = camera_maps::to_unit_float(to_device(load_image_cached(request), "mask upload sync"));
        if (mask.ndim() == 3 && mask.size(0) > 2) {
            mask = camera_maps::mean_of_rgb(mask);
        } else if (mask.ndim() == 3 && mask.size(0) == 1) {
            mask = mask.squeeze(0);
        }
    }

    if (invert) mask = camera_maps::one_minus(mask);
    if (binarize && mask_threshold > 0.0f && mask_threshold < 1.0f) {
        mask = camera_maps::at_least(mask, mask_threshold, DataType::Float32);
    }
    if (_undistort_prepared) {
        const UndistortParams params = scale_undistort_params(
            _undistort_params, static_cast<int>(mask.size(1)), static_cast<int>(mask.size(0)));
        mask = undistort_mask(mask.contiguous(), params, _stream);
    }
    if (q9_preserve_soft_values) {
        mask = mask.clamp(0.0f, 1.0f).contiguous();
    } else if (binarize) {
        mask = camera_maps::at_least(mask, 0.5f, DataType::UInt8).contiguous();
    } else {
        mask = mask.contiguous();
    }
    VNH_LOG_DEBUG("Loaded mask for {}: [{},{}]", _image_name, mask.size(0), mask.size(1));

    if (q9_preserve_soft_values) {
        rebind_tensor(_soft_mask_cache, std::move(mask));
        _soft_mask_cache_key = soft_key;
        _soft_mask_cached = true;
        return _soft_mask_cache;
    }
    rebind_tensor(_mask_cache, std::move(mask));
    _mask_cache_key = key;
    _mask_cached = true;
    return _mask_cache;
}

void Camera::set_mask_tensor(Tensor mask) {
    rebind_tensor(_mask_tensor, std::move(mask));
    rebind_tensor(_mask_cache, Tensor());
    rebind_tensor(_soft_mask_cache, Tensor());
    _mask_cached = false;
    _soft_mask_cached = false;
}

} // namespace vnh::core
