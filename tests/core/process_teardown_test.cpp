#include "core/process_teardown.hpp"

#include "core/device_fault.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vnh::core {
namespace {

using ::testing::ElementsAreArray;

constexpr std::size_t kHookCount = 34;

// Order in which the hooks ran; each hook also counts its own calls.
std::vector<int> g_call_order;
std::array<int, kHookCount> g_calls{};
std::vector<bool> g_started_seen_by_hooks;

template <int Index>
void recording_hook() noexcept {
    g_call_order.push_back(Index);
    ++g_calls[Index];
    g_started_seen_by_hooks.push_back(gpu_process_teardown_started());
}

template <std::size_t... Index>
constexpr std::array<GpuPreShutdownHook, sizeof...(Index)> make_hooks(std::index_sequence<Index...>) {
    return {&recording_hook<static_cast<int>(Index)>...};
}

constexpr auto kHooks = make_hooks(std::make_index_sequence<kHookCount>());

constexpr const char* kOverflowLine =
    "register_gpu_pre_shutdown_hook: capacity 32 exceeded; hook dropped during static/TLS release";

// The hook table is process-wide and runs once, so its whole life is one test.
TEST(ProcessTeardown, KeepsThirtyTwoHooksAndRunsThemOnceInOrder) {
    testing::LogCapture log;

    register_gpu_pre_shutdown_hook(nullptr); // ignored: takes no slot
    for (std::size_t i = 0; i < 32; ++i) {
        register_gpu_pre_shutdown_hook(kHooks[i]);
    }
    EXPECT_TRUE(log.matching(kOverflowLine).empty());

    register_gpu_pre_shutdown_hook(kHooks[32]);
    const auto overflow = log.matching(kOverflowLine);
    ASSERT_EQ(overflow.size(), 1u);
    EXPECT_EQ(overflow[0].level, LogLevel::Error);

    register_gpu_pre_shutdown_hook(kHooks[33]);
    EXPECT_EQ(log.matching(kOverflowLine).size(), 1u);

    CudaMemoryPool& pool = CudaMemoryPool::instance();
    EXPECT_FALSE(gpu_process_teardown_started());
    teardown_gpu_before_exit();
    EXPECT_TRUE(gpu_process_teardown_started());
    // The releases after the hooks ran: device-fault registry, then the memory pool.
    DeviceFaultRecord* record = nullptr;
    EXPECT_EQ(device_fault_slot_acquire(nullptr, &record), cuda::Status::CudartUnloading);
    EXPECT_TRUE(pool.is_shut_down());

    std::vector<int> expected_order(32);
    for (int i = 0; i < 32; ++i) {
        expected_order[static_cast<std::size_t>(i)] = i;
    }
    EXPECT_THAT(g_call_order, ElementsAreArray(expected_order));
    EXPECT_EQ(g_calls[32], 0);
    EXPECT_EQ(g_calls[33], 0);
    // Hooks run before the flag is set.
    EXPECT_THAT(g_started_seen_by_hooks, ::testing::Each(false));

    // A second teardown and a hook registered after the first one call no hook.
    register_gpu_pre_shutdown_hook(kHooks[0]);
    teardown_gpu_before_exit();
    EXPECT_THAT(g_call_order, ElementsAreArray(expected_order));
    EXPECT_TRUE(gpu_process_teardown_started());
}

TEST(ProcessTeardownDeathTest, FlushAndExitEndsAtOnceWithTheCode) {
    for (const int code : {0, 3, 70}) {
        EXPECT_EXIT(
            {
                // Exit handlers must not run: one would change the exit code.
                std::atexit([] { std::_Exit(99); });
                flush_and_exit(code);
            },
            ::testing::ExitedWithCode(code), "");
    }
}

} // namespace
} // namespace vnh::core
