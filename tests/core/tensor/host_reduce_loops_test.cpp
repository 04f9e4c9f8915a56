#include "core/tensor/host_reduce_loops.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/tensor/tensor.hpp"
#include "tests/core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

ReductionPlan plan_of(const TensorShape& shape, std::vector<int> axes, DataType result) {
    ReductionPlan plan;
    plan.axes = std::move(axes);
    plan.result_dtype = result;
    plan.reduce_count = 1;
    for (std::uint64_t d = 0; d < shape.rank(); ++d) {
        bool reduced = false;
        for (const int a : plan.axes) reduced = reduced || static_cast<std::uint64_t>(a) == d;
        if (reduced) {
            plan.reduce_count *= shape[d];
        } else {
            plan.output_dims.push_back(shape[d]);
        }
    }
    return plan;
}

std::size_t outputs_of(const ReductionPlan& plan) {
    std::size_t n = 1;
    for (const auto d : plan.output_dims) n *= d;
    return n;
}

std::vector<float> reduce_floats(const std::vector<float>& in, const TensorShape& shape, std::vector<int> axes,
                                 ReduceOp op) {
    const ReductionPlan plan = plan_of(shape, std::move(axes), DataType::Float32);
    std::vector<float> out(outputs_of(plan), -99.0f);
    reduce_float32_cpu(in.data(), out.data(), shape, plan, op, out.size());
    return out;
}

std::string failure_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

TEST(HostReduceFloat32, FullAndPartialMeans) {
    EXPECT_EQ(reduce_floats({1.0f, 2.0f}, TensorShape({2}), {0}, ReduceOp::Mean), (std::vector<float>{1.5f}));
    EXPECT_EQ(reduce_floats({1, 2, 3, 4, 5, 6}, TensorShape({2, 3}), {1}, ReduceOp::Mean),
              (std::vector<float>{2.0f, 5.0f}));
    EXPECT_EQ(reduce_floats({1, 2, 3, 4, 5, 6}, TensorShape({2, 3}), {0}, ReduceOp::Sum),
              (std::vector<float>{5.0f, 7.0f, 9.0f}));
}

TEST(HostReduceFloat32, PartialOrderOverSeveralAxes) {
    // [2, 3, 2] reduced over dims 0 and 2: output per middle index.
    std::vector<float> in(12);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    EXPECT_EQ(reduce_floats(in, TensorShape({2, 3, 2}), {0, 2}, ReduceOp::Sum),
              (std::vector<float>{0 + 1 + 6 + 7, 2 + 3 + 8 + 9, 4 + 5 + 10 + 11}));
    EXPECT_EQ(reduce_floats(in, TensorShape({2, 3, 2}), {1}, ReduceOp::Prod),
              (std::vector<float>{0 * 2 * 4, 1 * 3 * 5, 6 * 8 * 10, 7 * 9 * 11}));
}

TEST(HostReduceFloat32, NaNAndSignedZeros) {
    const auto partial_max = reduce_floats({1.0f, kNaN, 3.0f, 4.0f}, TensorShape({2, 2}), {1}, ReduceOp::Max);
    EXPECT_TRUE(std::isnan(partial_max[0]));
    EXPECT_EQ(partial_max[1], 4.0f);
    EXPECT_TRUE(std::isnan(reduce_floats({kNaN, 1.0f}, TensorShape({2}), {0}, ReduceOp::Min)[0]));
    for (const auto& axes : {std::vector<int>{0}, std::vector<int>{1}}) {
        const TensorShape shape = axes[0] == 0 ? TensorShape({2}) : TensorShape({1, 2});
        const float max = reduce_floats({-0.0f, 0.0f}, shape, axes, ReduceOp::Max)[0];
        const float min = reduce_floats({-0.0f, 0.0f}, shape, axes, ReduceOp::Min)[0];
        EXPECT_FALSE(std::signbit(max));
        EXPECT_TRUE(std::signbit(min));
    }
}

