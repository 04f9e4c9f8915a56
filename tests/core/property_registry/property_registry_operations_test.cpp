// The mutating operations of the registry on a registry of its own process, so the
// subscription ids start at 1 as on a fresh start.

#include <any>
#include <atomic>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.hpp"
#include "core/property_registry/property_registry.hpp"

namespace {

using vnh::core::prop::PropertyGroup;
using vnh::core::prop::PropertyMeta;
using vnh::core::prop::PropertyRegistry;
using vnh::core::testing::LogCapture;

struct Call {
    std::string who;
    std::string group;
    std::string property;
    int old_value;
    int new_value;
    bool operator==(const Call&) const = default;
};

PropertyMeta meta(std::string id, bool declared = true) {
    PropertyMeta m;
    m.id = std::move(id);
    m.strategies_declared = declared;
    return m;
}

PropertyGroup group(std::string id, std::string name, std::vector<PropertyMeta> properties) {
    return PropertyGroup{std::move(id), std::move(name), std::move(properties)};
}

class RegistryOperationsTest : public ::testing::Test {
protected:
    PropertyRegistry& registry = PropertyRegistry::instance();
    std::vector<Call> calls;
    std::vector<std::uint64_t> ids;

    vnh::core::prop::PropertyCallback recorder(std::string who) {
        return [this, who](const std::string& g, const std::string& p, const std::any& o, const std::any& n) {
            calls.push_back({who, g, p, std::any_cast<int>(o), std::any_cast<int>(n)});
        };
    }
    std::uint64_t keep(std::uint64_t id) {
        ids.push_back(id);
        return id;
    }
    void TearDown() override {
        for (const auto id : ids) {
            registry.unsubscribe(id);
        }
    }
};

// Runs first in this program: the registry is still fresh.
TEST_F(RegistryOperationsTest, IdsStartAtOneAndAreNeverReused) {
    const auto global = keep(registry.subscribe(recorder("g")));
    const auto path = keep(registry.subscribe("optimization", "iterations", recorder("p")));
    EXPECT_EQ(global, 1u);
    EXPECT_EQ(path, 2u);
    registry.unsubscribe(global);
    EXPECT_EQ(keep(registry.subscribe(recorder("g"))), 3u);
}

TEST_F(RegistryOperationsTest, UnknownPathReachesOnlyGlobalsWithTheArguments) {
    keep(registry.subscribe(recorder("g")));
    keep(registry.subscribe("ops.a", "other", recorder("p")));
    registry.notify("ops.nowhere", "x", std::any(1), std::any(2));
    EXPECT_EQ(calls, (std::vector<Call>{{"g", "ops.nowhere", "x", 1, 2}}));
}

TEST_F(RegistryOperationsTest, GlobalCallbacksComeBeforePathCallbacks) {
    keep(registry.subscribe("ops.b", "x", recorder("p")));
    keep(registry.subscribe(recorder("g")));
    registry.notify("ops.b", "x", std::any(3), std::any(4));
    EXPECT_EQ(calls, (std::vector<Call>{{"g", "ops.b", "x", 3, 4}, {"p", "ops.b", "x", 3, 4}}));
}

TEST_F(RegistryOperationsTest, ThrowingPathCallbackIsLoggedOnce) {
    LogCapture log;
    keep(registry.subscribe("optimization", "iterations", [](const auto&, const auto&, const auto&, const auto&) {
        throw std::invalid_argument("bad value");
    }));
    keep(registry.subscribe(recorder("g")));
    registry.notify("optimization", "iterations", std::any(1), std::any(2));
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(log.matching("Property callback error for optimization.iterations: bad value").size(), 1u);
}

TEST_F(RegistryOperationsTest, NonStandardExceptionLeavesNotifyAndTheLockIsFree) {
    keep(registry.subscribe("ops.c", "x", [](const auto&, const auto&, const auto&, const auto&) { throw 7; }));
    EXPECT_THROW(registry.notify("ops.c", "x", std::any(1), std::any(2)), int);
    // The lock was released: further operations go through.
    keep(registry.subscribe(recorder("g")));
    EXPECT_FALSE(registry.get_group_snapshot("ops.c"));
}

TEST_F(RegistryOperationsTest, CallbackMayUnsubscribeItselfDuringNotify) {
    std::uint64_t self = 0;
    int runs = 0;
    self = keep(registry.subscribe("ops.d", "x", [&](const auto&, const auto&, const auto&, const auto&) {
        ++runs;
        registry.unsubscribe(self);
    }));
    registry.notify("ops.d", "x", std::any(1), std::any(2));
    registry.notify("ops.d", "x", std::any(1), std::any(2));
    EXPECT_EQ(runs, 1);
}

TEST_F(RegistryOperationsTest, SubscriptionsSurviveGroupReplacement) {
    registry.register_group(group("ops.e", "Old", {meta("x")}));
    keep(registry.subscribe("ops.e", "x", recorder("p")));
    registry.register_group(group("ops.e", "New", {meta("x"), meta("y")}));
    const auto snapshot = registry.get_group_snapshot("ops.e");
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->name, "New");
    EXPECT_EQ(snapshot->properties.size(), 2u);
    registry.notify("ops.e", "x", std::any(5), std::any(6));
    EXPECT_EQ(calls, (std::vector<Call>{{"p", "ops.e", "x", 5, 6}}));
    registry.unregister_group("ops.e");
}

