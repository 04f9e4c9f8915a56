#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/random_draws.hpp"
#include "core/tensor/random_generator.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every test starts from the same generator state.
class TensorRandomTest : public ::testing::Test {
protected:
    void SetUp() override { Tensor::manual_seed(42); }
};

TEST_F(TensorRandomTest, CpuUniformFollowsTheEngineInElementOrder) {
    const Tensor values = Tensor::uniform(TensorShape{2, 3}, -1.0f, 3.0f, Device::CPU);
    std::mt19937_64 engine(42);
    std::vector<float> expected;
    for (int i = 0; i < 6; ++i) {
        expected.push_back(random::canonical_float(engine()) * 4.0f + -1.0f);
    }
    EXPECT_EQ(raw_values<float>(values), expected);

    const Tensor ints = Tensor::uniform(TensorShape{4}, -2.7f, 3.9f, Device::CPU, DataType::Int32);
    for (const std::int32_t v : raw_values<std::int32_t>(ints)) {
        EXPECT_GE(v, -2);
        EXPECT_LE(v, 2);
    }
    EXPECT_EQ(raw_values<float>(Tensor::uniform(TensorShape{3}, 2.0f, 2.0f, Device::CPU)),
              std::vector<float>(3, 2.0f));
}

TEST_F(TensorRandomTest, SameSeedSameSequence) {
    const auto run = [] {
        std::vector<float> all;
        for (const Tensor& t : {Tensor::rand(TensorShape{5}, Device::CPU), Tensor::randn(TensorShape{5}, Device::CPU),
                                Tensor::bernoulli(TensorShape{5}, 0.5f, Device::CPU),
                                Tensor::rand(TensorShape{5}, Device::CUDA),
                                Tensor::randint(TensorShape{5}, 0, 10, Device::CUDA, DataType::Float32)}) {
            const auto v = raw_values<float>(t);
            all.insert(all.end(), v.begin(), v.end());
        }
        return all;
    };
    Tensor::manual_seed(7);
    const std::vector<float> first = run();
    const std::uint64_t seeds = RandomGenerator::instance().get_impl()->seed_counter();
    Tensor::manual_seed(7);
    EXPECT_EQ(run(), first);
    EXPECT_EQ(RandomGenerator::instance().get_impl()->seed_counter(), seeds);
    EXPECT_EQ(RandomGenerator::instance().get_seed(), 7u);
}

TEST_F(TensorRandomTest, DeviceUniformStaysInRange) {
    const auto values = raw_values<float>(Tensor::rand(TensorShape{1000}, Device::CUDA));
    for (const float v : values) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
    EXPECT_GT(std::set<float>(values.begin(), values.end()).size(), 900u);
    const auto ints = raw_values<std::int32_t>(Tensor::uniform(TensorShape{500}, 3.5f, 7.2f, Device::CUDA, DataType::Int32));
    for (const std::int32_t v : ints) {
        EXPECT_GE(v, 3);
        EXPECT_LT(v, 7);
    }
}

TEST_F(TensorRandomTest, UniformChecks) {
    const std::string ordered = contract_prefix(
        "std::isfinite(low) && std::isfinite(high) && ((args.dtype == DataType::Float32 && low <= high) || "
        "(args.dtype == DataType::Int32 && low < high))",
        "uniform/rand bounds must be finite and ordered");
    struct Case {
        LoadArgs::Args args;
        DataType dtype;
        std::string prefix;
    };
    using Bounds = std::pair<float, float>;
    const std::vector<Case> cases = {
        {0.5f, DataType::Float32,
         contract_prefix("(std::holds_alternative<std::pair<float, float>>(args.args))",
                         "uniform/rand load requires lower and upper bounds")},
        {Bounds{0, 1}, DataType::UInt8,
         contract_prefix("args.dtype == DataType::Float32 || args.dtype == DataType::Int32",
                         "uniform/rand supports only Float32 and Int32")},
        {Bounds{1, 0}, DataType::Float32, ordered},
        {Bounds{0, NAN}, DataType::Float32, ordered},
        {Bounds{2, 2}, DataType::Int32, ordered},
        {Bounds{0, 2147483648.0f}, DataType::Int32,
         contract_prefix("args.dtype != DataType::Int32 || (low >= "
                         "static_cast<float>(std::numeric_limits<int32_t>::lowest()) && high <= std::nextafter( "
                         "static_cast<float>(std::numeric_limits<int32_t>::max()), 0.0f))",
                         "Int32 uniform/rand bounds are outside the representable range")},
    };
    for (const Case& c : cases) {
        for (const Device device : kDevices) {
            EXPECT_THAT(thrown_text([&] {
                            (void)Tensor::load(LoadOp::Uniform, args_of(TensorShape{2}, device, c.dtype, c.args));
                        }),
                        StartsWith(c.prefix));
        }
    }
}

