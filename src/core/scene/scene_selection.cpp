// Selection groups, the splat and point-cloud masks, their counts and normalisation.

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "core/event_bridge/event_bridge.hpp"
#include "core/event_bridge/scene_events.hpp"
#include "core/logger/logger.hpp"
#include "core/point_cloud.hpp"
#include "core/scene/scene.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {
namespace {

// Colours of groups created with (0, 0, 0), by (id - 1) mod 8.
constexpr std::array<glm::vec3, 8> kGroupPalette = {{
    {1.0f, 0.3f, 0.3f},
    {0.3f, 1.0f, 0.3f},
    {0.3f, 0.5f, 1.0f},
    {1.0f, 1.0f, 0.3f},
    {1.0f, 0.5f, 0.0f},
    {0.8f, 0.3f, 1.0f},
    {0.3f, 1.0f, 1.0f},
    {1.0f, 0.5f, 0.8f},
}};

constexpr std::uint64_t kMaxEventCount = 2147483647u;

std::int32_t clamped_event_count(std::uint64_t count) noexcept {
    return static_cast<std::int32_t>(std::min(count, kMaxEventCount));
}

bool usable(const std::shared_ptr<Tensor>& mask) noexcept { return mask != nullptr && mask->is_valid(); }

// Points of a point-cloud node: the first dimension of its positions when they hold any.
std::uint64_t cloud_points(const PointCloud* cloud) noexcept {
    if (cloud == nullptr || cloud->means.is_empty() || cloud->means.ndim() < 1) {
        return 0;
    }
    return cloud->means.shape()[0];
}

// A contiguous host UInt8 copy of a mask.
Tensor host_u8(const Tensor& mask) {
    Tensor host = mask.device() == Device::CPU ? mask : mask.to(Device::CPU);
    if (host.dtype() != DataType::UInt8) {
        host = host.to(DataType::UInt8);
    }
    return host.is_contiguous() ? host : host.contiguous();
}

using GroupTally = std::array<std::uint64_t, 256>;

// Rows per task of the host passes over a mask.
constexpr std::uint64_t kHostGrain = 1u << 16;

// Adds every element's value to its group's tally (one tally per task, summed at the end;
// a mask of one task's size is counted on the calling thread).
void tally_groups(const Tensor& mask, GroupTally& tally) {
    const Tensor host = host_u8(mask);
    const auto* values = host.ptr<unsigned char>();
    if (host.numel() <= kHostGrain) {
        for (std::uint64_t i = 0; i < host.numel(); ++i) {
            ++tally[values[i]];
        }
        return;
    }
    const GroupTally counted = tbb::parallel_reduce(
        tbb::blocked_range<std::uint64_t>(0, host.numel(), kHostGrain), GroupTally{},
        [values](const tbb::blocked_range<std::uint64_t>& range, GroupTally partial) {
            for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                ++partial[values[i]];
            }
            return partial;
        },
        [](GroupTally left, const GroupTally& right) {
            for (std::size_t g = 0; g < left.size(); ++g) {
                left[g] += right[g];
            }
            return left;
        });
    for (std::size_t g = 0; g < tally.size(); ++g) {
        tally[g] += counted[g];
    }
}

// Sets the elements holding `id` to 0 in a host UInt8 tensor; whether any non-zero remains.
bool unselect_group(Tensor& host, std::uint8_t id) {
    auto* values = host.ptr<unsigned char>();
    const auto unselect = [values, id](std::uint64_t begin, std::uint64_t end, bool remaining) {
        for (std::uint64_t i = begin; i != end; ++i) {
            if (values[i] == id) {
                values[i] = 0;
            }
            remaining = remaining || values[i] != 0;
        }
        return remaining;
    };
    if (host.numel() <= kHostGrain) {
        return unselect(0, host.numel(), false);
    }
    return tbb::parallel_reduce(
        tbb::blocked_range<std::uint64_t>(0, host.numel(), kHostGrain), false,
        [&unselect](const tbb::blocked_range<std::uint64_t>& range, bool remaining) {
            return unselect(range.begin(), range.end(), remaining);
        },
        [](bool left, bool right) { return left || right; });
}

