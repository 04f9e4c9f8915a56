#include "core/image_io/image_writers.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <type_traits>
#include <vector>

#include <png.h>

#include "core/atomic_file.hpp"
#include "core/image_io/jpeg_codec.hpp"
#include "core/image_io/tiff_codec.hpp"
#include "core/path_text.hpp"

// Failure texts:
//   JPEG: "Unsupported JPEG layout", "JPEG encode failed[: <library message>]",
//         "Could not open JPEG output <path>", "Could not write JPEG output <path>"
//   PNG:  "Unsupported PNG layout", "Could not allocate PNG encoder", "PNG encode failed",
//         "Could not open PNG output <path>", "Could not write PNG output <path>"
//   TIFF: "Unsupported TIFF layout", "Could not initialize TIFF codec for <path>",
//         "TIFF scanline write failed", "Could not write TIFF output <path>"
//
// libjpeg and libpng report errors by longjmp. Every function that calls setjmp below is
// a plain stage whose locals are trivially destructible and that calls only the library;
// buffers, strings and owners of library objects live in its caller, outside the region
// a jump can cross.

namespace vnh::core {

namespace {

// True when `pixels` is set, both sides are at least 1, `channels` is in [min, max] and
// the whole image's byte count is representable.
bool layout_ok(const void* pixels, int width, int height, int channels, int min_channels, int max_channels,
               std::size_t bytes_per_sample) {
    if (pixels == nullptr || width < 1 || height < 1 || channels < min_channels || channels > max_channels) {
        return false;
    }
    const auto row = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(channels) * bytes_per_sample;
    return row <= std::numeric_limits<std::size_t>::max() / static_cast<std::uint64_t>(height);
}

// ---- JPEG ------------------------------------------------------------------------------

struct JpegEncoder {
    jpeg_compress_struct info;
    JpegErrorRecord error;
    unsigned char* output;      // grown by the library's memory destination with malloc
    unsigned long output_size;  // NOLINT(google-runtime-int): the library's type
};
static_assert(std::is_trivially_destructible_v<JpegEncoder>);

// Destroys the compressor and releases the compressed bytes on every path.
class JpegEncoderOwner {
public:
    JpegEncoderOwner() noexcept {
        std::memset(&encoder_, 0, sizeof(encoder_));
        encoder_.info.err = init_jpeg_error_record(encoder_.error);
    }
    ~JpegEncoderOwner() {
        jpeg_destroy_compress(&encoder_.info); // safe on a compressor that was never created
        std::free(encoder_.output);
    }
    JpegEncoderOwner(const JpegEncoderOwner&) = delete;
    JpegEncoderOwner& operator=(const JpegEncoderOwner&) = delete;

    JpegEncoder* get() noexcept { return &encoder_; }

private:
    JpegEncoder encoder_;
};

// Compresses the whole image into memory. False after a library error.
bool compress_jpeg_stage(JpegEncoder* encoder, const std::uint8_t* pixels, int width, int height, int channels,
                         int quality, const char* comment, unsigned comment_size) {
    if (setjmp(encoder->error.jump) != 0) {
        return false;
    }
    jpeg_CreateCompress(&encoder->info, JPEG_LIB_VERSION, sizeof(jpeg_compress_struct));
    jpeg_mem_dest(&encoder->info, &encoder->output, &encoder->output_size);
    encoder->info.image_width = static_cast<JDIMENSION>(width);
    encoder->info.image_height = static_cast<JDIMENSION>(height);
    encoder->info.input_components = channels;
    encoder->info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&encoder->info);
    jpeg_set_quality(&encoder->info, quality, TRUE);
    jpeg_start_compress(&encoder->info, TRUE);
    if (comment_size > 0) {
        jpeg_write_marker(&encoder->info, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), comment_size);
    }
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    while (encoder->info.next_scanline < encoder->info.image_height) {
        // libjpeg takes non-const rows but only reads them.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + encoder->info.next_scanline * stride);
        jpeg_write_scanlines(&encoder->info, &row, 1);
    }
    jpeg_finish_compress(&encoder->info);
    return true;
}

