#include "core/error.hpp"
#include "core/error_wire.hpp"
#include "core/cuda/allocation_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vnh::core {
namespace {

constexpr SourceSite kSite{"src/core/tensor/internal/memory_pool.cpp", "void* CudaMemoryPool::allocate()", 310};

std::string field_text(const FieldValue& value) {
    switch (value.index()) {
    case 2:
        return "i:" + std::to_string(std::get<std::int64_t>(value));
    case 3:
        return "u:" + std::to_string(std::get<std::uint64_t>(value));
    case 5:
        return "s:" + std::get<std::string>(value);
    default:
        return "?";
    }
}

std::vector<std::string> first_frame_fields(const Error& error) {
    std::vector<std::string> out;
    for (const FieldEntry& entry : error.frames().front().fields.entries()) {
        out.push_back(entry.key + "=" + field_text(entry.value));
    }
    return out;
}

TEST(AllocationFailureToError, FullRecordOfADeviceAllocation) {
    AllocationFailure failure;
    failure.domain = MemoryDomain::CudaDevice;
    failure.requested_bytes = 1073741824;
    failure.alignment = 256;
    failure.device = 0;
    failure.stream = reinterpret_cast<cuda::Stream>(std::uintptr_t{0x1234});
    failure.label = "tensor.storage";
    failure.operation = "tensor.allocate";
    failure.native_status = 2;

    const Error error = to_error(failure, kSite);
    EXPECT_EQ(error.code(), ErrorCode::ResourceExhausted);
    EXPECT_EQ(error.domain(), ErrorDomain::CUDA);
    EXPECT_EQ(error.severity(), Severity::Error);
    EXPECT_EQ(error.retryability(), Retryability::Retryable);
    EXPECT_EQ(error.operation_id().value(), 0U);
    EXPECT_EQ(error.user_message(), "Out of memory");
    EXPECT_EQ(error.detail(), "allocation of 1073741824 bytes failed");
    ASSERT_TRUE(error.native().has_value());
    EXPECT_EQ(error.native()->domain, ErrorDomain::CUDA);
    EXPECT_EQ(error.native()->code, 2);
    EXPECT_EQ(error.native()->message, "native allocation status");
    EXPECT_EQ(first_frame_fields(error),
              (std::vector<std::string>{"memory_domain=s:cuda-device", "requested_bytes=u:1073741824",
                                        "alignment=u:256", "device=i:0", "stream=u:4660", "label=s:tensor.storage"}));
    ASSERT_EQ(error.frames().size(), 2U);
    EXPECT_EQ(error.frames()[1].message, "tensor.allocate");
    EXPECT_EQ(error.frames()[1].site.line, 310U);
}

TEST(AllocationFailureToError, DomainAndOptionalFields) {
    struct Case {
        MemoryDomain memory;
        ErrorDomain expected;
        std::string name;
    };
    const std::vector<Case> cases = {
        {MemoryDomain::CudaDevice, ErrorDomain::CUDA, "cuda-device"},
        {MemoryDomain::CudaVmm, ErrorDomain::CUDA, "cuda-vmm"},
        {MemoryDomain::VulkanDevice, ErrorDomain::Vulkan, "vulkan-device"},
        {MemoryDomain::PinnedHost, ErrorDomain::Core, "pinned-host"},
        {MemoryDomain::PageableHost, ErrorDomain::Core, "pageable-host"},
        {static_cast<MemoryDomain>(9), ErrorDomain::Core, "unknown"},
    };
    for (const Case& c : cases) {
        AllocationFailure failure;
        failure.domain = c.memory;
        failure.requested_bytes = 64;
        const Error error = to_error(failure, kSite);
        EXPECT_EQ(error.domain(), c.expected) << c.name;
        EXPECT_FALSE(error.native().has_value()) << c.name;
        EXPECT_EQ(first_frame_fields(error),
                  (std::vector<std::string>{"memory_domain=s:" + c.name, "requested_bytes=u:64", "device=i:-1"}))
            << c.name;
        EXPECT_EQ(error.frames().back().message, "allocate") << c.name;
    }
}

TEST(AllocationFailureToError, WireDetailsCarryTheSizeButNotTheLabel) {
    AllocationFailure failure;
    failure.requested_bytes = 4096;
    failure.label = "tensor.storage";
    failure.native_status = 2;
    const nlohmann::json details = to_wire_envelope(to_error(failure, kSite)).at("details");
    EXPECT_EQ(details.at("requested_bytes").get<std::uint64_t>(), 4096U);
    EXPECT_FALSE(details.contains("label"));
    EXPECT_EQ(details.at("native_name"), "native allocation status");
    EXPECT_EQ(details.at("native_code").get<std::int64_t>(), 2);
}

} // namespace
} // namespace vnh::core