TEST(HostReduceFloat32, RankZeroIsFull) {
    EXPECT_EQ(reduce_floats({7.5f}, TensorShape(), {}, ReduceOp::Sum), (std::vector<float>{7.5f}));
    EXPECT_EQ(reduce_floats({7.5f}, TensorShape(), {}, ReduceOp::Max), (std::vector<float>{7.5f}));
}

struct FloatCase {
    const char* name;
    std::vector<float> input;
    std::vector<std::uint64_t> shape;
    std::vector<int> axes;
    ReduceOp op;
    std::vector<float> expected;
};

// 2^24 + 1 + 1 is 2^24 in float arithmetic; a double accumulator keeps both ones.
TEST(HostReduceFloat32, SumsAndMeansAccumulateInDouble) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::vector<FloatCase> cases{
        {"full sum", {16777216.0f, 1.0f, 1.0f}, {3}, {0}, ReduceOp::Sum, {16777218.0f}},
        {"partial sum", {16777216.0f, 1.0f, 1.0f, 2.0f, 2.0f, 2.0f}, {2, 3}, {1}, ReduceOp::Sum, {16777218.0f, 6.0f}},
        {"full mean", {16777216.0f, 1.0f, 1.0f, 0.0f}, {4}, {0}, ReduceOp::Mean, {4194304.5f}},
        {"partial mean", {16777216.0f, 1.0f, 1.0f, 0.0f}, {1, 4}, {1}, ReduceOp::Mean, {4194304.5f}},
        {"partial max of -inf", {-kInf, -kInf}, {1, 2}, {1}, ReduceOp::Max, {-kInf}},
        {"partial min of +inf", {kInf, kInf}, {1, 2}, {1}, ReduceOp::Min, {kInf}},
        {"full product in float", {1e20f, 1e20f, 0.0f}, {3}, {0}, ReduceOp::Prod, {std::nanf("")}},
        {"rank zero mean", {2.5f}, {}, {}, ReduceOp::Mean, {2.5f}},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> got = reduce_floats(c.input, TensorShape(c.shape), c.axes, c.op);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(c.expected[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << got[i];
            } else {
                EXPECT_EQ(got[i], c.expected[i]);
            }
        }
    }
}

TEST(HostReduceFloat32, UnsupportedOperations) {
    float out = 0.0f;
    const float in[2] = {1.0f, 2.0f};
    const TensorShape full({2});
    const std::string a = failure_text(
        [&] { reduce_float32_cpu(in, &out, full, plan_of(full, {0}, DataType::Float32), ReduceOp::Any, 1); });
    EXPECT_NE(a.find("full CPU Float32 reduction encountered an unsupported operation"), std::string::npos) << a;
    const TensorShape partial({1, 2});
    const std::string b = failure_text(
        [&] { reduce_float32_cpu(in, &out, partial, plan_of(partial, {1}, DataType::Float32), ReduceOp::Std, 1); });
    EXPECT_NE(b.find("VNH boundary contract failed: false — CPU Float32 reduction encountered an unsupported operation"),
              std::string::npos)
        << b;
}

struct Int32Case {
    std::vector<std::int32_t> values;
    ReduceOp op;
    DataType result;
    std::int64_t expected;
};

TEST(HostReduceInt32, FullReductions) {
    const std::vector<Int32Case> cases{
        {{2147483647, 1}, ReduceOp::Sum, DataType::Int64, 2147483648LL},
        {{-2, 3}, ReduceOp::Prod, DataType::Int64, -6},
        {{5, 5, -1}, ReduceOp::Max, DataType::Int32, 5},
        {{5, -7, -1}, ReduceOp::Min, DataType::Int32, -7},
    };
    for (const auto& c : cases) {
        const TensorShape shape({c.values.size()});
        const ReductionPlan plan = plan_of(shape, {0}, c.result);
        std::int64_t out = 0;
        reduce_int32_cpu(c.values.data(), &out, shape, {1}, plan, c.op, 1);
        const std::int64_t got = c.result == DataType::Int64 ? out : static_cast<std::int32_t>(out);
        EXPECT_EQ(got, c.expected) << static_cast<int>(c.op);
    }
}

