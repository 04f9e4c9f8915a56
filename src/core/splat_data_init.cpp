#include "core/splat_data_init.hpp"

#include <nanoflann.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/tensor_error.hpp"

namespace vnh::core {

namespace {

// ---- neighbour search ----------------------------------------------------------------------

// The search is approximate on purpose: a returned neighbour may be up to 11 times farther
// (in squared distance) than the true one, which is plenty for an initial size and keeps
// the queries cheap.
constexpr float neighbour_search_eps = 10.0f;
constexpr std::size_t tree_leaf_size = 10;
// Below this many points the queries run on the calling thread.
constexpr std::size_t serial_query_limit = 1000;

// Rows of x, y, z floats as a nanoflann dataset; nanoflann computes the bounding box.
struct PointRows {
    const float* xyz = nullptr;
    std::size_t count = 0;

    [[nodiscard]] std::size_t kdtree_get_point_count() const noexcept { return count; }
    [[nodiscard]] float kdtree_get_pt(std::size_t i, std::size_t d) const noexcept { return xyz[3 * i + d]; }
    template <class Box>
    bool kdtree_get_bbox(Box& /*box*/) const noexcept {
        return false;
    }
};

using PointTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointRows, float, std::size_t>,
                                                      PointRows, 3, std::size_t>;

// Spreads the low 21 bits of x to every third bit.
constexpr std::uint64_t spread_bits_3(std::uint64_t x) noexcept {
    x &= 0x1fffffULL;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}

// Every point's k nearest points (itself included) from one k-d tree over all points.
//
// The tree is built over a copy of the points in Morton order. The tree's geometry does not
// depend on the order of its input, but a cloud in file order (or random order) makes the
// build and the queries jump through memory; in Morton order both walk it nearly in
// sequence, which halves the time for a million points.
class NeighbourSearch {
public:
    NeighbourSearch(const float* xyz, std::size_t count) : count_(count) {
        sort_in_morton_order(xyz);
        rows_ = PointRows{sorted_.data(), count_};
        // Built by the constructor (no flags), on this thread.
        tree_.emplace(3, rows_, nanoflann::KDTreeSingleIndexAdaptorParams(tree_leaf_size));
    }

    NeighbourSearch(const NeighbourSearch&) = delete;
    NeighbourSearch& operator=(const NeighbourSearch&) = delete;

    // Calls visit(point, squared distances ascending) for every point, in parallel above
    // serial_query_limit points. `k` (at most MaxK) results are asked per point; visit may be
    // called from several threads at once and must only write the row of its point.
    template <std::size_t MaxK, class Visit>
    void for_each_point(std::size_t k, const Visit& visit) const {
        const auto query_range = [&](std::size_t begin, std::size_t end) {
            std::array<std::size_t, MaxK> indices{};
            std::array<float, MaxK> distances{};
            const nanoflann::SearchParams search(32, neighbour_search_eps);
            for (std::size_t j = begin; j < end; ++j) {
                nanoflann::KNNResultSet<float, std::size_t, std::size_t> result(k);
                result.init(indices.data(), distances.data());
                tree_->findNeighbors(result, &sorted_[3 * j], search);
                visit(order_[j], std::span<const float>(distances.data(), result.size()));
            }
        };
        if (count_ <= serial_query_limit) {
            query_range(0, count_);
            return;
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count_, 512),
                          [&](const tbb::blocked_range<std::size_t>& range) { query_range(range.begin(), range.end()); });
    }

private:
    void sort_in_morton_order(const float* xyz) {
        std::array<float, 3> low{};
        std::array<float, 3> scale{};
        for (std::size_t axis = 0; axis < 3; ++axis) {
            float lo = std::numeric_limits<float>::infinity();
            float hi = -std::numeric_limits<float>::infinity();
            for (std::size_t i = 0; i < count_; ++i) {
                const float v = xyz[3 * i + axis];
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            const bool spread = lo < hi && std::isfinite(hi - lo);
            low[axis] = spread ? lo : 0.0f;
            scale[axis] = spread ? static_cast<float>(0x1fffff) / (hi - lo) : 0.0f;
        }

        std::vector<std::pair<std::uint64_t, std::size_t>> keys(count_);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count_, 4096), [&](const auto& range) {
            for (std::size_t i = range.begin(); i < range.end(); ++i) {
                std::uint64_t code = 0;
                for (std::size_t axis = 0; axis < 3; ++axis) {
                    // NaN and values outside the finite box land on the box's faces.
                    const float cell = (xyz[3 * i + axis] - low[axis]) * scale[axis];
                    const float clamped = cell >= 0.0f ? std::min(cell, static_cast<float>(0x1fffff)) : 0.0f;
                    code |= spread_bits_3(static_cast<std::uint64_t>(clamped)) << axis;
                }
                keys[i] = {code, i};
            }
        });
        tbb::parallel_sort(keys.begin(), keys.end());

