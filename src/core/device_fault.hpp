#pragma once

// Device-side fault records. A kernel that checks its own inputs cannot throw: it writes a
// DeviceFaultRecord into its stream's slot in device memory and carries on (or traps in the
// device-trap mode). The launcher copies the record to pinned memory in stream order right
// after the launch; at a safe point, once the stream is idle, the host turns a recorded
// fault into a BoundsViolation error. Nothing here ever synchronises a capturing stream.
//
// Launcher order on its stream:
//   1. refuse graph capture (throw_device_fault_graph_capture_error)
//   2. device_fault_slot_enqueue_reset, 3. device_fault_slot_acquire   (failures: Throw)
//   4. op id = low 32 bits of current_cuda_breadcrumb_sequence(); trap flag
//   5. launch, then VNH_CUDA_LAUNCH_CHECK
//   6. device_fault_slot_enqueue_harvest                               (failure: Throw)
//   7. later: device_fault_await_and_consume_or_throw (or consume_or_throw when idle)

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/error.hpp"
#include "core/export.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core {

// Shared between device code and the host: 32 bytes, little-endian, no padding.
struct DeviceFaultRecord {
    std::uint32_t fault_code = 0;  // 0: no fault
    std::uint32_t op_id = 0;       // low 32 bits of the breadcrumb sequence before the launch
    std::int64_t value = 0;        // the offending value, e.g. the index
    std::int64_t bound = 0;        // the bound it violated
    std::uint64_t thread_id = 0;   // the device thread that recorded the fault
};
static_assert(sizeof(DeviceFaultRecord) == 32);
static_assert(offsetof(DeviceFaultRecord, op_id) == 4);
static_assert(offsetof(DeviceFaultRecord, value) == 8);
static_assert(offsetof(DeviceFaultRecord, bound) == 16);
static_assert(offsetof(DeviceFaultRecord, thread_id) == 24);

class ValidatedIndexToken;
constexpr ValidatedIndexToken issue_validated_index_token(const void* storage_identity,
                                                          std::uint64_t mutation_version, std::int32_t device_ordinal,
                                                          std::uint64_t producer_event_or_range) noexcept;

// Identifies a validated index buffer: its storage, the version of its contents, the device
// and the work that produced it. Only issue_validated_index_token makes one.
class ValidatedIndexToken {
public:
    [[nodiscard]] constexpr const void* storage_identity() const noexcept { return storage_identity_; }
    [[nodiscard]] constexpr std::uint64_t mutation_version() const noexcept { return mutation_version_; }
    [[nodiscard]] constexpr std::int32_t device_ordinal() const noexcept { return device_ordinal_; }
    [[nodiscard]] constexpr std::uint64_t producer_event_or_range() const noexcept { return producer_event_or_range_; }

    [[nodiscard]] constexpr bool matches(const void* storage_identity, std::uint64_t mutation_version,
                                         std::int32_t device_ordinal,
                                         std::uint64_t producer_event_or_range) const noexcept {
        return storage_identity_ == storage_identity && mutation_version_ == mutation_version &&
               device_ordinal_ == device_ordinal && producer_event_or_range_ == producer_event_or_range;
    }

private:
    constexpr ValidatedIndexToken(const void* storage_identity, std::uint64_t mutation_version,
                                  std::int32_t device_ordinal, std::uint64_t producer_event_or_range) noexcept
        : storage_identity_(storage_identity),
          mutation_version_(mutation_version),
          device_ordinal_(device_ordinal),
          producer_event_or_range_(producer_event_or_range) {}

    friend constexpr ValidatedIndexToken issue_validated_index_token(const void*, std::uint64_t, std::int32_t,
                                                                     std::uint64_t) noexcept;

    const void* storage_identity_;
    std::uint64_t mutation_version_;
    std::int32_t device_ordinal_;
    std::uint64_t producer_event_or_range_;
};

constexpr ValidatedIndexToken issue_validated_index_token(const void* storage_identity,
                                                          std::uint64_t mutation_version, std::int32_t device_ordinal,
                                                          std::uint64_t producer_event_or_range) noexcept {
    return ValidatedIndexToken(storage_identity, mutation_version, device_ordinal, producer_event_or_range);
}

// These never throw: they return a status that launchers pass to ensure_cuda_success(Throw).
// A null out pointer gives InvalidValue; after teardown they give CudartUnloading.
VNH_CORE_API cuda::Status device_fault_slot_acquire(cuda::Stream stream, DeviceFaultRecord** record) noexcept;
// Capturing streams (or a failed capture query) give StreamCaptureUnsupported, with no slot made.
VNH_CORE_API cuda::Status device_fault_slot_enqueue_reset(cuda::Stream stream) noexcept;
VNH_CORE_API cuda::Status device_fault_slot_enqueue_harvest(cuda::Stream stream) noexcept;

// The stream's harvested copy; all zeros when the stream has no slot. Makes no slot,
// clears nothing. The caller makes sure the stream is idle.
[[nodiscard]] VNH_CORE_API DeviceFaultRecord device_fault_slot_consume(cuda::Stream stream) noexcept;
// Returns only when no fault was recorded. With CUDA unavailable it throws the Unavailable
// error instead of reading stale memory.
VNH_CORE_API void device_fault_slot_consume_or_throw(cuda::Stream stream, std::string_view tag,
                                                     const SourceSite& site);
// Synchronises the stream first.
VNH_CORE_API void device_fault_await_and_consume_or_throw(cuda::Stream stream, std::string_view tag,
                                                          const SourceSite& site);
// The trap flag launchers pass to the kernel: the device-trap diagnostic mode.
[[nodiscard]] VNH_CORE_API bool device_fault_trap_after_record_for_launch();

[[nodiscard]] VNH_CORE_API Error make_device_fault_error(const DeviceFaultRecord& record, std::string_view tag,
                                                         const SourceSite& site, cuda::Stream stream) noexcept;
// In device-trap mode a bounds fault is reported and the process aborts; otherwise throws.
[[noreturn]] VNH_CORE_API void throw_device_fault_error(const DeviceFaultRecord& record, std::string_view tag,
                                                        const SourceSite& site, cuda::Stream stream);
[[nodiscard]] VNH_CORE_API Error make_device_fault_graph_capture_error(cuda::Stream stream,
                                                                       const SourceSite& site) noexcept;
[[noreturn]] VNH_CORE_API void throw_device_fault_graph_capture_error(cuda::Stream stream, const SourceSite& site);

// Frees every slot, once per process; the GPU teardown calls it before the pools shut down.
VNH_CORE_API void device_fault_registry_teardown() noexcept;
// Test hook: frees every slot and reopens the registry.
VNH_CORE_API void reset_device_fault_registry_for_testing() noexcept;

}  // namespace vnh::core
