#include "core/camera/camera_map_ops.hpp"

namespace vnh::core::camera_maps {

namespace {

Tensor scalar_on(const Tensor& like, float value) { return Tensor::full(TensorShape{1}, value, like.device()); }

} // namespace

Tensor to_unit_float(const Tensor& tensor) {
    if (!tensor.is_valid() || tensor.dtype() == DataType::Float32) return tensor;
    const Tensor as_float = tensor.to(DataType::Float32);
    if (tensor.dtype() != DataType::UInt8) return as_float;
    return as_float.div(scalar_on(as_float, 255.0f));
}

Tensor mean_of_rgb(const Tensor& tensor) {
    const Tensor sum = tensor.slice(0, 0, 1).squeeze(0).add(tensor.slice(0, 1, 2).squeeze(0))
                           .add(tensor.slice(0, 2, 3).squeeze(0));
    return sum.div(scalar_on(sum, 3.0f));
}

Tensor affine(const Tensor& tensor, float scale, float offset) {
    return tensor.mul(scalar_on(tensor, scale)).add(scalar_on(tensor, offset));
}

Tensor one_minus(const Tensor& tensor) { return Tensor::ones_like(tensor).sub(tensor); }

Tensor at_least(const Tensor& tensor, float threshold, DataType dtype) {
    return tensor.ge(scalar_on(tensor, threshold)).to(dtype);
}

} // namespace vnh::core::camera_maps