TEST(HostReduceInt32, PartialReductions) {
    const std::vector<std::int32_t> in{1, 2, 3, 4, 5, 6};
    const TensorShape shape({2, 3});
    std::vector<std::int64_t> sums(3);
    reduce_int32_cpu(in.data(), sums.data(), shape, {3, 1}, plan_of(shape, {0}, DataType::Int64), ReduceOp::Sum, 3);
    EXPECT_EQ(sums, (std::vector<std::int64_t>{5, 7, 9}));
    std::vector<std::int32_t> maxima(2);
    reduce_int32_cpu(in.data(), maxima.data(), shape, {3, 1}, plan_of(shape, {1}, DataType::Int32), ReduceOp::Max, 2);
    EXPECT_EQ(maxima, (std::vector<std::int32_t>{3, 6}));
    std::vector<std::int64_t> products(2);
    reduce_int32_cpu(in.data(), products.data(), shape, {3, 1}, plan_of(shape, {1}, DataType::Int64), ReduceOp::Prod,
                     2);
    EXPECT_EQ(products, (std::vector<std::int64_t>{6, 120}));
}

TEST(HostReduceInt32, ContractFailures) {
    const std::int32_t in[2] = {1, 2};
    std::int64_t out = 0;
    const TensorShape shape({2});
    const ReductionPlan sum_plan = plan_of(shape, {0}, DataType::Int64);
    const ReductionPlan int32_plan = plan_of(shape, {0}, DataType::Int32);
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const std::vector<Case> cases{
        {[&] { reduce_int32_cpu(nullptr, &out, shape, {1}, sum_plan, ReduceOp::Sum, 1); },
         "input != nullptr && output != nullptr — Int32 CPU reduction requires valid input and output pointers"},
        {[&] { reduce_int32_cpu(in, &out, shape, {1, 1}, sum_plan, ReduceOp::Sum, 1); },
         "strides.size() == rank — Int32 CPU reduction shape and stride ranks must match"},
        {[&] { reduce_int32_cpu(in, &out, shape, {1}, sum_plan, ReduceOp::Sum, 2); },
         "output_elements == 1 — full Int32 reduction must produce one output element"},
        {[&] { reduce_int32_cpu(in, &out, shape, {1}, int32_plan, ReduceOp::Sum, 1); },
         "plan.result_dtype == DataType::Int64 — Int32 sum requires Int64 output"},
        {[&] { reduce_int32_cpu(in, &out, shape, {1}, int32_plan, ReduceOp::Prod, 1); },
         "plan.result_dtype == DataType::Int64 — Int32 product requires Int64 output"},
        {[&] { reduce_int32_cpu(in, &out, shape, {1}, sum_plan, ReduceOp::Max, 1); },
         "plan.result_dtype == DataType::Int32 — Int32 max requires Int32 output"},
        {[&] { reduce_int32_cpu(in, &out, shape, {1}, sum_plan, ReduceOp::Min, 1); },
         "plan.result_dtype == DataType::Int32 — Int32 min requires Int32 output"},
        {[&] { reduce_int32_cpu(in, &out, shape, {1}, sum_plan, ReduceOp::Mean, 1); },
         "false — full Int32 CPU reduction encountered an unsupported operation"},
        {[&] {
             const TensorShape partial({1, 2});
             reduce_int32_cpu(in, &out, partial, {2, 1}, plan_of(partial, {1}, DataType::Int64), ReduceOp::Any, 1);
         },
         "false — Int32 CPU reduction encountered an unsupported operation"},
    };
    for (const auto& c : cases) {
        const std::string text = failure_text(c.call);
        EXPECT_NE(text.find("VNH boundary contract failed: " + c.text), std::string::npos) << text;
    }
}

