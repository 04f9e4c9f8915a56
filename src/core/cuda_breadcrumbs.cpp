#include "core/cuda_breadcrumbs.hpp"

#include <array>
#include <atomic>

#include <sys/syscall.h>
#include <unistd.h>

namespace vnh::core {
namespace {

// Every field is an atomic read and written relaxed: the slot's sequence (release on publish,
// acquire on read, re-checked after the copy) tells a reader whether the copy is whole,
// and no field access is ever a data race.
struct Slot {
    std::atomic<bool> writing{false};
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<const char*> op{nullptr};
    std::atomic<const char*> file{nullptr};
    std::atomic<std::uint32_t> line{0};
    std::atomic<cuda::Stream> stream{nullptr};
    std::atomic<std::uint64_t> thread{0};
    std::array<std::atomic<std::uint64_t>, 3> args{};
};

std::atomic<std::uint64_t> g_counter{0};
std::array<Slot, kCudaBreadcrumbCapacity> g_ring;

std::uint64_t compute_thread_tag() noexcept {
    const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        hash ^= (id >> (8 * i)) & 0xffU;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

std::uint64_t cuda_thread_tag() noexcept {
    thread_local const std::uint64_t tag = compute_thread_tag();
    return tag;
}

std::uint64_t record_cuda_breadcrumb(const char* op, const char* file, std::uint32_t line,
                                     cuda::Stream stream) noexcept {
    return record_cuda_breadcrumb(op, file, line, stream, 0, 0, 0);
}

std::uint64_t record_cuda_breadcrumb(const char* op, const char* file, std::uint32_t line, cuda::Stream stream,
                                     std::uint64_t a0, std::uint64_t a1, std::uint64_t a2) noexcept {
    const std::uint64_t old = g_counter.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t sequence = old + 1;
    Slot& slot = g_ring[old % kCudaBreadcrumbCapacity];
    // One writer per slot at a time. A writer that finds the slot busy, or already holding
    // a newer breadcrumb, was lapped while stalled: it drops its record rather than mix its
    // fields into another entry.
    if (slot.writing.exchange(true, std::memory_order_acquire)) {
        return sequence;
    }
    if (slot.sequence.load(std::memory_order_relaxed) > sequence) {
        slot.writing.store(false, std::memory_order_release);
        return sequence;
    }
    slot.sequence.store(0, std::memory_order_relaxed);
    // Keeps the field stores below from becoming visible before the slot reads as busy.
    std::atomic_thread_fence(std::memory_order_release);
    slot.op.store(op, std::memory_order_relaxed);
    slot.file.store(file, std::memory_order_relaxed);
    slot.line.store(line, std::memory_order_relaxed);
    slot.stream.store(stream, std::memory_order_relaxed);
    slot.thread.store(cuda_thread_tag(), std::memory_order_relaxed);
    slot.args[0].store(a0, std::memory_order_relaxed);
    slot.args[1].store(a1, std::memory_order_relaxed);
    slot.args[2].store(a2, std::memory_order_relaxed);
    slot.sequence.store(sequence, std::memory_order_release);
    slot.writing.store(false, std::memory_order_release);
    return sequence;
}

std::uint64_t current_cuda_breadcrumb_sequence() noexcept { return g_counter.load(std::memory_order_acquire); }

std::vector<CudaBreadcrumb> cuda_breadcrumbs_most_recent_first() {
    const std::uint64_t newest = g_counter.load(std::memory_order_acquire);
    const std::uint64_t n = newest < kCudaBreadcrumbCapacity ? newest : kCudaBreadcrumbCapacity;
    std::vector<CudaBreadcrumb> result;
    result.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t expected = newest - i;
        const Slot& slot = g_ring[(expected - 1) % kCudaBreadcrumbCapacity];
        if (slot.sequence.load(std::memory_order_acquire) != expected) {
            continue;
        }
        CudaBreadcrumb copy;
        copy.sequence = expected;
        copy.op = slot.op.load(std::memory_order_relaxed);
        copy.file = slot.file.load(std::memory_order_relaxed);
        copy.line = slot.line.load(std::memory_order_relaxed);
        copy.stream = slot.stream.load(std::memory_order_relaxed);
        copy.thread = slot.thread.load(std::memory_order_relaxed);
        for (std::size_t a = 0; a < 3; ++a) {
            copy.args[a] = slot.args[a].load(std::memory_order_relaxed);
        }
        // Orders the field loads before the re-check: a writer that started meanwhile shows.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.sequence.load(std::memory_order_relaxed) != expected) {
            continue;
        }
        result.push_back(copy);
    }
    return result;
}

void clear_cuda_breadcrumbs_for_testing() noexcept {
    g_counter.store(0, std::memory_order_relaxed);
    for (Slot& slot : g_ring) {
        slot.sequence.store(0, std::memory_order_relaxed);
    }
}

}  // namespace vnh::core
