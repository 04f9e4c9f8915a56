#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/event_bridge/control_boundary.hpp"
#include "core/event_bridge/export.hpp"

namespace vnh::event {

// Process-wide publish/subscribe bus. Handlers run synchronously on the publishing
// thread, in subscription order, on the list as it was when the emit began.
//
// Event types are keyed by their unique (mangled) names, never by the address of their
// type descriptor: with hidden visibility every shared library has its own descriptor for
// the same record type.
//
// Once `unsubscribe` (or `clear_all`) returns, the handler is not running on any other
// thread and never starts again, so whatever it refers to may be destroyed. A handler may
// unsubscribe itself; then only its own call is left to finish. Do not unsubscribe while
// holding a lock that the handler itself takes.
class VNH_EVENT_API EventBridge {
public:
    using Handler = std::function<void(const void*)>;

    static EventBridge& instance();

    EventBridge(const EventBridge&) = delete;
    EventBridge& operator=(const EventBridge&) = delete;
    ~EventBridge();

    // Ids start at 1, are shared by all event types and are never reused.
    std::uint64_t subscribe(const std::type_info& type, Handler handler);
    void unsubscribe(const std::type_info& type, std::uint64_t id);
    // Exceptions thrown by a handler reach the caller; later handlers are then skipped.
    void emit(const std::type_info& type, const void* record);
    [[nodiscard]] std::uint64_t handler_count(const std::type_info& type) const;
    void clear_all();

private:
    EventBridge();

    struct State;
    std::unique_ptr<State> state_;
};

// Subscribes a typed handler for records of type E; ends only by `unsubscribe` or `clear_all`.
template <class E>
std::uint64_t when(std::function<void(const E&)> handler) {
    return EventBridge::instance().subscribe(typeid(E), [typed = std::move(handler)](const void* record) {
        typed(*static_cast<const E*>(record));
    });
}

// Publishes a record. It lives only until this returns, so handlers copy what they keep.
template <class E>
void emit(const E& record) {
    EventBridge::instance().emit(typeid(std::remove_cvref_t<E>), std::addressof(record));
}

// Owns subscriptions and hook registrations and ends them, in the order they were made,
// when it is destroyed or assigned to.
class VNH_EVENT_API ScopedHandler {
public:
    ScopedHandler() = default;
    ScopedHandler(const ScopedHandler&) = delete;
    ScopedHandler& operator=(const ScopedHandler&) = delete;
    ScopedHandler(ScopedHandler&& other) noexcept;
    ScopedHandler& operator=(ScopedHandler&& other) noexcept;
    ~ScopedHandler();

    template <class E>
    std::uint64_t subscribe(std::function<void(const E&)> handler) {
        // Room first, so the subscription is never left without its undo.
        make_room_for_action();
        const std::uint64_t id = when<E>(std::move(handler));
        const std::type_info* type = &typeid(E);
        actions_.emplace_back([type, id] { EventBridge::instance().unsubscribe(*type, id); });
        return id;
    }

    // Registers on the training control boundary; an empty callback yields id 0, whose
    // undo does nothing.
    std::uint64_t subscribe_hook(training::ControlHook hook, training::HookCallback callback);

private:
    void make_room_for_action();
    void end_all() noexcept;

    std::vector<std::function<void()>> actions_;
};

}  // namespace vnh::event
