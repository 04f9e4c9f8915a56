// Index writes of Tensor (index_add_, index_copy_, index_fill_, index_put_), scatter_ and
// take. Every index tensor is validated in full on the host before anything is written, so
// a bad index leaves the destination untouched. Host loops run in ascending index order,
// which makes duplicate indices deterministic (the later one wins, adds accumulate).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/error_reporter.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/kernels/index_kernels.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_index_support.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

using detail::replaced_dim;
using detail::Split;
using detail::split_at;

// --- host loops ------------------------------------------------------------------------------------

template <class T>
void index_copy_loop(T* dst, const T* src, const int* idx, std::uint64_t n, std::uint64_t dst_count,
                     std::uint64_t src_count, int dim, const Split& split) {
    const auto size = static_cast<std::int64_t>(split.size);
    for (std::uint64_t i = 0; i < split.outer; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            const int c = idx[j];
            if (c < 0 || c >= size) {
                detail::contract_failed("false",
                                        fmt::format("index_copy_ index {} is out of bounds for dimension {} of size {}",
                                                    c, dim, split.size),
                                        VNH_SOURCE_SITE());
            }
            for (std::uint64_t k = 0; k < split.inner; ++k) {
                const std::uint64_t s = (i * n + j) * split.inner + k;
                const std::uint64_t t = (i * split.size + static_cast<std::uint64_t>(c)) * split.inner + k;
                if (s < src_count && t < dst_count) dst[t] = src[s];
            }
        }
    }
}

// The combine rule of scatter_: 8-bit values compare unsigned, 32-bit integers signed and
// products wrap; float Max/Min keep a NaN destination, else take a NaN source, and equal
// values (such as -0.0 and +0.0) keep the destination.
template <class T>
T combine(T dst, T src, ScatterMode mode) noexcept {
    switch (mode) {
    case ScatterMode::Multiply:
        if constexpr (std::is_same_v<T, float>) {
            return dst * src;
        } else if constexpr (std::is_same_v<T, int>) {
            return static_cast<int>(static_cast<std::uint32_t>(dst) * static_cast<std::uint32_t>(src));
        } else {
            return static_cast<T>(static_cast<unsigned>(dst) * static_cast<unsigned>(src));
        }
    case ScatterMode::Max:
        if constexpr (std::is_same_v<T, float>) {
            if (std::isnan(dst)) return dst;
            if (std::isnan(src)) return src;
        }
        return src > dst ? src : dst;
    case ScatterMode::Min:
        if constexpr (std::is_same_v<T, float>) {
            if (std::isnan(dst)) return dst;
            if (std::isnan(src)) return src;
        }
        return src < dst ? src : dst;
    default: return src;
    }
}

template <class T>
void scatter_rank1_loop(T* dst, const T* src, const int* idx, std::uint64_t n, std::uint64_t s0, ScatterMode mode) {
    const auto size = static_cast<std::int64_t>(s0);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::int64_t c = idx[i];
        if (c < 0) c += size;
        if (c < 0 || c >= size) continue;
        dst[c] = combine(dst[c], src[i], mode);
    }
}

template <class T>
void scatter_general_loop(T* dst, const T* src, const int* idx, std::uint64_t n, std::uint64_t dst_count,
                          std::uint64_t src_count, const Split& split, ScatterMode mode) {
    const auto size = static_cast<std::int64_t>(split.size);
    for (std::uint64_t i = 0; i < split.outer; ++i) {
        for (std::uint64_t j = 0; j < n; ++j) {
            std::int64_t c = idx[j];
            if (c < 0) c += size;
            if (c < 0 || c >= size) continue;
            for (std::uint64_t k = 0; k < split.inner; ++k) {
                const std::uint64_t s = split.inner * (j + i * n) + k;
                const std::uint64_t t = split.inner * (i * split.size + static_cast<std::uint64_t>(c)) + k;
                if (s >= src_count || t >= dst_count) {
                    detail::contract_failed("false", "scatter_ computed an out-of-bounds offset", VNH_SOURCE_SITE());
                }
                dst[t] = combine(dst[t], src[s], mode);
            }
        }
    }
}

