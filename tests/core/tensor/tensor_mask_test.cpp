#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/cuda/memory_pool.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/kernels/launch_support.hpp"
#include "core/tensor/kernels/mask_kernels.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::contract_prefix;
using testing::floats;
using testing::ints;
using testing::kDevices;
using testing::tensor_of;
using testing::thrown_text;
using testing::values_of;

Tensor bools(const std::vector<std::uint8_t>& values, const TensorShape& shape, Device device = Device::CPU) {
    return tensor_of(values, shape, device, DataType::Bool);
}

// --- masked_fill_ ------------------------------------------------------------------------------------

TEST(MaskedFill, BroadcastMaskFillsEveryRow) {
    for (const Device device : kDevices) {
        for (const TensorShape& mask_shape : {TensorShape{3}, TensorShape{1, 3}}) {
            Tensor t = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device);
            t.masked_fill_(bools({1, 0, 1}, mask_shape, device), -1.0f);
            EXPECT_EQ(values_of<float>(t), (std::vector<float>{-1, 2, -1, -1, 5, -1}));
        }
    }
}

TEST(MaskedFill, MaskOfEqualCountButOtherShapeIsRejected) {
    // A [3, 2] mask has the destination's element count but does not broadcast to [2, 3].
    for (const Device device : kDevices) {
        Tensor t = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device);
        const Tensor mask = bools({1, 1, 1, 1, 1, 1}, {3, 2}, device);
        EXPECT_THAT(thrown_text([&] { t.masked_fill_(mask, 0.0f); }),
                    StartsWith(contract_prefix("mask.can_broadcast_to(shape_)",
                                               "masked_fill_ cannot broadcast mask shape " +
                                                   TensorShape{3, 2}.str() + " to " + TensorShape{2, 3}.str())));
        EXPECT_EQ(values_of<float>(t), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    }
}