        order_.resize(count_);
        sorted_.resize(3 * count_);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count_, 4096), [&](const auto& range) {
            for (std::size_t j = range.begin(); j < range.end(); ++j) {
                const std::size_t i = keys[j].second;
                order_[j] = i;
                sorted_[3 * j] = xyz[3 * i];
                sorted_[3 * j + 1] = xyz[3 * i + 1];
                sorted_[3 * j + 2] = xyz[3 * i + 2];
            }
        });
    }

    std::size_t count_;
    std::vector<std::size_t> order_; // order_[j]: the input row of tree point j
    std::vector<float> sorted_;
    PointRows rows_;                 // the tree keeps a reference to it
    std::optional<PointTree> tree_;
};

// The contiguous host copy of positions, or an invalid tensor (logged) when they are not
// Float32 [N, 3].
Tensor host_points(const Tensor& positions) {
    Tensor host = positions.device() == Device::CPU ? positions.contiguous() : positions.cpu();
    if (host.ndim() != 2 || host.size(1) != 3) {
        VNH_LOG_ERROR("Input points must have shape [N, 3], got {}", host.shape().str());
        return {};
    }
    if (host.dtype() != DataType::Float32) {
        VNH_LOG_ERROR("Input points must be float32");
        return {};
    }
    return host;
}

Tensor on_device(Tensor host, Device device) { return device == Device::CPU ? host : host.to(device); }

// Per point, the mean distance to its (up to three) nearest distinct neighbours among the
// four nearest points; 0.01 when it has none. Float32 [N] on the input's device.
Tensor compute_mean_neighbor_distances(const Tensor& positions) {
    const Tensor host = host_points(positions);
    if (!host.is_valid()) {
        return {};
    }
    const std::uint64_t n = host.size(0);
    if (n <= 1) {
        return Tensor::full({n}, 0.01f, positions.device());
    }

    const NeighbourSearch search(host.ptr<float>(), n);
    Tensor result = Tensor::empty_pageable_host({n}); // every row is written below
    float* out = result.ptr<float>();
    const std::size_t k = std::min<std::uint64_t>(n, 4);
    search.for_each_point<4>(k, [out](std::size_t i, std::span<const float> squared) {
        float sum = 0.0f;
        int counted = 0;
        for (const float d : squared) {
            if (d > 1e-8f) { // the point itself and coincident points do not count
                sum += std::sqrt(d);
                if (++counted == 3) {
                    break;
                }
            }
        }
        out[i] = counted > 0 ? sum / static_cast<float>(counted) : 0.01f;
    });
    return on_device(std::move(result), positions.device());
}

