#pragma once

// The Gaussian splat model: per-Gaussian parameter tensors (positions, DC and rest SH
// coefficients, log scales, raw quaternions w x y z, opacity logits), the SH degrees, the
// scene scale, a soft-delete mask, frozen row ranges, optional training side data, an
// optional level-of-detail tree and two hooks through which an outside owner supplies or
// grows the parameter storage. Moved, never copied; deep copies come from clone().
//
// The rest SH coefficients live in shN in one of the storage forms of splat_data_sh.hpp,
// never in canonical order; shN_canonical() and friends decode them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/export.hpp"
#include "core/splat_data_sh.hpp"
#include "core/splat_lod_tree.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

class VNH_CORE_API SplatData {
public:
    // Rows [start, start + count) excluded from optimisation.
    struct FrozenRange {
        std::uint64_t start = 0;
        std::uint64_t count = 0;
        friend bool operator==(const FrozenRange&, const FrozenRange&) = default;
    };

    // How the shN tensor given to the main constructor is laid out.
    enum class ShNLayout : std::int32_t {
        Canonical = 0, // [N, K, 3] (or [N, 3K]); scattered into swizzled storage
        Swizzled = 1,  // one of the storage forms, adopted as stored
    };

    using TensorAllocator = SplatTensorAllocator;
    // Grows the parameter storage to hold at least `rows` rows; whether it now does.
    using CapacityEnsure = std::function<bool(std::uint64_t rows)>;

    // ---- construction and ownership -------------------------------------------------------

    SplatData() noexcept;
    SplatData(std::int32_t sh_degree, Tensor means, Tensor sh0, Tensor shN, Tensor scaling, Tensor rotation,
              Tensor opacity, float scene_scale, ShNLayout layout = ShNLayout::Canonical);
    SplatData(SplatData&& other) noexcept;
    SplatData& operator=(SplatData&& other) noexcept;
    SplatData(const SplatData&) = delete;
    SplatData& operator=(const SplatData&) = delete;
    ~SplatData();

    // Deep copy with fresh tensor names, each tensor copied in the order of its own stream.
    [[nodiscard]] SplatData clone() const;

    // ---- accessors ---------------------------------------------------------------------------

    [[nodiscard]] Tensor& means() noexcept { return means_; }
    [[nodiscard]] const Tensor& means() const noexcept { return means_; }
    [[nodiscard]] Tensor& means_raw() noexcept { return means_; }
    [[nodiscard]] const Tensor& means_raw() const noexcept { return means_; }
    [[nodiscard]] Tensor& sh0() noexcept { return sh0_; }
    [[nodiscard]] const Tensor& sh0() const noexcept { return sh0_; }
    [[nodiscard]] Tensor& sh0_raw() noexcept { return sh0_; }
    [[nodiscard]] const Tensor& sh0_raw() const noexcept { return sh0_; }
    // The storage tensor as stored (no decoding).
    [[nodiscard]] Tensor& shN() noexcept { return shN_; }
    [[nodiscard]] const Tensor& shN() const noexcept { return shN_; }
    [[nodiscard]] Tensor& shN_raw() noexcept { return shN_; }
    [[nodiscard]] const Tensor& shN_raw() const noexcept { return shN_; }
    [[nodiscard]] Tensor& shN_value_bounds() noexcept { return shN_value_bounds_; }
    [[nodiscard]] const Tensor& shN_value_bounds() const noexcept { return shN_value_bounds_; }
    [[nodiscard]] Tensor& scaling_raw() noexcept { return scaling_raw_; }
    [[nodiscard]] const Tensor& scaling_raw() const noexcept { return scaling_raw_; }
    [[nodiscard]] Tensor& rotation_raw() noexcept { return rotation_raw_; }
    [[nodiscard]] const Tensor& rotation_raw() const noexcept { return rotation_raw_; }
    [[nodiscard]] Tensor& opacity_raw() noexcept { return opacity_raw_; }
    [[nodiscard]] const Tensor& opacity_raw() const noexcept { return opacity_raw_; }
    [[nodiscard]] Tensor& deleted() noexcept { return deleted_; }
    [[nodiscard]] const Tensor& deleted() const noexcept { return deleted_; }
    // Training side data: Float32 [N] or [K, N]; empty when absent.
    [[nodiscard]] Tensor& densification_info() noexcept { return densification_info_; }
    [[nodiscard]] const Tensor& densification_info() const noexcept { return densification_info_; }
    [[nodiscard]] Tensor& max_screen_share() noexcept { return max_screen_share_; }
    [[nodiscard]] const Tensor& max_screen_share() const noexcept { return max_screen_share_; }

