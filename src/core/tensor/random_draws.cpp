#include "core/tensor/random_draws.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <source_location>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/tensor/random_generator.hpp"

namespace vnh::core::random {
namespace {

// Contract checks whose reported condition is the check as the load states it, which
// names the load's own variables rather than ours.
void require(bool ok, std::string_view condition, std::string_view message,
             const std::source_location location = std::source_location::current()) {
    if (!ok) [[unlikely]] {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, condition, message, SourceSite::from(location));
    }
}

void require_output(const void* out, std::uint64_t n,
                    const std::source_location location = std::source_location::current()) {
    require(out != nullptr || n == 0, "out != nullptr || n == 0", "random fill requires an output buffer",
            location);
}

// Kernels are 1-D grids of 256-thread blocks; the grid's x extent bounds one launch.
constexpr unsigned kThreadsPerBlock = 256;

template <class Body>
void launch_elementwise(std::uint64_t n, cuda::Stream stream, const char* tag, const Body& body) {
    if (n == 0) return;
    require(n <= std::uint64_t{cuda::max_grid_dim.x} * kThreadsPerBlock,
            "n <= std::uint64_t{cuda::max_grid_dim.x} * kThreadsPerBlock",
            "random fill element count exceeds one launch");
    const cuda::LaunchConfig config = cuda::config_for(n, kThreadsPerBlock, stream);
    (void)cuda::launch_index(config, [n, body](std::size_t i) {
        if (i < n) body(i);
    });
    // The launcher leaves a rejected configuration as the thread's last error.
    cuda_launch_check(stream, tag, VNH_SOURCE_SITE());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Checks

void validate_uniform_args(DataType dtype, float low, float high) {
    require(dtype == DataType::Float32 || dtype == DataType::Int32,
            "args.dtype == DataType::Float32 || args.dtype == DataType::Int32",
            "uniform/rand supports only Float32 and Int32");
    require(std::isfinite(low) && std::isfinite(high) &&
                ((dtype == DataType::Float32 && low <= high) || (dtype == DataType::Int32 && low < high)),
            "std::isfinite(low) && std::isfinite(high) && ((args.dtype == DataType::Float32 && low <= high) || "
            "(args.dtype == DataType::Int32 && low < high))",
            "uniform/rand bounds must be finite and ordered");
    require(dtype != DataType::Int32 ||
                (low >= static_cast<float>(std::numeric_limits<std::int32_t>::lowest()) &&
                 high <= std::nextafter(static_cast<float>(std::numeric_limits<std::int32_t>::max()), 0.0f)),
            "args.dtype != DataType::Int32 || (low >= static_cast<float>(std::numeric_limits<int32_t>::lowest()) "
            "&& high <= std::nextafter( static_cast<float>(std::numeric_limits<int32_t>::max()), 0.0f))",
            "Int32 uniform/rand bounds are outside the representable range");
    // Bounds such as 0.5 and 0.9 are ordered but truncate to the same integer: the integer
    // range [trunc(low), trunc(high)) would be empty.
    require(dtype != DataType::Int32 || std::trunc(low) < std::trunc(high),
            "args.dtype != DataType::Int32 || std::trunc(low) < std::trunc(high)",
            "Int32 uniform/rand bounds truncate to an empty integer range");
}

void validate_normal_args(DataType dtype, float mean, float stddev) {
    require(dtype == DataType::Float32, "args.dtype == DataType::Float32", "normal/randn supports only Float32");
    require(std::isfinite(mean) && std::isfinite(stddev) && stddev >= 0.0f,
            "std::isfinite(mean) && std::isfinite(std) && std >= 0.0f",
            "normal/randn requires finite mean and std >= 0");
}

void validate_randint_args(DataType dtype, int low, int high) {
    require(dtype == DataType::Int32 || dtype == DataType::Float32 || dtype == DataType::UInt8,
            "args.dtype == DataType::Int32 || args.dtype == DataType::Float32 || args.dtype == DataType::UInt8",
            "randint encountered an unsupported dtype");
    require(low < high, "low < high", "randint requires low < high");
    require(dtype != DataType::UInt8 || (low >= 0 && high <= 256),
            "args.dtype != DataType::UInt8 || (low >= 0 && high <= 256)",
            "UInt8 randint bounds must be within [0, 256]");
}

void validate_bernoulli_args(DataType dtype, float p) {
    require(dtype == DataType::Float32, "args.dtype == DataType::Float32",
            "bernoulli currently supports only Float32");
    require(std::isfinite(p) && p >= 0.0f && p <= 1.0f, "std::isfinite(p) && p >= 0.0f && p <= 1.0f",
            "bernoulli probability must be in [0, 1]");
}

void validate_multinomial_counts(std::size_t n, std::size_t num_samples, bool replacement) {
    require(n > 0 && num_samples > 0, "n > 0 && num_samples > 0",
            "multinomial requires non-empty weights and output");
    require(replacement || num_samples <= n, "replacement || num_samples <= n",
            "multinomial sample count exceeds weights without replacement");
}

double validate_multinomial_weights(const float* weights, std::size_t n) {
    require(weights != nullptr || n == 0, "weights != nullptr || n == 0",
            "multinomial requires a weights buffer");
    const bool all_valid = std::all_of(weights, weights + n, [](float weight) {
        return std::isfinite(weight) && weight >= 0.0f;
    });
    require(all_valid,
            "std::all_of(weights_data.begin(), weights_data.end(), [](float weight) { return "
            "std::isfinite(weight) && weight >= 0.0f; })",
            "multinomial weights must be finite and non-negative");
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(weights[i]);
    require(std::isfinite(sum) && sum > 0.0f, "std::isfinite(sum) && sum > 0.0f",
            "multinomial weights must have a positive finite sum");
    return sum;
}

// ---------------------------------------------------------------------------------------
// CPU fills

void fill_uniform_cpu(float* out, std::size_t n, float low, float high) {
    validate_uniform_args(DataType::Float32, low, high);
    require_output(out, n);
    if (n == 0) return;
    auto engine = RandomGenerator::instance().lock_cpu_engine();
    const float span = high - low;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = canonical_float(engine()) * span + low;
    }
}

void fill_uniform_cpu(std::int32_t* out, std::size_t n, float low, float high) {
    validate_uniform_args(DataType::Int32, low, high);
    require_output(out, n);
    if (n == 0) return;
    // The checks keep both truncations inside Int32 and ordered.
    const auto a = static_cast<std::int32_t>(std::trunc(low));
    const auto b = static_cast<std::int32_t>(std::trunc(high)) - 1;
    auto engine = RandomGenerator::instance().lock_cpu_engine();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = uniform_int(engine, a, b);
    }
}

