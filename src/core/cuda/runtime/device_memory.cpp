// Device and pinned memory of the host device: allocation, the default memory pool,
// copies and fills, pointer attributes and the capacity every device byte counts against.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "core/cuda/runtime/address_space.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda/runtime/no_destructor.hpp"
#include "core/cuda/runtime/runtime_internal.hpp"

namespace vnh::cuda {

namespace internal {

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t gib = std::size_t{1} << 30;

std::size_t physical_memory_bytes() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 8 * gib;
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

// VNH_HOST_DEVICE_MEMORY_MB, a positive whole number of MiB; default half of physical memory.
std::size_t capacity_from_environment() noexcept {
    const std::size_t fallback = std::max(physical_memory_bytes() / 2, 256 * mib);
    const char* text = std::getenv("VNH_HOST_DEVICE_MEMORY_MB");
    if (text == nullptr || *text == '\0') return fallback;
    const std::string_view view(text);
    std::uint64_t megabytes = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), megabytes);
    if (error != std::errc{} || end != view.data() + view.size() || megabytes == 0 ||
        megabytes > (max_class_request / mib)) {
        std::fprintf(stderr,
                     "VNH_HOST_DEVICE_MEMORY_MB='%s' is not a whole number of MiB between 1 and %zu; "
                     "using the default of %zu MiB\n",
                     text, max_class_request / mib, fallback / mib);
        return fallback;
    }
    return static_cast<std::size_t>(megabytes) * mib;
}

