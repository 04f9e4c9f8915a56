#include <cmath>
#include <cstdint>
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

Tensor bools(const std::vector<std::uint8_t>& values, const TensorShape& shape, Device device = Device::CPU) {
    return tensor_of(values, shape, device, DataType::Bool);
}

// 0, 1, 2, ... as Float32 of `shape`.
Tensor counting(const TensorShape& shape, Device device) {
    std::vector<float> values(shape.elements());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    return floats(values, shape, device);
}

// --- index validation ------------------------------------------------------------------------------

struct ValidationCase {
    const char* label;
    Tensor indices;
    std::uint64_t upper_bound;
    bool check_bounds;
    bool allow_negative;
    std::string condition; // empty: passes
    std::string message;
};

TEST(IndexValidation, TableOfCases) {
    const std::vector<ValidationCase> cases = {
        {"empty with bound 0 passes", ints({}, {0}), 0, true, false, "", ""},
        {"bound 0", ints({0}, {1}), 0, true, false, "upper_bound > 0", "op: cannot index an empty dimension"},
        {"bound too large", ints({0}, {1}), 2147483648ull, false, false,
         "upper_bound <= static_cast<size_t>(std::numeric_limits<int>::max())",
         "op: indexed dimension exceeds Int32 kernel range"},
        {"float indices", floats({0.0f}, {1}), 4, true, false, "is_integer_index_dtype(indices.dtype())",
         "op: indices must be Int32 or Int64"},
        {"bool indices", bools({1}, {1}), 4, true, false, "is_integer_index_dtype(indices.dtype())",
         "op: indices must be Int32 or Int64"},
        {"invalid", Tensor(), 4, true, false, "indices.is_valid()", "op: invalid index tensor"},
        {"beyond 32 bits, bounds off", int64s({1, 2147483648ll}, {2}), 4, false, false,
         "value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()",
         "op: index 2147483648 at position 1 cannot be represented by the Int32 kernel"},
        {"negative admitted at -bound", ints({-5}, {1}), 5, true, true, "", ""},
        {"negative admitted below -bound", ints({4, -6}, {2}), 5, true, true,
         "value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
         "op: index -6 at position 1 is out of bounds for size 5"},
        {"negative refused", ints({-1}, {1}), 5, true, false,
         "value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
         "op: index -1 at position 0 is out of bounds for size 5"},
        {"bounds off passes large", ints({99}, {1}), 5, false, false, "", ""},
        {"positions count the dense index order", ints({0, 9, 1, 2}, {2, 2}).t(), 5, true, false,
         "value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
         "op: index 9 at position 2 is out of bounds for size 5"},
        {"first failure ends the scan", int64s({7, 8}, {2}, Device::CUDA), 5, true, false,
         "value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
         "op: index 7 at position 0 is out of bounds for size 5"},
    };
    for (const ValidationCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text = thrown_text(
            [&] { detail::assert_index_tensor(c.indices, c.upper_bound, "op", c.check_bounds, c.allow_negative); });
        if (c.condition.empty()) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_THAT(text, StartsWith(contract_prefix(c.condition, c.message)));
        }
    }
}

TEST(IndexValidation, GatherRejectsIndexBeyondInt32EvenWhenClamping) {
    for (const Device device : kDevices) {
        const Tensor input = counting({4}, device);
        const Tensor indices = int64s({2147483648ll}, {1}, device);
        EXPECT_THAT(thrown_text([&] { (void)input.gather(0, indices, BoundaryMode::Clamp); }),
                    HasSubstr("gather: index 2147483648 at position 0 cannot be represented by the Int32 kernel"));
    }
}

// --- index_select -----------------------------------------------------------------------------------

TEST(IndexSelect, ColumnsAlongNegativeDimension) {
    for (const Device device : kDevices) {
        const Tensor input = counting({4, 3}, device);
        const Tensor out = input.index_select(-1, ints({2, 0}, {2}, device));
        EXPECT_EQ(out.shape(), TensorShape({4, 2}));
        EXPECT_EQ(out.device(), device);
        EXPECT_EQ(values_of<float>(out), (std::vector<float>{2, 0, 5, 3, 8, 6, 11, 9}));
    }
}

