#include "core/image_io/jpeg_codec.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core/path_text.hpp"

namespace vnh::core {

void jpeg_error_exit(j_common_ptr info) noexcept {
    auto* record = reinterpret_cast<JpegErrorRecord*>(info->err);
    record->message[0] = '\0';
    (*info->err->format_message)(info, record->message);
    std::longjmp(record->jump, 1);
}

jpeg_error_mgr* init_jpeg_error_record(JpegErrorRecord& record) noexcept {
    jpeg_error_mgr* manager = jpeg_std_error(&record.manager);
    manager->error_exit = &jpeg_error_exit;
    record.message[0] = '\0';
    return manager;
}

std::string jpeg_failure_text(std::string_view base, const JpegErrorRecord& record) {
    std::string text(base);
    if (record.message[0] != '\0') {
        text += ": ";
        text += record.message;
    }
    return text;
}

namespace {

// Everything the stages below touch. Trivially destructible, so a jump out of libjpeg
// into a stage skips nothing that would need destroying.
struct JpegDecoder {
    jpeg_decompress_struct info;
    JpegErrorRecord error;
};
static_assert(std::is_trivially_destructible_v<JpegDecoder>);

// Lives in the caller's frame (outside every jumping region) and destroys the library
// object on every path, also when the caller throws.
class JpegDecoderOwner {
public:
    JpegDecoderOwner() noexcept {
        std::memset(&decoder_, 0, sizeof(decoder_));
        decoder_.info.err = init_jpeg_error_record(decoder_.error);
    }
    ~JpegDecoderOwner() { jpeg_destroy_decompress(&decoder_.info); }  // safe on a zeroed object
    JpegDecoderOwner(const JpegDecoderOwner&) = delete;
    JpegDecoderOwner& operator=(const JpegDecoderOwner&) = delete;

