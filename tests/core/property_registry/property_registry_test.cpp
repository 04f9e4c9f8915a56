#include "core/property_registry/property_registry.hpp"

#include <any>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture.hpp"
#include "core/property_registry/property_group_builder.hpp"

namespace {

using vnh::core::prop::EnumOption;
using vnh::core::prop::get_undo_callback;
using vnh::core::prop::PropertyGroup;
using vnh::core::prop::PropertyGroupBuilder;
using vnh::core::prop::PropertyMeta;
using vnh::core::prop::PropertyObjectRef;
using vnh::core::prop::PropertyRegistry;
using vnh::core::prop::PropType;
using vnh::core::prop::PropUIHint;
using vnh::core::prop::set_undo_callback;
using vnh::core::testing::LogCapture;

PropertyMeta meta(std::string id, std::string name = "") {
    PropertyMeta m;
    m.id = std::move(id);
    m.name = std::move(name);
    return m;
}

PropertyGroup group(std::string id, std::string name, std::vector<PropertyMeta> properties) {
    return PropertyGroup{std::move(id), std::move(name), std::move(properties)};
}

TEST(PropertyRegistryTest, UnknownGroupsAndPropertiesAreAbsent) {
    PropertyRegistry& registry = PropertyRegistry::instance();
    EXPECT_EQ(registry.get_group("test.none"), nullptr);
    EXPECT_FALSE(registry.get_group_snapshot("test.none"));
    EXPECT_FALSE(registry.get_property("test.none", "x"));
    registry.register_group(group("test.absent", "Absent", {meta("a")}));
    EXPECT_FALSE(registry.get_property("test.absent", "b"));
    registry.unregister_group("test.absent");
}

TEST(PropertyRegistryTest, LookupTakesTheFirstPropertyWithTheId) {
    PropertyRegistry& registry = PropertyRegistry::instance();
    registry.register_group(group("test.dup", "Dup", {meta("x", "first"), meta("x", "second")}));
    const auto found = registry.get_property("test.dup", "x");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "first");
    registry.unregister_group("test.dup");
    EXPECT_EQ(registry.get_group("test.dup"), nullptr);
}

TEST(PropertyRegistryTest, ReRegisteringReplacesTheGroupInPlace) {
    PropertyRegistry& registry = PropertyRegistry::instance();
    registry.register_group(group("test.replace", "Old", {meta("a")}));
    const PropertyGroup* stored = registry.get_group("test.replace");
    ASSERT_NE(stored, nullptr);
    registry.register_group(group("test.replace", "New", {meta("b"), meta("c")}));
    EXPECT_EQ(registry.get_group("test.replace"), stored);
    EXPECT_EQ(stored->name, "New");
    ASSERT_EQ(stored->properties.size(), 2u);
    EXPECT_EQ(stored->properties[0].id, "b");
    registry.unregister_group("test.replace");
}

TEST(PropertyRegistryTest, OptimizationGroupNeedsDeclaredStrategies) {
    PropertyRegistry& registry = PropertyRegistry::instance();
    PropertyMeta declared = meta("declared");
    declared.strategies_declared = true;
    const PropertyGroup* before = registry.get_group("optimization");
    const std::size_t before_size = before ? before->properties.size() : 0;
    try {
        registry.register_group(group("optimization", "Optimization", {declared, meta("undeclared")}));
        FAIL() << "expected std::logic_error";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "optimization property missing strategy applicability: undeclared");
    }
    const PropertyGroup* after = registry.get_group("optimization");
    EXPECT_EQ(after, before);
    EXPECT_EQ(after ? after->properties.size() : 0, before_size);

    registry.register_group(group("test.any", "Any", {meta("undeclared")}));
    EXPECT_NE(registry.get_group("test.any"), nullptr);
    registry.unregister_group("test.any");
}

