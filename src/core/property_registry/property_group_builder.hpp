#pragma once

// Builds a PropertyGroup as one chain of calls: each adder appends a property bound to a
// field of `Object`; each step after it changes the property appended last (and does
// nothing while the group is empty); build() registers the group.

#include <any>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/property_registry/property_meta.hpp"
#include "core/property_registry/property_registry.hpp"

namespace vnh::core::prop {

// One choice of an enumeration as a table names it; `name` is the serialised form.
struct EnumOption {
    std::string name;
    std::string label_key;
    std::int32_t value = 0;
    std::string label;
};

template <typename Object>
class PropertyGroupBuilder {
public:
    PropertyGroupBuilder(std::string id, std::string name) {
        group_.id = std::move(id);
        group_.name = std::move(name);
    }

    PropertyGroupBuilder& int_prop(int Object::*field, std::string id, std::string name, int default_value, int min,
                                   int max, std::string description, PropUIHint hint) {
        PropertyMeta& meta = add_prop(field, std::move(id), std::move(name), std::move(description));
        meta.type = PropType::Int;
        meta.ui_hint = hint;
        meta.default_value = PropValue{static_cast<std::int64_t>(default_value)};
        set_bounds(meta, static_cast<double>(min), static_cast<double>(max));
        return *this;
    }

    PropertyGroupBuilder& size_prop(std::size_t Object::*field, std::string id, std::string name,
                                    std::size_t default_value, std::size_t min, std::size_t max,
                                    std::string description, PropUIHint hint) {
        PropertyMeta& meta = add_prop(field, std::move(id), std::move(name), std::move(description));
        meta.type = PropType::Size;
        meta.ui_hint = hint;
        meta.default_value = PropValue{static_cast<std::int64_t>(default_value)}; // same bits
        set_bounds(meta, static_cast<double>(min), static_cast<double>(max));
        return *this;
    }

    PropertyGroupBuilder& float_prop(float Object::*field, std::string id, std::string name, float default_value,
                                     float min, float max, std::string description, PropUIHint hint) {
        PropertyMeta& meta = add_prop(field, std::move(id), std::move(name), std::move(description));
        meta.type = PropType::Float;
        meta.ui_hint = hint;
        meta.default_value = PropValue{widen(default_value)};
        set_bounds(meta, widen(min), widen(max));
        // The span is taken in single precision, like the bounds themselves.
        meta.step = widen(max - min) / 100.0;
        return *this;
    }

    PropertyGroupBuilder& bool_prop(bool Object::*field, std::string id, std::string name, bool default_value,
                                    std::string description) {
        PropertyMeta& meta = add_prop(field, std::move(id), std::move(name), std::move(description));
        meta.type = PropType::Bool;
        meta.ui_hint = PropUIHint::Checkbox;
        meta.default_value = PropValue{default_value};
        return *this;
    }

    PropertyGroupBuilder& string_prop(std::string Object::*field, std::string id, std::string name,
                                      std::string default_value, std::string description) {
        PropertyMeta& meta = add_prop(field, std::move(id), std::move(name), std::move(description));
        meta.type = PropType::String;
        meta.ui_hint = PropUIHint::Input;
        meta.default_value = PropValue{std::move(default_value)};
        return *this;
    }

    template <typename Enum>
        requires std::is_enum_v<Enum>
    PropertyGroupBuilder& enum_prop(Enum Object::*field, std::string id, std::string name, Enum default_value,
                                    const std::vector<EnumOption>& options, std::string description) {
        std::vector<EnumItem> items;
        items.reserve(options.size());
        for (const EnumOption& option : options) {
            items.push_back(EnumItem{option.label, option.label, option.value, option.label_key, option.name});
        }
        return enum_prop_impl(field, std::move(id), std::move(name), default_value, std::move(items),
                              std::move(description));
    }

    template <typename Enum>
        requires std::is_enum_v<Enum>
    PropertyGroupBuilder& enum_prop_impl(Enum Object::*field, std::string id, std::string name, Enum default_value,
                                         std::vector<EnumItem> items, std::string description) {
        PropertyMeta& meta = add_prop(field, std::move(id), std::move(name), std::move(description));
        meta.type = PropType::Enum;
        meta.ui_hint = PropUIHint::Combo;
        meta.default_value = PropValue{static_cast<std::int64_t>(default_value)};
        meta.enum_items = std::move(items);
        return *this;
    }

