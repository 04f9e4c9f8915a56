// Radix sort of (float, position) pairs. Lines of up to line_parallel_limit elements are
// sorted whole inside one block each, many lines at once; longer lines are sorted one
// after another, each spread over all workers: per-chunk digit histograms, a prefix sum
// over (digit, chunk) that turns counts into stable write positions, then a scatter.

#include "core/tensor/kernels/sort.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/kernels/launch_support.hpp"

namespace vnh::core::tensor_ops {

namespace {

struct SortPair {
    std::uint32_t bits;
    std::uint32_t index;
};

// Lines up to this long are sorted by one worker each.
constexpr std::uint64_t line_parallel_limit = std::uint64_t{1} << 16;
constexpr std::uint64_t insertion_limit = 32;
// Serial sorts use four 8-bit digits; the parallel sort three wide digits (11, 11, 10
// bits), one pass fewer over large data.
constexpr unsigned serial_digits = 4;
constexpr std::uint32_t serial_buckets = 256;
constexpr unsigned wide_digits = 3;
constexpr unsigned wide_shift[wide_digits] = {0, 11, 22};
constexpr std::uint32_t wide_buckets[wide_digits] = {2048, 2048, 1024};
constexpr std::uint32_t wide_region[wide_digits] = {0, 2048, 4096};
constexpr std::uint32_t wide_row = 5120;  // histogram entries per chunk, all digits
constexpr std::uint64_t min_chunk = std::uint64_t{1} << 14;

VNH_HOST_DEVICE inline std::uint32_t key_of(const SortPair& p, bool descending) noexcept {
    return sort_key_of_bits(p.bits, descending);
}

// Sorts n pairs; returns whichever of a and b holds the result. hist holds
// serial_digits * serial_buckets counters.
VNH_HOST_DEVICE inline SortPair* sort_pairs_serial(SortPair* a, SortPair* b, std::uint64_t n, bool descending,
                                                   std::uint32_t* hist) noexcept {
    if (n <= insertion_limit) {
        for (std::uint64_t i = 1; i < n; ++i) {
            const SortPair item = a[i];
            const std::uint32_t key = key_of(item, descending);
            std::uint64_t j = i;
            while (j > 0 && key_of(a[j - 1], descending) > key) {
                a[j] = a[j - 1];
                --j;
            }
            a[j] = item;
        }
        return a;
    }
    for (std::uint32_t i = 0; i < serial_digits * serial_buckets; ++i) hist[i] = 0;
    // One chunk only, so every digit's counts are known before any pass moves data.
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t key = key_of(a[i], descending);
        for (unsigned d = 0; d < serial_digits; ++d) ++hist[d * serial_buckets + ((key >> (8 * d)) & 0xFFu)];
    }
    SortPair* src = a;
    SortPair* dst = b;
    for (unsigned d = 0; d < serial_digits; ++d) {
        std::uint32_t* h = hist + d * serial_buckets;
        const unsigned shift = 8 * d;
        if (h[(key_of(src[0], descending) >> shift) & 0xFFu] == n) continue;  // one digit value: order unchanged
        std::uint32_t running = 0;
        for (std::uint32_t v = 0; v < serial_buckets; ++v) {
            const std::uint32_t count = h[v];
            h[v] = running;
            running += count;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            const SortPair item = src[i];
            dst[h[(key_of(item, descending) >> shift) & 0xFFu]++] = item;
        }
        SortPair* t = src;
        src = dst;
        dst = t;
    }
    return src;
}

// One block sorts a run of whole lines of a [outer, size, inner] tensor.
struct LineSortKernel {
    float* values;
    std::int64_t* indices;
    SortPair* scratch;  // 2 * size pairs per block
    std::uint64_t size;
    std::uint64_t inner;
    std::uint64_t lines;
    std::uint64_t lines_per_block;
    bool descending;

    VNH_HOST_DEVICE void operator()(const cuda::BlockContext& ctx) const noexcept {
        auto* hist = ctx.shared_as<std::uint32_t>();
        SortPair* a = scratch + ctx.linear_block * 2 * size;
        SortPair* b = a + size;
        const std::uint64_t begin = ctx.linear_block * lines_per_block;
        const std::uint64_t end = begin + lines_per_block < lines ? begin + lines_per_block : lines;
        for (std::uint64_t line = begin; line < end; ++line) {
            const std::uint64_t base = (line / inner) * size * inner + line % inner;
            for (std::uint64_t k = 0; k < size; ++k) {
                a[k] = SortPair{std::bit_cast<std::uint32_t>(values[base + k * inner]), static_cast<std::uint32_t>(k)};
            }
            const SortPair* sorted = sort_pairs_serial(a, b, size, descending, hist);
            for (std::uint64_t k = 0; k < size; ++k) {
                values[base + k * inner] = std::bit_cast<float>(sorted[k].bits);
                indices[base + k * inner] = sorted[k].index;
            }
        }
    }
};

// A line of a dense [outer, size, inner] array: element k at values[base + k * inner].
struct Line {
    float* values;
    std::int64_t* indices;
    std::uint64_t base;
    std::uint64_t inner;

