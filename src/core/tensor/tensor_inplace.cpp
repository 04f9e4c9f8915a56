// In-place writes: fill_, zero_, clamp_ and its one-sided forms, and the new-tensor clamp
// that shares their element rule. Every write first runs deferred work of the target and
// gives lazy snapshots of its storage their own copy, so work recorded earlier still sees
// the old values. Kernels are plain functions of an element index; the host loops and the
// device launches run the same bodies.

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/strided_copy.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"

namespace vnh::core {

namespace {

using detail::StridedIndex;
using detail::strided_index_of;

template <class T>
struct FillKernel {
    T* base;
    T value;
    StridedIndex at;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept { base[at(i)] = value; }
};

template <class T>
struct DenseFillKernel {
    T* base;
    T value;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept { base[i] = value; }
};

// NaN is neither above nor below a bound, so it passes through unchanged.
struct ClampFloat {
    float lo;
    float hi;

    VNH_HOST_DEVICE float operator()(float x) const noexcept { return hi < x ? hi : (x < lo ? lo : x); }
};

struct ClampInt32 {
    std::int32_t lo;
    std::int32_t hi;

    VNH_HOST_DEVICE std::int32_t operator()(std::int32_t x) const noexcept { return hi < x ? hi : (x < lo ? lo : x); }
};

// dst[i] = rule(src[i]) over dense elements; src may equal dst.
template <class T, class Rule>
struct MapKernel {
    const T* src;
    T* dst;
    Rule rule;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept { dst[i] = rule(src[i]); }
};

// A runtime call through the checked-call pattern, reported under the text `call_text`.
template <class Call>
void checked_cuda(const char* call_text, cuda::Stream stream, std::string_view context, const SourceSite& site,
                  Call&& call) {
    const auto result = detail::run_checked_cuda_call(call_text, stream, site, std::forward<Call>(call));
    if (!result.ok()) {
        report_cuda_check_failure(result.completion, result.state, call_text, context, site);
    }
}

// The bit pattern a fill stores, in the tensor's element width.
struct FillPattern {
    DataType dtype;
    float f = 0.0f;
    std::int32_t i = 0;
    std::uint8_t b = 0;

    [[nodiscard]] bool all_zero_bits() const noexcept {
        switch (dtype) {
        case DataType::Float32: return std::bit_cast<std::uint32_t>(f) == 0;
        case DataType::Int32: return i == 0;
        default: return b == 0;
        }
    }
};

// Int32 values are truncated toward zero (the range was checked before); Bool stores
// true for anything not equal to 0, NaN included.
FillPattern fill_pattern(DataType dtype, float value) {
    FillPattern pattern{dtype};
    switch (dtype) {
    case DataType::Float32: pattern.f = value; break;
    case DataType::Int32: pattern.i = static_cast<std::int32_t>(value); break;
    default: pattern.b = value != 0.0f ? 1 : 0; break;
    }
    return pattern;
}

template <class T>
void fill_as(Device device, void* base, T value, const StridedIndex* at, std::uint64_t count, cuda::Stream stream) {
    if (at == nullptr) {
        tensor_ops::for_each_index(device, stream, count, DenseFillKernel<T>{static_cast<T*>(base), value},
                                   "tensor_ops::launch_fill_strided");
    } else {
        tensor_ops::for_each_index(device, stream, count, FillKernel<T>{static_cast<T*>(base), value, *at},
                                   "tensor_ops::launch_fill_strided");
    }
}

// `at` null: `count` dense elements from `base`; else the strided positions it gives.
void run_fill(Device device, void* base, const FillPattern& pattern, const StridedIndex* at, std::uint64_t count,
              cuda::Stream stream) {
    switch (pattern.dtype) {
    case DataType::Float32: fill_as(device, base, pattern.f, at, count, stream); return;
    case DataType::Int32: fill_as(device, base, pattern.i, at, count, stream); return;
    default: fill_as(device, base, pattern.b, at, count, stream); return;
    }
}

constexpr const char* kFillDtypeMessage = "fill_ currently supports only Float32, Int32, and Bool";
constexpr const char* kFillDtypeCondition =
    "dtype_ == DataType::Float32 || dtype_ == DataType::Int32 || dtype_ == DataType::Bool";

bool fill_dtype_supported(DataType dtype) noexcept {
    return dtype == DataType::Float32 || dtype == DataType::Int32 || dtype == DataType::Bool;
}

// The bounds of an Int32 clamp: each side its own infinity (the Int32 limit) or a whole
// number within the Int32 range.
struct Int32Bounds {
    bool representable = false;
    std::int32_t lo = std::numeric_limits<std::int32_t>::min();
    std::int32_t hi = std::numeric_limits<std::int32_t>::max();
};

bool whole_int32(float v) noexcept {
    const double d = v;
    return std::isfinite(d) && std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0;
}

Int32Bounds int32_bounds(float min_val, float max_val) noexcept {
    Int32Bounds bounds;
    const bool lower_open = std::isinf(min_val) && min_val < 0.0f;
    const bool upper_open = std::isinf(max_val) && max_val > 0.0f;
    bounds.representable = (lower_open || whole_int32(min_val)) && (upper_open || whole_int32(max_val));
    if (bounds.representable) {
        if (!lower_open) {
            bounds.lo = static_cast<std::int32_t>(min_val);
        }
        if (!upper_open) {
            bounds.hi = static_cast<std::int32_t>(max_val);
        }
    }
    return bounds;
}

void require_ordered_bounds(float min_val, float max_val, const char* message, const SourceSite& site) {
    if (!(!std::isnan(min_val) && !std::isnan(max_val) && min_val <= max_val)) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME,
                                 "!std::isnan(min_val) && !std::isnan(max_val) && min_val <= max_val", message, site);
    }
}

constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kFloatInfinity = std::numeric_limits<float>::infinity();

} // namespace

// --- staging of non-contiguous targets --------------------------------------------------------

template <class Write>
Tensor& Tensor::mutate_logical_view(Write&& write) {
    Tensor materialized = contiguous();
    VNH_CONTRACT(materialized.is_contiguous(), "logical-view write staging must produce dense storage");
    write(materialized);
    // copy_from scatters through the strides and preserves this storage's snapshots.
    return copy_from(materialized);
}

// --- fill_ --------------------------------------------------------------------------------------

Tensor& Tensor::fill_(float value) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "fill_ requires a valid tensor");
    if (!fill_dtype_supported(dtype_)) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, kFillDtypeCondition, kFillDtypeMessage,
                                 VNH_SOURCE_SITE());
    }
    detail::require_scalar_representable(dtype_, value, "fill_");
    reject_inplace_on_zero_stride("fill_");
    if (numel() == 0) {
        return *this;
    }
    preserve_lazy_snapshots_before_write();
    assert_view_not_stale();
    const FillPattern pattern = fill_pattern(dtype_, value);
    const std::uint64_t count = numel();
    if (is_contiguous_) {
        std::byte* dest = element_base();
        if (device_ == Device::CPU && pattern.all_zero_bits()) {
            std::memset(dest, 0, bytes());
            return *this;
        }
        // Ordered on the tensor's own stream.
        run_fill(device_, dest, pattern, nullptr, count, stream());
        return *this;
    }
    const StridedIndex at = strided_index_of(shape_, strides_, storage_offset_);
    run_fill(device_, data_, pattern, &at, count, stream());
    if (device_ == Device::CUDA) {
        checked_cuda("cudaDeviceSynchronize()", nullptr, {}, VNH_SOURCE_SITE(), [] { return cuda::device_synchronize(); });
    }
    return *this;
}

Tensor& Tensor::fill_(float value, cuda::Stream stream) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "stream-aware fill_ requires a valid tensor");
    if (!fill_dtype_supported(dtype_)) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, kFillDtypeCondition,
                                 "stream-aware fill_ currently supports only Float32, Int32, and Bool",
                                 VNH_SOURCE_SITE());
    }
    detail::require_scalar_representable(dtype_, value, "stream-aware fill_");
    if (numel() == 0) {
        return *this;
    }
    preserve_lazy_snapshots_before_write();
    if (device_ == Device::CPU) {
        return fill_(value);
    }
    assert_view_not_stale();
    const FillPattern pattern = fill_pattern(dtype_, value);
    const std::uint64_t count = numel();
    if (is_contiguous_) {
        std::byte* dest = element_base();
        // -0.0 compares equal to 0, so it is stored as +0.0 here.
        if (value == 0.0f) {
            const std::uint64_t byte_count = bytes();
            checked_cuda("cudaMemsetAsync(dest, 0, bytes(), stream)", stream, {}, VNH_SOURCE_SITE(),
                         [&] { return cuda::memset_async(dest, 0, byte_count, stream); });
            return *this;
        }
        run_fill(device_, dest, pattern, nullptr, count, stream);
        return *this;
    }
    // A broadcast view is written element by element: its shared elements get the value.
    const StridedIndex at = strided_index_of(shape_, strides_, storage_offset_);
    run_fill(device_, data_, pattern, &at, count, stream);
    return *this;
}

// --- zero_ --------------------------------------------------------------------------------------

