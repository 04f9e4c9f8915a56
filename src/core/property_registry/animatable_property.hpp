#pragma once

// A value that tells its owner when it changes and can hand the change to the undo
// history. Scene nodes keep their local transform, visibility and lock in these.

#include <any>
#include <functional>
#include <string>
#include <utility>

#include <glm/mat4x4.hpp>

#include "core/export.hpp"
#include "core/property_registry/property_registry.hpp"

namespace vnh::core::prop {

template <class T>
class AnimatableProperty {
public:
    AnimatableProperty() = default;
    explicit AnimatableProperty(T value) : value_(std::move(value)) {}

    [[nodiscard]] const T& get() const noexcept { return value_; }
    operator const T&() const noexcept { return value_; }

    // Nothing happens for an equal value (exact comparison: a NaN always differs).
    // Otherwise the value is stored, an undo record is offered when `record` is set and
    // the owner key is not empty, and the change callback runs last.
    void set(const T& value, bool record = true) {
        if (value == value_) {
            return;
        }
        T old_value = std::exchange(value_, value);
        if (record && !owner_key_.empty()) {
            generateUndo(old_value, value_);
        }
        if (on_change_) {
            on_change_();
        }
    }

    // Owner key and property name form the undo path "<owner key>.<name>".
    void setOwner(std::string owner_key, std::string property_name) {
        owner_key_ = std::move(owner_key);
        property_name_ = std::move(property_name);
    }
    void setOnChange(std::function<void()> callback) { on_change_ = std::move(callback); }

    [[nodiscard]] const std::string& ownerKey() const noexcept { return owner_key_; }
    [[nodiscard]] const std::string& propertyName() const noexcept { return property_name_; }
    [[nodiscard]] std::string path() const {
        return owner_key_.empty() ? property_name_ : owner_key_ + "." + property_name_;
    }

private:
    // The applier writes a recorded value back without recording and runs the change
    // callback; a value of the wrong type throws std::bad_any_cast.
    void generateUndo(const T& old_value, const T& new_value) {
        const UndoCallback callback = get_undo_callback();
        if (!callback) {
            return;
        }
        callback(path(), std::any(old_value), std::any(new_value), [this](const std::any& value) {
            value_ = std::any_cast<T>(value);
            if (on_change_) {
                on_change_();
            }
        });
    }

    T value_{};
    std::function<void()> on_change_;
    std::string owner_key_;
    std::string property_name_;
};

// The instances the scene uses are compiled once into the core library.
extern template class VNH_CORE_API AnimatableProperty<glm::mat4>;
extern template class VNH_CORE_API AnimatableProperty<bool>;

} // namespace vnh::core::prop
