// The soft-delete mask of a splat model, the removal of deleted rows, and the frozen row
// ranges that follow rows when they are removed or reordered.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/logger/logger.hpp"
#include "core/splat_data.hpp"
#include "core/splat_data_rows.hpp"
#include "core/splat_data_sh.hpp"
#include "core/tensor/kernels/sh_swizzle.hpp"

namespace vnh::core {

using splat_rows::leading_rows;
using splat_rows::rebind;

namespace {

constexpr const char* kDeletedMaskName = "splat.deleted_mask";

// Rows whose old row was frozen, as maximal runs of consecutive new rows.
template <class Index>
std::vector<SplatData::FrozenRange> remap_ranges(const std::vector<SplatData::FrozenRange>& ranges,
                                                 std::uint64_t old_count, const std::vector<Index>& keep) {
    std::vector<SplatData::FrozenRange> result;
    if (ranges.empty() || old_count == 0 || keep.empty()) return result;

    // Flags are needed only up to the largest kept row, which bounds the table by the
    // keep list rather than by a caller's row count.
    std::uint64_t limit = 0;
    for (const Index v : keep) {
        if (v >= 0 && static_cast<std::uint64_t>(v) < old_count) {
            limit = std::max(limit, static_cast<std::uint64_t>(v) + 1);
        }
    }
    if (limit == 0) return result;
    std::vector<std::uint8_t> frozen(limit, 0);
    for (const SplatData::FrozenRange& range : ranges) {
        if (range.count == 0 || range.start >= old_count || range.start >= limit) continue;
        const std::uint64_t end = range.count > limit - range.start ? limit : range.start + range.count;
        std::fill(frozen.begin() + static_cast<std::ptrdiff_t>(range.start),
                  frozen.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{1});
    }

    const auto is_frozen = [&](Index v) {
        return v >= 0 && static_cast<std::uint64_t>(v) < limit && frozen[static_cast<std::uint64_t>(v)] != 0;
    };
    const std::uint64_t n = keep.size();
    std::uint64_t i = 0;
    while (i < n) {
        if (!is_frozen(keep[i])) {
            ++i;
            continue;
        }
        std::uint64_t j = i + 1;
        while (j < n && is_frozen(keep[j])) ++j;
        result.push_back({i, j - i});
        i = j;
    }
    return result;
}

}  // namespace

// ---- mask ------------------------------------------------------------------------------------

Tensor SplatData::soft_delete(const Tensor& mask) {
    const std::uint64_t rows = leading_rows(means_);
    if (rows == 0) {
        VNH_LOG_WARN("soft_delete: invalid or empty SplatData");
        return {};
    }
    const auto n = static_cast<std::uint32_t>(rows);
    const std::uint64_t mask_rows = leading_rows(mask);
    if (mask_rows != n || mask.numel() != n) {
        VNH_LOG_ERROR("soft_delete: mask size {} != SplatData size {}", mask_rows, n);
        return {};
    }
    // A mask left behind by a row change elsewhere is brought to the current size first.
    if (deleted_.is_valid() && (deleted_.numel() != n || deleted_.dtype() != DataType::Bool)) {
        reconcile_deleted_mask();
    }
    if (!deleted_.is_valid()) {
        deleted_ = Tensor::zeros_bool(TensorShape{n}, means_.device());
        deleted_.set_name(kDeletedMaskName);
    }
    const Tensor m = splat_rows::bool_rows_on(mask, n, deleted_.device());
    Tensor newly = m.logical_and(deleted_.reshape(TensorShape{n}).logical_not());
    // In place, so every view of the mask's storage sees the change.
    deleted_.copy_from(deleted_.logical_or(m.reshape(deleted_.shape())));
    notify_deleted_mask_changed();
    return newly;
}

void SplatData::undelete(const Tensor& mask) {
    if (!deleted_.is_valid()) return;
    const auto n = static_cast<std::uint32_t>(leading_rows(means_));
    const std::uint64_t mask_rows = leading_rows(mask);
    if (mask_rows != n || mask.numel() != n) {
        VNH_LOG_ERROR("undelete: mask size {} != SplatData size {}", mask_rows, n);
        return;
    }
    if (deleted_.numel() != n || deleted_.dtype() != DataType::Bool) {
        reconcile_deleted_mask();
        if (!deleted_.is_valid()) return;
    }
    const Tensor m = splat_rows::bool_rows_on(mask, n, deleted_.device()).reshape(deleted_.shape());
    deleted_.copy_from(deleted_.logical_and(m.logical_not()));
    notify_deleted_mask_changed();
}

void SplatData::clear_deleted() {
    if (deleted_.is_valid()) {
        deleted_ = Tensor();
        notify_deleted_mask_changed();
    }
    deleted_count_ = 0;
}

void SplatData::refresh_deleted_count() {
    // An exact integer count: a float sum stops counting single rows above 2^24.
    deleted_count_ = deleted_.is_valid() ? deleted_.count_nonzero() : 0;
}

void SplatData::notify_deleted_mask_changed() noexcept { deleted_mask_version_.fetch_add(1); }

bool SplatData::deleted_mask_matches_size() const {
    if (!deleted_.is_valid() || !means_.is_valid() || means_.ndim() == 0) return false;
    const auto n = static_cast<std::uint32_t>(means_.shape()[0]);
    return deleted_.dtype() == DataType::Bool && deleted_.device() == Device::CUDA && deleted_.is_contiguous() &&
           deleted_.ndim() == 1 && deleted_.numel() == n;
}

std::uint32_t SplatData::visible_count() const {
    const auto n = static_cast<std::uint32_t>(leading_rows(means_));
    if (!deleted_.is_valid()) return n;
    const std::uint64_t marked = deleted_.count_nonzero();
    // A mask longer than the model must not wrap the count around.
    return marked >= n ? 0u : static_cast<std::uint32_t>(n - marked);
}

void SplatData::reconcile_deleted_mask() {
    if (!deleted_.is_valid()) {
        deleted_count_ = 0;
        return;
    }
    if (deleted_mask_matches_size()) return;
    const auto n = static_cast<std::uint32_t>(leading_rows(means_));
    if (n == 0) {
        clear_deleted();
        return;
    }
    Tensor fresh = Tensor::zeros_bool(TensorShape{n}, means_.device());
    fresh.set_name(kDeletedMaskName);
    // Only a device-side mask is carried over; a host-side one is dropped.
    if (deleted_.numel() > 0 && deleted_.device() == Device::CUDA) {
        Tensor old = deleted_.dtype() == DataType::Bool ? deleted_ : deleted_.to(DataType::Bool);
        old = old.contiguous();
        if (old.ndim() != 1) old = old.reshape(TensorShape{old.numel()});
        if (old.device() != fresh.device()) old = old.to(fresh.device());
        const std::uint64_t k = std::min<std::uint64_t>(n, old.numel());
        if (k > 0) {
            Tensor head = fresh.slice(0, 0, k);
            head.copy_from(old.slice(0, 0, k));
        }
    }
    deleted_ = std::move(fresh);
    notify_deleted_mask_changed();
    refresh_deleted_count();
}

// ---- applying deletions -----------------------------------------------------------------------

std::uint64_t SplatData::apply_deleted() {
    if (!deleted_.is_valid() || !means_.is_valid()) return 0;
    const auto n = static_cast<std::uint32_t>(leading_rows(means_));
    const std::uint64_t mask_rows = leading_rows(deleted_);
    if (mask_rows != n) {
        VNH_LOG_ERROR("apply_deleted: mask size {} != data size {}, aborting", mask_rows, n);
        clear_deleted();
        return 0;
    }
    if (deleted_.dtype() != DataType::Bool) {
        VNH_LOG_ERROR("apply_deleted: mask is not Bool type, aborting");
        clear_deleted();
        return 0;
    }
    if (leading_rows(sh0_) != n || leading_rows(scaling_raw_) != n || leading_rows(rotation_raw_) != n ||
        leading_rows(opacity_raw_) != n || deleted_.numel() != n) {
        VNH_LOG_ERROR("apply_deleted: tensor size mismatch, aborting");
        clear_deleted();
        return 0;
    }

    const Tensor keep = deleted_.logical_not();
    const std::uint64_t kept = keep.count_nonzero();
    if (kept == n) {
        clear_deleted();
        return 0;
    }
    if (kept == 0) {
        VNH_LOG_WARN("apply_deleted: would remove all gaussians, aborting");
        return 0;
    }
    VNH_LOG_DEBUG("apply_deleted: filtering {} -> {} gaussians", n, kept);

    Tensor idx = keep.reshape(TensorShape{n}).nonzero();
    if (idx.ndim() >= 2) idx = idx.flatten();
    idx = idx.to(DataType::Int32);
    std::vector<std::int32_t> keep_list;
    if (!frozen_ranges_.empty()) {
        const std::vector<int> host = idx.to_vector_int();
        keep_list.assign(host.begin(), host.end());
    }

    // Everything below either completes or puts these back.
    const Tensor old_means = means_, old_sh0 = sh0_, old_scaling = scaling_raw_, old_rotation = rotation_raw_,
                 old_opacity = opacity_raw_, old_shN = shN_, old_bounds = shN_value_bounds_, old_deleted = deleted_,
                 old_info = densification_info_, old_share = max_screen_share_;
    const std::vector<FrozenRange> old_frozen = frozen_ranges_;
    const std::uint64_t old_count = deleted_count_;

    try {
        Tensor f_means = means_.index_select(0, idx).contiguous();
        Tensor f_sh0 = sh0_.index_select(0, idx).contiguous();
        Tensor f_scaling = scaling_raw_.index_select(0, idx).contiguous();
        Tensor f_rotation = rotation_raw_.index_select(0, idx).contiguous();
        Tensor f_opacity = opacity_raw_.index_select(0, idx).contiguous();
        if (leading_rows(f_means) != kept || leading_rows(f_sh0) != kept || leading_rows(f_scaling) != kept ||
            leading_rows(f_rotation) != kept || leading_rows(f_opacity) != kept) {
            VNH_LOG_ERROR("apply_deleted: post-filter size mismatch - means:{} sh0:{} scaling:{} rotation:{} "
                          "opacity:{} expected:{}",
                          leading_rows(f_means), leading_rows(f_sh0), leading_rows(f_scaling),
                          leading_rows(f_rotation), leading_rows(f_opacity), kept);
            return 0;
        }

        const auto k = static_cast<std::uint32_t>(max_sh_coeffs_rest());
        Tensor f_shN;
        if (shN_.is_valid() && shN_.numel() > 0 && k > 0) {
            if (shN_.dtype() == DataType::Float32) {
                if (shN_.numel() < swizzled_shN_elements(n, k)) {
                    throw std::runtime_error("shN storage is smaller than its row count needs");
                }
                f_shN = zeros_swizzled_shN(kept, kept, k);
                const Tensor source = shN_.contiguous();
                shN_swizzled_gather_self(source.ptr<float>(), f_shN.ptr<float>(), idx.ptr<int>(), kept, 0, k,
                                         getCurrentCUDAStream(), n);
            } else {
                Tensor canonical = shN_canonical();
                if (canonical.device() != means_.device()) canonical = canonical.to(means_.device());
                canonical = canonical.index_select(0, idx).contiguous();
                f_shN = zeros_swizzled_shN(kept, kept, k);
                write_canonical_into_swizzled_shN(canonical, f_shN, kept, k, k);
            }
        }

        // With an allocator the filtered values move into storage it hands out.
        const auto place = [&](Tensor filtered, const Tensor& old_member, const char* name) {
            if (!has_tensor_allocator()) {
                filtered.set_name(name);
                return filtered;
            }
            const std::uint64_t old_capacity = old_member.is_valid() ? old_member.capacity() : leading_rows(old_member);
            Tensor placed = allocate_named_param(filtered.shape(), std::max(kept, old_capacity), filtered.dtype(), name);
            placed.copy_from(filtered);
            return placed;
        };
        f_means = place(std::move(f_means), old_means, "SplatData.means");
        f_sh0 = place(std::move(f_sh0), old_sh0, "SplatData.sh0");
        f_scaling = place(std::move(f_scaling), old_scaling, "SplatData.scaling");
        f_rotation = place(std::move(f_rotation), old_rotation, "SplatData.rotation");
        f_opacity = place(std::move(f_opacity), old_opacity, "SplatData.opacity");
        const bool quantise = sh_value_quant::enabled();
        if (f_shN.is_valid() && !quantise && has_tensor_allocator()) {
            const std::uint64_t capacity = std::max<std::uint64_t>(kept, old_means.capacity());
            Tensor placed = allocate_swizzled_shN(kept, capacity, k, tensor_allocator_, "SplatData.shN");
            placed.copy_from(f_shN);
            f_shN = std::move(placed);
        }

        rebind(means_, std::move(f_means));
        rebind(sh0_, std::move(f_sh0));
        rebind(scaling_raw_, std::move(f_scaling));
        rebind(rotation_raw_, std::move(f_rotation));
        rebind(opacity_raw_, std::move(f_opacity));
        if (f_shN.is_valid()) {
            shN_value_bounds_ = Tensor();
            rebind(shN_, std::move(f_shN));
            if (quantise) apply_shN_value_quant();
        }
        densification_info_ = Tensor();
        max_screen_share_ = Tensor();
        if (!frozen_ranges_.empty()) remap_frozen_ranges_after_keep(n, keep_list);
        clear_deleted();
    } catch (const std::exception& failure) {
        rebind(means_, old_means);
        rebind(sh0_, old_sh0);
        rebind(scaling_raw_, old_scaling);
        rebind(rotation_raw_, old_rotation);
        rebind(opacity_raw_, old_opacity);
        rebind(shN_, old_shN);
        rebind(shN_value_bounds_, old_bounds);
        rebind(deleted_, old_deleted);
        rebind(densification_info_, old_info);
        rebind(max_screen_share_, old_share);
        frozen_ranges_ = old_frozen;
        deleted_count_ = old_count;
        VNH_LOG_ERROR("apply_deleted: aborted ({}); model restored", failure.what());
        return 0;
    }

    const std::uint64_t removed = n - kept;
    VNH_LOG_INFO("apply_deleted: removed {} gaussians ({} -> {})", removed, n, kept);
    return removed;
}

// ---- frozen ranges ----------------------------------------------------------------------------

void SplatData::remap_frozen_ranges_after_keep(std::uint64_t old_count, const std::vector<std::int32_t>& keep) {
    frozen_ranges_ = remap_ranges(frozen_ranges_, old_count, keep);
}

void SplatData::remap_frozen_ranges_after_keep(std::uint64_t old_count, const std::vector<std::int64_t>& keep) {
    frozen_ranges_ = remap_ranges(frozen_ranges_, old_count, keep);
}

void validate_frozen_ranges(const std::vector<SplatData::FrozenRange>& ranges, std::uint64_t n) {
    // Ranges seen so far, by start; they never overlap, so a new range can only meet its
    // neighbours in start order. Keeps the check O(R log R) for long lists from streams.
    std::map<std::uint64_t, std::uint64_t> seen;
    for (const SplatData::FrozenRange& range : ranges) {
        if (range.count == 0 || range.start >= n || range.count > n - range.start) {
            throw std::runtime_error("Invalid SplatData: frozen range exceeds Gaussian count");
        }
        const std::uint64_t end = range.start + range.count;
        auto next = seen.lower_bound(range.start);
        if (next != seen.end() && next->first < end) {
            throw std::runtime_error("Invalid SplatData: frozen ranges overlap");
        }
        if (next != seen.begin()) {
            const auto previous = std::prev(next);
            if (previous->second > range.start) throw std::runtime_error("Invalid SplatData: frozen ranges overlap");
        }
        seen.emplace_hint(next, range.start, end);
    }
}

}  // namespace vnh::core
