// Sorting along one dimension, extremum positions along one dimension, and the any-nonzero
// test. Host and device tensors share one radix sort and one extremum scan, so both give the
// same results, positions included.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/kernels/launch_support.hpp"
#include "core/tensor/kernels/sort.hpp"
#include "core/tensor/reduction_plan.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"

namespace vnh::core {

std::pair<Tensor, Tensor> Tensor::sort(int dim, bool descending) const {
    VNH_CONTRACT(is_valid(), "sort requires a valid tensor");
    VNH_CONTRACT(dtype_ == DataType::Float32, "sort currently supports only Float32");

    if (ndim() == 0) {
        VNH_CONTRACT(dim == 0 || dim == -1, "scalar sort dimension is out of range");
        return {clone(), Tensor::zeros(TensorShape{}, device(), DataType::Int64)};
    }
    if (dim < 0) dim += static_cast<int>(ndim());
    VNH_CONTRACT(dim >= 0 && dim < static_cast<int>(ndim()), "sort dimension is out of range");

    Tensor scratch;
    const Tensor& source = contiguous_read(scratch);
    Tensor values = source.clone();
    Tensor positions = Tensor::empty(shape(), device(), DataType::Int64, true);
    if (values.numel() == 0) return {std::move(values), std::move(positions)};

    const auto& dims = shape();
    std::uint64_t outer = 1;
    std::uint64_t inner = 1;
    for (int d = 0; d < dim; ++d) outer *= dims[static_cast<std::size_t>(d)];
    for (std::size_t d = static_cast<std::size_t>(dim) + 1; d < dims.rank(); ++d) inner *= dims[d];
    const std::uint64_t size = dims[static_cast<std::size_t>(dim)];

    float* value_data = values.ptr<float>();
    std::int64_t* position_data = positions.ptr<std::int64_t>();
    if (device() == Device::CUDA) {
        if (ndim() == 1) {
            tensor_ops::launch_sort_1d(value_data, position_data, size, descending, values.stream());
        } else {
            tensor_ops::launch_sort_2d(value_data, position_data, outer, size, inner, dim, descending,
                                       values.stream());
        }
    } else {
        tensor_ops::host_sort_lines(value_data, position_data, outer, size, inner, descending);
    }
    return {std::move(values), std::move(positions)};
}

namespace {

// What a scan over positions [begin, end) of one line found: the first strict extremum
// among its numbers and the first NaN after position 0 (a NaN there ends the search).
struct ExtremeScan {
    float value;
    std::int64_t best;  // -1: no number seen
    std::int64_t nan;   // -1: no NaN after position 0
};

template <bool FindMax>
VNH_HOST_DEVICE inline bool better(float candidate, float current) noexcept {
    return FindMax ? candidate > current : candidate < current;
}

template <bool FindMax>
VNH_HOST_DEVICE inline ExtremeScan scan_extreme(const float* line, std::uint64_t inner, std::uint64_t begin,
                                                std::uint64_t end) noexcept {
    ExtremeScan s{0.0f, -1, -1};
    for (std::uint64_t k = begin; k < end; ++k) {
        const float x = line[k * inner];
        if (x != x) {
            if (k > 0) {
                s.nan = static_cast<std::int64_t>(k);
                break;
            }
            continue;
        }
        if (s.best < 0 || better<FindMax>(x, s.value)) {
            s.value = x;
            s.best = static_cast<std::int64_t>(k);
        }
    }
    return s;
}

// `next` covers the positions right after those of `acc`.
template <bool FindMax>
VNH_HOST_DEVICE inline void combine_extreme(ExtremeScan& acc, const ExtremeScan& next) noexcept {
    if (acc.nan >= 0) return;
    if (next.nan >= 0) {
        acc.nan = next.nan;
        return;
    }
    if (next.best >= 0 && (acc.best < 0 || better<FindMax>(next.value, acc.value))) {
        acc.value = next.value;
        acc.best = next.best;
    }
}

// The scan's answer: a later NaN, else a NaN at position 0, else the extremum.
VNH_HOST_DEVICE inline void store_extreme(const ExtremeScan& s, const float* line, std::uint64_t inner, float* value,
                                          std::int64_t* position) noexcept {
    if (s.nan >= 0) {
        *value = line[static_cast<std::uint64_t>(s.nan) * inner];
        *position = s.nan;
    } else if (s.best < 0 || line[0] != line[0]) {
        *value = line[0];
        *position = 0;
    } else {
        *value = s.value;
        *position = s.best;
    }
}

struct ExtremeGeometry {
    std::uint64_t size;
    std::uint64_t inner;

