#include "core/process_teardown.hpp"

#include "core/device_fault.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/memory_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

namespace vnh::core {
namespace {

// Constant-initialised and trivially destructible, so registration works before main and
// during static and thread-local release alike.
constinit std::array<std::atomic<GpuPreShutdownHook>, kGpuPreShutdownHookCapacity> g_hooks{};
// Keeps counting past the capacity; the excess tells how many were dropped.
constinit std::atomic<std::uint64_t> g_hook_registrations{0};
constinit std::atomic<bool> g_overflow_logged{false};
constinit std::atomic<bool> g_hooks_ran{false};
constinit std::atomic<bool> g_teardown_started{false};

void run_pre_shutdown_hooks_once() noexcept {
    bool expected = false;
    if (!g_hooks_ran.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return;
    }
    const std::uint64_t registered = g_hook_registrations.load(std::memory_order_acquire);
    const std::uint64_t count = std::min<std::uint64_t>(registered, kGpuPreShutdownHookCapacity);
    for (std::uint64_t slot = 0; slot < count; ++slot) {
        // A registration that has taken its slot but not yet stored its hook reads as null.
        // Hooks are noexcept: an escaping exception terminates inside the hook itself.
        if (const GpuPreShutdownHook hook = g_hooks[slot].load(std::memory_order_acquire)) {
            hook();
        }
    }
}

} // namespace

void register_gpu_pre_shutdown_hook(GpuPreShutdownHook hook) noexcept {
    if (hook == nullptr) {
        return;
    }
    const std::uint64_t slot = g_hook_registrations.fetch_add(1, std::memory_order_acq_rel);
    if (slot < kGpuPreShutdownHookCapacity) {
        g_hooks[slot].store(hook, std::memory_order_release);
        return;
    }
    if (!g_overflow_logged.exchange(true, std::memory_order_acq_rel)) {
        VNH_LOG_ERROR("register_gpu_pre_shutdown_hook: capacity {} exceeded; hook dropped during static/TLS release",
                      kGpuPreShutdownHookCapacity);
    }
}

void teardown_gpu_before_exit() noexcept {
    run_pre_shutdown_hooks_once();
    g_teardown_started.store(true, std::memory_order_release);
    device_fault_registry_teardown();
    // The global activation-arena manager is not built yet; its shutdown belongs here, after
    // the device-fault registry and before the memory pool.
    shutdown_memory_pool();
    // The pinned host allocator is not built yet; its cache is released here, last.
}

bool gpu_process_teardown_started() noexcept { return g_teardown_started.load(std::memory_order_acquire); }

void flush_diagnostics_noexcept() noexcept {
    try {
        Logger::get().flush();
    } catch (...) {
        // Nothing can be done about a failing flush on the way out.
    }
}

void flush_and_exit(int exit_code) noexcept {
    flush_diagnostics_noexcept();
    std::_Exit(exit_code);
}

} // namespace vnh::core
