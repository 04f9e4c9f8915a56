#include "core/tensor/random_draws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/error.hpp"
#include "core/tensor/random_generator.hpp"

namespace vnh::core::random {
namespace {

using ::testing::HasSubstr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string contract_text(const std::string& condition, const std::string& message) {
    return "VNH boundary contract failed: " + condition + " \xE2\x80\x94 " + message;
}

std::string thrown_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no exception>";
}

// Engine outputs given in advance, for exact checks of the host rules.
struct ScriptedEngine {
    std::vector<std::uint64_t> outputs;
    std::size_t used = 0;
    std::uint64_t operator()() { return outputs.at(used++); }
};

// Device memory of n elements, read back to the host.
template <class T>
class DeviceArray {
public:
    explicit DeviceArray(std::size_t n) : n_(n) {
        void* p = nullptr;
        EXPECT_EQ(cuda::malloc(&p, std::max<std::size_t>(n, 1) * sizeof(T)), cuda::Status::Success);
        data_ = static_cast<T*>(p);
    }
    DeviceArray(const std::vector<T>& values) : DeviceArray(values.size()) {
        EXPECT_EQ(cuda::memcpy(data_, values.data(), n_ * sizeof(T), cuda::MemcpyKind::HostToDevice),
                  cuda::Status::Success);
    }
    ~DeviceArray() { (void)cuda::free(data_); }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    T* get() const { return data_; }
    std::vector<T> host() const {
        std::vector<T> out(n_);
        EXPECT_EQ(cuda::memcpy(out.data(), data_, n_ * sizeof(T), cuda::MemcpyKind::DeviceToHost),
                  cuda::Status::Success);
        return out;
    }

private:
    std::size_t n_;
    T* data_ = nullptr;
};

struct Moments {
    double mean = 0.0;
    double variance = 0.0;
};

template <class T>
Moments moments(const std::vector<T>& values) {
    double sum = 0.0;
    double sum_sq = 0.0;
    for (T v : values) {
        sum += static_cast<double>(v);
        sum_sq += static_cast<double>(v) * static_cast<double>(v);
    }
    const double n = static_cast<double>(values.size());
    return {sum / n, sum_sq / n - (sum / n) * (sum / n)};
}

// =======================================================================================
// Host rules

TEST(RandomHostRules, CanonicalDrawsScaleByTwoToTheMinus64) {
    EXPECT_EQ(canonical_float(0), 0.0f);
    EXPECT_EQ(canonical_float(std::uint64_t{1} << 63), 0.5f);
    // The conversion rounds up to 2^64: the single-precision draw reaches 1.
    EXPECT_EQ(canonical_float(std::numeric_limits<std::uint64_t>::max()), 1.0f);
    EXPECT_EQ(canonical_double(std::uint64_t{3} << 62), 0.75);
    EXPECT_EQ(canonical_double(std::numeric_limits<std::uint64_t>::max()), 1.0);
}

TEST(RandomHostRules, UniformIntTakesTheHighHalfOfTheProductAndRejectsTheBiasedLowEnd) {
    struct Case {
        const char* name;
        std::int32_t a;
        std::int32_t b;
        std::vector<std::uint64_t> outputs;
        std::int32_t expected;
        std::size_t consumed;
    };
    const std::int32_t int_min = std::numeric_limits<std::int32_t>::min();
    const std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
    const Case cases[] = {
        // m = 3: 2^64 mod 3 = 1, so x = 0 (low half 0) is redrawn; 2^63 * 3 has high half 1.
        {"redraw below threshold", 0, 2, {0, std::uint64_t{1} << 63}, 1, 2},
        // m = 11: 2^64 mod 11 = 5; (2^64 - 1) * 11 has high half 10 and low half 2^64 - 11.
        {"top of range", -5, 5, {std::numeric_limits<std::uint64_t>::max()}, 5, 1},
        {"single value", 7, 7, {0x0123456789abcdefull}, 7, 1},
        // The whole 32-bit range: a plus the low 32 bits of one output.
        {"full range", int_min, int_max, {0x123456789abcdef0ull}, 0x1abcdef0, 1},
    };
    for (const auto& c : cases) {
        ScriptedEngine engine{c.outputs};
        EXPECT_EQ(uniform_int(engine, c.a, c.b), c.expected) << c.name;
        EXPECT_EQ(engine.used, c.consumed) << c.name;
    }
}

TEST(RandomHostRules, PolarMethodOnKnownDraws) {
    constexpr std::uint64_t k075 = std::uint64_t{3} << 62;  // canonical 0.75 -> coordinate 0.5
    constexpr std::uint64_t k025 = std::uint64_t{1} << 62;  // canonical 0.25 -> coordinate -0.5
    constexpr std::uint64_t k050 = std::uint64_t{1} << 63;  // canonical 0.5 -> coordinate 0
    constexpr std::uint64_t kOne = std::numeric_limits<std::uint64_t>::max();  // coordinate 1
    const double factor_half = std::sqrt(4.0 * std::log(2.0));  // s = 0.5

    {
        ScriptedEngine engine{{k075, k075}};
        PolarNormalSampler sampler;
        EXPECT_NEAR(sampler(engine, 0.0f, 1.0f), 0.5 * factor_half, 1e-6);
        // The pair's second value comes without drawing.
        EXPECT_NEAR(sampler(engine, 1.0f, 2.0f), 1.0 + 2.0 * 0.5 * factor_half, 1e-6);
        EXPECT_EQ(engine.used, 2u);
    }
    {
        // s >= 1 and a zero coordinate are both redrawn.
        ScriptedEngine engine{{kOne, k075, k050, k075, k075, k025}};
        PolarNormalSampler sampler;
        EXPECT_NEAR(sampler(engine, 0.0f, 1.0f), 0.5 * factor_half, 1e-6);
        EXPECT_NEAR(sampler(engine, 0.0f, 1.0f), -0.5 * factor_half, 1e-6);
        EXPECT_EQ(engine.used, 6u);
    }
    {
        // Coordinates 2^-10 (s = 2^-19, the rescaled branch): x * sqrt(-2 ln s / s) = sqrt(19 ln 2).
        const std::uint64_t tiny = (std::uint64_t{1} << 63) + (std::uint64_t{1} << 53);
        ScriptedEngine engine{{tiny, tiny}};
        PolarNormalSampler sampler;
        EXPECT_NEAR(sampler(engine, 0.0f, 1.0f), std::sqrt(19.0 * std::log(2.0)), 1e-5);
    }
}

// =======================================================================================
// Argument checks

struct CheckCase {
    const char* name;
    std::function<void()> call;
    const char* condition;  // empty: accepted
    const char* message;
};

void run_check_cases(const std::vector<CheckCase>& cases) {
    for (const auto& c : cases) {
        if (std::string(c.condition).empty()) {
            EXPECT_NO_THROW(c.call()) << c.name;
        } else {
            EXPECT_THAT(thrown_text(c.call), HasSubstr(contract_text(c.condition, c.message))) << c.name;
        }
    }
}

TEST(RandomChecks, Uniform) {
    const char* dtype_cond = "args.dtype == DataType::Float32 || args.dtype == DataType::Int32";
    const char* dtype_msg = "uniform/rand supports only Float32 and Int32";
    const char* order_cond =
        "std::isfinite(low) && std::isfinite(high) && ((args.dtype == DataType::Float32 && low <= high) || "
        "(args.dtype == DataType::Int32 && low < high))";
    const char* order_msg = "uniform/rand bounds must be finite and ordered";
    const char* range_cond =
        "args.dtype != DataType::Int32 || (low >= static_cast<float>(std::numeric_limits<int32_t>::lowest()) && "
        "high <= std::nextafter( static_cast<float>(std::numeric_limits<int32_t>::max()), 0.0f))";
    const char* range_msg = "Int32 uniform/rand bounds are outside the representable range";
    const char* empty_cond = "args.dtype != DataType::Int32 || std::trunc(low) < std::trunc(high)";
    const char* empty_msg = "Int32 uniform/rand bounds truncate to an empty integer range";
    auto call = [](DataType d, float lo, float hi) { return [=] { validate_uniform_args(d, lo, hi); }; };
    run_check_cases({
        {"float16", call(DataType::Float16, 0, 1), dtype_cond, dtype_msg},
        {"float32 reversed", call(DataType::Float32, 1, 0), order_cond, order_msg},
        {"float32 nan", call(DataType::Float32, kNaN, 1), order_cond, order_msg},
        {"float32 inf", call(DataType::Float32, 0, kInf), order_cond, order_msg},
        {"int32 equal", call(DataType::Int32, 1, 1), order_cond, order_msg},
        {"int32 low too small", call(DataType::Int32, -3e9f, 0), range_cond, range_msg},
        {"int32 high 2^31", call(DataType::Int32, 0, 2147483648.0f), range_cond, range_msg},
        {"int32 0.5..0.9", call(DataType::Int32, 0.5f, 0.9f), empty_cond, empty_msg},
        {"int32 -0.5..0.5", call(DataType::Int32, -0.5f, 0.5f), empty_cond, empty_msg},
        {"float32 equal", call(DataType::Float32, 2, 2), "", ""},
        {"int32 widest", call(DataType::Int32, -2147483648.0f, 2147483520.0f), "", ""},
        {"int32 fractional", call(DataType::Int32, -1.5f, 1.5f), "", ""},
    });
}

TEST(RandomChecks, NormalRandintBernoulli) {
    const char* normal_cond = "std::isfinite(mean) && std::isfinite(std) && std >= 0.0f";
    const char* normal_msg = "normal/randn requires finite mean and std >= 0";
    const char* randint_dtype_cond =
        "args.dtype == DataType::Int32 || args.dtype == DataType::Float32 || args.dtype == DataType::UInt8";
    const char* uint8_cond = "args.dtype != DataType::UInt8 || (low >= 0 && high <= 256)";
    const char* uint8_msg = "UInt8 randint bounds must be within [0, 256]";
    const char* p_cond = "std::isfinite(p) && p >= 0.0f && p <= 1.0f";
    const char* p_msg = "bernoulli probability must be in [0, 1]";
    auto normal = [](DataType d, float m, float s) { return [=] { validate_normal_args(d, m, s); }; };
    auto randint = [](DataType d, int lo, int hi) { return [=] { validate_randint_args(d, lo, hi); }; };
    auto bernoulli = [](DataType d, float p) { return [=] { validate_bernoulli_args(d, p); }; };
    run_check_cases({
        {"normal int32", normal(DataType::Int32, 0, 1), "args.dtype == DataType::Float32",
         "normal/randn supports only Float32"},
        {"normal nan mean", normal(DataType::Float32, kNaN, 1), normal_cond, normal_msg},
        {"normal negative std", normal(DataType::Float32, 0, -1), normal_cond, normal_msg},
        {"normal infinite std", normal(DataType::Float32, 0, kInf), normal_cond, normal_msg},
        {"normal zero std", normal(DataType::Float32, 3, 0), "", ""},
        {"randint float16", randint(DataType::Float16, 0, 1), randint_dtype_cond,
         "randint encountered an unsupported dtype"},
        {"randint equal", randint(DataType::Int32, 3, 3), "low < high", "randint requires low < high"},
        {"randint uint8 257", randint(DataType::UInt8, 0, 257), uint8_cond, uint8_msg},
        {"randint uint8 negative", randint(DataType::UInt8, -1, 5), uint8_cond, uint8_msg},
        {"randint uint8 whole", randint(DataType::UInt8, 0, 256), "", ""},
        {"randint float32 negative", randint(DataType::Float32, -10, -5), "", ""},
        {"bernoulli int32", bernoulli(DataType::Int32, 0.5f), "args.dtype == DataType::Float32",
         "bernoulli currently supports only Float32"},
        {"bernoulli above 1", bernoulli(DataType::Float32, 1.5f), p_cond, p_msg},
        {"bernoulli negative", bernoulli(DataType::Float32, -0.1f), p_cond, p_msg},
        {"bernoulli nan", bernoulli(DataType::Float32, kNaN), p_cond, p_msg},
        {"bernoulli 0", bernoulli(DataType::Float32, 0.0f), "", ""},
        {"bernoulli 1", bernoulli(DataType::Float32, 1.0f), "", ""},
    });
}

TEST(RandomChecks, Multinomial) {
    const char* weights_cond =
        "std::all_of(weights_data.begin(), weights_data.end(), [](float weight) { return std::isfinite(weight) "
        "&& weight >= 0.0f; })";
    const char* weights_msg = "multinomial weights must be finite and non-negative";
    const char* sum_cond = "std::isfinite(sum) && sum > 0.0f";
    const char* sum_msg = "multinomial weights must have a positive finite sum";
    auto counts = [](std::size_t n, std::size_t k, bool r) { return [=] { validate_multinomial_counts(n, k, r); }; };
    auto weights = [](std::vector<float> w) {
        return [w] { (void)validate_multinomial_weights(w.data(), w.size()); };
    };
    run_check_cases({
        {"no weights", counts(0, 1, true), "n > 0 && num_samples > 0",
         "multinomial requires non-empty weights and output"},
        {"no samples", counts(3, 0, true), "n > 0 && num_samples > 0",
         "multinomial requires non-empty weights and output"},
        {"too many without replacement", counts(3, 4, false), "replacement || num_samples <= n",
         "multinomial sample count exceeds weights without replacement"},
        {"many with replacement", counts(3, 4, true), "", ""},
        {"negative weight", weights({1.0f, -1.0f}), weights_cond, weights_msg},
        {"nan weight", weights({kNaN, 1.0f}), weights_cond, weights_msg},
        {"infinite weight", weights({kInf}), weights_cond, weights_msg},
        {"all zero", weights({0.0f, 0.0f, 0.0f}), sum_cond, sum_msg},
        {"largest floats", weights({FLT_MAX, FLT_MAX}), "", ""},
    });
    EXPECT_EQ(validate_multinomial_weights(std::vector<float>{0.5f, 1.5f, 2.0f}.data(), 3), 4.0);
}

// =======================================================================================
// CPU fills

TEST(RandomCpuFills, UniformMatchesTheFormulaOnTheSeededEngine) {
    RandomGenerator::instance().manual_seed(1234);
    std::vector<float> values(1000);
    fill_uniform_cpu(values.data(), values.size(), -2.0f, 3.0f);
    std::mt19937_64 engine(1234);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float r = static_cast<float>(engine()) * 0x1p-64f;
        ASSERT_EQ(values[i], r * 5.0f + -2.0f) << i;
    }
}