TEST(MaskedFill, ShapeAndTypeFailures) {
    Tensor t = floats({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_THAT(thrown_text([&] { t.masked_fill_(bools({1, 0, 1, 0}, {4}), 0.0f); }),
                StartsWith(contract_prefix("mask.can_broadcast_to(shape_)",
                                           "masked_fill_ cannot broadcast mask shape " + TensorShape{4}.str() +
                                               " to " + TensorShape{2, 3}.str())));
    // The data type test comes before any shape test.
    EXPECT_THAT(thrown_text([&] { t.masked_fill_(floats({1, 0, 1, 0}, {4}), 0.0f); }), HasSubstr("mask"));
    EXPECT_THAT(thrown_text([&] { t.masked_fill_(floats({1, 0, 1, 0}, {4}), 0.0f); }),
                ::testing::Not(HasSubstr("cannot broadcast")));
    EXPECT_EQ(values_of<float>(t), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(MaskedFill, ValueConversionPerType) {
    struct Case {
        DataType dtype;
        float value;
        double expected;
    };
    const Case cases[] = {
        {DataType::Int32, 2.7f, 2},
        {DataType::Int32, -2.7f, -2},
        {DataType::Int64, -3.9f, -3},
        {DataType::UInt8, 200.5f, 200},
        {DataType::Bool, std::numeric_limits<float>::quiet_NaN(), 1},
        {DataType::Bool, -0.0f, 0},
        {DataType::Bool, 0.25f, 1},
        {DataType::Float16, std::numeric_limits<float>::infinity(), std::numeric_limits<double>::infinity()},
        {DataType::Float16, 1.5f, 1.5},
    };
    for (const Device device : kDevices) {
        for (const Case& c : cases) {
            Tensor t = Tensor::zeros({2}, device, c.dtype);
            t.masked_fill_(bools({0, 1}, {2}, device), c.value);
            const std::vector<float> got = values_of<float>(t.to(DataType::Float32));
            EXPECT_EQ(got[0], 0.0f) << dtype_name(c.dtype);
            EXPECT_EQ(static_cast<double>(got[1]), c.expected) << dtype_name(c.dtype) << " " << c.value;
        }
    }
}

TEST(MaskedFill, Float16NanIsTheCanonicalPattern) {
    for (const Device device : kDevices) {
        Tensor h = Tensor::zeros({2}, device, DataType::Float16);
        h.masked_fill_(bools({1, 0}, {2}, device), std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(values_of<std::uint16_t>(h), (std::vector<std::uint16_t>{0x7FFF, 0}));
    }
}

TEST(MaskedFill, RepresentabilityAndUnsupportedTypes) {
    Tensor h = Tensor::zeros({2}, Device::CPU, DataType::Float16);
    EXPECT_THAT(thrown_text([&] { h.masked_fill_(bools({1, 1}, {2}), 70000.0f); }),
                HasSubstr("masked_fill_: scalar is outside the Float16 range"));
    Tensor u8 = Tensor::zeros({2}, Device::CPU, DataType::UInt8);
    EXPECT_THAT(thrown_text([&] { u8.masked_fill_(bools({1, 1}, {2}), 256.0f); }),
                HasSubstr("masked_fill_: scalar is outside the UInt8 range"));
    Tensor u32 = Tensor::zeros({2}, Device::CPU, DataType::UInt32);
    EXPECT_EQ(thrown_text([&] { u32.masked_fill_(bools({1, 1}, {2}), 5.0f); }), "masked_fill_: unsupported dtype");
    EXPECT_THAT(thrown_text([&] { u32.masked_fill_(bools({1, 1}, {2}), -1.0f); }),
                HasSubstr("masked_fill_: scalar is outside the UInt32 range"));
}

TEST(MaskedFill, TransposedViewWritesThroughToTheBase) {
    for (const Device device : kDevices) {
        Tensor base = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device);
        Tensor view = base.t(); // [3, 2]
        view.masked_fill_(bools({1, 0, 0, 0, 0, 1}, {3, 2}, device), 0.0f);
        EXPECT_EQ(values_of<float>(base), (std::vector<float>{0, 2, 3, 4, 5, 0}));
    }
}

TEST(MaskedFill, CopyFormLeavesTheSourceAlone) {
    for (const Device device : kDevices) {
        const Tensor t = ints({1, 2, 3}, {3}, device);
        const Tensor filled = t.masked_fill(bools({0, 0, 0}, {3}, device), 9.0f);
        EXPECT_EQ(values_of<std::int32_t>(filled), (std::vector<std::int32_t>{1, 2, 3}));
        const Tensor other = t.masked_fill(bools({1, 0, 0}, {3}, device), 9.0f);
        EXPECT_EQ(values_of<std::int32_t>(other), (std::vector<std::int32_t>{9, 2, 3}));
        EXPECT_EQ(values_of<std::int32_t>(t), (std::vector<std::int32_t>{1, 2, 3}));
    }
}

// --- masked_select -----------------------------------------------------------------------------------

TEST(MaskedSelect, KeepsFlatOrderOnBothDevices) {
    for (const Device device : kDevices) {
        const Tensor t = floats({1, 2, 3, 4}, {2, 2}, device);
        const Tensor out = t.masked_select(bools({1, 0, 1, 1}, {2, 2}, device));
        EXPECT_EQ(out.shape(), TensorShape({3}));
        EXPECT_EQ(values_of<float>(out), (std::vector<float>{1, 3, 4}));
    }
}

TEST(MaskedSelect, AllFalseMaskGivesEmpty) {
    for (const Device device : kDevices) {
        const Tensor out = ints({1, 2}, {2}, device).masked_select(bools({0, 0}, {2}, device));
        EXPECT_EQ(out.shape(), TensorShape({0}));
        EXPECT_EQ(out.dtype(), DataType::Int32);
    }
}

TEST(MaskedSelect, BroadcastMaskAndNonContiguousInput) {
    for (const Device device : kDevices) {
        const Tensor t = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device).t(); // [3, 2]: 1 4 / 2 5 / 3 6
        const Tensor out = t.masked_select(bools({0, 1}, {2}, device));
        EXPECT_EQ(values_of<float>(out), (std::vector<float>{4, 5, 6}));
    }
}

TEST(MaskedSelect, EveryElementTypeIncludingUInt32) {
    for (const Device device : kDevices) {
        const Tensor mask = bools({1, 0, 2}, {3}, device);
        EXPECT_EQ(values_of<std::uint32_t>(
                      tensor_of<std::uint32_t>({7, 8, 4000000000u}, {3}, device, DataType::UInt32).masked_select(mask)),
                  (std::vector<std::uint32_t>{7, 4000000000u}));
        EXPECT_EQ(values_of<std::int64_t>(
                      tensor_of<std::int64_t>({-1, 5, 1ll << 40}, {3}, device, DataType::Int64).masked_select(mask)),
                  (std::vector<std::int64_t>{-1, 1ll << 40}));
        EXPECT_EQ(values_of<std::uint8_t>(bools({1, 1, 0}, {3}, device).masked_select(mask)),
                  (std::vector<std::uint8_t>{1, 0}));
        const Tensor halves = floats({0.5f, 1.0f, -2.0f}, {3}, device).to(DataType::Float16);
        EXPECT_EQ(values_of<float>(halves.masked_select(mask).to(DataType::Float32)),
                  (std::vector<float>{0.5f, -2.0f}));
    }
}

TEST(MaskedSelect, Failures) {
    const Tensor t = floats({1, 2, 3, 4, 5, 6}, {2, 3});
    EXPECT_THAT(thrown_text([&] { (void)t.masked_select(bools({1, 0}, {2})); }),
                StartsWith(contract_prefix("mask.can_broadcast_to(shape_)",
                                           "masked_select cannot broadcast mask shape " + TensorShape{2}.str() +
                                               " to " + TensorShape{2, 3}.str())));
    EXPECT_THAT(thrown_text([&] { (void)t.masked_select(bools({1, 0, 1}, {3}, Device::CUDA)); }),
                HasSubstr("masked_select"));
}

// --- nonzero -------------------------------------------------------------------------------------------

TEST(Nonzero, RowMajorCoordinates) {
    for (const Device device : kDevices) {
        const Tensor rank1 = floats({0, 5, 0, 7}, {4}, device).nonzero();
        EXPECT_EQ(rank1.shape(), TensorShape({2, 1}));
        EXPECT_EQ(rank1.dtype(), DataType::Int64);
        EXPECT_EQ(values_of<std::int64_t>(rank1), (std::vector<std::int64_t>{1, 3}));
        const Tensor rank2 = ints({0, 1, 1, 0}, {2, 2}, device).nonzero();
        EXPECT_EQ(rank2.shape(), TensorShape({2, 2}));
        EXPECT_EQ(values_of<std::int64_t>(rank2), (std::vector<std::int64_t>{0, 1, 1, 0}));
        EXPECT_EQ(rank2.device(), device);
    }
}

TEST(Nonzero, NanIsNonZeroAndNegativeZeroIsNot) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Device device : kDevices) {
        EXPECT_EQ(values_of<std::int64_t>(floats({-0.0f, nan, 0.0f, 2.0f}, {4}, device).nonzero()),
                  (std::vector<std::int64_t>{1, 3}));
    }
}

TEST(Nonzero, SubnormalsCountOnTheHostOnly) {
    const float tiny = 1e-45f;
    EXPECT_EQ(values_of<std::int64_t>(floats({0, tiny, 2}, {3}, Device::CPU).nonzero()),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(values_of<std::int64_t>(floats({0, tiny, 2}, {3}, Device::CUDA).nonzero()),
              (std::vector<std::int64_t>{2}));
}

TEST(Nonzero, EmptyResults) {
    for (const Device device : kDevices) {
        EXPECT_EQ(Tensor::zeros({2, 2, 2}, device).nonzero().shape(), TensorShape({0, 3}));
        EXPECT_EQ(Tensor::zeros({0, 4}, device).nonzero().shape(), TensorShape({0, 2}));
    }
}

TEST(Nonzero, OtherTypesGoThroughFloat) {
    const std::vector<std::int32_t> values = {0, 3, 0, -1, 0, 0};
    const Tensor cpu = ints(values, {3, 2}, Device::CPU).nonzero();
    const Tensor gpu = ints(values, {3, 2}, Device::CUDA).nonzero();
    EXPECT_EQ(values_of<std::int64_t>(cpu), (std::vector<std::int64_t>{0, 1, 1, 1}));
    EXPECT_EQ(values_of<std::int64_t>(gpu), values_of<std::int64_t>(cpu));
    const Tensor wide = tensor_of<std::int64_t>({0, 9}, {2}, Device::CPU, DataType::Int64).nonzero();
    EXPECT_EQ(values_of<std::int64_t>(wide), (std::vector<std::int64_t>{1}));
}

TEST(Nonzero, SplitGivesOneTensorPerDimension) {
    for (const Device device : kDevices) {
        const std::vector<Tensor> parts = bools({0, 1, 1, 0, 0, 1}, {2, 3}, device).nonzero_split();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(values_of<std::int64_t>(parts[0]), (std::vector<std::int64_t>{0, 0, 1}));
        EXPECT_EQ(values_of<std::int64_t>(parts[1]), (std::vector<std::int64_t>{1, 2, 2}));
    }
}

TEST(Nonzero, InvalidTensor) {
    EXPECT_THAT(thrown_text([] { (void)Tensor().nonzero(); }),
                StartsWith(contract_prefix("is_valid()", "nonzero requires a valid tensor")));
}

// --- launchers ------------------------------------------------------------------------------------------

TEST(MaskLaunchers, MaskedScatterCountsSetBytesNotTheirValues) {
    std::vector<float> data = {1, 2, 3, 4};
    const std::vector<unsigned char> mask = {0, 2, 1, 0};
    const std::vector<float> source = {9, 8};
    tensor_ops::launch_masked_scatter(data.data(), mask.data(), source.data(), data.size(), source.size(), nullptr);
    EXPECT_EQ(data, (std::vector<float>{1, 9, 8, 4}));
}

TEST(MaskLaunchers, NonzeroUsesTheDeviceRule) {
    const std::vector<float> input = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 1e-45f, 2.0f};
    std::vector<std::int64_t> out(5, -1);
    EXPECT_EQ(tensor_ops::launch_nonzero(input.data(), out.data(), input.size(), input.size(), nullptr), 2u);
    EXPECT_EQ(std::vector<std::int64_t>(out.begin(), out.begin() + 2), (std::vector<std::int64_t>{2, 4}));
}

TEST(MaskLaunchers, MaskedScatterKeepsUnsetElements) {
    std::vector<std::int64_t> data = {1, 2, 3};
    const std::vector<unsigned char> mask = {0, 1, 1};
    const std::vector<std::int64_t> source = {9, 8};
    tensor_ops::launch_masked_scatter(data.data(), mask.data(), source.data(), data.size(), source.size(), nullptr);
    EXPECT_EQ(data, (std::vector<std::int64_t>{1, 9, 8}));
    tensor_ops::launch_masked_scatter(data.data(), mask.data(), source.data(), data.size(), 0, nullptr);
    EXPECT_EQ(data, (std::vector<std::int64_t>{1, 9, 8}));
}

TEST(MaskLaunchers, MaskedScatterLeavesPositionsBeyondTheSource) {
    std::vector<int> data = {1, 2, 3};
    const std::vector<unsigned char> mask = {1, 1, 1};
    const std::vector<int> source = {7};
    tensor_ops::launch_masked_scatter(data.data(), mask.data(), source.data(), data.size(), source.size(), nullptr);
    EXPECT_EQ(data, (std::vector<int>{7, 2, 3}));
}

TEST(MaskLaunchers, CompactionAcrossManyChunks) {
    const std::size_t n = 300000;
    std::vector<float> input(n);
    std::vector<unsigned char> mask(n);
    std::vector<float> expected;
    std::vector<std::int64_t> expected_positions;
    for (std::size_t i = 0; i < n; ++i) {
        input[i] = static_cast<float>(i % 7);
        mask[i] = (i % 3 == 0) ? 1 : 0;
        if (mask[i] != 0) expected.push_back(input[i]);
        if (input[i] != 0.0f) expected_positions.push_back(static_cast<std::int64_t>(i));
    }
    std::size_t count = 0;
    tensor_ops::launch_count_nonzero_bool(mask.data(), &count, n, nullptr);
    ASSERT_EQ(count, expected.size());
    std::vector<float> out(count);
    tensor_ops::launch_masked_select(input.data(), mask.data(), out.data(), n, count, nullptr);
    EXPECT_EQ(out, expected);
    std::size_t nonzero = 0;
    tensor_ops::launch_count_nonzero_float(input.data(), &nonzero, n, nullptr);
    ASSERT_EQ(nonzero, expected_positions.size());
    std::vector<std::int64_t> positions(nonzero);
    EXPECT_EQ(tensor_ops::launch_nonzero(input.data(), positions.data(), n, nonzero, nullptr), nonzero);
    EXPECT_EQ(positions, expected_positions);
}

TEST(MaskLaunchers, CountsAreExactIntegersBeyondFloatPrecision) {
    // 2^24 + 1 is the first count a float cannot hold.
    const std::vector<unsigned char> mask((1u << 24) + 1u, 1);
    std::size_t count = 0;
    tensor_ops::launch_count_nonzero_bool(mask.data(), &count, mask.size(), nullptr);
    EXPECT_EQ(count, (std::size_t{1} << 24) + 1u);
}

TEST(MaskLaunchers, ZeroCountsLaunchNothing) {
    std::vector<std::int64_t> out(1, -1);
    const std::vector<unsigned char> bytes = {1};
    EXPECT_EQ(tensor_ops::launch_nonzero_bool(bytes.data(), out.data(), 1, 0, nullptr), 0u);
    EXPECT_EQ(tensor_ops::launch_nonzero_bool(bytes.data(), out.data(), 0, 1, nullptr), 0u);
    EXPECT_EQ(out[0], -1);
}

// --- launcher failures ----------------------------------------------------------------------------

const auto kUnknownStream = reinterpret_cast<cuda::Stream>(std::uintptr_t{0x1234});

// The text `call` throws, with the thread's CUDA error state cleared afterwards.
std::string failure_of(const std::function<void()>& call) {
    std::string text = thrown_text(call);
    (void)cuda::get_last_error();
    reset_cuda_diagnostics_for_testing();
    return text;
}

// One compaction launcher on fixed data: five elements, three of them set (positions 0, 2,
// 3), whatever the launcher reads. Output slots are int64; `capacity` is the count passed.
struct Compaction {
    const char* name;
    std::function<std::size_t(std::int64_t* output, std::size_t capacity, cuda::Stream stream)> run;
};

std::vector<Compaction> compactions() {
    static const std::vector<float> values = {1.0f, 0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
    static const std::vector<unsigned char> bytes = {1, 0, 7, 1, 0};
    static const std::vector<std::int64_t> items = {10, 11, 12, 13, 14};
    return {
        {"nonzero",
         [](std::int64_t* out, std::size_t capacity, cuda::Stream s) {
             return tensor_ops::launch_nonzero(values.data(), out, values.size(), capacity, s);
         }},
        {"nonzero_bool",
         [](std::int64_t* out, std::size_t capacity, cuda::Stream s) {
             return tensor_ops::launch_nonzero_bool(bytes.data(), out, bytes.size(), capacity, s);
         }},
        {"masked_select",
         [](std::int64_t* out, std::size_t capacity, cuda::Stream s) {
             tensor_ops::launch_masked_select(items.data(), bytes.data(), out, items.size(), capacity, s);
             return capacity;
         }},
    };
}

TEST(MaskLaunchers, CompactionWithACountBelowTheDataFailsWithoutOverrun) {
    const std::vector<std::int64_t> first_two[] = {{0, 2}, {0, 2}, {10, 12}};
    const std::string messages[] = {"nonzero found 3 non-zero elements but was given a count of 2",
                                    "nonzero found 3 non-zero elements but was given a count of 2",
                                    "masked_select found 3 set mask bytes but was given a count of 2"};
    const std::string conditions[] = {"found <= expected_count", "found <= expected_count",
                                      "found <= selected_count"};
    const std::vector<Compaction> cases = compactions();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        std::vector<std::int64_t> out = {-1, -1, -7}; // two slots given, one guard slot
        EXPECT_THAT(failure_of([&] { (void)cases[c].run(out.data(), 2, nullptr); }),
                    StartsWith(contract_prefix(conditions[c], messages[c])))
            << cases[c].name;
        EXPECT_EQ(std::vector<std::int64_t>(out.begin(), out.begin() + 2), first_two[c]) << cases[c].name;
        EXPECT_EQ(out[2], -7) << cases[c].name;
    }
}

TEST(MaskLaunchers, NonzeroBoundAcrossChunks) {
    // Every element set; the count passed ends inside a later chunk of the scan.
    const std::size_t n = 200000;
    const std::size_t given = 70000;
    const std::vector<unsigned char> bytes(n, 1);
    std::vector<std::int64_t> out(given + 1, -7);
    EXPECT_THAT(failure_of([&] { (void)tensor_ops::launch_nonzero_bool(bytes.data(), out.data(), n, given, nullptr); }),
                HasSubstr("nonzero found 200000 non-zero elements but was given a count of 70000"));
    EXPECT_EQ(out[given - 1], static_cast<std::int64_t>(given - 1));
    EXPECT_EQ(out[given], -7);
}

TEST(MaskLaunchers, CompactionReportsAFailedSelectionAsItsSecondStep) {
    for (const Compaction& c : compactions()) {
        std::vector<std::int64_t> out(5, -7);
        const std::string text = failure_of([&] { (void)c.run(out.data(), 5, kUnknownStream); });
        EXPECT_EQ(text.rfind("copy_if failed on 2nd step", 0), 0u) << c.name << ": " << text;
        EXPECT_EQ(out, std::vector<std::int64_t>(5, -7)) << c.name;
    }
}

// Restores the device allocator whatever the test did.
struct AllocationFailureGuard {
    ~AllocationFailureGuard() { cuda::testing::fail_nth_allocation(0); }
};

TEST(MaskLaunchers, CompactionScratchFailureIsABadAllocation) {
    for (const Compaction& c : compactions()) {
        AllocationFailureGuard guard;
        cuda::testing::fail_nth_allocation(1, cuda::testing::device_allocation);
        std::vector<std::int64_t> out(5, -7);
        EXPECT_THROW((void)c.run(out.data(), 5, nullptr), std::bad_alloc) << c.name;
        EXPECT_EQ(cuda::get_last_error(), cuda::Status::Success) << c.name;
        EXPECT_EQ(out, std::vector<std::int64_t>(5, -7)) << c.name;
        // The scratch comes back: the next call succeeds.
        EXPECT_EQ(c.run(out.data(), 5, nullptr), c.name == std::string("masked_select") ? 5u : 3u) << c.name;
    }
}

// Clears the workspace failure switch whatever the test did.
struct WorkspaceFailureGuard {
    ~WorkspaceFailureGuard() { tensor_ops::set_cub_workspace_failure_for_testing(false); }
};

TEST(MaskLaunchers, MaskedScatterScanTakesATensorWorkspace) {
    WorkspaceFailureGuard guard;
    std::vector<float> data = {1, 2, 3};
    const std::vector<unsigned char> mask = {0, 1, 1};
    const std::vector<float> source = {9, 8};
    const std::size_t live = CudaMemoryPool::instance().live_allocation_count();
    tensor_ops::set_cub_workspace_failure_for_testing(true);
    EXPECT_THAT(failure_of([&] {
                    tensor_ops::launch_masked_scatter(data.data(), mask.data(), source.data(), data.size(),
                                                      source.size(), nullptr);
                }),
                StartsWith(contract_prefix("!cub_workspace_failure_is_forced()",
                                           "tensor CUB workspace allocation failure injected")));
    EXPECT_EQ(data, (std::vector<float>{1, 2, 3}));
    // The positions array was released while the failure unwound.
    EXPECT_EQ(CudaMemoryPool::instance().live_allocation_count(), live);
    tensor_ops::set_cub_workspace_failure_for_testing(false);
    tensor_ops::launch_masked_scatter(data.data(), mask.data(), source.data(), data.size(), source.size(), nullptr);
    EXPECT_EQ(data, (std::vector<float>{1, 9, 8}));
    EXPECT_EQ(CudaMemoryPool::instance().live_allocation_count(), live);
}

TEST(MaskLaunchers, MaskedScatterAcrossManyChunks) {
    const std::size_t n = 300000;
    std::vector<std::int64_t> data(n);
    std::vector<unsigned char> mask(n);
    std::vector<std::int64_t> source;
    std::vector<std::int64_t> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        data[i] = -static_cast<std::int64_t>(i);
        mask[i] = (i % 5 == 1) ? 3 : 0;
        expected[i] = data[i];
        if (mask[i] != 0) {
            expected[i] = static_cast<std::int64_t>(source.size()) * 10;
            source.push_back(expected[i]);
        }
    }
    tensor_ops::launch_masked_scatter(data.data(), mask.data(), source.data(), n, source.size(), nullptr);
    EXPECT_EQ(data, expected);
}

