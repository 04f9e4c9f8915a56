#include "core/cuda/cuda_stream_context.hpp"

#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_diagnostics.hpp"
#include "core/cuda_test_log.hpp"
#include "core/cuda/cuda_event_pool.hpp"

namespace {

using namespace vnh;
using vnh::core::CudaEventPool;
using vnh::cuda::Status;

struct EventUse {
    std::uint64_t created;
    std::uint64_t reused;

    static EventUse now() {
        auto& stats = CudaEventPool::instance().stats();
        return {stats.created.load(), stats.reused.load()};
    }
    std::uint64_t since(const EventUse& before) const {
        return (created - before.created) + (reused - before.reused);
    }
};

// A stream owned by the test, released and destroyed at the end.
class OwnedStream {
public:
    OwnedStream() { EXPECT_EQ(cuda::stream_create(&stream_), Status::Success); }
    ~OwnedStream() {
        (void)cuda::testing::release_stream(stream_);
        (void)cuda::stream_destroy(stream_);
    }
    OwnedStream(const OwnedStream&) = delete;
    OwnedStream& operator=(const OwnedStream&) = delete;
    cuda::Stream get() const { return stream_; }

private:
    cuda::Stream stream_ = nullptr;
};

class CudaStreamContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        core::reset_cuda_diagnostics_for_testing();
        (void)cuda::get_last_error();
    }
    void TearDown() override {
        core::set_cuda_event_acquire_failure_for_testing(false);
        core::setCurrentCUDAStream(nullptr);
        (void)cuda::get_last_error();
    }
};

TEST_F(CudaStreamContextTest, BridgeToItselfDoesNothing) {
    OwnedStream s;
    const EventUse before = EventUse::now();
    core::bridgeStreams(s.get(), s.get());
    core::bridgeStreams(nullptr, nullptr);
    EXPECT_EQ(EventUse::now().since(before), 0u);
}

TEST_F(CudaStreamContextTest, WaitWithoutDependencyDoesNothing) {
    OwnedStream s;
    const EventUse before = EventUse::now();
    core::waitForCUDAStream(s.get(), nullptr);
    core::waitForCUDAStream(s.get(), s.get());
    EXPECT_EQ(EventUse::now().since(before), 0u);
}

TEST_F(CudaStreamContextTest, BridgeOrdersTargetAfterHeldSource) {
    OwnedStream from;
    OwnedStream to;
    ASSERT_EQ(cuda::testing::hold_stream(from.get()), Status::Success);
    const EventUse before = EventUse::now();
    core::bridgeStreams(from.get(), to.get());
    EXPECT_EQ(EventUse::now().since(before), 1u);
    EXPECT_EQ(cuda::stream_query(to.get()), Status::NotReady);  // waits for the held source
    ASSERT_EQ(cuda::testing::release_stream(from.get()), Status::Success);
    EXPECT_EQ(cuda::stream_query(to.get()), Status::Success);
    EXPECT_EQ(cuda::peek_at_last_error(), Status::Success);
}

TEST_F(CudaStreamContextTest, WaitOrdersStreamAfterHeldDependency) {
    OwnedStream stream;
    OwnedStream dependency;
    ASSERT_EQ(cuda::testing::hold_stream(dependency.get()), Status::Success);
    core::waitForCUDAStream(stream.get(), dependency.get());
    EXPECT_EQ(cuda::stream_query(stream.get()), Status::NotReady);
    ASSERT_EQ(cuda::testing::release_stream(dependency.get()), Status::Success);
    EXPECT_EQ(cuda::stream_query(stream.get()), Status::Success);
}

TEST_F(CudaStreamContextTest, EventsComeBackToThePool) {
    OwnedStream a;
    OwnedStream b;
    core::bridgeStreams(a.get(), b.get());  // may create the pool's first event
    const EventUse before = EventUse::now();
    for (int i = 0; i < 10; ++i) {
        core::bridgeStreams(a.get(), b.get());
        core::waitForCUDAStream(a.get(), b.get());
    }
    auto& stats = CudaEventPool::instance().stats();
    EXPECT_EQ(stats.created.load(), before.created);  // every edge reused a pooled event
    EXPECT_EQ(stats.reused.load(), before.reused + 20);
}

