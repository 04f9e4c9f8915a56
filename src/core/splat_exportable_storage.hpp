#pragma once

// Parameter tensors of a live splat model can sit in an exportable device block whose
// regions the viewer's renderer imports and that grows in place. Such a tensor carries an
// exportable provenance: the storage's shared control record, its region and the growth
// generation it was placed in. Code that needs its device address asks
// resolve_exportable_device_ptr, which answers with the live address of the region even
// after the storage has grown.
//
// The storage itself (creation, growth, its allocator, rebinding a model) is not built yet;
// what is here is the control record and what reads it.

#include <array>
#include <cstdint>
#include <memory>

#include "core/cuda/exportable_storage.hpp"
#include "core/export.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_error.hpp"

namespace vnh::core {

class SplatData;

class VNH_CORE_API SplatExportableStorage {
public:
    // Regions of the block, in layout order; any value above 6 is out of range.
    enum class Region : std::uint32_t {
        Means = 0,
        Scaling = 1,
        Rotation = 2,
        Opacity = 3,
        Sh0 = 4,
        ShN = 5,
        ShNValueBounds = 6,
    };
    static constexpr std::uint32_t region_count = 7;

    // Shared by the storage, its allocators and (as owner and provenance) every tensor placed
    // in it. The storage rewrites it after every change; everyone else only reads it, so they
    // always see the latest growth. No lock: holders must not grow the storage while another
    // thread resolves through it.
    struct Control {
        std::shared_ptr<ExportableBlock> block;
        std::array<std::uint64_t, region_count> region_offsets{}; // bytes from the block start
        std::array<std::uint64_t, region_count> region_bytes{};   // committed bytes per region
        std::uint64_t capacity = 0;                                // rows committed for
        std::uint64_t generation = 0;                              // 1 after creation, +1 per growth
        bool poisoned = false;
    };
};

// Live device addresses of a model's q16 SH codes and bounds.
struct Q16BindPtrs {
    void* codes = nullptr;
    void* bounds = nullptr;
    std::uint32_t values_per_gaussian = 0; // rest coefficients of the maximum degree x 3
    std::uint64_t generation = 0;          // generation the codes were placed in, when known
    bool has_generation = false;
};

// Records (control, region, control's generation) as the tensor's exportable provenance; a
// null control leaves the tensor as it is.
VNH_CORE_API void stamp_exportable_provenance(Tensor& tensor, std::shared_ptr<SplatExportableStorage::Control> control,
                                              SplatExportableStorage::Region region);

// Null for an invalid tensor; the tensor's own address without provenance; with provenance
// the live start of its region (a stale generation is logged, not refused).
// std::runtime_error for an invalid or poisoned control or a region out of range.
[[nodiscard]] VNH_CORE_API void* resolve_exportable_device_ptr(const Tensor& tensor);

// Codes and bounds of a q16 model, resolved as above; all null and 0 for other storage.
[[nodiscard]] VNH_CORE_API Q16BindPtrs resolve_q16_bind_ptrs(const SplatData& model);

} // namespace vnh::core
