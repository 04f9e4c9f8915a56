#include "core/image_io/png_codec.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "core/image_io/codec_helpers.hpp"
#include "core/image_io/stb_codec.hpp"
#include "core/path_text.hpp"

namespace vnh::core {

namespace {

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

// Everything the stages below touch; trivially destructible (see the header).
struct PngDecoder {
    png_structp png;
    png_infop info;
    MemoryReader reader;
};
static_assert(std::is_trivially_destructible_v<PngDecoder>);

// Header fields and the layout after the transforms, filled by the stages.
struct PngFacts {
    png_uint_32 width;
    png_uint_32 height;
    int bit_depth;
    int color_type;
    bool has_trns;
    int out_channels;
    int out_bit_depth;
};

// Owns the libpng structures in the caller's frame.
class PngDecoderOwner {
public:
    PngDecoderOwner() noexcept {
        std::memset(&decoder_, 0, sizeof(decoder_));
        decoder_.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (decoder_.png != nullptr) {
            decoder_.info = png_create_info_struct(decoder_.png);
        }
    }
    ~PngDecoderOwner() {
        if (decoder_.png != nullptr) {
            png_destroy_read_struct(&decoder_.png, decoder_.info != nullptr ? &decoder_.info : nullptr, nullptr);
        }
    }
    PngDecoderOwner(const PngDecoderOwner&) = delete;
    PngDecoderOwner& operator=(const PngDecoderOwner&) = delete;

