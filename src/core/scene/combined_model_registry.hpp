#pragma once

// Keeps node models alive while a background combined-model build reads them. A build
// borrows each input model; a model that leaves the scene while borrowed is parked here
// and destroyed only after the last borrow ended and a poll collected it (the poll is
// where the GPU work that read it has been waited for).

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/export.hpp"

namespace vnh::core {

class SplatData;

class VNH_CORE_API CombinedModelBuildLifetimeRegistry
    : public std::enable_shared_from_this<CombinedModelBuildLifetimeRegistry> {
public:
    // A non-owning pointer to `model` whose deleter ends the borrow; it keeps the registry
    // alive. Forbids collection until the next collect().
    [[nodiscard]] std::shared_ptr<const SplatData> borrow(const SplatData* model);
    // Null when the model is borrowed (the registry now owns it), else the model itself.
    [[nodiscard]] std::unique_ptr<SplatData> retire(std::unique_ptr<SplatData> model);
    // Allows collection and destroys the parked models when nothing is borrowed.
    void collect();

    [[nodiscard]] std::uint64_t borrowCount(const SplatData* model) const;
    [[nodiscard]] std::size_t retiredCount() const;

private:
    void release(const SplatData* model);

    mutable std::mutex mutex_;
    std::unordered_map<const SplatData*, std::uint64_t> borrow_counts_;
    std::vector<std::unique_ptr<SplatData>> retired_;
    bool collect_allowed_ = false;
};

} // namespace vnh::core