TEST(RandomCpuFills, SameSeedSameValuesAcrossEveryKind) {
    auto draw_all = [] {
        RandomGenerator::instance().manual_seed(555);
        std::vector<float> uniform(64);
        std::vector<float> normal(63);
        std::vector<std::int32_t> ints(64);
        std::vector<float> coins(64);
        std::vector<std::int64_t> picks(8);
        const std::vector<float> weights{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
        fill_uniform_cpu(uniform.data(), uniform.size(), 0.0f, 1.0f);
        fill_normal_cpu(normal.data(), normal.size(), 0.0f, 1.0f);
        fill_randint_cpu(ints.data(), ints.size(), -100, 100);
        fill_bernoulli_cpu(coins.data(), coins.size(), 0.5f);
        sample_multinomial_cpu(weights.data(), weights.size(), picks.data(), picks.size(), false);
        return std::make_tuple(uniform, normal, ints, coins, picks);
    };
    EXPECT_EQ(draw_all(), draw_all());
}

TEST(RandomCpuFills, UniformStatisticsAndDegenerateRange) {
    RandomGenerator::instance().manual_seed(8);
    std::vector<float> values(1 << 20);
    fill_uniform_cpu(values.data(), values.size(), 0.0f, 1.0f);
    for (float v : values) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    const Moments m = moments(values);
    EXPECT_NEAR(m.mean, 0.5, 0.003);
    EXPECT_NEAR(m.variance, 1.0 / 12.0, 0.003);

    std::vector<float> flat(100);
    fill_uniform_cpu(flat.data(), flat.size(), 4.25f, 4.25f);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](float v) { return v == 4.25f; }));
}