// Element mode: flat positions, a negative one counting once from the end. Row mode: rows
// of `row` elements along dimension 0. Out-of-range positions are skipped; the later of
// duplicate positions wins.
template <class T, class I>
void index_put_loop(T* dst, const T* vals, const I* idx, std::uint64_t n, std::uint64_t dst_count,
                    std::uint64_t rows, std::uint64_t row, bool row_mode) {
    const std::int64_t bound = static_cast<std::int64_t>(row_mode ? rows : dst_count);
    for (std::uint64_t j = 0; j < n; ++j) {
        std::int64_t v = static_cast<std::int64_t>(idx[j]);
        if (v < 0) v += bound;
        if (v < 0 || v >= bound) continue;
        if (row_mode) {
            if (row != 0) std::memcpy(dst + static_cast<std::uint64_t>(v) * row, vals + j * row, row * sizeof(T));
        } else {
            dst[v] = vals[j];
        }
    }
}

template <class T>
void index_put_dispatch_index(Tensor& dst, const Tensor& idx, const Tensor& vals, bool row_mode) {
    const std::uint64_t n = idx.numel();
    const std::uint64_t rows = dst.ndim() == 0 ? 1 : dst.shape()[0];
    const std::uint64_t row = rows == 0 ? 0 : dst.numel() / rows;
    const T* values = static_cast<const T*>(vals.data_ptr());
    T* target = static_cast<T*>(dst.data_ptr());
    switch (idx.dtype()) {
    case DataType::Int32:
        index_put_loop(target, values, idx.ptr<int>(), n, dst.numel(), rows, row, row_mode);
        break;
    case DataType::Int64:
        index_put_loop(target, values, idx.ptr<std::int64_t>(), n, dst.numel(), rows, row, row_mode);
        break;
    default: detail::contract_failed("false", "index_put_ indices must be Int32 or Int64", VNH_SOURCE_SITE());
    }
}

// The typed index_put_ loop on dense, materialised host tensors.
void run_index_put_host(Tensor& dst, const Tensor& idx, const Tensor& vals, bool row_mode) {
    switch (dst.dtype()) {
    case DataType::Float32: index_put_dispatch_index<float>(dst, idx, vals, row_mode); break;
    case DataType::Int32: index_put_dispatch_index<int>(dst, idx, vals, row_mode); break;
    case DataType::Int64: index_put_dispatch_index<std::int64_t>(dst, idx, vals, row_mode); break;
    case DataType::Bool: index_put_dispatch_index<std::uint8_t>(dst, idx, vals, row_mode); break;
    default: detail::contract_failed("false", "index_put_ encountered an unsupported data dtype", VNH_SOURCE_SITE());
    }
}

// Index normaliser of the two-index index_put_: Int64 as it is, Int32 widened.
Tensor int64_indices(const Tensor& indices, std::string_view name) {
    if (indices.dtype() == DataType::Int64) return indices;
    if (indices.dtype() == DataType::Int32) return indices.to(DataType::Int64);
    detail::contract_failed("false", fmt::format("index_put_ {} indices must be Int32 or Int64", name),
                            VNH_SOURCE_SITE());
}

// A strided destination is written through a dense copy that is then copied back.
template <class Write>
Tensor& write_through_staging(Tensor& destination, Write&& write) {
    Tensor materialized = destination.contiguous();
    VNH_CONTRACT(materialized.is_contiguous(), "logical-view write staging must produce dense storage");
    write(materialized);
    return destination.copy_from(materialized);
}

} // namespace

// --- index_add_ -----------------------------------------------------------------------------------

