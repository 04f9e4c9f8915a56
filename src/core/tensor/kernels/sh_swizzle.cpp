#include "core/tensor/kernels/sh_swizzle.hpp"

#include <atomic>
#include <cstring>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"

namespace vnh::core {
namespace {

constexpr unsigned block_threads = 256;
// Largest canonical array (in floats) whose offsets stay clear of 64-bit overflow.
constexpr std::uint64_t max_canonical_floats = std::uint64_t{1} << 62;

#ifdef NDEBUG
constexpr bool index_checks_default = false;
#else
constexpr bool index_checks_default = true;
#endif
std::atomic<bool> g_index_checks{index_checks_default};

// ---- element rules, shared by every kernel -------------------------------------------

struct alignas(16) Slot {
    float lane[4];
};

VNH_HOST_DEVICE inline Slot zero_slot() noexcept { return Slot{{0.0f, 0.0f, 0.0f, 0.0f}}; }

// Lanes at or past the row's float count stay 0.0 and are never read.
VNH_HOST_DEVICE inline Slot load_canonical_slot(const float* row, std::uint64_t row_floats,
                                                std::uint32_t slot) noexcept {
    Slot v = zero_slot();
    const std::uint64_t first = std::uint64_t{slot} * sh_floats_per_slot;
    for (std::uint32_t j = 0; j < sh_floats_per_slot; ++j) {
        if (first + j < row_floats) v.lane[j] = row[first + j];
    }
    return v;
}

VNH_HOST_DEVICE inline void store_slot(float* swizzled, std::uint64_t row, std::uint32_t slot, std::uint32_t slots,
                                       const Slot& v) noexcept {
    std::memcpy(swizzled + sh_slot_element(row, slot, slots) * sh_floats_per_slot, &v, sizeof(Slot));
}

VNH_HOST_DEVICE inline Slot load_slot(const float* swizzled, std::uint64_t row, std::uint32_t slot,
                                      std::uint32_t slots) noexcept {
    Slot v;
    std::memcpy(&v, swizzled + sh_slot_element(row, slot, slots) * sh_floats_per_slot, sizeof(Slot));
    return v;
}

// Writes one canonical row from swizzled slots: whole slots are loaded, only lanes inside
// the row are stored, and floats past the layout's slots are left alone.
VNH_HOST_DEVICE inline void write_canonical_row(const float* swizzled, std::uint64_t source_row, std::uint32_t slots,
                                                float* row, std::uint64_t row_floats) noexcept {
    for (std::uint32_t s = 0; s < slots && std::uint64_t{s} * sh_floats_per_slot < row_floats; ++s) {
        const Slot v = load_slot(swizzled, source_row, s, slots);
        const std::uint64_t first = std::uint64_t{s} * sh_floats_per_slot;
        for (std::uint32_t j = 0; j < sh_floats_per_slot; ++j) {
            if (first + j < row_floats) row[first + j] = v.lane[j];
        }
    }
}

VNH_HOST_DEVICE inline void zero_canonical_row(std::uint32_t slots, float* row, std::uint64_t row_floats) noexcept {
    const std::uint64_t held = std::uint64_t{slots} * sh_floats_per_slot;
    const std::uint64_t end = held < row_floats ? held : row_floats;
    for (std::uint64_t f = 0; f < end; ++f) row[f] = 0.0f;
}

VNH_HOST_DEVICE inline void write_swizzled_row(const float* canonical_row, std::uint64_t row_floats, float* swizzled,
                                               std::uint64_t row, std::uint32_t slots) noexcept {
    for (std::uint32_t s = 0; s < slots; ++s) {
        store_slot(swizzled, row, s, slots, load_canonical_slot(canonical_row, row_floats, s));
    }
}

// Slots [first, slots) of a row to 0.0.
VNH_HOST_DEVICE inline void zero_slots(float* swizzled, std::uint64_t row, std::uint32_t first,
                                       std::uint32_t slots) noexcept {
    for (std::uint32_t s = first; s < slots; ++s) store_slot(swizzled, row, s, slots, zero_slot());
}

// An index as a row: with a bound, rows outside [0, bound) are rejected; without one the
// index is taken as the caller gave it.
template <class Index>
VNH_HOST_DEVICE inline bool index_row(Index index, std::uint64_t bound, std::uint64_t& row) noexcept {
    if (bound != sh_unchecked_rows) {
        if (index < 0 || static_cast<std::uint64_t>(index) >= bound) return false;
    }
    row = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<Index>>(index));
    return true;
}

// ---- kernels: one thread per row (per float for the range kernel) --------------------

struct reorder_sh_kernel {
    const float* canonical;
    float* swizzled;
    std::uint64_t rows;
    std::uint64_t row_floats;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t r) const noexcept {
        if (r >= rows) {
            zero_slots(swizzled, r, 0, slots);
            return;
        }
        write_swizzled_row(canonical + r * row_floats, row_floats, swizzled, r, slots);
    }
};

