// The lazy executor: registries of materializers and pointwise chains, the planner that
// executes the IR subgraph below a deferred tensor, and the switches of lazy evaluation.
//
// Nothing that may run user code or free tensors (materializers, steps, tensors) is
// destroyed or called while a registry lock is held: entries leave the maps first.

#include "core/tensor/lazy/lazy_executor.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/index_dispatch.hpp"
#include "core/tensor/lazy/lazy_expr_state.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {
namespace internal {
namespace {

// --- switches ---------------------------------------------------------------------------------

constexpr std::uint64_t kDefaultSizeThreshold = 4096;
constexpr std::size_t kPruneAt = 16;

std::atomic<std::int32_t> g_fusion_override{-1};
std::atomic<std::int32_t> g_planner_override{-1};
std::atomic<std::int32_t> g_debug_dump_override{-1};
std::atomic<std::int32_t> g_size_heuristic_override{-1};
std::atomic<std::int64_t> g_size_threshold_override{-1};

std::int32_t tri_state(std::optional<bool> value) noexcept {
    if (!value.has_value()) {
        return -1;
    }
    return *value ? 1 : 0;
}

// --- counters ---------------------------------------------------------------------------------

struct Counters {
    std::atomic<std::uint64_t> planned{0};
    std::atomic<std::uint64_t> executed{0};
    std::atomic<std::uint64_t> cache_hit{0};
    std::atomic<std::uint64_t> cache_miss{0};
    std::atomic<std::uint64_t> root_fallback{0};
    std::atomic<std::uint64_t> fused{0};
    std::atomic<std::uint64_t> fused_reduce{0};
    std::atomic<std::uint64_t> reg_peak{0};
    std::atomic<std::uint64_t> ctx_peak{0};
    std::atomic<std::uint64_t> early_rel{0};
    std::atomic<std::uint64_t> early_rel_bytes{0};
    std::atomic<std::uint64_t> peak_cache_bytes{0};
};

Counters g_counters;

void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) noexcept {
    std::uint64_t seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void add(std::atomic<std::uint64_t>& counter, std::uint64_t value = 1) noexcept {
    counter.fetch_add(value, std::memory_order_relaxed);
}

// --- registries -------------------------------------------------------------------------------

// Cleared when the registries are torn down at exit; a LazyExprState dying after that
// (held by a static somewhere) has nothing left to unregister from.
std::atomic<bool> g_registries_alive{true};

struct MaterializerEntry {
    std::function<Tensor()> materializer;
    std::weak_ptr<LazyExprState> state;
};

struct LazyFusionEntry {
    std::uint64_t source_id = 0;
    std::shared_ptr<Tensor> base;
    std::vector<LazyPointwiseOp> ops;
    std::weak_ptr<LazyExprState> state;
};

template <class Entry>
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Entry> entries;

    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    ~Registry() {
        g_registries_alive.store(false, std::memory_order_release);
        std::unordered_map<std::uint64_t, Entry> doomed;
        {
            std::lock_guard lock(mutex);
            doomed.swap(entries);
        }
    }

    // Moves every expired entry into `doomed`. Lock held.
    void take_expired(std::vector<Entry>& doomed) {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.state.expired()) {
                doomed.push_back(std::move(it->second));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
};

Registry<MaterializerEntry>& materializers() {
    static Registry<MaterializerEntry> registry;
    return registry;
}

Registry<LazyFusionEntry>& fusions() {
    static Registry<LazyFusionEntry> registry;
    return registry;
}

// --- execution context ------------------------------------------------------------------------

struct LazyExecutionContext {
    std::unordered_map<std::uint64_t, Tensor> cached;
};

thread_local LazyExecutionContext* t_context = nullptr;

// Installs a fresh context for the outermost execution and restores the previous
// pointer on every exit; nested executions share the outer one.
class ContextScope {
public:
    explicit ContextScope(std::size_t reserve) {
        if (t_context != nullptr) {
            return;
        }
        owned_ = std::make_unique<LazyExecutionContext>();
        owned_->cached.reserve(reserve);
        previous_ = t_context;
        t_context = owned_.get();
    }
    ~ContextScope() {
        if (owned_ != nullptr) {
            t_context = previous_;
        }
    }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    std::unique_ptr<LazyExecutionContext> owned_;
    LazyExecutionContext* previous_ = nullptr;
};

// --- fused chains -----------------------------------------------------------------------------

std::uint64_t tile_count(std::uint64_t count) noexcept {
    return (count + tensor_ops::kFusedPointwiseTile - 1) / tensor_ops::kFusedPointwiseTile;
}

void run_tile(const tensor_ops::FusedPointwiseOpChain& chain, const float* input, float* output, std::uint64_t count,
              std::uint64_t tile) noexcept {
    const std::uint64_t first = tile * tensor_ops::kFusedPointwiseTile;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(tensor_ops::kFusedPointwiseTile, count - first));
    tensor_ops::apply_fused_pointwise_chain_tile(chain, input, output, first, n);
}

// A readable dense Float32 copy of `source`; invalid when the tensor does not qualify.
Tensor readable_float_copy(const Tensor& source) {
    Tensor copy = source;
    detail::TensorInternals::materialize_if_deferred(copy);
    if (!copy.is_valid() || copy.dtype() != DataType::Float32 || !copy.is_contiguous() ||
        detail::TensorInternals::raw_data(copy) == nullptr) {
        return Tensor{};
    }
    return copy;
}

bool same_layout(const Tensor& a, const Tensor& b) {
    return a.shape() == b.shape() && a.device() == b.device();
}

bool execute_fused_chain(const LazyFusionEntry& entry, Tensor& out) {
    const std::size_t steps = entry.ops.size();
    if (steps == 0 || steps > static_cast<std::size_t>(tensor_ops::kMaxFusedPointwiseOps) || entry.base == nullptr ||
        !entry.base->is_valid()) {
        return false;
    }
    const Tensor base = readable_float_copy(*entry.base);
    if (!base.is_valid()) {
        return false;
    }
    // Operand copies keep their storage alive until the pass has run.
    std::vector<Tensor> operands;
    operands.reserve(steps);
    tensor_ops::FusedPointwiseOpChain chain;
    chain.count = static_cast<std::int32_t>(steps);
    for (std::size_t s = 0; s < steps; ++s) {
        const LazyPointwiseOp& op = entry.ops[s];
        chain.ops[s].op = static_cast<std::uint8_t>(op.kind);
        chain.ops[s].scalar = op.scalar;
        if (!is_tensor_pointwise_op(op.kind)) {
            continue;
        }
        if (op.operand == nullptr || !op.operand->is_valid()) {
            return false;
        }
        Tensor operand = readable_float_copy(*op.operand);
        if (!operand.is_valid() || !same_layout(operand, base)) {
            return false;
        }
        chain.ops[s].operand = std::as_const(operand).ptr<float>();
        operands.push_back(std::move(operand));
    }
    const float* input = std::as_const(base).ptr<float>();
    const std::uint64_t count = base.numel();

    if (base.device() == Device::CUDA) {
        // The base picks the stream; every operand is then ordered onto it.
        const cuda::Stream stream = prepare_inputs_for_stream({&base});
        for (const Tensor& operand : operands) {
            (void)prepare_inputs_for_stream({&operand}, stream);
        }
        CudaStreamGuard guard(stream);
        Tensor result = Tensor::empty(base.shape(), Device::CUDA, DataType::Float32, true);
        tensor_ops::launch_fused_pointwise_chain(input, result.ptr<float>(), count, chain, result.stream());
        out = std::move(result);
        return true;
    }

    Tensor result = Tensor::empty(base.shape(), Device::CPU, DataType::Float32, true);
    float* output = result.ptr<float>();
    const std::uint64_t tiles = tile_count(count);
    tensor_ops::for_each_host_index(
        tiles, [&](std::uint64_t tile) { run_tile(chain, input, output, count, tile); },
        tensor_ops::kFusedPointwiseTile);
    const bool valid = result.is_valid();
    out = std::move(result);
    return valid;
}

// --- plans ------------------------------------------------------------------------------------

std::uint64_t root_id_of(const Tensor& tensor) {
    if (tensor.is_deferred()) {
        const auto& state = detail::TensorInternals::state(tensor);
        if (state->lazy->expr_id != 0) {
            return state->lazy->expr_id;
        }
    }
    return tensor_lazy_expr_id(tensor);
}

LazyPlanNode plan_node_of(LazyExprDebugInfo&& info) {
    return LazyPlanNode{info.id, std::move(info.op), std::move(info.inputs), info.bytes};
}

// Runs the plan in the current context. When the root's own materializer ran here and
// gave an invalid tensor, that tensor is returned, so the caller does not run the same
// materializer a second time.
std::optional<Tensor> run_plan(const LazyExecutionPlanDebug& plan) {
    std::optional<Tensor> invalid_root;
    const std::vector<LazyPlanNode>& nodes = plan.nodes;
    const bool planner = lazy_executor_memory_planner_enabled_for_testing() && plan.has_root;

    std::unordered_map<std::uint64_t, LazyFusionEntry> chains;
    if (lazy_executor_pointwise_fusion_enabled() && !nodes.empty()) {
        auto& registry = fusions();
        std::lock_guard lock(registry.mutex);
        for (const LazyPlanNode& node : nodes) {
            if (const auto it = registry.entries.find(node.id); it != registry.entries.end()) {
                chains.emplace(node.id, it->second);
            }
        }
    }

    // A fused-away node is consumed by exactly one node whose chain already starts below it.
    std::unordered_map<std::uint64_t, std::uint32_t> consumers;
    for (const LazyPlanNode& node : nodes) {
        for (const std::uint64_t input : node.inputs) {
            ++consumers[input];
        }
    }
    std::unordered_set<std::uint64_t> fused_away;
    for (const LazyPlanNode& node : nodes) {
        const auto chain = chains.find(node.id);
        if (chain == chains.end()) {
            continue;
        }
        const std::uint64_t source = chain->second.source_id;
        if (source != 0 && chains.contains(source) &&
            std::find(node.inputs.begin(), node.inputs.end(), source) != node.inputs.end() && consumers[source] == 1) {
            fused_away.insert(source);
        }
    }

    std::vector<std::vector<std::uint64_t>> release_at;
    std::unordered_map<std::uint64_t, std::uint64_t> bytes_of;
    std::uint64_t running_bytes = 0;
    if (planner) {
        std::unordered_map<std::uint64_t, std::size_t> last_use;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (fused_away.contains(nodes[i].id)) {
                continue;
            }
            for (const std::uint64_t input : nodes[i].inputs) {
                last_use[input] = i;
            }
        }
        release_at.resize(nodes.size());
        for (const auto& [id, position] : last_use) {
            if (!fused_away.contains(id) && id != plan.root_id) {
                release_at[position].push_back(id);
            }
        }
        for (const LazyPlanNode& node : nodes) {
            bytes_of[node.id] = node.bytes;
        }
    }