TEST(PropertyRegistryTest, OperatorArgumentsGetTheirFlagAndLoseDefaults) {
    PropertyRegistry& registry = PropertyRegistry::instance();
    PropertyMeta argument = meta("radius");
    argument.flags = 0x20;
    argument.default_value = vnh::core::prop::PropValue{2.5};
    registry.register_operator_args("select.sphere", {argument, meta("center")});
    const auto stored = registry.get_group_snapshot("operator.select.sphere");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "select.sphere");
    ASSERT_EQ(stored->properties.size(), 2u);
    for (const PropertyMeta& property : stored->properties) {
        EXPECT_EQ(property.flags & 0x10u, 0x10u);
        EXPECT_FALSE(property.default_value.has_value());
    }
    EXPECT_EQ(stored->properties[0].flags, 0x30u);
    registry.unregister_operator_args("select.sphere");
    EXPECT_FALSE(registry.get_group_snapshot("operator.select.sphere"));
}

TEST(PropertyRegistryTest, SubscriptionsNotifyGlobalThenPerProperty) {
    PropertyRegistry& registry = PropertyRegistry::instance();
    std::vector<std::string> calls;
    const auto global = registry.subscribe([&](const std::string& g, const std::string& p, const std::any& o,
                                               const std::any& n) {
        calls.push_back("global " + g + "." + p + " " + std::to_string(std::any_cast<int>(o)) + "->" +
                        std::to_string(std::any_cast<int>(n)));
    });
    const auto local = registry.subscribe("test.notify", "x", [&](const std::string&, const std::string&,
                                                                  const std::any&, const std::any&) {
        calls.push_back("local");
    });
    EXPECT_EQ(local, global + 1);
    registry.notify("test.notify", "x", std::any(1), std::any(2));
    registry.notify("test.notify", "y", std::any(3), std::any(4));
    EXPECT_EQ(calls, (std::vector<std::string>{"global test.notify.x 1->2", "local", "global test.notify.y 3->4"}));

    calls.clear();
    registry.unsubscribe(global);
    registry.unsubscribe(999999); // never issued
    registry.notify("test.notify", "x", std::any(1), std::any(2));
    EXPECT_EQ(calls, std::vector<std::string>{"local"});
    registry.unsubscribe(local);
}

TEST(PropertyRegistryTest, UnregisteringDropsThePropertySubscriptions) {
    PropertyRegistry& registry = PropertyRegistry::instance();
    registry.register_group(group("test.drop", "Drop", {meta("x")}));
    int calls = 0;
    const auto id = registry.subscribe("test.drop", "x", [&](const auto&, const auto&, const auto&, const auto&) {
        ++calls;
    });
    registry.unregister_group("test.drop");
    registry.notify("test.drop", "x", {}, {});
    EXPECT_EQ(calls, 0);
    registry.unsubscribe(id);
}

TEST(PropertyRegistryTest, ThrowingSubscriberIsLoggedAndTheNextRuns) {
    LogCapture log;
    PropertyRegistry& registry = PropertyRegistry::instance();
    bool second_ran = false;
    const auto first = registry.subscribe("test.throw", "p", [](const auto&, const auto&, const auto&, const auto&) {
        throw std::runtime_error("boom");
    });
    const auto empty = registry.subscribe("test.throw", "p", {});
    const auto second = registry.subscribe("test.throw", "p", [&](const auto&, const auto&, const auto&, const auto&) {
        second_ran = true;
    });
    registry.notify("test.throw", "p", {}, {});
    EXPECT_TRUE(second_ran);
    EXPECT_EQ(log.matching("Property callback error for test.throw.p: boom").size(), 1u);
    EXPECT_EQ(log.starting_with("Property callback error for test.throw.p: ").size(), 2u); // the empty callable
    for (const auto id : {first, empty, second}) {
        registry.unsubscribe(id);
    }
}

TEST(UndoCallbackTest, InstallReplaceAndRemove) {
    EXPECT_FALSE(get_undo_callback());
    std::string seen;
    set_undo_callback([&](const std::string& path, const std::any&, const std::any&, auto) { seen = path; });
    get_undo_callback()("node.visible", {}, {}, [](const std::any&) {});
    EXPECT_EQ(seen, "node.visible");
    set_undo_callback(get_undo_callback());
    EXPECT_TRUE(get_undo_callback());
    set_undo_callback({});
    EXPECT_FALSE(get_undo_callback());
}