TEST_F(CudaStreamContextTest, WithoutEventsBridgeSynchronisesTheSource) {
    OwnedStream from;
    OwnedStream to;
    ASSERT_EQ(cuda::testing::hold_stream(from.get()), Status::Success);
    core::set_cuda_event_acquire_failure_for_testing(true);
    const EventUse before = EventUse::now();

    // The fallback blocks on the held source until it is released.
    std::atomic<bool> returned{false};
    std::jthread bridge([&] {
        core::bridgeStreams(from.get(), to.get());
        returned.store(true);
    });
    EXPECT_EQ(cuda::stream_query(to.get()), Status::Success);  // no event edge on the target
    ASSERT_EQ(cuda::testing::release_stream(from.get()), Status::Success);
    bridge.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(EventUse::now().since(before), 0u);
    EXPECT_EQ(cuda::stream_query(to.get()), Status::Success);
}

TEST_F(CudaStreamContextTest, WithoutEventsWaitSynchronisesTheDependency) {
    OwnedStream stream;
    OwnedStream dependency;
    core::set_cuda_event_acquire_failure_for_testing(true);
    const EventUse before = EventUse::now();
    EXPECT_NO_THROW(core::waitForCUDAStream(stream.get(), dependency.get()));
    EXPECT_EQ(EventUse::now().since(before), 0u);
}

TEST_F(CudaStreamContextTest, WaitThrowsWhenTheFallbackFails) {
    testing_support::LogCapture log;
    OwnedStream stream;
    cuda::Stream destroyed = nullptr;
    ASSERT_EQ(cuda::stream_create(&destroyed), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(destroyed), Status::Success);
    try {
        core::waitForCUDAStream(stream.get(), destroyed);
        FAIL() << "expected a throw";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("CUDA call failed: cudaStreamSynchronize(tensor dependency fallback) at ", 0),
                  0u)
            << error.what();
    }
    // The event route failed first (reported), then the fallback (reported and thrown).
    const auto reports = log.cuda_reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("Failed expression: cudaEventRecord(tensor dependency)\n"), std::string::npos);
    EXPECT_NE(reports[0].find("; fallback=stream sync\n"), std::string::npos);
    EXPECT_NE(reports[1].find("Failed expression: cudaStreamSynchronize(tensor dependency fallback)\n"),
              std::string::npos);
}

TEST_F(CudaStreamContextTest, RetiredSourceIsSkipped) {
    OwnedStream from;
    OwnedStream to;
    ASSERT_EQ(cuda::testing::hold_stream(from.get()), Status::Success);
    core::retire_stream(from.get());
    EXPECT_TRUE(core::is_stream_retired(from.get()));
    const EventUse before = EventUse::now();
    core::bridgeStreams(from.get(), to.get());  // neither an event nor a blocking synchronisation
    EXPECT_EQ(EventUse::now().since(before), 0u);
    EXPECT_EQ(cuda::stream_query(to.get()), Status::Success);

    // Using the stream again as the current stream brings it back.
    core::setCurrentCUDAStream(from.get());
    EXPECT_FALSE(core::is_stream_retired(from.get()));
    core::bridgeStreams(from.get(), to.get());
    EXPECT_EQ(cuda::stream_query(to.get()), Status::NotReady);
    ASSERT_EQ(cuda::testing::release_stream(from.get()), Status::Success);
    EXPECT_EQ(cuda::stream_query(to.get()), Status::Success);
}

TEST_F(CudaStreamContextTest, DestroyedSourceIsSkippedWithoutFallback) {
    OwnedStream to;
    cuda::Stream destroyed = nullptr;
    ASSERT_EQ(cuda::stream_create(&destroyed), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(destroyed), Status::Success);
    testing_support::LogCapture log;
    const EventUse before = EventUse::now();
    EXPECT_NO_THROW(core::bridgeStreams(destroyed, to.get()));
    EXPECT_EQ(EventUse::now().since(before), 0u);
    EXPECT_EQ(cuda::peek_at_last_error(), Status::Success);  // the failed capture query was cleared
    EXPECT_TRUE(log.cuda_reports().empty());
}

TEST_F(CudaStreamContextTest, RetiredSet) {
    OwnedStream a;
    OwnedStream b;
    EXPECT_FALSE(core::is_stream_retired(nullptr));
    EXPECT_FALSE(core::is_stream_retired(a.get()));
    core::retire_stream(nullptr);
    core::retire_stream(a.get());
    core::retire_stream(a.get());
    core::retire_stream(b.get());
    EXPECT_TRUE(core::is_stream_retired(a.get()));
    EXPECT_TRUE(core::is_stream_retired(b.get()));
    EXPECT_FALSE(core::is_stream_retired(nullptr));
    core::unretire_stream(a.get());  // once is enough: no duplicates were kept
    EXPECT_FALSE(core::is_stream_retired(a.get()));
    EXPECT_TRUE(core::is_stream_retired(b.get()));
    core::waitForCUDAStream(a.get(), b.get());  // waiting unretires both
    EXPECT_FALSE(core::is_stream_retired(b.get()));
    core::unretire_stream(nullptr);
}

