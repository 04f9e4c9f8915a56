#include "core/image_io/tiff_codec.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "core/path_text.hpp"

namespace vnh::core {

namespace {

void silent_handler(const char*, const char*, va_list) {}

struct TiffTags {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples_per_pixel = 1;
    std::uint16_t bits_per_sample = 8;
    std::uint16_t sample_format = 1;
    std::uint16_t planar_config = 1;
};

TiffTags read_tags(TIFF* tiff) {
    TiffTags tags;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &tags.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &tags.height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &tags.samples_per_pixel);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &tags.bits_per_sample);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &tags.sample_format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &tags.planar_config);
    return tags;
}

PixelType file_pixel_type(const TiffTags& tags) noexcept {
    if (tags.sample_format == SAMPLEFORMAT_IEEEFP) {
        return PixelType::Float32;
    }
    return tags.bits_per_sample == 16 ? PixelType::UInt16 : PixelType::UInt8;
}

constexpr std::uint32_t kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

bool decode_rgba_tiled(TIFF* tiff, const TiffTags& tags, DecodedImage& out, std::string& error) {
    const std::size_t pixel_count = static_cast<std::size_t>(tags.width) * tags.height;
    std::vector<std::uint32_t> raster(pixel_count, 0);
    if (TIFFReadRGBAImageOriented(tiff, tags.width, tags.height, raster.data(), ORIENTATION_TOPLEFT, 0) == 0) {
        error = "TIFF RGBA fallback failed";
        return false;
    }
    out.pixels.resize(pixel_count * 4);
    // Raster words hold R, G, B, A in memory order on this little-endian platform.
    std::memcpy(out.pixels.data(), raster.data(), out.pixels.size());
    out.width = static_cast<std::int32_t>(tags.width);
    out.height = static_cast<std::int32_t>(tags.height);
    out.channels = 4;
    out.pixel_type = PixelType::UInt8;
    return true;
}

} // namespace

TiffHandle open_tiff(const std::filesystem::path& path, const char* mode, std::string& error) {
    static std::once_flag silenced;
    std::call_once(silenced, [] {
        TIFFSetErrorHandler(&silent_handler);
        TIFFSetWarningHandler(&silent_handler);
    });
    TiffHandle tiff(TIFFOpen(path.c_str(), mode));
    if (!tiff) {
        error = "Could not initialize TIFF codec for " + path_to_utf8(path);
    }
    return tiff;
}

