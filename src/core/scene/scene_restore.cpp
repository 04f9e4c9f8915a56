// Restore stages, payload hydration, payload states and detaching models before removal.

#include <limits>
#include <utility>

#include "core/camera/camera.hpp"
#include "core/logger/logger.hpp"
#include "core/mesh_data.hpp"
#include "core/path_text.hpp"
#include "core/point_cloud.hpp"
#include "core/scene/node_centroid.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {
namespace {

bool carries_payload(NodeType type) noexcept {
    return type == NodeType::SPLAT || type == NodeType::POINTCLOUD || type == NodeType::MESH;
}

// Rows of a tensor that is valid with at least one element, else 0.
std::uint64_t filled_rows(const Tensor& tensor) {
    if (!tensor.is_valid() || tensor.ndim() < 1 || tensor.numel() == 0) {
        return 0;
    }
    return tensor.shape()[0];
}

// Absent, or a valid rank-1 tensor of exactly `count` elements.
bool mask_fits(const std::shared_ptr<Tensor>& mask, std::uint64_t count) {
    return !mask || (mask->is_valid() && mask->ndim() == 1 && mask->numel() == count);
}

} // namespace

Scene::Scene(RestoreStageTag, Scene& live) : restore_stage_(true), live_scene_(&live) {
    // The stage's groups replace the live ones at commit; a stage records nothing.
    createDefaultSelectionGroup();
}

std::unique_ptr<Scene> Scene::createRestoreStage(Scene& live) {
    return std::make_unique<Scene>(RestoreStageTag{}, live);
}

std::int32_t Scene::restoreNodeWithUuid(RestoreNodeDesc desc) {
    if (desc.uuid.is_nil()) {
        VNH_LOG_ERROR("Cannot restore node '{}': UUID is nil", desc.name);
        return -1;
    }
    if (uuid_to_id_.contains(desc.uuid)) {
        VNH_LOG_ERROR("Cannot restore node '{}': UUID {} is already live", desc.name, desc.uuid.to_string());
        return -1;
    }
    if (desc.name.empty()) {
        VNH_LOG_ERROR("Cannot restore node with UUID {}: name is empty", desc.uuid.to_string());
        return -1;
    }
    if (desc.parent_id != -1) {
        const SceneNode* parent = findNode(desc.parent_id);
        if (parent == nullptr) {
            VNH_LOG_ERROR("Cannot restore node '{}': parent id {} does not exist", desc.name, desc.parent_id);
            return -1;
        }
        if (!acceptsChild(parent->type, desc.type)) {
            VNH_LOG_ERROR("Cannot restore node '{}': parent is incompatible", desc.name);
            return -1;
        }
    }

    // Detached: no scene yet, so setting the properties calls nobody and records no undo.
    auto node = std::make_unique<SceneNode>();
    node->uuid = desc.uuid;
    node->parent_id = desc.parent_id;
    node->type = desc.type;
    node->name = std::move(desc.name);
    node->gaussian_count = desc.gaussian_count;
    node->local_transform.set(desc.transform, false);
    if (desc.visible != node->visible.get()) {
        node->visible.set(desc.visible, false);
    }
    if (desc.locked != node->locked.get()) {
        node->locked.set(desc.locked, false);
    }
    node->training_enabled = desc.training_enabled;
    node->payload_diverged = desc.payload_diverged;
    node->hydration_state = desc.hydration_state;
    node->georef_pose = desc.georef_pose;

    const bool must_be_loaded = desc.hydration_state == PayloadHydrationState::LOADED;
    const char* missing = nullptr;
    switch (desc.type) {
    case NodeType::SPLAT:
        if (!desc.model && must_be_loaded) {
            missing = "splat";
        }
        node->model = std::move(desc.model);
        break;
    case NodeType::POINTCLOUD:
        if (!desc.point_cloud && must_be_loaded) {
            missing = "point-cloud";
        }
        node->point_cloud = std::move(desc.point_cloud);
        break;
    case NodeType::MESH:
        if (!desc.mesh && must_be_loaded) {
            missing = "mesh";
        }
        node->mesh = std::move(desc.mesh);
        break;
    case NodeType::CROPBOX:
        if (!desc.cropbox) {
            missing = "crop-box";
        }
        node->cropbox = std::move(desc.cropbox);
        break;
    case NodeType::ELLIPSOID:
        if (!desc.ellipsoid) {
            missing = "ellipsoid";
        }
        node->ellipsoid = std::move(desc.ellipsoid);
        break;
    case NodeType::CAMERA:
        if (!desc.camera) {
            missing = "camera";
            break;
        }
        node->camera_uid = desc.camera->uid();
        node->image_path = path_to_utf8(desc.camera->image_path());
        node->mask_path = path_to_utf8(desc.camera->mask_path());
        node->depth_path = path_to_utf8(desc.camera->depth_path());
        node->camera = std::move(desc.camera);
        break;
    case NodeType::KEYFRAME:
        if (!desc.keyframe) {
            missing = "keyframe";
        }
        node->keyframe = std::move(desc.keyframe);
        break;
    default:
        break;
    }
    if (missing != nullptr) {
        VNH_LOG_ERROR("Cannot restore {} node '{}': payload is missing", missing, node->name);
        return -1;
    }

    if (node->hydration_state == PayloadHydrationState::NOT_APPLICABLE &&
        ((node->type == NodeType::SPLAT && node->model) || (node->type == NodeType::POINTCLOUD && node->point_cloud) ||
         (node->type == NodeType::MESH && node->mesh))) {
        node->hydration_state = PayloadHydrationState::LOADED;
    }
    // A hydration commit hands this centroid to the live node along with the payload.
    if (node->model) {
        node->centroid = splatModelCentroid(node->model.get());
    } else if (node->point_cloud) {
        node->centroid = pointCloudCentroid(*node->point_cloud);
    } else if (node->mesh) {
        node->centroid = meshCentroid(node->mesh.get());
    }

    const SceneNode* restored = node.get();
    const std::int32_t id = insertNode(std::move(node), true, desc.id);
    if (id >= 0) {
        VNH_LOG_TRACE("Restored node '{}' (id={}, uuid={})", restored->name, id, restored->uuid.to_string());
    }
    return id;
}

