#include "core/tensor/kernels/pad.hpp"

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/error_reporter.hpp"

namespace vnh::core::tensor_ops {

namespace {

constexpr unsigned kPadBlock = 256;

struct PadKernel {
    const float* src;
    float* dst;
    PadParams params;
    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        // 64-bit, so sources beyond 2^32 elements are covered rather than wrapped.
        if (i >= params.total) {
            return;
        }
        pad_element(src, dst, params, i);
    }
};

void contiguous_strides(const std::uint64_t* shape, std::uint64_t rank, std::uint64_t* out) {
    std::uint64_t stride = 1;
    for (std::uint64_t d = rank; d-- > 0;) {
        out[d] = stride;
        stride *= shape[d];
    }
}

} // namespace

void launch_pad(const float* src, float* dst, const std::uint64_t* src_shape, const std::uint64_t* src_strides,
                const std::uint64_t* dst_shape, const std::uint64_t* pad_before, std::uint64_t rank, std::uint64_t n,
                cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    VNH_CONTRACT_TEXT(rank <= MAX_TENSOR_RANK, "rank <= MAX_TENSOR_RANK", "Pad rank exceeds MAX_TENSOR_RANK");
    PadParams params{};
    for (std::uint64_t d = 0; d < rank; ++d) {
        params.src_shape[d] = src_shape[d];
        params.src_strides[d] = src_strides[d];
        params.pad_before[d] = pad_before[d];
    }
    contiguous_strides(dst_shape, rank, params.dst_strides);
    contiguous_strides(src_shape, rank, params.src_index_strides);
    params.rank = static_cast<std::int32_t>(rank);
    params.total = n;

    cuda::LaunchConfig config;
    config.grid = cuda::Dim3(static_cast<unsigned>((n + kPadBlock - 1) / kPadBlock));
    config.block = cuda::Dim3(kPadBlock);
    config.stream = stream;
    (void)cuda::launch_index(config, PadKernel{src, dst, params});
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.broadcast.pad");
}

} // namespace vnh::core::tensor_ops