void max_update(std::atomic<std::uint64_t>& high, std::uint64_t value) noexcept {
    std::uint64_t current = high.load(std::memory_order_relaxed);
    while (current < value && !high.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

struct alignas(64) PoolBin {
    std::mutex mutex;
    std::vector<Slot> blocks;
};

// The default memory pool: freed stream-ordered blocks stay reserved (and counted) in
// bins by size class until a synchronisation or a trim lets them go.
struct DefaultPool {
    std::array<PoolBin, class_count> bins{};
    std::atomic<std::uint64_t> reserved{0};
    std::atomic<std::uint64_t> used{0};
    std::atomic<std::uint64_t> reserved_high{0};
    std::atomic<std::uint64_t> used_high{0};
    std::atomic<std::uint64_t> release_threshold{0};
    std::atomic<int> reuse_follow_event_dependencies{1};
    std::atomic<int> reuse_allow_opportunistic{1};
    std::atomic<int> reuse_allow_internal_dependencies{1};
};

struct MemoryState {
    MemoryState()
        : configured_capacity(capacity_from_environment()),
          device(std::max(8 * physical_memory_bytes(), 4 * configured_capacity), gib),
          pinned(2 * physical_memory_bytes(), gib) {
        capacity.store(configured_capacity, std::memory_order_relaxed);
    }

    const std::size_t configured_capacity;
    std::atomic<std::size_t> capacity{0};
    std::atomic<std::size_t> used{0};
    std::atomic<std::uint64_t> failure_countdown{0};
    std::atomic<unsigned> failure_kinds{0};

    SlotArena device;
    SlotArena pinned;
    AllocationRegistry device_records;
    AllocationRegistry pinned_records;
    DefaultPool pool;
};

MemoryState& state() noexcept {
    static NoDestructor<MemoryState> instance;
    return instance.get();
}

// The handle of the default pool: the address of its state.
MemPool default_pool_handle() noexcept { return reinterpret_cast<MemPool>(&state().pool); }

// Lets cached pool blocks go, largest first, until the reserved figure is at most limit.
void release_cached(std::uint64_t limit) noexcept {
    MemoryState& s = state();
    DefaultPool& pool = s.pool;
    for (unsigned cls = class_count; cls-- > 0;) {
        if (pool.reserved.load(std::memory_order_relaxed) <= limit) return;
        PoolBin& bin = pool.bins[cls];
        for (;;) {
            Slot slot;
            {
                std::lock_guard lock(bin.mutex);
                if (bin.blocks.empty() || pool.reserved.load(std::memory_order_relaxed) <= limit) break;
                slot = bin.blocks.back();
                bin.blocks.pop_back();
            }
            const std::size_t bytes = class_bytes(cls);
            pool.reserved.fetch_sub(bytes, std::memory_order_relaxed);
            refund_device_bytes(bytes);
            s.device.give(slot);
        }
    }
}

Status plain_free(const AllocationRecord& record) noexcept {
    refund_device_bytes(class_bytes(record.charge_class));
    state().device.give(record.slot);
    return Status::Success;
}

void pool_free(const AllocationRecord& record) noexcept {
    DefaultPool& pool = state().pool;
    const std::size_t bytes = class_bytes(record.charge_class);
    pool.used.fetch_sub(bytes, std::memory_order_relaxed);
    PoolBin& bin = pool.bins[record.charge_class];
    {
        std::lock_guard lock(bin.mutex);
        try {
            bin.blocks.push_back(record.slot);
            return;
        } catch (...) {
            // No room to cache it: hand it straight back below.
        }
    }
    pool.reserved.fetch_sub(bytes, std::memory_order_relaxed);
    refund_device_bytes(bytes);
    state().device.give(record.slot);
}

Status free_device(void* ptr) noexcept {
    if (ptr == nullptr) return Status::Success;
    MemoryState& s = state();
    const auto base = reinterpret_cast<std::uintptr_t>(ptr);
    if (!s.device.contains(ptr)) return record(Status::InvalidValue);
    const auto found = s.device_records.erase(base);
    if (!found) return record(Status::InvalidValue);
    if (found->origin == AllocationOrigin::Pool) {
        pool_free(*found);
        return Status::Success;
    }
    return plain_free(*found);
}

bool device_visible(const void* p) noexcept {
    MemoryState& s = state();
    return s.device.contains(p) || s.pinned.contains(p);
}

std::size_t pool_worker_count() noexcept {
    const int n = tbb::info::default_concurrency();
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Large copies and fills are spread over the pool, as a device copy engine would saturate
// memory bandwidth; small ones and overlapping copies stay on the calling thread.
constexpr std::size_t parallel_bytes_threshold = 8 * mib;
constexpr std::size_t min_parallel_chunk = 1 * mib;

template <class Body>
void for_byte_chunks(std::size_t bytes, Body body) {
    const std::size_t pieces = pool_worker_count() * 2;
    std::size_t grain = (bytes + pieces - 1) / pieces;
    grain = std::max(min_parallel_chunk, (grain + 4095) & ~std::size_t{4095});
    detail::ForkJoinEdges edges;
    edges.fork();
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, bytes, grain),
        [&body, &edges](const tbb::blocked_range<std::size_t>& r) {
            edges.enter();
            body(r.begin(), r.size());
            edges.leave();
        },
        tbb::simple_partitioner{});
    edges.join();
}

void copy_bytes(void* dst, const void* src, std::size_t bytes) noexcept {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    const bool overlap = d < s + bytes && s < d + bytes;
    if (bytes < parallel_bytes_threshold || overlap) {
        std::memmove(d, s, bytes);
        return;
    }
    for_byte_chunks(bytes, [d, s](std::size_t offset, std::size_t n) { std::memcpy(d + offset, s + offset, n); });
}

void fill_bytes(void* dst, int value, std::size_t bytes) noexcept {
    auto* d = static_cast<unsigned char*>(dst);
    if (bytes < parallel_bytes_threshold) {
        std::memset(d, value, bytes);
        return;
    }
    for_byte_chunks(bytes, [d, value](std::size_t offset, std::size_t n) { std::memset(d + offset, value, n); });
}

}  // namespace

bool charge_device_bytes(std::size_t bytes) noexcept {
    MemoryState& s = state();
    const std::size_t capacity = s.capacity.load(std::memory_order_relaxed);
    std::size_t current = s.used.load(std::memory_order_relaxed);
    do {
        if (current > capacity || bytes > capacity - current) return false;
    } while (!s.used.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
    return true;
}

void refund_device_bytes(std::size_t bytes) noexcept { state().used.fetch_sub(bytes, std::memory_order_relaxed); }

std::size_t device_capacity() noexcept { return state().capacity.load(std::memory_order_relaxed); }

bool injected_allocation_failure(unsigned kind) noexcept {
    MemoryState& s = state();
    std::uint64_t remaining = s.failure_countdown.load(std::memory_order_relaxed);
    if (remaining == 0 || (s.failure_kinds.load(std::memory_order_relaxed) & kind) == 0) return false;
    while (remaining != 0) {
        if (s.failure_countdown.compare_exchange_weak(remaining, remaining - 1, std::memory_order_relaxed)) {
            return remaining == 1;
        }
    }
    return false;
}

SlotArena& device_arena() noexcept { return state().device; }

void release_pool_excess() noexcept {
    DefaultPool& pool = state().pool;
    const std::uint64_t threshold = pool.release_threshold.load(std::memory_order_relaxed);
    const std::uint64_t reserved = pool.reserved.load(std::memory_order_relaxed);
    if (reserved <= threshold || reserved <= pool.used.load(std::memory_order_relaxed)) return;
    release_cached(threshold);
}

}  // namespace internal

