// Builds the self-contained snapshot of the profiler's records.

#include <algorithm>
#include <cmath>
#include <map>

#include "diagnostics/detail/vram_profiler_state.hpp"
#include "diagnostics/vram_profiler.hpp"
#include "diagnostics/vram_scope_path.hpp"

namespace vnh::diagnostics {

namespace detail {

double ring_percentile(const double* values, std::size_t n, double q) {
    if (n == 0) {
        return 0.0;
    }
    std::vector<double> sorted(values, values + n);
    std::sort(sorted.begin(), sorted.end());
    const double pos = static_cast<double>(n - 1) * q;
    const double lo = std::floor(pos);
    const double hi = std::ceil(pos);
    const double frac = pos - lo;
    return sorted[static_cast<std::size_t>(lo)] * (1.0 - frac) + sorted[static_cast<std::size_t>(hi)] * frac;
}

} // namespace detail

namespace {

struct TreeNode {
    VramScopeRecord record;
    std::vector<std::string> children;
};

// Ordered by path only for determinism of the build; display order comes from the
// sorted child lists.
using WorkingTree = std::map<std::string, TreeNode, std::less<>>;

TreeNode& find_or_create(WorkingTree& tree, const std::vector<std::string>& components, std::size_t count) {
    std::string key = join_scope_path(components, count);
    auto it = tree.find(key);
    if (it == tree.end()) {
        it = tree.try_emplace(key).first;
        auto& record = it->second.record;
        record.path = std::move(key);
        record.name = components[count - 1];
        record.depth = static_cast<std::uint32_t>(count - 1);
    }
    return it->second;
}

void add_label_to_tree(WorkingTree& tree, const VramLabelRecord& label) {
    auto components = split_scope_path(label.scope);
    auto label_components = split_scope_path(label.label);
    components.insert(components.end(), std::make_move_iterator(label_components.begin()),
                      std::make_move_iterator(label_components.end()));
    for (std::size_t i = 1; i <= components.size(); ++i) {
        auto& record = find_or_create(tree, components, i).record;
        record.has_bytes = true;
        record.live_bytes += label.live_bytes;
        record.peak_bytes += label.peak_bytes;
        record.allocated_bytes += label.allocated_bytes;
        record.freed_bytes += label.freed_bytes;
        record.allocation_count += label.allocation_count;
        record.free_count += label.free_count;
    }
}

void merge_scope_stats(WorkingTree& tree, const detail::ScopeStats& node) {
    const auto components = split_scope_path(node.path);
    TreeNode* target = nullptr;
    for (std::size_t i = 1; i <= components.size(); ++i) {
        target = &find_or_create(tree, components, i);
    }
    auto& r = target->record;
    r.has_timer = r.has_timer || node.has_timer;
    r.has_delta = r.has_delta || node.has_delta;
    r.is_vram_scope = r.is_vram_scope || node.is_vram_scope;
    r.timer_count += node.timer_count;
    r.timer_total_ms += node.timer_total_ms;
    r.timer_last_ms = std::max(r.timer_last_ms, node.timer_last_ms);
    r.timer_max_ms = std::max(r.timer_max_ms, node.timer_max_ms);
    if (node.timer_samples.count != 0) {
        r.timer_p50_ms = node.timer_samples.percentile(0.5);
        r.timer_p95_ms = node.timer_samples.percentile(0.95);
        r.timer_p99_ms = node.timer_samples.percentile(0.99);
    }
    r.gpu_count += node.gpu_count;
    r.gpu_total_ms += node.gpu_total_ms;
    r.gpu_last_ms = std::max(r.gpu_last_ms, node.gpu_last_ms);
    r.gpu_max_ms = std::max(r.gpu_max_ms, node.gpu_max_ms);
    r.delta_count += node.delta_count;
    r.delta_total_bytes += node.delta_total_bytes;
    if (node.delta_count != 0) {
        r.delta_last_bytes = node.delta_last_bytes;
    }
    r.delta_max_bytes = std::max(r.delta_max_bytes, node.delta_max_bytes);
    r.delta_min_bytes = std::min(r.delta_min_bytes, node.delta_min_bytes);
}

std::string_view parent_path(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Rolls timers and deltas up into nodes that have none of their own, children first.
void roll_up(WorkingTree& tree, TreeNode& node) {
    auto& r = node.record;
    const bool own_timer = r.has_timer;
    const bool own_delta = r.delta_count != 0;
    for (const auto& child_path : node.children) {
        auto& child = tree.find(child_path)->second;
        roll_up(tree, child);
        const auto& c = child.record;
        if (!own_timer) {
            r.timer_count += c.timer_count;
            r.timer_total_ms += c.timer_total_ms;
            r.timer_last_ms += c.timer_last_ms;
            r.timer_max_ms = std::max(r.timer_max_ms, c.timer_max_ms);
        }
        if (!own_delta) {
            r.delta_count += c.delta_count;
            r.delta_last_bytes += c.delta_last_bytes;
            r.delta_total_bytes += c.delta_total_bytes;
            r.delta_max_bytes = std::max(r.delta_max_bytes, c.delta_max_bytes);
            r.delta_min_bytes = std::min(r.delta_min_bytes, c.delta_min_bytes);
        }
    }
}

void append_pre_order(const WorkingTree& tree, const TreeNode& node, std::vector<VramScopeRecord>& out) {
    out.push_back(node.record);
    for (const auto& child_path : node.children) {
        append_pre_order(tree, tree.find(child_path)->second, out);
    }
}

template <typename Value>
std::vector<VramCounterRecord> sorted_counters(const detail::StringMap<Value>& table) {
    std::vector<VramCounterRecord> out;
    out.reserve(table.size());
    for (const auto& [name, value] : table) {
        out.push_back({name, value});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

} // namespace

VramProfilerSnapshot VramProfiler::snapshot() const {
    const auto& s = *state_;
    VramProfilerSnapshot snap;
    std::lock_guard guard(s.lock);

    snap.enabled = s.isOn();
    snap.iteration = s.iteration.load(std::memory_order_relaxed);
    snap.generation = s.generation.load(std::memory_order_relaxed);
    snap.allocation_count = s.allocation_count;
    snap.deallocation_count = s.deallocation_count;
    snap.iteration_allocations = detail::saturating_sub(s.allocation_count, s.iteration_start_allocations);
    snap.iteration_deallocations = detail::saturating_sub(s.deallocation_count, s.iteration_start_deallocations);
    snap.iterations_per_second = s.iterations_per_second;
    snap.iteration_ms_p95 = s.iteration_durations.percentile(0.95);
    snap.last_iteration_ms = s.last_iteration_ms;
    snap.live_bytes = s.live_bytes;

    const auto add_method_bytes = [&snap](VramAllocationMethod method, std::uint64_t bytes) {
        switch (method) {
        case VramAllocationMethod::Slab: snap.slab_bytes += bytes; break;
        case VramAllocationMethod::Bucketed:
            snap.bucketed_bytes += bytes;
            snap.pool_bytes += bytes;
            break;
        case VramAllocationMethod::Async:
            snap.async_bytes += bytes;
            snap.pool_bytes += bytes;
            break;
        case VramAllocationMethod::Direct: snap.direct_bytes += bytes; break;
        case VramAllocationMethod::Arena: snap.arena_bytes += bytes; break;
        case VramAllocationMethod::External: snap.external_bytes += bytes; break;
        default: snap.unknown_method_bytes += bytes; break;
        }
    };
    for (const auto& [ptr, allocation] : s.live_allocations) {
        add_method_bytes(allocation.method, allocation.bytes);
    }
    for (const auto& [key, stats] : s.statics) {
        add_method_bytes(stats.method, stats.live_bytes);
    }
    snap.peak_live_bytes = s.peak_live_bytes;
    snap.training_state = s.training_state;
    snap.cuda = s.sample;

    WorkingTree tree;
    const auto visit_labels = [&](const detail::LabelTable& table, bool is_static) {
        for (const auto& [key, stats] : table) {
            if (stats.live_bytes == 0 && stats.peak_bytes == 0 && stats.allocated_bytes == 0 &&
                stats.freed_bytes == 0) {
                continue;
            }
            VramLabelRecord record{key.scope,
                                   key.label,
                                   stats.live_bytes,
                                   stats.peak_bytes,
                                   stats.allocated_bytes,
                                   stats.freed_bytes,
                                   stats.allocation_count,
                                   stats.free_count,
                                   stats.method,
                                   is_static         ? VramLabelKind::Static
                                   : stats.reported ? VramLabelKind::Reported
                                                     : VramLabelKind::Tracked};
            if (record.kind != VramLabelKind::Tracked) {
                snap.reported_bytes += record.live_bytes;
            }
            add_label_to_tree(tree, record);
            snap.labels.push_back(std::move(record));
        }
    };
    visit_labels(s.labels, false);
    visit_labels(s.statics, true);

    for (const auto& [path, node] : s.scopes) {
        if (!node.path.empty()) {
            merge_scope_stats(tree, node);
        }
    }

    // Child lists, ordered by name then path; top-level nodes hang off the empty path.
    std::vector<std::string> top_level;
    for (auto& [path, node] : tree) {
        const std::string_view parent = parent_path(path);
        if (parent.empty()) {
            top_level.push_back(path);
            continue;
        }
        auto parent_it = tree.find(parent);
        if (parent_it != tree.end()) {
            parent_it->second.children.push_back(path);
            parent_it->second.record.has_children = true;
        }
    }
    const auto by_name_then_path = [&tree](const std::string& a, const std::string& b) {
        const auto& ra = tree.find(a)->second.record;
        const auto& rb = tree.find(b)->second.record;
        if (ra.name != rb.name) {
            return ra.name < rb.name;
        }
        return ra.path < rb.path;
    };
    std::sort(top_level.begin(), top_level.end(), by_name_then_path);
    for (auto& [path, node] : tree) {
        std::sort(node.children.begin(), node.children.end(), by_name_then_path);
    }
    for (const auto& path : top_level) {
        roll_up(tree, tree.find(path)->second);
    }
    snap.scopes.reserve(tree.size());
    for (const auto& path : top_level) {
        append_pre_order(tree, tree.find(path)->second, snap.scopes);
    }

    std::sort(snap.labels.begin(), snap.labels.end(), [](const VramLabelRecord& a, const VramLabelRecord& b) {
        const auto size_a = std::max({a.live_bytes, a.peak_bytes, a.allocated_bytes});
        const auto size_b = std::max({b.live_bytes, b.peak_bytes, b.allocated_bytes});
        if (size_a != size_b) {
            return size_a > size_b;
        }
        if (a.scope != b.scope) {
            return a.scope < b.scope;
        }
        if (a.label != b.label) {
            return a.label < b.label;
        }
        return a.kind < b.kind;
    });
    for (const auto& record : snap.labels) {
        if (snap.top_labels.size() == 10) {
            break;
        }
        if (record.live_bytes != 0) {
            snap.top_labels.push_back({record.scope, record.label, record.live_bytes});
        }
    }

    const auto gauge_writes = static_cast<std::uint64_t>(s.gauge_write_count);
    snap.gauges.reserve(s.gauges.size() + 1);
    for (const auto& [name, value] : s.gauges) {
        snap.gauges.push_back({name, value, gauge_writes});
    }
    snap.gauges.push_back({"vram.audit.pool.bucket_live_rounding_waste",
                           static_cast<double>(snap.cuda.pool_bucket_live_waste_bytes), gauge_writes});
    std::stable_sort(snap.gauges.begin(), snap.gauges.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });

    snap.iteration_counters = sorted_counters(s.iteration_counters);
    snap.counters = sorted_counters(s.counters);

    snap.histograms.reserve(s.histograms.size());
    for (const auto& [name, series] : s.histograms) {
        snap.histograms.push_back({name, series.count, series.sum, series.min, series.max,
                                   series.samples.percentile(0.5), series.samples.percentile(0.95),
                                   series.samples.percentile(0.99)});
    }
    std::sort(snap.histograms.begin(), snap.histograms.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return snap;
}

} // namespace vnh::diagnostics
