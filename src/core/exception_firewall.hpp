#pragma once

// The last line of defence of a program's entry: any exception that escapes becomes a
// failure report ("process dispatch" / "exception firewall") and exit code 70.

#include "core/export.hpp"

#include <functional>

namespace vnh::core {

// The exit code a program returns when its work ended in an exception nobody handled.
inline constexpr int kExceptionFirewallExitCode = 70;

// Returns the function's result, or 70 after any exception (an empty function counts as a
// thrown std::bad_function_call). Reports and flushes the log before returning; never throws.
[[nodiscard]] VNH_CORE_API int run_with_exception_firewall(const std::function<int()>& work) noexcept;

} // namespace vnh::core
