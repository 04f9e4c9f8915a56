#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/cuda_test_log.hpp"
#include "core/tensor/tensor.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::contract_prefix;
using testing::floats;
using testing::host_copy;
using testing::ints;
using testing::tensor_of;
using testing::thrown_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class GrowthTest : public ::testing::TestWithParam<Device> {};

// [rows, 3] floats 1, 2, 3, ... with room for `capacity` rows; the spare rows hold -1.
Tensor reserved_rows(std::uint64_t rows, std::uint64_t capacity, Device device) {
    std::vector<float> values(rows * 3);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
    Tensor t = floats(values, {rows, 3}, device);
    t.reserve(capacity);
    const std::vector<float> spare((capacity - rows) * 3, -1.0f);
    const auto kind = device == Device::CUDA ? cuda::MemcpyKind::HostToDevice : cuda::MemcpyKind::HostToHost;
    EXPECT_EQ(cuda::memcpy(static_cast<float*>(t.data_ptr()) + rows * 3, spare.data(), spare.size() * sizeof(float),
                           kind),
              cuda::Status::Success);
    return t;
}

TEST_P(GrowthTest, AppendZerosFillsReservedRowsUpToCapacity) {
    Tensor t = reserved_rows(2, 4, GetParam());
    const void* storage = t.data_ptr();
    EXPECT_EQ(&t.append_zeros(2), &t);
    EXPECT_EQ(t.shape(), TensorShape({4, 3}));
    EXPECT_EQ(t.logical_size(), 4u);
    EXPECT_EQ(t.capacity(), 4u);
    EXPECT_EQ(t.data_ptr(), storage);
    EXPECT_EQ(host_copy<float>(t.data_ptr(), 12, t.device()),
              (std::vector<float>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0}));

    EXPECT_EQ(thrown_text([&] { t.append_zeros(1); }),
              "append_zeros() requires sufficient capacity: current=4, n_rows=1, new_size=5, capacity=4");
    EXPECT_EQ(t.shape(), TensorShape({4, 3}));
    EXPECT_EQ(t.logical_size(), 4u);
}

