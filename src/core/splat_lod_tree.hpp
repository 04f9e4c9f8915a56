#pragma once

// Level-of-detail tree a splat model may own. Row 0 is the root; the children of a row are
// the consecutive rows [child_start, child_start + child_count). Plain value type: copies
// copy every array and share the handle to the file source.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vnh::core {

struct SplatLodTree {
    // Backing of a tree read from a level-of-detail file; empty for trees built in memory.
    struct RadSource {
        std::vector<std::uint64_t> records;
        std::shared_ptr<const void> file;
    };

    std::vector<std::uint16_t> child_count;
    std::vector<std::uint32_t> child_start;
    std::vector<std::uint8_t> node_depth;
    std::vector<std::array<float, 3>> node_centers;
    std::vector<float> node_sizes;
    std::vector<std::uint32_t> chunk_to_page;
    std::vector<std::uint32_t> page_to_chunk;
    std::wstring source_path;
    std::uint32_t chunk_size = 2048;
    RadSource rad_source;
    bool built = false;
};

} // namespace vnh::core
