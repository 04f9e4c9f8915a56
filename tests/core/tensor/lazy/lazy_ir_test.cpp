#include "core/tensor/lazy/lazy_ir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/tensor/lazy/lazy_telemetry.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core::internal {
namespace {

// A tensor as the registry sees it, with the flag a tensor keeps for its binding.
struct FakeTensor {
    std::uint64_t id = 0;
    Device device = Device::CUDA;
    DataType dtype = DataType::Float32;
    TensorShape shape{2, 3};
    bool registered = false;

    LazyIrTensorRef ref() { return {id, device, dtype, shape, &registered}; }
};

std::uint64_t live_nodes() {
    return lazy_telemetry_snapshot().live_expr_nodes;
}

// Each test starts from an empty registry, the switch unset, the default limit and
// zeroed telemetry, and leaves them so.
class LazyIrTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        lazy_ir_set_active_for_testing(std::nullopt);
        lazy_ir_set_node_limit_override_for_testing(std::nullopt);
        clear_lazy_ir_for_testing();
        reset_lazy_telemetry();
    }

    // Tensor ids far from the node ids, so a mix-up shows.
    FakeTensor make(std::uint64_t id) {
        FakeTensor t;
        t.id = 1000 + id;
        return t;
    }

    static std::uint64_t deferred(FakeTensor& t, std::vector<std::uint64_t> inputs = {}) {
        return lazy_ir_record_deferred(t.ref(), "deferred_expr", inputs);
    }
};

TEST_F(LazyIrTest, SwitchStatesGateEveryKindButDeferred) {
    struct Case {
        std::optional<bool> setting;
        bool active;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{false, false}, Case{true, true}}) {
        clear_lazy_ir_for_testing();
        lazy_ir_set_active_for_testing(c.setting);
        EXPECT_EQ(lazy_ir_active(), c.active);

        FakeTensor a = make(1);
        FakeTensor b = make(2);
        FakeTensor c2 = make(3);
        lazy_ir_record_unary(a.ref(), b.ref(), "u");
        lazy_ir_record_scalar_unary(a.ref(), b.ref(), "s");
        lazy_ir_record_reduce(a.ref(), b.ref(), "r");
        lazy_ir_record_binary(a.ref(), b.ref(), c2.ref(), "b");
        lazy_ir_record_permutation(a.ref(), b.ref(), c2.ref(), "p");
        EXPECT_EQ(live_nodes() != 0, c.active);
        EXPECT_EQ(lazy_ir_bound_node(b.id) != 0, c.active);
        EXPECT_EQ(b.registered, c.active);

        FakeTensor d = make(4);
        const std::uint64_t id = deferred(d);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(d.registered);
        EXPECT_TRUE(lazy_ir_node_info(id).has_value());
        // The binding exists, but is answered only while recording is on.
        EXPECT_EQ(lazy_ir_bound_node(d.id), c.active ? id : 0u);
    }
}