struct undo_reorder_sh_kernel {
    const float* swizzled;
    float* canonical;
    std::uint64_t row_floats;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t r) const noexcept {
        write_canonical_row(swizzled, r, slots, canonical + r * row_floats, row_floats);
    }
};

struct undo_reorder_sh_range_kernel {
    const float* swizzled;
    float* destination;
    std::uint64_t start;
    std::uint64_t row_floats;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t t) const noexcept {
        const std::uint64_t g = start + t;
        const std::uint64_t row = g / row_floats;
        const std::uint64_t f = g % row_floats;
        const auto slot = static_cast<std::uint32_t>(f / sh_floats_per_slot);
        destination[t] = swizzled[sh_slot_element(row, slot, slots) * sh_floats_per_slot + f % sh_floats_per_slot];
    }
};

// Slots move as raw bytes so NaN payloads and signed zeros arrive bit for bit.
struct copy_range_kernel {
    const float* source;
    float* destination;
    std::uint64_t source_start;
    std::uint64_t destination_start;
    std::uint32_t source_slots;
    std::uint32_t destination_slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        const std::uint64_t src_row = source_start + i;
        const std::uint64_t dst_row = destination_start + i;
        const std::uint32_t common = source_slots < destination_slots ? source_slots : destination_slots;
        for (std::uint32_t s = 0; s < common; ++s) {
            store_slot(destination, dst_row, s, destination_slots, load_slot(source, src_row, s, source_slots));
        }
        zero_slots(destination, dst_row, common, destination_slots);
    }
};

// Source rows from 0: the range copy with a source start of 0.
using copy_contiguous_kernel = copy_range_kernel;

struct pack_full_from_split_kernel {
    const float* dc;
    const float* rest;  // null: no rest coefficients
    float* full;
    std::uint64_t rows;
    std::uint32_t rest_slots;

    VNH_HOST_DEVICE Slot rest_slot(std::uint64_t r, std::uint32_t s) const noexcept {
        if (rest == nullptr || s >= rest_slots) return zero_slot();
        return load_slot(rest, r, s, rest_slots);
    }

    VNH_HOST_DEVICE void operator()(std::uint64_t r) const noexcept {
        if (r >= rows) {
            zero_slots(full, r, 0, sh_full_slots);
            return;
        }
        // Rest floats shift by the three DC floats: full slot k takes lanes y..w of rest
        // slot k - 1 and lane x of rest slot k.
        Slot previous = rest_slot(r, 0);
        const float* d = dc + r * 3;
        store_slot(full, r, 0, sh_full_slots, Slot{{d[0], d[1], d[2], previous.lane[0]}});
        for (std::uint32_t k = 1; k < sh_full_slots; ++k) {
            const Slot next = rest_slot(r, k);
            store_slot(full, r, k, sh_full_slots,
                       Slot{{previous.lane[1], previous.lane[2], previous.lane[3], next.lane[0]}});
            previous = next;
        }
    }
};

struct gather_from_linear_kernel {
    float* swizzled;
    std::uint64_t destination_offset;
    const float* canonical;
    std::uint64_t row_floats;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        write_swizzled_row(canonical + i * row_floats, row_floats, swizzled, destination_offset + i, slots);
    }
};

struct scatter_linear_kernel {
    float* swizzled;
    const std::int32_t* indices;
    const float* canonical;
    std::uint64_t row_floats;
    std::uint64_t bound;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        std::uint64_t row = 0;
        if (!index_row(indices[i], bound, row)) return;
        write_swizzled_row(canonical + i * row_floats, row_floats, swizzled, row, slots);
    }
};

