#pragma once

#include <cstdint>

namespace vnh::core {

// A camera's projection model. The values are stored in project files and undistortion
// records, so they never change.
enum class CameraModelType : std::int32_t {
    Pinhole = 0,           // perspective; radial k1..k3 and tangential p1, p2
    Ortho = 1,             // orthographic
    Fisheye = 2,           // equidistant angle polynomial k1..k4
    Equirectangular = 3,   // 360 degree panorama, never distorted
    ThinPrismFisheye = 4,  // fisheye k1..k4, then p1, p2, s1..s4
};

} // namespace vnh::core