TEST_F(LazyIrTest, UnaryOfAFreshTensorMakesALeafAndTheResult) {
    lazy_ir_set_active_for_testing(true);
    FakeTensor a = make(1);
    FakeTensor b = make(2);
    b.dtype = DataType::Int64;
    b.shape = TensorShape{4};
    b.device = Device::CPU;
    lazy_ir_record_unary(a.ref(), b.ref(), "vnh::core::ops::abs_op");

    const std::uint64_t leaf_id = lazy_ir_bound_node(a.id);
    const std::uint64_t unary_id = lazy_ir_bound_node(b.id);
    EXPECT_EQ(leaf_id, 1u);
    EXPECT_EQ(unary_id, 2u);
    EXPECT_TRUE(a.registered);
    EXPECT_TRUE(b.registered);

    const auto leaf = lazy_ir_node_info(leaf_id);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(leaf->kind, LazyExprKind::Leaf);
    EXPECT_EQ(leaf->op, "leaf");
    EXPECT_TRUE(leaf->inputs.empty());
    EXPECT_EQ(leaf->shape, "[2, 3]");
    EXPECT_EQ(leaf->device, Device::CUDA);
    EXPECT_EQ(leaf->bytes, 24u);
    const auto leaf_refs = lazy_ir_node_refs(leaf_id);
    ASSERT_TRUE(leaf_refs.has_value());
    EXPECT_EQ(leaf_refs->tensor_refs, 1u);
    EXPECT_EQ(leaf_refs->consumers, 1u);

    const auto unary = lazy_ir_node_info(unary_id);
    ASSERT_TRUE(unary.has_value());
    EXPECT_EQ(unary->id, unary_id);
    EXPECT_EQ(unary->kind, LazyExprKind::Unary);
    EXPECT_EQ(unary->op, "vnh::core::ops::abs_op");
    EXPECT_EQ(unary->inputs, std::vector<std::uint64_t>{leaf_id});
    EXPECT_EQ(unary->device, Device::CPU);
    EXPECT_EQ(unary->dtype, DataType::Int64);
    EXPECT_EQ(unary->shape, "[4]");
    EXPECT_EQ(unary->bytes, 32u);
    EXPECT_EQ(lazy_ir_node_refs(unary_id)->consumers, 0u);

    // A second use of A finds its Leaf instead of making another.
    FakeTensor c = make(3);
    lazy_ir_record_scalar_unary(a.ref(), c.ref(), "scalar");
    EXPECT_EQ(lazy_ir_node_info(lazy_ir_bound_node(c.id))->inputs, std::vector<std::uint64_t>{leaf_id});
    EXPECT_EQ(lazy_ir_node_refs(leaf_id)->consumers, 2u);
    EXPECT_EQ(live_nodes(), 3u);
}

TEST_F(LazyIrTest, KindsAndTheirValues) {
    lazy_ir_set_active_for_testing(true);
    struct Case {
        LazyExprKind kind;
        std::uint8_t value;
    };
    const Case cases[] = {
        {LazyExprKind::Leaf, 0},        {LazyExprKind::Unary, 1},    {LazyExprKind::Binary, 2},
        {LazyExprKind::ScalarUnary, 3}, {LazyExprKind::Permutation, 4}, {LazyExprKind::Deferred, 5},
        {LazyExprKind::Reduce, 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<std::uint8_t>(c.kind), c.value);
    }
    FakeTensor x = make(1);
    FakeTensor y = make(2);
    FakeTensor r = make(3);
    const auto kind_of = [&] { return lazy_ir_node_info(lazy_ir_bound_node(r.id))->kind; };
    lazy_ir_record_unary(x.ref(), r.ref(), "op");
    EXPECT_EQ(kind_of(), LazyExprKind::Unary);
    lazy_ir_record_scalar_unary(x.ref(), r.ref(), "op");
    EXPECT_EQ(kind_of(), LazyExprKind::ScalarUnary);
    lazy_ir_record_reduce(x.ref(), r.ref(), "op");
    EXPECT_EQ(kind_of(), LazyExprKind::Reduce);
    lazy_ir_record_binary(x.ref(), y.ref(), r.ref(), "op");
    EXPECT_EQ(kind_of(), LazyExprKind::Binary);
    lazy_ir_record_permutation(x.ref(), y.ref(), r.ref(), "op");
    EXPECT_EQ(kind_of(), LazyExprKind::Permutation);
    const auto perm = lazy_ir_node_info(lazy_ir_bound_node(r.id));
    EXPECT_EQ(perm->inputs,
              (std::vector<std::uint64_t>{lazy_ir_bound_node(x.id), lazy_ir_bound_node(y.id)}));
    // Each rebinding of r dropped its previous node: two leaves and r's node remain.
    EXPECT_EQ(live_nodes(), 3u);
}

TEST_F(LazyIrTest, DeferredOperationNamesAndInputs) {
    FakeTensor a = make(1);
    FakeTensor b = make(2);
    const std::uint64_t a_id = deferred(a);
    EXPECT_EQ(lazy_ir_node_info(a_id)->op, "deferred_expr");
    EXPECT_EQ(lazy_ir_node_info(a_id)->kind, LazyExprKind::Deferred);
    const std::vector<std::uint64_t> inputs = {a_id};
    const std::uint64_t b_id = lazy_ir_record_deferred(b.ref(), "reshape", inputs);
    EXPECT_EQ(lazy_ir_node_info(b_id)->op, "reshape");
    EXPECT_EQ(lazy_ir_node_info(b_id)->inputs, inputs);
    EXPECT_EQ(lazy_ir_node_refs(a_id)->consumers, 1u);
}

