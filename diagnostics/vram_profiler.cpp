#include "diagnostics/vram_profiler.hpp"

#include <chrono>
#include <utility>

#include "diagnostics/detail/vram_profiler_state.hpp"
#include "diagnostics/vram_scope_path.hpp"

namespace vnh::diagnostics {

namespace detail {

namespace {

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<VramProfiler::ClockFn> g_clock{nullptr};

} // namespace

bool measure_device_used(std::uint64_t& used) noexcept {
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    const auto status = quiet_cuda_call([&] { return cuda::mem_get_info(&free_bytes, &total_bytes); });
    if (status != cuda::Status::Success || total_bytes < free_bytes) {
        return false;
    }
    used = total_bytes - free_bytes;
    return true;
}

ThreadScopeStack& thread_scope_stack() {
    thread_local ThreadScopeStack stack;
    return stack;
}

std::string current_scope_path() {
    const auto& names = thread_scope_stack().names;
    std::string path;
    for (const auto& name : names) {
        if (name.empty()) {
            continue;
        }
        if (!path.empty()) {
            path.push_back('/');
        }
        path += name;
    }
    if (path.empty()) {
        path = "unscoped";
    }
    return path;
}

ScopeStats& VramProfilerState::ensureScopeNodes(std::string_view path, bool vram_scope, bool timer, bool delta) {
    const auto components = split_scope_path(path);
    ScopeStats* node = nullptr;
    std::string key;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i != 0) {
            key.push_back('/');
        }
        key += components[i];
        auto it = scopes.find(std::string_view{key});
        if (it == scopes.end()) {
            it = scopes.try_emplace(key).first;
        }
        node = &it->second;
        if (node->path.empty()) {
            node->path = key;
            node->name = components[i];
            node->depth = static_cast<std::uint32_t>(i);
        }
        if (vram_scope) {
            node->is_vram_scope = true;
        }
    }
    if (timer) {
        node->has_timer = true;
    }
    if (delta) {
        node->has_delta = true;
    }
    return *node;
}

LabelStats& VramProfilerState::findOrCreate(LabelTable& table, std::string_view scope, std::string_view label) {
    auto it = table.find(LabelKeyView{scope, label});
    if (it == table.end()) {
        it = table.try_emplace(LabelKey{std::string{scope}, std::string{label}}).first;
    }
    return it->second;
}

} // namespace detail

using detail::saturating_sub;

VramProfiler& VramProfiler::instance() {
    static VramProfiler profiler;
    return profiler;
}

VramProfiler::VramProfiler() : state_(std::make_unique<detail::VramProfilerState>()) {}

VramProfiler::~VramProfiler() = default;

void VramProfiler::setClockForTesting(ClockFn clock) noexcept { detail::g_clock.store(clock, std::memory_order_relaxed); }

std::int64_t VramProfiler::monotonicNowNs() noexcept {
    const ClockFn clock = detail::g_clock.load(std::memory_order_relaxed);
    return clock != nullptr ? clock() : detail::steady_now_ns();
}

std::string VramProfiler::currentScopePath() const { return detail::current_scope_path(); }

bool VramProfiler::enabled() const noexcept { return state_->isOn(); }

void VramProfiler::setEnabled(bool on) {
    auto& s = *state_;
    s.enabled.store(on, std::memory_order_relaxed);
    if (on) {
        return;
    }
    std::lock_guard guard(s.lock);
    std::erase_if(s.labels, [](const auto& entry) {
        const auto& [key, stats] = entry;
        return !(stats.reported && stats.live_bytes != 0 && detail::is_vulkan_scope(key.scope));
    });
    s.live_allocations.clear();
    s.scopes.clear();
    s.live_bytes = 0;
    s.peak_live_bytes = 0;
    s.allocation_count = 0;
    s.deallocation_count = 0;
    s.iteration_start_allocations = 0;
    s.iteration_start_deallocations = 0;

    s.gauges.clear();
    s.iteration_counters.clear();
    s.counters.clear();
    s.histograms.clear();
    s.iteration_durations = {};
    s.last_iteration_ms = 0.0;
    s.last_iteration_start_ns = 0;
    s.rate_window_start_ns = 0;
    s.rate_window_iterations = 0;
    s.iterations_per_second = 0.0;

    s.pinned_host_active_input = 0;
    s.pinned_host_cached_input = 0;
    s.pinned_host_peak_input = 0;
    s.exportable_splat_input = 0;
    s.shared_scratch_input = 0;
    s.slab_reserved_input = 0;
    s.bumpGeneration();
}

void VramProfiler::recordAllocation(const void* ptr, std::uint64_t bytes, VramAllocationMethod method,
                                    std::string_view label) {
    auto& s = *state_;
    if (!s.isOn() || ptr == nullptr || bytes == 0) {
        return;
    }
    std::string scope = detail::current_scope_path();
    if (label.empty()) {
        label = allocation_method_name(method);
    }
    std::lock_guard guard(s.lock);
    auto& record = detail::VramProfilerState::findOrCreate(s.labels, scope, label);
    record.live_bytes += bytes;
    record.allocated_bytes += bytes;
    record.peak_bytes = std::max(record.peak_bytes, record.live_bytes);
    record.allocation_count += 1;
    record.method = method;
    s.ensureScopeNodes(scope, false, false, false);

    auto& entry = s.live_allocations[ptr];
    entry.scope = std::move(scope);
    entry.label.assign(label);
    entry.bytes = bytes;
    entry.method = method;

    s.live_bytes += bytes;
    s.peak_live_bytes = std::max(s.peak_live_bytes, s.live_bytes);
    s.allocation_count += 1;
    s.bumpGeneration();
}