struct Bound {
    int count = 0;
    float weight = 0.0f;
    std::size_t steps = 0;
    bool on = false;
    std::string label;
    enum class Mode : int { A = 0, B = 1, C = 2 } mode = Mode::A;
};

TEST(PropertyGroupBuilderTest, AddersFillTypeHintsBoundsAndAccessors) {
    PropertyGroupBuilder<Bound> builder("test.builder", "Builder");
    builder.flags(0x4).required(); // nothing appended yet: no effect
    builder.int_prop(&Bound::count, "count", "Count", 3, -1, 9, "a count", PropUIHint::Slider)
        .float_prop(&Bound::weight, "weight", "Weight", 0.5f, 0.0f, 0.001f, "a weight", PropUIHint::Slider)
        .step(0.25)
        .size_prop(&Bound::steps, "steps", "Steps", 7, 1, 100, "steps", PropUIHint::Input)
        .bool_prop(&Bound::on, "on", "On", true, "a switch")
        .strategies({"ktvl"})
        .all_strategies()
        .string_prop(&Bound::label, "label", "Label", "x", "a label")
        .all_strategies()
        .enum_prop(&Bound::mode, "mode", "Mode", Bound::Mode::B,
                   {EnumOption{"a", "k.a", 0, "Alpha"}, EnumOption{"b", "k.b", 1, "Beta"}}, "a mode");
    const PropertyGroup& built = builder.group();
    ASSERT_EQ(built.properties.size(), 6u);
    const PropertyMeta& count = built.properties[0];
    EXPECT_EQ(count.type, PropType::Int);
    EXPECT_EQ(count.flags, 0u);
    EXPECT_FALSE(count.required);
    EXPECT_EQ(count.min, -1.0);
    EXPECT_EQ(count.soft_max, 9.0);
    EXPECT_EQ(count.step, 1.0);
    EXPECT_EQ(std::get<std::int64_t>(*count.default_value), 3);
    const PropertyMeta& weight = built.properties[1];
    EXPECT_EQ(*weight.max, static_cast<double>(0.001f));
    EXPECT_EQ(weight.step, 0.25);
    EXPECT_EQ(std::get<double>(*weight.default_value), 0.5);
    EXPECT_EQ(built.properties[2].type, PropType::Size);
    EXPECT_EQ(built.properties[3].ui_hint, PropUIHint::Checkbox);
    EXPECT_EQ(built.properties[3].strategies, std::vector<std::string>{"ktvl"}); // all_strategies never widens
    EXPECT_TRUE(built.properties[4].strategies_declared);
    EXPECT_TRUE(built.properties[4].strategies.empty());
    const PropertyMeta& mode = built.properties[5];
    EXPECT_EQ(mode.ui_hint, PropUIHint::Combo);
    ASSERT_EQ(mode.enum_items.size(), 2u);
    EXPECT_EQ(mode.enum_items[1].id, "Beta");
    EXPECT_EQ(mode.enum_items[1].label, "Beta");
    EXPECT_EQ(mode.enum_items[1].json_value, "b");
    EXPECT_EQ(mode.enum_items[1].label_key, "k.b");

    Bound object;
    const PropertyObjectRef ref{&object, 0};
    mode.setter(ref, std::any(2));
    EXPECT_EQ(object.mode, Bound::Mode::C);
    EXPECT_EQ(std::any_cast<int>(mode.getter(ref)), 2);
    EXPECT_THROW(mode.setter(ref, std::any(Bound::Mode::A)), std::bad_any_cast);
    EXPECT_THROW(built.properties[2].setter(ref, std::any(5)), std::bad_any_cast);
    EXPECT_EQ(object.steps, 0u);
    built.properties[2].setter(ref, std::any(std::size_t{5}));
    EXPECT_EQ(object.steps, 5u);

    builder.build();
    EXPECT_TRUE(builder.group().properties.empty());
    const auto registered = PropertyRegistry::instance().get_group_snapshot("test.builder");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->properties.size(), 6u);
    PropertyRegistry::instance().unregister_group("test.builder");
}

} // namespace
