// Growth of capacity-reserved tensors into their spare rows, and the in-place live-mask
// conjunction.
//
// Growth publishes the new row count in this handle only (its shape) and in the state
// record. Other handles sharing that record would then carry a row count their shape
// does not show, and could append into the same spare rows a second time; so a grown
// handle takes a record of its own and the handles left behind keep their rows without
// spare capacity. Growing one tensor from two threads at once is refused.

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "core/contract.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/error_reporter.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/kernels/index_kernels.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

constexpr std::uint64_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Element sizes of growth; unknown codes count as 0.
std::uint64_t growth_element_bytes(DataType dtype) noexcept {
    switch (dtype) {
    case DataType::Float32:
    case DataType::Int32:
    case DataType::UInt32:
        return 4;
    case DataType::Float16:
        return 2;
    case DataType::Int64:
        return 8;
    case DataType::UInt8:
    case DataType::Bool:
        return 1;
    }
    return 0;
}

// Claims a storage for one growing thread; a second concurrent claim fails the contract.
class GrowthClaim {
public:
    GrowthClaim(const void* key, const char* operation) : key_(key) {
        if (key_ == nullptr) {
            return; // an invalid tensor: its checks fail before anything is written
        }
        const std::lock_guard lock(mutex());
        if (!claimed().insert(key_).second) {
            key_ = nullptr;
            detail::contract_failed(
                "single writer", fmt::format("{} refused: the tensor is already growing on another thread", operation),
                VNH_SOURCE_SITE());
        }
    }
    ~GrowthClaim() {
        if (key_ != nullptr) {
            const std::lock_guard lock(mutex());
            claimed().erase(key_);
        }
    }
    GrowthClaim(const GrowthClaim&) = delete;
    GrowthClaim& operator=(const GrowthClaim&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::unordered_set<const void*>& claimed() {
        static std::unordered_set<const void*> set;
        return set;
    }
    const void* key_;
};

} // namespace

// Publishes `new_size` rows in this handle. Handles that shared the state keep their own
// row count and no spare capacity (see the file comment).
#define VNH_PUBLISH_GROWTH(new_size)                                                                                   \
    do {                                                                                                               \
        if (state_.use_count() > 1) {                                                                                  \
            auto own = std::make_shared<TensorState>(*state_);                                                         \
            own->lazy.reset();                                                                                         \
            state_->capacity = 0;                                                                                      \
            state_ = std::move(own);                                                                                   \
        }                                                                                                              \
        state_->logical_size = (new_size);                                                                             \
        RankedDims grown_dims = shape_.dims();                                                                         \
        grown_dims[0] = (new_size);                                                                                    \
        shape_ = TensorShape(grown_dims);                                                                              \
    } while (false)