TEST(IndexSelect, BoundaryModes) {
    struct Case {
        BoundaryMode mode;
        std::vector<float> expected;
    };
    const Case cases[] = {{BoundaryMode::Clamp, {2, 0, 0, 2}}, {BoundaryMode::Wrap, {1, 2, 2, 0}}};
    for (const Device device : kDevices) {
        for (const Case& c : cases) {
            const Tensor input = counting({3}, device);
            const Tensor out = input.index_select(0, ints({7, -4, -1, 3}, {4}, device), c.mode);
            EXPECT_EQ(values_of<float>(out), c.expected) << static_cast<int>(c.mode);
        }
    }
}

TEST(IndexSelect, AllElementTypesAgreeOnBothDevices) {
    for (const Device device : kDevices) {
        const Tensor idx = ints({1, 1, 0}, {3}, device);
        EXPECT_EQ(values_of<std::int64_t>(int64s({10, 20}, {2}, device).index_select(0, idx)),
                  (std::vector<std::int64_t>{20, 20, 10}));
        EXPECT_EQ(values_of<std::int32_t>(ints({10, 20}, {2}, device).index_select(0, idx)),
                  (std::vector<std::int32_t>{20, 20, 10}));
        EXPECT_EQ(values_of<std::uint8_t>(bools({0, 1}, {2}, device).index_select(0, idx)),
                  (std::vector<std::uint8_t>{1, 1, 0}));
        const Tensor halves = floats({1.5f, -2.0f}, {2}, device).to(DataType::Float16);
        EXPECT_EQ(values_of<float>(halves.index_select(0, idx).to(DataType::Float32)),
                  (std::vector<float>{-2.0f, -2.0f, 1.5f}));
    }
}

TEST(IndexSelect, AssertOnCpuRejectsBeforeWriting) {
    const Tensor input = counting({3}, Device::CPU);
    Tensor out = floats({-1, -1}, {2});
    EXPECT_THAT(thrown_text([&] { input.index_select_into(out, 0, ints({0, 3}, {2}), BoundaryMode::Assert); }),
                StartsWith(contract_prefix("value >= lower_bound && value < static_cast<int64_t>(upper_bound)",
                                           "index_select_into: index 3 at position 1 is out of bounds for size 3")));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{-1, -1}));
}

TEST(IndexSelect, AssertOnCudaZeroesTheBadPositionAndThrowsAfterTheKernel) {
    const Tensor input = floats({5, 6, 7, 8, 9}, {5}, Device::CUDA);
    Tensor out = floats({-1, -1}, {2}, Device::CUDA);
    const std::string text =
        thrown_text([&] { input.index_select_into(out, 0, ints({0, 7}, {2}, Device::CUDA), BoundaryMode::Assert); });
    EXPECT_THAT(text, HasSubstr("tensor.masking.index_select.assert"));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{5, 0}));
    // The record was consumed: a good selection afterwards succeeds.
    input.index_select_into(out, 0, ints({4, 1}, {2}, Device::CUDA), BoundaryMode::Assert);
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{9, 6}));
}

TEST(IndexSelect, AssertOnCudaKeepsTheInt32RangeCheckForInt64Indices) {
    // 2^32 + 1 would narrow to the valid index 1.
    const Tensor input = floats({5, 6, 7}, {3}, Device::CUDA);
    Tensor out = floats({-1}, {1}, Device::CUDA);
    EXPECT_THAT(thrown_text([&] {
                    input.index_select_into(out, 0, int64s({4294967297ll}, {1}, Device::CUDA), BoundaryMode::Assert);
                }),
                HasSubstr("index_select_into: index 4294967297 at position 0 cannot be represented by the Int32 kernel"));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{-1}));
}

TEST(IndexSelect, BoolMask) {
    for (const Device device : kDevices) {
        const Tensor input = counting({4, 2}, device);
        EXPECT_EQ(values_of<float>(input.index_select(0, bools({1, 0, 0, 1}, {4}, device))),
                  (std::vector<float>{0, 1, 6, 7}));
        const Tensor none = input.index_select(0, bools({0, 0, 0, 0}, {4}, device));
        EXPECT_EQ(none.shape(), TensorShape({0, 2}));
        EXPECT_THAT(thrown_text([&] { (void)input.index_select(0, bools({1, 0, 0, 1, 1}, {5}, device)); }),
                    StartsWith(contract_prefix("indices.numel() == shape_[dim]",
                                               "index_select boolean mask length must match the indexed dimension")));
    }
}

