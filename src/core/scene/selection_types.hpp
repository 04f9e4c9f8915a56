#pragma once

// The element sets a selection covers, the selection groups and the one exception the
// scene throws.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <glm/vec3.hpp>

#include "core/export.hpp"

namespace vnh::core {

// Splat: the Gaussians of all SPLAT nodes; PointCloud: the points of all POINTCLOUD
// nodes; both numbered in node order, then by row.
enum class SelectionDomain : std::uint8_t {
    Splat = 1,
    PointCloud = 2,
};

// A named selection group. Mask elements hold the id of their group (1 to 255); 0 means
// not selected.
struct SelectionGroup {
    std::uint8_t id = 0;
    std::string name;
    glm::vec3 color{1.0f, 0.0f, 0.0f};
    std::uint64_t count = 0; // elements of both domains holding this id; 0 when unknown
    bool locked = false;     // kept and reported; no scene operation consults it
};

// The selection no longer fits the scene's topology (or its size cannot be represented).
class VNH_CORE_API SelectionTopologyError : public std::runtime_error {
public:
    explicit SelectionTopologyError(const std::string& message) : std::runtime_error(message) {}
    explicit SelectionTopologyError(const char* message) : std::runtime_error(message) {}
};

} // namespace vnh::core
