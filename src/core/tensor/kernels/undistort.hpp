#pragma once

// Lens distortion models and the bilinear resampling kernels that rectify a distorted
// image into a pinhole image.
//
// Pixel convention: pixel (i, j) has its centre at (i + 0.5, j + 0.5); a pixel position
// (px, py) has the normalised coordinates x = (px - cx) / fx, y = (py - cy) / fy.
//
// Coefficient slots of UndistortParams::distortion by model:
//   0 pinhole radial-tangential: k1 k2 k3 | p1 p2           (slots 0-2 | 3-4)
//   2 fisheye (equidistant):     k1 k2 k3 k4                (slots 0-3)
//   4 thin-prism fisheye:        k1 k2 k3 k4 | p1 p2 s1 s2 s3 s4 (slots 0-3 | 4-9)
//   any other value: undistorted.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"

namespace vnh::core {

inline constexpr int undistort_max_coefficients = 12;

// Everything the resampling needs, copied by value into the kernels.
struct UndistortParams {
    float src_fx = 0.0f;
    float src_fy = 0.0f;
    float src_cx = 0.0f;
    float src_cy = 0.0f;
    float dst_fx = 0.0f;
    float dst_fy = 0.0f;
    float dst_cx = 0.0f;
    float dst_cy = 0.0f;
    std::int32_t src_width = 0;
    std::int32_t src_height = 0;
    std::int32_t dst_width = 0;   // at least 1 after a crop solve
    std::int32_t dst_height = 0;
    std::int32_t model_type = 0;  // a CameraModelType value
    float distortion[undistort_max_coefficients] = {};
    std::int32_t num_distortion = 0;  // slots at or beyond it read as 0
    bool crop_solve_failed = false;   // the record then describes the unchanged source camera
};

namespace undistort_model {
inline constexpr std::int32_t pinhole = 0;
inline constexpr std::int32_t fisheye = 2;
inline constexpr std::int32_t thin_prism_fisheye = 4;
} // namespace undistort_model

VNH_HOST_DEVICE inline float undistort_coefficient(const UndistortParams& p, int slot) noexcept {
    return slot < p.num_distortion && slot < undistort_max_coefficients ? p.distortion[slot] : 0.0f;
}

// (bx, by) plus the tangential terms p1, p2 of the point (x, y), with r2 = x^2 + y^2.
template <class T>
VNH_HOST_DEVICE inline void add_tangential(T p1, T p2, T x, T y, T r2, T bx, T by, T& xd, T& yd) noexcept {
    xd = bx + T(2) * p1 * x * y + p2 * (r2 + T(2) * x * x);
    yd = by + p1 * (r2 + T(2) * y * y) + T(2) * p2 * x * y;
}

// Normalised undistorted (x, y) to normalised distorted (xd, yd). T is float on the
// device and double in the host-side inverse.
template <class T>
VNH_HOST_DEVICE inline void distort_normalized(const UndistortParams& p, T x, T y, T& xd, T& yd) noexcept {
    switch (p.model_type) {
    case undistort_model::pinhole: {
        const T k1 = undistort_coefficient(p, 0);
        const T k2 = undistort_coefficient(p, 1);
        const T k3 = undistort_coefficient(p, 2);
        const T p1 = undistort_coefficient(p, 3);
        const T p2 = undistort_coefficient(p, 4);
        const T r2 = x * x + y * y;
        const T radial = T(1) + r2 * (k1 + r2 * (k2 + r2 * k3));
        add_tangential(p1, p2, x, y, r2, x * radial, y * radial, xd, yd);
        return;
    }
    case undistort_model::fisheye:
    case undistort_model::thin_prism_fisheye: {
        const T r = std::sqrt(x * x + y * y);
        if (r < T(1e-8)) {
            xd = x;
            yd = y;
            return;
        }
        const T k1 = undistort_coefficient(p, 0);
        const T k2 = undistort_coefficient(p, 1);
        const T k3 = undistort_coefficient(p, 2);
        const T k4 = undistort_coefficient(p, 3);
        const T theta = std::atan(r);
        const T t2 = theta * theta;
        const T theta_d = theta * (T(1) + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4))));
        const T scale = theta_d / r;
        const T xp = x * scale;
        const T yp = y * scale;
        if (p.model_type == undistort_model::fisheye) {
            xd = xp;
            yd = yp;
            return;
        }
        const T p1 = undistort_coefficient(p, 4);
        const T p2 = undistort_coefficient(p, 5);
        const T s1 = undistort_coefficient(p, 6);
        const T s2 = undistort_coefficient(p, 7);
        const T s3 = undistort_coefficient(p, 8);
        const T s4 = undistort_coefficient(p, 9);
        // Tangential and prism terms are both functions of the fisheye point (xp, yp):
        // one radius R serves all of them, so the crop solve inverts exactly what the
        // resampler applies.
        const T rr = xp * xp + yp * yp;
        T xpp = xp;
        T ypp = yp;
        add_tangential(p1, p2, xp, yp, rr, xp, yp, xpp, ypp);
        xd = xpp + s1 * rr + s2 * rr * rr;
        yd = ypp + s3 * rr + s4 * rr * rr;
        return;
    }
    default:
        xd = x;
        yd = y;
        return;
    }
}