// Half the spread of the middle 75 % of the finite values of one axis; nullopt when the
// axis has no finite value.
std::optional<float> robust_half_spread(const float* xyz, std::size_t count, std::size_t axis) {
    std::vector<float> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float v = xyz[3 * i + axis];
        if (std::isfinite(v)) {
            values.push_back(v);
        }
    }
    if (values.empty()) {
        return std::nullopt;
    }
    const std::size_t n = values.size();
    const auto lo = static_cast<std::size_t>(0.125f * static_cast<float>(n));
    const std::size_t hi = std::min(static_cast<std::size_t>(0.875f * static_cast<float>(n)), n - 1);
    // Two selections give the two order statistics a full sort would.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(hi), values.end());
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo),
                     values.begin() + static_cast<std::ptrdiff_t>(hi));
    return (values[hi] - values[lo]) * 0.5f;
}

// Per point, ln of half the mean distance to its two nearest neighbours, clamped into
// [0.001, 0.1 * the median robust extent of the cloud]. Float32 [N, 3] on the input's device.
Tensor compute_ktvl_knn_log_scales(const Tensor& positions) {
    const Tensor host = host_points(positions);
    if (!host.is_valid()) {
        return {};
    }
    const std::uint64_t n = host.size(0);
    if (n <= 2) {
        return Tensor::zeros({n, 3}, positions.device());
    }
    const float* xyz = host.ptr<float>();

    std::array<std::optional<float>, 3> spreads;
    tbb::parallel_for(std::size_t{0}, std::size_t{3},
                      [&](std::size_t axis) { spreads[axis] = robust_half_spread(xyz, n, axis); });
    if (!spreads[0] || !spreads[1] || !spreads[2]) {
        return Tensor::zeros({n, 3}, positions.device());
    }
    std::array<float, 3> half{*spreads[0], *spreads[1], *spreads[2]};
    std::sort(half.begin(), half.end());
    const float extent = half[1] * 2.0f;
    const float max_scale = 0.1f * std::max(0.01f, extent);
    constexpr float min_scale = 0.001f;

    const NeighbourSearch search(xyz, n);
    Tensor result = Tensor::empty_pageable_host({n, 3}); // every row is written below
    float* out = result.ptr<float>();
    search.for_each_point<3>(3, [out, max_scale](std::size_t i, std::span<const float> squared) {
        const float d1 = squared.size() > 1 ? std::max(squared[1], 0.0f) : 0.0f;
        const float d2 = squared.size() > 2 ? std::max(squared[2], 0.0f) : 0.0f;
        const float g = (std::sqrt(d1) + std::sqrt(d2)) * 0.25f;
        const float s = g > max_scale ? max_scale : (g < min_scale ? min_scale : g);
        const float log_s = std::log(s);
        out[3 * i] = log_s;
        out[3 * i + 1] = log_s;
        out[3 * i + 2] = log_s;
    });
    return on_device(std::move(result), positions.device());
}

// ---- initialisation ------------------------------------------------------------------------

const char* device_text(const Tensor& t) noexcept { return t.device() == Device::CUDA ? "CUDA" : "CPU"; }

const void* address_of(const Tensor& t) { return t.is_valid() && t.numel() > 0 ? t.data_ptr() : nullptr; }

Tensor scalar_like(float value, const Tensor& t) { return Tensor::full({1}, value, t.device()); }

// Host log scales [N, 3] of host means, by the estimator the strategy asks for.
Tensor host_log_scales(const Tensor& means_cpu, const param::OptimizationParameters& opt, bool trace) {
    if (param::is_ktvl_strategy(opt.strategy)) {
        Tensor scales = compute_ktvl_knn_log_scales(means_cpu);
        if (!scales.is_valid()) {
            throw std::runtime_error("neighbour scale estimation failed");
        }
        return scales;
    }
    const Tensor distances = compute_mean_neighbor_distances(means_cpu);
    if (!distances.is_valid()) {
        throw std::runtime_error("neighbour distance estimation failed");
    }
    if (trace) {
        VNH_LOG_DEBUG("  nn_dist computed: is_valid={}, shape={}, numel={}", distances.is_valid(),
                      distances.shape().str(), distances.numel());
    }
    const std::uint64_t n = distances.numel();
    Tensor scales = Tensor::empty_pageable_host({n, 3});
    const float* m = distances.ptr<float>();
    float* out = scales.ptr<float>();
    const float init_scaling = opt.init_scaling;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 8192), [&](const auto& range) {
        for (std::uint64_t i = range.begin(); i < range.end(); ++i) {
            // The square root of a plain distance: sizes grow with the root of the spacing.
            const float log_s = std::log(std::sqrt(std::max(m[i], 1e-7f)) * init_scaling);
            out[3 * i] = log_s;
            out[3 * i + 1] = log_s;
            out[3 * i + 2] = log_s;
        }
    });
    return scales;
}

