#pragma once

// The kernel launcher of the host device. Kernels are written once as plain functions
// (marked VNH_HOST_DEVICE, free of exceptions and host containers) and run across the
// oneTBB pool in one of two forms:
//   - index form: kernel(i) for every linear thread index i of the grid, or of an
//     explicit element count; the index space is cut into large contiguous chunks;
//   - block form: kernel(block) once per block, a whole block per task, with the
//     block's dynamic shared memory, for cooperative work (tiles, scans, sorts).
// A launch is checked the way CUDA checks it: a rejected configuration returns the
// CUDA status and leaves it as the thread's last error. Work runs before the launch
// returns, like every stream operation of the host device.
// Worker threads run kernels with flush-to-zero and denormals-are-zero, as device
// code does; the thread's previous floating-point mode is restored after each chunk.
// The host form runs an index space over host memory with the same chunking but with
// both bits cleared, so host data gets exact IEEE arithmetic whatever the thread's mode.
// An index may stand for more than one element of work (a row, a chunk of a slice): the
// caller says how many, and chunks are sized in elements, not indices.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/export.hpp"
#include "core/cuda/runtime/host_device.hpp"

namespace vnh::cuda {

struct Dim3 {
    unsigned x = 1;
    unsigned y = 1;
    unsigned z = 1;

    constexpr Dim3() noexcept = default;
    constexpr Dim3(unsigned x_, unsigned y_ = 1, unsigned z_ = 1) noexcept : x(x_), y(y_), z(z_) {}

    [[nodiscard]] constexpr std::uint64_t count() const noexcept {
        return std::uint64_t{x} * std::uint64_t{y} * std::uint64_t{z};
    }
    friend constexpr bool operator==(const Dim3&, const Dim3&) noexcept = default;
};

// Splits a linear index (x fastest) into coordinates within an extent.
VNH_HOST_DEVICE constexpr Dim3 unravel(std::uint64_t linear, Dim3 extent) noexcept {
    const auto x = static_cast<unsigned>(linear % extent.x);
    linear /= extent.x;
    const auto y = static_cast<unsigned>(linear % extent.y);
    return Dim3{x, y, static_cast<unsigned>(linear / extent.y)};
}

struct LaunchConfig {
    Dim3 grid{};
    Dim3 block{};
    std::size_t shared_bytes = 0;  // dynamic shared memory per block
    Stream stream = nullptr;
};

// Device limits the launcher enforces (those of a compute-capability 8.6 device).
inline constexpr unsigned max_threads_per_block = 1024;
inline constexpr Dim3 max_block_dim{1024, 1024, 64};
inline constexpr Dim3 max_grid_dim{2147483647u, 65535u, 65535u};
inline constexpr std::size_t default_max_dynamic_shared_bytes = std::size_t{48} * 1024;
inline constexpr std::size_t max_dynamic_shared_bytes_optin = std::size_t{99} * 1024;

// A 1-D configuration covering count threads with blocks of block_size.
[[nodiscard]] constexpr LaunchConfig config_for(std::uint64_t count, unsigned block_size = 256,
                                                Stream stream = nullptr) noexcept {
    const std::uint64_t blocks = block_size == 0 ? 0 : (count + block_size - 1) / block_size;
    return LaunchConfig{Dim3{static_cast<unsigned>(blocks)}, Dim3{block_size}, 0, stream};
}

// The identity under which a kernel's attributes are kept (func_set_attribute). One
// per kernel type within a library: set attributes in the library that launches.
template <class Kernel>
[[nodiscard]] const void* kernel_key() noexcept {
    static constexpr char tag = 0;
    return &tag;
}

template <class Kernel>
Status func_set_attribute(FuncAttribute attr, int value) noexcept {
    return func_set_attribute(kernel_key<std::decay_t<Kernel>>(), attr, value);
}

// Checks a launch: zero or oversized grid/block dimensions -> InvalidConfiguration,
// dynamic shared memory above the kernel's limit -> InvalidValue, unknown stream ->
// InvalidResourceHandle. A failure becomes the thread's last error.
VNH_DEVICE_API Status validate_launch(const LaunchConfig& config, const void* func) noexcept;

// What a block-form kernel receives for one block.
struct BlockContext {
    Dim3 block_idx;
    Dim3 block_dim;
    Dim3 grid_dim;
    std::uint64_t linear_block = 0;  // block_idx flattened, x fastest
    void* shared = nullptr;          // this block's dynamic shared memory (256-byte aligned)
    std::size_t shared_bytes = 0;