TEST(MaskLaunchers, CountsAreCheckedLaunchesOnTheGivenStream) {
    const std::vector<unsigned char> bytes = {1, 0, 2};
    const std::vector<float> values = {1.0f, 0.0f, 1e-45f};
    std::size_t count = 99;
    EXPECT_THAT(failure_of([&] { tensor_ops::launch_count_nonzero_bool(bytes.data(), &count, 3, kUnknownStream); }),
                HasSubstr("tensor.dot.count_nonzero_bool_small"));
    EXPECT_THAT(failure_of([&] { tensor_ops::launch_count_nonzero_float(values.data(), &count, 3, kUnknownStream); }),
                HasSubstr("tensor.dot.count_nonzero_float_small"));
    EXPECT_EQ(count, 99u);

    const testing::OwnedStream stream;
    tensor_ops::launch_count_nonzero_bool(bytes.data(), &count, 3, stream.get());
    EXPECT_EQ(count, 2u);
    tensor_ops::launch_count_nonzero_float(values.data(), &count, 3, stream.get());
    EXPECT_EQ(count, 1u); // the subnormal is flushed
    const std::vector<CudaBreadcrumb> crumbs = cuda_breadcrumbs_most_recent_first();
    ASSERT_FALSE(crumbs.empty());
    EXPECT_STREQ(crumbs.front().op, "tensor.dot.count_nonzero_float_small");
    EXPECT_EQ(crumbs.front().stream, stream.get());
}

TEST(MaskLaunchers, TensorCountsLaunchOnTheTensorStream) {
    const testing::OwnedStream stream;
    const std::size_t n = 150000; // the two-stage form
    std::vector<std::uint8_t> values(n, 0);
    for (std::size_t i = 0; i < n; i += 3) values[i] = 1;
    Tensor mask = bools(values, {n}, Device::CUDA);
    mask.set_stream(stream.get());
    EXPECT_EQ(mask.count_nonzero(), 50000u);
    const std::vector<CudaBreadcrumb> crumbs = cuda_breadcrumbs_most_recent_first();
    const auto stage = std::find_if(crumbs.begin(), crumbs.end(), [](const CudaBreadcrumb& crumb) {
        return std::strcmp(crumb.op, "tensor.dot.count_nonzero_bool_stage2") == 0;
    });
    ASSERT_NE(stage, crumbs.end());
    EXPECT_EQ(stage->stream, stream.get());
    EXPECT_EQ(values_of<float>(floats(std::vector<float>(n, 1.0f), {n}, Device::CUDA).masked_select(mask)),
              std::vector<float>(50000, 1.0f));
}

} // namespace
} // namespace vnh::core
