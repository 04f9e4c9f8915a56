// Depth and normal priors of a camera: read from their sidecar files (high-bit-depth
// files directly as floats), reduced to their fixed layouts, resampled to the load size,
// undistorted when the camera is prepared, and cached under that size.

#include <cmath>
#include <filesystem>
#include <memory>

#include "core/camera/camera.hpp"
#include "core/camera/camera_map_ops.hpp"
#include "core/env_flags.hpp"
#include "core/image_io/image_load_params.hpp"
#include "core/image_io/image_loader.hpp"
#include "core/image_io/image_loader_hook.hpp"
#include "core/image_io/normal_prior.hpp"
#include "core/logger/logger.hpp"
#include "core/path_text.hpp"
#include "core/splat_data_sh.hpp"  // rebind_tensor
#include "core/tensor/prior_resample.hpp"
#include "core/tensor/tensor_accessor.hpp"
#include "core/tensor/undistort.hpp"

namespace vnh::core {

namespace {

struct PixelRelease {
    void operator()(float* pixels) const noexcept { free_image(pixels); }
};
using DecodedPixels = std::unique_ptr<float, PixelRelease>;

// Prior files are read at full size; the camera resamples them itself.
ImageLoadParams full_size_request(const std::filesystem::path& path, cuda::Stream stream) {
    ImageLoadParams request;
    request.path = path;
    request.resize_factor = 1;
    request.max_width = 0;
    request.cuda_stream = stream;
    return request;
}

bool depth_file_present(const std::filesystem::path& path) {
    if (path.empty()) return false;
    if (get_env_utf8("Q9_RUN_CACHE_MODE").has_value()) return true;
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

} // namespace

Camera::PriorCacheKey Camera::prior_cache_key() const noexcept {
    return PriorCacheKey{_image_width, _image_height, _undistort_prepared};
}

Tensor Camera::load_and_get_depth(int resize_factor, int max_width) {
    // Until the load size is known a cached map cannot match: this load fixes it first.
    if (_depth_cached && _depth_cache.is_valid() && _image_size_loaded && _depth_cache_key == prior_cache_key()) {
        return _depth_cache;
    }
    if (_depth_path.empty() || !std::filesystem::exists(_depth_path)) return {};

    Tensor depth;
    const auto [pixels, width, height] = load_image_gray_high_bitdepth(_depth_path);
    if (pixels != nullptr) {
        const DecodedPixels owned(pixels);
        const Tensor host = Tensor::from_blob(owned.get(), TensorShape{static_cast<std::uint64_t>(height),
                                                                        static_cast<std::uint64_t>(width)},
                                              Device::CPU, DataType::Float32);
        depth = to_device(host, "depth upload sync");
    } else {
        depth = camera_maps::to_unit_float(
            to_device(load_image_cached(full_size_request(_depth_path, _stream)), "depth upload sync"));
    }
    if (depth.ndim() == 3 && depth.size(0) >= 3) {
        depth = camera_maps::mean_of_rgb(depth);
    } else if (depth.ndim() == 3 && depth.size(0) == 1) {
        depth = depth.squeeze(0);
    } else if (depth.ndim() == 3 && depth.size(2) == 1) {
        depth = depth.squeeze(2);
    }

    if (!_image_size_loaded) load_image_size(resize_factor, max_width);
    depth = resize_prior(depth.is_valid() ? depth.contiguous() : depth, _image_height, _image_width, _stream);
    if (_undistort_prepared) {
        const UndistortParams params = scale_undistort_params(
            _undistort_params, static_cast<int>(depth.size(1)), static_cast<int>(depth.size(0)));
        depth = undistort_mask(depth, params, _stream);
    }
    rebind_tensor(_depth_cache, depth.contiguous());
    _depth_cached = true;
    _depth_cache_key = prior_cache_key();
    VNH_LOG_DEBUG("Loaded depth for {}: [{},{}]", _image_name, _depth_cache.size(0), _depth_cache.size(1));
    return _depth_cache;
}

float Camera::depth_prior_quantization_step() {
    if (!(_depth_quantization_step < 0.0f)) return _depth_quantization_step;
    _depth_quantization_step = depth_file_present(_depth_path) ? image_quantization_step(_depth_path) : 0.0f;
    return _depth_quantization_step;
}

Tensor Camera::read_normal_source(bool& unreadable) {
    unreadable = false;
    const auto [pixels, width, height] = load_image_rgb_high_bitdepth(_normal_path);
    if (pixels != nullptr) {
        const DecodedPixels owned(pixels);
        const Tensor host = Tensor::from_blob(
            owned.get(),
            TensorShape{static_cast<std::uint64_t>(height), static_cast<std::uint64_t>(width), 3},
            Device::CPU, DataType::Float32);
        return to_device(host, "normal upload sync").permute({2, 0, 1}).contiguous();
    }
    const Tensor loaded = load_image_cached(full_size_request(_normal_path, _stream));
    if (!loaded.is_valid()) {
        unreadable = true;
        return {};
    }
    return camera_maps::to_unit_float(to_device(loaded, "normal upload sync"));
}

Tensor Camera::load_and_get_normal(int resize_factor, int max_width, const NormalPriorDecode& decode) {
    if (_normal_cached && _normal_cache.is_valid() && _image_size_loaded &&
        _normal_cache_key == NormalCacheKey{prior_cache_key(), decode}) {
        return _normal_cache;
    }
    if (_normal_path.empty() || !std::filesystem::exists(_normal_path)) return {};

    bool unreadable = false;
    Tensor normals = read_normal_source(unreadable);
    if (unreadable || !normals.is_valid() || normals.ndim() != 3) {
        VNH_LOG_WARN("Normal map for {} could not be loaded from {}", _image_name, path_to_utf8(_normal_path));
        return {};
    }
    if (normals.size(0) > 3) {
        normals = normals.slice(0, 0, 3).contiguous();
    } else if (normals.size(0) < 3 && normals.size(2) == 3) {
        normals = normals.permute({2, 0, 1}).contiguous();
    } else if (normals.size(0) != 3) {
        VNH_LOG_WARN("Normal map for {} has {} channels, expected 3", _image_name, normals.size(0));
        return {};
    }
    normals = camera_maps::affine(normals, 2.0f, -1.0f);

    if (decode.srgb_to_linear || decode.flip_yz || decode.world_to_camera) {
        Tensor host = normals.to(Device::CPU).contiguous();
        const std::size_t pixel_count = static_cast<std::size_t>(host.size(1)) * static_cast<std::size_t>(host.size(2));
        float* values = host.ptr<float>();
        if (decode.srgb_to_linear) srgb_normal_prior_to_linear_chw(values, 3 * pixel_count);
        if (decode.flip_yz) flip_normal_prior_yz_chw(values, pixel_count);
        if (decode.world_to_camera) {
            Tensor rotation = _R.to(Device::CPU).contiguous();
            if (rotation.dtype() != DataType::Float32) rotation = rotation.to(DataType::Float32).contiguous();
            const auto r = rotation.accessor<float, 2>();
            const auto& f = decode.frame_rotation;
            std::array<float, 9> m{};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    float sum = 0.0f;
                    for (int k = 0; k < 3; ++k) sum += r(i, k) * f[static_cast<std::size_t>(3 * k + j)];
                    m[static_cast<std::size_t>(3 * i + j)] = sum;
                }
            }
            transform_normal_prior_world_to_camera_chw(values, pixel_count, m);
        }
        normals = to_device(host, "normal upload sync");
    }

