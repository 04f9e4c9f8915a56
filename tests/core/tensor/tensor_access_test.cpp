#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_error.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using ::testing::StartsWith;
using namespace testing;

const std::string kTypeMismatch = contract_prefix("dtype_matches", "ptr<T>() type does not match tensor dtype");
const std::string kStale = "Attempted to access a stale tensor view after storage reallocation";

TEST(TensorAccessTest, EmptyValidTensorYieldsNull) {
    const Tensor empty(nullptr, TensorShape{0, 4}, Device::CUDA, DataType::Float32);
    EXPECT_EQ(empty.ptr<float>(), nullptr);
    EXPECT_EQ(empty.data_ptr(), nullptr);
}

TEST(TensorAccessTest, InvalidTensorFailsTheValidityContract) {
    const Tensor invalid;
    EXPECT_THAT(thrown_text([&] { (void)invalid.ptr<float>(); }),
                StartsWith(contract_prefix("tensor.is_valid()", "ptr<T>: invalid tensor (tensor=Tensor(invalid))")));
    EXPECT_THAT(thrown_text([&] { (void)invalid.data_ptr(); }),
                StartsWith(contract_prefix("tensor.is_valid()", "data_ptr: invalid tensor (tensor=Tensor(invalid))")));
}

struct TypeCase {
    DataType dtype;
    const char* requested;
    std::function<const void*(const Tensor&)> read;
    bool accepted;
};

TEST(TensorAccessTest, TypedPointersAcceptTheirDataTypes) {
    const auto as = [](auto tag) {
        using T = decltype(tag);
        return [](const Tensor& t) -> const void* { return t.ptr<T>(); };
    };
    const TypeCase cases[] = {
        {DataType::Float32, "float", as(float{}), true},
        {DataType::Float16, "half", as(half{}), true},
        {DataType::Float16, "float", as(float{}), false},
        {DataType::Int32, "int", as(int{}), true},
        {DataType::Int32, "unsigned int", as(0u), true},
        {DataType::UInt32, "unsigned int", as(0u), true},
        {DataType::UInt32, "int", as(int{}), false},
        {DataType::Int64, "int64_t", as(std::int64_t{}), true},
        {DataType::Int64, "int", as(int{}), false},
        {DataType::UInt8, "unsigned char", as(static_cast<unsigned char>(0)), true},
        {DataType::UInt8, "bool", as(false), true},
        {DataType::Bool, "unsigned char", as(static_cast<unsigned char>(0)), true},
        {DataType::Bool, "bool", as(false), true},
        {DataType::Bool, "float", as(float{}), false},
    };
    for (const TypeCase& c : cases) {
        const Tensor tensor = Tensor::empty(TensorShape{3}, Device::CPU, c.dtype, false);
        if (c.accepted) {
            EXPECT_EQ(c.read(tensor), tensor.data_ptr()) << dtype_name(c.dtype) << " as " << c.requested;
        } else {
            EXPECT_THAT(thrown_text([&] { (void)c.read(tensor); }), StartsWith(kTypeMismatch))
                << dtype_name(c.dtype) << " as " << c.requested;
        }
    }
    const Tensor any = Tensor::empty(TensorShape{3}, Device::CPU, DataType::UInt32, false);
    EXPECT_EQ(any.ptr<void>(), any.data_ptr());
    EXPECT_EQ(any.ptr<const unsigned int>(), any.data_ptr());
}

TEST(TensorAccessTest, OffsetViewsAddressTheirFirstElement) {
    const Tensor base = Tensor::empty(TensorShape{10}, Device::CUDA, DataType::Int64);
    const Tensor view = TensorInternals::create_offset_view(base, TensorShape{4}, RankedDims{1}, 3);
    EXPECT_EQ(static_cast<const std::byte*>(view.data_ptr()),
              static_cast<const std::byte*>(view.storage_ptr()) + 3 * sizeof(std::int64_t));
    EXPECT_EQ(view.ptr<std::int64_t>(), base.ptr<std::int64_t>() + 3);
}

TEST(TensorAccessTest, DeferredTensorsAreMaterialisedOnAccess) {
    const Tensor deferred = TensorInternals::make_deferred_expr_tensor(
        TensorShape{3}, Device::CUDA, DataType::Float32, [] { return floats({1, 2, 3}, TensorShape{3}, Device::CUDA); });
    ASSERT_TRUE(deferred.is_deferred());
    const float* values = deferred.ptr<float>();
    EXPECT_NE(values, nullptr);
    EXPECT_FALSE(deferred.is_deferred());
    EXPECT_TRUE(deferred.owns_memory());
    EXPECT_EQ(values_of<float>(deferred), (std::vector<float>{1, 2, 3}));
}