struct zero_at_indices_kernel {
    float* swizzled;
    const std::int32_t* indices;
    std::uint64_t bound;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        std::uint64_t row = 0;
        if (!index_row(indices[i], bound, row)) return;
        zero_slots(swizzled, row, 0, slots);
    }
};

// SlotBytes: 16 for float4 slots, 4 for four-byte slots. Bytes are copied as they are.
template <class Index, std::size_t SlotBytes>
struct gather_self_kernel {
    const unsigned char* source;
    unsigned char* destination;
    const Index* indices;
    std::uint64_t destination_offset;
    std::uint64_t bound;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        const std::uint64_t dst_row = destination_offset + i;
        std::uint64_t src_row = 0;
        const bool valid = index_row(indices[i], bound, src_row);
        for (std::uint32_t s = 0; s < slots; ++s) {
            unsigned char* out = destination + sh_slot_element(dst_row, s, slots) * SlotBytes;
            if (valid) {
                std::memcpy(out, source + sh_slot_element(src_row, s, slots) * SlotBytes, SlotBytes);
            } else {
                std::memset(out, 0, SlotBytes);
            }
        }
    }
};

template <class Index>
struct gather_to_linear_kernel {
    const float* swizzled;
    const Index* indices;
    float* canonical;
    std::uint64_t row_floats;
    std::uint64_t bound;
    std::uint32_t slots;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        float* row = canonical + i * row_floats;
        std::uint64_t src_row = 0;
        if (index_row(indices[i], bound, src_row)) {
            write_canonical_row(swizzled, src_row, slots, row, row_floats);
        } else {
            zero_canonical_row(slots, row, row_floats);
        }
    }
};

// ---- launch frame ---------------------------------------------------------------------

// The grid rounds up to whole blocks; threads past `threads` do nothing, so kernels need
// no bound of their own.
template <class Kernel>
void launch_rows(std::uint64_t threads, const Kernel& kernel, cuda::Stream stream, const char* label,
                 const SourceSite& site) {
    (void)cuda::launch_index(cuda::config_for(threads, block_threads, stream), [kernel, threads](std::size_t i) {
        if (static_cast<std::uint64_t>(i) < threads) kernel(static_cast<std::uint64_t>(i));
    });
    cuda_launch_check(stream, label, site);
}

// a + b without wrapping, within the addressable rows.
[[nodiscard]] bool row_end_ok(std::uint64_t start, std::uint64_t count) noexcept {
    return start <= sh_max_rows && count <= sh_max_rows - start;
}

[[nodiscard]] bool canonical_ok(std::uint64_t rows, std::uint32_t k) noexcept {
    return k == 0 || rows <= max_canonical_floats / (std::uint64_t{3} * k);
}

// Debug-mode check of indices against the rows of the buffer they address. Reads them back
// after the stream's earlier work, which is why it is off in optimised builds.
template <class Index>
void check_indices(const Index* indices, std::uint64_t count, std::uint64_t bound, cuda::Stream stream,
                   const SourceSite& site) {
    if (bound == sh_unchecked_rows || !sh_index_checks_enabled()) return;
    ensure_cuda_success(cuda::stream_synchronize(stream), "cudaStreamSynchronize(sh index check)", "", site,
                        CudaFailureDisposition::Throw);
    std::vector<Index> host(count);
    ensure_cuda_success(cuda::memcpy(host.data(), indices, count * sizeof(Index), cuda::MemcpyKind::Default),
                        "cudaMemcpy(sh index check)", "", site, CudaFailureDisposition::Throw);
    for (std::uint64_t i = 0; i < count; ++i) {
        const Index v = host[i];
        if (v < 0 || static_cast<std::uint64_t>(v) >= bound) {
            detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "0 <= indices[i] < rows",
                                     fmt::format("SH row index {} at position {} is outside the {} rows of the "
                                                 "buffer",
                                                 static_cast<std::int64_t>(v), i, bound),
                                     site);
        }
    }
}

