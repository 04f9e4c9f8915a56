#pragma once

// Fixtures for the image tests: a scratch folder, deterministic pixels, and the Pillow
// oracle (image_oracle.py) that writes reference files and decodes files for comparison.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/scratch_dir.hpp"

namespace vnh::core::testing {

#ifndef VNH_IMAGE_ORACLE_PYTHON
#error "VNH_IMAGE_ORACLE_PYTHON must name the Python interpreter with Pillow"
#endif
#ifndef VNH_IMAGE_ORACLE_SCRIPT
#error "VNH_IMAGE_ORACLE_SCRIPT must name tests/core/image_io/image_oracle.py"
#endif

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic samples with structure in both directions and some high-frequency detail.
inline std::vector<std::uint8_t> make_pixels(int width, int height, int channels, unsigned seed = 1) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
    unsigned state = seed * 2654435761u + 12345u;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                const int smooth = (x * (3 + c) * 255 / std::max(width, 1) + y * (5 - c) * 255 / std::max(height, 1));
                pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] =
                    static_cast<std::uint8_t>(smooth + static_cast<int>((state >> 24) & 0x0F));
            }
        }
    }
    return pixels;
}

// Little-endian 16-bit samples covering the whole range.
inline std::vector<std::uint8_t> make_pixels16(int width, int height, int channels, unsigned seed = 1) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * channels * 2);
    unsigned state = seed * 2246822519u + 7u;
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
        state = state * 1664525u + 1013904223u;
        const auto value = static_cast<std::uint16_t>(state >> 16);
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return bytes;
}

inline std::uint16_t u16_at(const std::vector<std::uint8_t>& bytes, std::size_t sample) {
    return static_cast<std::uint16_t>(bytes[2 * sample] | (bytes[2 * sample + 1] << 8));
}

inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs the oracle; "" on success, otherwise what went wrong (with the script's stderr).
inline std::string run_oracle(const std::vector<std::string>& args) {
    static std::atomic<int> counter{0};
    const std::filesystem::path log = std::filesystem::temp_directory_path() /
                                      ("vnh-oracle-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::string command = shell_quote(VNH_IMAGE_ORACLE_PYTHON) + " " + shell_quote(VNH_IMAGE_ORACLE_SCRIPT);
    for (const std::string& arg : args) {
        command += " " + shell_quote(arg);
    }
    command += " 2>" + shell_quote(log.string());
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    const std::string stderr_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    if (status == 0) {
        return {};
    }
    return "oracle failed (python " VNH_IMAGE_ORACLE_PYTHON " with Pillow is required): " + command + "\n" +
           stderr_text;
}

inline std::string describe_args(std::initializer_list<std::string> args) {
    std::string text;
    for (const auto& a : args) {
        text += a + " ";
    }
    return text;
}

// Raw pixels in a Pillow mode -> image file.
inline std::string oracle_encode(const ScratchDir& dir, const std::vector<std::uint8_t>& pixels,
                                 const std::filesystem::path& out, const std::string& format, const std::string& mode,
                                 int width, int height, std::vector<std::string> extra = {}) {
    static std::atomic<int> counter{0};
    const std::filesystem::path raw = dir / ("encode-" + std::to_string(counter++) + ".raw");
    write_bytes(raw, pixels);
    std::vector<std::string> args{"encode", raw.string(), out.string(), format, mode, std::to_string(width),
                                  std::to_string(height)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_oracle(args);
}

// Raw samples -> PNG with exactly this IHDR (and optional PLTE / tRNS hex payloads).
inline std::string oracle_png(const ScratchDir& dir, const std::vector<std::uint8_t>& samples,
                              const std::filesystem::path& out, int width, int height, int depth, int color_type,
                              std::vector<std::string> extra = {}) {
    static std::atomic<int> counter{0};
    const std::filesystem::path raw = dir / ("png-" + std::to_string(counter++) + ".raw");
    write_bytes(raw, samples);
    std::vector<std::string> args{"png", raw.string(), out.string(), std::to_string(width), std::to_string(height),
                                  std::to_string(depth), std::to_string(color_type)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_oracle(args);
}

inline std::string oracle_pattern(const std::filesystem::path& out, const std::string& format, const std::string& mode,
                                  int width, int height, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"pattern", out.string(), format, mode, std::to_string(width), std::to_string(height)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_oracle(args);
}

struct OracleImage {
    int width = 0;
    int height = 0;
    std::string mode;
    std::vector<std::uint8_t> pixels;
    std::string error;  // empty when the oracle succeeded
};

// Pillow's decode of a file; `extra` as in image_oracle.py (convert=, draft=, reduce=).
inline OracleImage oracle_decode(const ScratchDir& dir, const std::filesystem::path& in,
                                 std::vector<std::string> extra = {}) {
    static std::atomic<int> counter{0};
    OracleImage image;
    const std::filesystem::path raw = dir / ("decoded-" + std::to_string(counter++) + ".raw");
    std::vector<std::string> args{"decode", in.string(), raw.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    image.error = run_oracle(args);
    if (!image.error.empty()) {
        return image;
    }
    const std::vector<std::uint8_t> bytes = read_bytes(raw);
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    std::istringstream header(std::string(bytes.begin(), newline));
    header >> image.width >> image.height >> image.mode;
    if (newline != bytes.end()) {
        image.pixels.assign(newline + 1, bytes.end());
    }
    return image;
}

// Largest absolute difference between two 8-bit sample arrays of the same size.
inline int max_abs_diff(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    int worst = 0;
    for (std::size_t i = 0; i < count; ++i) {
        worst = std::max(worst, std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i])));
    }
    return worst;
}

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

} // namespace vnh::core::testing
