#pragma once

// Process-wide counters of lazy evaluation: how many expression nodes were recorded or
// refused, how many storages were materialised and how many kernels ran, and gauges of
// the expression registry's size. Every counter is an atomic updated without a lock, so
// a snapshot is a field-by-field copy and not consistent across fields.

#include <cstdint>

#include "core/export.hpp"

namespace vnh::core {

struct LazyTelemetrySnapshot {
    std::uint64_t expr_nodes_recorded = 0;   // cumulative
    std::uint64_t materializations = 0;      // cumulative
    std::uint64_t kernel_launches = 0;       // cumulative
    std::uint64_t materialized_bytes = 0;    // cumulative
    std::uint64_t live_expr_nodes = 0;       // gauge: last published node count
    std::uint64_t live_tensor_bindings = 0;  // gauge: last published binding count
    std::uint64_t peak_expr_nodes = 0;       // high-water mark of live_expr_nodes
    std::uint64_t peak_tensor_bindings = 0;  // high-water mark of live_tensor_bindings
    std::uint64_t dropped_expr_nodes = 0;    // cumulative: nodes refused at the limit
    std::uint64_t expr_node_limit = 0;       // gauge: last published effective limit
};

namespace internal {

VNH_CORE_API void telemetry_record_expr_node(std::uint64_t count) noexcept;
VNH_CORE_API void telemetry_record_expr_node_drop(std::uint64_t count) noexcept;
VNH_CORE_API void telemetry_record_kernel_launch(std::uint64_t count) noexcept;
// One storage of `bytes` (0 included) was allocated for a tensor.
VNH_CORE_API void telemetry_record_materialization(std::uint64_t bytes) noexcept;
// Stores the gauges and raises the peaks to at least the new counts.
VNH_CORE_API void telemetry_publish_expr_registry_counts(std::uint64_t nodes, std::uint64_t bindings,
                                                         std::uint64_t limit) noexcept;

[[nodiscard]] VNH_CORE_API LazyTelemetrySnapshot lazy_telemetry_snapshot() noexcept;
// Zeroes the cumulative counters and lowers the peaks to the live gauges; the gauges and
// the limit keep their values.
VNH_CORE_API void reset_lazy_telemetry() noexcept;

}  // namespace internal
}  // namespace vnh::core