    [[nodiscard]] VNH_HOST_DEVICE SortPair load(std::uint64_t k) const noexcept {
        return SortPair{std::bit_cast<std::uint32_t>(values[base + k * inner]), static_cast<std::uint32_t>(k)};
    }
    VNH_HOST_DEVICE void store(std::uint64_t k, const SortPair& item) const noexcept {
        values[base + k * inner] = std::bit_cast<float>(item.bits);
        indices[base + k * inner] = item.index;
    }
};

// Counts of every wide digit within one chunk of the line, in input order.
struct AllDigitHistogramKernel {
    Line line;
    std::uint32_t* hist;
    std::uint64_t n;
    std::uint64_t chunk;
    bool descending;

    VNH_HOST_DEVICE void operator()(const cuda::BlockContext& ctx) const noexcept {
        std::uint32_t* row = hist + ctx.linear_block * wide_row;
        for (std::uint32_t i = 0; i < wide_row; ++i) row[i] = 0;
        const std::uint64_t begin = ctx.linear_block * chunk;
        const std::uint64_t end = begin + chunk < n ? begin + chunk : n;
        for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint32_t key = key_of(line.load(i), descending);
            ++row[key & 0x7FFu];
            ++row[2048 + ((key >> 11) & 0x7FFu)];
            ++row[4096 + (key >> 22)];
        }
    }
};

// What one block of a digit pass works on: its histogram row for the digit and its chunk.
struct DigitChunk {
    std::uint32_t* row;
    std::uint32_t mask;
    unsigned shift;
    std::uint64_t begin;
    std::uint64_t end;

    [[nodiscard]] VNH_HOST_DEVICE std::uint32_t bucket(std::uint32_t key) const noexcept {
        return (key >> shift) & mask;
    }
};

VNH_HOST_DEVICE inline DigitChunk digit_chunk(const cuda::BlockContext& ctx, std::uint32_t* hist, std::uint64_t n,
                                              std::uint64_t chunk, unsigned digit) noexcept {
    const std::uint64_t begin = ctx.linear_block * chunk;
    return DigitChunk{hist + ctx.linear_block * wide_row + wide_region[digit], wide_buckets[digit] - 1,
                      wide_shift[digit], begin, begin + chunk < n ? begin + chunk : n};
}

// Counts of one wide digit within one chunk of the current order.
struct DigitHistogramKernel {
    const SortPair* src;
    std::uint32_t* hist;
    std::uint64_t n;
    std::uint64_t chunk;
    unsigned digit;
    bool descending;

    VNH_HOST_DEVICE void operator()(const cuda::BlockContext& ctx) const noexcept {
        const DigitChunk c = digit_chunk(ctx, hist, n, chunk, digit);
        for (std::uint32_t i = 0; i < wide_buckets[digit]; ++i) c.row[i] = 0;
        for (std::uint64_t i = c.begin; i < c.end; ++i) ++c.row[c.bucket(key_of(src[i], descending))];
    }
};

// Moves one chunk to the write positions its histogram row now holds. The first pass
// reads the line itself and the last writes the result straight back into it.
template <bool FromLine, bool ToLine>
struct ScatterKernel {
    Line line;
    const SortPair* src;
    SortPair* dst;
    std::uint32_t* hist;
    std::uint64_t n;
    std::uint64_t chunk;
    unsigned digit;
    bool descending;

    VNH_HOST_DEVICE void operator()(const cuda::BlockContext& ctx) const noexcept {
        const DigitChunk c = digit_chunk(ctx, hist, n, chunk, digit);
        for (std::uint64_t i = c.begin; i < c.end; ++i) {
            SortPair item;
            if constexpr (FromLine) {
                item = line.load(i);
            } else {
                item = src[i];
            }
            const std::uint32_t at = c.row[c.bucket(key_of(item, descending))]++;
            if constexpr (ToLine) {
                line.store(at, item);
            } else {
                dst[at] = item;
            }
        }
    }
};

struct StoreLineKernel {
    Line line;
    const SortPair* sorted;

    VNH_HOST_DEVICE void operator()(std::uint64_t k) const noexcept { line.store(k, sorted[k]); }
};

