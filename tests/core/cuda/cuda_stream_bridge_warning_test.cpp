#include "core/cuda/cuda_stream_context.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "core/cuda_test_log.hpp"

namespace {

using namespace vnh;
using vnh::cuda::Status;

// The skip warning is once per process, so it has a program of its own.
TEST(CudaStreamBridgeWarning, FirstSkipIsLoggedOnce) {
    testing_support::LogCapture log;
    cuda::Stream from = nullptr;
    cuda::Stream to = nullptr;
    ASSERT_EQ(cuda::stream_create(&from), Status::Success);
    ASSERT_EQ(cuda::stream_create(&to), Status::Success);
    core::retire_stream(from);
    core::bridgeStreams(from, to);
    core::bridgeStreams(from, to);
    cuda::Stream destroyed = nullptr;
    ASSERT_EQ(cuda::stream_create(&destroyed), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(destroyed), Status::Success);
    core::bridgeStreams(destroyed, to);

    const auto warnings = log.containing("skipping stream bridge");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        warnings[0], std::regex(R"(skipping stream bridge: source stream retired before destruction \(from_stream=0x[0-9a-f]+, to_stream=0x[0-9a-f]+\))")))
        << warnings[0];
    for (const auto& entry : log.entries()) {
        if (entry.text.find("skipping stream bridge") != std::string::npos) {
            EXPECT_EQ(entry.level, core::LogLevel::Warn);
        }
    }
    core::unretire_stream(from);
    (void)cuda::stream_destroy(from);
    (void)cuda::stream_destroy(to);
}

}  // namespace
