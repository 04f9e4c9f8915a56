// Row selection (by mask, by seeded random choice) and capacity reservation of splat models.

#include "core/splat_data_transform.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/logger/logger.hpp"
#include "core/logger/scoped_timer.hpp"
#include "core/splat_data_rows.hpp"
#include "core/splat_data_sh.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/kernels/sh_swizzle.hpp"

namespace vnh::core {

using splat_rows::leading_rows;
using splat_rows::rebind;

namespace {

constexpr const char* kDeletedMaskName = "splat.deleted_mask";

// Half and q16 storage must be decoded; Float32 swizzled storage is gathered as stored.
bool needs_decoded_rows(const SplatData& model) {
    return model.shN().dtype() != DataType::Float32 || model.shN_value_quantized() || model.shN_ieee_f16();
}

// Guards the row gathers against storage too small for the model's rows.
void require_swizzled_rows(const Tensor& shN, std::uint64_t rows, std::uint32_t k, const char* operation) {
    if (shN.numel() < swizzled_shN_elements(rows, k)) {
        throw std::runtime_error(std::string(operation) + ": shN storage is smaller than its row count needs");
    }
}

// Forward Fisher-Yates over 0..n-1 driven by MT19937 with a fixed rejection rule, so a seed
// names one selection on every platform (std::shuffle leaves the draw to the library).
std::vector<std::int32_t> seeded_permutation(std::uint32_t n, std::int32_t seed) {
    std::vector<std::int32_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::mt19937 generator(static_cast<std::uint32_t>(seed));
    constexpr std::uint32_t max_draw = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t i = 1; i < n; ++i) {
        const std::uint32_t bound = i + 1;
        std::uint32_t v = 0;
        do {
            v = static_cast<std::uint32_t>(generator());
        } while (!(v / bound < max_draw / bound || max_draw % bound == i));
        const std::uint32_t r = v % bound;
        if (r != i) std::swap(perm[i], perm[r]);
    }
    return perm;
}

// The rows to keep, frozen rows first when the model has frozen ranges.
std::vector<std::int32_t> choose_rows(const std::vector<std::int32_t>& perm, std::uint32_t count,
                                      const std::vector<SplatData::FrozenRange>& ranges) {
    const std::uint64_t n = perm.size();
    if (ranges.empty()) return {perm.begin(), perm.begin() + count};

    std::vector<std::uint8_t> frozen(n, 0);
    for (const SplatData::FrozenRange& range : ranges) {
        if (range.count == 0 || range.start >= n) continue;
        const std::uint64_t end = range.count > n - range.start ? n : range.start + range.count;
        std::fill(frozen.begin() + static_cast<std::ptrdiff_t>(range.start),
                  frozen.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{1});
    }
    const auto frozen_count = static_cast<std::uint64_t>(std::count(frozen.begin(), frozen.end(), 1));

    std::vector<std::int32_t> selection;
    selection.reserve(count);
    std::vector<std::int32_t> unfrozen;
    unfrozen.reserve(n - frozen_count);
    for (const std::int32_t row : perm) {
        if (frozen[static_cast<std::uint64_t>(row)] != 0) {
            if (selection.size() < count) selection.push_back(row);
        } else {
            unfrozen.push_back(row);
        }
    }
    if (count < frozen_count) {
        VNH_LOG_WARN("random_choose kept only frozen rows because requested count {} is smaller than frozen count",
                     count);
    }
    for (std::uint64_t i = 0; i < unfrozen.size() && selection.size() < count; ++i) selection.push_back(unfrozen[i]);
    return selection;
}

// Everything random_choose replaces, kept to put back when a step fails.
struct ModelSnapshot {
    Tensor means, sh0, shN, bounds, scaling, rotation, opacity, deleted, info, share;
    std::vector<SplatData::FrozenRange> frozen;
    float scene_scale = 0.0f;

    explicit ModelSnapshot(const SplatData& m)
        : means(m.means()), sh0(m.sh0()), shN(m.shN()), bounds(m.shN_value_bounds()), scaling(m.scaling_raw()),
          rotation(m.rotation_raw()), opacity(m.opacity_raw()), deleted(m.deleted()), info(m.densification_info()),
          share(m.max_screen_share()), frozen(m.frozen_ranges()), scene_scale(m.get_scene_scale()) {}

