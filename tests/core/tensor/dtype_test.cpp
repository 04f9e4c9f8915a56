#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/tensor/dtype.hpp"

namespace vnh::core {
namespace {

struct DataTypeCase {
    int code;
    const char* name;
    std::uint64_t size;
};

TEST(DataTypeTest, NamesAndElementSizesByCode) {
    const DataTypeCase cases[] = {
        {0, "float32", 4}, {1, "float16", 2}, {2, "int32", 4},   {3, "int64", 8},   {4, "uint8", 1},
        {5, "bool", 1},    {6, "uint32", 4},  {7, "unknown", 0}, {255, "unknown", 0},
    };
    for (const DataTypeCase& c : cases) {
        const auto dtype = static_cast<DataType>(c.code);
        EXPECT_STREQ(dtype_name(dtype), c.name) << c.code;
        EXPECT_EQ(dtype_size(dtype), c.size) << c.code;
        EXPECT_EQ(is_supported_dtype(dtype), c.code <= 6) << c.code;
    }
}

TEST(DataTypeTest, DeviceNamesByCode) {
    EXPECT_STREQ(device_name(Device::CPU), "cpu");
    EXPECT_STREQ(device_name(Device::CUDA), "cuda");
    EXPECT_STREQ(device_name(static_cast<Device>(2)), "unknown");
    EXPECT_FALSE(is_supported_device(static_cast<Device>(2)));
}

TEST(DataTypeTest, StreamsWriteTheNames) {
    std::ostringstream out;
    out << DataType::Bool << ' ' << Device::CUDA << ' ' << static_cast<DataType>(9);
    EXPECT_EQ(out.str(), "bool cuda unknown");
}

} // namespace
} // namespace vnh::core
