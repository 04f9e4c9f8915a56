#pragma once

// The 32-byte key of the encrypted stream. It is a per-installation setting, never part
// of the program: the file named by VNH_STREAM_KEY_FILE when that is set, otherwise a
// per-user key in the user's configuration folder, generated with the system's random
// source on first use and stored readable only by its owner. Nothing about the key is
// written into encrypted files, so a file opens only where the same key is configured.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/export.hpp"

namespace vnh::core {

inline constexpr std::size_t STREAM_KEY_BYTES = 32;
// Names a key file holding exactly STREAM_KEY_BYTES raw bytes.
inline constexpr const char* STREAM_KEY_FILE_ENV = "VNH_STREAM_KEY_FILE";
// File name of the generated per-user key inside the application's configuration folder.
inline constexpr const char* STREAM_KEY_FILE_NAME = "stream.key";

// Key bytes that are wiped whenever an instance goes away.
class VNH_CORE_API StreamKey {
public:
    StreamKey() noexcept;
    explicit StreamKey(std::span<const unsigned char, STREAM_KEY_BYTES> bytes) noexcept;
    StreamKey(const StreamKey& other) noexcept;
    StreamKey& operator=(const StreamKey& other) noexcept;
    ~StreamKey();

    [[nodiscard]] const unsigned char* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] std::span<const unsigned char, STREAM_KEY_BYTES> bytes() const noexcept { return bytes_; }

private:
    std::array<unsigned char, STREAM_KEY_BYTES> bytes_{};
};

// The application's folder in the user's configuration folder: $XDG_CONFIG_HOME/varnholt,
// else $HOME/.config/varnholt. Fails when neither variable gives an absolute path.
[[nodiscard]] VNH_CORE_API std::expected<std::filesystem::path, std::string> user_config_folder();

// The key file in force: $VNH_STREAM_KEY_FILE when set and not empty, else the per-user key
// file (which may not exist yet).
[[nodiscard]] VNH_CORE_API std::expected<std::filesystem::path, std::string> stream_key_path();

// Reads a key file: a regular file of exactly STREAM_KEY_BYTES bytes that neither group
// nor others may access.
[[nodiscard]] VNH_CORE_API std::expected<StreamKey, std::string> read_stream_key_file(
    const std::filesystem::path& path);

// The key in force. A file named by VNH_STREAM_KEY_FILE must exist; the per-user key is
// created (mode 0600, its folder 0700) when it does not exist yet. Safe against several
// processes creating it at once: all of them end up with the same key.
[[nodiscard]] VNH_CORE_API std::expected<StreamKey, std::string> load_stream_key();

} // namespace vnh::core
