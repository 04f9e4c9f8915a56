#pragma once

// A bump allocator of device memory for the short-lived activations of a network's
// forward pass. A model binds its arena to the calling thread for the pass; while it is
// bound, the tensor creation entry takes CUDA storage from the arena's block first.
//
// The arena sizes itself: a pass that does not fit measures its demand (requests keep
// advancing the offset after the first miss), and `end` grows the block to that demand,
// so the next identical pass is served without any allocation. Blocks never shrink.
//
// The block is held through a shared owner. Tensors cut from it keep a copy of that
// owner, so a block outlives a growth while any of them lives, and goes back to the
// memory pool, on the stream it was allocated for, when its last holder lets go.
//
// Every pointer handed out is the block's base plus a multiple of 256 bytes. An arena has
// no lock: one thread uses it at a time. Memory handed out after a mark is handed out
// again after `rewind` to that mark, which is safe in stream order only.

#include <cstdint>
#include <memory>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core::nn {

class VNH_CORE_API ActivationArena {
public:
    static constexpr std::uint64_t kAlignment = 256;

    ActivationArena() noexcept = default;
    // Copies share the block; a moved-from arena keeps its sizes but no longer owns it.
    ActivationArena(const ActivationArena&) = default;
    ActivationArena(ActivationArena&&) noexcept = default;
    ActivationArena& operator=(const ActivationArena&) = default;
    ActivationArena& operator=(ActivationArena&&) noexcept = default;
    // Drops this arena's share of the block only.
    ~ActivationArena() = default;

    // Starts a pass on `stream`: the offset returns to 0.
    void begin(cuda::Stream stream) noexcept;
    // `bytes` rounded up to 256 from the block, or null (never for lack of a lock or a
    // pool: a miss only raises the high-water mark). Null and no change for 0 bytes.
    [[nodiscard]] void* try_alloc(std::uint64_t bytes) noexcept;
    [[nodiscard]] std::uint64_t mark() const noexcept { return offset_; }
    // Hands out again what was handed out after `mark`; not checked.
    void rewind(std::uint64_t mark) noexcept { offset_ = mark; }
    // Ends a pass; grows the block when the pass needed more than it holds. A failed
    // growth throws and leaves block and high water as they were, so the next `end`
    // tries again.
    void end();

    [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::uint64_t high_water() const noexcept { return high_water_; }
    [[nodiscard]] std::shared_ptr<void> owner() const noexcept { return owner_; }
    [[nodiscard]] void* base() const noexcept { return base_; }
    [[nodiscard]] cuda::Stream stream() const noexcept { return stream_; }

    // The calling thread's bound arena; null when none.
    [[nodiscard]] static ActivationArena* current() noexcept;
    // Binds `arena` (null allowed) to the calling thread.
    static void bind(ActivationArena* arena) noexcept;

private:
    // Replaces the block by one covering the high water, on the current stream.
    void commit();

    std::shared_ptr<void> owner_;
    void* base_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t high_water_ = 0;
    cuda::Stream stream_ = nullptr;
};

// Binds an arena to the calling thread for the life of the scope; guards nest.
class VNH_CORE_API ActivationArenaGuard {
public:
    explicit ActivationArenaGuard(ActivationArena& arena) noexcept;
    ~ActivationArenaGuard();
    ActivationArenaGuard(const ActivationArenaGuard&) = delete;
    ActivationArenaGuard& operator=(const ActivationArenaGuard&) = delete;

private:
    ActivationArena* previous_;
};

// Device memory cut from the calling thread's bound arena, with the block's owner that
// the new storage must hold to keep the block alive.
struct ArenaAllocation {
    void* ptr = nullptr;
    std::shared_ptr<void> owner;
};

// For the tensor creation entry: `bytes` from the thread's bound arena; an empty result
// (null pointer, no owner) when no arena is bound, for 0 bytes, or when it does not fit,
// and the caller then allocates from the pool.
[[nodiscard]] VNH_CORE_API ArenaAllocation take_activation_arena_bytes(std::uint64_t bytes) noexcept;

}  // namespace vnh::core::nn