    // First element of the line of output index o * inner + q.
    [[nodiscard]] VNH_HOST_DEVICE std::uint64_t line_start(std::uint64_t out) const noexcept {
        return (out / inner) * size * inner + out % inner;
    }
};

template <bool FindMax>
struct ExtremeKernel {
    const float* input;
    float* values;
    std::int64_t* positions;
    ExtremeGeometry g;

    VNH_HOST_DEVICE void operator()(std::uint64_t out) const noexcept {
        const float* line = input + g.line_start(out);
        store_extreme(scan_extreme<FindMax>(line, g.inner, 0, g.size), line, g.inner, values + out, positions + out);
    }
};

// Long lines with few outputs: each line is cut into `chunks` pieces scanned side by side.
template <bool FindMax>
struct ExtremeChunkKernel {
    const float* input;
    ExtremeScan* partials;
    ExtremeGeometry g;
    std::uint64_t chunks;
    std::uint64_t chunk;

    VNH_HOST_DEVICE void operator()(std::uint64_t task) const noexcept {
        const std::uint64_t begin = (task % chunks) * chunk;
        const std::uint64_t end = begin + chunk < g.size ? begin + chunk : g.size;
        partials[task] = scan_extreme<FindMax>(input + g.line_start(task / chunks), g.inner, begin, end);
    }
};

template <bool FindMax>
struct ExtremeMergeKernel {
    const float* input;
    const ExtremeScan* partials;
    float* values;
    std::int64_t* positions;
    ExtremeGeometry g;
    std::uint64_t chunks;