TEST_F(LazyIrTest, BytesFollowTheElementSize) {
    struct Case {
        DataType dtype;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {DataType::Float32, 24}, {DataType::Float16, 12}, {DataType::Int32, 24}, {DataType::Int64, 48},
        {DataType::UInt8, 6},    {DataType::Bool, 6},     {DataType::UInt32, 24}, {static_cast<DataType>(7), 0},
    };
    std::uint64_t next = 1;
    for (const Case& c : cases) {
        FakeTensor t = make(next++);
        t.dtype = c.dtype;
        const auto info = lazy_ir_node_info(deferred(t));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->bytes, c.bytes) << static_cast<int>(c.dtype);
        EXPECT_EQ(info->dtype, c.dtype);
    }
    FakeTensor scalar = make(next++);
    scalar.shape = TensorShape{};
    EXPECT_EQ(lazy_ir_node_info(deferred(scalar))->shape, "[]");
    EXPECT_EQ(lazy_ir_bound_node(scalar.id), 0u);  // the switch is off
    FakeTensor empty = make(next++);
    empty.shape = TensorShape{0, 5};
    EXPECT_EQ(lazy_ir_node_info(deferred(empty))->bytes, 0u);
}

TEST_F(LazyIrTest, TensorsWithoutIdAreNeverRecorded) {
    lazy_ir_set_active_for_testing(true);
    FakeTensor none;  // id 0, as after a move
    FakeTensor a = make(1);
    EXPECT_EQ(deferred(none), 0u);
    lazy_ir_record_unary(a.ref(), none.ref(), "op");
    EXPECT_EQ(live_nodes(), 0u);
    EXPECT_FALSE(none.registered);

    // An input without id contributes no input.
    lazy_ir_record_binary(none.ref(), none.ref(), a.ref(), "op");
    const auto info = lazy_ir_node_info(lazy_ir_bound_node(a.id));
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->inputs.empty());
    EXPECT_EQ(live_nodes(), 1u);
}

TEST_F(LazyIrTest, RepeatedInputIsKeptOnce) {
    lazy_ir_set_active_for_testing(true);
    FakeTensor a = make(1);
    FakeTensor c = make(2);
    lazy_ir_record_binary(a.ref(), a.ref(), c.ref(), "binary");
    const std::uint64_t leaf = lazy_ir_bound_node(a.id);
    EXPECT_EQ(lazy_ir_node_info(lazy_ir_bound_node(c.id))->inputs, std::vector<std::uint64_t>{leaf});
    EXPECT_EQ(lazy_ir_node_refs(leaf)->consumers, 1u);
}

TEST_F(LazyIrTest, UnregisteringCollectsInEitherOrder) {
    lazy_ir_set_active_for_testing(true);
    for (const bool input_first : {true, false}) {
        clear_lazy_ir_for_testing();
        reset_lazy_telemetry();
        FakeTensor a = make(1);
        FakeTensor b = make(2);
        lazy_ir_record_unary(a.ref(), b.ref(), "op");
        const std::uint64_t leaf = lazy_ir_bound_node(a.id);
        const std::uint64_t unary = lazy_ir_bound_node(b.id);
        ASSERT_EQ(live_nodes(), 2u);
        ASSERT_EQ(lazy_telemetry_snapshot().live_tensor_bindings, 2u);

        if (input_first) {
            lazy_ir_unregister_tensor(a.id);
            // The Leaf still has a consumer.
            EXPECT_EQ(live_nodes(), 2u);
            EXPECT_EQ(lazy_ir_node_refs(leaf)->tensor_refs, 0u);
            lazy_ir_unregister_tensor(b.id);
            EXPECT_EQ(live_nodes(), 0u);
        } else {
            lazy_ir_unregister_tensor(b.id);
            EXPECT_EQ(live_nodes(), 1u);
            EXPECT_FALSE(lazy_ir_node_info(unary).has_value());
            EXPECT_EQ(lazy_ir_node_refs(leaf)->consumers, 0u);
            lazy_ir_unregister_tensor(a.id);
            EXPECT_EQ(live_nodes(), 0u);
        }
        EXPECT_FALSE(lazy_ir_node_info(leaf).has_value());
        const LazyTelemetrySnapshot t = lazy_telemetry_snapshot();
        EXPECT_EQ(t.live_tensor_bindings, 0u);
        EXPECT_EQ(t.peak_expr_nodes, 2u);
        EXPECT_EQ(t.peak_tensor_bindings, 2u);
        EXPECT_EQ(t.dropped_expr_nodes, 0u);
    }
}

