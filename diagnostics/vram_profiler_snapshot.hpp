#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/export.hpp"
#include "diagnostics/vram_allocation_method.hpp"

namespace vnh::diagnostics {

// Device figures the profiler measures itself plus the figures other code pushes
// in. All byte counts are bytes of device memory unless named "host".
struct CudaMemorySample {
    std::uint64_t device_used_bytes = 0;
    std::uint64_t device_total_bytes = 0;
    std::uint64_t pool_used_bytes = 0;
    std::uint64_t pool_reserved_bytes = 0;
    std::uint64_t pool_free_bytes = 0;
    std::uint64_t pool_bucket_cache_bytes = 0;
    std::uint64_t pool_bucket_live_waste_bytes = 0;
    std::uint64_t slab_reserved_bytes = 0;
    std::uint64_t context_baseline_bytes = 0;
    std::uint64_t warmup_delta_bytes = 0;
    std::uint64_t primary_context_bytes = 0;
    std::uint64_t default_pool_bytes = 0;
    std::uint64_t printf_fifo_bytes = 0;
    std::uint64_t stack_reserve_bytes = 0;
    std::uint64_t malloc_heap_bytes = 0;
    std::uint64_t curand_load_bytes = 0;
    std::uint64_t pinned_host_active_bytes = 0;
    std::uint64_t pinned_host_cached_bytes = 0;
    std::uint64_t pinned_host_peak_bytes = 0;
    std::uint64_t vulkan_vma_used_bytes = 0;
    std::uint64_t vulkan_vma_block_bytes = 0;
    std::uint64_t exportable_splat_bytes = 0;
    std::uint64_t shared_scratch_bytes = 0;
    std::uint64_t process_usage_bytes = 0;
    std::uint64_t process_device_used_bytes = 0;
    std::uint64_t process_device_total_bytes = 0;
    std::string device_name;
    bool device_valid = false;
    bool pool_valid = false;
    bool process_valid = false;

    bool operator==(const CudaMemorySample&) const = default;
};

// The trainer's inventory of training-state memory; stored and returned untouched.
struct TrainingStateLedger {
    std::uint64_t parameter_bytes = 0;
    std::uint64_t optimizer_moment_bytes = 0;
    std::uint64_t optimizer_extra_bytes = 0;
    std::uint64_t auxiliary_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t splat_count = 0;
    double bytes_per_splat = 0.0;

    bool operator==(const TrainingStateLedger&) const = default;
};

// Where a label record's bytes come from.
enum class VramLabelKind : std::uint8_t {
    Tracked = 0,
    Reported = 1,
    Static = 2,
};

struct VramLabelRecord {
    std::string scope;
    std::string label;
    std::uint64_t live_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t allocation_count = 0;
    std::uint64_t free_count = 0;
    VramAllocationMethod method = VramAllocationMethod::Unknown;
    VramLabelKind kind = VramLabelKind::Tracked;

    bool operator==(const VramLabelRecord&) const = default;
};

// One node of the flattened scope tree. Byte fields sum every label record at or
// below the path; timer and delta fields are the node's own or, when it has none,
// rolled up from its children.
struct VramScopeRecord {
    std::string path;
    std::string name;
    std::uint32_t depth = 0;
    bool has_children = false;
    bool has_bytes = false;
    bool has_timer = false;
    bool has_delta = false;
    bool is_vram_scope = false;
    std::uint64_t live_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t freed_bytes = 0;
    std::uint64_t allocation_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t timer_count = 0;
    double timer_total_ms = 0.0;
    double timer_last_ms = 0.0;
    double timer_max_ms = 0.0;
    double timer_p50_ms = 0.0;
    double timer_p95_ms = 0.0;
    double timer_p99_ms = 0.0;
    std::uint64_t gpu_count = 0;
    double gpu_total_ms = 0.0;
    double gpu_last_ms = 0.0;
    double gpu_max_ms = 0.0;
    std::uint64_t delta_count = 0;
    std::int64_t delta_last_bytes = 0;
    std::int64_t delta_total_bytes = 0;
    std::int64_t delta_max_bytes = 0;
    std::int64_t delta_min_bytes = 0;

    bool operator==(const VramScopeRecord&) const = default;
};

struct VramGaugeRecord {
    std::string name;
    double value = 0.0;
    std::uint64_t update_count = 0;

    bool operator==(const VramGaugeRecord&) const = default;
};

struct VramCounterRecord {
    std::string name;
    std::uint64_t value = 0;

    bool operator==(const VramCounterRecord&) const = default;
};

struct VramHistogramRecord {
    std::string name;
    std::uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
    double p50 = 0.0;
    double p95 = 0.0;
    double p99 = 0.0;

    bool operator==(const VramHistogramRecord&) const = default;
};

struct VramTopLabelRecord {
    std::string scope;
    std::string label;
    std::uint64_t live_bytes = 0;

    bool operator==(const VramTopLabelRecord&) const = default;
};

// Self-contained copy of everything the profiler knows at one moment. Every vector
// is sorted, so equal profiler states give equal snapshots.
struct VramProfilerSnapshot {
    bool enabled = false;
    std::int32_t iteration = 0;
    std::uint64_t generation = 0;
    std::uint64_t allocation_count = 0;
    std::uint64_t deallocation_count = 0;
    std::uint64_t iteration_allocations = 0;
    std::uint64_t iteration_deallocations = 0;
    double iterations_per_second = 0.0;
    double iteration_ms_p95 = 0.0;
    double last_iteration_ms = 0.0;
    std::uint64_t live_bytes = 0;
    std::uint64_t pool_bytes = 0;
    std::uint64_t slab_bytes = 0;
    std::uint64_t bucketed_bytes = 0;
    std::uint64_t async_bytes = 0;
    std::uint64_t direct_bytes = 0;
    std::uint64_t arena_bytes = 0;
    std::uint64_t external_bytes = 0;
    std::uint64_t unknown_method_bytes = 0;
    std::uint64_t peak_live_bytes = 0;
    std::uint64_t reported_bytes = 0;
    CudaMemorySample cuda;
    std::vector<VramLabelRecord> labels;
    std::vector<VramScopeRecord> scopes;
    std::vector<VramGaugeRecord> gauges;
    std::vector<VramCounterRecord> iteration_counters;
    std::vector<VramCounterRecord> counters;
    std::vector<VramHistogramRecord> histograms;
    std::vector<VramTopLabelRecord> top_labels;
    TrainingStateLedger training_state;

    bool operator==(const VramProfilerSnapshot&) const = default;
};

} // namespace vnh::diagnostics
