// Node transforms (local and cached world), visibility, the visibility cycle and bounds.

#include <limits>
#include <utility>

#include "core/logger/logger.hpp"
#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {
namespace {

const glm::mat4 kIdentity{1.0f};

struct Box {
    glm::vec3 min{std::numeric_limits<float>::max()};
    glm::vec3 max{-std::numeric_limits<float>::max()};
    bool any = false;

    void add(const glm::vec3& p) {
        min = glm::min(min, p);
        max = glm::max(max, p);
        any = true;
    }
};

// Adds the rows of a Float32 [N, >=3] position tensor, skipping rows flagged in `skip`.
void add_positions(Box& box, const Tensor& positions, const std::vector<bool>* skip = nullptr) {
    if (!positions.is_valid() || positions.ndim() != 2 || positions.shape()[1] < 3) {
        return;
    }
    const std::uint64_t rows = positions.shape()[0];
    const std::uint64_t cols = positions.shape()[1];
    const std::vector<float> values = positions.contiguous().to_vector();
    for (std::uint64_t i = 0; i < rows; ++i) {
        if (skip != nullptr && i < skip->size() && (*skip)[i]) {
            continue;
        }
        box.add({values[i * cols], values[i * cols + 1], values[i * cols + 2]});
    }
}

// Positions of the Gaussians that are not soft-deleted; false when there are none.
bool splat_bounds(const SplatData& model, glm::vec3& min, glm::vec3& max) {
    Box box;
    if (model.has_deleted_mask() && model.deleted().numel() == model.means().shape()[0]) {
        const std::vector<bool> deleted = model.deleted().to_vector_bool();
        add_positions(box, model.means(), &deleted);
    } else {
        add_positions(box, model.means());
    }
    if (!box.any) {
        return false;
    }
    min = box.min;
    max = box.max;
    return true;
}

std::uint64_t leading_rows(const Tensor& t) { return t.is_valid() && t.ndim() > 0 ? t.shape()[0] : 0; }

} // namespace

// --- world transforms --------------------------------------------------------------------

void Scene::updateWorldTransform(const SceneNode& node) const {
    if (!node.world_transform_dirty) {
        return;
    }
    auto& mutable_node = const_cast<SceneNode&>(node);
    const SceneNode* parent = node.parent_id == -1 ? nullptr : findNode(node.parent_id);
    if (parent != nullptr) {
        updateWorldTransform(*parent);
        mutable_node.world_transform = parent->world_transform * node.transform();
    } else {
        mutable_node.world_transform = node.transform();
    }
    mutable_node.world_transform_dirty = false;
}

const glm::mat4& Scene::getWorldTransform(std::int32_t id) const {
    const SceneNode* node = findNode(id);
    if (node == nullptr) {
        return kIdentity;
    }
    updateWorldTransform(*node);
    return node->world_transform;
}

glm::mat4 Scene::getNodeTransform(std::int32_t id) const {
    const SceneNode* node = findNode(id);
    return node ? node->transform() : kIdentity;
}

glm::mat4 Scene::getNodeTransform(std::string_view name) const { return getNodeTransform(getNodeIdByName(name)); }

