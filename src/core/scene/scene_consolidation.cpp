// Consolidation: the combined model of all loaded splat nodes becomes their only copy, with
// a slot table saying which rows belong to which node. Removed nodes leave tombstones that
// a compaction (capture, compute anywhere, install) squeezes out. Also the queries that list
// the visible splat nodes in the row order of the combined model.

#include <algorithm>
#include <utility>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/logger/logger.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"
#include "core/splat_data_transform.hpp"
#include "core/tensor/kernels/sh_swizzle.hpp"

namespace vnh::core {
namespace {

std::uint64_t model_rows(const SplatData& model) {
    const Tensor& means = model.means();
    return means.is_valid() && means.ndim() > 0 ? means.shape()[0] : 0;
}

// Device bytes of a model's per-Gaussian storage as it is held (degree and storage form
// decide the shN share).
std::uint64_t model_bytes(const SplatData& model) {
    std::uint64_t bytes = 0;
    for (const Tensor* t : {&model.means(), &model.sh0(), &model.shN(), &model.shN_value_bounds(),
                            &model.scaling_raw(), &model.rotation_raw(), &model.opacity_raw()}) {
        if (t->is_valid()) {
            bytes += t->bytes();
        }
    }
    return bytes;
}

struct Run {
    std::uint64_t source = 0;
    std::uint64_t length = 0;
    std::uint64_t destination = 0;
};

TensorShape with_rows(const TensorShape& shape, std::uint64_t rows) {
    std::vector<std::uint64_t> dims = shape.to_vector();
    dims[0] = rows;
    return TensorShape(dims);
}

void copy_runs(Tensor& destination, const Tensor& source, const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        destination.slice(0, run.destination, run.destination + run.length)
            .copy_(source.slice(0, run.source, run.source + run.length));
    }
}

} // namespace

// --- consolidation -------------------------------------------------------------------------

std::uint64_t Scene::consolidateNodeModels() {
    pollCombinedModelBuild();
    if (preserve_source_models_ || nodes_.empty()) {
        return 0;
    }
    std::uint64_t with_model = 0;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::SPLAT && node->model) {
            ++with_model;
        }
    }
    if (with_model <= 1) {
        return 0;
    }
    const bool have_all =
        combined_model_valid_.load(std::memory_order_acquire) && combined_model_ && combined_model_include_hidden_;
    if (!have_all) {
        {
            std::lock_guard lock(combined_model_mutex_);
            combined_model_valid_.store(false, std::memory_order_release);
            dropCachedCombinedModelLocked();
            invalidateVisibleSelectionMaskCache();
        }
        rebuildModelCacheIfNeeded(true);
    }
    if (direct_model_ != nullptr || !combined_model_) {
        return 0;
    }

    std::uint64_t count = 0;
    std::uint64_t freed_bytes = 0;
    {
        std::lock_guard lock(combined_model_mutex_);
        consolidated_slots_.clear();
    }
    for (const auto& node : nodes_) {
        if (node->type != NodeType::SPLAT || !node->model) {
            continue;
        }
        const std::uint64_t node_rows = static_cast<std::uint32_t>(model_rows(*node->model));
        {
            std::lock_guard lock(combined_model_mutex_);
            consolidated_slots_.push_back({node->id, node_rows, node->model->get_active_sh_degree()});
        }
        freed_bytes += model_bytes(*node->model);
        std::unique_ptr<SplatData> returned = retireCombinedModelIfInFlight(std::move(node->model));
        returned.reset();
        ++count;
    }
    if (count > 0) {
        consolidated_ = true;
        VNH_LOG_INFO("Consolidated {} nodes, saved ~{} MB VRAM", count, freed_bytes >> 20);
        {
            std::lock_guard lock(combined_model_mutex_);
            consolidation_generation_.fetch_add(1, std::memory_order_acq_rel);
        }
        notifyMutation(VISIBILITY_CHANGED);
    }
    return count;
}