// Holders of the mask pointer (and views of a UInt8 mask) see the new values. A UInt8
// mask keeps its storage; a mask of another type takes the UInt8 values as a new tensor.
void write_in_place(Tensor& mask, Tensor values) {
    if (mask.dtype() == DataType::UInt8 && mask.is_contiguous()) {
        mask.copy_(values.reshape(mask.shape()));
        return;
    }
    mask = Tensor();
    mask = std::move(values);
}

// FNV-1a over the bytes of a pointer.
std::uint64_t pointer_hash(const void* pointer) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    unsigned char bytes[sizeof(pointer)];
    std::memcpy(bytes, &pointer, sizeof(pointer));
    for (const unsigned char b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

void hash_combine(std::uint64_t& h, std::uint64_t value) noexcept {
    h ^= value + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
}

void mix_model(std::uint64_t& h, const SplatData* model) noexcept {
    h = (h ^ pointer_hash(model)) * 0x100000001b3ull;
    hash_combine(h, model != nullptr ? model->deleted_mask_version() : 0);
    hash_combine(h, model != nullptr && model->has_deleted_mask() ? 1 : 0);
}

} // namespace

// --- capacities ----------------------------------------------------------------------------

std::uint64_t Scene::nodeSelectionCapacity(const SceneNode& node, SelectionDomain domain) const {
    if (domain == SelectionDomain::Splat) {
        return node.type == NodeType::SPLAT ? node.gaussian_count : 0;
    }
    if (domain == SelectionDomain::PointCloud) {
        return node.type == NodeType::POINTCLOUD ? cloud_points(node.point_cloud.get()) : 0;
    }
    return 0;
}

std::uint64_t Scene::currentSelectionCapacity(SelectionDomain domain) const {
    std::uint64_t total = 0;
    if (domain == SelectionDomain::Splat) {
        for (const auto& node : nodes_) {
            total += nodeSelectionCapacity(*node, domain);
        }
    } else if (domain == SelectionDomain::PointCloud) {
        for (const auto& node : nodes_) {
            const std::uint64_t points = nodeSelectionCapacity(*node, domain);
            if (points > std::numeric_limits<std::uint64_t>::max() - total) {
                throw SelectionTopologyError("Point-cloud selection capacity overflows size_t");
            }
            total += points;
        }
    }
    return total;
}

std::uint64_t Scene::currentSelectionCapacity() const { return currentSelectionCapacity(SelectionDomain::Splat); }

std::uint64_t Scene::getSelectionCapacity(SelectionDomain domain) const { return currentSelectionCapacity(domain); }

std::uint64_t Scene::getSelectionGaussianCount() const { return currentSelectionCapacity(SelectionDomain::Splat); }

// --- groups ------------------------------------------------------------------------------------

SelectionGroup* Scene::findGroup(std::uint8_t id) {
    const auto it = std::ranges::find(selection_groups_, id, &SelectionGroup::id);
    return it == selection_groups_.end() ? nullptr : &*it;
}

const SelectionGroup* Scene::findGroup(std::uint8_t id) const {
    const auto it = std::ranges::find(selection_groups_, id, &SelectionGroup::id);
    return it == selection_groups_.end() ? nullptr : &*it;
}

const SelectionGroup* Scene::getSelectionGroup(std::uint8_t id) const { return findGroup(id); }

bool Scene::isSelectionGroupLocked(std::uint8_t id) const {
    const SelectionGroup* group = findGroup(id);
    return group != nullptr && group->locked;
}

void Scene::createDefaultSelectionGroup() { addSelectionGroup("Group 1", glm::vec3(0.0f)); }

std::uint8_t Scene::addSelectionGroup(const std::string& name, const glm::vec3& color) {
    if (next_selection_group_id_ == 0) {
        VNH_LOG_WARN("Maximum selection groups reached");
        return 0;
    }
    SelectionGroup group;
    group.id = next_selection_group_id_;
    group.name = name.empty() ? fmt::format("Group {}", group.id) : name;
    const bool automatic = color.x == 0.0f && color.y == 0.0f && color.z == 0.0f;
    group.color = automatic ? kGroupPalette[(group.id - 1u) % kGroupPalette.size()] : color;
    selection_groups_.push_back(group);
    // After 255 the 8-bit counter wraps to 0: no id is left.
    next_selection_group_id_ = static_cast<std::uint8_t>(group.id + 1u);
    active_selection_group_ = group.id;
    notifySelectionMutation();
    VNH_LOG_DEBUG("Added selection group '{}' (ID {})", group.name, group.id);
    return group.id;
}

