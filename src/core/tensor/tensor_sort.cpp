// Sorting along one dimension, and the any-nonzero test. Host and device tensors share one radix sort, so both
// give the same order, positions included.

#include <cstdint>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "core/contract.hpp"
#include "core/tensor/kernels/sort.hpp"
#include "core/tensor/tensor.hpp"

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
    // Host device memory is host memory only here; read it through a host copy as any
    // device would need.
    const Tensor host = device() == Device::CUDA ? to(Device::CPU).contiguous() : contiguous();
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
