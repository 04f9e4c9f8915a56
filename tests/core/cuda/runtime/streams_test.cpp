#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/launch.hpp"

namespace cuda = vnh::cuda;
using cuda::Status;

namespace {

struct StreamDeleter {
    void operator()(cuda::StreamHandle* s) const noexcept { (void)cuda::stream_destroy(s); }
};
struct EventDeleter {
    void operator()(cuda::EventHandle* e) const noexcept { (void)cuda::event_destroy(e); }
};
using StreamPtr = std::unique_ptr<cuda::StreamHandle, StreamDeleter>;
using EventPtr = std::unique_ptr<cuda::EventHandle, EventDeleter>;

StreamPtr make_stream(unsigned flags = cuda::stream_default) {
    cuda::Stream s = nullptr;
    EXPECT_EQ(cuda::stream_create_with_flags(&s, flags), Status::Success);
    return StreamPtr(s);
}

EventPtr make_event(unsigned flags = cuda::event_default) {
    cuda::Event e = nullptr;
    EXPECT_EQ(cuda::event_create_with_flags(&e, flags), Status::Success);
    return EventPtr(e);
}

class Streams : public ::testing::Test {
protected:
    void SetUp() override { (void)cuda::get_last_error(); }
};

TEST_F(Streams, StreamsAreDistinctAndNotTheDefaultHandles) {
    StreamPtr a = make_stream();
    StreamPtr b = make_stream(cuda::stream_non_blocking);
    EXPECT_NE(a.get(), nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a.get(), cuda::stream_legacy);
    EXPECT_NE(a.get(), cuda::stream_per_thread);
    cuda::Stream bad = nullptr;
    EXPECT_EQ(cuda::stream_create_with_flags(&bad, 0x8), Status::InvalidValue);
    EXPECT_EQ(cuda::stream_create(nullptr), Status::InvalidValue);
}

TEST_F(Streams, WorkRunsInOrderAndIsDoneWhenEnqueued) {
    StreamPtr s = make_stream();
    constexpr std::size_t n = 4096;
    std::vector<float> host(n, 2.0f);
    void* raw = nullptr;
    ASSERT_EQ(cuda::malloc_async(&raw, n * sizeof(float), s.get()), Status::Success);
    auto* dev = static_cast<float*>(raw);
    EventPtr before = make_event();
    EventPtr after = make_event();
    ASSERT_EQ(cuda::event_record(before.get(), s.get()), Status::Success);
    ASSERT_EQ(cuda::memcpy_async(dev, host.data(), n * sizeof(float), cuda::MemcpyKind::HostToDevice, s.get()),
              Status::Success);
    ASSERT_EQ(cuda::launch_elements(n, [dev](std::size_t i) { dev[i] = dev[i] * 3.0f + 1.0f; }, s.get()),
              Status::Success);
    ASSERT_EQ(cuda::memcpy_async(host.data(), dev, n * sizeof(float), cuda::MemcpyKind::DeviceToHost, s.get()),
              Status::Success);
    ASSERT_EQ(cuda::event_record(after.get(), s.get()), Status::Success);
    EXPECT_EQ(cuda::event_query(after.get()), Status::Success);
    EXPECT_EQ(cuda::stream_query(s.get()), Status::Success);
    EXPECT_EQ(host, std::vector<float>(n, 7.0f));

    float ms = -1.0f;
    ASSERT_EQ(cuda::event_elapsed_time(&ms, before.get(), after.get()), Status::Success);
    EXPECT_GE(ms, 0.0f);
    EXPECT_TRUE(std::isfinite(ms));
    ASSERT_EQ(cuda::free_async(dev, s.get()), Status::Success);
    ASSERT_EQ(cuda::stream_synchronize(s.get()), Status::Success);
}

TEST_F(Streams, EventQueriesAndTimingRules) {
    EventPtr timed = make_event();
    EventPtr untimed = make_event(cuda::event_disable_timing);
    EventPtr never = make_event();
    EXPECT_EQ(cuda::event_query(never.get()), Status::Success);  // nothing captured: complete
    ASSERT_EQ(cuda::event_record(timed.get()), Status::Success);
    ASSERT_EQ(cuda::event_record(untimed.get(), cuda::stream_per_thread), Status::Success);
    ASSERT_EQ(cuda::event_synchronize(untimed.get()), Status::Success);

    float ms = 0.0f;
    EXPECT_EQ(cuda::event_elapsed_time(&ms, timed.get(), untimed.get()), Status::InvalidResourceHandle);
    EXPECT_EQ(cuda::event_elapsed_time(&ms, timed.get(), never.get()), Status::InvalidResourceHandle);
    EXPECT_EQ(cuda::event_elapsed_time(nullptr, timed.get(), timed.get()), Status::InvalidValue);
    ASSERT_EQ(cuda::event_elapsed_time(&ms, timed.get(), timed.get()), Status::Success);
    EXPECT_EQ(ms, 0.0f);

    cuda::Event e = nullptr;
    EXPECT_EQ(cuda::event_create_with_flags(&e, 0x10), Status::InvalidValue);
    EXPECT_EQ(cuda::event_create_with_flags(&e, cuda::event_interprocess), Status::InvalidValue);
    (void)cuda::get_last_error();
}

TEST_F(Streams, DestroyedHandlesAreRecognised) {
    cuda::Stream s = nullptr;
    ASSERT_EQ(cuda::stream_create(&s), Status::Success);
    ASSERT_EQ(cuda::stream_destroy(s), Status::Success);
    cuda::Event e = nullptr;
    ASSERT_EQ(cuda::event_create(&e), Status::Success);
    ASSERT_EQ(cuda::event_destroy(e), Status::Success);
    EventPtr live = make_event();
    cuda::StreamCaptureStatus capture = cuda::StreamCaptureStatus::Active;

    const struct {
        const char* call;
        Status result;
    } cases[] = {
        {"stream_query", cuda::stream_query(s)},
        {"stream_synchronize", cuda::stream_synchronize(s)},
        {"stream_destroy", cuda::stream_destroy(s)},
        {"stream_is_capturing", cuda::stream_is_capturing(s, &capture)},
        {"event_record on dead stream", cuda::event_record(live.get(), s)},
        {"stream_wait_event", cuda::stream_wait_event(nullptr, e)},
        {"event_query", cuda::event_query(e)},
        {"event_synchronize", cuda::event_synchronize(e)},
        {"event_destroy", cuda::event_destroy(e)},
        {"event_record dead event", cuda::event_record(e, nullptr)},
        {"destroying the default stream", cuda::stream_destroy(nullptr)},
        {"made-up stream", cuda::stream_query(reinterpret_cast<cuda::Stream>(std::uintptr_t{0xdead0000}))},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, Status::InvalidResourceHandle) << c.call;
    EXPECT_EQ(cuda::get_last_error(), Status::InvalidResourceHandle);

    // A new stream may reuse the slot, but never answers to the old handle.
    StreamPtr fresh = make_stream();
    EXPECT_EQ(cuda::stream_query(s), Status::InvalidResourceHandle);
    EXPECT_EQ(cuda::stream_query(fresh.get()), Status::Success);
    (void)cuda::get_last_error();
}

TEST_F(Streams, NeverCapturing) {
    StreamPtr s = make_stream();
    const cuda::Stream streams[] = {nullptr, cuda::stream_legacy, cuda::stream_per_thread, s.get()};
    for (cuda::Stream stream : streams) {
        cuda::StreamCaptureStatus capture = cuda::StreamCaptureStatus::Active;
        ASSERT_EQ(cuda::stream_is_capturing(stream, &capture), Status::Success);
        EXPECT_EQ(capture, cuda::StreamCaptureStatus::None);
    }
    EXPECT_EQ(cuda::stream_is_capturing(s.get(), nullptr), Status::InvalidValue);
    (void)cuda::get_last_error();
}

TEST_F(Streams, HeldStreamWithholdsCompletionUntilReleased) {
    StreamPtr held = make_stream();
    StreamPtr waiter = make_stream();
    EventPtr on_held = make_event();
    EventPtr on_waiter = make_event();
    EventPtr before_hold = make_event();
    ASSERT_EQ(cuda::event_record(before_hold.get(), held.get()), Status::Success);

    ASSERT_EQ(cuda::testing::hold_stream(held.get()), Status::Success);
    ASSERT_EQ(cuda::event_record(on_held.get(), held.get()), Status::Success);
    ASSERT_EQ(cuda::stream_wait_event(waiter.get(), on_held.get()), Status::Success);
    ASSERT_EQ(cuda::event_record(on_waiter.get(), waiter.get()), Status::Success);

    EXPECT_EQ(cuda::event_query(before_hold.get()), Status::Success);
    EXPECT_EQ(cuda::event_query(on_held.get()), Status::NotReady);
    EXPECT_EQ(cuda::stream_query(held.get()), Status::NotReady);
    EXPECT_EQ(cuda::stream_query(waiter.get()), Status::NotReady);
    EXPECT_EQ(cuda::event_query(on_waiter.get()), Status::NotReady);
    float ms = 0.0f;
    EXPECT_EQ(cuda::event_elapsed_time(&ms, before_hold.get(), on_held.get()), Status::NotReady);
    // Not ready is a state, not an error.
    EXPECT_EQ(cuda::peek_at_last_error(), Status::Success);

    ASSERT_EQ(cuda::testing::release_stream(held.get()), Status::Success);
    EXPECT_EQ(cuda::event_query(on_held.get()), Status::Success);
    EXPECT_EQ(cuda::stream_query(held.get()), Status::Success);
    EXPECT_EQ(cuda::stream_query(waiter.get()), Status::Success);
    EXPECT_EQ(cuda::event_query(on_waiter.get()), Status::Success);
    EXPECT_EQ(cuda::event_elapsed_time(&ms, before_hold.get(), on_held.get()), Status::Success);
}

TEST_F(Streams, RecordingAgainAfterReleaseIsReadyAtOnce) {
    StreamPtr s = make_stream();
    EventPtr e = make_event();
    ASSERT_EQ(cuda::testing::hold_stream(s.get()), Status::Success);
    ASSERT_EQ(cuda::event_record(e.get(), s.get()), Status::Success);
    EXPECT_EQ(cuda::event_query(e.get()), Status::NotReady);
    ASSERT_EQ(cuda::testing::release_stream(s.get()), Status::Success);
    ASSERT_EQ(cuda::event_record(e.get(), s.get()), Status::Success);
    EXPECT_EQ(cuda::event_query(e.get()), Status::Success);
}

TEST_F(Streams, SynchronisingOnAHeldStreamBlocksUntilRelease) {
    StreamPtr s = make_stream();
    EventPtr e = make_event();
    ASSERT_EQ(cuda::testing::hold_stream(s.get()), Status::Success);
    ASSERT_EQ(cuda::event_record(e.get(), s.get()), Status::Success);

    std::atomic<int> finished{0};
    auto wait_stream = std::async(std::launch::async, [&] {
        const Status st = cuda::stream_synchronize(s.get());
        finished.fetch_add(1);
        return st;
    });
    auto wait_event = std::async(std::launch::async, [&] {
        const Status st = cuda::event_synchronize(e.get());
        finished.fetch_add(1);
        return st;
    });
    auto wait_device = std::async(std::launch::async, [&] {
        const Status st = cuda::device_synchronize();
        finished.fetch_add(1);
        return st;
    });
    // Give the waiters a chance to run past their wait if it did not block.
    EXPECT_EQ(wait_stream.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(finished.load(), 0);

    ASSERT_EQ(cuda::testing::release_stream(s.get()), Status::Success);
    EXPECT_EQ(wait_stream.get(), Status::Success);
    EXPECT_EQ(wait_event.get(), Status::Success);
    EXPECT_EQ(wait_device.get(), Status::Success);
    EXPECT_EQ(finished.load(), 3);
}

TEST_F(Streams, DestroyingAHeldStreamLetsItsWorkComplete) {
    cuda::Stream s = nullptr;
    ASSERT_EQ(cuda::stream_create(&s), Status::Success);
    EventPtr e = make_event();
    ASSERT_EQ(cuda::testing::hold_stream(s), Status::Success);
    ASSERT_EQ(cuda::event_record(e.get(), s), Status::Success);
    EXPECT_EQ(cuda::event_query(e.get()), Status::NotReady);
    ASSERT_EQ(cuda::stream_destroy(s), Status::Success);
    EXPECT_EQ(cuda::event_query(e.get()), Status::Success);
}

TEST_F(Streams, DefaultStreamCanBeHeldToo) {
    EventPtr e = make_event();
    ASSERT_EQ(cuda::testing::hold_stream(nullptr), Status::Success);
    ASSERT_EQ(cuda::event_record(e.get(), cuda::stream_legacy), Status::Success);
    EXPECT_EQ(cuda::event_query(e.get()), Status::NotReady);
    EXPECT_EQ(cuda::stream_query(nullptr), Status::NotReady);
    ASSERT_EQ(cuda::testing::release_stream(nullptr), Status::Success);
    EXPECT_EQ(cuda::event_query(e.get()), Status::Success);
}

TEST_F(Streams, WaitEventFlagsAreChecked) {
    StreamPtr s = make_stream();
    EventPtr e = make_event();
    EXPECT_EQ(cuda::stream_wait_event(s.get(), e.get(), 0x1), Status::Success);
    EXPECT_EQ(cuda::stream_wait_event(s.get(), e.get(), 0x4), Status::InvalidValue);
    (void)cuda::get_last_error();
}

TEST_F(Streams, ConcurrentCreateRecordDestroy) {
    constexpr int threads = 8;
    constexpr int rounds = 500;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                cuda::Stream s = nullptr;
                cuda::Event e = nullptr;
                if (cuda::stream_create(&s) != Status::Success || cuda::event_create(&e) != Status::Success ||
                    cuda::event_record(e, s) != Status::Success || cuda::event_query(e) != Status::Success ||
                    cuda::event_destroy(e) != Status::Success || cuda::stream_destroy(s) != Status::Success) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
