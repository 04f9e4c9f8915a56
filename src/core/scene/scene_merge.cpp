// Merging splat models, each with a transform, into one new model: live rows only, SH layouts
// and degrees reconciled, and storage shared where a single untransformed input allows it.

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/matrix.hpp>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/logger/logger.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"
#include "core/tensor/kernels/sh_swizzle.hpp"
#include "core/tensor/kernels/splat_transform.hpp"

namespace vnh::core {
namespace {

std::uint64_t rows_of(const SplatData& model) {
    const Tensor& means = model.means();
    return means.is_valid() && means.ndim() > 0 ? means.shape()[0] : 0;
}

bool has_shN(const SplatData& model) { return model.shN().is_valid() && model.shN().numel() > 0; }

bool shN_compact(const SplatData& model) {
    return model.shN().dtype() != DataType::Float32 || model.shN_ieee_f16();
}

std::int32_t effective_degree(const SplatData& model, int limit) {
    if (limit < 0) {
        return model.get_max_sh_degree();
    }
    return std::min({limit, model.get_active_sh_degree(), model.get_max_sh_degree()});
}

void cap_degree(SplatData& model, int limit) {
    if (limit < 0) {
        return;
    }
    const std::int32_t degree = effective_degree(model, limit);
    if (degree < model.get_max_sh_degree()) {
        model.set_sh_degree(degree);
    }
}

Tensor quantised_bounds(const SplatData& model, bool clone) {
    if (model.shN_value_quantized() && model.shN_value_bounds().is_valid()) {
        return clone ? model.shN_value_bounds().clone() : model.shN_value_bounds();
    }
    return Tensor();
}

// A private copy of the input's live rows, capped to the limit; null when nothing survives.
std::unique_ptr<SplatData> live_copy(const SplatData& input, int limit) {
    std::unique_ptr<SplatData> copy;
    if (!input.has_deleted_mask()) {
        copy = std::make_unique<SplatData>(input.get_max_sh_degree(), input.means().clone(), input.sh0().clone(),
                                           input.shN().is_valid() ? input.clone_shN_storage() : Tensor(),
                                           input.scaling_raw().clone(), input.rotation_raw().clone(),
                                           input.opacity_raw().clone(), input.get_scene_scale(),
                                           SplatData::ShNLayout::Swizzled);
        copy->set_active_sh_degree(input.get_active_sh_degree(), quantised_bounds(input, true));
    } else {
        Tensor keep = input.deleted().logical_not();
        const std::uint64_t kept = keep.count_nonzero();
        if (kept == 0) {
            return nullptr;
        }
        const auto select = [&](const Tensor& t) { return t.index_select(0, keep).contiguous(); };
        const std::uint32_t rest = static_cast<std::uint32_t>(input.max_sh_coeffs_rest());
        Tensor shN;
        auto layout = SplatData::ShNLayout::Swizzled;
        if (rest > 0 && has_shN(input) && shN_compact(input)) {
            Tensor canonical = input.shN_canonical();
            if (canonical.device() != input.shN().device()) {
                canonical = canonical.to(input.shN().device());
            }
            shN = select(canonical);
            layout = SplatData::ShNLayout::Canonical;
        } else if (rest > 0 && has_shN(input)) {
            Tensor indices = keep.nonzero();
            if (indices.ndim() == 2) {
                indices = indices.reshape(TensorShape{kept});
            }
            indices = indices.to(DataType::Int32).contiguous();
            const std::uint64_t e = swizzled_shN_elements(kept, rest);
            shN = Tensor::zeros_direct(TensorShape{e}, e, Device::CUDA, DataType::Float32);
            shN_swizzled_gather_self(input.shN().ptr<float>(), shN.ptr<float>(), indices.ptr<int>(), kept, 0, rest,
                                     shN.stream(), rows_of(input));
        }
        copy = std::make_unique<SplatData>(input.get_max_sh_degree(), select(input.means()), select(input.sh0()),
                                           std::move(shN), select(input.scaling_raw()), select(input.rotation_raw()),
                                           select(input.opacity_raw()), input.get_scene_scale(), layout);
        copy->set_active_sh_degree(input.get_active_sh_degree());
    }
    cap_degree(*copy, limit);
    return copy;
}

// Compact shN storage re-stored as plain swizzled floats before it is read row by row.
void restore_float_shN(SplatData& copy) {
    if (has_shN(copy) && shN_compact(copy)) {
        copy.shN_set_from_canonical(copy.shN_canonical(), std::max(rows_of(copy), copy.means().capacity()));
    }
}

bool is_identity(const glm::mat4& m) {
    const glm::mat4 identity(1.0f);
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            if (!(m[c][r] == identity[c][r])) {
                return false;
            }
        }
    }
    return true;
}