Tensor& Tensor::index_add_(int dim, const Tensor& idx, const Tensor& src) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && idx.is_valid() && src.is_valid(), "index_add_ requires valid tensors");
    VNH_CONTRACT(idx.ndim() == 1, "index_add_ requires rank-1 indices");
    VNH_CONTRACT(idx.device() == device_ && src.device() == device_, "index_add_ tensors must be on the same device");
    VNH_CONTRACT(src.dtype() == dtype_, "index_add_ source dtype must match the destination");
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Int32,
                 "index_add_ currently supports only Float32 and Int32");
    if (!is_contiguous()) {
        return write_through_staging(*this, [&](Tensor& staged) { staged.index_add_(dim, idx, src); });
    }
    if (!idx.is_contiguous() || !src.is_contiguous()) {
        Tensor idx_scratch;
        Tensor src_scratch;
        return index_add_(dim, idx.contiguous_read(idx_scratch), src.contiguous_read(src_scratch));
    }
    dim = resolve_dim(dim);
    VNH_CONTRACT(dim >= 0 && dim < static_cast<int>(shape_.rank()), "index_add_ dimension is out of range");
    detail::assert_index_tensor(idx, shape_[static_cast<std::size_t>(dim)], "index_add_", true, false);
    const std::uint64_t n = idx.numel();
    const bool rank1 = shape_.rank() == 1;
    if (rank1) {
        VNH_CONTRACT(src.ndim() == 1 && src.numel() == idx.numel(),
                     "rank-1 index_add_ source must match the index length");
    } else {
        const TensorShape expected_shape = replaced_dim(shape_, dim, n);
        if (src.shape() != expected_shape) {
            detail::contract_failed("src.shape() == TensorShape(expected_shape)",
                                    fmt::format("index_add_ source shape mismatch: expected {}, got {}",
                                                expected_shape.str(), src.shape().str()),
                                    VNH_SOURCE_SITE());
        }
    }
    const Tensor index = ensure_same_device(idx);
    const Tensor source = ensure_same_device(src);
    const Split split = split_at(shape_, dim);

    if (device_ == Device::CUDA) {
        const Tensor index32 = detail::int32_indices(index);
        index32.materialize_if_deferred();
        source.materialize_if_deferred();
        const cuda::Stream stream = prepare_inputs_for_stream({this, &index32, &source}, this->stream());
        preserve_lazy_snapshots_before_write();
        const std::size_t* dims = shape_.dims().data();
        if (dtype_ == DataType::Float32) {
            tensor_ops::launch_index_add(ptr<float>(), index32.ptr<int>(), source.ptr<float>(), dims, shape_.rank(),
                                         dim, n, stream);
        } else if (dtype_ == DataType::Int32) {
            tensor_ops::launch_index_add(ptr<int>(), index32.ptr<int>(), source.ptr<int>(), dims, shape_.rank(), dim,
                                         n, stream);
        } else {
            detail::contract_failed("false", "index_add_ encountered an unsupported CUDA dtype", VNH_SOURCE_SITE());
        }
        return *this;
    }

    index.materialize_if_deferred();
    source.materialize_if_deferred();
    preserve_lazy_snapshots_before_write();
    // Indices are read as they are (Int32 or Int64); integer sums wrap.
    auto run = [&]<class T, class I>(T* dst, const T* values, const I* positions) {
        auto add = [](T a, T b) -> T {
            if constexpr (std::is_same_v<T, int>) {
                return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
            } else {
                return a + b;
            }
        };
        if (rank1) {
            for (std::uint64_t j = 0; j < n; ++j) {
                const auto p = static_cast<std::uint64_t>(positions[j]);
                dst[p] = add(dst[p], values[j]);
            }
            return;
        }
        for (std::uint64_t o = 0; o < split.outer; ++o) {
            for (std::uint64_t j = 0; j < n; ++j) {
                T* out = dst + (o * split.size + static_cast<std::uint64_t>(positions[j])) * split.inner;
                const T* in = values + (o * n + j) * split.inner;
                for (std::uint64_t k = 0; k < split.inner; ++k) out[k] = add(out[k], in[k]);
            }
        }
    };
    auto with_indices = [&]<class T>(T* dst, const T* values) {
        if (index.dtype() == DataType::Int64) {
            run(dst, values, index.ptr<std::int64_t>());
        } else {
            run(dst, values, index.ptr<int>());
        }
    };
    if (dtype_ == DataType::Float32) {
        with_indices(ptr<float>(), source.ptr<float>());
    } else if (dtype_ == DataType::Int32) {
        with_indices(ptr<int>(), source.ptr<int>());
    } else {
        detail::contract_failed("false",
                                rank1 ? "index_add_ encountered an unsupported rank-1 CPU dtype"
                                      : "index_add_ encountered an unsupported CPU dtype",
                                VNH_SOURCE_SITE());
    }
    return *this;
}

