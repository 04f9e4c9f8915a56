#include "core/tensor/kernels/mask_kernels.hpp"

#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/elementwise_launch.hpp"

namespace vnh::core::tensor_ops {

namespace {

// Compaction runs in fixed chunks: count per chunk, scan the chunk counts, then every
// chunk writes its own range of the output. Ascending order follows from the scan.
constexpr std::size_t kChunk = 65536;

template <class Predicate, class Emit>
std::size_t compact(std::size_t n, const Predicate& selected, const Emit& emit, cuda::Stream stream) {
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<std::size_t> offsets(chunks + 1, 0);
    std::size_t* counts = offsets.data() + 1;
    detail::launch_or_throw(cuda::launch_elements(
        chunks,
        [=](std::uint64_t c) {
            const std::size_t end = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
            std::size_t count = 0;
            for (std::size_t i = c * kChunk; i < end; ++i) {
                count += selected(i) ? 1u : 0u;
            }
            counts[c] = count;
        },
        stream));
    for (std::size_t c = 0; c < chunks; ++c) {
        offsets[c + 1] += offsets[c];
    }
    const std::size_t* starts = offsets.data();
    detail::launch_or_throw(cuda::launch_elements(
        chunks,
        [=](std::uint64_t c) {
            const std::size_t end = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
            std::size_t position = starts[c];
            for (std::size_t i = c * kChunk; i < end; ++i) {
                if (selected(i)) emit(i, position++);
            }
        },
        stream));
    return offsets[chunks];
}

template <class T>
void masked_fill_impl(T* data, const unsigned char* mask, T value, std::size_t n, cuda::Stream stream) {
    if (n == 0) {
        return;
    }
    const ops::masked_fill_op<T> op{value};
    detail::launch_or_throw(cuda::launch_elements(
        n, [=](std::uint64_t i) { data[i] = op(data[i], mask[i]); }, stream));
}

template <class T>
void masked_select_impl(const T* input, const unsigned char* mask, T* output, std::size_t n,
                        std::size_t selected_count, cuda::Stream stream) {
    if (n == 0 || selected_count == 0) {
        return;
    }
    compact(
        n, [=](std::size_t i) { return mask[i] != 0; },
        [=](std::size_t i, std::size_t k) {
            if (k < selected_count) output[k] = input[i];
        },
        stream);
}

template <class T>
void masked_scatter_impl(T* data, const unsigned char* mask, const T* source, std::size_t n,
                         std::size_t source_count, cuda::Stream stream) {
    if (n == 0 || source_count == 0) {
        return;
    }
    // Positions count set bytes, not their values, so a byte of 2 does not skip a source element.
    compact(
        n, [=](std::size_t i) { return mask[i] != 0; },
        [=](std::size_t i, std::size_t k) {
            if (k < source_count) data[i] = source[k];
        },
        stream);
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.masking.masked_scatter_compact");
}

template <class Predicate>
std::size_t count_if(std::size_t n, const Predicate& selected) {
    return tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, n, kChunk), std::size_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::size_t acc) {
            for (std::size_t i = r.begin(); i < r.end(); ++i) {
                acc += selected(i) ? 1u : 0u;
            }
            return acc;
        },
        [](std::size_t a, std::size_t b) { return a + b; });
}

} // namespace

void launch_masked_fill(unsigned char* data, const unsigned char* mask, unsigned char value, std::size_t n,
                        cuda::Stream stream) {
    masked_fill_impl(data, mask, value, n, stream);
}
void launch_masked_fill(int* data, const unsigned char* mask, int value, std::size_t n, cuda::Stream stream) {
    masked_fill_impl(data, mask, value, n, stream);
}
void launch_masked_fill(float* data, const unsigned char* mask, float value, std::size_t n, cuda::Stream stream) {
    masked_fill_impl(data, mask, value, n, stream);
}
void launch_masked_fill(half* data, const unsigned char* mask, half value, std::size_t n, cuda::Stream stream) {
    masked_fill_impl(data, mask, value, n, stream);
}
void launch_masked_fill(std::int64_t* data, const unsigned char* mask, std::int64_t value, std::size_t n,
                        cuda::Stream stream) {
    masked_fill_impl(data, mask, value, n, stream);
}