// Int32 bounds such as 0.5 and 0.9 are ordered but truncate to one integer: no value exists.
TEST_F(TensorRandomTest, Int32UniformWithEmptyTruncatedRangeIsRejected) {
    for (const Device device : kDevices) {
        EXPECT_THAT(thrown_text([&] { (void)Tensor::uniform(TensorShape{3}, 0.5f, 0.9f, device, DataType::Int32); }),
                    HasSubstr("Int32 uniform/rand bounds truncate to an empty integer range"));
        EXPECT_THAT(thrown_text([&] { (void)Tensor::uniform(TensorShape{3}, -0.9f, 0.9f, device, DataType::Int32); }),
                    HasSubstr("Int32 uniform/rand bounds truncate to an empty integer range"));
    }
}

TEST_F(TensorRandomTest, NormalValuesAndOddDeviceCounts) {
    for (const Device device : kDevices) {
        EXPECT_EQ(raw_values<float>(Tensor::normal(TensorShape{5}, 3.0f, 0.0f, device)), std::vector<float>(5, 3.0f));
        for (const std::uint64_t n : {1u, 7u, 8u, 4001u}) {
            const Tensor t = Tensor::normal(TensorShape{n}, 1.0f, 2.0f, device);
            EXPECT_EQ(t.numel(), n);
            for (const float v : raw_values<float>(t)) {
                ASSERT_TRUE(std::isfinite(v));
            }
        }
        const auto many = raw_values<float>(Tensor::randn(TensorShape{20000}, device));
        const double mean = std::accumulate(many.begin(), many.end(), 0.0) / many.size();
        EXPECT_NEAR(mean, 0.0, 0.05);
    }
    // The CPU values are the polar method's, drawn from the engine in order.
    Tensor::manual_seed(3);
    std::mt19937_64 engine(3);
    random::PolarNormalSampler sampler;
    std::vector<float> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back(sampler(engine, 0.5f, 2.0f));
    }
    EXPECT_EQ(raw_values<float>(Tensor::normal(TensorShape{5}, 0.5f, 2.0f, Device::CPU)), expected);
}

TEST_F(TensorRandomTest, NormalChecks) {
    EXPECT_THAT(thrown_text([] {
                    (void)Tensor::load(LoadOp::Normal, args_of(TensorShape{2}, Device::CPU, DataType::Float32, 1.0f));
                }),
                StartsWith(contract_prefix("(std::holds_alternative<std::pair<float, float>>(args.args))",
                                           "normal/randn load requires mean and standard deviation")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::randn(TensorShape{2}, Device::CPU, DataType::Int32); }),
                StartsWith(contract_prefix("args.dtype == DataType::Float32", "normal/randn supports only Float32")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::normal(TensorShape{2}, 0.0f, -1.0f, Device::CUDA); }),
                StartsWith(contract_prefix("std::isfinite(mean) && std::isfinite(std) && std >= 0.0f",
                                           "normal/randn requires finite mean and std >= 0")));
}

TEST_F(TensorRandomTest, RandintIntoEveryDtype) {
    for (const Device device : kDevices) {
        const auto ints = raw_values<std::int32_t>(Tensor::randint(TensorShape{400}, -3, 4, device, DataType::Int32));
        EXPECT_EQ(*std::min_element(ints.begin(), ints.end()), -3);
        EXPECT_EQ(*std::max_element(ints.begin(), ints.end()), 3);
        const auto floats = raw_values<float>(Tensor::randint(TensorShape{100}, 5, 7, device, DataType::Float32));
        for (const float v : floats) {
            EXPECT_TRUE(v == 5.0f || v == 6.0f) << v;
        }
        const auto bytes = raw_values<std::uint8_t>(Tensor::randint(TensorShape{20000}, 0, 256, device, DataType::UInt8));
        EXPECT_EQ(std::set<std::uint8_t>(bytes.begin(), bytes.end()).size(), 256u);
    }
}