TEST(RandomCpuFills, Int32UniformDrawsFromTheTruncatedBounds) {
    RandomGenerator::instance().manual_seed(21);
    std::vector<std::int32_t> values(4000);
    fill_uniform_cpu(values.data(), values.size(), -1.5f, 3.7f);
    std::mt19937_64 engine(21);
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(values[i], uniform_int(engine, -1, 2)) << i;
    }
    EXPECT_EQ(std::set<std::int32_t>(values.begin(), values.end()), (std::set<std::int32_t>{-1, 0, 1, 2}));
}

TEST(RandomCpuFills, Int32UniformRejectsBoundsThatTruncateToNothing) {
    RandomGenerator::instance().manual_seed(21);
    std::vector<std::int32_t> values(4, -7);
    EXPECT_THAT(thrown_text([&] { fill_uniform_cpu(values.data(), values.size(), 0.5f, 0.9f); }),
                HasSubstr("Int32 uniform/rand bounds truncate to an empty integer range"));
    EXPECT_EQ(values, std::vector<std::int32_t>(4, -7));
    // Nothing was drawn.
    std::mt19937_64 reference(21);
    EXPECT_EQ(RandomGenerator::instance().lock_cpu_engine()(), reference());
}

TEST(RandomCpuFills, NormalUsesOneSamplerPerFill) {
    RandomGenerator::instance().manual_seed(31);
    std::vector<float> whole(101);
    fill_normal_cpu(whole.data(), whole.size(), 2.0f, 0.5f);
    std::vector<float> first(1);
    std::vector<float> second(1);
    fill_normal_cpu(first.data(), 1, 0.0f, 1.0f);
    fill_normal_cpu(second.data(), 1, 0.0f, 1.0f);

    std::mt19937_64 engine(31);
    PolarNormalSampler sampler;
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(whole[i], sampler(engine, 2.0f, 0.5f)) << i;
    // The spare of the odd-length fill is dropped; each later fill starts a new pair.
    PolarNormalSampler fresh_first;
    EXPECT_EQ(first[0], fresh_first(engine, 0.0f, 1.0f));
    PolarNormalSampler fresh_second;
    EXPECT_EQ(second[0], fresh_second(engine, 0.0f, 1.0f));
}