void fill_normal_cpu(float* out, std::size_t n, float mean, float stddev) {
    validate_normal_args(DataType::Float32, mean, stddev);
    require_output(out, n);
    if (n == 0) return;
    if (stddev == 0.0f) {
        std::fill(out, out + n, mean);
        return;
    }
    auto engine = RandomGenerator::instance().lock_cpu_engine();
    PolarNormalSampler sampler;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = sampler(engine, mean, stddev);
    }
}

namespace {

template <class T, class Convert>
void fill_randint_cpu_as(T* out, std::size_t n, int low, int high, DataType dtype, Convert convert) {
    validate_randint_args(dtype, low, high);
    require_output(out, n);
    if (n == 0) return;
    auto engine = RandomGenerator::instance().lock_cpu_engine();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = convert(uniform_int(engine, low, high - 1));
    }
}

}  // namespace

void fill_randint_cpu(std::int32_t* out, std::size_t n, int low, int high) {
    fill_randint_cpu_as(out, n, low, high, DataType::Int32, [](std::int32_t v) { return v; });
}

void fill_randint_cpu(float* out, std::size_t n, int low, int high) {
    fill_randint_cpu_as(out, n, low, high, DataType::Float32, [](std::int32_t v) { return static_cast<float>(v); });
}

void fill_randint_cpu(std::uint8_t* out, std::size_t n, int low, int high) {
    fill_randint_cpu_as(out, n, low, high, DataType::UInt8,
                        [](std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); });
}

void fill_bernoulli_cpu(float* out, std::size_t n, float p) {
    validate_bernoulli_args(DataType::Float32, p);
    require_output(out, n);
    if (n == 0) return;
    const double threshold = static_cast<double>(p);
    auto engine = RandomGenerator::instance().lock_cpu_engine();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = threshold > canonical_double(engine()) ? 1.0f : 0.0f;
    }
}

