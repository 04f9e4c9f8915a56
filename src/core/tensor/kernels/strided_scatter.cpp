#include "core/tensor/kernels/strided_scatter.hpp"

#include <algorithm>
#include <cmath>

#include "core/contract.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/error_reporter.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core::tensor_ops {

namespace {

constexpr unsigned kBlockThreads = 256;
constexpr std::uint64_t kMaxBlocks = 65535;

// Capped grid: the kernels loop, so any n is covered.
cuda::LaunchConfig grid_for(std::uint64_t n, cuda::Stream stream) {
    const std::uint64_t blocks = std::min<std::uint64_t>((n + kBlockThreads - 1) / kBlockThreads, kMaxBlocks);
    cuda::LaunchConfig config;
    config.grid = cuda::Dim3(static_cast<unsigned>(blocks));
    config.block = cuda::Dim3(kBlockThreads);
    config.stream = stream;
    return config;
}

// Only the width matters: elements move bit for bit.
template <class F>
void dispatch_width(DataType dtype, F&& f) {
    switch (dtype) {
    case DataType::UInt8:
    case DataType::Bool:
        f(std::uint8_t{});
        return;
    case DataType::Float16:
        f(std::uint16_t{});
        return;
    case DataType::Float32:
    case DataType::Int32:
    case DataType::UInt32:
        f(std::uint32_t{});
        return;
    case DataType::Int64:
        f(std::uint64_t{});
        return;
    }
    detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "false",
                             "unsupported dtype reached exhaustive tensor dispatch", VNH_SOURCE_SITE());
}

// Offset of contiguous index i in the strided view; the outermost index is the last quotient.
template <std::uint64_t Rank>
struct Fixed {
    std::uint64_t d[Rank];
    std::uint64_t s[Rank];
    VNH_HOST_DEVICE std::uint64_t operator()(std::uint64_t i) const noexcept {
        std::uint64_t off = 0;
        for (std::uint64_t k = Rank - 1; k > 0; --k) {
            off += (i % d[k]) * s[k];
            i /= d[k];
        }
        return off + i * s[0];
    }
};

// Shape and strides read from memory at every step.
struct Metadata {
    const std::uint64_t* d;
    const std::uint64_t* s;
    std::uint64_t rank;
    VNH_HOST_DEVICE std::uint64_t operator()(std::uint64_t i) const noexcept {
        std::uint64_t off = 0;
        for (std::uint64_t k = rank; k-- > 0;) {
            off += (i % d[k]) * s[k];
            i /= d[k];
        }
        return off;
    }
};

template <class T, class Map, bool Scatter>
struct StridedKernel {
    const T* input;
    T* output;
    Map map;
    std::uint64_t n;
    std::uint64_t threads;
    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        for (std::uint64_t i = t; i < n; i += threads) {
            if constexpr (Scatter) {
                output[map(i)] = input[i];
            } else {
                output[i] = input[map(i)];
            }
        }
    }
};

template <class T, bool Scatter, class Map>
void launch_mapped(const void* input, void* output, const Map& map, std::uint64_t n, cuda::Stream stream,
                   const char* label) {
    const cuda::LaunchConfig config = grid_for(n, stream);
    const StridedKernel<T, Map, Scatter> kernel{static_cast<const T*>(input), static_cast<T*>(output), map, n,
                                                config.grid.count() * config.block.count()};
    (void)cuda::launch_index(config, kernel);
    if (label != nullptr) {
        VNH_CUDA_LAUNCH_CHECK(stream, label);
    }
}

void check_last_error(cuda::Stream stream) {
    detail::checked_cuda("cudaGetLastError()", {}, stream, VNH_SOURCE_SITE(), [] { return cuda::get_last_error(); });
}

