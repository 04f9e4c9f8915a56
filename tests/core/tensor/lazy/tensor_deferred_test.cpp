#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/tensor/kernels/launch_functors.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/lazy/lazy_test_steps.hpp"
#include "core/tensor/permutation_expr.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using internal::LazyPointwiseOpKind;
using testing::contract_prefix;
using testing::deferred_step;
using testing::host_floats;
using testing::ramp;
using testing::thrown_text;

class DeferredTensorTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        internal::lazy_executor_set_pointwise_fusion_override_for_testing(std::nullopt);
        internal::lazy_executor_set_memory_planner_override_for_testing(std::nullopt);
        internal::lazy_executor_set_size_heuristic_override_for_testing(std::nullopt);
        internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
        internal::lazy_executor_clear_registry_for_testing();
        internal::lazy_executor_reset_diagnostics_for_testing();
    }
};

// A deferred Float32 tensor of `count` elements whose materializer returns `value`
// everywhere and counts its runs.
Tensor deferred_fill(std::uint64_t count, float value, std::atomic<int>* calls, Device device = Device::CPU) {
    return TensorInternals::make_deferred_expr_tensor(TensorShape({count}), device, DataType::Float32, [=] {
        if (calls != nullptr) {
            calls->fetch_add(1);
        }
        Tensor out = Tensor::empty(TensorShape({count}), device, DataType::Float32, false);
        float* data = out.ptr<float>();
        for (std::uint64_t i = 0; i < count; ++i) {
            data[i] = value;
        }
        return out;
    });
}

std::uint32_t snapshot_count(const Tensor& tensor) {
    const auto& meta = TensorInternals::storage_meta(tensor);
    return meta == nullptr ? 0 : meta->snapshot_count.load();
}

TEST_F(DeferredTensorTest, DeferredTensorDescribesItsResultBeforeAnyData) {
    const Tensor a = TensorInternals::make_deferred_expr_tensor(TensorShape({2, 3, 4}), Device::CUDA,
                                                                DataType::Int32, [] { return Tensor{}; });
    EXPECT_TRUE(a.is_deferred());
    EXPECT_TRUE(a.has_lazy_expr());
    EXPECT_TRUE(a.is_valid());
    EXPECT_EQ(a.numel(), 24U);
    EXPECT_EQ(a.shape(), TensorShape({2, 3, 4}));
    EXPECT_EQ(a.strides(), TensorShape({2, 3, 4}).strides());
    EXPECT_EQ(a.storage_offset(), 0U);
    EXPECT_TRUE(a.is_contiguous());
    EXPECT_FALSE(a.is_view());
    EXPECT_EQ(a.device(), Device::CUDA);
    EXPECT_EQ(a.dtype(), DataType::Int32);
    EXPECT_NE(a.debug_id(), 0U);

    const std::optional<internal::LazyExprDebugInfo> info = a.lazy_expr_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->id, a.lazy_expr_id());
    EXPECT_EQ(info->op, "deferred_expr");
    EXPECT_EQ(info->kind, internal::LazyExprKind::Deferred);
    EXPECT_EQ(info->bytes, 96U);
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 1U);
}

TEST_F(DeferredTensorTest, EmptyMaterializerIsRefused) {
    EXPECT_EQ(thrown_text([] {
                  (void)TensorInternals::make_deferred_expr_tensor(TensorShape({4}), Device::CPU, DataType::Float32,
                                                                   {});
              }),
              "make_deferred_expr_tensor: materializer is empty");
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 0U);
}

TEST_F(DeferredTensorTest, LinkingKeepsDistinctNonZeroInputsInOrder) {
    std::atomic<int> calls{0};
    const Tensor a = deferred_fill(4, 1.0f, &calls);
    const Tensor b = deferred_fill(4, 2.0f, &calls);
    Tensor c = deferred_fill(4, 3.0f, &calls);
    TensorInternals::link_deferred_result_to_inputs(c, {b.lazy_expr_id(), 0, a.lazy_expr_id(), b.lazy_expr_id()});
    const auto info = c.lazy_expr_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->inputs, (std::vector<std::uint64_t>{b.lazy_expr_id(), a.lazy_expr_id()}));

    // Not deferred: nothing to link.
    Tensor plain = ramp(4, Device::CPU);
    TensorInternals::link_deferred_result_to_inputs(plain, {a.lazy_expr_id()});
    EXPECT_FALSE(plain.lazy_expr_info().has_value());
}

