#pragma once

// The change-notification hub behind the viewer's state fields. A field keeps its own
// value; when its setter changes it, it marks the field's id dirty here. Once per frame the
// drawing thread drains the store, and every subscriber of a changed field runs once, in
// ascending field order, on that thread, with no store lock held.
//
//     Store store;
//     auto token = store.subscribe(kExposureField, [&] { panel.refresh(); });
//     {
//         BatchUpdate batch(store);        // marks reach the queue together, one wake
//         store.enqueue_dirty(kExposureField);
//         store.enqueue_dirty(kGammaField);
//     }
//     store.drain_dirty_into_frame();      // on the frame thread
//
// Batches are per thread and are opened only through BatchUpdate. A batch must be closed
// on the thread that opened it; its held ids are kept in that thread's storage, so a batch
// still open when its thread ends would lose them without queueing. The scope object is
// what guarantees the close: do not keep a BatchUpdate in thread-local or leaked storage.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/export.hpp"

namespace vnh::core::reactive {

class Store;

// One subscription; ends when reset, reassigned or destroyed. Must not outlive its store.
class VNH_CORE_API SubscriptionToken {
public:
    SubscriptionToken() noexcept = default;
    SubscriptionToken(Store* store, std::uint32_t field_id, std::uint64_t subscription_id) noexcept;
    SubscriptionToken(SubscriptionToken&& other) noexcept;
    SubscriptionToken& operator=(SubscriptionToken&& other) noexcept;
    SubscriptionToken(const SubscriptionToken&) = delete;
    SubscriptionToken& operator=(const SubscriptionToken&) = delete;
    ~SubscriptionToken();

    void reset() noexcept;
    [[nodiscard]] bool active() const noexcept { return store_ != nullptr; }

private:
    Store* store_ = nullptr;
    std::uint32_t field_id_ = 0;
    std::uint64_t subscription_id_ = 0;
};

class VNH_CORE_API Store {
public:
    using Callback = std::function<void()>;
    using WakeCallback = void (*)();

    Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&&) = delete;
    Store& operator=(Store&&) = delete;
    // Runs no callback and wakes nothing.
    ~Store();

    // An empty callback registers nothing and yields an inactive token.
    [[nodiscard]] SubscriptionToken subscribe(std::uint32_t field_id, Callback callback);

    // Queues the id (once) and wakes the frame loop when it was not queued yet; inside an
    // open batch of this thread the id is held until the outermost batch ends.
    void enqueue_dirty(std::uint32_t field_id);

    // Ids held in open batches do not count.
    [[nodiscard]] bool has_dirty() const;

    // Runs the subscribers of every queued field once, ascending by id. False only when
    // nothing was queued. Ids marked meanwhile wait for the next drain; a nested or
    // concurrent drain hands its ids back to the queue and returns true.
    bool drain_dirty_into_frame();

    // Process-wide; called on the marking thread, so it must be safe from any thread.
    // nullptr removes it.
    static void set_wake_callback(WakeCallback callback) noexcept;

private:
    friend class SubscriptionToken;
    friend class BatchUpdate;

    void begin_batch();
    void end_batch();
    void enqueue_dirty_now(std::uint32_t field_id);
    void unsubscribe(std::uint32_t field_id, std::uint64_t subscription_id) noexcept;
    static void wake_main_thread();

    struct Subscription {
        std::uint64_t id;
        Callback callback;
    };

    mutable std::mutex dirty_mutex_;
    std::vector<std::uint32_t> dirty_;
    std::mutex subscriber_mutex_;
    std::unordered_map<std::uint32_t, std::vector<Subscription>> subscribers_;
    std::atomic<std::uint64_t> next_subscription_id_{1};
    std::atomic<bool> draining_{false};
};

// Holds back this thread's marks on `store` until the outermost batch ends; then they
// reach the queue in one step with at most one wake. Closes on the opening thread.
class VNH_CORE_API BatchUpdate {
public:
    explicit BatchUpdate(Store& store);
    BatchUpdate(const BatchUpdate&) = delete;
    BatchUpdate& operator=(const BatchUpdate&) = delete;
    ~BatchUpdate();

private:
    Store* store_;
};

} // namespace vnh::core::reactive
