#pragma once

// Fixture files that Pillow cannot write: TIFF layouts through libtiff, Radiance HDR by
// hand, EXR through tinyexr.

#include <tiffio.h>
#include <tinyexr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/image_io/image_test_support.hpp"

namespace vnh::core::testing {

struct TiffFixture {
    int width = 8;
    int height = 6;
    int samples = 3;
    int bits = 8;
    int sample_format = SAMPLEFORMAT_UINT;
    bool planar = false;   // separate planes
    bool tiled = false;    // 16 x 16 tiles
    int photometric = -1;  // default: min-is-black for 1-2 samples, RGB otherwise
};

// Writes `pixels` (interleaved, native-endian samples) with the given layout; true on success.
inline bool write_tiff(const std::filesystem::path& path, const TiffFixture& fixture, const std::vector<std::uint8_t>& pixels) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) {
        return false;
    }
    const int bytes = fixture.bits / 8;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, fixture.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, fixture.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, fixture.samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, fixture.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, fixture.sample_format);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, fixture.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    const int photometric = fixture.photometric >= 0 ? fixture.photometric
                                                  : (fixture.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    if (fixture.samples == 4 || fixture.samples == 2) {
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const std::size_t pixel_bytes = static_cast<std::size_t>(fixture.samples) * bytes;
    bool ok = true;
    if (fixture.tiled) {
        const int tile = 16;
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(tile) * tile * pixel_bytes);
        for (int ty = 0; ty < fixture.height && ok; ty += tile) {
            for (int tx = 0; tx < fixture.width && ok; tx += tile) {
                std::fill(buffer.begin(), buffer.end(), 0);
                for (int y = 0; y < tile && ty + y < fixture.height; ++y) {
                    for (int x = 0; x < tile && tx + x < fixture.width; ++x) {
                        std::memcpy(buffer.data() + (static_cast<std::size_t>(y) * tile + x) * pixel_bytes,
                                    pixels.data() + (static_cast<std::size_t>(ty + y) * fixture.width + tx + x) * pixel_bytes,
                                    pixel_bytes);
                    }
                }
                ok = TIFFWriteTile(tiff, buffer.data(), static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty), 0,
                                   0) >= 0;
            }
        }
    } else if (fixture.planar) {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
        std::vector<std::uint8_t> line(static_cast<std::size_t>(fixture.width) * bytes);
        for (int s = 0; s < fixture.samples && ok; ++s) {
            for (int y = 0; y < fixture.height && ok; ++y) {
                for (int x = 0; x < fixture.width; ++x) {
                    std::memcpy(line.data() + static_cast<std::size_t>(x) * bytes,
                                pixels.data() + (static_cast<std::size_t>(y) * fixture.width + x) * pixel_bytes +
                                    static_cast<std::size_t>(s) * bytes,
                                bytes);
                }
                ok = TIFFWriteScanline(tiff, line.data(), static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(s)) >= 0;
            }
        }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
        std::vector<std::uint8_t> line(static_cast<std::size_t>(fixture.width) * pixel_bytes);
        for (int y = 0; y < fixture.height && ok; ++y) {
            std::memcpy(line.data(), pixels.data() + static_cast<std::size_t>(y) * line.size(), line.size());
            ok = TIFFWriteScanline(tiff, line.data(), static_cast<std::uint32_t>(y), 0) >= 0;
        }
    }
    TIFFClose(tiff);
    return ok;
}

inline std::vector<std::uint8_t> float_bytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

inline std::vector<float> make_floats(std::size_t count, float scale = 1.0f) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = scale * static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 0.5 + 0.5);
    }
    return values;
}

// Uncompressed ("flat") Radiance file; width 6 keeps stb_image off its run-length path.
struct RgbePixel {
    std::uint8_t r, g, b, e;
};
inline std::vector<std::uint8_t> radiance_file(int width, int height, const std::vector<RgbePixel>& pixels,
                                               const std::string& magic = "#?RADIANCE") {
    const std::string header =
        magic + "\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    for (const RgbePixel& p : pixels) {
        bytes.insert(bytes.end(), {p.r, p.g, p.b, p.e});
    }
    return bytes;
}
inline float rgbe_value(std::uint8_t mantissa, std::uint8_t exponent) {
    return exponent == 0 ? 0.0f : static_cast<float>(mantissa) * std::ldexp(1.0f, exponent - 136);
}

// RGB floats to a 32-bit float EXR; "" on success.
inline std::string write_exr(const std::filesystem::path& path, int width, int height, const std::vector<float>& rgb) {
    const char* error = nullptr;
    const int result = SaveEXR(rgb.data(), width, height, 3, 0, path.c_str(), &error);
    std::string text;
    if (result != TINYEXR_SUCCESS) {
        text = "SaveEXR failed: " + std::string(error != nullptr ? error : "?");
    }
    if (error != nullptr) {
        FreeEXRErrorMessage(error);
    }
    return text;
}

} // namespace vnh::core::testing
