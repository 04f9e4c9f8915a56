#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/tensor/kernels/index_kernels.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::contract_prefix;
using testing::floats;
using testing::int64s;
using testing::ints;
using testing::kDevices;
using testing::tensor_of;
using testing::thrown_text;
using testing::values_of;

Tensor bytes(const std::vector<std::uint8_t>& values, const TensorShape& shape, Device device, DataType dtype) {
    return tensor_of(values, shape, device, dtype);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

// A call that must fail the contract with this condition and message.
struct FailureCase {
    const char* label;
    std::function<void()> call;
    std::string condition;
    std::string message;
};

// --- index_add_ -------------------------------------------------------------------------------------

TEST(IndexAdd, DuplicateRowsAccumulate) {
    for (const Device device : kDevices) {
        Tensor t = Tensor::zeros({3, 2}, device);
        EXPECT_EQ(&t.index_add_(0, ints({1, 1}, {2}, device), floats({1, 2, 3, 4}, {2, 2}, device)), &t);
        EXPECT_EQ(values_of<float>(t), (std::vector<float>{0, 0, 4, 6, 0, 0}));
    }
}

TEST(IndexAdd, RankOneAndColumnsAndInt64Indices) {
    for (const Device device : kDevices) {
        Tensor v = ints({1, 2, 3}, {3}, device);
        v.index_add_(0, int64s({2, 0, 2}, {3}, device), ints({10, 20, 30}, {3}, device));
        EXPECT_EQ(values_of<std::int32_t>(v), (std::vector<std::int32_t>{21, 2, 43}));
        Tensor m = Tensor::zeros({2, 3}, device);
        m.index_add_(-1, ints({2}, {1}, device), floats({5, 6}, {2, 1}, device));
        EXPECT_EQ(values_of<float>(m), (std::vector<float>{0, 0, 5, 0, 0, 6}));
    }
}

TEST(IndexAdd, Failures) {
    Tensor t = Tensor::zeros({3, 2}, Device::CPU);
    Tensor u8 = Tensor::zeros({3}, Device::CPU, DataType::UInt8);
    Tensor v = Tensor::zeros({3}, Device::CPU);
    const std::vector<FailureCase> cases = {
        {"uint8", [&] { u8.index_add_(0, ints({0}, {1}), bytes({1}, {1}, Device::CPU, DataType::UInt8)); },
         "dtype_ == DataType::Float32 || dtype_ == DataType::Int32",
         "index_add_ currently supports only Float32 and Int32"},
        {"rank-1 length", [&] { v.index_add_(0, ints({0, 1}, {2}), floats({1}, {1})); },
         "src.ndim() == 1 && src.numel() == idx.numel()", "rank-1 index_add_ source must match the index length"},
        {"shape", [&] { t.index_add_(0, ints({0}, {1}), floats({1, 2, 3}, {1, 3})); },
         "src.shape() == TensorShape(expected_shape)",
         "index_add_ source shape mismatch: expected " + TensorShape{1, 2}.str() + ", got " +
             TensorShape{1, 3}.str()},
        {"bad index", [&] { t.index_add_(0, ints({0, 3}, {2}), floats({1, 2, 3, 4}, {2, 2})); },
         "value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
         "index_add_: index 3 at position 1 is out of bounds for size 3"},
        {"dimension", [&] { t.index_add_(2, ints({0}, {1}), floats({1, 2}, {1, 2})); },
         "dim >= 0 && dim < static_cast<int>(shape_.rank())", "index_add_ dimension is out of range"},
    };
    for (const FailureCase& c : cases) {
        EXPECT_THAT(thrown_text(c.call), StartsWith(contract_prefix(c.condition, c.message))) << c.label;
    }
    EXPECT_EQ(values_of<float>(t), std::vector<float>(6, 0.0f));
}

// --- index_copy_ ------------------------------------------------------------------------------------

TEST(IndexCopy, ColumnsAlongDimensionOne) {
    for (const Device device : kDevices) {
        Tensor t = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device);
        t.index_copy_(1, ints({2, 0}, {2}, device), floats({10, 20, 30, 40}, {2, 2}, device));
        EXPECT_EQ(values_of<float>(t), (std::vector<float>{20, 2, 10, 40, 5, 30}));
        Tensor n = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device);
        n.index_copy_(-1, ints({1}, {1}, device), floats({7, 8}, {2, 1}, device));
        EXPECT_EQ(values_of<float>(n), (std::vector<float>{1, 7, 3, 4, 8, 6}));
    }
}

