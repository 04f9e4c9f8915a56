// Storage forms of the rest SH coefficients, the q16 codec switch, canonical views and
// writes, storage repair, and the SH degree changes that re-lay the storage.

#include "core/splat_data_sh.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda_error.hpp"
#include "core/env_flags.hpp"
#include "core/logger/logger.hpp"
#include "core/splat_data.hpp"
#include "core/splat_exportable_storage.hpp"
#include "core/tensor/kernels/sh_swizzle.hpp"
#include "core/tensor/tensor_error.hpp"

namespace vnh::core {
namespace {

constexpr const char* shN_name = "splat.shN";
constexpr const char* shN_bounds_name = "splat.shN_value_bounds";

enum class ShNRepr : std::uint8_t { F32 = 0, IeeeF16 = 1, Q16 = 2 };

std::uint64_t element_count(const Tensor& t) noexcept { return t.is_valid() ? t.numel() : 0; }

bool holds_elements(const Tensor& t) noexcept { return t.is_valid() && t.numel() > 0; }

// Rows and room of a model, as the storage rules count them.
struct ModelRows {
    std::uint64_t n = 0;
    std::uint64_t cap = 0;
};

ModelRows model_rows(const Tensor& means) {
    ModelRows rows;
    if (!means.is_valid() || means.ndim() == 0) return rows;
    rows.n = static_cast<std::uint32_t>(means.size(0));
    rows.cap = std::max(rows.n, means.capacity());
    return rows;
}

const std::uint16_t* code_ptr(const Tensor& t) { return reinterpret_cast<const std::uint16_t*>(t.ptr<half>()); }

// Canonical [n, rest, 3] from Float32 swizzled storage; the device reorder when device storage
// holds the whole layout, else a host unpack that reads missing elements as 0.
Tensor canonical_from_swizzled(const Tensor& shN, std::uint64_t n, std::uint32_t rest, Device device) {
    const bool whole = shN.is_valid() && shN.dtype() == DataType::Float32 && shN.device() == Device::CUDA &&
                       shN.ndim() == 1 && shN.numel() >= swizzled_shN_elements(n, rest);
    if (whole) {
        const Tensor source = shN.contiguous();
        Tensor result = Tensor::empty({n, rest, 3}, device, DataType::Float32);
        undo_reorder_sh_from_swizzled(source.ptr<float>(), result.ptr<float>(), n, rest, rest, nullptr);
        return result;
    }
    Tensor host;
    if (holds_elements(shN)) {
        const Tensor floats = shN.dtype() == DataType::Float32 ? shN : shN.to(DataType::Float32);
        const Tensor data = floats.to_pageable_host().contiguous();
        host = unpack_swizzled_floats_to_canonical_cpu(data.ptr<float>(), data.numel(), n, rest);
    } else {
        host = Tensor::empty_unpinned({n, rest, 3}, DataType::Float32);
        host.zero_();
    }
    return device == Device::CPU ? host : host.to(device);
}

bool shN_storage_consistent(const Tensor& shN, ShNRepr repr, const Tensor& bounds, std::uint64_t n,
                            std::uint64_t capacity, std::uint32_t rest) {
    if (!shN.is_valid() || shN.ndim() != 1) return false;
    const std::uint64_t m = std::max(n, capacity);
    if (repr == ShNRepr::Q16) {
        return shN.numel() == q16_elements(n, rest) && shN.capacity() >= q16_elements(m, rest) &&
               bounds.is_valid() && bounds.numel() >= 2 * sh_value_cells(n);
    }
    return shN.numel() == swizzled_shN_elements(n, rest) && shN.capacity() >= swizzled_shN_elements(m, rest);
}

void resize_swizzled_storage_preserving(Tensor& shN, ShNRepr repr, std::uint64_t n, std::uint64_t capacity,
                                        std::uint32_t rest, std::uint32_t old_rest) {
    const std::uint64_t m = std::max(n, capacity);
    const std::uint64_t need = swizzled_shN_elements(n, rest);
    const std::uint64_t room = swizzled_shN_elements(m, rest);
    if (repr == ShNRepr::Q16) {
        VNH_LOG_ERROR("resize_swizzled_storage_preserving called on q16 shN (n={} cap={} rest={}): q16 storage is "
                      "codec-owned; callers must go through the sh_value mutation path",
                      n, m, rest);
        throw std::runtime_error("resize_swizzled_storage_preserving: q16 shN is codec-owned");
    }
    if (repr == ShNRepr::IeeeF16) {
        if (shN.capacity() < room) {
            Tensor grown = Tensor::zeros_direct({need}, room, Device::CUDA, DataType::Float16);
            const std::uint64_t old_count = element_count(shN);
            const std::uint64_t copied = std::min(need, old_count);
            if (copied > 0) {
                const Tensor source = shN.contiguous();
                const cuda::Stream stream = source.stream();
                VNH_CUDA_CALL(stream, cuda::memcpy_async(grown.data_ptr(), source.data_ptr(), copied * 2,
                                                         cuda::MemcpyKind::Default, stream));
            }
            const std::string old_name = shN.is_valid() ? shN.name() : std::string{};
            grown.set_name(old_name.empty() ? std::string(shN_name) : old_name);
            rebind_tensor(shN, std::move(grown));
        } else if (shN.numel() < need) {
            shN.append_zeros(need - shN.numel());
        }
        return;
    }
    if (old_rest == 0) {
        if (shN.is_valid() && shN.numel() >= need && shN.capacity() >= room) return;
        old_rest = shN.is_valid() && shN.ndim() == 1 && n > 0 ? infer_shN_rest_from_elements(n, shN.numel()) : 0;
    }
    Tensor canonical;
    if (holds_elements(shN) && n > 0 && old_rest > 0) {
        rebind_tensor(canonical, canonical_from_swizzled(shN, n, old_rest, shN.device()));
    }
    Tensor relaid = zeros_swizzled_shN(n, m, rest);
    const std::uint32_t kept = std::min(rest, old_rest);
    if (kept > 0 && canonical.is_valid()) write_canonical_into_swizzled_shN(canonical, relaid, n, kept, rest);
    relaid.set_name(shN_name);
    rebind_tensor(shN, std::move(relaid));
}

std::atomic<int> g_quant_override{-1};

} // namespace

// ---- counts and allocation -----------------------------------------------------------------

std::uint32_t infer_shN_rest_from_elements(std::uint64_t n, std::uint64_t elements) {
    const std::uint64_t blocks = (n + 31) / 32;
    if (blocks == 0 || elements == 0) return 0;
    const std::uint64_t groups = elements / (blocks * 128);
    if (groups == 0) return 0;
    if (groups <= 3) return 3;
    if (groups <= 6) return 8;
    return 15;
}

std::uint32_t canonical_shN_rest_count(const Tensor& canonical) {
    if (!holds_elements(canonical)) return 0;
    if (canonical.ndim() == 3) return static_cast<std::uint32_t>(std::min<std::uint64_t>(canonical.size(1), 15));
    if (canonical.ndim() == 2) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(canonical.size(1) / 3, 15));
    }
    return 0;
}

