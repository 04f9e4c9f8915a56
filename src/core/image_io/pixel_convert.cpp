#include "core/image_io/pixel_convert.hpp"

#include "core/image_io/codec_helpers.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace vnh::core {

namespace {

// Rows per task: enough work to amortise scheduling on small images.
constexpr std::size_t kMinPixelsPerTask = 16384;

template <typename Body>
void for_rows(std::size_t rows, std::size_t pixels_per_row, Body&& body) {
    const std::size_t grain = std::max<std::size_t>(1, kMinPixelsPerTask / std::max<std::size_t>(pixels_per_row, 1));
    if (rows <= grain) {
        body(std::size_t{0}, rows);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, grain),
                      [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
}

// Half away from zero for non-negative values, exact for everything below 2^24.
inline std::uint32_t round_non_negative(float value) noexcept {
    const auto whole = static_cast<std::uint32_t>(value);
    return whole + ((value - static_cast<float>(whole)) >= 0.5f ? 1u : 0u);
}

inline float clamp_unit(float value) noexcept {
    if (!(value > 0.0f)) {  // also NaN
        return 0.0f;
    }
    return value < 1.0f ? value : 1.0f;
}

template <typename T>
struct SampleTo;

template <>
struct SampleTo<std::uint8_t> {
    static std::uint8_t from_u8(std::uint8_t v) noexcept { return v; }
    static std::uint8_t from_u16(std::uint16_t v) noexcept {
        return static_cast<std::uint8_t>(std::lround(static_cast<double>(v) / 257.0));
    }
    static std::uint8_t from_f32(float v) noexcept {
        return static_cast<std::uint8_t>(round_non_negative(clamp_unit(v) * 255.0f));
    }
};

template <>
struct SampleTo<std::uint16_t> {
    static std::uint16_t from_u8(std::uint8_t v) noexcept { return static_cast<std::uint16_t>(v * 257); }
    static std::uint16_t from_u16(std::uint16_t v) noexcept { return v; }
    static std::uint16_t from_f32(float v) noexcept {
        return static_cast<std::uint16_t>(round_non_negative(clamp_unit(v) * 65535.0f));
    }
};

template <typename T>
T sample_at(const DecodedImage& image, std::size_t index) noexcept {
    const std::uint8_t* base = image.pixels.data();
    switch (image.pixel_type) {
    case PixelType::UInt16: {
        std::uint16_t v;
        std::memcpy(&v, base + index * 2, 2);
        return SampleTo<T>::from_u16(v);
    }
    case PixelType::Float32: {
        float v;
        std::memcpy(&v, base + index * 4, 4);
        return SampleTo<T>::from_f32(v);
    }
    case PixelType::UInt8:
        break;
    }
    return SampleTo<T>::from_u8(base[index]);
}

template <typename T>
constexpr PixelType pixel_type_of() noexcept {
    return sizeof(T) == 1 ? PixelType::UInt8 : PixelType::UInt16;
}

std::size_t pixel_count(const DecodedImage& image) noexcept {
    return static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
}

} // namespace

MallocBlock malloc_block(std::size_t bytes) {
    MallocBlock block(static_cast<std::uint8_t*>(malloc_pixels(bytes != 0 ? bytes : 1)));
    if (!block) {
        throw std::bad_alloc();
    }
    return block;
}

template <typename T>
MallocBlock convert_to_rgb(const DecodedImage& image) {
    const std::size_t pixels = pixel_count(image);
    MallocBlock block = malloc_block(pixels * 3 * sizeof(T));
    if (image.channels == 3 && image.pixel_type == pixel_type_of<T>()) {
        std::memcpy(block.get(), image.pixels.data(), pixels * 3 * sizeof(T));
        return block;
    }
    T* out = reinterpret_cast<T*>(block.get());
    const auto channels = static_cast<std::size_t>(image.channels);
    const auto width = static_cast<std::size_t>(image.width);
    for_rows(static_cast<std::size_t>(image.height), width, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first * width; p < last * width; ++p) {
            const std::size_t in = p * channels;
            const T a = sample_at<T>(image, in);
            T* rgb = out + p * 3;
            if (channels == 1) {
                rgb[0] = rgb[1] = rgb[2] = a;
            } else if (channels == 2) {
                const T b = sample_at<T>(image, in + 1);
                rgb[0] = a;
                rgb[1] = b;
                rgb[2] = static_cast<T>((static_cast<std::uint32_t>(a) + b) >> 1);
            } else {
                rgb[0] = a;
                rgb[1] = sample_at<T>(image, in + 1);
                rgb[2] = sample_at<T>(image, in + 2);
            }
        }
    });
    return block;
}

template MallocBlock convert_to_rgb<std::uint8_t>(const DecodedImage&);
template MallocBlock convert_to_rgb<std::uint16_t>(const DecodedImage&);