// Real SH basis of bands 1 to 3 in the order of the rest coefficients (the usual Gaussian
// splatting convention), at unit direction d; `out` receives the 15 values.
void sh_basis(const glm::dvec3& d, double* out) {
    constexpr double c1 = 0.4886025119029199;
    constexpr double c2[5] = {1.0925484305920792, -1.0925484305920792, 0.31539156525252005, -1.0925484305920792,
                              0.5462742152960396};
    constexpr double c3[7] = {-0.5900435899266435, 2.890611442640554, -0.4570457994644658, 0.3731763325901154,
                              -0.4570457994644658, 1.445305721320277, -0.5900435899266435};
    const double x = d.x, y = d.y, z = d.z;
    const double xx = x * x, yy = y * y, zz = z * z;
    out[0] = -c1 * y;
    out[1] = c1 * z;
    out[2] = -c1 * x;
    out[3] = c2[0] * x * y;
    out[4] = c2[1] * y * z;
    out[5] = c2[2] * (2.0 * zz - xx - yy);
    out[6] = c2[3] * x * z;
    out[7] = c2[4] * (xx - yy);
    out[8] = c3[0] * y * (3.0 * xx - yy);
    out[9] = c3[1] * x * y * z;
    out[10] = c3[2] * y * (4.0 * zz - xx - yy);
    out[11] = c3[3] * z * (2.0 * zz - 3.0 * xx - 3.0 * yy);
    out[12] = c3[4] * x * (4.0 * zz - xx - yy);
    out[13] = c3[5] * z * (xx - yy);
    out[14] = c3[6] * x * (xx - 3.0 * yy);
}

// Per band, the matrix D with c' = D c such that the rotated colour f'(d) = f(R⁻¹ d): solved
// by least squares over 26 well-spread directions (exact, the rotated band stays in band).
// Row-major 15 x 15, block diagonal.
std::array<double, 225> sh_rotation(const glm::dmat3& rotation) {
    std::vector<glm::dvec3> directions;
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            for (int k = -1; k <= 1; ++k) {
                if (i != 0 || j != 0 || k != 0) {
                    directions.push_back(glm::normalize(glm::dvec3(i, j, k)));
                }
            }
        }
    }
    const glm::dmat3 inverse = glm::transpose(rotation);
    const std::size_t s = directions.size();
    std::vector<double> b(s * 15);
    std::vector<double> br(s * 15);
    for (std::size_t i = 0; i < s; ++i) {
        sh_basis(directions[i], &b[i * 15]);
        sh_basis(inverse * directions[i], &br[i * 15]);
    }
    std::array<double, 225> d{};
    for (int l = 1; l <= 3; ++l) {
        const int first = l * l - 1;
        const int size = 2 * l + 1;
        // Normal equations (BᵀB) X = BᵀB_R, solved by Gauss-Jordan with partial pivoting.
        std::vector<double> a(static_cast<std::size_t>(size * size));
        std::vector<double> r(static_cast<std::size_t>(size * size));
        for (int p = 0; p < size; ++p) {
            for (int q = 0; q < size; ++q) {
                double ab = 0.0;
                double arb = 0.0;
                for (std::size_t i = 0; i < s; ++i) {
                    ab += b[i * 15 + first + p] * b[i * 15 + first + q];
                    arb += b[i * 15 + first + p] * br[i * 15 + first + q];
                }
                a[p * size + q] = ab;
                r[p * size + q] = arb;
            }
        }
        for (int col = 0; col < size; ++col) {
            int pivot = col;
            for (int row = col + 1; row < size; ++row) {
                if (std::abs(a[row * size + col]) > std::abs(a[pivot * size + col])) {
                    pivot = row;
                }
            }
            for (int k = 0; k < size; ++k) {
                std::swap(a[col * size + k], a[pivot * size + k]);
                std::swap(r[col * size + k], r[pivot * size + k]);
            }
            const double inv = 1.0 / a[col * size + col];
            for (int k = 0; k < size; ++k) {
                a[col * size + k] *= inv;
                r[col * size + k] *= inv;
            }
            for (int row = 0; row < size; ++row) {
                if (row == col) {
                    continue;
                }
                const double f = a[row * size + col];
                for (int k = 0; k < size; ++k) {
                    a[row * size + k] -= f * a[col * size + k];
                    r[row * size + k] -= f * r[col * size + k];
                }
            }
        }
        for (int p = 0; p < size; ++p) {
            for (int q = 0; q < size; ++q) {
                d[static_cast<std::size_t>((first + p) * 15 + first + q)] = r[p * size + q];
            }
        }
    }
    return d;
}

