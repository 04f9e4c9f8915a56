#include "core/image_io/exif_thumbnail.hpp"

#include <cstring>
#include <fstream>

namespace vnh::core {

namespace {

constexpr std::uint64_t kHeadBytes = 65536;
constexpr std::uint16_t kTagThumbnailOffset = 0x0201;
constexpr std::uint16_t kTagThumbnailLength = 0x0202;
constexpr std::uint16_t kTypeLong = 4;

// A TIFF block with its byte order; reads are bounds-checked by the callers.
struct TiffBlock {
    const std::uint8_t* data;
    std::uint64_t size;
    bool little_endian;

    std::uint16_t u16(std::uint64_t at) const noexcept {
        const std::uint8_t* p = data + at;
        return little_endian ? static_cast<std::uint16_t>(p[0] | (p[1] << 8))
                             : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    }
    std::uint32_t u32(std::uint64_t at) const noexcept {
        const std::uint8_t* p = data + at;
        return little_endian ? (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                (std::uint32_t{p[3]} << 24))
                             : ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]});
    }
    bool holds(std::uint64_t at, std::uint64_t length) const noexcept { return at <= size && length <= size - at; }
};

// The TIFF block of the first "Exif" APP1 segment: start offset and length in `head`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> find_exif_block(std::span<const std::uint8_t> head) noexcept {
    const std::uint64_t size = head.size();
    if (size < 6 || head[0] != 0xFF || head[1] != 0xD8) {
        return std::nullopt;
    }
    std::uint64_t position = 2;
    while (position + 4 <= size) {
        if (head[position] != 0xFF) {
            return std::nullopt;
        }
        while (position < size && head[position] == 0xFF) {
            ++position;
        }
        if (position >= size) {
            return std::nullopt;
        }
        const std::uint8_t marker = head[position++];
        if (marker == 0xD9 || marker == 0xDA) {
            return std::nullopt;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;
        }
        if (position + 2 > size) {
            return std::nullopt;
        }
        const std::uint64_t length = (std::uint64_t{head[position]} << 8) | head[position + 1];
        if (length < 2 || length > size - position) {
            return std::nullopt;
        }
        const std::uint64_t payload = position + 2;
        const std::uint64_t payload_length = length - 2;
        if (marker == 0xE1 && payload_length >= 8 && std::memcmp(head.data() + payload, "Exif\0\0", 6) == 0) {
            return std::make_pair(payload + 6, payload_length - 6);
        }
        position += length;
    }
    return std::nullopt;
}

} // namespace

std::optional<ExifThumbnailLocation> locate_exif_thumbnail(std::span<const std::uint8_t> head) noexcept {
    const auto block_range = find_exif_block(head);
    if (!block_range || block_range->second < 8) {
        return std::nullopt;
    }
    const auto [block_start, block_size] = *block_range;
    const std::uint8_t* base = head.data() + block_start;
    TiffBlock block{base, block_size, true};
    if (base[0] == 'I' && base[1] == 'I') {
        block.little_endian = true;
    } else if (base[0] == 'M' && base[1] == 'M') {
        block.little_endian = false;
    } else {
        return std::nullopt;
    }

    // First directory: only its entry count matters, to find the link to the second.
    const std::uint64_t first = block.u32(4);
    if (!block.holds(first, 2)) {
        return std::nullopt;
    }
    const std::uint64_t link = first + 2 + 12 * std::uint64_t{block.u16(first)};
    if (!block.holds(link, 4)) {
        return std::nullopt;
    }
    const std::uint64_t second = block.u32(link);
    if (second == 0 || !block.holds(second, 2)) {
        return std::nullopt;
    }
    const std::uint64_t entries = block.u16(second);
    if (entries == 0 || !block.holds(second + 2, 12 * entries + 4)) {
        return std::nullopt;
    }

    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> length;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = second + 2 + 12 * i;
        if (!block.holds(entry, 12)) {
            continue;
        }
        if (block.u16(entry + 2) != kTypeLong) {
            continue;
        }
        const std::uint16_t tag = block.u16(entry);
        if (tag == kTagThumbnailOffset) {
            offset = block.u32(entry + 8);
        } else if (tag == kTagThumbnailLength) {
            length = block.u32(entry + 8);
        }
    }
    if (!offset || !length || *length == 0 || !block.holds(*offset, *length)) {
        return std::nullopt;
    }
    return ExifThumbnailLocation{block_start + *offset, *length};
}

std::vector<std::uint8_t> read_exif_thumbnail(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return {};
    }
    std::vector<std::uint8_t> head(kHeadBytes);
    file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    if (file.bad()) {
        return {};
    }
    head.resize(static_cast<std::size_t>(file.gcount()));
    const auto location = locate_exif_thumbnail(head);
    if (!location) {
        return {};
    }
    std::vector<std::uint8_t> thumbnail;
    if (location->file_offset <= head.size() && location->length <= head.size() - location->file_offset) {
        const auto begin = head.begin() + static_cast<std::ptrdiff_t>(location->file_offset);
        thumbnail.assign(begin, begin + static_cast<std::ptrdiff_t>(location->length));
    } else if (location->length <= kHeadBytes) {
        file.clear();
        file.seekg(static_cast<std::streamoff>(location->file_offset));
        thumbnail.resize(static_cast<std::size_t>(location->length));
        file.read(reinterpret_cast<char*>(thumbnail.data()), static_cast<std::streamsize>(thumbnail.size()));
        if (!file || static_cast<std::uint64_t>(file.gcount()) != location->length) {
            return {};
        }
    } else {
        return {};
    }
    if (thumbnail.size() < 2 || thumbnail[0] != 0xFF || thumbnail[1] != 0xD8) {
        return {};
    }
    return thumbnail;
}

} // namespace vnh::core