void Scene::removeSelectionGroup(std::uint8_t id) {
    Transaction transaction(*this);
    if (findGroup(id) == nullptr) {
        return;
    }
    clearSelectionGroup(id);
    const auto it = std::ranges::find(selection_groups_, id, &SelectionGroup::id);
    const std::string name = it->name;
    selection_groups_.erase(it);
    if (active_selection_group_ == id) {
        active_selection_group_ = selection_groups_.empty() ? 0 : selection_groups_.back().id;
    }
    notifySelectionMutation();
    VNH_LOG_DEBUG("Removed selection group '{}' (ID {})", name, id);
}

void Scene::renameSelectionGroup(std::uint8_t id, const std::string& name) {
    SelectionGroup* group = findGroup(id);
    if (group == nullptr) {
        return;
    }
    group->name = name;
    notifySelectionMutation();
}

void Scene::setSelectionGroupColor(std::uint8_t id, const glm::vec3& color) {
    SelectionGroup* group = findGroup(id);
    if (group == nullptr) {
        return;
    }
    group->color = color;
    notifySelectionMutation();
}

void Scene::setSelectionGroupLocked(std::uint8_t id, bool locked) {
    SelectionGroup* group = findGroup(id);
    if (group == nullptr) {
        return;
    }
    group->locked = locked;
    notifySelectionMutation();
}

void Scene::setActiveSelectionGroup(std::uint8_t id) {
    if (id == active_selection_group_) {
        return;
    }
    if (id != 0 && findGroup(id) == nullptr) {
        return;
    }
    active_selection_group_ = id;
    notifySelectionMutation();
}

void Scene::clearSelectionGroup(std::uint8_t id) {
    std::shared_ptr<Tensor> splat_mask;
    std::shared_ptr<Tensor> cloud_mask;
    {
        std::shared_lock lock(selection_mutex_);
        splat_mask = selection_mask_;
        cloud_mask = point_cloud_selection_mask_;
    }
    if (!usable(splat_mask) && !usable(cloud_mask)) {
        return;
    }
    // Host copies with the group's elements unselected, and whether anything stays selected.
    const auto without_group = [id](const Tensor& mask, bool& remaining) {
        Tensor host = host_u8(mask);
        if (host.shares_storage_with(mask)) {
            host = host.clone(); // never edit the stored mask before the swap
        }
        remaining = unselect_group(host, id);
        return mask.device() == Device::CPU ? host : host.to(mask.device());
    };
    bool splat_remaining = false;
    bool cloud_remaining = false;
    Tensor splat_cleared;
    Tensor cloud_cleared;
    if (usable(splat_mask)) {
        splat_cleared = without_group(*splat_mask, splat_remaining);
    }
    if (usable(cloud_mask)) {
        cloud_cleared = without_group(*cloud_mask, cloud_remaining);
    }
    {
        std::unique_lock lock(selection_mutex_);
        if (usable(splat_mask)) {
            write_in_place(*splat_mask, std::move(splat_cleared));
        }
        if (usable(cloud_mask)) {
            write_in_place(*cloud_mask, std::move(cloud_cleared));
        }
        has_selection_ = usable(selection_mask_) && selection_mask_ == splat_mask && splat_remaining;
        has_point_cloud_selection_ =
            usable(point_cloud_selection_mask_) && point_cloud_selection_mask_ == cloud_mask && cloud_remaining;
    }
    if (SelectionGroup* group = findGroup(id)) {
        group->count = 0;
    }
    selection_counts_dirty_ = true;
    notifySelectionMutation();
}

void Scene::clearSelection() {
    {
        std::unique_lock lock(selection_mutex_);
        selection_mask_.reset();
        point_cloud_selection_mask_.reset();
        has_selection_ = false;
        has_point_cloud_selection_ = false;
        selected_count_ = 0;
    }
    clearSelectionGroupCounts();
    selection_counts_dirty_ = false;
    emitSelectionChanged(false, 0);
    notifySelectionMutation();
}

// --- readers -----------------------------------------------------------------------------------

