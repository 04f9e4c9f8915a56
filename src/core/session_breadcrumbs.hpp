#pragma once

// Session breadcrumbs: "last_session.json" in the session log folder says which process
// started the latest session, when, where its log goes and whether it ended cleanly. At
// start-up the breadcrumb of the previous session is read; when that session did not end
// cleanly, the tail of its log is kept as "previous_session.log" before the new session's
// logging overwrites it.
//
// The session log folder is UserPaths::logDir() (default options, resolved afresh each
// time), or <home>/.varnholt/logs when the user folders cannot be resolved.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/export.hpp"

namespace vnh::core {

class UserPaths;

struct SessionBreadcrumb {
    std::uint64_t pid = 0;
    std::string started_at; // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::string log_path;   // UTF-8; for the previous session: the preserved copy, or empty
    bool clean_exit = false;
};

// Once per process, early in start-up (after the user folder variables are final). Reads
// the previous breadcrumb, preserves the last 1 MiB of an unclean session's log (from a line
// start), and records this session as not yet ended. Never reports a failure.
VNH_CORE_API void record_session_start() noexcept;

// At each orderly exit: marks the recorded session as ended cleanly. Does nothing before
// record_session_start. Never reports a failure.
VNH_CORE_API void mark_clean_exit() noexcept;

// The previous session's record as read by record_session_start; empty when there was none.
[[nodiscard]] VNH_CORE_API std::optional<SessionBreadcrumb> previous_session() noexcept;

namespace detail {
// The session log folder for a resolution result: its log folder, else the home fallback.
[[nodiscard]] VNH_CORE_API std::filesystem::path session_log_folder(const Result<UserPaths>& resolved);
} // namespace detail

} // namespace vnh::core
