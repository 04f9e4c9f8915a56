// Concatenation along one dimension. Joining along dimension 0 onto a tensor with spare
// reserved rows writes the new rows into that spare capacity and returns a tensor that
// shares the first tensor's buffer, so appending rows costs only the copy of the new rows.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/type_promotion.hpp"

namespace vnh::core {

namespace {

// Copies `outer` blocks of `block` elements from a dense source into a dense destination
// whose blocks are `dst_pitch` elements apart.
template <class T>
struct BlockCopyKernel {
    const T* src;
    T* dst;
    std::uint64_t block;
    std::uint64_t dst_pitch;

    VNH_HOST_DEVICE void operator()(std::uint64_t i) const noexcept {
        const std::uint64_t o = i / block;
        const std::uint64_t k = i % block;
        dst[o * dst_pitch + k] = src[i];
    }
};

template <class T>
void launch_block_copy(const void* src, void* dst, std::uint64_t outer, std::uint64_t block, std::uint64_t dst_pitch,
                       cuda::Stream stream) {
    const BlockCopyKernel<T> kernel{static_cast<const T*>(src), static_cast<T*>(dst), block, dst_pitch};
    (void)cuda::launch_elements(outer * block, kernel, stream);
    cuda_launch_check(stream, "tensor_ops::launch_cat", VNH_SOURCE_SITE());
}

// Device form of one tensor's share of a join along a dimension above 0.
void device_block_copy(const void* src, void* dst, std::uint64_t outer, std::uint64_t block,
                       std::uint64_t dst_pitch, std::uint64_t element_size, cuda::Stream stream) {
    switch (element_size) {
    case 1: launch_block_copy<std::uint8_t>(src, dst, outer, block, dst_pitch, stream); return;
    case 2: launch_block_copy<std::uint16_t>(src, dst, outer, block, dst_pitch, stream); return;
    case 4: launch_block_copy<std::uint32_t>(src, dst, outer, block, dst_pitch, stream); return;
    case 8: launch_block_copy<std::uint64_t>(src, dst, outer, block, dst_pitch, stream); return;
    default: throw std::logic_error("cat of an element size no data type has");
    }
}

// The work of copying `bytes`, in the four-byte elements the pool's chunks are sized in.
constexpr std::uint64_t copy_work(std::uint64_t bytes) { return (bytes + 3) / 4; }

// Host form: one memcpy per block, blocks spread across the pool.
void host_block_copy(const std::byte* src, std::byte* dst, std::uint64_t outer, std::uint64_t block_bytes,
                     std::uint64_t dst_pitch_bytes) {
    tensor_ops::for_each_host_index(
        outer,
        [=](std::uint64_t o) { std::memcpy(dst + o * dst_pitch_bytes, src + o * block_bytes, block_bytes); },
        copy_work(block_bytes));
}

// Large host copies are split across the pool: a fresh destination costs a page fault
// per page, and those are cheaper in parallel.
void host_copy(std::byte* dst, const void* src, std::uint64_t bytes) {
    constexpr std::uint64_t kChunk = 1u << 20;
    const auto* from = static_cast<const std::byte*>(src);
    tensor_ops::for_each_host_index(
        (bytes + kChunk - 1) / kChunk,
        [=](std::uint64_t c) {
            const std::uint64_t begin = c * kChunk;
            std::memcpy(dst + begin, from + begin, std::min(kChunk, bytes - begin));
        },
        copy_work(kChunk));
}

template <class Call>
void checked_cuda(const char* call_text, std::string_view context, const SourceSite& site, Call&& call) {
    const auto result = detail::run_checked_cuda_call(call_text, nullptr, site, std::forward<Call>(call));
    if (!result.ok()) {
        report_cuda_check_failure(result.completion, result.state, call_text, context, site);
    }
}

// The common element type of a list: a running Bool gives way to the next type, a Bool
// next type leaves the running one, equal types stay, otherwise the usual precedence.
// Empty when the list is empty or every tensor already has the common type.
std::optional<std::vector<Tensor>> promote_list(const std::vector<Tensor>& tensors) {
    if (tensors.empty()) {
        return std::nullopt;
    }
    DataType common = tensors.front().dtype();
    for (const Tensor& t : tensors) {
        common = promote_types(common, t.dtype());
    }
    bool all_common = true;
    for (const Tensor& t : tensors) {
        all_common = all_common && t.dtype() == common;
    }
    if (all_common) {
        return std::nullopt;
    }
    std::vector<Tensor> promoted;
    promoted.reserve(tensors.size());
    for (const Tensor& t : tensors) {
        if (t.dtype() == common) {
            promoted.push_back(t);
        } else {
            promoted.push_back(t.to(common));
        }
    }
    return promoted;
}

} // namespace

std::pair<Tensor, Tensor> Tensor::_broadcasted(const Tensor& other, bool promote) const {
    VNH_CONTRACT(is_valid() && other.is_valid(), "broadcast requires valid tensors");
    VNH_CONTRACT(device_ == other.device(), "broadcast operands must be on the same device");
    if (!shapes_broadcast(shape_, other.shape())) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME,
                                 "broadcast::can_broadcast(shape_.dims(), other.shape().dims())",
                                 "broadcast shapes are incompatible", VNH_SOURCE_SITE());
    }
    const TensorShape target = broadcast_shape(other.shape());
    // Dense, and never sharing storage with the inputs.
    const auto dense_at_target = [&target](const Tensor& t) {
        if (t.shape() == target) {
            return t.clone();
        }
        // Adding leading extents of 1 gives a view that is already dense.
        Tensor dense = t.broadcast_to(target).contiguous();
        return dense.shares_storage_with(t) ? dense.clone() : dense;
    };
    Tensor first = dense_at_target(*this);
    Tensor second = dense_at_target(other);
    if (promote && dtype_ != other.dtype()) {
        const DataType common = ranked_common_type(dtype_, other.dtype());
        if (first.dtype() != common) {
            first = first.to(common);
        }
        if (second.dtype() != common) {
            second = second.to(common);
        }
    }
    return {std::move(first), std::move(second)};
}

