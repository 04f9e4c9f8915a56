#include "core/scene/scene.hpp"

#include <exception>
#include <limits>
#include <utility>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/event_bridge/event_bridge.hpp"
#include "core/event_bridge/scene_events.hpp"
#include "core/logger/logger.hpp"
#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {
namespace {

constexpr std::uint32_t kStructuralMutations =
    Scene::NODE_ADDED | Scene::NODE_REMOVED | Scene::NODE_REPARENTED | Scene::CLEARED;
constexpr std::uint32_t kCapacityMutations = Scene::NODE_ADDED | Scene::NODE_REMOVED | Scene::MODEL_CHANGED;

// Points of a point-cloud node: the first dimension of its positions.
std::uint64_t point_count(const PointCloud* cloud) noexcept {
    if (cloud == nullptr || !cloud->means.is_valid() || cloud->means.ndim() < 1) {
        return 0;
    }
    return cloud->means.shape()[0];
}

} // namespace

// --- transactions ----------------------------------------------------------------------

Scene::Transaction::Transaction(Scene& scene) noexcept : scene_(scene) { ++scene_.transaction_depth_; }

Scene::Transaction::~Transaction() {
    // Never below zero, so a depth reset while this was open cannot silence later events.
    if (scene_.transaction_depth_ > 0) {
        --scene_.transaction_depth_;
    }
    if (scene_.transaction_depth_ != 0 || scene_.pending_mutations_ == 0) {
        return;
    }
    // A throwing subscriber must not end the process from a destructor.
    try {
        scene_.flushMutations();
    } catch (const std::exception& error) {
        VNH_LOG_ERROR("SceneChanged subscriber failed at the end of a transaction: {}", error.what());
    } catch (...) {
        VNH_LOG_ERROR("SceneChanged subscriber failed at the end of a transaction: {}", "unknown exception");
    }
}

// --- lifetime --------------------------------------------------------------------------

Scene::Scene() { createDefaultSelectionGroup(); }

Scene::~Scene() {
    finishCombinedModelWorker();
    retireNodeModels();
}

// --- lookups ---------------------------------------------------------------------------

SceneNode* Scene::findNode(std::int32_t id) const {
    const auto it = id_to_index_.find(id);
    return it == id_to_index_.end() ? nullptr : nodes_[it->second].get();
}

const SceneNode* Scene::getNode(std::string_view name) const {
    const auto it = name_to_id_.find(name);
    return it == name_to_id_.end() ? nullptr : findNode(it->second);
}

const SceneNode* Scene::getNodeById(std::int32_t id) const { return findNode(id); }

const SceneNode* Scene::getNodeByUuid(const Uuid& uuid) const {
    const auto it = uuid_to_id_.find(uuid);
    return it == uuid_to_id_.end() ? nullptr : findNode(it->second);
}

SceneNode* Scene::getMutableNode(std::string_view name) {
    const auto it = name_to_id_.find(name);
    if (it == name_to_id_.end()) {
        return nullptr;
    }
    SceneNode* node = findNode(it->second);
    if (node != nullptr) {
        markDirty();
    }
    return node;
}

std::int32_t Scene::getNodeIdByName(std::string_view name) const {
    const auto it = name_to_id_.find(name);
    return it == name_to_id_.end() ? -1 : it->second;
}

std::int32_t Scene::getNodeIdByUuid(const Uuid& uuid) const {
    const auto it = uuid_to_id_.find(uuid);
    return it == uuid_to_id_.end() ? -1 : it->second;
}

Uuid Scene::getNodeUuid(std::int32_t id) const {
    const SceneNode* node = findNode(id);
    return node ? node->uuid : Uuid{};
}

std::vector<const SceneNode*> Scene::getNodes() const {
    std::vector<const SceneNode*> result;
    result.reserve(nodes_.size());
    for (const auto& node : nodes_) {
        result.push_back(node.get());
    }
    return result;
}

std::vector<std::int32_t> Scene::getRootNodes() const {
    std::vector<std::int32_t> roots;
    for (const auto& node : nodes_) {
        if (node->parent_id == -1) {
            roots.push_back(node->id);
        }
    }
    return roots;
}