TEST(HostReduceBool, FullReductions) {
    const std::vector<std::uint8_t> in{1, 0, 1};
    const TensorShape shape({3});
    std::int64_t wide = -1;
    reduce_bool_cpu(in.data(), &wide, shape, plan_of(shape, {0}, DataType::Int64), ReduceOp::Sum, 1);
    EXPECT_EQ(wide, 2);
    reduce_bool_cpu(in.data(), &wide, shape, plan_of(shape, {0}, DataType::Int64), ReduceOp::Prod, 1);
    EXPECT_EQ(wide, 0);
    std::uint8_t flag = 7;
    reduce_bool_cpu(in.data(), &flag, shape, plan_of(shape, {0}, DataType::Bool), ReduceOp::Any, 1);
    EXPECT_EQ(flag, 1);
    reduce_bool_cpu(in.data(), &flag, shape, plan_of(shape, {0}, DataType::Bool), ReduceOp::All, 1);
    EXPECT_EQ(flag, 0);
    const std::vector<std::uint8_t> nonzero{2, 255};
    reduce_bool_cpu(nonzero.data(), &flag, TensorShape({2}), plan_of(TensorShape({2}), {0}, DataType::Bool),
                    ReduceOp::All, 1);
    EXPECT_EQ(flag, 1);
}

TEST(HostReduceBool, PartialAnyAll) {
    const std::vector<std::uint8_t> in{0, 0, 0, 1};
    const TensorShape shape({2, 2});
    std::vector<std::uint8_t> any(2, 9);
    reduce_bool_cpu(in.data(), any.data(), shape, plan_of(shape, {1}, DataType::Bool), ReduceOp::Any, 2);
    EXPECT_EQ(any, (std::vector<std::uint8_t>{0, 1}));
    std::vector<std::uint8_t> all(2, 9);
    reduce_bool_cpu(in.data(), all.data(), shape, plan_of(shape, {0}, DataType::Bool), ReduceOp::All, 2);
    EXPECT_EQ(all, (std::vector<std::uint8_t>{0, 0}));
}

TEST(HostReduceBool, UnsupportedOperation) {
    const std::uint8_t in[1] = {1};
    std::int64_t out = 0;
    const std::string text = failure_text([&] {
        reduce_bool_cpu(in, &out, TensorShape({1}), plan_of(TensorShape({1}), {0}, DataType::Int64), ReduceOp::Std, 1);
    });
    EXPECT_NE(text.find("CPU Bool reduction encountered an unsupported operation"), std::string::npos) << text;
}

// The loops are the reference semantics of Tensor::reduce on the host.
TEST(HostReduceLoops, AgreeWithTensorReduceOnCpu) {
    const TensorShape shape({3, 4, 5});
    std::vector<float> values(shape.elements());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i)) * 3.0f;
    values[17] = -0.0f;
    const Tensor input = testing::floats(values, shape, Device::CPU);
    for (const auto& axes : {std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{2}, std::vector<int>{0, 2},
                             std::vector<int>{0, 1, 2}}) {
        for (const ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min, ReduceOp::Prod}) {
            const std::vector<float> expected = reduce_floats(values, shape, axes, op);
            const std::vector<float> got = input.reduce(op, ReduceArgs{axes, false}).to_vector();
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i], expected[i]) << "op " << static_cast<int>(op) << " axes " << axes.size() << " at " << i;
            }
        }
    }
}

