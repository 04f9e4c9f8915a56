#include "diagnostics/vram_scope_path.hpp"

#include <algorithm>

namespace vnh::diagnostics {

namespace {

constexpr bool is_scope_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::string normalize_scope_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (const char c : text) {
        if (is_scope_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(c);
    }
    if (out.empty()) {
        out = "unnamed";
    }
    return out;
}

std::vector<std::string> split_scope_path(std::string_view text) {
    std::vector<std::string> components;
    std::size_t start = 0;
    const auto end_component = [&](std::size_t end) {
        std::string name = normalize_scope_name(text.substr(start, end - start));
        if (name != "unnamed") {
            components.push_back(std::move(name));
        }
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '/' || c == '.' || c == '>') {
            end_component(i);
            start = ++i;
        } else if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
            end_component(i);
            i += 2;
            start = i;
        } else {
            ++i;
        }
    }
    end_component(text.size());
    if (components.empty()) {
        components.emplace_back("unscoped");
    }
    return components;
}

std::string join_scope_path(const std::vector<std::string>& components, std::size_t n) {
    n = std::min(n, components.size());
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0) {
            out.push_back('/');
        }
        out += components[i];
    }
    return out;
}

std::string canonical_scope_path(std::string_view text) {
    const auto components = split_scope_path(text);
    return join_scope_path(components, components.size());
}

} // namespace vnh::diagnostics
