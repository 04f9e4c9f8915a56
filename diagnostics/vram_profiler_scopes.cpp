// Scope stacks, timers, VRAM deltas and GPU event slots of the profiler.

#include <cmath>

#include "diagnostics/detail/vram_profiler_state.hpp"
#include "diagnostics/vram_profiler.hpp"
#include "diagnostics/vram_scope_path.hpp"

namespace vnh::diagnostics {

namespace {

std::int64_t signed_delta(std::uint64_t now, std::uint64_t start) noexcept {
    return static_cast<std::int64_t>(now - start);
}

} // namespace

bool VramProfiler::pushScopeTracked(std::string_view name) {
    auto& s = *state_;
    if (!s.isOn()) {
        return false;
    }
    auto& stack = detail::thread_scope_stack();
    stack.names.push_back(normalize_scope_name(name));
    try {
        const std::string path = detail::current_scope_path();
        std::lock_guard guard(s.lock);
        s.ensureScopeNodes(path, true, false, false);
        s.bumpGeneration();
    } catch (...) {
        stack.names.pop_back();
        throw;
    }
    return true;
}

void VramProfiler::pushScope(std::string_view name) { static_cast<void>(pushScopeTracked(name)); }

void VramProfiler::popScope() {
    auto& names = detail::thread_scope_stack().names;
    if (!names.empty()) {
        names.pop_back();
    }
}

bool VramProfiler::pushTimerScopeTracked(std::string_view name) {
    auto& s = *state_;
    if (!s.isOn()) {
        return false;
    }
    auto& stack = detail::thread_scope_stack();
    stack.names.push_back(normalize_scope_name(name));
    bool timer_pushed = false;
    try {
        detail::ThreadScopeStack::TimerStart start;
        start.valid = detail::measure_device_used(start.used_bytes);
        stack.timers.push_back(start);
        timer_pushed = true;
        const std::string path = detail::current_scope_path();
        std::lock_guard guard(s.lock);
        s.ensureScopeNodes(path, false, true, false);
        s.bumpGeneration();
    } catch (...) {
        if (timer_pushed) {
            stack.timers.pop_back();
        }
        stack.names.pop_back();
        throw;
    }
    return true;
}

void VramProfiler::pushTimerScope(std::string_view name) { static_cast<void>(pushTimerScopeTracked(name)); }

void VramProfiler::popTimerScope(double elapsed_ms) {
    auto& s = *state_;
    auto& stack = detail::thread_scope_stack();
    // While off this only pops, so the stacks stay balanced at no further cost.
    const bool on = s.isOn();
    std::string path = on ? detail::current_scope_path() : std::string{};

    bool timer_popped = false;
    detail::ThreadScopeStack::TimerStart start;
    if (!stack.timers.empty()) {
        start = stack.timers.back();
        stack.timers.pop_back();
        timer_popped = true;
    }
    std::uint64_t now_bytes = 0;
    const bool delta_valid = on && timer_popped && start.valid && detail::measure_device_used(now_bytes);
    if (!stack.names.empty()) {
        stack.names.pop_back();
    }
    if (!on) {
        return;
    }

    std::lock_guard guard(s.lock);
    auto& node = s.ensureScopeNodes(path, false, true, false);
    // Negative or NaN elapsed times (clock trouble) count as 0.
    const double ms = elapsed_ms > 0.0 ? elapsed_ms : 0.0;
    node.addTimer(ms);
    if (delta_valid) {
        node.addDelta(signed_delta(now_bytes, start.used_bytes));
    }
    s.bumpGeneration();
}

bool VramProfiler::pushVramDeltaScope(std::string_view name, std::uint64_t& start_bytes, bool& pushed) {
    auto& s = *state_;
    if (!s.isOn()) {
        return false;
    }
    pushed = false;
    auto& stack = detail::thread_scope_stack();
    std::string normalized = normalize_scope_name(name);
    if (stack.names.empty() || stack.names.back() != normalized) {
        stack.names.push_back(std::move(normalized));
        pushed = true;
    }
    try {
        std::uint64_t used = 0;
        const bool valid = detail::measure_device_used(used);
        if (valid) {
            start_bytes = used;
        }
        const std::string path = detail::current_scope_path();
        std::lock_guard guard(s.lock);
        s.ensureScopeNodes(path, false, false, true);
        s.bumpGeneration();
        return valid;
    } catch (...) {
        if (pushed) {
            stack.names.pop_back();
        }
        pushed = false;
        throw;
    }
}

void VramProfiler::popVramDeltaScope(std::uint64_t start_bytes, bool start_valid, bool pushed) {
    auto& s = *state_;
    auto& stack = detail::thread_scope_stack();
    const bool on = s.isOn();
    const std::string path = on ? detail::current_scope_path() : std::string{};

    std::uint64_t now_bytes = 0;
    const bool delta_valid = on && start_valid && detail::measure_device_used(now_bytes);
    if (pushed && !stack.names.empty()) {
        stack.names.pop_back();
    }
    if (!on || !delta_valid || path.empty()) {
        return;
    }
    std::lock_guard guard(s.lock);
    auto& node = s.ensureScopeNodes(path, false, false, true);
    node.addDelta(signed_delta(now_bytes, start_bytes));
    s.bumpGeneration();
}

void VramProfiler::recordTimerSample(std::string_view name, double ms) {
    auto& s = *state_;
    if (!s.isOn() || name.empty() || !std::isfinite(ms)) {
        return;
    }
    std::lock_guard guard(s.lock);
    auto& node = s.ensureScopeNodes(name, false, true, false);
    node.addTimer(ms);
    s.bumpGeneration();
}

std::int32_t VramProfiler::acquireGpuEventPair(std::string_view name, void* stream) {
    auto& s = *state_;
    if (!s.isOn()) {
        return -1;
    }
    std::lock_guard guard(s.lock);
    std::int32_t chosen = -1;
    for (std::size_t i = 0; i < detail::gpu_slot_count; ++i) {
        if (!s.gpu_slot_in_use[i]) {
            chosen = static_cast<std::int32_t>(i);
            break;
        }
    }
    if (chosen < 0) {
        return -1;
    }
    auto& slot = s.gpu_slots[static_cast<std::size_t>(chosen)];
    if (slot.start == nullptr && detail::quiet_cuda_call([&] { return cuda::event_create_with_flags(&slot.start, cuda::event_default); }) !=
                                       cuda::Status::Success) {
        slot.start = nullptr;
        return -1;
    }
    if (slot.end == nullptr && detail::quiet_cuda_call([&] { return cuda::event_create_with_flags(&slot.end, cuda::event_default); }) !=
                                     cuda::Status::Success) {
        slot.end = nullptr;
        return -1;
    }
    slot.name.assign(name);
    slot.start_recorded = false;
    slot.end_recorded = false;
    if (detail::quiet_cuda_call([&] { return cuda::event_record(slot.start, static_cast<cuda::Stream>(stream)); }) !=
        cuda::Status::Success) {
        return -1;
    }
    slot.start_recorded = true;
    s.gpu_slot_in_use[static_cast<std::size_t>(chosen)] = true;
    return chosen;
}

void VramProfiler::releaseGpuEventPair(std::int32_t slot_index, void* stream) {
    if (slot_index < 0 || slot_index >= static_cast<std::int32_t>(detail::gpu_slot_count)) {
        return;
    }
    auto& s = *state_;
    const auto index = static_cast<std::size_t>(slot_index);
    std::lock_guard guard(s.lock);
    if (!s.gpu_slot_in_use[index]) {
        return;
    }
    auto& slot = s.gpu_slots[index];
    if (!slot.start_recorded || slot.end == nullptr ||
        detail::quiet_cuda_call([&] { return cuda::event_record(slot.end, static_cast<cuda::Stream>(stream)); }) !=
            cuda::Status::Success) {
        s.gpu_slot_in_use[index] = false;
        return;
    }
    slot.end_recorded = true;
    s.gpu_pending.push_back(slot_index);
}

void VramProfiler::drainGpuEvents() {
    auto& s = *state_;
    if (!s.isOn()) {
        return;
    }
    std::lock_guard guard(s.lock);
    for (auto it = s.gpu_pending.begin(); it != s.gpu_pending.end();) {
        const auto index = static_cast<std::size_t>(*it);
        auto& slot = s.gpu_slots[index];
        const cuda::Status query = detail::quiet_cuda_call([&] { return cuda::event_query(slot.end); });
        if (query == cuda::Status::NotReady) {
            ++it;
            continue;
        }
        float elapsed = 0.0F;
        if (query == cuda::Status::Success &&
            detail::quiet_cuda_call([&] { return cuda::event_elapsed_time(&elapsed, slot.start, slot.end); }) ==
                cuda::Status::Success) {
            const double ms = static_cast<double>(elapsed);
            auto& node = s.ensureScopeNodes(slot.name, false, true, false);
            node.gpu_count += 1;
            node.gpu_total_ms += ms;
            node.gpu_last_ms = ms;
            node.gpu_max_ms = std::max(node.gpu_max_ms, ms);
            s.bumpGeneration();
        }
        s.gpu_slot_in_use[index] = false;
        it = s.gpu_pending.erase(it);
    }
}

void VramProfiler::clearScope(std::string_view scope) {
    auto& s = *state_;
    if (!s.isOn() || scope.empty()) {
        return;
    }
    std::lock_guard guard(s.lock);
    std::erase_if(s.labels, [scope](const auto& entry) { return entry.first.scope == scope; });
    const std::string key = canonical_scope_path(scope);
    std::erase_if(s.scopes, [&key](const auto& entry) {
        const std::string_view path = entry.first;
        return path == key || (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '/');
    });
    s.bumpGeneration();
}

} // namespace vnh::diagnostics