TEST(IndexSelect, ContractFailures) {
    const Tensor input = counting({2, 3}, Device::CPU);
    struct Case {
        const char* label;
        std::function<void()> call;
        std::string condition;
        std::string message;
    };
    Tensor out_wrong_dtype = ints({0, 0}, {2, 1});
    Tensor out_wrong_shape = floats({0, 0, 0}, {3, 1});
    Tensor out_cuda = floats({0, 0}, {2, 1}, Device::CUDA);
    const std::vector<Case> cases = {
        {"rank-2 indices", [&] { (void)input.index_select(0, ints({0, 1}, {1, 2})); }, "indices.ndim() == 1",
         "index_select requires rank-1 indices"},
        {"device", [&] { (void)input.index_select(0, ints({0}, {1}, Device::CUDA)); },
         "indices.device() == device_", "index_select indices must be on the input device"},
        {"dimension", [&] { (void)input.index_select(2, ints({0}, {1})); },
         "dim >= 0 && dim < static_cast<int>(shape_.rank())", "index_select dimension is out of range"},
        {"into dtype", [&] { input.index_select_into(out_wrong_dtype, 1, ints({0}, {1}), BoundaryMode::Clamp); },
         "out.dtype() == dtype_", "index_select_into output dtype must match the input"},
        {"into shape", [&] { input.index_select_into(out_wrong_shape, 1, ints({0}, {1}), BoundaryMode::Clamp); },
         "out.shape() == TensorShape(expected_shape)",
         "index_select_into output shape does not match the requested gather"},
        {"into device", [&] { input.index_select_into(out_cuda, 1, ints({0}, {1}), BoundaryMode::Clamp); },
         "out.device() == device_ && indices.device() == device_",
         "index_select_into tensors must be on the same device"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text(c.call), StartsWith(contract_prefix(c.condition, c.message))) << c.label;
    }
    EXPECT_EQ(thrown_text([&] { (void)Tensor::zeros({2}, Device::CPU, DataType::UInt32).index_select(0, ints({0}, {1})); }),
              "index_select: unsupported dtype for CPU");
}

TEST(IndexSelect, IntoItsOwnInputMatchesAFreshOutput) {
    for (const Device device : kDevices) {
        Tensor data = floats({1, 2, 3}, {3}, device);
        const Tensor expected = data.index_select(0, ints({2, 0, 1}, {3}, device));
        data.index_select_into(data, 0, ints({2, 0, 1}, {3}, device), BoundaryMode::Assert);
        EXPECT_EQ(values_of<float>(data), values_of<float>(expected));
    }
}

TEST(IndexSelect, NonContiguousOutputAndInput) {
    for (const Device device : kDevices) {
        const Tensor input = counting({3, 2}, device).t(); // [2, 3] view
        Tensor out = Tensor::zeros({2, 2}, device).t();    // non-contiguous
        input.index_select_into(out, 1, ints({2, 0}, {2}, device), BoundaryMode::Assert);
        EXPECT_EQ(values_of<float>(out), (std::vector<float>{4, 0, 5, 1}));
    }
}

// --- gather -----------------------------------------------------------------------------------------

TEST(Gather, AlongDimensionOne) {
    for (const Device device : kDevices) {
        const Tensor input = counting({3, 4}, device);
        const Tensor out = input.gather(1, ints({3, 0, 1, 1}, {2, 2}, device));
        EXPECT_EQ(out.shape(), TensorShape({2, 2}));
        EXPECT_EQ(values_of<float>(out), (std::vector<float>{3, 0, 5, 5}));
    }
}

TEST(Gather, BoundaryModesAndInt64) {
    for (const Device device : kDevices) {
        const Tensor input = int64s({10, 11, 12, 13, 14, 15}, {2, 3}, device);
        const Tensor idx = ints({-5, 6, -1, 3}, {2, 2}, device);
        EXPECT_EQ(values_of<std::int64_t>(input.gather(1, idx, BoundaryMode::Clamp)),
                  (std::vector<std::int64_t>{10, 12, 13, 15}));
        EXPECT_EQ(values_of<std::int64_t>(input.gather(1, idx, BoundaryMode::Wrap)),
                  (std::vector<std::int64_t>{11, 10, 15, 13}));
        EXPECT_THAT(thrown_text([&] { (void)input.gather(1, idx); }),
                    HasSubstr("gather: index -5 at position 0 is out of bounds for size 3"));
    }
}

