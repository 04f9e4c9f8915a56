// Views of the selection in the row order of the combined model: the source index map,
// the visible selection mask and the per-row-group node masks.

#include <algorithm>
#include <mutex>
#include <numeric>
#include <unordered_set>

#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {

std::shared_ptr<Tensor> Scene::getVisibleSelectionIndices() const {
    (void)getCombinedModel(); // installs a finished background build first
    std::lock_guard lock(combined_model_mutex_);
    if (source_indices_ == nullptr && direct_model_ != nullptr &&
        direct_model_->size() != single_node_total_gaussians_) {
        // One node stands for the combined model: its rows sit at its offset.
        const std::uint64_t size = direct_model_->size();
        std::vector<int> rows(size);
        std::iota(rows.begin(), rows.end(), static_cast<int>(single_node_offset_));
        source_indices_ = std::make_shared<Tensor>(
            Tensor::from_vector(rows, TensorShape{size}, Device::CPU).to(Device::CUDA));
    }
    return source_indices_;
}

void Scene::invalidateVisibleSelectionMaskCache() const { visible_selection_mask_cache_ = {}; }

std::shared_ptr<Tensor> Scene::getVisibleSelectionMask() const {
    const std::shared_ptr<Tensor> mask = getSelectionMask(SelectionDomain::Splat);
    if (mask == nullptr) {
        return nullptr;
    }
    const SplatData* model = getCombinedModel();
    if (model == nullptr || model->size() == mask->numel()) {
        return mask;
    }
    const std::shared_ptr<Tensor> indices = getVisibleSelectionIndices();
    if (indices == nullptr || !indices->is_valid() || indices->numel() != model->size()) {
        return nullptr;
    }
    VisibleSelectionMaskCache& cache = visible_selection_mask_cache_;
    const std::uint64_t selection_generation = selectionGeneration();
    const std::uint64_t render_generation = renderGeneration();
    if (cache.mask != nullptr && cache.source_mask == mask.get() && cache.combined_model == model &&
        cache.source_indices == indices.get() && cache.selection_generation == selection_generation &&
        cache.render_generation == render_generation) {
        return cache.mask;
    }
    const Tensor at = indices->device() == mask->device() ? *indices : indices->to(mask->device());
    cache = VisibleSelectionMaskCache{std::make_shared<Tensor>(mask->index_select(0, at).contiguous()), mask.get(),
                                      model, indices.get(), selection_generation, render_generation};
    return cache.mask;
}

std::vector<bool> Scene::getSelectedNodeMask(const std::string& name) const {
    const SceneNode* target = name.empty() ? nullptr : getNode(name);
    if (target != nullptr && target->type == NodeType::CROPBOX && target->parent_id != -1 &&
        findNode(target->parent_id) == nullptr) {
        return {}; // a crop box whose carrier is gone selects nothing at all
    }
    return getSelectedNodeMask(std::vector<std::string>{name});
}

std::vector<bool> Scene::getSelectedNodeMask(const std::vector<std::string>& names) const {
    const bool by_slot = consolidatedWithSlots();
    std::vector<const SceneNode*> groups; // the node of each row group (null: tombstone or gone)
    if (by_slot) {
        groups.reserve(consolidated_slots_.size());
        for (const ConsolidatedNodeSlot& slot : consolidated_slots_) {
            groups.push_back(slot.node_id == -1 ? nullptr : findNode(slot.node_id));
        }
    } else {
        for (const auto& node : nodes_) {
            if (node->model && node->visible.get() && parentEffectivelyVisible(*node)) {
                groups.push_back(node.get());
            }
        }
    }

    std::unordered_set<std::int32_t> targets;
    for (const std::string& name : names) {
        if (name.empty()) {
            continue;
        }
        const SceneNode* target = getNode(name);
        if (target == nullptr) {
            continue;
        }
        if (target->type == NodeType::CROPBOX && target->parent_id != -1) {
            // A crop box stands for the node it is attached to.
            target = findNode(target->parent_id);
            if (target == nullptr) {
                continue;
            }
        }
        targets.insert(target->id);
    }

    std::vector<bool> mask(groups.size(), false);
    if (targets.empty()) {
        return mask;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // The node or one of its ancestors; the walk is bounded so a broken chain ends.
        std::size_t steps = 0;
        for (const SceneNode* node = groups[i]; node != nullptr && steps <= nodes_.size(); ++steps) {
            if (targets.contains(node->id)) {
                mask[i] = true;
                break;
            }
            node = node->parent_id == -1 ? nullptr : findNode(node->parent_id);
        }
    }
    return mask;
}

} // namespace vnh::core
