#include "core/event_bridge/control_boundary.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/event_bridge/call_gate.hpp"

namespace vnh::training {

namespace {

// A registered callback with its liveness gate; queued entries share it, so closing the
// gate stops calls that a drain has already taken out of the queue.
struct CallbackSlot {
    explicit CallbackSlot(HookCallback cb) : callback(std::move(cb)) {}

    HookCallback callback;
    vnh::event::detail::CallGate gate;
};

struct Registration {
    std::uint64_t id;
    std::shared_ptr<CallbackSlot> slot;
};

struct PendingCall {
    std::uint64_t id;
    std::shared_ptr<CallbackSlot> slot;
    HookContext context;
};

void retire(CallbackSlot& slot) noexcept {
    if (slot.gate.close()) slot.callback = nullptr;
}

void log_callback_failure() noexcept {
    if (auto* logger = spdlog::default_logger_raw(); logger != nullptr) logger->error("Hook callback threw");
}

}  // namespace

struct ControlBoundary::State {
    std::mutex guard;
    std::unordered_map<ControlHook, std::vector<Registration>> registrations;
    std::vector<PendingCall> pending;
    // Emptied buffer of the last drain, handed back to `pending` so that notify does
    // not allocate in steady state.
    std::vector<PendingCall> spare;
    std::atomic<std::uint64_t> next_id{1};
};

ControlBoundary::ControlBoundary() : state_(std::make_unique<State>()) {}

ControlBoundary::~ControlBoundary() = default;

ControlBoundary& ControlBoundary::instance() {
    static ControlBoundary boundary;
    return boundary;
}

std::uint64_t ControlBoundary::register_callback(ControlHook hook, HookCallback callback) {
    if (!callback) return 0;
    auto slot = std::make_shared<CallbackSlot>(std::move(callback));
    std::lock_guard lock(state_->guard);
    const std::uint64_t id = state_->next_id.fetch_add(1, std::memory_order_relaxed);
    state_->registrations[hook].push_back({id, std::move(slot)});
    return id;
}

void ControlBoundary::unregister_callback(ControlHook hook, std::uint64_t id) {
    if (id == 0) return;
    std::vector<std::shared_ptr<CallbackSlot>> removed;
    std::vector<PendingCall> dropped;  // released after the lock, like every callable
    {
        std::lock_guard lock(state_->guard);
        const auto list = state_->registrations.find(hook);
        if (list == state_->registrations.end()) return;
        auto& entries = list->second;
        for (auto& entry : entries) {
            if (entry.id == id) removed.push_back(std::move(entry.slot));
        }
        std::erase_if(entries, [id](const Registration& entry) { return entry.id == id; });
        if (entries.empty()) state_->registrations.erase(list);

        auto& pending = state_->pending;
        const auto first_dropped = std::stable_partition(pending.begin(), pending.end(),
                                                         [id](const PendingCall& call) { return call.id != id; });
        dropped.assign(std::make_move_iterator(first_dropped), std::make_move_iterator(pending.end()));
        pending.erase(first_dropped, pending.end());
    }
    for (const auto& slot : removed) retire(*slot);
}

void ControlBoundary::notify(ControlHook hook, const HookContext& context) {
    std::lock_guard lock(state_->guard);
    const auto list = state_->registrations.find(hook);
    if (list == state_->registrations.end()) return;
    // Registered callbacks are never empty: `register_callback` refuses those.
    for (const auto& entry : list->second) state_->pending.push_back({entry.id, entry.slot, context});
}

void ControlBoundary::drain_callbacks() {
    std::vector<PendingCall> batch;
    {
        std::lock_guard lock(state_->guard);
        if (state_->pending.empty()) return;
        batch = std::exchange(state_->pending, std::move(state_->spare));
        state_->spare.clear();
    }

    for (const auto& call : batch) {
        const vnh::event::detail::GateCall admitted(call.slot->gate);
        if (!admitted) continue;
        try {
            call.slot->callback(call.context);
        } catch (...) {
            log_callback_failure();
        }
    }

    batch.clear();
    std::lock_guard lock(state_->guard);
    if (state_->spare.capacity() < batch.capacity()) state_->spare = std::move(batch);
}

void ControlBoundary::clear_all() {
    std::unordered_map<ControlHook, std::vector<Registration>> registrations;
    std::vector<PendingCall> pending;
    {
        std::lock_guard lock(state_->guard);
        registrations.swap(state_->registrations);
        pending.swap(state_->pending);
    }
    for (const auto& [hook, entries] : registrations) {
        for (const auto& entry : entries) retire(*entry.slot);
    }
}

}  // namespace vnh::training
