#include "core/image_io/env_map.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "core/image_io/pixel_convert.hpp"

namespace vnh::core {

namespace {

// Pixels are stored little-endian and copied as they are.
static_assert(std::endian::native == std::endian::little);

constexpr char kMagic[8] = {'V', 'N', 'H', 'E', 'N', 'V', '1', '\0'};
constexpr std::uint64_t kHeaderBytes = 16;
constexpr std::uint32_t kMaxSide = 8192;
constexpr std::uint64_t kMaxPixels = 8388608;
constexpr std::uint64_t kBytesPerPixel = 12;

std::uint32_t read_le32(const unsigned char* p) noexcept {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

} // namespace

std::tuple<float*, int, int, int> read_env_map(const std::filesystem::path& path) {
    const std::tuple<float*, int, int, int> none{nullptr, 0, 0, 0};
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        return none;
    }
    const std::streamoff end = file.tellg();
    if (end < 0) {
        return none;
    }
    const auto file_size = static_cast<std::uint64_t>(end);
    file.seekg(0);
    unsigned char header[kHeaderBytes];
    if (file_size < kHeaderBytes || !file.read(reinterpret_cast<char*>(header), kHeaderBytes)) {
        return none;
    }
    if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0) {
        return none;
    }
    const std::uint32_t width = read_le32(header + 8);
    const std::uint32_t height = read_le32(header + 12);
    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) {
        return none;
    }
    // 64-bit: width * height * 12 reaches 805,306,368 at 8192 x 8192 before the pixel cap.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > kMaxPixels || file_size != kHeaderBytes + pixels * kBytesPerPixel) {
        return none;
    }
    const std::uint64_t floats = pixels * 3;
    MallocBlock block = malloc_block(floats * sizeof(float));
    if (!file.read(reinterpret_cast<char*>(block.get()), static_cast<std::streamsize>(floats * sizeof(float)))) {
        return none;
    }
    const auto* values = reinterpret_cast<const float*>(block.get());
    for (std::uint64_t i = 0; i < floats; ++i) {
        if (!std::isfinite(values[i])) {
            return none;
        }
    }
    return {reinterpret_cast<float*>(block.release()), static_cast<int>(width), static_cast<int>(height), 3};
}

} // namespace vnh::core
