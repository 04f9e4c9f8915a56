#include "core/tensor/kernels/broadcast_expand.hpp"

#include <system_error>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"

namespace vnh::core::tensor_ops {

namespace {

// Contiguous strides of `shape` (last 1, each earlier the next times the next extent).
void contiguous_strides(const std::uint64_t* shape, std::size_t rank, std::uint64_t* strides) noexcept {
    std::uint64_t stride = 1;
    for (std::size_t d = rank; d-- > 0;) {
        strides[d] = stride;
        stride *= shape[d];
    }
}

std::uint64_t element_count(const std::uint64_t* shape, std::size_t rank) noexcept {
    std::uint64_t n = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        n *= shape[d];
    }
    return n;
}

// Every source extent is 1 or the destination extent it lines up with; n is the
// destination's element count. Anything else would read past the source.
bool is_broadcast(const std::uint64_t* src_shape, const std::uint64_t* dst_shape, std::size_t src_rank,
                  std::size_t dst_rank, std::uint64_t n) noexcept {
    if (src_rank > dst_rank || element_count(dst_shape, dst_rank) != n) {
        return false;
    }
    const std::size_t lead = dst_rank - src_rank;
    for (std::size_t j = 0; j < src_rank; ++j) {
        if (src_shape[j] != 1 && src_shape[j] != dst_shape[lead + j]) {
            return false;
        }
    }
    return true;
}

template <class T> struct DenseBroadcastKernel {
    const T* src;
    T* dst;
    broadcast_index_functor<> index;
    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept { dst[t] = src[index(t)]; }
};

template <class T>
void launch_broadcast_dense(const T* src, T* dst, const std::uint64_t* src_shape, const std::uint64_t* dst_shape,
                            std::size_t src_rank, std::size_t dst_rank, std::uint64_t n, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    VNH_CONTRACT(src_rank <= MAX_TENSOR_RANK && dst_rank <= MAX_TENSOR_RANK,
                 "Broadcast rank exceeds MAX_TENSOR_RANK");
    VNH_CONTRACT_TEXT(is_broadcast(src_shape, dst_shape, src_rank, dst_rank, n),
                      "is_broadcast(src_shape, dst_shape, n)",
                      "Broadcast source shape does not broadcast to the destination shape");
    broadcast_index_functor<> index;
    index.src_rank = static_cast<std::int32_t>(src_rank);
    index.dst_rank = static_cast<std::int32_t>(dst_rank);
    for (std::size_t d = 0; d < src_rank; ++d) index.src_shape[d] = src_shape[d];
    for (std::size_t d = 0; d < dst_rank; ++d) index.dst_shape[d] = dst_shape[d];
    contiguous_strides(index.src_shape, src_rank, index.src_strides);
    contiguous_strides(index.dst_shape, dst_rank, index.dst_strides);
    const cuda::Status status = cuda::launch_elements(n, DenseBroadcastKernel<T>{src, dst, index}, stream);
    if (status != cuda::Status::Success) [[unlikely]] {
        throw std::system_error(static_cast<int>(status), std::generic_category(), "parallel_for failed");
    }
}

template <class T>
void launch_broadcast_strided_impl(const T* src, T* dst, const std::uint64_t* src_shape,
                                   const std::uint64_t* src_strides, const std::uint64_t* dst_shape,
                                   std::size_t src_rank, std::size_t dst_rank, std::uint64_t n, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    VNH_CONTRACT(src_rank <= MAX_TENSOR_RANK && dst_rank <= MAX_TENSOR_RANK,
                 "Broadcast strided rank exceeds MAX_TENSOR_RANK");
    VNH_CONTRACT_TEXT(is_broadcast(src_shape, dst_shape, src_rank, dst_rank, n),
                      "is_broadcast(src_shape, dst_shape, n)",
                      "Broadcast source shape does not broadcast to the destination shape");
    BroadcastStridedParams params;
    for (std::size_t d = 0; d < src_rank; ++d) {
        params.src_shape[d] = src_shape[d];
        params.src_strides[d] = src_strides[d];
    }
    contiguous_strides(dst_shape, dst_rank, params.dst_strides);
    params.src_rank = static_cast<std::int32_t>(src_rank);
    params.dst_rank = static_cast<std::int32_t>(dst_rank);
    params.total = n;
    (void)cuda::launch_elements(n, broadcast_strided_kernel<T>{src, dst, params}, stream);
    cuda_launch_check(stream, "tensor.broadcast.strided", VNH_SOURCE_SITE());
}

} // namespace

void launch_broadcast(const float* src, float* dst, const std::uint64_t* src_shape, const std::uint64_t* dst_shape,
                      std::size_t src_rank, std::size_t dst_rank, std::uint64_t n, cuda::Stream stream) {
    launch_broadcast_dense(src, dst, src_shape, dst_shape, src_rank, dst_rank, n, stream);
}

void launch_broadcast_bool(const unsigned char* src, unsigned char* dst, const std::uint64_t* src_shape,
                           const std::uint64_t* dst_shape, std::size_t src_rank, std::size_t dst_rank,
                           std::uint64_t n, cuda::Stream stream) {
    launch_broadcast_dense(src, dst, src_shape, dst_shape, src_rank, dst_rank, n, stream);
}

void launch_broadcast_strided(const float* src, float* dst, const std::uint64_t* src_shape,
                              const std::uint64_t* src_strides, const std::uint64_t* dst_shape, std::size_t src_rank,
                              std::size_t dst_rank, std::uint64_t n, cuda::Stream stream) {
    launch_broadcast_strided_impl(src, dst, src_shape, src_strides, dst_shape, src_rank, dst_rank, n, stream);
}

void launch_broadcast_strided_bool(const unsigned char* src, unsigned char* dst, const std::uint64_t* src_shape,
                                   const std::uint64_t* src_strides, const std::uint64_t* dst_shape,
                                   std::size_t src_rank, std::size_t dst_rank, std::uint64_t n, cuda::Stream stream) {
    launch_broadcast_strided_impl(src, dst, src_shape, src_strides, dst_shape, src_rank, dst_rank, n, stream);
}

} // namespace vnh::core::tensor_ops