Tensor zeros_swizzled_shN(std::uint64_t n, std::uint64_t capacity, std::uint32_t rest) {
    const std::uint64_t room = swizzled_shN_elements(std::max(n, capacity), rest);
    if (room == 0) return Tensor::zeros({0}, Device::CUDA, DataType::Float32);
    return Tensor::zeros_direct({swizzled_shN_elements(n, rest)}, room, Device::CUDA, DataType::Float32);
}

Tensor allocate_swizzled_shN(std::uint64_t n, std::uint64_t capacity, std::uint32_t rest,
                             const SplatTensorAllocator& allocator, std::string_view name) {
    const std::uint64_t elements = swizzled_shN_elements(n, rest);
    const std::uint64_t room = swizzled_shN_elements(std::max(n, capacity), rest);
    if (room == 0) {
        Tensor empty = Tensor::zeros({0}, Device::CUDA, DataType::Float32);
        empty.set_name(std::string(name));
        return empty;
    }
    if (allocator) {
        Tensor given;
        try {
            rebind_tensor(given, allocator({elements}, room, DataType::Float32, name));
            given.set_name(std::string(name));
        } catch (const ShareableAllocationLimitError& error) {
            VNH_LOG_INFO("allocate_swizzled_shN: allocator rejected float topology for '{}' ({}); using zeros_direct "
                         "workspace",
                         name, error.what());
            given = Tensor{};
        } catch (const std::exception& error) {
            VNH_LOG_DEBUG("allocate_swizzled_shN: allocator rejected float topology for '{}' ({}); using "
                          "zeros_direct workspace",
                          name, error.what());
            given = Tensor{};
        }
        if (given.is_valid() && given.dtype() == DataType::Float32 && given.capacity() >= elements) return given;
    }
    Tensor result = Tensor::zeros_direct({elements}, room, Device::CUDA, DataType::Float32);
    result.set_name(std::string(name));
    return result;
}

