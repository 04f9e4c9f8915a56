#include "core/parameters/project_file_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "core/path_text.hpp"

namespace vnh::core {

namespace {

constexpr std::array<std::string_view, 4> kTemporaryWriteMarkers{".project-write.", ".compact.", ".replace-backup.",
                                                                 ".recovery-session."};

std::string ascii_lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "123" or "123-4": the suffix the recovery code gives corrupt copies.
bool is_corrupt_suffix(std::string_view text) {
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        return all_digits(text);
    }
    return all_digits(text.substr(0, dash)) && all_digits(text.substr(dash + 1));
}

} // namespace

bool is_published_project_file(const std::filesystem::path& path) {
    const std::string name = ascii_lower(path.filename().string());
    if (ascii_lower(path.extension().string()) != ".varn") {
        return false;
    }
    for (const std::string_view marker : kTemporaryWriteMarkers) {
        if (contains(name, marker)) {
            return false;
        }
    }
    if (contains(name, ".corrupt-") || name.ends_with(".tmp.varn") || contains(name, ".autosave.")) {
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> published_project_for_artifact(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    std::string lower = ascii_lower(name);
    constexpr std::string_view kCorrupt = ".corrupt-";
    while (lower.size() >= kCorrupt.size()) {
        const std::size_t at = lower.rfind(kCorrupt);
        if (at == std::string::npos || !is_corrupt_suffix(std::string_view(lower).substr(at + kCorrupt.size()))) {
            break;
        }
        name.resize(at);
        lower.resize(at);
    }
    constexpr std::string_view kAutosave = ".autosave";
    if (lower.ends_with(kAutosave)) {
        name.resize(name.size() - kAutosave.size());
        lower.resize(lower.size() - kAutosave.size());
    }
    const std::filesystem::path folder = path.parent_path();
    if (lower.ends_with(".tmp.varn")) {
        for (const std::string_view marker : kTemporaryWriteMarkers) {
            const std::size_t at = lower.find(marker);
            if (at != std::string::npos && at != 0) {
                return folder / (name.substr(0, at) + ".varn");
            }
        }
    }
    std::filesystem::path candidate = folder / name;
    if (!name.empty() && is_published_project_file(candidate) && candidate != path) {
        return candidate;
    }
    return std::nullopt;
}

std::string unpublished_project_message(const std::filesystem::path& path) {
    if (const auto project = published_project_for_artifact(path)) {
        return fmt::format("This path is not a published Varnholt project. Open '{}' instead.", path_to_utf8(*project));
    }
    return fmt::format("'{}' is not a published Varnholt project (temporary, autosave, or recovery artifact).",
                       path_to_utf8(path.filename()));
}

} // namespace vnh::core
