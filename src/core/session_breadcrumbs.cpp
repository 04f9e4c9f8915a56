#include "core/session_breadcrumbs.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/logger/environment.hpp"
#include "core/path_text.hpp"
#include "core/user_paths.hpp"
#include "core/utc_timestamp.hpp"

namespace vnh::core {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBreadcrumbFile = "last_session.json";
constexpr const char* kSessionLogFile = "varnholt.log";
constexpr const char* kPreservedLogFile = "previous_session.log";
constexpr std::uint64_t kPreservedTailBytes = 1024 * 1024;

struct SessionState {
    std::mutex mutex;
    std::optional<SessionBreadcrumb> previous;
    std::optional<SessionBreadcrumb> current;
};

SessionState& session_state() {
    static SessionState state;
    return state;
}

fs::path session_log_folder() { return detail::session_log_folder(UserPaths::resolve()); }

std::uint64_t json_to_pid(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
    }
    // A floating-point pid, clamped into range before the conversion.
    const double number = value.get<double>();
    if (!(number > 0.0)) {
        return 0;
    }
    if (number >= 18446744073709551615.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(number);
}

std::optional<SessionBreadcrumb> read_breadcrumb(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    const nlohmann::json root = nlohmann::json::parse(in, nullptr, false);
    if (!root.is_object()) {
        return std::nullopt;
    }
    const auto pid = root.find("pid");
    const auto started_at = root.find("started_at");
    const auto log_path = root.find("log_path");
    const auto clean_exit = root.find("clean_exit");
    if (pid == root.end() || !pid->is_number() || started_at == root.end() || !started_at->is_string() ||
        log_path == root.end() || !log_path->is_string() || clean_exit == root.end() || !clean_exit->is_boolean()) {
        return std::nullopt;
    }
    return SessionBreadcrumb{json_to_pid(*pid), started_at->get<std::string>(), log_path->get<std::string>(),
                             clean_exit->get<bool>()};
}

// Writes the breadcrumb; a failure is dropped.
void write_breadcrumb(const fs::path& folder, const SessionBreadcrumb& crumb) {
    const nlohmann::json root = {
        {"clean_exit", crumb.clean_exit},
        {"log_path", crumb.log_path},
        {"pid", crumb.pid},
        {"started_at", crumb.started_at},
    };
    const std::string text = root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    (void)writeTextFileAtomically(folder / kBreadcrumbFile, text);
}

// Copies the last MiB of the unclean session's log, starting at a line; false when there
// is nothing to keep or the copy could not be written.
bool preserve_previous_log(const std::string& log_path, const fs::path& folder) {
    if (log_path.empty()) {
        return false;
    }
    std::ifstream in(utf8_to_path(log_path), std::ios::binary | std::ios::ate);
    if (!in) {
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size <= 0) {
        return false;
    }
    const auto total = static_cast<std::uint64_t>(size);
    const std::uint64_t keep = std::min(total, kPreservedTailBytes);
    std::string tail(static_cast<std::size_t>(keep), '\0');
    in.seekg(static_cast<std::streamoff>(total - keep));
    in.read(tail.data(), static_cast<std::streamsize>(keep));
    tail.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (total > kPreservedTailBytes) {
        const std::size_t line_feed = tail.find('\n');
        if (line_feed != std::string::npos) {
            tail.erase(0, line_feed + 1);
        }
    }
    if (tail.empty()) {
        return false;
    }
    return writeTextFileAtomically(folder / kPreservedLogFile, tail).has_value();
}

} // namespace

namespace detail {

fs::path session_log_folder(const Result<UserPaths>& resolved) {
    if (resolved) {
        return resolved->logDir();
    }
    return varnholt_home_directory() / ".varnholt" / "logs";
}

} // namespace detail

void record_session_start() noexcept {
    SessionState& state = session_state();
    const std::lock_guard lock(state.mutex);
    try {
        const fs::path folder = session_log_folder();
        state.previous = read_breadcrumb(folder / kBreadcrumbFile);
        if (state.previous) {
            if (state.previous->clean_exit) {
                state.previous->log_path.clear();
            } else if (preserve_previous_log(state.previous->log_path, folder)) {
                state.previous->log_path = path_to_utf8(folder / kPreservedLogFile);
            } else {
                state.previous->log_path.clear();
            }
        }
        state.current = SessionBreadcrumb{static_cast<std::uint64_t>(::getpid()), utc_timestamp_iso8601(),
                                          path_to_utf8(folder / kSessionLogFile), false};
        write_breadcrumb(folder, *state.current);
    } catch (...) {
        // Breadcrumbs are a diagnostic aid; start-up goes on without them.
    }
}

void mark_clean_exit() noexcept {
    SessionState& state = session_state();
    const std::lock_guard lock(state.mutex);
    if (!state.current) {
        return;
    }
    try {
        state.current->clean_exit = true;
        write_breadcrumb(session_log_folder(), *state.current);
    } catch (...) {
        // An exit path must not fail because its breadcrumb could not be written.
    }
}

std::optional<SessionBreadcrumb> previous_session() noexcept {
    SessionState& state = session_state();
    const std::lock_guard lock(state.mutex);
    try {
        return state.previous;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace vnh::core
