#pragma once

// Size arithmetic that must not wrap: storage byte counts and element counts.

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/export.hpp"

namespace vnh::core {

namespace detail {
// Fails the contract "<label> size overflow (left=<left>, right=<right>)".
[[noreturn]] VNH_CORE_API void fail_checked_product(std::string_view label, std::uint64_t left,
                                                    std::uint64_t right);
} // namespace detail

// left * right, or a contract failure naming `label` when the product does not fit.
[[nodiscard]] inline std::uint64_t checked_product(std::uint64_t left, std::uint64_t right, std::string_view label) {
    if (left != 0 && right > std::numeric_limits<std::uint64_t>::max() / left) [[unlikely]] {
        detail::fail_checked_product(label, left, right);
    }
    return left * right;
}

} // namespace vnh::core