void Scene::dropConsolidation() {
    std::lock_guard lock(combined_model_mutex_);
    consolidated_ = false;
    consolidated_slots_.clear();
    consolidation_generation_.fetch_add(1, std::memory_order_acq_rel);
    dropCachedCombinedModelLocked();
}

void Scene::removeConsolidatedNodeData(std::int32_t node_id) {
    if (!consolidatedWithSlots()) {
        return;
    }
    std::lock_guard lock(combined_model_mutex_);
    for (ConsolidatedNodeSlot& slot : consolidated_slots_) {
        if (slot.node_id == node_id) {
            slot.node_id = -1;
            break;
        }
    }
    consolidation_generation_.fetch_add(1, std::memory_order_acq_rel);
    transform_indices_.reset();
    source_indices_.reset();
    invalidateVisibleSelectionMaskCache();
    combined_model_valid_.store(false, std::memory_order_release);
    visible_transforms_valid_ = false;
}

void Scene::rebuildConsolidatedTransformIndices() const {
    if (!consolidated_ || !combined_model_ || consolidated_slots_.empty()) {
        transform_indices_.reset();
        return;
    }
    std::vector<int> indices;
    for (std::size_t i = 0; i < consolidated_slots_.size(); ++i) {
        indices.insert(indices.end(), consolidated_slots_[i].gaussian_count, static_cast<int>(i));
    }
    const std::uint64_t rows = model_rows(*combined_model_);
    if (indices.size() != rows) {
        VNH_LOG_WARN("Consolidated transform-index rebuild skipped: {} indices for {} gaussians", indices.size(), rows);
        transform_indices_.reset();
        return;
    }
    transform_indices_ = std::make_shared<Tensor>(
        Tensor::from_vector(indices, TensorShape{rows}, Device::CPU).to(Device::CUDA));
}

// --- compaction ------------------------------------------------------------------------------

std::optional<Scene::ConsolidatedCompactionSnapshot> Scene::captureConsolidatedCompaction() const {
    if (!consolidated_) {
        return std::nullopt;
    }
    std::lock_guard lock(combined_model_mutex_);
    if (!combined_model_ || consolidated_slots_.empty()) {
        return std::nullopt;
    }
    ConsolidatedCompactionSnapshot snapshot;
    snapshot.slots = consolidated_slots_;
    bool any_gone = false;
    for (ConsolidatedNodeSlot& slot : snapshot.slots) {
        if (slot.node_id == -1 || findNode(slot.node_id) == nullptr) {
            slot.node_id = -1;
            any_gone = true;
        }
    }
    if (!any_gone) {
        return std::nullopt;
    }
    snapshot.model = combined_model_;
    snapshot.generation = consolidation_generation_.load(std::memory_order_acquire);
    snapshot.allocator = combined_model_allocator_;
    return snapshot;
}