// --- index_copy_ ----------------------------------------------------------------------------------

Tensor& Tensor::index_copy_(int dim, const Tensor& idx, const Tensor& src) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && idx.is_valid() && src.is_valid(), "index_copy_ requires valid tensors");
    VNH_CONTRACT(idx.ndim() == 1, "index_copy_ requires rank-1 indices");
    VNH_CONTRACT(idx.device() == device_ && src.device() == device_,
                 "index_copy_ tensors must be on the same device");
    VNH_CONTRACT(src.dtype() == dtype_, "index_copy_ source dtype must match the destination");
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Int32 || dtype_ == DataType::Bool ||
                     dtype_ == DataType::UInt8,
                 "index_copy_ encountered an unsupported dtype");
    if (!is_contiguous()) {
        return write_through_staging(*this, [&](Tensor& staged) { staged.index_copy_(dim, idx, src); });
    }
    if (!idx.is_contiguous() || !src.is_contiguous()) {
        Tensor idx_scratch;
        Tensor src_scratch;
        return index_copy_(dim, idx.contiguous_read(idx_scratch), src.contiguous_read(src_scratch));
    }
    dim = resolve_dim(dim);
    VNH_CONTRACT(dim >= 0 && dim < static_cast<int>(shape_.rank()), "index_copy_ dimension is out of range");
    detail::assert_index_tensor(idx, shape_[static_cast<std::size_t>(dim)], "index_copy_", true, false);
    const std::uint64_t n = idx.numel();
    const TensorShape expected_src_shape = replaced_dim(shape_, dim, n);
    VNH_CONTRACT(src.shape() == TensorShape(expected_src_shape),
                 "index_copy_ source shape does not match indices and destination");
    const Tensor index = detail::int32_indices(ensure_same_device(idx));
    const Tensor source = ensure_same_device(src);
    index.materialize_if_deferred();
    source.materialize_if_deferred();

    if (device_ == Device::CUDA) {
        const cuda::Stream stream = prepare_inputs_for_stream({this, &index, &source}, this->stream());
        preserve_lazy_snapshots_before_write();
        const std::size_t* dims = shape_.dims().data();
        const std::size_t rank = shape_.rank();
        switch (dtype_) {
        case DataType::Float32:
            tensor_ops::launch_index_copy(ptr<float>(), index.ptr<int>(), source.ptr<float>(), dims, rank, dim, n,
                                          stream);
            break;
        case DataType::Int32:
            tensor_ops::launch_index_copy(ptr<int>(), index.ptr<int>(), source.ptr<int>(), dims, rank, dim, n,
                                          stream);
            break;
        case DataType::UInt8:
        case DataType::Bool:
            tensor_ops::launch_index_copy(static_cast<unsigned char*>(data_ptr()), index.ptr<int>(),
                                          static_cast<const unsigned char*>(source.data_ptr()), dims, rank, dim, n,
                                          stream);
            break;
        default:
            detail::contract_failed("false", "index_copy_ encountered an unsupported CUDA dtype", VNH_SOURCE_SITE());
        }
        return *this;
    }

    preserve_lazy_snapshots_before_write();
    const Split split = split_at(shape_, dim);
    const int* positions = index.ptr<int>();
    switch (dtype_) {
    case DataType::Float32:
        index_copy_loop(ptr<float>(), source.ptr<float>(), positions, n, numel(), source.numel(), dim, split);
        break;
    case DataType::Int32:
        index_copy_loop(ptr<int>(), source.ptr<int>(), positions, n, numel(), source.numel(), dim, split);
        break;
    case DataType::UInt8:
    case DataType::Bool:
        index_copy_loop(static_cast<std::uint8_t*>(data_ptr()), static_cast<const std::uint8_t*>(source.data_ptr()),
                        positions, n, numel(), source.numel(), dim, split);
        break;
    default: detail::contract_failed("false", "index_copy_ encountered an unsupported CPU dtype", VNH_SOURCE_SITE());
    }
    return *this;
}

