#include "core/checked_arithmetic.hpp"

#include <fmt/format.h>

#include "core/contract.hpp"

namespace vnh::core::detail {

void fail_checked_product(std::string_view label, std::uint64_t left, std::uint64_t right) {
    const std::string message = fmt::format("{} size overflow (left={}, right={})", label, left, right);
    assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "left == 0 || right <= std::numeric_limits<size_t>::max() / left",
                     message, VNH_SOURCE_SITE());
}

} // namespace vnh::core::detail
