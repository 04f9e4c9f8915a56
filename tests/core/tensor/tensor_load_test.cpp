#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/nn/activation_arena.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/half.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/lazy/lazy_telemetry.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Tensor full_of(float value, Device device, DataType dtype, TensorShape shape = TensorShape{3}) {
    return Tensor::load(LoadOp::Full, args_of(shape, device, dtype, value));
}

cuda::MemoryType memory_type(const void* ptr) {
    cuda::PointerAttributes attributes;
    EXPECT_EQ(cuda::pointer_get_attributes(&attributes, ptr), cuda::Status::Success);
    return attributes.type;
}

// --- entry ---------------------------------------------------------------------------------

TEST(TensorLoadTest, EntryChecksDeviceDtypeAndOperationInOrder) {
    const LoadArgs bad_device = args_of(TensorShape{2}, static_cast<Device>(9), static_cast<DataType>(99));
    EXPECT_THAT(thrown_text([&] { (void)Tensor::load(LoadOp::Empty, bad_device); }),
                StartsWith(contract_prefix("args.device == Device::CPU || args.device == Device::CUDA",
                                           "tensor load received an invalid device")));
    const LoadArgs bad_dtype = args_of(TensorShape{2}, Device::CPU, static_cast<DataType>(99));
    EXPECT_THAT(thrown_text([&] { (void)Tensor::load(static_cast<LoadOp>(11), bad_dtype); }),
                StartsWith(contract_prefix("dtype_size(args.dtype) != 0", "tensor load received an invalid dtype")));
    EXPECT_THAT(thrown_text([] {
                    (void)Tensor::load(static_cast<LoadOp>(11), args_of(TensorShape{2}, Device::CPU, DataType::Float32));
                }),
                StartsWith(contract_prefix("static_cast<int>(op) >= static_cast<int>(LoadOp::Empty) && "
                                           "static_cast<int>(op) <= static_cast<int>(LoadOp::Multinomial)",
                                           "tensor load received an unknown operation")));
}

// --- Empty ---------------------------------------------------------------------------------

TEST(TensorLoadTest, EmptyTakesMemoryByDeviceAndPinnedFlag) {
    const cuda::Stream before = getCurrentCUDAStream();
    const Tensor device = Tensor::load(LoadOp::Empty, args_of(TensorShape{2, 3}, Device::CUDA, DataType::Float32));
    EXPECT_EQ(memory_type(device.data_ptr()), cuda::MemoryType::Device);
    EXPECT_TRUE(CudaMemoryPool::instance().find_allocation(device.storage_ptr()).has_value());
    EXPECT_EQ(device.stream(), before);
    EXPECT_EQ(device.strides(), (TensorShape{2, 3}.strides()));
    EXPECT_TRUE(device.is_contiguous());
    EXPECT_FALSE(device.is_view());
    EXPECT_FALSE(device.is_external_storage());

    const Tensor pinned = Tensor::load(LoadOp::Empty, args_of(TensorShape{4}, Device::CPU, DataType::Int64));
    EXPECT_EQ(memory_type(pinned.data_ptr()), cuda::MemoryType::Host);
    EXPECT_EQ(pinned.bytes(), 32u);

    const Tensor pageable =
        Tensor::load(LoadOp::Empty, args_of(TensorShape{4}, Device::CPU, DataType::UInt8, {}, false));
    EXPECT_EQ(memory_type(pageable.data_ptr()), cuda::MemoryType::Unregistered);
    EXPECT_EQ(memory_type(Tensor::empty_unpinned(TensorShape{2}).data_ptr()), cuda::MemoryType::Unregistered);
    EXPECT_EQ(memory_type(Tensor::empty_pageable_host(TensorShape{2}).data_ptr()), cuda::MemoryType::Unregistered);
    EXPECT_EQ(memory_type(Tensor::empty(TensorShape{2}, Device::CPU).data_ptr()), cuda::MemoryType::Host);
}

TEST(TensorLoadTest, EmptyIdsAreFreshAndTelemetryCountsBytes) {
    Tensor::reset_lazy_telemetry();
    const Tensor a = Tensor::empty(TensorShape{3}, Device::CPU, DataType::Float32, false);
    const Tensor b = Tensor::empty(TensorShape{0}, Device::CPU, DataType::Float32, false);
    EXPECT_NE(a.debug_id(), b.debug_id());
    const LazyTelemetrySnapshot snapshot = Tensor::lazy_telemetry_snapshot();
    EXPECT_GE(snapshot.materialized_bytes, 12u);
}