std::shared_ptr<Tensor> Scene::getSelectionMask(SelectionDomain domain) const {
    const std::uint64_t capacity = currentSelectionCapacity(domain);
    std::shared_lock lock(selection_mutex_);
    const bool splat = domain == SelectionDomain::Splat;
    const std::shared_ptr<Tensor>& mask = splat ? selection_mask_ : point_cloud_selection_mask_;
    const bool flag = splat ? has_selection_ : has_point_cloud_selection_;
    if (!flag || !usable(mask) || mask->numel() != capacity) {
        return nullptr;
    }
    return mask;
}

std::shared_ptr<Tensor> Scene::getSelectionMask() const { return getSelectionMask(SelectionDomain::Splat); }

bool Scene::hasSelection() const { return getSelectionMask(SelectionDomain::Splat) != nullptr; }

std::uint64_t Scene::selectedCount() const {
    std::shared_lock lock(selection_mutex_);
    return selected_count_;
}

// --- normalisation -----------------------------------------------------------------------------

const Tensor& Scene::liveSelectionMask(std::uint64_t capacity, Device device, DataType dtype) const {
    const SplatData* combined = consolidated_ ? getCombinedModel() : nullptr;
    std::uint64_t fingerprint = 0x14650fb0739d0383ull;
    if (consolidated_) {
        mix_model(fingerprint, combined);
    } else {
        for (const auto& node : nodes_) {
            if (node->type == NodeType::SPLAT) {
                mix_model(fingerprint, node->model.get());
            }
        }
    }
    LiveSelectionMaskCache& cache = live_selection_mask_cache_;
    if (cache.mask.is_valid() && cache.capacity == capacity && cache.device == device && cache.dtype == dtype &&
        cache.combined_model == combined && cache.fingerprint == fingerprint) {
        return cache.mask;
    }

    Tensor live = Tensor::ones({capacity}, device, dtype);
    const auto live_rows = [&](const Tensor& deleted) {
        Tensor rows = deleted.logical_not();
        if (rows.ndim() != 1) {
            rows = rows.reshape(TensorShape{rows.numel()});
        }
        if (rows.device() != device) {
            rows = rows.to(device);
        }
        return rows.dtype() == dtype ? rows : rows.to(dtype);
    };
    if (consolidated_ && combined != nullptr && combined->has_deleted_mask() &&
        combined->deleted().numel() == capacity) {
        live = live_rows(combined->deleted());
    } else {
        std::uint64_t offset = 0;
        for (const auto& node : nodes_) {
            if (node->type != NodeType::SPLAT) {
                continue;
            }
            const SplatData* model = node->model.get();
            const std::uint64_t size = model != nullptr ? model->size() : node->gaussian_count;
            if (size > capacity - offset) {
                break;
            }
            if (model != nullptr && model->has_deleted_mask() && model->deleted().numel() == size && size > 0) {
                Tensor rows = live.slice(0, offset, offset + size);
                rows.copy_(live_rows(model->deleted()));
            }
            offset += size;
        }
    }
    cache = LiveSelectionMaskCache{std::move(live), capacity, device, dtype, combined, fingerprint};
    return cache.mask;
}

std::shared_ptr<Tensor> Scene::normalizeSelectionMask(std::shared_ptr<Tensor> mask, std::uint64_t capacity,
                                                      std::uint64_t* count) const {
    if (count != nullptr) {
        *count = 0;
    }
    if (!usable(mask) || mask->numel() == 0) {
        return nullptr;
    }
    if (mask->numel() != capacity) {
        // A mask in the row order of the visible combined model goes back to scene order.
        const SplatData* model = getCombinedModel();
        const std::shared_ptr<Tensor> indices = getVisibleSelectionIndices();
        if (model != nullptr && mask->numel() == model->size() && indices != nullptr && indices->is_valid() &&
            indices->numel() == mask->numel()) {
            Tensor full = Tensor::zeros({capacity}, mask->device(), mask->dtype());
            Tensor rows = mask->ndim() == 1 ? *mask : mask->reshape(TensorShape{mask->numel()});
            const Tensor at = indices->device() == mask->device() ? *indices : indices->to(mask->device());
            full.index_copy_(0, at, rows);
            mask = std::make_shared<Tensor>(std::move(full));
        } else {
            VNH_LOG_WARN("Ignoring selection_mask with stale size: scene has {}, mask has {}", capacity,
                         mask->numel());
            return nullptr;
        }
    }

    bool deletions = false;
    if (consolidated_) {
        const SplatData* model = getCombinedModel();
        deletions = model != nullptr && model->has_deleted_mask() && model->deleted().numel() == capacity;
    } else {
        deletions = std::ranges::any_of(nodes_, [](const auto& node) {
            return node->type == NodeType::SPLAT && node->model && node->model->has_deleted_mask();
        });
    }
    if (deletions) {
        if (mask->ndim() != 1 || !mask->is_contiguous()) {
            Tensor flat = mask->contiguous();
            if (flat.ndim() != 1) {
                flat = flat.reshape(TensorShape{capacity});
            }
            mask = std::make_shared<Tensor>(std::move(flat));
        }
        mask->and_live_(liveSelectionMask(capacity, mask->device(), mask->dtype()));
    }

    if (count != nullptr) {
        *count = mask->count_nonzero();
        if (*count == 0) {
            return nullptr;
        }
    }
    return mask;
}

