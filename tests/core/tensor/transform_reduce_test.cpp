#include "core/tensor/kernels/transform_reduce.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/tensor/kernels/launch_functors.hpp"
#include "core/tensor/kernels/launch_support.hpp"

namespace vnh::core::tensor_ops {
namespace {

using K = internal::LazyPointwiseOpKind;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

FusedPointwiseOpChain chain_of(std::initializer_list<FusedPointwiseOp> steps) {
    FusedPointwiseOpChain chain;
    for (const FusedPointwiseOp& s : steps) chain.ops[chain.count++] = s;
    return chain;
}

FusedPointwiseOp scalar_step(K kind, float s) { return FusedPointwiseOp{static_cast<std::uint8_t>(kind), s, nullptr}; }
FusedPointwiseOp unary_step(K kind) { return FusedPointwiseOp{static_cast<std::uint8_t>(kind), 0.0f, nullptr}; }

std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

float reduce_whole(const std::vector<float>& in, const FusedPointwiseOpChain& chain, ReduceOp op) {
    float out = 12345.0f;
    launch_fused_transform_reduce(in.data(), &out, in.size(), chain, op, nullptr);
    return out;
}

std::vector<float> run_chain(const std::vector<float>& in, const FusedPointwiseOpChain& chain) {
    std::vector<float> out(in.size(), -7.0f);
    launch_fused_pointwise_chain(in.data(), out.data(), in.size(), chain, nullptr);
    return out;
}

TEST(FusedChain, EmptyChainCopiesInput) {
    const std::vector<float> in = random_values(1001, 1);
    EXPECT_EQ(run_chain(in, FusedPointwiseOpChain{}), in);
}

TEST(FusedChain, OrderMatters) {
    const std::vector<float> in{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    const auto add_then_mul = run_chain(in, chain_of({scalar_step(K::AddScalar, 1), scalar_step(K::MulScalar, 2)}));
    const auto mul_then_add = run_chain(in, chain_of({scalar_step(K::MulScalar, 2), scalar_step(K::AddScalar, 1)}));
    EXPECT_EQ(add_then_mul, (std::vector<float>{4, 6, 8, 10, 12}));
    EXPECT_EQ(mul_then_add, (std::vector<float>{3, 5, 7, 9, 11}));
}

TEST(FusedChain, SixteenStepsAllApplied) {
    FusedPointwiseOpChain chain;
    for (int s = 0; s < kMaxFusedPointwiseOps; ++s) chain.ops[chain.count++] = scalar_step(K::AddScalar, 1.0f);
    EXPECT_EQ(run_chain({0.0f, 1.0f, 2.0f, 3.0f}, chain), (std::vector<float>{16, 17, 18, 19}));
}

TEST(FusedChain, MisalignedOperandMatchesAlignedResult) {
    const std::vector<float> in = random_values(64, 2);
    const std::vector<float> operand_storage = random_values(65, 3);
    const std::vector<float> aligned_operand(operand_storage.begin() + 1, operand_storage.end());
    const auto chain_with = [](const float* y) {
        return chain_of({FusedPointwiseOp{static_cast<std::uint8_t>(K::MulTensor), 0.0f, y}, unary_step(K::Abs)});
    };
    const auto misaligned = run_chain(in, chain_with(operand_storage.data() + 1));
    const auto aligned = run_chain(in, chain_with(aligned_operand.data()));
    EXPECT_EQ(misaligned, aligned);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(aligned[i], std::fabs(in[i] * aligned_operand[i]));
}

TEST(FusedChain, RoundReluSignSpecialValues) {
    const std::vector<float> in{2.5f, 3.5f, -0.4f, kNaN, kInf, -kInf};
    const auto rounded = run_chain(in, chain_of({unary_step(K::Round)}));
    EXPECT_EQ(rounded[0], 2.0f);
    EXPECT_EQ(rounded[1], 4.0f);
    EXPECT_EQ(rounded[2], 0.0f);
    EXPECT_TRUE(std::signbit(rounded[2]));
    EXPECT_TRUE(std::isnan(rounded[3]));
    EXPECT_EQ(rounded[4], kInf);
    EXPECT_EQ(rounded[5], -kInf);
    EXPECT_TRUE(std::isnan(run_chain({kNaN}, chain_of({unary_step(K::Relu)}))[0]));
    EXPECT_EQ(run_chain({kNaN, -3.0f, 0.0f, 2.0f}, chain_of({unary_step(K::Sign)})),
              (std::vector<float>{0.0f, -1.0f, 0.0f, 1.0f}));
}

TEST(FusedChain, UnknownCodesLeaveValue) {
    FusedPointwiseOpChain chain;
    chain.ops[0].op = 8;
    chain.ops[1].op = 9;
    chain.ops[2].op = 99;
    chain.count = 3;
    EXPECT_EQ(run_chain({1.5f, -2.0f}, chain), (std::vector<float>{1.5f, -2.0f}));
}

TEST(FusedChain, CountsOneLaunchAndNothingWhenEmpty) {
    const std::vector<float> in(10, 1.0f);
    std::vector<float> out(10);
    const std::uint64_t before = tensor_kernel_launch_count();
    launch_fused_pointwise_chain(in.data(), out.data(), 0, FusedPointwiseOpChain{}, nullptr);
    EXPECT_EQ(tensor_kernel_launch_count(), before);
    launch_fused_pointwise_chain(in.data(), out.data(), in.size(), FusedPointwiseOpChain{}, nullptr);
    EXPECT_EQ(tensor_kernel_launch_count(), before + 1);
}

// Steps follow the device rules: subnormals flush, exp and log take the base-2 forms.
TEST(FusedChain, StepsFollowTheDeviceRules) {
    namespace lo = launch_ops;
    struct Case {
        const char* name;
        FusedPointwiseOp step;
        float (*rule)(float);
    };
    const std::vector<Case> cases{
        {"exp", unary_step(K::Exp), [](float x) { return lo::exp_op{}(x); }},
        {"log", unary_step(K::Log), [](float x) { return lo::log_op{}(x); }},
        {"sigmoid", unary_step(K::Sigmoid), [](float x) { return lo::sigmoid_op{}(x); }},
        {"tanh", unary_step(K::Tanh), [](float x) { return lo::tanh_op{}(x); }},
        {"rsqrt", unary_step(K::Rsqrt), [](float x) { return lo::rsqrt_op{}(x); }},
        {"abs", unary_step(K::Abs), [](float x) { return lo::abs_op{}(x); }},
        {"add 0", scalar_step(K::AddScalar, 0.0f), [](float x) { return lo::add_op{}(0.0f, x); }},
        {"div 3", scalar_step(K::DivScalar, 3.0f), [](float x) { return lo::div_op{}(x, 3.0f); }},
    };
    std::vector<float> in = random_values(1000, 9);
    in[1] = 1e-40f;
    in[2] = -1e-40f;
    in[3] = kNaN;
    in[4] = 0.0f;
    for (const Case& c : cases) {
        const auto out = run_chain(in, chain_of({c.step}));
        for (std::size_t i = 0; i < in.size(); ++i) {
            const float expected = c.rule(in[i]);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(out[i])) << c.name << " at " << i;
            } else {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(expected))
                    << c.name << " at " << i << ": " << out[i] << " vs " << expected;
            }
        }
    }
    const auto flushed = run_chain({1e-40f, 1e-40f}, chain_of({unary_step(K::Log)}));
    EXPECT_EQ(flushed[0], -kInf);
    const float sum = reduce_whole(std::vector<float>(64, 1e-40f), chain_of({scalar_step(K::MulScalar, 1.0f)}),
                                   ReduceOp::Sum);
    EXPECT_EQ(sum, 0.0f);
}