TEST_F(LazyIrTest, UnregisteringUnknownIdsDoesNothing) {
    FakeTensor a = make(1);
    const std::uint64_t id = deferred(a);
    lazy_ir_unregister_tensor(0);
    lazy_ir_unregister_tensor(424242);
    EXPECT_TRUE(lazy_ir_node_info(id).has_value());
    lazy_ir_unregister_tensor(a.id);
    lazy_ir_unregister_tensor(a.id);
    EXPECT_EQ(live_nodes(), 0u);
}

TEST_F(LazyIrTest, CollectionWalksDownAChain) {
    // a <- b <- c, each tensor already gone but c: dropping c takes the whole chain.
    FakeTensor a = make(1);
    FakeTensor b = make(2);
    FakeTensor c = make(3);
    const std::uint64_t a_id = deferred(a);
    const std::uint64_t b_id = deferred(b, {a_id});
    deferred(c, {b_id});
    lazy_ir_unregister_tensor(a.id);
    lazy_ir_unregister_tensor(b.id);
    EXPECT_EQ(live_nodes(), 3u);
    lazy_ir_unregister_tensor(c.id);
    EXPECT_EQ(live_nodes(), 0u);
}

TEST_F(LazyIrTest, RecordingAgainForATensorReplacesItsNode) {
    FakeTensor t = make(1);
    FakeTensor user = make(2);
    const std::uint64_t first = deferred(t);
    const std::uint64_t second = deferred(t);
    EXPECT_EQ(second, first + 1);
    EXPECT_FALSE(lazy_ir_node_info(first).has_value());  // nothing else held it

    // A node that a consumer lists survives its tensor's rebinding without tensor refs.
    deferred(user, {second});
    const std::uint64_t third = deferred(t);
    ASSERT_TRUE(lazy_ir_node_refs(second).has_value());
    EXPECT_EQ(lazy_ir_node_refs(second)->tensor_refs, 0u);
    EXPECT_EQ(lazy_ir_node_refs(second)->consumers, 1u);
    EXPECT_EQ(lazy_ir_node_refs(third)->tensor_refs, 1u);
    EXPECT_EQ(lazy_telemetry_snapshot().live_tensor_bindings, 2u);
}

TEST_F(LazyIrTest, AnInputOnlyTheResultHeldIsDroppedFromTheInputs) {
    // Recording over a tensor that is also the input: its old node is collected before
    // the inputs are filtered, so the new node lists nothing.
    FakeTensor t = make(1);
    const std::uint64_t old = deferred(t);
    const std::uint64_t fresh = deferred(t, {old});
    EXPECT_FALSE(lazy_ir_node_info(old).has_value());
    EXPECT_TRUE(lazy_ir_node_info(fresh)->inputs.empty());
}

TEST_F(LazyIrTest, ZeroLimitRefusesEveryNode) {
    lazy_ir_set_node_limit_override_for_testing(0);
    EXPECT_EQ(lazy_telemetry_snapshot().expr_node_limit, 0u);
    FakeTensor a = make(1);
    for (std::uint64_t attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(deferred(a), 0u);
        EXPECT_FALSE(a.registered);
        EXPECT_EQ(lazy_telemetry_snapshot().dropped_expr_nodes, attempt);
    }
    lazy_ir_set_active_for_testing(true);
    FakeTensor b = make(2);
    lazy_ir_record_unary(a.ref(), b.ref(), "op");  // the Leaf and the result, both refused
    const LazyTelemetrySnapshot t = lazy_telemetry_snapshot();
    EXPECT_EQ(t.dropped_expr_nodes, 5u);
    EXPECT_EQ(t.expr_nodes_recorded, 0u);
    EXPECT_EQ(t.live_expr_nodes, 0u);
    EXPECT_EQ(t.expr_node_limit, 0u);
    EXPECT_EQ(lazy_ir_bound_node(b.id), 0u);
}

