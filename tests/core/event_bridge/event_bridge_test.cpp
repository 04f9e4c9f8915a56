#include "core/event_bridge/event_bridge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vnh::event {
namespace {

struct Ping {
    int value = 0;
};
struct Pong {
    std::string text;
};
struct Unused {};

// Records a label when the last copy of the callable that holds it is destroyed, which
// shows when a subscription's handler is released.
class ReleaseProbe {
public:
    ReleaseProbe(std::vector<std::string>& log, std::string label)
        : token_(std::make_shared<Token>(&log, std::move(label))) {}

private:
    struct Token {
        std::vector<std::string>* log;
        std::string label;
        Token(std::vector<std::string>* l, std::string s) : log(l), label(std::move(s)) {}
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;
        ~Token() { log->push_back(label); }
    };
    std::shared_ptr<Token> token_;
};

class EventBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { bridge().clear_all(); }
    void TearDown() override { bridge().clear_all(); }

    static EventBridge& bridge() { return EventBridge::instance(); }
};

TEST_F(EventBridgeTest, InstanceIsOneObject) { EXPECT_EQ(&EventBridge::instance(), &EventBridge::instance()); }

TEST_F(EventBridgeTest, EmitCallsHandlersInSubscriptionOrderWithTheRecordItself) {
    std::vector<int> calls;
    const Ping* seen = nullptr;
    when<Ping>([&](const Ping& ping) {
        calls.push_back(1);
        seen = &ping;
    });
    when<Ping>([&](const Ping& ping) { calls.push_back(ping.value); });
    when<Ping>([&](const Ping&) { calls.push_back(3); });

    const Ping ping{42};
    emit(ping);

    EXPECT_EQ(calls, (std::vector<int>{1, 42, 3}));
    EXPECT_EQ(seen, &ping);  // handed over, not copied
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 3U);
}

TEST_F(EventBridgeTest, HandlersOnlySeeTheirOwnType) {
    int pings = 0;
    std::string pong_text;
    when<Ping>([&](const Ping&) { ++pings; });
    when<Pong>([&](const Pong& pong) { pong_text = pong.text; });

    emit(Pong{"hello"});
    EXPECT_EQ(pings, 0);
    EXPECT_EQ(pong_text, "hello");
}

TEST_F(EventBridgeTest, EmitWithoutHandlersCallsNothing) {
    EXPECT_EQ(bridge().handler_count(typeid(Unused)), 0U);
    EXPECT_NO_THROW(emit(Unused{}));

    // A list that became empty stays empty.
    int calls = 0;
    const auto id = when<Ping>([&](const Ping&) { ++calls; });
    bridge().unsubscribe(typeid(Ping), id);
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 0U);
    emit(Ping{});
    EXPECT_EQ(calls, 0);
}

TEST_F(EventBridgeTest, IdsKeepIncreasingAcrossTypesAndClearAll) {
    const auto first = when<Ping>([](const Ping&) {});
    const auto second = when<Pong>([](const Pong&) {});
    bridge().clear_all();
    const auto third = when<Ping>([](const Ping&) {});
    EXPECT_GT(first, 0U);
    EXPECT_GT(second, first);
    EXPECT_GT(third, second);
}