    [[nodiscard]] std::uint64_t thread_count() const noexcept { return block_dim.count(); }
    template <class T>
    [[nodiscard]] T* shared_as() const noexcept {
        return static_cast<T*>(shared);
    }
};

namespace detail {

// Sets (device arithmetic) or clears (exact host arithmetic) FTZ|DAZ for the life of the
// scope and restores the previous mode. The one place the launcher touches the mode.
template <bool Flush>
class FloatMode {
public:
#if defined(__x86_64__) || defined(__i386__)
    FloatMode() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(Flush ? (saved_ | flush_bits) : (saved_ & ~flush_bits)); }
    ~FloatMode() { _mm_setcsr(saved_); }

private:
    static constexpr unsigned flush_bits = 0x8040u;  // FTZ (bit 15) | DAZ (bit 6)
    unsigned saved_;
#else
    FloatMode() noexcept = default;
#endif
public:
    FloatMode(const FloatMode&) = delete;
    FloatMode& operator=(const FloatMode&) = delete;
};

using DeviceFloatMode = FloatMode<true>;
using HostFloatMode = FloatMode<false>;

// The packaged oneTBB is not instrumented, so ThreadSanitizer cannot see that a task
// starts after its launch and ends before the launch returns. These mark those two
// edges: the launcher releases `start` before fanning out and acquires `finish` after
// the join; every chunk acquires `start` first and releases `finish` last.
struct ForkJoinEdges {
    char start = 0;
    char finish = 0;
#if defined(__SANITIZE_THREAD__)
    void fork() noexcept { __tsan_release(&start); }
    void enter() noexcept { __tsan_acquire(&start); }
    void leave() noexcept { __tsan_release(&finish); }
    void join() noexcept { __tsan_acquire(&finish); }
#else
    void fork() noexcept {}
    void enter() noexcept {}
    void leave() noexcept {}
    void join() noexcept {}
#endif
};

// Threads of the pool, and the chunk size that gives each several large pieces.
VNH_DEVICE_API std::size_t worker_count() noexcept;
// The calling thread's dynamic shared memory, at least bytes long (bytes never exceeds
// the opt-in maximum). Allocated once per thread.
VNH_DEVICE_API void* block_shared_memory(std::size_t bytes) noexcept;
// Success for the default streams and live streams; else sets and returns InvalidResourceHandle.
VNH_DEVICE_API Status check_launch_stream(Stream stream) noexcept;
// Records status as the thread's last error and returns it.
VNH_DEVICE_API Status reject(Status status) noexcept;

// Below this many elements of work the task overhead outweighs it: run on the caller.
inline constexpr std::uint64_t serial_index_limit = 16384;
// Elements of work one pool chunk holds at least.
inline constexpr std::uint64_t min_chunk_indices = 8192;

// Indices per pool chunk for `count` indices of `work` elements each, or 0 when the whole
// range runs on the caller. A few chunks per worker keeps the load balanced while each
// chunk stays long and contiguous enough to stream memory at full speed.
[[nodiscard]] inline std::uint64_t chunk_indices(std::uint64_t count, std::uint64_t work) noexcept {
    if (work == 0) work = 1;
    if (count <= 1 || count <= serial_index_limit / work) return 0;
    const std::uint64_t pieces = std::uint64_t{worker_count()} * 4;
    const std::uint64_t spread = (count + pieces - 1) / pieces;
    const std::uint64_t least = (min_chunk_indices + work - 1) / work;
    return spread > least ? spread : least;
}

template <class Mode, class Kernel>
void run_indices(std::uint64_t begin, std::uint64_t end, Kernel& kernel) {
    Mode mode;
    for (std::uint64_t i = begin; i < end; ++i) {
        kernel(static_cast<std::size_t>(i));
    }
}

template <class Mode, class Kernel>
void for_each_index(std::uint64_t count, Kernel& kernel, std::uint64_t work = 1) {
    const std::uint64_t grain = chunk_indices(count, work);
    if (grain == 0) {
        run_indices<Mode>(0, count, kernel);
        return;
    }
    ForkJoinEdges edges;
    edges.fork();
    tbb::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, count, grain),
        [&kernel, &edges](const tbb::blocked_range<std::uint64_t>& r) {
            edges.enter();
            run_indices<Mode>(r.begin(), r.end(), kernel);
            edges.leave();
        },
        tbb::simple_partitioner{});
    edges.join();
}

}  // namespace detail

