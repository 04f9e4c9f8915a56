#include "core/tensor/host_reduce_loops.hpp"

#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/contract.hpp"

namespace vnh::core {
namespace {

bool is_full(const TensorShape& shape, const ReductionPlan& plan) { return plan.axes.size() == shape.rank(); }

bool is_reduced(const ReductionPlan& plan, std::uint64_t dim) {
    for (const int a : plan.axes) {
        if (static_cast<std::uint64_t>(a) == dim) return true;
    }
    return false;
}

// Input offsets of a partial reduction over a contiguous row-major input: output index o
// is unravelled over the kept dimensions, reduce index r over the reduced ones, each with
// its last dimension varying fastest.
class PartialOffsets {
public:
    PartialOffsets(const TensorShape& shape, const ReductionPlan& plan, const std::vector<std::size_t>& strides) {
        for (std::uint64_t d = 0; d < shape.rank(); ++d) {
            auto& list = is_reduced(plan, d) ? reduced_ : kept_;
            list.push_back(Dim{shape[d], strides[d]});
        }
    }

    [[nodiscard]] std::size_t base(std::uint64_t o) const noexcept { return peel(kept_, o); }
    [[nodiscard]] std::size_t offset(std::size_t base, std::uint64_t r) const noexcept {
        return base + peel(reduced_, r);
    }

private:
    struct Dim {
        std::uint64_t size;
        std::size_t stride;
    };
    static std::size_t peel(const std::vector<Dim>& dims, std::uint64_t index) noexcept {
        std::size_t offset = 0;
        for (auto it = dims.rbegin(); it != dims.rend(); ++it) {
            offset += static_cast<std::size_t>(index % it->size) * it->stride;
            index /= it->size;
        }
        return offset;
    }
    std::vector<Dim> kept_;
    std::vector<Dim> reduced_;
};

std::vector<std::size_t> row_major_strides(const TensorShape& shape) {
    std::vector<std::size_t> strides(shape.rank(), 1);
    std::size_t running = 1;
    for (std::uint64_t d = shape.rank(); d-- > 0;) {
        strides[d] = running;
        running *= static_cast<std::size_t>(shape[d]);
    }
    return strides;
}

// Runs body(o) for every output index, in parallel; each output is independent.
template <class Body>
void for_each_output(std::size_t count, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t o = r.begin(); o != r.end(); ++o) body(o);
    });
}

// Products wrap in two's complement instead of overflowing.
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}
std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

void require_int64(const ReductionPlan& plan, const char* message) {
    VNH_CONTRACT_TEXT(plan.result_dtype == DataType::Int64, "plan.result_dtype == DataType::Int64", message);
}
void require_int32(const ReductionPlan& plan, const char* message) {
    VNH_CONTRACT_TEXT(plan.result_dtype == DataType::Int32, "plan.result_dtype == DataType::Int32", message);
}

} // namespace