TEST(TensorLoadTest, ZeroElementLoadsAreValidAndOwnNothing) {
    for (const Device device : kDevices) {
        const std::vector<std::pair<LoadOp, LoadArgs::Args>> cases = {
            {LoadOp::Empty, {}},
            {LoadOp::Full, 2.0f},
            {LoadOp::Uniform, std::pair<float, float>{0.0f, 1.0f}},
            {LoadOp::Normal, std::pair<float, float>{0.0f, 1.0f}},
            {LoadOp::Randint, std::pair<int, int>{0, 4}},
            {LoadOp::Bernoulli, 0.5f},
        };
        for (const auto& [op, args] : cases) {
            const DataType dtype = op == LoadOp::Randint ? DataType::Int32 : DataType::Float32;
            const Tensor t = Tensor::load(op, args_of(TensorShape{0, 4}, device, dtype, args));
            EXPECT_TRUE(t.is_valid()) << static_cast<int>(op);
            EXPECT_EQ(TensorInternals::raw_data(t), nullptr);
            EXPECT_EQ(t.numel(), 0u);
            EXPECT_NE(TensorInternals::storage_meta(t), nullptr);
        }
        const Tensor eye = Tensor::load(LoadOp::Eye, args_of(TensorShape{0, 3}, device, DataType::Float32));
        EXPECT_TRUE(eye.is_valid());
        EXPECT_EQ(TensorInternals::raw_data(eye), nullptr);
    }
}

TEST(TensorLoadTest, EmptyByteCountOverflowIsAContractFailure) {
    const TensorShape huge{std::uint64_t{1} << 62};
    EXPECT_THAT(thrown_text([&] { (void)Tensor::load(LoadOp::Empty, args_of(huge, Device::CPU, DataType::Float32)); }),
                StartsWith(contract_prefix("result.shape_.elements() == 0 || dtype_size(result.dtype_) <= "
                                           "std::numeric_limits<size_t>::max() / result.shape_.elements()",
                                           "tensor allocation byte count overflow")));
}

TEST(TensorLoadTest, HostAllocationFailuresNameTheMemoryKind) {
    cuda::testing::fail_nth_allocation(1, cuda::testing::pinned_allocation);
    EXPECT_EQ(thrown_text([] { (void)Tensor::empty(TensorShape{256}, Device::CPU, DataType::Float32, true); }),
              "Out of memory: failed to allocate 1024 bytes (0.00 GB) of pinned memory.");
    cuda::testing::fail_nth_allocation(0);

    const std::uint64_t bytes = std::uint64_t{1} << 61;
    EXPECT_EQ(thrown_text([] {
                  (void)Tensor::empty(TensorShape{std::uint64_t{1} << 59}, Device::CPU, DataType::Float32, false);
              }),
              fmt::format("Out of memory: failed to allocate {} bytes (2147483648.00 GB) of CPU memory.", bytes));
}

TEST(TensorLoadTest, ActivationArenaServesDeviceLoadsFirst) {
    nn::ActivationArena arena;
    const cuda::Stream stream = getCurrentCUDAStream();
    // The first pass only measures: it misses, so the block grows to its demand at `end`.
    arena.begin(stream);
    EXPECT_EQ(arena.try_alloc(4096), nullptr);
    arena.end();
    ASSERT_GE(arena.capacity(), 4096u);

    arena.begin(stream);
    {
        nn::ActivationArenaGuard guard(arena);
        Tensor inside = Tensor::zeros(TensorShape{1024}, Device::CUDA, DataType::Float32);
        EXPECT_EQ(TensorInternals::raw_data(inside), arena.base());
        EXPECT_TRUE(inside.is_external_storage());
        EXPECT_EQ(inside.external_storage_kind(), "nn.arena");
        EXPECT_EQ(inside.external_storage_owner(), arena.owner());
        EXPECT_EQ(raw_values<float>(inside), std::vector<float>(1024, 0.0f));

        // Too big for the block: taken from the pool instead.
        const Tensor spill = Tensor::empty(TensorShape{4096}, Device::CUDA, DataType::Float32);
        EXPECT_FALSE(spill.is_external_storage());
        EXPECT_TRUE(CudaMemoryPool::instance().find_allocation(spill.storage_ptr()).has_value());

        // Host loads never use the arena.
        EXPECT_FALSE(Tensor::empty(TensorShape{4}, Device::CPU, DataType::Float32).is_external_storage());
        const long before = arena.owner().use_count();
        inside = Tensor{};
        EXPECT_EQ(arena.owner().use_count(), before - 2); // the storage's copy and the metadata's
    }
    arena.end();
    EXPECT_FALSE(Tensor::empty(TensorShape{4}, Device::CUDA, DataType::Float32).is_external_storage());
}

