#pragma once

// Tensor::TensorAccessor: checked element references into the host storage of a CPU
// tensor, one index per dimension, read through the tensor's strides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/contract.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

template <class T, std::size_t N>
class Tensor::TensorAccessor {
public:
    TensorAccessor(T* data, const std::array<std::uint64_t, N>& sizes,
                   const std::array<std::uint64_t, N>& strides) noexcept
        : data_(data), sizes_(sizes), strides_(strides) {}

    // Indices are taken as unsigned, so a negative index is out of bounds.
    template <class... Index>
        requires(sizeof...(Index) == N && (std::is_integral_v<Index> && ...))
    [[nodiscard]] T& operator()(Index... indices) const {
        const std::array<std::uint64_t, N> idx_array{static_cast<std::uint64_t>(indices)...};
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < N; ++i) {
            VNH_CONTRACT_TEXT(idx_array[i] < sizes_[i], "idx_array[i] < sizes_[i]",
                              "TensorAccessor index is out of bounds");
            offset += idx_array[i] * strides_[i];
        }
        return data_[offset];
    }

    [[nodiscard]] const std::array<std::uint64_t, N>& sizes() const noexcept { return sizes_; }

private:
    T* data_;
    std::array<std::uint64_t, N> sizes_;
    std::array<std::uint64_t, N> strides_;
};

template <class T, std::size_t N>
Tensor::TensorAccessor<T, N> Tensor::accessor() {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "accessor() requires a valid tensor");
    VNH_CONTRACT_TEXT(device_ == Device::CPU, "device_ == Device::CPU", "accessor() only works on CPU tensors");
    VNH_CONTRACT_TEXT(shape_.rank() == N, "shape_.rank() == N",
                      "accessor() rank does not match the requested accessor rank");
    VNH_CONTRACT_TEXT(is_contiguous(), "is_contiguous()", "accessor() only works on contiguous tensors");
    T* data = ptr<T>();
    std::array<std::uint64_t, N> sizes{};
    std::array<std::uint64_t, N> strides{};
    for (std::size_t i = 0; i < N; ++i) {
        sizes[i] = shape_[i];
        strides[i] = strides_[i];
    }
    return TensorAccessor<T, N>(data, sizes, strides);
}

} // namespace vnh::core