Tensor Tensor::cat(const Tensor& other, int dim) const {
    return cat(std::vector<Tensor>{*this, other}, dim);
}

Tensor Tensor::cat(const std::vector<Tensor>& tensors, int dim) {
    record_cuda_breadcrumb("tensor.cat", __FILE__, __LINE__, nullptr);
    if (tensors.empty()) {
        throw std::invalid_argument("Cannot concatenate empty vector of tensors");
    }
    bool any_strided = false;
    for (const Tensor& t : tensors) {
        tensor_contract::require_valid(t, "cat", "input");
        any_strided = any_strided || !t.is_contiguous();
    }
    if (auto promoted = promote_list(tensors)) {
        return cat(*promoted, dim);
    }
    if (any_strided) {
        std::vector<Tensor> dense;
        dense.reserve(tensors.size());
        for (const Tensor& t : tensors) {
            if (t.is_contiguous()) {
                dense.push_back(t);
                continue;
            }
            Tensor materialized = t.contiguous();
            VNH_CONTRACT(materialized.is_contiguous(), "non-contiguous read materialization must produce dense storage");
            dense.push_back(std::move(materialized));
        }
        return cat(dense, dim);
    }
    if (tensors.size() == 1) {
        return tensors.front().clone();
    }

    const Tensor& first = tensors.front();
    const auto rank = static_cast<int>(first.shape_.rank());
    const int given_dim = dim;
    if (dim < 0) {
        dim += rank;
    }
    if (dim < 0 || dim >= rank) {
        throw std::invalid_argument(fmt::format("Invalid dimension for cat: dim={}, rank={}", given_dim, rank));
    }
    const auto d = static_cast<std::uint64_t>(dim);

    std::uint64_t total = 0;
    for (std::size_t j = 0; j < tensors.size(); ++j) {
        const Tensor& t = tensors[j];
        if (j > 0) {
            if (t.shape_.rank() != first.shape_.rank()) {
                constexpr const char* rule = "================================================================";
                VNH_LOG_ERROR("{}", rule);
                VNH_LOG_ERROR("CRITICAL: cat() rank mismatch detected!");
                VNH_LOG_ERROR("{}", rule);
                VNH_LOG_ERROR("Attempting to concatenate tensors with different ranks:");
                VNH_LOG_ERROR("  Tensor 0: rank={}, shape={}, valid={}", first.shape_.rank(), first.shape_.str(),
                              first.is_valid());
                VNH_LOG_ERROR("  Tensor {}: rank={}, shape={}, valid={}", j, t.shape_.rank(), t.shape_.str(),
                              t.is_valid());
                VNH_LOG_ERROR("  Concatenation dimension: {}", given_dim);
                VNH_LOG_ERROR("  Number of tensors being concatenated: {}", tensors.size());
                if (j == 1 && t.shape_.rank() == 0) {
                    VNH_LOG_ERROR("  Tensor 1 is SCALAR/RANK-0! This usually means:");
                    VNH_LOG_ERROR("    - Tensor was created with empty shape vector");
                    VNH_LOG_ERROR("    - Tensor is invalid (is_valid={})", t.is_valid());
                    VNH_LOG_ERROR("    - Bug in tensor creation code (e.g., zeros_dims empty)");
                }
                VNH_LOG_ERROR("{}", rule);
                throw std::runtime_error(fmt::format(
                    "cat() rank mismatch: tensor 0 has rank {} (shape {}), tensor {} has rank {} (shape {})",
                    first.shape_.rank(), first.shape_.str(), j, t.shape_.rank(), t.shape_.str()));
            }
            for (std::uint64_t k = 0; k < first.shape_.rank(); ++k) {
                if (k != d && t.shape_[k] != first.shape_[k]) {
                    throw std::invalid_argument(
                        fmt::format("cat() dimension mismatch: all dimensions except dim={} must match. Tensor 0 "
                                    "shape: {}, Tensor {} shape: {}, mismatch at dimension {}",
                                    given_dim, first.shape_.str(), j, t.shape_.str(), k));
                }
            }
            if (t.device_ != first.device_) {
                throw std::invalid_argument(
                    fmt::format("cat() device mismatch: tensor 0 is on device {}, tensor {} is on device {}",
                                static_cast<int>(first.device_), j, static_cast<int>(t.device_)));
            }
            if (t.dtype_ != first.dtype_) {
                throw std::invalid_argument(
                    fmt::format("cat() dtype mismatch: tensor 0 has dtype {}, tensor {} has dtype {}",
                                static_cast<int>(first.dtype_), j, static_cast<int>(t.dtype_)));
            }
        }
        total += t.shape_[d];
    }
    std::vector<std::uint64_t> out_dims(first.shape_.dims().begin(), first.shape_.dims().end());
    out_dims[d] = total;
    const TensorShape out_shape(out_dims);

    const std::uint64_t first_capacity = first.capacity();
    VNH_LOG_DEBUG("  In-place check: tensors[0] id={}, data_ptr={}, capacity={}, shape[0]={}, total_needed={}",
                  first.id_, fmt::ptr(first.data_), first_capacity, first.shape_[0], total);
    VNH_LOG_DEBUG("  tensors[1] id={}, data_ptr={}, capacity={}, shape[0]={}", tensors[1].id_,
                  fmt::ptr(tensors[1].data_), tensors[1].capacity(), tensors[1].shape_[0]);

    const std::uint64_t element_size = dtype_size(first.dtype_);

    // Growth into reserved rows. The new rows go right after the rows the first tensor
    // holds, so they must fit below the capacity from there, and the first tensor's rows
    // must be exactly its visible rows, else the result would show stale rows or the
    // append would overwrite visible ones.
    if (d == 0 && first.owns_memory() && first.storage_offset_ == 0 && first.state_ != nullptr &&
        first_capacity > 0) {
        const std::uint64_t first_rows = first.shape_[0];
        const std::uint64_t first_size =
            first.state_->logical_size > 0 ? first.state_->logical_size : first_rows;
        const std::uint64_t appended = total - first_rows;
        if (first_size == first_rows && appended <= first_capacity && first_size <= first_capacity - appended) {
            VNH_LOG_DEBUG("  ✓ IN-PLACE OPTIMIZATION: Reusing buffer");
            std::uint64_t row_size = 1;
            for (std::uint64_t k = 1; k < first.shape_.rank(); ++k) {
                row_size *= first.shape_[k];
            }
            const std::uint64_t start = first_size * row_size * element_size;
            VNH_LOG_DEBUG("Tensor::cat() IN-PLACE: growing tensor #{} from {} to {} rows (capacity {})", first.id_,
                          first_size, total, first_capacity);
            VNH_LOG_DEBUG("  first_shape[0]={}, logical_size={}, numel={}, row_size={}, element_size={}", first_rows,
                          first.logical_size(), first.numel(), row_size, element_size);
            VNH_LOG_DEBUG("  Buffer offset calculation: first_size={} * row_size={} * element_size={} = {} bytes",
                          first_size, row_size, element_size, start);

            // Copy before publishing the result, so a failed copy leaves every handle as it was
            // (the rows copied so far lie only in spare capacity).
            std::byte* base = static_cast<std::byte*>(first.data_);
            std::uint64_t offset = start;
            if (first.device_ == Device::CUDA) {
                VNH_LOG_DEBUG("  Starting CUDA memcpy for {} additional tensors, initial offset={} bytes",
                              tensors.size() - 1, offset);
                validate_cuda_device_pointer(base, "in-place cat destination", VNH_SOURCE_SITE());
            }
            for (std::size_t j = 1; j < tensors.size(); ++j) {
                const Tensor& t = tensors[j];
                const std::uint64_t count = t.bytes();
                if (count == 0) {
                    continue;
                }
                const void* src = t.data_ptr();
                if (first.device_ == Device::CUDA) {
                    VNH_LOG_DEBUG("  Copying tensor[{}]: shape_[0]={}, numel={}, {} bytes from src={} at offset {}",
                                  j, t.shape_[0], t.numel(), count, fmt::ptr(src), offset);
                    validate_cuda_device_pointer(src, "in-place cat source", VNH_SOURCE_SITE());
                    checked_cuda("cudaMemcpy(static_cast<char*>(result.data_) + offset, src_ptr, bytes, "
                                 "cudaMemcpyDeviceToDevice)",
                                 fmt::format("in-place cat copy (tensor_index={}, source_pointer={}, source_device={}, "
                                             "source_contiguous={}, source_is_view={}, destination_pointer={}, "
                                             "destination_offset={}, bytes={}, destination_end={})",
                                             j, fmt::ptr(src), static_cast<int>(t.device_), t.is_contiguous_,
                                             t.is_view_, fmt::ptr(base), offset, count, offset + count),
                                 VNH_SOURCE_SITE(),
                                 [&] { return cuda::memcpy(base + offset, src, count, cuda::MemcpyKind::DeviceToDevice); });
                } else {
                    host_copy(base + offset, src, count);
                }
                offset += count;
            }
            if (first.device_ == Device::CUDA) {
                VNH_LOG_DEBUG("  CUDA memcpy complete, final offset={} bytes", offset);
            }

            Tensor result;
            result.data_ = first.data_;
            result.storage_ = first.storage_;
            result.storage_meta_ = first.storage_meta_;
            result.shape_ = out_shape;
            result.strides_ = out_shape.strides();
            result.storage_offset_ = 0;
            result.is_contiguous_ = true;
            result.device_ = first.device_;
            result.dtype_ = first.dtype_;
            result.state_ = std::make_shared<TensorState>(*first.state_);
            result.state_->logical_size = total;
            result.state_->lazy.reset();
            result.id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
            // The spare rows now belong to the result: the first tensor (and its copies) keep
            // their rows but no spare capacity, so they cannot append into the same rows again.
            first.state_->capacity = 0;
            VNH_LOG_DEBUG("  Result tensor: id={}, data_ptr={}, capacity={}, logical_size={}", result.id_,
                          fmt::ptr(result.data_), result.capacity(), result.state_->logical_size);
            VNH_LOG_DEBUG("  ← Returning IN-PLACE result: id={}, data_ptr={}, capacity={}", result.id_,
                          fmt::ptr(result.data_), result.capacity());
            return result;
        }
    }

    VNH_LOG_DEBUG("  → SLOW PATH: Allocating new buffer");
    Tensor result = empty(out_shape, first.device_, first.dtype_, true);
    VNH_LOG_DEBUG("  Created new tensor: id={}, data_ptr={}, capacity={}", result.id_, fmt::ptr(result.data_),
                  result.capacity());
    if (!result.is_valid() || result.numel() == 0) {
        return result;
    }
    auto* out = static_cast<std::byte*>(result.data_);
    if (d == 0) {
        std::uint64_t offset = 0;
        for (const Tensor& t : tensors) {
            const std::uint64_t count = t.bytes();
            if (count == 0) {
                continue;
            }
            const void* src = t.data_ptr();
            if (first.device_ == Device::CUDA) {
                checked_cuda("cudaMemcpy(static_cast<char*>(result.data_ptr()) + offset, t.data_ptr(), bytes, "
                             "cudaMemcpyDeviceToDevice)",
                             "cat CUDA copy", VNH_SOURCE_SITE(),
                             [&] { return cuda::memcpy(out + offset, src, count, cuda::MemcpyKind::DeviceToDevice); });
            } else {
                host_copy(out + offset, src, count);
            }
            offset += count;
        }
        VNH_LOG_DEBUG("  ← Returning SLOW PATH result: id={}, data_ptr={}, capacity={}", result.id_,
                      fmt::ptr(result.data_), result.capacity());
        return result;
    }

    // Joins along a later dimension: each of the `outer` blocks of the result holds, in
    // order, one block of every tensor (its extent along dim times `inner` elements).
    std::uint64_t outer = 1;
    for (std::uint64_t k = 0; k < d; ++k) {
        outer *= first.shape_[k];
    }
    std::uint64_t inner = 1;
    for (std::uint64_t k = d + 1; k < first.shape_.rank(); ++k) {
        inner *= first.shape_[k];
    }
    const std::uint64_t out_pitch = total * inner;
    std::uint64_t column = 0;
    for (const Tensor& t : tensors) {
        const std::uint64_t block = t.shape_[d] * inner;
        if (block != 0 && outer != 0) {
            const void* src = t.data_ptr();
            if (first.device_ == Device::CUDA) {
                device_block_copy(src, out + column * element_size, outer, block, out_pitch, element_size,
                                  result.stream());
            } else {
                host_block_copy(static_cast<const std::byte*>(src), out + column * element_size, outer,
                                block * element_size, out_pitch * element_size);
            }
        }
        column += block;
    }
    return result;
}

} // namespace vnh::core
