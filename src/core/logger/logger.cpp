#include "core/logger/logger.hpp"

#include "core/logger/color_sink.hpp"
#include "core/logger/environment.hpp"
#include "core/logger/memory_sink.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

namespace vnh::core {
namespace {

constexpr std::size_t kHistoryCapacity = 5000;
constexpr std::size_t kLogFileMaxBytes = 10'485'760;
constexpr std::size_t kLogFileRotations = 4;
constexpr std::string_view kPerfMarker = "[PERF] ";
constexpr const char* kFilePattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] %s:%# %v";

spdlog::level::level_enum dependency_level(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info:
    case LogLevel::Perf: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Critical: return spdlog::level::critical;
    default: return spdlog::level::off;
    }
}

spdlog::source_loc dependency_site(const SourceSite& site) noexcept {
    constexpr std::uint32_t max_line = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
    return spdlog::source_loc{site.file, static_cast<int>(std::min(site.line, max_line)), site.function};
}

spdlog::sink_ptr open_file_sink(const std::string& path) {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kLogFileMaxBytes, kLogFileRotations,
                                                                       false);
    sink->set_level(spdlog::level::trace);
    sink->set_pattern(kFilePattern);
    return sink;
}

std::filesystem::path comparable_path(const std::filesystem::path& path, bool& canonical) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    canonical = !error;
    return canonical ? resolved : path.lexically_normal();
}

bool same_log_file(const std::string& first, std::string_view second) {
    bool first_canonical = false;
    bool second_canonical = false;
    const auto a = comparable_path(first, first_canonical);
    const auto b = comparable_path(std::filesystem::path(second), second_canonical);
    if (first_canonical && second_canonical) {
        return a == b;
    }
    return std::filesystem::path(first).lexically_normal() == std::filesystem::path(second).lexically_normal();
}

} // namespace

struct Logger::State {
    struct HandlerEntry {
        std::uint32_t id;
        LogHandler callback;
    };

    mutable std::mutex state_mutex;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<detail::ColorSink> console_sink;
    std::shared_ptr<detail::MemorySink> memory_sink;

    std::mutex handlers_mutex;
    std::vector<HandlerEntry> handlers;
    std::uint32_t next_handler_id = 0;

    std::shared_ptr<spdlog::logger> current_logger() const {
        std::lock_guard lock(state_mutex);
        return logger;
    }

    std::shared_ptr<detail::MemorySink> current_history() const {
        std::lock_guard lock(state_mutex);
        return memory_sink;
    }
};

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger::~Logger() = default;

Logger& Logger::get() {
    static Logger instance;
    return instance;
}

void Logger::init() { init(LogLevel::Info, {}, {}, false, {}); }

void Logger::init(LogLevel level) { init(level, {}, {}, false, {}); }

void Logger::init(LogLevel level, std::string_view log_file) { init(level, log_file, {}, false, {}); }

void Logger::init(LogLevel level, std::string_view log_file, std::string_view filter) {
    init(level, log_file, filter, false, {});
}

void Logger::init(LogLevel level, std::string_view log_file, std::string_view filter, bool use_stderr) {
    init(level, log_file, filter, use_stderr, {});
}

