#include "core/allocation_counters.hpp"

#include <array>
#include <atomic>

namespace vnh::core::alloc_counter {
namespace {

std::atomic<std::uint64_t> g_total{0};
std::array<std::atomic<std::uint64_t>, kSiteCount> g_site_counts{};

struct SiteStack {
    int depth = 0;
    std::array<const char*, kMaxSiteDepth> names{};
};

thread_local SiteStack t_sites;

// Returns whether the name was stored, so ScopedSite only pops what it pushed.
bool push_site_impl(const char* name) noexcept {
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    SiteStack& stack = t_sites;
    if (stack.depth >= kMaxSiteDepth) {
        return false;
    }
    stack.names[static_cast<std::size_t>(stack.depth)] = name;
    ++stack.depth;
    return true;
}

}  // namespace

void record(std::uint64_t n) noexcept {
    if (n == 0) {
        return;
    }
    g_total.fetch_add(n, std::memory_order_relaxed);
    g_site_counts[0].fetch_add(n, std::memory_order_relaxed);
}

void record_site(Site site, std::uint64_t n) noexcept {
    if (n == 0) {
        return;
    }
    g_total.fetch_add(n, std::memory_order_relaxed);
    const auto index = static_cast<std::size_t>(site);
    if (index < g_site_counts.size()) {
        g_site_counts[index].fetch_add(n, std::memory_order_relaxed);
    }
}

std::uint64_t site_count(Site site) noexcept {
    const auto index = static_cast<std::size_t>(site);
    return index < g_site_counts.size() ? g_site_counts[index].load(std::memory_order_relaxed) : 0;
}

const char* site_name(Site site) noexcept {
    switch (site) {
    case Site::Unknown: return "unknown";
    case Site::PoolBucket: return "pool_bucket";
    case Site::PoolAsync: return "pool_async";
    case Site::PoolDirect: return "pool_direct";
    case Site::Slab: return "slab";
    case Site::ZerosDirect: return "zeros_direct";
    case Site::Arena: return "arena";
    case Site::FastgsSort: return "fastgs_sort";
    }
    return "invalid";
}

void reset_site_counts() noexcept {
    for (auto& count : g_site_counts) {
        count.store(0, std::memory_order_relaxed);
    }
}

std::uint64_t total() noexcept { return g_total.load(std::memory_order_relaxed); }

std::uint64_t snapshot() noexcept { return total(); }

std::uint64_t delta_since(std::uint64_t mark) noexcept { return total() - mark; }

void push_site(const char* name) noexcept { (void)push_site_impl(name); }

void pop_site() noexcept {
    SiteStack& stack = t_sites;
    if (stack.depth > 0) {
        --stack.depth;
    }
}

const char* current_logical_site() noexcept {
    const SiteStack& stack = t_sites;
    return stack.depth > 0 ? stack.names[static_cast<std::size_t>(stack.depth - 1)] : "";
}

ScopedSite::ScopedSite(const char* name) noexcept : pushed_(push_site_impl(name)) {}

ScopedSite::~ScopedSite() {
    if (pushed_) {
        pop_site();
    }
}

}  // namespace vnh::core::alloc_counter