TEST_F(LazyIrTest, LimitPublishedOnChange) {
    lazy_ir_set_node_limit_override_for_testing(7);
    EXPECT_EQ(lazy_telemetry_snapshot().expr_node_limit, 7u);
    lazy_ir_set_node_limit_override_for_testing(std::nullopt);
    EXPECT_EQ(lazy_telemetry_snapshot().expr_node_limit, kDefaultLazyIrNodeLimit);
}

TEST_F(LazyIrTest, LeafRefusedAtTheLimitIsMissingFromItsConsumer) {
    lazy_ir_set_active_for_testing(true);
    FakeTensor a = make(1);
    FakeTensor b = make(2);
    FakeTensor c = make(3);
    deferred(c);
    const std::uint64_t a_id = deferred(a);
    lazy_ir_set_node_limit_override_for_testing(2);
    // A is bound; B's Leaf is refused (two nodes); C's old node is dropped first, which
    // makes room for C's new node.
    lazy_ir_record_binary(a.ref(), b.ref(), c.ref(), "binary");
    const auto info = lazy_ir_node_info(lazy_ir_bound_node(c.id));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->inputs, std::vector<std::uint64_t>{a_id});
    EXPECT_FALSE(b.registered);
    EXPECT_EQ(lazy_telemetry_snapshot().dropped_expr_nodes, 1u);
    EXPECT_EQ(live_nodes(), 2u);

    // Full again: a new tensor gets nothing.
    FakeTensor d = make(4);
    EXPECT_EQ(deferred(d), 0u);
    EXPECT_EQ(lazy_telemetry_snapshot().dropped_expr_nodes, 2u);
}

TEST_F(LazyIrTest, SetNodeInputsFiltersLikeCreation) {
    FakeTensor x = make(1);
    FakeTensor n = make(2);
    const std::uint64_t x_id = deferred(x);
    const std::uint64_t n_id = deferred(n);
    EXPECT_TRUE(lazy_ir_set_node_inputs(n_id, {0, n_id, 9999, x_id, x_id}));
    EXPECT_EQ(lazy_ir_node_info(n_id)->inputs, std::vector<std::uint64_t>{x_id});
    EXPECT_EQ(lazy_ir_node_refs(x_id)->consumers, 1u);

    EXPECT_FALSE(lazy_ir_set_node_inputs(0, {x_id}));
    EXPECT_FALSE(lazy_ir_set_node_inputs(9999, {x_id}));

    // Replacing the inputs releases the old ones: X's tensor is gone, so X goes too.
    lazy_ir_unregister_tensor(x.id);
    EXPECT_TRUE(lazy_ir_node_info(x_id).has_value());
    EXPECT_TRUE(lazy_ir_set_node_inputs(n_id, {}));
    EXPECT_FALSE(lazy_ir_node_info(x_id).has_value());
    EXPECT_EQ(live_nodes(), 1u);
}

TEST_F(LazyIrTest, SetNodeInputsKeepsAnInputNamedAgain) {
    FakeTensor x = make(1);
    FakeTensor n = make(2);
    const std::uint64_t x_id = deferred(x);
    const std::uint64_t n_id = deferred(n, {x_id});
    lazy_ir_unregister_tensor(x.id);
    EXPECT_TRUE(lazy_ir_set_node_inputs(n_id, {x_id}));
    ASSERT_TRUE(lazy_ir_node_refs(x_id).has_value());
    EXPECT_EQ(lazy_ir_node_refs(x_id)->consumers, 1u);
}

TEST_F(LazyIrTest, TopologicalOrderOfADiamond) {
    FakeTensor a = make(1);
    FakeTensor b = make(2);
    FakeTensor c = make(3);
    FakeTensor d = make(4);
    FakeTensor other = make(5);
    const std::uint64_t a_id = deferred(a);
    const std::uint64_t b_id = deferred(b, {a_id});
    const std::uint64_t c_id = deferred(c, {a_id});
    const std::uint64_t d_id = deferred(d, {b_id, c_id});
    deferred(other, {d_id});  // a consumer of the root is not part of its subgraph

    std::vector<std::uint64_t> order;
    for (const LazyExprDebugInfo& info : lazy_ir_collect_topological_subgraph(d_id)) {
        order.push_back(info.id);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{a_id, b_id, c_id, d_id}));

    order.clear();
    for (const LazyExprDebugInfo& info : lazy_ir_collect_topological_subgraph(c_id)) {
        order.push_back(info.id);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{a_id, c_id}));

    EXPECT_TRUE(lazy_ir_collect_topological_subgraph(0).empty());
    EXPECT_TRUE(lazy_ir_collect_topological_subgraph(9999).empty());
}

