#include "core/tensor_trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace vnh::core::debug {

// --- tracer ---------------------------------------------------------------------------------

std::string TensorOpTracer::extract_filename(const char* path) {
    if (path == nullptr) {
        return {};
    }
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return std::string(name);
}

std::string TensorOpTracer::format_location(const std::string& file, std::int32_t line) {
    return file.empty() ? std::string() : fmt::format(" @ {}:{}", file, line);
}

std::string TensorOpTracer::format_name_tag(const std::string& name) {
    return name.empty() ? std::string() : fmt::format(" [{}]", name);
}

void TensorOpTracer::push_record(const char* op_name, std::string tensor_name, std::string input_shapes,
                                 const SourceSite& site) {
    OpRecord record;
    record.op_name = op_name != nullptr ? op_name : "";
    record.tensor_name = std::move(tensor_name);
    record.input_shapes = std::move(input_shapes);
    record.file = extract_filename(site.file);
    record.line = static_cast<std::int32_t>(site.line);
    std::lock_guard lock(mutex_);
    record.depth = stack_.size();
    stack_.push_back(std::move(record));
    start_times_.push_back(Clock::now());
}

void TensorOpTracer::push(const char* op_name, const Tensor& a, const SourceSite& site) {
    if (!should_trace(a)) {
        return;
    }
    push_record(op_name, a.name(), a.shape().str(), site);
}

void TensorOpTracer::push(const char* op_name, const Tensor& a, const Tensor& b, const SourceSite& site) {
    if (!should_trace(a, b)) {
        return;
    }
    std::string name = a.is_tracked() ? a.name() : b.name();
    push_record(op_name, std::move(name), a.shape().str() + ", " + b.shape().str(), site);
}

void TensorOpTracer::push(const char* op_name, const TensorShape& shape, const SourceSite& site) {
    if (!is_enabled()) {
        return;
    }
    push_record(op_name, {}, shape.str(), site);
}

void TensorOpTracer::push(const char* op_name, const TensorShape& a, const TensorShape& b, const SourceSite& site) {
    if (!is_enabled()) {
        return;
    }
    push_record(op_name, {}, a.str() + ", " + b.str(), site);
}

void TensorOpTracer::finalize_record(std::string output_shape) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_times_.back());
    OpRecord& record = stack_.back();
    record.output_shape = std::move(output_shape);
    record.duration_ms = static_cast<float>(elapsed.count()) / 1000000.0f;
    history_.push_back(record);
    stack_.pop_back();
    start_times_.pop_back();
}

void TensorOpTracer::pop(const TensorShape& result_shape) {
    std::string text = result_shape.str();
    std::lock_guard lock(mutex_);
    if (stack_.empty()) {
        return;
    }
    finalize_record(std::move(text));
}

void TensorOpTracer::pop() {
    std::lock_guard lock(mutex_);
    if (stack_.empty()) {
        return;
    }
    finalize_record({});
}

void TensorOpTracer::clear_history() {
    std::lock_guard lock(mutex_);
    history_.clear();
}

void TensorOpTracer::print_history(std::size_t count) const {
    std::lock_guard lock(mutex_);
    const std::size_t shown = std::min(count, history_.size());
    VNH_LOG_DEBUG("=== Tensor Op History (last {}) ===", shown);
    for (std::size_t i = history_.size() - shown; i < history_.size(); ++i) {
        const OpRecord& r = history_[i];
        VNH_LOG_DEBUG("  {}({}) -> {} [{:.3f}ms]{}{}", r.op_name, r.input_shapes, r.output_shape, r.duration_ms,
                      format_name_tag(r.tensor_name), format_location(r.file, r.line));
    }
}

void TensorOpTracer::print_stack() const {
    std::lock_guard lock(mutex_);
    VNH_LOG_DEBUG("=== Tensor Op Stack ({} ops) ===", stack_.size());
    for (const OpRecord& r : stack_) {
        VNH_LOG_DEBUG("{}{}({}){}{}", std::string(2 * r.depth, ' '), r.op_name, r.input_shapes,
                      format_name_tag(r.tensor_name), format_location(r.file, r.line));
    }
}

// --- diagnostics ----------------------------------------------------------------------------

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

// A host tensor holding the values, and its float data (which materialises deferred data).
// A host view is made dense first so that the passes read its own elements in order.
struct HostFloats {
    Tensor host;
    const float* data = nullptr;
};

HostFloats host_floats(const Tensor& tensor) {
    HostFloats out;
    if (tensor.device() == Device::CUDA) {
        out.host = tensor.to(Device::CPU);
    } else {
        out.host = tensor.is_contiguous() ? tensor : tensor.contiguous();
    }
    out.data = out.host.ptr<float>();
    return out;
}

bool analysable(const Tensor& tensor) {
    return tensor.is_valid() && tensor.numel() != 0 && tensor.dtype() == DataType::Float32;
}

} // namespace

