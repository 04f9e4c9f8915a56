#pragma once

// Writing one setting of the training parameters by its record and member name, with the
// value converted to the member's type. The names come from the option table and the
// composite table; every member is reached through the records' field tables, so a name
// that names no member is found by the tests, not silently written somewhere else.

#include <string_view>

#include "core/argument_parser/cli_options.hpp"
#include "core/argument_parser/option_table.hpp"
#include "core/parameters/training_parameters.hpp"

namespace vnh::core::args {

// False when the record has no such member or the value does not convert to its type.
bool set_setting(param::TrainingParameters& params, To record, std::string_view field, const OptionValue& value);
// `setting` is "opt.member" or "seed.member"; numbers convert to the member's type.
bool set_setting(param::TrainingParameters& params, std::string_view setting, double value);

// Whether the record has a member of that name (for the table's own tests).
[[nodiscard]] VNH_CORE_API bool setting_exists(To record, std::string_view field);

} // namespace vnh::core::args