// The orthogonal factor of the polar decomposition of a 3 x 3 linear map.
glm::dmat3 orthogonal_part(const glm::dmat3& linear) {
    glm::dmat3 r = linear;
    for (int iteration = 0; iteration < 60; ++iteration) {
        const glm::dmat3 next = 0.5 * (r + glm::transpose(glm::inverse(r)));
        double change = 0.0;
        for (int c = 0; c < 3; ++c) {
            change = std::max(change, glm::length(next[c] - r[c]));
        }
        r = next;
        if (change < 1e-14) {
            break;
        }
    }
    return r;
}

// Rotates the rest SH coefficients of every row by the orthogonal part of `linear`.
void rotate_shN(SplatData& model, const glm::dmat3& linear) {
    const std::uint64_t n = rows_of(model);
    const auto rest = static_cast<std::uint32_t>(model.max_sh_coeffs_rest());
    const Device device = model.means().device();
    const std::array<double, 225> d = sh_rotation(orthogonal_part(linear));
    std::vector<float> values = model.shN_canonical().contiguous().to_vector();
    const int bands = rest >= 15 ? 3 : rest >= 8 ? 2 : 1;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 4096), [&](const tbb::blocked_range<std::uint64_t>& range) {
        std::array<double, 45> old{};
        for (std::uint64_t i = range.begin(); i < range.end(); ++i) {
            float* row = values.data() + i * rest * 3;
            for (std::uint32_t k = 0; k < rest * 3; ++k) {
                old[k] = row[k];
            }
            for (int l = 1; l <= bands; ++l) {
                const int first = l * l - 1;
                const int size = 2 * l + 1;
                for (int p = 0; p < size; ++p) {
                    for (int c = 0; c < 3; ++c) {
                        double sum = 0.0;
                        for (int q = 0; q < size; ++q) {
                            sum += d[static_cast<std::size_t>((first + p) * 15 + first + q)] * old[(first + q) * 3 + c];
                        }
                        row[(first + p) * 3 + c] = static_cast<float>(sum);
                    }
                }
            }
        }
    });
    model.shN_set_from_canonical(Tensor::from_vector(values, TensorShape{n, rest, 3}, device),
                                 std::max(n, model.means().capacity()));
}

// Moves a model's Gaussians by `m`: positions by the full transform, rotations and scales
// by its linear part, rest SH coefficients by the orthogonal part of it.
void transform_model(SplatData& model, const glm::mat4& m) {
    const std::uint64_t n = rows_of(model);
    if (n == 0) {
        throw std::runtime_error("Cannot transform invalid or empty SplatData");
    }
    bool linear_identity = true;
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            linear_identity = linear_identity && m[c][r] == (c == r ? 1.0f : 0.0f);
        }
    }
    if (model.get_max_sh_degree() > 3) {
        throw std::runtime_error("SH transformation is only supported up to degree 3.");
    }
    const Device device = model.means().device();
    // means' = means · Aᵀ + t, with A the linear part (column-major glm: A[r][c] = m[c][r]).
    std::vector<float> at(9);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            at[c * 3 + r] = m[c][r];
        }
    }
    Tensor a_transposed = Tensor::from_vector(at, TensorShape{3, 3}, device);
    Tensor translation = Tensor::from_vector(std::vector<float>{m[3][0], m[3][1], m[3][2]}, TensorShape{1, 3}, device);
    const Tensor means = model.means().contiguous();
    Tensor moved = translation;
    for (std::uint64_t k = 0; k < 3; ++k) {
        moved = moved.add(means.slice(1, k, k + 1).mul(a_transposed.slice(0, k, k + 1)));
    }
    moved = moved.contiguous();
    rebind_tensor(model.means(), std::move(moved));

    if (!linear_identity) {
        splat_transform::LinearTransform linear;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                linear.matrix[r * 3 + c] = m[c][r];
            }
        }
        Tensor scales_in = model.scaling_raw().contiguous();
        Tensor rotations_in = model.rotation_raw().contiguous();
        Tensor scales_out = Tensor::empty(TensorShape{n, 3}, device, DataType::Float32, true);
        Tensor rotations_out = Tensor::empty(TensorShape{n, 4}, device, DataType::Float32, true);
        cuda::transform_splat_geometry(linear, scales_in.ptr<float>(), rotations_in.ptr<float>(),
                                       scales_out.ptr<float>(), rotations_out.ptr<float>(), n,
                                       getCurrentCUDAStream());
        rebind_tensor(model.scaling_raw(), std::move(scales_out));
        rebind_tensor(model.rotation_raw(), std::move(rotations_out));
        if (model.max_sh_coeffs_rest() > 0 && has_shN(model)) {
            glm::dmat3 linear_part;
            for (int c = 0; c < 3; ++c) {
                for (int r = 0; r < 3; ++r) {
                    linear_part[c][r] = m[c][r];
                }
            }
            rotate_shN(model, linear_part);
        }
    }
    VNH_LOG_DEBUG("Transformed {} gaussians", n);
}

} // namespace