TEST_F(CudaStreamContextTest, CurrentStreamIsPerThread) {
    OwnedStream s;
    EXPECT_EQ(core::getCurrentCUDAStream(), nullptr);
    core::setCurrentCUDAStream(s.get());
    EXPECT_EQ(core::getCurrentCUDAStream(), s.get());
    cuda::Stream seen = s.get();
    std::jthread([&] { seen = core::getCurrentCUDAStream(); }).join();
    EXPECT_EQ(seen, nullptr);  // never inherited
    core::setCurrentCUDAStream(nullptr);
    EXPECT_EQ(core::getCurrentCUDAStream(), nullptr);
}

TEST_F(CudaStreamContextTest, CurrentStreamGuardRestores) {
    OwnedStream outer;
    OwnedStream inner;
    core::setCurrentCUDAStream(outer.get());
    {
        core::retire_stream(inner.get());
        core::CurrentCudaStreamGuard guard(inner.get());
        EXPECT_EQ(guard.previous(), outer.get());
        EXPECT_EQ(core::getCurrentCUDAStream(), inner.get());
        EXPECT_FALSE(core::is_stream_retired(inner.get()));
        {
            core::CurrentCudaStreamGuard to_default(nullptr);
            EXPECT_EQ(core::getCurrentCUDAStream(), nullptr);
        }
        EXPECT_EQ(core::getCurrentCUDAStream(), inner.get());
    }
    EXPECT_EQ(core::getCurrentCUDAStream(), outer.get());
}

TEST_F(CudaStreamContextTest, MemcpyOrdered) {
    OwnedStream s;
    void* device = nullptr;
    ASSERT_EQ(cuda::malloc(&device, 64), Status::Success);
    std::array<int, 16> source{};
    for (int i = 0; i < 16; ++i) {
        source[static_cast<std::size_t>(i)] = i * i;
    }
    std::array<int, 16> back{};

    struct Case {
        const char* name;
        cuda::MemcpyKind kind;
        cuda::Stream stream;
        std::uint64_t bridges;
    };
    const Case cases[] = {
        {"host to device, stream", cuda::MemcpyKind::HostToDevice, s.get(), 1},
        {"device to host, stream", cuda::MemcpyKind::DeviceToHost, s.get(), 1},
        {"host to device, null", cuda::MemcpyKind::HostToDevice, nullptr, 0},
        {"device to host, null", cuda::MemcpyKind::DeviceToHost, nullptr, 0},
        {"device to device, stream", cuda::MemcpyKind::DeviceToDevice, s.get(), 0},
    };
    for (const Case& c : cases) {
        const EventUse before = EventUse::now();
        const bool to_host = c.kind == cuda::MemcpyKind::DeviceToHost;
        void* dst = to_host ? static_cast<void*>(back.data()) : device;
        const void* src = to_host ? device : (c.kind == cuda::MemcpyKind::DeviceToDevice ? device : source.data());
        back.fill(-1);
        EXPECT_EQ(core::memcpy_ordered(dst, src, sizeof(source), c.kind, c.stream), Status::Success) << c.name;
        EXPECT_EQ(EventUse::now().since(before), c.bridges) << c.name;
        if (to_host) {
            EXPECT_EQ(back, source) << c.name;
        }
    }
    ASSERT_EQ(cuda::free(device), Status::Success);
}

TEST_F(CudaStreamContextTest, ConcurrentBridgesShareThePool) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            OwnedStream a;
            OwnedStream b;
            core::CurrentCudaStreamGuard guard(a.get());
            for (int i = 0; i < 200; ++i) {
                core::bridgeStreams(a.get(), b.get());
                core::waitForCUDAStream(a.get(), b.get());
            }
            EXPECT_EQ(cuda::stream_query(a.get()), Status::Success);
            EXPECT_EQ(cuda::stream_query(b.get()), Status::Success);
        });
    }
    threads.clear();
    EXPECT_LE(CudaEventPool::instance().pooled_count(), CudaEventPool::MAX_POOL_SIZE);
}

}  // namespace
