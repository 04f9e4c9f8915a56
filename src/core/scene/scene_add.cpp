// Node insertion, the add family and unique names.

#include <limits>
#include <utility>

#include <glm/gtc/quaternion.hpp>

#include "core/logger/logger.hpp"
#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/scene/node_centroid.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {
namespace {

// The first free candidate of base, base_2, base_3, ...
template <class IsTaken>
std::string unique_name(std::string_view base, IsTaken&& is_taken) {
    std::string candidate(base);
    for (std::uint64_t counter = 2; is_taken(candidate); ++counter) {
        candidate = fmt::format("{}_{}", base, counter);
    }
    return candidate;
}

std::unique_ptr<SceneNode> make_node(NodeType type, std::string name, std::int32_t parent_id) {
    auto node = std::make_unique<SceneNode>();
    node->type = type;
    node->name = std::move(name);
    node->parent_id = parent_id;
    return node;
}

} // namespace

std::string makeUniqueNodeName(const std::unordered_set<std::string>& taken, std::string_view base) {
    return unique_name(base, [&](const std::string& name) { return taken.contains(name); });
}

std::string Scene::makeUniqueName(std::string_view base) const {
    return unique_name(base, [&](const std::string& name) { return name_to_id_.contains(name); });
}

bool Scene::parentAcceptsAddFamilyChild(std::int32_t parent_id) const {
    if (parent_id == -1) {
        return true;
    }
    const SceneNode* parent = findNode(parent_id);
    return parent != nullptr && isContainerType(parent->type);
}

std::int32_t Scene::insertNode(std::unique_ptr<SceneNode> node, bool allow_duplicate_name,
                               std::optional<std::int32_t> preferred_id) {
    if (!node) {
        VNH_LOG_WARN("Cannot add null scene node");
        return -1;
    }
    if (node->name.empty()) {
        VNH_LOG_WARN("Cannot add node with empty name");
        return -1;
    }
    if (!allow_duplicate_name && name_to_id_.contains(node->name)) {
        VNH_LOG_WARN("Cannot add duplicate node '{}'", node->name);
        return -1;
    }
    SceneNode* parent = nullptr;
    if (node->parent_id != -1) {
        parent = findNode(node->parent_id);
        if (parent == nullptr) {
            VNH_LOG_WARN("Cannot add node '{}': parent id {} does not exist", node->name, node->parent_id);
            return -1;
        }
        if (!acceptsChild(parent->type, node->type)) {
            VNH_LOG_WARN("Cannot add node '{}': parent is incompatible", node->name);
            return -1;
        }
    }
    if (node->uuid.is_nil()) {
        try {
            node->uuid = generate_uuid_v4();
        } catch (const UuidGenerationError& error) {
            VNH_LOG_ERROR("Cannot add node '{}': {}", node->name, error.what());
            return -1;
        }
    }
    if (uuid_to_id_.contains(node->uuid)) {
        VNH_LOG_ERROR("Cannot add node '{}': duplicate live UUID {}", node->name, node->uuid.to_string());
        return -1;
    }

    const bool use_preferred = preferred_id && *preferred_id >= 0 &&
                               *preferred_id < std::numeric_limits<std::int32_t>::max() &&
                               !id_to_index_.contains(*preferred_id);
    if (!use_preferred && next_node_id_ == std::numeric_limits<std::int32_t>::max()) {
        VNH_LOG_ERROR("Cannot add node '{}': node ids are exhausted", node->name);
        return -1;
    }

    if (consolidated_ && node->type == NodeType::SPLAT) {
        VNH_LOG_DEBUG("Adding splat node invalidates consolidation");
        dropConsolidation();
    }

    const std::int32_t id = use_preferred ? *preferred_id : next_node_id_++;
    // Room first, so a failed allocation cannot leave the registries ahead of the storage.
    nodes_.reserve(nodes_.size() + 1);
    if (id >= next_node_id_) {
        next_node_id_ = id + 1;
    }
    node->id = id;
    if (parent != nullptr) {
        parent->children.push_back(id);
    }
    id_to_index_[id] = nodes_.size();
    name_to_id_.try_emplace(node->name, id);
    uuid_to_id_.try_emplace(node->uuid, id);
    node->initObservables(restore_stage_ ? live_scene_ : this);
    nodes_.push_back(std::move(node));

    if (!restore_stage_) {
        notifyMutation(NODE_ADDED);
    }
    return id;
}

std::int32_t Scene::addGroup(std::string name, std::int32_t parent_id) {
    if (!parentAcceptsAddFamilyChild(parent_id)) {
        return -1;
    }
    auto node = make_node(NodeType::GROUP, std::move(name), parent_id);
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added group node '{}' (id={})", added->name, id);
    }
    return id;
}