Tensor& Tensor::append_zeros(std::uint64_t n_rows) {
    const GrowthClaim claim(data_ != nullptr ? data_ : static_cast<const void*>(state_.get()), "append_zeros");
    materialize_if_deferred();
    VNH_LOG_DEBUG("append_zeros: n_rows={}", n_rows);
    VNH_CONTRACT(is_valid(), "append_zeros requires a valid tensor");
    if (n_rows == 0) {
        return *this;
    }
    const std::uint64_t cap = capacity();
    if (cap == 0) {
        VNH_LOG_ERROR("append_zeros({}) failed on tensor '{}' (id={}): capacity_=0, shape={}, is_view_={}", n_rows,
                      name().empty() ? "<unnamed>" : name(), id_, shape_.str(), is_view_);
        throw std::runtime_error("append_zeros() requires tensor with capacity > 0 (use reserve() first)");
    }
    if (shape_.rank() == 0) {
        throw std::runtime_error(fmt::format(
            "append_zeros cannot append rows to a scalar tensor (destination_shape={}, appended_rows={}, "
            "capacity={})",
            shape_.str(), n_rows, cap));
    }
    const std::uint64_t current_size = state_->logical_size != 0 ? state_->logical_size : shape_[0];
    VNH_CONTRACT(n_rows <= kSizeMax - current_size, "append_zeros row count overflows size_t");
    const std::uint64_t new_size = current_size + n_rows;
    if (cap < new_size) {
        throw std::runtime_error(
            fmt::format("append_zeros() requires sufficient capacity: current={}, n_rows={}, new_size={}, capacity={}",
                        current_size, n_rows, new_size, cap));
    }
    std::uint64_t row_size = 1;
    for (std::uint64_t i = 1; i < shape_.rank(); ++i) {
        const std::uint64_t dim = shape_[i];
        if (!(dim == 0 || row_size <= kSizeMax / dim)) {
            detail::contract_failed(
                "shape_[i] == 0 || row_size <= std::numeric_limits<size_t>::max() / shape_[i]",
                fmt::format("append_zeros row element count must not overflow size_t (dimension={}, "
                            "dimension_size={}, product_before={}, size_t_max={}, destination_shape={})",
                            i, dim, row_size, kSizeMax, shape_.str()),
                VNH_SOURCE_SITE());
        }
        row_size *= dim;
    }
    std::uint64_t write_offset = 0;
    std::uint64_t zero_elements = 0;
    std::uint64_t byte_offset = 0;
    std::uint64_t zero_bytes = 0;
    if (row_size != 0) {
        if (!(current_size <= kSizeMax / row_size)) {
            detail::contract_failed("row_size == 0 || current_size <= std::numeric_limits<size_t>::max() / row_size",
                                    fmt::format("append_zeros write offset must not overflow size_t (current_rows={}, "
                                                "row_size={}, size_t_max={}, destination_shape={})",
                                                current_size, row_size, kSizeMax, shape_.str()),
                                    VNH_SOURCE_SITE());
        }
        if (!(n_rows <= kSizeMax / row_size)) {
            detail::contract_failed("row_size == 0 || n_rows <= std::numeric_limits<size_t>::max() / row_size",
                                    fmt::format("append_zeros zeroed element count must not overflow size_t "
                                                "(appended_rows={}, row_size={}, size_t_max={}, destination_shape={})",
                                                n_rows, row_size, kSizeMax, shape_.str()),
                                    VNH_SOURCE_SITE());
        }
        write_offset = current_size * row_size;
        zero_elements = n_rows * row_size;
        const std::uint64_t element_bytes = growth_element_bytes(dtype_);
        if (element_bytes != 0) {
            if (!(zero_elements <= kSizeMax / element_bytes)) {
                detail::contract_failed(
                    "element_bytes == 0 || zero_elements <= std::numeric_limits<size_t>::max() / element_bytes",
                    fmt::format("append_zeros zeroed byte count must not overflow size_t (zero_elements={}, "
                                "element_bytes={}, size_t_max={}, destination_dtype={}({}))",
                                zero_elements, element_bytes, kSizeMax, dtype_name(dtype_), static_cast<int>(dtype_)),
                    VNH_SOURCE_SITE());
            }
            if (!(write_offset <= kSizeMax / element_bytes)) {
                detail::contract_failed(
                    "element_bytes == 0 || write_offset_elements <= std::numeric_limits<size_t>::max() / "
                    "element_bytes",
                    fmt::format("append_zeros byte offset must not overflow size_t (write_offset_elements={}, "
                                "element_bytes={}, size_t_max={}, destination_shape={})",
                                write_offset, element_bytes, kSizeMax, shape_.str()),
                    VNH_SOURCE_SITE());
            }
        }
        byte_offset = write_offset * element_bytes;
        zero_bytes = zero_elements * element_bytes;
    }
    // Rows are laid from the storage base; a view or a strided handle has no spare rows there.
    VNH_CONTRACT(!is_view_ && storage_offset_ == 0 && is_contiguous_,
                 "append_zeros requires a contiguous owning tensor");
    std::byte* write_ptr = static_cast<std::byte*>(data_) + byte_offset;
    if (zero_bytes != 0) {
        preserve_lazy_snapshots_before_write();
        if (device_ == Device::CUDA) {
            detail::checked_cuda("cudaMemsetAsync(write_ptr, 0, zero_bytes, stream())", {}, stream(),
                                 VNH_SOURCE_SITE(),
                                 [&] { return cuda::memset_async(write_ptr, 0, zero_bytes, stream()); });
            detail::checked_cuda("cudaStreamSynchronize(stream())", {}, stream(), VNH_SOURCE_SITE(),
                                 [&] { return cuda::stream_synchronize(stream()); });
        } else {
            std::memset(write_ptr, 0, zero_bytes);
        }
    }
    VNH_PUBLISH_GROWTH(new_size);
    VNH_LOG_DEBUG("append_zeros: grew tensor from {} to {} rows (capacity: {})", state_->logical_size - n_rows,
                  state_->logical_size, state_->capacity);
    return *this;
}