void write_canonical_into_swizzled_shN(const Tensor& canonical, Tensor& shN, std::uint64_t n, std::uint32_t rest_in,
                                       std::uint32_t rest) {
    if (n == 0 || !shN.is_valid() || rest_in == 0 || rest == 0) return;
    if (!canonical.is_valid() || (canonical.ndim() != 2 && canonical.ndim() != 3)) {
        throw std::invalid_argument("write_canonical_into_swizzled_shN: canonical SH must be [N, K, 3] or [N, 3K]");
    }
    Tensor source = canonical;
    const std::uint64_t row_floats = std::uint64_t{3} * rest_in;
    if (source.ndim() == 3) {
        if (source.size(1) > rest_in) rebind_tensor(source, source.slice(1, 0, rest_in).contiguous());
        if (source.size(1) < rest_in || source.size(2) != 3) {
            throw std::invalid_argument(fmt::format(
                "write_canonical_into_swizzled_shN: canonical SH {} holds fewer than {} coefficients",
                source.shape().str(), rest_in));
        }
    } else {
        if (source.size(1) > row_floats) rebind_tensor(source, source.slice(1, 0, row_floats).contiguous());
        if (source.size(1) < row_floats) {
            throw std::invalid_argument(fmt::format(
                "write_canonical_into_swizzled_shN: canonical SH {} holds fewer than {} coefficients",
                source.shape().str(), rest_in));
        }
    }
    if (source.size(0) < n) {
        throw std::invalid_argument(fmt::format("write_canonical_into_swizzled_shN: canonical SH {} has fewer than {} rows",
                                                source.shape().str(), n));
    }
    const std::uint64_t elements = swizzled_shN_elements(n, rest);
    if (shN.ndim() != 1 || shN.numel() < elements ||
        (shN.dtype() != DataType::Float32 && shN.dtype() != DataType::Float16)) {
        throw std::invalid_argument(fmt::format("write_canonical_into_swizzled_shN: storage {} cannot hold {} rows of {} "
                                                "coefficients",
                                                shN.shape().str(), n, rest));
    }
    if (source.dtype() != DataType::Float32) rebind_tensor(source, source.to(DataType::Float32));
    if (source.device() != Device::CUDA) rebind_tensor(source, source.to(Device::CUDA));
    rebind_tensor(source, source.contiguous());

    if (shN.dtype() == DataType::Float32) {
        reorder_sh_to_swizzled(source.ptr<float>(), shN.ptr<float>(), n, rest_in, rest, nullptr);
        return;
    }
    Tensor staged = Tensor::zeros({elements}, Device::CUDA, DataType::Float32);
    reorder_sh_to_swizzled(source.ptr<float>(), staged.ptr<float>(), n, rest_in, rest, nullptr);
    const Tensor halves = staged.to(DataType::Float16);
    const std::uint64_t copied = std::min(elements, shN.numel());
    const cuda::Stream stream = shN.stream();
    void* destination = shN.ptr<half>();
    VNH_CUDA_CALL(stream, cuda::memcpy_async(destination, halves.data_ptr(), copied * 2, cuda::MemcpyKind::Default,
                                             stream));
}

// ---- host decoders ---------------------------------------------------------------------------

