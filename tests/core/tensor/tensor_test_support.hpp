#pragma once

// Small fixtures for the tensor tests: tensors filled from host values, values read back
// in logical order or straight from storage, and the text of whatever a call throws.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"

namespace vnh::core::testing {

inline constexpr Device kDevices[] = {Device::CPU, Device::CUDA};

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

// A stream created for one test and destroyed with it (released first, in case the test held it).
class OwnedStream {
public:
    OwnedStream() { EXPECT_EQ(cuda::stream_create(&stream_), cuda::Status::Success); }
    ~OwnedStream() {
        (void)cuda::testing::release_stream(stream_);
        (void)cuda::stream_destroy(stream_);
    }
    OwnedStream(const OwnedStream&) = delete;
    OwnedStream& operator=(const OwnedStream&) = delete;
    [[nodiscard]] cuda::Stream get() const noexcept { return stream_; }

private:
    cuda::Stream stream_ = nullptr;
};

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

inline Tensor ints(const std::vector<std::int32_t>& values, const TensorShape& shape, Device device = Device::CPU) {
    return tensor_of(values, shape, device, DataType::Int32);
}

inline Tensor int64s(const std::vector<std::int64_t>& values, const TensorShape& shape, Device device = Device::CPU) {
    return tensor_of(values, shape, device, DataType::Int64);
}

inline LoadArgs args_of(TensorShape shape, Device device, DataType dtype, LoadArgs::Args args = {},
                        bool pinned = true) {
    return LoadArgs{shape, device, dtype, pinned, args};
}

// `count` elements of type T at `source` on `device`, copied to the host.
template <class T>
std::vector<T> host_copy(const void* source, std::uint64_t count, Device device) {
    std::vector<T> values(count);
    if (!values.empty()) {
        const auto kind = device == Device::CUDA ? cuda::MemcpyKind::DeviceToHost : cuda::MemcpyKind::HostToHost;
        EXPECT_EQ(cuda::memcpy(values.data(), source, values.size() * sizeof(T), kind), cuda::Status::Success);
    }
    return values;
}

// Every element in logical (row-major) order.
template <class T>
std::vector<T> values_of(const Tensor& tensor) {
    const Tensor dense = tensor.contiguous();
    return host_copy<T>(dense.data_ptr(), dense.numel(), dense.device());
}

// The elements of a contiguous tensor, read straight from its storage.
template <class T>
std::vector<T> raw_values(const Tensor& tensor) {
    return host_copy<T>(detail::TensorInternals::raw_data(tensor), tensor.numel(), tensor.device());
}

} // namespace vnh::core::testing
