#include "core/parameters/json_fields.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/path_text.hpp"

namespace vnh::core::param::json_io {

void throw_type_error(const json& value, std::string_view expected) {
    throw json::type_error::create(
        302, "type must be " + std::string(expected) + ", but is " + std::string(value.type_name()), &value);
}

void throw_value_on_non_object(const json& value) {
    throw json::type_error::create(306, "cannot use value() with " + std::string(value.type_name()), &value);
}

void throw_integer_out_of_range(std::string_view key, const json& value, std::string_view type_text) {
    throw std::out_of_range(fmt::format("{} must fit {} (got {})", key, type_text, value.dump()));
}

float read_float(const json& value) {
    // Numbers of any kind and booleans; a double outside the float range narrows to an
    // infinity, which validation then reports.
    return value.get<float>();
}

bool read_bool(const json& value) { return value.get<bool>(); }

std::string read_string(const json& value) { return value.get<std::string>(); }

std::filesystem::path read_path(const json& value) { return utf8_to_path(value.get<std::string>()); }

std::vector<std::uint64_t> read_step_list(const json& value, std::string_view key) {
    std::vector<std::uint64_t> steps;
    if (value.is_null()) {
        return steps;
    }
    if (value.is_array() || value.is_object()) {
        steps.reserve(value.size());
        for (const json& element : value) { // object members come in key order
            steps.push_back(read_integer<std::uint64_t>(element, key));
        }
        return steps;
    }
    steps.push_back(read_integer<std::uint64_t>(value, key));
    return steps;
}

std::vector<std::filesystem::path> read_path_list(const json& value) {
    std::vector<std::filesystem::path> paths;
    if (value.is_null()) {
        return paths;
    }
    if (value.is_string()) {
        paths.push_back(read_path(value));
        return paths;
    }
    if (!value.is_array()) {
        throw_type_error(value, "array");
    }
    paths.reserve(value.size());
    for (const json& element : value) {
        paths.push_back(read_path(element));
    }
    return paths;
}

json write_path(const std::filesystem::path& path) { return json(path_to_utf8(path)); }

void read_value(const json& value, bool& out, std::string_view) { out = read_bool(value); }
void read_value(const json& value, float& out, std::string_view) { out = read_float(value); }
void read_value(const json& value, std::string& out, std::string_view) { out = read_string(value); }
void read_value(const json& value, std::filesystem::path& out, std::string_view) { out = read_path(value); }

void read_value(const json& value, std::vector<std::uint64_t>& out, std::string_view key) {
    out = read_step_list(value, key);
}

void read_value(const json& value, Rgb& out, std::string_view) {
    // Anything but a three-element array leaves the colour as it is.
    if (!value.is_array() || value.size() != 3) {
        return;
    }
    Rgb colour{};
    for (std::size_t channel = 0; channel < colour.size(); ++channel) {
        colour[channel] = read_float(value[channel]);
    }
    out = colour;
}

void read_value(const json& value, std::vector<std::string>& out, std::string_view) {
    out = value.get<std::vector<std::string>>();
}

void read_value(const json& value, std::vector<std::filesystem::path>& out, std::string_view) {
    out = read_path_list(value);
}

void read_value(const json& value, std::vector<std::int32_t>& out, std::string_view key) {
    if (!value.is_array()) {
        throw_type_error(value, "array");
    }
    std::vector<std::int32_t> numbers;
    numbers.reserve(value.size());
    for (const json& element : value) {
        numbers.push_back(read_integer<std::int32_t>(element, key));
    }
    out = std::move(numbers);
}

void read_value(const json& value, std::vector<bool>& out, std::string_view) { out = value.get<std::vector<bool>>(); }

void read_value(const json& value, LoadingParams& out, std::string_view) { out = LoadingParams::from_json(value); }
void read_value(const json& value, DatasetConfig& out, std::string_view) { out = DatasetConfig::from_json(value); }
void read_value(const json& value, ServerConfig& out, std::string_view) { out = ServerConfig::from_json(value); }

json write_value(bool value) { return json(value); }
json write_value(float value) { return json(static_cast<double>(value)); }
json write_value(const std::string& value) { return json(value); }
json write_value(const std::filesystem::path& value) { return write_path(value); }

json write_value(const std::vector<std::uint64_t>& value) {
    json array = json::array();
    for (const std::uint64_t step : value) {
        array.push_back(step);
    }
    return array;
}

json write_value(const Rgb& value) {
    return json::array({static_cast<double>(value[0]), static_cast<double>(value[1]), static_cast<double>(value[2])});
}

json write_value(const std::vector<std::string>& value) { return json(value); }

json write_value(const std::vector<std::filesystem::path>& value) {
    json array = json::array();
    for (const std::filesystem::path& path : value) {
        array.push_back(write_path(path));
    }
    return array;
}

json write_value(const std::vector<std::int32_t>& value) { return json(value); }

json write_value(const std::vector<bool>& value) {
    json array = json::array();
    for (const bool flag : value) {
        array.push_back(flag);
    }
    return array;
}

json write_value(const LoadingParams& value) { return value.to_json(); }
json write_value(const DatasetConfig& value) { return value.to_json(); }
json write_value(const ServerConfig& value) { return value.to_json(); }

} // namespace vnh::core::param::json_io
