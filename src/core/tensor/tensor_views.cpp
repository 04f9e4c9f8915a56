// Shape-changing members: reshapes and views, permutations, squeezes, slices, expansion
// and broadcasting, and the batch splitter. None of them copies elements except where a
// reshape meets a non-contiguous source (create_view views a dense copy then). A deferred
// source stays deferred: the view becomes a further deferred expression.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/contract.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_movement.hpp"

namespace vnh::core {

namespace {

constexpr int kSqueezeAll = INT_MIN;

// Extents broadcast right-aligned; empty when incompatible (or both lists are empty).
std::vector<std::uint64_t> broadcast_dims(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
    const std::size_t rank = std::max(a.size(), b.size());
    std::vector<std::uint64_t> result(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        const std::uint64_t ea = k < a.size() ? a[a.size() - 1 - k] : 1;
        const std::uint64_t eb = k < b.size() ? b[b.size() - 1 - k] : 1;
        std::uint64_t out = 0;
        if (ea == eb) {
            out = ea;
        } else if (ea == 1) {
            out = eb;
        } else if (eb == 1) {
            out = ea;
        } else {
            return {};
        }
        result[rank - 1 - k] = out;
    }
    return result;
}

std::uint64_t product(std::span<const std::uint64_t> dims) {
    std::uint64_t total = 1;
    for (const std::uint64_t d : dims) {
        total *= d;
    }
    return total;
}

} // namespace

// --- the free broadcast and the deferred wrapper -----------------------------------------

// The broadcast of `src` to `target`: the tensor itself for an equal shape, a fresh
// uninitialised tensor when either side has no elements, else a zero-stride view.
Tensor broadcast_to(const Tensor& src, const TensorShape& target) {
    VNH_CONTRACT_TEXT(src.is_valid(), "src.is_valid()", "Cannot broadcast an invalid tensor");
    if (src.shape() == target) {
        return src;
    }
    const std::vector<std::uint64_t> dims = broadcast_dims(src.shape().span(), target.span());
    const bool matches = !dims.empty() && std::equal(dims.begin(), dims.end(), target.span().begin(), target.span().end());
    VNH_CONTRACT_TEXT(matches, "!broadcast_shape.empty() && broadcast_shape == target_dims",
                      fmt::format("Cannot broadcast shape {} to {}", src.shape().str(), target.str()));
    if (src.numel() == 0 || target.elements() == 0) {
        return Tensor::empty(target, src.device(), src.dtype(), true);
    }
    const std::uint64_t rank = target.rank();
    const std::uint64_t src_rank = src.shape().rank();
    std::vector<std::uint64_t> strides(rank, 0);
    for (std::uint64_t k = 0; k < src_rank; ++k) {
        const std::uint64_t s = src_rank - 1 - k;
        const std::uint64_t t = rank - 1 - k;
        if (src.shape()[s] == target[t]) {
            strides[t] = src.strides()[s];
        }
    }
    return detail::TensorInternals::create_broadcast_view(src, target, std::move(strides));
}

namespace {

// A deferred tensor whose materialiser materialises a copy of `source` and applies `op`.
Tensor defer_view(const Tensor& source, const TensorShape& shape, std::function<Tensor(const Tensor&)> op) {
    const std::uint64_t source_id = source.lazy_expr_id();
    Tensor result = detail::TensorInternals::make_deferred_expr_tensor(
        shape, source.device(), source.dtype(),
        [source, op = std::move(op)]() {
            Tensor materialized = source;
            detail::TensorInternals::materialize_if_deferred(materialized);
            return op(materialized);
        },
        source_id != 0 ? std::vector<std::uint64_t>{source_id} : std::vector<std::uint64_t>{});
    result.set_stream(source.stream());
    return result;
}

} // namespace

// --- movement ----------------------------------------------------------------------------

Tensor Tensor::movement(MovementOp op, const MovementArgs& args) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "movement operation requires a valid tensor");
    const auto* list = std::get_if<std::vector<int>>(&args);
    const auto* pair = std::get_if<std::pair<int, int>>(&args);
    const auto* single = std::get_if<int>(&args);
    const std::uint64_t rank = shape_.rank();
    switch (op) {
    case MovementOp::Reshape: {
        VNH_CONTRACT_TEXT(list != nullptr, "false", "reshape requires vector<int> arguments");
        const std::vector<std::uint64_t> dims = infer_shape(*list, numel());
        const std::uint64_t total = product(dims);
        VNH_CONTRACT_TEXT(total == numel(), "total == numel()", "reshape element count must remain unchanged");
        return create_view(TensorShape(dims));
    }
    case MovementOp::Permute:
        VNH_CONTRACT_TEXT(list != nullptr, "false", "permute requires vector<int> arguments");
        return permute(std::span<const int>(list->data(), list->size()));
    case MovementOp::Expand: {
        VNH_CONTRACT_TEXT(list != nullptr, "false", "expand requires vector<int> arguments");
        VNH_CONTRACT_TEXT(list->size() >= rank, "vec->size() >= shape_.rank()", "expand cannot reduce tensor rank");
        const std::size_t leading_dimensions = list->size() - rank;
        std::vector<std::uint64_t> target(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            const int dim = (*list)[i];
            const std::uint64_t current = i < leading_dimensions ? 1 : shape_[i - leading_dimensions];
            if (dim == -1) {
                VNH_CONTRACT_TEXT(i >= leading_dimensions, "i >= leading_dimensions",
                                  "expand cannot use -1 for a new leading dimension");
                target[i] = current;
                continue;
            }
            VNH_CONTRACT_TEXT(dim >= -1, "dim >= -1", "expand dimensions must be non-negative or -1");
            target[i] = static_cast<std::uint64_t>(dim);
        }
        return expand(TensorShape(target));
    }
    case MovementOp::Transpose: {
        if (pair == nullptr) {
            // No pair: the last two dimensions.
            if (rank > 1) {
                return transpose(-2, -1);
            }
            return create_strided_view(shape_, strides_);
        }
        const int dim1 = resolve_dim(pair->first);
        const int dim2 = resolve_dim(pair->second);
        VNH_CONTRACT_TEXT(detail::tensor_dim_is_valid(dim1, rank) && detail::tensor_dim_is_valid(dim2, rank),
                          "detail::tensor_dim_is_valid(dim1, shape_.rank()) && "
                          "detail::tensor_dim_is_valid(dim2, shape_.rank())",
                          "transpose dimensions are out of range");
        if (rank == 0) {
            return create_strided_view(shape_, strides_);
        }
        if (is_deferred()) {
            std::vector<int> axes(rank);
            for (std::uint64_t i = 0; i < rank; ++i) {
                axes[i] = static_cast<int>(i);
            }
            std::swap(axes[static_cast<std::size_t>(dim1)], axes[static_cast<std::size_t>(dim2)]);
            return permute(std::span<const int>(axes.data(), axes.size()));
        }
        RankedDims dims = shape_.dims();
        RankedDims strides = strides_;
        std::swap(dims[static_cast<std::size_t>(dim1)], dims[static_cast<std::size_t>(dim2)]);
        std::swap(strides[static_cast<std::size_t>(dim1)], strides[static_cast<std::size_t>(dim2)]);
        Tensor view = create_strided_view(TensorShape(dims), strides);
        // Unlike the other views, a transpose always draws its own id.
        if (!profiling_enabled()) {
            view.id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
        }
        return view;
    }
    case MovementOp::Squeeze: {
        VNH_CONTRACT_TEXT(single != nullptr, "false", "squeeze requires an integer dimension");
        const int dim = *single;
        if (rank == 0) {
            VNH_CONTRACT_TEXT(dim == 0 || dim == -1 || dim == kSqueezeAll, "dim == 0 || dim == -1",
                              "scalar squeeze dimension is out of range");
            return create_strided_view(shape_, strides_);
        }
        std::vector<std::uint64_t> dims;
        std::vector<std::uint64_t> strides;
        if (dim == kSqueezeAll) {
            for (std::uint64_t i = 0; i < rank; ++i) {
                if (shape_[i] != 1) {
                    dims.push_back(shape_[i]);
                    strides.push_back(strides_[i]);
                }
            }
        } else {
            const int resolved = resolve_dim(dim);
            VNH_CONTRACT_TEXT(resolved >= 0 && resolved < static_cast<int>(rank),
                              "resolved >= 0 && resolved < static_cast<int>(shape_.rank())",
                              "squeeze dimension is out of range");
            if (shape_[static_cast<std::uint64_t>(resolved)] != 1) {
                return create_strided_view(shape_, strides_);
            }
            for (std::uint64_t i = 0; i < rank; ++i) {
                if (i != static_cast<std::uint64_t>(resolved)) {
                    dims.push_back(shape_[i]);
                    strides.push_back(strides_[i]);
                }
            }
        }
        if (is_deferred()) {
            return create_view(TensorShape(dims));
        }
        return create_strided_view(TensorShape(dims), RankedDims(strides));
    }
    case MovementOp::Unsqueeze: {
        VNH_CONTRACT_TEXT(single != nullptr, "false", "unsqueeze requires an integer dimension");
        const int resolved = *single < 0 ? *single + static_cast<int>(rank) + 1 : *single;
        VNH_CONTRACT_TEXT(resolved >= 0 && resolved <= static_cast<int>(rank),
                          "resolved >= 0 && resolved <= static_cast<int>(shape_.rank())",
                          "unsqueeze dimension is out of range");
        const auto at = static_cast<std::uint64_t>(resolved);
        std::vector<std::uint64_t> dims = shape_.to_vector();
        std::vector<std::uint64_t> strides = strides_.to_vector();
        const std::uint64_t stride = at == rank ? 1 : strides_[at] * shape_[at];
        dims.insert(dims.begin() + static_cast<std::ptrdiff_t>(at), 1);
        strides.insert(strides.begin() + static_cast<std::ptrdiff_t>(at), stride);
        if (is_deferred()) {
            return create_view(TensorShape(dims));
        }
        return create_strided_view(TensorShape(dims), RankedDims(strides));
    }
    case MovementOp::Flatten: {
        if (pair == nullptr) {
            // No pair: every dimension.
            return create_view(TensorShape{numel()});
        }
        const int start = resolve_dim(pair->first);
        const int end = resolve_dim(pair->second);
        VNH_CONTRACT_TEXT(detail::tensor_dim_is_valid(start, rank) && detail::tensor_dim_is_valid(end, rank) &&
                              start <= end,
                          "detail::tensor_dim_is_valid(start, shape_.rank()) && "
                          "detail::tensor_dim_is_valid(end, shape_.rank()) && start <= end",
                          "flatten dimensions are invalid");
        if (rank == 0) {
            return create_view(TensorShape{1});
        }
        std::vector<std::uint64_t> dims;
        for (int i = 0; i < start; ++i) {
            dims.push_back(shape_[static_cast<std::uint64_t>(i)]);
        }
        std::uint64_t merged = 1;
        for (int i = start; i <= end; ++i) {
            merged *= shape_[static_cast<std::uint64_t>(i)];
        }
        dims.push_back(merged);
        for (std::uint64_t i = static_cast<std::uint64_t>(end) + 1; i < rank; ++i) {
            dims.push_back(shape_[i]);
        }
        return create_view(TensorShape(dims));
    }
    case MovementOp::Slice: {
        const auto* ranges = std::get_if<std::vector<std::pair<int, int>>>(&args);
        VNH_CONTRACT_TEXT(ranges != nullptr, "false", "slice requires range arguments");
        return slice(std::span<const std::pair<int, int>>(ranges->data(), ranges->size()));
    }
    case MovementOp::Pad: {
        const auto* widths = std::get_if<std::vector<std::pair<int, int>>>(&args);
        VNH_CONTRACT_TEXT(widths != nullptr, "false", "pad requires width arguments");
        return detail::movement_pad(*this, *widths);
    }
    case MovementOp::Flip:
        VNH_CONTRACT_TEXT(list != nullptr, "false", "flip requires axis arguments");
        return detail::movement_flip(*this, *list);
    case MovementOp::Cat: {
        const auto* cat_args = std::get_if<std::pair<const Tensor*, int>>(&args);
        VNH_CONTRACT_TEXT(cat_args != nullptr, "false", "cat movement requires tensor and dimension arguments");
        return detail::movement_cat(*this, cat_args->first, cat_args->second);
    }
    }
    detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "false", "unknown tensor movement operation",
                             VNH_SOURCE_SITE());
}