template <class Index, std::size_t SlotBytes>
void gather_self_impl(const void* source, void* destination, const Index* indices, std::uint64_t count,
                      std::uint64_t destination_offset, std::uint32_t k, cuda::Stream stream,
                      std::uint64_t source_rows, const char* label, const SourceSite& site) {
    const std::uint32_t slots = sh_slot_count(k);
    if (count == 0 || slots == 0) return;
    VNH_CONTRACT(source != nullptr && destination != nullptr && indices != nullptr,
                 "SH gather needs source, destination and indices");
    VNH_CONTRACT(row_end_ok(destination_offset, count), "SH destination rows exceed the addressable row count");
    VNH_CONTRACT(source_rows == sh_unchecked_rows || source_rows <= sh_max_rows,
                 "SH source rows exceed the addressable row count");
    check_indices(indices, count, source_rows, stream, site);
    launch_rows(count,
                gather_self_kernel<Index, SlotBytes>{static_cast<const unsigned char*>(source),
                                                     static_cast<unsigned char*>(destination), indices,
                                                     destination_offset, source_rows, slots},
                stream, label, site);
}

template <class Index>
void gather_to_linear_impl(const float* swizzled, const Index* indices, float* canonical, std::uint64_t count,
                           std::uint32_t k_out, std::uint32_t k_layout, cuda::Stream stream,
                           std::uint64_t source_rows, const char* label, const SourceSite& site) {
    if (count == 0 || k_out == 0 || k_layout == 0) return;
    VNH_CONTRACT(swizzled != nullptr && canonical != nullptr && indices != nullptr,
                 "SH gather needs source, destination and indices");
    VNH_CONTRACT(count <= sh_max_rows, "SH row count exceeds the addressable row count");
    VNH_CONTRACT(canonical_ok(count, k_out), "Canonical SH array exceeds the addressable float count");
    VNH_CONTRACT(source_rows == sh_unchecked_rows || source_rows <= sh_max_rows,
                 "SH source rows exceed the addressable row count");
    check_indices(indices, count, source_rows, stream, site);
    launch_rows(count,
                gather_to_linear_kernel<Index>{swizzled, indices, canonical, std::uint64_t{3} * k_out,
                                               source_rows, sh_slot_count(k_layout)},
                stream, label, site);
}

}  // namespace

bool set_sh_index_checks(bool enabled) noexcept { return g_index_checks.exchange(enabled); }

bool sh_index_checks_enabled() noexcept { return g_index_checks.load(std::memory_order_relaxed); }

void reorder_sh_to_swizzled(const float* canonical, float* swizzled, std::uint64_t rows, std::uint32_t k_src,
                            std::uint32_t k_layout, cuda::Stream stream) {
    if (k_src == 0 || rows == 0 || k_layout == 0) return;
    VNH_CONTRACT(canonical != nullptr && swizzled != nullptr, "SH reorder needs source and destination");
    VNH_CONTRACT(rows <= sh_max_rows - (sh_rows_per_group - 1), "SH row count exceeds the addressable row count");
    VNH_CONTRACT(canonical_ok(rows, k_src), "Canonical SH array exceeds the addressable float count");
    const std::uint64_t padded = sh_padded_rows(rows);
    launch_rows(padded,
                reorder_sh_kernel{canonical, swizzled, rows, std::uint64_t{3} * k_src, sh_slot_count(k_layout)},
                stream, "core.sh_layout.reorder", VNH_SOURCE_SITE());
}

void undo_reorder_sh_from_swizzled(const float* swizzled, float* canonical, std::uint64_t rows, std::uint32_t k,
                                   std::uint32_t k_layout, cuda::Stream stream) {
    if (rows == 0 || k == 0 || k_layout == 0) return;
    VNH_CONTRACT(swizzled != nullptr && canonical != nullptr, "SH reorder needs source and destination");
    VNH_CONTRACT(rows <= sh_max_rows, "SH row count exceeds the addressable row count");
    VNH_CONTRACT(canonical_ok(rows, k), "Canonical SH array exceeds the addressable float count");
    launch_rows(rows, undo_reorder_sh_kernel{swizzled, canonical, std::uint64_t{3} * k, sh_slot_count(k_layout)},
                stream, "core.sh_layout.undo_reorder", VNH_SOURCE_SITE());
}