    VNH_HOST_DEVICE void operator()(std::uint64_t out) const noexcept {
        const ExtremeScan* own = partials + out * chunks;
        ExtremeScan s = own[0];
        for (std::uint64_t c = 1; c < chunks; ++c) combine_extreme<FindMax>(s, own[c]);
        const float* line = input + g.line_start(out);
        store_extreme(s, line, g.inner, values + out, positions + out);
    }
};

constexpr std::uint64_t extreme_min_chunk = std::uint64_t{1} << 14;

template <bool FindMax>
void find_extremes(bool device, cuda::Stream stream, const float* input, float* values, std::int64_t* positions,
                   std::uint64_t outputs, const ExtremeGeometry& g) {
    // Device tensors compare with the device's flush-to-zero, host tensors exactly.
    const Device where = device ? Device::CUDA : Device::CPU;
    const std::uint64_t tasks_wanted = std::uint64_t{cuda::detail::worker_count()} * 4;
    std::uint64_t chunks = 1;
    if (outputs < tasks_wanted && g.size >= 2 * extreme_min_chunk) {
        chunks = std::min((g.size + extreme_min_chunk - 1) / extreme_min_chunk,
                          (tasks_wanted + outputs - 1) / outputs);
    }
    if (chunks <= 1) {
        tensor_ops::for_each_index(where, stream, outputs, ExtremeKernel<FindMax>{input, values, positions, g},
                                   "tensor.ops.indexed_extreme", g.size);
        return;
    }
    const std::uint64_t chunk = (g.size + chunks - 1) / chunks;
    const std::uint64_t tasks = outputs * chunks;
    tensor_ops::PoolCudaBuffer device_partials;
    std::vector<ExtremeScan> host_partials;
    ExtremeScan* partials = nullptr;
    if (device) {
        device_partials.allocate(tasks * sizeof(ExtremeScan), stream, "tensor.indexed_extreme_partials");
        partials = static_cast<ExtremeScan*>(device_partials.get());
    } else {
        host_partials.resize(tasks);
        partials = host_partials.data();
    }
    tensor_ops::for_each_index(where, stream, tasks, ExtremeChunkKernel<FindMax>{input, partials, g, chunks, chunk},
                               "tensor.ops.indexed_extreme_chunks", chunk);
    tensor_ops::for_each_index(where, stream, outputs,
                               ExtremeMergeKernel<FindMax>{input, partials, values, positions, g, chunks},
                               "tensor.ops.indexed_extreme_merge", chunks);
}

} // namespace

std::pair<Tensor, Tensor> indexed_extreme_with_indices(const Tensor& input, int dim, bool keepdim, bool find_max) {
    VNH_CONTRACT(input.is_valid(), "indexed extrema require a valid tensor");
    VNH_CONTRACT(input.dtype() == DataType::Float32, "indexed extrema currently support only Float32");
    const std::uint64_t rank = input.ndim();
    if (rank > 0) {
        if (dim < 0) dim += static_cast<int>(rank);
        VNH_CONTRACT(dim >= 0 && dim < static_cast<int>(rank), "indexed-extrema dimension is out of range");
    } else {
        VNH_CONTRACT(dim == 0 || dim == -1, "scalar indexed-extrema dimension is out of range");
        dim = 0;
    }

    Tensor scratch;
    const Tensor& source = detail::TensorInternals::contiguous_read(input, scratch);
    const TensorShape& dims = source.shape();
    std::vector<std::uint64_t> out_dims;
    std::uint64_t outer = 1;
    std::uint64_t inner = 1;
    std::uint64_t dim_size = 1;
    for (std::uint64_t d = 0; d < rank; ++d) {
        const auto at = static_cast<int>(d);
        if (at < dim) outer *= dims[d];
        if (at > dim) inner *= dims[d];
        if (at == dim) {
            dim_size = dims[d];
            if (keepdim) out_dims.push_back(1);
        } else {
            out_dims.push_back(dims[d]);
        }
    }
    const TensorShape out_shape(out_dims);
    Tensor values = allocate_reduction_output(out_shape, source.device(), DataType::Float32, source);
    Tensor positions = allocate_reduction_output(out_shape, source.device(), DataType::Int64, source);
    if (values.numel() == 0) return {std::move(values), std::move(positions)};
    VNH_CONTRACT(dim_size > 0, "indexed extrema cannot reduce an empty dimension");

    const bool device = source.device() == Device::CUDA;
    const cuda::Stream stream = device ? values.stream() : nullptr;
    const ExtremeGeometry g{dim_size, inner};
    const float* in = source.ptr<float>();
    if (find_max) {
        find_extremes<true>(device, stream, in, values.ptr<float>(), positions.ptr<std::int64_t>(), outer * inner, g);
    } else {
        find_extremes<false>(device, stream, in, values.ptr<float>(), positions.ptr<std::int64_t>(), outer * inner, g);
    }
    return {std::move(values), std::move(positions)};
}

namespace {

// Nonzero as a count of nonzero elements sees it: NaN counts, either zero does not.
template <class Bits>
bool any_nonzero_bits(const void* data, std::uint64_t count, Bits value_mask) {
    const auto* elements = static_cast<const Bits*>(data);
    return tbb::parallel_reduce(
        tbb::blocked_range<std::uint64_t>(0, count, 1 << 16), false,
        [&](const tbb::blocked_range<std::uint64_t>& r, bool found) {
            for (std::uint64_t i = r.begin(); i < r.end() && !found; ++i) {
                found = (elements[i] & value_mask) != 0;
            }
            return found;
        },
        [](bool a, bool b) { return a || b; });
}

} // namespace

bool Tensor::any_scalar() const {
    VNH_CONTRACT(is_valid(), "any_scalar requires a valid tensor");
    if (numel() == 0) return false;
    // The device count flushes subnormals to zero, as device code does.
    if (device() == Device::CUDA) return count_nonzero() != 0;
    // On the host the count's rule is a bit test that stops at the first hit.
    const Tensor host = contiguous();
    const void* data = host.data_ptr();
    const std::uint64_t count = host.numel();
    switch (dtype_) {
    case DataType::Float32: return any_nonzero_bits<std::uint32_t>(data, count, 0x7FFFFFFFu);
    case DataType::Float16: return any_nonzero_bits<std::uint16_t>(data, count, 0x7FFFu);
    case DataType::Int32:
    case DataType::UInt32: return any_nonzero_bits<std::uint32_t>(data, count, 0xFFFFFFFFu);
    case DataType::Int64: return any_nonzero_bits<std::uint64_t>(data, count, ~std::uint64_t{0});
    case DataType::UInt8:
    case DataType::Bool: return any_nonzero_bits<std::uint8_t>(data, count, 0xFFu);
    }
    return false;
}

}  // namespace vnh::core