template <bool Scatter>
void launch_immediate(const void* input, void* output, const std::vector<std::uint64_t>& shape,
                      const std::vector<std::uint64_t>& strides, std::uint64_t n, DataType dtype,
                      cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    VNH_CONTRACT(input != nullptr && output != nullptr, Scatter
                                                            ? "strided scatter requires valid input and output pointers"
                                                            : "strided copy requires valid input and output pointers");
    VNH_CONTRACT(shape.size() == strides.size(), Scatter ? "strided scatter shape and stride ranks must match"
                                                         : "strided copy shape and stride ranks must match");
    const std::uint64_t rank = shape.size();
    VNH_CONTRACT(rank >= 2 && rank <= 4, Scatter ? "immediate strided scatter supports only ranks 2 through 4"
                                                 : "immediate strided copy supports only ranks 2 through 4");
    dispatch_width(dtype, [&]<class T>(T) {
        if (rank == 2) {
            launch_mapped<T, Scatter>(input, output, Fixed<2>{{shape[0], shape[1]}, {strides[0], strides[1]}}, n,
                                      stream, Scatter ? "tensor.strided.scatter_rank2" : "tensor.strided.copy_rank2");
        } else if (rank == 3) {
            launch_mapped<T, Scatter>(input, output,
                                      Fixed<3>{{shape[0], shape[1], shape[2]}, {strides[0], strides[1], strides[2]}},
                                      n, stream,
                                      Scatter ? "tensor.strided.scatter_rank3" : "tensor.strided.copy_rank3");
        } else {
            launch_mapped<T, Scatter>(
                input, output,
                Fixed<4>{{shape[0], shape[1], shape[2], shape[3]}, {strides[0], strides[1], strides[2], strides[3]}},
                n, stream, nullptr);
        }
    });
    check_last_error(stream);
}

} // namespace

void launch_strided_copy(const void* input, void* output, const std::uint64_t* shape, const std::uint64_t* strides,
                         std::uint64_t rank, std::uint64_t n, DataType dtype, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    VNH_CONTRACT(input != nullptr && output != nullptr, "strided copy requires valid input and output pointers");
    VNH_CONTRACT(shape != nullptr && strides != nullptr && rank > 0, "strided copy requires non-empty shape metadata");
    dispatch_width(dtype, [&]<class T>(T) {
        launch_mapped<T, false>(input, output, Metadata{shape, strides, rank}, n, stream, nullptr);
    });
    check_last_error(stream);
}

void launch_strided_scatter(const void* input, void* output, const std::uint64_t* shape,
                            const std::uint64_t* strides, std::uint64_t rank, std::uint64_t n, DataType dtype,
                            cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    VNH_CONTRACT(input != nullptr && output != nullptr, "strided scatter requires valid input and output pointers");
    VNH_CONTRACT(shape != nullptr && strides != nullptr && rank > 0,
                 "strided scatter requires non-empty shape metadata");
    dispatch_width(dtype, [&]<class T>(T) {
        if (rank == 2) {
            launch_mapped<T, true>(input, output, Fixed<2>{{shape[0], shape[1]}, {strides[0], strides[1]}}, n, stream,
                                   "tensor.strided.scatter_rank2");
        } else {
            launch_mapped<T, true>(input, output, Metadata{shape, strides, rank}, n, stream, nullptr);
        }
    });
    check_last_error(stream);
}

void launch_strided_copy_immediate(const void* input, void* output, const std::vector<std::uint64_t>& shape,
                                   const std::vector<std::uint64_t>& strides, std::uint64_t n, DataType dtype,
                                   cuda::Stream stream) {
    launch_immediate<false>(input, output, shape, strides, n, dtype, stream);
}

void launch_strided_scatter_immediate(const void* input, void* output, const std::vector<std::uint64_t>& shape,
                                      const std::vector<std::uint64_t>& strides, std::uint64_t n, DataType dtype,
                                      cuda::Stream stream) {
    launch_immediate<true>(input, output, shape, strides, n, dtype, stream);
}

namespace {

struct Int32ToFloat32Kernel {
    const std::int32_t* input;
    float* output;
    Fixed<2> map;
    std::uint64_t n;
    std::uint64_t threads;
    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        for (std::uint64_t i = t; i < n; i += threads) {
            // The default rounding mode converts to nearest even.
            output[map(i)] = static_cast<float>(input[i]);
        }
    }
};

} // namespace

void launch_strided_scatter_int32_to_float32(const std::int32_t* input, float* output, const std::uint64_t* shape,
                                             const std::uint64_t* strides, std::uint64_t rank, std::uint64_t n,
                                             cuda::Stream stream) {
    if (n == 0 || rank != 2) {
        return;
    }
    const cuda::LaunchConfig config = grid_for(n, stream);
    const Int32ToFloat32Kernel kernel{input, output, Fixed<2>{{shape[0], shape[1]}, {strides[0], strides[1]}}, n,
                                      config.grid.count() * config.block.count()};
    (void)cuda::launch_index(config, kernel);
    check_last_error(stream);
}

} // namespace vnh::core::tensor_ops
