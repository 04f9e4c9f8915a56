// Structural edits of the scene graph: removal, rename, move and reparent (keeping world
// placement), duplication, merging a group into one splat node, and locking. Each edit keeps
// the registries, the transform cache, the selection, the combined model and consolidation
// and the training-model binding consistent.

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <glm/matrix.hpp>

#include "core/logger/logger.hpp"
#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {
namespace {

bool has_points(const SceneNode& node) {
    const PointCloud* cloud = node.point_cloud.get();
    return cloud != nullptr && cloud->means.is_valid() && cloud->means.ndim() >= 1 && cloud->means.shape()[0] > 0;
}

void collect_subtree(const Scene& scene, std::int32_t id, std::vector<const SceneNode*>& out) {
    const SceneNode* node = scene.getNodeById(id);
    if (node == nullptr) {
        return;
    }
    out.push_back(node);
    for (const std::int32_t child : node->children) {
        collect_subtree(scene, child, out);
    }
}

std::shared_ptr<MeshData> copy_mesh(const MeshData& source) {
    auto copy = std::make_shared<MeshData>(source.vertices.clone(), source.indices.clone());
    for (auto [to, from] : {std::pair{&copy->normals, &source.normals}, std::pair{&copy->tangents, &source.tangents},
                            std::pair{&copy->texcoords, &source.texcoords}, std::pair{&copy->colors, &source.colors}}) {
        if (from->is_valid()) {
            *to = from->clone();
        }
    }
    copy->materials = source.materials;
    copy->submeshes = source.submeshes;
    copy->textures = source.textures;
    return copy;
}

} // namespace

// --- removal -------------------------------------------------------------------------------

void Scene::removeNode(std::string name, bool keep_children) {
    const std::int32_t id = getNodeIdByName(name);
    if (id != -1) {
        removeNodeById(id, keep_children);
    }
}

void Scene::removeNodeById(std::int32_t id, bool keep_children) {
    if (findNode(id) == nullptr) {
        return;
    }
    std::vector<const SceneNode*> leaving;
    if (keep_children) {
        leaving.push_back(findNode(id));
    } else {
        collect_subtree(*this, id, leaving);
    }
    bool splats = false;
    bool points = false;
    for (const SceneNode* node : leaving) {
        splats = splats || (node->type == NodeType::SPLAT && node->gaussian_count != 0);
        points = points || (node->type == NodeType::POINTCLOUD && has_points(*node));
    }
    std::optional<SelectionSlices> splat_slices;
    std::optional<SelectionSlices> point_slices;
    if (splats) {
        splat_slices = capturePerNodeSelectionSlices(SelectionDomain::Splat);
    }
    if (points) {
        point_slices = capturePerNodeSelectionSlices(SelectionDomain::PointCloud);
    }

    removeNodeInternal(id, keep_children);

    const auto reapply = [&](std::optional<SelectionSlices>& slices, SelectionDomain domain) {
        if (!slices) {
            return;
        }
        std::erase_if(*slices, [&](const auto& entry) { return getNodeByUuid(entry.first) == nullptr; });
        applyPerNodeSelectionSlices(domain, *slices);
    };
    reapply(splat_slices, SelectionDomain::Splat);
    reapply(point_slices, SelectionDomain::PointCloud);
}