TEST_F(TensorRandomTest, RandintChecks) {
    EXPECT_THAT(thrown_text([] {
                    (void)Tensor::load(LoadOp::Randint, args_of(TensorShape{2}, Device::CPU, DataType::Int32,
                                                                std::pair<float, float>{0, 1}));
                }),
                StartsWith(contract_prefix("(std::holds_alternative<std::pair<int, int>>(args.args))",
                                           "randint load requires integer lower and upper bounds")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::randint(TensorShape{2}, 0, 4, Device::CPU, DataType::Int64); }),
                StartsWith(contract_prefix(
                    "args.dtype == DataType::Int32 || args.dtype == DataType::Float32 || args.dtype == DataType::UInt8",
                    "randint encountered an unsupported dtype")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::randint(TensorShape{2}, 4, 4, Device::CUDA); }),
                StartsWith(contract_prefix("low < high", "randint requires low < high")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::randint(TensorShape{2}, 0, 257, Device::CPU, DataType::UInt8); }),
                StartsWith(contract_prefix("args.dtype != DataType::UInt8 || (low >= 0 && high <= 256)",
                                           "UInt8 randint bounds must be within [0, 256]")));
}

TEST_F(TensorRandomTest, BernoulliValuesAndChecks) {
    for (const Device device : kDevices) {
        EXPECT_EQ(raw_values<float>(Tensor::bernoulli(TensorShape{50}, 0.0f, device)), std::vector<float>(50, 0.0f));
        EXPECT_EQ(raw_values<float>(Tensor::bernoulli(TensorShape{50}, 1.0f, device)), std::vector<float>(50, 1.0f));
        const auto half = raw_values<float>(Tensor::bernoulli(TensorShape{4000}, 0.5f, device));
        const double ones = std::accumulate(half.begin(), half.end(), 0.0);
        EXPECT_NEAR(ones / 4000.0, 0.5, 0.05);
    }
    EXPECT_THAT(thrown_text([] {
                    (void)Tensor::load(LoadOp::Bernoulli, args_of(TensorShape{2}, Device::CPU, DataType::Float32,
                                                                  std::pair<float, float>{0, 1}));
                }),
                StartsWith(contract_prefix("std::holds_alternative<float>(args.args)",
                                           "bernoulli load requires a probability")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::bernoulli(TensorShape{2}, 0.5f, Device::CPU, DataType::Int32); }),
                StartsWith(contract_prefix("args.dtype == DataType::Float32",
                                           "bernoulli currently supports only Float32")));
    EXPECT_THAT(thrown_text([] { (void)Tensor::bernoulli(TensorShape{2}, 1.5f, Device::CPU); }),
                StartsWith(contract_prefix("std::isfinite(p) && p >= 0.0f && p <= 1.0f",
                                           "bernoulli probability must be in [0, 1]")));
}

Tensor multinomial_load(const Tensor* weights, std::uint64_t samples, bool replacement, Device device,
                        DataType dtype = DataType::Int64) {
    return Tensor::load(LoadOp::Multinomial,
                        args_of(TensorShape{samples}, device, dtype,
                                std::pair<void*, bool>{const_cast<Tensor*>(weights), replacement}));
}

TEST_F(TensorRandomTest, MultinomialWithoutReplacementIsAPermutation) {
    for (const Device device : kDevices) {
        const Tensor weights = Tensor::from_vector({1.0f, 2.0f, 3.0f, 4.0f, 0.5f}, TensorShape{5}, device);
        auto indices = raw_values<std::int64_t>(multinomial_load(&weights, 5, false, device));
        std::sort(indices.begin(), indices.end());
        EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));

        const Tensor one_hot = Tensor::from_vector({0.0f, 0.0f, 1.0f}, TensorShape{3}, device);
        EXPECT_EQ(raw_values<std::int64_t>(multinomial_load(&one_hot, 6, true, device)),
                  std::vector<std::int64_t>(6, 2));
    }
}