void launch_masked_select(const unsigned char* input, const unsigned char* mask, unsigned char* output,
                          std::size_t n, std::size_t selected_count, cuda::Stream stream) {
    masked_select_impl(input, mask, output, n, selected_count, stream);
}
void launch_masked_select(const int* input, const unsigned char* mask, int* output, std::size_t n,
                          std::size_t selected_count, cuda::Stream stream) {
    masked_select_impl(input, mask, output, n, selected_count, stream);
}
void launch_masked_select(const unsigned int* input, const unsigned char* mask, unsigned int* output,
                          std::size_t n, std::size_t selected_count, cuda::Stream stream) {
    masked_select_impl(input, mask, output, n, selected_count, stream);
}
void launch_masked_select(const float* input, const unsigned char* mask, float* output, std::size_t n,
                          std::size_t selected_count, cuda::Stream stream) {
    masked_select_impl(input, mask, output, n, selected_count, stream);
}
void launch_masked_select(const half* input, const unsigned char* mask, half* output, std::size_t n,
                          std::size_t selected_count, cuda::Stream stream) {
    masked_select_impl(input, mask, output, n, selected_count, stream);
}
void launch_masked_select(const std::int64_t* input, const unsigned char* mask, std::int64_t* output,
                          std::size_t n, std::size_t selected_count, cuda::Stream stream) {
    masked_select_impl(input, mask, output, n, selected_count, stream);
}

void launch_masked_scatter(unsigned char* data, const unsigned char* mask, const unsigned char* source,
                           std::size_t n, std::size_t source_count, cuda::Stream stream) {
    masked_scatter_impl(data, mask, source, n, source_count, stream);
}
void launch_masked_scatter(int* data, const unsigned char* mask, const int* source, std::size_t n,
                           std::size_t source_count, cuda::Stream stream) {
    masked_scatter_impl(data, mask, source, n, source_count, stream);
}
void launch_masked_scatter(float* data, const unsigned char* mask, const float* source, std::size_t n,
                           std::size_t source_count, cuda::Stream stream) {
    masked_scatter_impl(data, mask, source, n, source_count, stream);
}
void launch_masked_scatter(half* data, const unsigned char* mask, const half* source, std::size_t n,
                           std::size_t source_count, cuda::Stream stream) {
    masked_scatter_impl(data, mask, source, n, source_count, stream);
}
void launch_masked_scatter(std::int64_t* data, const unsigned char* mask, const std::int64_t* source,
                           std::size_t n, std::size_t source_count, cuda::Stream stream) {
    masked_scatter_impl(data, mask, source, n, source_count, stream);
}

std::size_t launch_nonzero(const float* input, std::int64_t* output, std::size_t n, std::size_t expected_count,
                           cuda::Stream stream) {
    if (n == 0 || expected_count == 0) {
        return 0;
    }
    const ops::nonzero_predicate is_set{true};
    return compact(
        n, [=](std::size_t i) { return is_set(input[i]); },
        [=](std::size_t i, std::size_t k) { output[k] = static_cast<std::int64_t>(i); }, stream);
}

std::size_t launch_nonzero_bool(const unsigned char* input, std::int64_t* output, std::size_t n,
                                std::size_t expected_count, cuda::Stream stream) {
    if (n == 0 || expected_count == 0) {
        return 0;
    }
    return compact(
        n, [=](std::size_t i) { return input[i] != 0; },
        [=](std::size_t i, std::size_t k) { output[k] = static_cast<std::int64_t>(i); }, stream);
}

void launch_count_nonzero_bool(const unsigned char* input, std::size_t* count, std::size_t n, cuda::Stream) {
    *count = n == 0 ? 0 : count_if(n, [=](std::size_t i) { return input[i] != 0; });
}

void launch_count_nonzero_float(const float* input, std::size_t* count, std::size_t n, cuda::Stream) {
    const ops::nonzero_predicate is_set{true};
    *count = n == 0 ? 0 : count_if(n, [=](std::size_t i) { return is_set(input[i]); });
}

} // namespace vnh::core::tensor_ops