float opacity_logit(float init_opacity) {
    return Tensor::full({1}, init_opacity, Device::CPU).logit(1e-7f).item();
}

// A parameter tensor with room for `capacity` rows, from the caller's allocator when given.
Tensor allocate_param(const SplatTensorAllocator& allocator, const TensorShape& shape, std::uint64_t capacity,
                      std::string_view name) {
    Tensor t = allocator ? allocator(shape, capacity, DataType::Float32, name)
                         : Tensor::zeros_direct(shape, capacity, Device::CUDA, DataType::Float32);
    t.set_name(std::string(name));
    return t;
}

void log_allocated(std::string_view label, const Tensor& t) {
    VNH_LOG_DEBUG("  {} allocated: is_valid={}, ptr={}, shape={}, numel={}", label, t.is_valid(), address_of(t),
                  t.shape().str(), t.numel());
}

// Copies all of `host` to the start of `resident`, synchronously.
void upload(std::string_view what, std::string_view done, const Tensor& host, Tensor& resident, bool long_trace) {
    const std::uint64_t bytes = host.numel() * sizeof(float);
    if (host.dtype() != DataType::Float32 || resident.dtype() != DataType::Float32 || !resident.is_contiguous() ||
        resident.numel() < host.numel()) {
        throw TensorError(fmt::format("resident tensor for {} cannot take {} values", what, host.numel()), &resident);
    }
    const void* src = address_of(host);
    void* dst = resident.numel() > 0 ? resident.data_ptr() : nullptr;
    VNH_LOG_DEBUG("  Copying {}: src_ptr={}, dst_ptr={}, bytes={}", what, src, static_cast<const void*>(dst), bytes);
    if (bytes > 0) {
        const cuda::Status status =
            memcpy_ordered(dst, src, bytes, cuda::MemcpyKind::HostToDevice, getCurrentCUDAStream());
        if (status != cuda::Status::Success) {
            const std::string line = fmt::format("cudaMemcpy failed for {}:", what);
            VNH_LOG_ERROR("{}", line);
            if (long_trace) {
                VNH_LOG_ERROR("  src (CPU): is_valid={}, ptr={}, device={}, numel={}", host.is_valid(), src,
                              device_text(host), host.numel());
                VNH_LOG_ERROR("  dst (CUDA): is_valid={}, ptr={}, device={}, numel={}", resident.is_valid(),
                              static_cast<const void*>(dst), device_text(resident), resident.numel());
            } else {
                VNH_LOG_ERROR("  src (CPU): is_valid={}, ptr={}, numel={}", host.is_valid(), src, host.numel());
                VNH_LOG_ERROR("  dst (CUDA): is_valid={}, ptr={}, numel={}", resident.is_valid(),
                              static_cast<const void*>(dst), resident.numel());
            }
            throw TensorError(line + " " + cuda::get_error_string(status), nullptr);
        }
    }
    VNH_LOG_DEBUG("  {} copy successful", done);
}

struct InitialPoints {
    Tensor positions; // Float32 [N, 3], CUDA
    Tensor colors;    // Float32 [N, 3] in [0, 1], CUDA
};

std::int64_t checked_sh_rows(std::int32_t sh_degree) {
    if (sh_degree < 0 || sh_degree > 3) {
        throw std::runtime_error(fmt::format("sh_degree must be between 0 and 3, got {}", sh_degree));
    }
    return static_cast<std::int64_t>(std::pow(static_cast<double>(sh_degree) + 1.0, 2.0));
}

