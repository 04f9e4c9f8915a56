#include "core/tensor/kernels/splat_transform.hpp"

#include <cmath>
#include <limits>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_error.hpp"

namespace vnh::core::cuda {
namespace {

constexpr unsigned block_threads = 256;
constexpr int max_sweeps = 12;

struct Vec3 {
    double v[3];
};

VNH_HOST_DEVICE inline double dot(const Vec3& a, const Vec3& b) noexcept {
    return a.v[0] * b.v[0] + a.v[1] * b.v[1] + a.v[2] * b.v[2];
}

// Length without intermediate overflow or underflow.
VNH_HOST_DEVICE inline double length(const Vec3& a) noexcept {
    return std::hypot(std::hypot(a.v[0], a.v[1]), a.v[2]);
}

VNH_HOST_DEVICE inline Vec3 scaled(const Vec3& a, double s) noexcept {
    return Vec3{{a.v[0] * s, a.v[1] * s, a.v[2] * s}};
}

VNH_HOST_DEVICE inline Vec3 cross(const Vec3& a, const Vec3& b) noexcept {
    return Vec3{{a.v[1] * b.v[2] - a.v[2] * b.v[1], a.v[2] * b.v[0] - a.v[0] * b.v[2],
                 a.v[0] * b.v[1] - a.v[1] * b.v[0]}};
}

// One-sided Jacobi: rotates column pairs until they are mutually orthogonal, so the
// columns end as the principal axes scaled by the singular values.
VNH_HOST_DEVICE inline void orthogonalise_columns(Vec3 (&c)[3]) noexcept {
    constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < max_sweeps; ++sweep) {
        bool rotated = false;
        for (const auto& pair : pairs) {
            Vec3& cp = c[pair[0]];
            Vec3& cq = c[pair[1]];
            const double alpha = dot(cp, cp);
            const double beta = dot(cq, cq);
            const double gamma = dot(cp, cq);
            if (std::fabs(gamma) <= 1e-14 * std::sqrt(alpha) * std::sqrt(beta)) continue;
            const double zeta = (beta - alpha) / 2.0;
            const double sign = zeta >= 0.0 ? 1.0 : -1.0;
            const double t = gamma / (zeta + sign * std::hypot(zeta, gamma));
            const double cs = 1.0 / std::sqrt(1.0 + t * t);
            const double sn = t * cs;
            for (int i = 0; i < 3; ++i) {
                const double p = cp.v[i];
                const double q = cq.v[i];
                cp.v[i] = cs * p - sn * q;
                cq.v[i] = sn * p + cs * q;
            }
            rotated = true;
        }
        if (!rotated) break;
    }
}

// Shepperd's method on the rotation whose columns are e0, e1, e2; m[r][c] = e_c[r].
VNH_HOST_DEVICE inline void quaternion_of_frame(const Vec3 (&e)[3], double (&q)[4]) noexcept {
    double m[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < 3; ++col) m[r][col] = e[col].v[r];
    }
    const double trace = m[0][0] + m[1][1] + m[2][2];
    if (trace > 0.0) {
        const double s = 2.0 * std::sqrt(trace + 1.0);
        q[0] = s / 4.0;
        q[1] = (m[2][1] - m[1][2]) / s;
        q[2] = (m[0][2] - m[2][0]) / s;
        q[3] = (m[1][0] - m[0][1]) / s;
        return;
    }
    int i = 0;
    if (m[0][0] <= m[1][1]) i = 1;
    if (m[2][2] > m[i][i]) i = 2;
    const int j = (i + 1) % 3;
    const int k = (i + 2) % 3;
    const double s = 2.0 * std::sqrt(m[i][i] - m[j][j] - m[k][k] + 1.0);
    q[0] = (m[k][j] - m[j][k]) / s;
    q[1 + i] = s / 4.0;
    q[1 + j] = (m[j][i] + m[i][j]) / s;
    q[1 + k] = (m[k][i] + m[i][k]) / s;
}

struct transform_geometry {
    double a[3][3];
    const float* log_scales_in;
    const float* rotations_in;
    float* log_scales_out;
    float* rotations_out;