Tensor& Tensor::zero_() {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "zero_ requires a valid tensor");
    reject_inplace_on_zero_stride("zero_");
    if (numel() == 0) {
        return *this;
    }
    preserve_lazy_snapshots_before_write();
    if (!is_contiguous_) {
        return mutate_logical_view([](Tensor& staged) { staged.zero_(); });
    }
    assert_view_not_stale();
    std::byte* dest = element_base();
    const std::uint64_t byte_count = bytes();
    if (device_ == Device::CPU) {
        std::memset(dest, 0, byte_count);
    } else {
        checked_cuda("cudaMemset(dest, 0, bytes())", nullptr, {}, VNH_SOURCE_SITE(),
                     [&] { return cuda::memset(dest, 0, byte_count); });
    }
    return *this;
}

// --- clamp_ -------------------------------------------------------------------------------------

Tensor& Tensor::clamp_(float min_value, float max_value) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "clamp_ requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Int32,
                 "clamp_ currently supports only Float32 and Int32");
    require_ordered_bounds(min_value, max_value, "clamp_ bounds must not be NaN and must be ordered",
                           VNH_SOURCE_SITE());
    const Int32Bounds bounds = int32_bounds(min_value, max_value);
    if (dtype_ == DataType::Int32) {
        const bool integer_bounds = bounds.representable;
        VNH_CONTRACT(integer_bounds, "in-place Int32 clamp cannot represent fractional float bounds");
    }
    if (numel() == 0) {
        return *this;
    }
    if (!is_contiguous_) {
        return mutate_logical_view([min_value, max_value](Tensor& staged) { staged.clamp_(min_value, max_value); });
    }
    preserve_lazy_snapshots_before_write();
    assert_view_not_stale();
    const std::uint64_t count = numel();
    if (dtype_ == DataType::Float32) {
        auto* values = reinterpret_cast<float*>(element_base());
        tensor_ops::for_each_index(device_, stream(), count,
                                   MapKernel<float, ClampFloat>{values, values, ClampFloat{min_value, max_value}},
                                   "tensor_ops::launch_clamp_scalar");
    } else {
        auto* values = reinterpret_cast<std::int32_t*>(element_base());
        tensor_ops::for_each_index(device_, stream(), count,
                                   MapKernel<std::int32_t, ClampInt32>{values, values, ClampInt32{bounds.lo, bounds.hi}},
                                   "tensor_ops::launch_clamp_scalar_int");
    }
    return *this;
}

// The open side is the largest finite value for Float32 (an infinite element there becomes
// finite) and the Int32 limit for Int32.
Tensor& Tensor::clamp_min_(float min_value) {
    return clamp_(min_value, dtype_ == DataType::Int32 ? kFloatInfinity : kFloatMax);
}

Tensor& Tensor::clamp_max_(float max_value) {
    return clamp_(dtype_ == DataType::Int32 ? -kFloatInfinity : -kFloatMax, max_value);
}

// --- clamp --------------------------------------------------------------------------------------

Tensor Tensor::clamp(float min_value, float max_value) const {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "clamp requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Int32,
                 "clamp currently supports only Float32 and Int32");
    require_ordered_bounds(min_value, max_value, "clamp bounds must not be NaN and must be ordered",
                           VNH_SOURCE_SITE());
    if (!is_contiguous_) {
        Tensor scratch;
        return contiguous_read(scratch).clamp(min_value, max_value);
    }
    const Int32Bounds bounds = int32_bounds(min_value, max_value);
    if (dtype_ == DataType::Int32 && !bounds.representable) {
        // A fractional or out-of-range bound has no Int32 meaning: clamp the Float32 values.
        return to(DataType::Float32).clamp(min_value, max_value);
    }
    if (numel() == 0) {
        return empty(shape_, device_, dtype_, true);
    }
    Tensor result = empty(shape_, device_, dtype_, true);
    const std::uint64_t count = numel();
    if (dtype_ == DataType::Float32) {
        const auto* src = static_cast<const float*>(data_ptr());
        tensor_ops::for_each_index(device_, result.stream(), count,
                                   MapKernel<float, ClampFloat>{src, static_cast<float*>(result.data_),
                                                                ClampFloat{min_value, max_value}},
                                   "tensor_ops::launch_clamp_fused");
    } else {
        const auto* src = static_cast<const std::int32_t*>(data_ptr());
        tensor_ops::for_each_index(device_, result.stream(), count,
                                   MapKernel<std::int32_t, ClampInt32>{src, static_cast<std::int32_t*>(result.data_),
                                                                       ClampInt32{bounds.lo, bounds.hi}},
                                   "tensor_ops::launch_clamp_scalar_int");
    }
    return result;
}

} // namespace vnh::core
