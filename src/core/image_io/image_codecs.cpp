#include "core/image_io/image_codecs.hpp"

#include <cstdlib>
#include <vector>

#include "core/image_io/codec_helpers.hpp"
#include "core/image_io/exr_codec.hpp"
#include "core/image_io/jpeg_codec.hpp"
#include "core/image_io/png_codec.hpp"
#include "core/image_io/stb_codec.hpp"
#include "core/image_io/tiff_codec.hpp"
#include "core/image_io/webp_codec.hpp"
#include "core/path_text.hpp"

namespace vnh::core {

std::uint8_t* DecodeTarget::acquire(std::size_t bytes, std::string& error) {
    if (buffer != nullptr) {
        return buffer;
    }
    void* block = allocate != nullptr ? allocate(bytes, allocate_context) : malloc_pixels(bytes);
    if (block == nullptr) {
        error = "Could not allocate image buffer";
        return nullptr;
    }
    buffer = static_cast<std::uint8_t*>(block);
    return buffer;
}

namespace {

bool is_tiff_extension(const std::string& extension) { return extension == ".tif" || extension == ".tiff"; }
bool is_jpeg_extension(const std::string& extension) { return extension == ".jpg" || extension == ".jpeg"; }

std::string unsupported_format(const std::filesystem::path& path) {
    return "Unsupported image format: " + path_to_utf8(path);
}

// Native decoding of a file's bytes, after the extension rules for TIFF and EXR.
bool decode_bytes_by_signature(const std::filesystem::path& path, const std::string& extension, ByteSpan bytes,
                               DecodedImage& out, std::string& error) {
    if (has_tiff_signature(bytes)) {
        return decode_tiff_file(path, out, error);
    }
    if (has_exr_signature(bytes)) {
        return decode_exr_file(path, out, error);
    }
    if (has_jpeg_signature(bytes)) {
        return decode_jpeg_memory(bytes.data(), bytes.size(), out, error);
    }
    if (has_png_signature(bytes)) {
        return decode_png_memory(bytes.data(), bytes.size(), out, error);
    }
    if (has_webp_signature(bytes)) {
        return decode_webp_memory(bytes.data(), bytes.size(), out, error);
    }
    if (has_radiance_signature(bytes) || extension == ".hdr") {
        return decode_stb_memory(bytes.data(), bytes.size(), true, out, error);
    }
    if (has_bmp_signature(bytes) || extension == ".tga") {
        return decode_stb_memory(bytes.data(), bytes.size(), false, out, error);
    }
    error = unsupported_format(path);
    return false;
}

bool decode_by_extension_rules(const std::filesystem::path& path, const std::string& extension, const ByteSpan* bytes,
                               DecodedImage& out, std::string& error) {
    if (is_tiff_extension(extension)) {
        return decode_tiff_file(path, out, error);
    }
    if (extension == ".exr") {
        return decode_exr_file(path, out, error);
    }
    if (bytes != nullptr) {
        return decode_bytes_by_signature(path, extension, *bytes, out, error);
    }
    std::vector<std::uint8_t> content;
    if (!read_file_bytes(path, content, error)) {
        return false;
    }
    return decode_bytes_by_signature(path, extension, content, out, error);
}

} // namespace

bool decode_image_file(const std::filesystem::path& path, DecodedImage& out, std::string& error) {
    return decode_by_extension_rules(path, lowercase_extension(path), nullptr, out, error);
}

bool decode_image_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                             DecodedImage& out, std::string& error) {
    return decode_by_extension_rules(path, lowercase_extension(path), &bytes, out, error);
}

bool decode_image_memory(const std::uint8_t* data, std::size_t size, DecodedImage& out, std::string& error) {
    if (data == nullptr || size == 0) {
        error = "Empty image buffer";
        return false;
    }
    const ByteSpan bytes(data, size);
    if (has_jpeg_signature(bytes)) {
        return decode_jpeg_memory(data, size, out, error);
    }
    if (has_png_signature(bytes)) {
        return decode_png_memory(data, size, out, error);
    }
    return decode_stb_memory(data, size, false, out, error);
}

