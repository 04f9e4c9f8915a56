#pragma once

#include <cstdint>
#include <string_view>

#include "diagnostics/export.hpp"

namespace vnh::diagnostics {

// Puts a name on the calling thread's scope stack, so allocations recorded while
// it lives are attributed to the resulting path. Inactive while profiling is off.
// None of the scope classes lets an exception out.
class VramScope {
public:
    VNH_DIAG_API explicit VramScope(std::string_view name) noexcept;
    VNH_DIAG_API VramScope(VramScope&& other) noexcept;
    VNH_DIAG_API VramScope& operator=(VramScope&& other) noexcept;
    VNH_DIAG_API ~VramScope();

    VramScope(const VramScope&) = delete;
    VramScope& operator=(const VramScope&) = delete;

    [[nodiscard]] bool active() const noexcept { return active_; }

private:
    bool active_ = false;
};

// Measures the change of device memory in use across its life. A name equal to
// the top of the stack adds no level.
class VramDeltaScope {
public:
    VNH_DIAG_API explicit VramDeltaScope(std::string_view name) noexcept;
    VNH_DIAG_API VramDeltaScope(VramDeltaScope&& other) noexcept;
    VNH_DIAG_API VramDeltaScope& operator=(VramDeltaScope&& other) noexcept;
    VNH_DIAG_API ~VramDeltaScope();

    VramDeltaScope(const VramDeltaScope&) = delete;
    VramDeltaScope& operator=(const VramDeltaScope&) = delete;

    [[nodiscard]] bool active() const noexcept { return active_; }
    [[nodiscard]] bool pushed() const noexcept { return pushed_; }

private:
    void close() noexcept;

    bool active_ = false;
    bool start_valid_ = false;
    bool pushed_ = false;
    std::uint64_t start_used_bytes_ = 0;
};

// A scope that also records its wall time and the device memory delta.
class TraceScope {
public:
    VNH_DIAG_API explicit TraceScope(std::string_view name) noexcept;
    VNH_DIAG_API ~TraceScope();

    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

    [[nodiscard]] bool active() const noexcept { return active_; }

private:
    bool active_ = false;
    std::int64_t start_ns_ = 0;
};

// GPU time between events recorded on a stream at construction and destruction;
// the result reaches the profiler when a later drain finds the end event complete.
class GpuTimeScope {
public:
    VNH_DIAG_API GpuTimeScope(std::string_view name, void* stream) noexcept;
    VNH_DIAG_API ~GpuTimeScope();

    GpuTimeScope(const GpuTimeScope&) = delete;
    GpuTimeScope& operator=(const GpuTimeScope&) = delete;

    [[nodiscard]] bool active() const noexcept { return active_; }
    [[nodiscard]] std::int32_t slot() const noexcept { return slot_; }

private:
    bool active_ = false;
    std::int32_t slot_ = -1;
    void* stream_ = nullptr;
};

} // namespace vnh::diagnostics