std::shared_ptr<SplatData> Scene::compactConsolidatedSnapshot(const ConsolidatedCompactionSnapshot& snapshot,
                                                              std::vector<ConsolidatedNodeSlot>& out_slots) {
    out_slots.clear();
    if (!snapshot.model || snapshot.slots.empty()) {
        return nullptr;
    }
    const SplatData& source = *snapshot.model;
    const std::uint64_t total = static_cast<std::uint32_t>(model_rows(source));
    if (total == 0) {
        return nullptr;
    }

    std::vector<Run> runs;
    std::uint64_t o = 0;
    std::uint64_t m = 0;
    for (const ConsolidatedNodeSlot& slot : snapshot.slots) {
        if (o >= total) {
            break;
        }
        if (slot.node_id != -1) {
            const std::uint64_t t = std::min(slot.gaussian_count, total - o);
            if (t > 0) {
                runs.push_back({o, t, m});
                out_slots.push_back({slot.node_id, t, slot.sh_degree});
                m += t;
            }
        }
        o += slot.gaussian_count;
    }
    if (m == 0) {
        out_slots.clear();
        return nullptr;
    }

    const Device device = source.means().device();
    const SplatData::TensorAllocator& allocator = snapshot.allocator;

    Tensor deleted;
    if (source.has_deleted_mask() && source.deleted().numel() == total) {
        deleted = Tensor::empty(TensorShape{m}, device, DataType::Bool, true);
        copy_runs(deleted, source.deleted(), runs);
    }

    const std::uint32_t k = static_cast<std::uint32_t>(source.max_sh_coeffs_rest());
    Tensor shN;
    auto layout = SplatData::ShNLayout::Swizzled;
    const Tensor& source_shN = source.shN();
    if (k == 0 || !source_shN.is_valid() || source_shN.numel() == 0) {
        shN = Tensor::zeros(TensorShape{0}, Device::CUDA, DataType::Float32);
    } else if (source_shN.dtype() != DataType::Float32 || source.shN_value_quantized() || source.shN_ieee_f16()) {
        Tensor canonical = source.shN_canonical();
        if (canonical.device() != device) {
            canonical = canonical.to(device);
        }
        shN = Tensor::empty(TensorShape{m, k, 3}, device, DataType::Float32, true);
        copy_runs(shN, canonical, runs);
        layout = SplatData::ShNLayout::Canonical;
    } else {
        const std::uint64_t e = swizzled_shN_elements(m, k);
        if (!allocator || sh_value_quant::enabled()) {
            shN = Tensor::zeros_direct(TensorShape{e}, e, Device::CUDA, DataType::Float32);
        } else {
            shN = allocator(TensorShape{e}, e, DataType::Float32, "SplatData.shN");
            shN.zero_();
        }
        for (const Run& run : runs) {
            shN_swizzled_copy_range(source_shN.ptr<float>(), shN.ptr<float>(), run.source, run.length, run.destination,
                                    k, k, shN.stream());
        }
    }

    const auto compacted = [&](const Tensor& from, std::string_view name) {
        const TensorShape shape = with_rows(from.shape(), m);
        Tensor to = allocator ? allocator(shape, m, DataType::Float32, name)
                              : Tensor::empty(shape, device, DataType::Float32, true);
        copy_runs(to, from, runs);
        return to;
    };
    Tensor opacity = compacted(source.opacity_raw(), "SplatData.opacity");
    Tensor rotation = compacted(source.rotation_raw(), "SplatData.rotation");
    Tensor scaling = compacted(source.scaling_raw(), "SplatData.scaling");
    Tensor sh0 = compacted(source.sh0(), "SplatData.sh0");
    Tensor means = compacted(source.means(), "SplatData.means");

    auto model = std::make_shared<SplatData>(source.get_max_sh_degree(), std::move(means), std::move(sh0),
                                             std::move(shN), std::move(scaling), std::move(rotation),
                                             std::move(opacity), source.get_scene_scale(), layout);
    model->set_active_sh_degree(source.get_active_sh_degree());
    model->set_tensor_allocator(allocator);
    if (allocator && sh_value_quant::enabled() && model->apply_shN_value_quant()) {
        Tensor::trim_memory_pool();
    }
    if (deleted.is_valid()) {
        rebind_tensor(model->deleted(), std::move(deleted));
        model->refresh_deleted_count();
        model->notify_deleted_mask_changed();
    }

    if (source.has_frozen_ranges()) {
        std::vector<SplatData::FrozenRange> ranges;
        for (const SplatData::FrozenRange& range : source.frozen_ranges()) {
            if (range.count == 0 || range.start >= total) {
                continue;
            }
            const std::uint64_t end = std::min(range.start + range.count, total);
            for (const Run& run : runs) {
                const std::uint64_t lo = std::max(range.start, run.source);
                const std::uint64_t hi = std::min(end, run.source + run.length);
                if (lo >= hi) {
                    continue;
                }
                const std::uint64_t start = lo - run.source + run.destination;
                const std::uint64_t count = hi - lo;
                if (!ranges.empty() && ranges.back().start + ranges.back().count == start) {
                    ranges.back().count += count;
                } else {
                    ranges.push_back({start, count});
                }
            }
        }
        model->set_frozen_ranges(std::move(ranges));
    }

    // The copies above ran on several streams; a failed fence means the new model cannot be
    // trusted, so it is not handed out.
    if (const cuda::Status status = cuda::device_synchronize(); status != cuda::Status::Success) {
        VNH_LOG_ERROR("Consolidated compaction fence failed: {} ({})", cuda::get_error_name(status),
                      cuda::get_error_string(status));
        out_slots.clear();
        return nullptr;
    }
    VNH_LOG_INFO("Consolidated compaction removed {} gaussians ({} -> {})", total - m, total, m);
    return model;
}

