#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/log_capture.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_error.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_storage.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using Kind = Tensor::StorageAccountingKind;
using ::testing::StartsWith;
using testing::contract_prefix;
using testing::floats;
using testing::thrown_text;
using testing::values_of;

// One kind's four counters as the summary prints them (MiB with two decimals).
struct Counters {
    double live_mib = 0;
    unsigned long long live_allocs = 0;
    double total_mib = 0;
    unsigned long long total_allocs = 0;
};

Counters counters_of(const char* label) {
    const std::string summary = Tensor::storage_memory_summary();
    const std::size_t at = summary.find(std::string(label) + ": ");
    EXPECT_NE(at, std::string::npos) << summary;
    Counters c;
    const std::string format = std::string(label) + ": live=%lf MiB/%llu allocs, total=%lf MiB/%llu allocs";
    EXPECT_EQ(std::sscanf(summary.c_str() + at, format.c_str(), &c.live_mib, &c.live_allocs, &c.total_mib,
                          &c.total_allocs),
              4)
        << summary;
    return c;
}

struct SizeCase {
    TensorShape shape;
    std::uint64_t capacity;
    DataType dtype;
    std::uint64_t bytes;
};

TEST(TensorStorageTest, StorageByteSizes) {
    const SizeCase cases[] = {
        {TensorShape{10, 3}, 0, DataType::Float32, 120},
        {TensorShape{10, 3}, 16, DataType::Float32, 192},
        {TensorShape{}, 0, DataType::Float16, 2},
        {TensorShape{0, 8}, 4, DataType::Int64, 256},
        {TensorShape{7}, 0, DataType::Bool, 7},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(TensorInternals::storage_allocation_bytes(c.shape, c.capacity, c.dtype), c.bytes) << c.shape.str();
    }
}

TEST(TensorStorageTest, StorageByteSizeContracts) {
    EXPECT_THAT(thrown_text([] { (void)TensorInternals::storage_allocation_bytes(TensorShape{10, 3}, 5, DataType::Float32); }),
                StartsWith(contract_prefix("rows >= shape.dims()[0]",
                                           "tensor capacity cannot be smaller than its logical row count")));
    EXPECT_THAT(thrown_text([] { (void)TensorInternals::storage_allocation_bytes(TensorShape{}, 1, DataType::Float16); }),
                StartsWith(contract_prefix("capacity == 0", "scalar tensor storage cannot have row capacity")));
    EXPECT_THAT(thrown_text([] {
                    (void)TensorInternals::storage_allocation_bytes(TensorShape{1}, 0, static_cast<DataType>(7));
                }),
                StartsWith(contract_prefix("is_supported_dtype(dtype)",
                                           "tensor storage allocation received an invalid dtype")));
    // The shape itself fits 64 bits only because its first extent is 0; the row does not.
    constexpr std::uint64_t k2to40 = std::uint64_t{1} << 40;
    EXPECT_THAT(thrown_text([] {
                    (void)TensorInternals::storage_allocation_bytes(TensorShape{0, k2to40, k2to40}, 0,
                                                                    DataType::Float32);
                }),
                StartsWith(contract_prefix("left == 0 || right <= std::numeric_limits<size_t>::max() / left",
                                           "tensor row size overflow (left=1099511627776, right=1099511627776)")));
    EXPECT_THAT(thrown_text([] {
                    (void)TensorInternals::storage_allocation_bytes(TensorShape{0, k2to40}, k2to40, DataType::Int64);
                }),
                StartsWith(contract_prefix("left == 0 || right <= std::numeric_limits<size_t>::max() / left",
                                           "tensor storage element count size overflow (left=1099511627776, "
                                           "right=1099511627776)")));
}