void reduce_int32_cpu(const std::int32_t* input, void* output, const TensorShape& shape,
                      const std::vector<std::size_t>& strides, const ReductionPlan& plan, ReduceOp op,
                      std::size_t output_elements) {
    VNH_CONTRACT_TEXT(input != nullptr && output != nullptr, "input != nullptr && output != nullptr",
                      "Int32 CPU reduction requires valid input and output pointers");
    const std::uint64_t rank = shape.rank();
    VNH_CONTRACT_TEXT(strides.size() == rank, "strides.size() == rank",
                      "Int32 CPU reduction shape and stride ranks must match");
    const std::uint64_t count = shape.elements();

    if (is_full(shape, plan)) {
        VNH_CONTRACT(output_elements == 1, "full Int32 reduction must produce one output element");
        switch (op) {
        case ReduceOp::Sum: {
            require_int64(plan, "Int32 sum requires Int64 output");
            std::int64_t total = 0;
            for (std::uint64_t i = 0; i < count; ++i) total = wrap_add(total, input[i]);
            *static_cast<std::int64_t*>(output) = total;
            return;
        }
        case ReduceOp::Max:
        case ReduceOp::Min: {
            require_int32(plan, op == ReduceOp::Max ? "Int32 max requires Int32 output" : "Int32 min requires Int32 output");
            std::int32_t best = count > 0 ? input[0] : 0;
            for (std::uint64_t i = 1; i < count; ++i) {
                if (op == ReduceOp::Max ? input[i] > best : input[i] < best) best = input[i];
            }
            *static_cast<std::int32_t*>(output) = best;
            return;
        }
        case ReduceOp::Prod: {
            require_int64(plan, "Int32 product requires Int64 output");
            std::int64_t product = 1;
            for (std::uint64_t i = 0; i < count; ++i) product = wrap_mul(product, input[i]);
            *static_cast<std::int64_t*>(output) = product;
            return;
        }
        default:
            VNH_CONTRACT_TEXT(false, "false", "full Int32 CPU reduction encountered an unsupported operation");
        }
        return;
    }

    const PartialOffsets offsets(shape, plan, strides);
    const std::uint64_t reduce_count = plan.reduce_count;
    switch (op) {
    case ReduceOp::Sum:
    case ReduceOp::Prod: {
        require_int64(plan, op == ReduceOp::Sum ? "Int32 sum requires Int64 output" : "Int32 product requires Int64 output");
        auto* out = static_cast<std::int64_t*>(output);
        const bool sum = op == ReduceOp::Sum;
        for_each_output(output_elements, [&](std::size_t o) {
            const std::size_t base = offsets.base(o);
            std::int64_t acc = sum ? 0 : 1;
            for (std::uint64_t r = 0; r < reduce_count; ++r) {
                const std::int32_t v = input[offsets.offset(base, r)];
                acc = sum ? wrap_add(acc, v) : wrap_mul(acc, v);
            }
            out[o] = acc;
        });
        return;
    }
    case ReduceOp::Max:
    case ReduceOp::Min: {
        require_int32(plan, op == ReduceOp::Max ? "Int32 max requires Int32 output" : "Int32 min requires Int32 output");
        auto* out = static_cast<std::int32_t*>(output);
        const bool max = op == ReduceOp::Max;
        for_each_output(output_elements, [&](std::size_t o) {
            const std::size_t base = offsets.base(o);
            std::int32_t acc = max ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
            for (std::uint64_t r = 0; r < reduce_count; ++r) {
                const std::int32_t v = input[offsets.offset(base, r)];
                if (max ? v > acc : v < acc) acc = v;
            }
            out[o] = acc;
        });
        return;
    }
    default:
        VNH_CONTRACT_TEXT(false, "false", "Int32 CPU reduction encountered an unsupported operation");
    }
}