TEST_F(TensorRandomTest, MultinomialChecks) {
    const Tensor weights = Tensor::from_vector({1.0f, 2.0f}, TensorShape{2}, Device::CPU);
    const Tensor matrix = Tensor::zeros(TensorShape{2, 2}, Device::CPU);
    const Tensor ints = Tensor::from_vector({1, 2}, TensorShape{2}, Device::CPU);
    const Tensor zeros = Tensor::zeros(TensorShape{3}, Device::CPU);
    const Tensor negative = Tensor::from_vector({1.0f, -1.0f}, TensorShape{2}, Device::CPU);
    EXPECT_THAT(thrown_text([] {
                    (void)Tensor::load(LoadOp::Multinomial,
                                       args_of(TensorShape{1}, Device::CPU, DataType::Int64, 1.0f));
                }),
                StartsWith(contract_prefix("(std::holds_alternative<std::pair<void*, bool>>(args.args))",
                                           "multinomial load requires weights and replacement mode")));
    const std::string rank1 = contract_prefix("weights != nullptr && weights->is_valid() && weights->ndim() == 1",
                                              "multinomial requires a valid rank-1 weight tensor");
    EXPECT_THAT(thrown_text([] { (void)multinomial_load(nullptr, 1, true, Device::CPU); }), StartsWith(rank1));
    EXPECT_THAT(thrown_text([&] { (void)multinomial_load(&matrix, 1, true, Device::CPU); }), StartsWith(rank1));
    EXPECT_THAT(thrown_text([&] { (void)multinomial_load(&ints, 1, true, Device::CPU); }),
                StartsWith(contract_prefix("weights->dtype() == DataType::Float32",
                                           "multinomial weights must be Float32")));
    EXPECT_THAT(thrown_text([&] { (void)multinomial_load(&weights, 1, true, Device::CUDA); }),
                StartsWith(contract_prefix("args.device == weights->device()",
                                           "multinomial output and weights must use the same device")));
    EXPECT_THAT(thrown_text([&] { (void)multinomial_load(&weights, 1, true, Device::CPU, DataType::Int32); }),
                StartsWith(contract_prefix("args.dtype == DataType::Int64", "multinomial output must use Int64 dtype")));
    EXPECT_THAT(thrown_text([&] { (void)multinomial_load(&weights, 0, true, Device::CPU); }),
                StartsWith(contract_prefix("n > 0 && num_samples > 0",
                                           "multinomial requires non-empty weights and output")));
    EXPECT_THAT(thrown_text([&] { (void)multinomial_load(&weights, 3, false, Device::CPU); }),
                StartsWith(contract_prefix("replacement || num_samples <= n",
                                           "multinomial sample count exceeds weights without replacement")));
    EXPECT_THAT(thrown_text([&] { (void)multinomial_load(&zeros, 1, true, Device::CPU); }),
                HasSubstr("multinomial weights must have a positive finite sum"));
    EXPECT_THAT(thrown_text([&] { (void)multinomial_load(&negative, 1, true, Device::CPU); }),
                HasSubstr("multinomial weights must be finite and non-negative"));
}

TEST_F(TensorRandomTest, LikeFactoriesFollowTheTemplate) {
    const Tensor tmpl = Tensor::zeros(TensorShape{2, 4}, Device::CPU);
    const Tensor r = Tensor::rand_like(tmpl);
    EXPECT_EQ(r.shape(), tmpl.shape());
    EXPECT_EQ(r.device(), Device::CPU);
    EXPECT_EQ(r.dtype(), DataType::Float32);
    EXPECT_EQ(Tensor::randn_like(tmpl).shape(), tmpl.shape());
    EXPECT_THAT(thrown_text([] { (void)Tensor::rand_like(Tensor{}); }), HasSubstr("rand_like"));
    EXPECT_THAT(thrown_text([] { (void)Tensor::randn_like(Tensor{}); }), HasSubstr("randn_like"));
}

} // namespace
} // namespace vnh::core
