#include "core/cuda/cuda_diagnostic_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/cuda/runtime/device_runtime.hpp"

namespace vnh::core {
namespace {

TEST(CudaDiagnosticFormatTest, FillsHolesLeftToRight) {
    const auto stream = reinterpret_cast<cuda::Stream>(std::uintptr_t{0xAB12});
    void* pointer = reinterpret_cast<void*>(std::uintptr_t{0x7f00dead0000});
    EXPECT_EQ(format_cuda_diagnostic("ptr={}, bytes={}, stream={}", pointer, std::uint64_t{524288}, stream),
              "ptr=0x7f00dead0000, bytes=524288, stream=0xab12");
    EXPECT_EQ(format_cuda_diagnostic("device={}, threshold_bytes={}", -1, std::uint64_t{67108864}),
              "device=-1, threshold_bytes=67108864");
    EXPECT_EQ(format_cuda_diagnostic("device={}, context={}", 0, "memory-pool trim"),
              "device=0, context=memory-pool trim");
    EXPECT_EQ(format_cuda_diagnostic("stream={}", static_cast<cuda::Stream>(nullptr)), "stream=0x0");
    EXPECT_EQ(format_cuda_diagnostic("fallback=disable slab allocator"), "fallback=disable slab allocator");
    EXPECT_EQ(format_cuda_diagnostic(""), "");
    EXPECT_EQ(format_cuda_diagnostic("{}{}", std::string("a"), std::int64_t{-9223372036854775807 - 1}),
              "a-9223372036854775808");
    EXPECT_EQ(format_cuda_diagnostic("size_class={}", 10), "size_class=10");
}

TEST(CudaDiagnosticFormatTest, ArgumentCountMismatchIsRejected) {
    try {
        (void)format_cuda_diagnostic("bytes={}", std::uint64_t{1}, std::uint64_t{2});
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "too many CUDA diagnostic arguments");
    }
    try {
        (void)format_cuda_diagnostic("ptr={}, bytes={}", static_cast<void*>(nullptr));
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "too few CUDA diagnostic arguments");
    }
}

} // namespace
} // namespace vnh::core