void reduce_float32_cpu(const float* input, float* output, const TensorShape& shape, const ReductionPlan& plan,
                        ReduceOp op, std::size_t output_elements) {
    const std::uint64_t count = shape.elements();
    if (is_full(shape, plan)) {
        switch (op) {
        case ReduceOp::Sum:
        case ReduceOp::Mean: {
            double total = 0.0;
            for (std::uint64_t i = 0; i < count; ++i) total += static_cast<double>(input[i]);
            output[0] = static_cast<float>(op == ReduceOp::Mean ? total / static_cast<double>(count) : total);
            return;
        }
        case ReduceOp::Max:
        case ReduceOp::Min: {
            float acc = count > 0 ? input[0] : std::numeric_limits<float>::quiet_NaN();
            for (std::uint64_t i = 1; i < count; ++i) {
                acc = op == ReduceOp::Max ? reduce_max_combine(acc, input[i]) : reduce_min_combine(acc, input[i]);
            }
            output[0] = acc;
            return;
        }
        case ReduceOp::Prod: {
            float acc = 1.0f;
            for (std::uint64_t i = 0; i < count; ++i) acc *= input[i];
            output[0] = acc;
            return;
        }
        default:
            VNH_CONTRACT_TEXT(false, "false", "full CPU Float32 reduction encountered an unsupported operation");
        }
        return;
    }
    if (op != ReduceOp::Sum && op != ReduceOp::Mean && op != ReduceOp::Max && op != ReduceOp::Min &&
        op != ReduceOp::Prod) {
        VNH_CONTRACT_TEXT(false, "false", "CPU Float32 reduction encountered an unsupported operation");
    }
    const PartialOffsets offsets(shape, plan, row_major_strides(shape));
    const std::uint64_t reduce_count = plan.reduce_count;
    for_each_output(output_elements, [&](std::size_t o) {
        const std::size_t base = offsets.base(o);
        switch (op) {
        case ReduceOp::Sum:
        case ReduceOp::Mean: {
            double total = 0.0;
            for (std::uint64_t r = 0; r < reduce_count; ++r) total += static_cast<double>(input[offsets.offset(base, r)]);
            output[o] = static_cast<float>(op == ReduceOp::Mean ? total / static_cast<double>(reduce_count) : total);
            return;
        }
        case ReduceOp::Max: {
            float acc = -std::numeric_limits<float>::infinity();
            for (std::uint64_t r = 0; r < reduce_count; ++r) {
                acc = reduce_max_combine(acc, input[offsets.offset(base, r)]);
            }
            output[o] = acc;
            return;
        }
        case ReduceOp::Min: {
            float acc = std::numeric_limits<float>::infinity();
            for (std::uint64_t r = 0; r < reduce_count; ++r) {
                acc = reduce_min_combine(acc, input[offsets.offset(base, r)]);
            }
            output[o] = acc;
            return;
        }
        default: {
            float acc = 1.0f;
            for (std::uint64_t r = 0; r < reduce_count; ++r) acc *= input[offsets.offset(base, r)];
            output[o] = acc;
            return;
        }
        }
    });
}

void reduce_bool_cpu(const std::uint8_t* input, void* output, const TensorShape& shape, const ReductionPlan& plan,
                     ReduceOp op, std::size_t output_elements) {
    const std::uint64_t count = shape.elements();
    const bool supported = op == ReduceOp::Sum || op == ReduceOp::Prod || op == ReduceOp::Any || op == ReduceOp::All;
    VNH_CONTRACT_TEXT(supported, "false", "CPU Bool reduction encountered an unsupported operation");
    // Any stops at the first true byte, All at the first false one.
    auto scan = [op](auto&& element, std::uint64_t n) -> std::int64_t {
        switch (op) {
        case ReduceOp::Sum: {
            std::int64_t trues = 0;
            for (std::uint64_t i = 0; i < n; ++i) trues += element(i) != 0 ? 1 : 0;
            return trues;
        }
        case ReduceOp::Any:
            for (std::uint64_t i = 0; i < n; ++i) {
                if (element(i) != 0) return 1;
            }
            return 0;
        default: // Prod and All: true unless a false byte is found
            for (std::uint64_t i = 0; i < n; ++i) {
                if (element(i) == 0) return 0;
            }
            return 1;
        }
    };
    const bool wide = op == ReduceOp::Sum || op == ReduceOp::Prod;
    auto store = [wide, output](std::size_t o, std::int64_t value) {
        if (wide) {
            static_cast<std::int64_t*>(output)[o] = value;
        } else {
            static_cast<std::uint8_t*>(output)[o] = value != 0 ? 1 : 0;
        }
    };
    if (is_full(shape, plan)) {
        store(0, scan([input](std::uint64_t i) { return input[i]; }, count));
        return;
    }
    const PartialOffsets offsets(shape, plan, row_major_strides(shape));
    for_each_output(output_elements, [&](std::size_t o) {
        const std::size_t base = offsets.base(o);
        store(o, scan([&](std::uint64_t r) { return input[offsets.offset(base, r)]; }, plan.reduce_count));
    });
}

} // namespace vnh::core