TEST(IndexCopy, LaterDuplicateWinsOnTheHost) {
    Tensor t = ints({0, 0, 0}, {3});
    t.index_copy_(0, ints({1, 1}, {2}), ints({5, 9}, {2}));
    EXPECT_EQ(values_of<std::int32_t>(t), (std::vector<std::int32_t>{0, 9, 0}));
}

TEST(IndexCopy, BoolAndStridedDestination) {
    for (const Device device : kDevices) {
        Tensor b = Tensor::zeros_bool({4}, device);
        b.index_copy_(0, ints({3, 0}, {2}, device), bytes({1, 1}, {2}, device, DataType::Bool));
        EXPECT_EQ(values_of<std::uint8_t>(b), (std::vector<std::uint8_t>{1, 0, 0, 1}));
        Tensor base = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device);
        Tensor view = base.t(); // [3, 2]
        view.index_copy_(0, ints({1}, {1}, device), floats({-1, -2}, {1, 2}, device));
        EXPECT_EQ(values_of<float>(base), (std::vector<float>{1, -1, 3, 4, -2, 6}));
    }
}

TEST(IndexCopy, Failures) {
    Tensor t = Tensor::zeros({2, 3}, Device::CPU);
    EXPECT_THAT(thrown_text([&] { t.index_copy_(1, ints({0}, {1}), floats({1, 2, 3}, {3, 1})); }),
                StartsWith(contract_prefix("src.shape() == TensorShape(expected_src_shape)",
                                           "index_copy_ source shape does not match indices and destination")));
    EXPECT_THAT(thrown_text([&] { t.index_copy_(1, ints({-1}, {1}), floats({1, 2}, {2, 1})); }),
                HasSubstr("index_copy_: index -1 at position 0 is out of bounds for size 3"));
    Tensor wide = Tensor::zeros({2}, Device::CPU, DataType::Int64);
    EXPECT_THAT(thrown_text([&] { wide.index_copy_(0, ints({0}, {1}), int64s({1}, {1})); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32 || dtype_ == DataType::Int32 || dtype_ == "
                                           "DataType::Bool || dtype_ == DataType::UInt8",
                                           "index_copy_ encountered an unsupported dtype")));
}

// --- index_put_ -------------------------------------------------------------------------------------

