// Camera nodes, the camera lists of the trainer and viewer, and the scene-level data a
// dataset brings (initial point cloud, scene centre, alpha flag) plus the visible meshes.

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/camera/camera.hpp"
#include "core/logger/logger.hpp"
#include "core/mesh_data.hpp"
#include "core/path_text.hpp"
#include "core/point_cloud.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {

namespace {

bool is_camera_node(const SceneNode& node) { return node.type == NodeType::CAMERA && node.camera != nullptr; }

void refresh_node_paths(SceneNode& node) {
    node.image_path = path_to_utf8(node.camera->image_path());
    node.mask_path = path_to_utf8(node.camera->mask_path());
    node.depth_path = path_to_utf8(node.camera->depth_path());
}

template <class Cache>
bool cache_current(const Cache& cache, std::uint64_t render_generation, std::uint64_t structure_generation) {
    return cache.valid && cache.render_generation == render_generation &&
           cache.structure_generation == structure_generation;
}

} // namespace

bool Scene::passesVisibilityFilter(const SceneNode& node) const {
    return node.visible.get() && parentEffectivelyVisible(node);
}

std::int32_t Scene::addCamera(std::string name, std::int32_t parent_id, std::shared_ptr<Camera> camera) {
    if (!camera) {
        VNH_LOG_WARN("Cannot add camera node '{}': camera is null", name);
        return -1;
    }
    auto node = std::make_unique<SceneNode>();
    node->type = NodeType::CAMERA;
    node->name = makeUniqueName(name);
    node->parent_id = parent_id;
    node->camera_uid = camera->uid();
    node->camera = std::move(camera);
    refresh_node_paths(*node);
    return insertNode(std::move(node), false, std::nullopt);
}

std::int32_t Scene::addCameraGroup(std::string name, std::int32_t parent_id, std::uint64_t camera_count) {
    auto node = std::make_unique<SceneNode>();
    node->type = NodeType::CAMERA_GROUP;
    node->name = std::move(name);
    node->parent_id = parent_id;
    node->gaussian_count = camera_count;
    const SceneNode* added = node.get();
    const std::int32_t id = insertNode(std::move(node), false, std::nullopt);
    if (id >= 0) {
        VNH_LOG_DEBUG("Added camera group '{}' (id={}, {} cameras)", added->name, id, camera_count);
    }
    return id;
}

void Scene::setCameraTrainingEnabled(std::int32_t id, bool enabled) {
    SceneNode* node = findNode(id);
    if (node == nullptr || node->type != NodeType::CAMERA || node->training_enabled == enabled) {
        return;
    }
    node->training_enabled = enabled;
    if (restore_stage_) {
        return;
    }
    notifyMutation(VISIBILITY_CHANGED);
}

void Scene::setCameraTrainingEnabled(std::string_view name, bool enabled) {
    const std::int32_t id = getNodeIdByName(name);
    if (id != -1) {
        setCameraTrainingEnabled(id, enabled);
    }
}

bool Scene::isCameraTrainingEnabled(std::int32_t camera_uid) const {
    for (const auto& node : nodes_) {
        if (is_camera_node(*node) && node->camera->uid() == camera_uid) {
            return node->training_enabled;
        }
    }
    return true;
}

std::unordered_set<std::int32_t> Scene::getTrainingDisabledCameraUids() const {
    std::unordered_set<std::int32_t> uids;
    for (const auto& node : nodes_) {
        if (is_camera_node(*node) && !node->training_enabled) {
            uids.insert(node->camera->uid());
        }
    }
    return uids;
}

std::uint64_t Scene::getActiveCameraCount() const {
    std::uint64_t count = 0;
    for (const auto& node : nodes_) {
        if (is_camera_node(*node) && node->training_enabled) {
            ++count;
        }
    }
    return count;
}

std::vector<std::shared_ptr<Camera>> Scene::getActiveCameras() const {
    std::vector<std::shared_ptr<Camera>> cameras;
    for (const auto& node : nodes_) {
        if (is_camera_node(*node) && node->training_enabled) {
            cameras.push_back(node->camera);
        }
    }
    return cameras;
}

const std::vector<std::shared_ptr<Camera>>& Scene::getAllCamerasCached() const {
    const std::uint64_t render = renderGeneration();
    if (!cache_current(all_cameras_cache_, render, structure_generation_)) {
        auto& cameras = all_cameras_cache_.cameras;
        cameras.clear();
        cameras.reserve(nodes_.size());
        for (const auto& node : nodes_) {
            if (is_camera_node(*node)) {
                cameras.push_back(node->camera);
            }
        }
        all_cameras_cache_.render_generation = render;
        all_cameras_cache_.structure_generation = structure_generation_;
        all_cameras_cache_.valid = true;
    }
    return all_cameras_cache_.cameras;
}

std::vector<std::shared_ptr<Camera>> Scene::getAllCameras() const { return getAllCamerasCached(); }

