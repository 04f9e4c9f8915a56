// Load size and image loading of a camera, and the upload path shared by its maps.

#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "core/camera/camera.hpp"
#include "core/camera/camera_load_size.hpp"
#include "core/cuda_error.hpp"
#include "core/image_io/image_load_params.hpp"
#include "core/image_io/image_loader.hpp"
#include "core/image_io/image_loader_hook.hpp"
#include "core/logger/logger.hpp"
#include "core/path_text.hpp"

namespace vnh::core {

namespace {

constexpr const char* stream_sync_call = "cudaStreamSynchronize(_stream)";

std::uint64_t sample_count(int channels, ImageSize size) {
    return static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(size.height) *
           static_cast<std::uint64_t>(size.width);
}

} // namespace

void Camera::sync_upload(const char* context) const {
    if (_stream == nullptr) return;
    const SourceSite site = VNH_SOURCE_SITE();
    const cuda::Stream stream = _stream;
    const auto call = detail::run_checked_cuda_call(stream_sync_call, stream, site,
                                                    [stream] { return cuda::stream_synchronize(stream); });
    if (!call.ok()) {
        throw_cuda_error(call.raw, call.state, call.completion, stream_sync_call, context, site);
    }
}

Tensor Camera::to_device(const Tensor& tensor, const char* sync_context) const {
    if (!tensor.is_valid() || tensor.device() == Device::CUDA) return tensor;
    Tensor uploaded = tensor.to(Device::CUDA, _stream);
    sync_upload(sync_context);
    return uploaded;
}

void Camera::load_image_size(int resize_factor, int max_width) {
    ImageSize size{_camera_width, _camera_height};
    if (!_undistort_prepared && _has_image) {
        const auto [width, height, channels] = get_image_info(_image_path);
        (void)channels;
        size = ImageSize{width, height};
    }
    VNH_LOG_DEBUG("load_image_size(): Base dimensions: {}x{}, resize_factor={}, max_width={}", size.width,
                  size.height, resize_factor, max_width);
    if (resize_factor > 0) {
        if (!divides_image_size(size, resize_factor)) {
            VNH_LOG_WARN("width or height are not divisible by resize_factor w {} h {} resize_factor {}", size.width,
                         size.height, resize_factor);
        }
        size = apply_resize_factor(size, resize_factor);
    }
    _image_width = size.width;
    _image_height = size.height;
    VNH_LOG_DEBUG("load_image_size(): After resize_factor: {}x{}", size.width, size.height);
    const ImageSize limited = limit_longer_side(size, max_width);
    if (limited != size) {
        VNH_LOG_DEBUG("load_image_size(): Resized {}x{} → {}x{} (limited by max_width={})", size.width, size.height,
                      limited.width, limited.height, max_width);
        _image_width = limited.width;
        _image_height = limited.height;
    }
    VNH_LOG_DEBUG("load_image_size(): Final dimensions: {}x{}", _image_width, _image_height);
    _image_size_loaded = true;
}

std::uint64_t Camera::get_num_bytes_from_file(int resize_factor, int max_width) const {
    if (!_has_image) return 0;
    const auto [width, height, channels] = get_image_info(_image_path);
    const ImageSize size = limit_longer_side(apply_resize_factor(ImageSize{width, height}, resize_factor), max_width);
    return sample_count(channels, size);
}

std::uint64_t Camera::get_num_bytes_from_file() const {
    if (!_has_image) return 0;
    const auto [width, height, channels] = get_image_info(_image_path);
    return sample_count(channels, ImageSize{width, height});
}

Tensor Camera::load_and_get_image(int resize_factor, int max_width, bool output_uint8, bool record_size) {
    if (!_has_image) {
        throw std::runtime_error(
            fmt::format("Dataset image '{}' is missing: {}", _image_name, path_to_utf8(_image_path)));
    }
    ImageLoadParams request;
    request.path = _image_path;
    request.resize_factor = resize_factor;
    request.max_width = max_width;
    request.cuda_stream = _stream;
    request.output_uint8 = output_uint8;
    request.skip_cache = false;
    Tensor image = load_image_cached(request);
    if (record_size) {
        _image_width = static_cast<std::int32_t>(image.size(2));
        _image_height = static_cast<std::int32_t>(image.size(1));
        _image_size_loaded = true;
    }
    return to_device(image, "image upload sync");
}

} // namespace vnh::core