    [[nodiscard]] std::uint64_t deleted_count() const noexcept { return deleted_count_; }
    [[nodiscard]] std::uint64_t deleted_mask_version() const noexcept { return deleted_mask_version_.load(); }

    [[nodiscard]] std::int32_t get_active_sh_degree() const noexcept { return active_sh_degree_; }
    [[nodiscard]] std::int32_t get_max_sh_degree() const noexcept { return max_sh_degree_; }
    [[nodiscard]] float get_scene_scale() const noexcept { return scene_scale_; }
    void set_scene_scale(float scale) noexcept { scene_scale_ = scale; }

    // First dimension of means, truncated to 32 bits; std::out_of_range on an empty model.
    [[nodiscard]] std::uint32_t size() const;

    [[nodiscard]] bool has_deleted_mask() const noexcept { return deleted_.is_valid(); }

    [[nodiscard]] const std::vector<FrozenRange>& frozen_ranges() const noexcept { return frozen_ranges_; }
    [[nodiscard]] bool has_frozen_ranges() const noexcept { return !frozen_ranges_.empty(); }
    // Taken over as given; validated only where models are stored or loaded.
    void set_frozen_ranges(std::vector<FrozenRange> ranges) noexcept { frozen_ranges_ = std::move(ranges); }
    void clear_frozen_ranges() noexcept { frozen_ranges_.clear(); }

    [[nodiscard]] bool has_tensor_allocator() const noexcept { return static_cast<bool>(tensor_allocator_); }
    // An empty function removes the allocator.
    void set_tensor_allocator(TensorAllocator allocator) noexcept { tensor_allocator_ = std::move(allocator); }
    [[nodiscard]] const TensorAllocator& tensor_allocator() const noexcept { return tensor_allocator_; }
    [[nodiscard]] bool has_capacity_ensure() const noexcept { return static_cast<bool>(capacity_ensure_); }
    void set_capacity_ensure(CapacityEnsure ensure) noexcept { capacity_ensure_ = std::move(ensure); }
    // Moves the hook out; the model has none afterwards.
    [[nodiscard]] CapacityEnsure release_capacity_ensure() noexcept;

    [[nodiscard]] std::uint64_t param_layout_generation() const noexcept { return param_layout_generation_; }
    // Called by code that reallocates or reorders the parameter tensors.
    void note_param_layout_changed() noexcept { ++param_layout_generation_; }

    // The level-of-detail tree, or null.
    [[nodiscard]] const SplatLodTree* lod_tree() const noexcept { return lod_tree_.get(); }
    [[nodiscard]] SplatLodTree* lod_tree() noexcept { return lod_tree_.get(); }
    // Replaces (and destroys) the current tree; null removes it.
    void set_lod_tree(std::unique_ptr<SplatLodTree> tree) noexcept { lod_tree_ = std::move(tree); }

    // rotation, scaling and opacity all valid and all Float16.
    [[nodiscard]] bool non_sh_attrs_f16() const noexcept;
    // shN is Float16 without bounds elements: IEEE half swizzled storage.
    [[nodiscard]] bool shN_ieee_f16() const noexcept;
    // shN is Float16 with bounds elements: q16 codes.
    [[nodiscard]] bool shN_value_quantized() const noexcept;

    [[nodiscard]] std::uint64_t active_sh_coeffs_rest() const noexcept { return sh_rest_count(active_sh_degree_); }
    [[nodiscard]] std::uint64_t max_sh_coeffs_rest() const noexcept { return sh_rest_count(max_sh_degree_); }

    // Shares the storage of means.
    [[nodiscard]] Tensor get_means() const { return means_; }
    // exp of the log scales.
    [[nodiscard]] Tensor get_scaling() const;
    // sigmoid of the logits, [N].
    [[nodiscard]] Tensor get_opacity() const;
    // Quaternions divided by their L2 norm (clamped below at 1e-12).
    [[nodiscard]] Tensor get_rotation() const;

    // A parameter tensor from the installed allocator, else zero-filled on the device with
    // room for `capacity` rows; named `name` either way.
    [[nodiscard]] Tensor allocate_named_param(const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                              std::string_view name) const;
    // Whether the parameter storage holds `rows` rows, growing it through the capacity hook
    // when needed; *layout_changed tells whether the hook moved the layout generation.
    [[nodiscard]] bool ensure_param_capacity(std::uint64_t rows, bool* layout_changed = nullptr);

    // ---- deletion mask and frozen ranges ---------------------------------------------------

