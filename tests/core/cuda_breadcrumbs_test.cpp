#include "core/cuda_breadcrumbs.hpp"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace vnh;

cuda::Stream fake_stream(std::uintptr_t bits) { return reinterpret_cast<cuda::Stream>(bits); }

class CudaBreadcrumbsTest : public ::testing::Test {
protected:
    void SetUp() override { core::clear_cuda_breadcrumbs_for_testing(); }
    void TearDown() override { core::clear_cuda_breadcrumbs_for_testing(); }
};

TEST_F(CudaBreadcrumbsTest, EmptyRing) {
    EXPECT_EQ(core::current_cuda_breadcrumb_sequence(), 0u);
    EXPECT_TRUE(core::cuda_breadcrumbs_most_recent_first().empty());
}

TEST_F(CudaBreadcrumbsTest, FirstBreadcrumbHasSequenceOne) {
    const std::uint64_t sequence = core::record_cuda_breadcrumb("cudaMalloc(&p, n)", "pool.cpp", 17, fake_stream(0x40));
    EXPECT_EQ(sequence, 1u);
    EXPECT_EQ(core::current_cuda_breadcrumb_sequence(), 1u);
    const auto crumbs = core::cuda_breadcrumbs_most_recent_first();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].sequence, 1u);
    EXPECT_STREQ(crumbs[0].op, "cudaMalloc(&p, n)");
    EXPECT_STREQ(crumbs[0].file, "pool.cpp");
    EXPECT_EQ(crumbs[0].line, 17u);
    EXPECT_EQ(crumbs[0].stream, fake_stream(0x40));
    EXPECT_EQ(crumbs[0].thread, core::cuda_thread_tag());
    EXPECT_EQ(crumbs[0].args[0], 0u);
    EXPECT_EQ(crumbs[0].args[1], 0u);
    EXPECT_EQ(crumbs[0].args[2], 0u);
}

TEST_F(CudaBreadcrumbsTest, ArgumentsAreKept) {
    (void)core::record_cuda_breadcrumb("cudaMemcpy", nullptr, 0, nullptr, 0x1000, 0, 64);
    const auto crumbs = core::cuda_breadcrumbs_most_recent_first();
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].file, nullptr);
    EXPECT_EQ(crumbs[0].args[0], 0x1000u);
    EXPECT_EQ(crumbs[0].args[1], 0u);
    EXPECT_EQ(crumbs[0].args[2], 64u);
}

TEST_F(CudaBreadcrumbsTest, RingWrapsAfterSixtyFour) {
    for (std::uint64_t i = 1; i <= 64; ++i) {
        EXPECT_EQ(core::record_cuda_breadcrumb("op", "f.cpp", static_cast<std::uint32_t>(i), nullptr, i, 0, 0), i);
    }
    auto crumbs = core::cuda_breadcrumbs_most_recent_first();
    ASSERT_EQ(crumbs.size(), 64u);
    EXPECT_EQ(crumbs.front().sequence, 64u);
    EXPECT_EQ(crumbs.back().sequence, 1u);

    // The 65th lands in slot 0, where the first lived.
    EXPECT_EQ(core::record_cuda_breadcrumb("op", "f.cpp", 65, nullptr, 65, 0, 0), 65u);
    crumbs = core::cuda_breadcrumbs_most_recent_first();
    ASSERT_EQ(crumbs.size(), 64u);
    for (std::size_t i = 0; i < crumbs.size(); ++i) {
        EXPECT_EQ(crumbs[i].sequence, 65u - i);
        EXPECT_EQ(crumbs[i].args[0], crumbs[i].sequence);
        EXPECT_EQ(crumbs[i].line, crumbs[i].sequence);
    }
    EXPECT_EQ(crumbs.back().sequence, 2u);
}

TEST_F(CudaBreadcrumbsTest, ClearRestartsTheSequence) {
    (void)core::record_cuda_breadcrumb("a", nullptr, 0, nullptr);
    (void)core::record_cuda_breadcrumb("b", nullptr, 0, nullptr);
    core::clear_cuda_breadcrumbs_for_testing();
    EXPECT_TRUE(core::cuda_breadcrumbs_most_recent_first().empty());
    EXPECT_EQ(core::record_cuda_breadcrumb("c", nullptr, 0, nullptr), 1u);
}

TEST_F(CudaBreadcrumbsTest, ThreadTagIsFnv1aOfTheThreadId) {
    const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    std::uint64_t expected = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 4; ++i) {
        expected ^= (id >> (8 * i)) & 0xffU;
        expected *= 0x100000001b3ULL;
    }
    EXPECT_EQ(core::cuda_thread_tag(), expected);

    std::uint64_t other = 0;
    std::jthread([&] { other = core::cuda_thread_tag(); }).join();
    EXPECT_NE(other, expected);
}

// Writers and readers at full speed: every copy a reader accepts must be whole (all its
// fields from one write), and sequences must come out strictly newest first.
TEST_F(CudaBreadcrumbsTest, ConcurrentWritersAndReadersSeeWholeEntries) {
    static const char* const ops[] = {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"};
    constexpr int kWriters = 8;
    constexpr int kPerWriter = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<std::uint64_t> accepted{0};

    std::vector<std::jthread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                const auto crumbs = core::cuda_breadcrumbs_most_recent_first();
                std::uint64_t previous = UINT64_MAX;
                for (const auto& crumb : crumbs) {
                    const auto writer = crumb.args[0];
                    const bool whole = writer < kWriters && crumb.op == ops[writer] &&
                                       crumb.args[1] == writer * 3 && crumb.args[2] == crumb.line &&
                                       crumb.stream == fake_stream(0x100 + writer);
                    if (!whole || crumb.sequence >= previous) {
                        torn.fetch_add(1);
                    }
                    previous = crumb.sequence;
                }
                accepted.fetch_add(crumbs.size());
            }
        });
    }
    {
        std::vector<std::jthread> writers;
        for (std::uint64_t w = 0; w < kWriters; ++w) {
            writers.emplace_back([w] {
                for (std::uint32_t i = 0; i < kPerWriter; ++i) {
                    (void)core::record_cuda_breadcrumb(ops[w], "w.cpp", i, fake_stream(0x100 + w), w, w * 3, i);
                }
            });
        }
    }
    done.store(true, std::memory_order_release);
    readers.clear();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(core::current_cuda_breadcrumb_sequence(), std::uint64_t{kWriters} * kPerWriter);
    // A writer lapped while stalled drops its record, so the final ring may miss a few.
    const auto final_crumbs = core::cuda_breadcrumbs_most_recent_first();
    EXPECT_GT(final_crumbs.size(), 0u);
    EXPECT_LE(final_crumbs.size(), 64u);
}

}  // namespace
