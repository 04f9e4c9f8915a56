#include "core/tensor/kernels/where_kernels.hpp"

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/elementwise_launch.hpp"

namespace vnh::core::tensor_ops {

void launch_where(const unsigned char* condition, const float* x, const float* y, float* result,
                  const std::size_t* condition_shape, const std::size_t* x_shape, const std::size_t* y_shape,
                  const std::size_t* result_shape, std::size_t condition_rank, std::size_t x_rank, std::size_t y_rank,
                  std::size_t result_rank, std::size_t total, cuda::Stream stream) {
    VNH_CONTRACT_TEXT(condition_rank <= MAX_TENSOR_RANK && x_rank <= MAX_TENSOR_RANK && y_rank <= MAX_TENSOR_RANK &&
                          result_rank <= MAX_TENSOR_RANK,
                      "cond_rank <= MAX_TENSOR_RANK && x_rank <= MAX_TENSOR_RANK && y_rank <= MAX_TENSOR_RANK && "
                      "r_rank <= MAX_TENSOR_RANK",
                      "where rank exceeds MAX_TENSOR_RANK");
    // An empty grid is an invalid launch configuration: nothing to select is no error.
    if (total == 0) {
        return;
    }
    where_kernel<float> kernel{condition, x, y, result, {}, condition_rank, x_rank, y_rank, result_rank};
    for (std::size_t d = 0; d < condition_rank; ++d) kernel.shapes.condition[d] = condition_shape[d];
    for (std::size_t d = 0; d < x_rank; ++d) kernel.shapes.x[d] = x_shape[d];
    for (std::size_t d = 0; d < y_rank; ++d) kernel.shapes.y[d] = y_shape[d];
    for (std::size_t d = 0; d < result_rank; ++d) kernel.shapes.result[d] = result_shape[d];
    detail::launch_or_throw(cuda::launch_elements(total, kernel, stream));
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.masking.where");
}

} // namespace vnh::core::tensor_ops
