#pragma once

// Pixel work of the image loaders: sample-depth and channel conversion of decoded
// images, the output size rule and the bilinear shrink. Blocks are malloc'd because the
// loaders hand them to callers who release them with free().

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/image_io/image_codecs.hpp"

namespace vnh::core {

struct MallocFree {
    void operator()(void* block) const noexcept { std::free(block); }
};
using MallocBlock = std::unique_ptr<std::uint8_t, MallocFree>;

// malloc, or std::bad_alloc.
[[nodiscard]] MallocBlock malloc_block(std::size_t bytes);

// Takes the buffer out of a decode target (leaving it null), so it is freed on every path.
[[nodiscard]] inline MallocBlock take_buffer(DecodeTarget& target) noexcept {
    MallocBlock block(target.buffer);
    target.buffer = nullptr;
    return block;
}

// Three channels of `T` (uint8_t or uint16_t): grey replicated; grey+alpha gives
// (first, second, mean of both); further channels dropped. Float samples are clamped to
// [0, 1] (NaN as 0) and scaled.
template <typename T>
[[nodiscard]] MallocBlock convert_to_rgb(const DecodedImage& image);

// Every sample to 8 bits, channel count kept.
[[nodiscard]] MallocBlock convert_to_u8(const DecodedImage& image);

// Every sample to float: 8-bit v / 255, 16-bit v / 65535, floats unchanged.
[[nodiscard]] MallocBlock convert_to_float(const DecodedImage& image);

struct ImageSize {
    int width;
    int height;
};

// The size a load delivers: resize factor 2, 4 or 8 divides (at least 1); then a
// positive `max_width` bounds the longer side, keeping proportions. Only shrinks.
// `unsupported_factor` is set for a factor above 1 other than 2, 4 and 8.
[[nodiscard]] ImageSize output_size(ImageSize decoded, int resize_factor, int max_width,
                                    bool* unsupported_factor) noexcept;

// Bilinear shrink with pixel-centre alignment, single precision, rounding half away
// from zero. `T` is uint8_t or uint16_t.
template <typename T>
[[nodiscard]] MallocBlock resize_bilinear(const T* source, ImageSize from, ImageSize to, int channels);

} // namespace vnh::core