Tensor dequant_q16_to_canonical_cpu(const std::uint16_t* codes, const float* bounds, std::uint64_t n,
                                    std::uint64_t rest) {
    Tensor result = Tensor::empty_unpinned({n, rest, 3}, DataType::Float32);
    if (n == 0 || rest == 0) return result;
    float* out = result.ptr<float>();
    const std::uint64_t floats = rest * 3;
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n), [=](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
            const float lo = bounds[2 * (i >> 8)];
            const float hi = bounds[2 * (i >> 8) + 1];
            float* row = out + i * floats;
            for (std::uint64_t j = 0; j < floats; ++j) {
                row[j] = q16_decode_host(codes[sh_value_quant::code_index(i, j, floats)], lo, hi);
            }
        }
    });
    return result;
}

Tensor unpack_swizzled_floats_to_canonical_cpu(const float* src, std::uint64_t src_elements, std::uint64_t n,
                                               std::uint64_t rest) {
    Tensor result = Tensor::empty_unpinned({n, rest, 3}, DataType::Float32);
    if (n == 0 || rest == 0) return result;
    float* out = result.ptr<float>();
    const std::uint64_t floats = rest * 3;
    const std::uint64_t quads = swizzled_shN_quads(rest);
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n), [=](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
            float* row = out + i * floats;
            // Column j lies at base + (j / 4) * 128 + j % 4.
            const std::uint64_t base = (quads * (i / 32) * 32 + i % 32) * 4;
            if (base + (quads - 1) * 128 + 4 <= src_elements) {
                for (std::uint64_t j = 0; j < floats; ++j) row[j] = src[base + (j >> 2) * 128 + (j & 3)];
                continue;
            }
            for (std::uint64_t j = 0; j < floats; ++j) {
                const std::uint64_t index = base + (j >> 2) * 128 + (j & 3);
                row[j] = index < src_elements ? src[index] : 0.0f;
            }
        }
    });
    return result;
}

Tensor decode_compact_shN_to_canonical_cpu(const Tensor& shN, const Tensor& bounds, std::uint64_t n,
                                           std::uint64_t rest) {
    if (n == 0 || rest == 0 || !holds_elements(shN)) {
        Tensor zeros = Tensor::empty_unpinned({n, rest, 3}, DataType::Float32);
        zeros.zero_();
        return zeros;
    }
    const Tensor host = shN.to_pageable_host().contiguous();
    if (holds_elements(bounds)) {
        // Codes or bounds short of the layout would be read past their end.
        if (host.numel() < q16_elements(n, rest) || bounds.numel() < 2 * sh_value_cells(n)) {
            throw std::runtime_error(fmt::format("q16 SH storage holds {} codes and {} bounds, fewer than {} rows of {} "
                                                 "coefficients need",
                                                 host.numel(), bounds.numel(), n, rest));
        }
        const Tensor host_bounds = bounds.to_pageable_host().contiguous();
        return dequant_q16_to_canonical_cpu(code_ptr(host), host_bounds.ptr<float>(), n, rest);
    }
    const std::uint64_t count = host.numel();
    Tensor floats = Tensor::empty_unpinned({count}, DataType::Float32);
    const half* in = host.ptr<half>();
    float* out = floats.ptr<float>();
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count), [=](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t e = r.begin(); e < r.end(); ++e) out[e] = static_cast<float>(in[e]);
    });
    return unpack_swizzled_floats_to_canonical_cpu(out, count, n, rest);
}

// ---- process switch --------------------------------------------------------------------------

namespace sh_value_quant {

bool enabled() {
    const int forced = g_quant_override.load(std::memory_order_relaxed);
    if (forced >= 0) return forced == 1;
    return env_flag_enabled("VNH_SH_VALUE_QUANT", true);
}

void set_enabled_for_testing(std::optional<bool> value) {
    g_quant_override.store(value.has_value() ? (*value ? 1 : 0) : -1, std::memory_order_relaxed);
}

} // namespace sh_value_quant

// ---- SplatData: SH storage ---------------------------------------------------------------------