void Logger::init(LogLevel level, std::string_view log_file, std::string_view filter, bool use_stderr,
                  std::string_view user_root) {
    static constexpr SourceSite init_site = VNH_SOURCE_SITE();
    std::lock_guard lock(state_->state_mutex);

    // Everything is built first and committed only once nothing can fail any more, so a
    // failed init leaves the previous sinks, history and ready state untouched.
    auto console = std::make_shared<detail::ColorSink>(filter, use_stderr ? stderr : stdout, level);
    console->set_level(spdlog::level::trace);
    auto memory = std::make_shared<detail::MemorySink>(filter, kHistoryCapacity, level);
    memory->set_level(spdlog::level::trace);
    std::vector<spdlog::sink_ptr> sinks{console, memory};

    const bool custom_root = environment::value("Q9_CUSTOM_ROOT_DIR").has_value();
    std::string default_path;
    if (!custom_root) {
        default_path = default_log_file_path(user_root);
        const std::filesystem::path folder = std::filesystem::path(default_path).parent_path();
        std::error_code error;
        if (!folder.empty()) {
            std::filesystem::create_directories(folder, error);
        }
        bool default_open = false;
        if (error) {
            std::fprintf(stderr, "varnholt: could not create log directory '%s': %s\n", folder.string().c_str(),
                         error.message().c_str());
        } else {
            try {
                sinks.push_back(open_file_sink(default_path));
                default_open = true;
            } catch (const std::exception& open_error) {
                std::fprintf(stderr, "varnholt: could not open default log file '%s': %s\n", default_path.c_str(),
                             open_error.what());
            }
        }
        if (!log_file.empty() && !(default_open && same_log_file(default_path, log_file))) {
            sinks.push_back(open_file_sink(std::string(log_file)));
        }
    }

    auto logger = std::make_shared<spdlog::logger>("vnh", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::info);

    state_->logger = logger;
    state_->console_sink = std::move(console);
    state_->memory_sink = std::move(memory);
    spdlog::set_default_logger(logger);
    spdlog::flush_every(std::chrono::seconds(2));

    const auto site = dependency_site(init_site);
    if (!custom_root) {
        const std::string line = fmt::format("Log file: {}", default_path);
        logger->log(site, spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    }
    logger->log(site, spdlog::level::info, "Varnholt logger initialized — UTF-8 console: ✓");

    current_level_.store(level);
    capture_all_.store(!custom_root && !log_file.empty());
}

void Logger::log(LogLevel level, const SourceSite& site, std::string_view text) noexcept {
    try {
        const auto logger = state_->current_logger();
        if (!logger || level >= LogLevel::Off) {
            return;
        }
        if (!capture_all_.load(std::memory_order_relaxed) &&
            !passes_display_filter(level, current_level_.load(std::memory_order_relaxed))) {
            return;
        }
        std::string message;
        if (level == LogLevel::Perf) {
            message.reserve(kPerfMarker.size() + text.size());
            message.append(kPerfMarker);
        }
        message.append(text);
        logger->log(dependency_site(site), dependency_level(level),
                    spdlog::string_view_t(message.data(), message.size()));

        std::vector<State::HandlerEntry> handlers;
        {
            std::lock_guard lock(state_->handlers_mutex);
            handlers = state_->handlers;
        }
        std::vector<std::uint32_t> failed;
        for (const auto& handler : handlers) {
            try {
                handler.callback(level, site, message);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "varnholt: log handler %u threw '%s'; disabling it\n", handler.id, error.what());
                failed.push_back(handler.id);
            } catch (...) {
                std::fprintf(stderr, "varnholt: log handler %u threw a non-std exception; disabling it\n",
                             handler.id);
                failed.push_back(handler.id);
            }
        }
        for (const auto id : failed) {
            remove_log_handler(id);
        }
    } catch (...) {
        // Logging never takes its caller down; a failure here (out of memory) drops the message.
    }
}

void Logger::log_internal(LogLevel level, const SourceSite& site, std::string text) noexcept {
    if (!should_emit(level)) {
        return;
    }
    log(level, site, text);
}

void Logger::set_level(LogLevel level) {
    {
        std::lock_guard lock(state_->state_mutex);
        if (state_->logger) {
            state_->logger->set_level(spdlog::level::trace);
            if (state_->console_sink) {
                state_->console_sink->set_display_level(level);
            }
            if (state_->memory_sink) {
                state_->memory_sink->set_display_level(level);
            }
        }
    }
    current_level_.store(level);
}

bool Logger::is_ready() const {
    std::lock_guard lock(state_->state_mutex);
    return state_->logger != nullptr;
}

void Logger::flush() {
    if (const auto logger = state_->current_logger()) {
        logger->flush();
    }
}

std::uint32_t Logger::add_log_handler(LogHandler handler) {
    std::lock_guard lock(state_->handlers_mutex);
    const std::uint32_t id = state_->next_handler_id++;
    state_->handlers.push_back({id, std::move(handler)});
    return id;
}

void Logger::remove_log_handler(std::uint32_t id) {
    std::lock_guard lock(state_->handlers_mutex);
    std::erase_if(state_->handlers, [id](const State::HandlerEntry& entry) { return entry.id == id; });
}

std::string_view Logger::to_string(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Perf: return "perf";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Critical: return "critical";
    case LogLevel::Off: return "off";
    }
    return "trace";
}

std::uint64_t Logger::buffered_log_count() const {
    const auto history = state_->current_history();
    return history ? history->count() : 0;
}

std::uint64_t Logger::buffered_log_generation() const {
    const auto history = state_->current_history();
    return history ? history->generation() : 0;
}

std::vector<LogEntrySnapshot> Logger::buffered_logs() const {
    const auto history = state_->current_history();
    return history ? history->entries() : std::vector<LogEntrySnapshot>{};
}

std::string Logger::buffered_logs_as_text() const {
    const auto history = state_->current_history();
    return history ? history->entries_as_text() : std::string{};
}

std::vector<LogEntrySnapshot> Logger::buffered_logs_since(std::uint64_t after, std::uint64_t max_count) const {
    if (max_count == 0) {
        return {};
    }
    const auto history = state_->current_history();
    return history ? history->entries_since(after, max_count) : std::vector<LogEntrySnapshot>{};
}

void Logger::reset_for_testing() {
    std::lock_guard lock(state_->state_mutex);
    state_->logger.reset();
    state_->console_sink.reset();
    state_->memory_sink.reset();
}

} // namespace vnh::core