void sample_multinomial_cpu(const float* weights, std::size_t n, std::int64_t* out, std::size_t num_samples,
                            bool replacement) {
    validate_multinomial_counts(n, num_samples, replacement);
    const double sum = validate_multinomial_weights(weights, n);
    require_output(out, num_samples);

    if (replacement) {
        std::vector<double> cumulative(n);
        double running = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            running = static_cast<double>(weights[i]) / sum + running;
            cumulative[i] = running;
        }
        auto engine = RandomGenerator::instance().lock_cpu_engine();
        for (std::size_t s = 0; s < num_samples; ++s) {
            const double r = canonical_double(engine());
            const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), r);
            // Rounding can leave the table's last entry just below r.
            out[s] = it == cumulative.end() ? static_cast<std::int64_t>(n - 1)
                                            : static_cast<std::int64_t>(it - cumulative.begin());
        }
        return;
    }

    // Gumbel top-k: the num_samples largest of log w + Gumbel noise are a draw without
    // replacement in proportion to the weights.
    std::vector<std::pair<float, std::int64_t>> keyed(n);
    {
        auto engine = RandomGenerator::instance().lock_cpu_engine();
        for (std::size_t i = 0; i < n; ++i) {
            const auto r = static_cast<float>(static_cast<double>(engine()) * 0x1p-64);
            const float clamped = std::clamp(r, 1e-10f, 1.0f);
            const float key = std::log(std::max(1e-10f, weights[i])) - std::log(-std::log(clamped));
            keyed[i] = {key, static_cast<std::int64_t>(i)};
        }
    }
    // Ties go to the lower index so a seed always gives one answer.
    const auto by_key_descending = [](const auto& l, const auto& r) {
        return l.first > r.first || (l.first == r.first && l.second < r.second);
    };
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(num_samples), keyed.end(),
                      by_key_descending);
    for (std::size_t s = 0; s < num_samples; ++s) {
        out[s] = keyed[s].second;
    }
}

// ---------------------------------------------------------------------------------------
// Device fills

void fill_uniform_device(float* out, std::uint64_t n, float low, float high, std::uint64_t seed,
                         cuda::Stream stream) {
    require_output(out, n);
    launch_elementwise(n, stream, "tensor.random.uniform",
                       [=](std::size_t i) { out[i] = uniform_at(seed, i, low, high); });
}

void fill_uniform_device(std::int32_t* out, std::uint64_t n, float low, float high, std::uint64_t seed,
                         cuda::Stream stream) {
    validate_uniform_args(DataType::Int32, low, high);
    fill_randint_device(out, n, static_cast<int>(std::trunc(low)), static_cast<int>(std::trunc(high)), seed,
                        stream);
}

void fill_normal_device(float* out, std::uint64_t n, float mean, float stddev, std::uint64_t seed,
                        cuda::Stream stream) {
    require_output(out, n);
    launch_elementwise(n, stream, "tensor.random.normal",
                       [=](std::size_t i) { out[i] = normal_at(seed, i, mean, stddev); });
}

void fill_randint_device(std::int32_t* out, std::uint64_t n, int low, int high, std::uint64_t seed,
                         cuda::Stream stream) {
    require_output(out, n);
    launch_elementwise(n, stream, "tensor.random.randint",
                       [=](std::size_t i) { out[i] = randint_at(seed, i, low, high); });
}

void fill_randint_device(float* out, std::uint64_t n, int low, int high, std::uint64_t seed,
                         cuda::Stream stream) {
    require_output(out, n);
    launch_elementwise(n, stream, "tensor.random.randint",
                       [=](std::size_t i) { out[i] = static_cast<float>(randint_at(seed, i, low, high)); });
}

void fill_randint_device(std::uint8_t* out, std::uint64_t n, int low, int high, std::uint64_t seed,
                         cuda::Stream stream) {
    require_output(out, n);
    launch_elementwise(n, stream, "tensor.random.randint", [=](std::size_t i) {
        out[i] = static_cast<std::uint8_t>(randint_at(seed, i, low, high) & 0xFF);
    });
}