    bool valid() const noexcept { return decoder_.png != nullptr && decoder_.info != nullptr; }
    PngDecoder* get() noexcept { return &decoder_; }

private:
    PngDecoder decoder_;
};

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

void png_memory_read(png_structp png, png_bytep out, std::size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > reader->size - reader->position) {
        png_error(png, "read failed");
    }
    std::memcpy(out, reader->data + reader->position, length);
    reader->position += length;
}

// --- jumping regions: plain stages, trivially destructible locals only -------------------

bool stage_read_info(PngDecoder* decoder, std::FILE* file, PngFacts* facts) noexcept {
    if (setjmp(png_jmpbuf(decoder->png)) != 0) {
        return false;
    }
    if (file != nullptr) {
        png_init_io(decoder->png, file);
    } else {
        png_set_read_fn(decoder->png, &decoder->reader, &png_memory_read);
    }
    png_read_info(decoder->png, decoder->info);
    png_get_IHDR(decoder->png, decoder->info, &facts->width, &facts->height, &facts->bit_depth, &facts->color_type,
                 nullptr, nullptr, nullptr);
    facts->has_trns = png_get_valid(decoder->png, decoder->info, PNG_INFO_tRNS) != 0;
    return true;
}

// Native layout: palette to RGB, tRNS to alpha, low-depth grey to 8 bits.
bool stage_native_transforms(PngDecoder* decoder, PngFacts* facts) noexcept {
    if (setjmp(png_jmpbuf(decoder->png)) != 0) {
        return false;
    }
    png_structp png = decoder->png;
    if (facts->color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if (facts->has_trns) {
        png_set_tRNS_to_alpha(png);
    }
    if (facts->color_type == PNG_COLOR_TYPE_GRAY && facts->bit_depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (facts->bit_depth == 16) {
        png_set_swap(png);  // little-endian samples
    }
    png_read_update_info(png, decoder->info);
    facts->out_channels = png_get_channels(png, decoder->info);
    facts->out_bit_depth = png_get_bit_depth(png, decoder->info);
    return true;
}

// Transforms toward a 3-channel target; `grey_to_16` keeps grey single-channel (the
// caller replicates it afterwards).
bool stage_target_transforms(PngDecoder* decoder, PngFacts* facts, bool grey_to_16, bool target_16) noexcept {
    if (setjmp(png_jmpbuf(decoder->png)) != 0) {
        return false;
    }
    png_structp png = decoder->png;
    if (facts->color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if (facts->color_type == PNG_COLOR_TYPE_GRAY && facts->bit_depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (!grey_to_16) {
        if (facts->color_type == PNG_COLOR_TYPE_GRAY) {
            png_set_gray_to_rgb(png);
        }
        if (facts->color_type == PNG_COLOR_TYPE_RGB_ALPHA) {
            png_set_strip_alpha(png);
        }
    }
    if (facts->bit_depth == 8 && target_16) {
        png_set_expand_16(png);
    }
    if (facts->bit_depth == 16) {
        png_set_swap(png);
    }
    png_read_update_info(png, decoder->info);
    facts->out_channels = png_get_channels(png, decoder->info);
    facts->out_bit_depth = png_get_bit_depth(png, decoder->info);
    return true;
}

bool stage_read_rows(PngDecoder* decoder, png_bytep* rows) noexcept {
    if (setjmp(png_jmpbuf(decoder->png)) != 0) {
        return false;
    }
    png_read_image(decoder->png, rows);
    png_read_end(decoder->png, nullptr);
    return true;
}

// --- C++ side ------------------------------------------------------------------------------

std::vector<png_bytep> row_pointers(std::uint8_t* pixels, std::size_t height, std::size_t row_bytes) {
    std::vector<png_bytep> rows(height);
    for (std::size_t y = 0; y < height; ++y) {
        rows[y] = pixels + y * row_bytes;
    }
    return rows;
}

// Grey 16-bit samples at the start of the buffer spread to three channels, last pixel
// first so no sample is overwritten before it is read.
void replicate_grey16(std::uint8_t* buffer, std::size_t pixel_count) noexcept {
    auto* samples = reinterpret_cast<std::uint16_t*>(buffer);
    for (std::size_t i = pixel_count; i-- > 0;) {
        const std::uint16_t value = samples[i];
        samples[3 * i] = value;
        samples[3 * i + 1] = value;
        samples[3 * i + 2] = value;
    }
}

// After the header has been read: refuse layouts that need a general conversion, then
// decode straight into the target.
bool read_png_into(PngDecoder* decoder, PngFacts& facts, DecodeTarget& target, ImageLayout& out, std::string& error) {
    const bool grey = facts.color_type == PNG_COLOR_TYPE_GRAY;
    if (facts.width == 0 || facts.height == 0 || target.channels != 3 ||
        (target.pixel_type != PixelType::UInt8 && target.pixel_type != PixelType::UInt16) ||
        (facts.bit_depth == 16 && target.pixel_type == PixelType::UInt8) ||
        facts.color_type == PNG_COLOR_TYPE_GRAY_ALPHA || (grey && facts.has_trns)) {
        error = "PNG layout requires conversion";
        return false;
    }
    const bool target_16 = target.pixel_type == PixelType::UInt16;
    const bool grey_to_16 = grey && target_16;
    if (!stage_target_transforms(decoder, &facts, grey_to_16, target_16)) {
        error = "PNG decode failed";
        return false;
    }
    if (facts.out_channels != (grey_to_16 ? 1 : 3) || facts.out_bit_depth != (target_16 ? 16 : 8)) {
        error = "PNG target layout mismatch";
        return false;
    }
    const std::size_t sample_bytes = target_16 ? 2 : 1;
    const std::size_t width = facts.width;
    const std::size_t height = facts.height;
    std::uint8_t* pixels = target.acquire(3 * width * height * sample_bytes, error);
    if (pixels == nullptr) {
        return false;
    }
    std::vector<png_bytep> rows = row_pointers(pixels, height, width * sample_bytes * (grey_to_16 ? 1 : 3));
    if (!stage_read_rows(decoder, rows.data())) {
        error = "PNG decode failed";
        return false;
    }
    if (grey_to_16) {
        replicate_grey16(pixels, width * height);
    }
    out = ImageLayout{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 3, target.pixel_type};
    return true;
}

} // namespace

bool decode_png_memory(const std::uint8_t* data, std::size_t size, DecodedImage& out, std::string& error) {
    if (data == nullptr || !has_png_signature(ByteSpan(data, size))) {
        error = "Invalid PNG signature";
        return false;
    }
    PngDecoderOwner owner;
    if (!owner.valid()) {
        error = "Could not allocate PNG decoder";
        return false;
    }
    PngDecoder* decoder = owner.get();
    decoder->reader = MemoryReader{data, size, 0};
    PngFacts facts{};
    if (!stage_read_info(decoder, nullptr, &facts) || !stage_native_transforms(decoder, &facts)) {
        error = "PNG decode failed";
        return false;
    }
    if (facts.width == 0 || facts.height == 0 || facts.out_channels < 1 || facts.out_channels > 4 ||
        (facts.out_bit_depth != 8 && facts.out_bit_depth != 16)) {
        error = "Unsupported PNG layout";
        return false;
    }
    const std::size_t sample_bytes = facts.out_bit_depth == 16 ? 2 : 1;
    const std::size_t row_bytes = static_cast<std::size_t>(facts.width) * static_cast<std::size_t>(facts.out_channels) *
                                  sample_bytes;
    out.pixels.resize(row_bytes * facts.height);
    std::vector<png_bytep> rows = row_pointers(out.pixels.data(), facts.height, row_bytes);
    if (!stage_read_rows(decoder, rows.data())) {
        error = "PNG decode failed";
        return false;
    }
    out.width = static_cast<std::int32_t>(facts.width);
    out.height = static_cast<std::int32_t>(facts.height);
    out.channels = facts.out_channels;
    out.pixel_type = sample_bytes == 2 ? PixelType::UInt16 : PixelType::UInt8;
    return true;
}

bool decode_png_memory_into(const std::uint8_t* data, std::size_t size, DecodeTarget& target, ImageLayout& out,
                            std::string& error) {
    PngDecoderOwner owner;
    if (!owner.valid()) {
        error = "Could not allocate PNG decoder";
        return false;
    }
    PngDecoder* decoder = owner.get();
    decoder->reader = MemoryReader{data, data != nullptr ? size : 0, 0};
    PngFacts facts{};
    if (!stage_read_info(decoder, nullptr, &facts)) {
        error = "PNG decode failed";
        return false;
    }
    return read_png_into(decoder, facts, target, out, error);
}

bool decode_png_bytes_into(std::span<const std::uint8_t> bytes, DecodeTarget& target, ImageLayout& out,
                           std::string& error) {
    const bool sixteen_bit_file = has_png_signature(bytes) && bytes.size() >= 25 && bytes[24] == 16;
    if (target.pixel_type == PixelType::UInt16 && target.channels == 3 && sixteen_bit_file) {
        int width = 0;
        int height = 0;
        int file_channels = 0;
        std::uint16_t* pixels = stb_load_png16_rgb(bytes.data(), bytes.size(), width, height, file_channels);
        if (pixels != nullptr && file_channels != 2 && !png_grey_has_transparency(bytes)) {
            target.buffer = reinterpret_cast<std::uint8_t*>(pixels);
            out = ImageLayout{width, height, 3, PixelType::UInt16};
            return true;
        }
        std::free(pixels);
    }
    return decode_png_memory_into(bytes.data(), bytes.size(), target, out, error);
}

bool decode_png_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                          std::string& error) {
    if (target.pixel_type == PixelType::UInt16 && target.channels == 3) {
        std::vector<std::uint8_t> bytes;
        if (!read_file_bytes(path, bytes, error)) {
            return false;
        }
        return decode_png_bytes_into(bytes, target, out, error);
    }
    const FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "Could not open file " + path_to_utf8(path);
        return false;
    }
    PngDecoderOwner owner;
    if (!owner.valid()) {
        error = "Could not allocate PNG decoder";
        return false;
    }
    PngDecoder* decoder = owner.get();
    PngFacts facts{};
    if (!stage_read_info(decoder, file.get(), &facts)) {
        error = "PNG decode failed";
        return false;
    }
    return read_png_into(decoder, facts, target, out, error);
}

namespace {

ImageLayout layout_from_ihdr(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type) noexcept {
    int channels = 4;
    switch (color_type) {
    case 0:
        channels = 1;
        break;
    case 2:
    case 3:
        channels = 3;
        break;
    case 4:
        channels = 2;
        break;
    default:
        break;
    }
    return ImageLayout{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), channels,
                       bit_depth == 16 ? PixelType::UInt16 : PixelType::UInt8};
}

} // namespace

bool probe_png_file(const std::filesystem::path& path, ImageLayout& out, std::string& error) {
    const FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "Could not open file " + path_to_utf8(path);
        return false;
    }
    PngDecoderOwner owner;
    if (!owner.valid()) {
        error = "Could not allocate PNG decoder";
        return false;
    }
    PngFacts facts{};
    if (!stage_read_info(owner.get(), file.get(), &facts)) {
        error = "PNG header probe failed";
        return false;
    }
    out = layout_from_ihdr(facts.width, facts.height, facts.bit_depth, facts.color_type);
    return true;
}

bool probe_png_ihdr(std::span<const std::uint8_t> bytes, ImageLayout& out, std::string& error) {
    if (bytes.size() < 26 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
        error = "Invalid PNG header";
        return false;
    }
    out = layout_from_ihdr(read_be32(bytes.data() + 16), read_be32(bytes.data() + 20), bytes[24], bytes[25]);
    return true;
}

bool png_grey_has_transparency(std::span<const std::uint8_t> bytes) noexcept {
    if (!has_png_signature(bytes) || bytes.size() < 45 || bytes[25] != 0) {
        return false;
    }
    // 64-bit positions: a hostile chunk length cannot wrap the walk.
    std::uint64_t position = 33;
    const std::uint64_t size = bytes.size();
    while (position + 12 <= size) {
        const std::uint64_t length = read_be32(bytes.data() + position);
        if (length > size - position - 12) {
            return false;
        }
        const std::uint8_t* type = bytes.data() + position + 4;
        if (std::memcmp(type, "tRNS", 4) == 0) {
            return true;
        }
        if (std::memcmp(type, "IDAT", 4) == 0) {
            return false;
        }
        position += length + 12;
    }
    return false;
}

} // namespace vnh::core