TEST(TensorStorageTest, AccountingCountsAndClampsAtZero) {
    const Counters before = counters_of("vulkan_external");
    TensorInternals::record_storage_allocation(Kind::VulkanExternal, 0);
    const Counters unchanged = counters_of("vulkan_external");
    EXPECT_EQ(unchanged.total_allocs, before.total_allocs);

    constexpr std::uint64_t kMiB = 1u << 20;
    TensorInternals::record_storage_allocation(Kind::VulkanExternal, 2 * kMiB);
    const Counters allocated = counters_of("vulkan_external");
    EXPECT_DOUBLE_EQ(allocated.live_mib, before.live_mib + 2.0);
    EXPECT_EQ(allocated.live_allocs, before.live_allocs + 1);
    EXPECT_DOUBLE_EQ(allocated.total_mib, before.total_mib + 2.0);
    EXPECT_EQ(allocated.total_allocs, before.total_allocs + 1);

    TensorInternals::record_storage_deallocation(Kind::VulkanExternal, allocated.live_mib * kMiB + 5 * kMiB);
    const Counters released = counters_of("vulkan_external");
    EXPECT_DOUBLE_EQ(released.live_mib, 0.0);
    EXPECT_EQ(released.live_allocs, allocated.live_allocs - 1);
    EXPECT_DOUBLE_EQ(released.total_mib, allocated.total_mib);
    EXPECT_EQ(released.total_allocs, allocated.total_allocs);

    TensorInternals::record_storage_allocation(static_cast<Kind>(2), kMiB); // unknown kinds are ignored
    EXPECT_THAT(Tensor::storage_memory_summary(),
                StartsWith("Tensor storage accounting: cuda_direct: live="));
}

TEST(TensorStorageTest, SummaryLogLines) {
    testing::LogCapture log;
    const std::string summary = Tensor::storage_memory_summary();
    Tensor::log_storage_memory();
    Tensor::log_storage_memory("after epoch");
    EXPECT_EQ(log.matching(summary).size(), 1u);
    EXPECT_EQ(log.matching("after epoch - " + summary).size(), 1u);
}

TEST(TensorStorageTest, EmptyAllocatesByDevice) {
    const Tensor device = Tensor::empty(TensorShape{4, 4}, Device::CUDA, DataType::Float32);
    cuda::PointerAttributes attributes;
    ASSERT_EQ(cuda::pointer_get_attributes(&attributes, device.data_ptr()), cuda::Status::Success);
    EXPECT_EQ(attributes.type, cuda::MemoryType::Device);
    EXPECT_NE(try_live_cuda_memory_pool(), nullptr);
    EXPECT_TRUE(CudaMemoryPool::instance().find_allocation(device.storage_ptr()).has_value());

    const Tensor pinned = Tensor::empty(TensorShape{4}, Device::CPU, DataType::Int32, true);
    ASSERT_EQ(cuda::pointer_get_attributes(&attributes, pinned.data_ptr()), cuda::Status::Success);
    EXPECT_EQ(attributes.type, cuda::MemoryType::Host);

    const Tensor pageable = Tensor::empty_unpinned(TensorShape{4}, DataType::Int32);
    ASSERT_EQ(cuda::pointer_get_attributes(&attributes, pageable.data_ptr()), cuda::Status::Success);
    EXPECT_EQ(attributes.type, cuda::MemoryType::Unregistered);

    const Tensor nothing = Tensor::empty(TensorShape{0, 3}, Device::CUDA, DataType::Float32);
    EXPECT_TRUE(nothing.is_valid());
    EXPECT_TRUE(nothing.owns_memory());
    EXPECT_EQ(nothing.data_ptr(), nullptr);
}