// --- reshapes and views ------------------------------------------------------------------

Tensor Tensor::view(std::initializer_list<int> dims) const {
    return reshape(std::span<const int>(dims.begin(), dims.size()));
}

Tensor Tensor::view(std::span<const int> dims) const {
    return reshape(dims);
}

Tensor Tensor::view(const TensorShape& shape) const {
    return reshape(shape);
}

Tensor Tensor::reshape(std::initializer_list<int> dims) const {
    return reshape(std::span<const int>(dims.begin(), dims.size()));
}

Tensor Tensor::reshape(std::span<const int> dims) const {
    return movement(MovementOp::Reshape, std::vector<int>(dims.begin(), dims.end()));
}

Tensor Tensor::reshape(const TensorShape& shape) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "reshape requires a valid tensor");
    VNH_CONTRACT_TEXT(shape.elements() == numel(), "new_shape.elements() == numel()",
                      fmt::format("reshape element mismatch: requested {} elements for tensor with {}",
                                  shape.elements(), numel()));
    return create_view(shape);
}

std::optional<Tensor> Tensor::try_reshape(const TensorShape& shape) const {
    if (!is_valid() || shape.elements() != numel()) {
        return std::nullopt;
    }
    return reshape(shape);
}

Tensor Tensor::expand(std::initializer_list<int> dims) const {
    return expand(std::span<const int>(dims.begin(), dims.size()));
}

