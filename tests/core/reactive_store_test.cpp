#include "core/reactive_store.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.hpp"

namespace {

using vnh::core::reactive::BatchUpdate;
using vnh::core::reactive::Store;
using vnh::core::reactive::SubscriptionToken;
using vnh::core::testing::LogCapture;

std::atomic<int> wakes{0};
void count_wake() { ++wakes; }

// Installs the counting wake callback for one test and removes it after.
class ReactiveStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        wakes = 0;
        Store::set_wake_callback(&count_wake);
    }
    void TearDown() override { Store::set_wake_callback(nullptr); }

    Store store;
    std::vector<std::string> calls;

    SubscriptionToken record(std::uint32_t field, std::string name) {
        return store.subscribe(field, [this, field, name] { calls.push_back(name + "@" + std::to_string(field)); });
    }
};

TEST_F(ReactiveStoreTest, EmptyDrainReturnsFalseAndCallsNothing) {
    auto token = record(1, "a");
    EXPECT_FALSE(store.has_dirty());
    EXPECT_FALSE(store.drain_dirty_into_frame());
    EXPECT_TRUE(calls.empty());
}

TEST_F(ReactiveStoreTest, QueuedIdsWithoutSubscribersStillReportWork) {
    store.enqueue_dirty(5);
    EXPECT_TRUE(store.has_dirty());
    EXPECT_TRUE(store.drain_dirty_into_frame());
    EXPECT_FALSE(store.has_dirty());
}

TEST_F(ReactiveStoreTest, FieldsRunOnceInAscendingOrderAndEachNewIdWakesOnce) {
    auto seven = record(7, "s");
    auto three = record(3, "t");
    store.enqueue_dirty(7);
    store.enqueue_dirty(3);
    store.enqueue_dirty(7);
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(store.drain_dirty_into_frame());
    EXPECT_EQ(calls, (std::vector<std::string>{"t@3", "s@7"}));
}

TEST_F(ReactiveStoreTest, SubscribersRunInSubscriptionOrderAndUnsubscribeByToken) {
    auto first = record(1, "first");
    auto second = record(1, "second");
    store.enqueue_dirty(1);
    store.drain_dirty_into_frame();
    EXPECT_EQ(calls, (std::vector<std::string>{"first@1", "second@1"}));
    calls.clear();
    first.reset();
    EXPECT_FALSE(first.active());
    first.reset(); // an empty token is left alone
    store.enqueue_dirty(1);
    store.drain_dirty_into_frame();
    EXPECT_EQ(calls, std::vector<std::string>{"second@1"});
}

TEST_F(ReactiveStoreTest, DestroyedTokenEndsTheSubscription) {
    {
        auto scoped = record(2, "gone");
    }
    store.enqueue_dirty(2);
    store.drain_dirty_into_frame();
    EXPECT_TRUE(calls.empty());
}

TEST_F(ReactiveStoreTest, BatchesHoldMarksUntilTheOutermostEnds) {
    auto token = record(4, "x");
    {
        BatchUpdate outer(store);
        store.enqueue_dirty(4);
        {
            BatchUpdate inner(store);
            store.enqueue_dirty(9);
            store.enqueue_dirty(4);
        }
        EXPECT_FALSE(store.has_dirty());
        EXPECT_EQ(wakes, 0);
    }
    EXPECT_TRUE(store.has_dirty());
    EXPECT_EQ(wakes, 1);
    store.drain_dirty_into_frame();
    EXPECT_EQ(calls, std::vector<std::string>{"x@4"});
}

TEST_F(ReactiveStoreTest, BatchThatAddsNothingNewDoesNotWake) {
    store.enqueue_dirty(4);
    EXPECT_EQ(wakes, 1);
    {
        BatchUpdate batch(store);
        store.enqueue_dirty(4);
    }
    {
        BatchUpdate empty(store);
    }
    EXPECT_EQ(wakes, 1);
}

TEST_F(ReactiveStoreTest, BatchesAreThreadLocal) {
    auto token = record(1, "x");
    BatchUpdate batch(store);
    store.enqueue_dirty(1); // held by this thread's batch
    std::thread other([&] {
        store.enqueue_dirty(2); // not held: the batch belongs to the test thread
    });
    other.join();
    std::thread drainer([&] { store.drain_dirty_into_frame(); });
    drainer.join();
    EXPECT_TRUE(calls.empty()); // field 2 has no subscriber and field 1 is still held
    EXPECT_FALSE(store.has_dirty());
}

TEST_F(ReactiveStoreTest, BatchesOfDifferentStoresAreIndependent) {
    Store other;
    BatchUpdate batch(store);
    store.enqueue_dirty(1);
    other.enqueue_dirty(1);
    EXPECT_FALSE(store.has_dirty());
    EXPECT_TRUE(other.has_dirty());
}

TEST_F(ReactiveStoreTest, ThrowingSubscriberIsLoggedAndTheRestRun) {
    LogCapture log;
    auto bad = store.subscribe(1, [] { throw std::runtime_error("boom"); });
    auto odd = store.subscribe(1, [] { throw 42; });
    auto good = record(1, "good");
    auto later = record(2, "later");
    store.enqueue_dirty(2);
    store.enqueue_dirty(1);
    EXPECT_TRUE(store.drain_dirty_into_frame());
    EXPECT_EQ(calls, (std::vector<std::string>{"good@1", "later@2"}));
    EXPECT_EQ(log.matching("Reactive store subscriber failed for field 1: boom").size(), 1u);
    EXPECT_EQ(log.matching("Reactive store subscriber failed for field 1 with an unknown exception").size(), 1u);
}

