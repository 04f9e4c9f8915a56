#include "core/cuda/allocation_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vnh::core {
namespace {

TEST(MemoryDomainTest, NamesAndDeviceHeaps) {
    struct Case {
        int value;
        const char* name;
        bool device_heap;
    };
    const Case cases[] = {
        {0, "cuda-device", true},  {1, "cuda-vmm", true},       {2, "vulkan-device", true},
        {3, "pinned-host", false}, {4, "pageable-host", false}, {5, "unknown", false},
        {255, "unknown", false},
    };
    for (const Case& c : cases) {
        const auto domain = static_cast<MemoryDomain>(c.value);
        EXPECT_STREQ(to_string(domain), c.name) << c.value;
        EXPECT_EQ(is_device_heap(domain), c.device_heap) << c.value;
    }
}

TEST(MemoryAllocationErrorTest, MessageTable) {
    struct Case {
        AllocationFailure failure;
        const char* text;
    };
    const Case cases[] = {
        {{MemoryDomain::CudaDevice, 1073741824, 0, 0, nullptr, "tensor.storage", "tensor.allocate", 2},
         "cuda-device out of memory: failed to allocate 1024.0 MiB for 'tensor.storage' (op 'tensor.allocate', "
         "device 0, native 2)"},
        {{MemoryDomain::PinnedHost, 1572864, 64, -1, nullptr, nullptr, nullptr, -7},
         "pinned-host out of memory: failed to allocate 1.5 MiB for '' (op '', device -1, native -7)"},
        {{MemoryDomain::CudaVmm, 100, 0, 3, nullptr, "arena", "reserve", 3},
         "cuda-vmm out of memory: failed to allocate 0.0 MiB for 'arena' (op 'reserve', device 3, native 3)"},
        {{static_cast<MemoryDomain>(9), 52428, 0, 1, nullptr, "x", "y", 0},
         "unknown out of memory: failed to allocate 0.0 MiB for 'x' (op 'y', device 1, native 0)"},
    };
    for (const Case& c : cases) {
        const MemoryAllocationError error(c.failure);
        EXPECT_STREQ(error.what(), c.text);
    }
}

TEST(MemoryAllocationErrorTest, CarriesTheRecordThroughCopiesAndMoves) {
    const AllocationFailure failure{MemoryDomain::CudaDevice, 4096, 256, 0, nullptr, "label", "op", 2};
    MemoryAllocationError original(failure);
    MemoryAllocationError copy(original);
    MemoryAllocationError moved(std::move(original));
    for (const MemoryAllocationError* error : {&copy, &moved}) {
        EXPECT_EQ(error->domain(), MemoryDomain::CudaDevice);
        EXPECT_EQ(error->requested_bytes(), 4096u);
        EXPECT_EQ(error->failure().alignment, 256u);
        EXPECT_STREQ(error->failure().label, "label");
        EXPECT_EQ(error->failure().native_status, 2);
        EXPECT_STREQ(error->what(),
                     "cuda-device out of memory: failed to allocate 0.0 MiB for 'label' (op 'op', device 0, native 2)");
    }
    const std::runtime_error& as_runtime = copy;
    EXPECT_EQ(std::string(as_runtime.what()).rfind("cuda-device out of memory", 0), 0u);
}

} // namespace
} // namespace vnh::core
