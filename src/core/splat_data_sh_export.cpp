// Host exports of the rest SH coefficients: canonical order and the PLY channel order (all
// red coefficients, then green, then blue). Compact storage on the device (q16 codes or IEEE
// half) is decoded there in bands of at most 128 MiB of floats, copied out through one pinned
// staging band on a private stream; the device never holds more than one decoded band.

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/cuda/memory_pool.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/logger/scoped_timer.hpp"
#include "core/splat_data.hpp"
#include "core/splat_exportable_storage.hpp"
#include "core/tensor/tensor_error.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBandFloatBytes = std::uint64_t{1} << 27;
constexpr std::size_t kPermuteGrainRows = 256;

// Rows per band: 128 MiB of canonical floats, a multiple of 32 rows, at least one row.
std::uint64_t band_rows(std::uint64_t n, std::uint64_t rest) {
    const std::uint64_t divisor = rest == 0 ? 1 : 12 * rest;
    const std::uint64_t rows = kBandFloatBytes / divisor / 32 * 32;
    return std::min(n, std::max<std::uint64_t>(rows, 1));
}

std::uint64_t row_count(const Tensor& means) {
    return means.is_valid() && means.ndim() >= 1 ? static_cast<std::uint32_t>(means.size(0)) : 0;
}

bool holds_elements(const Tensor& tensor) {
    return tensor.is_valid() && tensor.numel() != 0;
}

Tensor zeroed_host(const TensorShape& shape) {
    Tensor result = Tensor::empty_unpinned(shape);
    result.zero_();
    return result;
}

bool is_cuda_host_allocation(const void* ptr) {
    cuda::PointerAttributes attributes;
    if (cuda::pointer_get_attributes(&attributes, ptr) != cuda::Status::Success) {
        (void)cuda::get_last_error();
        return false;
    }
    return attributes.type == cuda::MemoryType::Host;
}

// A private non-blocking stream, released from the memory pool before it is destroyed.
class DecodeStream {
public:
    explicit DecodeStream(const char* failure_format) {
        const cuda::Status status = cuda::stream_create_with_flags(&stream_, cuda::stream_non_blocking);
        if (status != cuda::Status::Success) {
            (void)cuda::get_last_error();
            throw TensorError(fmt::format(fmt::runtime(failure_format), cuda::get_error_string(status)), nullptr);
        }
    }
    ~DecodeStream() {
        CudaMemoryPool::instance().release_stream(stream_);
        (void)cuda::stream_destroy(stream_);
    }
    DecodeStream(const DecodeStream&) = delete;
    DecodeStream& operator=(const DecodeStream&) = delete;

    [[nodiscard]] cuda::Stream get() const noexcept { return stream_; }

private:
    cuda::Stream stream_ = nullptr;
};

// One device band and its pinned host twin, both used in order on `stream`.
struct Staging {
    Tensor device;
    Tensor host;
};

Staging make_staging(std::uint64_t band, std::uint64_t rest, cuda::Stream stream, const char* not_pinned_message) {
    Staging staging;
    staging.device = Tensor::empty(TensorShape{band, rest, 3}, Device::CUDA, DataType::Float32);
    staging.host = Tensor::empty(TensorShape{band, rest, 3}, Device::CPU, DataType::Float32, true);
    if (!is_cuda_host_allocation(staging.host.data_ptr())) {
        throw TensorError(not_pinned_message, nullptr);
    }
    staging.device.record_stream(stream);
    staging.host.record_stream(stream);
    return staging;
}

// The compact storage and what decoding a range of it needs.
struct CompactSource {
    bool q16 = false;
    const void* storage = nullptr;
    const float* bounds = nullptr;
};

CompactSource prepare_source(const Tensor& shN, const Tensor& bounds, cuda::Stream stream) {
    CompactSource source;
    source.q16 = holds_elements(bounds);
    shN.sync_to_stream(stream);
    if (source.q16) {
        bounds.sync_to_stream(stream);
    }
    source.storage = resolve_exportable_device_ptr(shN);
    if (source.q16) {
        source.bounds = static_cast<const float*>(resolve_exportable_device_ptr(bounds));
    }
    return source;
}

// Decodes canonical rows [first, first + rows) into the device staging and queues its copy
// to the host staging.
void launch_band(const CompactSource& source, Staging& staging, std::uint64_t first, std::uint64_t rows,
                 std::uint64_t n, std::uint64_t rest, cuda::Stream stream, const char* copy_context) {
    const std::uint64_t start = first * rest * 3;
    const std::uint64_t count = rows * rest * 3;
    auto* decoded = static_cast<float*>(staging.device.data_ptr());
    const auto k = static_cast<std::uint32_t>(rest);
    if (source.q16) {
        sh_value_quant::decode_shN_u16_range_to_canonical(static_cast<const std::uint16_t*>(source.storage),
                                                          source.bounds, decoded, start, count, n, k, k, stream);
    } else {
        sh_value_quant::decode_shN_f16_range_to_canonical(static_cast<const half*>(source.storage), decoded, start,
                                                          count, n, k, k, stream);
    }
    void* host = staging.host.data_ptr();
    const std::size_t bytes = count * sizeof(float);
    detail::checked_cuda("cudaMemcpyAsync(host_staging, device_staging, bytes, cudaMemcpyDeviceToHost, stream)",
                         copy_context, stream, VNH_SOURCE_SITE(), [&] {
                             return cuda::memcpy_async(host, decoded, bytes, cuda::MemcpyKind::DeviceToHost, stream);
                         });
}