// --- setters -----------------------------------------------------------------------------------

void Scene::emitSelectionChanged(bool has_selection, std::uint64_t count) const {
    if (restore_stage_) {
        return; // a restore stage announces nothing
    }
    event::emit(events::state::SelectionChanged{has_selection, clamped_event_count(count)});
}

void Scene::notifySelectionMutation() { notifyMutation(SELECTION_CHANGED); }

void Scene::storeSplatSelection(std::shared_ptr<Tensor> mask, std::uint64_t count) {
    bool flag = false;
    std::uint64_t selected = 0;
    {
        std::unique_lock lock(selection_mutex_);
        if (usable(mask) && mask->numel() > 0 && count != 0) {
            selection_mask_ = std::move(mask);
            has_selection_ = true;
            selected_count_ = count;
        } else {
            selection_mask_.reset();
            has_selection_ = false;
            selected_count_ = 0;
        }
        selection_counts_dirty_ = true;
        flag = has_selection_;
        selected = selected_count_;
    }
    emitSelectionChanged(flag, selected);
    notifySelectionMutation();
}

void Scene::setSelectionMask(std::shared_ptr<Tensor> mask) {
    const std::uint64_t capacity = currentSelectionCapacity(SelectionDomain::Splat);
    std::uint64_t count = 0;
    mask = normalizeSelectionMask(std::move(mask), capacity, &count);
    storeSplatSelection(std::move(mask), count);
}

void Scene::setSelectionMask(SelectionDomain domain, std::shared_ptr<Tensor> mask) {
    if (domain == SelectionDomain::Splat) {
        setSelectionMask(std::move(mask));
        return;
    }
    const std::uint64_t capacity = currentSelectionCapacity(domain);
    std::uint64_t count = 0;
    if (usable(mask) && mask->numel() > 0) {
        if (mask->numel() == capacity) {
            Tensor stored = *mask;
            if (stored.ndim() != 1) {
                stored = stored.reshape(TensorShape{stored.numel()});
            }
            if (stored.dtype() != DataType::UInt8) {
                stored = stored.to(DataType::UInt8);
            }
            count = stored.count_nonzero();
            mask = count == 0 ? nullptr : std::make_shared<Tensor>(std::move(stored));
        } else {
            VNH_LOG_WARN("Ignoring point-cloud selection mask with stale size: scene has {}, mask has {}", capacity,
                         mask->numel());
            mask.reset();
        }
    } else {
        mask.reset();
    }
    {
        std::unique_lock lock(selection_mutex_);
        point_cloud_selection_mask_ = std::move(mask);
        has_point_cloud_selection_ = point_cloud_selection_mask_ != nullptr;
        selection_counts_dirty_ = true;
    }
    emitSelectionChanged(count != 0, count);
    notifySelectionMutation();
}

void Scene::setSelection(const std::vector<std::uint64_t>& indices) {
    const std::uint64_t capacity = currentSelectionCapacity(SelectionDomain::Splat);
    if (capacity == 0 || nodes_.empty()) {
        clearSelection();
        return;
    }
    Tensor host = Tensor::zeros({capacity}, Device::CPU, DataType::UInt8);
    auto* values = host.ptr<unsigned char>();
    for (const std::uint64_t index : indices) {
        if (index < capacity) {
            values[index] = 1; // group 1, whatever the active group
        }
    }
    std::uint64_t count = 0;
    auto mask = normalizeSelectionMask(std::make_shared<Tensor>(host.to(Device::CUDA)), capacity, &count);
    storeSplatSelection(std::move(mask), count);
}

