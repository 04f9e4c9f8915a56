#pragma once

// The process-wide catalogue of editable properties, grouped under ids ("optimization",
// "operator.<id>", ...), with change subscriptions. One non-recursive mutex guards every
// member; no callback ever runs while it is held, so subscribers may call back in.
//
// get_group hands out a pointer into the registry after releasing the lock: it stays
// valid until the group is unregistered, and re-registering the same id overwrites the
// pointee in place. Code that can race with registration takes get_group_snapshot.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/export.hpp"
#include "core/property_registry/property_meta.hpp"

namespace vnh::core::prop {

class VNH_CORE_API PropertyRegistry {
public:
    static PropertyRegistry& instance();

    PropertyRegistry(const PropertyRegistry&) = delete;
    PropertyRegistry& operator=(const PropertyRegistry&) = delete;

    // Inserts the group, or replaces id, name and properties of the stored group with the
    // same id in place (its address and its subscriptions stay). A group with the id
    // "optimization" must declare the strategy applicability of every property; otherwise
    // std::logic_error is thrown before anything changes.
    void register_group(PropertyGroup group);
    // Registers "operator.<operator_id>" named after the operator; every argument gets the
    // OperatorArg flag and loses its default value.
    void register_operator_args(const std::string& operator_id, std::vector<PropertyMeta> arguments);
    // Drops the group and the per-property subscriptions of its properties; unknown ids
    // change nothing.
    void unregister_group(const std::string& group_id);
    void unregister_operator_args(const std::string& operator_id);

    // Subscription ids start at 1 and are unique across both maps.
    std::uint64_t subscribe(const std::string& group_id, const std::string& property_id, PropertyCallback callback);
    std::uint64_t subscribe(PropertyCallback callback);
    void unsubscribe(std::uint64_t subscription_id);
    // Calls the global subscribers (map order), then those of (group, property), outside
    // the lock. A callback's std::exception is logged and the next callback still runs.
    void notify(const std::string& group_id, const std::string& property_id, const std::any& old_value,
                const std::any& new_value);

    [[nodiscard]] const PropertyGroup* get_group(const std::string& group_id) const;
    [[nodiscard]] std::optional<PropertyGroup> get_group_snapshot(const std::string& group_id) const;
    // The first property of the group with that id, copied.
    [[nodiscard]] std::optional<PropertyMeta> get_property(const std::string& group_id,
                                                           const std::string& property_id) const;

private:
    PropertyRegistry();
    ~PropertyRegistry();

    struct PropertyKey {
        std::string group_id;
        std::string property_id;
        bool operator==(const PropertyKey&) const = default;
    };
    struct PropertyKeyHash {
        std::size_t operator()(const PropertyKey& key) const noexcept;
    };
    using CallbackMap = std::unordered_map<std::uint64_t, PropertyCallback>;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, PropertyGroup> groups_;
    CallbackMap global_subscribers_;
    std::unordered_map<PropertyKey, CallbackMap, PropertyKeyHash> property_subscribers_;
    std::uint64_t next_subscription_id_ = 1;
};

// The single undo hook that scene-node properties call when they change. Not locked:
// installed once at viewer start-up, before any property can change.
VNH_CORE_API void set_undo_callback(UndoCallback callback);
[[nodiscard]] VNH_CORE_API UndoCallback get_undo_callback();

} // namespace vnh::core::prop
