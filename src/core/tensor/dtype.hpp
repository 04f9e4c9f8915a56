#pragma once

// Element types and devices of tensors, with their names and element sizes. The numeric
// codes are part of the record format and of every exported layout: never renumber.

#include <cstdint>
#include <iosfwd>

#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"

namespace vnh::core {

enum class DataType : std::uint8_t {
    Float32 = 0,
    Float16 = 1,
    Int32 = 2,
    Int64 = 3,
    UInt8 = 4,
    Bool = 5, // one byte per element, 0 or 1
    UInt32 = 6,
};

enum class Device : std::uint8_t {
    CPU = 0,
    CUDA = 1,
};

inline constexpr std::uint8_t kMaxDataTypeCode = 6;

[[nodiscard]] VNH_HOST_DEVICE constexpr bool is_supported_dtype(DataType dtype) noexcept {
    return static_cast<std::uint8_t>(dtype) <= kMaxDataTypeCode;
}

[[nodiscard]] VNH_HOST_DEVICE constexpr bool is_supported_device(Device device) noexcept {
    return device == Device::CPU || device == Device::CUDA;
}

// Bytes per element; 0 marks a code no storage can hold.
[[nodiscard]] VNH_HOST_DEVICE constexpr std::uint64_t dtype_size(DataType dtype) noexcept {
    switch (dtype) {
    case DataType::Float32: return 4;
    case DataType::Float16: return 2;
    case DataType::Int32: return 4;
    case DataType::Int64: return 8;
    case DataType::UInt8: return 1;
    case DataType::Bool: return 1;
    case DataType::UInt32: return 4;
    }
    return 0;
}

// "float32", "float16", "int32", "int64", "uint8", "bool", "uint32"; "unknown" otherwise.
[[nodiscard]] constexpr const char* dtype_name(DataType dtype) noexcept {
    switch (dtype) {
    case DataType::Float32: return "float32";
    case DataType::Float16: return "float16";
    case DataType::Int32: return "int32";
    case DataType::Int64: return "int64";
    case DataType::UInt8: return "uint8";
    case DataType::Bool: return "bool";
    case DataType::UInt32: return "uint32";
    }
    return "unknown";
}

// "cpu", "cuda"; "unknown" otherwise.
[[nodiscard]] constexpr const char* device_name(Device device) noexcept {
    switch (device) {
    case Device::CPU: return "cpu";
    case Device::CUDA: return "cuda";
    }
    return "unknown";
}

// Write the names above.
VNH_CORE_API std::ostream& operator<<(std::ostream& out, DataType dtype);
VNH_CORE_API std::ostream& operator<<(std::ostream& out, Device device);

} // namespace vnh::core
