// Crop boxes and ellipsoids: attaching them fitted to their parent, their records, and
// the lists of volumes to draw.

#include <type_traits>

#include <glm/gtc/matrix_transform.hpp>

#include "core/logger/logger.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {
namespace {

// Smallest half extent of a fitted crop box, so a flat parent still gets a box.
constexpr float kMinCropBoxHalfExtent = 0.0001f;

bool acceptsVolume(NodeType parent) noexcept {
    return parent == NodeType::SPLAT || parent == NodeType::POINTCLOUD || isContainerType(parent);
}

template <class Data>
Data* volume_data(SceneNode& node) noexcept {
    if constexpr (std::is_same_v<Data, CropBoxData>) {
        return node.type == NodeType::CROPBOX ? node.cropbox.get() : nullptr;
    } else {
        return node.type == NodeType::ELLIPSOID ? node.ellipsoid.get() : nullptr;
    }
}

} // namespace

std::int32_t Scene::addCropBox(std::string name, std::int32_t parent_id) {
    const SceneNode* parent = findNode(parent_id);
    if (parent == nullptr) {
        VNH_LOG_WARN("Cannot add cropbox '{}': parent id {} does not exist", name, parent_id);
        return -1;
    }
    if (!acceptsVolume(parent->type)) {
        VNH_LOG_WARN("Cannot add cropbox '{}': parent is incompatible", name);
        return -1;
    }
    if (const std::int32_t existing = getCropBoxForSplat(parent_id); existing != -1) {
        return existing;
    }
    auto node = std::make_unique<SceneNode>();
    node->type = NodeType::CROPBOX;
    node->name = makeUniqueName(name);
    node->parent_id = parent_id;
    node->cropbox = std::make_unique<CropBoxData>();
    glm::vec3 min(0.0f);
    glm::vec3 max(0.0f);
    if (getNodeBounds(parent_id, min, max)) {
        const glm::vec3 half = glm::max((max - min) * 0.5f, glm::vec3(kMinCropBoxHalfExtent));
        node->cropbox->min = -half;
        node->cropbox->max = half;
        node->local_transform.set(glm::translate(glm::mat4(1.0f), (min + max) * 0.5f), false);
    }
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added cropbox node '{}' (id={}) as child of node id={}", added->name, id, parent_id);
    }
    return id;
}

std::int32_t Scene::addEllipsoid(std::string name, std::int32_t parent_id) {
    const SceneNode* parent = findNode(parent_id);
    if (parent == nullptr) {
        VNH_LOG_WARN("Cannot add ellipsoid '{}': parent id {} does not exist", name, parent_id);
        return -1;
    }
    if (!acceptsVolume(parent->type)) {
        VNH_LOG_WARN("Cannot add ellipsoid '{}': parent is incompatible", name);
        return -1;
    }
    if (const std::int32_t existing = getEllipsoidForSplat(parent_id); existing != -1) {
        return existing;
    }
    auto node = std::make_unique<SceneNode>();
    node->type = NodeType::ELLIPSOID;
    node->name = makeUniqueName(name);
    node->parent_id = parent_id;
    node->ellipsoid = std::make_unique<EllipsoidData>();
    glm::vec3 min(0.0f);
    glm::vec3 max(0.0f);
    if (getNodeBounds(parent_id, min, max)) {
        node->ellipsoid->radii = (max - min) * 0.5f; // no lower limit: a flat parent gives a flat ellipsoid
        node->local_transform.set(glm::translate(glm::mat4(1.0f), (min + max) * 0.5f), false);
    }
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added ellipsoid node '{}' (id={}) as child of node id={}", added->name, id, parent_id);
    }
    return id;
}

const CropBoxData* Scene::getCropBoxData(std::int32_t id) const {
    SceneNode* node = findNode(id);
    return node != nullptr ? volume_data<CropBoxData>(*node) : nullptr;
}

const EllipsoidData* Scene::getEllipsoidData(std::int32_t id) const {
    SceneNode* node = findNode(id);
    return node != nullptr ? volume_data<EllipsoidData>(*node) : nullptr;
}

void Scene::setCropBoxData(std::int32_t id, const CropBoxData& data) {
    SceneNode* node = findNode(id);
    if (CropBoxData* record = node != nullptr ? volume_data<CropBoxData>(*node) : nullptr) {
        *record = data;
    }
}

void Scene::setEllipsoidData(std::int32_t id, const EllipsoidData& data) {
    SceneNode* node = findNode(id);
    if (EllipsoidData* record = node != nullptr ? volume_data<EllipsoidData>(*node) : nullptr) {
        *record = data;
    }
}

std::int32_t Scene::getCropBoxForSplat(std::int32_t id) const {
    const SceneNode* node = id == -1 ? nullptr : findNode(id);
    if (node == nullptr) {
        return -1;
    }
    for (const std::int32_t child_id : node->children) {
        const SceneNode* child = findNode(child_id);
        if (child != nullptr && child->type == NodeType::CROPBOX) {
            return child_id;
        }
    }
    return -1;
}

std::int32_t Scene::getEllipsoidForSplat(std::int32_t id) const {
    const SceneNode* node = id == -1 ? nullptr : findNode(id);
    if (node == nullptr) {
        return -1;
    }
    for (const std::int32_t child_id : node->children) {
        const SceneNode* child = findNode(child_id);
        if (child != nullptr && child->type == NodeType::ELLIPSOID) {
            return child_id;
        }
    }
    return -1;
}

std::int32_t Scene::getOrCreateCropBoxForSplat(std::int32_t id) {
    if (const std::int32_t existing = getCropBoxForSplat(id); existing != -1) {
        return existing;
    }
    const SceneNode* node = id == -1 ? nullptr : findNode(id);
    if (node == nullptr || (node->type != NodeType::SPLAT && node->type != NodeType::POINTCLOUD)) {
        return -1;
    }
    return addCropBox(node->name + "_cropbox", id);
}

namespace {

template <class Data>
std::vector<Scene::RenderableVolume<Data>> renderable_volumes(
    const std::vector<const SceneNode*>& nodes, NodeType type, const Scene& scene) {
    std::vector<Scene::RenderableVolume<Data>> result;
    for (const SceneNode* node : nodes) {
        if (node->type != type) {
            continue;
        }
        const Data* data = nullptr;
        if constexpr (std::is_same_v<Data, CropBoxData>) {
            data = node->cropbox.get();
        } else {
            data = node->ellipsoid.get();
        }
        if (data == nullptr) {
            continue;
        }
        const bool visible = scene.isNodeEffectivelyVisible(node->id);
        if (!visible && !data->enabled) {
            continue;
        }
        Scene::RenderableVolume<Data> volume;
        volume.node_id = node->id;
        volume.parent_id = node->parent_id;
        volume.parent_visible_index = scene.getVisibleNodeIndex(node->parent_id);
        volume.data = data;
        volume.world_transform = scene.getWorldTransform(node->id);
        volume.local_transform = node->transform();
        volume.visible = visible;
        volume.parent_visible = node->parent_id != -1 && scene.isNodeEffectivelyVisible(node->parent_id);
        result.push_back(volume);
    }
    return result;
}

} // namespace

std::vector<Scene::RenderableCropBox> Scene::getRenderableCropBoxes() const {
    return renderable_volumes<CropBoxData>(getNodes(), NodeType::CROPBOX, *this);
}

std::vector<Scene::RenderableEllipsoid> Scene::getRenderableEllipsoids() const {
    return renderable_volumes<EllipsoidData>(getNodes(), NodeType::ELLIPSOID, *this);
}

} // namespace vnh::core