InitialPoints random_points(const param::OptimizationParameters& opt, std::int64_t capacity) {
    std::int64_t count = opt.init_num_pts;
    if (capacity >= 1 && capacity < count) {
        VNH_LOG_WARN("Max cap ({}) is less than random init count ({}), initializing only {} splats", capacity,
                     opt.init_num_pts, capacity);
        count = capacity;
    }
    if (count < 1) {
        throw std::runtime_error(fmt::format("init_num_pts must be positive, got {}", count));
    }
    VNH_LOG_DEBUG("  Using random initialization: num_points={}, extent={}", count, opt.init_extent);
    const auto rows = static_cast<std::uint64_t>(count);
    const Tensor r = Tensor::rand({rows, 3}, Device::CUDA, DataType::Float32);
    InitialPoints points;
    points.positions =
        r.mul(scalar_like(2.0f, r)).sub(scalar_like(1.0f, r)).mul(scalar_like(opt.init_extent, r));
    VNH_LOG_DEBUG("  Random positions created: shape={}, numel={}", points.positions.shape().str(),
                  points.positions.numel());
    points.colors = Tensor::rand({rows, 3}, Device::CUDA, DataType::Float32);
    VNH_LOG_DEBUG("  Random colors created: shape={}, numel={}", points.colors.shape().str(), points.colors.numel());
    return points;
}

// Positions and colours of a point cloud that passed the validity check.
InitialPoints cloud_points(const PointCloud& pcd) {
    const Tensor& means = pcd.means;
    const Tensor& colors = pcd.colors;
    if (means.dtype() != DataType::Float32 || means.ndim() != 2 || means.size(1) != 3) {
        throw std::runtime_error(fmt::format("point cloud means must be float32 [N, 3], got {} {}",
                                             dtype_name(means.dtype()), means.shape().str()));
    }
    if (colors.ndim() != 2 || colors.size(1) != 3 || colors.size(0) != means.size(0)) {
        throw std::runtime_error(fmt::format("point cloud colors must be [N, 3] with N = {}, got {}", means.size(0),
                                             colors.shape().str()));
    }
    InitialPoints points;
    VNH_LOG_DEBUG("  Converting pcd.means to CUDA...");
    points.positions = means.cuda();
    VNH_LOG_DEBUG("  positions after .cuda(): is_valid={}, device={}, ptr={}, shape={}, numel={}",
                  points.positions.is_valid(), device_text(points.positions), address_of(points.positions),
                  points.positions.shape().str(), points.positions.numel());
    const bool bytes = colors.dtype() == DataType::UInt8;
    VNH_LOG_DEBUG("  Converting pcd.colors (dtype={}) to float32...", bytes ? "UInt8" : "Float32");
    if (bytes) {
        const Tensor as_float = colors.to(DataType::Float32);
        points.colors = as_float.div(scalar_like(255.0f, as_float)).cuda();
    } else {
        points.colors = colors.to(DataType::Float32).cuda();
    }
    VNH_LOG_DEBUG("  colors after conversion: is_valid={}, device={}, shape={}, numel={}", points.colors.is_valid(),
                  device_text(points.colors), points.colors.shape().str(), points.colors.numel());
    return points;
}

// Median distance of the points from the centre; for an even count the upper middle one.
float median_distance(const Tensor& positions, const Tensor& scene_center) {
    const std::uint64_t n = positions.size(0);
    if (n == 0) {
        throw std::runtime_error("no initial points");
    }
    const Tensor center = scene_center.to(positions.device());
    const Tensor distances = positions.sub(center).norm(2.0f, 1, false);
    const Tensor sorted = distances.sort(0, false).first;
    return sorted.slice(0, n / 2, n / 2 + 1).item();
}

struct ModelTensors {
    Tensor means, sh0, shN, scaling, rotation, opacity;
};

