#pragma once

// Private state of the VRAM profiler, shared by the files that implement it.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "diagnostics/vram_allocation_method.hpp"
#include "diagnostics/vram_profiler_snapshot.hpp"

namespace vnh::diagnostics::detail {

inline constexpr std::size_t timer_ring_size = 256;
inline constexpr std::size_t histogram_ring_size = 256;
inline constexpr std::size_t iteration_ring_size = 60;
inline constexpr std::size_t gpu_slot_count = 64;

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

// (scope, label) key; looked up through views so hits allocate nothing.
struct LabelKey {
    std::string scope;
    std::string label;
};

struct LabelKeyView {
    std::string_view scope;
    std::string_view label;
};

struct LabelKeyHash {
    using is_transparent = void;
    std::size_t operator()(LabelKeyView key) const noexcept {
        const std::size_t a = std::hash<std::string_view>{}(key.scope);
        const std::size_t b = std::hash<std::string_view>{}(key.label);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
    std::size_t operator()(const LabelKey& key) const noexcept { return (*this)(LabelKeyView{key.scope, key.label}); }
};

struct LabelKeyEqual {
    using is_transparent = void;
    static LabelKeyView view(const LabelKey& key) noexcept { return {key.scope, key.label}; }
    static LabelKeyView view(LabelKeyView key) noexcept { return key; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        const LabelKeyView x = view(a);
        const LabelKeyView y = view(b);
        return x.scope == y.scope && x.label == y.label;
    }
};

struct LabelStats {
    std::uint64_t live_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t allocation_count = 0;
    std::uint64_t free_count = 0;
    VramAllocationMethod method = VramAllocationMethod::Unknown;
    bool reported = false;
};

// Percentile of the first n entries with linear interpolation; 0 for n = 0.
double ring_percentile(const double* values, std::size_t n, double q);

// The last Size samples, the oldest overwritten first. Percentiles read only the
// kept ones, so clearing needs no fill.
template <std::size_t Size>
struct SampleRing {
    std::array<double, Size> values{};
    std::uint64_t count = 0;
    std::uint64_t next = 0;

    void push(double value) noexcept {
        values[next] = value;
        next = (next + 1) % Size;
        if (count < Size) {
            ++count;
        }
    }

    void clear() noexcept {
        count = 0;
        next = 0;
    }

    [[nodiscard]] double percentile(double q) const {
        return ring_percentile(values.data(), static_cast<std::size_t>(count), q);
    }
};

using LabelTable = std::unordered_map<LabelKey, LabelStats, LabelKeyHash, LabelKeyEqual>;

struct LiveAllocation {
    std::string scope;
    std::string label;
    std::uint64_t bytes = 0;
    VramAllocationMethod method = VramAllocationMethod::Unknown;
};

struct ScopeStats {
    std::string path;
    std::string name;
    std::uint32_t depth = 0;
    bool is_vram_scope = false;
    bool has_timer = false;
    bool has_delta = false;

    std::uint64_t timer_count = 0;
    double timer_total_ms = 0.0;
    double timer_last_ms = 0.0;
    double timer_max_ms = 0.0;
    SampleRing<timer_ring_size> timer_samples;

    std::uint64_t gpu_count = 0;
    double gpu_total_ms = 0.0;
    double gpu_last_ms = 0.0;
    double gpu_max_ms = 0.0;

    std::uint64_t delta_count = 0;
    std::int64_t delta_last_bytes = 0;
    std::int64_t delta_total_bytes = 0;
    std::int64_t delta_max_bytes = 0;
    std::int64_t delta_min_bytes = 0;

    // The totals take ms as given; the ring keeps it clamped at 0.
    void addTimer(double ms) noexcept {
        timer_count += 1;
        timer_total_ms += ms;
        timer_last_ms = ms;
        timer_max_ms = std::max(timer_max_ms, ms);
        timer_samples.push(ms > 0.0 ? ms : 0.0);
    }