Tensor& Tensor::append_gather(const Tensor& indices) {
    const GrowthClaim claim(data_ != nullptr ? data_ : static_cast<const void*>(state_.get()), "append_gather");
    materialize_if_deferred();
    VNH_CONTRACT(is_valid() && indices.is_valid(), "append_gather requires valid tensors");
    VNH_CONTRACT(indices.ndim() == 1, "append_gather requires rank-1 indices");
    VNH_CONTRACT(indices.device() == device_, "append_gather indices must be on the tensor device");
    VNH_CONTRACT_TEXT(capacity() > 0, "state_->capacity > 0", "append_gather requires reserved capacity");
    VNH_CONTRACT(ndim() > 0, "append_gather requires a tensor with at least one dimension");
    VNH_CONTRACT_TEXT(dtype_ == DataType::Float32 || dtype_ == DataType::UInt8 || dtype_ == DataType::Bool ||
                          device_ == Device::CPU,
                      "dtype_ == DataType::Float32 || dtype_ == DataType::UInt8 || dtype_ == DataType::Bool || "
                      "device_ == Device::CPU",
                      "CUDA append_gather encountered an unsupported dtype");
    const std::uint64_t current_size = state_->logical_size != 0 ? state_->logical_size : shape_[0];
    detail::assert_index_tensor(indices, current_size, "append_gather", true, false);
    const std::uint64_t n_gather = indices.numel();
    VNH_CONTRACT_TEXT(n_gather <= kSizeMax - current_size,
                      "n_gather <= std::numeric_limits<size_t>::max() - current_size",
                      "append_gather row count overflow");
    const std::uint64_t new_size = current_size + n_gather;
    VNH_LOG_DEBUG("append_gather: capacity_={}, logical_size_={}, shape_[0]={}, current_size={}, n_gather={}, "
                  "new_size={}",
                  state_->capacity, state_->logical_size, shape_[0], current_size, n_gather, new_size);
    if (!(new_size <= state_->capacity)) {
        detail::contract_failed(
            "new_size <= state_->capacity",
            fmt::format("append_gather needs capacity {}, but only {} is reserved", new_size, state_->capacity),
            VNH_SOURCE_SITE());
    }
    std::uint64_t row_size = 1;
    for (std::uint64_t i = 1; i < shape_.rank(); ++i) {
        VNH_CONTRACT_TEXT(shape_[i] == 0 || row_size <= kSizeMax / shape_[i],
                          "shape_[i] == 0 || row_size <= std::numeric_limits<size_t>::max() / shape_[i]",
                          "append_gather row size overflow");
        row_size *= shape_[i];
    }
    VNH_CONTRACT_TEXT(row_size == 0 || current_size <= kSizeMax / row_size,
                      "row_size == 0 || current_size <= std::numeric_limits<size_t>::max() / row_size",
                      "append_gather write offset overflow");
    const std::uint64_t write_offset = current_size * row_size;
    VNH_CONTRACT(!is_view_ && storage_offset_ == 0 && is_contiguous_,
                 "append_gather requires a contiguous owning tensor");
    if (n_gather == 0) {
        return *this;
    }

    Tensor index = ensure_same_device(indices);
    if (index.dtype() == DataType::Int64) {
        index = index.to(DataType::Int32);
    }
    index = index.contiguous();
    materialize_if_deferred();
    const int* idx = index.ptr<int>();
    const std::uint64_t element_bytes = growth_element_bytes(dtype_);

    if (device_ == Device::CUDA) {
        const cuda::Stream exec = prepare_inputs_for_stream({this, &index}, stream());
        VNH_LOG_DEBUG("  Launching index_select kernel: write_offset_elements={}, output_offset_bytes={}, n_gather={}",
                      write_offset, write_offset * element_bytes, n_gather);
        preserve_lazy_snapshots_before_write();
        std::size_t dims[MAX_TENSOR_RANK] = {};
        for (std::uint64_t i = 0; i < shape_.rank(); ++i) {
            dims[i] = shape_[i];
        }
        const auto mode = static_cast<int>(BoundaryMode::Assert);
        switch (dtype_) {
        case DataType::Float32: {
            float* base = static_cast<float*>(data_);
            tensor_ops::launch_index_select(base, idx, base + write_offset, dims, shape_.rank(), 0, n_gather, mode,
                                            exec);
            break;
        }
        case DataType::UInt8:
        case DataType::Bool: {
            auto* base = static_cast<unsigned char*>(data_);
            tensor_ops::launch_index_select(base, idx, base + write_offset, dims, shape_.rank(), 0, n_gather, mode,
                                            exec);
            break;
        }
        default:
            detail::contract_failed("false", "append_gather encountered an unsupported CUDA dtype", VNH_SOURCE_SITE());
        }
        detail::checked_cuda("cudaStreamSynchronize(stream())", {}, stream(), VNH_SOURCE_SITE(),
                             [&] { return cuda::stream_synchronize(stream()); });
    } else {
        preserve_lazy_snapshots_before_write();
        const std::uint64_t row_bytes = row_size * element_bytes;
        auto* base = static_cast<std::byte*>(data_);
        std::byte* write_ptr = base + write_offset * element_bytes;
        for (std::uint64_t j = 0; j < n_gather; ++j) {
            const int value = idx[j];
            if (value < 0 || static_cast<std::uint64_t>(value) >= current_size) {
                detail::contract_failed(
                    "false", fmt::format("append_gather index {} is out of range [0, {})", value, current_size),
                    VNH_SOURCE_SITE());
            }
            if (row_bytes != 0) {
                std::memcpy(write_ptr, base + static_cast<std::uint64_t>(value) * row_bytes, row_bytes);
            }
            write_ptr += row_bytes;
        }
    }
    VNH_PUBLISH_GROWTH(new_size);
    VNH_LOG_DEBUG("append_gather: grew tensor from {} to {} rows (capacity: {})", current_size, new_size,
                  state_->capacity);
    return *this;
}