TEST(Gather, Failures) {
    const Tensor input = counting({3, 4}, Device::CPU);
    EXPECT_THAT(thrown_text([&] { (void)ints({1, 2}, {2}).gather(0, ints({0}, {1})); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32 || dtype_ == DataType::Int64",
                                           "gather currently supports only Float32 and Int64 inputs")));
    EXPECT_THAT(thrown_text([&] { (void)input.gather(1, ints({0}, {1, 1, 1})); }),
                StartsWith(contract_prefix("indices.ndim() == shape_.rank()",
                                           "multi-dimensional gather indices must have the input rank")));
    EXPECT_THAT(thrown_text([&] { (void)input.gather(1, ints({0, 0, 0, 0}, {4, 1})); }),
                StartsWith(contract_prefix("indices.shape()[d] <= shape_[d]",
                                           "gather index shape exceeds the input outside the gather dimension")));
}

TEST(Gather, RankOneIndicesSelect) {
    for (const Device device : kDevices) {
        const Tensor input = counting({2, 3}, device);
        EXPECT_EQ(values_of<float>(input.gather(1, ints({2}, {1}, device))),
                  values_of<float>(input.index_select(1, ints({2}, {1}, device))));
    }
}

// --- launchers ------------------------------------------------------------------------------------

TEST(IndexLaunchers, TakeClampsFlatIndices) {
    const std::vector<float> input = {10, 11, 12, 13};
    const std::vector<int> indices = {-1, -4, -5, 4, 9};
    std::vector<float> out(indices.size(), -1.0f);
    tensor_ops::launch_take(input.data(), indices.data(), out.data(), input.size(), indices.size(), nullptr);
    EXPECT_EQ(out, (std::vector<float>{13, 10, 10, 13, 13}));
}

TEST(IndexLaunchers, TakeFromEmptySourceGivesZeros) {
    const std::vector<int> indices = {0, 3};
    std::vector<float> out(2, -1.0f);
    tensor_ops::launch_take(nullptr, indices.data(), out.data(), 0, indices.size(), nullptr);
    EXPECT_EQ(out, (std::vector<float>{0, 0}));
    out.assign(2, -1.0f);
    tensor_ops::launch_gather_fused_unary(nullptr, indices.data(), out.data(), 0, indices.size(), ops::neg_op{},
                                          nullptr);
    EXPECT_EQ(out, (std::vector<float>{0, 0}));
}

TEST(IndexLaunchers, FusedUnary) {
    const std::vector<float> input = {-4.0f, 9.0f};
    const std::vector<int> indices = {0, 1, -1};
    std::vector<float> out(3);
    tensor_ops::launch_gather_fused_unary(input.data(), indices.data(), out.data(), 2, 3, ops::sqrt_op{}, nullptr);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 3.0f);
    tensor_ops::launch_gather_fused_unary(input.data(), indices.data(), out.data(), 2, 3, ops::abs_op{}, nullptr);
    EXPECT_EQ(out, (std::vector<float>{4, 9, 9}));
    // Device arithmetic flushes subnormal inputs to zero.
    const std::vector<float> tiny = {1e-40f};
    tensor_ops::launch_gather_fused_unary(tiny.data(), indices.data(), out.data(), 1, 1, ops::sqrt_op{}, nullptr);
    EXPECT_EQ(out[0], 0.0f);
}

TEST(IndexLaunchers, AssertRecordsTheFirstFaultOnly) {
    // Every row of index 7 faults on each of its 300 elements; one record is kept.
    constexpr std::size_t inner = 300;
    const std::size_t shape[] = {5, inner};
    std::vector<float> input(5 * inner, 1.0f);
    const std::vector<int> indices = {0, 7, 7, 7};
    std::vector<float> out(indices.size() * inner, -1.0f);
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    tensor_ops::launch_index_select(input.data(), indices.data(), out.data(), shape, 2, 0, indices.size(), 0, stream);
    ASSERT_EQ(cuda::stream_synchronize(stream), cuda::Status::Success);
    const DeviceFaultRecord record = device_fault_slot_consume(stream);
    EXPECT_EQ(record.fault_code, 1u);
    EXPECT_EQ(record.value, 7);
    EXPECT_EQ(record.bound, 5);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + inner), std::vector<float>(inner, 1.0f));
    EXPECT_EQ(std::vector<float>(out.begin() + inner, out.end()), std::vector<float>(3 * inner, 0.0f));
    // Clamp arms no record.
    cuda::Stream clamp_stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&clamp_stream), cuda::Status::Success);
    tensor_ops::launch_index_select(input.data(), indices.data(), out.data(), shape, 2, 0, indices.size(), 1,
                                    clamp_stream);
    ASSERT_EQ(cuda::stream_synchronize(clamp_stream), cuda::Status::Success);
    EXPECT_EQ(device_fault_slot_consume(clamp_stream).fault_code, 0u);
    EXPECT_EQ(out, std::vector<float>(out.size(), 1.0f));
    EXPECT_EQ(cuda::stream_destroy(clamp_stream), cuda::Status::Success);
    EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
}