    // Marks rows deleted; returns the rows this call newly deleted (Bool [N]), empty on refusal.
    Tensor soft_delete(const Tensor& mask);
    void undelete(const Tensor& mask);
    void clear_deleted();
    // Removes the deleted rows; the number removed.
    std::uint64_t apply_deleted();
    void reconcile_deleted_mask();
    void refresh_deleted_count();
    void notify_deleted_mask_changed() noexcept;
    [[nodiscard]] bool deleted_mask_matches_size() const;
    [[nodiscard]] std::uint32_t visible_count() const;
    // Rewrites the frozen ranges after rows `keep` (old row indices, in new order) were kept
    // out of `old_count` rows.
    void remap_frozen_ranges_after_keep(std::uint64_t old_count, const std::vector<std::int32_t>& keep);
    void remap_frozen_ranges_after_keep(std::uint64_t old_count, const std::vector<std::int64_t>& keep);

    // ---- capacity ------------------------------------------------------------------------------

    // Reserves room for `rows` rows in every parameter tensor; renderer-backed storage is left
    // to its owner.
    void reserve_capacity(std::uint64_t rows);

    // ---- SH storage -----------------------------------------------------------------------------

    // Canonical Float32 [N, rest, 3] on the device of shN (CUDA when shN holds nothing).
    [[nodiscard]] Tensor shN_canonical() const;
    // The same in pageable host memory.
    [[nodiscard]] Tensor shN_canonical_cpu() const;
    // The same, decoded on the device in bands when the storage is compact.
    [[nodiscard]] Tensor shN_canonical_cpu_gpu_decoded() const;
    // Float32 [N, rest * 3] in PLY channel order, pageable host memory.
    [[nodiscard]] Tensor shN_ply_rest_cpu() const;
    // Writes canonical coefficients into float32 (or existing IEEE half) storage sized for N
    // rows and room for max(capacity, N).
    void shN_set_from_canonical(Tensor canonical, std::uint64_t capacity);
    // A deep copy of shN as stored with at least its capacity; empty when shN holds nothing.
    [[nodiscard]] Tensor clone_shN_storage() const;
    // Converts shN to q16 codes and bounds when the switch is on; whether it did.
    bool apply_shN_value_quant();
    // Keeps correctly sized non-q16 storage, repairs or grows it otherwise.
    void verify_or_resize_non_q16_shN(std::uint64_t n, std::uint64_t capacity, std::uint32_t rest);
    // sh0 joined with the canonical rest coefficients of the active degree: [N, 1 + r, 3].
    [[nodiscard]] Tensor get_shs() const;

    // ---- SH degrees -----------------------------------------------------------------------------

    // Clamped into [0, max]; verifies (q16) or repairs (other forms) the storage first.
    void set_active_sh_degree(std::int32_t degree);
    // Installs `bounds` as shN_value_bounds when it holds elements, then as above.
    void set_active_sh_degree(std::int32_t degree, Tensor bounds);
    // Clamped into [0, 3]; re-lays shN for the new degree.
    void set_max_sh_degree(std::int32_t degree);
    // Both degrees to `degree` clamped into [0, 3]; whether either changed.
    bool set_sh_degree(std::int32_t degree);
    void increment_sh_degree();

    // ---- binary stream ----------------------------------------------------------------------------

    void serialize(std::ostream& os) const;
    // Replaces the content of the model; `allocator` becomes its tensor allocator.
    void deserialize(std::istream& is, TensorAllocator allocator = {});
    // Positions the stream after one serialized model.
    static void skip_serialized(std::istream& is);

private:
    Tensor densification_info_;
    Tensor max_screen_share_;
    std::unique_ptr<SplatLodTree> lod_tree_;
    std::int32_t active_sh_degree_ = 0;
    std::int32_t max_sh_degree_ = 0;
    float scene_scale_ = 0.0f;
    Tensor means_;
    Tensor sh0_;
    Tensor shN_;
    Tensor shN_value_bounds_;
    Tensor scaling_raw_;
    Tensor rotation_raw_;
    Tensor opacity_raw_;
    Tensor deleted_;
    std::uint64_t deleted_count_ = 0;
    std::atomic<std::uint64_t> deleted_mask_version_{0};
    TensorAllocator tensor_allocator_;
    CapacityEnsure capacity_ensure_;
    std::uint64_t param_layout_generation_ = 0;
    std::vector<FrozenRange> frozen_ranges_;
};

// Throws std::runtime_error unless every range has a non-zero count, lies inside [0, n) and
// overlaps no other.
VNH_CORE_API void validate_frozen_ranges(const std::vector<SplatData::FrozenRange>& ranges, std::uint64_t n);

} // namespace vnh::core
