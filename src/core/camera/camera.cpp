#include "core/camera/camera.hpp"

#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/camera/camera_pose.hpp"
#include "core/contract.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/cuda_error.hpp"
#include "core/env_flags.hpp"
#include "core/logger/logger.hpp"
#include "core/splat_data_sh.hpp"  // rebind_tensor
#include "core/tensor/tensor_accessor.hpp"

namespace vnh::core {

namespace {

constexpr const char* stream_create_call = "cudaStreamCreateWithFlags(&_stream, cudaStreamNonBlocking)";
constexpr const char* stream_destroy_call = "cudaStreamDestroy(_stream)";

bool holds_values(const Tensor& tensor) noexcept { return tensor.is_valid() && tensor.numel() != 0; }

float field_of_view(int size, float focal) noexcept {
    return 2.0f * std::atan(static_cast<float>(size) / (2.0f * focal));
}

Tensor host_float(const Tensor& tensor) {
    Tensor host = tensor.to(Device::CPU).contiguous();
    return host.dtype() == DataType::Float32 ? host : host.to(DataType::Float32).contiguous();
}

bool run_cache_mode() noexcept {
    try {
        return get_env_utf8("Q9_RUN_CACHE_MODE").has_value();
    } catch (...) {
        return false;
    }
}

// A file-system error counts as absent.
bool file_exists(const std::filesystem::path& path) noexcept {
    std::error_code error;
    return std::filesystem::exists(path, error) && !error;
}

bool sidecar_present(const std::filesystem::path& path) noexcept {
    if (path.empty()) return false;
    return run_cache_mode() || file_exists(path);
}

} // namespace

Camera::Camera() = default;

Camera::Camera(const Tensor& R, const Tensor& T, float focal_x, float focal_y, float center_x, float center_y,
               Tensor radial_distortion, Tensor tangential_distortion, CameraModelType camera_model_type,
               const std::string& image_name, const std::filesystem::path& image_path,
               const std::filesystem::path& mask_path, int camera_width, int camera_height, int uid, int camera_id,
               const std::filesystem::path& depth_path, const std::filesystem::path& normal_path)
    : _uid(uid),
      _camera_id(camera_id),
      _focal_x(focal_x),
      _focal_y(focal_y),
      _center_x(center_x),
      _center_y(center_y),
      _R(R),
      _T(T),
      _radial_distortion(std::move(radial_distortion)),
      _tangential_distortion(std::move(tangential_distortion)),
      _camera_model_type(camera_model_type),
      _image_name(image_name),
      _image_path(image_path),
      _mask_path(mask_path),
      _depth_path(depth_path),
      _normal_path(normal_path),
      _camera_width(camera_width),
      _camera_height(camera_height),
      _image_width(camera_width),
      _image_height(camera_height) {
    if (!holds_values(_R)) {
        VNH_LOG_ERROR("Camera constructor: R tensor is invalid or empty");
        throw std::runtime_error("Camera constructor: R tensor is invalid or empty");
    }
    if (!holds_values(_T)) {
        VNH_LOG_ERROR("Camera constructor: T tensor is invalid or empty");
        throw std::runtime_error("Camera constructor: T tensor is invalid or empty");
    }
    _world_view_transform = make_world_view_transform(_R, _T);
    _cam_position = camera_centre_from_transform(_world_view_transform);
    _FoVx = field_of_view(camera_width, focal_x);
    _FoVy = field_of_view(camera_height, focal_y);
    create_stream();
}

Camera::Camera(const Camera& other, const Tensor& world_view_transform)
    : _FoVx(other._FoVx),
      _FoVy(other._FoVy),
      _uid(other._uid),
      _camera_id(other._camera_id),
      _focal_x(other._focal_x),
      _focal_y(other._focal_y),
      _center_x(other._center_x),
      _center_y(other._center_y),
      _R(other._R),
      _T(other._T),
      _radial_distortion(other._radial_distortion),
      _tangential_distortion(other._tangential_distortion),
      _camera_model_type(other._camera_model_type),
      _image_name(other._image_name),
      _image_path(other._image_path),
      _mask_path(other._mask_path),
      _depth_path(other._depth_path),
      _normal_path(other._normal_path),
      _has_alpha(other._has_alpha),
      _has_image(other._has_image),
      _split(other._split),
      _camera_width(other._camera_width),
      _camera_height(other._camera_height),
      _image_width(other._image_width),
      _image_height(other._image_height),
      _image_size_loaded(other._image_size_loaded),
      _q9_pixel_stride(other._q9_pixel_stride),
      _q9_source_width(other._q9_source_width),
      _q9_source_height(other._q9_source_height),
      _world_view_transform(world_view_transform),
      // The centre belongs to the new transform; the source's centre would place this
      // view where the source camera stands.
      _cam_position(camera_centre_from_transform(world_view_transform)),
      _sfm_observations(other._sfm_observations) {
    create_stream();
}

Camera::Camera(Camera&& other) noexcept { take_members(other); }

Camera& Camera::operator=(Camera&& other) noexcept {
    if (this == &other) return *this;
    destroy_stream();
    take_members(other);
    return *this;
}

Camera::~Camera() { destroy_stream(); }

void Camera::take_members(Camera& other) noexcept {
    _FoVx = other._FoVx;
    _FoVy = other._FoVy;
    _uid = other._uid;
    _camera_id = other._camera_id;
    _focal_x = other._focal_x;
    _focal_y = other._focal_y;
    _center_x = other._center_x;
    _center_y = other._center_y;
    rebind_tensor(_R, std::move(other._R));
    rebind_tensor(_T, std::move(other._T));
    rebind_tensor(_radial_distortion, std::move(other._radial_distortion));
    rebind_tensor(_tangential_distortion, std::move(other._tangential_distortion));
    _camera_model_type = other._camera_model_type;
    _image_name = std::move(other._image_name);
    _image_path = std::move(other._image_path);
    _mask_path = std::move(other._mask_path);
    _depth_path = std::move(other._depth_path);
    _normal_path = std::move(other._normal_path);
    _has_alpha = other._has_alpha;
    _has_image = other._has_image;
    _split = other._split;
    _camera_width = other._camera_width;
    _camera_height = other._camera_height;
    _image_width = other._image_width;
    _image_height = other._image_height;
    _image_size_loaded = other._image_size_loaded;
    _q9_pixel_stride = other._q9_pixel_stride;
    _q9_source_width = other._q9_source_width;
    _q9_source_height = other._q9_source_height;
    rebind_tensor(_world_view_transform, std::move(other._world_view_transform));
    rebind_tensor(_cam_position, std::move(other._cam_position));
    rebind_tensor(_mask_cache, std::move(other._mask_cache));
    _mask_cached = other._mask_cached;
    _mask_cache_key = other._mask_cache_key;
    rebind_tensor(_soft_mask_cache, std::move(other._soft_mask_cache));
    _soft_mask_cached = other._soft_mask_cached;
    _soft_mask_cache_key = other._soft_mask_cache_key;
    rebind_tensor(_mask_tensor, std::move(other._mask_tensor));
    rebind_tensor(_depth_cache, std::move(other._depth_cache));
    _depth_cached = other._depth_cached;
    _depth_cache_key = other._depth_cache_key;
    _depth_quantization_step = other._depth_quantization_step;
    rebind_tensor(_normal_cache, std::move(other._normal_cache));
    _normal_cached = other._normal_cached;
    _normal_cache_key = other._normal_cache_key;
    _undistort_precomputed = other._undistort_precomputed;
    _undistort_prepared = other._undistort_prepared;
    _undistort_params = other._undistort_params;
    _stream = std::exchange(other._stream, nullptr);
    _sfm_observations = std::move(other._sfm_observations);
    // A moved-from camera claims neither the stream nor caches it no longer holds.
    other._mask_cached = false;
    other._soft_mask_cached = false;
    other._depth_cached = false;
    other._normal_cached = false;
    other._undistort_precomputed = false;
    other._undistort_prepared = false;
}

void Camera::create_stream() noexcept {
    const SourceSite site = VNH_SOURCE_SITE();
    try {
        const auto call = detail::run_checked_cuda_call(stream_create_call, nullptr, site, [this] {
            return cuda::stream_create_with_flags(&_stream, cuda::stream_non_blocking);
        });
        if (!call.ok()) {
            log_cuda_teardown_failure(call.raw, call.state, call.completion, stream_create_call,
                                      "camera stream creation, falling back to default stream", site);
            (void)cuda::get_last_error();
            _stream = nullptr;
        }
    } catch (...) {
        _stream = nullptr;
    }
}

void Camera::destroy_stream() noexcept {
    if (_stream == nullptr) return;
    const SourceSite site = VNH_SOURCE_SITE();
    CudaMemoryPool::instance().release_stream(_stream);
    try {
        cuda::Stream stream = _stream;
        const auto call = detail::run_checked_cuda_call(stream_destroy_call, stream, site,
                                                        [stream] { return cuda::stream_destroy(stream); });
        if (!call.ok()) {
            log_cuda_teardown_failure(call.raw, call.state, call.completion, stream_destroy_call,
                                      "camera stream teardown", site);
            (void)cuda::get_last_error();
        }
    } catch (...) {
        // Teardown never throws; the handle is dropped either way.
    }
    _stream = nullptr;
}

const float* Camera::world_view_transform_ptr() const {
    return _world_view_transform.is_valid() ? _world_view_transform.ptr<float>() : nullptr;
}

const float* Camera::cam_position_ptr() const {
    return _cam_position.is_valid() ? _cam_position.ptr<float>() : nullptr;
}

void Camera::set_image_dimensions(int width, int height) noexcept {
    _image_width = width;
    _image_height = height;
    _image_size_loaded = true;
}

void Camera::set_sfm_observations(std::vector<SfmObservation> observations) noexcept {
    _sfm_observations = std::move(observations);
}

void Camera::translate(const Tensor& offset) {
    Tensor rotation = host_float(_R);
    const Tensor translation = host_float(_T);
    const Tensor shift = host_float(offset);
    VNH_CONTRACT_TEXT(translation.numel() >= 3, "numel() >= 3", "the translation needs at least 3 values");
    VNH_CONTRACT_TEXT(shift.numel() >= 3, "numel() >= 3", "a camera offset needs 3 values");
    const auto r = rotation.accessor<float, 2>();
    const float* t = translation.ptr<float>();
    const float* o = shift.ptr<float>();
    std::vector<float> moved(3, 0.0f);
    for (int i = 0; i < 3; ++i) {
        float rotated = 0.0f;
        for (int j = 0; j < 3; ++j) rotated += r(i, j) * o[j];
        moved[static_cast<std::size_t>(i)] = t[i] - rotated;
    }
    const std::array<float, 3> delta{o[0], o[1], o[2]};
    rebind_tensor(_T, Tensor::from_vector(moved, TensorShape{3}, Device::CPU));
    rebind_tensor(_world_view_transform, make_world_view_transform(_R, _T));
    // c' = -R^T (T - R o) = c + o for a rotation R.
    const Tensor device_delta =
        Tensor::from_vector(std::vector<float>(delta.begin(), delta.end()), TensorShape{3}, Device::CUDA);
    rebind_tensor(_cam_position, _cam_position.add(device_delta));
    for (SfmObservation& observation : _sfm_observations) {
        observation.point_x += delta[0];
        observation.point_y += delta[1];
        observation.point_z += delta[2];
    }
}

void Camera::rebase_asset_paths(const std::filesystem::path& old_root, const std::filesystem::path& new_root) {
    for (std::filesystem::path* path : {&_image_path, &_mask_path, &_depth_path, &_normal_path}) {
        *path = rebase_asset_path(*path, old_root, new_root);
    }
}

bool Camera::has_distortion() const noexcept {
    if (_camera_model_type == CameraModelType::Equirectangular) return false;
    return holds_values(_radial_distortion) || holds_values(_tangential_distortion) ||
           _camera_model_type != CameraModelType::Pinhole;
}

bool Camera::has_in_memory_mask() const noexcept { return _mask_tensor.is_valid(); }

bool Camera::has_mask() const noexcept {
    if (has_in_memory_mask()) return true;
    return sidecar_present(_mask_path);
}

bool Camera::has_depth() const noexcept { return sidecar_present(_depth_path); }

bool Camera::has_normal() const noexcept { return sidecar_present(_normal_path); }

} // namespace vnh::core