// ---- PNG -------------------------------------------------------------------------------

struct PngEncoder {
    png_structp png;
    png_infop info;
    std::FILE* file;
};
static_assert(std::is_trivially_destructible_v<PngEncoder>);

// libpng's texts are not shown anywhere; an error jumps back to the stage.
[[noreturn]] void png_error_quietly(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warning_quietly(png_structp, png_const_charp) {}

class PngEncoderOwner {
public:
    PngEncoderOwner() noexcept {
        encoder_.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &png_error_quietly,
                                               &png_warning_quietly);
        encoder_.info = encoder_.png != nullptr ? png_create_info_struct(encoder_.png) : nullptr;
        encoder_.file = nullptr;
    }
    ~PngEncoderOwner() {
        close_file();
        if (encoder_.png != nullptr) {
            png_destroy_write_struct(&encoder_.png, encoder_.info != nullptr ? &encoder_.info : nullptr);
        }
    }
    PngEncoderOwner(const PngEncoderOwner&) = delete;
    PngEncoderOwner& operator=(const PngEncoderOwner&) = delete;

    PngEncoder* get() noexcept { return &encoder_; }
    [[nodiscard]] bool created() const noexcept { return encoder_.png != nullptr && encoder_.info != nullptr; }
    // True when the file was closed with every byte written.
    bool close_file() noexcept {
        if (encoder_.file == nullptr) {
            return true;
        }
        const bool clean = std::ferror(encoder_.file) == 0;
        const bool closed = std::fclose(encoder_.file) == 0;
        encoder_.file = nullptr;
        return clean && closed;
    }

private:
    PngEncoder encoder_;
};

bool encode_png_stage(PngEncoder* encoder, png_bytepp rows, int width, int height, int channels, int bit_depth,
                      int compression_level, png_textp text) {
    if (setjmp(png_jmpbuf(encoder->png)) != 0) {
        return false;
    }
    static constexpr int colour_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                           PNG_COLOR_TYPE_RGB_ALPHA};
    png_init_io(encoder->png, encoder->file);
    png_set_IHDR(encoder->png, encoder->info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 bit_depth, colour_types[channels - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(encoder->png, compression_level);
    png_set_compression_strategy(encoder->png, 0);
    if (text != nullptr) {
        png_set_text(encoder->png, encoder->info, text, 1);
    }
    png_write_info(encoder->png, encoder->info);
    if (bit_depth == 16) {
        // Our samples are little-endian; PNG stores them big-endian.
        png_set_swap(encoder->png);
    }
    png_write_image(encoder->png, rows);
    png_write_end(encoder->png, nullptr);
    return true;
}

bool fail(std::string& error, std::string message) {
    error = std::move(message);
    return false;
}

} // namespace

bool write_jpeg_file(const std::filesystem::path& path, const std::uint8_t* pixels, int width, int height,
                     int channels, int quality, const std::optional<std::string>& comment, std::string& error) {
    if (!layout_ok(pixels, width, height, channels, 1, 3, 1) || channels == 2) {
        return fail(error, "Unsupported JPEG layout");
    }
    const char* comment_data = nullptr;
    unsigned comment_size = 0;
    if (comment && !comment->empty()) {
        comment_data = comment->data();
        comment_size = static_cast<unsigned>(std::min(comment->size(), JPEG_COMMENT_MAX_BYTES));
    }

    JpegEncoderOwner owner;
    JpegEncoder* encoder = owner.get();
    if (!compress_jpeg_stage(encoder, pixels, width, height, channels, std::clamp(quality, 1, 100), comment_data,
                             comment_size)) {
        return fail(error, jpeg_failure_text("JPEG encode failed", encoder->error));
    }

    // The file is created only now that the whole image is compressed.
    AtomicFile file(path);
    std::ofstream out(file.temporary_path(), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        return fail(error, "Could not open JPEG output " + path_to_utf8(path));
    }
    out.write(reinterpret_cast<const char*>(encoder->output), static_cast<std::streamsize>(encoder->output_size));
    out.close();
    if (!out || !file.commit()) {
        return fail(error, "Could not write JPEG output " + path_to_utf8(path));
    }
    return true;
}