bool decode_tiff_file(const std::filesystem::path& path, DecodedImage& out, std::string& error) {
    const TiffHandle tiff = open_tiff(path, "r", error);
    if (!tiff) {
        return false;
    }
    const TiffTags tags = read_tags(tiff.get());
    if (tags.width == 0 || tags.height == 0 || tags.width > kMaxSide || tags.height > kMaxSide ||
        tags.samples_per_pixel < 1 || tags.samples_per_pixel > 4) {
        error = "Unsupported TIFF layout";
        return false;
    }
    if (TIFFIsTiled(tiff.get()) != 0 && tags.bits_per_sample == 8 && tags.sample_format == SAMPLEFORMAT_UINT) {
        return decode_rgba_tiled(tiff.get(), tags, out, error);
    }
    const bool integer = tags.sample_format == SAMPLEFORMAT_UINT &&
                         (tags.bits_per_sample == 8 || tags.bits_per_sample == 16);
    const bool floating = tags.sample_format == SAMPLEFORMAT_IEEEFP && tags.bits_per_sample == 32;
    if (!integer && !floating) {
        error = "Unsupported TIFF sample format";
        return false;
    }
    const PixelType type = file_pixel_type(tags);
    const std::size_t sample_bytes = bytes_per_sample(type);
    const std::size_t channels = tags.samples_per_pixel;
    const std::size_t width = tags.width;
    const std::size_t row_bytes = width * channels * sample_bytes;
    const bool contiguous = tags.planar_config == PLANARCONFIG_CONTIG;
    // Never smaller than what a row copy reads, whatever the tags claim.
    const auto scanline = static_cast<std::size_t>(std::max<tmsize_t>(TIFFScanlineSize(tiff.get()), 1));
    std::vector<std::uint8_t> line(std::max(scanline, contiguous ? row_bytes : width * sample_bytes), 0);
    out.pixels.resize(row_bytes * tags.height);
    for (std::uint32_t row = 0; row < tags.height; ++row) {
        std::uint8_t* destination = out.pixels.data() + row * row_bytes;
        if (contiguous) {
            if (TIFFReadScanline(tiff.get(), line.data(), row, 0) < 0) {
                error = "TIFF scanline read failed";
                return false;
            }
            std::memcpy(destination, line.data(), row_bytes);
            continue;
        }
        for (std::size_t plane = 0; plane < channels; ++plane) {
            if (TIFFReadScanline(tiff.get(), line.data(), row, static_cast<std::uint16_t>(plane)) < 0) {
                error = "TIFF planar scanline read failed";
                return false;
            }
            for (std::size_t x = 0; x < width; ++x) {
                std::memcpy(destination + (x * channels + plane) * sample_bytes, line.data() + x * sample_bytes,
                            sample_bytes);
            }
        }
    }
    out.width = static_cast<std::int32_t>(tags.width);
    out.height = static_cast<std::int32_t>(tags.height);
    out.channels = static_cast<std::int32_t>(channels);
    out.pixel_type = type;
    return true;
}

bool decode_tiff_file_into(const std::filesystem::path& path, DecodeTarget& target, ImageLayout& out,
                           std::string& error) {
    const TiffHandle tiff = open_tiff(path, "r", error);
    if (!tiff) {
        return false;
    }
    const TiffTags tags = read_tags(tiff.get());
    const PixelType type = file_pixel_type(tags);
    const std::uint16_t wanted_bits = static_cast<std::uint16_t>(bytes_per_sample(target.pixel_type) * 8);
    const std::uint64_t row_bytes = static_cast<std::uint64_t>(tags.width) * (tags.bits_per_sample / 8) *
                                    tags.samples_per_pixel;
    const tmsize_t scanline = TIFFScanlineSize(tiff.get());
    if (tags.width == 0 || tags.height == 0 || tags.width > kMaxSide || tags.height > kMaxSide ||
        static_cast<std::int32_t>(tags.samples_per_pixel) != target.channels ||
        tags.planar_config != PLANARCONFIG_CONTIG || TIFFIsTiled(tiff.get()) != 0 || type != target.pixel_type ||
        tags.bits_per_sample != wanted_bits || scanline <= 0 || static_cast<std::uint64_t>(scanline) != row_bytes) {
        error = "TIFF layout requires conversion";
        return false;
    }
    std::uint8_t* pixels = target.acquire(static_cast<std::size_t>(row_bytes) * tags.height, error);
    if (pixels == nullptr) {
        return false;
    }
    for (std::uint32_t row = 0; row < tags.height; ++row) {
        if (TIFFReadScanline(tiff.get(), pixels + row * row_bytes, row, 0) < 0) {
            error = "TIFF scanline read failed";
            return false;
        }
    }
    out = ImageLayout{static_cast<std::int32_t>(tags.width), static_cast<std::int32_t>(tags.height), target.channels,
                      target.pixel_type};
    return true;
}

bool probe_tiff_file(const std::filesystem::path& path, ImageLayout& out, std::string& error) {
    const TiffHandle tiff = open_tiff(path, "r", error);
    if (!tiff) {
        return false;
    }
    const TiffTags tags = read_tags(tiff.get());
    out = ImageLayout{static_cast<std::int32_t>(tags.width), static_cast<std::int32_t>(tags.height),
                      static_cast<std::int32_t>(tags.samples_per_pixel), file_pixel_type(tags)};
    return true;
}

} // namespace vnh::core