TEST(TensorStorageTest, ExternalOwnerKeepsStorageAliveAndIsCounted) {
    const Counters before = counters_of("vulkan_external");
    auto buffer = std::make_shared<std::vector<float>>(12, 1.5f);
    std::weak_ptr<std::vector<float>> watch = buffer;
    {
        Tensor external = Tensor::from_external_owner(buffer->data(), TensorShape{4, 3}, Device::CPU,
                                                      DataType::Float32, buffer, std::nullopt, std::nullopt,
                                                      std::string("vulkan.image"));
        buffer.reset();
        EXPECT_EQ(external.capacity(), 4u);
        EXPECT_EQ(external.logical_size(), 4u);
        EXPECT_TRUE(external.is_external_storage());
        EXPECT_TRUE(external.owns_memory());
        EXPECT_EQ(external.external_storage_kind(), "vulkan.image");
        EXPECT_EQ(counters_of("vulkan_external").live_allocs, before.live_allocs + 1);
        const Tensor copy(external);
        external = Tensor{};
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(values_of<float>(copy)[11], 1.5f);
        EXPECT_THAT(copy.str(), ::testing::HasSubstr(", external=vulkan.image)"));
    }
    EXPECT_TRUE(watch.expired());
    const Counters after = counters_of("vulkan_external");
    EXPECT_EQ(after.live_allocs, before.live_allocs);
    EXPECT_DOUBLE_EQ(after.live_mib, before.live_mib);
    EXPECT_EQ(after.total_allocs, before.total_allocs + 1);

    auto owner = std::make_shared<int>(0);
    const Tensor unlabeled = Tensor::from_external_owner(nullptr, TensorShape{0, 3}, Device::CUDA, DataType::Float32,
                                                         owner);
    EXPECT_TRUE(unlabeled.is_valid());
    EXPECT_TRUE(unlabeled.owns_memory());
    EXPECT_EQ(unlabeled.data_ptr(), nullptr);
    EXPECT_EQ(unlabeled.capacity(), 0u);
    EXPECT_EQ(unlabeled.external_storage_kind(), "external.unlabeled");
    EXPECT_THAT(thrown_text([&] {
                    (void)Tensor::from_external_owner(owner.get(), TensorShape{4, 3}, Device::CPU, DataType::Float32,
                                                      owner, 2);
                }),
                StartsWith(contract_prefix("shape.rank() == 0 || effective_capacity >= shape[0]",
                                           "from_external_owner capacity is smaller than the logical row count")));
    EXPECT_THAT(thrown_text([&] {
                    (void)Tensor::from_external_owner(owner.get(), TensorShape{}, Device::CPU, DataType::Float32,
                                                      owner, 3);
                }),
                StartsWith(contract_prefix("capacity == 0", "scalar tensor storage cannot have row capacity")));
    EXPECT_THAT(thrown_text([&] {
                    (void)Tensor::from_external_owner(owner.get(), TensorShape{1}, Device::CPU, DataType::Float32,
                                                      nullptr);
                }),
                StartsWith(contract_prefix("owner != nullptr", "from_external_owner requires a valid owner")));
}

TEST(TensorStorageTest, DirectZeroTensorsAreCountedAndCleared) {
    const Counters before = counters_of("cuda_direct");
    {
        // 4 rows of 65536 floats: 1 MiB, of which 2 rows are in use.
        const Tensor zeros = Tensor::zeros_direct(TensorShape{2, 65536}, 4, Device::CUDA, DataType::Float32);
        EXPECT_EQ(zeros.capacity(), 4u);
        EXPECT_EQ(zeros.logical_size(), 2u);
        EXPECT_EQ(zeros.stream(), nullptr);
        EXPECT_EQ(zeros.external_storage_kind(), "cuda.direct");
        EXPECT_EQ(values_of<float>(zeros), std::vector<float>(2 * 65536, 0.0f));
        const Counters during = counters_of("cuda_direct");
        EXPECT_EQ(during.live_allocs, before.live_allocs + 1);
        EXPECT_DOUBLE_EQ(during.live_mib, before.live_mib + 1.0);
    }
    EXPECT_EQ(counters_of("cuda_direct").live_allocs, before.live_allocs);
    EXPECT_DOUBLE_EQ(counters_of("cuda_direct").live_mib, before.live_mib);

    const Tensor empty = Tensor::zeros_direct(TensorShape{0, 8}, 0, Device::CUDA, DataType::Float32);
    EXPECT_TRUE(empty.is_valid());
    EXPECT_EQ(empty.external_storage_kind(), "cuda.direct");
    EXPECT_THAT(thrown_text([] { (void)Tensor::zeros_direct(TensorShape{3, 8}, 2, Device::CUDA, DataType::Float32); }),
                StartsWith(contract_prefix("capacity >= current_size",
                                           "zeros_direct capacity 2 is smaller than logical row count 3")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::zeros_direct(TensorShape{3}, 3, Device::CPU, DataType::Float32); }),
                StartsWith(contract_prefix("device == Device::CUDA",
                                           "zeros_direct currently supports only CUDA tensors")));
}

