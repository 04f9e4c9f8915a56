#include "core/parameters/optimization_properties.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/parameters/record_tables.hpp"
#include "core/property_registry/property_group_builder.hpp"
#include "core/property_registry/property_registry.hpp"

namespace vnh::core::param {

namespace {

using table::JsonKey;
using Builder = prop::PropertyGroupBuilder<OptimizationParameters>;

constexpr const char* group_id = "optimization";
constexpr int property_count = 95;

struct PropertyCounts {
    int total = 0;
    int by_type[6] = {}; // Bool, Int, Float, String, Enum, Size
    bool orders_unique = true;
    bool rule_matches_column = true;
};

template <typename T>
constexpr int prop_type_index() {
    if constexpr (std::is_same_v<T, bool>) {
        return 0;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return 1;
    } else if constexpr (std::is_same_v<T, float>) {
        return 2;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return 3;
    } else if constexpr (std::is_enum_v<T>) {
        return 4;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return 5;
    } else {
        return -1;
    }
}

// The property column must give positions 1..95 once each, exactly on the Registered rows,
// and only to fields of a type the group can carry.
constexpr PropertyCounts count_properties() {
    PropertyCounts counts;
    std::array<bool, property_count + 1> seen{};
    table::for_each_field<OptimizationParameters>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        const int order = field.prop.order;
        if ((F::key == JsonKey::Registered) != (order > 0)) {
            counts.rule_matches_column = false;
        }
        if (order <= 0) {
            return;
        }
        if (order > property_count || seen[static_cast<std::size_t>(order)]) {
            counts.orders_unique = false;
            return;
        }
        seen[static_cast<std::size_t>(order)] = true;
        ++counts.total;
        constexpr int type_index = prop_type_index<typename F::value_type>();
        if constexpr (type_index >= 0) {
            ++counts.by_type[type_index];
        } else {
            counts.rule_matches_column = false;
        }
    });
    return counts;
}

constexpr PropertyCounts counts = count_properties();
static_assert(counts.rule_matches_column, "a Registered row lacks its property column, or the reverse");
static_assert(counts.orders_unique && counts.total == property_count, "registration positions must be 1..95");
static_assert(counts.by_type[0] == 24 && counts.by_type[1] == 10 && counts.by_type[2] == 45 &&
              counts.by_type[3] == 2 && counts.by_type[4] == 4 && counts.by_type[5] == 10);

std::vector<std::string> strategy_list(table::Applies applies) {
    switch (applies) {
    case table::Applies::Ktvl:
        return {"ktvl"};
    case table::Applies::Mcmc:
        return {"mcmc"};
    case table::Applies::IgsPlus:
        return {"igs+"};
    case table::Applies::All:
        break;
    }
    return {};
}

std::vector<prop::EnumOption> enum_options(std::span<const table::EnumOptionSpec> specs) {
    std::vector<prop::EnumOption> options;
    options.reserve(specs.size());
    for (const table::EnumOptionSpec& spec : specs) {
        options.push_back(prop::EnumOption{std::string(spec.name), std::string(spec.label_key), spec.value,
                                           std::string(spec.label)});
    }
    return options;
}

// Appends one row's property with its adder, then its steps.
template <typename F>
void add_property(Builder& builder, const F& field, const OptimizationParameters& defaults) {
    using T = typename F::value_type;
    const table::PropSpec& spec = field.prop;
    std::string id = spec.id != nullptr ? std::string(spec.id) : std::string(field.name);
    const T& default_value = defaults.*field.member;
    if constexpr (std::is_same_v<T, std::int32_t>) {
        builder.int_prop(field.member, std::move(id), spec.name, default_value, static_cast<int>(*spec.min),
                         static_cast<int>(*spec.max), spec.description, prop::PropUIHint::Slider);
    } else if constexpr (std::is_same_v<T, float>) {
        builder.float_prop(field.member, std::move(id), spec.name, default_value, static_cast<float>(*spec.min),
                           static_cast<float>(*spec.max), spec.description, prop::PropUIHint::Slider);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        builder.size_prop(field.member, std::move(id), spec.name, default_value,
                          static_cast<std::size_t>(*spec.min), static_cast<std::size_t>(*spec.max),
                          spec.description, prop::PropUIHint::Input);
    } else if constexpr (std::is_same_v<T, bool>) {
        builder.bool_prop(field.member, std::move(id), spec.name, default_value, spec.description);
    } else if constexpr (std::is_same_v<T, std::string>) {
        builder.string_prop(field.member, std::move(id), spec.name, default_value, spec.description);
    } else {
        static_assert(std::is_enum_v<T>);
        builder.enum_prop(field.member, std::move(id), spec.name, default_value, enum_options(spec.options),
                          spec.description);
    }
    builder.flags(spec.flags);
    if (spec.required) {
        builder.required();
    }
    if (spec.label_key != nullptr) {
        builder.label_key(spec.label_key);
    }
    if (spec.tooltip_key != nullptr) {
        builder.tooltip_key(spec.tooltip_key);
    }
    if (spec.id != nullptr) {
        builder.json_key(std::string(field.name));
    }
    if (spec.precision) {
        builder.precision(*spec.precision);
    }
    if (spec.step) {
        builder.step(*spec.step);
    }
    if (spec.applies == table::Applies::All) {
        builder.all_strategies();
    } else {
        builder.strategies(strategy_list(spec.applies));
    }
}

std::mutex& registration_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

void register_optimization_properties() {
    const OptimizationParameters defaults = OptimizationParameters::ktvl_defaults();

    // The table runs in declaration order; the group runs in registration order.
    std::array<std::function<void(Builder&)>, property_count + 1> adders;
    table::for_each_field<OptimizationParameters>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        if constexpr (F::key == JsonKey::Registered) {
            adders[static_cast<std::size_t>(field.prop.order)] = [&defaults, field](Builder& builder) {
                add_property(builder, field, defaults);
            };
        }
    });

    Builder builder(group_id, "Optimization");
    for (int order = 1; order <= property_count; ++order) {
        adders[static_cast<std::size_t>(order)](builder);
    }
    builder.build();
}

void ensure_optimization_properties_registered() {
    prop::PropertyRegistry& registry = prop::PropertyRegistry::instance();
    if (registry.get_group_snapshot(group_id)) {
        return;
    }
    std::lock_guard lock(registration_mutex());
    if (!registry.get_group_snapshot(group_id)) {
        register_optimization_properties();
    }
}

prop::PropertyGroup optimization_property_group() {
    ensure_optimization_properties_registered();
    std::optional<prop::PropertyGroup> group = prop::PropertyRegistry::instance().get_group_snapshot(group_id);
    if (!group) {
        throw std::runtime_error("Optimization property registry is unavailable");
    }
    return std::move(*group);
}

} // namespace vnh::core::param
