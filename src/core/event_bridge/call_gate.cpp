#include "core/event_bridge/call_gate.hpp"

namespace vnh::event::detail {

namespace {

// Innermost admitted call on this thread; the chain runs through the callers' stacks.
thread_local GateCall* t_innermost_call = nullptr;

std::uint32_t calls_on_this_thread(const CallGate& gate) noexcept {
    std::uint32_t count = 0;
    for (const GateCall* call = t_innermost_call; call != nullptr; call = call->outer()) {
        if (&call->gate() == &gate) ++count;
    }
    return count;
}

}  // namespace

GateCall::GateCall(CallGate& gate) noexcept : gate_(gate) {
    // Count first, then look at the flag: with both sequentially consistent, either this
    // call sees the gate closed or the closing thread sees the count and waits for it.
    gate_.in_flight_.fetch_add(1, std::memory_order_seq_cst);
    if (gate_.open_.load(std::memory_order_seq_cst)) {
        admitted_ = true;
        outer_ = t_innermost_call;
        t_innermost_call = this;
    } else {
        leave();
    }
}

GateCall::~GateCall() {
    if (admitted_) {
        t_innermost_call = outer_;
        leave();
    }
}

void GateCall::leave() noexcept {
    // The gate outlives this call: the caller holds the shared entry that owns it.
    gate_.in_flight_.fetch_sub(1, std::memory_order_seq_cst);
    if (gate_.waiters_.load(std::memory_order_seq_cst) != 0) gate_.in_flight_.notify_all();
}

bool CallGate::close() noexcept {
    open_.store(false, std::memory_order_seq_cst);
    const std::uint32_t own = calls_on_this_thread(*this);
    std::uint32_t running = in_flight_.load(std::memory_order_seq_cst);
    if (running > own) {
        waiters_.fetch_add(1, std::memory_order_seq_cst);
        running = in_flight_.load(std::memory_order_seq_cst);
        while (running > own) {
            in_flight_.wait(running, std::memory_order_seq_cst);
            running = in_flight_.load(std::memory_order_seq_cst);
        }
        waiters_.fetch_sub(1, std::memory_order_seq_cst);
    }
    return own == 0;
}

}  // namespace vnh::event::detail
