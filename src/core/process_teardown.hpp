#pragma once

// The orderly end of a process that used the GPU: pre-shutdown hooks, the teardown flag that
// GPU-owning objects consult before returning memory, and an immediate exit that runs no
// static destructors.
//
// A run mode ends with
//   vnh::core::teardown_gpu_before_exit();
//   vnh::core::flush_and_exit(exit_code);

#include "core/export.hpp"

#include <cstddef>
#include <cstdint>

namespace vnh::core {

using GpuPreShutdownHook = void (*)() noexcept;

inline constexpr std::size_t kGpuPreShutdownHookCapacity = 32;

// Lock-free; usable from static and thread-local destructors. A null hook is ignored;
// beyond the capacity the hook is dropped and one error line is logged per process.
// Hooks registered after teardown has run them are stored but never called.
VNH_CORE_API void register_gpu_pre_shutdown_hook(GpuPreShutdownHook hook) noexcept;

// Runs the hooks (once per process, in registration order), sets the teardown flag, then
// releases the device-fault registry, the global arena, the tensor memory pool and the
// pinned host cache. A repeated call skips the hooks and repeats the rest.
VNH_CORE_API void teardown_gpu_before_exit() noexcept;

// True once teardown has passed the hooks; never cleared. Objects that own pool, direct or
// pinned memory leave it to the process's end from then on.
[[nodiscard]] VNH_CORE_API bool gpu_process_teardown_started() noexcept;

// Flushes the process logger; any failure is swallowed.
VNH_CORE_API void flush_diagnostics_noexcept() noexcept;

// Flushes, then ends the process at once: no exit handlers, no static destructors.
[[noreturn]] VNH_CORE_API void flush_and_exit(int exit_code) noexcept;

} // namespace vnh::core