std::unique_ptr<Scene> Scene::commitRestoreStage(std::unique_ptr<Scene> stage) {
    if (!stage || !stage->restore_stage_ || stage->live_scene_ != this || stage.get() == this) {
        VNH_LOG_ERROR("Cannot commit restore stage: it is not a restore stage of this scene");
        return nullptr;
    }
    if (transaction_depth_ != 0) {
        // Overwriting the depth would let the open transaction's end drive it below zero
        // and silence every later SceneChanged.
        VNH_LOG_ERROR("Cannot commit restore stage: a scene transaction is open");
        return nullptr;
    }

    pollCombinedModelBuild();
    // The previous content leaves with the stage object, but a build of this scene may
    // still read its models: the stage retires them through this scene's registry, which
    // parks borrowed ones. The stage's own builds end first.
    stage->finishCombinedModelWorker();
    stage->lifetime_registry_ = lifetime_registry_;

    nodes_.swap(stage->nodes_);
    id_to_index_.swap(stage->id_to_index_);
    name_to_id_.swap(stage->name_to_id_);
    uuid_to_id_.swap(stage->uuid_to_id_);
    std::swap(next_node_id_, stage->next_node_id_);
    {
        std::lock_guard lock(combined_model_mutex_);
        combined_model_.swap(stage->combined_model_);
        std::swap(combined_model_include_hidden_, stage->combined_model_include_hidden_);
        transform_indices_.swap(stage->transform_indices_);
        source_indices_.swap(stage->source_indices_);
        consolidated_slots_.swap(stage->consolidated_slots_);
        direct_model_ = stage->direct_model_;
        single_node_offset_ = stage->single_node_offset_;
        single_node_total_gaussians_ = stage->single_node_total_gaussians_;
        consolidated_ = stage->consolidated_;
        combined_model_valid_.store(false, std::memory_order_release);
        consolidation_generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    visible_transforms_.swap(stage->visible_transforms_);
    visible_transforms_valid_ = false;
    {
        std::unique_lock lock(selection_mutex_);
        selection_mask_.swap(stage->selection_mask_);
        point_cloud_selection_mask_.swap(stage->point_cloud_selection_mask_);
        has_selection_ = stage->has_selection_;
        has_point_cloud_selection_ = stage->has_point_cloud_selection_;
        selected_count_ = stage->selected_count_;
    }
    selection_groups_.swap(stage->selection_groups_);
    active_selection_group_ = stage->active_selection_group_;
    next_selection_group_id_ = stage->next_selection_group_id_;
    selection_counts_dirty_ = stage->selection_counts_dirty_;
    std::swap(training_model_uuid_, stage->training_model_uuid_);
    training_model_name_.swap(stage->training_model_name_);
    initial_point_cloud_.swap(stage->initial_point_cloud_);
    images_have_alpha_ = stage->images_have_alpha_;
    point_cloud_modified_ = stage->point_cloud_modified_;
    rebind_tensor(scene_center_, std::move(stage->scene_center_));
    rebind_tensor(stage->scene_center_, Tensor{});

    invalidateVisibleSelectionMaskCache();
    selection_generation_.fetch_add(1, std::memory_order_acq_rel);
    ++structure_generation_;
    // A build still running was captured from the old content; a new render generation
    // makes its install stale instead of putting the old model over the new nodes.
    render_generation_.fetch_add(1, std::memory_order_acq_rel);
    pending_mutations_ = 0;
    return stage;
}

Scene::PayloadHydrationCommitReport Scene::commitPayloadHydrationStage(std::unique_ptr<Scene> stage,
                                                                        bool adopt_selection) {
    PayloadHydrationCommitReport report;
    if (!stage || stage.get() == this) {
        return report;
    }

    for (const auto& staged : stage->nodes_) {
        if (!staged || !carries_payload(staged->type)) {
            continue;
        }
        const auto found = uuid_to_id_.find(staged->uuid);
        SceneNode* live = found == uuid_to_id_.end() ? nullptr : findNode(found->second);
        if (live == nullptr || live->type != staged->type ||
            live->hydration_state != PayloadHydrationState::UNLOADED) {
            ++report.invalidated;
            continue;
        }
        bool taken = false;
        if (staged->type == NodeType::SPLAT && staged->model) {
            if (live->model) {
                // What comes back is not borrowed by a build and dies here.
                std::unique_ptr<SplatData> returned = retireCombinedModelIfInFlight(std::move(live->model));
            }
            live->model = std::move(staged->model);
            live->gaussian_count = live->model->size();
            taken = true;
        } else if (staged->type == NodeType::POINTCLOUD && staged->point_cloud) {
            live->point_cloud = staged->point_cloud;
            live->gaussian_count = filled_rows(live->point_cloud->means);
            taken = true;
        } else if (staged->type == NodeType::MESH && staged->mesh) {
            live->mesh = staged->mesh;
            const Tensor& vertices = live->mesh->vertices;
            live->gaussian_count = vertices.is_valid() && vertices.ndim() >= 1 ? vertices.shape()[0] : 0;
            taken = true;
        }
        if (!taken) {
            ++report.invalidated;
            continue;
        }
        live->centroid = staged->centroid;
        live->hydration_state = PayloadHydrationState::LOADED;
        ++report.hydrated;
    }

    if (report.hydrated != 0) {
        {
            std::lock_guard lock(combined_model_mutex_);
            if (consolidated_) {
                consolidated_ = false;
                consolidated_slots_.clear();
                consolidation_generation_.fetch_add(1, std::memory_order_acq_rel);
            }
            dropCachedCombinedModelLocked();
        }
        invalidateCache();
    }

    std::uint64_t points = 0;
    std::uint64_t splats = 0;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::POINTCLOUD && node->point_cloud) {
            points += filled_rows(node->point_cloud->means);
        } else if (node->type == NodeType::SPLAT) {
            splats += node->gaussian_count;
        }
    }

    const bool adopt = adopt_selection && mask_fits(stage->selection_mask_, splats) &&
                       mask_fits(stage->point_cloud_selection_mask_, points);
    {
        std::unique_lock lock(selection_mutex_);
        if (adopt) {
            selection_mask_.swap(stage->selection_mask_);
            point_cloud_selection_mask_.swap(stage->point_cloud_selection_mask_);
            has_selection_ = stage->has_selection_;
            has_point_cloud_selection_ = stage->has_point_cloud_selection_;
            selected_count_ = stage->selected_count_;
        } else {
            if (!selection_mask_ || !mask_fits(selection_mask_, splats)) {
                selection_mask_.reset();
                has_selection_ = false;
            }
            if (!point_cloud_selection_mask_ || !mask_fits(point_cloud_selection_mask_, points)) {
                point_cloud_selection_mask_.reset();
                has_point_cloud_selection_ = false;
            }
        }
    }
    if (adopt) {
        selection_groups_.swap(stage->selection_groups_);
        active_selection_group_ = stage->active_selection_group_;
        next_selection_group_id_ = stage->next_selection_group_id_;
        selection_counts_dirty_ = stage->selection_counts_dirty_;
        report.selection_restored = true;
    } else {
        selection_counts_dirty_ = true;
    }
    invalidateVisibleSelectionMaskCache();

    stage.reset();
    return report;
}