Tensor SplatData::shN_canonical() const {
    const Device device = shN_.is_valid() ? shN_.device() : Device::CUDA;
    const ModelRows rows = model_rows(means_);
    const auto rest = static_cast<std::uint32_t>(max_sh_coeffs_rest());
    if (rows.n == 0 || rest == 0) return Tensor::zeros({rows.n, rest, 3}, device, DataType::Float32);
    if (shN_.is_valid() && shN_.dtype() == DataType::Float16) {
        Tensor host = decode_compact_shN_to_canonical_cpu(shN_, shN_value_bounds_, rows.n, rest);
        return device == Device::CUDA ? host.to(Device::CUDA) : host;
    }
    return canonical_from_swizzled(shN_, rows.n, rest, device);
}

Tensor SplatData::shN_canonical_cpu() const {
    const ModelRows rows = model_rows(means_);
    const auto rest = static_cast<std::uint32_t>(max_sh_coeffs_rest());
    if (rows.n > 0 && rest > 0 && shN_.is_valid() && shN_.dtype() == DataType::Float16) {
        return decode_compact_shN_to_canonical_cpu(shN_, shN_value_bounds_, rows.n, rest);
    }
    if (rows.n > 0 && rest > 0 && holds_elements(shN_)) {
        const Tensor floats = shN_.dtype() == DataType::Float32 ? shN_ : shN_.to(DataType::Float32);
        const Tensor host = floats.to_pageable_host().contiguous();
        return unpack_swizzled_floats_to_canonical_cpu(host.ptr<float>(), host.numel(), rows.n, rest);
    }
    Tensor zeros = Tensor::empty_unpinned({rows.n, rest, 3}, DataType::Float32);
    zeros.zero_();
    return zeros;
}

void SplatData::shN_set_from_canonical(Tensor canonical, std::uint64_t capacity) {
    const ModelRows rows = model_rows(means_);
    const auto rest = static_cast<std::uint32_t>(max_sh_coeffs_rest());
    const std::uint64_t cap = std::max(capacity, rows.n);
    const std::uint64_t need = swizzled_shN_elements(rows.n, rest);
    const std::uint64_t need_cap = swizzled_shN_elements(cap, rest);

    const auto reallocate = [&] {
        const bool was_half = shN_.is_valid() && shN_.dtype() == DataType::Float16;
        rebind_tensor(shN_, zeros_swizzled_shN(rows.n, cap, rest));
        shN_.set_name(shN_name);
        if (was_half) shN_value_bounds_ = Tensor{};
    };

    if (shN_value_quantized()) reallocate();
    const bool usable = shN_.is_valid() && shN_.ndim() == 1 &&
                        (shN_.dtype() == DataType::Float32 || shN_.dtype() == DataType::Float16);
    if (!usable || shN_.capacity() < need_cap) {
        reallocate();
    } else if (shN_.numel() < need) {
        shN_.append_zeros(need - shN_.numel());
    } else if (shN_.numel() > need) {
        reallocate();
    }

    const std::uint32_t k = std::min(canonical_shN_rest_count(canonical), rest);
    if (rows.n > 0 && rest > 0 && k == 0 && holds_elements(shN_)) shN_.zero_();
    if (holds_elements(canonical) && rows.n > 0 && k > 0 && rest > 0) {
        write_canonical_into_swizzled_shN(canonical, shN_, rows.n, k, rest);
    }
}

void SplatData::verify_or_resize_non_q16_shN(std::uint64_t n, std::uint64_t capacity, std::uint32_t rest) {
    const std::uint64_t m = std::max(n, capacity);
    const bool sized = shN_.is_valid() && shN_.ndim() == 1 && shN_.numel() == swizzled_shN_elements(n, rest) &&
                       shN_.capacity() >= swizzled_shN_elements(m, rest);
    if (shN_.is_valid() && shN_.dtype() == DataType::Float16) {
        if (sized) return;
        const std::uint64_t codes = q16_elements(n, rest);
        if (n > 0 && rest > 0 && codes != 0 && shN_.numel() == codes) {
            VNH_LOG_ERROR("shN looks like q16 codes (numel={}) but bounds are missing — refusing to reinterpret as "
                          "IEEE f16",
                          shN_.numel());
            throw std::runtime_error("shN storage: q16 codes without bounds — corrupted state");
        }
        resize_swizzled_storage_preserving(shN_, ShNRepr::IeeeF16, n, capacity, rest, 0);
        return;
    }
    if (sized) return;
    resize_swizzled_storage_preserving(shN_, ShNRepr::F32, n, capacity, rest, 0);
}