// --- notification ----------------------------------------------------------------------

void Scene::notifyMutation(MutationType type) {
    if (restore_stage_) {
        return;
    }
    const auto bits = static_cast<std::uint32_t>(type);
    pending_mutations_ |= bits;
    if ((bits & kStructuralMutations) != 0) {
        ++structure_generation_;
    }

    bool invalidate = false;
    if ((bits & TRANSFORM_CHANGED) != 0) {
        // The combined model stays valid; only the transforms paired with it go stale.
        invalidateTransformCache();
    }
    if ((bits & VISIBILITY_CHANGED) != 0) {
        if (consolidated_) {
            invalidateTransformCache();
        } else {
            invalidate = true;
        }
    }
    if ((bits & SELECTION_CHANGED) != 0) {
        selection_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    if ((bits & ~static_cast<std::uint32_t>(TRANSFORM_CHANGED | VISIBILITY_CHANGED | SELECTION_CHANGED)) != 0) {
        invalidate = true;
    }
    if (invalidate) {
        invalidateCache();
    }
    if ((bits & kCapacityMutations) != 0) {
        recomputeSelectionCapacities();
    }

    if (transaction_depth_ == 0 && pending_mutations_ != 0) {
        flushMutations();
    }
}

void Scene::flushMutations() {
    const std::uint32_t bits = std::exchange(pending_mutations_, 0u);
    if (bits != 0) {
        event::emit(events::state::SceneChanged{bits});
    }
}

void Scene::markDirty() { invalidateCache(); }

void Scene::invalidateCache() {
    combined_model_valid_.store(false, std::memory_order_release);
    visible_transforms_valid_ = false;
    invalidateVisibleSelectionMaskCache();
    render_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void Scene::markTransformDirty(std::int32_t id) {
    SceneNode* node = findNode(id);
    if (node == nullptr || node->world_transform_dirty) {
        return;
    }
    node->world_transform_dirty = true;
    for (const std::int32_t child : node->children) {
        markTransformDirty(child);
    }
}

void Scene::invalidateTransformCache() {
    visible_transforms_valid_ = false;
    render_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void Scene::recomputeSelectionCapacities() {
    std::uint64_t splats = 0;
    std::uint64_t points = 0;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::SPLAT) {
            splats += node->gaussian_count;
        } else if (node->type == NodeType::POINTCLOUD) {
            const std::uint64_t count = point_count(node->point_cloud.get());
            if (count > std::numeric_limits<std::uint64_t>::max() - points) {
                throw SelectionTopologyError("Point-cloud selection capacity overflows size_t");
            }
            points += count;
        }
    }
    resizeSelectionIfSizeMismatch(SelectionDomain::Splat, splats);
    resizeSelectionIfSizeMismatch(SelectionDomain::PointCloud, points);
}

// --- clear -------------------------------------------------------------------------------

void Scene::clear() {
    Transaction transaction(*this);
    retireNodeModels();
    nodes_.clear();
    id_to_index_.clear();
    name_to_id_.clear();
    uuid_to_id_.clear();

    releaseCombinedModel();
    invalidateVisibleSelectionMaskCache();
    combined_model_valid_.store(false, std::memory_order_release);
    visible_transforms_valid_ = false;
    dropConsolidation();
    preserve_source_models_ = false;

    resetSelectionState();
    resetSceneData();

    // Give the memory of the cleared scene back to the system.
    (void)cuda::device_synchronize();
    Tensor::trim_memory_pool();

    notifyMutation(CLEARED);
}

// --- seams of the combined model, consolidation and selection ----------------------------
// These hold the scene's side of features that live with the combined-model cache, the
// consolidated models and the selection groups; each names what it has to do.

void Scene::resetSceneData() {
    initial_point_cloud_.reset();
    point_cloud_modified_ = false;
    rebind_tensor(scene_center_, Tensor{});
    images_have_alpha_ = false;
    training_model_uuid_ = Uuid{};
    training_model_name_.clear();
}

} // namespace vnh::core
