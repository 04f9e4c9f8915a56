#pragma once

// JSON encodings of parameter fields by C++ type, and the generic readers and writers of
// a record's keyed fields. Encodings:
//   bool            JSON boolean only
//   int32, uint32   any number or boolean (true is 1); floating values truncate toward zero
//   uint64          any number, not a boolean; floating values truncate
//   float           any number or boolean, narrowed; written widened to double, which the
//                   library prints in the shortest form that reads back the same double
//   string, path    JSON string; paths as UTF-8
// An integer (or truncated floating) value outside the field's range rejects the document
// with std::out_of_range naming the key: a parameter never wraps silently.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/parameters/record_tables.hpp"

namespace vnh::core::param::json_io {

using json = nlohmann::json;

// The JSON library's own type error 302: "type must be <expected>, but is <type>".
[[noreturn]] void throw_type_error(const json& value, std::string_view expected);
// The JSON library's type error 306 for value() on a non-object.
[[noreturn]] void throw_value_on_non_object(const json& value);
[[noreturn]] void throw_integer_out_of_range(std::string_view key, const json& value, std::string_view type_text);

template <std::integral T>
constexpr std::string_view integer_type_text() {
    if constexpr (std::is_same_v<T, std::int32_t>) {
        return "a signed 32-bit integer";
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return "an unsigned 32-bit integer";
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return "an unsigned 64-bit integer";
    } else {
        return "an integer of its field";
    }
}

// A JSON number (and, unless T is the unsigned 64-bit count, a boolean) as T, checked
// against T's range after truncation.
template <std::integral T>
    requires(!std::is_same_v<T, bool>)
T read_integer(const json& value, std::string_view key) {
    constexpr bool accepts_bool = !std::is_same_v<T, std::uint64_t>;
    switch (value.type()) {
    case json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            throw_integer_out_of_range(key, value, integer_type_text<T>());
        }
        return static_cast<T>(number);
    }
    case json::value_t::number_integer: {
        const auto number = value.get<std::int64_t>();
        if constexpr (std::is_signed_v<T>) {
            if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) {
                throw_integer_out_of_range(key, value, integer_type_text<T>());
            }
        } else {
            if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) {
                throw_integer_out_of_range(key, value, integer_type_text<T>());
            }
        }
        return static_cast<T>(number);
    }
    case json::value_t::number_float: {
        const double truncated = std::trunc(value.get<double>());
        // The upper limit is max + 1, exact in double for every width used here (for the
        // 64-bit count, max rounds up to 2^64 itself).
        constexpr double lower = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double upper = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        if (!(truncated >= lower && truncated < upper)) { // NaN fails too
            throw_integer_out_of_range(key, value, integer_type_text<T>());
        }
        return static_cast<T>(truncated);
    }
    case json::value_t::boolean:
        if constexpr (accepts_bool) {
            return value.get<bool>() ? T{1} : T{0};
        }
        break;
    default:
        break;
    }
    throw_type_error(value, "number");
}

float read_float(const json& value);
bool read_bool(const json& value);
std::string read_string(const json& value);
std::filesystem::path read_path(const json& value);
// An array contributes its elements, an object its member values in key order, null
// nothing, any other value itself; each element must be a number.
std::vector<std::uint64_t> read_step_list(const json& value, std::string_view key);
// Paths of an array of strings; a single string is a list of one, null an empty list.
std::vector<std::filesystem::path> read_path_list(const json& value);

json write_path(const std::filesystem::path& path);

