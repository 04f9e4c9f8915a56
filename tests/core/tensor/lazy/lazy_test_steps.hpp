#pragma once

// Deferred pointwise steps built the way the element-wise operations build theirs, so the
// executor can be tested without them: a materializer over a snapshot of the source, a
// "deferred_expr" node linked to the source, and a registered fusion step.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"

namespace vnh::core::testing {

struct StepOptions {
    float scalar = 0.0f;
    const Tensor* operand = nullptr;     // tensor steps
    std::atomic<int>* calls = nullptr;   // counts materializer runs
    bool fusable = true;                 // register the step for fusion
};

inline std::vector<std::uint64_t> nonzero_ids(std::initializer_list<std::uint64_t> ids) {
    std::vector<std::uint64_t> out;
    for (const std::uint64_t id : ids) {
        if (id != 0) {
            out.push_back(id);
        }
    }
    return out;
}

inline Tensor deferred_step(const Tensor& source, internal::LazyPointwiseOpKind kind, StepOptions options = {}) {
    std::shared_ptr<Tensor> cell = detail::TensorInternals::create_lazy_snapshot(source);
    std::shared_ptr<Tensor> operand_cell =
        options.operand != nullptr ? internal::lazy_executor_snapshot_operand(*options.operand) : nullptr;
    auto materializer = [cell, operand_cell, kind, options]() {
        if (options.calls != nullptr) {
            options.calls->fetch_add(1);
        }
        const Tensor& in = *cell;
        const float* x = in.ptr<float>();
        const float* y = operand_cell != nullptr ? std::as_const(*operand_cell).ptr<float>() : nullptr;
        Tensor out = Tensor::empty(in.shape(), in.device(), DataType::Float32, false);
        float* o = out.ptr<float>();
        tensor_ops::FusedPointwiseOpChain chain;
        chain.count = 1;
        chain.ops[0] = {static_cast<std::uint8_t>(kind), options.scalar, y};
        for (std::uint64_t i = 0; i < out.numel(); ++i) {
            o[i] = tensor_ops::apply_fused_pointwise_chain(chain, x[i], i);
        }
        return out;
    };
    const std::uint64_t source_id = source.lazy_expr_id();
    Tensor result = detail::TensorInternals::make_deferred_expr_tensor(
        source.shape(), source.device(), DataType::Float32, materializer, nonzero_ids({source_id}));
    if (options.fusable && result.is_deferred() && result.lazy_expr_id() != 0) {
        std::weak_ptr<LazyExprState> weak = detail::TensorInternals::state(result)->lazy;
        internal::lazy_executor_register_pointwise_fusion_op(
            result.lazy_expr_id(), source_id, source, internal::LazyPointwiseOp{kind, options.scalar, operand_cell},
            weak);
    }
    return result;
}

// A deferred element-wise sum of two tensors that never fuses (a join in the graph).
inline Tensor deferred_sum(const Tensor& a, const Tensor& b, std::atomic<int>* calls = nullptr) {
    std::shared_ptr<Tensor> left = detail::TensorInternals::create_lazy_snapshot(a);
    std::shared_ptr<Tensor> right = detail::TensorInternals::create_lazy_snapshot(b);
    auto materializer = [left, right, calls]() {
        if (calls != nullptr) {
            calls->fetch_add(1);
        }
        const float* x = std::as_const(*left).ptr<float>();
        const float* y = std::as_const(*right).ptr<float>();
        Tensor out = Tensor::empty(left->shape(), left->device(), DataType::Float32, false);
        float* o = out.ptr<float>();
        for (std::uint64_t i = 0; i < out.numel(); ++i) {
            o[i] = x[i] + y[i];
        }
        return out;
    };
    return detail::TensorInternals::make_deferred_expr_tensor(a.shape(), a.device(), DataType::Float32, materializer,
                                                              nonzero_ids({a.lazy_expr_id(), b.lazy_expr_id()}));
}

// Every element of a Float32 tensor, read on the host (materialises a deferred tensor).
inline std::vector<float> host_floats(const Tensor& tensor) {
    const float* data = tensor.ptr<float>();
    std::vector<float> values(tensor.numel());
    if (!values.empty()) {
        const auto kind =
            tensor.device() == Device::CUDA ? cuda::MemcpyKind::DeviceToHost : cuda::MemcpyKind::HostToHost;
        (void)cuda::memcpy(values.data(), data, values.size() * sizeof(float), kind);
    }
    return values;
}

inline Tensor ramp(std::uint64_t count, Device device, float start = 0.0f, float step = 1.0f) {
    Tensor tensor = Tensor::empty(TensorShape({count}), device, DataType::Float32, false);
    std::vector<float> values(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        values[i] = start + step * static_cast<float>(i);
    }
    const auto kind = device == Device::CUDA ? cuda::MemcpyKind::HostToDevice : cuda::MemcpyKind::HostToHost;
    (void)cuda::memcpy(tensor.ptr<float>(), values.data(), count * sizeof(float), kind);
    return tensor;
}

} // namespace vnh::core::testing