TEST(RandomCpuFills, NormalStatisticsAndZeroDeviation) {
    RandomGenerator::instance().manual_seed(41);
    std::vector<float> values(1 << 20);
    fill_normal_cpu(values.data(), values.size(), -1.0f, 2.0f);
    const Moments m = moments(values);
    EXPECT_NEAR(m.mean, -1.0, 0.01);
    EXPECT_NEAR(m.variance, 4.0, 0.04);

    RandomGenerator::instance().manual_seed(41);
    std::vector<float> flat(9);
    fill_normal_cpu(flat.data(), flat.size(), 1.5f, 0.0f);
    EXPECT_EQ(flat, std::vector<float>(9, 1.5f));
    std::mt19937_64 reference(41);
    EXPECT_EQ(RandomGenerator::instance().lock_cpu_engine()(), reference()) << "std 0 must not draw";
}

TEST(RandomCpuFills, RandintInEveryElementType) {
    RandomGenerator::instance().manual_seed(51);
    std::vector<std::int32_t> ints(500);
    std::vector<float> floats(500);
    std::vector<std::uint8_t> bytes(500);
    fill_randint_cpu(ints.data(), ints.size(), -3, 9);
    fill_randint_cpu(floats.data(), floats.size(), -3, 9);
    fill_randint_cpu(bytes.data(), bytes.size(), 250, 256);

    std::mt19937_64 engine(51);
    for (auto v : ints) ASSERT_EQ(v, uniform_int(engine, -3, 8));
    for (auto v : floats) ASSERT_EQ(v, static_cast<float>(uniform_int(engine, -3, 8)));
    for (auto v : bytes) ASSERT_EQ(v, static_cast<std::uint8_t>(uniform_int(engine, 250, 255)));
}