void Scene::removeNodeInternal(std::int32_t id, bool keep_children) {
    if (id == -1) {
        return;
    }
    SceneNode* node = findNode(id);
    if (node == nullptr) {
        return;
    }
    SceneNode* parent = node->parent_id == -1 ? nullptr : findNode(node->parent_id);
    if (parent != nullptr) {
        std::erase(parent->children, id);
    }
    const std::vector<std::int32_t> children = node->children;
    if (keep_children) {
        for (const std::int32_t child_id : children) {
            SceneNode* child = findNode(child_id);
            if (child == nullptr) {
                continue;
            }
            child->parent_id = parent != nullptr ? parent->id : -1;
            if (parent != nullptr) {
                parent->children.push_back(child_id);
            }
            markTransformDirty(child_id);
        }
        node->children.clear();
    } else {
        for (const std::int32_t child_id : children) {
            removeNodeInternal(child_id, false);
        }
    }

    // A model a background build still reads lives on in the registry.
    std::unique_ptr<SplatData> returned = retireCombinedModelIfInFlight(std::move(node->model));
    returned.reset();
    removeConsolidatedNodeData(id);

    const std::string name = node->name;
    const Uuid uuid = node->uuid;
    if (const auto it = name_to_id_.find(name); it != name_to_id_.end() && it->second == id) {
        name_to_id_.erase(it);
    }
    if (const auto it = uuid_to_id_.find(uuid); it != uuid_to_id_.end() && it->second == id) {
        uuid_to_id_.erase(it);
    }
    const std::size_t index = id_to_index_.at(id);
    id_to_index_.erase(id);
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(index));
    for (auto& [other, position] : id_to_index_) {
        if (position > index) {
            --position;
        }
    }
    if (!name.empty() && !name_to_id_.contains(name)) {
        // After a restore another live node may carry the same name.
        for (const auto& other : nodes_) {
            if (other->name == name) {
                name_to_id_.emplace(name, other->id);
                break;
            }
        }
    }

    invalidateCache();
    {
        std::lock_guard lock(combined_model_mutex_);
        direct_model_ = nullptr;
        if (!consolidated_) {
            dropCachedCombinedModelLocked();
        }
    }
    if (!training_model_uuid_.is_nil() && (uuid == training_model_uuid_ || getNodeByUuid(training_model_uuid_) == nullptr)) {
        training_model_uuid_ = Uuid{};
        training_model_name_.clear();
    }
    if (initial_point_cloud_ && std::ranges::none_of(nodes_, [](const auto& other) {
            return other->type == NodeType::POINTCLOUD && other->point_cloud != nullptr;
        })) {
        initial_point_cloud_.reset();
    }
    notifyMutation(NODE_REMOVED);
    if (!name.empty()) {
        VNH_LOG_DEBUG("Removed node '{}'{}", name, keep_children ? " (children kept)" : "");
    }
}

void Scene::removeKeyframeNodes() {
    Transaction transaction(*this);
    std::vector<std::int32_t> ids;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::KEYFRAME_GROUP || node->type == NodeType::KEYFRAME) {
            ids.push_back(node->id);
        }
    }
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        if (findNode(*it) != nullptr) {
            removeNodeInternal(*it, false);
        }
    }
}

// --- rename ------------------------------------------------------------------------------------

bool Scene::renameNode(std::int32_t id, const std::string& new_name) {
    if (id == -1) {
        return false;
    }
    SceneNode* node = findNode(id);
    if (node == nullptr) {
        VNH_LOG_WARN("Scene: Cannot find node id {} to rename", id);
        return false;
    }
    if (new_name.empty()) {
        VNH_LOG_WARN("Cannot rename node '{}' to empty name", node->name);
        return false;
    }
    if (new_name == node->name) {
        return true;
    }
    if (name_to_id_.contains(new_name)) {
        VNH_LOG_WARN("Cannot rename '{}' to '{}' - name exists", node->name, new_name);
        return false;
    }
    const std::string old_name = node->name;
    if (const auto it = name_to_id_.find(old_name); it != name_to_id_.end() && it->second == id) {
        name_to_id_.erase(it);
        for (const auto& other : nodes_) {
            if (other->id != id && other->name == old_name) {
                name_to_id_.emplace(old_name, other->id);
                break;
            }
        }
    }
    name_to_id_[new_name] = id;
    node->name = new_name;
    if (!training_model_uuid_.is_nil() && node->uuid == training_model_uuid_) {
        training_model_name_ = new_name;
    }
    notifyMutation(NODE_NAME_CHANGED);
    VNH_LOG_DEBUG("Renamed node '{}' to '{}'", old_name, new_name);
    return true;
}

bool Scene::renameNode(std::string old_name, const std::string& new_name) {
    if (old_name.empty()) {
        return false;
    }
    const std::int32_t id = getNodeIdByName(old_name);
    if (id == -1) {
        VNH_LOG_WARN("Scene: Cannot find node '{}' to rename", old_name);
        return false;
    }
    return renameNode(id, new_name);
}

// --- move and reparent ---------------------------------------------------------------------------

