#pragma once

#include <cstdint>
#include <string_view>

#include "diagnostics/export.hpp"

namespace vnh::diagnostics {

// How a device allocation was obtained; stored in one byte in every record.
enum class VramAllocationMethod : std::uint8_t {
    Unknown = 0,
    Slab = 1,
    Bucketed = 2,
    Async = 3,
    Direct = 4,
    Arena = 5,
    External = 6,
};

// Display name of a method; out-of-range values read as "unknown". It doubles as
// the label of allocations recorded without one.
VNH_DIAG_API std::string_view allocation_method_name(VramAllocationMethod method) noexcept;

} // namespace vnh::diagnostics