// Where output pixel (x, y) samples the source, in source pixel-index coordinates
// (integer values at pixel centres).
VNH_HOST_DEVICE inline void undistort_source_position(const UndistortParams& p, int x, int y, float& xs,
                                                      float& ys) noexcept {
    const float xn = (static_cast<float>(x) + 0.5f - p.dst_cx) / p.dst_fx;
    const float yn = (static_cast<float>(y) + 0.5f - p.dst_cy) / p.dst_fy;
    float xd = xn;
    float yd = yn;
    distort_normalized<float>(p, xn, yn, xd, yd);
    xs = p.src_fx * xd + p.src_cx - 0.5f;
    ys = p.src_fy * yd + p.src_cy - 0.5f;
}

// The four taps of a bilinear read and their weights; a tap outside the source reads 0
// (index -1). The weights are not renormalised, so samples near the border fade to 0.
struct BilinearTaps {
    std::int64_t index[4] = {-1, -1, -1, -1};  // (x0,y0) (x0+1,y0) (x0,y0+1) (x0+1,y0+1)
    float a = 0.0f;
    float b = 0.0f;
};

VNH_HOST_DEVICE inline BilinearTaps bilinear_taps(float xs, float ys, std::int32_t width,
                                                  std::int32_t height) noexcept {
    BilinearTaps taps;
    // Positions whose every tap is outside (or NaN) read 0; this also keeps the integer
    // conversions below in range.
    if (!(xs >= -1.0f && xs < static_cast<float>(width) && ys >= -1.0f && ys < static_cast<float>(height))) {
        return taps;
    }
    const float fx0 = std::floor(xs);
    const float fy0 = std::floor(ys);
    taps.a = xs - fx0;
    taps.b = ys - fy0;
    const auto x0 = static_cast<std::int64_t>(fx0);
    const auto y0 = static_cast<std::int64_t>(fy0);
    for (int k = 0; k < 4; ++k) {
        const std::int64_t tx = x0 + (k & 1);
        const std::int64_t ty = y0 + (k >> 1);
        if (tx >= 0 && tx < width && ty >= 0 && ty < height) {
            taps.index[k] = ty * width + tx;
        }
    }
    return taps;
}

VNH_HOST_DEVICE inline float bilinear_read(const float* plane, const BilinearTaps& t) noexcept {
    const float p00 = t.index[0] >= 0 ? plane[t.index[0]] : 0.0f;
    const float p10 = t.index[1] >= 0 ? plane[t.index[1]] : 0.0f;
    const float p01 = t.index[2] >= 0 ? plane[t.index[2]] : 0.0f;
    const float p11 = t.index[3] >= 0 ? plane[t.index[3]] : 0.0f;
    return (1.0f - t.b) * ((1.0f - t.a) * p00 + t.a * p10) + t.b * ((1.0f - t.a) * p01 + t.a * p11);
}

// One output pixel of every plane: planes of src_width x src_height in, dst_width x
// dst_height out, all sampled with the same weights.
VNH_HOST_DEVICE inline void undistort_image_kernel(const UndistortParams& p, const float* src, float* dst,
                                                   std::uint64_t planes, int x, int y) noexcept {
    if (x >= p.dst_width || y >= p.dst_height) return;
    float xs = 0.0f;
    float ys = 0.0f;
    undistort_source_position(p, x, y, xs, ys);
    const BilinearTaps taps = bilinear_taps(xs, ys, p.src_width, p.src_height);
    const auto src_plane = static_cast<std::uint64_t>(p.src_width) * static_cast<std::uint64_t>(p.src_height);
    const auto dst_plane = static_cast<std::uint64_t>(p.dst_width) * static_cast<std::uint64_t>(p.dst_height);
    const std::uint64_t out = static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(p.dst_width) +
                              static_cast<std::uint64_t>(x);
    for (std::uint64_t c = 0; c < planes; ++c) {
        dst[c * dst_plane + out] = bilinear_read(src + c * src_plane, taps);
    }
}

VNH_HOST_DEVICE inline void undistort_mask_kernel(const UndistortParams& p, const float* src, float* dst, int x,
                                                  int y) noexcept {
    undistort_image_kernel(p, src, dst, 1, x, y);
}

namespace tensor_ops {

// Launch on `stream` over 16 x 16 blocks covering the output, followed by the launch
// check (throws on a failed launch). `src` holds `planes` planes of the record's source
// size, `dst` as many of its output size.
VNH_CORE_API void launch_undistort_image(const float* src, float* dst, std::uint64_t planes,
                                         const UndistortParams& params, cuda::Stream stream);
VNH_CORE_API void launch_undistort_mask(const float* src, float* dst, const UndistortParams& params,
                                        cuda::Stream stream);

} // namespace tensor_ops
} // namespace vnh::core