bool decode_image_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                            std::string& error) {
    const std::string extension = lowercase_extension(path);
    if (is_jpeg_extension(extension)) {
        return decode_jpeg_file_into(path, target, out, error);
    }
    if (extension == ".png") {
        return decode_png_file_into(path, target, out, error);
    }
    if (extension == ".webp") {
        return decode_webp_file_into(path, target, out, error);
    }
    if (is_tiff_extension(extension)) {
        return decode_tiff_file_into(path, target, out, error);
    }
    if (extension == ".hdr") {
        return decode_stb_file_into(path, true, target, out, error);
    }
    if (extension == ".bmp" || extension == ".tga") {
        return decode_stb_file_into(path, false, target, out, error);
    }
    error = "Unsupported image extension: " + path_to_utf8(path);
    return false;
}

bool decode_image_file_bytes_into(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                  DecodeTarget& target, ImageLayout& out, std::string& error) {
    const std::string extension = lowercase_extension(path);
    if (is_jpeg_extension(extension)) {
        return decode_jpeg_memory_into(bytes.data(), bytes.size(), target, out, error);
    }
    if (extension == ".png") {
        return decode_png_bytes_into(bytes, target, out, error);
    }
    return decode_image_file_into(path, target, out, error);
}

bool decode_image_memory_into(const std::uint8_t* data, std::size_t size, DecodeTarget& target, ImageLayout& out,
                              std::string& error) {
    if (data == nullptr || size == 0) {
        error = "Empty image buffer";
        return false;
    }
    const ByteSpan bytes(data, size);
    if (has_jpeg_signature(bytes)) {
        return decode_jpeg_memory_into(data, size, target, out, error);
    }
    if (has_png_signature(bytes)) {
        return decode_png_memory_into(data, size, target, out, error);
    }
    error = "Unsupported image buffer format";
    return false;
}

bool probe_image_file(const std::filesystem::path& path, ImageLayout& out, std::string& error) {
    const std::string extension = lowercase_extension(path);
    if (is_jpeg_extension(extension)) {
        return probe_jpeg_file(path, out, error);
    }
    if (extension == ".png") {
        return probe_png_file(path, out, error);
    }
    if (extension == ".webp") {
        return probe_webp_file(path, out, error);
    }
    if (extension == ".bmp" || extension == ".tga") {
        return probe_stb_file(path, false, out, error);
    }
    if (extension == ".hdr") {
        return probe_stb_file(path, true, out, error);
    }
    if (is_tiff_extension(extension)) {
        return probe_tiff_file(path, out, error);
    }

    std::vector<std::uint8_t> head;
    if (!read_file_head(path, head, error)) {
        return false;
    }
    if (has_exr_signature(head)) {
        error = "EXR dimensions require codec decode";
        return false;
    }
    if (has_tiff_signature(head)) {
        return probe_tiff_file(path, out, error);
    }
    std::vector<std::uint8_t> bytes;
    if (!read_file_bytes(path, bytes, error)) {
        return false;
    }
    if (has_png_signature(bytes)) {
        return probe_png_ihdr(bytes, out, error);
    }
    if (has_jpeg_signature(bytes)) {
        return probe_jpeg_memory(bytes.data(), bytes.size(), out, error);
    }
    if (has_webp_signature(bytes)) {
        return probe_webp_memory(bytes, out, error);
    }
    if (has_bmp_signature(bytes) || has_radiance_signature(bytes)) {
        const bool radiance = !has_bmp_signature(bytes);
        if (!stb_info_memory(bytes.data(), bytes.size(), out)) {
            error = radiance ? "Invalid HDR header" : "Invalid BMP header";
            return false;
        }
        out.pixel_type = radiance ? PixelType::Float32 : PixelType::UInt8;
        return true;
    }
    error = unsupported_format(path);
    return false;
}

} // namespace vnh::core
