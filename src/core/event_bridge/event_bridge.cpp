#include "core/event_bridge/event_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/event_bridge/call_gate.hpp"

namespace vnh::event {

namespace {

struct HandlerSlot {
    HandlerSlot(std::uint64_t slot_id, EventBridge::Handler fn) : id(slot_id), handler(std::move(fn)) {}

    const std::uint64_t id;
    EventBridge::Handler handler;
    detail::CallGate gate;
};

using SlotPtr = std::shared_ptr<HandlerSlot>;
// A type's list is replaced, never changed in place: an emit keeps the list it started
// with by holding one reference, so taking the snapshot copies nothing.
using SlotList = std::vector<SlotPtr>;
using SharedSlotList = std::shared_ptr<const SlotList>;

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

std::string_view type_key(const std::type_info& type) noexcept { return type.name(); }

void retire(HandlerSlot& slot) noexcept {
    if (slot.gate.close()) slot.handler = nullptr;
}

}  // namespace

struct EventBridge::State {
    mutable std::mutex guard;
    std::unordered_map<std::string, SharedSlotList, NameHash, std::equal_to<>> table;
    std::atomic<std::uint64_t> next_id{1};
};

EventBridge::EventBridge() : state_(std::make_unique<State>()) {}

EventBridge::~EventBridge() = default;

EventBridge& EventBridge::instance() {
    static EventBridge bridge;
    return bridge;
}

std::uint64_t EventBridge::subscribe(const std::type_info& type, Handler handler) {
    const std::string_view key = type_key(type);
    std::lock_guard lock(state_->guard);
    const std::uint64_t id = state_->next_id.fetch_add(1, std::memory_order_relaxed);
    auto slot = std::make_shared<HandlerSlot>(id, std::move(handler));
    auto found = state_->table.find(key);
    if (found == state_->table.end()) found = state_->table.emplace(std::string(key), nullptr).first;
    auto next = std::make_shared<SlotList>();
    const SlotList* current = found->second.get();
    next->reserve((current != nullptr ? current->size() : 0) + 1);
    if (current != nullptr) next->assign(current->begin(), current->end());
    next->push_back(std::move(slot));
    found->second = std::move(next);
    return id;
}

void EventBridge::unsubscribe(const std::type_info& type, std::uint64_t id) {
    SlotPtr removed;
    SharedSlotList replaced;  // released after the lock: it may hold the last references
    {
        std::lock_guard lock(state_->guard);
        const auto found = state_->table.find(type_key(type));
        if (found == state_->table.end() || !found->second) return;
        const SlotList& current = *found->second;
        const auto match = std::ranges::find_if(current, [id](const SlotPtr& slot) { return slot->id == id; });
        if (match == current.end()) return;
        removed = *match;
        auto next = std::make_shared<SlotList>();
        next->reserve(current.size() - 1);
        std::ranges::copy_if(current, std::back_inserter(*next), [id](const SlotPtr& slot) { return slot->id != id; });
        replaced = std::exchange(found->second, std::move(next));
    }
    retire(*removed);
}

void EventBridge::emit(const std::type_info& type, const void* record) {
    SharedSlotList snapshot;
    {
        std::lock_guard lock(state_->guard);
        const auto found = state_->table.find(type_key(type));
        if (found != state_->table.end()) snapshot = found->second;
    }
    if (!snapshot) return;
    for (const SlotPtr& slot : *snapshot) {
        const detail::GateCall admitted(slot->gate);
        if (admitted) slot->handler(record);
    }
}

std::uint64_t EventBridge::handler_count(const std::type_info& type) const {
    std::lock_guard lock(state_->guard);
    const auto found = state_->table.find(type_key(type));
    if (found == state_->table.end() || !found->second) return 0;
    return found->second->size();
}

void EventBridge::clear_all() {
    std::unordered_map<std::string, SharedSlotList, NameHash, std::equal_to<>> table;
    {
        std::lock_guard lock(state_->guard);
        table.swap(state_->table);
    }
    for (const auto& [name, list] : table) {
        if (!list) continue;
        for (const SlotPtr& slot : *list) retire(*slot);
    }
}

ScopedHandler::ScopedHandler(ScopedHandler&& other) noexcept : actions_(std::exchange(other.actions_, {})) {}

ScopedHandler& ScopedHandler::operator=(ScopedHandler&& other) noexcept {
    if (this != &other) {
        end_all();
        actions_ = std::exchange(other.actions_, {});
    }
    return *this;
}

ScopedHandler::~ScopedHandler() { end_all(); }

std::uint64_t ScopedHandler::subscribe_hook(training::ControlHook hook, training::HookCallback callback) {
    make_room_for_action();
    const std::uint64_t id = training::ControlBoundary::instance().register_callback(hook, std::move(callback));
    actions_.emplace_back([hook, id] { training::ControlBoundary::instance().unregister_callback(hook, id); });
    return id;
}

void ScopedHandler::make_room_for_action() {
    if (actions_.size() == actions_.capacity()) actions_.reserve(std::max<std::size_t>(4, actions_.size() * 2));
}

void ScopedHandler::end_all() noexcept {
    auto actions = std::exchange(actions_, {});
    for (auto& action : actions) action();
}

}  // namespace vnh::event
