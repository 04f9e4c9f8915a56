#include "core/device_fault.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/error_reporter.hpp"

namespace vnh::core {
namespace {

constexpr std::size_t kRecordBytes = sizeof(DeviceFaultRecord);

struct DeviceFaultSlot {
    void* device_record = nullptr;  // undefined until the first reset
    void* host_staging = nullptr;   // pinned, zero-filled at creation
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<cuda::Stream, DeviceFaultSlot> slots;
    std::atomic<bool> torn_down{false};
};

// Never destroyed: the teardown frees the slots, and late callers at exit find it intact.
Registry& registry() {
    static Registry* const instance = std::make_unique<Registry>().release();
    return *instance;
}

std::int64_t stream_value(cuda::Stream stream) noexcept {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(stream));
}

std::string tag_or_untagged(std::string_view tag) { return tag.empty() ? std::string("<untagged>") : std::string(tag); }

// A checked free on a release path: failures go to the error reporter, never thrown.
template <class Free>
void free_checked(const char* call_text, std::string_view context, const SourceSite& site, Free&& free_call) noexcept {
    try {
        (void)record_cuda_breadcrumb(call_text, site.file, site.line, nullptr);
        const CudaCheckState state = prepare_cuda_check(call_text, site, nullptr);
        const cuda::Status raw = free_call();
        const CudaCheckCompletion completion = complete_cuda_check(raw, state);
        if (!is_cuda_success(completion.status)) {
            log_cuda_teardown_failure(raw, state, completion, call_text, context, site);
            (void)cuda::get_last_error();
        }
    } catch (...) {
        // Release paths never throw.
    }
}

void free_slot_buffers(DeviceFaultSlot& slot) noexcept {
    if (slot.device_record != nullptr) {
        void* const pointer = slot.device_record;
        free_checked("cudaFree(slot.device_record)", "device_fault: free dedicated device record", VNH_SOURCE_SITE(),
                     [pointer] { return cuda::free(pointer); });
        slot.device_record = nullptr;
    }
    if (slot.host_staging != nullptr) {
        void* const pointer = slot.host_staging;
        free_checked("cudaFreeHost(slot.host_staging)", "device_fault: free host staging", VNH_SOURCE_SITE(),
                     [pointer] { return cuda::free_host(pointer); });
        slot.host_staging = nullptr;
    }
}

void free_all_slots_locked(Registry& reg) noexcept {
    for (auto& [stream, slot] : reg.slots) {
        free_slot_buffers(slot);
    }
    reg.slots.clear();
}

// Finds or creates the stream's slot; the registry lock is held by the caller.
cuda::Status slot_for_stream(Registry& reg, cuda::Stream stream, DeviceFaultSlot*& out) noexcept {
    out = nullptr;
    if (reg.torn_down.load(std::memory_order_acquire)) {
        return cuda::Status::CudartUnloading;
    }
    if (const auto found = reg.slots.find(stream); found != reg.slots.end()) {
        out = &found->second;
        return cuda::Status::Success;
    }
    DeviceFaultSlot slot;
    if (const cuda::Status status = cuda::malloc(&slot.device_record, kRecordBytes); !is_cuda_success(status)) {
        return status;
    }
    if (const cuda::Status status = cuda::host_alloc(&slot.host_staging, kRecordBytes, cuda::host_alloc_default);
        !is_cuda_success(status)) {
        void* const pointer = slot.device_record;
        free_checked("cudaFree(device_ptr)", "device_fault: free device record after host alloc failure",
                     VNH_SOURCE_SITE(), [pointer] { return cuda::free(pointer); });
        return status;
    }
    std::memset(slot.host_staging, 0, kRecordBytes);
    try {
        const auto [inserted, fresh] = reg.slots.try_emplace(stream, slot);
        if (!fresh) {
            free_slot_buffers(slot);
            return cuda::Status::Unknown;
        }
        out = &inserted->second;
        return cuda::Status::Success;
    } catch (...) {
        free_slot_buffers(slot);
        return cuda::Status::Unknown;
    }
}

// Neither the harvest (an asynchronous copy) nor its consumer (a synchronisation) may run
// under graph capture.
bool refuses_capture(cuda::Stream stream) noexcept {
    cuda::StreamCaptureStatus capture = cuda::StreamCaptureStatus::None;
    const cuda::Status status = cuda::stream_is_capturing(stream, &capture);
    return !is_cuda_success(status) || capture != cuda::StreamCaptureStatus::None;
}

// Runs `enqueue` on the stream's slot under the registry lock, unless the stream is capturing.
template <class Enqueue>
cuda::Status enqueue_on_slot(cuda::Stream stream, Enqueue&& enqueue) noexcept {
    if (refuses_capture(stream)) {
        return cuda::Status::StreamCaptureUnsupported;
    }
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    DeviceFaultSlot* slot = nullptr;
    if (const cuda::Status status = slot_for_stream(reg, stream, slot); !is_cuda_success(status)) {
        return status;
    }
    return enqueue(*slot);
}

}  // namespace

cuda::Status device_fault_slot_acquire(cuda::Stream stream, DeviceFaultRecord** record) noexcept {
    if (record == nullptr) {
        return cuda::Status::InvalidValue;
    }
    *record = nullptr;
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    DeviceFaultSlot* slot = nullptr;
    const cuda::Status status = slot_for_stream(reg, stream, slot);
    if (is_cuda_success(status)) {
        *record = static_cast<DeviceFaultRecord*>(slot->device_record);
    }
    return status;
}

