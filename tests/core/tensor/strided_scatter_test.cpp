#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <numeric>
#include <string_view>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/kernels/strided_scatter.hpp"
#include "core/tensor/tensor.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core::tensor_ops {
namespace {

using testing::OwnedStream;

using core::testing::contract_prefix;
using core::testing::floats;
using core::testing::ints;
using core::testing::thrown_text;
using core::testing::values_of;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using U64 = std::vector<std::uint64_t>;

std::vector<float> iota_floats(std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

TEST(StridedScatterTest, EmptyRequestRunsNoCheck) {
    EXPECT_EQ(
        thrown_text([] { launch_strided_copy(nullptr, nullptr, nullptr, nullptr, 0, 0, DataType::Float32, nullptr); }),
        "");
    EXPECT_EQ(thrown_text(
                  [] { launch_strided_scatter(nullptr, nullptr, nullptr, nullptr, 0, 0, DataType::Float32, nullptr); }),
              "");
    EXPECT_EQ(
        thrown_text([] { launch_strided_copy_immediate(nullptr, nullptr, {1}, {}, 0, DataType::Float32, nullptr); }),
        "");
    EXPECT_EQ(
        thrown_text([] { launch_strided_scatter_immediate(nullptr, nullptr, {1}, {}, 0, DataType::Float32, nullptr); }),
        "");
}

TEST(StridedScatterTest, MetadataCopyOfRankOneGathersEveryThird) {
    const std::vector<float> src = iota_floats(12);
    std::vector<float> out(4, -1.0f);
    const U64 shape{4};
    const U64 strides{3};
    launch_strided_copy(src.data(), out.data(), shape.data(), strides.data(), 1, 4, DataType::Float32, nullptr);
    EXPECT_EQ(out, (std::vector<float>{0, 3, 6, 9}));
}

TEST(StridedScatterTest, TransposeByEveryCopyLauncher) {
    // A 2x3 row-major buffer seen as its 3x2 transpose.
    const std::vector<float> src = iota_floats(6);
    const U64 shape{3, 2};
    const U64 strides{1, 3};
    const std::vector<float> expected{0, 3, 1, 4, 2, 5};
    std::vector<float> meta(6), immediate(6);
    launch_strided_copy(src.data(), meta.data(), shape.data(), strides.data(), 2, 6, DataType::Float32, nullptr);
    launch_strided_copy_immediate(src.data(), immediate.data(), shape, strides, 6, DataType::Float32, nullptr);
    EXPECT_EQ(meta, expected);
    EXPECT_EQ(immediate, expected);
}

TEST(StridedScatterTest, ExpandedViewRepeatsTheElement) {
    const std::vector<std::int64_t> src{42, 7};
    std::vector<std::int64_t> out(6);
    launch_strided_copy_immediate(src.data(), out.data(), {2, 3}, {1, 0}, 6, DataType::Int64, nullptr);
    EXPECT_EQ(out, (std::vector<std::int64_t>{42, 42, 42, 7, 7, 7}));
}

TEST(StridedScatterTest, ScatterThenCopyRoundTripsForEveryRank) {
    // Permuted views (reversed axes) of ranks 1 to 5 over a buffer on the device.
    for (std::uint64_t rank = 1; rank <= 5; ++rank) {
        U64 shape(rank), strides(rank);
        std::uint64_t n = 1;
        for (std::uint64_t k = 0; k < rank; ++k)
            shape[k] = k + 2;
        for (std::uint64_t k = 0; k < rank; ++k) {
            strides[k] = n;
            n *= shape[k];
        }
        const std::vector<float> dense = iota_floats(n);
        std::vector<float> view(n, -1.0f), back(n, -1.0f);
        void *device_view = nullptr;
        ASSERT_EQ(cuda::malloc(&device_view, n * sizeof(float)), cuda::Status::Success);
        if (rank >= 2 && rank <= 4) {
            launch_strided_scatter_immediate(dense.data(), device_view, shape, strides, n, DataType::Float32, nullptr);
            launch_strided_copy_immediate(device_view, back.data(), shape, strides, n, DataType::Float32, nullptr);
            EXPECT_EQ(back, dense) << "immediate rank " << rank;
        }
        std::fill(back.begin(), back.end(), -1.0f);
        launch_strided_scatter(dense.data(), device_view, shape.data(), strides.data(), rank, n, DataType::Float32,
                               nullptr);
        ASSERT_EQ(cuda::memcpy(view.data(), device_view, n * sizeof(float), cuda::MemcpyKind::DeviceToHost),
                  cuda::Status::Success);
        launch_strided_copy(device_view, back.data(), shape.data(), strides.data(), rank, n, DataType::Float32,
                            nullptr);
        EXPECT_EQ(back, dense) << "metadata rank " << rank;
        // The scatter placed logical element i at its strided offset.
        EXPECT_EQ(view[strides[0]], dense[n / shape[0]]) << "rank " << rank;
        ASSERT_EQ(cuda::free(device_view), cuda::Status::Success);
    }
}

TEST(StridedScatterTest, ImmediateLaunchersRejectBadMetadata) {
    float a = 0, b = 0;
    struct Case {
        U64 shape;
        U64 strides;
        const char *condition;
        const char *copy_message;
        const char *scatter_message;
    };
    const std::vector<Case> cases = {
        {{4},
         {1},
         "rank >= 2 && rank <= 4",
         "immediate strided copy supports only ranks 2 through 4",
         "immediate strided scatter supports only ranks 2 through 4"},
        {{1, 1, 1, 1, 1},
         {1, 1, 1, 1, 1},
         "rank >= 2 && rank <= 4",
         "immediate strided copy supports only ranks 2 through 4",
         "immediate strided scatter supports only ranks 2 through 4"},
        {{1, 1},
         {1},
         "shape.size() == strides.size()",
         "strided copy shape and stride ranks must match",
         "strided scatter shape and stride ranks must match"},
    };
    for (const Case &c : cases) {
        EXPECT_THAT(thrown_text([&] {
                        launch_strided_copy_immediate(&a, &b, c.shape, c.strides, 1, DataType::Float32, nullptr);
                    }),
                    StartsWith(contract_prefix(c.condition, c.copy_message)));
        EXPECT_THAT(thrown_text([&] {
                        launch_strided_scatter_immediate(&a, &b, c.shape, c.strides, 1, DataType::Float32, nullptr);
                    }),
                    StartsWith(contract_prefix(c.condition, c.scatter_message)));
    }
    EXPECT_THAT(
        thrown_text([&] { launch_strided_copy(nullptr, &b, nullptr, nullptr, 1, 1, DataType::Float32, nullptr); }),
        StartsWith(contract_prefix("input != nullptr && output != nullptr",
                                   "strided copy requires valid input and output pointers")));
    EXPECT_THAT(
        thrown_text([&] { launch_strided_scatter(&a, &b, nullptr, nullptr, 1, 1, DataType::Float32, nullptr); }),
        StartsWith(contract_prefix("shape != nullptr && strides != nullptr && rank > 0",
                                   "strided scatter requires non-empty shape metadata")));
    const U64 one{1};
    EXPECT_THAT(thrown_text([&] {
                    launch_strided_copy(&a, &b, one.data(), one.data(), 1, 1, static_cast<DataType>(99), nullptr);
                }),
                StartsWith(contract_prefix("false", "unsupported dtype reached exhaustive tensor dispatch")));
}

TEST(StridedScatterTest, Int32ToFloat32ScatterRoundsToNearestEven) {
    const std::vector<std::int32_t> src{16777217, -3, 5, 16777219};
    std::vector<float> out(8, -1.0f);
    const U64 shape{2, 2};
    const U64 strides{1, 4}; // transposed into a 2x4 buffer
    launch_strided_scatter_int32_to_float32(src.data(), out.data(), shape.data(), strides.data(), 2, 4, nullptr);
    EXPECT_EQ(out, (std::vector<float>{16777216.0f, 5, -1, -1, -3, 16777220.0f, -1, -1}));

    std::vector<float> untouched(8, -1.0f);
    const U64 shape3{1, 2, 2};
    launch_strided_scatter_int32_to_float32(src.data(), untouched.data(), shape3.data(), shape3.data(), 3, 4, nullptr);
    EXPECT_EQ(untouched, std::vector<float>(8, -1.0f));
}

TEST(StridedScatterTest, NarrowElementsMoveBitForBit) {
    const std::vector<std::uint16_t> halves{0x7E01, 0xFC00, 0x7C01, 0x0001};
    std::vector<std::uint16_t> half_out(4);
    launch_strided_copy_immediate(halves.data(), half_out.data(), {2, 2}, {1, 2}, 4, DataType::Float16, nullptr);
    EXPECT_EQ(half_out, (std::vector<std::uint16_t>{0x7E01, 0x7C01, 0xFC00, 0x0001}));

    const std::vector<std::uint8_t> bools{0, 2, 255, 1};
    std::vector<std::uint8_t> bool_out(4);
    launch_strided_scatter_immediate(bools.data(), bool_out.data(), {2, 2}, {1, 2}, 4, DataType::Bool, nullptr);
    EXPECT_EQ(bool_out, (std::vector<std::uint8_t>{0, 255, 2, 1}));
}

// --- the tensor copies that end in these launchers -----------------------------------------

bool breadcrumb_since(std::uint64_t sequence, std::string_view name) {
    for (const core::CudaBreadcrumb& crumb : core::cuda_breadcrumbs_most_recent_first()) {
        if (crumb.sequence > sequence && crumb.op != nullptr && name == crumb.op) {
            return true;
        }
    }
    return false;
}

// Row-major values of the permutation of an iota tensor of `dims`.
std::vector<float> permuted_iota(const std::vector<std::uint64_t>& dims, const std::vector<int>& axes) {
    const Tensor host = floats(iota_floats(TensorShape(dims).elements()), TensorShape(dims), Device::CPU);
    return values_of<float>(host.permute(std::span<const int>(axes)));
}

TEST(StridedRoutesTest, ContiguousOfDeviceViewsTakesTheLauncherForItsRank) {
    struct Case {
        std::vector<std::uint64_t> dims;
        std::vector<int> axes;
        const char* label; // null: the metadata launcher, which has no label of its own
    };
    const std::vector<Case> cases{
        {{2, 3}, {1, 0}, "tensor.strided.copy_rank2"},
        {{2, 3, 4}, {2, 0, 1}, "tensor.strided.copy_rank3"},
        {{2, 1, 3, 2}, {3, 2, 1, 0}, nullptr},
        {{2, 2, 1, 3, 2}, {4, 0, 3, 2, 1}, nullptr},
    };
    for (const Case& c : cases) {
        const TensorShape shape(c.dims);
        const Tensor base = floats(iota_floats(shape.elements()), shape, Device::CUDA);
        const Tensor view = base.permute(std::span<const int>(c.axes));
        const std::uint64_t before = core::current_cuda_breadcrumb_sequence();
        const Tensor dense = view.contiguous();
        EXPECT_TRUE(dense.is_contiguous());
        EXPECT_EQ(values_of<float>(dense), permuted_iota(c.dims, c.axes));
        if (c.label != nullptr) {
            EXPECT_TRUE(breadcrumb_since(before, c.label)) << c.label;
        }
    }
    // Rank 1 with a stride goes through the metadata launcher too.
    const Tensor column = floats(iota_floats(12), TensorShape{4, 3}, Device::CUDA).slice({{0, 4}, {1, 2}}).squeeze(1);
    EXPECT_THAT(values_of<float>(column), ElementsAre(1, 4, 7, 10));
}

TEST(StridedRoutesTest, CopyFromIntoDeviceViewsScattersInLogicalOrder) {
    struct Case {
        std::vector<std::uint64_t> dims;
        std::vector<int> axes;
        const char* label;
    };
    const std::vector<Case> cases{
        {{2, 3}, {1, 0}, "tensor.strided.scatter_rank2"},
        {{2, 3, 4}, {2, 0, 1}, "tensor.strided.scatter_rank3"},
        {{2, 2, 1, 3, 2}, {4, 0, 3, 2, 1}, nullptr},
    };
    for (const Case& c : cases) {
        const TensorShape shape(c.dims);
        Tensor base = Tensor::zeros(shape, Device::CUDA);
        Tensor view = base.permute(std::span<const int>(c.axes));
        const std::vector<float> wanted = iota_floats(shape.elements());
        const std::uint64_t before = core::current_cuda_breadcrumb_sequence();
        view.copy_from(floats(wanted, view.shape(), Device::CUDA));
        EXPECT_EQ(values_of<float>(view), wanted);
        if (c.label != nullptr) {
            EXPECT_TRUE(breadcrumb_since(before, c.label)) << c.label;
        }
    }
    // A strided rank-1 destination: every third element of the base.
    Tensor base = Tensor::zeros(TensorShape{4, 3}, Device::CUDA);
    Tensor column = base.slice({{0, 4}, {2, 3}}).squeeze(1);
    column.copy_from(floats({1, 2, 3, 4}, TensorShape{4}, Device::CUDA));
    EXPECT_EQ(values_of<float>(base), (std::vector<float>{0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4}));
}

TEST(StridedRoutesTest, Int32IntoAStridedFloatMatrixConvertsWhileScattering) {
    Tensor base = Tensor::zeros(TensorShape{2, 2}, Device::CUDA);
    Tensor view = base.transpose(0, 1);
    view.copy_from(ints({16777217, 1, -3, 2}, TensorShape{2, 2}, Device::CUDA));
    EXPECT_EQ(values_of<float>(base), (std::vector<float>{16777216.0f, -3, 1, 2}));
}

// Both copies read the source only after the work still pending on its stream.
TEST(StridedRoutesTest, DeviceCopiesWaitForTheSourcesStream) {
    OwnedStream producer;
    Tensor source;
    {
        core::CurrentCudaStreamGuard guard(producer.get());
        source = Tensor::full(TensorShape{2, 3}, 5.0f, Device::CUDA);
    }
    const Tensor transposed = source.transpose(0, 1);
    Tensor destination = Tensor::zeros(TensorShape{3, 2}, Device::CUDA);
    Tensor strided_destination = Tensor::zeros(TensorShape{2, 3}, Device::CUDA).transpose(0, 1);
    ASSERT_EQ(destination.stream(), nullptr);
    struct Case {
        const char* what;
        std::function<void()> copy;
    };
    const std::vector<Case> cases{
        {"contiguous", [&] { (void)transposed.contiguous(); }},
        {"copy_from dense", [&] { destination.copy_from(transposed); }},
        {"copy_from strided", [&] { strided_destination.copy_from(source.transpose(0, 1).contiguous()); }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(cuda::stream_query(nullptr), cuda::Status::Success);
        ASSERT_EQ(cuda::testing::hold_stream(producer.get()), cuda::Status::Success);
        c.copy();
        EXPECT_EQ(cuda::stream_query(nullptr), cuda::Status::NotReady) << c.what;
        ASSERT_EQ(cuda::testing::release_stream(producer.get()), cuda::Status::Success);
    }
    EXPECT_EQ(values_of<float>(destination), std::vector<float>(6, 5.0f));
    EXPECT_EQ(values_of<float>(strided_destination), std::vector<float>(6, 5.0f));
}

} // namespace
} // namespace vnh::core::tensor_ops
