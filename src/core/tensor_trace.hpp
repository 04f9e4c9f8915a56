#pragma once

// Debugging aids for tensor code: a process-wide recorder of tensor operations and
// statistics, comparison and validation of tensor values. Nothing in the system switches
// tracing on; developers call TensorOpTracer::set_enabled or Tensor::set_tracked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/export.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core::debug {

class VNH_CORE_API TensorOpTracer {
public:
    struct OpRecord {
        std::string op_name;
        std::string tensor_name;
        std::string input_shapes;
        std::string output_shape;
        std::string file;
        std::int32_t line = 0;
        float duration_ms = 0.0f;
        std::uint64_t depth = 0; // open records (of every thread) when this one was pushed
    };

    // Inline so that the entry test of a traced operation stays a guard check and a load.
    static TensorOpTracer& instance() {
        static TensorOpTracer tracer;
        return tracer;
    }

    TensorOpTracer(const TensorOpTracer&) = delete;
    TensorOpTracer& operator=(const TensorOpTracer&) = delete;

    void set_enabled(bool enabled) noexcept { enabled_.store(enabled, std::memory_order_relaxed); }
    [[nodiscard]] bool is_enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

    // The entry test of a traced operation: one relaxed load and one look at the state.
    [[nodiscard]] bool should_trace(const Tensor& a) const noexcept { return is_enabled() || a.is_tracked(); }
    [[nodiscard]] bool should_trace(const Tensor& a, const Tensor& b) const noexcept {
        return is_enabled() || a.is_tracked() || b.is_tracked();
    }

    void push(const char* op_name, const Tensor& a, const SourceSite& site);
    void push(const char* op_name, const Tensor& a, const Tensor& b, const SourceSite& site);
    void push(const char* op_name, const TensorShape& shape, const SourceSite& site);
    void push(const char* op_name, const TensorShape& a, const TensorShape& b, const SourceSite& site);

    // Closes the newest open record, whichever thread pushed it; no open record: nothing.
    void pop(const TensorShape& result_shape);
    void pop();

    // Read without the lock: only while no traced operation runs.
    [[nodiscard]] const std::vector<OpRecord>& get_history() const noexcept { return history_; }
    void clear_history();
    void print_history(std::size_t count = 20) const;
    void print_stack() const;

private:
    using Clock = std::chrono::steady_clock;

    TensorOpTracer() = default;

    static std::string extract_filename(const char* path);
    static std::string format_location(const std::string& file, std::int32_t line);
    static std::string format_name_tag(const std::string& name);

    void push_record(const char* op_name, std::string tensor_name, std::string input_shapes, const SourceSite& site);
    void finalize_record(std::string output_shape);

    std::atomic<bool> enabled_{false};
    std::vector<OpRecord> stack_;
    std::vector<Clock::time_point> start_times_;
    std::vector<OpRecord> history_;
    mutable std::mutex mutex_;
};

// Opens a record for one traced tensor operation when tracing applies and closes it on
// every way out, with the result shape once one was set. Not copyable or movable: the
// record belongs to the scope that opened it.
class TensorOpTraceScope {
public:
    TensorOpTraceScope(const char* op_name, const Tensor& a, const SourceSite& site) {
        TensorOpTracer& tracer = TensorOpTracer::instance();
        if (tracer.should_trace(a)) [[unlikely]] {
            tracer.push(op_name, a, site);
            active_ = true;
        }
    }
    TensorOpTraceScope(const char* op_name, const Tensor& a, const Tensor& b, const SourceSite& site) {
        TensorOpTracer& tracer = TensorOpTracer::instance();
        if (tracer.should_trace(a, b)) [[unlikely]] {
            tracer.push(op_name, a, b, site);
            active_ = true;
        }
    }

    TensorOpTraceScope(const TensorOpTraceScope&) = delete;
    TensorOpTraceScope& operator=(const TensorOpTraceScope&) = delete;

    ~TensorOpTraceScope() {
        if (!active_) [[likely]] {
            return;
        }
        // A pop never throws but for allocation; a failure to record must not end the process.
        try {
            if (result_shape_) {
                TensorOpTracer::instance().pop(*result_shape_);
            } else {
                TensorOpTracer::instance().pop();
            }
        } catch (...) {
        }
    }

    // Passes a result through, remembering its shape for the closing record.
    const Tensor& result(const Tensor& out) {
        if (active_) [[unlikely]] {
            result_shape_ = out.shape();
        }
        return out;
    }

    [[nodiscard]] bool active() const noexcept { return active_; }

private:
    bool active_ = false;
    std::optional<TensorShape> result_shape_; // empty unless active: nothing to build off the trace

};

struct VNH_CORE_API TensorStats {
    float min = 0.0f;
    float max = 0.0f;
    float mean = 0.0f;
    float std = 0.0f;
    std::uint64_t numel = 0;
    TensorShape shape;
    DataType dtype = DataType::Float32;
    bool is_cuda = false;

    [[nodiscard]] std::string to_string() const;
};

struct VNH_CORE_API TensorDiff {
    bool shape_match = true;
    bool dtype_match = true;
    float max_diff = 0.0f;
    float mean_diff = 0.0f;
    float max_rel_diff = 0.0f;
    std::uint64_t diff_count = 0;
    std::uint64_t total = 0;

    [[nodiscard]] std::string to_string() const;
};

struct VNH_CORE_API TensorValidation {
    bool has_nan = false;
    bool has_inf = false;
    std::uint64_t nan_count = 0;
    std::uint64_t inf_count = 0;
    float min = 0.0f;
    float max = 0.0f;
    float mean = 0.0f;

    [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] VNH_CORE_API TensorStats get_tensor_stats(const Tensor& tensor);
[[nodiscard]] VNH_CORE_API TensorDiff diff_tensors(const Tensor& a, const Tensor& b, float tolerance = 1e-5f);
[[nodiscard]] VNH_CORE_API TensorValidation validate_tensor_cpu(const Tensor& tensor);
[[nodiscard]] VNH_CORE_API TensorValidation validate_tensor_gpu(const Tensor& tensor);

// The device pass behind validate_tensor_gpu over n floats of device memory; the work runs
// on `stream` and is complete when this returns.
[[nodiscard]] VNH_CORE_API TensorValidation validate_tensor_gpu_impl(const float* data, std::uint64_t n,
                                                                    cuda::Stream stream = nullptr);

} // namespace vnh::core::debug