void wait_band(cuda::Stream stream, const char* context) {
    detail::checked_cuda("cudaStreamSynchronize(stream)", context, stream, VNH_SOURCE_SITE(),
                         [&] { return cuda::stream_synchronize(stream); });
}

// Canonical [n, rest, 3] host tensor decoded from compact device storage in bands.
Tensor canonical_shN_from_f16_gpu(const Tensor& shN, const Tensor& bounds, std::uint64_t n, std::uint64_t rest) {
    const DecodeStream stream("Failed to create SPZ SH decode stream: {}");
    Tensor result = Tensor::empty_unpinned(TensorShape{n, rest, 3});
    prefault_pageable_host_memory(result.data_ptr(), result.bytes());
    const std::uint64_t band = band_rows(n, rest);
    Staging staging =
        make_staging(band, rest, stream.get(), "SPZ SH decode requires cudaHostAlloc-backed host staging memory");
    const CompactSource source = prepare_source(shN, bounds, stream.get());

    auto* out = static_cast<float*>(result.data_ptr());
    const auto* host = static_cast<const float*>(staging.host.data_ptr());
    for (std::uint64_t first = 0; first < n; first += band) {
        const std::uint64_t rows = std::min(n - first, band);
        launch_band(source, staging, first, rows, n, rest, stream.get(), "while copying SPZ SH decode band to host");
        wait_band(stream.get(), "while completing SPZ SH decode band");
        std::memcpy(out + first * rest * 3, host, rows * rest * 3 * sizeof(float));
    }
    return result;
}

// Row r of a canonical band into PLY channel order: element c * rest + k from 3 * k + c.
void permute_rows_to_ply(const float* canonical, float* ply, std::uint64_t rows, std::uint64_t rest) {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, kPermuteGrainRows),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                          const std::uint64_t width = rest * 3;
                          for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
                              const float* src = canonical + r * width;
                              float* dst = ply + r * width;
                              for (std::uint64_t k = 0; k < rest; ++k) {
                                  for (std::uint64_t c = 0; c < 3; ++c) {
                                      dst[c * rest + k] = src[3 * k + c];
                                  }
                              }
                          }
                      });
}

void ply_rest_from_q16_gpu(const Tensor& shN, const Tensor& bounds, Tensor& result, std::uint64_t n,
                           std::uint64_t rest) {
    const DecodeStream stream("Failed to create PLY q16 decode stream: {}");
    const std::uint64_t band = band_rows(n, rest);
    Staging staging;
    {
        const ScopedTimer timer("PLY q16 decode: staging alloc", LogLevel::Debug, VNH_SOURCE_SITE());
        result = Tensor::empty_unpinned(TensorShape{n, rest * 3});
        {
            const ScopedTimer prefault("PLY export: prefault", LogLevel::Debug, VNH_SOURCE_SITE());
            prefault_pageable_host_memory(result.data_ptr(), result.bytes());
        }
        staging =
            make_staging(band, rest, stream.get(), "PLY q16 decode requires cudaHostAlloc-backed host staging memory");
    }
    const CompactSource source = prepare_source(shN, bounds, stream.get());
    const std::uint64_t band_count = (n + band - 1) / band;
    VNH_LOG_DEBUG("PLY q16 decode: bands band_prims={} band_count={} bytes={}", band, band_count, n * rest * 12);

    const char* copy_context = "while copying PLY q16 decode band to host";
    auto* out = static_cast<float*>(result.data_ptr());
    const auto* host = static_cast<const float*>(staging.host.data_ptr());
    double wait_ms = 0.0;
    double permute_ms = 0.0;
    launch_band(source, staging, 0, std::min(n, band), n, rest, stream.get(), copy_context);
    for (std::uint64_t b = 0; b < band_count; ++b) {
        const std::uint64_t first = b * band;
        const std::uint64_t rows = std::min(n - first, band);
        {
            const ScopedTimer timer("PLY q16 decode: gpu wait", LogLevel::Debug, VNH_SOURCE_SITE());
            const auto begin = Clock::now();
            wait_band(stream.get(), "while completing PLY q16 decode band");
            wait_ms += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        }
        {
            const ScopedTimer timer("PLY q16 decode: permute", LogLevel::Debug, VNH_SOURCE_SITE());
            const auto begin = Clock::now();
            permute_rows_to_ply(host, out + first * rest * 3, rows, rest);
            permute_ms += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        }
        if (b + 1 < band_count) {
            const std::uint64_t next = first + band;
            launch_band(source, staging, next, std::min(n - next, band), n, rest, stream.get(), copy_context);
        }
    }
    VNH_LOG_DEBUG("PLY q16 decode: gpu wait took {:.2f}ms", wait_ms);
    VNH_LOG_DEBUG("PLY q16 decode: permute took {:.2f}ms", permute_ms);
}

