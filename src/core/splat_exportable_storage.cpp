#include "core/splat_exportable_storage.hpp"

#include <stdexcept>
#include <utility>

#include "core/logger/logger.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {

void stamp_exportable_provenance(Tensor& tensor, std::shared_ptr<SplatExportableStorage::Control> control,
                                 SplatExportableStorage::Region region) {
    if (control == nullptr) {
        return;
    }
    const std::uint64_t generation = control->generation;
    tensor.set_exportable_provenance(std::move(control), static_cast<std::uint32_t>(region), generation);
}

void* resolve_exportable_device_ptr(const Tensor& tensor) {
    if (!tensor.is_valid()) {
        return nullptr;
    }
    if (!tensor.has_exportable_provenance()) {
        return const_cast<void*>(tensor.data_ptr());
    }
    // Only stamp_exportable_provenance records provenance, always with a Control.
    const auto control = std::static_pointer_cast<SplatExportableStorage::Control>(tensor.exportable_control());
    if (control->block == nullptr || control->block->device_ptr == 0) {
        throw std::runtime_error("resolve_exportable_device_ptr: exportable control block invalid");
    }
    if (control->poisoned) {
        throw std::runtime_error("resolve_exportable_device_ptr: exportable storage is poisoned");
    }
    const std::uint32_t region = tensor.exportable_region();
    if (region >= SplatExportableStorage::region_count) {
        throw std::runtime_error("resolve_exportable_device_ptr: exportable region out of range");
    }
    const std::uintptr_t live = control->block->device_ptr + control->region_offsets[region];
    const std::uint64_t bound_generation = tensor.exportable_bound_generation();
    if (bound_generation != control->generation) {
        VNH_LOG_ERROR("exportable generation mismatch at resolve: bound_gen={} live_gen={} region={} baked_ptr={:#x} "
                      "live_ptr={:#x} (stale q16 pointer — returning live pointer; caller should rebind for "
                      "shape/capacity)",
                      bound_generation, control->generation, region,
                      reinterpret_cast<std::uintptr_t>(tensor.storage_ptr()), live);
    }
    return reinterpret_cast<void*>(live);
}

Q16BindPtrs resolve_q16_bind_ptrs(const SplatData& model) {
    Q16BindPtrs result;
    const Tensor& codes = model.shN();
    if (!model.shN_value_quantized() || !codes.is_valid() || codes.numel() == 0) {
        return result;
    }
    const Tensor& bounds = model.shN_value_bounds();
    result.codes = resolve_exportable_device_ptr(codes);
    if (bounds.is_valid() && bounds.numel() != 0) {
        result.bounds = resolve_exportable_device_ptr(bounds);
    }
    result.values_per_gaussian = static_cast<std::uint32_t>(model.max_sh_coeffs_rest() * 3);
    if (codes.has_exportable_provenance()) {
        result.generation = codes.exportable_bound_generation();
        result.has_generation = true;
        if (bounds.is_valid() && bounds.has_exportable_provenance() &&
            bounds.exportable_bound_generation() != result.generation) {
            VNH_LOG_ERROR("q16 codes/bounds generation pair mismatch: codes_gen={} bounds_gen={}", result.generation,
                          bounds.exportable_bound_generation());
        }
    }
    return result;
}

} // namespace vnh::core