Tensor Tensor::expand(std::span<const int> dims) const {
    return movement(MovementOp::Expand, std::vector<int>(dims.begin(), dims.end()));
}

Tensor Tensor::expand(const TensorShape& target) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "expand requires a valid tensor");
    VNH_CONTRACT_TEXT(target.rank() >= shape_.rank(), "target_shape.rank() >= shape_.rank()",
                      "expand cannot reduce tensor rank");
    constexpr std::uint64_t kKeep = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t rank = target.rank();
    const std::uint64_t leading_dimensions = rank - shape_.rank();
    std::vector<std::uint64_t> padded(rank, 1);
    std::vector<std::uint64_t> resolved(rank);
    for (std::uint64_t i = 0; i < rank; ++i) {
        if (i >= leading_dimensions) {
            padded[i] = shape_[i - leading_dimensions];
        }
        std::uint64_t target_dim = target[i];
        if (target_dim == kKeep) {
            VNH_CONTRACT_TEXT(i >= leading_dimensions, "i >= leading_dimensions",
                              "expand cannot use -1 for a new dimension");
            target_dim = padded[i];
        }
        VNH_CONTRACT_TEXT(padded[i] == 1 || padded[i] == target_dim,
                          "padded_shape[i] == 1 || padded_shape[i] == target_dim",
                          fmt::format("expand cannot change dimension {} from {} to {}", i, padded[i], target_dim));
        resolved[i] = target_dim;
    }
    return reshape(TensorShape(padded)).broadcast_to(TensorShape(resolved));
}