TEST_F(DeferredTensorTest, MaterialisesOnceAndCopiesShareTheResult) {
    std::atomic<int> calls{0};
    Tensor a = deferred_fill(1024, 2.5f, &calls);
    a.set_name("weights");
    const std::uint64_t id = a.debug_id();
    const Tensor copy = a;
    EXPECT_EQ(calls.load(), 0);

    EXPECT_EQ(host_floats(a)[7], 2.5f);
    EXPECT_FALSE(a.is_deferred());
    EXPECT_EQ(a.debug_id(), id);
    EXPECT_EQ(a.name(), "weights");
    EXPECT_TRUE(copy.is_deferred());
    EXPECT_EQ(host_floats(copy)[0], 2.5f);
    EXPECT_TRUE(copy.shares_storage_with(a));
    EXPECT_EQ(calls.load(), 1);
    // Materialised: the executor no longer holds the expression.
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 0U);
}

TEST_F(DeferredTensorTest, ConcurrentReadersMaterialiseOnce) {
    std::atomic<int> calls{0};
    const Tensor a = deferred_fill(1 << 16, 4.0f, &calls, Device::CUDA);
    std::vector<Tensor> copies(8, a);
    std::vector<float> seen(copies.size(), 0.0f);
    {
        std::vector<std::jthread> readers;
        for (std::size_t t = 0; t < copies.size(); ++t) {
            readers.emplace_back([&, t] { seen[t] = host_floats(copies[t])[12345]; });
        }
    }
    EXPECT_EQ(calls.load(), 1);
    for (std::size_t t = 0; t < copies.size(); ++t) {
        EXPECT_EQ(seen[t], 4.0f);
        EXPECT_TRUE(copies[t].shares_storage_with(copies[0]));
    }
}

TEST_F(DeferredTensorTest, RecursiveMaterialisationFailsAndCanBeRetried) {
    auto self = std::make_shared<Tensor>();
    std::atomic<bool> recurse{true};
    *self = TensorInternals::make_deferred_expr_tensor(TensorShape({4}), Device::CPU, DataType::Float32,
                                                       [weak = std::weak_ptr<Tensor>(self), &recurse] {
                                                           if (recurse.load()) {
                                                               const Tensor again = *weak.lock();
                                                               (void)again.ptr<float>();
                                                           }
                                                           return Tensor::empty(TensorShape({4}), Device::CPU,
                                                                                DataType::Float32, false);
                                                       });
    const Tensor reader = *self;
    EXPECT_EQ(thrown_text([&] { (void)reader.ptr<float>(); }), "Recursive deferred tensor materialization detected");
    EXPECT_TRUE(reader.is_deferred());
    recurse = false;
    EXPECT_NE(reader.ptr<float>(), nullptr);
}

TEST_F(DeferredTensorTest, InvalidOrDeferredResultsFailTheirContracts) {
    struct Case {
        std::function<Tensor()> produce;
        std::string condition;
        std::string message;
    };
    const Case cases[] = {
        {[] { return Tensor{}; }, "materialized.is_valid()", "Deferred tensor materializer returned invalid tensor"},
        {[] { return deferred_fill(4, 1.0f, nullptr); }, "!materialized.is_deferred()",
         "Deferred tensor materializer returned a deferred tensor"},
    };
    for (const Case& c : cases) {
        std::atomic<bool> broken{true};
        const Tensor a = TensorInternals::make_deferred_expr_tensor(
            TensorShape({4}), Device::CPU, DataType::Float32, [&broken, produce = c.produce] {
                if (broken.load()) {
                    return produce();
                }
                return Tensor::empty(TensorShape({4}), Device::CPU, DataType::Float32, false);
            });
        EXPECT_TRUE(thrown_text([&] { (void)a.ptr<float>(); }).starts_with(contract_prefix(c.condition, c.message)))
            << c.message;
        // The expression stays deferred with its materializer, so the next use tries again.
        EXPECT_TRUE(a.is_deferred());
        broken = false;
        EXPECT_NE(a.ptr<float>(), nullptr);
        EXPECT_FALSE(a.is_deferred());
    }
}