cuda::Status device_fault_slot_enqueue_reset(cuda::Stream stream) noexcept {
    return enqueue_on_slot(stream, [stream](DeviceFaultSlot& slot) {
        return cuda::memset_async(slot.device_record, 0, kRecordBytes, stream);
    });
}

cuda::Status device_fault_slot_enqueue_harvest(cuda::Stream stream) noexcept {
    return enqueue_on_slot(stream, [stream](DeviceFaultSlot& slot) {
        return cuda::memcpy_async(slot.host_staging, slot.device_record, kRecordBytes,
                                  cuda::MemcpyKind::DeviceToHost, stream);
    });
}

DeviceFaultRecord device_fault_slot_consume(cuda::Stream stream) noexcept {
    DeviceFaultRecord record;
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    if (const auto found = reg.slots.find(stream); found != reg.slots.end() && found->second.host_staging != nullptr) {
        std::memcpy(&record, found->second.host_staging, kRecordBytes);
    }
    return record;
}

void device_fault_slot_consume_or_throw(cuda::Stream stream, std::string_view tag, const SourceSite& site) {
    if (cuda_is_unavailable()) {
        throw_device_fault_error(DeviceFaultRecord{}, tag, site, stream);
    }
    const DeviceFaultRecord record = device_fault_slot_consume(stream);
    if (record.fault_code == 0) {
        return;
    }
    throw_device_fault_error(record, tag, site, stream);
}

void device_fault_await_and_consume_or_throw(cuda::Stream stream, std::string_view tag, const SourceSite& site) {
    const cuda::Status status = cuda::stream_synchronize(stream);
    if (!is_cuda_success(status)) {
        ensure_cuda_success(status, "device_fault_await_and_consume_or_throw", tag, site,
                            CudaFailureDisposition::Throw);
    }
    device_fault_slot_consume_or_throw(stream, tag, site);
}

bool device_fault_trap_after_record_for_launch() { return diagnostic_mode_enabled(DiagnosticMode::DeviceTrap); }

Error make_device_fault_error(const DeviceFaultRecord& record, std::string_view tag, const SourceSite& site,
                              cuda::Stream stream) noexcept {
    const bool unavailable = cuda_is_unavailable();
    try {
        ErrorInit init;
        init.domain = ErrorDomain::CUDA;
        init.severity = Severity::Error;
        init.retryability = Retryability::NotRetryable;
        init.site = site;
        if (unavailable) {
            init.code = ErrorCode::Unavailable;
            init.detail = "device-fault harvest skipped: CUDA is unavailable in this process";
            init.fields.add("stream", stream_value(stream)).add("operation_tag", tag_or_untagged(tag));
        } else {
            init.code = ErrorCode::BoundsViolation;
            init.detail = fmt::format("observed at device-fault safe point: {} (code={}, op_id={})",
                                      tag_or_untagged(tag), record.fault_code, record.op_id);
            init.fields.add("op_id", static_cast<std::int64_t>(record.op_id))
                .add("value", record.value)
                .add("bound", record.bound)
                .add("thread_id", record.thread_id)
                .add("stream", stream_value(stream))
                .add("fault_code", static_cast<std::int64_t>(record.fault_code));
        }
        return make_error(std::move(init));
    } catch (...) {
        ErrorInit minimal;
        minimal.code = unavailable ? ErrorCode::Unavailable : ErrorCode::BoundsViolation;
        minimal.domain = ErrorDomain::CUDA;
        minimal.site = site;
        return make_error(std::move(minimal));
    }
}

void throw_device_fault_error(const DeviceFaultRecord& record, std::string_view tag, const SourceSite& site,
                              cuda::Stream stream) {
    Error error = make_device_fault_error(record, tag, site, stream);
    if (diagnostic_mode_enabled(DiagnosticMode::DeviceTrap) && error.code() == ErrorCode::BoundsViolation) {
        // Device-trap mode makes a bounds fault fatal on purpose, after it is on record.
        try {
            ErrorReporter::get().report(error, ReportChannel::OwnerLog);
        } catch (...) {
        }
        std::abort();
    }
    throw Exception(std::move(error));
}

Error make_device_fault_graph_capture_error(cuda::Stream stream, const SourceSite& site) noexcept {
    try {
        ErrorInit init;
        init.code = ErrorCode::Unsupported;
        init.domain = ErrorDomain::CUDA;
        init.severity = Severity::Error;
        init.retryability = Retryability::NotRetryable;
        init.detail = "device-fault reset/harvest is unsupported under CUDA graph capture (no silent synchronize)";
        init.site = site;
        init.fields.add("stream", stream_value(stream));
        return make_error(std::move(init));
    } catch (...) {
        ErrorInit minimal;
        minimal.code = ErrorCode::Unsupported;
        minimal.domain = ErrorDomain::CUDA;
        minimal.site = site;
        return make_error(std::move(minimal));
    }
}

void throw_device_fault_graph_capture_error(cuda::Stream stream, const SourceSite& site) {
    throw Exception(make_device_fault_graph_capture_error(stream, site));
}

void device_fault_registry_teardown() noexcept {
    Registry& reg = registry();
    if (reg.torn_down.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    const std::lock_guard lock(reg.mutex);
    free_all_slots_locked(reg);
}

void reset_device_fault_registry_for_testing() noexcept {
    Registry& reg = registry();
    const std::lock_guard lock(reg.mutex);
    free_all_slots_locked(reg);
    reg.torn_down.store(false, std::memory_order_release);
}

}  // namespace vnh::core