// --- Full ----------------------------------------------------------------------------------

TEST(TensorLoadTest, FullWritesEveryDtypeOnBothDevices) {
    for (const Device device : kDevices) {
        SCOPED_TRACE(device == Device::CUDA ? "cuda" : "cpu");
        EXPECT_EQ(raw_values<float>(full_of(2.5f, device, DataType::Float32)), std::vector<float>(3, 2.5f));
        EXPECT_EQ(raw_values<float>(full_of(0.0f, device, DataType::Float32)), std::vector<float>(3, 0.0f));
        EXPECT_TRUE(std::signbit(raw_values<float>(full_of(-0.0f, device, DataType::Float32))[1]));
        const auto halves = raw_values<half>(full_of(1.5f, device, DataType::Float16));
        EXPECT_EQ(halves[0].bits, half(1.5f).bits);
        EXPECT_EQ(halves[2].bits, half(1.5f).bits);
        EXPECT_EQ(raw_values<half>(full_of(0.0f, device, DataType::Float16))[1].bits, 0u);
        EXPECT_EQ(raw_values<std::int32_t>(full_of(3.9f, device, DataType::Int32)), std::vector<std::int32_t>(3, 3));
        EXPECT_EQ(raw_values<std::int32_t>(full_of(-3.9f, device, DataType::Int32)), std::vector<std::int32_t>(3, -3));
        EXPECT_EQ(raw_values<std::int32_t>(full_of(2147483520.0f, device, DataType::Int32))[0], 2147483520);
        EXPECT_EQ(raw_values<std::int64_t>(full_of(-7.5f, device, DataType::Int64)), std::vector<std::int64_t>(3, -7));
        EXPECT_EQ(raw_values<std::int64_t>(full_of(0.0f, device, DataType::Int64)), std::vector<std::int64_t>(3, 0));
        EXPECT_EQ(raw_values<std::uint8_t>(full_of(7.8f, device, DataType::UInt8)), std::vector<std::uint8_t>(3, 7));
        EXPECT_EQ(raw_values<std::uint8_t>(full_of(255.0f, device, DataType::UInt8)),
                  std::vector<std::uint8_t>(3, 255));
        EXPECT_EQ(raw_values<std::uint8_t>(full_of(0.5f, device, DataType::Bool)), std::vector<std::uint8_t>(3, 1));
        EXPECT_EQ(raw_values<std::uint8_t>(full_of(0.0f, device, DataType::Bool)), std::vector<std::uint8_t>(3, 0));
        const auto nan = raw_values<float>(full_of(NAN, device, DataType::Float32));
        EXPECT_TRUE(std::isnan(nan[0]));
        EXPECT_EQ(raw_values<half>(full_of(INFINITY, device, DataType::Float16))[0].bits, 0x7C00u);
        EXPECT_TRUE(std::isnan(static_cast<float>(raw_values<half>(full_of(NAN, device, DataType::Float16))[2])));
    }
}

// A UInt32 constant used to allocate without writing, leaving zeros() uninitialised.
TEST(TensorLoadTest, FullOfUInt32WritesTheValue) {
    for (const Device device : kDevices) {
        // Dirty the memory the pool or heap is likely to hand out next.
        {
            const Tensor dirty = full_of(123.0f, device, DataType::Int32, TensorShape{64});
        }
        EXPECT_EQ(raw_values<std::uint32_t>(Tensor::zeros(TensorShape{64}, device, DataType::UInt32)),
                  std::vector<std::uint32_t>(64, 0u));
        EXPECT_EQ(raw_values<std::uint32_t>(full_of(4000000000.0f, device, DataType::UInt32)),
                  std::vector<std::uint32_t>(3, 4000000000u));
        EXPECT_EQ(raw_values<std::uint32_t>(full_of(9.7f, device, DataType::UInt32)), std::vector<std::uint32_t>(3, 9u));
    }
    EXPECT_THAT(thrown_text([] { (void)full_of(-1.0f, Device::CPU, DataType::UInt32); }),
                HasSubstr("UInt32 constant is outside the representable range"));
    EXPECT_THAT(thrown_text([] { (void)full_of(4294967296.0f, Device::CPU, DataType::UInt32); }),
                HasSubstr("UInt32 constant is outside the representable range"));
}