bool SplatData::apply_shN_value_quant() {
    if (!sh_value_quant::enabled() || !holds_elements(shN_)) return false;
    if (shN_.dtype() == DataType::Float16 && shN_value_quantized()) return false;
    const ModelRows rows = model_rows(means_);
    const auto rest = static_cast<std::uint32_t>(max_sh_coeffs_rest());
    if (rows.n == 0 || rest == 0) return false;

    // The encoder reads the whole swizzled layout; storage of another size is repaired first.
    if (shN_.numel() != swizzled_shN_elements(rows.n, rest)) verify_or_resize_non_q16_shN(rows.n, rows.cap, rest);

    const std::uint64_t codes_count = q16_elements(rows.n, rest);
    const std::uint64_t codes_room = std::max(codes_count, q16_elements(rows.cap, rest));
    const std::uint64_t cells = sh_value_cells(rows.n);
    const std::uint64_t bounds_room = 2 * std::max(cells, sh_value_cells(rows.cap));

    Tensor codes = allocate_named_param({codes_count}, codes_room, DataType::Float16, "SplatData.shN");
    codes.set_name(shN_name);
    Tensor bounds = allocate_named_param({2 * cells}, bounds_room, DataType::Float32, "SplatData.shN_value_bounds");
    bounds.set_name(shN_bounds_name);

    Tensor source = shN_;
    if (source.dtype() != DataType::Float32) rebind_tensor(source, source.to(DataType::Float32));
    if (source.device() != Device::CUDA) rebind_tensor(source, source.to(Device::CUDA));
    rebind_tensor(source, source.contiguous());

    const cuda::Stream stream = getCurrentCUDAStream();
    if (codes.stream() != stream) codes.set_stream(stream);
    if (bounds.stream() != stream) bounds.set_stream(stream);
    if (source.stream() != stream) source.set_stream(stream);

    auto* code_out = static_cast<std::uint16_t*>(resolve_exportable_device_ptr(codes));
    auto* bounds_out = static_cast<float*>(resolve_exportable_device_ptr(bounds));
    const float* values = source.ptr<float>();
    sh_value_quant::encode_shN_float4_to_u16(values, code_out, bounds_out, rows.n, rest, stream);
    VNH_CUDA_CALL_CONTEXT(stream, "sh_value quant codec device barrier", cuda::device_synchronize());

    rebind_tensor(shN_, std::move(codes));
    rebind_tensor(shN_value_bounds_, std::move(bounds));
    VNH_LOG_DEBUG("SH value quant applied: N={} cap={} rest={} cells={} bounds={}", rows.n, rows.cap, rest,
                  codes_count, cells);
    return true;
}

Tensor SplatData::clone_shN_storage() const {
    if (!shN_.is_valid()) return {};
    Tensor copy = shN_.clone();
    if (copy.capacity() < shN_.capacity()) copy.reserve(shN_.capacity());
    return copy;
}

Tensor SplatData::get_shs() const {
    const std::uint32_t r = sh_rest_count(active_sh_degree_);
    if (r == 0) return sh0_;
    Tensor rest = shN_canonical();
    if (rest.ndim() == 3 && rest.size(1) > r) rebind_tensor(rest, rest.slice(1, 0, r).contiguous());
    if (rest.device() != sh0_.device()) rebind_tensor(rest, rest.to(sh0_.device()));
    return sh0_.cat(rest, 1);
}

// ---- SplatData: SH degrees ---------------------------------------------------------------------

