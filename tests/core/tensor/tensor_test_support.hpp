#pragma once

// Small fixtures for the tensor tests: tensors filled from host values, values read back
// in logical order, and the text of whatever a call throws.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core::testing {

// The what() text of the exception `call` throws; empty when it returns.
template <class Call>
std::string thrown_text(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// The start of a contract failure's text; the site " (<file>:<line>)" follows it.
inline std::string contract_prefix(std::string_view condition, std::string_view message) {
    return "VNH boundary contract failed: " + std::string(condition) + " — " + std::string(message) + " (";
}

template <class T>
Tensor tensor_of(const std::vector<T>& values, const TensorShape& shape, Device device, DataType dtype) {
    Tensor tensor = Tensor::empty(shape, device, dtype, false);
    EXPECT_EQ(tensor.bytes(), values.size() * sizeof(T));
    if (!values.empty()) {
        const auto kind = device == Device::CUDA ? cuda::MemcpyKind::HostToDevice : cuda::MemcpyKind::HostToHost;
        EXPECT_EQ(cuda::memcpy(tensor.data_ptr(), values.data(), values.size() * sizeof(T), kind),
                  cuda::Status::Success);
    }
    return tensor;
}

inline Tensor floats(const std::vector<float>& values, const TensorShape& shape, Device device = Device::CPU) {
    return tensor_of(values, shape, device, DataType::Float32);
}

// Every element in logical (row-major) order.
template <class T>
std::vector<T> values_of(const Tensor& tensor) {
    const Tensor dense = tensor.contiguous();
    std::vector<T> values(dense.numel());
    if (!values.empty()) {
        const auto kind =
            dense.device() == Device::CUDA ? cuda::MemcpyKind::DeviceToHost : cuda::MemcpyKind::HostToHost;
        EXPECT_EQ(cuda::memcpy(values.data(), dense.data_ptr(), values.size() * sizeof(T), kind),
                  cuda::Status::Success);
    }
    return values;
}

} // namespace vnh::core::testing