TEST_F(DeferredTensorTest, FailingMaterializerLeavesTheTensorDeferred) {
    std::atomic<int> attempts{0};
    const Tensor a =
        TensorInternals::make_deferred_expr_tensor(TensorShape({4}), Device::CPU, DataType::Float32, [&attempts] {
            if (attempts.fetch_add(1) == 0) {
                throw std::runtime_error("out of luck");
            }
            return Tensor::empty(TensorShape({4}), Device::CPU, DataType::Float32, false);
        });
    EXPECT_EQ(thrown_text([&] { (void)a.ptr<float>(); }), "out of luck");
    EXPECT_TRUE(a.is_deferred());
    EXPECT_FALSE(internal::lazy_executor_context_active());
    EXPECT_NE(a.ptr<float>(), nullptr);
    EXPECT_FALSE(a.is_deferred());
}

TEST_F(DeferredTensorTest, DyingExpressionLeavesTheExecutor) {
    {
        const Tensor a = deferred_fill(4, 1.0f, nullptr);
        const Tensor b = deferred_fill(4, 1.0f, nullptr);
        EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 2U);
    }
    EXPECT_EQ(internal::lazy_executor_registered_node_count_for_testing(), 0U);
}

TEST_F(DeferredTensorTest, SnapshotKeepsItsValuesAfterAWriteToTheSource) {
    Tensor x = ramp(8, Device::CPU);
    const std::shared_ptr<Tensor> cell = TensorInternals::create_lazy_snapshot(x);
    EXPECT_EQ(snapshot_count(x), 1U);
    EXPECT_TRUE(cell->shares_storage_with(x));

    x.ptr<float>()[3] = 100.0f;
    EXPECT_EQ(snapshot_count(x), 0U);
    EXPECT_FALSE(cell->shares_storage_with(x));
    EXPECT_EQ(host_floats(*cell)[3], 3.0f);
    EXPECT_EQ(host_floats(x)[3], 100.0f);

    // Writes after the copy leave the cell alone; it is no longer registered.
    x.ptr<float>()[4] = 200.0f;
    EXPECT_EQ(host_floats(*cell)[4], 4.0f);
}

TEST_F(DeferredTensorTest, SnapshotRegistrationSkipsDeferredAndEmptyTensorsAndDropsExpiredCells) {
    const Tensor deferred = deferred_fill(4, 1.0f, nullptr);
    (void)TensorInternals::create_lazy_snapshot(deferred);
    EXPECT_EQ(TensorInternals::storage_meta(deferred), nullptr);

    const Tensor empty = Tensor::empty(TensorShape({0}), Device::CPU, DataType::Float32, false);
    (void)TensorInternals::create_lazy_snapshot(empty);
    EXPECT_EQ(snapshot_count(empty), 0U);

    const Tensor x = ramp(4, Device::CPU);
    {
        const auto gone = TensorInternals::create_lazy_snapshot(x);
    }
    const auto kept = TensorInternals::create_lazy_snapshot(x);
    EXPECT_EQ(snapshot_count(x), 1U);
}

TEST_F(DeferredTensorTest, DeferredStepKeepsItsSnapshotAfterAWriteToItsSource) {
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    Tensor x = ramp(1024, Device::CPU);
    const Tensor negated = deferred_step(x, LazyPointwiseOpKind::Neg);
    x.ptr<float>()[9] = 50.0f;
    EXPECT_EQ(host_floats(negated)[9], -9.0f);
}

