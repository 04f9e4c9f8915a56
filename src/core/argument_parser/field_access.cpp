#include "core/argument_parser/field_access.hpp"

#include <optional>
#include <type_traits>
#include <vector>

#include "core/parameters/record_tables.hpp"
#include "core/path_text.hpp"

namespace vnh::core::args {
namespace fs = std::filesystem;
namespace table = param::table;

namespace {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T, typename V>
bool convert(T& out, const V& v) {
    if constexpr (is_optional<T>::value) {
        typename T::value_type inner{};
        if (!convert(inner, v)) {
            return false;
        }
        out = std::move(inner);
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        if constexpr (std::is_same_v<V, bool>) {
            out = v;
            return true;
        } else if constexpr (std::is_arithmetic_v<V>) {
            out = v != 0;
            return true;
        }
        return false;
    } else if constexpr (std::is_enum_v<T>) {
        if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
            out = static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
            return true;
        }
        return false;
    } else if constexpr (std::is_arithmetic_v<T>) {
        if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, bool>) {
            out = static_cast<T>(v);
            return true;
        }
        return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if constexpr (std::is_same_v<V, std::string>) {
            out = v;
            return true;
        }
        return false;
    } else if constexpr (std::is_same_v<T, fs::path>) {
        if constexpr (std::is_same_v<V, std::string>) {
            out = utf8_to_path(v);
            return true;
        }
        return false;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            out = v;
            return true;
        }
        return false;
    } else if constexpr (std::is_same_v<T, std::vector<fs::path>>) {
        if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            out.clear();
            for (const auto& text : v) {
                out.push_back(utf8_to_path(text));
            }
            return true;
        }
        return false;
    } else {
        return false;
    }
}

template <typename Record, typename V>
bool set_member(Record& record, std::string_view field, const V& value) {
    bool done = false;
    table::for_each_field<Record>([&](const auto& row) {
        if (!done && row.name == field) {
            done = convert(record.*row.member, value);
        }
    });
    return done;
}

template <typename Record>
bool has_member(std::string_view field) {
    bool found = false;
    table::for_each_field<Record>([&](const auto& row) { found = found || row.name == field; });
    return found;
}

template <typename V>
bool set_in(param::TrainingParameters& p, To record, std::string_view field, const V& value) {
    switch (record) {
    case To::Opt: return set_member(p.optimization, field, value);
    case To::Dataset: return set_member(p.dataset, field, value);
    case To::Loading: return set_member(p.dataset.loading_params, field, value);
    case To::Server: return set_member(p.server, field, value);
    case To::Train: return set_member(p, field, value);
    case To::DepthReg: return set_member(p.optimization.q9_depth_reg, field, value);
    case To::DepthSeed: return set_member(p.optimization.q9_depth_seed, field, value);
    case To::None: return false;
    }
    return false;
}

} // namespace

bool set_setting(param::TrainingParameters& params, To record, std::string_view field, const OptionValue& value) {
    return std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                return false;
            } else if constexpr (std::is_same_v<V, std::vector<int>>) {
                return false;
            } else {
                return set_in(params, record, field, v);
            }
        },
        value);
}

bool set_setting(param::TrainingParameters& params, std::string_view setting, double value) {
    if (setting.starts_with("opt.")) {
        return set_in(params, To::Opt, setting.substr(4), value);
    }
    if (setting.starts_with("seed.")) {
        return set_in(params, To::DepthSeed, setting.substr(5), value);
    }
    return false;
}

bool setting_exists(To record, std::string_view field) {
    switch (record) {
    case To::Opt: return has_member<param::OptimizationParameters>(field);
    case To::Dataset: return has_member<param::DatasetConfig>(field);
    case To::Loading: return has_member<param::LoadingParams>(field);
    case To::Server: return has_member<param::ServerConfig>(field);
    case To::Train: return has_member<param::TrainingParameters>(field);
    case To::DepthReg: return has_member<param::Q9DepthRegParams>(field);
    case To::DepthSeed: return has_member<param::Q9DepthSeedParams>(field);
    case To::None: return false;
    }
    return false;
}

} // namespace vnh::core::args