TEST(IndexPut, RowAndElementModes) {
    for (const Device device : kDevices) {
        Tensor rows = Tensor::zeros({4, 3}, device);
        rows.index_put_(ints({3, 0}, {2}, device), floats({1, 2, 3, 4, 5, 6}, {2, 3}, device));
        EXPECT_EQ(values_of<float>(rows), (std::vector<float>{4, 5, 6, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
        Tensor flat = Tensor::zeros({4, 3}, device);
        flat.index_put_(ints({-12, 11}, {2}, device), floats({7, 8}, {2}, device));
        EXPECT_EQ(values_of<float>(flat), (std::vector<float>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}));
        EXPECT_THAT(thrown_text([&] {
                        flat.index_put_(ints({0, 1}, {2}, device), floats({1, 2, 3, 4}, {2, 2}, device));
                    }),
                    StartsWith(contract_prefix("vals.shape() == TensorShape(expected_shape)",
                                               "index_put_ row values do not match the indexed destination rows")));
        EXPECT_THAT(thrown_text([&] { flat.index_put_(ints({12}, {1}, device), floats({1}, {1}, device)); }),
                    HasSubstr("index_put_: index 12 at position 0 is out of bounds for size 12"));
        EXPECT_THAT(thrown_text([&] { rows.index_put_(ints({-1}, {1}, device), floats({1, 2, 3}, {1, 3}, device)); }),
                    HasSubstr("index_put_: index -1 at position 0 is out of bounds for size 4"));
    }
}

TEST(IndexPut, EveryTypeAndLastDuplicateWins) {
    for (const Device device : kDevices) {
        Tensor v = ints({0, 0, 0, 0, 0}, {5}, device);
        v.index_put_(int64s({-5, 2, 2}, {3}, device), ints({1, 2, 3}, {3}, device));
        EXPECT_EQ(values_of<std::int32_t>(v), (std::vector<std::int32_t>{1, 0, 3, 0, 0}));
        EXPECT_THAT(thrown_text([&] { v.index_put_(ints({-6}, {1}, device), ints({1}, {1}, device)); }),
                    HasSubstr("index_put_: index -6 at position 0 is out of bounds for size 5"));
        Tensor w = int64s({0, 0}, {2}, device);
        w.index_put_(ints({1}, {1}, device), int64s({std::int64_t{1} << 40}, {1}, device));
        EXPECT_EQ(values_of<std::int64_t>(w), (std::vector<std::int64_t>{0, std::int64_t{1} << 40}));
        Tensor b = Tensor::zeros_bool({2, 2}, device);
        b.index_put_(ints({1}, {1}, device), bytes({1, 1}, {1, 2}, device, DataType::Bool));
        EXPECT_EQ(values_of<std::uint8_t>(b), (std::vector<std::uint8_t>{0, 0, 1, 1}));
        Tensor u8 = Tensor::zeros({2}, device, DataType::UInt8);
        EXPECT_THAT(thrown_text([&] {
                        u8.index_put_(ints({0}, {1}, device), bytes({1}, {1}, device, DataType::UInt8));
                    }),
                    HasSubstr("index_put_ encountered an unsupported destination dtype"));
    }
}

TEST(IndexPut, EmptyIndicesWriteNothingWhateverTheValues) {
    for (const Device device : kDevices) {
        Tensor t = floats({1, 2}, {2}, device);
        t.index_put_(ints({}, {0}, device), floats({1, 2, 3}, {3}, device));
        EXPECT_EQ(values_of<float>(t), (std::vector<float>{1, 2}));
    }
}

TEST(IndexPut, TwoIndexTensors) {
    for (const Device device : kDevices) {
        Tensor m = Tensor::zeros({2, 3}, device);
        m.index_put_({ints({-1, 0}, {2}, device), int64s({0, 2}, {2}, device)}, floats({5, 6}, {2}, device));
        EXPECT_EQ(values_of<float>(m), (std::vector<float>{0, 0, 6, 5, 0, 0}));
        Tensor cube = Tensor::zeros({2, 2, 2}, device);
        EXPECT_THAT(thrown_text([&] {
                        cube.index_put_({ints({0}, {1}, device), ints({0}, {1}, device)}, floats({1}, {1}, device));
                    }),
                    StartsWith(contract_prefix("false", "index_put_ does not support 2 index tensors for rank 3")));
        EXPECT_THAT(thrown_text([&] {
                        m.index_put_({ints({0}, {1}, device), ints({3}, {1}, device)}, floats({1}, {1}, device));
                    }),
                    HasSubstr("index_put_ column index: index 3 at position 0 is out of bounds for size 3"));
        EXPECT_THAT(thrown_text([&] {
                        m.index_put_({ints({0}, {1}, device), ints({0, 1}, {2}, device)}, floats({1}, {1}, device));
                    }),
                    HasSubstr("multi-index index_put_ indices and values must have equal lengths"));
        EXPECT_EQ(values_of<float>(m), (std::vector<float>{0, 0, 6, 5, 0, 0}));
    }
}

// --- scatter_ ---------------------------------------------------------------------------------------

TEST(Scatter, AssignmentAlongDimensions) {
    for (const Device device : kDevices) {
        Tensor v = Tensor::zeros({5}, device);
        v.scatter_(0, ints({4, 0}, {2}, device), floats({1, 2}, {2}, device));
        EXPECT_EQ(values_of<float>(v), (std::vector<float>{2, 0, 0, 0, 1}));
        Tensor m = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device);
        m.scatter_(-1, ints({2}, {1}, device), floats({8, 9}, {2, 1}, device));
        EXPECT_EQ(values_of<float>(m), (std::vector<float>{1, 2, 8, 4, 5, 9}));
        EXPECT_THAT(thrown_text([&] {
                        m.scatter_(1, ints({2}, {1}, device), floats({8, 9, 1, 2}, {2, 2}, device));
                    }),
                    StartsWith(contract_prefix("src.shape() == TensorShape(expected_shape)",
                                               "scatter_ source shape mismatch: expected " +
                                                   TensorShape{2, 1}.str() + ", got " + TensorShape{2, 2}.str())));
    }
}

TEST(Scatter, CombineRulesOnTheHost) {
    struct Case {
        const char* label;
        ScatterMode mode;
        std::vector<float> destination;
        std::vector<float> source;
        std::vector<float> expected;
    };
    // Index i of the source goes to element i; -0.0 against +0.0 keeps the destination.
    const std::vector<Case> cases = {
        {"max nan destination stays", ScatterMode::Max, {kNan, 1, 0.0f}, {5, kNan, -0.0f}, {kNan, kNan, 0.0f}},
        {"min", ScatterMode::Min, {3, 1, -0.0f}, {2, 4, 0.0f}, {2, 1, -0.0f}},
        {"multiply", ScatterMode::Multiply, {3, 1, 2}, {2, 4, 0.5f}, {6, 4, 1}},
    };
    for (const Case& c : cases) {
        Tensor t = floats(c.destination, {3});
        t.scatter_(0, ints({0, 1, 2}, {3}), floats(c.source, {3}), c.mode);
        const std::vector<float> got = values_of<float>(t);
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.expected[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << c.label << " " << i;
            } else {
                EXPECT_EQ(got[i], c.expected[i]) << c.label << " " << i;
                EXPECT_EQ(std::signbit(got[i]), std::signbit(c.expected[i])) << c.label << " " << i;
            }
        }
    }
    Tensor u8 = bytes({16, 3}, {2}, Device::CPU, DataType::UInt8);
    u8.scatter_(0, ints({0, 1}, {2}), bytes({16, 200}, {2}, Device::CPU, DataType::UInt8), ScatterMode::Max);
    EXPECT_EQ(values_of<std::uint8_t>(u8), (std::vector<std::uint8_t>{16, 200}));
    u8.scatter_(0, ints({0}, {1}), bytes({16}, {1}, Device::CPU, DataType::UInt8), ScatterMode::Multiply);
    EXPECT_EQ(values_of<std::uint8_t>(u8), (std::vector<std::uint8_t>{0, 200}));
    Tensor b = bytes({1, 1, 0}, {3}, Device::CPU, DataType::Bool);
    b.scatter_(0, ints({0, 1, 2}, {3}), bytes({1, 0, 1}, {3}, Device::CPU, DataType::Bool), ScatterMode::Multiply);
    EXPECT_EQ(values_of<std::uint8_t>(b), (std::vector<std::uint8_t>{1, 0, 0}));
    // Repeated indices combine every source slice in order; assignment keeps the last.
    Tensor r = floats({1}, {1});
    r.scatter_(0, ints({0, 0, 0}, {3}), floats({2, 3, 4}, {3}), ScatterMode::Multiply);
    EXPECT_EQ(values_of<float>(r), (std::vector<float>{24}));
    r.scatter_(0, ints({0, 0}, {2}), floats({7, 5}, {2}), ScatterMode::None);
    EXPECT_EQ(values_of<float>(r), (std::vector<float>{5}));
}

