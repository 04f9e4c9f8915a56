// The tensor-facing forms of the lazy IR and telemetry: they read what the registry needs
// of a tensor (id, device, type, shape and the registered flag) and forward.

#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/lazy/lazy_telemetry.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"

namespace vnh::core {
namespace internal {
namespace {

LazyIrTensorRef ref_of(const Tensor& tensor) {
    return detail::TensorInternals::lazy_ir_ref(tensor);
}

}  // namespace

// Each non-deferred form tests the switch before describing its tensors, so that with
// recording off the call costs one atomic load.

void lazy_ir_record_unary(const Tensor& input, const Tensor& result, std::string_view op) {
    if (lazy_ir_active()) {
        lazy_ir_record_unary(ref_of(input), ref_of(result), op);
    }
}

void lazy_ir_record_scalar_unary(const Tensor& input, const Tensor& result, std::string_view op) {
    if (lazy_ir_active()) {
        lazy_ir_record_scalar_unary(ref_of(input), ref_of(result), op);
    }
}

void lazy_ir_record_reduce(const Tensor& input, const Tensor& result, std::string_view op) {
    if (lazy_ir_active()) {
        lazy_ir_record_reduce(ref_of(input), ref_of(result), op);
    }
}

void lazy_ir_record_binary(const Tensor& first, const Tensor& second, const Tensor& result, std::string_view op) {
    if (lazy_ir_active()) {
        lazy_ir_record_binary(ref_of(first), ref_of(second), ref_of(result), op);
    }
}

void lazy_ir_record_permutation(const Tensor& first, const Tensor& second, const Tensor& result,
                                std::string_view op) {
    if (lazy_ir_active()) {
        lazy_ir_record_permutation(ref_of(first), ref_of(second), ref_of(result), op);
    }
}

std::uint64_t lazy_ir_record_deferred(const Tensor& tensor) {
    return lazy_ir_record_deferred(tensor, "deferred_expr");
}

std::uint64_t lazy_ir_record_deferred(const Tensor& tensor, std::string_view op) {
    if (tensor.debug_id() == 0) {
        return 0;
    }
    return lazy_ir_record_deferred(ref_of(tensor), op, std::span<const std::uint64_t>{});
}

std::uint64_t lazy_ir_record_deferred(const Tensor& tensor, std::string_view op,
                                      const std::vector<std::uint64_t>& inputs) {
    if (tensor.debug_id() == 0) {
        return 0;
    }
    return lazy_ir_record_deferred(ref_of(tensor), op, std::span<const std::uint64_t>(inputs));
}

std::uint64_t tensor_lazy_expr_id(const Tensor& tensor) {
    return lazy_ir_bound_node(tensor.debug_id());
}

bool tensor_has_lazy_expr(const Tensor& tensor) {
    return tensor_lazy_expr_id(tensor) != 0;
}

std::optional<LazyExprDebugInfo> tensor_lazy_expr_info(const Tensor& tensor) {
    return lazy_ir_node_info(tensor_lazy_expr_id(tensor));
}

}  // namespace internal

void Tensor::clear_lazy_ir_for_testing() {
    internal::clear_lazy_ir_for_testing();
}

LazyTelemetrySnapshot Tensor::lazy_telemetry_snapshot() {
    return internal::lazy_telemetry_snapshot();
}

void Tensor::reset_lazy_telemetry() {
    internal::reset_lazy_telemetry();
}

}  // namespace vnh::core