TEST(FusedAffine, ScalarAndVectorFormsAgree) {
    const std::vector<float> in = random_values(1027, 4);
    std::vector<float> aligned(in.size());
    std::vector<float> shifted(in.size() + 1);
    launch_fused_affine_transform(in.data(), aligned.data(), in.size(), 3.0f, -1.0f, nullptr);
    launch_fused_affine_transform(in.data(), shifted.data() + 1, in.size(), 3.0f, -1.0f, nullptr);
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(aligned[i], std::fma(3.0f, in[i], -1.0f));
        EXPECT_EQ(shifted[i + 1], aligned[i]);
    }
}

TEST(FusedAffine, InPlace) {
    std::vector<float> v{1.0f, 2.0f, 3.0f};
    launch_fused_affine_transform(v.data(), v.data(), v.size(), 2.0f, 0.5f, nullptr);
    EXPECT_EQ(v, (std::vector<float>{2.5f, 4.5f, 6.5f}));
}

TEST(FusedTransformReduce, MatchesReferenceLoops) {
    const std::vector<float> in = random_values(100003, 5);
    const auto chain = chain_of({scalar_step(K::MulScalar, 0.5f), unary_step(K::Abs)});
    double sum = 0.0;
    float max = -kInf;
    float min = kInf;
    for (const float x : in) {
        const float y = std::fabs(0.5f * x);
        sum += y;
        max = std::max(max, y);
        min = std::min(min, y);
    }
    EXPECT_NEAR(reduce_whole(in, chain, ReduceOp::Sum), sum, 1e-3 * sum);
    EXPECT_EQ(reduce_whole(in, chain, ReduceOp::Max), max);
    EXPECT_EQ(reduce_whole(in, chain, ReduceOp::Min), min);
    EXPECT_EQ(reduce_whole({1.0f, 2.0f, 3.0f, 4.0f}, FusedPointwiseOpChain{}, ReduceOp::Prod), 24.0f);
}

