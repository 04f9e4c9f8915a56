#pragma once

// Address space of the host device: one large reserved range per memory kind (device,
// pinned host), so telling device, pinned and foreign pointers apart is a range check.
// Inside a range, memory is handed out in size-class slots: each class keeps its own
// free list (its own lock), and fresh slots come from a lock-free bump cursor.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vnh::cuda::internal {

// Size classes: multiples of 256 bytes up to 4 KiB, then eight classes per power of
// two, so a slot wastes at most an eighth of its size. Every class is 256-aligned.
inline constexpr std::size_t class_quantum = 256;
inline constexpr std::size_t small_class_limit = 4096;
inline constexpr unsigned small_class_count = small_class_limit / class_quantum;  // 16
inline constexpr unsigned max_size_bits = 46;  // 64 TiB: larger requests cannot be served
inline constexpr unsigned class_count = small_class_count + (max_size_bits - 12) * 8;
inline constexpr std::size_t max_class_request = std::size_t{1} << max_size_bits;

constexpr unsigned size_class(std::size_t bytes) noexcept {
    if (bytes <= small_class_limit) {
        return bytes == 0 ? 0u : static_cast<unsigned>((bytes + class_quantum - 1) / class_quantum - 1);
    }
    const auto p = static_cast<unsigned>(std::bit_width(bytes - 1));  // 2^(p-1) < bytes <= 2^p
    const std::size_t step = std::size_t{1} << (p - 4);
    const std::size_t m = (bytes + step - 1) / step;  // 9..16
    return small_class_count + (p - 13) * 8 + static_cast<unsigned>(m - 9);
}

constexpr std::size_t class_bytes(unsigned cls) noexcept {
    if (cls < small_class_count) return (std::size_t{cls} + 1) * class_quantum;
    const unsigned k = cls - small_class_count;
    const unsigned p = 13 + k / 8;
    return (std::size_t{9} + k % 8) << (p - 4);
}

// Slots of large classes are aligned to 2 MiB at most, to the class's lowest set bit at least.
constexpr std::size_t class_alignment(unsigned cls) noexcept {
    const std::size_t bytes = class_bytes(cls);
    const std::size_t low = bytes & (~bytes + 1);
    return low < (std::size_t{2} << 20) ? low : (std::size_t{2} << 20);
}

struct Slot {
    std::uintptr_t address = 0;
    unsigned slot_class = 0;  // may be larger than the requested class when memory ran short
};

class SlotArena {
public:
    // Reserves address space (readable and writable, backed only when touched). The
    // reservation shrinks by halves until the system grants it.
    SlotArena(std::size_t desired_bytes, std::size_t minimum_bytes) noexcept;
    ~SlotArena();
    SlotArena(const SlotArena&) = delete;
    SlotArena& operator=(const SlotArena&) = delete;

    [[nodiscard]] bool contains(const void* p) const noexcept {
        return reinterpret_cast<std::uintptr_t>(p) - base_ < size_;
    }
    [[nodiscard]] std::uintptr_t base() const noexcept { return base_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // A slot able to hold class cls, or nullopt when the address space is exhausted.
    [[nodiscard]] std::optional<Slot> take(unsigned cls) noexcept;
    // Returns a slot; large slots give their pages back to the system.
    void give(Slot slot) noexcept;
    // Raw aligned span from the bump cursor (virtual-memory reservations); 0 when exhausted.
    [[nodiscard]] std::uintptr_t carve(std::size_t bytes, std::size_t alignment) noexcept;

private:
    struct alignas(64) FreeList {
        std::mutex mutex;
        std::vector<std::uintptr_t> slots;
    };

    std::uintptr_t base_ = 0;
    std::size_t size_ = 0;
    std::atomic<std::uintptr_t> cursor_{0};
    std::array<FreeList, class_count> free_{};
};

enum class AllocationOrigin : std::uint8_t { Plain, Pool, Pinned };

struct AllocationRecord {
    Slot slot;
    unsigned charge_class = 0;  // the class the request mapped to; what it counts
    AllocationOrigin origin = AllocationOrigin::Plain;
};

// Live allocations by base address, sharded so unrelated allocations never share a lock.
class AllocationRegistry {
public:
    bool insert(std::uintptr_t base, const AllocationRecord& record) noexcept;
    [[nodiscard]] std::optional<AllocationRecord> erase(std::uintptr_t base) noexcept;

private:
    static constexpr unsigned shard_bits = 6;
    struct alignas(64) Shard {
        std::mutex mutex;
        std::unordered_map<std::uintptr_t, AllocationRecord> records;
    };
    static unsigned shard_of(std::uintptr_t base) noexcept {
        return static_cast<unsigned>(((base >> 8) * 0x9E3779B97F4A7C15ull) >> (64 - shard_bits));
    }
    std::array<Shard, std::size_t{1} << shard_bits> shards_{};
};

}  // namespace vnh::cuda::internal