TEST(RandomCpuFills, Uint8RandintOverTheWholeByteRangeYieldsEveryValue) {
    RandomGenerator::instance().manual_seed(61);
    std::vector<std::uint8_t> bytes(1 << 16);
    fill_randint_cpu(bytes.data(), bytes.size(), 0, 256);
    EXPECT_EQ(std::set<std::uint8_t>(bytes.begin(), bytes.end()).size(), 256u);
    EXPECT_THAT(thrown_text([&] { fill_randint_cpu(bytes.data(), bytes.size(), 0, 257); }),
                HasSubstr("UInt8 randint bounds must be within [0, 256]"));
}

TEST(RandomCpuFills, BernoulliComparesPAgainstADoubleDraw) {
    RandomGenerator::instance().manual_seed(71);
    std::vector<float> coins(1000);
    fill_bernoulli_cpu(coins.data(), coins.size(), 0.3f);
    std::mt19937_64 engine(71);
    for (auto v : coins) {
        const double r = static_cast<double>(engine()) * 0x1p-64;
        ASSERT_EQ(v, static_cast<double>(0.3f) > r ? 1.0f : 0.0f);
    }

    std::vector<float> many(1 << 20);
    fill_bernoulli_cpu(many.data(), many.size(), 0.3f);
    EXPECT_NEAR(moments(many).mean, 0.3, 0.003);
    fill_bernoulli_cpu(many.data(), many.size(), 0.0f);
    EXPECT_TRUE(std::all_of(many.begin(), many.end(), [](float v) { return v == 0.0f; }));
    fill_bernoulli_cpu(many.data(), many.size(), 1.0f);
    EXPECT_TRUE(std::all_of(many.begin(), many.end(), [](float v) { return v == 1.0f; }));
}

TEST(RandomCpuFills, MultinomialWithReplacementBisectsTheCumulativeTable) {
    const std::vector<float> weights{1.0f, 0.0f, 3.0f, 4.0f};
    RandomGenerator::instance().manual_seed(81);
    std::vector<std::int64_t> picks(2000);
    sample_multinomial_cpu(weights.data(), weights.size(), picks.data(), picks.size(), true);

    const double cumulative[] = {1.0 / 8.0, 1.0 / 8.0, 4.0 / 8.0, 8.0 / 8.0};
    std::mt19937_64 engine(81);
    for (auto pick : picks) {
        const double r = static_cast<double>(engine()) * 0x1p-64;
        const auto expected = std::lower_bound(std::begin(cumulative), std::end(cumulative), r) - std::begin(cumulative);
        ASSERT_EQ(pick, std::min<std::int64_t>(expected, 3));
    }
    EXPECT_EQ(std::count(picks.begin(), picks.end(), 1), 0) << "a zero weight is never drawn";
}

TEST(RandomCpuFills, MultinomialFrequenciesFollowTheWeights) {
    const std::vector<float> weights{1.0f, 2.0f, 3.0f, 4.0f};
    RandomGenerator::instance().manual_seed(91);
    std::vector<std::int64_t> picks(200000);
    sample_multinomial_cpu(weights.data(), weights.size(), picks.data(), picks.size(), true);
    for (std::int64_t i = 0; i < 4; ++i) {
        const double frequency = static_cast<double>(std::count(picks.begin(), picks.end(), i)) / picks.size();
        EXPECT_NEAR(frequency, weights[static_cast<std::size_t>(i)] / 10.0, 0.005) << i;
    }
    // Without replacement the first pick follows the weights too (Gumbel maximum).
    std::vector<int> first(4, 0);
    constexpr int kRounds = 40000;
    for (int round = 0; round < kRounds; ++round) {
        std::int64_t pick = -1;
        sample_multinomial_cpu(weights.data(), weights.size(), &pick, 1, false);
        ++first.at(static_cast<std::size_t>(pick));
    }
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(static_cast<double>(first[i]) / kRounds, weights[i] / 10.0, 0.01) << i;
    }
}

