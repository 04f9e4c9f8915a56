#pragma once

// The "optimization" property group: 95 fields of OptimizationParameters described to the
// viewer, scripts, agents and the JSON form, built from the record's field table. Property
// defaults are the ktvl preset's values.

#include "core/export.hpp"
#include "core/property_registry/property_meta.hpp"

namespace vnh::core::param {

// Registers the group once per process; safe from any thread, any number of times. An
// exception during registration leaves no group, and the next call tries again.
VNH_CORE_API void ensure_optimization_properties_registered();

// Builds the 95 properties and registers them, replacing a stored group of that id.
VNH_CORE_API void register_optimization_properties();

// Ensures registration, then returns a snapshot of the group in registration order.
// Throws std::runtime_error "Optimization property registry is unavailable" when the
// registry holds no such group.
[[nodiscard]] VNH_CORE_API prop::PropertyGroup optimization_property_group();

} // namespace vnh::core::param
