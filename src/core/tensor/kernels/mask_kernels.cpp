#include "core/tensor/kernels/mask_kernels.hpp"

#include <cstdint>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/tensor/kernels/launch_support.hpp"
#include "core/tensor/kernels/reduce_routes.hpp"

namespace vnh::core::tensor_ops {

namespace {

// Compaction runs in fixed chunks: count per chunk, scan the chunk counts, then every
// chunk writes its own range of the output. Ascending order follows from the scan.
constexpr std::size_t kChunk = 16384;

std::size_t chunks_of(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// One device block per chunk, so that even a few chunks spread over the workers.
template <class Body>
cuda::Status for_each_chunk(std::size_t chunks, const Body& body, cuda::Stream stream) {
    const cuda::LaunchConfig config{cuda::Dim3{static_cast<unsigned>(chunks)}, cuda::Dim3{256}, 0, stream};
    return cuda::launch_blocks(config, [=](const cuda::BlockContext& block) { body(block.linear_block); });
}

// offsets[c + 1] = selected elements of chunk c; offsets[0] is left for the scan.
template <class Predicate>
cuda::Status count_chunks(std::size_t n, const Predicate& selected, std::size_t* offsets, cuda::Stream stream) {
    return for_each_chunk(
        chunks_of(n),
        [=](std::uint64_t c) {
            const std::size_t end = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
            std::size_t count = 0;
            for (std::size_t i = c * kChunk; i < end; ++i) {
                count += selected(i) ? 1u : 0u;
            }
            offsets[c + 1] = count;
        },
        stream);
}

// Turns the counts of count_chunks into chunk starts; offsets[chunks] becomes the total.
cuda::Status scan_chunks(std::size_t chunks, std::size_t* offsets, cuda::Stream stream) {
    return cuda::launch_elements(
        1,
        [=](std::uint64_t) {
            offsets[0] = 0;
            for (std::size_t c = 0; c < chunks; ++c) {
                offsets[c + 1] += offsets[c];
            }
        },
        stream);
}

[[noreturn]] void throw_select_failure(cuda::Status status, const char* what) {
    throw std::system_error(static_cast<int>(status), std::generic_category(), what);
}

// Scratch of one compaction from the device's own allocator (outside the tensor pool);
// returned on every path.
class SelectScratch {
public:
    explicit SelectScratch(std::size_t bytes) {
        void* ptr = nullptr;
        const cuda::Status status = cuda::malloc(&ptr, bytes);
        if (status != cuda::Status::Success || ptr == nullptr) [[unlikely]] {
            (void)cuda::get_last_error();
            throw std::bad_alloc();
        }
        ptr_ = ptr;
    }
    ~SelectScratch() {
        if (ptr_ != nullptr) (void)cuda::free(ptr_);
    }
    SelectScratch(const SelectScratch&) = delete;
    SelectScratch& operator=(const SelectScratch&) = delete;

    [[nodiscard]] std::size_t* offsets() const noexcept { return static_cast<std::size_t*>(ptr_); }

    void release() {
        void* ptr = ptr_;
        ptr_ = nullptr;
        if (const cuda::Status status = cuda::free(ptr); status != cuda::Status::Success) [[unlikely]] {
            throw_select_failure(status, "CUDA free failed");
        }
    }

private:
    void* ptr_ = nullptr;
};

// Stream compaction: emit(i, k) for the k-th selected element i, in ascending i, for k
// below `capacity` only, so an output sized from a stale count is never overrun. Returns
// the number of selected elements, which may exceed `capacity`; the caller reports that.
// Blocks until the count is on the host.
template <class Predicate, class Emit>
std::size_t copy_if(std::size_t n, std::size_t capacity, const Predicate& selected, const Emit& emit,
                    cuda::Stream stream) {
    // 1st step: size the scratch. The size depends only on n; the device query is where
    // a lost device shows up before anything is allocated.
    int device = 0;
    if (const cuda::Status status = cuda::get_device(&device); status != cuda::Status::Success) [[unlikely]] {
        throw_select_failure(status, "copy_if failed on 1st step");
    }
    const std::size_t chunks = chunks_of(n);
    SelectScratch scratch((chunks + 1) * sizeof(std::size_t));
    std::size_t* offsets = scratch.offsets();

    // 2nd step: the selection on the stream.
    cuda::Status status = count_chunks(n, selected, offsets, stream);
    if (status == cuda::Status::Success) status = scan_chunks(chunks, offsets, stream);
    if (status == cuda::Status::Success) {
        status = for_each_chunk(
            chunks,
            [=](std::uint64_t c) {
                const std::size_t end = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
                std::size_t k = offsets[c];
                for (std::size_t i = c * kChunk; i < end && k < capacity; ++i) {
                    if (selected(i)) emit(i, k++);
                }
            },
            stream);
    }
    if (status != cuda::Status::Success) [[unlikely]] {
        throw_select_failure(status, "copy_if failed on 2nd step");
    }

    std::size_t total = 0;
    status = cuda::memcpy_async(&total, offsets + chunks, sizeof(total), cuda::MemcpyKind::DeviceToHost, stream);
    if (status == cuda::Status::Success) status = cuda::stream_synchronize(stream);
    if (status != cuda::Status::Success) [[unlikely]] {
        throw_select_failure(status, "trivial_device_copy D->H failed");
    }
    scratch.release();
    return total;
}

// A count that disagrees with the data is the caller's error; the output was not overrun.
void require_within(std::size_t found, std::size_t capacity, const char* condition, const char* operation,
                    const char* what, const SourceSite& site) {
    if (found > capacity) [[unlikely]] {
        core::detail::contract_failed(condition,
                                fmt::format("{} found {} {} but was given a count of {}", operation, found, what,
                                            capacity),
                                site);
    }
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
    const std::size_t found = copy_if(
        n, selected_count, [=](std::size_t i) { return mask[i] != 0; },
        [=](std::size_t i, std::size_t k) { output[k] = input[i]; }, stream);
    require_within(found, selected_count, "found <= selected_count", "masked_select", "set mask bytes",
                   VNH_SOURCE_SITE());
}

template <class Predicate>
std::size_t nonzero_impl(std::size_t n, std::size_t expected_count, const Predicate& is_set, std::int64_t* output,
                         cuda::Stream stream) {
    if (n == 0 || expected_count == 0) {
        return 0;
    }
    const std::size_t found = copy_if(
        n, expected_count, is_set, [=](std::size_t i, std::size_t k) { output[k] = static_cast<std::int64_t>(i); },
        stream);
    require_within(found, expected_count, "found <= expected_count", "nonzero", "non-zero elements",
                   VNH_SOURCE_SITE());
    return found;
}

// data[i] = source[position[i]] where the mask byte is set and the position lies within
// the source.
template <class T>
struct MaskedScatterCompactKernel {
    T* data;
    const unsigned char* mask;
    const T* source;
    const std::int32_t* position;
    std::size_t n;
    std::size_t source_count;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        if (i >= n || mask[i] == 0) return;
        const auto k = static_cast<std::size_t>(position[i]);
        if (k < source_count) data[i] = source[k];
    }
};

template <class T>
void masked_scatter_impl(T* data, const unsigned char* mask, const T* source, std::size_t n,
                         std::size_t source_count, cuda::Stream stream) {
    if (n == 0 || source_count == 0) {
        return;
    }
    VNH_CONTRACT_TEXT(n <= static_cast<std::size_t>(INT32_MAX), "n <= INT32_MAX",
                      "masked_scatter positions are 32-bit: at most 2147483647 elements");
    PoolCudaBuffer positions;
    positions.allocate(n * sizeof(std::int32_t), stream, "tensor.masked_scatter_scan");
    auto* position = static_cast<std::int32_t*>(positions.get());

    // Exclusive sum of the set bytes. Positions count set bytes, not their values, so a
    // byte of 2 does not skip a source element.
    const std::size_t chunks = chunks_of(n);
    auto exclusive_sum = [=](void* scratch, std::uint64_t& bytes) -> cuda::Status {
        if (scratch == nullptr) {
            bytes = (chunks + 1) * sizeof(std::size_t);
            return cuda::Status::Success;
        }
        auto* offsets = static_cast<std::size_t*>(scratch);
        cuda::Status status = count_chunks(n, [=](std::size_t i) { return mask[i] != 0; }, offsets, stream);
        if (status == cuda::Status::Success) status = scan_chunks(chunks, offsets, stream);
        if (status != cuda::Status::Success) return status;
        return for_each_chunk(
            chunks,
            [=](std::uint64_t c) {
                const std::size_t end = (c + 1) * kChunk < n ? (c + 1) * kChunk : n;
                auto running = static_cast<std::int32_t>(offsets[c]);
                for (std::size_t i = c * kChunk; i < end; ++i) {
                    position[i] = running;
                    running += mask[i] != 0 ? 1 : 0;
                }
            },
            stream);
    };
    TensorCubWorkspace workspace("cub::DeviceScan::ExclusiveSum", stream, exclusive_sum);
    workspace.run(exclusive_sum);

    (void)cuda::launch_index(cuda::config_for(n, 256, stream),
                             MaskedScatterCompactKernel<T>{data, mask, source, position, n, source_count});
    VNH_CUDA_LAUNCH_CHECK(stream, "tensor.masking.masked_scatter_compact");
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
    const ops::nonzero_predicate is_set{true};
    return nonzero_impl(n, expected_count, [=](std::size_t i) { return is_set(input[i]); }, output, stream);
}

std::size_t launch_nonzero_bool(const unsigned char* input, std::int64_t* output, std::size_t n,
                                std::size_t expected_count, cuda::Stream stream) {
    const ops::nonzero_bool_predicate is_set{};
    return nonzero_impl(n, expected_count, [=](std::size_t i) { return is_set(input[i]); }, output, stream);
}

// The counts are the scalar counters of the reductions: same launches, labels and checks.
static_assert(std::is_same_v<std::size_t, std::uint64_t>, "count slots are 64-bit");

void launch_count_nonzero_bool(const unsigned char* input, std::size_t* count, std::size_t n,
                               cuda::Stream stream) {
    launch_count_nonzero_scalar_bool(input, count, n, stream);
}

void launch_count_nonzero_float(const float* input, std::size_t* count, std::size_t n, cuda::Stream stream) {
    launch_count_nonzero_scalar_float(input, count, n, stream);
}

} // namespace vnh::core::tensor_ops
