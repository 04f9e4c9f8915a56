#pragma once

// Internal to the validation sources: the value tests every rule group shares and the
// rule groups that OptimizationParameters::validate runs in order. Every floating-point
// range test also rejects a value that is not finite; an enabling test "x > 0" is false
// for NaN; a negative zero counts as zero.

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/parameters/optimization_parameters.hpp"

// Returns the formatted message from the enclosing rule function when `cond` holds.
#define VNH_FAIL_IF(cond, ...)                                                                                         \
    do {                                                                                                               \
        if (cond) {                                                                                                    \
            return ::vnh::core::param::rules::message(__VA_ARGS__);                                                    \
        }                                                                                                              \
    } while (0)

// Returns a non-empty result of a nested check unchanged.
#define VNH_RETURN_IF_SET(expr)                                                                                        \
    do {                                                                                                               \
        std::string vnh_result_ = (expr);                                                                              \
        if (!vnh_result_.empty()) {                                                                                    \
            return vnh_result_;                                                                                        \
        }                                                                                                              \
    } while (0)

namespace vnh::core::param::rules {

// A float printed in its shortest round-trip form, choosing between fixed and scientific
// notation as the standard formatter does (1e+07, 0.1, 2), and every NaN as "nan".
struct ShortestFloat {
    float value;
};

} // namespace vnh::core::param::rules

template <> struct fmt::formatter<vnh::core::param::rules::ShortestFloat> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    template <typename Context> auto format(vnh::core::param::rules::ShortestFloat number, Context& context) const {
        const float v = number.value;
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
        if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0) {
            return fmt::format_to(context.out(), "nan"); // whatever its sign or payload
        }
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
        return fmt::format_to(context.out(), "{}",
                              std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
    }
};

namespace vnh::core::param::rules {

template <typename T> decltype(auto) shown(const T& value) {
    if constexpr (std::is_same_v<T, float>) {
        return ShortestFloat{value};
    } else {
        return (value);
    }
}

template <typename T> using shown_t = decltype(shown(std::declval<const T&>()));

// fmt::format with every float argument shown in its shortest form.
template <typename... Args>
[[nodiscard]] std::string message(fmt::format_string<shown_t<std::remove_cvref_t<Args>>...> format,
                                  const Args&... args) {
    return fmt::format(format, shown(args)...);
}

inline constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Looks at the exponent bits only, so it is exact under any floating-point mode.
[[nodiscard]] constexpr bool finite(float v) noexcept {
    return (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) != 0x7f800000u;
}

// [a, b]
[[nodiscard]] constexpr bool closed(float v, float a, float b) noexcept { return finite(v) && v >= a && v <= b; }
// (a, b]
[[nodiscard]] constexpr bool open_closed(float v, float a, float b) noexcept { return finite(v) && v > a && v <= b; }
// [a, b)
[[nodiscard]] constexpr bool closed_open(float v, float a, float b) noexcept { return finite(v) && v >= a && v < b; }
// (a, b)
[[nodiscard]] constexpr bool open(float v, float a, float b) noexcept { return finite(v) && v > a && v < b; }
// 0, or [a, b]
[[nodiscard]] constexpr bool zero_or(float v, float a, float b) noexcept { return v == 0.0f || closed(v, a, b); }
// >= a
[[nodiscard]] constexpr bool at_least(float v, float a) noexcept { return finite(v) && v >= a; }
// > a
[[nodiscard]] constexpr bool above(float v, float a) noexcept { return finite(v) && v > a; }
// An enabling condition: false for NaN and for any value not above 0.
[[nodiscard]] constexpr bool on(float v) noexcept { return v > 0.0f; }

// A signed setting compared as unsigned against its upper bound: negative values fail.
[[nodiscard]] constexpr bool unsigned_above(std::int32_t v, std::uint32_t bound) noexcept {
    return static_cast<std::uint32_t>(v) > bound;
}
// [lo, hi] with negative values failing.
[[nodiscard]] constexpr bool unsigned_within(std::int32_t v, std::uint32_t lo, std::uint32_t hi) noexcept {
    const auto u = static_cast<std::uint32_t>(v);
    return u >= lo && u <= hi;
}

// The rule groups, each returning the first broken rule's message or the empty text.
[[nodiscard]] std::string optimization_core(const OptimizationParameters& o);
[[nodiscard]] std::string solid_noise_occlusion(const OptimizationParameters& o);
[[nodiscard]] std::string sort_seed_audit(const OptimizationParameters& o);
[[nodiscard]] std::string grid_exposure_depth_loss(const OptimizationParameters& o);
[[nodiscard]] std::string extended_depth(const OptimizationParameters& o);
[[nodiscard]] std::string closing_normal_loss(const OptimizationParameters& o);

} // namespace vnh::core::param::rules