void shN_swizzled_copy_contiguous(const float* source, float* destination, std::uint64_t count,
                                  std::uint64_t destination_offset, std::uint32_t k_src, std::uint32_t k_dst,
                                  cuda::Stream stream) {
    const std::uint32_t dst_slots = sh_slot_count(k_dst);
    if (count == 0 || dst_slots == 0) return;
    VNH_CONTRACT(source != nullptr && destination != nullptr, "SH copy needs source and destination");
    VNH_CONTRACT(row_end_ok(destination_offset, count), "SH destination rows exceed the addressable row count");
    launch_rows(
        count,
        copy_contiguous_kernel{source, destination, 0, destination_offset, sh_slot_count(k_src), dst_slots},
        stream, "core.sh_layout.copy_contiguous", VNH_SOURCE_SITE());
}

void shN_swizzled_copy_range(const float* source, float* destination, std::uint64_t source_start,
                             std::uint64_t count, std::uint64_t destination_start, std::uint32_t k_src,
                             std::uint32_t k_dst, cuda::Stream stream) {
    const std::uint32_t dst_slots = sh_slot_count(k_dst);
    if (count == 0 || dst_slots == 0) return;
    VNH_CONTRACT(source != nullptr && destination != nullptr, "SH copy needs source and destination");
    VNH_CONTRACT(row_end_ok(source_start, count), "SH source rows exceed the addressable row count");
    VNH_CONTRACT(row_end_ok(destination_start, count), "SH destination rows exceed the addressable row count");
    launch_rows(
        count,
        copy_range_kernel{source, destination, source_start, destination_start, sh_slot_count(k_src), dst_slots},
        stream, "core.sh_layout.copy_range", VNH_SOURCE_SITE());
}

void shN_swizzled_gather_self(const float* source, float* destination, const std::int32_t* indices,
                              std::uint64_t count, std::uint64_t destination_offset, std::uint32_t k,
                              cuda::Stream stream, std::uint64_t source_rows) {
    gather_self_impl<std::int32_t, sizeof(Slot)>(source, destination, indices, count, destination_offset, k, stream,
                                                 source_rows, "core.sh_layout.gather_self_i32", VNH_SOURCE_SITE());
}

void shN_swizzled_gather_self_i64(const float* source, float* destination, const std::int64_t* indices,
                                  std::uint64_t count, std::uint64_t destination_offset, std::uint32_t k,
                                  cuda::Stream stream, std::uint64_t source_rows) {
    gather_self_impl<std::int64_t, sizeof(Slot)>(source, destination, indices, count, destination_offset, k, stream,
                                                 source_rows, "core.sh_layout.gather_self_i64", VNH_SOURCE_SITE());
}

void shN_swizzled_gather_self_u8(const std::uint8_t* source, std::uint8_t* destination, const std::int32_t* indices,
                                 std::uint64_t count, std::uint64_t destination_offset, std::uint32_t k,
                                 cuda::Stream stream, std::uint64_t source_rows) {
    gather_self_impl<std::int32_t, 4>(source, destination, indices, count, destination_offset, k, stream,
                                      source_rows, "core.sh_layout.gather_self_u8", VNH_SOURCE_SITE());
}

void shN_swizzled_gather_to_linear(const float* swizzled, const std::int32_t* indices, float* canonical,
                                   std::uint64_t count, std::uint32_t k_out, std::uint32_t k_layout,
                                   cuda::Stream stream, std::uint64_t source_rows) {
    gather_to_linear_impl(swizzled, indices, canonical, count, k_out, k_layout, stream, source_rows,
                          "core.sh_layout.gather_to_linear_i32", VNH_SOURCE_SITE());
}

void shN_swizzled_gather_to_linear_i64(const float* swizzled, const std::int64_t* indices, float* canonical,
                                       std::uint64_t count, std::uint32_t k_out, std::uint32_t k_layout,
                                       cuda::Stream stream, std::uint64_t source_rows) {
    gather_to_linear_impl(swizzled, indices, canonical, count, k_out, k_layout, stream, source_rows,
                          "core.sh_layout.gather_to_linear_i64", VNH_SOURCE_SITE());
}

