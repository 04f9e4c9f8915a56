#include "diagnostics/vram_scopes.hpp"

#include <utility>

#include "diagnostics/vram_profiler.hpp"

namespace vnh::diagnostics {

VramScope::VramScope(std::string_view name) noexcept {
    auto& profiler = VramProfiler::instance();
    active_ = profiler.enabled();
    if (!active_) {
        return;
    }
    try {
        active_ = profiler.pushScopeTracked(name);
    } catch (...) {
        active_ = false;
    }
}

VramScope::VramScope(VramScope&& other) noexcept : active_(std::exchange(other.active_, false)) {}

VramScope& VramScope::operator=(VramScope&& other) noexcept {
    if (this != &other) {
        if (active_) {
            VramProfiler::instance().popScope();
        }
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

VramScope::~VramScope() {
    if (active_) {
        VramProfiler::instance().popScope();
    }
}

VramDeltaScope::VramDeltaScope(std::string_view name) noexcept {
    auto& profiler = VramProfiler::instance();
    active_ = profiler.enabled();
    if (!active_) {
        return;
    }
    try {
        start_valid_ = profiler.pushVramDeltaScope(name, start_used_bytes_, pushed_);
    } catch (...) {
        active_ = false;
        start_valid_ = false;
        pushed_ = false;
    }
}

VramDeltaScope::VramDeltaScope(VramDeltaScope&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      start_valid_(std::exchange(other.start_valid_, false)),
      pushed_(std::exchange(other.pushed_, false)),
      start_used_bytes_(std::exchange(other.start_used_bytes_, 0)) {}

VramDeltaScope& VramDeltaScope::operator=(VramDeltaScope&& other) noexcept {
    if (this != &other) {
        close();
        active_ = std::exchange(other.active_, false);
        start_valid_ = std::exchange(other.start_valid_, false);
        pushed_ = std::exchange(other.pushed_, false);
        start_used_bytes_ = std::exchange(other.start_used_bytes_, 0);
    }
    return *this;
}

VramDeltaScope::~VramDeltaScope() { close(); }

void VramDeltaScope::close() noexcept {
    if (!active_) {
        return;
    }
    try {
        VramProfiler::instance().popVramDeltaScope(start_used_bytes_, start_valid_, pushed_);
    } catch (...) {
        // A failed lock only loses this sample; the stack was already popped.
    }
}

TraceScope::TraceScope(std::string_view name) noexcept {
    auto& profiler = VramProfiler::instance();
    active_ = profiler.enabled();
    if (!active_) {
        return;
    }
    try {
        active_ = profiler.pushTimerScopeTracked(name);
        if (active_) {
            start_ns_ = VramProfiler::monotonicNowNs();
        }
    } catch (...) {
        active_ = false;
    }
}

TraceScope::~TraceScope() {
    if (!active_) {
        return;
    }
    const auto elapsed_ns = VramProfiler::monotonicNowNs() - start_ns_;
    try {
        VramProfiler::instance().popTimerScope(static_cast<double>(elapsed_ns) / 1'000'000.0);
    } catch (...) {
        // As above: the stacks are balanced before anything can throw.
    }
}

GpuTimeScope::GpuTimeScope(std::string_view name, void* stream) noexcept : stream_(stream) {
    auto& profiler = VramProfiler::instance();
    if (!profiler.enabled()) {
        return;
    }
    try {
        slot_ = profiler.acquireGpuEventPair(name, stream);
        active_ = slot_ >= 0;
    } catch (...) {
        active_ = false;
        slot_ = -1;
    }
}

GpuTimeScope::~GpuTimeScope() {
    if (!active_) {
        return;
    }
    try {
        VramProfiler::instance().releaseGpuEventPair(slot_, stream_);
    } catch (...) {
        // The slot stays in use; the scope must not throw from its destructor.
    }
}

} // namespace vnh::diagnostics