ModelTensors build_resident(const InitialPoints& points, const param::OptimizationParameters& opt, bool random,
                            float scene_scale, std::uint64_t n, std::int64_t sh_rows, std::uint64_t capacity,
                            const SplatTensorAllocator& allocator) {
    const auto rest = static_cast<std::uint32_t>(sh_rows - 1);
    ModelTensors m;
    VNH_LOG_DEBUG("Creating resident tensors with capacity={}", capacity);
    m.means = allocate_param(allocator, {n, 3}, capacity, "SplatData.means");
    log_allocated("means_", m.means);
    m.scaling = allocate_param(allocator, {n, 3}, capacity, "SplatData.scaling");
    log_allocated("scaling_", m.scaling);
    m.rotation = allocate_param(allocator, {n, 4}, capacity, "SplatData.rotation");
    log_allocated("rotation_", m.rotation);
    m.opacity = allocate_param(allocator, {n, 1}, capacity, "SplatData.opacity");
    log_allocated("opacity_", m.opacity);
    m.sh0 = allocate_param(allocator, {n, 1, 3}, capacity, "SplatData.sh0");
    log_allocated("sh0_", m.sh0);
    m.shN = allocate_swizzled_shN(n, capacity, rest, allocator, "SplatData.shN");
    log_allocated("shN_", m.shN);

    VNH_LOG_DEBUG("Computing and filling values...");
    VNH_LOG_DEBUG("Computing values on CPU");
    VNH_LOG_DEBUG("  positions tensor: is_valid={}, device={}, shape={}, numel={}", points.positions.is_valid(),
                  device_text(points.positions), points.positions.shape().str(), points.positions.numel());
    Tensor positions_cpu = points.positions.cpu();
    VNH_LOG_DEBUG("  positions_cpu after .cpu(): is_valid={}, ptr={}, device={}, shape={}, numel={}",
                  positions_cpu.is_valid(), address_of(positions_cpu), device_text(positions_cpu),
                  positions_cpu.shape().str(), positions_cpu.numel());
    Tensor means_cpu = random ? positions_cpu.mul(scalar_like(scene_scale, positions_cpu)) : positions_cpu;
    positions_cpu = Tensor();
    VNH_LOG_DEBUG("  means_cpu computed: is_valid={}, ptr={}, device={}, shape={}, numel={}", means_cpu.is_valid(),
                  address_of(means_cpu), device_text(means_cpu), means_cpu.shape().str(), means_cpu.numel());

    VNH_LOG_DEBUG("  Computing neighbor distances...");
    const Tensor scaling_cpu = host_log_scales(means_cpu, opt, true);
    VNH_LOG_DEBUG("  scaling_cpu computed: is_valid={}, ptr={}, device={}, shape={}, numel={}",
                  scaling_cpu.is_valid(), address_of(scaling_cpu), device_text(scaling_cpu),
                  scaling_cpu.shape().str(), scaling_cpu.numel());

    VNH_LOG_DEBUG("  Creating identity quaternions...");
    Tensor rotation_cpu = Tensor::empty_pageable_host({n, 4});
    {
        float* q = rotation_cpu.ptr<float>();
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, 16384), [q](const auto& range) {
            for (std::uint64_t i = range.begin(); i < range.end(); ++i) {
                q[4 * i] = 1.0f; // w first
                q[4 * i + 1] = 0.0f;
                q[4 * i + 2] = 0.0f;
                q[4 * i + 3] = 0.0f;
            }
        });
    }
    VNH_LOG_DEBUG("  rotation_cpu created: is_valid={}, ptr={}, shape={}, numel={}", rotation_cpu.is_valid(),
                  address_of(rotation_cpu), rotation_cpu.shape().str(), rotation_cpu.numel());

    VNH_LOG_DEBUG("  Computing opacity (init_val={})...", opt.init_opacity);
    Tensor opacity_cpu = Tensor::empty_pageable_host({n, 1});
    {
        const float logit = opacity_logit(opt.init_opacity);
        float* o = opacity_cpu.ptr<float>();
        std::fill(o, o + n, logit);
    }
    VNH_LOG_DEBUG("  opacity_cpu computed: is_valid={}, ptr={}, shape={}, numel={}", opacity_cpu.is_valid(),
                  address_of(opacity_cpu), opacity_cpu.shape().str(), opacity_cpu.numel());

    VNH_LOG_DEBUG("  Computing SH coefficients...");
    VNH_LOG_DEBUG("    colors tensor: is_valid={}, device={}, shape={}, numel={}", points.colors.is_valid(),
                  device_text(points.colors), points.colors.shape().str(), points.colors.numel());
    const Tensor colors_cpu = points.colors.cpu();
    VNH_LOG_DEBUG("    colors_cpu: is_valid={}, ptr={}, shape={}, numel={}", colors_cpu.is_valid(),
                  address_of(colors_cpu), colors_cpu.shape().str(), colors_cpu.numel());
    const Tensor fused = rgb_to_sh0(colors_cpu).contiguous();
    VNH_LOG_DEBUG("    fused_color: is_valid={}, shape={}, numel={}", fused.is_valid(), fused.shape().str(),
                  fused.numel());
    // [N, 3] and [N, 1, 3] share one layout. The rest coefficients are all 0 and go straight
    // into the storage below, without a canonical host copy.
    const Tensor sh0_cpu = fused.reshape(TensorShape{n, 1, 3});
    VNH_LOG_DEBUG("  sh0_cpu: is_valid={}, ptr={}, shape={}, numel={}", sh0_cpu.is_valid(), address_of(sh0_cpu),
                  sh0_cpu.shape().str(), sh0_cpu.numel());

    VNH_LOG_DEBUG("Copying CPU values to direct CUDA tensors");
    upload("means", "Means", means_cpu, m.means, true);
    upload("scaling", "Scaling", scaling_cpu, m.scaling, false);
    upload("rotation", "Rotation", rotation_cpu, m.rotation, false);
    upload("opacity", "Opacity", opacity_cpu, m.opacity, false);
    upload("sh0", "SH0", sh0_cpu, m.sh0, false);

    // Every rest coefficient starts at 0. Storage from zeros_direct is zero already; an
    // outside allocator's may not be.
    VNH_LOG_DEBUG("  Zeroing shN: dst_ptr={}, elements={}", address_of(m.shN), m.shN.numel());
    if (allocator && m.shN.numel() > 0) {
        m.shN.zero_();
    }
    const cuda::Status pending = cuda::get_last_error();
    if (pending != cuda::Status::Success) {
        VNH_LOG_ERROR("SH swizzle failed for shN:");
        VNH_LOG_ERROR("  dst (CUDA): is_valid={}, ptr={}, numel={}", m.shN.is_valid(), address_of(m.shN),
                      m.shN.numel());
        throw TensorError(std::string("SH swizzle failed for shN: ") + cuda::get_error_string(pending), nullptr);
    }
    VNH_LOG_DEBUG("  SHN swizzle successful");
    VNH_LOG_DEBUG("All CPU to CUDA copies completed successfully");
    return m;
}

