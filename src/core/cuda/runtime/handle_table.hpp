#pragma once

// Generation-checked handle table: a handle names a slot and the generation it was
// created in, so a handle that outlived its object is recognised (not dereferenced)
// and answered with an error, as CUDA answers a destroyed stream or event. Slots are
// never freed or moved; each has its own lock, and lookups take no table-wide lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vnh::cuda::internal {

template <class State>
class HandleTable {
public:
    // Creates a live slot holding State{} and returns its handle; 0 when out of memory.
    std::uint64_t create() noexcept {
        std::uint32_t index = 0;
        {
            std::lock_guard lock(table_mutex_);
            if (!free_.empty()) {
                index = free_.back();
                free_.pop_back();
            } else {
                if (next_ == max_chunks * chunk_size) return 0;
                index = next_;
                const std::uint32_t chunk = index / chunk_size;
                if (chunks_[chunk].load(std::memory_order_relaxed) == nullptr) {
                    try {
                        storage_.push_back(std::make_unique<Entry[]>(chunk_size));
                    } catch (...) {
                        return 0;
                    }
                    chunks_[chunk].store(storage_.back().get(), std::memory_order_release);
                }
                ++next_;
            }
        }
        Entry& e = *entry(index);
        std::lock_guard lock(e.mutex);
        e.live = true;
        e.state = State{};
        return (std::uint64_t{e.generation} << 32) | (std::uint64_t{index} + 1);
    }

    // Runs fn(State&) under the slot's lock when the handle is live; false otherwise.
    template <class Fn>
    bool with(std::uint64_t handle, Fn&& fn) noexcept(noexcept(fn(std::declval<State&>()))) {
        Entry* e = lookup(handle);
        if (e == nullptr) return false;
        std::lock_guard lock(e->mutex);
        if (!e->live || e->generation != generation_of(handle)) return false;
        fn(e->state);
        return true;
    }

    // Runs fn(State&) under the lock, then retires the slot; false for a stale handle.
    template <class Fn>
    bool destroy(std::uint64_t handle, Fn&& fn) noexcept {
        Entry* e = lookup(handle);
        if (e == nullptr) return false;
        {
            std::lock_guard lock(e->mutex);
            if (!e->live || e->generation != generation_of(handle)) return false;
            fn(e->state);
            e->state = State{};
            e->live = false;
            ++e->generation;
            if (e->generation == 0) e->generation = 1;
        }
        std::lock_guard lock(table_mutex_);
        try {
            free_.push_back(index_of(handle));
        } catch (...) {
            // The slot stays unused rather than risk handing it out twice.
        }
        return true;
    }

    // Runs fn(State&) for every live slot, one slot lock at a time.
    template <class Fn>
    void for_each_live(Fn&& fn) {
        std::uint32_t count = 0;
        {
            std::lock_guard lock(table_mutex_);
            count = next_;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            Entry& e = *entry(i);
            std::lock_guard lock(e.mutex);
            if (e.live) fn(e.state);
        }
    }

private:
    static constexpr std::uint32_t chunk_size = 1024;
    static constexpr std::uint32_t max_chunks = 4096;

    struct Entry {
        std::mutex mutex;
        std::uint32_t generation = 1;
        bool live = false;
        State state{};
    };

    static std::uint32_t generation_of(std::uint64_t handle) noexcept {
        return static_cast<std::uint32_t>(handle >> 32);
    }
    static std::uint32_t index_of(std::uint64_t handle) noexcept {
        return static_cast<std::uint32_t>(handle & 0xFFFFFFFFu) - 1;
    }

    Entry* entry(std::uint32_t index) noexcept {
        Entry* chunk = chunks_[index / chunk_size].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : chunk + index % chunk_size;
    }

    Entry* lookup(std::uint64_t handle) noexcept {
        if ((handle & 0xFFFFFFFFu) == 0 || generation_of(handle) == 0) return nullptr;
        const std::uint32_t index = index_of(handle);
        if (index >= max_chunks * chunk_size) return nullptr;
        return entry(index);
    }

    std::array<std::atomic<Entry*>, max_chunks> chunks_{};
    std::mutex table_mutex_;
    std::vector<std::unique_ptr<Entry[]>> storage_;
    std::vector<std::uint32_t> free_;
    std::uint32_t next_ = 0;
};

}  // namespace vnh::cuda::internal