    VNH_HOST_DEVICE void write_identity_collapsed(std::uint64_t i) const noexcept {
        const float neg_inf = -std::numeric_limits<float>::infinity();
        float* s = log_scales_out + i * 3;
        float* q = rotations_out + i * 4;
        s[0] = neg_inf;
        s[1] = neg_inf;
        s[2] = neg_inf;
        q[0] = 1.0f;
        q[1] = 0.0f;
        q[2] = 0.0f;
        q[3] = 0.0f;
    }

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        const float* qi = rotations_in + i * 4;
        double w = qi[0];
        double x = qi[1];
        double y = qi[2];
        double z = qi[3];
        const double qlen = std::sqrt(w * w + x * x + y * y + z * z);
        if (qlen == 0.0 || std::isnan(qlen)) {
            w = 1.0;
            x = y = z = 0.0;
        } else {
            w /= qlen;
            x /= qlen;
            y /= qlen;
            z /= qlen;
        }
        // Columns of R.
        const Vec3 r_cols[3] = {
            Vec3{{1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y + w * z), 2.0 * (x * z - w * y)}},
            Vec3{{2.0 * (x * y - w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z + w * x)}},
            Vec3{{2.0 * (x * z + w * y), 2.0 * (y * z - w * x), 1.0 - 2.0 * (x * x + y * y)}},
        };

        const float* si = log_scales_in + i * 3;
        const double s[3] = {si[0], si[1], si[2]};
        double m = s[0];
        if (s[1] > m) m = s[1];
        if (s[2] > m) m = s[2];
        if (m == -std::numeric_limits<double>::infinity()) {
            write_identity_collapsed(i);
            return;
        }

        // M = A·R·diag(exp(s - m)); exp(m) comes back as the additive m below.
        Vec3 c[3];
        for (int k = 0; k < 3; ++k) {
            const double e = std::exp(s[k] - m);
            for (int r = 0; r < 3; ++r) {
                c[k].v[r] = (a[r][0] * r_cols[k].v[0] + a[r][1] * r_cols[k].v[1] + a[r][2] * r_cols[k].v[2]) * e;
            }
        }
        orthogonalise_columns(c);

        double sigma[3] = {length(c[0]), length(c[1]), length(c[2])};
        int order[3] = {0, 1, 2};
        // Stable descending sort of three.
        for (int pass = 0; pass < 2; ++pass) {
            for (int k = 0; k < 2; ++k) {
                if (sigma[order[k]] < sigma[order[k + 1]]) {
                    const int t = order[k];
                    order[k] = order[k + 1];
                    order[k + 1] = t;
                }
            }
        }

        float* so = log_scales_out + i * 3;
        for (int k = 0; k < 3; ++k) {
            const double sk = sigma[order[k]];
            so[k] = static_cast<float>(sk > 0.0 ? m + std::log(sk) : -std::numeric_limits<double>::infinity());
        }

        Vec3 e[3];
        const double s0 = sigma[order[0]];
        e[0] = s0 > 0.0 ? scaled(c[order[0]], 1.0 / s0) : Vec3{{1.0, 0.0, 0.0}};
        const double s1 = sigma[order[1]];
        if (s1 > 0.0) {
            e[1] = scaled(c[order[1]], 1.0 / s1);
        } else {
            // A direction orthogonal to e0, built from the basis vector e0 leans on least.
            int b = std::fabs(e[0].v[0]) >= std::fabs(e[0].v[1]) ? 1 : 0;
            if (std::fabs(e[0].v[2]) < std::fabs(e[0].v[b])) b = 2;
            Vec3 basis{{0.0, 0.0, 0.0}};
            basis.v[b] = 1.0;
            const Vec3 d = scaled(e[0], dot(e[0], basis));
            const Vec3 t{{basis.v[0] - d.v[0], basis.v[1] - d.v[1], basis.v[2] - d.v[2]}};
            e[1] = scaled(t, 1.0 / length(t));
        }
        // Always right-handed, so a reflecting A still gives a proper rotation.
        e[2] = cross(e[0], e[1]);

        double q[4];
        quaternion_of_frame(e, q);
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        const double sign = q[0] < 0.0 ? -1.0 : 1.0;
        float* qo = rotations_out + i * 4;
        for (int k = 0; k < 4; ++k) qo[k] = static_cast<float>(sign * q[k] / n);
    }
};

}  // namespace

void transform_splat_geometry(const splat_transform::LinearTransform& transform, const float* log_scales_in,
                              const float* rotations_in, float* log_scales_out, float* rotations_out,
                              std::uint64_t n, ::vnh::cuda::Stream stream) {
    if (n == 0) return;
    transform_geometry kernel{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) kernel.a[r][c] = transform.matrix[3 * r + c];
    }
    kernel.log_scales_in = log_scales_in;
    kernel.rotations_in = rotations_in;
    kernel.log_scales_out = log_scales_out;
    kernel.rotations_out = rotations_out;

    // A grid beyond the device's limit is left for the launch to reject, as the device would.
    const std::uint64_t blocks = (n + block_threads - 1) / block_threads;
    const std::uint64_t grid_limit = std::uint64_t{::vnh::cuda::max_grid_dim.x} + 1;
    ::vnh::cuda::LaunchConfig config{};
    config.grid = ::vnh::cuda::Dim3{static_cast<unsigned>(blocks < grid_limit ? blocks : grid_limit)};
    config.block = ::vnh::cuda::Dim3{block_threads};
    config.stream = stream;
    (void)::vnh::cuda::launch_index(config, [kernel, n](std::size_t i) {
        if (static_cast<std::uint64_t>(i) < n) kernel(static_cast<std::uint64_t>(i));
    });
    ::vnh::core::detail::checked_cuda("cudaGetLastError()", {}, stream, VNH_SOURCE_SITE(),
                         [] { return ::vnh::cuda::get_last_error(); });
}

}  // namespace vnh::core::cuda