using namespace internal;

std::size_t allocation_size(std::size_t bytes) noexcept {
    if (bytes == 0 || bytes > max_class_request) return bytes;
    return class_bytes(size_class(bytes));
}

Status malloc(void** ptr, std::size_t bytes) noexcept {
    if (ptr == nullptr) return record(Status::InvalidValue);
    *ptr = nullptr;
    if (bytes == 0) return Status::Success;
    if (injected_allocation_failure(testing::device_allocation) || bytes > max_class_request) {
        return record(Status::MemoryAllocation);
    }
    MemoryState& s = state();
    const unsigned cls = size_class(bytes);
    const std::size_t charge = class_bytes(cls);
    if (!charge_device_bytes(charge)) return record(Status::MemoryAllocation);
    const auto slot = s.device.take(cls);
    if (!slot) {
        refund_device_bytes(charge);
        return record(Status::MemoryAllocation);
    }
    if (!s.device_records.insert(slot->address, AllocationRecord{*slot, cls, AllocationOrigin::Plain})) {
        s.device.give(*slot);
        refund_device_bytes(charge);
        return record(Status::MemoryAllocation);
    }
    *ptr = reinterpret_cast<void*>(slot->address);
    return Status::Success;
}

Status free(void* ptr) noexcept { return free_device(ptr); }

Status malloc_async(void** ptr, std::size_t bytes, Stream stream) noexcept {
    if (ptr == nullptr) return record(Status::InvalidValue);
    *ptr = nullptr;
    if (const Status st = validate_stream(stream); st != Status::Success) return record(st);
    if (bytes == 0) return Status::Success;
    if (injected_allocation_failure(testing::async_allocation) || bytes > max_class_request) {
        return record(Status::MemoryAllocation);
    }
    MemoryState& s = state();
    DefaultPool& pool = s.pool;
    const unsigned cls = size_class(bytes);
    const std::size_t charge = class_bytes(cls);

    std::optional<Slot> slot;
    {
        PoolBin& bin = pool.bins[cls];
        std::lock_guard lock(bin.mutex);
        if (!bin.blocks.empty()) {
            slot = bin.blocks.back();
            bin.blocks.pop_back();
        }
    }
    if (!slot) {
        // A fresh block; when the device is full, the pool first lets go of what it caches.
        if (!charge_device_bytes(charge)) {
            release_cached(0);
            if (!charge_device_bytes(charge)) return record(Status::MemoryAllocation);
        }
        slot = s.device.take(cls);
        if (!slot) {
            refund_device_bytes(charge);
            return record(Status::MemoryAllocation);
        }
        max_update(pool.reserved_high, pool.reserved.fetch_add(charge, std::memory_order_relaxed) + charge);
    }
    if (!s.device_records.insert(slot->address, AllocationRecord{*slot, cls, AllocationOrigin::Pool})) {
        pool.reserved.fetch_sub(charge, std::memory_order_relaxed);
        refund_device_bytes(charge);
        s.device.give(*slot);
        return record(Status::MemoryAllocation);
    }
    max_update(pool.used_high, pool.used.fetch_add(charge, std::memory_order_relaxed) + charge);
    *ptr = reinterpret_cast<void*>(slot->address);
    return Status::Success;
}

Status free_async(void* ptr, Stream stream) noexcept {
    if (const Status st = validate_stream(stream); st != Status::Success) return record(st);
    return free_device(ptr);
}

