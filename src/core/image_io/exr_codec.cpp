#include "core/image_io/exr_codec.hpp"

#include <tinyexr.h>

#include <cstdlib>
#include <memory>

#include "core/path_text.hpp"

namespace vnh::core {

namespace {

struct FreeDeleter {
    void operator()(float* pixels) const noexcept { std::free(pixels); }
};

struct MessageDeleter {
    void operator()(const char* message) const noexcept { FreeEXRErrorMessage(message); }
};

} // namespace

bool decode_exr_file(const std::filesystem::path& path, DecodedImage& out, std::string& error) {
    float* raw = nullptr;
    int width = 0;
    int height = 0;
    const char* message = nullptr;
    const std::string utf8 = path_to_utf8(path);
    const int result = LoadEXR(&raw, &width, &height, utf8.c_str(), &message);
    const std::unique_ptr<float, FreeDeleter> pixels(raw);
    const std::unique_ptr<const char, MessageDeleter> message_owner(message);
    if (result != TINYEXR_SUCCESS || !pixels || width < 1 || height < 1) {
        error = "EXR decode failed";
        if (message != nullptr) {
            error += ": ";
            error += message;
        }
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 * sizeof(float);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(pixels.get());
    out.pixels.assign(begin, begin + bytes);
    out.width = width;
    out.height = height;
    out.channels = 4;
    out.pixel_type = PixelType::Float32;
    return true;
}

} // namespace vnh::core