TEST_F(LazyIrTest, TopologicalWalkSurvivesAChainAsDeepAsTheLimit) {
    std::vector<FakeTensor> tensors(kDefaultLazyIrNodeLimit);
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < tensors.size(); ++i) {
        tensors[i].id = 1000 + i;
        previous = deferred(tensors[i], {previous});
        ASSERT_NE(previous, 0u);
    }
    const auto order = lazy_ir_collect_topological_subgraph(previous);
    ASSERT_EQ(order.size(), tensors.size());
    for (std::uint64_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(order[i].id, i + 1);
    }
    // The registry is full now.
    FakeTensor extra = make(1);
    EXPECT_EQ(deferred(extra), 0u);
    EXPECT_EQ(lazy_telemetry_snapshot().peak_expr_nodes, kDefaultLazyIrNodeLimit);
}

TEST_F(LazyIrTest, TopologicalWalkTerminatesOnACycle) {
    FakeTensor a = make(1);
    FakeTensor b = make(2);
    const std::uint64_t a_id = deferred(a);
    const std::uint64_t b_id = deferred(b, {a_id});
    ASSERT_TRUE(lazy_ir_set_node_inputs(a_id, {b_id}));
    std::vector<std::uint64_t> order;
    for (const LazyExprDebugInfo& info : lazy_ir_collect_topological_subgraph(b_id)) {
        order.push_back(info.id);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{a_id, b_id}));
}

TEST_F(LazyIrTest, ClearRestartsIdsAndKeepsFlags) {
    FakeTensor a = make(1);
    deferred(a);
    deferred(a);
    clear_lazy_ir_for_testing();
    EXPECT_TRUE(a.registered);
    EXPECT_EQ(lazy_telemetry_snapshot().live_expr_nodes, 0u);
    EXPECT_EQ(lazy_telemetry_snapshot().live_tensor_bindings, 0u);
    lazy_ir_unregister_tensor(a.id);  // finds nothing
    FakeTensor b = make(2);
    EXPECT_EQ(deferred(b), 1u);
}

TEST_F(LazyIrTest, TelemetryCountersAddUp) {
    telemetry_record_expr_node(3);
    telemetry_record_expr_node_drop(2);
    telemetry_record_kernel_launch(5);
    telemetry_record_kernel_launch(1);
    telemetry_record_materialization(4096);
    telemetry_record_materialization(0);
    LazyTelemetrySnapshot t = lazy_telemetry_snapshot();
    EXPECT_EQ(t.expr_nodes_recorded, 3u);
    EXPECT_EQ(t.dropped_expr_nodes, 2u);
    EXPECT_EQ(t.kernel_launches, 6u);
    EXPECT_EQ(t.materializations, 2u);
    EXPECT_EQ(t.materialized_bytes, 4096u);

    FakeTensor a = make(1);
    deferred(a);
    EXPECT_EQ(lazy_telemetry_snapshot().expr_nodes_recorded, 4u);
}

TEST_F(LazyIrTest, PublishingRaisesPeaksOnly) {
    telemetry_publish_expr_registry_counts(10, 4, 100);
    telemetry_publish_expr_registry_counts(3, 7, 50);
    const LazyTelemetrySnapshot t = lazy_telemetry_snapshot();
    EXPECT_EQ(t.live_expr_nodes, 3u);
    EXPECT_EQ(t.live_tensor_bindings, 7u);
    EXPECT_EQ(t.expr_node_limit, 50u);
    EXPECT_EQ(t.peak_expr_nodes, 10u);
    EXPECT_EQ(t.peak_tensor_bindings, 7u);
}

