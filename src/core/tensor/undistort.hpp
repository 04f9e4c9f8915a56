#pragma once

// Camera undistortion: the crop solve that sizes a pinhole image for a distorted camera,
// the rescaling of its record for maps loaded at another resolution, and the resamplers
// that rectify images and single-channel maps on the device.

#include <optional>

#include "core/camera_model_type.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/kernels/undistort.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// Keeps the focal lengths and picks the output size and principal point. blank_border 0
// crops to the area the source covers fully, 1 keeps the whole undistorted field of view
// (blank corners), values between blend the two. The coefficient tensors are 1-D
// Float32 (either device); an invalid or empty tensor means no coefficients. width and
// height must be positive.
[[nodiscard]] VNH_CORE_API UndistortParams compute_undistort_params(float fx, float fy, float cx, float cy,
                                                                    int width, int height, const Tensor& radial,
                                                                    const Tensor& tangential,
                                                                    CameraModelType model, float blank_border);

// The record for a source map of width x height.
[[nodiscard]] VNH_CORE_API UndistortParams scale_undistort_params(const UndistortParams& params, int width,
                                                                  int height);

// [n, src_height, src_width] -> new [n, dst_height, dst_width]; contiguous CUDA Float32
// source of exactly the record's source size. Enqueued on `stream`, not synchronised.
[[nodiscard]] VNH_CORE_API Tensor undistort_image(const Tensor& src, const UndistortParams& params,
                                                  cuda::Stream stream);
// [src_height, src_width] -> new [dst_height, dst_width].
[[nodiscard]] VNH_CORE_API Tensor undistort_mask(const Tensor& src, const UndistortParams& params,
                                                 cuda::Stream stream);

struct NormalizedPoint {
    float x = 0.0f;
    float y = 0.0f;
};

// The normalised undistorted point whose distortion lands on source pixel position
// (px, py), or nothing when the model cannot be inverted there.
[[nodiscard]] VNH_CORE_API std::optional<NormalizedPoint> undistort_pixel(const UndistortParams& params, float px,
                                                                          float py);

} // namespace vnh::core