Tensor& Tensor::index_fill_(int dim, const Tensor& idx, float value) {
    return scatter_(dim, idx, value, ScatterMode::None);
}

// --- index_put_ -----------------------------------------------------------------------------------

Tensor& Tensor::index_put_(const Tensor& idx, const Tensor& vals) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && idx.is_valid() && vals.is_valid(), "index_put_ requires valid tensors");
    VNH_CONTRACT(idx.ndim() == 1, "index_put_ requires rank-1 indices");
    VNH_CONTRACT(idx.device() == device_ && vals.device() == device_, "index_put_ tensors must be on the same device");
    VNH_CONTRACT(vals.dtype() == dtype_, "index_put_ value dtype must match the destination");
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Bool || dtype_ == DataType::Int32 ||
                     dtype_ == DataType::Int64,
                 "index_put_ encountered an unsupported destination dtype");
    VNH_CONTRACT_TEXT(detail::is_integer_index_dtype(idx.dtype()), "is_integer_index_dtype(idx.dtype())",
                      "index_put_ indices must be Int32 or Int64");
    if (idx.numel() == 0 || vals.numel() == 0) {
        return *this;
    }
    if (!is_contiguous()) {
        return write_through_staging(*this, [&](Tensor& staged) { staged.index_put_(idx, vals); });
    }
    if (!idx.is_contiguous() || !vals.is_contiguous()) {
        Tensor idx_scratch;
        Tensor vals_scratch;
        return index_put_(idx.contiguous_read(idx_scratch), vals.contiguous_read(vals_scratch));
    }
    const std::uint64_t n = idx.numel();
    const bool row_mode = shape_.rank() >= 2 && vals.ndim() >= 2;
    if (row_mode) {
        const TensorShape expected_shape = replaced_dim(shape_, 0, n);
        VNH_CONTRACT(vals.shape() == TensorShape(expected_shape),
                     "index_put_ row values do not match the indexed destination rows");
        detail::assert_index_tensor(idx, shape_[0], "index_put_", true, false);
    } else {
        VNH_CONTRACT(vals.numel() == idx.numel(), "index_put_ requires one value per flat index");
        detail::assert_index_tensor(idx, numel(), "index_put_", true, true);
    }

    if (device_ == Device::CUDA && dtype_ == DataType::Float32 && row_mode) {
        const Tensor index = detail::int32_indices(ensure_same_device(idx));
        index.materialize_if_deferred();
        vals.materialize_if_deferred();
        const cuda::Stream stream = prepare_inputs_for_stream({this, &index, &vals}, this->stream());
        preserve_lazy_snapshots_before_write();
        tensor_ops::launch_index_copy(ptr<float>(), index.ptr<int>(), vals.ptr<float>(), shape_.dims().data(),
                                      shape_.rank(), 0, n, stream);
        return *this;
    }
    if (device_ == Device::CPU) {
        idx.materialize_if_deferred();
        vals.materialize_if_deferred();
        preserve_lazy_snapshots_before_write();
        run_index_put_host(*this, idx, vals, row_mode);
        return *this;
    }

    // Other CUDA writes are staged through host memory and finished before returning.
    Tensor host = to(Device::CPU);
    const Tensor host_idx = idx.to(Device::CPU);
    const Tensor host_vals = vals.to(Device::CPU);
    host.materialize_if_deferred();
    host_idx.materialize_if_deferred();
    host_vals.materialize_if_deferred();
    run_index_put_host(host, host_idx, host_vals, row_mode);
    const Tensor result = host.to(device_);
    const cuda::Stream execution_stream = prepare_inputs_for_stream({this, &result}, stream());
    preserve_lazy_snapshots_before_write();
    void* destination = data_ptr();
    const void* staged = result.data_ptr();
    const std::uint64_t bytes = numel() * dtype_size(dtype_);
    detail::checked_cuda(
        "cudaMemcpyAsync(data_ptr(), result.ptr<void>(), bytes, cudaMemcpyDeviceToDevice, execution_stream)", {},
        execution_stream, VNH_SOURCE_SITE(), [&] {
            return cuda::memcpy_async(destination, staged, bytes, cuda::MemcpyKind::DeviceToDevice,
                                      execution_stream);
        });
    detail::checked_cuda("cudaStreamSynchronize(stream())", {}, stream(), VNH_SOURCE_SITE(),
                         [&] { return cuda::stream_synchronize(stream()); });
    return *this;
}

