#include "core/scene/combined_model_registry.hpp"

#include <utility>

#include "core/splat_data.hpp"

namespace vnh::core {

std::shared_ptr<const SplatData> CombinedModelBuildLifetimeRegistry::borrow(const SplatData* model) {
    {
        std::lock_guard lock(mutex_);
        ++borrow_counts_[model];
        collect_allowed_ = false;
    }
    try {
        auto self = shared_from_this();
        return std::shared_ptr<const SplatData>(model, [self](const SplatData* borrowed) { self->release(borrowed); });
    } catch (...) {
        release(model);
        throw;
    }
}

void CombinedModelBuildLifetimeRegistry::release(const SplatData* model) {
    std::vector<std::unique_ptr<SplatData>> doomed;
    {
        std::lock_guard lock(mutex_);
        const auto it = borrow_counts_.find(model);
        if (it != borrow_counts_.end() && --it->second == 0) {
            borrow_counts_.erase(it);
        }
        if (collect_allowed_ && borrow_counts_.empty()) {
            doomed.swap(retired_);
        }
    }
    // Destroyed outside the lock.
}

std::unique_ptr<SplatData> CombinedModelBuildLifetimeRegistry::retire(std::unique_ptr<SplatData> model) {
    if (!model) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    if (borrow_counts_.contains(model.get())) {
        retired_.push_back(std::move(model));
        return nullptr;
    }
    return model;
}

void CombinedModelBuildLifetimeRegistry::collect() {
    std::vector<std::unique_ptr<SplatData>> doomed;
    {
        std::lock_guard lock(mutex_);
        collect_allowed_ = true;
        if (borrow_counts_.empty()) {
            doomed.swap(retired_);
        }
    }
}

std::uint64_t CombinedModelBuildLifetimeRegistry::borrowCount(const SplatData* model) const {
    std::lock_guard lock(mutex_);
    const auto it = borrow_counts_.find(model);
    return it == borrow_counts_.end() ? 0 : it->second;
}

std::size_t CombinedModelBuildLifetimeRegistry::retiredCount() const {
    std::lock_guard lock(mutex_);
    return retired_.size();
}

} // namespace vnh::core
