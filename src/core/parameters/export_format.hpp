#pragma once

#include <cstdint>

namespace vnh::core {

// The formats a trained splat can be exported in.
enum class ExportFormat : std::int32_t {
    Ply = 0,
    Sog = 1,
    Spz = 2,
    Html = 3,
    Usd = 4,
    Usda = 5,
    Usdc = 6,
    Rad = 7,
    Ssog = 8,
};

} // namespace vnh::core