namespace {

// Why a node may not go under `new_parent_id`, or nothing.
enum class ParentRefusal { None, NotAGroup, Cycle, BrokenChain };

ParentRefusal check_new_parent(const Scene& scene, const SceneNode& node, std::int32_t new_parent_id) {
    if (new_parent_id == -1) {
        return ParentRefusal::None;
    }
    const SceneNode* parent = scene.getNodeById(new_parent_id);
    if (parent == nullptr || !acceptsChild(parent->type, node.type)) {
        return ParentRefusal::NotAGroup;
    }
    std::size_t steps = 0;
    for (std::int32_t current = new_parent_id; current != -1 && steps <= scene.getNodeCount(); ++steps) {
        if (current == node.id) {
            return ParentRefusal::Cycle;
        }
        const SceneNode* ancestor = scene.getNodeById(current);
        if (ancestor == nullptr) {
            return ParentRefusal::BrokenChain;
        }
        current = ancestor->parent_id;
    }
    return ParentRefusal::None;
}

bool report_refusal(ParentRefusal refusal, std::string_view verb, std::int32_t new_parent_id) {
    switch (refusal) {
    case ParentRefusal::None:
        return false;
    case ParentRefusal::NotAGroup:
        VNH_LOG_WARN("Cannot {}: destination is not a group", verb);
        return true;
    case ParentRefusal::Cycle:
        VNH_LOG_WARN("Cannot {}: would create cycle", verb);
        return true;
    case ParentRefusal::BrokenChain:
        VNH_LOG_WARN("Cannot {}: parent id {} does not exist", verb, new_parent_id);
        return true;
    }
    return true;
}

} // namespace

bool Scene::moveNode(std::int32_t id, std::int32_t new_parent_id, std::int32_t index) {
    SceneNode* node = findNode(id);
    if (node == nullptr) {
        return false;
    }
    if (node->locked.get()) {
        VNH_LOG_WARN("Cannot move '{}': node is locked", node->name);
        return false;
    }
    if (report_refusal(check_new_parent(*this, *node, new_parent_id), "move", new_parent_id)) {
        return false;
    }
    const glm::mat4 world = getWorldTransform(id);

    if (new_parent_id != -1 && new_parent_id == node->parent_id) {
        // A reorder among siblings: `index` is an insert-before position in the current list.
        std::vector<std::int32_t>& siblings = findNode(new_parent_id)->children;
        const auto found = std::find(siblings.begin(), siblings.end(), id);
        const auto current = static_cast<std::int64_t>(found - siblings.begin());
        std::int64_t target = index < 0 ? static_cast<std::int64_t>(siblings.size()) : index;
        if (current < target) {
            --target;
        }
        target = std::clamp<std::int64_t>(target, 0, static_cast<std::int64_t>(siblings.size()) - 1);
        if (target == current) {
            return false;
        }
        siblings.erase(found);
        siblings.insert(siblings.begin() + target, id);
        notifyMutation(NODE_REPARENTED);
        return true;
    }

    if (new_parent_id != -1) {
        if (SceneNode* old_parent = node->parent_id == -1 ? nullptr : findNode(node->parent_id)) {
            std::erase(old_parent->children, id);
        }
        node->parent_id = new_parent_id;
        std::vector<std::int32_t>& siblings = findNode(new_parent_id)->children;
        const std::int64_t at =
            index < 0 ? static_cast<std::int64_t>(siblings.size())
                      : std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(siblings.size()));
        siblings.insert(siblings.begin() + at, id);
        node->local_transform.set(glm::inverse(getWorldTransform(new_parent_id)) * world, false);
        markTransformDirty(id);
        notifyMutation(NODE_REPARENTED);
        return true;
    }

    // To the top level: the position among the roots in storage order.
    const bool was_root = node->parent_id == -1;
    std::vector<std::int32_t> others;
    std::int64_t current = -1;
    for (const auto& other : nodes_) {
        if (other->parent_id != -1) {
            continue;
        }
        if (other->id == id) {
            current = static_cast<std::int64_t>(others.size());
        } else {
            others.push_back(other->id);
        }
    }
    const auto root_count = static_cast<std::int64_t>(others.size()) + (was_root ? 1 : 0);
    std::int64_t target = index < 0 ? root_count : index;
    if (was_root && current < target) {
        --target;
    }
    target = std::clamp<std::int64_t>(target, 0, static_cast<std::int64_t>(others.size()));
    if (was_root && target == current) {
        return false;
    }
    if (!was_root) {
        if (SceneNode* old_parent = findNode(node->parent_id)) {
            std::erase(old_parent->children, id);
        }
        node->parent_id = -1;
    }
    const std::size_t from = id_to_index_.at(id);
    std::unique_ptr<SceneNode> owned = std::move(nodes_[from]);
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(from));
    std::size_t to = nodes_.size();
    if (target < static_cast<std::int64_t>(others.size())) {
        const std::int32_t before = others[static_cast<std::size_t>(target)];
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            if (nodes_[i]->id == before) {
                to = i;
                break;
            }
        }
    }
    nodes_.insert(nodes_.begin() + static_cast<std::ptrdiff_t>(to), std::move(owned));
    id_to_index_.clear();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        id_to_index_[nodes_[i]->id] = i;
    }
    if (!was_root) {
        node->local_transform.set(world, false);
    }
    markTransformDirty(id);
    notifyMutation(NODE_REPARENTED);
    return true;
}