Status host_alloc(void** ptr, std::size_t bytes, unsigned flags) noexcept {
    constexpr unsigned known_flags = host_alloc_portable | host_alloc_mapped | host_alloc_write_combined;
    if (ptr == nullptr || (flags & ~known_flags) != 0) return record(Status::InvalidValue);
    *ptr = nullptr;
    if (bytes == 0) return Status::Success;
    if (injected_allocation_failure(testing::pinned_allocation) || bytes > max_class_request) {
        return record(Status::MemoryAllocation);
    }
    MemoryState& s = state();
    const unsigned cls = size_class(bytes);
    const auto slot = s.pinned.take(cls);
    if (!slot) return record(Status::MemoryAllocation);
    if (!s.pinned_records.insert(slot->address, AllocationRecord{*slot, cls, AllocationOrigin::Pinned})) {
        s.pinned.give(*slot);
        return record(Status::MemoryAllocation);
    }
    *ptr = reinterpret_cast<void*>(slot->address);
    return Status::Success;
}

Status malloc_host(void** ptr, std::size_t bytes) noexcept { return host_alloc(ptr, bytes, host_alloc_default); }

Status free_host(void* ptr) noexcept {
    if (ptr == nullptr) return Status::Success;
    MemoryState& s = state();
    if (!s.pinned.contains(ptr)) return record(Status::InvalidValue);
    const auto found = s.pinned_records.erase(reinterpret_cast<std::uintptr_t>(ptr));
    if (!found) return record(Status::InvalidValue);
    s.pinned.give(found->slot);
    return Status::Success;
}

Status memcpy(void* dst, const void* src, std::size_t bytes, MemcpyKind kind) noexcept {
    const int k = static_cast<int>(kind);
    if (k < 0 || k > static_cast<int>(MemcpyKind::Default)) return record(Status::InvalidMemcpyDirection);
    if (bytes == 0) return Status::Success;
    if (dst == nullptr || src == nullptr) return record(Status::InvalidValue);
    // The device side of a directed copy must be memory the device can reach.
    const bool device_dst = kind == MemcpyKind::HostToDevice || kind == MemcpyKind::DeviceToDevice;
    const bool device_src = kind == MemcpyKind::DeviceToHost || kind == MemcpyKind::DeviceToDevice;
    if ((device_dst && !device_visible(dst)) || (device_src && !device_visible(src))) {
        return record(Status::InvalidValue);
    }
    copy_bytes(dst, src, bytes);
    return Status::Success;
}

Status memcpy_async(void* dst, const void* src, std::size_t bytes, MemcpyKind kind, Stream stream) noexcept {
    if (const Status st = validate_stream(stream); st != Status::Success) return record(st);
    return vnh::cuda::memcpy(dst, src, bytes, kind);
}

Status memset(void* dst, int value, std::size_t bytes) noexcept {
    if (bytes == 0) return Status::Success;
    if (dst == nullptr || !device_visible(dst)) return record(Status::InvalidValue);
    fill_bytes(dst, value, bytes);
    return Status::Success;
}

Status memset_async(void* dst, int value, std::size_t bytes, Stream stream) noexcept {
    if (const Status st = validate_stream(stream); st != Status::Success) return record(st);
    return vnh::cuda::memset(dst, value, bytes);
}

Status pointer_get_attributes(PointerAttributes* attributes, const void* ptr) noexcept {
    if (attributes == nullptr) return record(Status::InvalidValue);
    MemoryState& s = state();
    PointerAttributes result;
    if (ptr != nullptr && s.device.contains(ptr)) {
        result.type = MemoryType::Device;
        result.device = host_device_ordinal;
        result.device_pointer = const_cast<void*>(ptr);
    } else if (ptr != nullptr && s.pinned.contains(ptr)) {
        result.type = MemoryType::Host;
        result.device = host_device_ordinal;
        result.device_pointer = const_cast<void*>(ptr);
        result.host_pointer = const_cast<void*>(ptr);
    }
    *attributes = result;
    return Status::Success;
}

Status mem_get_info(std::size_t* free, std::size_t* total) noexcept {
    if (free == nullptr || total == nullptr) return record(Status::InvalidValue);
    MemoryState& s = state();
    const std::size_t capacity = s.capacity.load(std::memory_order_relaxed);
    const std::size_t used = s.used.load(std::memory_order_relaxed);
    *total = capacity;
    *free = used < capacity ? capacity - used : 0;
    return Status::Success;
}

