// Selection capture and restore, per-node slices, resizing after topology changes and the
// check of a consolidated slot table before slices are cut from it.

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/logger/logger.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {
namespace {

bool usable(const std::shared_ptr<Tensor>& mask) noexcept { return mask != nullptr && mask->is_valid(); }

} // namespace

Scene::SelectionStateMetadata Scene::captureSelectionStateMetadata() const {
    SelectionStateMetadata metadata;
    metadata.has_selection = hasSelection();
    metadata.groups = selection_groups_;
    metadata.active_group_id = active_selection_group_;
    metadata.next_group_id = next_selection_group_id_;
    return metadata;
}

Scene::SelectionStateSnapshot Scene::captureSelectionState() const {
    SelectionStateSnapshot snapshot;
    if (const std::shared_ptr<Tensor> mask = getSelectionMask(SelectionDomain::Splat)) {
        snapshot.selection_mask = std::make_shared<Tensor>(mask->clone());
    }
    SelectionStateMetadata metadata = captureSelectionStateMetadata();
    snapshot.groups = std::move(metadata.groups);
    snapshot.active_group_id = metadata.active_group_id;
    snapshot.next_group_id = metadata.next_group_id;
    snapshot.has_selection = metadata.has_selection;
    return snapshot;
}

void Scene::restoreSelectionState(const SelectionStateSnapshot& snapshot) {
    const std::uint64_t capacity = currentSelectionCapacity(SelectionDomain::Splat);
    const std::shared_ptr<Tensor>& source = snapshot.selection_mask;
    const bool present = snapshot.has_selection && usable(source) && source->numel() > 0;
    const bool fits = present && source->numel() == capacity;
    if (present && !fits) {
        VNH_LOG_WARN("Ignoring restored selection_mask with stale size: scene has {}, mask has {}", capacity,
                     source->numel());
    }
    std::shared_ptr<Tensor> restored;
    std::uint64_t count = 0;
    if (fits) {
        restored = std::make_shared<Tensor>(source->clone());
        count = restored->count_nonzero();
    }
    {
        std::unique_lock lock(selection_mutex_);
        selection_mask_ = std::move(restored);
        has_selection_ = fits;
        selection_counts_dirty_ = false;
        selected_count_ = count;
    }
    selection_groups_ = snapshot.groups;
    active_selection_group_ = snapshot.active_group_id;
    next_selection_group_id_ = snapshot.next_group_id;
    if (next_selection_group_id_ == 0 && selection_groups_.size() != 255) {
        // A stale "exhausted" marker: hand out the lowest free id instead.
        std::array<bool, 256> used{};
        for (const SelectionGroup& group : selection_groups_) {
            used[group.id] = true;
        }
        for (unsigned id = 1; id <= 255; ++id) {
            if (!used[id]) {
                next_selection_group_id_ = static_cast<std::uint8_t>(id);
                break;
            }
        }
    }
    emitSelectionChanged(fits, count);
    notifySelectionMutation();
}

void Scene::installRestoreSelectionState(RestoreSelectionState state) {
    std::swap(state.selection_mask, selection_mask_);
    std::swap(state.point_cloud_selection_mask, point_cloud_selection_mask_);
    std::swap(state.groups, selection_groups_);
    active_selection_group_ = state.active_group_id;
    next_selection_group_id_ = state.next_group_id;
    has_selection_ = state.has_selection;
    has_point_cloud_selection_ = state.has_point_cloud_selection;
    selected_count_ = 0;
    for (const SelectionGroup& group : selection_groups_) {
        selected_count_ += group.count;
    }
    selection_counts_dirty_ = false;
    // `state` now holds the previous masks and groups and releases them here.
}

void Scene::resetSelectionState() {
    Transaction transaction(*this);
    {
        std::unique_lock lock(selection_mutex_);
        selection_mask_.reset();
        point_cloud_selection_mask_.reset();
        has_selection_ = false;
        has_point_cloud_selection_ = false;
        selected_count_ = 0;
    }
    selection_groups_.clear();
    active_selection_group_ = 0;
    next_selection_group_id_ = 1;
    selection_counts_dirty_ = false;
    addSelectionGroup("Group 1", glm::vec3(0.0f));
    notifySelectionMutation();
}

// --- per-node slices ------------------------------------------------------------------------

Scene::SelectionSlices Scene::capturePerNodeSelectionSlices(SelectionDomain domain) const {
    if (domain == SelectionDomain::Splat) {
        validateConsolidatedSelectionTopology();
    }
    const std::uint64_t capacity = currentSelectionCapacity(domain);
    const std::shared_ptr<Tensor> mask = getSelectionMask(domain);
    SelectionSlices slices;
    if (!usable(mask) || mask->ndim() != 1 || mask->numel() != capacity) {
        return slices;
    }
    std::uint64_t offset = 0;
    for (const auto& node : nodes_) {
        const std::uint64_t size = nodeSelectionCapacity(*node, domain);
        if (size == 0) {
            continue;
        }
        const Tensor view = mask->slice(0, offset, offset + size);
        if (view.count_nonzero() != 0) {
            slices.insert_or_assign(node->uuid, view.clone());
        }
        offset += size;
    }
    return slices;
}

Scene::SelectionSlices Scene::capturePerNodeSelectionSlices() const {
    return capturePerNodeSelectionSlices(SelectionDomain::Splat);
}

void Scene::applyPerNodeSelectionSlices(SelectionDomain domain, const SelectionSlices& slices) {
    const std::uint64_t capacity = currentSelectionCapacity(domain);
    const auto first_valid = std::ranges::find_if(slices, [](const auto& entry) { return entry.second.is_valid(); });
    if (capacity == 0 || first_valid == slices.end()) {
        setSelectionMask(domain, nullptr);
        return;
    }
    const Device device = first_valid->second.device();
    Tensor mask = Tensor::zeros({capacity}, device, DataType::UInt8);
    std::uint64_t offset = 0;
    for (const auto& node : nodes_) {
        const std::uint64_t size = nodeSelectionCapacity(*node, domain);
        if (size == 0) {
            continue;
        }
        const auto it = slices.find(node->uuid);
        if (it != slices.end() && it->second.is_valid()) {
            const std::uint64_t k = it->second.numel();
            const std::uint64_t m = std::min(k, size);
            if (k != size) {
                VNH_LOG_WARN("Selection slice length mismatch for node '{}' (uuid={}): range has {}, slice has {}; "
                             "copying {} and zero-filling the remainder",
                             node->name, node->uuid.to_string(), size, k, m);
            }
            if (m > 0) {
                Tensor slice = it->second;
                if (slice.device() != device) {
                    slice = slice.to(device);
                }
                if (slice.dtype() != DataType::UInt8) {
                    slice = slice.to(DataType::UInt8);
                }
                slice = slice.contiguous();
                if (slice.ndim() != 1) {
                    slice = slice.reshape(TensorShape{k});
                }
                Tensor rows = mask.slice(0, offset, offset + m);
                rows.copy_(slice.slice(0, 0, m));
            }
        }
        offset += size;
    }
    setSelectionMask(domain, std::make_shared<Tensor>(std::move(mask)));
}

void Scene::applyPerNodeSelectionSlices(const SelectionSlices& slices) {
    applyPerNodeSelectionSlices(SelectionDomain::Splat, slices);
}

std::shared_ptr<Tensor> Scene::selectionMaskSliceForNode(std::int32_t node_id) const {
    if (node_id == -1) {
        return nullptr;
    }
    const std::uint64_t capacity = currentSelectionCapacity(SelectionDomain::Splat);
    const std::shared_ptr<Tensor> mask = getSelectionMask(SelectionDomain::Splat);
    if (!usable(mask) || mask->ndim() != 1 || mask->numel() != capacity) {
        return nullptr;
    }
    std::uint64_t offset = 0;
    for (const auto& node : nodes_) {
        const std::uint64_t size = nodeSelectionCapacity(*node, SelectionDomain::Splat);
        if (node->id == node_id) {
            if (node->type != NodeType::SPLAT || size == 0 || size > capacity - offset) {
                return nullptr;
            }
            return std::make_shared<Tensor>(mask->slice(0, offset, offset + size));
        }
        offset += size;
    }
    return nullptr;
}

// --- resizing ------------------------------------------------------------------------------------

void Scene::resizeSelectionIfSizeMismatch(std::uint64_t capacity) {
    resizeSelectionIfSizeMismatch(SelectionDomain::Splat, capacity);
}

void Scene::resizeSelectionIfSizeMismatch(SelectionDomain domain, std::uint64_t capacity) {
    bool flag = false;
    std::uint64_t count = 0;
    {
        std::unique_lock lock(selection_mutex_);
        const bool splat = domain == SelectionDomain::Splat;
        std::shared_ptr<Tensor>& mask = splat ? selection_mask_ : point_cloud_selection_mask_;
        bool& has = splat ? has_selection_ : has_point_cloud_selection_;
        if (!usable(mask) || mask->numel() == capacity) {
            return;
        }
        const std::uint64_t old_count = mask->numel();
        VNH_LOG_WARN("Resizing {} selection mask after topology change: scene has {}, mask has {}",
                     splat ? "splat" : "point-cloud", capacity, old_count);
        if (capacity > 0) {
            // The common prefix keeps its group ids; per-node slices are what keeps a
            // selection with its nodes.
            Tensor resized = Tensor::zeros({capacity}, mask->device(), mask->dtype());
            if (mask->ndim() == 1) {
                const std::uint64_t keep = std::min(old_count, capacity);
                if (keep > 0) {
                    Tensor head = resized.slice(0, 0, keep);
                    head.copy_(mask->slice(0, 0, keep));
                }
            }
            count = static_cast<std::uint64_t>(
                static_cast<std::int32_t>(resized.ne(0).to(DataType::Float32).sum_scalar()));
            mask = std::make_shared<Tensor>(std::move(resized));
            has = count > 0;
        } else {
            mask.reset();
            has = false;
            count = 0;
        }
        flag = has;
    }
    if (!restore_stage_) {
        pending_mutations_ |= SELECTION_CHANGED;
    }
    emitSelectionChanged(flag, count);
}

// --- consolidated topology ------------------------------------------------------------------------

void Scene::validateConsolidatedSelectionTopology() const {
    if (!consolidated_) {
        return;
    }
    const auto reason = [&]() -> std::string {
        const SplatData* model = combined_model_.get();
        if (model == nullptr) {
            return "combined model is missing";
        }
        const std::vector<ConsolidatedNodeSlot>& slots = consolidated_slots_;
        if (slots.empty()) {
            return "consolidated slot table is empty";
        }
        std::size_t position = 0; // the next node to look at
        std::uint64_t ordered_total = 0;
        for (const ConsolidatedNodeSlot& slot : slots) {
            if (slot.node_id == -1) {
                return "consolidated slot table contains a removed-node tombstone";
            }
            const SceneNode* found = nullptr;
            while (position < nodes_.size()) {
                const SceneNode& node = *nodes_[position++];
                if (node.id == slot.node_id) {
                    found = &node;
                    break;
                }
                if (node.type == NodeType::SPLAT && node.gaussian_count != 0) {
                    return "SPLAT node '" + node.name + "' is missing from the ordered slot table";
                }
            }
            if (found == nullptr) {
                return "slot node id " + std::to_string(slot.node_id) + " is absent or out of nodes_ order";
            }
            if (found->type != NodeType::SPLAT) {
                return "slot node '" + found->name + "' is not a SPLAT";
            }
            if (found->gaussian_count != slot.gaussian_count) {
                return "slot count for node '" + found->name + "' is " + std::to_string(slot.gaussian_count) +
                       ", node count is " + std::to_string(found->gaussian_count);
            }
            ordered_total += slot.gaussian_count;
        }
        for (; position < nodes_.size(); ++position) {
            const SceneNode& node = *nodes_[position];
            if (node.type == NodeType::SPLAT && node.gaussian_count != 0) {
                return "SPLAT node '" + node.name + "' trails the ordered slot table";
            }
        }
        std::uint64_t node_total = 0;
        for (const auto& node : nodes_) {
            if (node->type == NodeType::SPLAT) {
                node_total += node->gaussian_count;
            }
        }
        if (ordered_total != node_total) {
            return "ordered slot total is " + std::to_string(ordered_total) + ", canonical nodes_ total is " +
                   std::to_string(node_total);
        }
        if (ordered_total != model->size()) {
            return "combined model size is " + std::to_string(model->size()) + ", ordered slot total is " +
                   std::to_string(ordered_total);
        }
        return {};
    }();
    if (!reason.empty()) {
        VNH_LOG_ERROR("Selection slice capture rejected inconsistent consolidated topology: {}", reason);
        throw SelectionTopologyError(reason);
    }
}

} // namespace vnh::core
