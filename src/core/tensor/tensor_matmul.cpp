// Matrix products: mm (2-D), bmm (3-D), dot (1-D) and matmul with NumPy's rules (1-D
// operands gain and lose a unit dimension, leading batch dimensions broadcast). Float32
// operands on one device; the result is new dense storage on that device.

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/tensor/kernels/matmul.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_streams.hpp"
#include "core/tensor_trace.hpp"

namespace vnh::core {

namespace {

void require_operands(const Tensor& left, const Tensor& right, const char* operation) {
    VNH_CONTRACT_TEXT(left.is_valid() && right.is_valid(), "left.is_valid() && right.is_valid()",
                      fmt::format("{} requires valid tensors", operation));
    VNH_CONTRACT_TEXT(left.dtype() == DataType::Float32 && right.dtype() == DataType::Float32,
                      "dtype() == DataType::Float32", fmt::format("{} requires Float32 tensors", operation));
    VNH_CONTRACT_TEXT(left.device() == right.device(), "left.device() == right.device()",
                      fmt::format("{} requires tensors on one device", operation));
}

// [batch, n, k] x [batch, k, m] -> [batch, n, m], operands of equal batch.
Tensor batched_product(const Tensor& left, const Tensor& right) {
    const Tensor a = left.contiguous();
    const Tensor b = right.contiguous();
    const MatmulShape shape{a.size(0), a.size(1), a.size(2), b.size(2)};
    const Device device = a.device();
    Tensor out = Tensor::empty(TensorShape{shape.batch, shape.rows, shape.cols}, device, DataType::Float32);
    if (shape.outputs() == 0) return out;
    if (device == Device::CUDA) {
        const cuda::Stream stream = prepare_inputs_for_stream({&a, &b}, out.stream());
        tensor_ops::launch_matmul(a.ptr<float>(), b.ptr<float>(), out.ptr<float>(), shape, stream);
    } else {
        tensor_ops::host_matmul(a.ptr<float>(), b.ptr<float>(), out.ptr<float>(), shape);
    }
    return out;
}

std::vector<std::uint64_t> dims_of(const TensorShape& shape) {
    const auto span = shape.span();
    return {span.begin(), span.end()};
}

} // namespace

Tensor Tensor::mm(const Tensor& right) const {
    require_operands(*this, right, "mm");
    VNH_CONTRACT(ndim() == 2 && right.ndim() == 2, "mm requires two matrices");
    VNH_CONTRACT(size(1) == right.size(0), "mm inner dimensions must match");
    return batched_product(unsqueeze(0), right.unsqueeze(0)).squeeze(0);
}

Tensor Tensor::bmm(const Tensor& right) const {
    require_operands(*this, right, "bmm");
    VNH_CONTRACT(ndim() == 3 && right.ndim() == 3, "bmm requires two batches of matrices");
    VNH_CONTRACT(size(0) == right.size(0), "bmm batch sizes must match");
    VNH_CONTRACT(size(2) == right.size(1), "bmm inner dimensions must match");
    return batched_product(*this, right);
}

Tensor Tensor::dot(const Tensor& right) const {
    require_operands(*this, right, "dot");
    VNH_CONTRACT(ndim() == 1 && right.ndim() == 1, "dot requires two vectors");
    VNH_CONTRACT(size(0) == right.size(0), "dot requires vectors of equal length");
    return batched_product(reshape({1, 1, -1}), right.reshape({1, -1, 1})).reshape(TensorShape{});
}

Tensor Tensor::matmul(const Tensor& right) const {
    debug::TensorOpTraceScope trace("matmul", *this, right, VNH_SOURCE_SITE());
    require_operands(*this, right, "matmul");
    VNH_CONTRACT(ndim() >= 1 && right.ndim() >= 1, "matmul requires operands of rank 1 or more");
    if (ndim() == 1 && right.ndim() == 1) {
        Tensor out = dot(right);
        trace.result(out);
        return out;
    }

    std::vector<std::uint64_t> a_dims = dims_of(shape());
    std::vector<std::uint64_t> b_dims = dims_of(right.shape());
    const bool left_vector = a_dims.size() == 1;
    const bool right_vector = b_dims.size() == 1;
    if (left_vector) a_dims.insert(a_dims.begin(), 1);
    if (right_vector) b_dims.push_back(1);
    const std::uint64_t n = a_dims[a_dims.size() - 2];
    const std::uint64_t k = a_dims.back();
    const std::uint64_t m = b_dims.back();
    VNH_CONTRACT(k == b_dims[b_dims.size() - 2], "matmul inner dimensions must match");

    // Leading dimensions broadcast, aligned from the right.
    const std::size_t a_batch_rank = a_dims.size() - 2;
    const std::size_t b_batch_rank = b_dims.size() - 2;
    const std::size_t batch_rank = std::max(a_batch_rank, b_batch_rank);
    std::vector<std::uint64_t> batch(batch_rank, 1);
    for (std::size_t d = 0; d < batch_rank; ++d) {
        const std::uint64_t ea = d + a_batch_rank >= batch_rank ? a_dims[d + a_batch_rank - batch_rank] : 1;
        const std::uint64_t eb = d + b_batch_rank >= batch_rank ? b_dims[d + b_batch_rank - batch_rank] : 1;
        VNH_CONTRACT(ea == eb || ea == 1 || eb == 1, "matmul batch dimensions must broadcast");
        batch[d] = ea == 1 ? eb : ea;
    }
    std::uint64_t batch_count = 1;
    for (const std::uint64_t e : batch) batch_count *= e;

    const auto expanded = [&](const Tensor& t, const std::vector<std::uint64_t>& dims, std::uint64_t rows,
                              std::uint64_t cols) {
        std::vector<std::uint64_t> target = batch;
        target.push_back(rows);
        target.push_back(cols);
        const Tensor viewed = t.reshape(TensorShape(dims));
        const Tensor full = viewed.shape() == TensorShape(target) ? viewed : viewed.broadcast_to(TensorShape(target));
        return full.contiguous().reshape(TensorShape{batch_count, rows, cols});
    };
    const Tensor product = batched_product(expanded(*this, a_dims, n, k), expanded(right, b_dims, k, m));

    std::vector<std::uint64_t> result = batch;
    if (!left_vector) result.push_back(n);
    if (!right_vector) result.push_back(m);
    Tensor out = product.reshape(TensorShape(result));
    trace.result(out);
    return out;
}

} // namespace vnh::core