    const auto release = [&](std::size_t position) {
        if (!planner) {
            return;
        }
        for (const std::uint64_t id : release_at[position]) {
            if (t_context->cached.erase(id) == 0) {
                continue;
            }
            const std::uint64_t bytes = bytes_of[id];
            add(g_counters.early_rel);
            add(g_counters.early_rel_bytes, bytes);
            if (running_bytes >= bytes) {
                running_bytes -= bytes;
            }
        }
    };
    const auto account = [&](std::uint64_t id) {
        if (planner) {
            running_bytes += bytes_of[id];
            raise_to(g_counters.peak_cache_bytes, running_bytes);
        }
    };

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::uint64_t id = nodes[i].id;
        if (fused_away.contains(id)) {
            release(i);
            continue;
        }
        Tensor cached;
        if (lazy_executor_lookup_cached_materialization(id, cached)) {
            release(i);
            continue;
        }
        if (const auto chain = chains.find(id); chain != chains.end()) {
            Tensor fused;
            if (execute_fused_chain(chain->second, fused) && fused.is_valid()) {
                add(g_counters.executed);
                add(g_counters.fused);
                lazy_executor_cache_materialization(id, fused);
                account(id);
                release(i);
                continue;
            }
        }
        std::function<Tensor()> materializer;
        {
            auto& registry = materializers();
            std::lock_guard lock(registry.mutex);
            if (const auto it = registry.entries.find(id); it != registry.entries.end()) {
                materializer = it->second.materializer;
            }
        }
        if (materializer) {
            add(g_counters.executed);
            Tensor produced = materializer();
            if (produced.is_valid()) {
                lazy_executor_cache_materialization(id, produced);
                account(id);
            } else if (plan.has_root && id == plan.root_id) {
                invalid_root = std::move(produced);
            }
        }
        release(i);
    }
    return invalid_root;
}

} // namespace