    // `recount`: the mask step had begun, so the cached count may have moved; recounting the
    // restored mask gives its exact value.
    void restore(SplatData& m, bool recount) const {
        rebind(m.means(), means);
        rebind(m.sh0(), sh0);
        rebind(m.shN(), shN);
        rebind(m.shN_value_bounds(), bounds);
        rebind(m.scaling_raw(), scaling);
        rebind(m.rotation_raw(), rotation);
        rebind(m.opacity_raw(), opacity);
        rebind(m.deleted(), deleted);
        rebind(m.densification_info(), info);
        rebind(m.max_screen_share(), share);
        m.set_frozen_ranges(frozen);
        m.set_scene_scale(scene_scale);
        if (recount) m.refresh_deleted_count();
    }
};

}  // namespace

// ---- extract_by_mask ---------------------------------------------------------------------------

SplatData extract_by_mask(const SplatData& source, const Tensor& mask) {
    const std::uint64_t n = leading_rows(source.means());
    if (n == 0 || !mask.is_valid() || leading_rows(mask) != n || mask.numel() != n) return SplatData();

    const Tensor m = splat_rows::bool_rows_on(mask, n, source.means().device());
    const std::uint64_t count = m.count_nonzero();
    if (count == 0) return SplatData();
    Tensor idx = m.nonzero();
    if (idx.ndim() >= 2) idx = idx.flatten();

    const auto k = static_cast<std::uint32_t>(source.max_sh_coeffs_rest());
    const Tensor& shN = source.shN();
    Tensor canonical;
    if (shN.is_valid() && shN.numel() > 0 && k > 0) {
        if (needs_decoded_rows(source)) {
            canonical = source.shN_canonical();
            if (canonical.device() != source.means().device()) canonical = canonical.to(source.means().device());
            const Tensor rows = idx.dtype() == DataType::Int32 || idx.dtype() == DataType::Int64
                                    ? idx
                                    : idx.to(DataType::Int32);
            canonical = canonical.index_select(0, rows).contiguous();
        } else {
            require_swizzled_rows(shN, n, k, "extract_by_mask");
            const Tensor storage = shN.contiguous();
            canonical = Tensor::empty(TensorShape{count, k, 3}, storage.device(), DataType::Float32);
            if (idx.device() != storage.device()) idx = idx.to(storage.device());
            if (idx.dtype() == DataType::Int64) {
                shN_swizzled_gather_to_linear_i64(storage.ptr<float>(), idx.ptr<std::int64_t>(),
                                                  canonical.ptr<float>(), count, k, k, getCurrentCUDAStream(), n);
            } else {
                const Tensor rows = idx.dtype() == DataType::Int32 ? idx : idx.to(DataType::Int32);
                shN_swizzled_gather_to_linear(storage.ptr<float>(), rows.ptr<int>(), canonical.ptr<float>(), count,
                                              k, k, getCurrentCUDAStream(), n);
            }
        }
    }

    Tensor opacity = source.opacity_raw().index_select(0, idx).contiguous();
    Tensor rotation = source.rotation_raw().index_select(0, idx).contiguous();
    Tensor scaling = source.scaling_raw().index_select(0, idx).contiguous();
    Tensor sh0 = source.sh0().index_select(0, idx).contiguous();
    Tensor means = source.means().index_select(0, idx).contiguous();

    SplatData result(source.get_max_sh_degree(), std::move(means), std::move(sh0), std::move(canonical),
                     std::move(scaling), std::move(rotation), std::move(opacity), source.get_scene_scale(),
                     SplatData::ShNLayout::Canonical);
    result.set_active_sh_degree(source.get_active_sh_degree());
    if (count == n && source.lod_tree() != nullptr) {
        result.set_lod_tree(std::make_unique<SplatLodTree>(*source.lod_tree()));
    }
    result.apply_shN_value_quant();
    return result;
}

// ---- random_choose -----------------------------------------------------------------------------