TEST(Scatter, AddGoesToIndexAdd) {
    for (const Device device : kDevices) {
        Tensor t = floats({1, 1}, {2}, device);
        t.scatter_(0, ints({1, 1}, {2}, device), floats({2, 3}, {2}, device), ScatterMode::Add);
        EXPECT_EQ(values_of<float>(t), (std::vector<float>{1, 6}));
    }
}

TEST(Scatter, ScalarFormAndIndexFill) {
    for (const Device device : kDevices) {
        Tensor b = Tensor::zeros_bool({3, 2}, device);
        b.scatter_(0, ints({2}, {1}, device), 1.0f);
        EXPECT_EQ(values_of<std::uint8_t>(b), (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 1}));
        Tensor t = Tensor::zeros({2, 4, 3}, device, DataType::Int32);
        t.index_fill_(1, ints({1, 3}, {2}, device), 7.0f);
        std::vector<std::int32_t> expected(24, 0);
        for (int o = 0; o < 2; ++o) {
            for (int c : {1, 3}) {
                for (int i = 0; i < 3; ++i) expected[static_cast<std::size_t>((o * 4 + c) * 3 + i)] = 7;
            }
        }
        EXPECT_EQ(values_of<std::int32_t>(t), expected);
    }
}

TEST(Scatter, Failures) {
    Tensor t = Tensor::zeros({4}, Device::CPU);
    Tensor g = Tensor::zeros({4}, Device::CUDA);
    const std::vector<FailureCase> cases = {
        {"index at the extent", [&] { t.scatter_(0, ints({4}, {1}), floats({1}, {1})); },
         "value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
         "scatter_: index 4 at position 0 is out of bounds for size 4"},
        {"negative index", [&] { t.scatter_(0, ints({-1}, {1}), floats({1}, {1})); },
         "value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
         "scatter_: index -1 at position 0 is out of bounds for size 4"},
        {"rank-2 indices", [&] { t.scatter_(0, ints({0}, {1, 1}), floats({1}, {1})); }, "idx.ndim() == 1",
         "scatter_ currently requires rank-1 indices"},
        {"overlap", [&] { t.scatter_(0, ints({0}, {1}), t.slice(0, 0, 1)); },
         "!shares_storage_with(idx) && !shares_storage_with(src)",
         "scatter_ does not support destination overlap with index or source"},
        {"cuda max", [&] { g.scatter_(0, ints({0}, {1}, Device::CUDA), floats({1}, {1}, Device::CUDA), ScatterMode::Max); },
         "device_ != Device::CUDA || mode == ScatterMode::None",
         "CUDA scatter_ supports assignment only; use index_add_ for addition"},
        {"rank-1 lengths", [&] { t.scatter_(0, ints({0, 1}, {2}), floats({1}, {1})); },
         "idx.numel() == src.numel()", "rank-1 scatter_ index and source lengths must match"},
        {"dimension", [&] { t.scatter_(1, ints({0}, {1}), floats({1}, {1})); },
         "dim >= 0 && dim < static_cast<int>(shape_.rank())", "scatter_ dimension is out of range"},
    };
    for (const FailureCase& c : cases) {
        EXPECT_THAT(thrown_text(c.call), StartsWith(contract_prefix(c.condition, c.message))) << c.label;
    }
    EXPECT_EQ(values_of<float>(t), std::vector<float>(4, 0.0f));
    // A rank-2 index with Add is handed to index_add_, which refuses it.
    EXPECT_THAT(thrown_text([&] { t.scatter_(0, ints({0}, {1, 1}), floats({1}, {1}), ScatterMode::Add); }),
                HasSubstr("index_add_ requires rank-1 indices"));
}