bool Scene::reparent(std::int32_t id, std::int32_t new_parent_id) {
    SceneNode* node = findNode(id);
    if (node == nullptr) {
        return false;
    }
    if (node->locked.get()) {
        VNH_LOG_WARN("Cannot reparent '{}': node is locked", node->name);
        return false;
    }
    if (report_refusal(check_new_parent(*this, *node, new_parent_id), "reparent", new_parent_id)) {
        return false;
    }
    if (new_parent_id == node->parent_id) {
        return false;
    }
    const glm::mat4 world = getWorldTransform(id);
    if (SceneNode* old_parent = node->parent_id == -1 ? nullptr : findNode(node->parent_id)) {
        std::erase(old_parent->children, id);
    }
    node->parent_id = new_parent_id;
    glm::mat4 parent_world(1.0f);
    if (new_parent_id != -1) {
        findNode(new_parent_id)->children.push_back(id);
        parent_world = getWorldTransform(new_parent_id);
    }
    node->local_transform.set(glm::inverse(parent_world) * world, false);
    markTransformDirty(id);
    notifyMutation(NODE_REPARENTED);
    return true;
}

// --- duplication -------------------------------------------------------------------------------

std::int32_t Scene::duplicateOne(const SceneNode& source, std::int32_t parent_id) {
    std::string name = source.name + "_copy";
    for (std::uint64_t counter = 2; name_to_id_.contains(name); ++counter) {
        name = fmt::format("{}_copy_{}", source.name, counter);
    }
    std::int32_t id = -1;
    switch (source.type) {
    case NodeType::GROUP:
        id = addGroup(name, parent_id);
        break;
    case NodeType::PLY_SEQUENCE:
        id = addPlySequence(name, parent_id, source.gaussian_count);
        break;
    case NodeType::CROPBOX:
        if (source.cropbox && parent_id != -1) {
            id = addCropBox(name, parent_id);
            if (SceneNode* copy = findNode(id); copy != nullptr && copy->cropbox) {
                *copy->cropbox = *source.cropbox;
            }
        }
        break;
    case NodeType::ELLIPSOID:
        if (source.ellipsoid && parent_id != -1) {
            id = addEllipsoid(name, parent_id);
            if (SceneNode* copy = findNode(id); copy != nullptr && copy->ellipsoid) {
                *copy->ellipsoid = *source.ellipsoid;
            }
        }
        break;
    case NodeType::MESH:
        if (source.mesh) {
            id = addMesh(name, copy_mesh(*source.mesh), parent_id);
        }
        break;
    default:
        if (source.type == NodeType::SPLAT && source.model) {
            auto model = mergeSplatsWithTransforms({{source.model.get(), glm::mat4(1.0f)}});
            if (model) {
                id = addSplat(name, std::move(model), parent_id);
                if (SceneNode* copy = findNode(id)) {
                    copy->payload_diverged = true;
                }
            }
        }
        break;
    }
    SceneNode* copy = findNode(id);
    if (copy == nullptr) {
        return -1;
    }
    // Placement, visibility and lock come across as they are: no callbacks, no undo.
    copy->local_transform.setOnChange({});
    copy->visible.setOnChange({});
    copy->locked.setOnChange({});
    copy->local_transform.set(source.transform(), false);
    copy->visible.set(source.visible.get(), false);
    copy->locked.set(source.locked.get(), false);
    copy->initObservables(this);
    copy->world_transform_dirty = false;
    markTransformDirty(id);
    return id;
}

