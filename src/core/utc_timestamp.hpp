#pragma once

#include <chrono>
#include <string>

#include "core/export.hpp"

namespace vnh::core {

// "%Y-%m-%dT%H:%M:%SZ": the time in UTC, whole seconds.
[[nodiscard]] VNH_CORE_API std::string utc_timestamp_iso8601(std::chrono::system_clock::time_point time);

// The current time in that form. Never fails.
[[nodiscard]] VNH_CORE_API std::string utc_timestamp_iso8601();

} // namespace vnh::core