// --- registration -------------------------------------------------------------------------------

void lazy_executor_register_deferred_materializer(std::uint64_t node_id, std::function<Tensor()> materializer,
                                                  std::weak_ptr<LazyExprState> state) {
    if (node_id == 0 || !materializer || state.expired()) {
        return;
    }
    std::vector<MaterializerEntry> doomed;
    {
        auto& registry = materializers();
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.entries[node_id];
        if (slot.materializer) {
            doomed.push_back(std::move(slot));
        }
        slot = MaterializerEntry{std::move(materializer), std::move(state)};
        raise_to(g_counters.reg_peak, registry.entries.size());
        if (registry.entries.size() >= kPruneAt) {
            registry.take_expired(doomed);
        }
    }
}

void lazy_executor_unregister_deferred_materializer(std::uint64_t node_id) {
    if (node_id == 0 || !g_registries_alive.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<MaterializerEntry> doomed_materializers;
    std::vector<LazyFusionEntry> doomed_fusions;
    {
        auto& registry = materializers();
        std::lock_guard lock(registry.mutex);
        if (const auto it = registry.entries.find(node_id); it != registry.entries.end()) {
            doomed_materializers.push_back(std::move(it->second));
            registry.entries.erase(it);
        }
        registry.take_expired(doomed_materializers);
    }
    {
        auto& registry = fusions();
        std::lock_guard lock(registry.mutex);
        if (const auto it = registry.entries.find(node_id); it != registry.entries.end()) {
            doomed_fusions.push_back(std::move(it->second));
            registry.entries.erase(it);
        }
        registry.take_expired(doomed_fusions);
    }
}

void lazy_executor_register_pointwise_fusion_op(std::uint64_t node_id, std::uint64_t source_id, const Tensor& source,
                                                LazyPointwiseOp op, std::weak_ptr<LazyExprState> state) {
    if (!lazy_executor_pointwise_fusion_enabled() || node_id == 0 || state.expired()) {
        return;
    }
    std::vector<LazyFusionEntry> doomed;
    {
        auto& registry = fusions();
        std::lock_guard lock(registry.mutex);
        LazyFusionEntry entry;
        entry.source_id = source_id;
        entry.state = std::move(state);
        const auto parent = source_id != 0 ? registry.entries.find(source_id) : registry.entries.end();
        if (parent != registry.entries.end() && parent->second.base != nullptr && parent->second.base->is_valid()) {
            entry.base = parent->second.base;
            entry.ops = parent->second.ops;
        } else {
            if (parent != registry.entries.end()) {
                // A source entry without a usable base: keep its steps over a fresh base.
                entry.ops = parent->second.ops;
            }
            entry.base = detail::TensorInternals::create_lazy_snapshot(source);
            if (parent == registry.entries.end()) {
                entry.ops.clear();
            }
        }
        entry.ops.push_back(std::move(op));
        if (const auto it = registry.entries.find(node_id); it != registry.entries.end()) {
            if (it->second.base != nullptr || !it->second.ops.empty()) {
                doomed.push_back(std::move(it->second));
            }
            it->second = std::move(entry);
        } else {
            registry.entries.emplace(node_id, std::move(entry));
        }
        if (registry.entries.size() >= kPruneAt) {
            registry.take_expired(doomed);
        }
    }
}

bool lazy_executor_try_consume_pointwise_fusion(std::uint64_t node_id, Tensor* base,
                                                std::vector<LazyPointwiseOp>* ops) {
    if (node_id == 0 || !lazy_executor_pointwise_fusion_enabled()) {
        return false;
    }
    LazyFusionEntry entry;
    {
        auto& registry = fusions();
        std::lock_guard lock(registry.mutex);
        const auto it = registry.entries.find(node_id);
        if (it == registry.entries.end()) {
            return false;
        }
        entry = std::move(it->second);
        registry.entries.erase(it);
    }
    if (entry.base == nullptr) {
        return false;
    }
    if (base != nullptr) {
        *base = *entry.base;
    }
    if (ops != nullptr) {
        *ops = std::move(entry.ops);
    }
    return true;
}

std::shared_ptr<Tensor> lazy_executor_snapshot_operand(const Tensor& tensor) {
    return detail::TensorInternals::create_lazy_snapshot(tensor);
}

// --- planning and execution -----------------------------------------------------------------

LazyExecutionPlanDebug lazy_planner_build_plan_for_tensor(const Tensor& tensor) {
    LazyExecutionPlanDebug plan;
    const std::uint64_t root = root_id_of(tensor);
    if (root == 0) {
        return plan;
    }
    plan.has_root = true;
    plan.root_id = root;
    std::vector<LazyExprDebugInfo> subgraph = lazy_ir_collect_topological_subgraph(root);
    plan.nodes.reserve(subgraph.size());
    for (LazyExprDebugInfo& info : subgraph) {
        plan.nodes.push_back(plan_node_of(std::move(info)));
    }
    if (plan.nodes.empty()) {
        if (std::optional<LazyExprDebugInfo> info = lazy_ir_node_info(root)) {
            plan.nodes.push_back(plan_node_of(std::move(*info)));
        }
    }
    return plan;
}

Tensor lazy_planner_execute_plan_for_tensor(const Tensor& tensor, std::function<Tensor()> materializer) {
    if (!materializer) {
        throw std::runtime_error("lazy_planner_execute_plan_for_tensor: materializer is empty");
    }
    const bool dump = lazy_executor_debug_dump_enabled_for_testing() && t_context == nullptr;
    const LazyExecutorDiagnosticsSnapshot before = dump ? lazy_executor_diagnostics_snapshot_for_testing()
                                                        : LazyExecutorDiagnosticsSnapshot{};

    const LazyExecutionPlanDebug plan = lazy_planner_build_plan_for_tensor(tensor);
    add(g_counters.planned, plan.nodes.size());

    ContextScope scope(std::max<std::size_t>(4, plan.nodes.size()));
    std::optional<Tensor> invalid_root = run_plan(plan);

    Tensor result;
    const char* source = "fallback";
    if (plan.has_root && lazy_executor_lookup_cached_materialization(plan.root_id, result)) {
        source = "cache";
    } else if (invalid_root.has_value()) {
        // The root's materializer already ran in the plan; running it again would repeat
        // its work and side effects for the same failure.
        result = std::move(*invalid_root);
        source = "plan";
    } else {
        result = materializer();
        if (plan.has_root && result.is_valid()) {
            lazy_executor_cache_materialization(plan.root_id, result);
        }
        add(g_counters.root_fallback);
    }

    if (dump) {
        const LazyExecutorDiagnosticsSnapshot after = lazy_executor_diagnostics_snapshot_for_testing();
        VNH_LOG_INFO("lazy-exec root={} source={} planned={} executed={} fused={} cache_hit={} cache_miss={} "
                     "root_fallback={} reg_peak={} ctx_peak={} early_rel={} early_rel_bytes={} peak_cache_bytes={} "
                     "result_valid={}",
                     plan.root_id, source, after.planned - before.planned, after.executed - before.executed,
                     after.fused - before.fused, after.cache_hit - before.cache_hit,
                     after.cache_miss - before.cache_miss, after.root_fallback - before.root_fallback, after.reg_peak,
                     after.ctx_peak, after.early_rel - before.early_rel,
                     after.early_rel_bytes - before.early_rel_bytes, after.peak_cache_bytes,
                     result.is_valid() ? "true" : "false");
    }
    return result;
}

void lazy_executor_cache_materialization(std::uint64_t node_id, const Tensor& tensor) {
    if (node_id == 0 || t_context == nullptr || !tensor.is_valid()) {
        return;
    }
    t_context->cached.insert_or_assign(node_id, tensor);
    raise_to(g_counters.ctx_peak, t_context->cached.size());
}

bool lazy_executor_lookup_cached_materialization(std::uint64_t node_id, Tensor& out) {
    if (node_id == 0 || t_context == nullptr) {
        return false;
    }
    const auto it = t_context->cached.find(node_id);
    if (it == t_context->cached.end()) {
        add(g_counters.cache_miss);
        return false;
    }
    add(g_counters.cache_hit);
    out = it->second;
    return true;
}

bool lazy_executor_context_active() noexcept { return t_context != nullptr; }

// --- switches -------------------------------------------------------------------------------------

bool lazy_size_heuristic_should_defer(std::uint64_t bytes) noexcept {
    if (g_size_heuristic_override.load(std::memory_order_relaxed) == 0) {
        return true;
    }
    return bytes >= lazy_executor_size_heuristic_threshold();
}

std::uint64_t lazy_executor_size_heuristic_threshold() noexcept {
    const std::int64_t value = g_size_threshold_override.load(std::memory_order_relaxed);
    return value < 0 ? kDefaultSizeThreshold : static_cast<std::uint64_t>(value);
}

bool lazy_executor_pointwise_fusion_enabled() noexcept {
    return g_fusion_override.load(std::memory_order_relaxed) != 0;
}

bool lazy_executor_pointwise_fusion_enabled_for_testing() noexcept { return lazy_executor_pointwise_fusion_enabled(); }

bool lazy_executor_memory_planner_enabled_for_testing() noexcept {
    return g_planner_override.load(std::memory_order_relaxed) != 0;
}

bool lazy_executor_debug_dump_enabled_for_testing() noexcept {
    return g_debug_dump_override.load(std::memory_order_relaxed) == 1;
}

void lazy_executor_set_pointwise_fusion_override_for_testing(std::optional<bool> enabled) noexcept {
    g_fusion_override.store(tri_state(enabled), std::memory_order_relaxed);
}

void lazy_executor_set_memory_planner_override_for_testing(std::optional<bool> enabled) noexcept {
    g_planner_override.store(tri_state(enabled), std::memory_order_relaxed);
}

void lazy_executor_set_debug_dump_override_for_testing(std::optional<bool> enabled) noexcept {
    g_debug_dump_override.store(tri_state(enabled), std::memory_order_relaxed);
}

void lazy_executor_set_size_heuristic_override_for_testing(std::optional<bool> enabled) noexcept {
    g_size_heuristic_override.store(tri_state(enabled), std::memory_order_relaxed);
}

void lazy_executor_set_size_threshold_override_for_testing(std::optional<std::uint64_t> bytes) noexcept {
    // Values beyond the signed range saturate rather than reading as "unset".
    const std::int64_t stored =
        bytes.has_value()
            ? static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, static_cast<std::uint64_t>(INT64_MAX)))
            : -1;
    g_size_threshold_override.store(stored, std::memory_order_relaxed);
}