TensorStats get_tensor_stats(const Tensor& tensor) {
    TensorStats stats;
    stats.shape = tensor.shape();
    stats.dtype = tensor.dtype();
    stats.is_cuda = tensor.device() == Device::CUDA;
    stats.numel = tensor.is_valid() ? tensor.numel() : 0;
    if (!analysable(tensor)) {
        return stats;
    }
    const HostFloats values = host_floats(tensor);
    const std::uint64_t n = stats.numel;
    double sum = 0.0;
    double sum_sq = 0.0;
    float lo = kFloatMax;
    float hi = -kFloatMax;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float v = values.data[i];
        if (!std::isfinite(v)) {
            continue;
        }
        sum += v;
        sum_sq += static_cast<double>(v * v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    stats.min = lo;
    stats.max = hi;
    stats.mean = static_cast<float>(sum / static_cast<double>(n));
    const float mean_sq = stats.mean * stats.mean;
    const double variance = std::max(0.0, sum_sq / static_cast<double>(n) - static_cast<double>(mean_sq));
    stats.std = static_cast<float>(std::sqrt(variance));
    return stats;
}

TensorDiff diff_tensors(const Tensor& a, const Tensor& b, float tolerance) {
    TensorDiff diff;
    diff.total = a.is_valid() ? a.numel() : 0;
    const TensorShape& sa = a.shape();
    const TensorShape& sb = b.shape();
    bool same_shape = sa.rank() == sb.rank();
    for (std::size_t d = 0; same_shape && d < sa.rank(); ++d) {
        same_shape = sa[d] == sb[d];
    }
    if (!same_shape) {
        diff.shape_match = false;
        return diff;
    }
    if (a.dtype() != b.dtype()) {
        diff.dtype_match = false;
        return diff;
    }
    if (!analysable(a)) {
        return diff;
    }
    const HostFloats va = host_floats(a);
    const HostFloats vb = host_floats(b);
    const std::uint64_t n = a.numel();
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float x = va.data[i];
        const float d = std::fabs(x - vb.data[i]);
        if (d > diff.max_diff) {
            diff.max_diff = d;
        }
        if (x != 0.0f) {
            const float r = d / std::fabs(x);
            if (r > diff.max_rel_diff) {
                diff.max_rel_diff = r;
            }
        }
        if (d > tolerance) {
            ++diff.diff_count;
        }
        sum += d;
    }
    diff.mean_diff = static_cast<float>(sum / static_cast<double>(n));
    return diff;
}

TensorValidation validate_tensor_cpu(const Tensor& tensor) {
    TensorValidation result;
    if (!analysable(tensor)) {
        return result;
    }
    const HostFloats values = host_floats(tensor);
    const std::uint64_t n = tensor.numel();
    double sum = 0.0;
    result.min = kFloatMax;
    result.max = -kFloatMax;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float v = values.data[i];
        if (std::isnan(v)) {
            result.has_nan = true;
            ++result.nan_count;
        } else if (std::isinf(v)) {
            result.has_inf = true;
            ++result.inf_count;
        } else {
            sum += v;
            result.min = std::min(result.min, v);
            result.max = std::max(result.max, v);
        }
    }
    const std::uint64_t finite = n - result.nan_count - result.inf_count;
    if (finite != 0) {
        result.mean = static_cast<float>(sum / static_cast<double>(finite));
    }
    return result;
}

TensorValidation validate_tensor_gpu(const Tensor& tensor) {
    if (!analysable(tensor) || tensor.device() != Device::CUDA) {
        return validate_tensor_cpu(tensor);
    }
    // The pass reads storage order; a view is made dense first so it reads its own elements.
    const Tensor dense = tensor.contiguous();
    return validate_tensor_gpu_impl(dense.ptr<float>(), dense.numel(), dense.stream());
}

std::string TensorStats::to_string() const {
    return fmt::format("shape={}, dtype={}, device={}, min={:.4f}, max={:.4f}, mean={:.4f}, std={:.4f}", shape.str(),
                       dtype_name(dtype), is_cuda ? "cuda" : "cpu", min, max, mean, std);
}

std::string TensorDiff::to_string() const {
    if (!shape_match) {
        return "shape mismatch";
    }
    if (!dtype_match) {
        return "dtype mismatch";
    }
    return fmt::format("max_diff={:.6e}, mean_diff={:.6e}, diff_count={}/{}", max_diff, mean_diff, diff_count, total);
}

std::string TensorValidation::to_string() const {
    if (has_nan || has_inf) {
        return fmt::format("INVALID (nan={}, inf={}, min={:.6f}, max={:.6f})", nan_count, inf_count, min, max);
    }
    return fmt::format("valid (min={:.6f}, max={:.6f}, mean={:.6f})", min, max, mean);
}

} // namespace vnh::core::debug
