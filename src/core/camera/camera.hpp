#pragma once

// One calibrated view of a dataset.
//
// Conventions: R and T are the world-to-camera transform (x_cam = R * x_world + T). The
// world-to-view transform is stored as a row-major 1x4x4 matrix [[R, T], [0, 0, 0, 1]]
// (translation in the last column, not transposed). The camera centre in world
// coordinates is -R^T * T. Intrinsics are in pixels of the calibrated image
// (camera_width x camera_height); get_intrinsics() scales them to the size at which
// images are loaded (image_width x image_height) or to a strided training image.
//
// Every camera owns a non-blocking stream on which its image, mask, depth and normal
// tensors are uploaded; uploads are synchronised before a tensor is returned. A camera
// has no lock: mutating calls and loads of one camera must be serialised by the caller.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/camera_model_type.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/kernels/undistort.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

// Project files store "train" or "eval".
enum class CameraSplit : std::uint8_t {
    Train = 0,
    Eval = 1,
};

class VNH_CORE_API Camera {
public:
    // One structure-from-motion keypoint seen by this camera: the pixel (already in the
    // camera's image size) and the world position of its 3D point.
    struct SfmObservation {
        float pixel_x = 0.0f;
        float pixel_y = 0.0f;
        float point_x = 0.0f;
        float point_y = 0.0f;
        float point_z = 0.0f;
    };

    // How a stored normal map becomes camera-space unit normals.
    struct NormalPriorDecode {
        bool srgb_to_linear = false;
        bool flip_yz = false;
        bool world_to_camera = false;
        std::array<float, 9> frame_rotation{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};  // row-major

        friend bool operator==(const NormalPriorDecode&, const NormalPriorDecode&) = default;
    };

    Camera();
    // R (3x3) and T (3 values) must be valid and non-empty; otherwise std::runtime_error
    // "Camera constructor: R tensor is invalid or empty" (R is checked first) or the T
    // counterpart.
    Camera(const Tensor& R, const Tensor& T, float focal_x, float focal_y, float center_x, float center_y,
           Tensor radial_distortion, Tensor tangential_distortion, CameraModelType camera_model_type,
           const std::string& image_name, const std::filesystem::path& image_path,
           const std::filesystem::path& mask_path, int camera_width, int camera_height, int uid, int camera_id,
           const std::filesystem::path& depth_path = {}, const std::filesystem::path& normal_path = {});
    // The same view seen through another world-to-view transform (16 floats, 4x4 or
    // 1x4x4, layout as above). The camera centre is derived from that transform; caches
    // and undistortion state start empty; a new stream is created.
    Camera(const Camera& other, const Tensor& world_view_transform);
    Camera(Camera&& other) noexcept;
    Camera& operator=(Camera&& other) noexcept;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera();

    // --- pose, intrinsics, identity ------------------------------------------------------

    [[nodiscard]] float FoVx() const noexcept { return _FoVx; }
    [[nodiscard]] float FoVy() const noexcept { return _FoVy; }
    [[nodiscard]] int uid() const noexcept { return _uid; }
    [[nodiscard]] int camera_id() const noexcept { return _camera_id; }
    // Calibrated values, not scaled to the load size.
    [[nodiscard]] float focal_x() const noexcept { return _focal_x; }
    [[nodiscard]] float focal_y() const noexcept { return _focal_y; }
    [[nodiscard]] float center_x() const noexcept { return _center_x; }
    [[nodiscard]] float center_y() const noexcept { return _center_y; }
    [[nodiscard]] const Tensor& R() const noexcept { return _R; }
    [[nodiscard]] const Tensor& T() const noexcept { return _T; }
    [[nodiscard]] const Tensor& world_view_transform() const noexcept { return _world_view_transform; }
    [[nodiscard]] const Tensor& cam_position() const noexcept { return _cam_position; }
    // Device pointers of the 16 and 3 floats; null while the tensor is empty.
    [[nodiscard]] const float* world_view_transform_ptr() const;
    [[nodiscard]] const float* cam_position_ptr() const;
    [[nodiscard]] Tensor radial_distortion() const { return _radial_distortion; }
    [[nodiscard]] Tensor tangential_distortion() const { return _tangential_distortion; }
    [[nodiscard]] CameraModelType camera_model_type() const noexcept { return _camera_model_type; }
    [[nodiscard]] const std::string& image_name() const noexcept { return _image_name; }
    [[nodiscard]] const std::filesystem::path& image_path() const noexcept { return _image_path; }
    [[nodiscard]] const std::filesystem::path& mask_path() const noexcept { return _mask_path; }
    [[nodiscard]] const std::filesystem::path& depth_path() const noexcept { return _depth_path; }
    [[nodiscard]] const std::filesystem::path& normal_path() const noexcept { return _normal_path; }
    [[nodiscard]] bool has_alpha() const noexcept { return _has_alpha; }
    [[nodiscard]] bool has_image() const noexcept { return _has_image; }
    [[nodiscard]] CameraSplit split() const noexcept { return _split; }
    [[nodiscard]] int camera_width() const noexcept { return _camera_width; }
    [[nodiscard]] int camera_height() const noexcept { return _camera_height; }
    [[nodiscard]] int image_width() const noexcept { return _image_width; }
    [[nodiscard]] int image_height() const noexcept { return _image_height; }
    [[nodiscard]] bool image_size_loaded() const noexcept { return _image_size_loaded; }
    [[nodiscard]] const std::vector<SfmObservation>& sfm_observations() const noexcept { return _sfm_observations; }
    // Null when the camera works on the default stream (default-constructed, moved from,
    // or stream creation failed).
    [[nodiscard]] cuda::Stream stream() const noexcept { return _stream; }