TEST(HostReduceLoops, Int32AndBoolAgreeWithTensorReduceOnCpu) {
    const TensorShape shape({2, 3});
    const std::vector<std::int32_t> values{2147483647, 1, -5, 7, -2, 3};
    const Tensor input = testing::ints(values, shape, Device::CPU);
    for (const int axis : {0, 1}) {
        std::vector<std::int64_t> sums(axis == 0 ? 3 : 2);
        reduce_int32_cpu(values.data(), sums.data(), shape, {3, 1}, plan_of(shape, {axis}, DataType::Int64),
                         ReduceOp::Sum, sums.size());
        const Tensor got = input.reduce(ReduceOp::Sum, ReduceArgs{{axis}, false});
        EXPECT_EQ(got.dtype(), DataType::Int64);
        EXPECT_EQ(got.to_vector_int64(), sums);
        std::vector<std::int32_t> minima(sums.size());
        reduce_int32_cpu(values.data(), minima.data(), shape, {3, 1}, plan_of(shape, {axis}, DataType::Int32),
                         ReduceOp::Min, minima.size());
        EXPECT_EQ(input.reduce(ReduceOp::Min, ReduceArgs{{axis}, false}).to_vector_int(),
                  std::vector<int>(minima.begin(), minima.end()));
    }
    const std::vector<std::uint8_t> flags{0, 0, 0, 1};
    std::vector<std::uint8_t> any(2);
    reduce_bool_cpu(flags.data(), any.data(), TensorShape({2, 2}), plan_of(TensorShape({2, 2}), {1}, DataType::Bool),
                    ReduceOp::Any, 2);
    const Tensor bools = Tensor::from_vector(std::vector<bool>{false, false, false, true}, TensorShape({2, 2}),
                                             Device::CPU);
    EXPECT_EQ(bools.any(1, false).to_vector_uint8(), any);
}

// --- shapes that cut slices into runs, fold outputs in blocks or gather them ---------------

struct ShapeCase {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::vector<int> axes;
};

// Long rows (several runs per slice), long columns (blocks of neighbouring outputs, several
// runs), outputs interleaved with the reduced axis (blocks gathered), a full reduction of
// several runs, two reduced axes around a kept one, and a reduction of size-1 dimensions.
const std::vector<ShapeCase>& shape_cases() {
    static const std::vector<ShapeCase> cases{
        {"long rows", {37, 9001}, {1}},
        {"long columns", {9001, 37}, {0}},
        {"interleaved", {50, 301, 3}, {1}},
        {"full", {100003}, {0}},
        {"outer and inner", {40, 30, 50}, {0, 2}},
        {"unit dimensions", {1, 7, 1}, {0, 2}},
    };
    return cases;
}

// Magnitudes spread over many binades, so the order of a sum shows in its low bits, with
// signed zeros and (optionally) one NaN.
std::vector<float> varied_values(std::uint64_t n, bool with_nan) {
    std::vector<float> values(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const float m = std::sin(static_cast<float>(i) * 0.37f) * std::ldexp(1.0f, static_cast<int>(i % 40) - 20);
        values[i] = m;
    }
    if (n > 10) {
        values[3] = -0.0f;
        values[n / 2] = 0.0f;
    }
    if (with_nan && n > 100) values[n / 3] = kNaN;
    return values;
}

