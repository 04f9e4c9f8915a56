#include "core/tensor/prior_resample.hpp"

#include <cstdint>
#include <stdexcept>

#include "core/cuda_error.hpp"
#include "core/tensor/kernels/prior_resample.hpp"

namespace vnh::core {

namespace {

bool is_prior_layout(const Tensor& input) {
    if (!input.is_valid() || input.is_deferred() || input.device() != Device::CUDA ||
        input.dtype() != DataType::Float32 || !input.is_contiguous()) {
        return false;
    }
    const std::uint64_t rank = input.ndim();
    return (rank == 2 || (rank == 3 && input.size(0) == 3)) && input.numel() > 0;
}

} // namespace

Tensor resize_prior(const Tensor& input, int height, int width, cuda::Stream stream) {
    if (!is_prior_layout(input)) {
        throw std::invalid_argument("Prior resize requires contiguous CUDA float depth [H,W] or normals [3,H,W]");
    }
    if (height < 1 || width < 1) {
        throw std::invalid_argument("Prior resize requires a target size of at least 1x1");
    }
    const bool depth = input.ndim() == 2;
    const std::uint64_t planes = depth ? 1 : 3;
    const auto in_height = static_cast<std::int32_t>(input.size(depth ? 0 : 1));
    const auto in_width = static_cast<std::int32_t>(input.size(depth ? 1 : 2));
    if (in_height == height && in_width == width) return input;

    const auto shape_of = [&](std::int32_t h, std::int32_t w) {
        const auto uh = static_cast<std::uint64_t>(h);
        const auto uw = static_cast<std::uint64_t>(w);
        return depth ? TensorShape{uh, uw} : TensorShape{planes, uh, uw};
    };
    // Width first, into a buffer of the new width and the old height; then height.
    Tensor across = Tensor::empty(shape_of(in_height, width), Device::CUDA, DataType::Float32);
    Tensor result = Tensor::empty(shape_of(height, width), Device::CUDA, DataType::Float32);
    const PriorResamplePass horizontal{planes, in_width, in_height, width, in_height, true};
    const PriorResamplePass vertical{planes, width, in_height, width, height, false};
    tensor_ops::launch_prior_resample(input.ptr<float>(), across.ptr<float>(), horizontal, stream);
    tensor_ops::launch_prior_resample(across.ptr<float>(), result.ptr<float>(), vertical, stream);
    // The scratch buffer is released when this returns, so the work must be done by then.
    VNH_CUDA_CALL_CONTEXT(stream, "Prior resample completion", cuda::stream_synchronize(stream));
    return result;
}

} // namespace vnh::core