// Reads `value` into `out`. Overloads for the nested records live with those records.
void read_value(const json& value, bool& out, std::string_view key);
void read_value(const json& value, float& out, std::string_view key);
void read_value(const json& value, std::string& out, std::string_view key);
void read_value(const json& value, std::filesystem::path& out, std::string_view key);
void read_value(const json& value, std::vector<std::uint64_t>& out, std::string_view key);
void read_value(const json& value, Rgb& out, std::string_view key);
void read_value(const json& value, std::vector<std::string>& out, std::string_view key);
void read_value(const json& value, std::vector<std::filesystem::path>& out, std::string_view key);
void read_value(const json& value, std::vector<std::int32_t>& out, std::string_view key);
void read_value(const json& value, std::vector<bool>& out, std::string_view key);
void read_value(const json& value, LoadingParams& out, std::string_view key);
void read_value(const json& value, DatasetConfig& out, std::string_view key);
void read_value(const json& value, ServerConfig& out, std::string_view key);
void read_value(const json& value, Q9DepthRegParams& out, std::string_view key);
void read_value(const json& value, Q9DepthSeedParams& out, std::string_view key);

template <std::integral T>
    requires(!std::is_same_v<T, bool>)
void read_value(const json& value, T& out, std::string_view key) {
    out = read_integer<T>(value, key);
}

template <typename T>
void read_value(const json& value, std::optional<T>& out, std::string_view key) {
    T engaged{};
    read_value(value, engaged, key);
    out = std::move(engaged);
}

json write_value(bool value);
json write_value(float value);
json write_value(const std::string& value);
json write_value(const std::filesystem::path& value);
json write_value(const std::vector<std::uint64_t>& value);
json write_value(const Rgb& value);
json write_value(const std::vector<std::string>& value);
json write_value(const std::vector<std::filesystem::path>& value);
json write_value(const std::vector<std::int32_t>& value);
json write_value(const std::vector<bool>& value);
json write_value(const LoadingParams& value);
json write_value(const DatasetConfig& value);
json write_value(const ServerConfig& value);
json write_value(const Q9DepthRegParams& value);
json write_value(const Q9DepthSeedParams& value);

template <std::integral T>
    requires(!std::is_same_v<T, bool>)
json write_value(T value) {
    return json(value);
}

template <typename T>
json write_value(const std::optional<T>& value) {
    return value ? write_value(*value) : json(nullptr);
}

template <typename Record>
const Record& default_record() {
    static const Record defaults{};
    return defaults;
}

// Writes every field whose rule writes it (Always, Required, and WhenNotDefault when the
// value differs from the default record's).
template <typename Record>
void write_keyed_fields(json& document, const Record& record) {
    table::for_each_field<Record>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        constexpr table::JsonKey key = F::key;
        if constexpr (key == table::JsonKey::Always || key == table::JsonKey::Required) {
            document[std::string(field.name)] = write_value(record.*field.member);
        } else if constexpr (key == table::JsonKey::WhenNotDefault) {
            if (!(record.*field.member == default_record<Record>().*field.member)) {
                document[std::string(field.name)] = write_value(record.*field.member);
            }
        }
    });
}

// Reads every keyed field that `wanted(field)` selects: Required fields through at()
// (the library's key-not-found or non-object error), the others only when present.
// `prefix` qualifies keys in range errors ("q9_depth_reg.").
template <typename Record, typename Wanted>
void read_keyed_fields(const json& document, Record& record, std::string_view prefix, Wanted&& wanted) {
    table::for_each_field<Record>([&](const auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        constexpr table::JsonKey key = F::key;
        if constexpr (key != table::JsonKey::None && key != table::JsonKey::Registered) {
            if (!wanted(field)) {
                return;
            }
            const std::string name(field.name);
            const std::string qualified = prefix.empty() ? name : std::string(prefix) + name;
            if constexpr (key == table::JsonKey::Required) {
                read_value(document.at(name), record.*field.member, qualified);
            } else {
                const auto found = document.find(name);
                if (found != document.end()) {
                    read_value(*found, record.*field.member, qualified);
                }
            }
        }
    });
}

template <typename Record>
void read_keyed_fields(const json& document, Record& record, std::string_view prefix = {}) {
    read_keyed_fields(document, record, prefix, [](const auto&) { return true; });
}

} // namespace vnh::core::param::json_io
