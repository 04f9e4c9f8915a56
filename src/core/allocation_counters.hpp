#pragma once

#include <cstdint>

#include "core/export.hpp"

// Process-wide counts of device allocation events by the route that served them, plus a
// per-thread stack of logical site names. Callers pass n = 1 per allocation, so these
// count events, not bytes.
namespace vnh::core::alloc_counter {

enum class Site : std::uint8_t {
    Unknown = 0,
    PoolBucket = 1,
    PoolAsync = 2,
    PoolDirect = 3,
    Slab = 4,
    ZerosDirect = 5,
    Arena = 6,
    FastgsSort = 7,
};

inline constexpr int kSiteCount = 8;
inline constexpr int kMaxSiteDepth = 8;

VNH_CORE_API void record(std::uint64_t n) noexcept;
VNH_CORE_API void record_site(Site site, std::uint64_t n) noexcept;
VNH_CORE_API std::uint64_t site_count(Site site) noexcept;
VNH_CORE_API const char* site_name(Site site) noexcept;
VNH_CORE_API void reset_site_counts() noexcept;
VNH_CORE_API std::uint64_t total() noexcept;
VNH_CORE_API std::uint64_t snapshot() noexcept;
// total() - mark, wrapping in unsigned arithmetic.
VNH_CORE_API std::uint64_t delta_since(std::uint64_t mark) noexcept;

// Names are kept as pointers, so pass texts that outlive the scope (literals).
VNH_CORE_API void push_site(const char* name) noexcept;
VNH_CORE_API void pop_site() noexcept;
// Top of the calling thread's stack, or "" when empty; never null.
VNH_CORE_API const char* current_logical_site() noexcept;

class VNH_CORE_API ScopedSite {
public:
    explicit ScopedSite(const char* name) noexcept;
    ~ScopedSite();
    ScopedSite(const ScopedSite&) = delete;
    ScopedSite& operator=(const ScopedSite&) = delete;

private:
    bool pushed_ = false;
};

}  // namespace vnh::core::alloc_counter
