#include "core/tensor/undistort.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/contract.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/tensor_contract.hpp"

namespace vnh::core {

namespace {

constexpr int newton_max_updates = 20;
constexpr double newton_tolerance = 1e-6;
constexpr double singular_jacobian = 1e-6;
// Fisheye angles this close to 90 degrees have no usable pinhole projection.
constexpr double fisheye_max_theta = 1.5607964;
constexpr double finite_difference_step = 1e-4;

// Appends the first `limit` values of a 1-D Float32 coefficient tensor to consecutive
// slots from `first_slot`; returns the number of values taken.
int pack_coefficients(const Tensor& coefficients, int first_slot, int limit, UndistortParams& params,
                      std::string_view argument) {
    if (!coefficients.is_valid() || coefficients.numel() == 0) return 0;
    tensor_contract::require_dtype(coefficients, DataType::Float32, "compute_undistort_params", argument);
    const Tensor host = coefficients.to(Device::CPU).contiguous();
    if (host.shape().rank() != 1) [[unlikely]] {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "shape_.rank() == N",
                                 "accessor() rank does not match the requested accessor rank", VNH_SOURCE_SITE());
    }
    const float* values = host.ptr<float>();
    const int count = static_cast<int>(std::min<std::uint64_t>(host.numel(), static_cast<std::uint64_t>(limit)));
    for (int i = 0; i < count; ++i) {
        params.distortion[first_slot + i] = values[i];
    }
    if (count > 0) params.num_distortion = std::max(params.num_distortion, first_slot + count);
    return count;
}

void pack_model_coefficients(const Tensor& radial, const Tensor& tangential, CameraModelType model,
                             UndistortParams& params) {
    switch (model) {
    case CameraModelType::Pinhole:
        pack_coefficients(radial, 0, 3, params, "radial");
        pack_coefficients(tangential, 3, 2, params, "tangential");
        break;
    case CameraModelType::Fisheye:
        pack_coefficients(radial, 0, 4, params, "radial");
        break;
    case CameraModelType::ThinPrismFisheye:
        pack_coefficients(radial, 0, 4, params, "radial");
        pack_coefficients(tangential, 4, 6, params, "tangential");
        break;
    default:
        break;
    }
}

bool finite(double x, double y) noexcept { return std::isfinite(x) && std::isfinite(y); }

std::optional<NormalizedPoint> point_if_finite(double x, double y) {
    if (!finite(x, y)) return std::nullopt;
    const auto fx = static_cast<float>(x);
    const auto fy = static_cast<float>(y);
    if (!std::isfinite(fx) || !std::isfinite(fy)) return std::nullopt;
    return NormalizedPoint{fx, fy};
}

std::optional<NormalizedPoint> invert_pinhole(const UndistortParams& p, double xd, double yd) {
    if (p.num_distortion == 0) return NormalizedPoint{static_cast<float>(xd), static_cast<float>(yd)};
    const double k1 = undistort_coefficient(p, 0);
    const double k2 = undistort_coefficient(p, 1);
    const double k3 = undistort_coefficient(p, 2);
    const double p1 = undistort_coefficient(p, 3);
    const double p2 = undistort_coefficient(p, 4);
    double x = xd;
    double y = yd;
    for (int update = 0; update < newton_max_updates; ++update) {
        double fx = 0.0;
        double fy = 0.0;
        distort_normalized<double>(p, x, y, fx, fy);
        const double r2 = x * x + y * y;
        const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
        const double d_radial = k1 + r2 * (2.0 * k2 + 3.0 * k3 * r2);  // d radial / d r2
        const double j00 = radial + 2.0 * x * x * d_radial + 2.0 * p1 * y + 6.0 * p2 * x;
        const double j01 = 2.0 * x * y * d_radial + 2.0 * p1 * x + 2.0 * p2 * y;
        const double j10 = j01;
        const double j11 = radial + 2.0 * y * y * d_radial + 6.0 * p1 * y + 2.0 * p2 * x;
        const double det = j00 * j11 - j01 * j10;
        if (!(std::fabs(det) >= singular_jacobian)) return std::nullopt;
        const double ex = fx - xd;
        const double ey = fy - yd;
        const double dx = (j11 * ex - j01 * ey) / det;
        const double dy = (j00 * ey - j10 * ex) / det;
        x -= dx;
        y -= dy;
        if (std::fabs(dx) < newton_tolerance && std::fabs(dy) < newton_tolerance) break;
    }
    return point_if_finite(x, y);
}

std::optional<NormalizedPoint> invert_fisheye(const UndistortParams& p, double xd, double yd) {
    const double rd = std::sqrt(xd * xd + yd * yd);
    if (rd < 1e-6) return NormalizedPoint{0.0f, 0.0f};
    const double k1 = undistort_coefficient(p, 0);
    const double k2 = undistort_coefficient(p, 1);
    const double k3 = undistort_coefficient(p, 2);
    const double k4 = undistort_coefficient(p, 3);
    double theta = rd;
    for (int update = 0; update < newton_max_updates; ++update) {
        const double t2 = theta * theta;
        const double g = theta * (1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4)))) - rd;
        const double dg = 1.0 + t2 * (3.0 * k1 + t2 * (5.0 * k2 + t2 * (7.0 * k3 + t2 * 9.0 * k4)));
        if (!(std::fabs(dg) >= singular_jacobian)) return std::nullopt;
        const double step = g / dg;
        theta -= step;
        if (std::fabs(step) < newton_tolerance) break;
    }
    if (!std::isfinite(theta) || theta < 0.0 || theta >= fisheye_max_theta) return std::nullopt;
    const double scale = std::tan(theta) / rd;
    return point_if_finite(xd * scale, yd * scale);
}