// --- take -------------------------------------------------------------------------------------------

TEST(Take, FlatPositionsWithNegatives) {
    for (const Device device : kDevices) {
        const Tensor t = floats({1, 2, 3, 4}, {2, 2}, device);
        const Tensor out = t.take(ints({3, -4}, {1, 2}, device));
        EXPECT_EQ(out.shape(), TensorShape({1, 2}));
        EXPECT_EQ(out.device(), device);
        EXPECT_EQ(values_of<float>(out), (std::vector<float>{4, 1}));
        EXPECT_THAT(thrown_text([&] { (void)t.take(ints({4}, {1}, device)); }),
                    HasSubstr("take: index 4 at position 0 is out of bounds for size 4"));
        EXPECT_THAT(thrown_text([&] { (void)t.take(int64s({-5}, {1}, device)); }),
                    HasSubstr("take: index -5 at position 0 is out of bounds for size 4"));
        EXPECT_THAT(thrown_text([&] { (void)ints({1}, {1}, device).take(ints({0}, {1}, device)); }),
                    StartsWith(contract_prefix("dtype_ == DataType::Float32",
                                               "take currently supports only Float32 input")));
    }
}

// --- launchers ----------------------------------------------------------------------------------------

TEST(ScatterLaunchers, IndexAddAccumulatesAndCopySkipsOutOfRange) {
    const std::size_t shape[] = {2, 2};
    std::vector<float> out(4, 0.0f);
    const std::vector<float> source = {1, 1, 2, 2};
    const std::vector<int> same = {0, 0};
    tensor_ops::launch_index_add(out.data(), same.data(), source.data(), shape, 2, 0, 2, nullptr);
    EXPECT_EQ(out, (std::vector<float>{3, 3, 0, 0}));
    const std::vector<int> outside = {-1, 2};
    tensor_ops::launch_index_copy(out.data(), outside.data(), source.data(), shape, 2, 0, 2, nullptr);
    EXPECT_EQ(out, (std::vector<float>{3, 3, 0, 0}));
}