// Every key equal: the order stays, positions count up.
struct IdentityPositionsKernel {
    Line line;

    VNH_HOST_DEVICE void operator()(std::uint64_t k) const noexcept {
        line.indices[line.base + k * line.inner] = static_cast<std::int64_t>(k);
    }
};

// Where kernels run: on the device stream (checked launches, pool scratch) or for a
// host tensor (host scratch).
struct Exec {
    bool device;
    cuda::Stream stream;
};

void finish_launch(const Exec& exec, cuda::Status status, const char* label) {
    if (exec.device) {
        cuda_launch_check(exec.stream, label, VNH_SOURCE_SITE());
    } else if (status != cuda::Status::Success) {
        throw std::runtime_error(fmt::format("{} failed with status {}", label, static_cast<int>(status)));
    }
}

template <class Kernel>
void run_blocks(const Exec& exec, std::uint64_t blocks, std::size_t shared_bytes, const Kernel& kernel,
                const char* label) {
    const cuda::LaunchConfig config{cuda::Dim3{static_cast<unsigned>(blocks)}, cuda::Dim3{1}, shared_bytes,
                                    exec.stream};
    finish_launch(exec, cuda::launch_blocks(config, kernel), label);
}

template <class Kernel>
void run_elements(const Exec& exec, std::uint64_t count, const Kernel& kernel, const char* label) {
    finish_launch(exec, cuda::launch_elements(count, kernel, exec.stream), label);
}

// Scratch bytes of one sort: a pool-backed device buffer released in stream order, or
// host memory for host tensors.
class Scratch {
public:
    Scratch(const Exec& exec, std::uint64_t bytes) {
        if (exec.device) {
            device_.allocate(bytes, exec.stream, "tensor.sort_scratch");
        } else {
            host_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
        }
    }

    [[nodiscard]] std::byte* data() noexcept {
        return device_.get() != nullptr ? static_cast<std::byte*>(device_.get()) : host_.get();
    }

private:
    PoolCudaBuffer device_;
    std::unique_ptr<std::byte[]> host_;
};

std::uint64_t chunk_count(std::uint64_t n) {
    const std::uint64_t wanted = (n + min_chunk - 1) / min_chunk;
    const std::uint64_t most = std::uint64_t{cuda::detail::worker_count()} * 4;
    return std::clamp<std::uint64_t>(wanted, 1, std::max<std::uint64_t>(most, 1));
}

// True when one digit value holds every element: a pass over that digit moves nothing.
// Totals do not depend on the order, so counts from any order answer this.
bool digit_is_constant(const std::uint32_t* hist, std::uint64_t chunks, unsigned digit, std::uint64_t n) {
    const std::uint32_t region = wide_region[digit];
    for (std::uint32_t v = 0; v < wide_buckets[digit]; ++v) {
        std::uint64_t total = 0;
        for (std::uint64_t c = 0; c < chunks; ++c) total += hist[c * wide_row + region + v];
        if (total != 0) return total == n;
    }
    return true;
}

// Turns the counts of one digit into write positions: digit-major, then chunk, which is
// what keeps equal keys in input order.
void counts_to_offsets(std::uint32_t* hist, std::uint64_t chunks, unsigned digit) {
    const std::uint32_t region = wide_region[digit];
    std::uint32_t running = 0;
    for (std::uint32_t v = 0; v < wide_buckets[digit]; ++v) {
        for (std::uint64_t c = 0; c < chunks; ++c) {
            std::uint32_t& cell = hist[c * wide_row + region + v];
            const std::uint32_t count = cell;
            cell = running;
            running += count;
        }
    }
}

template <bool FromLine, bool ToLine>
void scatter(const Exec& exec, std::uint64_t chunks, const Line& line, const SortPair* src, SortPair* dst,
             std::uint32_t* hist, std::uint64_t n, std::uint64_t chunk, unsigned digit, bool descending) {
    run_blocks(exec, chunks, 0,
               ScatterKernel<FromLine, ToLine>{line, src, dst, hist, n, chunk, digit, descending},
               "tensor.ops.sort_scatter");
}