    JpegDecoder* get() noexcept { return &decoder_; }
    const JpegErrorRecord& error() const noexcept { return decoder_.error; }

private:
    JpegDecoder decoder_;
};

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// --- jumping regions: plain stages, trivially destructible locals only -------------------

bool stage_read_header(JpegDecoder* decoder, std::FILE* file, const std::uint8_t* data, std::size_t size) noexcept {
    if (setjmp(decoder->error.jump) != 0) {
        return false;
    }
    jpeg_create_decompress(&decoder->info);
    if (file != nullptr) {
        jpeg_stdio_src(&decoder->info, file);
    } else {
        jpeg_mem_src(&decoder->info, data, static_cast<unsigned long>(size));
    }
    jpeg_read_header(&decoder->info, TRUE);
    return true;
}

bool stage_start(JpegDecoder* decoder) noexcept {
    if (setjmp(decoder->error.jump) != 0) {
        return false;
    }
    jpeg_start_decompress(&decoder->info);
    return true;
}

// Several rows per call let the library upsample straight into the destination.
constexpr JDIMENSION kRowBatch = 16;

bool stage_read_rows(JpegDecoder* decoder, std::uint8_t* pixels, std::size_t row_bytes) noexcept {
    if (setjmp(decoder->error.jump) != 0) {
        return false;
    }
    JSAMPROW rows[kRowBatch];
    jpeg_decompress_struct* info = &decoder->info;
    while (info->output_scanline < info->output_height) {
        const JDIMENSION first = info->output_scanline;
        const JDIMENSION count = std::min(kRowBatch, info->output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) {
            rows[i] = pixels + static_cast<std::size_t>(first + i) * row_bytes;
        }
        jpeg_read_scanlines(info, rows, count);
    }
    jpeg_finish_decompress(info);
    return true;
}

// --- C++ side ------------------------------------------------------------------------------

int scale_denominator(const jpeg_decompress_struct& info, std::int32_t max_side) noexcept {
    if (max_side <= 0) {
        return 1;
    }
    const std::uint64_t longest = std::max(info.image_width, info.image_height);
    for (const int denominator : {1, 2, 4, 8}) {
        const std::uint64_t side = (longest + static_cast<std::uint64_t>(denominator) - 1) /
                                   static_cast<std::uint64_t>(denominator);
        if (side <= static_cast<std::uint64_t>(max_side)) {
            return denominator;
        }
    }
    return 1;
}

bool read_jpeg_into(std::FILE* file, const std::uint8_t* data, std::size_t size, DecodeTarget& target,
                    ImageLayout& out, std::string& error) {
    JpegDecoderOwner owner;
    JpegDecoder* decoder = owner.get();
    if (!stage_read_header(decoder, file, data, size)) {
        error = jpeg_failure_text("JPEG decode failed", owner.error());
        return false;
    }
    if (target.pixel_type != PixelType::UInt8 || (target.channels != 1 && target.channels != 3)) {
        error = "Unsupported JPEG target layout";
        return false;
    }
    jpeg_decompress_struct& info = decoder->info;
    info.out_color_space = target.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned int>(scale_denominator(info, target.max_side));
    if (!stage_start(decoder)) {
        error = jpeg_failure_text("JPEG decode failed", owner.error());
        return false;
    }
    if (info.output_components != target.channels) {
        error = "JPEG target channel mismatch";
        return false;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(info.output_width) * static_cast<std::size_t>(target.channels);
    std::uint8_t* pixels = target.acquire(row_bytes * info.output_height, error);
    if (pixels == nullptr) {
        return false;
    }
    if (!stage_read_rows(decoder, pixels, row_bytes)) {
        error = jpeg_failure_text("JPEG decode failed", owner.error());
        return false;
    }
    out = ImageLayout{static_cast<std::int32_t>(info.output_width), static_cast<std::int32_t>(info.output_height),
                      target.channels, PixelType::UInt8};
    return true;
}

bool probe_jpeg(std::FILE* file, const std::uint8_t* data, std::size_t size, ImageLayout& out, std::string& error) {
    JpegDecoderOwner owner;
    JpegDecoder* decoder = owner.get();
    if (!stage_read_header(decoder, file, data, size)) {
        error = jpeg_failure_text("JPEG header probe failed", owner.error());
        return false;
    }
    const jpeg_decompress_struct& info = decoder->info;
    out = ImageLayout{static_cast<std::int32_t>(info.image_width), static_cast<std::int32_t>(info.image_height),
                      info.num_components == 1 ? 1 : 3, PixelType::UInt8};
    return true;
}

} // namespace

bool decode_jpeg_memory(const std::uint8_t* data, std::size_t size, DecodedImage& out, std::string& error) {
    JpegDecoderOwner owner;
    JpegDecoder* decoder = owner.get();
    if (!stage_read_header(decoder, nullptr, data, size) || !stage_start(decoder)) {
        error = jpeg_failure_text("JPEG decode failed", owner.error());
        return false;
    }
    const jpeg_decompress_struct& info = decoder->info;
    const auto channels = static_cast<std::size_t>(info.output_components);
    const std::size_t row_bytes = static_cast<std::size_t>(info.output_width) * channels;
    out.pixels.resize(row_bytes * info.output_height);  // may throw; the owner cleans up
    if (!stage_read_rows(decoder, out.pixels.data(), row_bytes)) {
        error = jpeg_failure_text("JPEG decode failed", owner.error());
        return false;
    }
    out.width = static_cast<std::int32_t>(info.output_width);
    out.height = static_cast<std::int32_t>(info.output_height);
    out.channels = info.output_components;
    out.pixel_type = PixelType::UInt8;
    return true;
}

bool decode_jpeg_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                           std::string& error) {
    const FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "Could not open file " + path_to_utf8(path);
        return false;
    }
    return read_jpeg_into(file.get(), nullptr, 0, target, out, error);
}

bool decode_jpeg_memory_into(const std::uint8_t* data, std::size_t size, DecodeTarget& target, ImageLayout& out,
                             std::string& error) {
    return read_jpeg_into(nullptr, data, size, target, out, error);
}

bool probe_jpeg_file(const std::filesystem::path& path, ImageLayout& out, std::string& error) {
    const FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        error = "Could not open file " + path_to_utf8(path);
        return false;
    }
    return probe_jpeg(file.get(), nullptr, 0, out, error);
}

bool probe_jpeg_memory(const std::uint8_t* data, std::size_t size, ImageLayout& out, std::string& error) {
    return probe_jpeg(nullptr, data, size, out, error);
}

} // namespace vnh::core
