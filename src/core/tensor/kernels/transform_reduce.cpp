#include "core/tensor/kernels/transform_reduce.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/tensor/kernels/launch_support.hpp"
#include "core/tensor/launch_config.hpp"

namespace vnh::core::tensor_ops {
namespace {

constexpr unsigned kBlock = 256;

bool aligned16(const void* p) noexcept { return (std::bit_cast<std::uintptr_t>(p) & 15U) == 0; }

unsigned blocks_for(std::uint64_t items) noexcept {
    return static_cast<unsigned>((items + kBlock - 1) / kBlock);
}

cuda::LaunchConfig grid_of(std::uint64_t blocks, cuda::Stream stream) noexcept {
    return cuda::LaunchConfig{cuda::Dim3{static_cast<unsigned>(blocks)}, cuda::Dim3{kBlock}, 0, stream};
}

struct Fold {
    ReduceOp op;

    [[nodiscard]] VNH_HOST_DEVICE float identity() const noexcept {
        switch (op) {
        case ReduceOp::Max: return -std::numeric_limits<float>::infinity();
        case ReduceOp::Min: return std::numeric_limits<float>::infinity();
        case ReduceOp::Prod: return 1.0f;
        default: return 0.0f;
        }
    }
    [[nodiscard]] VNH_HOST_DEVICE float operator()(float a, float b) const noexcept {
        switch (op) {
        case ReduceOp::Max:
            if (std::isnan(a) || std::isnan(b)) return a + b;
            return a > b ? a : b;
        case ReduceOp::Min:
            if (std::isnan(a) || std::isnan(b)) return a + b;
            return a < b ? a : b;
        case ReduceOp::Prod: return a * b;
        default: return a + b;
        }
    }
};

// Folds one value per thread of a block the way a warp butterfly plus a 32-slot shared
// array does: lanes pairwise within each warp, then the warp results pairwise.
float fold_block(const Fold& fold, float* lanes, unsigned threads) noexcept {
    for (unsigned w = 0; w < threads; w += 32) {
        for (unsigned offset = 16; offset > 0; offset >>= 1) {
            for (unsigned l = 0; l < offset; ++l) {
                lanes[w + l] = fold(lanes[w + l], lanes[w + l + offset]);
            }
        }
    }
    float warps[32];
    const unsigned warp_count = threads / 32;
    for (unsigned w = 0; w < 32; ++w) {
        warps[w] = w < warp_count ? lanes[w * 32] : fold.identity();
    }
    for (unsigned offset = 16; offset > 0; offset >>= 1) {
        for (unsigned l = 0; l < offset; ++l) {
            warps[l] = fold(warps[l], warps[l + offset]);
        }
    }
    return warps[0];
}

// Owns the stage-1 partials; freed ordered on the stream also when a launch check throws.
class PartialBuffer {
public:
    PartialBuffer(std::uint64_t grid_size, cuda::Stream stream) : stream_(stream) {
        core::detail::checked_cuda("cudaMallocAsync(&partial, grid_size * sizeof(float), stream)", "", stream,
                             VNH_SOURCE_SITE(), [&] {
                                 void* p = nullptr;
                                 const cuda::Status s = cuda::malloc_async(&p, grid_size * sizeof(float), stream);
                                 partial_ = static_cast<float*>(p);
                                 return s;
                             });
    }
    PartialBuffer(const PartialBuffer&) = delete;
    PartialBuffer& operator=(const PartialBuffer&) = delete;
    ~PartialBuffer() {
        if (partial_ != nullptr) {
            (void)cuda::free_async(partial_, stream_);
        }
    }
    // The regular release, checked; the destructor only covers unwinding.
    void release() {
        float* p = std::exchange(partial_, nullptr);
        core::detail::checked_cuda("cudaFreeAsync(partial, stream)", "fused transform-reduce partial buffer", stream_,
                             VNH_SOURCE_SITE(), [&] { return cuda::free_async(p, stream_); });
    }
    [[nodiscard]] float* get() const noexcept { return partial_; }

private:
    float* partial_ = nullptr;
    cuda::Stream stream_;
};

} // namespace

void launch_fused_affine_transform(const float* input, float* output, std::uint64_t n, float scale, float shift,
                                   cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    if (!aligned16(input) || !aligned16(output) || n < 4) {
        (void)cuda::launch_index(grid_of(blocks_for(n), stream), [=](std::uint64_t i) {
            if (i < n) output[i] = std::fma(scale, input[i], shift);
        });
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.fused_pointwise.affine_scalar");
        return;
    }
    const std::uint64_t groups = (n + 3) / 4;
    (void)cuda::launch_index(grid_of(blocks_for(groups), stream), [=](std::uint64_t t) {
        const std::uint64_t first = t * 4;
        const std::uint64_t last = std::min<std::uint64_t>(first + 4, n);
        for (std::uint64_t i = first; i < last; ++i) output[i] = std::fma(scale, input[i], shift);
    });
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.fused_pointwise.affine_vec4");
}

void launch_fused_pointwise_chain(const float* input, float* output, std::uint64_t n,
                                          const FusedPointwiseOpChain& chain, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    const FusedPointwiseOpChain steps = chain;
    bool vec4 = n >= 4 && aligned16(input) && aligned16(output);
    for (std::int32_t s = 0; s < steps.count && vec4; ++s) {
        vec4 = steps.ops[s].operand == nullptr || aligned16(steps.ops[s].operand);
    }
    // A block owns a contiguous run (1024 elements in the 4-wide form, 256 otherwise) and
    // runs the chain over it in tiles, one branch per step and tile.
    const std::uint64_t per_block = vec4 ? 4 * kBlock : kBlock;
    const auto tiles = [=](const cuda::BlockContext& block) {
        const std::uint64_t begin = block.linear_block * per_block;
        const std::uint64_t end = std::min<std::uint64_t>(begin + per_block, n);
        for (std::uint64_t first = begin; first < end; first += kFusedPointwiseTile) {
            const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kFusedPointwiseTile, end - first));
            apply_fused_pointwise_chain_tile<DevicePointwiseRules>(steps, input, output, first, count);
        }
    };
    if (vec4) {
        (void)cuda::launch_blocks(grid_of(blocks_for((n + 3) / 4), stream), tiles);
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.fused_pointwise.chain_vec4");
    } else {
        (void)cuda::launch_blocks(grid_of(blocks_for(n), stream), tiles);
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.fused_pointwise.chain_scalar");
    }
    record_tensor_kernel_launch(1);
}