TEST(IndexLaunchers, GatherAssertModeZeroesBadIndicesWithoutARecord) {
    const std::vector<float> input = {1, 2, 3, 4, 5, 6};
    const std::size_t input_shape[] = {2, 3};
    const std::size_t index_shape[] = {2, 2};
    const std::vector<int> indices = {-1, 2, 3, 0};
    std::vector<float> out(4, -1.0f);
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    tensor_ops::launch_gather(input.data(), indices.data(), out.data(), input_shape, index_shape, 2, 1, 4, 0, stream);
    ASSERT_EQ(cuda::stream_synchronize(stream), cuda::Status::Success);
    EXPECT_EQ(out, (std::vector<float>{0, 3, 0, 4}));
    EXPECT_EQ(device_fault_slot_consume(stream).fault_code, 0u);
    EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
}

TEST(IndexLaunchers, ZipGatherClampsRows) {
    std::vector<float> a(30);
    std::vector<float> b(20);
    std::vector<float> c(10);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 100.0f + static_cast<float>(i);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = 200.0f + static_cast<float>(i);
    const std::vector<int> indices = {-1, 12, 1};
    std::vector<float> oa(3), ob(3), oc(3);
    tensor_ops::launch_zip_gather_3(a.data(), b.data(), c.data(), indices.data(), oa.data(), ob.data(), oc.data(), 10,
                                    3, 3, 2, 1, nullptr);
    EXPECT_EQ(oa, (std::vector<float>{27, 27, 3}));
    EXPECT_EQ(ob, (std::vector<float>{118, 118, 102}));
    EXPECT_EQ(oc, (std::vector<float>{209, 209, 201}));
    std::vector<float> untouched(3, -1.0f);
    tensor_ops::launch_zip_gather_2(a.data(), b.data(), indices.data(), untouched.data(), untouched.data(), 0, 3, 3,
                                    2, nullptr);
    EXPECT_EQ(untouched, (std::vector<float>(3, -1.0f)));
}

TEST(IndexLaunchers, AndLiveKeepsLiveBytes) {
    std::vector<unsigned char> mask = {1, 2, 1, 0};
    const std::vector<unsigned char> live = {1, 1, 0, 1};
    tensor_ops::launch_and_live(mask.data(), live.data(), mask.size(), nullptr);
    EXPECT_EQ(mask, (std::vector<unsigned char>{1, 2, 0, 0}));
}

TEST(IndexLaunchers, IndexSelectSkipsEmptyWork) {
    const std::size_t shape[] = {2, 0};
    const std::vector<int> indices = {0};
    float sentinel = -1.0f;
    tensor_ops::launch_index_select(static_cast<const float*>(nullptr), indices.data(), &sentinel, shape, 2, 0, 1, 1,
                                    nullptr);
    tensor_ops::launch_index_select(static_cast<const float*>(nullptr), indices.data(), &sentinel, shape, 2, 0, 0, 1,
                                    nullptr);
    EXPECT_EQ(sentinel, -1.0f);
}

TEST(IndexLaunchers, GatherRankContract) {
    const std::size_t shape[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (const std::size_t rank : {std::size_t{0}, std::size_t{9}}) {
        EXPECT_THAT(thrown_text([&] {
                        tensor_ops::launch_gather(static_cast<const float*>(nullptr), nullptr, nullptr, shape, shape,
                                                  rank, 0, 1, 0, nullptr);
                    }),
                    StartsWith(contract_prefix("rank > 0 && rank <= MAX_TENSOR_RANK",
                                               "gather rank exceeds MAX_TENSOR_RANK")));
    }
}

} // namespace
} // namespace vnh::core