// Index form over the whole grid: kernel(i) for i in [0, grid.count() * block.count()).
template <class Kernel>
Status launch_index(const LaunchConfig& config, Kernel&& kernel) {
    using K = std::decay_t<Kernel>;
    if (const Status s = validate_launch(config, kernel_key<K>()); s != Status::Success) return s;
    const std::uint64_t blocks = config.grid.count();
    const std::uint64_t per_block = config.block.count();
    // The largest legal grids hold more threads than a 64-bit index can count.
    if (blocks > UINT64_MAX / per_block) return detail::reject(Status::InvalidConfiguration);
    detail::for_each_index<detail::DeviceFloatMode>(blocks * per_block, kernel);
    return Status::Success;
}

// Index form over an explicit element count: kernel(i) for i in [0, count), each index
// `work_per_index` elements of work. A count of 0 launches nothing and succeeds.
template <class Kernel>
Status launch_elements(std::uint64_t count, Kernel&& kernel, Stream stream = nullptr,
                       std::uint64_t work_per_index = 1) {
    if (const Status s = detail::check_launch_stream(stream); s != Status::Success) return s;
    if (count == 0) return Status::Success;
    detail::for_each_index<detail::DeviceFloatMode>(count, kernel, work_per_index);
    return Status::Success;
}

// Host form: kernel(i) for i in [0, count) over host memory, chunked as launch_elements
// chunks, in exact IEEE arithmetic (no flushing). No stream, no launch check.
template <class Kernel>
void host_for_each(std::uint64_t count, Kernel&& kernel, std::uint64_t work_per_index = 1) {
    if (count == 0) return;
    detail::for_each_index<detail::HostFloatMode>(count, kernel, work_per_index);
}

// Block form: kernel(const BlockContext&) once per block of the grid, each block whole
// on one worker with its own dynamic shared memory of config.shared_bytes.
template <class Kernel>
Status launch_blocks(const LaunchConfig& config, Kernel&& kernel) {
    using K = std::decay_t<Kernel>;
    if (const Status s = validate_launch(config, kernel_key<K>()); s != Status::Success) return s;
    const std::uint64_t blocks = config.grid.count();
    detail::ForkJoinEdges edges;
    auto run = [&config, &kernel, &edges](const tbb::blocked_range<std::uint64_t>& r) {
        edges.enter();
        detail::DeviceFloatMode mode;
        BlockContext ctx;
        ctx.block_dim = config.block;
        ctx.grid_dim = config.grid;
        ctx.shared_bytes = config.shared_bytes;
        ctx.shared = config.shared_bytes != 0 ? detail::block_shared_memory(config.shared_bytes) : nullptr;
        for (std::uint64_t b = r.begin(); b < r.end(); ++b) {
            ctx.linear_block = b;
            ctx.block_idx = unravel(b, config.grid);
            kernel(static_cast<const BlockContext&>(ctx));
        }
        edges.leave();
    };
    edges.fork();
    if (blocks == 1) {
        run(tbb::blocked_range<std::uint64_t>(0, 1, 1));
    } else {
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks, 1), run, tbb::auto_partitioner{});
    }
    edges.join();
    return Status::Success;
}

}  // namespace vnh::cuda
