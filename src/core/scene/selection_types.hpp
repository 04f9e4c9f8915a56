#pragma once

// The element sets a selection covers and the one exception the scene throws.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/export.hpp"

namespace vnh::core {

// Splat: the Gaussians of all SPLAT nodes; PointCloud: the points of all POINTCLOUD
// nodes; both numbered in node order, then by row.
enum class SelectionDomain : std::uint8_t {
    Splat = 1,
    PointCloud = 2,
};

// The selection no longer fits the scene's topology (or its size cannot be represented).
class VNH_CORE_API SelectionTopologyError : public std::runtime_error {
public:
    explicit SelectionTopologyError(const std::string& message) : std::runtime_error(message) {}
    explicit SelectionTopologyError(const char* message) : std::runtime_error(message) {}
};

} // namespace vnh::core