TEST_P(GrowthTest, ReserveOfFewerRowsThanTheTensorHoldsKeepsEveryRow) {
    Tensor t = floats({1, 2, 3, 4, 5, 6}, {3, 2}, GetParam());
    t.reserve(1);
    EXPECT_EQ(t.shape(), TensorShape({3, 2}));
    EXPECT_EQ(t.capacity(), 3u);
    EXPECT_EQ(host_copy<float>(t.data_ptr(), 6, t.device()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    t.reserve(5);
    EXPECT_EQ(t.capacity(), 5u);
    EXPECT_EQ(host_copy<float>(t.data_ptr(), 6, t.device()), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_P(GrowthTest, AppendZerosWithoutCapacity) {
    Tensor t = floats({1, 2}, {2}, GetParam());
    EXPECT_EQ(&t.append_zeros(0), &t);
    EXPECT_EQ(t.shape(), TensorShape({2}));
    EXPECT_EQ(thrown_text([&] { t.append_zeros(1); }),
              "append_zeros() requires tensor with capacity > 0 (use reserve() first)");
    EXPECT_EQ(t.shape(), TensorShape({2}));

    Tensor invalid;
    EXPECT_THAT(thrown_text([&] { invalid.append_zeros(0); }),
                StartsWith(contract_prefix("is_valid()", "append_zeros requires a valid tensor")));
}

// The refusal is logged first, naming the tensor (or "<unnamed>"), its id and its shape.
TEST_P(GrowthTest, AppendZerosWithoutCapacityLogsTheTensor) {
    const vnh::testing_support::LogCapture log;
    for (const std::string& name : {std::string(), std::string("moments")}) {
        Tensor t = Tensor::zeros({2, 3}, GetParam());
        if (!name.empty()) t.set_name(name);
        (void)thrown_text([&] { t.append_zeros(4); });
        const std::string expected =
            fmt::format("append_zeros(4) failed on tensor '{}' (id={}): capacity_=0, shape={}, is_view_=false",
                        name.empty() ? "<unnamed>" : name, t.debug_id(), t.shape().str());
        EXPECT_EQ(log.containing(expected).size(), 1u) << expected;
    }
}

TEST_P(GrowthTest, AppendGatherCopiesRowsInIndexOrder) {
    const Device device = GetParam();
    for (const DataType index_type : {DataType::Int32, DataType::Int64}) {
        Tensor t = reserved_rows(3, 6, device);
        const Tensor indices = index_type == DataType::Int32
                                   ? ints({2, 0, 2}, {3}, device)
                                   : tensor_of<std::int64_t>({2, 0, 2}, {3}, device, DataType::Int64);
        EXPECT_EQ(&t.append_gather(indices), &t);
        EXPECT_EQ(t.shape(), TensorShape({6, 3}));
        EXPECT_EQ(t.logical_size(), 6u);
        EXPECT_EQ(host_copy<float>(t.data_ptr(), 18, device),
                  (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 8, 9, 1, 2, 3, 7, 8, 9}));
    }
}

TEST_P(GrowthTest, AppendGatherOnRankOneCopiesElements) {
    const Device device = GetParam();
    Tensor t = tensor_of<std::uint8_t>({5, 9}, {2}, device, DataType::UInt8);
    t.reserve(5);
    t.append_gather(ints({1, 1, 0}, {3}, device));
    EXPECT_EQ(t.to_vector_uint8(), (std::vector<std::uint8_t>{5, 9, 9, 9, 5}));
}

TEST_P(GrowthTest, AppendGatherRejectsBadIndices) {
    const Device device = GetParam();
    struct Case {
        Tensor indices;
        std::string text;
    };
    const std::vector<Case> cases = {
        {ints({0, -1}, {2}, device), "append_gather: index -1 at position 1 is out of bounds for size 3"},
        {ints({3}, {1}, device), "append_gather: index 3 at position 0 is out of bounds for size 3"},
        {tensor_of<std::int64_t>({std::int64_t{1} << 33}, {1}, device, DataType::Int64),
         "append_gather: index 8589934592 at position 0 cannot be represented by the Int32 kernel"},
    };
    for (const Case& c : cases) {
        Tensor t = reserved_rows(3, 8, device);
        EXPECT_THAT(thrown_text([&] { t.append_gather(c.indices); }), HasSubstr(c.text));
        EXPECT_EQ(t.shape(), TensorShape({3, 3}));
        EXPECT_EQ(t.logical_size(), 3u);
    }
    Tensor t = reserved_rows(3, 4, device);
    EXPECT_THAT(thrown_text([&] { t.append_gather(ints({0, 1}, {2}, device)); }),
                StartsWith(contract_prefix("new_size <= state_->capacity",
                                           "append_gather needs capacity 5, but only 4 is reserved")));
    Tensor plain = floats({1, 2}, {2}, device);
    EXPECT_THAT(thrown_text([&] { plain.append_gather(ints({0}, {1}, device)); }),
                StartsWith(contract_prefix("state_->capacity > 0", "append_gather requires reserved capacity")));
}

TEST(GrowthTest, AppendGatherDtypesByDevice) {
    Tensor cpu = tensor_of<std::int64_t>({4, 8}, {2}, Device::CPU, DataType::Int64);
    cpu.reserve(3);
    cpu.append_gather(ints({1}, {1}, Device::CPU));
    EXPECT_EQ(cpu.to_vector_int64(), (std::vector<std::int64_t>{4, 8, 8}));

    for (const DataType dtype : {DataType::Float16, DataType::Int32, DataType::Int64, DataType::UInt32}) {
        Tensor gpu = Tensor::zeros({2}, Device::CUDA, dtype);
        gpu.reserve(3);
        EXPECT_THAT(thrown_text([&] { gpu.append_gather(ints({0}, {1}, Device::CUDA)); }),
                    HasSubstr("CUDA append_gather encountered an unsupported dtype"));
        EXPECT_EQ(gpu.shape(), TensorShape({2}));
    }
}

// A copy made before growth keeps its rows and cannot append into the grown rows again.
TEST_P(GrowthTest, CopiesMadeBeforeGrowthStayConsistent) {
    Tensor t = reserved_rows(2, 6, GetParam());
    Tensor copy = t;
    t.append_zeros(2);
    EXPECT_EQ(t.shape()[0], 4u);
    EXPECT_EQ(t.logical_size(), 4u);
    EXPECT_EQ(t.capacity(), 6u);
    EXPECT_EQ(copy.shape()[0], 2u);
    EXPECT_EQ(copy.logical_size(), 2u);
    EXPECT_EQ(copy.capacity(), 0u);
    EXPECT_EQ(thrown_text([&] { copy.append_zeros(1); }),
              "append_zeros() requires tensor with capacity > 0 (use reserve() first)");
    t.append_gather(ints({0}, {1}, GetParam()));
    EXPECT_EQ(t.shape()[0], 5u);
    EXPECT_EQ(copy.shape()[0], 2u);
}

// Racing growth: every call either grows by its row or is refused; none is lost or doubled.
TEST(GrowthTest, GrowthFromTwoThreadsNeverCorruptsTheRowCount) {
    constexpr int kCalls = 300;
    Tensor t = Tensor::zeros({1, 2}, Device::CPU, DataType::Float32);
    t.reserve(1 + 2 * kCalls);
    std::atomic<std::uint64_t> grown{0};
    std::atomic<bool> bad_error{false};
    auto grow = [&] {
        for (int i = 0; i < kCalls; ++i) {
            const std::string text = thrown_text([&] { t.append_zeros(1); });
            if (text.empty()) {
                grown.fetch_add(1);
            } else if (text.find("append_zeros refused: the tensor is already growing on another thread") ==
                       std::string::npos) {
                bad_error = true;
            }
        }
    };
    std::thread a(grow);
    std::thread b(grow);
    a.join();
    b.join();
    EXPECT_FALSE(bad_error.load());
    EXPECT_EQ(t.shape()[0], 1 + grown.load());
    EXPECT_EQ(t.logical_size(), 1 + grown.load());
}

TEST_P(GrowthTest, AppendGatherChecksInOrder) {
    const Device device = GetParam();
    const Device other = device == Device::CPU ? Device::CUDA : Device::CPU;
    struct Case {
        const char* label;
        Tensor indices;
        std::string condition;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"invalid indices", Tensor(), "is_valid() && indices.is_valid()", "append_gather requires valid tensors"},
        {"rank-2 indices", ints({0, 1}, {1, 2}, device), "indices.ndim() == 1", "append_gather requires rank-1 indices"},
        {"other device", ints({0}, {1}, other), "indices.device() == device_",
         "append_gather indices must be on the tensor device"},
        {"float indices", floats({0}, {1}, device), "is_integer_index_dtype(indices.dtype())",
         "append_gather: indices must be Int32 or Int64"},
    };
    for (const Case& c : cases) {
        Tensor t = reserved_rows(3, 8, device);
        EXPECT_THAT(thrown_text([&] { t.append_gather(c.indices); }),
                    StartsWith(contract_prefix(c.condition, c.message)))
            << c.label;
        EXPECT_EQ(t.shape(), TensorShape({3, 3}));
    }
}

TEST_P(GrowthTest, AppendGatherOfNoIndicesKeepsTheRows) {
    Tensor t = reserved_rows(3, 4, GetParam());
    EXPECT_EQ(&t.append_gather(ints({}, {0}, GetParam())), &t);
    EXPECT_EQ(t.shape(), TensorShape({3, 3}));
    EXPECT_EQ(t.capacity(), 4u);
}

TEST_P(GrowthTest, AndLiveClearsWhereLiveIsZero) {
    const Device device = GetParam();
    Tensor mask = tensor_of<std::uint8_t>({7, 1, 0, 3}, {4}, device, DataType::UInt8);
    const Tensor live = tensor_of<std::uint8_t>({1, 0, 1, 5}, {4}, device, DataType::Bool);
    EXPECT_EQ(&mask.and_live_(live), &mask);
    EXPECT_EQ(mask.to_vector_uint8(), (std::vector<std::uint8_t>{7, 0, 0, 3}));

    Tensor flat = Tensor::zeros_bool({6}, device);
    EXPECT_THAT(thrown_text([&] { flat.and_live_(Tensor::zeros_bool({2, 3}, device)); }),
                StartsWith(contract_prefix("shape_ == live_mask.shape()", "and_live_ requires equal mask shapes")));

    Tensor empty = Tensor::zeros_bool({0, 2}, device);
    EXPECT_EQ(&empty.and_live_(Tensor::zeros_bool({0, 2}, device)), &empty);
    // Empty masks return before the contiguity test.
    EXPECT_EQ(&empty.and_live_(Tensor::zeros_bool({2, 0}, device).t()), &empty);
}

TEST_P(GrowthTest, AndLiveRefusesStridedMasksAndKeepsThemUnchanged) {
    const Device device = GetParam();
    Tensor mask = tensor_of<std::uint8_t>({1, 1, 1, 1, 1, 1}, {2, 3}, device, DataType::Bool);
    const Tensor live = tensor_of<std::uint8_t>({0, 0, 0, 0, 0, 0}, {3, 2}, device, DataType::Bool).t();
    EXPECT_THAT(thrown_text([&] { mask.and_live_(live); }),
                StartsWith(contract_prefix("false", "and_live_ requires contiguous masks")));
    EXPECT_EQ(mask.to_vector_uint8(), (std::vector<std::uint8_t>(6, 1)));

    Tensor floats_mask = floats({1, 0}, {2}, device);
    EXPECT_THAT(thrown_text([&] { floats_mask.and_live_(Tensor::zeros_bool({2}, device)); }), HasSubstr("and_live_"));
}

INSTANTIATE_TEST_SUITE_P(Devices, GrowthTest, ::testing::ValuesIn(testing::kDevices),
                         [](const auto& info) { return info.param == Device::CPU ? "CPU" : "CUDA"; });

} // namespace
} // namespace vnh::core
