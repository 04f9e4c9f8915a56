#include "core/path_text.hpp"

#include <cstdint>
#include <new>

namespace vnh::core {

std::string wide_to_utf8(std::wstring_view text) noexcept {
    try {
        std::string out;
        out.reserve(text.size());
        for (const wchar_t wide : text) {
            const auto code = static_cast<std::uint32_t>(wide);
            if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                return {};
            }
            if (code < 0x80) {
                out.push_back(static_cast<char>(code));
            } else if (code < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (code >> 6)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else if (code < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (code >> 12)));
                out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (code >> 18)));
                out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
            }
        }
        return out;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::string path_to_utf8(const std::filesystem::path& path) noexcept {
    try {
        return path.native();
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::filesystem::path utf8_to_path(std::string_view text) noexcept {
    try {
        return std::filesystem::path(text);
    } catch (...) {
        return {};
    }
}

} // namespace vnh::core
