#include "core/env_flags.hpp"

#include "core/logger/environment.hpp"

#include <array>
#include <string_view>

namespace vnh::core {
namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view word) noexcept {
    if (text.size() != word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != word[i]) {
            return false;
        }
    }
    return true;
}

bool is_any_of(std::string_view text, const std::array<std::string_view, 4>& words) noexcept {
    for (const std::string_view word : words) {
        if (equals_ignoring_ascii_case(text, word)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool env_flag_enabled(const char* name, bool default_value) {
    const std::optional<std::string> value = environment::value(name);
    if (!value) {
        return default_value;
    }
    if (is_any_of(*value, {"1", "true", "yes", "on"})) {
        return true;
    }
    if (is_any_of(*value, {"0", "false", "no", "off"})) {
        return false;
    }
    return default_value;
}

std::optional<std::string> get_env_utf8(const char* name) { return environment::value(name); }

std::filesystem::path q9_custom_root_dir() {
    // Paths keep the variable's bytes as they are: Linux file names need not be UTF-8.
    const std::optional<std::string> value = environment::native_value("Q9_CUSTOM_ROOT_DIR");
    return value ? std::filesystem::path(*value) : std::filesystem::path();
}

bool has_q9_custom_root_dir() { return !q9_custom_root_dir().empty(); }

} // namespace vnh::core
