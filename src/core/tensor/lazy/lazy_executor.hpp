#pragma once

// The lazy executor: evaluates deferred tensors. An element-wise operation that defers
// its result registers the result's materializer under its lazy IR node id (done by
// make_deferred_expr_tensor); a fusable pointwise operation also registers its step, which
// extends the chain of its source. On first read the planner executes the IR subgraph
// below the tensor on the calling thread: fusable chains run as one pass
// (launch_fused_pointwise_chain on CUDA, one host loop on the CPU), every other node runs
// its materializer, and results are cached by node id for the rest of the execution.
//
// How an operation defers and registers a fusable step:
//
//   // 1. Decide: results of at least the threshold (4096 bytes by default) are deferred.
//   if (internal::lazy_size_heuristic_should_defer(out_shape.elements() * dtype_size(out_dtype))) {
//       // 2. Defer: a closure over snapshot leaves, see make_deferred_expr_tensor.
//       Tensor result = detail::TensorInternals::make_deferred_expr_tensor(shape, device, dtype, closure);
//       detail::TensorInternals::link_deferred_result_to_inputs(result, {operand.lazy_expr_id()});
//       // 3. Register the step (Float32 operands only) so chains fuse.
//       if (operand.dtype() == DataType::Float32 && result.is_deferred() && result.lazy_expr_id() != 0) {
//           std::weak_ptr<LazyExprState> weak = detail::TensorInternals::state(result)->lazy;
//           internal::lazy_executor_register_pointwise_fusion_op(
//               result.lazy_expr_id(), operand.lazy_expr_id(), operand,
//               internal::LazyPointwiseOp{internal::LazyPointwiseOpKind::Exp, 0.0f, nullptr}, weak);
//       }
//   }
//
// Tensor steps (AddTensor..DivTensor) pass the right operand as
// `lazy_executor_snapshot_operand(rhs)`; scalar steps put the scalar in `scalar`.
// The step formulas are those of element_ops.hpp applied to float on the CPU, and their
// device rules (kernels/device_rules.hpp) in the CUDA launches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/host_device.hpp"
#include "core/export.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/kernels/device_rules.hpp"

