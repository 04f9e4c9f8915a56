#include "core/event_bridge/control_boundary.hpp"
#include "core/event_bridge/event_bridge.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

struct CameraMoved {
    float position[3] = {1.0F, 2.0F, 3.0F};
    std::uint64_t frame = 0;
};

// The per-frame case: one record delivered to eight subscribers.
void BM_EmitToEightHandlers(benchmark::State& state) {
    vnh::event::ScopedHandler handlers;
    std::uint64_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        handlers.subscribe<CameraMoved>([&sum](const CameraMoved& event) { sum += event.frame; });
    }
    CameraMoved event;
    for (auto _ : state) {
        ++event.frame;
        vnh::event::emit(event);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_EmitToEightHandlers);

struct FrameRendered {
    std::uint64_t frame = 0;
};

// The same eight handlers published to from several threads at once.
void BM_EmitToEightHandlersContended(benchmark::State& state) {
    static vnh::event::ScopedHandler handlers;
    if (state.thread_index() == 0) {
        for (int i = 0; i < 8; ++i) {
            handlers.subscribe<FrameRendered>([](const FrameRendered& event) { benchmark::DoNotOptimize(event.frame); });
        }
    }
    FrameRendered event;
    for (auto _ : state) {
        ++event.frame;
        vnh::event::emit(event);
    }
    state.SetItemsProcessed(state.iterations() * 8);
    if (state.thread_index() == 0) handlers = vnh::event::ScopedHandler{};
}
BENCHMARK(BM_EmitToEightHandlersContended)->ThreadRange(2, 8)->UseRealTime();

// What a training step pays at its hook points when nothing is registered.
void BM_NotifyAndDrainWithoutRegistrations(benchmark::State& state) {
    auto& boundary = vnh::training::ControlBoundary::instance();
    boundary.clear_all();
    vnh::training::HookContext context;
    for (auto _ : state) {
        ++context.iteration;
        boundary.notify(vnh::training::ControlHook::IterationBegin, context);
        boundary.notify(vnh::training::ControlHook::AfterOptimizerStep, context);
        boundary.notify(vnh::training::ControlHook::IterationSafePoint, context);
        boundary.drain_callbacks();
    }
}
BENCHMARK(BM_NotifyAndDrainWithoutRegistrations);

}  // namespace

BENCHMARK_MAIN();