const std::vector<std::shared_ptr<const Camera>>& Scene::getVisibleCamerasCached() const {
    const std::uint64_t render = renderGeneration();
    if (!cache_current(visible_cameras_cache_, render, structure_generation_)) {
        auto& cameras = visible_cameras_cache_.cameras;
        cameras.clear();
        cameras.reserve(nodes_.size());
        for (const auto& node : nodes_) {
            if (is_camera_node(*node) && passesVisibilityFilter(*node)) {
                cameras.push_back(node->camera);
            }
        }
        visible_cameras_cache_.render_generation = render;
        visible_cameras_cache_.structure_generation = structure_generation_;
        visible_cameras_cache_.valid = true;
    }
    return visible_cameras_cache_.cameras;
}

std::vector<std::shared_ptr<const Camera>> Scene::getVisibleCameras() const { return getVisibleCamerasCached(); }

std::shared_ptr<const Camera> Scene::getCameraByUid(std::int32_t camera_uid) const {
    for (const auto& node : nodes_) {
        if (is_camera_node(*node) && node->camera->uid() == camera_uid) {
            return node->camera;
        }
    }
    return nullptr;
}

std::optional<glm::mat4> Scene::getCameraSceneTransformByUid(std::int32_t camera_uid) const {
    for (const auto& node : nodes_) {
        if (is_camera_node(*node) && node->camera->uid() == camera_uid) {
            return getWorldTransform(node->id);
        }
    }
    return std::nullopt;
}

std::vector<glm::mat4> Scene::getVisibleCameraSceneTransforms() const {
    std::vector<glm::mat4> transforms;
    for (const auto& node : nodes_) {
        if (is_camera_node(*node) && passesVisibilityFilter(*node)) {
            transforms.push_back(getWorldTransform(node->id));
        }
    }
    return transforms;
}

Scene::CameraTrainingCounts Scene::getCameraTrainingCounts(std::int32_t group_id) const {
    CameraTrainingCounts counts;
    const SceneNode* group = findNode(group_id);
    if (group == nullptr || group->type != NodeType::CAMERA_GROUP) {
        return counts;
    }
    for (const std::int32_t child_id : group->children) {
        const SceneNode* child = findNode(child_id);
        if (child == nullptr || !is_camera_node(*child)) {
            continue;
        }
        ++counts.total;
        if (child->training_enabled) {
            ++counts.enabled;
        }
    }
    return counts;
}

bool Scene::setCameraDepthPath(const Camera* camera, const std::filesystem::path& path) {
    if (camera == nullptr) {
        return false;
    }
    for (const auto& node : nodes_) {
        if (node->type == NodeType::CAMERA && node->camera.get() == camera) {
            node->camera->set_depth_path(path);
            node->depth_path = path_to_utf8(node->camera->depth_path());
            return true;
        }
    }
    return false;
}

std::uint64_t Scene::rebaseCameraAssetPaths(const std::filesystem::path& old_root,
                                            const std::filesystem::path& new_root) {
    std::uint64_t visited = 0;
    for (const auto& node : nodes_) {
        if (!is_camera_node(*node)) {
            continue;
        }
        node->camera->rebase_asset_paths(old_root, new_root);
        refresh_node_paths(*node);
        ++visited;
    }
    return visited;
}

std::vector<std::string> Scene::revalidateCameraImagePresence() {
    std::vector<std::string> missing;
    for (const auto& node : nodes_) {
        if (!is_camera_node(*node) || node->camera->image_path().empty()) {
            continue;
        }
        Camera& camera = *node->camera;
        std::error_code error;
        const bool present = std::filesystem::is_regular_file(camera.image_path(), error) && !error;
        camera.set_has_image(present);
        if (!present) {
            missing.push_back(camera.image_name().empty() ? path_to_utf8(camera.image_path().filename())
                                                          : camera.image_name());
        }
    }
    return missing;
}

void Scene::setInitialPointCloud(std::shared_ptr<PointCloud> point_cloud) {
    initial_point_cloud_ = std::move(point_cloud);
    point_cloud_modified_ = false;
    VNH_LOG_DEBUG("Set initial point cloud ({})", initial_point_cloud_ ? "valid" : "null");
}

void Scene::setSceneCenter(Tensor center) {
    rebind_tensor(scene_center_, std::move(center));
    if (scene_center_.is_valid() && scene_center_.numel() >= 3) {
        const std::vector<float> values = scene_center_.to(Device::CPU).to(DataType::Float32).contiguous().to_vector();
        VNH_LOG_DEBUG("Set scene center to [{:.3f}, {:.3f}, {:.3f}]", values[0], values[1], values[2]);
    } else {
        VNH_LOG_DEBUG("Set scene center (invalid/empty)");
    }
}

std::vector<Scene::VisibleMesh> Scene::getVisibleMeshes() const {
    std::vector<VisibleMesh> meshes;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::MESH && node->mesh && passesVisibilityFilter(*node)) {
            meshes.push_back(VisibleMesh{node->mesh.get(), getWorldTransform(node->id), node->id, false});
        }
    }
    return meshes;
}

} // namespace vnh::core