// Fills the PLY-order result from host storage: value(i, j) gives canonical column j of row i.
template <class Value>
void fill_ply_rows(Tensor& result, std::uint64_t n, std::uint64_t rest, const Value& value) {
    auto* out = static_cast<float*>(result.data_ptr());
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kPermuteGrainRows),
                      [&](const tbb::blocked_range<std::uint64_t>& range) {
                          const std::uint64_t width = rest * 3;
                          for (std::uint64_t i = range.begin(); i != range.end(); ++i) {
                              float* row = out + i * width;
                              for (std::uint64_t k = 0; k < rest; ++k) {
                                  for (std::uint64_t c = 0; c < 3; ++c) {
                                      row[c * rest + k] = value(i, 3 * k + c);
                                  }
                              }
                          }
                      });
}

Tensor to_host_dense(const Tensor& tensor) {
    return tensor.device() == Device::CPU ? tensor.contiguous() : tensor.to_pageable_host().contiguous();
}

} // namespace

Tensor SplatData::shN_canonical_cpu_gpu_decoded() const {
    const std::uint64_t n = row_count(means_);
    const std::uint64_t rest = max_sh_coeffs_rest();
    if (n == 0 || rest == 0) {
        return zeroed_host(TensorShape{n, rest, 3});
    }
    const bool bounds_usable = !holds_elements(shN_value_bounds_) || shN_value_bounds_.device() == Device::CUDA;
    if (shN_.is_valid() && shN_.dtype() == DataType::Float16 && shN_.device() == Device::CUDA && bounds_usable) {
        return canonical_shN_from_f16_gpu(shN_, shN_value_bounds_, n, rest);
    }
    return shN_canonical_cpu();
}

Tensor SplatData::shN_ply_rest_cpu() const {
    const std::uint64_t n = row_count(means_);
    const std::uint64_t rest = max_sh_coeffs_rest();
    const TensorShape shape{n, rest * 3};
    if (n == 0 || rest == 0) {
        return zeroed_host(shape);
    }
    const bool half_storage = shN_.is_valid() && shN_.dtype() == DataType::Float16;
    const bool q16 = half_storage && holds_elements(shN_value_bounds_);
    if (q16 && shN_.device() == Device::CUDA && shN_value_bounds_.device() == Device::CUDA) {
        Tensor result;
        ply_rest_from_q16_gpu(shN_, shN_value_bounds_, result, n, rest);
        return result;
    }

    Tensor result = Tensor::empty_unpinned(shape);
    {
        const ScopedTimer prefault("PLY export: prefault", LogLevel::Debug, VNH_SOURCE_SITE());
        prefault_pageable_host_memory(result.data_ptr(), result.bytes());
    }
    if (q16) {
        const Tensor codes_host = to_host_dense(shN_);
        const Tensor bounds_host = to_host_dense(shN_value_bounds_.dtype() == DataType::Float32
                                                     ? shN_value_bounds_
                                                     : shN_value_bounds_.to(DataType::Float32));
        const auto* codes = static_cast<const std::uint16_t*>(codes_host.data_ptr());
        const auto* bounds = static_cast<const float*>(bounds_host.data_ptr());
        const std::uint64_t code_count = codes_host.numel();
        const std::uint64_t bound_count = bounds_host.numel();
        fill_ply_rows(result, n, rest, [&](std::uint64_t i, std::uint64_t j) {
            const std::uint64_t index = q16_shN_index(i, j, rest);
            const std::uint64_t cell = i / sh_value_cell_rows;
            if (index >= code_count || 2 * cell + 1 >= bound_count) {
                return 0.0f;
            }
            return q16_decode_host(codes[index], bounds[2 * cell], bounds[2 * cell + 1]);
        });
    } else if (half_storage) {
        const Tensor halves_host = to_host_dense(shN_);
        const auto* halves = static_cast<const half*>(halves_host.data_ptr());
        const std::uint64_t count = halves_host.numel();
        fill_ply_rows(result, n, rest, [&](std::uint64_t i, std::uint64_t j) {
            const std::uint64_t index = swizzled_shN_index(i, j, rest);
            return index < count ? static_cast<float>(halves[index]) : 0.0f;
        });
    } else if (holds_elements(shN_) && shN_.dtype() == DataType::Float32) {
        const Tensor floats_host = to_host_dense(shN_);
        const auto* floats = static_cast<const float*>(floats_host.data_ptr());
        const std::uint64_t count = floats_host.numel();
        fill_ply_rows(result, n, rest, [&](std::uint64_t i, std::uint64_t j) {
            const std::uint64_t index = swizzled_shN_index(i, j, rest);
            return index < count ? floats[index] : 0.0f;
        });
    } else {
        result.zero_();
    }
    return result;
}

} // namespace vnh::core