void fill_bernoulli_device(float* out, std::uint64_t n, float p, std::uint64_t seed, cuda::Stream stream) {
    require_output(out, n);
    launch_elementwise(n, stream, "tensor.random.bernoulli",
                       [=](std::size_t i) { out[i] = bernoulli_at(seed, i, p); });
}

void fill_normal_stream_device(float* out, std::uint64_t n, float mean, float stddev, std::uint64_t seed,
                               std::uint64_t start, cuda::Stream stream) {
    require_output(out, n);
    launch_elementwise(n, stream, "tensor.random.normal_stream",
                       [=](std::size_t i) { out[i] = normal_stream_at(seed, start + i, mean, stddev); });
}

namespace {

struct WeightCheck {
    std::int64_t invalid_count = 0;
    double sum = 0.0;
};

// Fixed chunks, so the double sum is the same on every run whatever the thread count.
constexpr std::size_t kWeightCheckGrain = 16384;

WeightCheck check_device_weights(const float* weights, std::uint64_t n) {
    return tbb::parallel_deterministic_reduce(
        tbb::blocked_range<std::uint64_t>(0, n, kWeightCheckGrain), WeightCheck{},
        [weights](const tbb::blocked_range<std::uint64_t>& r, WeightCheck acc) {
            for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
                const float w = weights[i];
                acc.invalid_count += (std::isfinite(w) && w >= 0.0f) ? 0 : 1;
                acc.sum += static_cast<double>(w);
            }
            return acc;
        },
        [](WeightCheck l, const WeightCheck& r) {
            l.invalid_count += r.invalid_count;
            l.sum += r.sum;
            return l;
        },
        tbb::simple_partitioner{});
}

}  // namespace

void sample_multinomial_device(const float* weights, std::int64_t* out, std::uint64_t n, std::uint64_t num_samples,
                               bool replacement, std::uint64_t seed, cuda::Stream stream) {
    if (n == 0 || num_samples == 0) return;
    require(weights != nullptr && out != nullptr, "weights != nullptr && out != nullptr",
            "multinomial requires weights and output buffers");
    require(replacement || num_samples <= n, "replacement || num_samples <= n",
            "multinomial sample count exceeds weights without replacement");
    const WeightCheck check = check_device_weights(weights, n);
    const std::int64_t invalid_count = check.invalid_count;
    const double sum = check.sum;
    require(invalid_count == 0, "invalid_count == 0", "multinomial weights must be finite and non-negative");
    require(std::isfinite(sum) && sum > 0.0, "std::isfinite(sum) && sum > 0.0",
            "multinomial weights must have a positive finite sum");

    if (replacement) {
        // The running sums of a scan in index order, kept once so each sample bisects them
        // instead of rescanning: the first index whose running sum exceeds t is the same.
        std::vector<double> running(n);
        double acc = 0.0;
        for (std::uint64_t j = 0; j < n; ++j) {
            acc += static_cast<double>(weights[j]);
            running[j] = acc;
        }
        const double* table = running.data();
        launch_elementwise(num_samples, stream, "tensor.random.multinomial_with_replacement",
                           [=](std::size_t i) {
                               const double t = static_cast<double>(multinomial_uniform_at(seed, i)) * sum;
                               const double* hit = std::upper_bound(table, table + n, t);
                               out[i] = hit == table + n ? static_cast<std::int64_t>(n - 1)
                                                         : static_cast<std::int64_t>(hit - table);
                           });
        return;
    }

    std::vector<std::pair<float, std::int64_t>> keyed(n);
    auto* keyed_data = keyed.data();
    launch_elementwise(n, stream, "tensor.random.multinomial_gumbel_keys", [=](std::size_t j) {
        keyed_data[j] = {gumbel_key_at(seed, j, weights[j]), static_cast<std::int64_t>(j)};
    });
    // Descending keys, ties by index: the order a stable descending sort gives.
    tbb::parallel_sort(keyed.begin(), keyed.end(), [](const auto& l, const auto& r) {
        return l.first > r.first || (l.first == r.first && l.second < r.second);
    });
    for (std::uint64_t s = 0; s < num_samples; ++s) {
        out[s] = keyed[s].second;
    }
}

}  // namespace vnh::core::random