TEST_F(DeferredTensorTest, GatherLazyRecordsWithoutComputing) {
    const Tensor source = ramp(6, Device::CUDA);
    const Tensor indices = Tensor::empty(TensorShape({2, 2}), Device::CUDA, DataType::Int32, false);
    const PermutationExpr<TensorLeaf, TensorLeaf> gather = source.gather_lazy(indices);
    EXPECT_EQ(gather.shape(), TensorShape({2, 2}));
    EXPECT_EQ(gather.device(), Device::CUDA);
    EXPECT_EQ(gather.dtype(), DataType::Float32);
    EXPECT_TRUE(gather.source().cell()->shares_storage_with(source));
    EXPECT_TRUE(gather.indices().cell()->shares_storage_with(indices));

    struct Case {
        Tensor indices;
        std::string condition;
        std::string message;
    };
    const Case cases[] = {
        {Tensor{}, "is_valid() && indices.is_valid()", "gather_lazy requires valid tensors"},
        {Tensor::empty(TensorShape({2}), Device::CUDA, DataType::Int64, false), "indices.dtype() == DataType::Int32",
         "gather_lazy indices must be Int32"},
        {Tensor::empty(TensorShape({2}), Device::CPU, DataType::Int32, false), "indices.device() == device_",
         "gather_lazy indices must be on the input device"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(thrown_text([&] { (void)source.gather_lazy(c.indices); })
                        .starts_with(contract_prefix(c.condition, c.message)))
            << c.message;
    }
}

// --- through the element-wise members ---------------------------------------------------------

TEST_F(DeferredTensorTest, MembersDeferFromFourKilobytes) {
    struct Case {
        std::uint64_t count;
        bool deferred;
    };
    for (const Case& c : {Case{1023, false}, Case{1024, true}}) {
        const Tensor x = ramp(c.count, Device::CPU, -1.0f, 0.5f);
        const Tensor y = ramp(c.count, Device::CPU, 0.0f, 0.25f);
        EXPECT_EQ(x.abs().is_deferred(), c.deferred) << c.count;
        EXPECT_EQ(x.add(y).is_deferred(), c.deferred) << c.count;
        EXPECT_FALSE(x.gt(y).is_deferred()) << c.count;
        EXPECT_FALSE(x.eq(y).is_deferred()) << c.count;
    }
}

TEST_F(DeferredTensorTest, MemberResultKeepsItsSnapshotAfterAnInPlaceWrite) {
    Tensor x = ramp(1024, Device::CUDA, -10.0f, 1.0f);
    const Tensor magnitude = x.abs();
    ASSERT_TRUE(magnitude.is_deferred());
    const std::vector<float> zeros(1024, 0.0f);
    ASSERT_EQ(cuda::memcpy(x.ptr<float>(), zeros.data(), zeros.size() * sizeof(float), cuda::MemcpyKind::HostToDevice),
              cuda::Status::Success);
    EXPECT_EQ(host_floats(magnitude)[0], 10.0f);
    EXPECT_EQ(host_floats(magnitude)[15], 5.0f);
}

TEST_F(DeferredTensorTest, ThreeChainedMembersRunAsOneFusedChain) {
    const Tensor x = ramp(4096, Device::CUDA, -2.0f, 0.001f);
    const Tensor a = x.neg();
    const Tensor b = a.exp();
    const Tensor c = b.abs();
    ASSERT_TRUE(c.is_deferred());
    internal::lazy_executor_reset_diagnostics_for_testing();
    const std::vector<float> values = host_floats(c);
    const auto diag = internal::lazy_executor_diagnostics_snapshot_for_testing();
    EXPECT_EQ(diag.fused, 1U);
    EXPECT_EQ(diag.executed, 1U);
    const std::vector<float> source = host_floats(x);
    // The fused chain of a CUDA tensor follows the device rules (exp as 2^(x log2 e)).
    for (std::size_t i = 0; i < values.size(); i += 97) {
        EXPECT_EQ(values[i], launch_ops::abs_op{}(launch_ops::exp_op{}(launch_ops::neg_op{}(source[i])))) << i;
    }
}

} // namespace
} // namespace vnh::core