std::string Scene::duplicateNode(std::string_view name) {
    const SceneNode* source = getNode(name);
    if (source == nullptr) {
        return {};
    }
    std::vector<const SceneNode*> subtree;
    collect_subtree(*this, source->id, subtree);
    bool splats = false;
    for (const SceneNode* node : subtree) {
        if (node->locked.get()) {
            VNH_LOG_WARN("Cannot duplicate '{}': node is locked", node->name);
            return {};
        }
        splats = splats || (node->type == NodeType::SPLAT && node->gaussian_count != 0);
    }
    std::optional<SelectionSlices> slices;
    if (splats) {
        slices = capturePerNodeSelectionSlices(SelectionDomain::Splat);
    }

    const auto copy_tree = [&](auto& self, const SceneNode& from, std::int32_t parent_id) -> std::int32_t {
        const std::int32_t id = duplicateOne(from, parent_id);
        if (id == -1) {
            return -1;
        }
        const SceneNode* copy = findNode(id);
        if (slices && from.type == NodeType::SPLAT) {
            if (const auto it = slices->find(from.uuid); it != slices->end()) {
                (*slices)[copy->uuid] = it->second.clone();
            }
        }
        for (const std::int32_t child_id : std::vector<std::int32_t>(from.children)) {
            if (const SceneNode* child = findNode(child_id)) {
                self(self, *child, id);
            }
        }
        return id;
    };
    const std::string source_name = source->name;
    const std::int32_t top = copy_tree(copy_tree, *source, source->parent_id);
    if (top == -1) {
        return {};
    }
    if (slices) {
        applyPerNodeSelectionSlices(SelectionDomain::Splat, *slices);
    }
    notifyMutation(NODE_ADDED);
    const std::string copy_name = findNode(top)->name;
    VNH_LOG_DEBUG("Duplicated node '{}' as '{}'", source_name, copy_name);
    return copy_name;
}

// --- merging a group ----------------------------------------------------------------------------

std::string Scene::mergeGroup(std::int32_t id) {
    if (id == -1) {
        return {};
    }
    const SceneNode* group = findNode(id);
    if (group == nullptr || group->type != NodeType::GROUP) {
        return {};
    }
    const bool group_visible = group->visible.get();
    std::vector<const SceneNode*> subtree;
    collect_subtree(*this, id, subtree);
    std::vector<std::pair<const SplatData*, glm::mat4>> members;
    for (const SceneNode* node : subtree) {
        if (node->locked.get()) {
            VNH_LOG_WARN("Cannot merge '{}': node is locked", group->name);
            return {};
        }
        if (node->type == NodeType::SPLAT && node->model) {
            members.emplace_back(node->model.get(), getWorldTransform(node->id));
        }
    }
    if (members.empty()) {
        return {};
    }
    std::unique_ptr<SplatData> merged = mergeSplatsWithTransforms(members);
    if (!merged) {
        return {};
    }
    const std::string name = group->name;
    const std::int32_t parent_id = group->parent_id;
    Transaction transaction(*this);
    removeNodeById(id, false);
    const std::int32_t merged_id = addSplat(name, std::move(merged), parent_id);
    SceneNode* node = findNode(merged_id);
    if (node == nullptr) {
        VNH_LOG_ERROR("Failed to add merged group '{}'", name);
        return {};
    }
    node->visible.setOnChange({});
    node->visible.set(group_visible, false);
    node->initObservables(this);
    node->payload_diverged = true;
    return name;
}

std::string Scene::mergeGroup(std::string name) {
    const std::int32_t id = getNodeIdByName(name);
    return id == -1 ? std::string() : mergeGroup(id);
}

// --- lock ----------------------------------------------------------------------------------------

void Scene::setNodeLocked(std::string_view name, bool locked) {
    SceneNode* node = getMutableNode(name);
    if (node == nullptr || node->locked.get() == locked) {
        return;
    }
    node->locked.set(locked, false);
}

} // namespace vnh::core