TEST_F(LazyIrTest, ResetKeepsGaugesAndLowersPeaksToThem) {
    telemetry_publish_expr_registry_counts(10, 8, 100);
    telemetry_publish_expr_registry_counts(3, 2, 100);
    telemetry_record_expr_node(1);
    telemetry_record_expr_node_drop(1);
    telemetry_record_kernel_launch(1);
    telemetry_record_materialization(64);
    reset_lazy_telemetry();
    const LazyTelemetrySnapshot t = lazy_telemetry_snapshot();
    EXPECT_EQ(t.expr_nodes_recorded, 0u);
    EXPECT_EQ(t.materializations, 0u);
    EXPECT_EQ(t.kernel_launches, 0u);
    EXPECT_EQ(t.materialized_bytes, 0u);
    EXPECT_EQ(t.dropped_expr_nodes, 0u);
    EXPECT_EQ(t.live_expr_nodes, 3u);
    EXPECT_EQ(t.live_tensor_bindings, 2u);
    EXPECT_EQ(t.expr_node_limit, 100u);
    EXPECT_EQ(t.peak_expr_nodes, 3u);
    EXPECT_EQ(t.peak_tensor_bindings, 2u);
}

TEST_F(LazyIrTest, ConcurrentRecordingAndUnregistering) {
    lazy_ir_set_active_for_testing(true);
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                FakeTensor input;
                input.id = 1'000'000ull * (t + 1) + 2 * i;
                FakeTensor result;
                result.id = input.id + 1;
                lazy_ir_record_unary(input.ref(), result.ref(), "op");
                const std::uint64_t node = lazy_ir_bound_node(result.id);
                const auto order = lazy_ir_collect_topological_subgraph(node);
                EXPECT_EQ(order.size(), 2u);
                lazy_ir_unregister_tensor(result.id);
                lazy_ir_unregister_tensor(input.id);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const LazyTelemetrySnapshot t = lazy_telemetry_snapshot();
    EXPECT_EQ(t.live_expr_nodes, 0u);
    EXPECT_EQ(t.live_tensor_bindings, 0u);
    EXPECT_EQ(t.expr_nodes_recorded, 2u * kThreads * kRounds);
}

// --- the tensor forms ---------------------------------------------------------------------

// Views over a local buffer: tensors with ids that need no device memory.
class LazyIrTensorTest : public LazyIrTest {
protected:
    Tensor view(TensorShape shape, DataType dtype = DataType::Float32) {
        return Tensor(buffer_.data(), shape, Device::CPU, dtype);
    }

    std::vector<float> buffer_ = std::vector<float>(64, 0.0f);
};

TEST_F(LazyIrTensorTest, DestroyingTheResultCollectsItsNodeAndTheLeaf) {
    lazy_ir_set_active_for_testing(true);
    std::uint64_t leaf = 0;
    {
        Tensor a = view({2, 3});
        std::uint64_t unary = 0;
        {
            Tensor b = view({2, 3});
            lazy_ir_record_unary(a, b, "op");
            leaf = tensor_lazy_expr_id(a);
            unary = tensor_lazy_expr_id(b);
            EXPECT_TRUE(tensor_has_lazy_expr(b));
            const auto info = tensor_lazy_expr_info(b);
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->inputs, std::vector<std::uint64_t>{leaf});
            EXPECT_EQ(info->device, Device::CPU);
            EXPECT_EQ(live_nodes(), 2u);
        }
        EXPECT_FALSE(lazy_ir_node_info(unary).has_value());
        EXPECT_TRUE(lazy_ir_node_info(leaf).has_value());
        EXPECT_EQ(live_nodes(), 1u);
    }
    EXPECT_FALSE(lazy_ir_node_info(leaf).has_value());
    EXPECT_EQ(live_nodes(), 0u);
    EXPECT_EQ(lazy_telemetry_snapshot().peak_expr_nodes, 2u);
}

