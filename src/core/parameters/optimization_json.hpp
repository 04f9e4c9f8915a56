#pragma once

// Helpers of the optimisation JSON form that the explicit-override merge and validation
// share with it. The form itself is OptimizationParameters::to_json and from_json.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/export.hpp"
#include "core/parameters/optimization_parameters.hpp"

namespace vnh::core::param {

// Empty when `mode` (the text of --q9-depth-front-mode) is acceptable for the depth
// settings: empty, "off", "proximal", or "gradient" with a positive front_weight.
[[nodiscard]] VNH_CORE_API std::string check_depth_front_mode(const Q9DepthRegParams& depth, std::string_view mode);

// The strict reader of the proximal step counts: when `value` is an object holding `key`,
// that member must be a JSON integer in [0, 4294967295] (std::invalid_argument
// "q9 <key> requires an integer in [0,4294967295]" otherwise) and is stored in
// `destination`; otherwise nothing changes.
VNH_CORE_API void read_q9_uint32(const nlohmann::json& value, std::string_view key, std::uint32_t& destination);

} // namespace vnh::core::param