Tensor Tensor::flatten(int start, int end) const {
    return movement(MovementOp::Flatten, std::pair<int, int>{start, end});
}

Tensor Tensor::permute(std::initializer_list<int> axes) const {
    return permute(std::span<const int>(axes.begin(), axes.size()));
}

Tensor Tensor::permute(std::span<const int> axes) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "permute requires a valid tensor");
    const std::uint64_t rank = shape_.rank();
    VNH_CONTRACT_TEXT(axes.size() == rank, "axes.size() == rank",
                      fmt::format("permute requires {} axes, got {}", rank, axes.size()));
    // Fixed arrays: permutes are frequent and the rank is at most MAX_TENSOR_RANK.
    std::array<bool, MAX_TENSOR_RANK> used{};
    RankedDims dims;
    RankedDims strides;
    dims.rank = rank;
    strides.rank = rank;
    for (std::uint64_t i = 0; i < rank; ++i) {
        const int resolved = axes[i] < 0 ? axes[i] + static_cast<int>(rank) : axes[i];
        VNH_CONTRACT_TEXT(resolved >= 0 && resolved < static_cast<int>(rank),
                          "resolved >= 0 && resolved < static_cast<int>(rank)",
                          fmt::format("permute axis {} is out of range for rank {}", axes[i], rank));
        VNH_CONTRACT_TEXT(!used[static_cast<std::size_t>(resolved)], "!used[resolved]",
                          fmt::format("permute axis {} is duplicated", axes[i]));
        used[static_cast<std::size_t>(resolved)] = true;
        dims[i] = shape_[static_cast<std::uint64_t>(resolved)];
        strides[i] = strides_[static_cast<std::uint64_t>(resolved)];
    }
    if (is_deferred()) {
        std::vector<int> axis_list(axes.begin(), axes.end());
        return defer_view(*this, TensorShape(dims), [axis_list](const Tensor& source) {
            return source.permute(std::span<const int>(axis_list.data(), axis_list.size()));
        });
    }
    return create_strided_view(TensorShape(dims), strides);
}

