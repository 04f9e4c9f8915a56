#include "core/tensor/lazy/lazy_telemetry.hpp"

#include <atomic>

namespace vnh::core::internal {
namespace {

struct LazyTelemetryCounters {
    std::atomic<std::uint64_t> expr_nodes_recorded{0};
    std::atomic<std::uint64_t> materializations{0};
    std::atomic<std::uint64_t> kernel_launches{0};
    std::atomic<std::uint64_t> materialized_bytes{0};
    std::atomic<std::uint64_t> live_expr_nodes{0};
    std::atomic<std::uint64_t> live_tensor_bindings{0};
    std::atomic<std::uint64_t> peak_expr_nodes{0};
    std::atomic<std::uint64_t> peak_tensor_bindings{0};
    std::atomic<std::uint64_t> dropped_expr_nodes{0};
    std::atomic<std::uint64_t> expr_node_limit{0};
};

// Constant-initialised, so usable from any static constructor or destructor.
constinit LazyTelemetryCounters g_counters;

constexpr auto relaxed = std::memory_order_relaxed;

void raise_to_at_least(std::atomic<std::uint64_t>& peak, std::uint64_t value) noexcept {
    std::uint64_t current = peak.load(relaxed);
    while (current < value && !peak.compare_exchange_weak(current, value, relaxed, relaxed)) {
    }
}

}  // namespace

void telemetry_record_expr_node(std::uint64_t count) noexcept {
    g_counters.expr_nodes_recorded.fetch_add(count, relaxed);
}

void telemetry_record_expr_node_drop(std::uint64_t count) noexcept {
    g_counters.dropped_expr_nodes.fetch_add(count, relaxed);
}

void telemetry_record_kernel_launch(std::uint64_t count) noexcept {
    g_counters.kernel_launches.fetch_add(count, relaxed);
}

void telemetry_record_materialization(std::uint64_t bytes) noexcept {
    g_counters.materializations.fetch_add(1, relaxed);
    g_counters.materialized_bytes.fetch_add(bytes, relaxed);
}

void telemetry_publish_expr_registry_counts(std::uint64_t nodes, std::uint64_t bindings,
                                            std::uint64_t limit) noexcept {
    g_counters.live_expr_nodes.store(nodes, relaxed);
    g_counters.live_tensor_bindings.store(bindings, relaxed);
    g_counters.expr_node_limit.store(limit, relaxed);
    raise_to_at_least(g_counters.peak_expr_nodes, nodes);
    raise_to_at_least(g_counters.peak_tensor_bindings, bindings);
}

LazyTelemetrySnapshot lazy_telemetry_snapshot() noexcept {
    LazyTelemetrySnapshot snapshot;
    snapshot.expr_nodes_recorded = g_counters.expr_nodes_recorded.load(relaxed);
    snapshot.materializations = g_counters.materializations.load(relaxed);
    snapshot.kernel_launches = g_counters.kernel_launches.load(relaxed);
    snapshot.materialized_bytes = g_counters.materialized_bytes.load(relaxed);
    snapshot.live_expr_nodes = g_counters.live_expr_nodes.load(relaxed);
    snapshot.live_tensor_bindings = g_counters.live_tensor_bindings.load(relaxed);
    snapshot.peak_expr_nodes = g_counters.peak_expr_nodes.load(relaxed);
    snapshot.peak_tensor_bindings = g_counters.peak_tensor_bindings.load(relaxed);
    snapshot.dropped_expr_nodes = g_counters.dropped_expr_nodes.load(relaxed);
    snapshot.expr_node_limit = g_counters.expr_node_limit.load(relaxed);
    return snapshot;
}

void reset_lazy_telemetry() noexcept {
    g_counters.expr_nodes_recorded.store(0, relaxed);
    g_counters.materializations.store(0, relaxed);
    g_counters.kernel_launches.store(0, relaxed);
    g_counters.materialized_bytes.store(0, relaxed);
    g_counters.dropped_expr_nodes.store(0, relaxed);
    g_counters.peak_expr_nodes.store(g_counters.live_expr_nodes.load(relaxed), relaxed);
    g_counters.peak_tensor_bindings.store(g_counters.live_tensor_bindings.load(relaxed), relaxed);
}

}  // namespace vnh::core::internal