void SplatData::set_active_sh_degree(std::int32_t degree) {
    const std::int32_t value = degree > max_sh_degree_ ? max_sh_degree_ : (degree < 0 ? 0 : degree);
    const ModelRows rows = model_rows(means_);
    const auto rest = static_cast<std::uint32_t>(max_sh_coeffs_rest());
    if (shN_value_quantized()) {
        if (!shN_storage_consistent(shN_, ShNRepr::Q16, shN_value_bounds_, rows.n, rows.cap, rest)) {
            VNH_LOG_ERROR("set_active_sh_degree: q16 shN/bounds inconsistent with N={} cap={} (codes numel={} bounds "
                          "numel={}) — refusing silent repair",
                          rows.n, rows.cap, element_count(shN_), element_count(shN_value_bounds_));
            throw std::runtime_error("set_active_sh_degree: q16 shN storage inconsistent — codec owns q16 sizing");
        }
        active_sh_degree_ = value;
        return;
    }
    verify_or_resize_non_q16_shN(rows.n, rows.cap, rest);
    active_sh_degree_ = value;
}

void SplatData::set_active_sh_degree(std::int32_t degree, Tensor bounds) {
    if (holds_elements(bounds)) rebind_tensor(shN_value_bounds_, std::move(bounds));
    if (shN_.is_valid() && shN_.ndim() > 0 && shN_.capacity() < shN_.size(0)) shN_.reserve(shN_.size(0));
    set_active_sh_degree(degree);
}

void SplatData::set_max_sh_degree(std::int32_t degree) {
    const std::int32_t new_degree = degree < 0 ? 0 : (degree > 3 ? 3 : degree);
    const ModelRows rows = model_rows(means_);
    if (new_degree == max_sh_degree_) {
        active_sh_degree_ = std::min(active_sh_degree_, max_sh_degree_);
        const auto rest = static_cast<std::uint32_t>(max_sh_coeffs_rest());
        if (shN_value_quantized()) {
            if (!shN_storage_consistent(shN_, ShNRepr::Q16, shN_value_bounds_, rows.n, rows.cap, rest)) {
                throw std::runtime_error("set_max_sh_degree: q16 shN storage inconsistent — codec owns q16 sizing");
            }
            return;
        }
        verify_or_resize_non_q16_shN(rows.n, rows.cap, rest);
        return;
    }

    const std::uint32_t old_rest = sh_rest_count(max_sh_degree_);
    const std::uint32_t new_rest = sh_rest_count(new_degree);
    if (shN_value_quantized() || shN_ieee_f16()) {
        const Tensor canonical = shN_canonical();
        shN_ = Tensor{};
        shN_value_bounds_ = Tensor{};
        max_sh_degree_ = new_degree;
        active_sh_degree_ = std::min(active_sh_degree_, new_degree);
        rebind_tensor(shN_, zeros_swizzled_shN(rows.n, rows.cap, new_rest));
        shN_.set_name(shN_name);
        if (holds_elements(canonical) && rows.n > 0 && new_rest > 0) {
            const Tensor source = canonical.device() == Device::CUDA ? canonical : canonical.to(Device::CUDA);
            const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(new_rest, source.size(1)));
            if (k > 0) write_canonical_into_swizzled_shN(source, shN_, rows.n, k, new_rest);
        }
        VNH_LOG_DEBUG("set_max_sh_degree: relayouted compact shN via canonical to degree {}; model left fp32 for "
                      "codec requantization",
                      new_degree);
        return;
    }
    max_sh_degree_ = new_degree;
    active_sh_degree_ = std::min(active_sh_degree_, new_degree);
    resize_swizzled_storage_preserving(shN_, ShNRepr::F32, rows.n, rows.cap, new_rest, old_rest);
}

bool SplatData::set_sh_degree(std::int32_t degree) {
    const std::int32_t d = degree < 0 ? 0 : (degree > 3 ? 3 : degree);
    const bool changed = max_sh_degree_ != d || active_sh_degree_ != d;
    set_max_sh_degree(d);
    active_sh_degree_ = d;
    return changed;
}

void SplatData::increment_sh_degree() {
    if (active_sh_degree_ < max_sh_degree_) set_active_sh_degree(active_sh_degree_ + 1);
}

} // namespace vnh::core