Tensor& Tensor::index_put_(const std::vector<Tensor>& indices, const Tensor& vals) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && vals.is_valid(), "multi-index index_put_ requires valid tensors");
    VNH_CONTRACT(!indices.empty(), "multi-index index_put_ requires at least one index tensor");
    VNH_CONTRACT(vals.device() == device_, "multi-index index_put_ values must be on the destination device");
    if (vals.numel() == 0) {
        return *this;
    }
    if (indices.size() == 1) {
        return index_put_(indices[0], vals);
    }
    if (indices.size() != 2 || shape_.rank() != 2) {
        detail::contract_failed(
            "false",
            fmt::format("index_put_ does not support {} index tensors for rank {}", indices.size(), shape_.rank()),
            VNH_SOURCE_SITE());
    }
    VNH_CONTRACT(indices[0].is_valid() && indices[1].is_valid(), "multi-index index_put_ requires valid index tensors");
    VNH_CONTRACT(indices[0].device() == device_ && indices[1].device() == device_,
                 "multi-index index_put_ tensors must be on the same device");
    VNH_CONTRACT(dtype_ == DataType::Float32 && vals.dtype() == DataType::Float32,
                 "multi-index index_put_ currently supports Float32 values only");
    if (!is_contiguous()) {
        return write_through_staging(*this, [&](Tensor& staged) { staged.index_put_(indices, vals); });
    }
    const std::uint64_t rows = shape_[0];
    const std::uint64_t cols = shape_[1];
    detail::assert_index_tensor(indices[0], rows, "index_put_ row index", true, true);
    detail::assert_index_tensor(indices[1], cols, "index_put_ column index", true, true);
    Tensor row_scratch;
    Tensor col_scratch;
    Tensor vals_scratch;
    const Tensor& row_dense = indices[0].contiguous_read(row_scratch);
    const Tensor& col_dense = indices[1].contiguous_read(col_scratch);
    const Tensor& vals_dense = vals.contiguous_read(vals_scratch);
    VNH_CONTRACT(row_dense.numel() == col_dense.numel() && row_dense.numel() == vals_dense.numel(),
                 "multi-index index_put_ indices and values must have equal lengths");
    Tensor row64 = int64_indices(row_dense, "row");
    Tensor col64 = int64_indices(col_dense, "col");
    if (device_ == Device::CUDA) {
        row64 = row64.to(Device::CPU);
        col64 = col64.to(Device::CPU);
    }
    row64.materialize_if_deferred();
    col64.materialize_if_deferred();
    vals_dense.materialize_if_deferred();
    const std::int64_t* r_values = row64.ptr<std::int64_t>();
    const std::int64_t* c_values = col64.ptr<std::int64_t>();
    const std::uint64_t n = row64.numel();
    const auto srows = static_cast<std::int64_t>(rows);
    const auto scols = static_cast<std::int64_t>(cols);
    const RankedDims strides = strides_;
    preserve_lazy_snapshots_before_write();
    float* data = ptr<float>();
    const float* values = vals_dense.ptr<float>();
    for (std::uint64_t i = 0; i < n; ++i) {
        std::int64_t r = r_values[i];
        std::int64_t c = c_values[i];
        if (r < 0) r += srows;
        if (c < 0) c += scols;
        if (r < 0 || r >= srows || c < 0 || c >= scols) continue;
        const std::uint64_t offset =
            static_cast<std::uint64_t>(r) * strides[0] + static_cast<std::uint64_t>(c) * strides[1];
        if (device_ == Device::CPU) {
            data[offset] = values[i];
            continue;
        }
        detail::checked_cuda(
            "cudaMemcpyAsync( data_ptr + offset, val_ptr + i, sizeof(float), cudaMemcpyDeviceToDevice, stream())", {},
            stream(), VNH_SOURCE_SITE(), [&] {
                return cuda::memcpy_async(data + offset, values + i, sizeof(float), cuda::MemcpyKind::DeviceToDevice,
                                          stream());
            });
    }
    return *this;
}