ModelTensors build_direct(const InitialPoints& points, const param::OptimizationParameters& opt, bool random,
                          float scene_scale, std::uint64_t n, std::int64_t sh_rows) {
    ModelTensors m;
    m.means = random ? points.positions.mul(scalar_like(scene_scale, points.positions)) : points.positions;
    m.scaling = host_log_scales(m.means.cpu(), opt, false).cuda();
    m.rotation = Tensor::cat({Tensor::ones({n, 1}, Device::CUDA), Tensor::zeros({n, 3}, Device::CUDA)}, 1);
    m.opacity = Tensor::full({n, 1}, opt.init_opacity, Device::CUDA).logit(1e-7f);
    m.sh0 = rgb_to_sh0(points.colors).reshape(TensorShape{n, 1, 3}).contiguous();
    const auto rest = static_cast<std::uint64_t>(sh_rows - 1);
    m.shN = Tensor::zeros({n, rest, 3}, Device::CUDA);
    return m;
}

} // namespace

Tensor rgb_to_sh0(const Tensor& colors) {
    return colors.sub(scalar_like(0.5f, colors)).div(scalar_like(sh_c0, colors));
}

std::expected<SplatData, std::string> init_model_from_pointcloud(const param::TrainingParameters& params,
                                                                 Tensor scene_center, const PointCloud& pcd,
                                                                 std::int32_t capacity,
                                                                 SplatTensorAllocator allocator) {
    const param::OptimizationParameters& opt = params.optimization;
    try {
        VNH_LOG_DEBUG("=== init_model_from_pointcloud starting ===");
        VNH_LOG_DEBUG("  capacity={}, random={}, sh_degree={}", capacity, opt.random, opt.sh_degree);
        VNH_LOG_DEBUG("  scene_center: is_valid={}, device={}, shape={}", scene_center.is_valid(),
                      device_text(scene_center), scene_center.shape().str());
        VNH_LOG_DEBUG("  pcd.means: is_valid={}, device={}, shape={}, numel={}", pcd.means.is_valid(),
                      device_text(pcd.means), pcd.means.shape().str(), pcd.means.numel());
        VNH_LOG_DEBUG("  pcd.colors: is_valid={}, device={}, shape={}, numel={}", pcd.colors.is_valid(),
                      device_text(pcd.colors), pcd.colors.shape().str(), pcd.colors.numel());

        std::int64_t reserve = capacity;
        InitialPoints points;
        if (opt.random) {
            points = random_points(opt, reserve);
        } else {
            VNH_LOG_DEBUG("  Using point cloud initialization");
            if (!pcd.means.is_valid() || !pcd.colors.is_valid()) {
                VNH_LOG_ERROR("Point cloud has invalid means or colors: means.is_valid()={}, colors.is_valid()={}",
                              pcd.means.is_valid(), pcd.colors.is_valid());
                return std::unexpected(std::string("Point cloud has invalid means or colors"));
            }
            points = cloud_points(pcd);
        }

        const std::int64_t sh_rows = checked_sh_rows(opt.sh_degree);
        const float scene_scale = median_distance(points.positions, scene_center);
        const std::uint64_t n = points.positions.size(0);

        if (reserve >= 1 && static_cast<std::uint64_t>(reserve) < n) {
            VNH_LOG_DEBUG("capacity {} was lower than num_points {}.  Matching capacity to points. ", reserve, n);
            reserve = static_cast<std::int64_t>(n);
        }

        const bool resident = reserve >= 1;
        ModelTensors tensors =
            resident ? build_resident(points, opt, opt.random, scene_scale, n, sh_rows,
                                      static_cast<std::uint64_t>(reserve), allocator)
                     : build_direct(points, opt, opt.random, scene_scale, n, sh_rows);
        points = InitialPoints();

        VNH_LOG_INFO("Scene scale: {}", scene_scale);
        VNH_LOG_INFO("Initialized SplatData: {} points, max SH degree: {}, SH coefficients: {}, sh0 shape: {}, "
                     "shN shape: {}",
                     n, opt.sh_degree, sh_rows, tensors.sh0.shape().str(), tensors.shN.shape().str());

        SplatData model(opt.sh_degree, std::move(tensors.means), std::move(tensors.sh0), std::move(tensors.shN),
                        std::move(tensors.scaling), std::move(tensors.rotation), std::move(tensors.opacity),
                        scene_scale, resident ? SplatData::ShNLayout::Swizzled : SplatData::ShNLayout::Canonical);
        model.set_tensor_allocator(std::move(allocator));
        Tensor::trim_memory_pool();
        return model;
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("Failed to initialize SplatData: {}", error.what()));
    }
}

} // namespace vnh::core