    PropertyGroupBuilder& flags(std::uint32_t value) {
        return on_last([&](PropertyMeta& meta) { meta.flags = value; });
    }
    PropertyGroupBuilder& required() {
        return on_last([](PropertyMeta& meta) { meta.required = true; });
    }
    PropertyGroupBuilder& label_key(std::string key) {
        return on_last([&](PropertyMeta& meta) { meta.label_key = std::move(key); });
    }
    PropertyGroupBuilder& tooltip_key(std::string key) {
        return on_last([&](PropertyMeta& meta) { meta.tooltip_key = std::move(key); });
    }
    PropertyGroupBuilder& json_key(std::string key) {
        return on_last([&](PropertyMeta& meta) { meta.json_key = std::move(key); });
    }
    PropertyGroupBuilder& precision(std::int32_t decimals) {
        return on_last([&](PropertyMeta& meta) { meta.precision = decimals; });
    }
    PropertyGroupBuilder& step(double value) {
        return on_last([&](PropertyMeta& meta) { meta.step = value; });
    }
    PropertyGroupBuilder& strategies(std::vector<std::string> names) {
        return on_last([&](PropertyMeta& meta) {
            meta.strategies = std::move(names);
            meta.strategies_declared = true;
        });
    }
    // Never widens a list declared before it.
    PropertyGroupBuilder& all_strategies() {
        return on_last([](PropertyMeta& meta) {
            if (!meta.strategies_declared) {
                meta.strategies.clear();
                meta.strategies_declared = true;
            }
        });
    }

    // Moves the group out and registers it; the builder is left empty.
    void build() {
        PropertyGroup group = std::move(group_);
        group_ = PropertyGroup{};
        PropertyRegistry::instance().register_group(std::move(group));
    }

    [[nodiscard]] const PropertyGroup& group() const noexcept { return group_; }

private:
    template <typename Field>
    PropertyMeta& add_prop(Field Object::*field, std::string id, std::string name, std::string description) {
        PropertyMeta meta;
        meta.id = std::move(id);
        meta.name = std::move(name);
        meta.description = std::move(description);
        attach_accessors(meta, field);
        group_.properties.push_back(std::move(meta));
        return group_.properties.back();
    }

    // The accessors capture only the field's position and reach the object through the
    // reference. Enumerations travel as their int value.
    template <typename Field>
    static void attach_accessors(PropertyMeta& meta, Field Object::*field) {
        if constexpr (std::is_enum_v<Field>) {
            meta.getter = [field](const PropertyObjectRef& ref) -> std::any {
                return static_cast<int>(static_cast<const Object*>(ref.object)->*field);
            };
            meta.setter = [field](PropertyObjectRef ref, const std::any& value) {
                const int raw = std::any_cast<int>(value);
                static_cast<Object*>(ref.object)->*field = static_cast<Field>(raw);
            };
        } else {
            meta.getter = [field](const PropertyObjectRef& ref) -> std::any {
                return static_cast<const Object*>(ref.object)->*field;
            };
            meta.setter = [field](PropertyObjectRef ref, const std::any& value) {
                const Field& typed = std::any_cast<const Field&>(value);
                static_cast<Object*>(ref.object)->*field = typed;
            };
        }
    }

    // Out of line on purpose: g++ 12 at -O2 (SLP vectoriser) turns a pair of doubles
    // narrowed to float and widened again back into the original doubles once the
    // caller's narrowing is inlined next to this widening, so float bounds would keep
    // their double values.
    [[gnu::noinline]] static double widen(float value) noexcept { return static_cast<double>(value); }

    static void set_bounds(PropertyMeta& meta, double min, double max) {
        meta.min = min;
        meta.max = max;
        meta.soft_min = min;
        meta.soft_max = max;
    }

    template <typename Change>
    PropertyGroupBuilder& on_last(Change&& change) {
        if (!group_.properties.empty()) {
            change(group_.properties.back());
        }
        return *this;
    }

    PropertyGroup group_;
};

} // namespace vnh::core::prop