TEST_F(LazyIrTensorTest, EveryRecordingFormBindsTheResult) {
    lazy_ir_set_active_for_testing(true);
    Tensor x = view({4});
    Tensor y = view({4});
    Tensor r = view({4}, DataType::Int32);
    struct Case {
        void (*record)(const Tensor&, const Tensor&, const Tensor&);
        LazyExprKind kind;
        std::size_t inputs;
    };
    const Case cases[] = {
        {[](const Tensor& a, const Tensor&, const Tensor& out) { lazy_ir_record_unary(a, out, "op"); },
         LazyExprKind::Unary, 1},
        {[](const Tensor& a, const Tensor&, const Tensor& out) { lazy_ir_record_scalar_unary(a, out, "op"); },
         LazyExprKind::ScalarUnary, 1},
        {[](const Tensor& a, const Tensor&, const Tensor& out) { lazy_ir_record_reduce(a, out, "op"); },
         LazyExprKind::Reduce, 1},
        {[](const Tensor& a, const Tensor& b, const Tensor& out) { lazy_ir_record_binary(a, b, out, "op"); },
         LazyExprKind::Binary, 2},
        {[](const Tensor& a, const Tensor& b, const Tensor& out) { lazy_ir_record_permutation(a, b, out, "op"); },
         LazyExprKind::Permutation, 2},
    };
    for (const Case& c : cases) {
        c.record(x, y, r);
        const auto info = tensor_lazy_expr_info(r);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->kind, c.kind);
        EXPECT_EQ(info->inputs.size(), c.inputs);
        EXPECT_EQ(info->dtype, DataType::Int32);
        EXPECT_EQ(info->bytes, 16u);
    }
}

TEST_F(LazyIrTensorTest, DeferredFormsAndTheirNames) {
    Tensor t = view({8});
    const std::uint64_t first = lazy_ir_record_deferred(t);
    EXPECT_EQ(lazy_ir_node_info(first)->op, "deferred_expr");
    const std::uint64_t second = lazy_ir_record_deferred(t, "view");
    EXPECT_EQ(lazy_ir_node_info(second)->op, "view");
    Tensor u = view({8});
    const std::uint64_t third = lazy_ir_record_deferred(u, "deferred_expr", {second, 0, second});
    EXPECT_EQ(lazy_ir_node_info(third)->inputs, std::vector<std::uint64_t>{second});
    EXPECT_FALSE(lazy_ir_node_info(first).has_value());
    // The switch is off: bindings exist but are not answered.
    EXPECT_EQ(tensor_lazy_expr_id(t), 0u);
    EXPECT_FALSE(tensor_lazy_expr_info(t).has_value());
}

TEST_F(LazyIrTensorTest, MovedTensorsCarryTheirBindingAndTheEmptyOneHasNone) {
    lazy_ir_set_active_for_testing(true);
    Tensor a = view({2});
    const std::uint64_t id = lazy_ir_record_deferred(a);
    Tensor moved(std::move(a));
    EXPECT_EQ(tensor_lazy_expr_id(moved), id);
    EXPECT_EQ(lazy_ir_record_deferred(a), 0u);  // NOLINT(bugprone-use-after-move): id 0 after a move
    const Tensor empty;
    EXPECT_EQ(lazy_ir_record_deferred(empty), 0u);
    Tensor copy(moved);  // a copy has its own id and no node
    EXPECT_EQ(tensor_lazy_expr_id(copy), 0u);
    EXPECT_EQ(live_nodes(), 1u);
}

TEST_F(LazyIrTensorTest, NoRecordingWhileOff) {
    Tensor a = view({2});
    Tensor b = view({2});
    for (int i = 0; i < 100; ++i) {
        lazy_ir_record_unary(a, b, "op");
        lazy_ir_record_binary(a, b, b, "op");
    }
    const LazyTelemetrySnapshot t = lazy_telemetry_snapshot();
    EXPECT_EQ(t.expr_nodes_recorded, 0u);
    EXPECT_EQ(t.live_expr_nodes, 0u);
    EXPECT_EQ(t.live_tensor_bindings, 0u);
}

TEST_F(LazyIrTensorTest, TensorStaticsForward) {
    Tensor a = view({2});
    lazy_ir_record_deferred(a);
    telemetry_record_kernel_launch(2);
    EXPECT_EQ(Tensor::lazy_telemetry_snapshot().kernel_launches, 2u);
    EXPECT_EQ(Tensor::lazy_telemetry_snapshot().live_expr_nodes, 1u);
    Tensor::reset_lazy_telemetry();
    EXPECT_EQ(Tensor::lazy_telemetry_snapshot().kernel_launches, 0u);
    Tensor::clear_lazy_ir_for_testing();
    EXPECT_EQ(Tensor::lazy_telemetry_snapshot().live_expr_nodes, 0u);
    Tensor b = view({2});
    EXPECT_EQ(lazy_ir_record_deferred(b), 1u);
}

}  // namespace
}  // namespace vnh::core::internal