void shN_swizzled_gather_from_linear(float* swizzled, std::uint64_t destination_offset, const float* canonical,
                                     std::uint64_t count, std::uint32_t k, cuda::Stream stream) {
    const std::uint32_t slots = sh_slot_count(k);
    if (count == 0 || slots == 0) return;
    VNH_CONTRACT(swizzled != nullptr && canonical != nullptr, "SH gather needs source and destination");
    VNH_CONTRACT(row_end_ok(destination_offset, count), "SH destination rows exceed the addressable row count");
    VNH_CONTRACT(canonical_ok(count, k), "Canonical SH array exceeds the addressable float count");
    launch_rows(count,
                gather_from_linear_kernel{swizzled, destination_offset, canonical, std::uint64_t{3} * k, slots},
                stream, "core.sh_layout.gather_from_linear", VNH_SOURCE_SITE());
}

void shN_swizzled_scatter_linear(float* swizzled, const std::int32_t* indices, const float* canonical,
                                 std::uint64_t count, std::uint32_t k, cuda::Stream stream,
                                 std::uint64_t destination_rows) {
    const std::uint32_t slots = sh_slot_count(k);
    if (count == 0 || slots == 0) return;
    VNH_CONTRACT(swizzled != nullptr && canonical != nullptr && indices != nullptr,
                 "SH scatter needs destination, indices and source");
    VNH_CONTRACT(count <= sh_max_rows, "SH row count exceeds the addressable row count");
    VNH_CONTRACT(canonical_ok(count, k), "Canonical SH array exceeds the addressable float count");
    const SourceSite site = VNH_SOURCE_SITE();
    check_indices(indices, count, destination_rows, stream, site);
    launch_rows(
        count,
        scatter_linear_kernel{swizzled, indices, canonical, std::uint64_t{3} * k, destination_rows, slots},
        stream, "core.sh_layout.scatter_linear", site);
}

void shN_swizzled_zero_at_indices(float* swizzled, const std::int32_t* indices, std::uint64_t count,
                                  std::uint32_t k, cuda::Stream stream, std::uint64_t destination_rows) {
    const std::uint32_t slots = sh_slot_count(k);
    if (count == 0 || slots == 0) return;
    VNH_CONTRACT(swizzled != nullptr && indices != nullptr, "SH zeroing needs the buffer and indices");
    VNH_CONTRACT(count <= sh_max_rows, "SH row count exceeds the addressable row count");
    const SourceSite site = VNH_SOURCE_SITE();
    check_indices(indices, count, destination_rows, stream, site);
    launch_rows(count, zero_at_indices_kernel{swizzled, indices, destination_rows, slots}, stream,
                "core.sh_layout.zero_at_indices", site);
}

void sh_swizzled_pack_full_from_split(const float* dc, const float* rest, float* full, std::uint64_t rows,
                                      std::uint32_t k_rest, cuda::Stream stream) {
    if (rows == 0) return;
    VNH_CONTRACT(dc != nullptr && full != nullptr, "SH pack needs DC terms and destination");
    VNH_CONTRACT(rows <= sh_max_rows - (sh_rows_per_group - 1), "SH row count exceeds the addressable row count");
    const std::uint64_t padded = sh_padded_rows(rows);
    launch_rows(padded, pack_full_from_split_kernel{dc, rest, full, rows, sh_slot_count(k_rest)}, stream,
                "core.sh_layout.pack_full", VNH_SOURCE_SITE());
}

void undo_reorder_sh_range_from_swizzled(const float* swizzled, float* destination, std::uint64_t start,
                                         std::uint64_t count, std::uint32_t k, std::uint32_t k_layout,
                                         cuda::Stream stream) {
    if (count == 0 || k == 0 || k_layout == 0) return;
    const std::uint32_t slots = sh_slot_count(k_layout);
    VNH_CONTRACT(swizzled != nullptr && destination != nullptr, "SH range needs source and destination");
    VNH_CONTRACT(std::uint64_t{3} * k <= std::uint64_t{slots} * sh_floats_per_slot,
                 "SH rows are wider than the swizzled layout holds");
    VNH_CONTRACT(count <= sh_max_rows && start <= max_canonical_floats - count,
                 "SH float range exceeds the addressable float count");
    launch_rows(count, undo_reorder_sh_range_kernel{swizzled, destination, start, std::uint64_t{3} * k, slots},
                stream, "core.sh_layout.undo_reorder_range", VNH_SOURCE_SITE());
}

}  // namespace vnh::core