// --- diagnostics and testing ------------------------------------------------------------------

LazyExecutorDiagnosticsSnapshot lazy_executor_diagnostics_snapshot_for_testing() noexcept {
    const auto read = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
    LazyExecutorDiagnosticsSnapshot snapshot;
    snapshot.planned = read(g_counters.planned);
    snapshot.executed = read(g_counters.executed);
    snapshot.cache_hit = read(g_counters.cache_hit);
    snapshot.cache_miss = read(g_counters.cache_miss);
    snapshot.root_fallback = read(g_counters.root_fallback);
    snapshot.fused = read(g_counters.fused);
    snapshot.fused_reduce = read(g_counters.fused_reduce);
    snapshot.reg_peak = read(g_counters.reg_peak);
    snapshot.ctx_peak = read(g_counters.ctx_peak);
    snapshot.early_rel = read(g_counters.early_rel);
    snapshot.early_rel_bytes = read(g_counters.early_rel_bytes);
    snapshot.peak_cache_bytes = read(g_counters.peak_cache_bytes);
    return snapshot;
}

void lazy_executor_reset_diagnostics_for_testing() noexcept {
    for (std::atomic<std::uint64_t>* counter :
         {&g_counters.planned, &g_counters.executed, &g_counters.cache_hit, &g_counters.cache_miss,
          &g_counters.root_fallback, &g_counters.fused, &g_counters.fused_reduce, &g_counters.reg_peak,
          &g_counters.ctx_peak, &g_counters.early_rel, &g_counters.early_rel_bytes, &g_counters.peak_cache_bytes}) {
        counter->store(0, std::memory_order_relaxed);
    }
}

void lazy_executor_diagnostics_counters_increment_fused() noexcept { add(g_counters.fused); }

void lazy_executor_diagnostics_counters_increment_fused_reduce() noexcept { add(g_counters.fused_reduce); }

std::uint64_t lazy_executor_registered_node_count_for_testing() {
    std::vector<MaterializerEntry> doomed;
    auto& registry = materializers();
    std::lock_guard lock(registry.mutex);
    registry.take_expired(doomed);
    const std::uint64_t count = registry.entries.size();
    // `doomed` is declared before the lock, so it is destroyed after unlocking.
    return count;
}

void lazy_executor_clear_registry_for_testing() {
    std::unordered_map<std::uint64_t, MaterializerEntry> doomed_materializers;
    std::unordered_map<std::uint64_t, LazyFusionEntry> doomed_fusions;
    {
        auto& registry = materializers();
        std::lock_guard lock(registry.mutex);
        doomed_materializers.swap(registry.entries);
    }
    {
        auto& registry = fusions();
        std::lock_guard lock(registry.mutex);
        doomed_fusions.swap(registry.entries);
    }
}

} // namespace internal

// launch_fused_pointwise_chain lives with the other fused launchers in kernels/transform_reduce.cpp.
} // namespace vnh::core
