#pragma once

// What an editable property is: identity, texts, value type, bounds, presentation hints,
// JSON key, strategy applicability, and a typed getter and setter that reach one field of
// a bound object through std::any. Values, not handles: copying a PropertyMeta copies its
// callables, so copies share nothing.

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vnh::core::prop {

// The value a getter yields and a setter takes, per type: Bool bool, Int int, Float float,
// String std::string, Enum int (the enumerator value), Size std::size_t.
enum class PropType : std::int32_t {
    Bool = 0,
    Int = 1,
    Float = 2,
    String = 3,
    Enum = 4,
    Size = 5,
    Vec2 = 6,
    Vec3 = 7,
    Vec4 = 8,
    Quat = 9,
    Mat4 = 10,
    Color3 = 11,
    Color4 = 12,
    Opaque = 13,
    FloatArray = 14,
    IntArray = 15,
};

// Stored for presentation layers; the registry never interprets it.
enum class PropUIHint : std::int32_t {
    Default = 0,
    Slider = 1,
    Drag = 2,
    Input = 3,
    Checkbox = 4,
    Combo = 5,
};

// Bits of PropertyMeta::flags. Only OperatorArg is acted on (agent tool arguments are
// exactly the properties carrying it); the rest are presentation hints.
enum PropFlag : std::uint32_t {
    RunOption = 0x01,
    LearningRate = 0x02,
    Structural = 0x04,
    OperatorArg = 0x10,
    Advanced = 0x20,
};

// Defaults: Int, Size and Enum as 64-bit integers (a Size keeps its bit pattern), Float
// widened to double, then string and the vector and matrix forms.
using PropValue = std::variant<bool, std::int64_t, double, std::string, std::array<double, 2>,
                               std::array<double, 3>, std::array<double, 4>, std::array<double, 16>>;

struct EnumItem {
    std::string id;
    std::string label;
    std::int32_t value = 0;
    std::string label_key;
    std::string json_value; // serialised name; empty means the label serves
};

// The object a getter reads and a setter writes. `tag` is carried for callers that need
// it; the accessors ignore it.
struct PropertyObjectRef {
    void* object = nullptr;
    std::uintptr_t tag = 0;
};

using PropertyGetter = std::function<std::any(const PropertyObjectRef&)>;
// Throws std::bad_any_cast, leaving the field unchanged, when the value is not exactly the
// field's value type.
using PropertySetter = std::function<void(PropertyObjectRef, const std::any&)>;

struct PropertyMeta {
    std::string id;
    std::string name;
    std::string description;
    std::string aux_text; // carried, never interpreted
    PropType type = PropType::Float;
    PropUIHint ui_hint = PropUIHint::Default;
    std::uint32_t flags = 0;
    std::uint8_t aux_flag = 0; // carried, never interpreted
    std::string label_key;
    std::string tooltip_key;
    std::optional<std::int32_t> precision;
    std::string json_key; // empty: the id is the JSON key
    bool required = false;
    std::optional<std::int32_t> array_size;
    std::optional<double> min; // hard bounds; +infinity is a valid max
    std::optional<double> max;
    double soft_min = 0.0;
    double soft_max = 1.0;
    double step = 1.0;
    std::optional<PropValue> default_value;
    std::vector<EnumItem> enum_items;
    std::vector<std::string> strategies; // empty with strategies_declared: every strategy
    bool strategies_declared = false;
    PropertyGetter getter;
    PropertySetter setter;
    std::function<void()> aux_callback; // carried, never called

    const std::string& effective_json_key() const noexcept { return json_key.empty() ? id : json_key; }
};

struct PropertyGroup {
    std::string id;
    std::string name;
    std::vector<PropertyMeta> properties; // registration order
};

using PropertyCallback = std::function<void(const std::string& group_id, const std::string& property_id,
                                            const std::any& old_value, const std::any& new_value)>;

// `apply` writes a value back into the changed property, so an undo history can restore
// either side.
using UndoCallback = std::function<void(const std::string& property_path, const std::any& old_value,
                                        const std::any& new_value, std::function<void(const std::any&)> apply)>;

} // namespace vnh::core::prop
