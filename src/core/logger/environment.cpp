#include "core/logger/environment.hpp"

#include "core/logger/logger.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace vnh::core {
namespace {

std::mutex& environment_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string_view up_to_nul(std::string_view text) {
    const auto nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Length of the well-formed sequence at `pos`, or 0 with `consumed` set to the length of
// the maximal ill-formed prefix that one replacement character stands for.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos, std::size_t& consumed) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    consumed = 1;
    if (lead < 0x80U) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    if (lead >= 0xC2U && lead <= 0xDFU) {
        length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
        length = 3;
        if (lead == 0xE0U) low = 0xA0U;
        if (lead == 0xEDU) high = 0x9FU; // no surrogates
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
        length = 4;
        if (lead == 0xF0U) low = 0x90U;
        if (lead == 0xF4U) high = 0x8FU;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) {
            return 0;
        }
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        const unsigned char min = i == 1 ? low : 0x80U;
        const unsigned char max = i == 1 ? high : 0xBFU;
        if (byte < min || byte > max) {
            return 0;
        }
        consumed = i + 1;
    }
    return length;
}

std::optional<std::string> read_variable(const char* name) {
    if (name == nullptr || *name == '\0' || std::string_view(name).find('=') != std::string_view::npos) {
        return std::nullopt;
    }
    std::lock_guard lock(environment_mutex());
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') {
        return std::nullopt;
    }
    return std::string(raw);
}

} // namespace

namespace environment {

std::string repair_utf8(std::string_view text) {
    text = up_to_nul(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t consumed = 0;
        const std::size_t length = valid_sequence_length(text, pos, consumed);
        if (length != 0) {
            out.append(text.substr(pos, length));
            pos += length;
        } else {
            out.append("\xEF\xBF\xBD");
            pos += consumed;
        }
    }
    return out;
}

std::optional<std::string> value(const char* name) {
    auto raw = read_variable(name);
    if (!raw) {
        return std::nullopt;
    }
    std::string text = repair_utf8(*raw);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> native_value(const char* name) { return read_variable(name); }

bool set_value(std::string_view name, std::string_view value) {
    const std::string key(up_to_nul(name));
    if (key.empty() || key.find('=') != std::string::npos) {
        return false;
    }
    const std::string text = repair_utf8(value);
    std::lock_guard lock(environment_mutex());
    if (text.empty()) {
        return ::unsetenv(key.c_str()) == 0;
    }
    return ::setenv(key.c_str(), text.c_str(), 1) == 0;
}

} // namespace environment

std::filesystem::path temporary_directory() {
    std::filesystem::path folder = environment::native_value("TMPDIR").value_or("/tmp");
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        if (!error) {
            error = std::make_error_code(std::errc::not_a_directory);
        }
        throw std::filesystem::filesystem_error("temp_directory_path", folder, error);
    }
    return folder;
}

std::filesystem::path varnholt_home_directory() {
    if (auto profile = environment::value("USERPROFILE")) {
        return std::filesystem::path(*profile);
    }
    auto drive = environment::value("HOMEDRIVE");
    auto path = environment::value("HOMEPATH");
    if (drive && path) {
        return std::filesystem::path(*drive + *path);
    }
    if (auto home = environment::value("HOME")) {
        return std::filesystem::path(*home);
    }
    return temporary_directory();
}

std::filesystem::path default_log_directory(std::string_view user_root) {
    if (auto folder = environment::native_value("Q9_RESOLVED_LOG_DIR")) {
        return std::filesystem::path(*folder);
    }
    if (auto folder = environment::native_value("VNH_RESOLVED_LOG_DIR")) {
        return std::filesystem::path(*folder);
    }
    if (!user_root.empty()) {
        return std::filesystem::path(user_root) / "logs";
    }
    return varnholt_home_directory() / ".varnholt" / "logs";
}

std::string Logger::default_log_file_path(std::string_view user_root) {
    return (default_log_directory(user_root) / "varnholt.log").string();
}

} // namespace vnh::core
