// Virtual memory of the host device (the driver's reserve / create / map / set-access
// / unmap / release calls). Reservations are carved from the device address range, so
// mapped memory reads as device memory, and sealed with PROT_NONE. A physical handle
// is a memory file counted against the device capacity; mapping places it inside a
// reservation and set-access opens it. Unmapping replaces the range with a fresh
// inaccessible mapping, which also gives its pages back.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/no_destructor.hpp"
#include "core/cuda/runtime/runtime_internal.hpp"

namespace vnh::cuda {

namespace internal {

namespace {

struct Mapping {
    std::size_t size = 0;
    MemHandle handle = 0;
};

struct Reservation {
    std::size_t size = 0;
    std::map<std::uintptr_t, Mapping> mappings;  // by start address
};

struct Physical {
    int fd = -1;
    std::size_t size = 0;
    unsigned mappings = 0;
    bool released = false;
};

struct Span {
    std::uintptr_t base = 0;
    std::size_t size = 0;
};

struct VirtualMemory {
    std::mutex mutex;
    std::map<std::uintptr_t, Reservation> reservations;  // by base
    std::unordered_map<MemHandle, Physical> physicals;
    std::vector<Span> free_spans;  // returned reservations, reused before carving anew
    MemHandle next_handle = 1;
};

VirtualMemory& vm() noexcept {
    static NoDestructor<VirtualMemory> instance;
    return instance.get();
}

bool aligned(std::uintptr_t v) noexcept { return v % vmm_granularity == 0; }

bool seal(std::uintptr_t base, std::size_t size) noexcept {
    void* p = ::mmap(reinterpret_cast<void*>(base), size, PROT_NONE,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p != MAP_FAILED;
}

// Back to ordinary device address space, readable and writable once more.
bool unseal(std::uintptr_t base, std::size_t size) noexcept {
    void* p = ::mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                     MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p != MAP_FAILED;
}

bool valid_location(const MemLocation& location) noexcept {
    return location.type == MemLocationType::Device;
}

DriverStatus check_prop(const MemAllocationProp* prop) noexcept {
    if (prop == nullptr || prop->type != MemAllocationType::Pinned || !valid_location(prop->location)) {
        return DriverStatus::InvalidValue;
    }
    if (prop->location.id != host_device_ordinal) return DriverStatus::InvalidDevice;
    return DriverStatus::Success;
}

void destroy_physical(VirtualMemory& v, MemHandle handle) noexcept {
    const auto it = v.physicals.find(handle);
    if (it == v.physicals.end()) return;
    ::close(it->second.fd);
    refund_device_bytes(it->second.size);
    v.physicals.erase(it);
}

// The reservation that holds [ptr, ptr + size), or end().
std::map<std::uintptr_t, Reservation>::iterator find_reservation(VirtualMemory& v, std::uintptr_t ptr,
                                                                 std::size_t size) {
    auto it = v.reservations.upper_bound(ptr);
    if (it == v.reservations.begin()) return v.reservations.end();
    --it;
    if (ptr - it->first >= it->second.size || size > it->second.size - (ptr - it->first)) {
        return v.reservations.end();
    }
    return it;
}

// The mappings that exactly tile [ptr, ptr + size), or an empty list.
std::vector<std::map<std::uintptr_t, Mapping>::iterator> tiling_mappings(Reservation& r, std::uintptr_t ptr,
                                                                        std::size_t size) {
    std::vector<std::map<std::uintptr_t, Mapping>::iterator> result;
    std::uintptr_t cursor = ptr;
    auto it = r.mappings.find(ptr);
    while (it != r.mappings.end() && it->first == cursor && cursor < ptr + size) {
        result.push_back(it);
        cursor += it->second.size;
        ++it;
    }
    if (cursor != ptr + size) result.clear();
    return result;
}

// The mappings overlapping [ptr, ptr + size) cover it without gaps.
bool fully_mapped(Reservation& r, std::uintptr_t ptr, std::size_t size) {
    auto it = r.mappings.upper_bound(ptr);
    if (it == r.mappings.begin()) return false;
    --it;
    std::uintptr_t cursor = ptr;
    for (; it != r.mappings.end() && cursor < ptr + size; ++it) {
        if (it->first > cursor || it->first + it->second.size <= cursor) return false;
        cursor = it->first + it->second.size;
    }
    return cursor >= ptr + size;
}

template <class Body>
DriverStatus guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return DriverStatus::OutOfMemory;
    }
}

}  // namespace

}  // namespace internal

