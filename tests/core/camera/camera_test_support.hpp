#pragma once

// Fixtures of the camera tests: a scratch folder, image files written in code, an
// installed image loader that decodes them, and cameras with simple poses.

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/camera/camera.hpp"
#include "core/camera/camera_load_size.hpp"
#include "core/image_io/image_loader.hpp"
#include "core/image_io/image_loader_hook.hpp"
#include "core/image_io/image_writers.hpp"
#include "core/tensor/tensor.hpp"
#include "tests/core/scratch_dir.hpp"

namespace vnh::core::testing {

// Interleaved 8-bit pixels from sample(x, y, channel).
inline std::vector<std::uint8_t> pixels8(int width, int height, int channels,
                                         const std::function<std::uint8_t(int, int, int)>& sample) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                out[(static_cast<std::size_t>(y) * width + x) * channels + c] = sample(x, y, c);
            }
        }
    }
    return out;
}

inline void write_png8(const std::filesystem::path& path, int width, int height, int channels,
                       const std::function<std::uint8_t(int, int, int)>& sample) {
    const auto pixels = pixels8(width, height, channels, sample);
    std::string error;
    if (!write_png_file(path, pixels.data(), width, height, channels, 8, 1, std::nullopt, error)) {
        throw std::runtime_error("fixture PNG not written: " + error);
    }
}

inline void write_png16(const std::filesystem::path& path, int width, int height, int channels,
                        const std::function<std::uint16_t(int, int, int)>& sample) {
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < channels; ++c) {
                pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] = sample(x, y, c);
            }
        }
    }
    std::string error;
    if (!write_png_file(path, pixels.data(), width, height, channels, 16, 1, std::nullopt, error)) {
        throw std::runtime_error("fixture PNG not written: " + error);
    }
}

// The application's loader as the tests need it: decodes the file to floats in [0, 1]
// (or 8-bit samples), applies the size rule with nearest sampling and returns a CPU
// tensor [C, H, W]. Every request is recorded. Uninstalled when the object ends.
class TestImageLoader {
public:
    TestImageLoader() {
        set_image_loader([this](const ImageLoadParams& params) {
            requests.push_back(params);
            if (override_result) return *override_result;
            return decode(params);
        });
    }
    ~TestImageLoader() { set_image_loader(nullptr); }
    TestImageLoader(const TestImageLoader&) = delete;
    TestImageLoader& operator=(const TestImageLoader&) = delete;

    std::vector<ImageLoadParams> requests;
    std::optional<Tensor> override_result;  // returned instead of decoding when set

private:
    static Tensor decode(const ImageLoadParams& params) {
        auto [pixels, width, height, channels] = load_image_float(params.path);
        if (pixels == nullptr) throw std::runtime_error("Load failed: " + params.path.string());
        const ImageSize size = limit_longer_side(apply_resize_factor(ImageSize{width, height}, params.resize_factor),
                                                 params.max_width);
        const auto c = static_cast<std::uint64_t>(channels);
        const auto h = static_cast<std::uint64_t>(size.height);
        const auto w = static_cast<std::uint64_t>(size.width);
        Tensor out = Tensor::empty(TensorShape{c, h, w}, Device::CPU,
                                   params.output_uint8 ? DataType::UInt8 : DataType::Float32);
        for (std::uint64_t ch = 0; ch < c; ++ch) {
            for (std::uint64_t y = 0; y < h; ++y) {
                for (std::uint64_t x = 0; x < w; ++x) {
                    const std::uint64_t sx = x * static_cast<std::uint64_t>(width) / w;
                    const std::uint64_t sy = y * static_cast<std::uint64_t>(height) / h;
                    const float v = pixels[(sy * static_cast<std::uint64_t>(width) + sx) * c + ch];
                    const std::uint64_t at = (ch * h + y) * w + x;
                    if (params.output_uint8) {
                        out.ptr<unsigned char>()[at] = static_cast<unsigned char>(std::lround(v * 255.0f));
                    } else {
                        out.ptr<float>()[at] = v;
                    }
                }
            }
        }
        free_image(pixels);
        return out;
    }
};

inline Tensor identity_rotation() {
    return Tensor::from_vector({1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}, TensorShape{3, 3}, Device::CPU);
}

inline Tensor vector3(float x, float y, float z, Device device = Device::CPU) {
    return Tensor::from_vector({x, y, z}, TensorShape{3}, device);
}

struct CameraSetup {
    Tensor R = identity_rotation();
    Tensor T = vector3(0.0f, 0.0f, 0.0f);
    float focal_x = 100.0f;
    float focal_y = 100.0f;
    float center_x = 32.0f;
    float center_y = 24.0f;
    Tensor radial;
    Tensor tangential;
    CameraModelType model = CameraModelType::Pinhole;
    std::string name = "frame_0001.png";
    std::filesystem::path image_path;
    std::filesystem::path mask_path;
    int width = 64;
    int height = 48;
    std::filesystem::path depth_path;
    std::filesystem::path normal_path;
};

inline Camera make_camera(const CameraSetup& setup) {
    return Camera(setup.R, setup.T, setup.focal_x, setup.focal_y, setup.center_x, setup.center_y, setup.radial,
                  setup.tangential, setup.model, setup.name, setup.image_path, setup.mask_path, setup.width, setup.height,
                  7, 3, setup.depth_path, setup.normal_path);
}

inline std::vector<float> host_values(const Tensor& tensor) {
    return tensor.to(Device::CPU).contiguous().to(DataType::Float32).to_vector();
}

} // namespace vnh::core::testing