TEST(TensorLoadTest, FullRangeChecks) {
    const std::string non_finite = contract_prefix("floating_dtype || std::isfinite(value)",
                                                   "non-finite full/constant values require a floating-point dtype");
    const std::string float16 = contract_prefix(
        "args.dtype != DataType::Float16 || !std::isfinite(value) || std::abs(value) <= 65504.0f",
        "Float16 constant is outside the finite representable range");
    const std::string int32 = contract_prefix(
        "args.dtype != DataType::Int32 || (value >= static_cast<float>(std::numeric_limits<int32_t>::lowest()) && "
        "value <= std::nextafter( static_cast<float>(std::numeric_limits<int32_t>::max()), 0.0f))",
        "Int32 constant is outside the representable range");
    const std::string int64 = contract_prefix(
        "args.dtype != DataType::Int64 || (value >= static_cast<float>(std::numeric_limits<int64_t>::lowest()) && "
        "value <= std::nextafter( static_cast<float>(std::numeric_limits<int64_t>::max()), 0.0f))",
        "Int64 constant is outside the representable range");
    const std::string uint8 = contract_prefix("args.dtype != DataType::UInt8 || (value >= 0.0f && value <= 255.0f)",
                                              "UInt8 constant must be in [0, 255]");
    struct Case {
        float value;
        DataType dtype;
        std::string error; // empty: accepted
    };
    const std::vector<Case> cases = {
        {INFINITY, DataType::Float32, ""},
        {NAN, DataType::Float16, ""},
        {NAN, DataType::Int32, non_finite},
        {INFINITY, DataType::Bool, non_finite},
        {-INFINITY, DataType::UInt8, non_finite},
        {65504.0f, DataType::Float16, ""},
        {65505.0f, DataType::Float16, float16},
        {-65520.0f, DataType::Float16, float16},
        {2147483520.0f, DataType::Int32, ""},
        {2147483648.0f, DataType::Int32, int32},
        {-2147483648.0f, DataType::Int32, ""},
        {9223371487098961920.0f, DataType::Int64, ""},
        {9223372036854775808.0f, DataType::Int64, int64},
        {255.0f, DataType::UInt8, ""},
        {255.5f, DataType::UInt8, uint8},
        {-1.0f, DataType::UInt8, uint8},
    };
    for (const Case& c : cases) {
        const std::string text = thrown_text([&] { (void)full_of(c.value, Device::CPU, c.dtype); });
        if (c.error.empty()) {
            EXPECT_EQ(text, "") << c.value;
        } else {
            EXPECT_THAT(text, StartsWith(c.error)) << c.value;
        }
    }
    EXPECT_THAT(thrown_text([] {
                    (void)Tensor::load(LoadOp::Full, args_of(TensorShape{2}, Device::CPU, DataType::Float32));
                }),
                StartsWith(contract_prefix("std::holds_alternative<float>(args.args)",
                                           "constant tensor load requires a float value")));
}

TEST(TensorLoadTest, ConstantFactories) {
    for (const Device device : kDevices) {
        EXPECT_EQ(raw_values<float>(Tensor::ones(TensorShape{2, 2}, device)), std::vector<float>(4, 1.0f));
        EXPECT_EQ(raw_values<float>(Tensor::full(TensorShape{3}, -2.0f, device)), std::vector<float>(3, -2.0f));
        EXPECT_EQ(raw_values<std::int32_t>(Tensor::zeros(TensorShape{3}, device, DataType::Int32)),
                  std::vector<std::int32_t>(3, 0));
        const Tensor yes = Tensor::full_bool(TensorShape{2}, true, device);
        EXPECT_EQ(yes.dtype(), DataType::Bool);
        EXPECT_EQ(raw_values<std::uint8_t>(yes), std::vector<std::uint8_t>(2, 1));
        EXPECT_EQ(raw_values<std::uint8_t>(Tensor::ones_bool(TensorShape{2}, device)), std::vector<std::uint8_t>(2, 1));
        EXPECT_EQ(raw_values<std::uint8_t>(Tensor::zeros_bool(TensorShape{2}, device)), std::vector<std::uint8_t>(2, 0));
        EXPECT_EQ(raw_values<std::uint8_t>(Tensor::full_bool(TensorShape{2}, false, device)),
                  std::vector<std::uint8_t>(2, 0));
    }
    // A large constant takes the parallel host loop.
    const auto many = raw_values<float>(Tensor::full(TensorShape{100000}, 4.0f, Device::CPU));
    EXPECT_EQ(many, std::vector<float>(100000, 4.0f));
}