bool Scene::installConsolidatedCompaction(const std::shared_ptr<SplatData>& model,
                                          std::vector<ConsolidatedNodeSlot> slots, std::uint64_t generation) {
    std::vector<ConsolidatedNodeSlot> consumed = std::move(slots);
    std::lock_guard lock(combined_model_mutex_);
    if (!consolidated_ || generation != consolidation_generation_.load(std::memory_order_acquire)) {
        return false;
    }
    if (model && !consumed.empty()) {
        combined_model_ = model;
        combined_model_include_hidden_ = true;
        consolidated_slots_ = std::move(consumed);
    } else {
        combined_model_.reset();
        combined_model_include_hidden_ = false;
        consolidated_slots_.clear();
        consolidated_ = false;
    }
    consolidation_generation_.fetch_add(1, std::memory_order_acq_rel);
    transform_indices_.reset();
    source_indices_.reset();
    invalidateVisibleSelectionMaskCache();
    combined_model_valid_.store(false, std::memory_order_release);
    visible_transforms_valid_ = false;
    return true;
}

std::unique_ptr<SplatData> Scene::extractConsolidatedNodeModel(const Uuid& uuid) const {
    if (!consolidated_) {
        return nullptr;
    }
    const SceneNode* node = getNodeByUuid(uuid);
    if (node == nullptr || node->type != NodeType::SPLAT) {
        return nullptr;
    }
    std::lock_guard lock(combined_model_mutex_);
    if (!combined_model_ || consolidated_slots_.empty()) {
        return nullptr;
    }
    const SplatData& source = *combined_model_;
    std::uint64_t offset = 0;
    const ConsolidatedNodeSlot* found = nullptr;
    for (const ConsolidatedNodeSlot& slot : consolidated_slots_) {
        if (slot.node_id == node->id) {
            found = &slot;
            break;
        }
        offset += slot.gaussian_count;
    }
    if (found == nullptr) {
        return nullptr;
    }
    const std::int32_t degree = found->sh_degree < 0 ? source.get_active_sh_degree() : found->sh_degree;
    const std::uint64_t total = model_rows(source);
    const Device device = source.means().device();
    Tensor mask = Tensor::zeros_bool(TensorShape{total}, device);
    if (found->gaussian_count > 0) {
        mask.slice(0, offset, offset + found->gaussian_count)
            .copy_(Tensor::ones_bool(TensorShape{found->gaussian_count}, device));
    }
    if (source.has_deleted_mask() && source.deleted().numel() == total) {
        Tensor live = source.deleted().logical_not();
        if (live.device() != mask.device()) {
            live = live.to(mask.device());
        }
        mask = mask.logical_and(live);
    }
    SplatData extracted = extract_by_mask(source, mask);
    extracted.set_active_sh_degree(std::clamp(degree, 0, extracted.get_max_sh_degree()));
    return std::make_unique<SplatData>(std::move(extracted));
}

// --- visible node slots and counts -----------------------------------------------------------