    if (!_image_size_loaded) load_image_size(resize_factor, max_width);
    normals = resize_prior(normals.contiguous(), _image_height, _image_width, _stream);
    if (_undistort_prepared) {
        const UndistortParams params = scale_undistort_params(
            _undistort_params, static_cast<int>(normals.size(2)), static_cast<int>(normals.size(1)));
        normals = undistort_image(normals.contiguous(), params, _stream);
        normals = resize_prior(normals, static_cast<int>(normals.size(1)), static_cast<int>(normals.size(2)), _stream);
    }
    rebind_tensor(_normal_cache, normals.contiguous());
    _normal_cached = true;
    _normal_cache_key = NormalCacheKey{prior_cache_key(), decode};
    VNH_LOG_DEBUG("Loaded normal map for {}: [{},{}]", _image_name, _normal_cache.size(1), _normal_cache.size(2));
    return _normal_cache;
}

void Camera::set_depth_path(std::filesystem::path path) {
    _depth_path = std::move(path);
    release_depth_cache();
    _depth_quantization_step = -1.0f;
}

void Camera::set_normal_path(std::filesystem::path path) {
    _normal_path = std::move(path);
    release_normal_cache();
}

void Camera::release_depth_cache() noexcept {
    rebind_tensor(_depth_cache, Tensor());
    _depth_cached = false;
}

void Camera::release_normal_cache() noexcept {
    rebind_tensor(_normal_cache, Tensor());
    _normal_cached = false;
}

} // namespace vnh::core
