#pragma once

// Writing a file so that readers see the old file or the whole new one, never a part:
// the content goes to a temporary sibling (same folder, so the final move is one rename
// on one file system) and replaces the target in one move once it is complete.

#include <expected>
#include <filesystem>
#include <string>

#include "core/export.hpp"

namespace vnh::core {

class VNH_CORE_API AtomicFile {
public:
    // Chooses a fresh hidden temporary name beside `target`; creates nothing.
    explicit AtomicFile(std::filesystem::path target);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~AtomicFile();

    [[nodiscard]] const std::filesystem::path& target_path() const noexcept { return target_; }
    // Where the writer puts the content.
    [[nodiscard]] const std::filesystem::path& temporary_path() const noexcept { return temporary_; }

    // Moves the finished temporary file over the target. On failure the temporary file
    // is removed and the target is left as it was; the message names the target.
    [[nodiscard]] std::expected<void, std::string> commit();
    // Removes the temporary file now (also done by the destructor).
    void discard() noexcept;

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    bool committed_ = false;
};

} // namespace vnh::core
