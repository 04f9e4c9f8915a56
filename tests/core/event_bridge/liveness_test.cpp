#include "core/event_bridge/control_boundary.hpp"
#include "core/event_bridge/event_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// No handler or callback may run after the object it refers to is gone, even when the
// object is destroyed on one thread while another thread is publishing or draining.
namespace vnh::event {
namespace {

using training::ControlBoundary;
using training::ControlHook;
using training::HookContext;

struct Tick {
    int value = 0;
};

class LivenessTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventBridge::instance().clear_all();
        ControlBoundary::instance().clear_all();
    }
    void TearDown() override { SetUp(); }
};

// An object whose handler reads its members. The destructor ends the subscription first,
// then poisons the members: a late call sees the poison, and under ThreadSanitizer also
// races with the poisoning write.
class Listener {
public:
    Listener(std::atomic<int>& late_calls, std::atomic<int>& calls, bool hook) : late_calls_(late_calls) {
        if (hook) {
            subscription_.subscribe_hook(ControlHook::IterationSafePoint, [this, &calls](const HookContext&) {
                on_call();
                calls.fetch_add(1);
            });
        } else {
            subscription_.subscribe<Tick>([this, &calls](const Tick&) {
                on_call();
                calls.fetch_add(1);
            });
        }
    }
    ~Listener() {
        subscription_ = ScopedHandler{};
        payload_ = kDead;
        alive_.store(false);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    static constexpr int kAlive = 0x5a5a;
    static constexpr int kDead = 0;

    void on_call() {
        if (!alive_.load() || payload_ != kAlive) late_calls_.fetch_add(1);
        std::this_thread::yield();  // widen the window in which the owner may be destroyed
        if (!alive_.load() || payload_ != kAlive) late_calls_.fetch_add(1);
    }

    std::atomic<int>& late_calls_;
    std::atomic<bool> alive_{true};
    int payload_ = kAlive;
    ScopedHandler subscription_;
};

TEST_F(LivenessTest, UnsubscribeWaitsForTheCallRunningOnAnotherThread) {
    std::latch entered(1);
    std::latch release(1);
    std::atomic<bool> unsubscribed{false};
    std::atomic<bool> unsubscribed_while_running{false};
    const auto id = when<Tick>([&](const Tick&) {
        entered.count_down();
        release.wait();
        if (unsubscribed.load()) unsubscribed_while_running.store(true);
    });

    std::thread publisher([] { emit(Tick{}); });
    entered.wait();
    std::thread unsubscriber([&] {
        EventBridge::instance().unsubscribe(typeid(Tick), id);
        unsubscribed.store(true);
    });
    // Give a wrong implementation the chance to return early; a correct one cannot.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unsubscribed.load());
    release.count_down();
    publisher.join();
    unsubscriber.join();
    EXPECT_TRUE(unsubscribed.load());
    EXPECT_FALSE(unsubscribed_while_running.load());
}

TEST_F(LivenessTest, UnregisterWaitsForTheCallbackRunningOnTheDrainingThread) {
    auto& boundary = ControlBoundary::instance();
    std::latch entered(1);
    std::latch release(1);
    std::atomic<bool> unregistered{false};
    std::atomic<bool> unregistered_while_running{false};
    const auto id = boundary.register_callback(ControlHook::IterationBegin, [&](const HookContext&) {
        entered.count_down();
        release.wait();
        if (unregistered.load()) unregistered_while_running.store(true);
    });
    boundary.notify(ControlHook::IterationBegin, HookContext{});

    std::thread trainer([&] { boundary.drain_callbacks(); });
    entered.wait();
    std::thread owner([&] {
        boundary.unregister_callback(ControlHook::IterationBegin, id);
        unregistered.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unregistered.load());
    release.count_down();
    trainer.join();
    owner.join();
    EXPECT_FALSE(unregistered_while_running.load());
}

TEST_F(LivenessTest, UnregisteringACallbackAlreadyTakenByADrainStopsIt) {
    auto& boundary = ControlBoundary::instance();
    std::latch entered(1);
    std::latch release(1);
    std::atomic<int> second_calls{0};
    boundary.register_callback(ControlHook::IterationBegin, [&](const HookContext&) {
        entered.count_down();
        release.wait();
    });
    const auto second =
        boundary.register_callback(ControlHook::IterationBegin, [&](const HookContext&) { second_calls.fetch_add(1); });
    boundary.notify(ControlHook::IterationBegin, HookContext{});

    std::thread trainer([&] { boundary.drain_callbacks(); });
    entered.wait();  // the drain holds both entries now
    boundary.unregister_callback(ControlHook::IterationBegin, second);
    release.count_down();
    trainer.join();
    EXPECT_EQ(second_calls.load(), 0);
}

TEST_F(LivenessTest, OwnersDestroyedWhileOtherThreadsPublishAreNeverCalledLate) {
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) {
        publishers.emplace_back([&] {
            while (!stop.load()) emit(Tick{});
        });
    }
    for (int round = 0; round < 300; ++round) {
        const int before = calls.load();
        auto listener = std::make_unique<Listener>(late_calls, calls, false);
        while (calls.load() == before) std::this_thread::yield();  // let it be called at least once
        listener.reset();
    }
    stop.store(true);
    for (auto& publisher : publishers) publisher.join();
    EXPECT_EQ(late_calls.load(), 0);
    EXPECT_EQ(EventBridge::instance().handler_count(typeid(Tick)), 0U);
}

TEST_F(LivenessTest, OwnersDestroyedWhileTheTrainerDrainsAreNeverCalledLate) {
    auto& boundary = ControlBoundary::instance();
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::thread trainer([&] {
        while (!stop.load()) {
            boundary.notify(ControlHook::IterationSafePoint, HookContext{});
            boundary.drain_callbacks();
        }
    });
    for (int round = 0; round < 300; ++round) {
        const int before = calls.load();
        auto listener = std::make_unique<Listener>(late_calls, calls, true);
        while (calls.load() == before) std::this_thread::yield();
        listener.reset();
    }
    stop.store(true);
    trainer.join();
    boundary.drain_callbacks();
    EXPECT_EQ(late_calls.load(), 0);
}

TEST_F(LivenessTest, OwnerDestroyedFromInsideItsOwnHandlerDoesNotDeadlock) {
    std::mutex owner_lock;
    auto owner = std::make_unique<ScopedHandler>();
    std::atomic<int> calls{0};
    owner->subscribe<Tick>([&](const Tick&) {
        calls.fetch_add(1);
        std::unique_ptr<ScopedHandler> ending;
        {
            std::lock_guard lock(owner_lock);
            ending = std::move(owner);
        }
        ending.reset();  // ends this very subscription while it runs
    });

    // Several threads may be inside the handler; the one that ends it waits for the others.
    std::vector<std::thread> publishers;
    for (int t = 0; t < 4; ++t) publishers.emplace_back([] { emit(Tick{}); });
    for (auto& publisher : publishers) publisher.join();

    EXPECT_GE(calls.load(), 1);
    EXPECT_EQ(EventBridge::instance().handler_count(typeid(Tick)), 0U);
    const int settled = calls.load();
    emit(Tick{});
    EXPECT_EQ(calls.load(), settled);
}

TEST_F(LivenessTest, ConcurrentSubscribeEmitAndUnsubscribeKeepTheTableConsistent) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread publisher([&] {
        while (!stop.load()) emit(Tick{});
    });
    std::vector<std::thread> churners;
    for (int t = 0; t < 4; ++t) {
        churners.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ScopedHandler owner;
                owner.subscribe<Tick>([&](const Tick&) { calls.fetch_add(1); });
                owner.subscribe_hook(ControlHook::IterationBegin, [](const HookContext&) {});
            }
        });
    }
    for (auto& churner : churners) churner.join();
    stop.store(true);
    publisher.join();
    EXPECT_EQ(EventBridge::instance().handler_count(typeid(Tick)), 0U);
}

}  // namespace
}  // namespace vnh::event
