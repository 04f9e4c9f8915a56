#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/event_bridge/export.hpp"

namespace vnh::training {

class Trainer;

// Points of the training loop at which outside code may run on the training thread.
enum class ControlHook : std::int32_t {
    BeforeTraining = 0,
    IterationBegin = 1,
    AfterOptimizerStep = 2,
    IterationSafePoint = 3,
    AfterTraining = 4,
};

// What the trainer knew when it announced a hook; copied into every queued call.
struct HookContext {
    std::int32_t iteration = 0;
    float loss = 0.0F;
    std::uint64_t num_gaussians = 0;
    bool is_refining = false;
    Trainer* trainer = nullptr;  // not owned; valid while that trainer lives
};

using HookCallback = std::function<void(const HookContext&)>;

// Callbacks registered from any thread, queued by `notify` at a hook point and run by
// `drain_callbacks` on the trainer's thread at a safe point. Its lock is held only while
// the tables change, never while a callback runs.
//
// Once `unregister_callback` (or `clear_all`) returns, the callback is not running on any
// other thread and never starts again, so whatever it refers to may be destroyed. A
// callback may unregister itself; then only its own call is left to finish. Do not
// unregister while holding a lock that the callback itself takes.
class VNH_EVENT_API ControlBoundary {
public:
    static ControlBoundary& instance();

    ControlBoundary(const ControlBoundary&) = delete;
    ControlBoundary& operator=(const ControlBoundary&) = delete;
    ~ControlBoundary();

    // Returns 0, storing nothing, for an empty callback; ids start at 1 and are never reused.
    std::uint64_t register_callback(ControlHook hook, HookCallback callback);
    void unregister_callback(ControlHook hook, std::uint64_t id);

    // Queues the hook's callbacks with a copy of `context`; runs none of them.
    void notify(ControlHook hook, const HookContext& context);
    // Runs everything queued so far on the calling thread; a throwing callback is logged
    // and skipped.
    void drain_callbacks();
    void clear_all();

private:
    ControlBoundary();

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vnh::training