TEST(TensorAccessTest, BroadcastViewsAreDensifiedBeforeEscaping) {
    const Tensor row = floats({1, 2, 3}, TensorShape{3});
    const Tensor sibling = TensorInternals::create_view(row, TensorShape{3});
    const Tensor grid = TensorInternals::create_broadcast_view(row, TensorShape{2, 3}, {0, 1});
    const float* dense = grid.ptr<float>();
    EXPECT_TRUE(grid.is_contiguous());
    EXPECT_FALSE(grid.has_zero_stride());
    EXPECT_FALSE(grid.shares_storage_with(row));
    EXPECT_EQ(std::vector<float>(dense, dense + 6), (std::vector<float>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(values_of<float>(sibling), (std::vector<float>{1, 2, 3}));
}

TEST(TensorAccessTest, StaleViewsAreRefusedAndChecksRunInOrder) {
    Tensor base = floats({1, 2, 3, 4}, TensorShape{2, 2});
    const Tensor view = TensorInternals::create_view(base, TensorShape{4});
    base.reserve(4);
    EXPECT_EQ(thrown_text([&] { (void)view.ptr<float>(); }), kStale);
    EXPECT_EQ(thrown_text([&] { (void)view.data_ptr(); }), kStale);
    Tensor writable(view);
    EXPECT_EQ(thrown_text([&] { (void)writable.ptr<float>(); }), kStale);
    // The element type is checked before staleness.
    EXPECT_THAT(thrown_text([&] { (void)view.ptr<int>(); }), StartsWith(kTypeMismatch));
    EXPECT_THROW(TensorInternals::assert_view_not_stale(view), std::runtime_error);
}

TEST(TensorAccessTest, BumpingTheGenerationEndsEveryView) {
    Tensor base = floats({1, 2}, TensorShape{2});
    const Tensor view = TensorInternals::create_view(base, TensorShape{2});
    EXPECT_NO_THROW(TensorInternals::assert_view_not_stale(view));
    TensorInternals::bump_storage_generation(base);
    EXPECT_EQ(thrown_text([&] { TensorInternals::assert_view_not_stale(view); }), kStale);
    EXPECT_NO_THROW((void)base.data_ptr()); // the owner is not a view
}

struct DeviceTagCase {
    const char* memory;
    Device tag;
    const char* error; // empty: the pointer may escape
};

TEST(TensorAccessTest, DeviceTagMustMatchTheMemoryKind) {
    void* device_memory = nullptr;
    void* pinned_memory = nullptr;
    ASSERT_EQ(cuda::malloc(&device_memory, 64), cuda::Status::Success);
    ASSERT_EQ(cuda::malloc_host(&pinned_memory, 64), cuda::Status::Success);
    std::vector<float> heap_memory(16);
    const auto memory_of = [&](std::string_view kind) -> void* {
        if (kind == "device") {
            return device_memory;
        }
        return kind == "pinned" ? pinned_memory : heap_memory.data();
    };
    const DeviceTagCase cases[] = {
        {"device", Device::CUDA, ""},
        {"pinned", Device::CUDA, ""},
        {"pinned", Device::CPU, ""},
        {"heap", Device::CPU, ""},
        {"heap", Device::CUDA,
         "device-tag mismatch: CUDA-tagged tensor carries unregistered host storage — refusing raw-pointer escape"},
        {"device", Device::CPU,
         "device-tag mismatch: CPU-tagged tensor carries device (or managed) storage — refusing raw-pointer escape "
         "(would break cudaMemcpy HostToDevice)"},
    };
    for (const DeviceTagCase& c : cases) {
        const Tensor tensor = Tensor::from_blob(memory_of(c.memory), TensorShape{16}, c.tag, DataType::Float32);
        if (*c.error == '\0') {
            EXPECT_EQ(tensor.data_ptr(), memory_of(c.memory)) << c.memory;
            EXPECT_EQ(tensor.ptr<float>(), memory_of(c.memory)) << c.memory;
            continue;
        }
        try {
            (void)tensor.data_ptr();
            ADD_FAILURE() << c.memory << " tagged " << device_name(c.tag) << " escaped";
        } catch (const TensorError& error) {
            EXPECT_STREQ(error.what(), c.error);
            EXPECT_EQ(error.tensor_info(), "");
        }
        EXPECT_THROW((void)tensor.ptr<float>(), TensorError);
    }
    EXPECT_EQ(cuda::free(device_memory), cuda::Status::Success);
    EXPECT_EQ(cuda::free_host(pinned_memory), cuda::Status::Success);
}

TEST(TensorAccessTest, WritablePointersPreserveLazySnapshots) {
    Tensor base = floats({1, 2, 3}, TensorShape{3}, Device::CUDA);
    const std::shared_ptr<Tensor> snapshot = TensorInternals::create_lazy_snapshot(base);
    (void)TensorInternals::create_lazy_snapshot(base); // its deferred work is gone already
    ASSERT_TRUE(snapshot->shares_storage_with(base));

    // A read leaves the snapshot sharing the storage.
    (void)std::as_const(base).ptr<float>();
    EXPECT_TRUE(snapshot->shares_storage_with(base));

    float* values = base.ptr<float>();
    ASSERT_EQ(cuda::memset(values, 0, 3 * sizeof(float)), cuda::Status::Success);
    EXPECT_FALSE(snapshot->shares_storage_with(base));
    EXPECT_FALSE(snapshot->is_view());
    EXPECT_EQ(values_of<float>(*snapshot), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(values_of<float>(base), (std::vector<float>{0, 0, 0}));

    // Cells registered after the write are protected against the next one only.
    const std::shared_ptr<Tensor> later = TensorInternals::create_lazy_snapshot(base);
    (void)base.data_ptr();
    EXPECT_FALSE(later->shares_storage_with(base));
    EXPECT_EQ(values_of<float>(*later), (std::vector<float>{0, 0, 0}));
}

} // namespace
} // namespace vnh::core