bool Scene::setPayloadHydrationState(const Uuid& uuid, PayloadHydrationState state) {
    const auto found = uuid_to_id_.find(uuid);
    SceneNode* node = found == uuid_to_id_.end() ? nullptr : findNode(found->second);
    if (node == nullptr) {
        return false;
    }
    if (node->hydration_state == state) {
        return true;
    }
    node->hydration_state = state;
    if (!restore_stage_) {
        notifyMutation(MODEL_CHANGED);
    }
    return true;
}

void Scene::markPayloadDiverged(std::int32_t id) {
    if (SceneNode* node = findNode(id)) {
        node->payload_diverged = true;
    }
}

Scene::DetachedSplatModels Scene::detachSplatModelsForRemoval(std::int32_t id, bool keep_children) {
    DetachedSplatModels result;
    if (id == -1) {
        return result;
    }
    std::vector<std::int32_t> pending{id};
    while (!pending.empty()) {
        const std::int32_t current = pending.back();
        pending.pop_back();
        SceneNode* node = findNode(current);
        if (node == nullptr) {
            continue;
        }
        if (node->model) {
            std::unique_ptr<SplatData> returned = retireCombinedModelIfInFlight(std::move(node->model));
            if (returned) {
                result.emplace_back(node->uuid, std::move(returned));
            }
        }
        if (!keep_children) {
            pending.insert(pending.end(), node->children.begin(), node->children.end());
        }
    }
    if (!result.empty()) {
        invalidateCache();
        std::lock_guard lock(combined_model_mutex_);
        direct_model_ = nullptr;
    }
    return result;
}

} // namespace vnh::core