// Sorts one long line with all workers, a and b being scratch of n pairs each.
void sort_long_line(const Exec& exec, const Line& line, std::uint64_t n, bool descending, SortPair* a, SortPair* b,
                    std::uint32_t* hist, const char* store_label) {
    const std::uint64_t chunks = chunk_count(n);
    const std::uint64_t chunk = (n + chunks - 1) / chunks;
    run_blocks(exec, chunks, 0, AllDigitHistogramKernel{line, hist, n, chunk, descending},
               "tensor.ops.sort_histogram");
    unsigned active[wide_digits];
    unsigned passes = 0;
    for (unsigned digit = 0; digit < wide_digits; ++digit) {
        if (!digit_is_constant(hist, chunks, digit, n)) active[passes++] = digit;
    }
    if (passes == 0) {
        run_elements(exec, n, IdentityPositionsKernel{line}, store_label);
        return;
    }
    SortPair* src = a;
    SortPair* dst = b;
    for (unsigned pass = 0; pass < passes; ++pass) {
        const unsigned digit = active[pass];
        if (pass > 0) {
            // Only the first pass sees the chunks in the order the counts were taken.
            run_blocks(exec, chunks, 0, DigitHistogramKernel{src, hist, n, chunk, digit, descending},
                       "tensor.ops.sort_histogram");
        }
        counts_to_offsets(hist, chunks, digit);
        const bool first = pass == 0;
        // A single pass cannot scatter a line onto itself, so it goes through scratch.
        const bool last = pass + 1 == passes && passes > 1;
        if (first) {
            scatter<true, false>(exec, chunks, line, nullptr, a, hist, n, chunk, digit, descending);
            src = a;
            dst = b;
            continue;
        }
        if (last) {
            scatter<false, true>(exec, chunks, line, src, nullptr, hist, n, chunk, digit, descending);
            return;
        }
        scatter<false, false>(exec, chunks, line, src, dst, hist, n, chunk, digit, descending);
        SortPair* t = src;
        src = dst;
        dst = t;
    }
    run_elements(exec, n, StoreLineKernel{line, src}, store_label);
}

void sort_lines(const Exec& exec, float* values, std::int64_t* indices, std::uint64_t outer, std::uint64_t size,
                std::uint64_t inner, bool descending, bool one_dimensional) {
    if (outer == 0 || size == 0 || inner == 0) return;
    if (size > std::uint64_t{UINT32_MAX}) {
        throw std::length_error(
            fmt::format("sort supports at most {} elements along the sorted dimension, got {}", UINT32_MAX, size));
    }
    const std::uint64_t lines = outer * inner;
    const char* store_label = one_dimensional ? "tensor.ops.sort1d_store" : "tensor.ops.sort2d_write_slice";

    if (size <= line_parallel_limit) {
        const std::uint64_t most_blocks = std::max<std::uint64_t>(std::uint64_t{cuda::detail::worker_count()} * 4, 1);
        const std::uint64_t per_block = (lines + most_blocks - 1) / most_blocks;
        const std::uint64_t blocks = (lines + per_block - 1) / per_block;
        Scratch scratch(exec, blocks * 2 * size * sizeof(SortPair));
        const LineSortKernel kernel{values,
                                    indices,
                                    reinterpret_cast<SortPair*>(scratch.data()),
                                    size,
                                    inner,
                                    lines,
                                    per_block,
                                    descending};
        run_blocks(exec, blocks, serial_digits * serial_buckets * sizeof(std::uint32_t), kernel,
                   one_dimensional ? "tensor.ops.sort1d_lines" : "tensor.ops.sort2d_lines");
        return;
    }

    // Long lines: one at a time, each across all workers.
    const std::uint64_t pair_bytes = size * sizeof(SortPair);
    Scratch scratch(exec, 2 * pair_bytes + chunk_count(size) * wide_row * sizeof(std::uint32_t));
    auto* a = reinterpret_cast<SortPair*>(scratch.data());
    auto* b = a + size;
    auto* hist = reinterpret_cast<std::uint32_t*>(scratch.data() + 2 * pair_bytes);
    for (std::uint64_t index = 0; index < lines; ++index) {
        const Line line{values, indices, (index / inner) * size * inner + index % inner, inner};
        sort_long_line(exec, line, size, descending, a, b, hist, store_label);
    }
}

}  // namespace

void launch_sort_1d(float* values, std::int64_t* indices, std::uint64_t n, bool descending, cuda::Stream stream) {
    sort_lines(Exec{true, stream}, values, indices, 1, n, 1, descending, true);
}

void launch_sort_2d(float* values, std::int64_t* indices, std::uint64_t outer, std::uint64_t dim_size,
                    std::uint64_t inner, int /*dim*/, bool descending, cuda::Stream stream) {
    sort_lines(Exec{true, stream}, values, indices, outer, dim_size, inner, descending, false);
}

void host_sort_lines(float* values, std::int64_t* indices, std::uint64_t outer, std::uint64_t dim_size,
                     std::uint64_t inner, bool descending) {
    sort_lines(Exec{false, nullptr}, values, indices, outer, dim_size, inner, descending, outer * inner == 1);
}

}  // namespace vnh::core::tensor_ops