TEST(FusedTransformReduce, MeanIsSumTimesReciprocal) {
    const std::vector<float> in = random_values(777, 6);
    const float sum = reduce_whole(in, FusedPointwiseOpChain{}, ReduceOp::Sum);
    EXPECT_EQ(reduce_whole(in, FusedPointwiseOpChain{}, ReduceOp::Mean), std::fma(1.0f / 777.0f, sum, 0.0f));
}

TEST(FusedTransformReduce, MaxPropagatesNaN) {
    std::vector<float> in = random_values(5000, 7);
    in[4321] = kNaN;
    EXPECT_TRUE(std::isnan(reduce_whole(in, FusedPointwiseOpChain{}, ReduceOp::Max)));
    EXPECT_TRUE(std::isnan(reduce_whole(in, FusedPointwiseOpChain{}, ReduceOp::Min)));
}

TEST(FusedTransformReduce, CountsLaunchesAndEmptyIsUntouched) {
    const std::vector<float> in(50, 1.0f);
    const std::uint64_t before = tensor_kernel_launch_count();
    float out = 42.0f;
    launch_fused_transform_reduce(in.data(), &out, 0, FusedPointwiseOpChain{}, ReduceOp::Sum, nullptr);
    EXPECT_EQ(out, 42.0f);
    EXPECT_EQ(tensor_kernel_launch_count(), before);
    launch_fused_transform_reduce(in.data(), &out, in.size(), FusedPointwiseOpChain{}, ReduceOp::Sum, nullptr);
    EXPECT_EQ(tensor_kernel_launch_count(), before + 2);
    launch_fused_transform_reduce(in.data(), &out, in.size(), FusedPointwiseOpChain{}, ReduceOp::Mean, nullptr);
    EXPECT_EQ(tensor_kernel_launch_count(), before + 5);
    EXPECT_EQ(out, 1.0f);
}

struct SegmentCase {
    std::uint64_t segments;
    std::uint64_t segment_size;
};

class FusedSegmented : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(FusedSegmented, MatchesReference) {
    const auto [segments, size] = GetParam();
    const std::vector<float> in = random_values(segments * size, 8);
    const auto chain = chain_of({unary_step(K::Square)});
    for (const ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min}) {
        std::vector<float> out(segments, -1.0f);
        const std::uint64_t before = tensor_kernel_launch_count();
        launch_fused_segmented_transform_reduce(in.data(), out.data(), segments, size, chain, op, nullptr);
        EXPECT_EQ(tensor_kernel_launch_count(), before + 1);
        for (std::uint64_t s = 0; s < segments; ++s) {
            double sum = 0.0;
            float max = -kInf;
            float min = kInf;
            for (std::uint64_t j = 0; j < size; ++j) {
                const float y = in[s * size + j] * in[s * size + j];
                sum += y;
                max = std::max(max, y);
                min = std::min(min, y);
            }
            const double expected = op == ReduceOp::Sum    ? sum
                                    : op == ReduceOp::Mean ? sum / static_cast<double>(size)
                                    : op == ReduceOp::Max  ? max
                                                           : min;
            EXPECT_NEAR(out[s], expected, 1e-4 * (1.0 + std::fabs(expected))) << "segment " << s;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, FusedSegmented,
                         ::testing::Values(SegmentCase{7, 1}, SegmentCase{300, 31}, SegmentCase{5, 32},
                                           SegmentCase{2100, 40}, SegmentCase{3, 1000}));

TEST(FusedSegmentedEmpty, WritesAndCountsNothing) {
    std::vector<float> out{9.0f};
    const std::uint64_t before = tensor_kernel_launch_count();
    launch_fused_segmented_transform_reduce(nullptr, out.data(), 0, 4, FusedPointwiseOpChain{}, ReduceOp::Sum, nullptr);
    launch_fused_segmented_transform_reduce(nullptr, out.data(), 4, 0, FusedPointwiseOpChain{}, ReduceOp::Sum, nullptr);
    EXPECT_EQ(out[0], 9.0f);
    EXPECT_EQ(tensor_kernel_launch_count(), before);
}

} // namespace
} // namespace vnh::core::tensor_ops
