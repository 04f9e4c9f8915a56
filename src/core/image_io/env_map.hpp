#pragma once

// The environment-map file ".vnhenv": "VNHENV1\0", width and height (u32 little-endian,
// 1..8192 each, at most 8,388,608 pixels), then width * height RGB float triples. The
// file size must match exactly and every float must be finite.

#include <filesystem>
#include <tuple>

namespace vnh::core {

// (pixels, width, height, 3), or (null, 0, 0, 0) for any broken rule, without a message.
// The pixels are malloc'd. Exhausted memory throws std::bad_alloc.
[[nodiscard]] std::tuple<float*, int, int, int> read_env_map(const std::filesystem::path& path);

} // namespace vnh::core