using namespace internal;

DriverStatus mem_get_allocation_granularity(std::size_t* granularity, const MemAllocationProp* prop,
                                            MemAllocationGranularityFlags option) noexcept {
    if (granularity == nullptr) return DriverStatus::InvalidValue;
    if (option != MemAllocationGranularityFlags::Minimum && option != MemAllocationGranularityFlags::Recommended) {
        return DriverStatus::InvalidValue;
    }
    if (const DriverStatus st = check_prop(prop); st != DriverStatus::Success) return st;
    *granularity = vmm_granularity;
    return DriverStatus::Success;
}

DriverStatus mem_address_reserve(DevicePtr* ptr, std::size_t size, std::size_t alignment, DevicePtr /*addr*/,
                                 unsigned long long flags) noexcept {
    if (ptr == nullptr || size == 0 || !aligned(size) || flags != 0) return DriverStatus::InvalidValue;
    if (alignment != 0 && (alignment & (alignment - 1)) != 0) return DriverStatus::InvalidValue;
    const std::size_t align = alignment > vmm_granularity ? alignment : vmm_granularity;
    return guarded([&] {
        VirtualMemory& v = vm();
        std::lock_guard lock(v.mutex);
        std::uintptr_t base = 0;
        for (auto it = v.free_spans.begin(); it != v.free_spans.end(); ++it) {
            const std::uintptr_t start = (it->base + align - 1) & ~(std::uintptr_t{align} - 1);
            if (start - it->base <= it->size && size <= it->size - (start - it->base)) {
                const Span span = *it;
                v.free_spans.erase(it);
                if (start > span.base) v.free_spans.push_back(Span{span.base, start - span.base});
                const std::uintptr_t end = start + size;
                if (end < span.base + span.size) v.free_spans.push_back(Span{end, span.base + span.size - end});
                base = start;
                break;
            }
        }
        if (base == 0) base = device_arena().carve(size, align);
        if (base == 0) return DriverStatus::OutOfMemory;
        if (!seal(base, size)) {
            v.free_spans.push_back(Span{base, size});
            return DriverStatus::OutOfMemory;
        }
        v.reservations.emplace(base, Reservation{size, {}});
        *ptr = base;
        return DriverStatus::Success;
    });
}

DriverStatus mem_address_free(DevicePtr ptr, std::size_t size) noexcept {
    return guarded([&] {
        VirtualMemory& v = vm();
        std::lock_guard lock(v.mutex);
        const auto it = v.reservations.find(ptr);
        if (it == v.reservations.end() || it->second.size != size) return DriverStatus::InvalidValue;
        // Freeing under live mappings would strand their physical memory: unmap first.
        if (!it->second.mappings.empty()) return DriverStatus::InvalidValue;
        if (!unseal(ptr, size)) return DriverStatus::Unknown;
        v.reservations.erase(it);
        v.free_spans.push_back(Span{ptr, size});
        return DriverStatus::Success;
    });
}

DriverStatus mem_create(MemHandle* handle, std::size_t size, const MemAllocationProp* prop,
                        unsigned long long flags) noexcept {
    if (handle == nullptr || size == 0 || !aligned(size) || flags != 0) return DriverStatus::InvalidValue;
    if (const DriverStatus st = check_prop(prop); st != DriverStatus::Success) return st;
    if (injected_allocation_failure(testing::physical_allocation)) return DriverStatus::OutOfMemory;
    if (!charge_device_bytes(size)) return DriverStatus::OutOfMemory;
    const int fd = ::memfd_create("vnh-device-memory", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0) ::close(fd);
        refund_device_bytes(size);
        return DriverStatus::OutOfMemory;
    }
    const DriverStatus st = guarded([&] {
        VirtualMemory& v = vm();
        std::lock_guard lock(v.mutex);
        const MemHandle id = v.next_handle++;
        v.physicals.emplace(id, Physical{fd, size, 0, false});
        *handle = id;
        return DriverStatus::Success;
    });
    if (st != DriverStatus::Success) {
        ::close(fd);
        refund_device_bytes(size);
    }
    return st;
}