std::unique_ptr<SplatData> Scene::mergeSplatsWithTransforms(
    const std::vector<std::pair<const SplatData*, glm::mat4>>& inputs, MergeStorageMode mode, int sh_degree_limit) {
    if (inputs.empty()) {
        return nullptr;
    }
    if (sh_degree_limit < -1 || sh_degree_limit > 3) {
        throw std::invalid_argument("SH degree limit must be -1 or between 0 and 3.");
    }
    const int limit = sh_degree_limit;
    std::int32_t max_degree = 0;
    std::int32_t active_degree = 0;
    bool all_identity = true;
    for (const auto& [model, matrix] : inputs) {
        const std::int32_t effective = effective_degree(*model, limit);
        max_degree = std::max(max_degree, effective);
        active_degree = std::max(active_degree, std::min(effective, model->get_active_sh_degree()));
        all_identity = all_identity && is_identity(matrix);
    }
    const std::uint32_t k = max_degree > 0 ? sh_rest_count(max_degree) : 0;
    const auto finish = [&](std::unique_ptr<SplatData> result) {
        result->set_active_sh_degree(active_degree);
        cap_degree(*result, limit);
        return result;
    };

    // One untransformed input: shared handles or a private live copy.
    if (inputs.size() == 1 && all_identity) {
        const SplatData& input = *inputs.front().first;
        if (mode == MergeStorageMode::AllowShared && !input.has_deleted_mask()) {
            auto shared = std::make_unique<SplatData>(input.get_max_sh_degree(), input.means(), input.sh0(),
                                                      input.shN().is_valid() ? input.shN() : Tensor(),
                                                      input.scaling_raw(), input.rotation_raw(), input.opacity_raw(),
                                                      input.get_scene_scale(), SplatData::ShNLayout::Swizzled);
            shared->set_active_sh_degree(input.get_active_sh_degree(), quantised_bounds(input, false));
            cap_degree(*shared, limit);
            return shared;
        }
        return live_copy(input, limit);
    }

    float scale_sum = 0.0f;
    for (const auto& [model, matrix] : inputs) {
        scale_sum += model->get_scene_scale();
    }
    const float scene_scale = scale_sum / static_cast<float>(inputs.size());

    if (all_identity) {
        // Untransformed inputs go straight into preallocated outputs.
        std::uint64_t n = 0;
        bool want_shN = false;
        for (const auto& [model, matrix] : inputs) {
            n += model->has_deleted_mask() ? model->visible_count() : rows_of(*model);
            want_shN = want_shN || (effective_degree(*model, limit) >= 1 && has_shN(*model));
        }
        if (n == 0) {
            return nullptr;
        }
        const Device device = inputs.front().first->means().device();
        Tensor means = Tensor::empty(TensorShape{n, 3}, device, DataType::Float32, true);
        Tensor sh0 = Tensor::empty(TensorShape{n, 1, 3}, device, DataType::Float32, true);
        Tensor scaling = Tensor::empty(TensorShape{n, 3}, device, DataType::Float32, true);
        Tensor rotation = Tensor::empty(TensorShape{n, 4}, device, DataType::Float32, true);
        Tensor opacity = Tensor::empty(TensorShape{n, 1}, device, DataType::Float32, true);
        Tensor shN;
        if (want_shN && k > 0) {
            const std::uint64_t e = swizzled_shN_elements(n, k);
            shN = Tensor::zeros_direct(TensorShape{e}, e, Device::CUDA, DataType::Float32);
        }
        std::uint64_t o = 0;
        for (const auto& [model, matrix] : inputs) {
            std::unique_ptr<SplatData> copy = live_copy(*model, limit);
            if (!copy) {
                continue;
            }
            const std::uint64_t r = rows_of(*copy);
            if (r == 0) {
                continue;
            }
            restore_float_shN(*copy);
            means.slice(0, o, o + r).copy_(copy->means());
            sh0.slice(0, o, o + r).copy_(copy->sh0());
            scaling.slice(0, o, o + r).copy_(copy->scaling_raw());
            rotation.slice(0, o, o + r).copy_(copy->rotation_raw());
            opacity.slice(0, o, o + r).copy_(copy->opacity_raw());
            if (shN.is_valid() && copy->max_sh_coeffs_rest() != 0 && has_shN(*copy)) {
                shN_swizzled_copy_contiguous(copy->shN().ptr<float>(), shN.ptr<float>(), r, o,
                                             static_cast<std::uint32_t>(copy->max_sh_coeffs_rest()), k, shN.stream());
            }
            o += r;
        }
        return finish(std::make_unique<SplatData>(max_degree, std::move(means), std::move(sh0), std::move(shN),
                                                  std::move(scaling), std::move(rotation), std::move(opacity),
                                                  scene_scale, SplatData::ShNLayout::Swizzled));
    }

    // Transformed inputs: per-input copies, moved, then joined.
    std::vector<Tensor> means_parts;
    std::vector<Tensor> sh0_parts;
    std::vector<Tensor> scaling_parts;
    std::vector<Tensor> rotation_parts;
    std::vector<Tensor> opacity_parts;
    struct ShPart {
        std::uint64_t rows = 0;
        std::uint32_t rest = 0;
        Tensor shN;
    };
    std::vector<ShPart> sh_parts;
    std::uint64_t n = 0;
    for (const auto& [model, matrix] : inputs) {
        std::unique_ptr<SplatData> copy = live_copy(*model, limit);
        if (!copy) {
            continue;
        }
        const std::uint64_t r = rows_of(*copy);
        if (r == 0) {
            continue;
        }
        try {
            transform_model(*copy, matrix);
        } catch (const std::exception& error) {
            VNH_LOG_ERROR("Failed to transform splat data while merging scene nodes: {}", error.what());
            return nullptr;
        }
        restore_float_shN(*copy);
        means_parts.push_back(copy->means().clone());
        sh0_parts.push_back(copy->sh0().clone());
        scaling_parts.push_back(copy->scaling_raw().clone());
        rotation_parts.push_back(copy->rotation_raw().clone());
        opacity_parts.push_back(copy->opacity_raw().clone());
        if (k > 0) {
            sh_parts.push_back({r, static_cast<std::uint32_t>(copy->max_sh_coeffs_rest()),
                                copy->shN().is_valid() ? copy->shN().clone() : Tensor()});
        }
        n += r;
    }
    if (means_parts.empty() || n == 0) {
        return nullptr;
    }
    Tensor shN;
    if (k >= 1) {
        const std::uint64_t e = swizzled_shN_elements(n, k);
        shN = Tensor::zeros_direct(TensorShape{e}, e, Device::CUDA, DataType::Float32);
        std::uint64_t o = 0;
        for (const ShPart& part : sh_parts) {
            if (part.rest != 0 && part.shN.is_valid() && part.shN.numel() > 0) {
                shN_swizzled_copy_contiguous(part.shN.ptr<float>(), shN.ptr<float>(), part.rows, o, part.rest, k,
                                             shN.stream());
            }
            o += part.rows;
        }
    }
    return finish(std::make_unique<SplatData>(max_degree, Tensor::cat(means_parts, 0), Tensor::cat(sh0_parts, 0),
                                              std::move(shN), Tensor::cat(scaling_parts, 0),
                                              Tensor::cat(rotation_parts, 0), Tensor::cat(opacity_parts, 0),
                                              scene_scale, SplatData::ShNLayout::Swizzled));
}

} // namespace vnh::core
