#include "core/scene/scene_node.hpp"

#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {

SceneNode::SceneNode() = default;

SceneNode::SceneNode(Scene* owner) { initObservables(owner); }

SceneNode::~SceneNode() = default;

void SceneNode::initObservables(Scene* owner) {
    scene = owner;
    if (owner == nullptr) {
        return;
    }
    const std::string owner_key = "node:" + name;
    local_transform.setOwner(owner_key, "transform");
    visible.setOwner(owner_key, "visible");
    locked.setOwner(owner_key, "locked");
    // The node never moves once inserted, so capturing it is safe for its lifetime.
    local_transform.setOnChange([this] {
        scene->markTransformDirty(id);
        scene->notifyMutation(Scene::TRANSFORM_CHANGED);
    });
    visible.setOnChange([this] { scene->notifyMutation(Scene::VISIBILITY_CHANGED); });
    locked.setOnChange([this] { scene->notifyMutation(Scene::MODEL_CHANGED); });
}

} // namespace vnh::core
