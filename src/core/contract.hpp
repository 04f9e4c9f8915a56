#pragma once

// Contract assertion: a broken precondition of an interface is written as a failure
// report and then thrown as std::runtime_error.

#include "core/export.hpp"
#include "core/logger/logger.hpp"

#include <source_location>
#include <string_view>

// The boundary every interface precondition of the system is checked against.
#define VNH_BOUNDARY_CONTRACT_NAME "VNH boundary contract"

namespace vnh::core::detail {

// Emits a "tensor contract violation" failure report and throws std::runtime_error
// with "<boundary> failed: <condition> — <message> (<file>:<line>)".
[[noreturn]] VNH_CORE_API void assertion_failed(std::string_view boundary, std::string_view condition,
                                                std::string_view message, const SourceSite& site);

// assertion_failed against the boundary contract, for checks that name their own condition text.
[[noreturn]] inline void contract_failed(std::string_view condition, std::string_view message,
                                         const SourceSite& site) {
    assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, condition, message, site);
}

} // namespace vnh::core::detail

// Checks `cond`; on failure reports and throws. `msg` is a text (string view).
#define VNH_CONTRACT(cond, msg)                                                                                        \
    do {                                                                                                               \
        if (!(cond)) [[unlikely]] {                                                                                    \
            ::vnh::core::detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, #cond, (msg), VNH_SOURCE_SITE());        \
        }                                                                                                              \
    } while (false)

// As VNH_CONTRACT, with the condition text given apart from the tested value (for
// conditions written in terms of names the checking code does not have).
#define VNH_CONTRACT_TEXT(ok, condition_text, msg)                                                                     \
    do {                                                                                                               \
        if (!(ok)) [[unlikely]] {                                                                                      \
            ::vnh::core::detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, (condition_text), (msg),                 \
                                                  VNH_SOURCE_SITE());                                                  \
        }                                                                                                              \
    } while (false)