    void set_has_alpha(bool value) noexcept { _has_alpha = value; }
    void set_has_image(bool value) noexcept { _has_image = value; }
    void set_split(CameraSplit split) noexcept { _split = split; }
    void set_image_dimensions(int width, int height) noexcept;
    void set_sfm_observations(std::vector<SfmObservation> observations) noexcept;

    // Moves the camera by a world-space offset (3 values, any device): T, the transform,
    // the centre and the observed points follow; rotation and intrinsics stay.
    void translate(const Tensor& offset);
    // Each non-empty asset path that lies under `old_root` (lexically) is moved under
    // `new_root`; other paths stay as they are.
    void rebase_asset_paths(const std::filesystem::path& old_root, const std::filesystem::path& new_root);

    // Presence tests; never throw. In run-cache mode (Q9_RUN_CACHE_MODE set and not
    // empty) sidecar files are supplied by the cache, so only the paths are looked at.
    [[nodiscard]] bool has_distortion() const noexcept;
    [[nodiscard]] bool has_in_memory_mask() const noexcept;
    [[nodiscard]] bool has_mask() const noexcept;
    [[nodiscard]] bool has_depth() const noexcept;
    [[nodiscard]] bool has_normal() const noexcept;

    // --- intrinsics at the used resolution, undistortion, pixel stride --------------------

    // (focal x, focal y, centre x, centre y) at the load size, or of the strided image
    // when a stride above 1 with a source size is set.
    [[nodiscard]] std::tuple<float, float, float, float> get_intrinsics() const;
    // 1x3x3 Float32 [[fx, 0, cx], [0, fy, cy], [0, 0, 1]] on the transform's device.
    [[nodiscard]] Tensor K() const;

    // stride <= 1 switches striding off (stride 1, source 0x0). The load size is not
    // touched; callers recompute it with load_image_size.
    void q9_set_pixel_stride_geometry(int stride, int source_width, int source_height) noexcept;
    [[nodiscard]] int q9_pixel_stride() const noexcept { return _q9_pixel_stride; }
    [[nodiscard]] int q9_source_width() const noexcept { return _q9_source_width; }
    [[nodiscard]] int q9_source_height() const noexcept { return _q9_source_height; }

    // Solves the undistortion record once, for distorted cameras only.
    void precompute_undistortion(float blank_border);
    // Replaces the calibration by the undistorted pinhole one, once. Cameras without
    // distortion (and without adopted parameters) stay unprepared.
    void prepare_undistortion(float blank_border);
    // Takes a record solved elsewhere; prepare_undistortion then applies it as it is.
    void adopt_undistortion(const UndistortParams& params) noexcept;
    [[nodiscard]] const UndistortParams& undistort_params() const noexcept { return _undistort_params; }
    [[nodiscard]] bool is_undistort_precomputed() const noexcept { return _undistort_precomputed; }
    [[nodiscard]] bool is_undistort_prepared() const noexcept { return _undistort_prepared; }

    // --- image, mask, depth and normal loading --------------------------------------------

    // Sets the load size from the image file's header (or, when undistortion is prepared
    // or there is no image, from the calibrated size), divided by resize_factor (> 0) and
    // limited on the longer side by max_width (> 0).
    void load_image_size(int resize_factor, int max_width);
    // channels x height x width of the image at the size it would load at (or at its own
    // size); 0 without an image.
    [[nodiscard]] std::uint64_t get_num_bytes_from_file(int resize_factor, int max_width) const;
    [[nodiscard]] std::uint64_t get_num_bytes_from_file() const;

