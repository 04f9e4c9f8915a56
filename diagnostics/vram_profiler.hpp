#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "diagnostics/export.hpp"
#include "diagnostics/vram_allocation_method.hpp"
#include "diagnostics/vram_profiler_snapshot.hpp"

namespace vnh::diagnostics {

namespace detail {
struct VramProfilerState;
} // namespace detail

// Process-wide account of device memory and GPU-side timing. Off at start; while
// off, the gated record operations return after one relaxed flag read. Its lock is
// a leaf: nothing else is locked or called out to while it is held.
class VNH_DIAG_API VramProfiler {
public:
    static VramProfiler& instance();

    VramProfiler(const VramProfiler&) = delete;
    VramProfiler& operator=(const VramProfiler&) = delete;

    // Turning on changes only the flag; turning off resets the dynamic records
    // (the viewer's non-empty Vulkan reported records and static records survive).
    void setEnabled(bool on);
    [[nodiscard]] bool enabled() const noexcept;
    [[nodiscard]] bool isEnabled() const noexcept { return enabled(); }

    // Device allocations, attributed to the calling thread's scope path. An empty
    // label stands for the method's name.
    void recordAllocation(const void* ptr, std::uint64_t bytes, VramAllocationMethod method,
                          std::string_view label);
    void recordAllocation(const void* ptr, std::uint64_t bytes, VramAllocationMethod method);
    void recordDeallocation(const void* ptr);
    void relabelAllocation(const void* ptr, std::string_view label);

    // An owner states the bytes it holds now. Scopes starting "vulkan." or "vksplat"
    // are recorded even while profiling is off.
    void recordCurrentBytes(std::string_view scope, std::string_view label, std::uint64_t bytes,
                            VramAllocationMethod method);
    // Fixed measurements, kept whether profiling is on or off and across resets.
    void recordStaticBytes(std::string_view scope, std::string_view label, std::uint64_t bytes,
                           VramAllocationMethod method);
    // Removes static records of the scope and of every scope nested under it with
    // '.', '/' or '>'.
    void clearStaticScope(std::string_view scope);

    // Scopes and timers. Every push is paired with one pop on the same thread.
    void pushScope(std::string_view name);
    void popScope();
    void pushTimerScope(std::string_view name);
    void popTimerScope(double elapsed_ms);
    // Returns whether start_bytes holds a valid device figure; pushed tells the pop
    // whether a name was put on the stack.
    bool pushVramDeltaScope(std::string_view name, std::uint64_t& start_bytes, bool& pushed);
    void popVramDeltaScope(std::uint64_t start_bytes, bool start_valid, bool pushed);
    void recordTimerSample(std::string_view name, double ms);

    // GPU time between two events on a stream; 64 slots, -1 when none is free.
    std::int32_t acquireGpuEventPair(std::string_view name, void* stream);
    void releaseGpuEventPair(std::int32_t slot, void* stream);
    // Collects the elapsed times of completed pairs; never waits.
    void drainGpuEvents();

    // Drops label records of exactly this scope and the scope subtree of its path.
    void clearScope(std::string_view scope);

    // Named metrics, used byte for byte.
    void addCounter(std::string_view name, std::uint64_t value, bool also_this_iteration);
    void setGauge(std::string_view name, double value);
    void recordHistogram(std::string_view name, double value);
    void beginIteration(std::int32_t iteration);

    // Device memory sample and the figures other code pushes in.
    void sampleCudaMemory();
    void captureCudaDeviceBaseline();
    void captureCudaWarmupDelta();
    [[nodiscard]] std::uint64_t cudaDeviceBaselineBytes() const;
    void recordCudaPhaseBytes(std::string_view phase, std::uint64_t bytes);
    void setCudaContextBaselineBytes(std::uint64_t bytes);
    void setCudaPoolBucketCacheBytes(std::uint64_t bytes) noexcept;
    void setCudaPoolBucketLiveWasteBytes(std::uint64_t bytes) noexcept;
    void setCudaSlabReservedBytes(std::uint64_t bytes);
    void setExportableSplatBytes(std::uint64_t bytes);
    void setPinnedHostMemory(std::uint64_t active_bytes, std::uint64_t cached_bytes, std::uint64_t peak_bytes);
    void setSharedScratchBytes(std::uint64_t bytes);
    void setVulkanVmaBlockBytes(std::uint64_t bytes);
    void setVulkanVmaUsed(std::uint64_t bytes);
    void setTrainingStateLedger(const TrainingStateLedger& ledger);
    [[nodiscard]] TrainingStateLedger trainingStateLedger() const;
    void updateProcessMemory(std::uint64_t process_usage_bytes, std::uint64_t device_used_bytes,
                             std::uint64_t device_total_bytes, std::string device_name);

    // Self-contained copy of every record; changes nothing, not even the generation.
    [[nodiscard]] VramProfilerSnapshot snapshot() const;

    // The calling thread's scope names joined with "/", or "unscoped".
    [[nodiscard]] std::string currentScopePath() const;

    // Monotonic clock of iterations and trace scopes, in nanoseconds. Tests install
    // a fake one; nullptr restores the steady clock.
    using ClockFn = std::int64_t (*)() noexcept;
    static void setClockForTesting(ClockFn clock) noexcept;
    [[nodiscard]] static std::int64_t monotonicNowNs() noexcept;

private:
    friend class VramScope;
    friend class TraceScope;

    VramProfiler();
    ~VramProfiler();

    // The push operations, telling whether anything was pushed, so a scope object
    // never pops a name it did not push when profiling is switched off meanwhile.
    bool pushScopeTracked(std::string_view name);
    bool pushTimerScopeTracked(std::string_view name);

    std::unique_ptr<detail::VramProfilerState> state_;
};

} // namespace vnh::diagnostics