TEST_F(EventBridgeTest, UnsubscribeThatMatchesNothingChangesNothing) {
    int calls = 0;
    const auto ping_id = when<Ping>([&](const Ping&) { ++calls; });
    const auto pong_id = when<Pong>([](const Pong&) {});

    struct Case {
        const char* name;
        const std::type_info* type;
        std::uint64_t id;
    };
    const Case cases[] = {
        {"id of another type", &typeid(Ping), pong_id},
        {"unknown id", &typeid(Ping), pong_id + 1000},
        {"type without a list", &typeid(Unused), ping_id},
        {"id zero", &typeid(Ping), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge().unsubscribe(*c.type, c.id);
        EXPECT_EQ(bridge().handler_count(typeid(Ping)), 1U);
        EXPECT_EQ(bridge().handler_count(typeid(Pong)), 1U);
    }
    emit(Ping{});
    EXPECT_EQ(calls, 1);
}

TEST_F(EventBridgeTest, UnsubscribeKeepsTheOrderOfTheOthers) {
    std::vector<int> calls;
    when<Ping>([&](const Ping&) { calls.push_back(1); });
    const auto middle = when<Ping>([&](const Ping&) { calls.push_back(2); });
    when<Ping>([&](const Ping&) { calls.push_back(3); });
    bridge().unsubscribe(typeid(Ping), middle);
    emit(Ping{});
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST_F(EventBridgeTest, HandlerUnsubscribingItselfFinishesAndIsNotCalledAgain) {
    std::vector<std::string> calls;
    std::uint64_t self = 0;
    when<Ping>([&](const Ping&) { calls.push_back("before"); });
    self = when<Ping>([&](const Ping&) {
        calls.push_back("self");
        bridge().unsubscribe(typeid(Ping), self);
        calls.push_back("self finished");
    });
    when<Ping>([&](const Ping&) { calls.push_back("after"); });

    emit(Ping{});
    emit(Ping{});

    EXPECT_EQ(calls, (std::vector<std::string>{"before", "self", "self finished", "after", "before", "after"}));
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 2U);
}

TEST_F(EventBridgeTest, HandlerEndedByAnEarlierHandlerOfTheSameEmitIsNotCalled) {
    std::vector<int> calls;
    std::uint64_t second = 0;
    when<Ping>([&](const Ping&) {
        calls.push_back(1);
        bridge().unsubscribe(typeid(Ping), second);
    });
    second = when<Ping>([&](const Ping&) { calls.push_back(2); });
    when<Ping>([&](const Ping&) { calls.push_back(3); });

    emit(Ping{});
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST_F(EventBridgeTest, HandlerAddedDuringEmitIsFirstCalledByTheNextEmit) {
    std::vector<std::string> calls;
    bool added = false;
    when<Ping>([&](const Ping&) {
        calls.push_back("outer");
        if (!added) {
            added = true;
            when<Ping>([&](const Ping&) { calls.push_back("added"); });
        }
    });

    emit(Ping{});
    EXPECT_EQ(calls, (std::vector<std::string>{"outer"}));
    emit(Ping{});
    EXPECT_EQ(calls, (std::vector<std::string>{"outer", "outer", "added"}));
}

TEST_F(EventBridgeTest, HandlerMayPublishTheSameTypeAndReadCounts) {
    std::vector<int> depths;
    std::uint64_t count_inside = 0;
    when<Ping>([&](const Ping& ping) {
        depths.push_back(ping.value);
        count_inside = bridge().handler_count(typeid(Ping));
        if (ping.value < 3) emit(Ping{ping.value + 1});
    });

    emit(Ping{0});
    EXPECT_EQ(depths, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(count_inside, 1U);
}

TEST_F(EventBridgeTest, ThrowingHandlerStopsTheEmitAndReachesThePublisher) {
    std::vector<int> calls;
    when<Ping>([&](const Ping&) { calls.push_back(1); });
    when<Ping>([&](const Ping&) {
        calls.push_back(2);
        throw std::runtime_error("handler failed");
    });
    when<Ping>([&](const Ping&) { calls.push_back(3); });

    EXPECT_THROW(emit(Ping{}), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 3U);

    // The throwing call has left; ending that subscription does not wait for it.
    bridge().clear_all();
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 0U);
}

TEST_F(EventBridgeTest, EmptyHandlerRaisesBadFunctionCallAtThePublisher) {
    struct Case {
        const char* name;
        std::function<void()> subscribe_empty;
    };
    const Case cases[] = {
        {"untyped", [] { EventBridge::instance().subscribe(typeid(Ping), EventBridge::Handler{}); }},
        {"typed", [] { when<Ping>(std::function<void(const Ping&)>{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge().clear_all();
        int later = 0;
        c.subscribe_empty();
        when<Ping>([&](const Ping&) { ++later; });
        EXPECT_EQ(bridge().handler_count(typeid(Ping)), 2U);
        EXPECT_THROW(emit(Ping{}), std::bad_function_call);
        EXPECT_EQ(later, 0);
    }
}

TEST_F(EventBridgeTest, ClearAllRemovesEveryList) {
    int calls = 0;
    when<Ping>([&](const Ping&) { ++calls; });
    when<Pong>([&](const Pong&) { ++calls; });
    bridge().clear_all();
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 0U);
    EXPECT_EQ(bridge().handler_count(typeid(Pong)), 0U);
    emit(Ping{});
    emit(Pong{});
    EXPECT_EQ(calls, 0);
}

TEST_F(EventBridgeTest, UnsubscribeReleasesTheHandler) {
    std::vector<std::string> released;
    const auto id = when<Ping>([probe = ReleaseProbe(released, "ping")](const Ping&) {});
    EXPECT_TRUE(released.empty());
    bridge().unsubscribe(typeid(Ping), id);
    EXPECT_EQ(released, (std::vector<std::string>{"ping"}));
}

TEST_F(EventBridgeTest, ScopedHandlerEndsItsSubscriptionsWhenDestroyed) {
    int calls = 0;
    {
        ScopedHandler owner;
        owner.subscribe<Ping>([&](const Ping&) { ++calls; });
        owner.subscribe<Pong>([&](const Pong&) { ++calls; });
        when<Ping>([](const Ping&) {});  // not owned
        EXPECT_EQ(bridge().handler_count(typeid(Ping)), 2U);
        EXPECT_EQ(bridge().handler_count(typeid(Pong)), 1U);
        emit(Ping{});
        EXPECT_EQ(calls, 1);
    }
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 1U);
    EXPECT_EQ(bridge().handler_count(typeid(Pong)), 0U);
    emit(Ping{});
    emit(Pong{});
    EXPECT_EQ(calls, 1);
}

TEST_F(EventBridgeTest, MovedFromScopedHandlerOwnsNothing) {
    std::optional<ScopedHandler> target;
    {
        ScopedHandler source;
        source.subscribe<Ping>([](const Ping&) {});
        target.emplace(std::move(source));
    }
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 1U);
    target.reset();
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 0U);
}

TEST_F(EventBridgeTest, MoveAssignmentEndsOwnSubscriptionsBeforeTakingOver) {
    std::vector<std::string> released;
    ScopedHandler target;
    target.subscribe<Ping>([probe = ReleaseProbe(released, "old ping")](const Ping&) {});
    ScopedHandler source;
    source.subscribe<Pong>([probe = ReleaseProbe(released, "pong")](const Pong&) {});

    target = std::move(source);
    EXPECT_EQ(released, (std::vector<std::string>{"old ping"}));
    EXPECT_EQ(bridge().handler_count(typeid(Ping)), 0U);
    EXPECT_EQ(bridge().handler_count(typeid(Pong)), 1U);

    auto& alias = target;
    target = std::move(alias);  // self-assignment keeps everything
    EXPECT_EQ(bridge().handler_count(typeid(Pong)), 1U);

    target = ScopedHandler{};
    EXPECT_EQ(released, (std::vector<std::string>{"old ping", "pong"}));
}

TEST_F(EventBridgeTest, ScopedHandlerEndsInTheOrderOfSubscription) {
    training::ControlBoundary::instance().clear_all();
    std::vector<std::string> released;
    {
        ScopedHandler owner;
        owner.subscribe<Ping>([probe = ReleaseProbe(released, "A")](const Ping&) {});
        owner.subscribe<Pong>([probe = ReleaseProbe(released, "B")](const Pong&) {});
        owner.subscribe_hook(training::ControlHook::IterationBegin,
                             [probe = ReleaseProbe(released, "H")](const training::HookContext&) {});
        EXPECT_TRUE(released.empty());
    }
    EXPECT_EQ(released, (std::vector<std::string>{"A", "B", "H"}));
}

TEST_F(EventBridgeTest, ScopedHookWithEmptyCallbackGetsIdZeroAndEndsQuietly) {
    std::uint64_t id = 1;
    {
        ScopedHandler owner;
        id = owner.subscribe_hook(training::ControlHook::AfterTraining, training::HookCallback{});
    }
    EXPECT_EQ(id, 0U);
}

}  // namespace
}  // namespace vnh::event