TEST(RandomCpuFills, MultinomialEdgeCases) {
    RandomGenerator::instance().manual_seed(101);
    const std::vector<float> one_hot{1.0f, 0.0f, 0.0f};
    std::vector<std::int64_t> picks(5, -1);
    sample_multinomial_cpu(one_hot.data(), one_hot.size(), picks.data(), picks.size(), true);
    EXPECT_EQ(picks, std::vector<std::int64_t>(5, 0));

    const std::vector<float> weights{0.1f, 5.0f, 1.0f, 0.0f, 2.0f};
    std::vector<std::int64_t> all(5, -1);
    sample_multinomial_cpu(weights.data(), weights.size(), all.data(), all.size(), false);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));

    std::vector<std::int64_t> four(4, -1);
    EXPECT_THAT(thrown_text([&] { sample_multinomial_cpu(one_hot.data(), 3, four.data(), 4, false); }),
                HasSubstr("multinomial sample count exceeds weights without replacement"));
    const std::vector<float> zeros(3, 0.0f);
    EXPECT_THAT(thrown_text([&] { sample_multinomial_cpu(zeros.data(), 3, picks.data(), 2, true); }),
                HasSubstr("multinomial weights must have a positive finite sum"));
    const std::vector<float> negative{1.0f, -1.0f};
    EXPECT_THAT(thrown_text([&] { sample_multinomial_cpu(negative.data(), 2, picks.data(), 1, true); }),
                HasSubstr("multinomial weights must be finite and non-negative"));
}

TEST(RandomCpuFills, NullOutputWithElementsIsRefused) {
    EXPECT_THAT(thrown_text([] { fill_uniform_cpu(static_cast<float*>(nullptr), 3, 0.0f, 1.0f); }),
                HasSubstr("random fill requires an output buffer"));
    EXPECT_NO_THROW(fill_uniform_cpu(static_cast<float*>(nullptr), 0, 0.0f, 1.0f));
}

// =======================================================================================
// Device fills

TEST(RandomDeviceFills, EqualTheElementRuleWhateverTheCountOrSchedule) {
    constexpr std::size_t kCount = 100000;  // large enough to spread across the pool
    DeviceArray<float> uniform(kCount);
    DeviceArray<float> normal(kCount);
    DeviceArray<std::int32_t> ints(kCount);
    DeviceArray<float> coins(kCount);
    fill_uniform_device(uniform.get(), kCount, -1.0f, 2.0f, 17, nullptr);
    fill_normal_device(normal.get(), kCount, 0.5f, 3.0f, 18, nullptr);
    fill_randint_device(ints.get(), kCount, -50, 50, 19, nullptr);
    fill_bernoulli_device(coins.get(), kCount, 0.4f, 20, nullptr);
    const auto u = uniform.host();
    const auto z = normal.host();
    const auto k = ints.host();
    const auto c = coins.host();
    for (std::size_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(u[i], uniform_at(17, i, -1.0f, 2.0f)) << i;
        ASSERT_EQ(z[i], normal_at(18, i, 0.5f, 3.0f)) << i;
        ASSERT_EQ(k[i], randint_at(19, i, -50, 50)) << i;
        ASSERT_EQ(c[i], bernoulli_at(20, i, 0.4f)) << i;
    }
    // A shorter launch with the same seed gives the same leading elements.
    DeviceArray<float> short_uniform(10);
    fill_uniform_device(short_uniform.get(), 10, -1.0f, 2.0f, 17, nullptr);
    const auto s = short_uniform.host();
    EXPECT_TRUE(std::equal(s.begin(), s.end(), u.begin()));
    // Another seed gives other numbers.
    DeviceArray<float> other(10);
    fill_uniform_device(other.get(), 10, -1.0f, 2.0f, 1000017, nullptr);
    EXPECT_NE(other.host(), s);
}

TEST(RandomDeviceFills, UniformStaysBelowHigh) {
    DeviceArray<float> values(1 << 20);
    fill_uniform_device(values.get(), 1 << 20, 0.0f, 1.0f, 5, nullptr);
    const auto v = values.host();
    for (float x : v) ASSERT_TRUE(x >= 0.0f && x < 1.0f) << x;
    const Moments m = moments(v);
    EXPECT_NEAR(m.mean, 0.5, 0.003);
    EXPECT_NEAR(m.variance, 1.0 / 12.0, 0.003);

    // One ulp apart: every value rounds to one end, and high is replaced by the float below it.
    const float low = 1.0f;
    const float high = std::nextafter(1.0f, 2.0f);
    DeviceArray<float> narrow(4096);
    fill_uniform_device(narrow.get(), 4096, low, high, 6, nullptr);
    for (float x : narrow.host()) ASSERT_EQ(x, low);

    DeviceArray<float> flat(64);
    fill_uniform_device(flat.get(), 64, -3.5f, -3.5f, 7, nullptr);
    EXPECT_EQ(flat.host(), std::vector<float>(64, -3.5f));
}