// --- Arange ----------------------------------------------------------------------------------

Tensor arange_of(float start, float end, float step, Device device, DataType dtype, bool pinned = true) {
    return Tensor::load(LoadOp::Arange, args_of(TensorShape{}, device, dtype,
                                                std::tuple<float, float, float>{start, end, step}, pinned));
}

TEST(TensorLoadTest, ArangeValues) {
    for (const Device device : kDevices) {
        EXPECT_EQ(raw_values<float>(arange_of(0, 10, 3, device, DataType::Float32)),
                  (std::vector<float>{0, 3, 6, 9}));
        EXPECT_EQ(raw_values<float>(arange_of(10, 0, -3, device, DataType::Float32)),
                  (std::vector<float>{10, 7, 4, 1}));
        EXPECT_EQ(raw_values<std::int32_t>(arange_of(0.5f, 3, 1, device, DataType::Int32)),
                  (std::vector<std::int32_t>{0, 1, 2}));
        const Tensor none = arange_of(0, 0, 1, device, DataType::Float32);
        EXPECT_EQ(none.shape(), TensorShape{0});
        EXPECT_TRUE(none.is_valid());
        EXPECT_EQ(none.device(), device);
        const Tensor ranged = arange_of(0, 1, 0.25f, device, DataType::Float32);
        EXPECT_EQ(ranged.shape(), TensorShape{4});
        EXPECT_EQ(ranged.stream(), getCurrentCUDAStream());
    }
    const Tensor factory = Tensor::arange(4.0f);
    EXPECT_EQ(factory.device(), Device::CUDA);
    EXPECT_EQ(raw_values<float>(factory), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(raw_values<float>(Tensor::arange(1.0f, 2.0f, 0.5f)), (std::vector<float>{1.0f, 1.5f}));
}

TEST(TensorLoadTest, ArangeOnTheHostIsAlwaysPinned) {
    const Tensor t = arange_of(0, 4, 1, Device::CPU, DataType::Float32, false);
    EXPECT_EQ(memory_type(t.data_ptr()), cuda::MemoryType::Host);
}

TEST(TensorLoadTest, ArangeChecks) {
    struct Case {
        LoadArgs::Args args;
        DataType dtype;
        std::string condition;
        std::string message;
    };
    using Range = std::tuple<float, float, float>;
    const std::vector<Case> cases = {
        {1.0f, DataType::Float32, "(std::holds_alternative<std::tuple<float, float, float>>(args.args))",
         "arange load requires start, end, and step values"},
        {Range{0, 1, 1}, DataType::Int64, "args.dtype == DataType::Float32 || args.dtype == DataType::Int32",
         "arange supports only Float32 and Int32"},
        {Range{0, INFINITY, 1}, DataType::Float32, "std::isfinite(start) && std::isfinite(end) && std::isfinite(step)",
         "arange bounds and step must be finite"},
        {Range{0, 5, 0}, DataType::Float32, "step != 0.0f", "arange step cannot be zero"},
        {Range{0, 10, -1}, DataType::Float32, "extent * static_cast<long double>(step) >= 0.0L",
         "arange step points away from the end value"},
        {Range{0, 3e38f, 1e-30f}, DataType::Float32,
         "std::isfinite(count_value) && count_value >= 0.0L && count_value <= "
         "static_cast<long double>(std::numeric_limits<size_t>::max())",
         "arange element count is not representable"},
        {Range{0, 9223372036854775808.0f, 1}, DataType::Float32,
         "count == 0 || dtype_size(args.dtype) <= std::numeric_limits<size_t>::max() / count",
         "arange allocation byte count overflow"},
        {Range{2147483520.0f, 2147483904.0f, 256.0f}, DataType::Int32,
         "minimum >= static_cast<double>(std::numeric_limits<int32_t>::lowest()) && maximum <= "
         "static_cast<double>(std::numeric_limits<int32_t>::max())",
         "Int32 arange values are outside the representable range"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text([&] {
                        (void)Tensor::load(LoadOp::Arange, args_of(TensorShape{}, Device::CPU, c.dtype, c.args));
                    }),
                    StartsWith(contract_prefix(c.condition, c.message)));
    }
}

// --- Eye -------------------------------------------------------------------------------------

TEST(TensorLoadTest, EyePlacesOnesOnTheMainDiagonal) {
    for (const Device device : kDevices) {
        EXPECT_EQ(raw_values<float>(Tensor::eye(2, 3, device)), (std::vector<float>{1, 0, 0, 0, 1, 0}));
        EXPECT_EQ(raw_values<float>(Tensor::eye(3, 2, device)), (std::vector<float>{1, 0, 0, 1, 0, 0}));
        EXPECT_EQ(raw_values<float>(Tensor::eye(2, device)), (std::vector<float>{1, 0, 0, 1}));
    }
    EXPECT_THAT(thrown_text([] {
                    (void)Tensor::load(LoadOp::Eye, args_of(TensorShape{3}, Device::CPU, DataType::Float32));
                }),
                StartsWith(contract_prefix("args.shape.rank() == 2", "eye requires a rank-2 output shape")));
    EXPECT_THAT(thrown_text([] {
                    (void)Tensor::load(LoadOp::Eye, args_of(TensorShape{2, 2}, Device::CPU, DataType::Int32));
                }),
                StartsWith(contract_prefix("args.dtype == DataType::Float32", "eye currently supports only Float32")));
}

// --- FromCPU and FromCUDA ---------------------------------------------------------------------

TEST(TensorLoadTest, FromCpuOnTheHostSharesTheCallersMemory) {
    std::vector<float> buffer = {1, 2, 3, 4};
    Tensor view = Tensor::load(LoadOp::FromCPU,
                               args_of(TensorShape{2, 2}, Device::CPU, DataType::Float32, static_cast<void*>(buffer.data())));
    EXPECT_TRUE(view.is_view());
    EXPECT_EQ(view.stream(), nullptr);
    view.ptr<float>()[3] = 9.0f;
    EXPECT_EQ(buffer[3], 9.0f);

    const Tensor copied = Tensor::load(
        LoadOp::FromCPU, args_of(TensorShape{4}, Device::CUDA, DataType::Float32, static_cast<void*>(buffer.data())));
    EXPECT_EQ(copied.device(), Device::CUDA);
    EXPECT_FALSE(copied.is_view());
    EXPECT_EQ(raw_values<float>(copied), (std::vector<float>{1, 2, 3, 9}));
}

TEST(TensorLoadTest, FromCudaViewsOrCopiesDeviceMemory) {
    const Tensor source = Tensor::full(TensorShape{3}, 5.0f, Device::CUDA, DataType::Float32);
    void* device_ptr = TensorInternals::raw_data(source);
    const Tensor view =
        Tensor::load(LoadOp::FromCUDA, args_of(TensorShape{3}, Device::CUDA, DataType::Float32, device_ptr));
    EXPECT_TRUE(view.is_view());
    EXPECT_EQ(TensorInternals::raw_data(view), device_ptr);
    EXPECT_EQ(view.stream(), getCurrentCUDAStream());
    const Tensor host =
        Tensor::load(LoadOp::FromCUDA, args_of(TensorShape{3}, Device::CPU, DataType::Float32, device_ptr));
    EXPECT_EQ(host.device(), Device::CPU);
    EXPECT_EQ(raw_values<float>(host), std::vector<float>(3, 5.0f));
}

TEST(TensorLoadTest, FromPointerChecks) {
    for (const LoadOp op : {LoadOp::FromCPU, LoadOp::FromCUDA}) {
        const std::string name = op == LoadOp::FromCPU ? "FromCPU" : "FromCUDA";
        EXPECT_THAT(thrown_text([&] { (void)Tensor::load(op, args_of(TensorShape{0}, Device::CPU, DataType::Float32)); }),
                    StartsWith(contract_prefix("std::holds_alternative<void*>(args.args)",
                                               name + " load requires a source pointer")));
        EXPECT_THAT(thrown_text([&] {
                        (void)Tensor::load(op, args_of(TensorShape{0}, Device::CPU, DataType::Float32,
                                                       static_cast<void*>(nullptr)));
                    }),
                    StartsWith(contract_prefix("src_ptr != nullptr", name + " requires a non-null source pointer")));
    }
}

} // namespace
} // namespace vnh::core