std::uint64_t count_of(const std::vector<std::uint64_t>& shape) {
    std::uint64_t n = 1;
    for (const auto d : shape) n *= d;
    return n;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Every input element added into its output in storage order, in double.
template <class T>
std::vector<double> reference_sums(const std::vector<T>& in, const TensorShape& shape, const ReductionPlan& plan) {
    const std::size_t rank = shape.rank();
    std::vector<double> out(outputs_of(plan), 0.0);
    std::vector<std::uint64_t> index(rank, 0);
    for (std::uint64_t flat = 0; flat < in.size(); ++flat) {
        std::uint64_t o = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            bool reduced = false;
            for (const int a : plan.axes) reduced = reduced || static_cast<std::size_t>(a) == d;
            if (!reduced) o = o * shape[d] + index[d];
        }
        out[o] += in[flat];
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    return out;
}

TEST(HostReduceLoops, LargeShapesAgreeWithAStraightforwardLoop) {
    for (const ShapeCase& c : shape_cases()) {
        SCOPED_TRACE(c.name);
        const TensorShape shape(c.shape);
        const std::vector<float> in = varied_values(count_of(c.shape), false);
        const ReductionPlan plan = plan_of(shape, c.axes, DataType::Float32);
        const std::vector<double> expected = reference_sums(in, shape, plan);
        const std::vector<float> sums = reduce_floats(in, shape, c.axes, ReduceOp::Sum);
        ASSERT_EQ(sums.size(), expected.size());
        for (std::size_t i = 0; i < sums.size(); ++i) {
            EXPECT_NEAR(sums[i], expected[i], 1e-6 * std::fabs(expected[i]) + 1e-30) << i;
        }
        // Integer sums are exact, whatever the order.
        std::vector<std::int32_t> ints(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) ints[i] = static_cast<std::int32_t>(in[i] * 1000.0f);
        std::vector<std::int64_t> int_sums(outputs_of(plan));
        std::vector<std::size_t> strides(shape.rank(), 1);
        for (std::size_t d = shape.rank(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
        reduce_int32_cpu(ints.data(), int_sums.data(), shape, strides, plan_of(shape, c.axes, DataType::Int64),
                         ReduceOp::Sum, int_sums.size());
        const std::vector<double> int_expected = reference_sums(ints, shape, plan);
        for (std::size_t i = 0; i < int_sums.size(); ++i) EXPECT_EQ(static_cast<double>(int_sums[i]), int_expected[i]);
    }
}

// Slices are cut into runs by the shape alone and the runs joined in order, so one thread
// and sixteen give the same bits for every operation and layout.
TEST(HostReduceLoops, ResultsDoNotDependOnTheThreadCount) {
    auto run_all = [](std::size_t threads) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        std::vector<std::vector<float>> floats;
        std::vector<std::vector<std::int64_t>> counts;
        for (const ShapeCase& c : shape_cases()) {
            const TensorShape shape(c.shape);
            const std::vector<float> in = varied_values(count_of(c.shape), true);
            for (const ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min, ReduceOp::Prod}) {
                floats.push_back(reduce_floats(in, shape, c.axes, op));
            }
            std::vector<float> near_one(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) near_one[i] = 1.0f + in[i] * 1e-3f;
            floats.push_back(reduce_floats(near_one, shape, c.axes, ReduceOp::Prod));
            std::vector<std::uint8_t> flags(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) flags[i] = in[i] > 0.0f ? 1 : 0;
            const ReductionPlan plan = plan_of(shape, c.axes, DataType::Int64);
            std::vector<std::int64_t> trues(outputs_of(plan));
            reduce_bool_cpu(flags.data(), trues.data(), shape, plan, ReduceOp::Sum, trues.size());
            counts.push_back(trues);
            // The public path: Tensor::reduce of a host tensor runs the same loops.
            floats.push_back(testing::floats(in, shape, Device::CPU).sum(c.axes, false).to_vector());
        }
        return std::make_pair(floats, counts);
    };
    const auto one = run_all(1);
    const auto many = run_all(16);
    ASSERT_EQ(one.first.size(), many.first.size());
    for (std::size_t i = 0; i < one.first.size(); ++i) EXPECT_TRUE(same_bits(one.first[i], many.first[i])) << i;
    ASSERT_EQ(one.second.size(), many.second.size());
    for (std::size_t i = 0; i < one.second.size(); ++i) EXPECT_EQ(one.second[i], many.second[i]) << i;
}

// Outputs whose slices hold no element get the fold of nothing.
TEST(HostReduceLoops, EmptySlicesGiveTheIdentity) {
    const TensorShape shape({0, 3});
    const std::vector<float> none;
    EXPECT_EQ(reduce_floats(none, shape, {0}, ReduceOp::Sum), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(reduce_floats(none, shape, {0}, ReduceOp::Prod), (std::vector<float>{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(reduce_floats(none, shape, {0}, ReduceOp::Max)[0], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(reduce_floats(none, shape, {0}, ReduceOp::Mean)[2]));
    std::vector<std::uint8_t> all(3, 9);
    reduce_bool_cpu(nullptr, all.data(), shape, plan_of(shape, {0}, DataType::Bool), ReduceOp::All, all.size());
    EXPECT_EQ(all, (std::vector<std::uint8_t>{1, 1, 1}));
}

} // namespace
} // namespace vnh::core