TEST(RandomDeviceFills, RandintRangesAndElementTypes) {
    constexpr std::size_t kCount = 1 << 16;
    DeviceArray<std::int32_t> single(256);
    fill_randint_device(single.get(), 256, 9, 10, 1, nullptr);
    EXPECT_EQ(single.host(), std::vector<std::int32_t>(256, 9));

    DeviceArray<std::int32_t> ints(kCount);
    DeviceArray<float> floats(kCount);
    DeviceArray<std::uint8_t> bytes(kCount);
    fill_randint_device(ints.get(), kCount, 0, 256, 2, nullptr);
    fill_randint_device(floats.get(), kCount, 0, 256, 2, nullptr);
    fill_randint_device(bytes.get(), kCount, 0, 256, 2, nullptr);
    const auto i = ints.host();
    const auto f = floats.host();
    const auto b = bytes.host();
    for (std::size_t e = 0; e < kCount; ++e) {
        ASSERT_TRUE(i[e] >= 0 && i[e] < 256) << i[e];
        ASSERT_EQ(f[e], static_cast<float>(i[e]));
        ASSERT_EQ(b[e], static_cast<std::uint8_t>(i[e]));
    }
    EXPECT_EQ(std::set<std::uint8_t>(b.begin(), b.end()).size(), 256u);

    // The widest range: high - low does not fit in 31 bits.
    DeviceArray<std::int32_t> wide(4096);
    fill_randint_device(wide.get(), 4096, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), 3,
                        nullptr);
    const auto w = wide.host();
    EXPECT_TRUE(std::any_of(w.begin(), w.end(), [](std::int32_t v) { return v < -1000000000; }));
    EXPECT_TRUE(std::any_of(w.begin(), w.end(), [](std::int32_t v) { return v > 1000000000; }));
    EXPECT_TRUE(std::none_of(w.begin(), w.end(), [](std::int32_t v) { return v == std::numeric_limits<int>::max(); }));
}

TEST(RandomDeviceFills, Int32UniformTruncatesAndRejectsEmptyRanges) {
    DeviceArray<std::int32_t> values(4096);
    fill_uniform_device(values.get(), 4096, -1.5f, 1.5f, 4, nullptr);
    const auto v = values.host();
    EXPECT_EQ(std::set<std::int32_t>(v.begin(), v.end()), (std::set<std::int32_t>{-1, 0}));
    EXPECT_THAT(thrown_text([&] { fill_uniform_device(values.get(), 4096, 0.5f, 0.9f, 4, nullptr); }),
                HasSubstr(contract_text("args.dtype != DataType::Int32 || std::trunc(low) < std::trunc(high)",
                                        "Int32 uniform/rand bounds truncate to an empty integer range")));
}

TEST(RandomDeviceFills, BernoulliAndNormalStatistics) {
    constexpr std::size_t kCount = 1 << 20;
    DeviceArray<float> coins(kCount);
    fill_bernoulli_device(coins.get(), kCount, 0.25f, 8, nullptr);
    EXPECT_NEAR(moments(coins.host()).mean, 0.25, 0.003);
    fill_bernoulli_device(coins.get(), kCount, 0.0f, 9, nullptr);
    EXPECT_EQ(moments(coins.host()).mean, 0.0);
    fill_bernoulli_device(coins.get(), kCount, 1.0f, 10, nullptr);
    EXPECT_EQ(moments(coins.host()).mean, 1.0);

    DeviceArray<float> normal(kCount);
    fill_normal_device(normal.get(), kCount, 10.0f, 2.0f, 11, nullptr);
    const auto z = normal.host();
    for (float x : z) ASSERT_TRUE(std::isfinite(x));
    const Moments m = moments(z);
    EXPECT_NEAR(m.mean, 10.0, 0.01);
    EXPECT_NEAR(m.variance, 4.0, 0.04);
}

TEST(RandomDeviceFills, LaunchOnADestroyedStreamFailsTheLaunchCheck) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    ASSERT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
    DeviceArray<float> values(16);
    EXPECT_THROW(fill_uniform_device(values.get(), 16, 0.0f, 1.0f, 1, stream), vnh::Exception);
    (void)cuda::get_last_error();
}

TEST(RandomDeviceFills, EmptyRequestsLaunchNothing) {
    EXPECT_NO_THROW(fill_uniform_device(static_cast<float*>(nullptr), 0, 0.0f, 1.0f, 1, nullptr));
    EXPECT_NO_THROW(sample_multinomial_device(nullptr, nullptr, 0, 5, true, 1, nullptr));
    EXPECT_NO_THROW(sample_multinomial_device(nullptr, nullptr, 5, 0, true, 1, nullptr));
}