TEST_F(RegistryOperationsTest, UnregisteringKeepsGlobalsAndForgetsDroppedIds) {
    registry.register_group(group("ops.f", "F", {meta("x")}));
    const auto dropped = registry.subscribe("ops.f", "x", recorder("p"));
    keep(registry.subscribe(recorder("g")));
    registry.unregister_group("ops.f");
    registry.unsubscribe(dropped); // already gone: no effect
    registry.unsubscribe(dropped);
    registry.notify("ops.f", "x", std::any(1), std::any(2));
    EXPECT_EQ(calls, (std::vector<Call>{{"g", "ops.f", "x", 1, 2}}));
    registry.unregister_group("ops.never"); // unknown: nothing happens
    registry.unregister_operator_args("never.registered");
}

TEST_F(RegistryOperationsTest, RejectedOptimizationGroupLeavesTheStoredOneUnchanged) {
    registry.register_group(group("optimization", "Optimization", {meta("iterations"), meta("sh_degree")}));
    EXPECT_THROW(registry.register_group(group("optimization", "Broken", {meta("a"), meta("b", false), meta("c", false)})),
                 std::logic_error);
    const auto stored = registry.get_group_snapshot("optimization");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Optimization");
    ASSERT_EQ(stored->properties.size(), 2u);
    EXPECT_EQ(stored->properties[1].id, "sh_degree");
    try {
        registry.register_group(group("optimization", "Broken", {meta("b", false), meta("c", false)}));
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "optimization property missing strategy applicability: b"); // the first one
    }
    registry.unregister_group("optimization");
}

TEST_F(RegistryOperationsTest, CallbacksMayCallBackIntoTheRegistry) {
    registry.register_group(group("ops.g", "G", {meta("x")}));
    bool found = false;
    keep(registry.subscribe("ops.g", "x", [&](const auto&, const auto&, const auto&, const auto&) {
        found = registry.get_property("ops.g", "x").has_value();
        keep(registry.subscribe(recorder("late"))); // not called by this notification
        registry.notify("ops.g", "y", std::any(0), std::any(0));
    }));
    registry.notify("ops.g", "x", std::any(1), std::any(2));
    EXPECT_TRUE(found);
    EXPECT_EQ(calls, (std::vector<Call>{{"late", "ops.g", "y", 0, 0}}));
    registry.unregister_group("ops.g");
}

TEST_F(RegistryOperationsTest, ConcurrentNotifiesAndSubscriptionsAreSafe) {
    std::atomic<int> delivered{0};
    keep(registry.subscribe("ops.h", "x", [&](const auto&, const auto&, const auto&, const auto&) { ++delivered; }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                registry.notify("ops.h", "x", std::any(k), std::any(k + 1));
                const auto id = registry.subscribe("ops.h", "y", {});
                registry.unsubscribe(id);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(delivered.load(), 800);
}

} // namespace
