#include "diagnostics/vram_allocation_method.hpp"

namespace vnh::diagnostics {

std::string_view allocation_method_name(VramAllocationMethod method) noexcept {
    switch (method) {
    case VramAllocationMethod::Unknown: return "unknown";
    case VramAllocationMethod::Slab: return "slab";
    case VramAllocationMethod::Bucketed: return "bucketed";
    case VramAllocationMethod::Async: return "async";
    case VramAllocationMethod::Direct: return "direct";
    case VramAllocationMethod::Arena: return "arena";
    case VramAllocationMethod::External: return "external";
    }
    return "unknown";
}

} // namespace vnh::diagnostics
