#include "core/logger/scoped_timer.hpp"

namespace vnh::core {

ScopedTimer::ScopedTimer(std::string_view name, LogLevel level, const SourceSite& site)
    : name_(name), level_(level), site_(site), start_(std::chrono::steady_clock::now()) {}

ScopedTimer::~ScopedTimer() {
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start_;
    Logger::get().log_formatted(level_, site_, "{} took {:.2f}ms", name_, elapsed.count());
}

} // namespace vnh::core