void Scene::setNodeTransform(std::int32_t id, const glm::mat4& transform) {
    SceneNode* node = findNode(id);
    if (node == nullptr) {
        return;
    }
    if (node->locked.get()) {
        VNH_LOG_WARN("Cannot transform '{}': node is locked", node->name);
        return;
    }
    node->local_transform.set(transform, false);
    // Also for an unchanged matrix: callers use this to force the paired transforms fresh.
    visible_transforms_valid_ = false;
    render_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void Scene::setNodeTransform(std::string_view name, const glm::mat4& transform) {
    const std::int32_t id = getNodeIdByName(name);
    if (id != -1) {
        setNodeTransform(id, transform);
    }
}

void Scene::rebuildTransformCacheIfNeeded() const {
    if (visible_transforms_valid_) {
        return;
    }
    visible_transforms_.clear();
    if (consolidatedWithSlots()) {
        visible_transforms_.reserve(consolidated_slots_.size());
        for (const ConsolidatedNodeSlot& slot : consolidated_slots_) {
            visible_transforms_.push_back(slot.node_id != -1 && findNode(slot.node_id) != nullptr
                                              ? getWorldTransform(slot.node_id)
                                              : kIdentity);
        }
    } else {
        for (const auto& node : nodes_) {
            if (node->model && isNodeEffectivelyVisible(node->id)) {
                visible_transforms_.push_back(getWorldTransform(node->id));
            }
        }
    }
    visible_transforms_valid_ = true;
}

// --- visibility --------------------------------------------------------------------------

void Scene::setNodeVisibility(std::int32_t id, bool visible) {
    SceneNode* node = findNode(id);
    if (node == nullptr || node->visible.get() == visible) {
        return;
    }
    node->visible.set(visible, false);
}

void Scene::setNodeVisibility(std::string_view name, bool visible) {
    const std::int32_t id = getNodeIdByName(name);
    if (id != -1) {
        setNodeVisibility(id, visible);
    }
}

bool Scene::isNodeEffectivelyVisible(std::int32_t id) const {
    // Bounded by the node count, so a corrupted parent chain cannot loop forever.
    std::size_t steps = 0;
    for (const SceneNode* node = findNode(id); steps <= nodes_.size(); ++steps) {
        if (node == nullptr || !node->visible.get()) {
            return false;
        }
        if (node->parent_id == -1) {
            return true;
        }
        node = findNode(node->parent_id);
    }
    return false;
}

bool Scene::parentEffectivelyVisible(const SceneNode& node) const {
    return node.parent_id == -1 || isNodeEffectivelyVisible(node.parent_id);
}

std::vector<const SceneNode*> Scene::getVisibleNodes() const {
    std::vector<const SceneNode*> result;
    for (const auto& node : nodes_) {
        if (node->model && node->visible.get() && parentEffectivelyVisible(*node)) {
            result.push_back(node.get());
        }
    }
    return result;
}

std::vector<bool> Scene::getNodeVisibilityMask() const {
    std::vector<bool> mask;
    if (!consolidatedWithSlots()) {
        return mask;
    }
    mask.reserve(consolidated_slots_.size());
    for (const ConsolidatedNodeSlot& slot : consolidated_slots_) {
        const SceneNode* node = slot.node_id == -1 ? nullptr : findNode(slot.node_id);
        mask.push_back(node != nullptr && node->visible.get() && parentEffectivelyVisible(*node));
    }
    return mask;
}

std::pair<std::string, std::string> Scene::cycleVisibilityWithNames() {
    if (nodes_.size() < 2) {
        return {};
    }
    Transaction transaction(*this);
    std::vector<SceneNode*> candidates;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::SPLAT && node->model) {
            candidates.push_back(node.get());
        }
    }
    std::size_t current = candidates.size();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (isNodeEffectivelyVisible(candidates[i]->id)) {
            current = i;
            break;
        }
    }
    if (current == candidates.size()) {
        for (SceneNode* candidate : candidates) {
            if (parentEffectivelyVisible(*candidate)) {
                candidate->visible.set(true, true);
                return {std::string(), candidate->name};
            }
        }
        return {};
    }

    SceneNode* shown = candidates[current];
    const auto is_descendant_of_current = [&](const SceneNode& node) {
        std::size_t steps = 0;
        for (std::int32_t parent = node.parent_id; parent != -1 && steps <= nodes_.size(); ++steps) {
            if (parent == shown->id) {
                return true;
            }
            const SceneNode* up = findNode(parent);
            parent = up ? up->parent_id : -1;
        }
        return false;
    };
    for (std::size_t step = 1; step < candidates.size(); ++step) {
        SceneNode* next = candidates[(current + step) % candidates.size()];
        if (!parentEffectivelyVisible(*next) || is_descendant_of_current(*next)) {
            continue;
        }
        // Recorded for undo: the cycle is a user-level visibility change.
        shown->visible.set(false, true);
        next->visible.set(true, true);
        return {shown->name, next->name};
    }
    return {};
}

// --- bounds ------------------------------------------------------------------------------

bool Scene::getNodeBounds(std::int32_t id, glm::vec3& min, glm::vec3& max) const {
    const SceneNode* node = findNode(id);
    if (node == nullptr) {
        return false;
    }
    Box box;
    if (node->model && leading_rows(node->model->means()) > 0) {
        glm::vec3 lo;
        glm::vec3 hi;
        if (splat_bounds(*node->model, lo, hi)) {
            box.add(lo);
            box.add(hi);
        }
    }
    if (node->point_cloud && leading_rows(node->point_cloud->means) > 0) {
        add_positions(box, node->point_cloud->means);
    }
    if (node->mesh && leading_rows(node->mesh->vertices) > 0) {
        add_positions(box, node->mesh->vertices);
    }
    if (node->type == NodeType::CROPBOX && node->cropbox) {
        box.add(node->cropbox->min);
        box.add(node->cropbox->max);
    }
    for (const std::int32_t child_id : node->children) {
        const SceneNode* child = findNode(child_id);
        if (child == nullptr || child->type == NodeType::CROPBOX || child->type == NodeType::ELLIPSOID) {
            continue;
        }
        glm::vec3 lo;
        glm::vec3 hi;
        if (!getNodeBounds(child_id, lo, hi)) {
            continue;
        }
        const glm::mat4& local = child->transform();
        for (int corner = 0; corner < 8; ++corner) {
            const glm::vec3 p{(corner & 1) ? hi.x : lo.x, (corner & 2) ? hi.y : lo.y, (corner & 4) ? hi.z : lo.z};
            box.add(glm::vec3(local * glm::vec4(p, 1.0f)));
        }
    }
    if (!box.any) {
        return false;
    }
    min = box.min;
    max = box.max;
    return true;
}

glm::vec3 Scene::getNodeBoundsCenter(std::int32_t id) const {
    glm::vec3 lo;
    glm::vec3 hi;
    if (!getNodeBounds(id, lo, hi)) {
        return glm::vec3(0.0f);
    }
    return (lo + hi) * 0.5f;
}

} // namespace vnh::core