Tensor Tensor::transpose(int dim0, int dim1) const {
    return movement(MovementOp::Transpose, std::pair<int, int>{dim0, dim1});
}

Tensor Tensor::t() const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "t() requires a valid tensor");
    if (shape_.rank() < 2) {
        return create_strided_view(shape_, strides_);
    }
    return transpose(-2, -1);
}

Tensor Tensor::squeeze(int dim) const {
    return movement(MovementOp::Squeeze, dim);
}

Tensor Tensor::squeeze(std::optional<int> dim) const {
    return movement(MovementOp::Squeeze, dim.value_or(kSqueezeAll));
}

Tensor Tensor::squeeze() const {
    return squeeze(std::optional<int>{});
}

Tensor Tensor::unsqueeze(int dim) const {
    return movement(MovementOp::Unsqueeze, dim);
}

Tensor Tensor::slice(std::initializer_list<std::pair<int, int>> ranges) const {
    return slice(std::span<const std::pair<int, int>>(ranges.begin(), ranges.size()));
}

Tensor Tensor::slice(std::span<const std::pair<int, int>> ranges) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "slice requires a valid tensor");
    VNH_CONTRACT_TEXT(ranges.size() <= shape_.rank(), "ranges.size() <= shape_.rank()",
                      "slice has more ranges than tensor dimensions");
    RankedDims dims = shape_.dims();
    std::uint64_t offset = storage_offset_;
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        const auto extent = static_cast<std::int64_t>(shape_[d]);
        std::int64_t start = ranges[d].first;
        std::int64_t end = ranges[d].second;
        if (start < 0) {
            start += extent;
        }
        if (end < 0) {
            end += extent;
        }
        start = std::clamp<std::int64_t>(start, 0, extent);
        end = std::clamp<std::int64_t>(end, start, extent);
        dims[d] = static_cast<std::uint64_t>(end - start);
        offset += static_cast<std::uint64_t>(start) * strides_[d];
    }
    const TensorShape shape(dims);
    if (is_deferred()) {
        std::vector<std::pair<int, int>> range_list(ranges.begin(), ranges.end());
        return defer_view(*this, shape, [range_list](const Tensor& source) {
            return source.slice(std::span<const std::pair<int, int>>(range_list.data(), range_list.size()));
        });
    }
    return detail::TensorInternals::create_offset_view(*this, shape, strides_, offset);
}

Tensor Tensor::slice(std::uint64_t dim, std::uint64_t start, std::uint64_t end) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "slice requires a valid tensor");
    VNH_CONTRACT_TEXT(dim < shape_.rank(), "dim < shape_.rank()",
                      fmt::format("slice dimension {} is out of range for rank {}", dim, shape_.rank()));
    VNH_CONTRACT_TEXT(start < end && end <= shape_[dim], "start < end && end <= shape_[dim]",
                      fmt::format("slice range [{}, {}) is invalid for dimension {} of size {}", start, end, dim,
                                  shape_[dim]));
    RankedDims dims = shape_.dims();
    dims[dim] = end - start;
    const TensorShape shape(dims);
    if (is_deferred()) {
        return defer_view(*this, shape, [dim, start, end](const Tensor& source) { return source.slice(dim, start, end); });
    }
    return detail::TensorInternals::create_offset_view(*this, shape, strides_, storage_offset_ + start * strides_[dim]);
}

// --- slice helpers -----------------------------------------------------------------------

std::uint64_t Tensor::calculate_offset(const std::vector<std::uint64_t>& indices) const {
    std::uint64_t offset = 0;
    const std::size_t count = std::min<std::size_t>(indices.size(), shape_.rank());
    for (std::size_t i = 0; i < count; ++i) {
        offset += indices[i] * strides_[i];
    }
    return offset;
}

bool Tensor::is_contiguous_slice(const std::vector<std::uint64_t>& starts,
                                 const std::vector<std::uint64_t>& ends) const {
    const std::uint64_t rank = shape_.rank();
    if (rank <= 1) {
        return true;
    }
    for (std::uint64_t d = 1; d < rank; ++d) {
        if (starts[d] != 0 || ends[d] != shape_[d]) {
            return false;
        }
    }
    return true;
}