void VramProfiler::recordAllocation(const void* ptr, std::uint64_t bytes, VramAllocationMethod method) {
    recordAllocation(ptr, bytes, method, std::string_view{});
}

void VramProfiler::recordDeallocation(const void* ptr) {
    auto& s = *state_;
    if (!s.isOn() || ptr == nullptr) {
        return;
    }
    std::lock_guard guard(s.lock);
    const auto it = s.live_allocations.find(ptr);
    if (it == s.live_allocations.end()) {
        return;
    }
    detail::LiveAllocation allocation = std::move(it->second);
    s.live_allocations.erase(it);

    auto& record = detail::VramProfilerState::findOrCreate(s.labels, allocation.scope, allocation.label);
    record.live_bytes = saturating_sub(record.live_bytes, allocation.bytes);
    record.freed_bytes += allocation.bytes;
    record.free_count += 1;
    s.ensureScopeNodes(allocation.scope, false, false, false);

    s.live_bytes = saturating_sub(s.live_bytes, allocation.bytes);
    s.deallocation_count += 1;
    s.bumpGeneration();
}

void VramProfiler::relabelAllocation(const void* ptr, std::string_view label) {
    auto& s = *state_;
    if (!s.isOn() || ptr == nullptr || label.empty()) {
        return;
    }
    std::lock_guard guard(s.lock);
    const auto it = s.live_allocations.find(ptr);
    if (it == s.live_allocations.end() || it->second.label == label) {
        return;
    }
    auto& allocation = it->second;
    if (const auto old_it = s.labels.find(detail::LabelKeyView{allocation.scope, allocation.label});
        old_it != s.labels.end()) {
        old_it->second.live_bytes = saturating_sub(old_it->second.live_bytes, allocation.bytes);
    }

    auto& new_record = detail::VramProfilerState::findOrCreate(s.labels, allocation.scope, label);
    new_record.live_bytes += allocation.bytes;
    new_record.peak_bytes = std::max(new_record.peak_bytes, new_record.live_bytes);
    new_record.allocated_bytes = std::max(new_record.allocated_bytes, new_record.live_bytes);
    if (new_record.allocation_count == 0) {
        new_record.allocation_count = 1;
    }
    new_record.method = allocation.method;

    allocation.label.assign(label);
    s.ensureScopeNodes(allocation.scope, false, false, false);
    s.bumpGeneration();
}

void VramProfiler::recordCurrentBytes(std::string_view scope, std::string_view label, std::uint64_t bytes,
                                      VramAllocationMethod method) {
    auto& s = *state_;
    if (scope.empty() || label.empty()) {
        return;
    }
    const bool on = s.isOn();
    if (!on && !detail::is_vulkan_scope(scope)) {
        return;
    }
    std::lock_guard guard(s.lock);
    if (on || bytes != 0) {
        auto& record = detail::VramProfilerState::findOrCreate(s.labels, scope, label);
        record.live_bytes = bytes;
        record.peak_bytes = std::max(record.peak_bytes, bytes);
        record.allocated_bytes = std::max(record.allocated_bytes, bytes);
        record.allocation_count = std::max<std::uint64_t>(record.allocation_count, bytes != 0 ? 1 : 0);
        record.method = method;
        record.reported = true;
        s.ensureScopeNodes(scope, false, false, false);
        s.bumpGeneration();
        return;
    }
    if (const auto it = s.labels.find(detail::LabelKeyView{scope, label}); it != s.labels.end()) {
        s.labels.erase(it);
        s.bumpGeneration();
    }
}

void VramProfiler::recordStaticBytes(std::string_view scope, std::string_view label, std::uint64_t bytes,
                                     VramAllocationMethod method) {
    auto& s = *state_;
    if (bytes == 0 || scope.empty() || label.empty()) {
        return;
    }
    std::lock_guard guard(s.lock);
    auto& record = detail::VramProfilerState::findOrCreate(s.statics, scope, label);
    record.live_bytes = bytes;
    record.peak_bytes = std::max(record.peak_bytes, bytes);
    record.allocated_bytes = std::max(record.allocated_bytes, bytes);
    record.allocation_count = 1;
    record.method = method;
    record.reported = false;
    s.bumpGeneration();
}

void VramProfiler::clearStaticScope(std::string_view scope) {
    auto& s = *state_;
    if (scope.empty()) {
        return;
    }
    std::lock_guard guard(s.lock);
    const auto removed = std::erase_if(s.statics, [scope](const auto& entry) {
        const std::string_view candidate = entry.first.scope;
        if (candidate == scope) {
            return true;
        }
        if (candidate.size() <= scope.size() || !candidate.starts_with(scope)) {
            return false;
        }
        const char next = candidate[scope.size()];
        return next == '.' || next == '/' || next == '>';
    });
    if (removed != 0) {
        s.bumpGeneration();
    }
}

} // namespace vnh::diagnostics