// Newton on the forward model with a forward-difference Jacobian.
std::optional<NormalizedPoint> invert_numeric(const UndistortParams& p, double xd, double yd) {
    double x = xd;
    double y = yd;
    const double h = finite_difference_step;
    for (int update = 0; update < newton_max_updates; ++update) {
        double fx = 0.0;
        double fy = 0.0;
        distort_normalized<double>(p, x, y, fx, fy);
        const double ex = fx - xd;
        const double ey = fy - yd;
        if (std::fabs(ex) < newton_tolerance && std::fabs(ey) < newton_tolerance) break;
        double fxh = 0.0;
        double fyh = 0.0;
        double fxv = 0.0;
        double fyv = 0.0;
        distort_normalized<double>(p, x + h, y, fxh, fyh);
        distort_normalized<double>(p, x, y + h, fxv, fyv);
        const double j00 = (fxh - fx) / h;
        const double j10 = (fyh - fy) / h;
        const double j01 = (fxv - fx) / h;
        const double j11 = (fyv - fy) / h;
        const double det = j00 * j11 - j01 * j10;
        if (!(std::fabs(det) >= singular_jacobian)) return std::nullopt;
        const double dx = (j11 * ex - j01 * ey) / det;
        const double dy = (j00 * ey - j10 * ex) / det;
        x -= dx;
        y -= dy;
        if (std::fabs(dx) < newton_tolerance && std::fabs(dy) < newton_tolerance) break;
    }
    return point_if_finite(x, y);
}

// Extremes of the undistorted coordinate seen on one side of the border.
struct SideRange {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    bool any = false;

    void add(float value) noexcept {
        min = std::min(min, value);
        max = std::max(max, value);
        any = true;
    }
};

struct ScaleCandidates {
    std::optional<float> lower;  // smallest lower candidate
    std::optional<float> upper;  // largest upper candidate

    static std::optional<float> ratio(float numerator, float denominator) noexcept {
        if (!std::isfinite(numerator) || !std::isfinite(denominator) || !(std::fabs(denominator) > 1e-6f)) {
            return std::nullopt;
        }
        const float r = numerator / denominator;
        if (!std::isfinite(r) || !(r > 1e-6f)) return std::nullopt;
        return r;
    }
    void add_lower(float numerator, float denominator) noexcept {
        if (const auto r = ratio(numerator, denominator)) lower = lower ? std::min(*lower, *r) : *r;
    }
    void add_upper(float numerator, float denominator) noexcept {
        if (const auto r = ratio(numerator, denominator)) upper = upper ? std::max(*upper, *r) : *r;
    }
};

// Candidates of one axis: `near` is the side at coordinate 0, `far` the side at the last
// pixel centre `size - 0.5`.
ScaleCandidates axis_candidates(const SideRange& near, const SideRange& far, float centre, float size) {
    ScaleCandidates c;
    if (near.any) {
        c.add_lower(centre, centre - near.min);
        c.add_upper(centre, centre - near.max);
    }
    if (far.any) {
        const float extent = size - 0.5f - centre;
        c.add_lower(extent, far.max - centre);
        c.add_upper(extent, far.min - centre);
    }
    return c;
}