TEST(ScatterLaunchers, IndexFillAndPut) {
    const std::size_t shape[] = {2, 4, 3};
    std::vector<int> out(24, 0);
    const std::vector<int> columns = {1, 3};
    tensor_ops::launch_index_fill(out.data(), columns.data(), 5, shape, 3, 1, 2, nullptr);
    int set = 0;
    for (std::size_t i = 0; i < out.size(); ++i) set += out[i] == 5 ? 1 : 0;
    EXPECT_EQ(set, 12);
    std::vector<float> flat(5, 0.0f);
    const std::vector<int> positions = {-2, 7};
    const std::vector<float> values = {1, 2};
    tensor_ops::launch_index_put(flat.data(), positions.data(), values.data(), 5, 2, nullptr);
    EXPECT_EQ(flat, (std::vector<float>{0, 0, 0, 1, 2}));
    tensor_ops::launch_index_put(flat.data(), positions.data(), values.data(), 0, 2, nullptr);
    tensor_ops::launch_index_put(flat.data(), positions.data(), values.data(), 5, 0, nullptr);
    EXPECT_EQ(flat, (std::vector<float>{0, 0, 0, 1, 2}));
}

TEST(ScatterLaunchers, RankContractAndEmptyWork) {
    const std::size_t shape[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const std::size_t rank : {std::size_t{0}, std::size_t{9}}) {
        EXPECT_THAT(thrown_text([&] {
                        tensor_ops::launch_scatter(static_cast<float*>(nullptr), nullptr, nullptr, shape, shape, rank, 0,
                                                   1, 0, nullptr);
                    }),
                    StartsWith(contract_prefix("rank > 0 && rank <= MAX_TENSOR_RANK",
                                               "scatter rank exceeds MAX_TENSOR_RANK")));
    }
    // An empty index list is no work, not a launch failure.
    const std::size_t two[] = {2, 2};
    std::vector<float> out(4, 1.0f);
    tensor_ops::launch_index_copy(out.data(), nullptr, nullptr, two, 2, 0, 0, nullptr);
    EXPECT_EQ(out, std::vector<float>(4, 1.0f));
}

} // namespace
} // namespace vnh::core