    // [channels, height, width] on the GPU through the installed image loader; never
    // cached. std::runtime_error "Dataset image '<name>' is missing: <path>" when the
    // camera has no image.
    [[nodiscard]] Tensor load_and_get_image(int resize_factor, int max_width, bool output_uint8 = false,
                                            bool record_size = false);
    // [H, W] on the GPU: UInt8 0/1 when binarised, Float32 otherwise; empty when there is
    // no mask. A soft request (q9_preserve_soft_values) needs binarize false and threshold
    // 0 (std::invalid_argument otherwise) and returns values clamped to [0, 1].
    [[nodiscard]] Tensor load_and_get_mask(int resize_factor, int max_width, bool invert, float mask_threshold,
                                           bool binarize, bool q9_preserve_soft_values = false);
    // Float32 [H, W] at the load size on the GPU, or empty when there is no depth file.
    [[nodiscard]] Tensor load_and_get_depth(int resize_factor, int max_width);
    // Float32 [3, H, W] at the load size on the GPU with values in [-1, 1], or empty when
    // there is no usable normal map.
    [[nodiscard]] Tensor load_and_get_normal(int resize_factor, int max_width, const NormalPriorDecode& decode);
    // Resolution of the depth file's samples: 1/65535, 1/255, or 0 for float files and
    // cameras without depth. Determined once, until set_depth_path.
    [[nodiscard]] float depth_prior_quantization_step();

    void set_mask_tensor(Tensor mask);
    void set_depth_path(std::filesystem::path path);
    void set_normal_path(std::filesystem::path path);
    void release_depth_cache() noexcept;
    void release_normal_cache() noexcept;

    [[nodiscard]] bool is_mask_cached() const noexcept { return _mask_cached; }
    [[nodiscard]] bool is_soft_mask_cached() const noexcept { return _soft_mask_cached; }
    [[nodiscard]] bool is_depth_cached() const noexcept { return _depth_cached; }
    [[nodiscard]] bool is_normal_cached() const noexcept { return _normal_cached; }

private:
    // What a cached mask was made with; a request with another key reloads.
    struct MaskCacheKey {
        std::int32_t resize_factor = 0;
        std::int32_t max_width = 0;
        bool invert = false;
        float threshold = 0.5f;
        bool binarize = true;
        bool undistort_prepared = false;

        friend bool operator==(const MaskCacheKey&, const MaskCacheKey&) = default;
    };
    struct SoftMaskCacheKey {
        std::int32_t resize_factor = 0;
        std::int32_t max_width = 0;
        bool invert = false;
        bool undistort_prepared = false;

        friend bool operator==(const SoftMaskCacheKey&, const SoftMaskCacheKey&) = default;
    };
    // A depth or normal map is resampled to the load size and undistorted when prepared,
    // so those decide what a fresh load would return.
    struct PriorCacheKey {
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool undistort_prepared = false;

        friend bool operator==(const PriorCacheKey&, const PriorCacheKey&) = default;
    };
    struct NormalCacheKey {
        PriorCacheKey size;
        NormalPriorDecode decode;

        friend bool operator==(const NormalCacheKey&, const NormalCacheKey&) = default;
    };

    void create_stream() noexcept;
    void destroy_stream() noexcept;
    void take_members(Camera& other) noexcept;
    // Synchronises the own stream after an upload; throws the CUDA error with `context`.
    void sync_upload(const char* context) const;
    [[nodiscard]] Tensor to_device(const Tensor& tensor, const char* sync_context) const;
    [[nodiscard]] PriorCacheKey prior_cache_key() const noexcept;
    [[nodiscard]] Tensor read_normal_source(bool& unreadable);

    float _FoVx = 0.0f;
    float _FoVy = 0.0f;
    std::int32_t _uid = -1;
    std::int32_t _camera_id = 0;
    float _focal_x = 0.0f;
    float _focal_y = 0.0f;
    float _center_x = 0.0f;
    float _center_y = 0.0f;
    Tensor _R;
    Tensor _T;
    Tensor _radial_distortion;
    Tensor _tangential_distortion;
    CameraModelType _camera_model_type = CameraModelType::Pinhole;
    std::string _image_name;
    std::filesystem::path _image_path;
    std::filesystem::path _mask_path;
    std::filesystem::path _depth_path;
    std::filesystem::path _normal_path;
    bool _has_alpha = false;
    bool _has_image = true;
    CameraSplit _split = CameraSplit::Train;
    std::int32_t _camera_width = 0;
    std::int32_t _camera_height = 0;
    std::int32_t _image_width = 0;
    std::int32_t _image_height = 0;
    bool _image_size_loaded = false;
    std::int32_t _q9_pixel_stride = 1;
    std::int32_t _q9_source_width = 0;
    std::int32_t _q9_source_height = 0;
    Tensor _world_view_transform;
    Tensor _cam_position;

    Tensor _mask_cache;
    bool _mask_cached = false;
    MaskCacheKey _mask_cache_key;
    Tensor _soft_mask_cache;
    bool _soft_mask_cached = false;
    SoftMaskCacheKey _soft_mask_cache_key;
    Tensor _mask_tensor;
    Tensor _depth_cache;
    bool _depth_cached = false;
    PriorCacheKey _depth_cache_key;
    float _depth_quantization_step = -1.0f;
    Tensor _normal_cache;
    bool _normal_cached = false;
    NormalCacheKey _normal_cache_key;

    bool _undistort_precomputed = false;
    bool _undistort_prepared = false;
    UndistortParams _undistort_params{};
    cuda::Stream _stream = nullptr;
    std::vector<SfmObservation> _sfm_observations;
};

} // namespace vnh::core