TEST_F(ReactiveStoreTest, MarkingDuringADrainWaitsForTheNextDrain) {
    int runs = 0;
    auto self = store.subscribe(1, [&] {
        if (++runs == 1) {
            store.enqueue_dirty(1);
        }
    });
    store.enqueue_dirty(1);
    wakes = 0;
    store.drain_dirty_into_frame();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(store.has_dirty());
    store.drain_dirty_into_frame();
    EXPECT_EQ(runs, 2);
    EXPECT_FALSE(store.has_dirty());
}

TEST_F(ReactiveStoreTest, NestedDrainHandsItsIdsBack) {
    std::optional<bool> nested_with_work;
    std::optional<bool> nested_without_work;
    auto probe = record(2, "two");
    auto nester = store.subscribe(1, [&] {
        nested_without_work = store.drain_dirty_into_frame();
        store.enqueue_dirty(2);
        nested_with_work = store.drain_dirty_into_frame();
    });
    store.enqueue_dirty(1);
    store.drain_dirty_into_frame();
    EXPECT_EQ(nested_without_work, false);
    EXPECT_EQ(nested_with_work, true);
    EXPECT_TRUE(calls.empty()); // the nested drain ran nothing
    EXPECT_TRUE(store.has_dirty());
    store.drain_dirty_into_frame();
    EXPECT_EQ(calls, std::vector<std::string>{"two@2"});
}

TEST_F(ReactiveStoreTest, ResetDuringAFieldsCallbacksTakesEffectNextDrain) {
    SubscriptionToken second;
    auto first = store.subscribe(1, [&] {
        calls.push_back("first");
        second.reset();
    });
    second = record(1, "second");
    store.enqueue_dirty(1);
    store.drain_dirty_into_frame();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second@1"}));
    calls.clear();
    store.enqueue_dirty(1);
    store.drain_dirty_into_frame();
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

TEST_F(ReactiveStoreTest, EmptyCallbackGivesAnInactiveTokenAndUsesNoId) {
    SubscriptionToken empty = store.subscribe(1, {});
    EXPECT_FALSE(empty.active());
    store.enqueue_dirty(1);
    EXPECT_TRUE(store.drain_dirty_into_frame());
}

TEST_F(ReactiveStoreTest, MoveAssignmentEndsTheTargetsSubscription) {
    auto a = record(1, "a");
    auto b = record(1, "b");
    a = std::move(b);
    EXPECT_TRUE(a.active());
    EXPECT_FALSE(b.active()); // NOLINT(bugprone-use-after-move): moved-from tokens are empty by contract
    auto& alias = a;
    a = std::move(alias); // self-move changes nothing
    EXPECT_TRUE(a.active());
    store.enqueue_dirty(1);
    store.drain_dirty_into_frame();
    EXPECT_EQ(calls, std::vector<std::string>{"b@1"});

    SubscriptionToken moved(std::move(a));
    EXPECT_TRUE(moved.active());
    EXPECT_FALSE(a.active()); // NOLINT(bugprone-use-after-move)
}

TEST(ReactiveStoreWakeTest, MarkingWorksWithoutAWakeCallback) {
    Store::set_wake_callback(nullptr);
    Store store;
    store.enqueue_dirty(3);
    EXPECT_TRUE(store.has_dirty());
    EXPECT_TRUE(store.drain_dirty_into_frame());
}

TEST(ReactiveStoreConcurrencyTest, ConcurrentMarksAreAllDelivered) {
    Store store;
    std::vector<int> seen(64, 0);
    std::vector<SubscriptionToken> tokens;
    for (std::uint32_t field = 0; field < 64; ++field) {
        tokens.push_back(store.subscribe(field, [&seen, field] { ++seen[field]; }));
    }
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&store, t] {
            for (std::uint32_t field = 0; field < 64; ++field) {
                if (field % 4 == static_cast<std::uint32_t>(t)) {
                    BatchUpdate batch(store);
                    store.enqueue_dirty(field);
                } else {
                    store.enqueue_dirty(field);
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    store.drain_dirty_into_frame();
    EXPECT_EQ(seen, std::vector<int>(64, 1));
}

TEST(ReactiveStoreConcurrencyTest, ConcurrentDrainsHandEveryMarkToSomeDrain) {
    Store store;
    std::atomic<int> calls{0};
    auto token = store.subscribe(1, [&] { ++calls; });
    std::atomic<bool> stop{false};
    std::thread drainer([&] {
        while (!stop) {
            store.drain_dirty_into_frame();
        }
    });
    int marks = 0;
    for (int k = 0; k < 2000; ++k) {
        store.enqueue_dirty(1);
        ++marks;
        store.drain_dirty_into_frame();
    }
    stop = true;
    drainer.join();
    store.drain_dirty_into_frame(); // whatever a handed-back drain left
    EXPECT_FALSE(store.has_dirty());
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), marks);
}

} // namespace