// --- scatter_ -------------------------------------------------------------------------------------

Tensor& Tensor::scatter_(int dim, const Tensor& idx, const Tensor& src, ScatterMode mode) {
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && idx.is_valid() && src.is_valid(), "scatter_ requires valid tensors");
    VNH_CONTRACT(!shares_storage_with(idx) && !shares_storage_with(src),
                 "scatter_ does not support destination overlap with index or source");
    if (mode == ScatterMode::Add) {
        const int resolved_dim = resolve_dim(dim);
        VNH_CONTRACT(resolved_dim >= 0 && resolved_dim < static_cast<int>(shape_.rank()),
                     "scatter_ dimension is out of range");
        detail::assert_index_tensor(idx, shape_[static_cast<std::size_t>(resolved_dim)], "scatter_", true, false);
        return index_add_(dim, idx, src);
    }
    VNH_CONTRACT(idx.ndim() == 1, "scatter_ currently requires rank-1 indices");
    VNH_CONTRACT(idx.device() == device_ && src.device() == device_, "scatter_ tensors must be on the same device");
    VNH_CONTRACT(src.dtype() == dtype_, "scatter_ source dtype must match the destination");
    VNH_CONTRACT(dtype_ == DataType::Float32 || dtype_ == DataType::Int32 || dtype_ == DataType::Bool ||
                     dtype_ == DataType::UInt8,
                 "scatter_ encountered an unsupported dtype");
    VNH_CONTRACT(device_ != Device::CUDA || mode == ScatterMode::None,
                 "CUDA scatter_ supports assignment only; use index_add_ for addition");
    if (!is_contiguous()) {
        return write_through_staging(*this, [&](Tensor& staged) { staged.scatter_(dim, idx, src, mode); });
    }
    Tensor idx_scratch;
    Tensor src_scratch;
    const Tensor& idx_dense = idx.contiguous_read(idx_scratch);
    const Tensor& src_dense = src.contiguous_read(src_scratch);
    if (&idx_dense != &idx || &src_dense != &src) {
        return scatter_(dim, idx_dense, src_dense, mode);
    }
    dim = resolve_dim(dim);
    VNH_CONTRACT(dim >= 0 && dim < static_cast<int>(shape_.rank()), "scatter_ dimension is out of range");
    detail::assert_index_tensor(idx, shape_[static_cast<std::size_t>(dim)], "scatter_", true, false);
    const bool rank1 = shape_.rank() == 1 && dim == 0;
    if (rank1) {
        VNH_CONTRACT(src.ndim() == 1, "rank-1 scatter_ requires a rank-1 source");
        VNH_CONTRACT(idx.numel() == src.numel(), "rank-1 scatter_ index and source lengths must match");
    } else {
        const TensorShape expected_shape = replaced_dim(shape_, dim, idx.numel());
        if (src.shape() != expected_shape) {
            detail::contract_failed("src.shape() == TensorShape(expected_shape)",
                                    fmt::format("scatter_ source shape mismatch: expected {}, got {}",
                                                expected_shape.str(), src.shape().str()),
                                    VNH_SOURCE_SITE());
        }
    }
    const Tensor index = detail::int32_indices(ensure_same_device(idx));
    const Tensor source = ensure_same_device(src);
    index.materialize_if_deferred();
    source.materialize_if_deferred();
    const std::uint64_t n = index.numel();

    if (device_ == Device::CUDA) {
        const cuda::Stream stream = prepare_inputs_for_stream({this, &index, &source}, this->stream());
        preserve_lazy_snapshots_before_write();
        const std::size_t* out_dims = shape_.dims().data();
        const std::size_t* src_dims = source.shape().dims().data();
        const std::size_t rank = shape_.rank();
        const int code = static_cast<int>(mode);
        switch (dtype_) {
        case DataType::Float32:
            tensor_ops::launch_scatter(ptr<float>(), index.ptr<int>(), source.ptr<float>(), out_dims, src_dims, rank,
                                       dim, source.numel(), code, stream);
            break;
        case DataType::Int32:
            tensor_ops::launch_scatter(ptr<int>(), index.ptr<int>(), source.ptr<int>(), out_dims, src_dims, rank, dim,
                                       source.numel(), code, stream);
            break;
        case DataType::UInt8:
        case DataType::Bool:
            tensor_ops::launch_scatter(static_cast<unsigned char*>(data_ptr()), index.ptr<int>(),
                                       static_cast<const unsigned char*>(source.data_ptr()), out_dims, src_dims, rank,
                                       dim, source.numel(), code, stream);
            break;
        default: detail::contract_failed("false", "scatter_ encountered an unsupported CUDA dtype", VNH_SOURCE_SITE());
        }
        return *this;
    }

    preserve_lazy_snapshots_before_write();
    const Split split = split_at(shape_, dim);
    const int* positions = index.ptr<int>();
    auto run = [&]<class T>(T* dst, const T* values) {
        if (rank1) {
            scatter_rank1_loop(dst, values, positions, n, shape_[0], mode);
        } else {
            scatter_general_loop(dst, values, positions, n, numel(), source.numel(), split, mode);
        }
    };
    switch (dtype_) {
    case DataType::Float32: run(ptr<float>(), source.ptr<float>()); break;
    case DataType::Int32: run(ptr<int>(), source.ptr<int>()); break;
    case DataType::UInt8:
    case DataType::Bool:
        run(static_cast<std::uint8_t*>(data_ptr()), static_cast<const std::uint8_t*>(source.data_ptr()));
        break;
    default: detail::contract_failed("false", "scatter_ encountered an unsupported CPU dtype", VNH_SOURCE_SITE());
    }
    return *this;
}