    void addDelta(std::int64_t delta) noexcept {
        ++delta_count;
        delta_last_bytes = delta;
        delta_total_bytes += delta;
        delta_max_bytes = std::max(delta_max_bytes, delta);
        delta_min_bytes = std::min(delta_min_bytes, delta);
    }
};

struct HistogramSeries {
    SampleRing<histogram_ring_size> samples;
    double min = 0.0;
    double max = 0.0;
    double sum = 0.0;
    std::uint64_t count = 0;
};

struct GpuEventSlot {
    std::string name;
    cuda::Event start = nullptr;  // created on first use, reused, never destroyed
    cuda::Event end = nullptr;
    bool start_recorded = false;
    bool end_recorded = false;
};

// Runs a runtime call whose failure only means "not measured": the failure does not
// stay behind as the thread's sticky error to trip the caller's own checks, while
// an error that was already pending is left for its owner.
template <typename Call>
cuda::Status quiet_cuda_call(Call&& call) noexcept {
    const cuda::Status before = cuda::peek_at_last_error();
    const cuda::Status status = call();
    if (status != cuda::Status::Success && before == cuda::Status::Success) {
        static_cast<void>(cuda::get_last_error());
    }
    return status;
}

// Device bytes in use (total minus free); false when the query fails or the device
// reports total below free.
bool measure_device_used(std::uint64_t& used) noexcept;

struct ThreadScopeStack {
    struct TimerStart {
        std::uint64_t used_bytes = 0;
        bool valid = false;
    };
    std::vector<std::string> names;
    std::vector<TimerStart> timers;
};

// The calling thread's stacks, created on first use and released with the thread.
ThreadScopeStack& thread_scope_stack();

// Names of the calling thread's stack joined with "/", or "unscoped".
std::string current_scope_path();

struct VramProfilerState {
    mutable std::mutex lock;
    std::atomic<bool> enabled{false};
    std::atomic<std::int32_t> iteration{0};
    std::atomic<std::uint64_t> generation{0};

    std::unordered_map<const void*, LiveAllocation> live_allocations;
    LabelTable labels;
    LabelTable statics;
    std::uint64_t allocation_count = 0;
    std::uint64_t deallocation_count = 0;
    std::uint64_t iteration_start_allocations = 0;
    std::uint64_t iteration_start_deallocations = 0;
    std::uint64_t live_bytes = 0;
    std::uint64_t peak_live_bytes = 0;
    StringMap<ScopeStats> scopes;

    // Counters, gauges, histograms and iteration timing.
    StringMap<std::uint64_t> iteration_counters;
    StringMap<std::uint64_t> counters;
    StringMap<double> gauges;
    std::int64_t gauge_write_count = 0;
    StringMap<HistogramSeries> histograms;
    SampleRing<iteration_ring_size> iteration_durations;
    double last_iteration_ms = 0.0;
    std::int64_t last_iteration_start_ns = 0;  // 0 = no iteration yet
    std::int64_t rate_window_start_ns = 0;
    std::uint64_t rate_window_iterations = 0;
    double iterations_per_second = 0.0;

    // GPU event slots.
    std::array<GpuEventSlot, gpu_slot_count> gpu_slots{};
    std::array<bool, gpu_slot_count> gpu_slot_in_use{};
    std::deque<std::int32_t> gpu_pending;

    // CUDA memory sample and the inputs pushed by other code.
    CudaMemorySample sample;
    std::atomic<std::uint64_t> pool_bucket_cache_input{0};
    std::atomic<std::uint64_t> pool_bucket_live_waste_input{0};
    std::uint64_t slab_reserved_input = 0;
    std::uint64_t context_baseline_input = 0;
    std::uint64_t warmup_delta_input = 0;
    std::uint64_t pinned_host_active_input = 0;
    std::uint64_t pinned_host_cached_input = 0;
    std::uint64_t pinned_host_peak_input = 0;
    std::uint64_t vulkan_vma_used_input = 0;
    std::uint64_t vulkan_vma_block_input = 0;
    std::uint64_t exportable_splat_input = 0;
    std::uint64_t shared_scratch_input = 0;
    std::uint64_t device_baseline_bytes = 0;  // 0 = not captured
    StringMap<std::uint64_t> cuda_phases;
    TrainingStateLedger training_state;

    [[nodiscard]] bool isOn() const noexcept { return enabled.load(std::memory_order_relaxed); }
    void bumpGeneration() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

    // Lock held. Finds or creates the nodes of every prefix of the path's canonical
    // form and returns the node of the full path.
    ScopeStats& ensureScopeNodes(std::string_view path, bool vram_scope, bool timer, bool delta);

    // Lock held.
    static LabelStats& findOrCreate(LabelTable& table, std::string_view scope, std::string_view label);
};

// Scopes of the viewer's Vulkan memory, kept while profiling is off.
inline bool is_vulkan_scope(std::string_view scope) noexcept {
    return scope.size() >= 7 && (scope.starts_with("vulkan.") || scope.starts_with("vksplat"));
}

inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a < b ? 0 : a - b; }

} // namespace vnh::diagnostics::detail
