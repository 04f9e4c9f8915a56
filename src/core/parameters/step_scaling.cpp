#include "core/parameters/step_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "core/logger/logger.hpp"
#include "core/parameters/record_tables.hpp"

namespace vnh::core::param {

namespace {

using table::StepRule;

constexpr std::uint32_t kUnsignedSaturated = 4294967295u;

// round(value), halves away from zero, as a signed 32-bit integer; nullopt when it does
// not fit (NaN and infinities included).
std::optional<std::int32_t> round_to_i32(float value) noexcept {
    const float rounded = std::round(value);
    if (!(rounded >= -2147483648.0f && rounded < 2147483648.0f)) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(rounded);
}

// The plain rule: the product rounded to a signed 32-bit count. Products beyond that
// range (only reachable with counts or factors validation refuses) saturate.
std::int32_t plain_product(float value, float factor) noexcept {
    const float product = value * factor;
    if (const auto rounded = round_to_i32(product)) {
        return *rounded;
    }
    if (std::isnan(product)) {
        return 0;
    }
    return product > 0.0f ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
}

// 64-bit counts hold the signed 32-bit result sign-extended.
std::uint64_t sign_extended(std::int32_t value) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

std::uint32_t unsigned_saturating(std::uint32_t value, float factor) noexcept {
    const auto rounded = round_to_i32(static_cast<float>(value) * factor);
    if (!rounded || *rounded < 0) {
        return kUnsignedSaturated;
    }
    return static_cast<std::uint32_t>(*rounded);
}

std::int32_t audit_start(std::int32_t value, float factor) noexcept {
    const auto rounded = round_to_i32(static_cast<float>(std::max(value, 0)) * factor);
    if (!rounded || *rounded < 0) {
        return -1;
    }
    return *rounded;
}

std::uint32_t proximal_count(std::uint32_t count, float factor) {
    if (count == 0 || factor <= 0.0f || factor == 1.0f) {
        return count;
    }
    if (!std::isfinite(factor)) {
        throw std::invalid_argument("Q9 proximal step scaler must be finite");
    }
    const double product = std::round(static_cast<double>(factor) * static_cast<double>(count));
    return static_cast<std::uint32_t>(std::clamp(product, 1.0, static_cast<double>(kUnsignedSaturated)));
}

StepList scaled_step_list(const StepList& steps, float factor) {
    std::set<std::uint64_t> scaled;
    for (const std::uint64_t step : steps) {
        const std::uint64_t product = sign_extended(plain_product(static_cast<float>(step), factor));
        if (product != 0) {
            scaled.insert(product);
        }
    }
    return StepList(scaled.begin(), scaled.end());
}

// The rules come in passes so that the proximal rule, the only one that can throw, runs
// after the plain and keep-zero counts and before everything else.
enum class Pass { PlainCounts, Proximal, DepthCounts, AuditStarts, StepLists };

template <typename F>
constexpr bool rule_in_pass(Pass pass) {
    constexpr StepRule rule = F::traits.step;
    switch (pass) {
    case Pass::PlainCounts:
        return rule == StepRule::Plain || rule == StepRule::KeepZeroAtLeastOne;
    case Pass::Proximal:
        return rule == StepRule::Proximal;
    case Pass::DepthCounts:
        return rule == StepRule::UnsignedSaturating || rule == StepRule::UnsignedSaturatingKeepZero ||
               rule == StepRule::UnsignedSaturatingAtLeastOne;
    case Pass::AuditStarts:
        return rule == StepRule::AuditStart || rule == StepRule::AuditStartWhenPositive;
    case Pass::StepLists:
        return rule == StepRule::StepList;
    }
    return false;
}

template <typename F, typename T>
void scale_field(T& value, float factor) {
    constexpr StepRule rule = F::traits.step;
    if constexpr (rule == StepRule::Plain) {
        static_assert(std::is_same_v<T, std::uint64_t>);
        value = sign_extended(plain_product(static_cast<float>(value), factor));
    } else if constexpr (rule == StepRule::KeepZeroAtLeastOne) {
        static_assert(std::is_same_v<T, std::uint64_t>);
        if (value != 0) {
            // Unsigned comparison: a negative product keeps its sign-extended value.
            value = std::max<std::uint64_t>(sign_extended(plain_product(static_cast<float>(value), factor)), 1);
        }
    } else if constexpr (rule == StepRule::Proximal) {
        static_assert(std::is_same_v<T, std::uint32_t>);
        value = proximal_count(value, factor);
    } else if constexpr (rule == StepRule::UnsignedSaturating) {
        static_assert(std::is_same_v<T, std::uint32_t>);
        value = unsigned_saturating(value, factor);
    } else if constexpr (rule == StepRule::UnsignedSaturatingKeepZero) {
        static_assert(std::is_same_v<T, std::uint32_t>);
        if (value != 0) {
            value = unsigned_saturating(value, factor);
        }
    } else if constexpr (rule == StepRule::UnsignedSaturatingAtLeastOne) {
        static_assert(std::is_same_v<T, std::uint32_t>);
        value = std::max<std::uint32_t>(unsigned_saturating(value, factor), 1);
    } else if constexpr (rule == StepRule::AuditStart) {
        static_assert(std::is_same_v<T, std::int32_t>);
        value = audit_start(value, factor);
    } else if constexpr (rule == StepRule::AuditStartWhenPositive) {
        static_assert(std::is_same_v<T, std::int32_t>);
        if (value > 0) {
            value = audit_start(value, factor);
        }
    } else if constexpr (rule == StepRule::StepList) {
        static_assert(std::is_same_v<T, StepList>);
        value = scaled_step_list(value, factor);
    }
}

// One pass over a record's table, descending into nested records that have tables.
template <typename Record>
void scale_pass(Record& record, float factor, Pass pass) {
    table::for_each_field<Record>([&]<typename F>(const F& field) {
        using T = typename F::value_type;
        if constexpr (std::is_same_v<T, Q9DepthRegParams> || std::is_same_v<T, Q9DepthSeedParams>) {
            scale_pass(record.*field.member, factor, pass);
        } else if constexpr (F::traits.step != StepRule::None) {
            if (rule_in_pass<F>(pass)) {
                scale_field<F>(record.*field.member, factor);
            }
        }
    });
}

} // namespace

void scale_proximal_steps(Q9DepthRegParams& depth, float factor) { scale_pass(depth, factor, Pass::Proximal); }

void q9_apply_save_every_policy(TrainingParameters& params) {
    if (params.optimization.q9_save_every != 0) {
        params.optimization.save_steps.clear();
    }
}

void OptimizationParameters::scale_steps(float factor) {
    for (const Pass pass : {Pass::PlainCounts, Pass::Proximal, Pass::DepthCounts, Pass::AuditStarts, Pass::StepLists}) {
        scale_pass(*this, factor, pass);
    }
}

void OptimizationParameters::apply_step_scaling() {
    if (steps_scaler > 0.0f && steps_scaler != 1.0f) {
        VNH_LOG_INFO("Scaling training steps by factor: {}", steps_scaler);
        scale_steps(steps_scaler);
    }
}

void OptimizationParameters::remove_step_scaling() {
    if (steps_scaler > 0.0f && steps_scaler != 1.0f) {
        scale_steps(1.0f / steps_scaler);
    }
}

int OptimizationParameters::resolved_ppisp_controller_activation_step(int total_steps) const noexcept {
    if (ppisp_controller_activation_step >= 0) {
        return ppisp_controller_activation_step;
    }
    const float tail = std::round(std::max(1.0f, steps_scaler) * 5000.0f);
    // A tail beyond the int range (an unvalidated scaler) leaves nothing of the run.
    const std::int64_t tail_steps =
        tail < 2147483648.0f ? static_cast<std::int64_t>(tail) : std::numeric_limits<std::int64_t>::max() / 2;
    const std::int64_t start = static_cast<std::int64_t>(total_steps) - tail_steps;
    return static_cast<int>(std::clamp<std::int64_t>(start, 0, std::numeric_limits<int>::max()));
}

bool OptimizationParameters::normal_supervision_active(int iteration) const noexcept {
    if (!use_normal_loss) {
        return false;
    }
    const float total = static_cast<float>(std::max(1, resolved_total_iterations()));
    const float start_product = total * normal_start_fraction;
    // Truncation toward zero; products beyond the int range saturate.
    int start = 0;
    if (start_product >= 2147483648.0f) {
        start = std::numeric_limits<int>::max();
    } else if (start_product <= -2147483648.0f) {
        start = std::numeric_limits<int>::min();
    } else if (!std::isnan(start_product)) {
        start = static_cast<int>(start_product);
    }
    if (iteration < start) {
        return false;
    }
    if (normal_end_fraction >= 1.0f) {
        return true;
    }
    return total * normal_end_fraction > static_cast<float>(iteration);
}

} // namespace vnh::core::param
