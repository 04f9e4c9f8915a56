// Private copies of the visible splat nodes for exports, applying soft deletion to every
// splat node, and the live Gaussian count per node.

#include <algorithm>
#include <exception>
#include <limits>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/logger/logger.hpp"
#include "core/scene/node_centroid.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"
#include "core/splat_data_transform.hpp"

namespace vnh::core {
namespace {

// Device bytes of the model's tensors that a deep copy duplicates on the GPU.
std::uint64_t device_bytes(const SplatData& model) {
    const Tensor* tensors[] = {&model.means(),    &model.sh0(),         &model.shN(),
                               &model.shN_value_bounds(), &model.scaling_raw(), &model.rotation_raw(),
                               &model.opacity_raw(),      &model.deleted(),     &model.densification_info(),
                               &model.max_screen_share()};
    std::uint64_t total = 0;
    for (const Tensor* tensor : tensors) {
        if (!tensor->is_valid() || tensor->device() != Device::CUDA) {
            continue;
        }
        const std::uint64_t elements = tensor->numel();
        const std::uint64_t size = dtype_size(tensor->dtype());
        if (size != 0 && elements > std::numeric_limits<std::uint64_t>::max() / size) {
            throw std::runtime_error("The scene snapshot is too large.");
        }
        const std::uint64_t bytes = elements * size;
        if (bytes > std::numeric_limits<std::uint64_t>::max() - total) {
            throw std::runtime_error("The scene snapshot is too large.");
        }
        total += bytes;
    }
    return total;
}

void add_bytes(std::uint64_t& total, std::uint64_t bytes) {
    if (bytes > std::numeric_limits<std::uint64_t>::max() - total) {
        throw std::runtime_error("The scene snapshot is too large.");
    }
    total += bytes;
}

// Whether the device has room for `bytes` more. Asked before the first copy, so a refusal
// costs no GPU work.
bool device_memory_covers(std::uint64_t bytes) {
    std::size_t free = 0;
    std::size_t total = 0;
    if (cuda::mem_get_info(&free, &total) != cuda::Status::Success) {
        (void)cuda::get_last_error();
        return true; // no answer: let the copies report a real shortage
    }
    return bytes <= free;
}

void finish_device_work() {
    const cuda::Status status = cuda::device_synchronize();
    if (status != cuda::Status::Success) {
        throw std::runtime_error(std::string("Could not finish the scene snapshot: ") + cuda::get_error_string(status));
    }
}

bool on_device(const SplatData& model) { return model.means().is_valid() && model.means().device() == Device::CUDA; }

} // namespace

// --- snapshots ------------------------------------------------------------------------------------

std::shared_ptr<SplatData> Scene::SplatSnapshot::materialize() const {
    const std::uint64_t n = model != nullptr ? model->size() : 0;
    if (model == nullptr || row_offset > n || row_count > n - row_offset) {
        throw std::runtime_error("Invalid scene snapshot range.");
    }
    if (row_offset == 0 && row_count == n && sh_degree == model->get_active_sh_degree()) {
        return model;
    }
    const Device device = model->means().device();
    Tensor rows = Tensor::zeros_bool({n}, device);
    if (row_count > 0) {
        rows.slice(0, row_offset, row_offset + row_count).fill_(1.0f);
    }
    if (model->has_deleted_mask()) {
        Tensor live = model->deleted().logical_not();
        if (live.device() != device) {
            live = live.to(device);
        }
        rows = rows.logical_and(live);
    }
    auto result = std::make_shared<SplatData>(extract_by_mask(*model, rows));
    result->set_active_sh_degree(std::clamp(sh_degree, 0, result->get_max_sh_degree()));
    return result;
}

std::vector<Scene::SplatSnapshot> Scene::snapshotVisibleSplats() const {
    // Keep the owner of the live training model from changing it while it is copied; a
    // thread that already holds the live lock does not lock again.
    std::shared_lock<std::shared_mutex> live_lock;
    if (std::shared_mutex* live = liveModelMutex(); live != nullptr && live_model_lock_depth() == 0) {
        live_lock = std::shared_lock(*live);
    }
    noteLiveModelLockAcquired();
    struct DepthGuard {
        const Scene& scene;
        ~DepthGuard() { scene.noteLiveModelLockReleased(); }
    } depth_guard{*this};

    const std::vector<VisibleSplatNodeSlot> slots = getVisibleSplatNodeSlots();
    if (slots.empty()) {
        return {};
    }
    const bool consolidated = consolidatedWithSlots();
    const SplatData* consolidated_model = nullptr;
    std::uint64_t estimate = 0;
    if (consolidated) {
        consolidated_model = getCombinedModel();
        if (consolidated_model == nullptr) {
            throw std::runtime_error("The consolidated scene is not ready to capture.");
        }
        estimate = device_bytes(*consolidated_model);
    } else {
        for (const VisibleSplatNodeSlot& slot : slots) {
            add_bytes(estimate, device_bytes(*slot.node->model));
        }
    }
    if (estimate != 0 && !device_memory_covers(estimate)) {
        throw std::runtime_error(
            "There is not enough free graphics memory to prepare this scene. Free some memory and retry.");
    }

    std::vector<SplatSnapshot> snapshots;
    snapshots.reserve(slots.size());
    bool synchronise = false;
    try {
        if (consolidated) {
            synchronise = estimate != 0;
            const auto copy = std::make_shared<SplatData>(consolidated_model->clone());
            std::vector<std::uint64_t> offsets(consolidated_slots_.size(), 0);
            for (std::size_t k = 1; k < consolidated_slots_.size(); ++k) {
                offsets[k] = offsets[k - 1] + consolidated_slots_[k - 1].gaussian_count;
            }
            for (const VisibleSplatNodeSlot& slot : slots) {
                const ConsolidatedNodeSlot& table_slot = consolidated_slots_[slot.slot_index];
                SplatSnapshot record;
                record.model = copy;
                record.world_transform = getWorldTransform(table_slot.node_id);
                record.row_offset = offsets[slot.slot_index];
                record.row_count = table_slot.gaussian_count;
                record.sh_degree =
                    table_slot.sh_degree >= 0 ? table_slot.sh_degree : consolidated_model->get_active_sh_degree();
                snapshots.push_back(std::move(record));
            }
        } else {
            for (const VisibleSplatNodeSlot& slot : slots) {
                const SplatData& source = *slot.node->model;
                SplatSnapshot record;
                synchronise = synchronise || on_device(source);
                record.model = std::make_shared<SplatData>(source.clone());
                record.world_transform = getWorldTransform(slot.node->id);
                record.row_offset = 0;
                record.row_count = record.model->size();
                record.sh_degree = record.model->get_active_sh_degree();
                snapshots.push_back(std::move(record));
            }
        }
    } catch (...) {
        // No copy may be freed while a kernel still writes it.
        if (synchronise) {
            (void)cuda::device_synchronize();
        }
        throw;
    }
    if (synchronise) {
        finish_device_work();
    }
    return snapshots;
}

// --- soft deletion ------------------------------------------------------------------------------

std::uint64_t Scene::applyDeleted() {
    // Every node is checked before any is changed, so a refusal leaves all of them intact.
    std::vector<SceneNode*> pending;
    for (const auto& node : nodes_) {
        SplatData* model = node->model.get();
        if (model == nullptr || !model->has_deleted_mask()) {
            continue;
        }
        const Tensor& means = model->means();
        if (!means.is_valid() || means.ndim() < 1) {
            VNH_LOG_ERROR("applyDeleted: invalid means for node '{}', aborting", node->name);
            return 0;
        }
        const std::uint64_t n = means.shape()[0];
        const auto rows_ok = [n](const Tensor& t) { return t.is_valid() && t.ndim() >= 1 && t.shape()[0] == n; };
        const Tensor& deleted = model->deleted();
        const bool consistent = rows_ok(model->sh0()) && rows_ok(model->scaling_raw()) &&
                                rows_ok(model->rotation_raw()) && rows_ok(model->opacity_raw()) &&
                                deleted.ndim() == 1 && deleted.numel() == n && deleted.dtype() == DataType::Bool &&
                                deleted.device() == means.device() &&
                                (!model->shN().is_valid() || model->shN().device() == means.device());
        if (!consistent) {
            VNH_LOG_ERROR("applyDeleted: invalid deletion state for node '{}', aborting", node->name);
            return 0;
        }
        std::uint64_t live = 0;
        try {
            live = deleted.logical_not().count_nonzero();
        } catch (const std::exception& error) {
            VNH_LOG_ERROR("applyDeleted: cannot validate node '{}': {}, aborting", node->name, error.what());
            return 0;
        } catch (...) {
            VNH_LOG_ERROR("applyDeleted: cannot validate node '{}', aborting", node->name);
            return 0;
        }
        if (live == 0) {
            VNH_LOG_WARN("applyDeleted: node '{}' would lose all gaussians, aborting", node->name);
            return 0;
        }
        pending.push_back(node.get());
    }

    std::uint64_t removed = 0;
    for (SceneNode* node : pending) {
        const std::uint64_t gone = node->model->apply_deleted();
        if (gone == 0) {
            continue;
        }
        node->gaussian_count = node->model->size();
        node->centroid = splatModelCentroid(node->model.get());
        node->payload_diverged = true;
        removed += gone;
    }
    if (removed == 0) {
        return 0;
    }
    Transaction transaction(*this);
    clearSelection();
    notifyMutation(MODEL_CHANGED); // nothing in a restore stage
    return removed;
}

// --- live counts ------------------------------------------------------------------------------------

std::unordered_map<std::int32_t, std::uint64_t> Scene::getActiveGaussianCountsByNode() const {
    std::unordered_map<std::int32_t, std::uint64_t> counts;
    for (const auto& node : nodes_) {
        if (node->type != NodeType::SPLAT) {
            continue;
        }
        const bool training_node = !training_model_uuid_.is_nil() && node->uuid == training_model_uuid_;
        counts[node->id] = node->model == nullptr || training_node ? node->gaussian_count : node->model->visible_count();
    }
    if (!consolidated_) {
        return counts;
    }
    const SplatData* model = getCombinedModel();
    const std::shared_ptr<Tensor> indices = getTransformIndices(); // brings the transform cache up to date too
    if (model == nullptr || !model->has_deleted_mask() || indices == nullptr || !indices->is_valid()) {
        return counts;
    }
    if (indices->numel() != model->deleted().numel()) {
        VNH_LOG_WARN("Active gaussian count map skipped: transform/deleted size mismatch ({} vs {})", indices->numel(),
                     model->deleted().numel());
        return counts;
    }
    const std::vector<int> slot_of_row = indices->to(Device::CPU).to(DataType::Int32).contiguous().to_vector_int();
    const Tensor deleted = model->deleted().to(Device::CPU).to(DataType::UInt8).contiguous();
    const auto* is_deleted = deleted.ptr<unsigned char>();
    std::vector<std::uint64_t> per_slot(consolidated_slots_.size(), 0);
    for (std::size_t row = 0; row < slot_of_row.size(); ++row) {
        const int slot = slot_of_row[row];
        if (slot >= 0 && static_cast<std::size_t>(slot) < per_slot.size() && is_deleted[row] == 0) {
            ++per_slot[static_cast<std::size_t>(slot)];
        }
    }
    for (std::size_t slot = 0; slot < per_slot.size(); ++slot) {
        if (consolidated_slots_[slot].node_id != -1) {
            counts[consolidated_slots_[slot].node_id] = per_slot[slot];
        }
    }
    return counts;
}

} // namespace vnh::core