void random_choose(SplatData& model, std::int32_t num_splat, std::int32_t seed) {
    VNH_PERF_TIMER("random_choose");
    const std::uint64_t n = leading_rows(model.means());
    if (n == 0) {
        VNH_LOG_WARN("Cannot choose from invalid or empty SplatData");
        return;
    }
    if (num_splat <= 0) {
        VNH_LOG_WARN("num_splat must be positive, got {}", num_splat);
        return;
    }
    if (static_cast<std::uint64_t>(num_splat) >= n) {
        VNH_LOG_DEBUG("num_splat ({}) >= total points ({}), keeping all data", num_splat, n);
        return;
    }
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        VNH_LOG_WARN("random_choose: {} rows exceed what 32-bit row indices address; keeping all data", n);
        return;
    }
    VNH_LOG_DEBUG("Randomly selecting {} points from {} total points (seed: {})", num_splat, n, seed);
    const auto count = static_cast<std::uint32_t>(num_splat);
    const std::uint64_t old_capacity = model.means().capacity();
    const float old_scale = model.get_scene_scale();

    const std::vector<std::int32_t> selection =
        choose_rows(seeded_permutation(static_cast<std::uint32_t>(n), seed), count, model.frozen_ranges());
    const Device device = model.means().device();
    const Tensor idx = Tensor::from_vector(std::vector<int>(selection.begin(), selection.end()),
                                           TensorShape{count}, device);

    // Build every new tensor first; the model is only touched once all of them exist.
    const auto k = static_cast<std::uint32_t>(model.max_sh_coeffs_rest());
    const Tensor& shN = model.shN();
    Tensor canonical;
    Tensor gathered;
    if (shN.is_valid() && shN.numel() > 0 && k > 0) {
        if (needs_decoded_rows(model)) {
            canonical = model.shN_canonical();
            if (canonical.device() != device) canonical = canonical.to(device);
            canonical = canonical.index_select(0, idx).contiguous();
        } else {
            require_swizzled_rows(shN, n, k, "random_choose");
            const Tensor storage = shN.contiguous();
            gathered = Tensor::zeros(TensorShape{swizzled_shN_elements(count, k)}, storage.device(),
                                     DataType::Float32);
            const Tensor rows = idx.device() == storage.device() ? idx : idx.to(storage.device());
            shN_swizzled_gather_self(storage.ptr<float>(), gathered.ptr<float>(), rows.ptr<int>(), count, 0, k,
                                     getCurrentCUDAStream(), n);
        }
    }

    const auto select_rows = [&](const Tensor& t) { return t.index_select(0, idx).contiguous(); };
    Tensor means = select_rows(model.means());
    Tensor sh0 = select_rows(model.sh0());
    Tensor scaling = select_rows(model.scaling_raw());
    Tensor rotation = select_rows(model.rotation_raw());
    Tensor opacity = select_rows(model.opacity_raw());

    const std::uint64_t capacity = std::max<std::uint64_t>(count, old_capacity);
    if (model.has_tensor_allocator()) {
        const auto place = [&](Tensor& t, const char* name) {
            if (!t.is_valid()) return;
            Tensor placed = model.allocate_named_param(t.shape(), capacity, t.dtype(), name);
            placed.copy_from(t);
            t = std::move(placed);
        };
        place(means, "SplatData.means");
        place(sh0, "SplatData.sh0");
        place(scaling, "SplatData.scaling");
        place(rotation, "SplatData.rotation");
        place(opacity, "SplatData.opacity");
    }

    Tensor info = model.densification_info();
    if (info.is_valid()) {
        if (info.ndim() == 1 && info.numel() == n) {
            info = info.index_select(0, idx).contiguous();
        } else if (info.ndim() == 2 && info.shape()[1] == n) {
            info = info.index_select(1, idx).contiguous();
        }
    }
    Tensor share = model.max_screen_share();
    if (share.is_valid() && share.ndim() == 1 && share.numel() == n) share = share.index_select(0, idx).contiguous();

    Tensor deleted;
    const bool carry_mask = model.has_deleted_mask() && model.deleted().numel() == n;
    if (carry_mask) {
        Tensor old = model.deleted();
        if (old.ndim() != 1) old = old.reshape(TensorShape{n});
        const Tensor rows = idx.device() == old.device() ? idx : idx.to(old.device());
        deleted = old.index_select(0, rows).contiguous();
        if (deleted.dtype() != DataType::Bool) deleted = deleted.to(DataType::Bool);
        if (deleted.device() != Device::CUDA) deleted = deleted.to(Device::CUDA);
        deleted.set_name(kDeletedMaskName);
    }

    float new_scale = old_scale;
    if (count > 1) {
        const Tensor centre = means.mean({0});
        const Tensor distances = means.sub(centre).norm(2.0f, {1});
        const Tensor sorted = distances.sort(0).first;
        new_scale = sorted.slice(0, count / 2, count / 2 + 1).item();
    }

    const ModelSnapshot snapshot(model);
    bool mask_step = false;
    try {
        rebind(model.means(), std::move(means));
        rebind(model.sh0(), std::move(sh0));
        if (canonical.is_valid() && canonical.numel() > 0) {
            model.shN_value_bounds() = Tensor();
            model.shN_set_from_canonical(std::move(canonical), count);
        } else if (gathered.is_valid() && gathered.numel() > 0) {
            rebind(model.shN(), std::move(gathered));
        }
        model.apply_shN_value_quant();
        rebind(model.scaling_raw(), std::move(scaling));
        rebind(model.rotation_raw(), std::move(rotation));
        rebind(model.opacity_raw(), std::move(opacity));
        if (model.has_tensor_allocator() && !sh_value_quant::enabled() && model.shN().is_valid() &&
            model.shN().dtype() == DataType::Float32) {
            const Tensor& current = model.shN();
            Tensor placed = model.allocate_named_param(current.shape(), swizzled_shN_elements(capacity, k),
                                                       DataType::Float32, "SplatData.shN");
            placed.copy_from(current);
            rebind(model.shN(), std::move(placed));
        }
        if (model.has_frozen_ranges()) model.remap_frozen_ranges_after_keep(n, selection);
        rebind(model.densification_info(), std::move(info));
        rebind(model.max_screen_share(), std::move(share));
        mask_step = true;
        if (carry_mask) {
            rebind(model.deleted(), std::move(deleted));
            model.refresh_deleted_count();
            model.notify_deleted_mask_changed();
        } else if (model.has_deleted_mask()) {
            model.reconcile_deleted_mask();
        }
        model.set_scene_scale(new_scale);
    } catch (...) {
        snapshot.restore(model, mask_step);
        throw;
    }
    VNH_LOG_DEBUG("Successfully selected {} random splats in-place (scale: {:.4f} -> {:.4f})", num_splat, old_scale,
                  new_scale);
}

