// Intrinsics at the used resolution, undistortion preparation and the pixel-stride
// geometry of a camera.

#include <algorithm>
#include <cmath>

#include "core/camera/camera.hpp"
#include "core/tensor/tensor_accessor.hpp"
#include "core/tensor/undistort.hpp"

namespace vnh::core {

std::tuple<float, float, float, float> Camera::get_intrinsics() const {
    if (_q9_pixel_stride > 1 && _q9_source_width > 0 && _q9_source_height > 0) {
        // Strided pixel k covers source pixels [k s, k s + s), so its centre lies at
        // k s + (s - 1) / 2 in source pixel-index coordinates.
        const float sx = static_cast<float>(_q9_source_width) / static_cast<float>(_camera_width);
        const float sy = static_cast<float>(_q9_source_height) / static_cast<float>(_camera_height);
        const auto s = static_cast<float>(_q9_pixel_stride);
        const float c = (s - 1.0f) * 0.5f;
        return {sx * _focal_x / s, sy * _focal_y / s, (sx * _center_x + c) / s, (sy * _center_y + c) / s};
    }
    const float sx = static_cast<float>(_image_width) / static_cast<float>(_camera_width);
    const float sy = static_cast<float>(_image_height) / static_cast<float>(_camera_height);
    return {sx * _focal_x, sy * _focal_y, sx * _center_x, sy * _center_y};
}

Tensor Camera::K() const {
    const Device device = _world_view_transform.device();
    Tensor host = Tensor::zeros(TensorShape{1, 3, 3}, device, DataType::Float32).to(Device::CPU).contiguous();
    const auto [fx, fy, cx, cy] = get_intrinsics();
    auto k = host.accessor<float, 3>();
    k(0, 0, 0) = fx;
    k(0, 0, 2) = cx;
    k(0, 1, 1) = fy;
    k(0, 1, 2) = cy;
    k(0, 2, 2) = 1.0f;
    return host.to(device).contiguous();
}

void Camera::q9_set_pixel_stride_geometry(int stride, int source_width, int source_height) noexcept {
    _q9_pixel_stride = std::max(stride, 1);
    if (stride > 1) {
        _q9_source_width = source_width;
        _q9_source_height = source_height;
    } else {
        _q9_source_width = 0;
        _q9_source_height = 0;
    }
}

void Camera::precompute_undistortion(float blank_border) {
    if (_undistort_precomputed || !has_distortion()) return;
    _undistort_params = compute_undistort_params(_focal_x, _focal_y, _center_x, _center_y, _camera_width,
                                                 _camera_height, _radial_distortion, _tangential_distortion,
                                                 _camera_model_type, blank_border);
    _undistort_precomputed = true;
}

void Camera::prepare_undistortion(float blank_border) {
    if (_undistort_prepared) return;
    precompute_undistortion(blank_border);
    if (!_undistort_precomputed) return;
    _focal_x = _undistort_params.dst_fx;
    _focal_y = _undistort_params.dst_fy;
    _center_x = _undistort_params.dst_cx;
    _center_y = _undistort_params.dst_cy;
    _camera_width = _undistort_params.dst_width;
    _camera_height = _undistort_params.dst_height;
    _FoVx = 2.0f * std::atan(static_cast<float>(_camera_width) / (2.0f * _focal_x));
    _FoVy = 2.0f * std::atan(static_cast<float>(_camera_height) / (2.0f * _focal_y));
    _undistort_prepared = true;
}

void Camera::adopt_undistortion(const UndistortParams& params) noexcept {
    _undistort_params = params;
    _undistort_precomputed = true;
}

} // namespace vnh::core
