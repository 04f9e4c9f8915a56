#include "core/property_registry/property_registry.hpp"

#include <exception>
#include <functional>
#include <stdexcept>

#include "core/logger/logger.hpp"

namespace vnh::core::prop {

namespace {

constexpr std::string_view optimization_group_id = "optimization";
constexpr std::string_view operator_group_prefix = "operator.";

UndoCallback& undo_callback() {
    static UndoCallback callback;
    return callback;
}

} // namespace

std::size_t PropertyRegistry::PropertyKeyHash::operator()(const PropertyKey& key) const noexcept {
    const std::hash<std::string> hash;
    return hash(key.group_id) ^ (hash(key.property_id) << 1);
}

PropertyRegistry::PropertyRegistry() = default;
PropertyRegistry::~PropertyRegistry() = default;

PropertyRegistry& PropertyRegistry::instance() {
    static PropertyRegistry registry;
    return registry;
}

void PropertyRegistry::register_group(PropertyGroup group) {
    // Every reader of the optimisation group filters by strategy, so an undeclared row
    // would silently vanish from some strategies; refuse it up front.
    if (group.id == optimization_group_id) {
        for (const PropertyMeta& meta : group.properties) {
            if (!meta.strategies_declared) {
                throw std::logic_error("optimization property missing strategy applicability: " + meta.id);
            }
        }
    }
    std::lock_guard lock(mutex_);
    auto found = groups_.find(group.id);
    if (found == groups_.end()) {
        std::string id = group.id;
        groups_.emplace(std::move(id), std::move(group));
        return;
    }
    PropertyGroup& stored = found->second;
    stored.id = std::move(group.id);
    stored.name = std::move(group.name);
    stored.properties = std::move(group.properties);
}

void PropertyRegistry::register_operator_args(const std::string& operator_id, std::vector<PropertyMeta> arguments) {
    for (PropertyMeta& argument : arguments) {
        argument.flags |= PropFlag::OperatorArg;
        argument.default_value.reset();
    }
    PropertyGroup group;
    group.id = std::string(operator_group_prefix) + operator_id;
    group.name = operator_id;
    group.properties = std::move(arguments);
    register_group(std::move(group));
}

void PropertyRegistry::unregister_group(const std::string& group_id) {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(group_id);
    if (found == groups_.end()) {
        return;
    }
    for (const PropertyMeta& meta : found->second.properties) {
        property_subscribers_.erase(PropertyKey{group_id, meta.id});
    }
    groups_.erase(found);
}

void PropertyRegistry::unregister_operator_args(const std::string& operator_id) {
    unregister_group(std::string(operator_group_prefix) + operator_id);
}

std::uint64_t PropertyRegistry::subscribe(const std::string& group_id, const std::string& property_id,
                                          PropertyCallback callback) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_subscription_id_++;
    property_subscribers_[PropertyKey{group_id, property_id}].emplace(id, std::move(callback));
    return id;
}

std::uint64_t PropertyRegistry::subscribe(PropertyCallback callback) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_subscription_id_++;
    global_subscribers_.emplace(id, std::move(callback));
    return id;
}

void PropertyRegistry::unsubscribe(std::uint64_t subscription_id) {
    std::lock_guard lock(mutex_);
    global_subscribers_.erase(subscription_id);
    for (auto& [key, callbacks] : property_subscribers_) {
        callbacks.erase(subscription_id); // emptied maps stay
    }
}

void PropertyRegistry::notify(const std::string& group_id, const std::string& property_id,
                              const std::any& old_value, const std::any& new_value) {
    std::vector<PropertyCallback> callbacks;
    {
        std::lock_guard lock(mutex_);
        callbacks.reserve(global_subscribers_.size());
        for (const auto& [id, callback] : global_subscribers_) {
            callbacks.push_back(callback);
        }
        const auto found = property_subscribers_.find(PropertyKey{group_id, property_id});
        if (found != property_subscribers_.end()) {
            for (const auto& [id, callback] : found->second) {
                callbacks.push_back(callback);
            }
        }
    }
    for (const PropertyCallback& callback : callbacks) {
        try {
            callback(group_id, property_id, old_value, new_value);
        } catch (const std::exception& error) {
            VNH_LOG_ERROR("Property callback error for {}.{}: {}", group_id, property_id, error.what());
        }
    }
}

const PropertyGroup* PropertyRegistry::get_group(const std::string& group_id) const {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(group_id);
    return found == groups_.end() ? nullptr : &found->second;
}

std::optional<PropertyGroup> PropertyRegistry::get_group_snapshot(const std::string& group_id) const {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(group_id);
    if (found == groups_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<PropertyMeta> PropertyRegistry::get_property(const std::string& group_id,
                                                           const std::string& property_id) const {
    std::lock_guard lock(mutex_);
    const auto found = groups_.find(group_id);
    if (found == groups_.end()) {
        return std::nullopt;
    }
    for (const PropertyMeta& meta : found->second.properties) {
        if (meta.id == property_id) {
            return meta;
        }
    }
    return std::nullopt;
}

// The argument is a copy, so passing the stored hook itself leaves it as it was.
void set_undo_callback(UndoCallback callback) { undo_callback() = std::move(callback); }

UndoCallback get_undo_callback() { return undo_callback(); }

} // namespace vnh::core::prop