void launch_fused_transform_reduce(const float* input, float* output, std::uint64_t n,
                                   const FusedPointwiseOpChain& chain, ReduceOp op, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    const GPUConfig& config = GPUConfig::get();
    const std::uint64_t grid_size = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(config.max_threads_per_sm) * static_cast<std::uint64_t>(config.sm_count) / kBlock);
    const FusedPointwiseOpChain steps = chain;
    const Fold fold{op};
    PartialBuffer partial(grid_size, stream);
    float* partials = partial.get();

    (void)cuda::launch_blocks(grid_of(grid_size, stream), [=](const cuda::BlockContext& block) {
        float lanes[kBlock];
        const std::uint64_t stride = grid_size * kBlock;
        for (unsigned t = 0; t < kBlock; ++t) {
            float acc = fold.identity();
            for (std::uint64_t i = block.linear_block * kBlock + t; i < n; i += stride) {
                acc = fold(acc, apply_fused_pointwise_chain<DevicePointwiseRules>(steps, input[i], i));
            }
            lanes[t] = acc;
        }
        partials[block.linear_block] = fold_block(fold, lanes, kBlock);
    });
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.fused_pointwise.transform_reduce_stage1");

    (void)cuda::launch_blocks(grid_of(1, stream), [=](const cuda::BlockContext&) {
        float lanes[kBlock];
        for (unsigned t = 0; t < kBlock; ++t) {
            float acc = fold.identity();
            for (std::uint64_t b = t; b < grid_size; b += kBlock) acc = fold(acc, partials[b]);
            lanes[t] = acc;
        }
        output[0] = fold_block(fold, lanes, kBlock);
    });
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.fused_pointwise.transform_reduce_stage2");
    record_tensor_kernel_launch(2);

    if (op == ReduceOp::Mean) {
        launch_fused_affine_transform(output, output, 1, 1.0f / static_cast<float>(n), 0.0f, stream);
        record_tensor_kernel_launch(1);
    }
    partial.release();
}

void launch_fused_segmented_transform_reduce(const float* input, float* output, std::uint64_t segments,
                                             std::uint64_t segment_size, const FusedPointwiseOpChain& chain,
                                             ReduceOp op, cuda::Stream stream) {
    if (segments == 0 || segment_size == 0) {
        return;
    }
    const FusedPointwiseOpChain steps = chain;
    const Fold fold{op};
    const float inv = 1.0f / static_cast<float>(segment_size);
    const bool mean = op == ReduceOp::Mean;
    if (segment_size > 31) {
        const std::uint64_t grid = std::min<std::uint64_t>(segments, 2048);
        (void)cuda::launch_blocks(grid_of(grid, stream), [=](const cuda::BlockContext& block) {
            float lanes[kBlock];
            for (std::uint64_t s = block.linear_block; s < segments; s += grid) {
                const std::uint64_t base = s * segment_size;
                for (unsigned t = 0; t < kBlock; ++t) {
                    float acc = fold.identity();
                    for (std::uint64_t j = t; j < segment_size; j += kBlock) {
                        const float x = input[base + j];
                        acc = fold(acc, apply_fused_pointwise_chain<DevicePointwiseRules>(steps, x, base + j));
                    }
                    lanes[t] = acc;
                }
                const float r = fold_block(fold, lanes, kBlock);
                output[s] = mean ? r * inv : r;
            }
        });
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.fused_pointwise.segmented_transform_reduce");
    } else {
        (void)cuda::launch_index(grid_of(blocks_for(segments), stream), [=](std::uint64_t s) {
            if (s >= segments) return;
            const std::uint64_t base = s * segment_size;
            float acc = fold.identity();
            for (std::uint64_t j = 0; j < segment_size; ++j) {
                acc = fold(acc, apply_fused_pointwise_chain<DevicePointwiseRules>(steps, input[base + j], base + j));
            }
            output[s] = mean ? acc * inv : acc;
        });
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.fused_pointwise.tiny_segmented_transform_reduce");
    }
    record_tensor_kernel_launch(1);
}

} // namespace vnh::core::tensor_ops