TEST(RandomDeviceMultinomial, WithReplacementFollowsTheWeights) {
    const std::vector<float> host_weights{1.0f, 0.0f, 3.0f, 4.0f, 2.0f};
    DeviceArray<float> weights(host_weights);
    constexpr std::size_t kSamples = 200000;
    DeviceArray<std::int64_t> picks(kSamples);
    sample_multinomial_device(weights.get(), picks.get(), 5, kSamples, true, 12, nullptr);
    const auto p = picks.host();
    for (std::size_t i = 0; i < 5; ++i) {
        const double frequency = static_cast<double>(std::count(p.begin(), p.end(), static_cast<std::int64_t>(i))) / kSamples;
        EXPECT_NEAR(frequency, host_weights[i] / 10.0, 0.005) << i;
    }
    // Sample i is the first index whose running sum exceeds u * sum.
    const double running[] = {1.0, 1.0, 4.0, 8.0, 10.0};
    for (std::size_t i = 0; i < 1000; ++i) {
        const double t = static_cast<double>(multinomial_uniform_at(12, i)) * 10.0;
        ASSERT_EQ(p[i], std::upper_bound(std::begin(running), std::end(running), t) - std::begin(running)) << i;
    }

    DeviceArray<float> one_hot(std::vector<float>{0.0f, 2.0f, 0.0f});
    DeviceArray<std::int64_t> same(64);
    sample_multinomial_device(one_hot.get(), same.get(), 3, 64, true, 13, nullptr);
    EXPECT_EQ(same.host(), std::vector<std::int64_t>(64, 1));
}

TEST(RandomDeviceMultinomial, WithoutReplacementTakesTheLargestGumbelKeys) {
    std::vector<float> host_weights(1000);
    for (std::size_t i = 0; i < host_weights.size(); ++i) host_weights[i] = static_cast<float>(i % 7);
    DeviceArray<float> weights(host_weights);
    DeviceArray<std::int64_t> picks(100);
    sample_multinomial_device(weights.get(), picks.get(), 1000, 100, false, 14, nullptr);
    const auto p = picks.host();
    std::vector<bool> chosen(1000, false);
    float smallest_chosen = std::numeric_limits<float>::infinity();
    for (std::size_t s = 0; s < p.size(); ++s) {
        ASSERT_TRUE(p[s] >= 0 && p[s] < 1000);
        ASSERT_FALSE(chosen[static_cast<std::size_t>(p[s])]) << "index drawn twice";
        chosen[static_cast<std::size_t>(p[s])] = true;
        const float key = gumbel_key_at(14, static_cast<std::uint64_t>(p[s]), host_weights[static_cast<std::size_t>(p[s])]);
        ASSERT_LE(key, smallest_chosen) << "keys not in descending order at " << s;
        smallest_chosen = key;
    }
    for (std::size_t j = 0; j < 1000; ++j) {
        if (!chosen[j]) {
            ASSERT_LE(gumbel_key_at(14, j, host_weights[j]), smallest_chosen) << j;
        }
    }

    // All of them: a permutation.
    DeviceArray<std::int64_t> all(1000);
    sample_multinomial_device(weights.get(), all.get(), 1000, 1000, false, 15, nullptr);
    auto a = all.host();
    std::sort(a.begin(), a.end());
    std::vector<std::int64_t> iota(1000);
    std::iota(iota.begin(), iota.end(), 0);
    EXPECT_EQ(a, iota);
}

TEST(RandomDeviceMultinomial, ValidatesTheWeightsOnTheDevice) {
    DeviceArray<std::int64_t> picks(2);
    DeviceArray<float> negative(std::vector<float>{1.0f, -1.0f, 5.0f});
    EXPECT_THAT(thrown_text([&] { sample_multinomial_device(negative.get(), picks.get(), 3, 2, true, 1, nullptr); }),
                HasSubstr(contract_text("invalid_count == 0", "multinomial weights must be finite and non-negative")));
    DeviceArray<float> nan(std::vector<float>{kNaN, 1.0f});
    EXPECT_THAT(thrown_text([&] { sample_multinomial_device(nan.get(), picks.get(), 2, 2, false, 1, nullptr); }),
                HasSubstr(contract_text("invalid_count == 0", "multinomial weights must be finite and non-negative")));
    DeviceArray<float> zeros(std::vector<float>{0.0f, 0.0f});
    EXPECT_THAT(thrown_text([&] { sample_multinomial_device(zeros.get(), picks.get(), 2, 2, true, 1, nullptr); }),
                HasSubstr(contract_text("std::isfinite(sum) && sum > 0.0",
                                        "multinomial weights must have a positive finite sum")));
    DeviceArray<float> ok(std::vector<float>{1.0f, 1.0f});
    EXPECT_THAT(thrown_text([&] { sample_multinomial_device(ok.get(), picks.get(), 2, 3, false, 1, nullptr); }),
                HasSubstr("multinomial sample count exceeds weights without replacement"));
}

TEST(RandomDeviceMultinomial, SameSeedSameSamples) {
    DeviceArray<float> weights(std::vector<float>{0.5f, 1.0f, 2.0f, 4.0f, 8.0f, 16.0f});
    DeviceArray<std::int64_t> a(6);
    DeviceArray<std::int64_t> b(6);
    sample_multinomial_device(weights.get(), a.get(), 6, 6, false, 99, nullptr);
    sample_multinomial_device(weights.get(), b.get(), 6, 6, false, 99, nullptr);
    EXPECT_EQ(a.host(), b.host());
}

}  // namespace
}  // namespace vnh::core::random