Status device_get_default_mem_pool(MemPool* pool, int device) noexcept {
    if (pool == nullptr) return record(Status::InvalidValue);
    if (device != host_device_ordinal) return record(Status::InvalidDevice);
    *pool = default_pool_handle();
    return Status::Success;
}

Status mem_pool_set_attribute(MemPool pool, MemPoolAttr attr, void* value) noexcept {
    if (pool != default_pool_handle() || value == nullptr) return record(Status::InvalidValue);
    DefaultPool& p = state().pool;
    switch (attr) {
        case MemPoolAttr::ReuseFollowEventDependencies:
            p.reuse_follow_event_dependencies.store(*static_cast<int*>(value) != 0 ? 1 : 0);
            return Status::Success;
        case MemPoolAttr::ReuseAllowOpportunistic:
            p.reuse_allow_opportunistic.store(*static_cast<int*>(value) != 0 ? 1 : 0);
            return Status::Success;
        case MemPoolAttr::ReuseAllowInternalDependencies:
            p.reuse_allow_internal_dependencies.store(*static_cast<int*>(value) != 0 ? 1 : 0);
            return Status::Success;
        case MemPoolAttr::ReleaseThreshold:
            p.release_threshold.store(*static_cast<std::uint64_t*>(value));
            return Status::Success;
        case MemPoolAttr::ReservedMemHigh:
            // Only a reset is allowed: the high-water mark restarts from the current figure.
            if (*static_cast<std::uint64_t*>(value) != 0) return record(Status::InvalidValue);
            p.reserved_high.store(p.reserved.load());
            return Status::Success;
        case MemPoolAttr::UsedMemHigh:
            if (*static_cast<std::uint64_t*>(value) != 0) return record(Status::InvalidValue);
            p.used_high.store(p.used.load());
            return Status::Success;
        case MemPoolAttr::ReservedMemCurrent:
        case MemPoolAttr::UsedMemCurrent:
            break;
    }
    return record(Status::InvalidValue);
}

Status mem_pool_get_attribute(MemPool pool, MemPoolAttr attr, void* value) noexcept {
    if (pool != default_pool_handle() || value == nullptr) return record(Status::InvalidValue);
    DefaultPool& p = state().pool;
    auto put64 = [value](std::uint64_t v) {
        *static_cast<std::uint64_t*>(value) = v;
        return Status::Success;
    };
    switch (attr) {
        case MemPoolAttr::ReuseFollowEventDependencies:
            *static_cast<int*>(value) = p.reuse_follow_event_dependencies.load();
            return Status::Success;
        case MemPoolAttr::ReuseAllowOpportunistic:
            *static_cast<int*>(value) = p.reuse_allow_opportunistic.load();
            return Status::Success;
        case MemPoolAttr::ReuseAllowInternalDependencies:
            *static_cast<int*>(value) = p.reuse_allow_internal_dependencies.load();
            return Status::Success;
        case MemPoolAttr::ReleaseThreshold: return put64(p.release_threshold.load());
        case MemPoolAttr::ReservedMemCurrent: return put64(p.reserved.load());
        case MemPoolAttr::ReservedMemHigh: return put64(std::max(p.reserved_high.load(), p.reserved.load()));
        case MemPoolAttr::UsedMemCurrent: return put64(p.used.load());
        case MemPoolAttr::UsedMemHigh: return put64(std::max(p.used_high.load(), p.used.load()));
    }
    return record(Status::InvalidValue);
}

Status mem_pool_trim_to(MemPool pool, std::size_t min_bytes_to_keep) noexcept {
    if (pool != default_pool_handle()) return record(Status::InvalidValue);
    release_cached(min_bytes_to_keep);
    return Status::Success;
}

namespace testing {

void fail_nth_allocation(std::uint64_t nth, unsigned kinds) noexcept {
    MemoryState& s = state();
    s.failure_kinds.store(kinds, std::memory_order_relaxed);
    s.failure_countdown.store(nth, std::memory_order_relaxed);
}

std::size_t set_device_capacity(std::size_t bytes) noexcept {
    MemoryState& s = state();
    return s.capacity.exchange(bytes == 0 ? s.configured_capacity : bytes);
}

std::size_t configured_device_capacity() noexcept { return state().configured_capacity; }

std::size_t device_bytes_in_use() noexcept { return state().used.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace vnh::cuda