#undef VNH_PUBLISH_GROWTH

Tensor& Tensor::and_live_(const Tensor& live_mask) {
    tensor_contract::require_valid(*this, "and_live_", "mask");
    tensor_contract::require_valid(live_mask, "and_live_", "live mask");
    tensor_contract::require_dtype(*this, {DataType::Bool, DataType::UInt8}, "and_live_", "mask");
    tensor_contract::require_dtype(live_mask, {DataType::Bool, DataType::UInt8}, "and_live_", "live mask");
    tensor_contract::require_same_device(*this, live_mask, "and_live_", "mask", "live mask");
    VNH_CONTRACT_TEXT(shape_ == live_mask.shape(), "shape_ == live_mask.shape()",
                      "and_live_ requires equal mask shapes");
    const std::uint64_t n = numel();
    if (n == 0) {
        return *this;
    }
    if (!is_contiguous() || !live_mask.is_contiguous()) {
        detail::contract_failed("false", "and_live_ requires contiguous masks", VNH_SOURCE_SITE());
    }
    if (device_ == Device::CUDA) {
        materialize_if_deferred();
        live_mask.materialize_if_deferred();
        (void)prepare_inputs_for_stream({this, &live_mask}, stream());
        const auto* live = static_cast<const unsigned char*>(live_mask.data_ptr());
        preserve_lazy_snapshots_before_write();
        auto* mask = static_cast<unsigned char*>(data_ptr());
        tensor_ops::launch_and_live(mask, live, n, stream());
    } else {
        materialize_if_deferred();
        live_mask.materialize_if_deferred();
        preserve_lazy_snapshots_before_write();
        const auto* live = static_cast<const unsigned char*>(live_mask.data_ptr());
        auto* mask = static_cast<unsigned char*>(data_ptr());
        for (std::uint64_t i = 0; i < n; ++i) {
            if (live[i] == 0) {
                mask[i] = 0;
            }
        }
    }
    return *this;
}

} // namespace vnh::core
