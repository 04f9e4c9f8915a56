#include "core/tensor/lazy/lazy_ir.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/cuda/runtime/no_destructor.hpp"

namespace vnh::core::internal {
namespace {

// -1 unset (reads as off), 0 off, 1 on.
constinit std::atomic<std::int32_t> g_recording_switch{-1};

struct LazyExprNode {
    LazyExprDebugInfo info;
    std::uint64_t tensor_refs = 1;
    std::uint64_t consumers = 0;
};

struct LazyIrRegistry {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::unordered_map<std::uint64_t, LazyExprNode> nodes;
    std::unordered_map<std::uint64_t, std::uint64_t> bindings;  // tensor id -> node id
    std::optional<std::uint64_t> limit_override;

    [[nodiscard]] std::uint64_t effective_limit() const noexcept {
        return limit_override.value_or(kDefaultLazyIrNodeLimit);
    }

    void publish() const noexcept {
        telemetry_publish_expr_registry_counts(nodes.size(), bindings.size(), effective_limit());
    }
};

// Never destroyed: tensors with static storage duration unregister themselves during
// static destruction, possibly after this translation unit's statics are gone.
LazyIrRegistry& registry() {
    static cuda::internal::NoDestructor<LazyIrRegistry> instance;
    return instance.get();
}

// `read` applied to node `node_id` under the registry lock; nothing for 0 or an unknown id.
template <class Read>
auto read_node(std::uint64_t node_id, Read&& read)
    -> std::optional<decltype(read(std::declval<const LazyExprNode&>()))> {
    if (node_id == 0) {
        return std::nullopt;
    }
    LazyIrRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto node = r.nodes.find(node_id);
    if (node == r.nodes.end()) {
        return std::nullopt;
    }
    return read(node->second);
}

void decrement_floor_zero(std::uint64_t& value) noexcept {
    if (value > 0) {
        --value;
    }
}

// Erases, starting from `start`, every node no tensor and no node refers to any more.
void collect_unreferenced(LazyIrRegistry& r, std::uint64_t start) {
    std::vector<std::uint64_t> pending{start};
    while (!pending.empty()) {
        const std::uint64_t id = pending.back();
        pending.pop_back();
        const auto found = r.nodes.find(id);
        if (found == r.nodes.end() || found->second.tensor_refs != 0 || found->second.consumers != 0) {
            continue;
        }
        const std::vector<std::uint64_t> inputs = std::move(found->second.info.inputs);
        r.nodes.erase(found);
        for (const std::uint64_t input : inputs) {
            const auto in = r.nodes.find(input);
            if (in == r.nodes.end()) {
                continue;
            }
            const std::uint64_t before = in->second.consumers;
            decrement_floor_zero(in->second.consumers);
            if (before == 1 && in->second.tensor_refs == 0) {
                pending.push_back(input);
            }
        }
    }
}

void unbind_tensor(LazyIrRegistry& r, std::uint64_t tensor_id) {
    const auto bound = r.bindings.find(tensor_id);
    if (bound == r.bindings.end()) {
        return;
    }
    const std::uint64_t node_id = bound->second;
    r.bindings.erase(bound);
    if (const auto node = r.nodes.find(node_id); node != r.nodes.end()) {
        decrement_floor_zero(node->second.tensor_refs);
    }
    collect_unreferenced(r, node_id);
}

// Keeps first occurrences of registered ids other than 0 and `self`.
std::vector<std::uint64_t> filter_inputs(const LazyIrRegistry& r, std::span<const std::uint64_t> candidates,
                                         std::uint64_t self) {
    std::vector<std::uint64_t> kept;
    kept.reserve(candidates.size());
    // Input lists are a handful of ids; a set pays off only for long ones.
    constexpr std::size_t kLinearScanLimit = 32;
    std::unordered_set<std::uint64_t> seen;
    const bool use_set = candidates.size() > kLinearScanLimit;
    for (const std::uint64_t id : candidates) {
        if (id == 0 || id == self || !r.nodes.contains(id)) {
            continue;
        }
        const bool repeat = use_set ? !seen.insert(id).second : std::ranges::find(kept, id) != kept.end();
        if (!repeat) {
            kept.push_back(id);
        }
    }
    return kept;
}

std::uint64_t result_bytes(DataType dtype, std::uint64_t elements) noexcept {
    const std::uint64_t size = dtype_size(dtype);
    if (size != 0 && elements > std::numeric_limits<std::uint64_t>::max() / size) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return size * elements;
}

// Registry locked. Binds `tensor` to a new node; 0 when the limit refuses it.
std::uint64_t create_node(LazyIrRegistry& r, const LazyIrTensorRef& tensor, LazyExprKind kind, std::string_view op,
                          std::span<const std::uint64_t> candidates) {
    unbind_tensor(r, tensor.id);
    if (tensor.registered != nullptr) {
        *tensor.registered = false;
    }
    if (r.nodes.size() >= r.effective_limit()) {
        telemetry_record_expr_node_drop(1);
        r.publish();
        return 0;
    }
    const std::uint64_t id = r.next_id++;

    LazyExprNode node;
    node.info.id = id;
    node.info.kind = kind;
    node.info.op = std::string(op);
    node.info.inputs = filter_inputs(r, candidates, id);
    node.info.device = tensor.device;
    node.info.dtype = tensor.dtype;
    node.info.shape = tensor.shape.str();
    node.info.bytes = result_bytes(tensor.dtype, tensor.shape.elements());

    const auto [inserted, fresh] = r.nodes.emplace(id, std::move(node));
    try {
        r.bindings.insert_or_assign(tensor.id, id);
    } catch (...) {
        r.nodes.erase(inserted);
        throw;
    }
    for (const std::uint64_t input : inserted->second.info.inputs) {
        ++r.nodes.find(input)->second.consumers;
    }
    if (tensor.registered != nullptr) {
        *tensor.registered = true;
    }
    telemetry_record_expr_node(1);
    r.publish();
    return id;
}

// Registry locked. The bound node of an input, else a new Leaf for it.
std::uint64_t resolve_input(LazyIrRegistry& r, const LazyIrTensorRef& input) {
    if (input.id == 0) {
        return 0;
    }
    if (const auto bound = r.bindings.find(input.id); bound != r.bindings.end()) {
        return bound->second;
    }
    return create_node(r, input, LazyExprKind::Leaf, "leaf", {});
}

void record_node(LazyExprKind kind, std::span<const LazyIrTensorRef* const> inputs, const LazyIrTensorRef& result,
                 std::string_view op) {
    if (!lazy_ir_active() || result.id == 0) {
        return;
    }
    LazyIrRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::uint64_t> input_ids;
    input_ids.reserve(inputs.size());
    for (const LazyIrTensorRef* input : inputs) {
        input_ids.push_back(resolve_input(r, *input));
    }
    create_node(r, result, kind, op, input_ids);
}

}  // namespace

// --- recording -----------------------------------------------------------------------------

void lazy_ir_record_unary(const LazyIrTensorRef& input, const LazyIrTensorRef& result, std::string_view op) {
    const LazyIrTensorRef* inputs[] = {&input};
    record_node(LazyExprKind::Unary, inputs, result, op);
}

void lazy_ir_record_scalar_unary(const LazyIrTensorRef& input, const LazyIrTensorRef& result,
                                 std::string_view op) {
    const LazyIrTensorRef* inputs[] = {&input};
    record_node(LazyExprKind::ScalarUnary, inputs, result, op);
}

void lazy_ir_record_reduce(const LazyIrTensorRef& input, const LazyIrTensorRef& result, std::string_view op) {
    const LazyIrTensorRef* inputs[] = {&input};
    record_node(LazyExprKind::Reduce, inputs, result, op);
}

void lazy_ir_record_binary(const LazyIrTensorRef& first, const LazyIrTensorRef& second,
                           const LazyIrTensorRef& result, std::string_view op) {
    const LazyIrTensorRef* inputs[] = {&first, &second};
    record_node(LazyExprKind::Binary, inputs, result, op);
}

void lazy_ir_record_permutation(const LazyIrTensorRef& first, const LazyIrTensorRef& second,
                                const LazyIrTensorRef& result, std::string_view op) {
    const LazyIrTensorRef* inputs[] = {&first, &second};
    record_node(LazyExprKind::Permutation, inputs, result, op);
}

std::uint64_t lazy_ir_record_deferred(const LazyIrTensorRef& tensor, std::string_view op,
                                      std::span<const std::uint64_t> inputs) {
    if (tensor.id == 0) {
        return 0;
    }
    LazyIrRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    return create_node(r, tensor, LazyExprKind::Deferred, op, inputs);
}

// --- graph edits and unbinding ----------------------------------------------------------------

bool lazy_ir_set_node_inputs(std::uint64_t node_id, const std::vector<std::uint64_t>& inputs) {
    if (node_id == 0) {
        return false;
    }
    LazyIrRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto node = r.nodes.find(node_id);
    if (node == r.nodes.end()) {
        return false;
    }
    std::vector<std::uint64_t> kept = filter_inputs(r, inputs, node_id);
    std::vector<std::uint64_t> old = std::exchange(node->second.info.inputs, std::move(kept));
    for (const std::uint64_t input : old) {
        if (const auto in = r.nodes.find(input); in != r.nodes.end()) {
            decrement_floor_zero(in->second.consumers);
        }
    }
    for (const std::uint64_t input : node->second.info.inputs) {
        ++r.nodes.find(input)->second.consumers;
    }
    for (const std::uint64_t input : old) {
        collect_unreferenced(r, input);
    }
    r.publish();
    return true;
}

void lazy_ir_unregister_tensor(std::uint64_t tensor_id) noexcept {
    if (tensor_id == 0) {
        return;
    }
    // Only a failed lock or an exhausted heap can throw here; the nodes then stay until
    // the registry is cleared, which costs memory but never correctness.
    try {
        LazyIrRegistry& r = registry();
        std::lock_guard lock(r.mutex);
        unbind_tensor(r, tensor_id);
        r.publish();
    } catch (...) {
    }
}

// --- queries ---------------------------------------------------------------------------------

bool lazy_ir_active() noexcept {
    return g_recording_switch.load(std::memory_order_relaxed) == 1;
}

std::uint64_t lazy_ir_bound_node(std::uint64_t tensor_id) {
    if (!lazy_ir_active() || tensor_id == 0) {
        return 0;
    }
    LazyIrRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto bound = r.bindings.find(tensor_id);
    return bound == r.bindings.end() ? 0 : bound->second;
}

std::optional<LazyExprDebugInfo> lazy_ir_node_info(std::uint64_t node_id) {
    return read_node(node_id, [](const LazyExprNode& node) { return node.info; });
}

std::optional<LazyIrNodeRefs> lazy_ir_node_refs(std::uint64_t node_id) {
    return read_node(node_id,
                     [](const LazyExprNode& node) { return LazyIrNodeRefs{node.tensor_refs, node.consumers}; });
}

std::vector<LazyExprDebugInfo> lazy_ir_collect_topological_subgraph(std::uint64_t root_node_id) {
    std::vector<LazyExprDebugInfo> order;
    if (root_node_id == 0) {
        return order;
    }
    LazyIrRegistry& r = registry();
    std::lock_guard lock(r.mutex);

    // Explicit stack: chains may be as deep as the node limit.
    struct Frame {
        const LazyExprNode* node;
        std::size_t next_input;
    };
    std::vector<Frame> stack;
    std::unordered_set<std::uint64_t> visited;
    const auto visit = [&](std::uint64_t id) {
        if (id == 0 || !visited.insert(id).second) {
            return;
        }
        if (const auto node = r.nodes.find(id); node != r.nodes.end()) {
            stack.push_back({&node->second, 0});
        }
    };
    visit(root_node_id);
    while (!stack.empty()) {
        Frame& top = stack.back();
        const std::vector<std::uint64_t>& inputs = top.node->info.inputs;
        if (top.next_input < inputs.size()) {
            visit(inputs[top.next_input++]);  // may reallocate the stack: `top` is not used after
        } else {
            order.push_back(top.node->info);
            stack.pop_back();
        }
    }
    return order;
}

// --- testing hooks ---------------------------------------------------------------------------

void lazy_ir_set_active_for_testing(std::optional<bool> active) noexcept {
    const std::int32_t state = active.has_value() ? (*active ? 1 : 0) : -1;
    g_recording_switch.store(state, std::memory_order_relaxed);
}

void lazy_ir_set_node_limit_override_for_testing(std::optional<std::uint64_t> limit) {
    LazyIrRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.limit_override = limit;
    r.publish();
}

void clear_lazy_ir_for_testing() {
    LazyIrRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.next_id = 1;
    r.nodes.clear();
    r.bindings.clear();
    r.publish();
}

}  // namespace vnh::core::internal
