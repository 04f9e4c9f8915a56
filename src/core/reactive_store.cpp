#include "core/reactive_store.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/logger/logger.hpp"

namespace vnh::core::reactive {

namespace {

struct BatchRecord {
    int depth = 0;
    std::vector<std::uint32_t> held;
};

// This thread's open batches, by store. Destroyed with the thread: a batch still open
// then loses its held ids (BatchUpdate keeps that from happening).
std::unordered_map<const Store*, BatchRecord>& thread_batches() {
    thread_local std::unordered_map<const Store*, BatchRecord> batches;
    return batches;
}

std::mutex& wake_mutex() {
    static std::mutex mutex;
    return mutex;
}

Store::WakeCallback& wake_callback() {
    static Store::WakeCallback callback = nullptr;
    return callback;
}

} // namespace

// --- SubscriptionToken -------------------------------------------------------------------

SubscriptionToken::SubscriptionToken(Store* store, std::uint32_t field_id, std::uint64_t subscription_id) noexcept
    : store_(store), field_id_(field_id), subscription_id_(subscription_id) {}

SubscriptionToken::SubscriptionToken(SubscriptionToken&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      field_id_(std::exchange(other.field_id_, 0)),
      subscription_id_(std::exchange(other.subscription_id_, 0)) {}

SubscriptionToken& SubscriptionToken::operator=(SubscriptionToken&& other) noexcept {
    if (this != &other) {
        reset();
        store_ = std::exchange(other.store_, nullptr);
        field_id_ = std::exchange(other.field_id_, 0);
        subscription_id_ = std::exchange(other.subscription_id_, 0);
    }
    return *this;
}

SubscriptionToken::~SubscriptionToken() { reset(); }

void SubscriptionToken::reset() noexcept {
    if (store_ == nullptr) {
        return;
    }
    store_->unsubscribe(field_id_, subscription_id_);
    store_ = nullptr;
    field_id_ = 0;
    subscription_id_ = 0;
}

// --- Store -------------------------------------------------------------------------------

Store::Store() = default;
Store::~Store() = default;

SubscriptionToken Store::subscribe(std::uint32_t field_id, Callback callback) {
    if (!callback) {
        return {};
    }
    const std::uint64_t id = next_subscription_id_.fetch_add(1);
    {
        std::lock_guard lock(subscriber_mutex_);
        subscribers_[field_id].push_back(Subscription{id, std::move(callback)});
    }
    return SubscriptionToken(this, field_id, id);
}

void Store::unsubscribe(std::uint32_t field_id, std::uint64_t subscription_id) noexcept {
    std::lock_guard lock(subscriber_mutex_);
    const auto found = subscribers_.find(field_id);
    if (found == subscribers_.end()) {
        return;
    }
    std::erase_if(found->second, [&](const Subscription& s) { return s.id == subscription_id; });
    if (found->second.empty()) {
        subscribers_.erase(found);
    }
}

void Store::enqueue_dirty(std::uint32_t field_id) {
    auto& batches = thread_batches();
    const auto found = batches.find(this);
    if (found != batches.end() && found->second.depth >= 1) {
        found->second.held.push_back(field_id);
        return;
    }
    enqueue_dirty_now(field_id);
}

void Store::enqueue_dirty_now(std::uint32_t field_id) {
    bool appended = false;
    {
        std::lock_guard lock(dirty_mutex_);
        if (std::find(dirty_.begin(), dirty_.end(), field_id) == dirty_.end()) {
            dirty_.push_back(field_id);
            appended = true;
        }
    }
    if (appended) {
        wake_main_thread(); // an id already queued woke the loop when it entered
    }
}

void Store::begin_batch() { ++thread_batches()[this].depth; }

void Store::end_batch() {
    auto& batches = thread_batches();
    const auto found = batches.find(this);
    if (found == batches.end() || found->second.depth <= 0) {
        return;
    }
    if (--found->second.depth > 0) {
        return;
    }
    std::vector<std::uint32_t> held = std::move(found->second.held);
    batches.erase(found);
    if (held.empty()) {
        return;
    }
    bool appended = false;
    {
        std::lock_guard lock(dirty_mutex_);
        for (const std::uint32_t id : held) {
            if (std::find(dirty_.begin(), dirty_.end(), id) == dirty_.end()) {
                dirty_.push_back(id);
                appended = true;
            }
        }
    }
    if (appended) {
        wake_main_thread();
    }
}

bool Store::has_dirty() const {
    std::lock_guard lock(dirty_mutex_);
    return !dirty_.empty();
}

bool Store::drain_dirty_into_frame() {
    std::vector<std::uint32_t> taken;
    {
        std::lock_guard lock(dirty_mutex_);
        taken.swap(dirty_);
    }
    if (taken.empty()) {
        return false;
    }
    if (draining_.exchange(true)) {
        // Another drain of this store is running (here, from a subscriber, or elsewhere):
        // leave the ids for the next one.
        std::lock_guard lock(dirty_mutex_);
        dirty_.insert(dirty_.end(), taken.begin(), taken.end());
        return true;
    }
    struct ClearMark {
        std::atomic<bool>& mark;
        ~ClearMark() { mark.store(false, std::memory_order_release); }
    } clear_mark{draining_};

    std::sort(taken.begin(), taken.end());
    taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
    std::vector<Callback> callbacks;
    for (const std::uint32_t field_id : taken) {
        callbacks.clear();
        {
            std::lock_guard lock(subscriber_mutex_);
            const auto found = subscribers_.find(field_id);
            if (found != subscribers_.end()) {
                callbacks.reserve(found->second.size());
                for (const Subscription& subscription : found->second) {
                    callbacks.push_back(subscription.callback);
                }
            }
        }
        for (const Callback& callback : callbacks) {
            try {
                callback();
            } catch (const std::exception& error) {
                VNH_LOG_ERROR("Reactive store subscriber failed for field {}: {}", field_id, error.what());
            } catch (...) {
                VNH_LOG_ERROR("Reactive store subscriber failed for field {} with an unknown exception", field_id);
            }
        }
    }
    return true;
}

void Store::set_wake_callback(WakeCallback callback) noexcept {
    std::lock_guard lock(wake_mutex());
    wake_callback() = callback;
}

void Store::wake_main_thread() {
    WakeCallback callback = nullptr;
    {
        std::lock_guard lock(wake_mutex());
        callback = wake_callback();
    }
    if (callback != nullptr) {
        callback();
    }
}

// --- BatchUpdate -------------------------------------------------------------------------

BatchUpdate::BatchUpdate(Store& store) : store_(&store) { store_->begin_batch(); }

BatchUpdate::~BatchUpdate() {
    if (store_ != nullptr) {
        try {
            store_->end_batch();
        } catch (...) {
            // Out of memory while queueing: the held marks are lost, the batch is closed.
        }
    }
}

} // namespace vnh::core::reactive
