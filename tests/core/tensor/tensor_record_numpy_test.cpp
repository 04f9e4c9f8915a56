// Tensor records checked against numpy: files we write are read by a short numpy script,
// and files that script writes byte by byte are read by us. The interpreter and the
// script's path come from tensor_record_numpy.cmake; a missing python3 or numpy fails.

#include "core/tensor/tensor_serialization.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/python_oracle.hpp"
#include "core/tensor/tensor_test_support.hpp"

#if !defined(VNH_TEST_PYTHON3) || !defined(VNH_TEST_NUMPY_SCRIPT)
#error "tensor_record_numpy.cmake defines VNH_TEST_PYTHON3 and VNH_TEST_NUMPY_SCRIPT"
#endif

namespace vnh::core {
namespace {

using testing::tensor_of;

struct RecordCase {
    std::string name;
    Tensor tensor; // what the record holds; views keep their strides
};

// The same cases, by name, as tensor_record_numpy.py builds with numpy.
std::vector<RecordCase> record_cases() {
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> six(6);
    std::vector<std::int32_t> grid(24);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        grid[i] = static_cast<std::int32_t>(i);
        if (i < six.size()) {
            six[i] = static_cast<float>(i);
        }
    }
    std::vector<std::uint32_t> large(3'000'001);
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<std::uint32_t>(i * 2654435761ULL);
    }
    const Tensor transposed = testing::floats(six, {2, 3}).transpose(0, 1);
    const Tensor sliced = tensor_of(grid, {4, 6}, Device::CPU, DataType::Int32).slice(0, 1, 3).slice(1, 2, 5);
    EXPECT_FALSE(transposed.is_contiguous());
    EXPECT_FALSE(sliced.is_contiguous());
    return {
        {"float32", testing::floats({1.5f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::denorm_min()},
                                    {2, 3})},
        // binary16 bits of 1, -2.5, 65504, 2^-24, -0 and infinity
        {"float16", tensor_of<std::uint16_t>({0x3C00, 0xC100, 0x7BFF, 0x0001, 0x8000, 0x7C00}, {6}, Device::CPU,
                                             DataType::Float16)},
        {"int32", tensor_of<std::int32_t>({std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max(), -1, 0, 7, 123456789},
                                          {3, 2}, Device::CPU, DataType::Int32)},
        {"int64", tensor_of<std::int64_t>({std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max(), -1, std::int64_t{1} << 40},
                                          {2, 2}, Device::CPU, DataType::Int64)},
        {"uint8", tensor_of<std::uint8_t>({0, 1, 127, 128, 200, 254, 255, 9}, {2, 2, 2}, Device::CPU, DataType::UInt8)},
        {"bool", tensor_of<std::uint8_t>({1, 0, 0, 1, 1}, {5}, Device::CPU, DataType::Bool)},
        {"uint32", tensor_of<std::uint32_t>({0, 1, 0x80000000u, 0xFFFFFFFFu}, {1, 4}, Device::CPU, DataType::UInt32)},
        {"rank0", testing::floats({7.25f}, TensorShape{})},
        {"empty", Tensor::empty({4, 0, 2}, Device::CPU, DataType::Int64, false)},
        {"transposed", transposed},
        {"sliced", sliced},
        // Many read and write pieces, the last one short.
        {"large", tensor_of(large, {large.size()}, Device::CPU, DataType::UInt32)},
        {"on_device", testing::floats({0.5f, -1.0f, 2.0f, 1e30f}, {2, 2}, Device::CUDA)},
    };
}

std::vector<std::uint8_t> logical_bytes(const Tensor& tensor) {
    const Tensor dense = tensor.contiguous();
    std::vector<std::uint8_t> bytes(dense.bytes());
    if (!bytes.empty()) {
        const auto kind =
            dense.device() == Device::CUDA ? cuda::MemcpyKind::DeviceToHost : cuda::MemcpyKind::HostToHost;
        EXPECT_EQ(cuda::memcpy(bytes.data(), dense.data_ptr(), bytes.size(), kind), cuda::Status::Success);
    }
    return bytes;
}

// Runs the numpy script in one of its modes on `directory`.
testing::ScriptRun run_script(const std::string& mode, const std::filesystem::path& directory) {
    return testing::run_python_script(VNH_TEST_PYTHON3, VNH_TEST_NUMPY_SCRIPT, {mode, directory.string()});
}

constexpr const char* kNeedsNumpy = "python3 with numpy is required (scripts/setup installs python3-numpy)";

TEST(TensorRecordNumpy, NumpyReadsWhatWeWrite) {
    const testing::ScratchDir dir("vnh_tensor_record_numpy");
    for (const RecordCase& c : record_cases()) {
        save_tensor(c.tensor, dir.file(c.name + ".tensor").string());
    }
    const testing::ScriptRun run = run_script("check", dir.path());
    EXPECT_EQ(run.status, 0) << kNeedsNumpy << "\n" << run.output;
}

TEST(TensorRecordNumpy, WeReadWhatNumpyWrites) {
    const testing::ScratchDir dir("vnh_tensor_record_numpy");
    const testing::ScriptRun run = run_script("write", dir.path());
    ASSERT_EQ(run.status, 0) << kNeedsNumpy << "\n" << run.output;

    for (const RecordCase& c : record_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name + ".tensor").string();
        const std::vector<std::uint8_t> expected = logical_bytes(c.tensor);

        const Tensor loaded = load_tensor(path);
        EXPECT_EQ(loaded.device(), Device::CPU);
        EXPECT_EQ(loaded.dtype(), c.tensor.dtype());
        EXPECT_EQ(loaded.shape(), c.tensor.shape());
        EXPECT_TRUE(logical_bytes(loaded) == expected);

        // The general stream reader, as checkpoints use it.
        std::ifstream in(path, std::ios::binary);
        Tensor streamed;
        in >> streamed;
        EXPECT_EQ(streamed.shape(), c.tensor.shape());
        EXPECT_TRUE(logical_bytes(streamed) == expected);
    }
}

} // namespace
} // namespace vnh::core
