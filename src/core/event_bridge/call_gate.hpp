#pragma once

#include <atomic>
#include <cstdint>

namespace vnh::event::detail {

// Liveness token shared by a subscription and every snapshot that may still call it.
// Calls pass through the gate; closing it stops new calls and waits for the calls
// already running on other threads, so the owner may be destroyed once `close` returns.
// Calls running on the closing thread itself (a handler ending its own subscription,
// directly or through nested emits) are not waited for: that would never finish.
//
// Closing waits outside every bridge and boundary lock. It must not be done while
// holding a lock that the closed handler may take, and two handlers must not close
// each other's gates from inside their calls on two threads at once.
class CallGate {
public:
    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Stops further calls and waits until no call is running on another thread.
    // Returns true when no call is running at all, so the callable may be destroyed.
    bool close() noexcept;

    [[nodiscard]] bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }

private:
    friend class GateCall;

    std::atomic<bool> open_{true};
    std::atomic<std::uint32_t> in_flight_{0};
    std::atomic<std::uint32_t> waiters_{0};
};

// One admitted (or refused) call through a gate; lives on the calling thread's stack.
class GateCall {
public:
    explicit GateCall(CallGate& gate) noexcept;
    ~GateCall();
    GateCall(const GateCall&) = delete;
    GateCall& operator=(const GateCall&) = delete;

    [[nodiscard]] explicit operator bool() const noexcept { return admitted_; }
    [[nodiscard]] const CallGate& gate() const noexcept { return gate_; }
    [[nodiscard]] const GateCall* outer() const noexcept { return outer_; }

private:
    void leave() noexcept;

    CallGate& gate_;
    GateCall* outer_ = nullptr;
    bool admitted_ = false;
};

}  // namespace vnh::event::detail