// ---- reserve_capacity --------------------------------------------------------------------------

void SplatData::reserve_capacity(std::uint64_t rows) {
    struct Growth {
        Tensor* member;
        Tensor grown;
    };
    std::vector<Growth> plan;

    // Grows a handle that shares the member's storage: the tensor library gives a growing
    // handle a state of its own, so the member itself stays as it is until the commit below.
    const auto stage = [&](Tensor& member, std::uint64_t target) {
        if (!member.is_valid() || target == 0) return;
        // A tensor without reserved capacity holds exactly its rows.
        if (std::max(member.capacity(), leading_rows(member)) >= target) return;
        const std::string kind = member.external_storage_kind();
        if (kind.empty()) {
            Tensor grown = member;
            grown.reserve(target);
            plan.push_back({&member, std::move(grown)});
            return;
        }
        if (kind == "vulkan_external_buffer" || kind == "splat.exportable") {
            VNH_LOG_DEBUG("reserve_capacity: skip grow of renderer-backed storage (kind={}); growth is owned by "
                          "capacity_ensure/migrate",
                          kind);
            return;
        }
        Tensor grown = Tensor::zeros_direct(member.shape(), target, member.device(), member.dtype());
        if (member.numel() > 0) {
            const Tensor source = member.contiguous();
            const void* from = source.data_ptr();
            void* to = grown.data_ptr();
            if (from != nullptr && to != nullptr) {
                const cuda::Status copied =
                    cuda::memcpy(to, from, member.numel() * dtype_size(member.dtype()), cuda::MemcpyKind::DeviceToDevice);
                if (copied != cuda::Status::Success) {
                    (void)cuda::get_last_error();
                    throw std::runtime_error("reserve_capacity: device copy into grown storage failed");
                }
            }
        }
        if (!member.name().empty()) grown.set_name(member.name());
        plan.push_back({&member, std::move(grown)});
    };

    stage(means_, rows);
    stage(sh0_, rows);
    stage(scaling_raw_, rows);
    stage(rotation_raw_, rows);
    stage(opacity_raw_, rows);
    if (shN_.is_valid()) {
        const std::uint64_t k = max_sh_coeffs_rest();
        if (shN_value_quantized()) {
            if (rows > 0 && k > 0) stage(shN_, q16_elements(rows, k));
            if (shN_value_bounds_.is_valid() && rows > 0) {
                // One (lo, hi) pair per cell: pairs as rows, or two floats per cell when flat.
                const std::uint64_t cells = sh_value_cells(rows);
                const bool paired = shN_value_bounds_.ndim() == 2 && shN_value_bounds_.shape()[1] == 2;
                stage(shN_value_bounds_, paired ? cells : 2 * cells);
            }
        } else {
            stage(shN_, swizzled_shN_elements(rows, k));
        }
    }

    for (Growth& growth : plan) rebind(*growth.member, std::move(growth.grown));
}

}  // namespace vnh::core
