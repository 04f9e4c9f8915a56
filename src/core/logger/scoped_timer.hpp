#pragma once

// Logs how long a scope took when it ends: "<name> took <ms>ms" at the given level.

#include <chrono>
#include <string>
#include <string_view>

#include "core/logger/export.hpp"
#include "core/logger/logger.hpp"

namespace vnh::core {

class VNH_LOG_API ScopedTimer {
public:
    ScopedTimer(std::string_view name, LogLevel level, const SourceSite& site);
    ~ScopedTimer();

    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    ScopedTimer(ScopedTimer&&) = delete;
    ScopedTimer& operator=(ScopedTimer&&) = delete;

private:
    std::string name_;
    LogLevel level_;
    SourceSite site_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace vnh::core

#define VNH_SCOPED_TIMER_CONCAT_(a, b) a##b
#define VNH_SCOPED_TIMER_NAME_(line) VNH_SCOPED_TIMER_CONCAT_(vnh_scoped_timer_, line)
// A timer for the rest of the enclosing scope, logged at the perf level.
#define VNH_PERF_TIMER(name) \
    ::vnh::core::ScopedTimer VNH_SCOPED_TIMER_NAME_(__LINE__)((name), ::vnh::core::LogLevel::Perf, VNH_SOURCE_SITE())
