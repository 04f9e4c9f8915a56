#pragma once

// Payloads of crop-box and ellipsoid nodes. A volume is placed by its node's local
// transform relative to the node it is attached to; extents live here.

#include <glm/vec3.hpp>

namespace vnh::core {

struct CropBoxData {
    glm::vec3 min{-1.0f, -1.0f, -1.0f}; // corners in the crop box node's local frame
    glm::vec3 max{1.0f, 1.0f, 1.0f};
    bool inverse = false;               // selects the outside instead of the inside
    bool enabled = false;               // an active box is drawn even while its node is hidden
    glm::vec3 color{1.0f, 1.0f, 0.0f};
    float line_width = 2.0f;
    float aux = 0.0f;                   // a display parameter of the viewer, kept as it is
};

struct EllipsoidData {
    glm::vec3 radii{1.0f, 1.0f, 1.0f};  // semi-axes; centred at the node's origin
    bool inverse = false;
    bool enabled = false;
    glm::vec3 color{1.0f, 1.0f, 0.0f};
    float line_width = 2.0f;
    float aux = 0.0f;
};

} // namespace vnh::core