float axis_scale(ScaleCandidates c, float blank_border, std::string_view axis) {
    if (!c.lower && !c.upper) {
        VNH_LOG_WARN("Undistort crop solve found no valid {}-axis scale candidates, keeping axis scale at 1.0", axis);
        return 1.0f;
    }
    if (!c.lower || !c.upper) {
        VNH_LOG_WARN("Undistort crop solve found incomplete {}-axis border constraints, reusing available scale "
                     "candidate",
                     axis);
        if (!c.lower) c.lower = c.upper;
        if (!c.upper) c.upper = c.lower;
    }
    const float g = (1.0f - blank_border) * *c.upper + blank_border * *c.lower;
    if (!std::isfinite(g) || !(std::fabs(g) > 1e-6f)) {
        VNH_LOG_WARN("Undistort crop solve produced invalid {}-axis blended scale, keeping axis scale at 1.0", axis);
        return 1.0f;
    }
    const float s = 1.0f / g;
    if (!std::isfinite(s)) {
        VNH_LOG_WARN("Undistort crop solve produced non-finite {}-axis scale, keeping axis scale at 1.0", axis);
        return 1.0f;
    }
    return std::clamp(s, 0.2f, 2.0f);
}

// max(1, value) as int32 for a non-negative finite size, saturating instead of overflowing.
std::int32_t size_at_least_one(float value) noexcept {
    if (!(value >= 1.0f)) return 1;
    if (value >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

void require_usable_record(const UndistortParams& p, std::string_view operation) {
    if (!(p.src_width > 0 && p.src_height > 0 && p.dst_width > 0 && p.dst_height > 0)) [[unlikely]] {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME,
                                 "src_width > 0 && src_height > 0 && dst_width > 0 && dst_height > 0",
                                 std::string(operation) + ": undistortion record has an empty image size",
                                 VNH_SOURCE_SITE());
    }
}

// Checks the source against the record and returns it dense.
Tensor checked_source(const Tensor& src, const TensorShape& expected, const UndistortParams& params,
                      std::string_view operation) {
    tensor_contract::require_valid(src, operation, "source");
    tensor_contract::require_dtype(src, DataType::Float32, operation, "source");
    if (src.device() != Device::CUDA) [[unlikely]] {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "src.device() == Device::CUDA",
                                 std::string(operation) + ": source must be a CUDA tensor", VNH_SOURCE_SITE());
    }
    require_usable_record(params, operation);
    // The kernel reads the record's source size; any other shape would read out of bounds.
    tensor_contract::require_shape(src, expected, operation, "source");
    return src.contiguous();
}

} // namespace

std::optional<NormalizedPoint> undistort_pixel(const UndistortParams& params, float px, float py) {
    const float xd = (px - params.src_cx) / params.src_fx;
    const float yd = (py - params.src_cy) / params.src_fy;
    switch (params.model_type) {
    case undistort_model::pinhole:
        return invert_pinhole(params, xd, yd);
    case undistort_model::fisheye:
        return invert_fisheye(params, xd, yd);
    case undistort_model::thin_prism_fisheye:
        return invert_numeric(params, xd, yd);
    default:
        return NormalizedPoint{xd, yd};
    }
}

