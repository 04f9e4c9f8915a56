#include "core/utc_timestamp.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vnh::core {

std::string utc_timestamp_iso8601(std::chrono::system_clock::time_point time) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", utc);
}

std::string utc_timestamp_iso8601() { return utc_timestamp_iso8601(std::chrono::system_clock::now()); }

} // namespace vnh::core
