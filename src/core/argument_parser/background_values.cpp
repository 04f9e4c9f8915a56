#include "core/argument_parser/background_values.hpp"

#include <vector>

namespace vnh::core::args {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') { return c - '0'; }
    if (c >= 'a' && c <= 'f') { return c - 'a' + 10; }
    if (c >= 'A' && c <= 'F') { return c - 'A' + 10; }
    return -1;
}

} // namespace

std::optional<param::BackgroundMode> parse_background_mode(std::string_view text) {
    using M = param::BackgroundMode;
    if (text == "solidcolor") { return M::SolidColor; }
    if (text == "modulation") { return M::Modulation; }
    if (text == "image") { return M::Image; }
    if (text == "random") { return M::Random; }
    if (text == "skybox") { return M::Skybox; }
    return std::nullopt;
}

std::optional<param::Rgb> parse_rgb_triplet(std::string_view text) {
    if (text.size() < 7 || text.front() != '(' || text.back() != ')') {
        return std::nullopt;
    }
    const std::string_view inside = text.substr(1, text.size() - 2);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto comma = inside.find(',', start);
        fields.push_back(inside.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) { break; }
        start = comma + 1;
    }
    if (fields.size() != 3) {
        return std::nullopt;
    }
    param::Rgb rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string_view field = trim(fields[i]);
        if (field.empty()) {
            return std::nullopt;
        }
        int value = 0;
        for (const char c : field) {
            if (c < '0' || c > '9') { return std::nullopt; }
            value = value * 10 + (c - '0');
            if (value > 255) { return std::nullopt; }
        }
        if (value > 255) {
            return std::nullopt;
        }
        rgb[i] = static_cast<float>(value) / 255.0f;
    }
    return rgb;
}

std::optional<param::Rgb> parse_background_color(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    if (trimmed.size() == 7 && trimmed.front() == '#') {
        param::Rgb rgb{};
        bool valid = true;
        for (std::size_t i = 0; i < 3 && valid; ++i) {
            const int high = hex_digit(trimmed[1 + 2 * i]);
            const int low = hex_digit(trimmed[2 + 2 * i]);
            valid = high >= 0 && low >= 0;
            rgb[i] = static_cast<float>(high * 16 + low) / 255.0f;
        }
        if (valid) {
            return rgb;
        }
    }
    return parse_rgb_triplet(trimmed);
}

} // namespace vnh::core::args