void Scene::setSelectionMaskDeferred(std::shared_ptr<Tensor> mask, bool has_selection, std::uint64_t selected_count) {
    const std::uint64_t capacity = currentSelectionCapacity(SelectionDomain::Splat);
    mask = normalizeSelectionMask(std::move(mask), capacity, nullptr);
    bool flag = false;
    std::uint64_t selected = 0;
    {
        std::unique_lock lock(selection_mutex_);
        selection_mask_ = has_selection && usable(mask) ? std::move(mask) : nullptr;
        has_selection_ = selection_mask_ != nullptr && has_selection;
        selected_count_ = has_selection_ ? selected_count : 0;
        selection_counts_dirty_ = has_selection_;
        flag = has_selection_;
        selected = selected_count_;
    }
    emitSelectionChanged(flag, selected);
    notifySelectionMutation();
}

void Scene::applyDeferredSelectionCounts(std::uint64_t selected_count,
                                         const std::array<std::uint64_t, 256>& group_counts) {
    bool old_flag = false;
    bool flag = false;
    {
        std::unique_lock lock(selection_mutex_);
        old_flag = has_selection_;
        selected_count_ = selected_count;
        if (selected_count != 0 && usable(selection_mask_)) {
            has_selection_ = true;
        } else {
            has_selection_ = false;
            selection_mask_.reset();
        }
        flag = has_selection_;
    }
    if (flag) {
        applySelectionGroupCounts(group_counts);
    } else {
        clearSelectionGroupCounts();
    }
    selection_counts_dirty_ = false;
    if (!old_flag && !flag) {
        return;
    }
    emitSelectionChanged(flag, selected_count);
    notifySelectionMutation();
}

void Scene::setSelectionMaskWithGroupCounts(std::shared_ptr<Tensor> mask, std::uint64_t selected_count,
                                            const std::array<std::uint64_t, 256>& group_counts) {
    const std::uint64_t capacity = currentSelectionCapacity(SelectionDomain::Splat);
    std::uint64_t count = 0;
    mask = normalizeSelectionMask(std::move(mask), capacity, &count);
    bool flag = false;
    {
        std::unique_lock lock(selection_mutex_);
        if (usable(mask) && mask->numel() > 0 && count != 0) {
            selection_mask_ = std::move(mask);
            has_selection_ = true;
        } else {
            selection_mask_.reset();
            has_selection_ = false;
            count = 0;
        }
        selected_count_ = count;
        flag = has_selection_;
    }
    if (flag && count == selected_count) {
        applySelectionGroupCounts(group_counts);
        selection_counts_dirty_ = false;
    } else {
        clearSelectionGroupCounts();
        selection_counts_dirty_ = flag;
    }
    emitSelectionChanged(flag, count);
    notifySelectionMutation();
}

void Scene::applySelectionGroupCounts(const std::array<std::uint64_t, 256>& counts) {
    for (SelectionGroup& group : selection_groups_) {
        group.count = counts[group.id];
    }
}

void Scene::clearSelectionGroupCounts() {
    for (SelectionGroup& group : selection_groups_) {
        group.count = 0;
    }
}

void Scene::updateSelectionGroupCounts() {
    if (!selection_counts_dirty_) {
        return;
    }
    clearSelectionGroupCounts();
    std::shared_ptr<Tensor> splat_mask;
    std::shared_ptr<Tensor> cloud_mask;
    {
        std::shared_lock lock(selection_mutex_);
        splat_mask = selection_mask_;
        cloud_mask = point_cloud_selection_mask_;
    }
    if (!usable(splat_mask) && !usable(cloud_mask)) {
        selection_counts_dirty_ = false;
        return;
    }
    GroupTally tally{};
    if (usable(splat_mask)) {
        tally_groups(*splat_mask, tally);
    }
    if (usable(cloud_mask)) {
        tally_groups(*cloud_mask, tally);
    }
    std::uint64_t total = 0;
    for (SelectionGroup& group : selection_groups_) {
        group.count = tally[group.id];
        total += group.count;
    }
    {
        std::unique_lock lock(selection_mutex_);
        selected_count_ = total;
    }
    selection_counts_dirty_ = false;
}

} // namespace vnh::core
