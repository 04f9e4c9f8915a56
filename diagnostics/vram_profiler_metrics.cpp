// Counters, gauges, histograms and the training iteration clock of the profiler.

#include <cmath>

#include "diagnostics/detail/vram_profiler_state.hpp"
#include "diagnostics/vram_profiler.hpp"

namespace vnh::diagnostics {

void VramProfiler::addCounter(std::string_view name, std::uint64_t value, bool also_this_iteration) {
    auto& s = *state_;
    if (!s.isOn() || name.empty() || value == 0) {
        return;
    }
    const auto add = [name, value](detail::StringMap<std::uint64_t>& table) {
        auto it = table.find(name);
        if (it == table.end()) {
            it = table.try_emplace(std::string{name}, 0).first;
        }
        it->second += value;
    };
    std::lock_guard guard(s.lock);
    if (also_this_iteration) {
        add(s.iteration_counters);
    }
    add(s.counters);
    s.bumpGeneration();
}

void VramProfiler::setGauge(std::string_view name, double value) {
    auto& s = *state_;
    if (!s.isOn() || name.empty()) {
        return;
    }
    std::lock_guard guard(s.lock);
    auto it = s.gauges.find(name);
    if (it == s.gauges.end()) {
        it = s.gauges.try_emplace(std::string{name}, value).first;
    }
    it->second = value;
    s.gauge_write_count += 1;
    s.bumpGeneration();
}

void VramProfiler::recordHistogram(std::string_view name, double value) {
    auto& s = *state_;
    if (!s.isOn() || name.empty() || !std::isfinite(value)) {
        return;
    }
    std::lock_guard guard(s.lock);
    auto it = s.histograms.find(name);
    if (it == s.histograms.end()) {
        it = s.histograms.try_emplace(std::string{name}).first;
    }
    auto& series = it->second;
    if (series.count == 0) {
        series.min = value;
        series.max = value;
    } else {
        series.min = std::min(series.min, value);
        series.max = std::max(series.max, value);
    }
    series.sum += value;
    series.count += 1;
    series.samples.push(value);
    s.bumpGeneration();
}

void VramProfiler::beginIteration(std::int32_t iteration) {
    auto& s = *state_;
    s.iteration.store(iteration, std::memory_order_relaxed);
    if (!s.isOn()) {
        return;
    }
    std::lock_guard guard(s.lock);
    const std::int64_t now = monotonicNowNs();

    if (s.last_iteration_start_ns != 0) {
        s.last_iteration_ms = static_cast<double>(now - s.last_iteration_start_ns) / 1'000'000.0;
        s.iteration_durations.push(s.last_iteration_ms);
    } else {
        s.rate_window_start_ns = now;
        s.rate_window_iterations = 0;
    }
    s.last_iteration_start_ns = now;
    s.rate_window_iterations += 1;

    const double elapsed_s = static_cast<double>(now - s.rate_window_start_ns) / 1'000'000'000.0;
    if (elapsed_s >= 1.0) {
        s.iterations_per_second = static_cast<double>(s.rate_window_iterations) / elapsed_s;
        s.rate_window_start_ns = now;
        s.rate_window_iterations = 0;
    }

    s.iteration_counters.clear();
    s.iteration_start_allocations = s.allocation_count;
    s.iteration_start_deallocations = s.deallocation_count;

    // Tracked bytes are rebuilt from the live allocations, which also restores
    // records that clearScope dropped while their memory was still live.
    for (auto& [key, stats] : s.labels) {
        if (!stats.reported) {
            stats.live_bytes = 0;
        }
    }
    for (const auto& [ptr, allocation] : s.live_allocations) {
        auto& record = detail::VramProfilerState::findOrCreate(s.labels, allocation.scope, allocation.label);
        record.live_bytes += allocation.bytes;
        record.peak_bytes = std::max(record.peak_bytes, record.live_bytes);
        record.allocated_bytes = std::max(record.allocated_bytes, record.live_bytes);
        s.ensureScopeNodes(allocation.scope, false, false, false);
    }

    for (auto& [path, node] : s.scopes) {
        node.timer_count = 0;
        node.timer_total_ms = 0.0;
        node.timer_last_ms = 0.0;
        node.timer_samples.clear();
        node.gpu_count = 0;
        node.gpu_total_ms = 0.0;
        node.gpu_last_ms = 0.0;
        node.delta_count = 0;
        node.delta_last_bytes = 0;
        node.delta_total_bytes = 0;
    }
    s.bumpGeneration();
}

} // namespace vnh::diagnostics