namespace vnh::core {

class Tensor;
struct LazyExprState;

namespace internal {

// Values are fixed: they are also the op codes of the fused kernel. x is the running
// value, s the scalar, y the operand's element at the same index.
enum class LazyPointwiseOpKind : std::uint8_t {
    AddScalar = 0,  // s + x
    SubScalar = 1,  // x - s
    MulScalar = 2,  // s * x
    DivScalar = 3,  // x / s
    AddTensor = 4,  // x + y
    SubTensor = 5,  // x - y
    MulTensor = 6,  // x * y
    DivTensor = 7,  // x / y
    Abs = 10,
    Neg = 11,
    Exp = 12,
    Log = 13,
    Sqrt = 14,
    Sigmoid = 15,
    Relu = 16,
    Square = 17,
    Tanh = 18,
    Rsqrt = 19,
    Sign = 20,
    Reciprocal = 21,
    Floor = 22,
    Ceil = 23,
    Round = 24,
};

[[nodiscard]] constexpr bool is_tensor_pointwise_op(LazyPointwiseOpKind kind) noexcept {
    return kind >= LazyPointwiseOpKind::AddTensor && kind <= LazyPointwiseOpKind::DivTensor;
}

struct LazyPointwiseOp {
    LazyPointwiseOpKind kind = LazyPointwiseOpKind::AddScalar;
    float scalar = 0.0f;              // scalar steps only
    std::shared_ptr<Tensor> operand;  // tensor steps only: a lazy snapshot of the operand
};

struct LazyPlanNode {
    std::uint64_t id = 0;
    std::string op;
    std::vector<std::uint64_t> inputs;
    std::uint64_t bytes = 0;
};

// The subgraph below a tensor, inputs before consumers, root last.
struct LazyExecutionPlanDebug {
    bool planner_enabled = true;
    bool has_root = false;
    std::uint64_t root_id = 0;
    std::vector<LazyPlanNode> nodes;
};

struct LazyExecutorDiagnosticsSnapshot {
    std::uint64_t planned = 0;           // plan nodes built
    std::uint64_t executed = 0;          // nodes computed by a fused chain or a materializer
    std::uint64_t cache_hit = 0;
    std::uint64_t cache_miss = 0;
    std::uint64_t root_fallback = 0;     // roots computed by the caller's materializer
    std::uint64_t fused = 0;             // fused chains run
    std::uint64_t fused_reduce = 0;      // fused reductions run
    std::uint64_t reg_peak = 0;          // largest materializer registry seen
    std::uint64_t ctx_peak = 0;          // largest execution context seen
    std::uint64_t early_rel = 0;         // intermediates released before the plan ended
    std::uint64_t early_rel_bytes = 0;
    std::uint64_t peak_cache_bytes = 0;  // largest running total cached in one execution
};

// --- registration -------------------------------------------------------------------------

// Registers or replaces the materializer of a node; ignored for id 0, an empty function
// or an expired state.
VNH_CORE_API void lazy_executor_register_deferred_materializer(std::uint64_t node_id,
                                                               std::function<Tensor()> materializer,
                                                               std::weak_ptr<LazyExprState> state);
// Removes the node from both registries (and prunes expired entries).
VNH_CORE_API void lazy_executor_unregister_deferred_materializer(std::uint64_t node_id);
// Records the node's step; the chain continues the source's entry when that has a base.
VNH_CORE_API void lazy_executor_register_pointwise_fusion_op(std::uint64_t node_id, std::uint64_t source_id,
                                                             const Tensor& source, LazyPointwiseOp op,
                                                             std::weak_ptr<LazyExprState> state);
// Takes the node's chain out of the registry: its base and its steps in order.
VNH_CORE_API bool lazy_executor_try_consume_pointwise_fusion(std::uint64_t node_id, Tensor* base,
                                                             std::vector<LazyPointwiseOp>* ops);
// A lazy snapshot of a tensor step's operand.
[[nodiscard]] VNH_CORE_API std::shared_ptr<Tensor> lazy_executor_snapshot_operand(const Tensor& tensor);

// --- planning and execution -----------------------------------------------------------------

[[nodiscard]] VNH_CORE_API LazyExecutionPlanDebug lazy_planner_build_plan_for_tensor(const Tensor& tensor);
// The value of the tensor's root node; `materializer` computes it when the plan did not.
[[nodiscard]] VNH_CORE_API Tensor lazy_planner_execute_plan_for_tensor(const Tensor& tensor,
                                                                       std::function<Tensor()> materializer);
VNH_CORE_API void lazy_executor_cache_materialization(std::uint64_t node_id, const Tensor& tensor);
[[nodiscard]] VNH_CORE_API bool lazy_executor_lookup_cached_materialization(std::uint64_t node_id, Tensor& out);
[[nodiscard]] VNH_CORE_API bool lazy_executor_context_active() noexcept;

// --- switches --------------------------------------------------------------------------------

// Whether a result of `bytes` (element size times element count) should be deferred.
[[nodiscard]] VNH_CORE_API bool lazy_size_heuristic_should_defer(std::uint64_t bytes) noexcept;
[[nodiscard]] VNH_CORE_API std::uint64_t lazy_executor_size_heuristic_threshold() noexcept;
[[nodiscard]] VNH_CORE_API bool lazy_executor_pointwise_fusion_enabled() noexcept;
[[nodiscard]] VNH_CORE_API bool lazy_executor_pointwise_fusion_enabled_for_testing() noexcept;
[[nodiscard]] VNH_CORE_API bool lazy_executor_memory_planner_enabled_for_testing() noexcept;
[[nodiscard]] VNH_CORE_API bool lazy_executor_debug_dump_enabled_for_testing() noexcept;
VNH_CORE_API void lazy_executor_set_pointwise_fusion_override_for_testing(std::optional<bool> enabled) noexcept;
VNH_CORE_API void lazy_executor_set_memory_planner_override_for_testing(std::optional<bool> enabled) noexcept;
VNH_CORE_API void lazy_executor_set_debug_dump_override_for_testing(std::optional<bool> enabled) noexcept;
VNH_CORE_API void lazy_executor_set_size_heuristic_override_for_testing(std::optional<bool> enabled) noexcept;
VNH_CORE_API void lazy_executor_set_size_threshold_override_for_testing(std::optional<std::uint64_t> bytes) noexcept;

// --- diagnostics and testing -----------------------------------------------------------------

[[nodiscard]] VNH_CORE_API LazyExecutorDiagnosticsSnapshot lazy_executor_diagnostics_snapshot_for_testing() noexcept;
VNH_CORE_API void lazy_executor_reset_diagnostics_for_testing() noexcept;
VNH_CORE_API void lazy_executor_diagnostics_counters_increment_fused() noexcept;
VNH_CORE_API void lazy_executor_diagnostics_counters_increment_fused_reduce() noexcept;
[[nodiscard]] VNH_CORE_API std::uint64_t lazy_executor_registered_node_count_for_testing();
VNH_CORE_API void lazy_executor_clear_registry_for_testing();

} // namespace internal

namespace tensor_ops {

inline constexpr int kMaxFusedPointwiseOps = 16;

struct FusedPointwiseOp {
    std::uint8_t op = 0;              // a LazyPointwiseOpKind
    float scalar = 0.0f;
    const float* operand = nullptr;   // tensor steps only
};

// Slot 0 runs first; slots at and beyond `count` are zero.
struct FusedPointwiseOpChain {
    FusedPointwiseOp ops[kMaxFusedPointwiseOps]{};
    std::int32_t count = 0;
};

// The two rule sets of a chain step: the host rules of element_ops.hpp (CPU tensors) and
// the device arithmetic of launch_functors.hpp (CUDA launches: subnormals flushed, exp as
// 2^(x log2 e), log as log2(x) ln 2, sigmoid through the same exp2).
struct HostPointwiseRules {
    template <class Op> VNH_HOST_DEVICE static float unary(float x) noexcept { return Op::eval(x); }
    template <class Op> VNH_HOST_DEVICE static float binary(float a, float b) noexcept { return Op::eval(a, b); }
};
struct DevicePointwiseRules {
    template <class Op> VNH_HOST_DEVICE static float unary(float x) noexcept { return device_rule_t<Op>{}(x); }
    template <class Op> VNH_HOST_DEVICE static float binary(float a, float b) noexcept {
        return device_rule_t<Op>{}(a, b);
    }
};

// Every step as X(kind, call of Rules): v is the running value, c the step's scalar and
// y[i] the operand's element at the same index.
#define VNH_FUSED_POINTWISE_STEPS(X)                                                                                   \
    X(AddScalar, binary<ops::add_op>(c, v))                                                                            \
    X(SubScalar, binary<ops::sub_op>(v, c))                                                                            \
    X(MulScalar, binary<ops::mul_op>(c, v))                                                                            \
    X(DivScalar, binary<ops::div_op>(v, c))                                                                            \
    X(AddTensor, binary<ops::add_op>(v, y[i]))                                                                         \
    X(SubTensor, binary<ops::sub_op>(v, y[i]))                                                                         \
    X(MulTensor, binary<ops::mul_op>(v, y[i]))                                                                         \
    X(DivTensor, binary<ops::div_op>(v, y[i]))                                                                         \
    X(Abs, unary<ops::abs_op>(v))                                                                                      \
    X(Neg, unary<ops::neg_op>(v))                                                                                      \
    X(Exp, unary<ops::exp_op>(v))                                                                                      \
    X(Log, unary<ops::log_op>(v))                                                                                      \
    X(Sqrt, unary<ops::sqrt_op>(v))                                                                                    \
    X(Sigmoid, unary<ops::sigmoid_op>(v))                                                                              \
    X(Relu, unary<ops::relu_op>(v))                                                                                    \
    X(Square, unary<ops::square_op>(v))                                                                                \
    X(Tanh, unary<ops::tanh_op>(v))                                                                                    \
    X(Rsqrt, unary<ops::rsqrt_op>(v))                                                                                  \
    X(Sign, unary<ops::sign_op>(v))                                                                                    \
    X(Reciprocal, unary<ops::reciprocal_op>(v))                                                                        \
    X(Floor, unary<ops::floor_op>(v))                                                                                  \
    X(Ceil, unary<ops::ceil_op>(v))                                                                                    \
    X(Round, unary<ops::round_op>(v))

// One step on the running value x at element i. Unknown codes leave x unchanged.
template <class Rules = HostPointwiseRules>
VNH_HOST_DEVICE inline float apply_fused_pointwise_step(const FusedPointwiseOp& step, float x,
                                                        std::uint64_t i) noexcept {
    using K = internal::LazyPointwiseOpKind;
    const float v = x;
    const float c = step.scalar;
    const float* y = step.operand;
    switch (static_cast<K>(step.op)) {
#define VNH_FUSED_STEP_CASE(KIND, CALL)                                                                                \
    case K::KIND: return Rules::template CALL;
        VNH_FUSED_POINTWISE_STEPS(VNH_FUSED_STEP_CASE)
#undef VNH_FUSED_STEP_CASE
    }
    return x;
}

template <class Rules = HostPointwiseRules>
VNH_HOST_DEVICE inline float apply_fused_pointwise_chain(const FusedPointwiseOpChain& chain, float x,
                                                         std::uint64_t i) noexcept {
    for (std::int32_t s = 0; s < chain.count; ++s) {
        x = apply_fused_pointwise_step<Rules>(chain.ops[s], x, i);
    }
    return x;
}

// Elements per tile of the fused pass: a tile is loaded once, each step runs over the whole
// tile (one branch per step and tile instead of per element), then the tile is stored.
inline constexpr std::uint32_t kFusedPointwiseTile = 256;

namespace detail {
template <class F>
VNH_HOST_DEVICE inline void for_tile(float* x, std::uint32_t n, F f) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
        x[i] = f(x[i], i);
    }
}
} // namespace detail