TEST(TensorStorageTest, ReserveGrowsRowsAndKeepsValues) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Counters before = counters_of("cuda_direct");
        Tensor rows = floats({1, 2, 3, 4, 5, 6}, TensorShape{3, 2}, device);
        rows.set_name("rows");
        rows.reserve(10);
        EXPECT_EQ(rows.capacity(), 10u);
        EXPECT_EQ(rows.logical_size(), 3u);
        EXPECT_EQ(rows.shape(), (TensorShape{3, 2}));
        EXPECT_TRUE(rows.owns_memory());
        EXPECT_EQ(values_of<float>(rows), (std::vector<float>{1, 2, 3, 4, 5, 6}));
        if (device == Device::CUDA) {
            EXPECT_EQ(rows.external_storage_kind(), "cuda.direct");
            EXPECT_EQ(counters_of("cuda_direct").live_allocs, before.live_allocs + 1);
            EXPECT_THAT(thrown_text([&] { rows.reserve(20); }),
                        ::testing::HasSubstr("reserve(20) would reallocate externally-owned tensor storage "
                                             "'cuda.direct'; growth must be handled by the storage owner"));
        } else {
            EXPECT_EQ(rows.external_storage_kind(), "");
        }
    }

    float storage[4] = {};
    Tensor view(storage, TensorShape{2, 2}, Device::CPU, DataType::Float32);
    try {
        view.reserve(4);
        ADD_FAILURE() << "reserve of a view must fail";
    } catch (const TensorError& error) {
        EXPECT_STREQ(error.what(), fmt::format("reserve(4) requires an owning tensor (tensor='<unnamed>', id={}, "
                                               "is_view=true, capacity=0, shape=[2, 2])",
                                               view.debug_id())
                                       .c_str());
        EXPECT_EQ(error.tensor_info(), view.str());
    }
    Tensor scalar = Tensor::empty(TensorShape{}, Device::CPU, DataType::Float32, false);
    EXPECT_EQ(thrown_text([&] { scalar.reserve(2); }), "reserve() requires tensor with at least 1 dimension");
}

TEST(TensorStorageTest, PoolFacade) {
    Tensor::set_memory_pool_iteration(12);
    EXPECT_NE(try_live_cuda_memory_pool(), nullptr);

    const std::uint64_t trims = TrainingChurnMetrics::instance().trim_count();
    Tensor::trim_memory_pool_if_reserved_unused_exceeds(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(TrainingChurnMetrics::instance().trim_count(), trims);
    Tensor::trim_memory_pool();
    EXPECT_EQ(TrainingChurnMetrics::instance().trim_count(), trims + 1);
    Tensor::trim_device_memory_pool();
    EXPECT_EQ(TrainingChurnMetrics::instance().trim_count(), trims + 2);

    safe_cuda_pool_deallocate(nullptr, nullptr); // a null pointer is ignored
    {
        void* block = CudaMemoryPool::instance().allocate(4096, nullptr);
        ScopedPoolBlock scoped(block, 4096, nullptr);
        EXPECT_TRUE(CudaMemoryPool::instance().find_allocation(block).has_value());
    }
}

TEST(TensorStorageTest, MemoryInfoOfTheDevice) {
    const MemoryInfo info = MemoryInfo::cuda();
    EXPECT_EQ(info.device_id, 0);
    EXPECT_GT(info.total_bytes, 0u);
    EXPECT_EQ(info.allocated_bytes, info.total_bytes - info.free_bytes);

    testing::LogCapture log;
    const MemoryInfo fixed{3 * 1048576ull, 4 * 1048576ull, 1048576ull, 0};
    fixed.log();
    EXPECT_EQ(log.matching("Memory Info - Device: 0, Allocated: 1.00 MB, Free: 3.00 MB, Total: 4.00 MB").size(), 1u);
}

TEST(TensorStorageTest, NamingRelabelsWithoutFailing) {
    Tensor device = Tensor::empty(TensorShape{8}, Device::CUDA, DataType::Float32);
    EXPECT_NO_THROW(device.set_name("gaussians.means"));
    EXPECT_EQ(device.name(), "gaussians.means");
}

} // namespace
} // namespace vnh::core
