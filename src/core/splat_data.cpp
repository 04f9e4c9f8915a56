#include "core/splat_data.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/tensor/kernels/sh_swizzle.hpp"

namespace vnh::core {
namespace {

constexpr const char* positions_name = "splat.positions";
constexpr const char* sh0_name = "splat.sh0";
constexpr const char* shN_name = "splat.shN";
constexpr const char* shN_bounds_name = "splat.shN_value_bounds";
constexpr const char* scaling_name = "splat.scaling";
constexpr const char* rotation_name = "splat.rotation";
constexpr const char* opacity_name = "splat.opacity";
constexpr const char* densification_name = "splat.densification_info";
constexpr const char* max_screen_share_name = "splat.max_screen_share";
constexpr const char* deleted_name = "splat.deleted_mask";

void name_if_valid(Tensor& t, const char* name) {
    if (t.is_valid()) t.set_name(name);
}

// The degree whose rest count is `rest` (3, 8 or 15).
std::int32_t degree_of_rest(std::uint32_t rest) noexcept {
    if (rest >= 15) return 3;
    if (rest >= 8) return 2;
    return rest >= 3 ? 1 : 0;
}

// Coefficients per row of a canonical input as the constructor reads it.
std::uint32_t given_coefficients(const Tensor& t) {
    if (!t.is_valid() || t.numel() == 0) return 0;
    std::uint64_t w = 0;
    if (t.ndim() == 3) {
        w = t.size(1);
    } else if (t.ndim() == 2) {
        w = t.size(1) / 3;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(w, max_sh_rest_coeffs));
}

Tensor clone_named(const Tensor& t, const char* name) {
    if (!t.is_valid()) return {};
    Tensor copy = t.clone();
    copy.set_name(name);
    return copy;
}

} // namespace

SplatData::SplatData() noexcept = default;

SplatData::SplatData(std::int32_t sh_degree, Tensor means, Tensor sh0, Tensor shN, Tensor scaling, Tensor rotation,
                     Tensor opacity, float scene_scale, ShNLayout layout)
    : active_sh_degree_(sh_degree),
      max_sh_degree_(sh_degree),
      scene_scale_(scene_scale),
      means_(std::move(means)),
      sh0_(std::move(sh0)),
      scaling_raw_(std::move(scaling)),
      rotation_raw_(std::move(rotation)),
      opacity_raw_(std::move(opacity)) {
    name_if_valid(means_, positions_name);
    name_if_valid(sh0_, sh0_name);
    name_if_valid(scaling_raw_, scaling_name);
    name_if_valid(rotation_raw_, rotation_name);
    name_if_valid(opacity_raw_, opacity_name);

    const std::uint64_t n = means_.is_valid() && means_.ndim() > 0 ? means_.size(0) : 0;
    const std::uint64_t cap = means_.is_valid() ? std::max(n, means_.capacity()) : n;
    auto k = static_cast<std::uint32_t>(max_sh_coeffs_rest());

    bool adopt = false;
    if (layout == ShNLayout::Swizzled) {
        adopt = true;
    } else if (layout == ShNLayout::Canonical) {
        adopt = shN.is_valid() && shN.ndim() == 1 && n > 0 && shN.numel() == swizzled_shN_elements(n, k);
    }

    if (adopt) {
        rebind_tensor(shN_, std::move(shN));
        if (shN_.is_valid() && shN_.ndim() == 1 && n > 0) {
            const std::uint64_t length = shN_.numel();
            const std::uint32_t g = infer_shN_rest_from_elements(n, length);
            if (g != 0) {
                if (g != k && length == swizzled_shN_elements(n, g)) {
                    // Storage laid out for another degree: re-lay it for this one. Half storage
                    // of that length is read as IEEE half values.
                    Tensor source = shN_.dtype() == DataType::Float32 ? shN_.contiguous()
                                                                      : shN_.to(DataType::Float32).contiguous();
                    Tensor canonical = Tensor::empty({n, g, 3}, source.device(), DataType::Float32);
                    undo_reorder_sh_from_swizzled(source.ptr<float>(), canonical.ptr<float>(), n, g, g, nullptr);
                    Tensor relaid = zeros_swizzled_shN(n, cap, k);
                    write_canonical_into_swizzled_shN(canonical, relaid, n, std::min(k, g), k);
                    rebind_tensor(shN_, std::move(relaid));
                } else if (length < swizzled_shN_elements(n, k)) {
                    // Less storage than the degree needs: lower the model to what it holds.
                    max_sh_degree_ = degree_of_rest(g);
                    active_sh_degree_ = std::min(active_sh_degree_, max_sh_degree_);
                    k = sh_rest_count(max_sh_degree_);
                }
            }
        }
        const bool retained =
            shN_.is_valid() && shN_.ndim() == 1 &&
            (shN_.numel() == swizzled_shN_elements(n, k) || (n > 0 && k > 0 && shN_.numel() == q16_elements(n, k)));
        if (!retained) rebind_tensor(shN_, zeros_swizzled_shN(n, cap, k));
    } else {
        rebind_tensor(shN_, zeros_swizzled_shN(n, cap, k));
        const std::uint32_t w = given_coefficients(shN);
        const std::uint32_t taken = std::min(k, w);
        if (n > 0 && taken > 0) write_canonical_into_swizzled_shN(shN, shN_, n, taken, k);
    }
    shN_.set_name(shN_name);
}

SplatData::SplatData(SplatData&& other) noexcept
    : densification_info_(std::move(other.densification_info_)),
      max_screen_share_(std::move(other.max_screen_share_)),
      lod_tree_(std::move(other.lod_tree_)),
      active_sh_degree_(std::exchange(other.active_sh_degree_, 0)),
      max_sh_degree_(std::exchange(other.max_sh_degree_, 0)),
      scene_scale_(std::exchange(other.scene_scale_, 0.0f)),
      means_(std::move(other.means_)),
      sh0_(std::move(other.sh0_)),
      shN_(std::move(other.shN_)),
      shN_value_bounds_(std::move(other.shN_value_bounds_)),
      scaling_raw_(std::move(other.scaling_raw_)),
      rotation_raw_(std::move(other.rotation_raw_)),
      opacity_raw_(std::move(other.opacity_raw_)),
      deleted_(std::move(other.deleted_)),
      deleted_count_(std::exchange(other.deleted_count_, 0)),
      deleted_mask_version_(other.deleted_mask_version_.exchange(0)),
      tensor_allocator_(std::move(other.tensor_allocator_)),
      capacity_ensure_(std::move(other.capacity_ensure_)),
      param_layout_generation_(std::exchange(other.param_layout_generation_, 0)),
      frozen_ranges_(std::move(other.frozen_ranges_)) {
    other.tensor_allocator_ = nullptr;
    other.capacity_ensure_ = nullptr;
    other.frozen_ranges_.clear();
}

SplatData& SplatData::operator=(SplatData&& other) noexcept {
    if (this == &other) return *this;
    active_sh_degree_ = std::exchange(other.active_sh_degree_, 0);
    max_sh_degree_ = std::exchange(other.max_sh_degree_, 0);
    scene_scale_ = std::exchange(other.scene_scale_, 0.0f);
    rebind_tensor(means_, std::move(other.means_));
    rebind_tensor(sh0_, std::move(other.sh0_));
    rebind_tensor(shN_, std::move(other.shN_));
    rebind_tensor(shN_value_bounds_, std::move(other.shN_value_bounds_));
    rebind_tensor(scaling_raw_, std::move(other.scaling_raw_));
    rebind_tensor(rotation_raw_, std::move(other.rotation_raw_));
    rebind_tensor(opacity_raw_, std::move(other.opacity_raw_));
    rebind_tensor(densification_info_, std::move(other.densification_info_));
    rebind_tensor(max_screen_share_, std::move(other.max_screen_share_));
    rebind_tensor(deleted_, std::move(other.deleted_));
    lod_tree_ = std::move(other.lod_tree_);
    deleted_count_ = std::exchange(other.deleted_count_, 0);
    deleted_mask_version_.store(other.deleted_mask_version_.exchange(0));
    tensor_allocator_ = std::move(other.tensor_allocator_);
    other.tensor_allocator_ = nullptr;
    capacity_ensure_ = std::move(other.capacity_ensure_);
    other.capacity_ensure_ = nullptr;
    param_layout_generation_ = std::exchange(other.param_layout_generation_, 0);
    frozen_ranges_ = std::move(other.frozen_ranges_);
    other.frozen_ranges_.clear();
    return *this;
}

SplatData::~SplatData() = default;

SplatData SplatData::clone() const {
    SplatData copy;
    copy.active_sh_degree_ = active_sh_degree_;
    copy.max_sh_degree_ = max_sh_degree_;
    copy.scene_scale_ = scene_scale_;
    copy.means_ = clone_named(means_, positions_name);
    copy.sh0_ = clone_named(sh0_, sh0_name);
    copy.shN_ = clone_named(shN_, shN_name);
    copy.shN_value_bounds_ = clone_named(shN_value_bounds_, shN_bounds_name);
    copy.scaling_raw_ = clone_named(scaling_raw_, scaling_name);
    copy.rotation_raw_ = clone_named(rotation_raw_, rotation_name);
    copy.opacity_raw_ = clone_named(opacity_raw_, opacity_name);
    copy.densification_info_ = clone_named(densification_info_, densification_name);
    copy.max_screen_share_ = clone_named(max_screen_share_, max_screen_share_name);
    copy.deleted_ = clone_named(deleted_, deleted_name);
    copy.deleted_count_ = deleted_count_;
    if (copy.shN_.is_valid() && copy.shN_.ndim() >= 1 && copy.shN_.capacity() < copy.shN_.size(0)) {
        copy.shN_.reserve(copy.shN_.size(0));
    }
    return copy;
}

std::uint32_t SplatData::size() const { return static_cast<std::uint32_t>(means_.shape()[0]); }

SplatData::CapacityEnsure SplatData::release_capacity_ensure() noexcept {
    CapacityEnsure hook = std::move(capacity_ensure_);
    capacity_ensure_ = nullptr;
    return hook;
}

bool SplatData::non_sh_attrs_f16() const noexcept {
    return rotation_raw_.is_valid() && scaling_raw_.is_valid() && opacity_raw_.is_valid() &&
           rotation_raw_.dtype() == DataType::Float16 && scaling_raw_.dtype() == DataType::Float16 &&
           opacity_raw_.dtype() == DataType::Float16;
}

bool SplatData::shN_ieee_f16() const noexcept {
    return shN_.is_valid() && shN_.dtype() == DataType::Float16 &&
           (!shN_value_bounds_.is_valid() || shN_value_bounds_.numel() == 0);
}

bool SplatData::shN_value_quantized() const noexcept {
    return shN_.is_valid() && shN_.dtype() == DataType::Float16 && shN_value_bounds_.is_valid() &&
           shN_value_bounds_.numel() > 0;
}

Tensor SplatData::get_scaling() const { return scaling_raw_.exp(); }

Tensor SplatData::get_opacity() const { return opacity_raw_.sigmoid().squeeze(-1); }

Tensor SplatData::get_rotation() const {
    const Tensor norm =
        rotation_raw_.square().sum(1, true).sqrt().clamp(1e-12f, std::numeric_limits<float>::max());
    return rotation_raw_.div(norm);
}

Tensor SplatData::allocate_named_param(const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                       std::string_view name) const {
    Tensor result;
    if (tensor_allocator_) {
        result = tensor_allocator_(shape, capacity, dtype, name);
    } else {
        const std::uint64_t rows = shape.rank() > 0 ? shape[0] : 0;
        result = Tensor::zeros_direct(shape, std::max(capacity, rows), Device::CUDA, dtype);
    }
    result.set_name(std::string(name));
    return result;
}

bool SplatData::ensure_param_capacity(std::uint64_t rows, bool* layout_changed) {
    if (layout_changed != nullptr) *layout_changed = false;
    if (means_.is_valid() && means_.capacity() >= rows) return true;
    if (!capacity_ensure_) return false;
    const std::uint64_t before = param_layout_generation_;
    const bool ok = capacity_ensure_(rows);
    if (layout_changed != nullptr) *layout_changed = param_layout_generation_ != before;
    return ok;
}

} // namespace vnh::core