bool write_png_file(const std::filesystem::path& path, const void* pixels, int width, int height, int channels,
                    int bit_depth, int compression_level, const std::optional<std::string>& comment,
                    std::string& error) {
    if ((bit_depth != 8 && bit_depth != 16) ||
        !layout_ok(pixels, width, height, channels, 1, 4, static_cast<std::size_t>(bit_depth / 8))) {
        return fail(error, "Unsupported PNG layout");
    }
    PngEncoderOwner owner;
    if (!owner.created()) {
        return fail(error, "Could not allocate PNG encoder");
    }
    AtomicFile file(path);
    PngEncoder* encoder = owner.get();
    encoder->file = std::fopen(file.temporary_path().c_str(), "wb");
    if (encoder->file == nullptr) {
        return fail(error, "Could not open PNG output " + path_to_utf8(path));
    }

    const std::size_t stride =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(channels) * static_cast<std::size_t>(bit_depth / 8);
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    auto* first = const_cast<png_bytep>(static_cast<const png_byte*>(pixels)); // libpng only reads rows
    for (std::size_t row = 0; row < rows.size(); ++row) {
        rows[row] = first + row * stride;
    }
    png_text text{};
    const bool with_comment = comment && !comment->empty();
    if (with_comment) {
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>("Comment");
        text.text = const_cast<png_charp>(comment->c_str());
        text.text_length = comment->size();
    }

    if (!encode_png_stage(encoder, rows.data(), width, height, channels, bit_depth,
                          std::clamp(compression_level, 0, 9), with_comment ? &text : nullptr)) {
        return fail(error, "PNG encode failed");
    }
    if (!owner.close_file() || !file.commit()) {
        return fail(error, "Could not write PNG output " + path_to_utf8(path));
    }
    return true;
}

bool write_tiff_file(const std::filesystem::path& path, const std::uint8_t* pixels, int width, int height,
                     int channels, std::string& error) {
    if (!layout_ok(pixels, width, height, channels, 1, 4, 1)) {
        return fail(error, "Unsupported TIFF layout");
    }
    AtomicFile file(path);
    std::string open_error;
    TiffHandle tiff = open_tiff(file.temporary_path(), "w", open_error);
    if (!tiff) {
        return fail(error, "Could not initialize TIFF codec for " + path_to_utf8(path));
    }
    TIFF* handle = tiff.get();
    TIFFSetField(handle, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(handle, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(handle, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
    TIFFSetField(handle, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8));
    TIFFSetField(handle, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(ORIENTATION_TOPLEFT));
    TIFFSetField(handle, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
    // Grey with alpha is min-is-black plus one extra sample; RGB is only for 3 colour samples.
    TIFFSetField(handle, TIFFTAG_PHOTOMETRIC,
                 static_cast<std::uint16_t>(channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB));
    TIFFSetField(handle, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_LZW));
    if (channels == 2 || channels == 4) {
        const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(handle, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(1), &alpha);
    }
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    for (std::uint32_t row = 0; row < static_cast<std::uint32_t>(height); ++row) {
        // No predictor is set, so libtiff does not modify the row it is given.
        auto* data = const_cast<std::uint8_t*>(pixels + row * stride);
        if (TIFFWriteScanline(handle, data, row, 0) < 0) {
            return fail(error, "TIFF scanline write failed");
        }
    }
    const bool flushed = TIFFFlush(handle) == 1;
    tiff.reset();
    if (!flushed || !file.commit()) {
        return fail(error, "Could not write TIFF output " + path_to_utf8(path));
    }
    return true;
}

} // namespace vnh::core