std::int32_t Scene::addSplat(std::string name, std::unique_ptr<SplatData> model, std::int32_t parent_id) {
    if (!model) {
        VNH_LOG_WARN("Cannot add splat node '{}': model is null", name);
        return -1;
    }
    if (name_to_id_.contains(name)) {
        VNH_LOG_WARN("Cannot add duplicate splat node '{}'", name);
        return -1;
    }
    if (!parentAcceptsAddFamilyChild(parent_id)) {
        return -1;
    }
    auto node = make_node(NodeType::SPLAT, std::move(name), parent_id);
    node->gaussian_count = model->size();
    node->centroid = splatModelCentroid(model.get());
    node->hydration_state = PayloadHydrationState::LOADED;
    node->model = std::move(model);
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added splat node '{}' (id={}, {} gaussians)", added->name, id, added->gaussian_count);
    }
    return id;
}

std::int32_t Scene::addSplatPlaceholder(std::string name, std::int32_t parent_id) {
    if (!parentAcceptsAddFamilyChild(parent_id)) {
        return -1;
    }
    auto node = make_node(NodeType::SPLAT, std::move(name), parent_id);
    node->hydration_state = PayloadHydrationState::UNLOADED;
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added splat placeholder node '{}' (id={})", added->name, id);
    }
    return id;
}

std::int32_t Scene::addPointCloud(std::string name, std::shared_ptr<PointCloud> point_cloud,
                                  std::int32_t parent_id) {
    if (!point_cloud) {
        VNH_LOG_WARN("Cannot add point cloud node '{}': point cloud is null", name);
        return -1;
    }
    if (!parentAcceptsAddFamilyChild(parent_id)) {
        return -1;
    }
    auto node = make_node(NodeType::POINTCLOUD, std::move(name), parent_id);
    const Tensor& means = point_cloud->means;
    node->gaussian_count = means.is_valid() && means.ndim() >= 1 ? means.shape()[0] : 0;
    node->centroid = pointCloudCentroid(*point_cloud);
    node->hydration_state = PayloadHydrationState::LOADED;
    node->point_cloud = std::move(point_cloud);
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added point cloud node '{}' (id={}, {} points)", added->name, id, added->gaussian_count);
    }
    return id;
}

std::int32_t Scene::addMesh(std::string name, std::shared_ptr<MeshData> mesh, std::int32_t parent_id) {
    if (!mesh) {
        VNH_LOG_WARN("Cannot add mesh node '{}': mesh data is null", name);
        return -1;
    }
    if (!parentAcceptsAddFamilyChild(parent_id)) {
        return -1;
    }
    auto node = make_node(NodeType::MESH, makeUniqueName(name), parent_id);
    node->gaussian_count = static_cast<std::uint64_t>(mesh->vertex_count());
    node->centroid = meshCentroid(mesh.get());
    node->hydration_state = PayloadHydrationState::LOADED;
    const std::int64_t faces = mesh->face_count();
    node->mesh = std::move(mesh);
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added mesh node '{}' (id={}, {} vertices, {} faces)", added->name, id, added->gaussian_count,
                      faces);
    }
    return id;
}

std::int32_t Scene::addDataset(std::string name) {
    auto node = make_node(NodeType::DATASET, std::move(name), -1);
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added dataset node '{}' (id={})", added->name, id);
    }
    return id;
}

std::int32_t Scene::addKeyframeGroup(std::string name, std::int32_t parent_id) {
    return insertNode(make_node(NodeType::KEYFRAME_GROUP, std::move(name), parent_id), false, std::nullopt);
}

std::int32_t Scene::addKeyframe(std::string name, std::int32_t parent_id, std::unique_ptr<KeyframeData> keyframe) {
    if (!keyframe) {
        VNH_LOG_WARN("Cannot add keyframe node '{}': keyframe data is null", name);
        return -1;
    }
    auto node = make_node(NodeType::KEYFRAME, std::move(name), parent_id);
    glm::mat4 transform = glm::mat4_cast(keyframe->rotation);
    transform[3] = glm::vec4(keyframe->position, 1.0f);
    node->local_transform.set(transform, false);
    node->keyframe = std::move(keyframe);
    return insertNode(std::move(node), false, std::nullopt);
}

std::int32_t Scene::addPlySequence(std::string name, std::int32_t parent_id, std::uint64_t frame_count) {
    auto node = make_node(NodeType::PLY_SEQUENCE, std::move(name), parent_id);
    node->gaussian_count = frame_count;
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added PLY sequence node '{}' (id={})", added->name, id);
    }
    return id;
}

} // namespace vnh::core