// The chain over elements [first, first + n) of `input` into `output`; n at most one tile.
// Same values as apply_fused_pointwise_chain element by element.
template <class Rules = HostPointwiseRules>
VNH_HOST_DEVICE inline void apply_fused_pointwise_chain_tile(const FusedPointwiseOpChain& chain, const float* input,
                                                             float* output, std::uint64_t first,
                                                             std::uint32_t n) noexcept {
    using K = internal::LazyPointwiseOpKind;
    float x[kFusedPointwiseTile];
    for (std::uint32_t i = 0; i < n; ++i) {
        x[i] = input[first + i];
    }
    for (std::int32_t s = 0; s < chain.count; ++s) {
        const FusedPointwiseOp& step = chain.ops[s];
        const float c = step.scalar;
        const float* y = step.operand != nullptr ? step.operand + first : nullptr;
        switch (static_cast<K>(step.op)) {
#define VNH_FUSED_TILE_CASE(KIND, CALL)                                                                                \
    case K::KIND:                                                                                                      \
        detail::for_tile(x, n, [=](float v, [[maybe_unused]] std::uint32_t i) { return Rules::template CALL; });      \
        break;
            VNH_FUSED_POINTWISE_STEPS(VNH_FUSED_TILE_CASE)
#undef VNH_FUSED_TILE_CASE
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        output[first + i] = x[i];
    }
}
#undef VNH_FUSED_POINTWISE_STEPS

// output[i] = chain applied to input[i] for i < count, on `stream`, with the device rules,
// then the launch check.
VNH_CORE_API void launch_fused_pointwise_chain(const float* input, float* output, std::uint64_t count,
                                               const FusedPointwiseOpChain& chain, cuda::Stream stream);

} // namespace tensor_ops
} // namespace vnh::core
