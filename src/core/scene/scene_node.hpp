#pragma once

// One node of the scene graph: its kind, identity (id, UUID, unique name), place in the
// forest (parent id and ordered children), payload and the three observable properties
// (local transform, visibility, lock) whose changes the owning scene announces.
//
// Matrices are glm column-major; `transform` maps node space to parent space and the
// world transform is parent world × local.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "core/export.hpp"
#include "core/property_registry/animatable_property.hpp"
#include "core/scene/crop_volume_data.hpp"
#include "core/uuid.hpp"

namespace vnh::core {

class Camera;
class Scene;
class SplatData;
struct MeshData;
struct PointCloud;

// Node kinds; the values are stored in project files and never change.
enum class NodeType : std::uint8_t {
    SPLAT = 0,
    POINTCLOUD = 1,
    GROUP = 2,
    CROPBOX = 3,
    ELLIPSOID = 4,
    DATASET = 5,
    CAMERA_GROUP = 6,
    CAMERA = 7,
    IMAGE_GROUP = 8,
    IMAGE = 9,
    MESH = 10,
    KEYFRAME_GROUP = 11,
    KEYFRAME = 12,
    PLY_SEQUENCE = 13,
};

// Load state of a node's heavy payload (only SPLAT, POINTCLOUD and MESH nodes have one).
enum class PayloadHydrationState : std::uint8_t {
    NOT_APPLICABLE = 0,
    UNLOADED = 1,
    HYDRATING = 2,
    LOADED = 3,
    FAILED = 4,
};

// GROUP, DATASET, CAMERA_GROUP, IMAGE_GROUP, KEYFRAME_GROUP and PLY_SEQUENCE take any
// child; decided by the numeric value, so unknown values are never containers.
[[nodiscard]] constexpr bool isContainerType(NodeType type) noexcept {
    switch (static_cast<std::uint8_t>(type)) {
    case 2: case 5: case 6: case 8: case 11: case 13:
        return true;
    default:
        return false;
    }
}

// Containers take every child; SPLAT and POINTCLOUD nodes take only crop boxes and
// ellipsoids; everything else takes none.
[[nodiscard]] constexpr bool acceptsChild(NodeType parent, NodeType child) noexcept {
    if (isContainerType(parent)) {
        return true;
    }
    const auto p = static_cast<std::uint8_t>(parent);
    const auto c = static_cast<std::uint8_t>(child);
    return (p == 0 || p == 1) && (c == 3 || c == 4);
}

// A camera-path keyframe, filled by the sequencer.
struct KeyframeData {
    std::uint64_t keyframe_index = 0;            // position among the path's keyframes
    float time = 0.0f;                           // seconds on the timeline
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // (w, x, y, z) constructor; stored x, y, z, w
    float focal_length_mm = 35.0f;
    std::uint8_t easing = 0;                     // the sequencer's easing kind
};

// Geo-reference of a node, kept and copied verbatim by the scene.
struct GeorefPose {
    std::array<double, 4> rotation{0.0, 0.0, 0.0, 1.0}; // quaternion x, y, z, w
    std::array<double, 3> translation{0.0, 0.0, 0.0};
};

class VNH_CORE_API SceneNode {
public:
    // Defaults and no scene: property changes notify nobody.
    SceneNode();
    // Defaults, then initObservables(scene).
    explicit SceneNode(Scene* scene);
    SceneNode(const SceneNode&) = delete;
    SceneNode& operator=(const SceneNode&) = delete;
    ~SceneNode();

    // Attaches the properties to `scene`: owner keys "node:<name>" (the name now; a later
    // rename keeps the key), property names "transform", "visible", "locked", and change
    // callbacks that report to the scene. A null scene only stores the pointer.
    void initObservables(Scene* owner);

    // The local transform.
    [[nodiscard]] const glm::mat4& transform() const noexcept { return local_transform.get(); }

    std::int32_t id = -1;
    std::int32_t parent_id = -1;
    std::vector<std::int32_t> children;          // in the order they were attached
    Uuid uuid;                                   // nil until insertion gives one
    NodeType type = NodeType::SPLAT;
    std::string name;
    std::unique_ptr<SplatData> model;
    std::shared_ptr<PointCloud> point_cloud;
    std::shared_ptr<MeshData> mesh;
    std::unique_ptr<CropBoxData> cropbox;
    std::unique_ptr<EllipsoidData> ellipsoid;
    std::unique_ptr<KeyframeData> keyframe;
    // Gaussians of a SPLAT (kept while `model` is null), points of a POINTCLOUD, vertices
    // of a MESH, cameras of a CAMERA_GROUP, frames of a PLY_SEQUENCE.
    std::uint64_t gaussian_count = 0;
    glm::vec3 centroid{0.0f, 0.0f, 0.0f};        // mean payload position, node-local
    std::shared_ptr<Camera> camera;
    std::int32_t camera_uid = -1;
    bool training_enabled = true;
    bool payload_diverged = false;               // the payload no longer equals its stored form
    PayloadHydrationState hydration_state = PayloadHydrationState::NOT_APPLICABLE;
    std::optional<GeorefPose> georef_pose;
    std::string image_path;                      // UTF-8 copies of the camera's paths
    std::string mask_path;
    std::string depth_path;
    glm::mat4 world_transform{1.0f};             // cache, brought up to date by the scene
    bool world_transform_dirty = true;
    prop::AnimatableProperty<glm::mat4> local_transform{glm::mat4(1.0f)};
    prop::AnimatableProperty<bool> visible{true};
    prop::AnimatableProperty<bool> locked{false};
    Scene* scene = nullptr;
};

} // namespace vnh::core
