#pragma once

// The lazy expression IR: a process-wide registry describing how tensors were produced.
// One node per recorded result names its operation, its kind, its input nodes and the
// shape, device, data type and byte size of the result. Tensors are bound to nodes by
// their tensor id; a node lives while a tensor is bound to it or another node lists it
// as an input, and is collected as soon as neither holds.
//
// Deferred results are always recorded. The other kinds are recorded only while the
// recording switch is on, which only tests do; with it off those calls cost one atomic
// load. The registry holds at most the node limit (65536 unless overridden); a node
// refused at the limit gets id 0 and is counted in the lazy telemetry.
//
// Every call may come from any thread; one mutex guards the registry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/export.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/lazy/lazy_telemetry.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

class Tensor;

namespace internal {

// Values are fixed: diagnostics and tests compare them.
enum class LazyExprKind : std::uint8_t {
    Leaf = 0,         // made for an input that had no node yet
    Unary = 1,
    Binary = 2,
    ScalarUnary = 3,
    Permutation = 4,
    Deferred = 5,
    Reduce = 6,
};

inline constexpr std::uint64_t kDefaultLazyIrNodeLimit = 65536;

// A node as copied out of the registry.
struct LazyExprDebugInfo {
    std::uint64_t id = 0;  // at least 1
    LazyExprKind kind = LazyExprKind::Leaf;
    std::string op;
    // In recording order; never 0, never repeated, never the node's own id.
    std::vector<std::uint64_t> inputs;
    Device device = Device::CPU;
    DataType dtype = DataType::Float32;
    std::string shape;       // TensorShape::str of the result
    std::uint64_t bytes = 0; // dtype_size times element count, saturated at 2^64 - 1
};

// What the registry reads of a tensor, and where it keeps the tensor's registered flag
// in step with the tensor's binding (set when a node is bound to the tensor, cleared when
// its binding is dropped by a new node). The tensor's destructor and assignments
// unregister its id while that flag is set.
struct LazyIrTensorRef {
    std::uint64_t id = 0;  // 0: the tensor has no id and is never recorded
    Device device = Device::CPU;
    DataType dtype = DataType::Float32;
    TensorShape shape{};
    bool* registered = nullptr;  // may be null
};

// The two registry counters of a node that LazyExprDebugInfo does not carry.
struct LazyIrNodeRefs {
    std::uint64_t tensor_refs = 0;  // tensors bound to the node
    std::uint64_t consumers = 0;    // registered nodes listing it as an input
};

// --- recording, for tensors -------------------------------------------------------------

// Recorded only while the switch is on; the result's previous node is unbound first.
VNH_CORE_API void lazy_ir_record_unary(const Tensor& input, const Tensor& result, std::string_view op);
VNH_CORE_API void lazy_ir_record_scalar_unary(const Tensor& input, const Tensor& result, std::string_view op);
VNH_CORE_API void lazy_ir_record_reduce(const Tensor& input, const Tensor& result, std::string_view op);
VNH_CORE_API void lazy_ir_record_binary(const Tensor& first, const Tensor& second, const Tensor& result,
                                        std::string_view op);
VNH_CORE_API void lazy_ir_record_permutation(const Tensor& first, const Tensor& second, const Tensor& result,
                                             std::string_view op);

// A Deferred node, whatever the switch says. The new node id, 0 when the tensor has no
// id or the limit refused the node. The first form names the operation "deferred_expr".
VNH_CORE_API std::uint64_t lazy_ir_record_deferred(const Tensor& tensor);
VNH_CORE_API std::uint64_t lazy_ir_record_deferred(const Tensor& tensor, std::string_view op);
VNH_CORE_API std::uint64_t lazy_ir_record_deferred(const Tensor& tensor, std::string_view op,
                                                   const std::vector<std::uint64_t>& inputs);

// --- recording, for tensor descriptions ---------------------------------------------------

VNH_CORE_API void lazy_ir_record_unary(const LazyIrTensorRef& input, const LazyIrTensorRef& result,
                                       std::string_view op);
VNH_CORE_API void lazy_ir_record_scalar_unary(const LazyIrTensorRef& input, const LazyIrTensorRef& result,
                                              std::string_view op);
VNH_CORE_API void lazy_ir_record_reduce(const LazyIrTensorRef& input, const LazyIrTensorRef& result,
                                        std::string_view op);
VNH_CORE_API void lazy_ir_record_binary(const LazyIrTensorRef& first, const LazyIrTensorRef& second,
                                        const LazyIrTensorRef& result, std::string_view op);
VNH_CORE_API void lazy_ir_record_permutation(const LazyIrTensorRef& first, const LazyIrTensorRef& second,
                                             const LazyIrTensorRef& result, std::string_view op);
VNH_CORE_API std::uint64_t lazy_ir_record_deferred(const LazyIrTensorRef& tensor, std::string_view op,
                                                   std::span<const std::uint64_t> inputs);

// --- graph edits and unbinding ----------------------------------------------------------

// Replaces a node's inputs (filtered like a new node's); false for 0 or an unknown id.
VNH_CORE_API bool lazy_ir_set_node_inputs(std::uint64_t node_id, const std::vector<std::uint64_t>& inputs);
// Unbinds a tensor id and collects what that leaves unreferenced. Never throws: it runs
// in tensor destructors.
VNH_CORE_API void lazy_ir_unregister_tensor(std::uint64_t tensor_id) noexcept;

// --- queries ------------------------------------------------------------------------------

[[nodiscard]] VNH_CORE_API bool lazy_ir_active() noexcept;
// The node bound to the tensor; 0 while recording is off, for id 0 or without a binding.
[[nodiscard]] VNH_CORE_API std::uint64_t tensor_lazy_expr_id(const Tensor& tensor);
[[nodiscard]] VNH_CORE_API bool tensor_has_lazy_expr(const Tensor& tensor);
[[nodiscard]] VNH_CORE_API std::optional<LazyExprDebugInfo> tensor_lazy_expr_info(const Tensor& tensor);
// tensor_lazy_expr_id by tensor id.
[[nodiscard]] VNH_CORE_API std::uint64_t lazy_ir_bound_node(std::uint64_t tensor_id);
[[nodiscard]] VNH_CORE_API std::optional<LazyExprDebugInfo> lazy_ir_node_info(std::uint64_t node_id);
[[nodiscard]] VNH_CORE_API std::optional<LazyIrNodeRefs> lazy_ir_node_refs(std::uint64_t node_id);
// Every node reachable from the root through its inputs, once each, inputs before their
// consumers, the root last. Empty for 0 or an unknown root.
[[nodiscard]] VNH_CORE_API std::vector<LazyExprDebugInfo> lazy_ir_collect_topological_subgraph(
    std::uint64_t root_node_id);

// --- testing hooks ------------------------------------------------------------------------

// true: on; false: off; empty: back to unset, which reads as off.
VNH_CORE_API void lazy_ir_set_active_for_testing(std::optional<bool> active) noexcept;
// Sets or clears the node-limit override and publishes the counts with the new limit.
VNH_CORE_API void lazy_ir_set_node_limit_override_for_testing(std::optional<std::uint64_t> limit);
// Forgets every node and binding and restarts node ids at 1. Tensors keep their
// registered flags; their later unbinding finds nothing.
VNH_CORE_API void clear_lazy_ir_for_testing();

}  // namespace internal
}  // namespace vnh::core
