#pragma once

// Table rows for the validation tests: a record broken in one way and the exact message
// expected from its validate().

#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/parameters/validation.hpp"

namespace vnh::core::param::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

template <typename Record> struct Row {
    std::string id; // the rule, used as the test name
    std::function<void(Record&)> mutate;
    std::string expected;
};

template <typename Record> std::string row_name(const ::testing::TestParamInfo<Row<Record>>& info) {
    std::string name = info.param.id;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// A record with the depth regulariser on and everything it needs in place, so that rules
// guarded by it can be reached.
inline void depth_reg(OptimizationParameters& o) {
    o.q9_depth_reg.enabled = true;
    o.q9_depth_reg.far = 10.0f; // the default normalised encoding needs far > near
}

inline OptimizationParameters with_depth_reg() {
    OptimizationParameters o;
    depth_reg(o);
    return o;
}

// The automatic noise cut with everything it needs.
inline void auto_cut(OptimizationParameters& o) {
    depth_reg(o);
    o.q9_depth_reg.light_share_folder = "light";
    o.q9_noise_cut_auto = true;
}

} // namespace vnh::core::param::testing