DriverStatus mem_release(MemHandle handle) noexcept {
    VirtualMemory& v = vm();
    std::lock_guard lock(v.mutex);
    const auto it = v.physicals.find(handle);
    if (it == v.physicals.end() || it->second.released) return DriverStatus::InvalidValue;
    it->second.released = true;
    // Memory still mapped somewhere lives on until its last unmap.
    if (it->second.mappings == 0) destroy_physical(v, handle);
    return DriverStatus::Success;
}

DriverStatus mem_map(DevicePtr ptr, std::size_t size, std::size_t offset, MemHandle handle,
                     unsigned long long flags) noexcept {
    if (flags != 0 || size == 0 || !aligned(ptr) || !aligned(size) || !aligned(offset)) {
        return DriverStatus::InvalidValue;
    }
    return guarded([&] {
        VirtualMemory& v = vm();
        std::lock_guard lock(v.mutex);
        const auto phys = v.physicals.find(handle);
        if (phys == v.physicals.end() || phys->second.released) return DriverStatus::InvalidValue;
        if (offset > phys->second.size || size > phys->second.size - offset) return DriverStatus::InvalidValue;
        const auto res = find_reservation(v, ptr, size);
        if (res == v.reservations.end()) return DriverStatus::InvalidValue;
        auto& mappings = res->second.mappings;
        const auto next = mappings.lower_bound(ptr);
        if (next != mappings.end() && next->first < ptr + size) return DriverStatus::InvalidValue;
        if (next != mappings.begin()) {
            const auto prev = std::prev(next);
            if (prev->first + prev->second.size > ptr) return DriverStatus::InvalidValue;
        }
        // Mapped but not yet accessible: access is granted by mem_set_access.
        void* p = ::mmap(reinterpret_cast<void*>(ptr), size, PROT_NONE, MAP_FIXED | MAP_SHARED, phys->second.fd,
                         static_cast<off_t>(offset));
        if (p == MAP_FAILED) {
            seal(ptr, size);
            return DriverStatus::OutOfMemory;
        }
        mappings.emplace(ptr, Mapping{size, handle});
        ++phys->second.mappings;
        return DriverStatus::Success;
    });
}

DriverStatus mem_set_access(DevicePtr ptr, std::size_t size, const MemAccessDesc* desc, std::size_t count) noexcept {
    if (desc == nullptr || count == 0 || size == 0 || !aligned(ptr) || !aligned(size)) {
        return DriverStatus::InvalidValue;
    }
    int protection = PROT_NONE;
    for (std::size_t i = 0; i < count; ++i) {
        if (!valid_location(desc[i].location)) return DriverStatus::InvalidValue;
        if (desc[i].location.id != host_device_ordinal) return DriverStatus::InvalidDevice;
        switch (desc[i].flags) {
            case MemAccessFlags::ProtNone: protection = PROT_NONE; break;
            case MemAccessFlags::ProtRead: protection = PROT_READ; break;
            case MemAccessFlags::ProtReadWrite: protection = PROT_READ | PROT_WRITE; break;
            default: return DriverStatus::InvalidValue;
        }
    }
    return guarded([&] {
        VirtualMemory& v = vm();
        std::lock_guard lock(v.mutex);
        const auto res = find_reservation(v, ptr, size);
        if (res == v.reservations.end() || !fully_mapped(res->second, ptr, size)) return DriverStatus::InvalidValue;
        if (::mprotect(reinterpret_cast<void*>(ptr), size, protection) != 0) return DriverStatus::OutOfMemory;
        return DriverStatus::Success;
    });
}

DriverStatus mem_unmap(DevicePtr ptr, std::size_t size) noexcept {
    if (size == 0 || !aligned(ptr) || !aligned(size)) return DriverStatus::InvalidValue;
    return guarded([&] {
        VirtualMemory& v = vm();
        std::lock_guard lock(v.mutex);
        const auto res = find_reservation(v, ptr, size);
        if (res == v.reservations.end()) return DriverStatus::InvalidValue;
        const auto covered = tiling_mappings(res->second, ptr, size);
        if (covered.empty()) return DriverStatus::InvalidValue;
        if (!seal(ptr, size)) return DriverStatus::Unknown;
        for (const auto& it : covered) {
            const MemHandle handle = it->second.handle;
            res->second.mappings.erase(it);
            const auto phys = v.physicals.find(handle);
            if (phys != v.physicals.end() && --phys->second.mappings == 0 && phys->second.released) {
                destroy_physical(v, handle);
            }
        }
        return DriverStatus::Success;
    });
}

}  // namespace vnh::cuda