MallocBlock convert_to_u8(const DecodedImage& image) {
    const std::size_t samples = pixel_count(image) * static_cast<std::size_t>(image.channels);
    MallocBlock block = malloc_block(samples);
    std::uint8_t* out = block.get();
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = sample_at<std::uint8_t>(image, i);
    }
    return block;
}

MallocBlock convert_to_float(const DecodedImage& image) {
    const std::size_t samples = pixel_count(image) * static_cast<std::size_t>(image.channels);
    MallocBlock block = malloc_block(samples * sizeof(float));
    auto* out = reinterpret_cast<float*>(block.get());
    const std::uint8_t* in = image.pixels.data();
    switch (image.pixel_type) {
    case PixelType::UInt8:
        for (std::size_t i = 0; i < samples; ++i) {
            out[i] = static_cast<float>(in[i]) / 255.0f;
        }
        break;
    case PixelType::UInt16:
        for (std::size_t i = 0; i < samples; ++i) {
            std::uint16_t v;
            std::memcpy(&v, in + i * 2, 2);
            out[i] = static_cast<float>(v) / 65535.0f;
        }
        break;
    case PixelType::Float32:
        std::memcpy(out, in, samples * sizeof(float));
        break;
    }
    return block;
}

ImageSize output_size(ImageSize decoded, int resize_factor, int max_width, bool* unsupported_factor) noexcept {
    int width = decoded.width;
    int height = decoded.height;
    if (unsupported_factor != nullptr) {
        *unsupported_factor = false;
    }
    if (resize_factor == 2 || resize_factor == 4 || resize_factor == 8) {
        width = std::max(1, width / resize_factor);
        height = std::max(1, height / resize_factor);
    } else if (resize_factor > 1 && unsupported_factor != nullptr) {
        *unsupported_factor = true;
    }
    if (max_width > 0 && (max_width < width || max_width < height)) {
        // 64-bit products: max_width * side may not fit 32 bits.
        const std::int64_t limit = max_width;
        if (width > height) {
            height = static_cast<int>(std::max<std::int64_t>(1, limit * height / width));
            width = max_width;
        } else {
            width = static_cast<int>(std::max<std::int64_t>(1, limit * width / height));
            height = max_width;
        }
    }
    return ImageSize{width, height};
}

namespace {

struct Tap {
    std::size_t low;
    std::size_t high;
    float fraction;
};

Tap tap_for(std::size_t index, int source, int target) noexcept {
    const float coordinate =
        ((static_cast<float>(index) + 0.5f) * static_cast<float>(source)) / static_cast<float>(target) - 0.5f;
    const float floored = std::floor(coordinate);
    const int low = std::clamp(static_cast<int>(floored), 0, source - 1);
    return Tap{static_cast<std::size_t>(low), static_cast<std::size_t>(std::min(low + 1, source - 1)),
               coordinate - floored};
}

} // namespace

template <typename T>
MallocBlock resize_bilinear(const T* source, ImageSize from, ImageSize to, int channels) {
    const auto out_width = static_cast<std::size_t>(to.width);
    const auto out_height = static_cast<std::size_t>(to.height);
    const auto in_width = static_cast<std::size_t>(from.width);
    const auto c = static_cast<std::size_t>(channels);
    MallocBlock block = malloc_block(out_width * out_height * c * sizeof(T));
    T* out = reinterpret_cast<T*>(block.get());
    std::vector<Tap> columns(out_width);
    for (std::size_t x = 0; x < out_width; ++x) {
        columns[x] = tap_for(x, from.width, to.width);
    }
    constexpr float kMax = static_cast<float>(std::numeric_limits<T>::max());
    for_rows(out_height, out_width, [&](std::size_t first, std::size_t last) {
        for (std::size_t y = first; y < last; ++y) {
            const Tap row = tap_for(y, from.height, to.height);
            const T* top = source + row.low * in_width * c;
            const T* bottom = source + row.high * in_width * c;
            const float fy = row.fraction;
            T* destination = out + y * out_width * c;
            for (std::size_t x = 0; x < out_width; ++x) {
                const Tap& column = columns[x];
                const float fx = column.fraction;
                const std::size_t left = column.low * c;
                const std::size_t right = column.high * c;
                for (std::size_t k = 0; k < c; ++k) {
                    const float value =
                        (static_cast<float>(bottom[left + k]) * (1.0f - fx) + static_cast<float>(bottom[right + k]) * fx) *
                            fy +
                        (static_cast<float>(top[left + k]) * (1.0f - fx) + static_cast<float>(top[right + k]) * fx) *
                            (1.0f - fy);
                    destination[x * c + k] = static_cast<T>(std::min(round_non_negative(std::max(value, 0.0f)),
                                                                     static_cast<std::uint32_t>(kMax)));
                }
            }
        }
    });
    return block;
}

template MallocBlock resize_bilinear<std::uint8_t>(const std::uint8_t*, ImageSize, ImageSize, int);
template MallocBlock resize_bilinear<std::uint16_t>(const std::uint16_t*, ImageSize, ImageSize, int);

} // namespace vnh::core
