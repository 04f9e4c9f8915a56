#include "core/tensor/kernels/undistort.hpp"

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"

namespace vnh::core::tensor_ops {

namespace {

constexpr unsigned tile = 16;

[[nodiscard]] cuda::LaunchConfig undistort_config(const UndistortParams& p, cuda::Stream stream) noexcept {
    const auto blocks = [](std::int32_t extent) {
        return extent <= 0 ? 0u : static_cast<unsigned>((static_cast<std::uint64_t>(extent) + tile - 1) / tile);
    };
    return cuda::LaunchConfig{cuda::Dim3{blocks(p.dst_width), blocks(p.dst_height)}, cuda::Dim3{tile, tile}, 0,
                              stream};
}

// Thread i of the grid, numbered block by block as the device numbers them, to its
// output pixel.
struct PixelOfThread {
    unsigned grid_x = 1;

    VNH_HOST_DEVICE void operator()(std::size_t thread, int& x, int& y) const noexcept {
        const std::size_t block = thread / (tile * tile);
        const auto in_block = static_cast<unsigned>(thread % (tile * tile));
        x = static_cast<int>((block % grid_x) * tile + in_block % tile);
        y = static_cast<int>((block / grid_x) * tile + in_block / tile);
    }
};

// Runs kernel(x, y) once per thread of the 16 x 16 grid covering the output; the kernels
// skip the pixels past its edges themselves.
template <class PixelKernel>
void launch_pixels(const UndistortParams& params, cuda::Stream stream, const PixelKernel& kernel) {
    const cuda::LaunchConfig config = undistort_config(params, stream);
    const PixelOfThread pixel{config.grid.x};
    (void)cuda::launch_index(config, [pixel, kernel](std::size_t i) {
        int x = 0;
        int y = 0;
        pixel(i, x, y);
        kernel(x, y);
    });
}

} // namespace

void launch_undistort_image(const float* src, float* dst, std::uint64_t planes, const UndistortParams& params,
                            cuda::Stream stream) {
    launch_pixels(params, stream,
                  [params, src, dst, planes](int x, int y) { undistort_image_kernel(params, src, dst, planes, x, y); });
    VNH_CUDA_LAUNCH_CHECK(stream, "core.undistort.image");
}

void launch_undistort_mask(const float* src, float* dst, const UndistortParams& params, cuda::Stream stream) {
    launch_pixels(params, stream, [params, src, dst](int x, int y) { undistort_mask_kernel(params, src, dst, x, y); });
    VNH_CUDA_LAUNCH_CHECK(stream, "core.undistort.mask");
}

} // namespace vnh::core::tensor_ops