UndistortParams compute_undistort_params(float fx, float fy, float cx, float cy, int width, int height,
                                         const Tensor& radial, const Tensor& tangential, CameraModelType model,
                                         float blank_border) {
    // A camera without pixels has no border to solve for and no output size of at least 1.
    VNH_CONTRACT(width > 0 && height > 0, "compute_undistort_params requires a positive image size");
    UndistortParams p;
    p.src_fx = p.dst_fx = fx;
    p.src_fy = p.dst_fy = fy;
    p.src_cx = p.dst_cx = cx;
    p.src_cy = p.dst_cy = cy;
    p.src_width = p.dst_width = width;
    p.src_height = p.dst_height = height;
    p.model_type = static_cast<std::int32_t>(model);
    pack_model_coefficients(radial, tangential, model, p);

    if (model == CameraModelType::Pinhole && p.num_distortion == 0) return p;

    SideRange left;
    SideRange right;
    SideRange top;
    SideRange bottom;
    const auto fw = static_cast<float>(width);
    const auto fh = static_cast<float>(height);
    for (int i = 0; i < height; ++i) {
        const float row = static_cast<float>(i) + 0.5f;
        if (const auto u = undistort_pixel(p, 0.5f, row)) left.add(u->x * fx + cx);
        if (const auto u = undistort_pixel(p, fw - 0.5f, row)) right.add(u->x * fx + cx);
    }
    for (int j = 0; j < width; ++j) {
        const float column = static_cast<float>(j) + 0.5f;
        if (const auto u = undistort_pixel(p, column, 0.5f)) top.add(u->y * fy + cy);
        if (const auto u = undistort_pixel(p, column, fh - 0.5f)) bottom.add(u->y * fy + cy);
    }
    if (!left.any && !right.any && !top.any && !bottom.any) {
        p.crop_solve_failed = true;
        VNH_LOG_DEBUG("Undistort crop solve found no valid border samples, keeping original intrinsics");
        return p;
    }

    const float scale_x = axis_scale(axis_candidates(left, right, cx, fw), blank_border, "x");
    const float scale_y = axis_scale(axis_candidates(top, bottom, cy, fh), blank_border, "y");
    p.dst_width = size_at_least_one(fw * scale_x);
    p.dst_height = size_at_least_one(fh * scale_y);
    p.dst_cx = static_cast<float>(p.dst_width) * cx / fw;
    p.dst_cy = static_cast<float>(p.dst_height) * cy / fh;
    VNH_LOG_INFO("Undistort: {}x{} -> {}x{}, fx={:.1f}->{:.1f}, fy={:.1f}->{:.1f}", width, height, p.dst_width,
                 p.dst_height, fx, p.dst_fx, fy, p.dst_fy);
    return p;
}

UndistortParams scale_undistort_params(const UndistortParams& params, int width, int height) {
    if (width == params.src_width && height == params.src_height) return params;
    VNH_CONTRACT(width > 0 && height > 0 && params.src_width > 0 && params.src_height > 0,
                 "scale_undistort_params requires positive source and target sizes");
    UndistortParams p = params;
    const float sx = static_cast<float>(width) / static_cast<float>(params.src_width);
    const float sy = static_cast<float>(height) / static_cast<float>(params.src_height);
    p.src_fx *= sx;
    p.src_cx *= sx;
    p.dst_fx *= sx;
    p.dst_cx *= sx;
    p.src_fy *= sy;
    p.src_cy *= sy;
    p.dst_fy *= sy;
    p.dst_cy *= sy;
    p.src_width = width;
    p.src_height = height;
    // std::round rounds halves away from zero.
    p.dst_width = size_at_least_one(std::round(static_cast<float>(params.dst_width) * sx));
    p.dst_height = size_at_least_one(std::round(static_cast<float>(params.dst_height) * sy));
    return p;
}

Tensor undistort_image(const Tensor& src, const UndistortParams& params, cuda::Stream stream) {
    tensor_contract::require_valid(src, "undistort_image", "source");
    VNH_CONTRACT(src.ndim() == 3, "undistort_image requires a [channels, height, width] source");
    const std::uint64_t planes = src.size(0);
    const Tensor source =
        checked_source(src,
                       TensorShape{planes, static_cast<std::uint64_t>(params.src_height),
                                   static_cast<std::uint64_t>(params.src_width)},
                       params, "undistort_image");
    Tensor out = Tensor::zeros(TensorShape{planes, static_cast<std::uint64_t>(params.dst_height),
                                           static_cast<std::uint64_t>(params.dst_width)},
                               Device::CUDA, DataType::Float32);
    if (out.numel() == 0) return out;
    float* dst = out.ptr<float>();
    tensor_ops::launch_undistort_image(source.ptr<float>(), dst, planes, params, stream);
    return out;
}

Tensor undistort_mask(const Tensor& src, const UndistortParams& params, cuda::Stream stream) {
    tensor_contract::require_valid(src, "undistort_mask", "source");
    VNH_CONTRACT(src.ndim() == 2, "undistort_mask requires a [height, width] source");
    const Tensor source = checked_source(
        src,
        TensorShape{static_cast<std::uint64_t>(params.src_height), static_cast<std::uint64_t>(params.src_width)},
        params, "undistort_mask");
    Tensor out = Tensor::zeros(
        TensorShape{static_cast<std::uint64_t>(params.dst_height), static_cast<std::uint64_t>(params.dst_width)},
        Device::CUDA, DataType::Float32);
    float* dst = out.ptr<float>();
    tensor_ops::launch_undistort_mask(source.ptr<float>(), dst, params, stream);
    return out;
}

} // namespace vnh::core