Tensor Tensor::copy_slice(const std::vector<std::uint64_t>& starts, const std::vector<std::uint64_t>& ends,
                          const std::vector<std::uint64_t>& new_shape) const {
    VNH_CONTRACT_TEXT(dtype_ == DataType::Float32, "dtype_ == DataType::Float32",
                      "non-contiguous slice copying currently supports only Float32");
    if (device_ == Device::CUDA) {
        return to(Device::CPU).copy_slice(starts, ends, new_shape).to(Device::CUDA);
    }
    Tensor result = empty(TensorShape(new_shape), Device::CPU, DataType::Float32, true);
    const std::uint64_t count = result.numel();
    if (count == 0) {
        return result;
    }
    const float* source = ptr<float>();
    float* out = result.ptr<float>();
    const std::size_t rank = starts.size();
    std::vector<std::uint64_t> index(starts);
    for (std::uint64_t i = 0; i < count; ++i) {
        out[i] = source[calculate_offset(index)];
        // Odometer from the last dimension; a finished dimension restarts and carries.
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < ends[d]) {
                break;
            }
            index[d] = starts[d];
        }
    }
    return result;
}

// --- dimensions and broadcasting ---------------------------------------------------------

int Tensor::resolve_dim(int dim) const noexcept {
    if (!is_valid()) {
        return -1;
    }
    if (dim >= 0) {
        return dim;
    }
    const int rank = shape_.rank() == 0 ? 1 : static_cast<int>(shape_.rank());
    return dim + rank;
}

std::vector<std::uint64_t> Tensor::resolve_dims(std::span<const int> dims) const {
    const std::uint64_t rank = shape_.rank();
    const int bound = rank == 0 ? 1 : static_cast<int>(rank);
    std::vector<std::uint64_t> resolved;
    resolved.reserve(dims.size());
    for (const int d : dims) {
        const int r = d < 0 ? d + bound : d;
        VNH_CONTRACT_TEXT(detail::tensor_dim_is_valid(r, rank), "detail::tensor_dim_is_valid(r, shape_.rank())",
                          fmt::format("dimension {} is out of range for rank {}", d, rank));
        resolved.push_back(static_cast<std::uint64_t>(r));
    }
    return resolved;
}

TensorShape Tensor::broadcast_shape(const TensorShape& other) const {
    const std::vector<std::uint64_t> dims = broadcast_dims(shape_.span(), other.span());
    if (dims.empty()) {
        return TensorShape{};
    }
    return TensorShape(dims);
}

bool Tensor::can_broadcast_to(const TensorShape& target) const {
    const std::vector<std::uint64_t> dims = broadcast_dims(shape_.span(), target.span());
    if (dims.empty()) {
        // Two rank-0 shapes broadcast to each other; anything else empty is a mismatch.
        return shape_.rank() == 0 && target.rank() == 0;
    }
    return std::equal(dims.begin(), dims.end(), target.span().begin(), target.span().end());
}

Tensor Tensor::broadcast_to(const TensorShape& target) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "broadcast_to requires a valid tensor");
    VNH_CONTRACT_TEXT(can_broadcast_to(target), "can_broadcast_to(target_shape)",
                      fmt::format("cannot broadcast shape {} to {}", shape_.str(), target.str()));
    if (is_deferred()) {
        return defer_view(*this, target,
                          [target](const Tensor& source) { return vnh::core::broadcast_to(source, target); });
    }
    return vnh::core::broadcast_to(*this, target);
}

std::vector<Tensor> Tensor::split_batch(const Tensor& tensor, std::uint64_t batch_size) {
    VNH_CONTRACT_TEXT(tensor.is_valid(), "tensor.is_valid()", "split_batch requires a valid tensor");
    VNH_CONTRACT_TEXT(tensor.shape().rank() > 0, "tensor.shape().rank() > 0",
                      "split_batch requires at least one tensor dimension");
    VNH_CONTRACT_TEXT(batch_size > 0, "batch_size > 0", "split_batch batch size must be positive");
    const std::uint64_t rows = tensor.shape()[0];
    if (rows == 0) {
        return {tensor};
    }
    std::vector<Tensor> pieces;
    pieces.reserve((rows + batch_size - 1) / batch_size);
    for (std::uint64_t start = 0; start < rows; start += batch_size) {
        pieces.push_back(tensor.slice(0, start, std::min(rows, start + batch_size)));
    }
    return pieces;
}

} // namespace vnh::core
