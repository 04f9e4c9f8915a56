#include "core/cuda/runtime/address_space.hpp"

#include <sys/mman.h>

namespace vnh::cuda::internal {

namespace {

// Freed slots from this size up give their pages back, so freed device memory stops
// costing host memory; smaller ones stay resident for quick reuse.
constexpr std::size_t decommit_threshold = std::size_t{1} << 20;

// How far up a request may borrow a free slot of a larger class once the cursor is spent.
constexpr unsigned borrow_span = 24;

constexpr std::uintptr_t align_up(std::uintptr_t v, std::size_t a) noexcept {
    return (v + a - 1) & ~(std::uintptr_t{a} - 1);
}

}  // namespace

SlotArena::SlotArena(std::size_t desired_bytes, std::size_t minimum_bytes) noexcept {
    constexpr std::size_t base_alignment = std::size_t{2} << 20;
    for (std::size_t bytes = desired_bytes; bytes >= minimum_bytes && bytes >= base_alignment; bytes /= 2) {
        // Readable and writable without a commit charge: pages exist once touched.
        void* p = ::mmap(nullptr, bytes + base_alignment, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) continue;
        const auto raw = reinterpret_cast<std::uintptr_t>(p);
        const std::uintptr_t aligned = align_up(raw, base_alignment);
        if (aligned != raw) ::munmap(p, aligned - raw);
        const std::uintptr_t tail = aligned + bytes;
        const std::uintptr_t raw_end = raw + bytes + base_alignment;
        if (raw_end != tail) ::munmap(reinterpret_cast<void*>(tail), raw_end - tail);
        base_ = aligned;
        size_ = bytes;
        cursor_.store(aligned, std::memory_order_relaxed);
        return;
    }
}

SlotArena::~SlotArena() {
    if (size_ != 0) ::munmap(reinterpret_cast<void*>(base_), size_);
}

std::uintptr_t SlotArena::carve(std::size_t bytes, std::size_t alignment) noexcept {
    const std::uintptr_t end_limit = base_ + size_;
    std::uintptr_t current = cursor_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uintptr_t start = align_up(current, alignment);
        if (start < current || start > end_limit || bytes > end_limit - start) return 0;
        if (cursor_.compare_exchange_weak(current, start + bytes, std::memory_order_relaxed)) return start;
    }
}

std::optional<Slot> SlotArena::take(unsigned cls) noexcept {
    {
        FreeList& list = free_[cls];
        std::lock_guard lock(list.mutex);
        if (!list.slots.empty()) {
            const std::uintptr_t address = list.slots.back();
            list.slots.pop_back();
            return Slot{address, cls};
        }
    }
    if (const std::uintptr_t address = carve(class_bytes(cls), class_alignment(cls)); address != 0) {
        return Slot{address, cls};
    }
    // Address space spent: borrow a free slot of a somewhat larger class.
    for (unsigned larger = cls + 1; larger < class_count && larger <= cls + borrow_span; ++larger) {
        FreeList& list = free_[larger];
        std::lock_guard lock(list.mutex);
        if (!list.slots.empty()) {
            const std::uintptr_t address = list.slots.back();
            list.slots.pop_back();
            return Slot{address, larger};
        }
    }
    return std::nullopt;
}

void SlotArena::give(Slot slot) noexcept {
    const std::size_t bytes = class_bytes(slot.slot_class);
    if (bytes >= decommit_threshold) {
        // Whole pages only; a slot's first and last partial pages may be shared.
        const std::uintptr_t first = align_up(slot.address, 4096);
        const std::uintptr_t last = (slot.address + bytes) & ~std::uintptr_t{4095};
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
    FreeList& list = free_[slot.slot_class];
    std::lock_guard lock(list.mutex);
    try {
        list.slots.push_back(slot.address);
    } catch (...) {
        // Without host memory for the list entry the slot's addresses stay unused.
    }
}

bool AllocationRegistry::insert(std::uintptr_t base, const AllocationRecord& record) noexcept {
    Shard& shard = shards_[shard_of(base)];
    std::lock_guard lock(shard.mutex);
    try {
        return shard.records.emplace(base, record).second;
    } catch (...) {
        return false;
    }
}

std::optional<AllocationRecord> AllocationRegistry::erase(std::uintptr_t base) noexcept {
    Shard& shard = shards_[shard_of(base)];
    std::lock_guard lock(shard.mutex);
    const auto it = shard.records.find(base);
    if (it == shard.records.end()) return std::nullopt;
    const AllocationRecord record = it->second;
    shard.records.erase(it);
    return record;
}

}  // namespace vnh::cuda::internal