std::vector<Scene::VisibleSplatNodeSlot> Scene::getVisibleSplatNodeSlots() const {
    std::vector<VisibleSplatNodeSlot> result;
    if (consolidatedWithSlots()) {
        for (std::size_t i = 0; i < consolidated_slots_.size(); ++i) {
            const ConsolidatedNodeSlot& slot = consolidated_slots_[i];
            const SceneNode* node = slot.node_id == -1 ? nullptr : findNode(slot.node_id);
            if (node != nullptr && node->type == NodeType::SPLAT && node->visible.get() &&
                parentEffectivelyVisible(*node) && slot.gaussian_count != 0) {
                result.push_back({node, i});
            }
        }
        return result;
    }
    std::uint64_t index = 0;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::SPLAT && node->model && node->visible.get() && parentEffectivelyVisible(*node)) {
            result.push_back({node.get(), index++});
        }
    }
    return result;
}

std::int32_t Scene::visibleNodeIndexWhere(const std::function<bool(const SceneNode&)>& matches) const {
    if (consolidatedWithSlots()) {
        for (std::size_t i = 0; i < consolidated_slots_.size(); ++i) {
            const SceneNode* node = findNode(consolidated_slots_[i].node_id);
            if (node != nullptr && matches(*node) && node->visible.get() && parentEffectivelyVisible(*node)) {
                return static_cast<std::int32_t>(i);
            }
        }
        return -1;
    }
    std::int32_t index = 0;
    for (const auto& node : nodes_) {
        if (!node->model || !node->visible.get() || !parentEffectivelyVisible(*node)) {
            continue;
        }
        if (matches(*node)) {
            return index;
        }
        ++index;
    }
    return -1;
}

std::int32_t Scene::getVisibleNodeIndex(std::string_view name) const {
    return visibleNodeIndexWhere([name](const SceneNode& node) { return node.name == name; });
}

std::int32_t Scene::getVisibleNodeIndex(std::int32_t id) const {
    if (id == -1 || findNode(id) == nullptr) {
        return -1;
    }
    return visibleNodeIndexWhere([id](const SceneNode& node) { return node.id == id; });
}

std::vector<glm::mat4> Scene::getVisibleNodeTransforms() const {
    rebuildTransformCacheIfNeeded();
    return visible_transforms_;
}

std::vector<std::int32_t> Scene::getVisibleNodeActiveShDegrees() const {
    std::vector<std::int32_t> degrees;
    if (consolidatedWithSlots()) {
        const std::int32_t fallback = combined_model_ ? combined_model_->get_active_sh_degree() : 0;
        for (const ConsolidatedNodeSlot& slot : consolidated_slots_) {
            degrees.push_back(slot.sh_degree < 0 ? fallback : slot.sh_degree);
        }
        return degrees;
    }
    for (const auto& node : nodes_) {
        if (node->model && node->visible.get() && parentEffectivelyVisible(*node)) {
            degrees.push_back(node->model->get_active_sh_degree());
        }
    }
    return degrees;
}

std::uint64_t Scene::getTotalGaussianCount() const {
    std::uint64_t total = 0;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::SPLAT && node->visible.get() && parentEffectivelyVisible(*node)) {
            total += node->gaussian_count;
        }
    }
    return total;
}

std::uint64_t Scene::getVisibleGaussianCount() const {
    if (consolidatedWithSlots()) {
        std::uint64_t total = 0;
        for (const ConsolidatedNodeSlot& slot : consolidated_slots_) {
            const SceneNode* node = slot.node_id == -1 ? nullptr : findNode(slot.node_id);
            if (node != nullptr && node->visible.get() && parentEffectivelyVisible(*node)) {
                total += slot.gaussian_count;
            }
        }
        return total;
    }
    if (!training_model_name_.empty()) {
        const SceneNode* node = getNodeByUuid(training_model_uuid_);
        return node != nullptr && node->model ? node->gaussian_count : 0;
    }
    std::uint64_t total = 0;
    for (const auto& node : nodes_) {
        if (node->type == NodeType::SPLAT && node->model && node->visible.get() && parentEffectivelyVisible(*node)) {
            total += node->model->visible_count();
        }
    }
    return total;
}

} // namespace vnh::core