Tensor& Tensor::scatter_(int dim, const Tensor& idx, float value, ScatterMode mode) {
    VNH_CONTRACT(is_valid() && idx.is_valid(), "scalar scatter_ requires valid tensors");
    const int resolved_dim = resolve_dim(dim);
    VNH_CONTRACT(resolved_dim >= 0 && resolved_dim < static_cast<int>(shape_.rank()),
                 "scalar scatter_ dimension is out of range");
    const Tensor source = full(replaced_dim(shape_, resolved_dim, idx.numel()), value, device_, dtype_);
    return scatter_(dim, idx, source, mode);
}

// --- take -----------------------------------------------------------------------------------------

Tensor Tensor::take(const Tensor& indices) const {
    VNH_CONTRACT(is_valid() && indices.is_valid(), "take requires valid tensors");
    VNH_CONTRACT(dtype_ == DataType::Float32, "take currently supports only Float32 input");
    VNH_CONTRACT(indices.device() == device_, "take indices must be on the input device");
    detail::assert_index_tensor(indices, numel(), "take", true, true);
    const Tensor index = detail::int32_indices(ensure_same_device(indices)).contiguous();
    const Tensor flat = flatten(0, -1).contiguous();
    const std::uint64_t n = flat.numel();
    const std::uint64_t count = index.numel();

    if (device_ == Device::CUDA) {
        flat.materialize_if_deferred();
        index.materialize_if_deferred();
        OptionalCudaStreamGuard guard;
        guard.engage(prepare_inputs_for_stream({this, &index}));
        Tensor result = empty(indices.shape(), device_, dtype_, true);
        tensor_ops::launch_take(flat.ptr<float>(), index.ptr<int>(), result.ptr<float>(), n, count, result.stream());
        return result;
    }
    flat.materialize_if_deferred();
    index.materialize_if_deferred();
    Tensor result = empty(indices.shape(), device_, dtype_, true);
    const float* values = flat.ptr<float>();
    const int* positions = index.ptr<int>();
    float* out = result.ptr<float>();
    const auto size = static_cast<std::int64_t>(n);
    tensor_ops::for_each_host_index(count, [=](std::uint64_t j) {
        std::int64_t v = positions[j];
        if (v < 0) v += size;
        out[j] = v >= 0 && v < size ? values[v] : 0.0f;
    });
    return result;
}

} // namespace vnh::core
