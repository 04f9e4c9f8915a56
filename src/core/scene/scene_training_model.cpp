// The training-model binding (by node UUID, so it survives renames, id changes and restore)
// and the two ways of putting a new model into an existing splat node.

#include <utility>

#include "core/logger/logger.hpp"
#include "core/scene/node_centroid.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {

void Scene::setTrainingModelNode(const Uuid& uuid) {
    if (uuid.is_nil()) {
        training_model_uuid_ = Uuid{};
        training_model_name_.clear();
        VNH_LOG_DEBUG("Cleared training model node");
        return;
    }
    const SceneNode* node = findNode(getNodeIdByUuid(uuid));
    if (node == nullptr) {
        VNH_LOG_ERROR("Cannot set training model node: UUID {} does not resolve", uuid.to_string());
        training_model_uuid_ = Uuid{};
        training_model_name_.clear();
        return;
    }
    training_model_uuid_ = uuid;
    training_model_name_ = node->name;
    VNH_LOG_DEBUG("Set training model node to '{}' ({})", training_model_name_, uuid.to_string());
}

void Scene::setTrainingModelNode(const std::string& name) {
    if (name.empty()) {
        setTrainingModelNode(Uuid{});
        return;
    }
    const SceneNode* node = getNode(name);
    if (node == nullptr) {
        VNH_LOG_ERROR("Cannot set training model node: display label '{}' does not resolve", name);
        setTrainingModelNode(Uuid{});
        return;
    }
    // Copied: the binding may clear fields the node reference points into.
    const Uuid uuid = node->uuid;
    setTrainingModelNode(uuid);
}

void Scene::setTrainingModelNode(std::int32_t id) {
    if (id == -1) {
        setTrainingModelNode(Uuid{});
        return;
    }
    const SceneNode* node = findNode(id);
    if (node == nullptr) {
        VNH_LOG_ERROR("Cannot set training model node: NodeId {} does not resolve", id);
        setTrainingModelNode(Uuid{});
        return;
    }
    const Uuid uuid = node->uuid;
    setTrainingModelNode(uuid);
}

void Scene::setTrainingModel(std::unique_ptr<SplatData> model, const std::string& name) {
    const std::int32_t existing = getNodeIdByName(name);
    if (existing == -1) {
        const std::int32_t id = addSplat(name, std::move(model), -1);
        if (id != -1) {
            setTrainingModelNode(id);
            VNH_LOG_INFO("Created training model node '{}' from checkpoint", name);
        }
        return;
    }
    const SceneNode* node = findNode(existing);
    if (node == nullptr || node->type != NodeType::SPLAT) {
        VNH_LOG_WARN("Cannot set training model '{}': existing node is not a splat", name);
        return; // the model dies with this scope
    }
    replaceNodeModel(name, std::move(model));
    setTrainingModelNode(existing);
    VNH_LOG_INFO("Replaced training model node '{}' from checkpoint", name);
}

SplatData* Scene::getTrainingModel() {
    SceneNode* node = findNode(getNodeIdByUuid(training_model_uuid_));
    return node != nullptr ? node->model.get() : nullptr;
}

const SplatData* Scene::getTrainingModel() const {
    const SceneNode* node = findNode(getNodeIdByUuid(training_model_uuid_));
    return node != nullptr ? node->model.get() : nullptr;
}

std::uint64_t Scene::getTrainingModelGaussianCount() const {
    const SceneNode* node = findNode(getNodeIdByUuid(training_model_uuid_));
    return node != nullptr && node->model ? node->gaussian_count : 0;
}

std::int32_t Scene::getTrainingModelNodeId() const {
    return training_model_uuid_.is_nil() ? -1 : getNodeIdByUuid(training_model_uuid_);
}

bool Scene::hasTrainingData() const {
    for (const auto& node : nodes_) {
        if (node->type == NodeType::CAMERA && node->camera != nullptr) {
            return true;
        }
    }
    return false;
}

bool Scene::isTrainingModelEffectivelyVisible() const {
    const SceneNode* node = findNode(getNodeIdByUuid(training_model_uuid_));
    return node != nullptr && node->model && node->visible.get() && parentEffectivelyVisible(*node);
}

void Scene::syncTrainingModelTopology(std::uint64_t gaussian_count) {
    if (SceneNode* node = findNode(getNodeIdByUuid(training_model_uuid_)); node != nullptr) {
        node->gaussian_count = gaussian_count;
    }
    invalidateCache();
}

void Scene::replaceNodeModel(const std::string& name, std::unique_ptr<SplatData> model) {
    if (!model) {
        VNH_LOG_WARN("replaceNodeModel: model for node '{}' is null", name);
        return;
    }
    SceneNode* node = findNode(getNodeIdByName(name));
    if (node == nullptr) {
        VNH_LOG_WARN("replaceNodeModel: node '{}' not found", name);
        return;
    }
    if (node->type != NodeType::SPLAT) {
        VNH_LOG_WARN("replaceNodeModel: node '{}' is not a splat node", name);
        return;
    }

    // The consolidated and cached combined models were built from the old model.
    if (consolidated_) {
        dropConsolidation();
    } else {
        releaseCombinedModel();
    }

    const std::uint64_t count = model->size();
    const glm::vec3 centroid = splatModelCentroid(model.get());
    VNH_LOG_DEBUG("replaceNodeModel '{}': {} -> {} gaussians", name, node->gaussian_count, count);

    // A model a background build still reads lives on in the registry.
    std::unique_ptr<SplatData> old = retireCombinedModelIfInFlight(std::move(node->model));
    old.reset();
    node->model = std::move(model);
    node->gaussian_count = count;
    node->centroid = centroid;
    node->hydration_state = PayloadHydrationState::LOADED;

    if (!restore_stage_) {
        notifyMutation(MODEL_CHANGED);
    }
}

std::unique_ptr<SplatData> Scene::swapNodeModel(const std::string& name, std::unique_ptr<SplatData> model) {
    SceneNode* node = findNode(getNodeIdByName(name));
    if (node == nullptr) {
        VNH_LOG_WARN("swapNodeModel: node '{}' not found", name);
        return model;
    }
    const std::uint64_t count = model ? model->size() : 0;
    const glm::vec3 centroid = model ? splatModelCentroid(model.get()) : node->centroid;

    std::unique_ptr<SplatData> previous = retireCombinedModelIfInFlight(std::move(node->model));
    const bool loaded = model != nullptr;
    node->model = std::move(model);
    node->gaussian_count = count;
    node->centroid = centroid;
    node->hydration_state = loaded ? PayloadHydrationState::LOADED : PayloadHydrationState::UNLOADED;

    if (!restore_stage_) {
        notifyMutation(MODEL_CHANGED);
    }
    return previous;
}

} // namespace vnh::core
