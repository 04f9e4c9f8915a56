#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/tensor/kernels/reduce_routes.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/reduction_plan.hpp"
#include "core/tensor/tensor.hpp"
#include "tests/core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using namespace testing;

constexpr float kInf = std::numeric_limits<float>::infinity();

Tensor bools(const std::vector<std::uint8_t>& values, const TensorShape& shape, Device device = Device::CPU) {
    return tensor_of(values, shape, device, DataType::Bool);
}

std::vector<std::uint64_t> dims_of(const Tensor& t) { return t.shape().dims().to_vector(); }

void expect_contract(const std::string& text, std::string_view condition, std::string_view message) {
    EXPECT_EQ(text.rfind(contract_prefix(condition, message), 0), 0u) << "[" << text << "] expected " << message;
}

// Elementwise |got - want| <= tolerance * max(1, |want|); NaN matches NaN.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tolerance,
                  std::string_view what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t k = 0; k < got.size(); ++k) {
        if (std::isnan(want[k])) {
            EXPECT_TRUE(std::isnan(got[k])) << what << " at " << k;
            continue;
        }
        EXPECT_NEAR(got[k], want[k], tolerance * std::max(1.0f, std::fabs(want[k]))) << what << " at " << k;
    }
}

class ReduceOnDevice : public ::testing::TestWithParam<Device> {};

INSTANTIATE_TEST_SUITE_P(Devices, ReduceOnDevice, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return std::string(device_name(info.param)); });

// --- plan ---------------------------------------------------------------------------------------

TEST(ReductionPlan, AxesAreResolvedSortedAndShapeFollowsKeepdim) {
    const TensorShape shape({2, 3, 4});
    ReduceArgs args;
    args.axes = {-1, 0};
    ReductionPlan plan = make_reduction_plan(shape, DataType::Float32, ReduceOp::Sum, args);
    EXPECT_EQ(plan.axes, (std::vector<int>{0, 2}));
    EXPECT_EQ(plan.output_dims, (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(plan.reduce_count, 8u);
    args.keepdim = true;
    plan = make_reduction_plan(shape, DataType::Float32, ReduceOp::Sum, args);
    EXPECT_EQ(plan.output_dims, (std::vector<std::uint64_t>{1, 3, 1}));

    // -2 names dimension 0 of a rank-2 shape, so {1, -2} are two different axes.
    ReduceArgs both;
    both.axes = {1, -2};
    plan = make_reduction_plan(TensorShape({2, 3}), DataType::Float32, ReduceOp::Sum, both);
    EXPECT_EQ(plan.axes, (std::vector<int>{0, 1}));

    plan = make_reduction_plan(shape, DataType::Float32, ReduceOp::Sum, ReduceArgs{});
    EXPECT_EQ(plan.axes, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(plan.output_dims.empty());
    EXPECT_EQ(plan.reduce_count, 24u);
}

TEST(ReductionPlan, BadAxesFail) {
    struct Case {
        std::vector<std::uint64_t> shape;
        std::vector<int> axes;
        std::string condition;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{2, 3}, {1, -1}, "!reduced[static_cast<size_t>(resolved)]", "reduce axes must be unique"},
        {{2, 3}, {2}, "resolved >= 0 && resolved < static_cast<int>(rank)", "reduce axis 2 is out of range for rank 2"},
        {{2, 3}, {-3}, "resolved >= 0 && resolved < static_cast<int>(rank)",
         "reduce axis -3 is out of range for rank 2"},
        {{}, {0, -1}, "!scalar_axis_seen", "reduce axes must be unique"},
        {{}, {1}, "detail::tensor_dim_is_valid(resolved, rank)", "reduce axis 1 is out of range for rank 0"},
        {{}, {-2}, "detail::tensor_dim_is_valid(resolved, rank)", "reduce axis -2 is out of range for rank 0"},
    };
    for (const Case& c : cases) {
        ReduceArgs args;
        args.axes = c.axes;
        const std::string text =
            thrown_text([&] { (void)make_reduction_plan(TensorShape(c.shape), DataType::Float32, ReduceOp::Sum, args); });
        expect_contract(text, c.condition, c.message);
    }
}

TEST(ReductionPlan, ScalarAcceptsOneAxisZeroOrMinusOne) {
    for (const int axis : {0, -1}) {
        ReduceArgs args;
        args.axes = {axis};
        const ReductionPlan plan = make_reduction_plan(TensorShape(), DataType::Float32, ReduceOp::Sum, args);
        EXPECT_TRUE(plan.axes.empty());
        EXPECT_TRUE(plan.output_dims.empty());
        EXPECT_EQ(plan.reduce_count, 1u);
    }
}

TEST(ReductionPlan, ResultTypes) {
    struct Case {
        ReduceOp op;
        DataType input;
        DataType result;
    };
    const std::vector<Case> cases = {
        {ReduceOp::Sum, DataType::Int32, DataType::Int64},   {ReduceOp::Prod, DataType::Int32, DataType::Int64},
        {ReduceOp::Max, DataType::Int32, DataType::Int32},   {ReduceOp::Max, DataType::Bool, DataType::Bool},
        {ReduceOp::Min, DataType::Bool, DataType::Bool},     {ReduceOp::Sum, DataType::UInt8, DataType::Int64},
        {ReduceOp::Sum, DataType::Bool, DataType::Int64},    {ReduceOp::Std, DataType::Bool, DataType::Int64},
        {ReduceOp::Any, DataType::Float32, DataType::Bool},  {ReduceOp::Sum, DataType::Int64, DataType::Int64},
        {ReduceOp::Mean, DataType::Float16, DataType::Float16}, {ReduceOp::Var, DataType::Float32, DataType::Float32},
    };
    for (const Case& c : cases) {
        const ReductionPlan plan = make_reduction_plan(TensorShape({2}), c.input, c.op, ReduceArgs{});
        EXPECT_EQ(plan.result_dtype, c.result) << reduce_op_name(c.op) << " of " << dtype_name(c.input);
    }
    const std::string text =
        thrown_text([] { (void)make_reduction_plan(TensorShape({2}), DataType::Int32, ReduceOp::Mean, ReduceArgs{}); });
    expect_contract(text, "input_dtype == DataType::Float32 || input_dtype == DataType::Float16",
                    "mean requires a floating-point tensor");
}

TEST(ReductionPlan, MaxAndMinCombiners) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(reduce_max_combine(nan, 1.0f)));
    EXPECT_TRUE(std::isnan(reduce_max_combine(1.0f, nan)));
    EXPECT_TRUE(std::isnan(reduce_min_combine(nan, 1.0f)));
    EXPECT_TRUE(std::isnan(reduce_min_combine(1.0f, nan)));
    struct Case {
        float a, b, max, min;
    };
    const std::vector<Case> cases = {
        {-0.0f, 0.0f, 0.0f, -0.0f}, {0.0f, -0.0f, 0.0f, -0.0f}, {-0.0f, -0.0f, -0.0f, -0.0f},
        {0.0f, 0.0f, 0.0f, 0.0f},   {1.0f, 2.0f, 2.0f, 1.0f},   {-kInf, 3.0f, 3.0f, -kInf},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(reduce_max_combine(c.a, c.b)), std::bit_cast<std::uint32_t>(c.max))
            << c.a << " " << c.b;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(reduce_min_combine(c.a, c.b)), std::bit_cast<std::uint32_t>(c.min))
            << c.a << " " << c.b;
    }
}

TEST(ReductionPlan, OperationNames) {
    EXPECT_STREQ(reduce_op_name(ReduceOp::CountNonzero), "count_nonzero");
    EXPECT_STREQ(reduce_op_name(ReduceOp::Var), "var");
    EXPECT_STREQ(reduce_op_name(static_cast<ReduceOp>(13)), "unknown");
}

// --- generic reduction ------------------------------------------------------------------------

TEST_P(ReduceOnDevice, SumShapesAndValues) {
    const Device device = GetParam();
    const Tensor t = floats({1, 2, 3, 4, 5, 6}, TensorShape({2, 3}), device);
    const Tensor all = t.sum();
    EXPECT_EQ(all.shape().rank(), 0u);
    EXPECT_EQ(all.device(), device);
    EXPECT_EQ(values_of<float>(all), (std::vector<float>{21}));
    const Tensor rows = t.sum(1, true);
    EXPECT_EQ(dims_of(rows), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_EQ(values_of<float>(rows), (std::vector<float>{6, 15}));
    const Tensor last = t.sum(-1);
    EXPECT_EQ(dims_of(last), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(values_of<float>(t.sum({0})), (std::vector<float>{5, 7, 9}));
    EXPECT_EQ(values_of<float>(t.sum({0, 1}, true)), (std::vector<float>{21}));
    EXPECT_EQ(dims_of(t.sum({0, 1}, true)), (std::vector<std::uint64_t>{1, 1}));
}

TEST_P(ReduceOnDevice, MembersOverOneDimension) {
    const Device device = GetParam();
    const Tensor t = floats({1, -2, 3, 4, 0.5f, 6}, TensorShape({2, 3}), device);
    EXPECT_EQ(values_of<float>(t.mean(1)), (std::vector<float>{2.0f / 3.0f, 3.5f}));
    EXPECT_EQ(values_of<float>(t.max(0)), (std::vector<float>{4, 0.5f, 6}));
    EXPECT_EQ(values_of<float>(t.min({1})), (std::vector<float>{-2, 0.5f}));
    EXPECT_EQ(values_of<float>(t.prod(1)), (std::vector<float>{-6, 12}));
    EXPECT_EQ(values_of<float>(t.var(0, false, false)), (std::vector<float>{2.25f, 1.5625f, 2.25f}));
    EXPECT_EQ(values_of<float>(t.var(0)), (std::vector<float>{4.5f, 3.125f, 4.5f}));
    EXPECT_EQ(values_of<float>(t.std({0}, true, false)), (std::vector<float>{1.5f, 1.25f, 1.5f}));
}

// Sums and means of Float32 accumulate in double on the host; products run in float on both
// devices, so 1e20 * 1e20 overflows before the small factors can bring it back.
TEST_P(ReduceOnDevice, FloatProductsOverflowWhereSumsDoNot) {
    const Device device = GetParam();
    const Tensor big = floats({1e20f, 1e20f, 1e-20f, 1e-20f}, TensorShape({1, 4}), device);
    EXPECT_EQ(big.prod().item<float>(), kInf);
    EXPECT_EQ(values_of<float>(big.prod(1)), (std::vector<float>{kInf}));
    if (device == Device::CPU) {
        const Tensor cancel = floats({1e8f, 1.0f, -1e8f}, TensorShape({3}), device);
        EXPECT_EQ(cancel.sum().item<float>(), 1.0f);
        EXPECT_EQ(cancel.mean().item<float>(), 1.0f / 3.0f);
    }
}

TEST_P(ReduceOnDevice, MaxPropagatesNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor t = floats({1, nan, 3, 4}, TensorShape({2, 2}), GetParam());
    const std::vector<float> maxima = values_of<float>(t.max(1));
    EXPECT_TRUE(std::isnan(maxima[0]));
    EXPECT_EQ(maxima[1], 4.0f);
    EXPECT_TRUE(std::isnan(t.min(0).to_vector()[1]));
}

TEST_P(ReduceOnDevice, IntegerAndBoolResults) {
    const Device device = GetParam();
    const Tensor i = ints({2000000000, 2000000000, -3, 5}, TensorShape({2, 2}), device);
    const Tensor sums = i.sum(1);
    EXPECT_EQ(sums.dtype(), DataType::Int64);
    EXPECT_EQ(values_of<std::int64_t>(sums), (std::vector<std::int64_t>{4000000000LL, 2}));
    EXPECT_EQ(values_of<std::int64_t>(i.prod(0)), (std::vector<std::int64_t>{-6000000000LL, 10000000000LL}));
    EXPECT_EQ(i.max().dtype(), DataType::Int32);
    EXPECT_EQ(values_of<int>(i.min(0)), (std::vector<int>{-3, 5}));

    const Tensor b = bools({1, 0, 1, 1, 1, 0}, TensorShape({2, 3}), device);
    const Tensor count = b.sum();
    EXPECT_EQ(count.dtype(), DataType::Int64);
    EXPECT_EQ(count.item<std::int64_t>(), 4);
    EXPECT_EQ(b.sum_scalar(), 4.0f);
    EXPECT_EQ(b.prod().item<std::int64_t>(), 0);
    EXPECT_EQ(values_of<std::uint8_t>(b.all(1)), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(values_of<std::uint8_t>(b.any(0)), (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(values_of<std::uint8_t>(b.all(std::vector<int>{0}, true)), (std::vector<std::uint8_t>{1, 0, 0}));
    EXPECT_EQ(b.max().dtype(), DataType::Bool);
    EXPECT_EQ(values_of<std::uint8_t>(b.max(1)), (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(values_of<std::uint8_t>(b.min(1)), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(values_of<std::uint8_t>(b.all()), (std::vector<std::uint8_t>{0}));
}

TEST_P(ReduceOnDevice, HalfReducesThroughFloat) {
    const Tensor t = floats({1, 2, 3, 4}, TensorShape({2, 2}), GetParam()).to(DataType::Float16);
    const Tensor m = t.mean(0);
    EXPECT_EQ(m.dtype(), DataType::Float16);
    EXPECT_EQ(m.to(DataType::Float32).to_vector(), (std::vector<float>{2, 3}));
    EXPECT_EQ(t.sum().dtype(), DataType::Float16);
}

TEST_P(ReduceOnDevice, StridedInputs) {
    const Tensor t = floats({1, 2, 3, 4, 5, 6}, TensorShape({2, 3}), GetParam());
    const Tensor tt = t.transpose(0, 1);
    EXPECT_EQ(values_of<float>(tt.sum(1)), (std::vector<float>{5, 7, 9}));
    EXPECT_EQ(values_of<float>(tt.max(0)), (std::vector<float>{3, 6}));
    EXPECT_EQ(values_of<std::int64_t>(tt.argmax(std::vector<int>{1})), (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(values_of<float>(tt.sum()), (std::vector<float>{21}));

    const Tensor row = floats({1, 2, 3}, TensorShape({3}), GetParam());
    const Tensor repeated = row.expand({4, 3});
    EXPECT_EQ(values_of<float>(repeated.sum(0)), (std::vector<float>{4, 8, 12}));
    EXPECT_EQ(values_of<float>(row.expand({4, 3}).max(1)), (std::vector<float>{3, 3, 3, 3}));
    EXPECT_EQ(values_of<float>(row.expand({2, 3}).sum()), (std::vector<float>{12}));
    EXPECT_EQ(values_of<float>(row.slice(0, 1, 3).sum()), (std::vector<float>{5}));
}

TEST_P(ReduceOnDevice, EmptyInputs) {
    const Device device = GetParam();
    const Tensor t = Tensor::empty(TensorShape({0, 3}), device, DataType::Float32);
    const Tensor s = t.sum(0);
    EXPECT_EQ(dims_of(s), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(values_of<float>(s), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(values_of<float>(t.prod(0)), (std::vector<float>{1, 1, 1}));
    for (const float v : values_of<float>(t.mean(0))) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0x7FC00000u);
    }
    expect_contract(thrown_text([&] { (void)t.max(0); }), "false",
                    "max/min reduction has no identity for an empty reduction slice");
    expect_contract(thrown_text([&] { (void)t.min(0); }), "false",
                    "max/min reduction has no identity for an empty reduction slice");
    for (const ReduceOp op : {ReduceOp::Sum, ReduceOp::Prod, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min,
                              ReduceOp::Std, ReduceOp::Var}) {
        ReduceArgs args;
        args.axes = {1};
        const Tensor r = t.reduce(op, args);
        EXPECT_EQ(dims_of(r), (std::vector<std::uint64_t>{0})) << reduce_op_name(op);
    }
    const Tensor b = Tensor::empty(TensorShape({0}), device, DataType::Bool);
    EXPECT_EQ(values_of<std::uint8_t>(b.max()), (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(values_of<std::uint8_t>(b.min()), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(b.sum().item<std::int64_t>(), 0);
}

TEST(TensorReduce, EmptyScalarFormsDifferBetweenDevices) {
    const Tensor cpu = Tensor::empty(TensorShape({0}), Device::CPU, DataType::Float32);
    EXPECT_TRUE(std::isnan(cpu.mean_scalar()));
    EXPECT_EQ(cpu.sum_scalar(), 0.0f);
    expect_contract(thrown_text([&] { (void)cpu.max_scalar(); }), "false",
                    "max/min reduction has no identity for an empty reduction slice");
    const Tensor gpu = Tensor::empty(TensorShape({0}), Device::CUDA, DataType::Float32);
    EXPECT_EQ(gpu.mean_scalar(), 0.0f);
    EXPECT_EQ(gpu.sum_scalar(), 0.0f);
    EXPECT_EQ(gpu.max_scalar(), -kInf);
    EXPECT_EQ(gpu.min_scalar(), kInf);
    EXPECT_TRUE(std::isnan(cpu.mean().item<float>()));
    EXPECT_EQ(cpu.prod().item<float>(), 1.0f);
}

TEST_P(ReduceOnDevice, RefusedOperationsAndTypes) {
    const Device device = GetParam();
    const Tensor f = floats({1, 2}, TensorShape({2}), device);
    const Tensor i = ints({1, 2}, TensorShape({2}), device);
    const Tensor b = bools({1, 0, 1, 1}, TensorShape({2, 2}), device);
    struct Case {
        std::function<void()> call;
        std::string condition;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { (void)f.any(); }, "op != ReduceOp::Any && op != ReduceOp::All", "Float32 any/all reductions are unsupported"},
        {[&] { (void)f.to(DataType::Float16).all(); }, "op != ReduceOp::Any && op != ReduceOp::All",
         "Float32 any/all reductions are unsupported"},
        {[&] { (void)i.any(); },
         "op == ReduceOp::Sum || op == ReduceOp::Max || op == ReduceOp::Min || op == ReduceOp::Prod",
         "Int32 reduction encountered an unsupported operation"},
        {[&] { (void)i.std(); }, "dtype_ == DataType::Float32", "std, var, and norm reductions currently require Float32"},
        {[&] { (void)i.argmax(); }, "dtype_ == DataType::Float32", "argmax and argmin currently require Float32 input"},
        {[&] { (void)f.argmin(std::vector<int>{0, 0}); }, "args.axes.size() <= 1",
         "argmax and argmin accept at most one dimension"},
        {[&] { (void)i.to(DataType::Int64).sum(); },
         "dtype_ == DataType::Float32 || dtype_ == DataType::Float16 || dtype_ == DataType::Int32 || "
         "dtype_ == DataType::Bool",
         "reduce currently supports only Float32, Float16, Int32, and Bool"},
        {[&] { (void)f.reduce(ReduceOp::Norm); }, "op != ReduceOp::CountNonzero && op != ReduceOp::Norm",
         "count_nonzero and norm must use their dedicated tensor operations"},
        {[&] { (void)f.reduce(static_cast<ReduceOp>(13)); },
         "op_value >= static_cast<int>(ReduceOp::Sum) && op_value <= static_cast<int>(ReduceOp::Norm)",
         "reduce received an unknown operation"},
        {[&] { (void)b.sum(0); }, "op == ReduceOp::Any || op == ReduceOp::All",
         device == Device::CUDA ? "partial CUDA Bool reductions currently support only any and all"
                                : "partial CPU Bool reductions currently support only any and all"},
    };
    for (const Case& c : cases) {
        expect_contract(thrown_text(c.call), c.condition, c.message);
    }
}

TEST(TensorReduce, InvalidInputIsRefusedBeforeAnyCheck) {
    const Tensor invalid;
    EXPECT_EQ(thrown_text([&] { (void)invalid.sum(); }), "Unary operation on invalid tensor");
    EXPECT_EQ(thrown_text([&] { (void)invalid.reduce(ReduceOp::Norm); }), "Unary operation on invalid tensor");
}

TEST(TensorReduce, CudaBoolReductionNeedsAdjacentAxes) {
    const Tensor b = Tensor::zeros_bool(TensorShape({2, 2, 2}), Device::CUDA);
    expect_contract(thrown_text([&] { (void)b.any(std::vector<int>{0, 2}); }),
                    "sorted_axes[i] == sorted_axes[i - 1] + 1",
                    "multi-axis CUDA Bool reductions require contiguous axes");
    EXPECT_EQ(values_of<std::uint8_t>(b.any(std::vector<int>{1, 2})), (std::vector<std::uint8_t>{0, 0}));
    const Tensor cpu = Tensor::zeros_bool(TensorShape({2, 2, 2}), Device::CPU);
    EXPECT_EQ(values_of<std::uint8_t>(cpu.all(std::vector<int>{0, 2})), (std::vector<std::uint8_t>{0, 0}));
}

TEST_P(ReduceOnDevice, ArgmaxAndArgmin) {
    const Device device = GetParam();
    const Tensor t = floats({1, 7, 3, 9, 2, 9}, TensorShape({2, 3}), device);
    const Tensor flat = t.argmax();
    EXPECT_EQ(flat.dtype(), DataType::Int64);
    EXPECT_EQ(flat.shape().rank(), 0u);
    EXPECT_EQ(flat.item<std::int64_t>(), 3);
    EXPECT_EQ(t.argmin().item<std::int64_t>(), 0);
    EXPECT_EQ(values_of<std::int64_t>(t.argmax(std::vector<int>{-1})), (std::vector<std::int64_t>{1, 0}));
    const Tensor kept = t.argmin(std::vector<int>{0}, true);
    EXPECT_EQ(dims_of(kept), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(values_of<std::int64_t>(kept), (std::vector<std::int64_t>{0, 1, 0}));
    const auto [values, indices] = t.max_with_indices(1);
    EXPECT_EQ(values_of<float>(values), (std::vector<float>{7, 9}));
    EXPECT_EQ(values_of<std::int64_t>(indices), (std::vector<std::int64_t>{1, 0}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor with_nan = floats({1, nan, 5}, TensorShape({3}), device);
    EXPECT_EQ(with_nan.argmax().item<std::int64_t>(), 1);
    EXPECT_EQ(with_nan.argmin().item<std::int64_t>(), 1);
}

// Host results repeat bit for bit and lie close to a double-precision reference; device
// results (float accumulators on most device paths) lie close to the host's, for shapes that
// take every task layout and device path.
TEST(TensorReduce, DevicesAgreeWithReference) {
    struct Case {
        std::vector<std::uint64_t> shape;
        std::vector<int> axes;
    };
    const std::vector<Case> cases = {
        {{300, 7}, {1}},     {{7, 300}, {0}},        {{3, 50000}, {1}}, {{100003}, {}},     {{4, 5, 6}, {0, 2}},
        {{2, 70000}, {0}},   {{9000, 70}, {0}},      {{5, 3000, 3}, {1}}, {{70, 9000}, {0}}, {{6, 4, 200}, {0, 1}},
        {{130, 2, 3}, {0}},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const Case& c : cases) {
        const TensorShape shape(c.shape);
        std::vector<float> host(shape.elements());
        for (float& v : host) v = dist(rng);
        const Tensor cpu = floats(host, shape, Device::CPU);
        const Tensor gpu = floats(host, shape, Device::CUDA);
        for (const ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Std}) {
            ReduceArgs args;
            args.axes = c.axes;
            const std::vector<float> a = values_of<float>(cpu.reduce(op, args));
            const std::vector<float> b = values_of<float>(gpu.reduce(op, args));
            expect_close(b, a, op == ReduceOp::Max ? 0.0f : 1e-4f, reduce_op_name(op));
            EXPECT_EQ(b, values_of<float>(gpu.reduce(op, args))) << "repeat of " << reduce_op_name(op);
            EXPECT_EQ(a, values_of<float>(cpu.reduce(op, args))) << "repeat of " << reduce_op_name(op);
        }
        // Reference sums along the axes through the plan's own geometry.
        ReduceArgs args;
        args.axes = c.axes;
        const ReductionPlan plan = make_reduction_plan(shape, DataType::Float32, ReduceOp::Sum, args);
        const std::vector<float> got = values_of<float>(cpu.reduce(ReduceOp::Sum, args));
        std::vector<double> expected(got.size(), 0.0);
        const std::size_t rank = shape.rank();
        std::vector<std::uint64_t> index(rank, 0);
        for (std::uint64_t flat = 0; flat < shape.elements(); ++flat) {
            std::uint64_t rem = flat;
            for (std::size_t d = rank; d-- > 0;) {
                index[d] = rem % shape[d];
                rem /= shape[d];
            }
            std::uint64_t out = 0;
            for (std::size_t d = 0; d < rank; ++d) {
                const bool reduced = c.axes.empty() || std::find(plan.axes.begin(), plan.axes.end(), int(d)) !=
                                                           plan.axes.end();
                if (!reduced) out = out * shape[d] + index[d];
            }
            expected[out] += host[flat];
        }
        for (std::size_t o = 0; o < got.size(); ++o) {
            EXPECT_NEAR(got[o], expected[o], 1e-3) << o;
        }
    }
}

TEST_P(ReduceOnDevice, ReducesDeferredAndStreamedInputs) {
    const Device device = GetParam();
    std::vector<float> host(4096);
    for (std::size_t k = 0; k < host.size(); ++k) host[k] = static_cast<float>(k % 9) - 4.0f;
    const Tensor t = floats(host, TensorShape({64, 64}), device);
    const Tensor magnitudes = t.abs();
    float expected = 0.0f;
    for (const float v : host) expected += std::fabs(v);
    EXPECT_EQ(magnitudes.sum_scalar(), expected);
    EXPECT_EQ(t.abs().sum(std::vector<int>{0, 1}).item<float>(), expected);
    EXPECT_EQ(t.abs().max_scalar(), 4.0f);
}

TEST(TensorReduce, CudaResultsLiveOnTheInputStreamAndTheCallersStreamReturns) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    {
        Tensor t;
        {
            CudaStreamGuard guard(stream);
            t = floats({1, 2, 3, 4}, TensorShape({2, 2}), Device::CUDA);
        }
        ASSERT_EQ(t.stream(), stream);
        ASSERT_EQ(getCurrentCUDAStream(), nullptr);
        const Tensor s = t.sum(0);
        EXPECT_EQ(s.stream(), stream);
        EXPECT_EQ(getCurrentCUDAStream(), nullptr);
        EXPECT_EQ(values_of<float>(s), (std::vector<float>{4, 6}));
        EXPECT_EQ(t.std(1).stream(), stream);
        EXPECT_EQ(getCurrentCUDAStream(), nullptr);
        EXPECT_EQ(t.max_scalar(), 4.0f);
    }
    EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
}

// On the host a slice gives the same bits whether its outputs are neighbours in memory or its
// elements are; the device paths differ by layout in their accumulators, so agree closely.
TEST_P(ReduceOnDevice, LayoutDoesNotChangeTheBits) {
    const Device device = GetParam();
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const std::uint64_t rows : {std::uint64_t{37}, std::uint64_t{9000}}) {
        std::vector<float> host(rows * 70);
        for (float& v : host) v = dist(rng);
        const Tensor tall = floats(host, TensorShape({rows, 70}), device);
        const Tensor wide = tall.transpose(0, 1).contiguous();
        for (const ReduceOp op : {ReduceOp::Sum, ReduceOp::Var, ReduceOp::Min, ReduceOp::Prod}) {
            ReduceArgs down;
            down.axes = {0};
            ReduceArgs across;
            across.axes = {1};
            const std::vector<float> a = values_of<float>(tall.reduce(op, down));
            const std::vector<float> b = values_of<float>(wide.reduce(op, across));
            if (device == Device::CPU) {
                EXPECT_EQ(a, b) << reduce_op_name(op) << " rows=" << rows;
            } else {
                expect_close(a, b, op == ReduceOp::Min ? 0.0f : 1e-4f, reduce_op_name(op));
            }
        }
    }
}

// --- fused reductions of deferred chains ------------------------------------------------------------

// A deferred Float32 chain on CUDA feeding a full or last-axis reduction is reduced in one
// pass over its source; other axes, and chains on the CPU, materialise the chain first.
TEST(TensorReduce, DeferredChainsFuseIntoFullAndLastAxisReductions) {
    std::vector<float> host(64 * 64);
    for (std::size_t k = 0; k < host.size(); ++k) host[k] = static_cast<float>(k % 13) * 0.25f - 1.5f;
    const Tensor cpu = floats(host, TensorShape({64, 64}), Device::CPU);
    const Tensor gpu = floats(host, TensorShape({64, 64}), Device::CUDA);
    const Tensor weights_cpu = cpu.abs().add(Tensor::full(TensorShape({64, 64}), 1.0f, Device::CPU)).contiguous();
    const Tensor weights_gpu = weights_cpu.to(Device::CUDA);
    struct Case {
        std::string name;
        ReduceOp op;
        std::vector<int> axes;
        bool keepdim;
        bool fused;
        std::vector<std::uint64_t> dims;
    };
    const std::vector<Case> cases = {
        {"sum of all", ReduceOp::Sum, {}, false, true, {}},
        {"mean of all kept", ReduceOp::Mean, {}, true, true, {1, 1}},
        {"max over both axes", ReduceOp::Max, {-1, 0}, false, true, {}},
        {"min over the last axis", ReduceOp::Min, {1}, false, true, {64}},
        {"mean over the last axis kept", ReduceOp::Mean, {-1}, true, true, {64, 1}},
        {"prod over the last axis", ReduceOp::Prod, {1}, false, true, {64}},
        {"sum over the first axis", ReduceOp::Sum, {0}, false, false, {64}},
    };
    for (const Case& c : cases) {
        ReduceArgs args;
        args.axes = c.axes;
        args.keepdim = c.keepdim;
        const Tensor want = cpu.sigmoid().mul(weights_cpu).reduce(c.op, args);
        internal::lazy_executor_reset_diagnostics_for_testing();
        const Tensor chain = gpu.sigmoid().mul(weights_gpu);
        ASSERT_TRUE(chain.is_deferred()) << c.name;
        const Tensor got = chain.reduce(c.op, args);
        const auto counters = internal::lazy_executor_diagnostics_snapshot_for_testing();
        EXPECT_EQ(counters.fused_reduce, c.fused ? 1u : 0u) << c.name;
        EXPECT_EQ(dims_of(got), c.dims) << c.name;
        expect_close(values_of<float>(got), values_of<float>(want), 1e-4f, c.name);
    }
}

// --- standard deviation and variance -------------------------------------------------------------

TEST_P(ReduceOnDevice, DeviationOfOneElementAndOfConstantSlices) {
    const Device device = GetParam();
    const Tensor one = floats({3.5f}, TensorShape({1}), device);
    EXPECT_TRUE(std::isnan(one.std().item<float>()));
    EXPECT_TRUE(std::isnan(one.var(0).item<float>()));
    EXPECT_EQ(one.std(std::vector<int>{0}, false, false).item<float>(), 0.0f);
    const Tensor flat = Tensor::full(TensorShape({2, 300}), 0.75f, device);
    EXPECT_EQ(values_of<float>(flat.var(1)), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(values_of<float>(flat.std(std::vector<int>{0}, true)), std::vector<float>(300, 0.0f));
    EXPECT_EQ(dims_of(flat.std(std::vector<int>{0}, true)), (std::vector<std::uint64_t>{1, 300}));
    const Tensor scalar = Tensor::full(TensorShape(std::vector<std::uint64_t>{}), 2.0f, device);
    EXPECT_TRUE(std::isnan(scalar.var().item<float>()));
    EXPECT_EQ(scalar.var(std::vector<int>{0}, false, false).item<float>(), 0.0f);
}

TEST_P(ReduceOnDevice, ArgmaxKeepdimAndEmptyInputs) {
    const Device device = GetParam();
    const Tensor t = floats({1, 7, 3, 9, 2, 9}, TensorShape({2, 3}), device);
    const Tensor kept = t.argmax(std::span<const int>(), true);
    EXPECT_EQ(dims_of(kept), (std::vector<std::uint64_t>{1, 1}));
    EXPECT_EQ(values_of<std::int64_t>(kept), (std::vector<std::int64_t>{3}));
    const Tensor empty = Tensor::empty(TensorShape({0, 3}), device, DataType::Float32);
    EXPECT_NE(thrown_text([&] { (void)empty.argmax(); }).find("indexed extrema cannot reduce an empty dimension"),
              std::string::npos);
    const Tensor none = empty.argmax(std::vector<int>{1});
    EXPECT_EQ(none.dtype(), DataType::Int64);
    EXPECT_EQ(dims_of(none), (std::vector<std::uint64_t>{0}));
}

// --- scalar forms -----------------------------------------------------------------------------------

TEST_P(ReduceOnDevice, ScalarForms) {
    const Device device = GetParam();
    const Tensor t = floats({3, -1, 2}, TensorShape({3}), device);
    EXPECT_EQ(t.sum_scalar(), 4.0f);
    EXPECT_FLOAT_EQ(t.mean_scalar(), 4.0f / 3.0f);
    EXPECT_EQ(t.max_scalar(), 3.0f);
    EXPECT_EQ(t.min_scalar(), -1.0f);
    EXPECT_EQ(t.minmax(), (std::pair<float, float>{-1.0f, 3.0f}));
    const Tensor pair = floats({1, 3}, TensorShape({2}), device);
    EXPECT_EQ(pair.std_scalar(false), 1.0f);
    EXPECT_NEAR(pair.std_scalar(true), 1.41421356f, 1e-6f);
    EXPECT_NEAR(pair.std().item<float>(), 1.41421356f, 1e-6f);
    EXPECT_EQ(pair.var_scalar(false), 1.0f);
    EXPECT_EQ(pair.var_scalar(), 2.0f);

    const Tensor i = ints({4, -7, 9}, TensorShape({3}), device);
    EXPECT_EQ(i.max_scalar(), 9.0f);
    EXPECT_EQ(i.min_scalar(), -7.0f);
    EXPECT_EQ(thrown_text([&] { (void)i.sum_scalar(); }),
              "item<T>(): dtype mismatch - tensor is int64, but requested incompatible type T");
}

TEST(TensorReduce, ScalarFormOfCpuHalfFailsInItem) {
    const Tensor h = floats({1, 2}, TensorShape({2}), Device::CPU).to(DataType::Float16);
    EXPECT_NE(thrown_text([&] { (void)h.max_scalar(); }).find("item encountered an unsupported dtype"),
              std::string::npos);
}

TEST(TensorReduce, LongScalarSumsAgree) {
    std::vector<float> host(250001);
    for (std::size_t k = 0; k < host.size(); ++k) host[k] = static_cast<float>(k % 17) * 0.25f - 2.0f;
    const Tensor cpu = floats(host, TensorShape({host.size()}), Device::CPU);
    const Tensor gpu = floats(host, TensorShape({host.size()}), Device::CUDA);
    EXPECT_EQ(cpu.sum_scalar(), gpu.sum_scalar());
    EXPECT_EQ(cpu.mean_scalar(), gpu.mean_scalar());
    EXPECT_EQ(cpu.max_scalar(), gpu.max_scalar());
    EXPECT_EQ(gpu.min_scalar(), -2.0f);
}

// --- cumsum, all_close, finiteness tests, normalize --------------------------------------------

TEST_P(ReduceOnDevice, Cumsum) {
    const Device device = GetParam();
    const Tensor scalar = floats({5}, TensorShape(), device);
    EXPECT_EQ(values_of<float>(scalar.cumsum(0)), (std::vector<float>{5}));
    const Tensor t = floats({1, 2, 3, 4}, TensorShape({2, 2}), device);
    EXPECT_EQ(values_of<float>(t.cumsum(1)), (std::vector<float>{1, 3, 3, 7}));
    EXPECT_EQ(values_of<float>(t.cumsum(0)), (std::vector<float>{1, 2, 4, 6}));
    EXPECT_EQ(values_of<float>(t.cumsum(-1)), (std::vector<float>{1, 3, 3, 7}));
    EXPECT_EQ(values_of<float>(t), (std::vector<float>{1, 2, 3, 4}));
    const Tensor i = ints({2147483647, 1, 5}, TensorShape({3}), device);
    EXPECT_EQ(values_of<int>(i.cumsum(0)), (std::vector<int>{2147483647, -2147483648, -2147483643}));
    expect_contract(thrown_text([&] { (void)t.cumsum(2); }), "detail::tensor_dim_is_valid(dim, shape_.rank())",
                    "cumsum dimension is out of range");
    expect_contract(thrown_text([&] { (void)bools({1}, TensorShape({1}), device).cumsum(0); }),
                    "dtype_ == DataType::Float32 || dtype_ == DataType::Int32",
                    "cumsum currently supports only Float32 and Int32");
    expect_contract(thrown_text([] { (void)Tensor().cumsum(0); }), "is_valid()", "cumsum requires a valid tensor");
}

TEST_P(ReduceOnDevice, AllClose) {
    const Device device = GetParam();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor a = floats({1, kInf}, TensorShape({2}), device);
    EXPECT_TRUE(a.all_close(floats({1, kInf}, TensorShape({2}), device)));
    EXPECT_FALSE(a.all_close(floats({1, -kInf}, TensorShape({2}), device)));
    const Tensor n = floats({nan}, TensorShape({1}), device);
    EXPECT_FALSE(n.all_close(n));
    EXPECT_FALSE(a.all_close(floats({1, kInf}, TensorShape({2, 1}), device)));
    EXPECT_TRUE(floats({1.0f}, TensorShape({1}), device).all_close(floats({1.05f}, TensorShape({1}), device), 0.1f, 0));
    EXPECT_FALSE(floats({1.0f}, TensorShape({1}), device).all_close(floats({1.05f}, TensorShape({1}), device)));
    EXPECT_TRUE(floats({1.0f}, TensorShape({1}), Device::CPU).all_close(floats({1.0f}, TensorShape({1}), device)));
    expect_contract(thrown_text([&] { (void)a.all_close(a, -1.0f, 0.0f); }),
                    "std::isfinite(rtol) && std::isfinite(atol) && rtol >= 0.0f && atol >= 0.0f",
                    "all_close tolerances must be finite and non-negative");
    expect_contract(thrown_text([&] { (void)a.all_close(ints({1, 2}, TensorShape({2}), device)); }),
                    "dtype_ == DataType::Float32 && other.dtype_ == DataType::Float32",
                    "all_close currently supports only Float32 tensors");
}

TEST_P(ReduceOnDevice, HasInfAndNan) {
    const Device device = GetParam();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(floats({1, -kInf}, TensorShape({2}), device).has_inf());
    EXPECT_FALSE(floats({1, nan}, TensorShape({2}), device).has_inf());
    EXPECT_TRUE(floats({1, nan}, TensorShape({2}), device).has_nan());
    EXPECT_FALSE(floats({1, kInf}, TensorShape({2}), device).has_nan());
    EXPECT_FALSE(Tensor::empty(TensorShape({0}), device).has_nan());
    std::vector<float> big(100000, 1.0f);
    big[99998] = kInf;
    const Tensor large = floats(big, TensorShape({100000}), device);
    EXPECT_TRUE(large.has_inf());
    EXPECT_FALSE(large.has_nan());
    EXPECT_TRUE(floats({1, 2, nan, 4}, TensorShape({2, 2}), device).transpose(0, 1).has_nan());
    expect_contract(thrown_text([] { (void)Tensor().has_inf(); }), "is_valid()", "has_inf requires a valid tensor");
}

TEST_P(ReduceOnDevice, Normalize) {
    const Device device = GetParam();
    const Tensor t = floats({1, 2, 3, 5, 5, 5}, TensorShape({2, 3}), device);
    const std::vector<float> whole = values_of<float>(t.normalize(-1, 1e-6f));
    const float m = 21.0f / 6.0f;
    float var = 0;
    for (const float x : {1.f, 2.f, 3.f, 5.f, 5.f, 5.f}) var += (x - m) * (x - m);
    const float s = std::sqrt(var / 6.0f);
    ASSERT_EQ(whole.size(), 6u);
    EXPECT_NEAR(whole[0], (1 - m) / (s + 1e-6f), 1e-5f);
    EXPECT_NEAR(whole[5], (5 - m) / (s + 1e-6f), 1e-5f);
    const std::vector<float> rows = values_of<float>(t.normalize(1, 1e-6f));
    const float row_s = std::sqrt(2.0f / 3.0f);
    EXPECT_NEAR(rows[0], -1.0f / (row_s + 1e-6f), 1e-5f);
    EXPECT_NEAR(rows[2], 1.0f / (row_s + 1e-6f), 1e-5f);
    EXPECT_EQ(rows[3], 0.0f);
    const std::vector<float> cols = values_of<float>(t.normalize(0, 1.0f));
    EXPECT_NEAR(cols[0], -2.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(cols[3], 2.0f / 3.0f, 1e-6f);
    expect_contract(thrown_text([&] { (void)t.normalize(2); }),
                    "resolved >= 0 && resolved < static_cast<int>(shape_.rank())", "normalize dimension is out of range");
    expect_contract(thrown_text([&] { (void)t.normalize(0, 0.0f); }), "std::isfinite(eps) && eps > 0.0f",
                    "normalize epsilon must be finite and positive");
}

// --- norms -----------------------------------------------------------------------------------------

TEST_P(ReduceOnDevice, NormOrders) {
    const Device device = GetParam();
    const Tensor v = floats({3, -4}, TensorShape({2}), device);
    struct Case {
        float p;
        float expected;
    };
    const std::vector<Case> cases = {{2.0f, 5.0f}, {1.0f, 7.0f}, {kInf, 4.0f}, {-kInf, 3.0f}, {0.0f, 2.0f},
                                     {3.0f, std::cbrt(91.0f)}};
    for (const Case& c : cases) {
        EXPECT_NEAR(v.norm(c.p), c.expected, 1e-5f) << c.p;
        const Tensor t = v.norm(c.p, std::vector<int>{0});
        EXPECT_EQ(t.dtype(), DataType::Float32);
        EXPECT_EQ(t.shape().rank(), 0u);
        EXPECT_NEAR(t.item<float>(), c.expected, 1e-5f) << c.p;
    }
    const Tensor m = floats({3, 4, 0, -2}, TensorShape({2, 2}), device);
    EXPECT_EQ(values_of<float>(m.norm(2.0f, 1)), (std::vector<float>{5, 2}));
    EXPECT_EQ(dims_of(m.norm(1.0f, {0}, true)), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(values_of<float>(m.norm(0.0f, {1})), (std::vector<float>{2, 1}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    expect_contract(thrown_text([&] { (void)v.norm(nan); }), "!std::isnan(p)", "norm order cannot be NaN");
    expect_contract(thrown_text([&] { (void)v.norm(nan, {0}); }), "!std::isnan(p)", "norm order cannot be NaN");
    expect_contract(thrown_text([&] { (void)ints({1}, TensorShape({1}), device).norm(2.0f); }),
                    "dtype_ == DataType::Float32", "norm currently supports only Float32");
    EXPECT_NE(thrown_text([&] { (void)m.norm(2.0f, 2); }).find("dimension 2 is out of range for rank 2"),
              std::string::npos);
}

TEST_P(ReduceOnDevice, EagerScalarBodies) {
    const Device device = GetParam();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Tensor f = floats({0, 2, nan, -0.0f}, TensorShape({4}), device);
    const Tensor ne = detail::eager_scalar_not_equal(f, 0.0f);
    EXPECT_EQ(ne.dtype(), DataType::Bool);
    EXPECT_EQ(values_of<std::uint8_t>(ne), (std::vector<std::uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(values_of<std::uint8_t>(detail::eager_scalar_not_equal(ints({3, 4}, TensorShape({2}), device), 3.7f)),
              (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(values_of<std::uint8_t>(detail::eager_scalar_not_equal(bools({1, 0}, TensorShape({2}), device), 1.0f)),
              (std::vector<std::uint8_t>{0, 1}));
    const std::vector<float> squares = values_of<float>(detail::eager_scalar_pow(floats({-3, 0.5f}, TensorShape({2}), device), 2.0f));
    EXPECT_EQ(squares, (std::vector<float>{9, 0.25f}));
    EXPECT_EQ(values_of<int>(detail::eager_scalar_pow(ints({-3, 2, 5}, TensorShape({3}), device), 3.9f)),
              (std::vector<int>{-27, 8, 125}));
    EXPECT_EQ(values_of<int>(detail::eager_scalar_pow(ints({2, 1}, TensorShape({2}), device), -1.0f)),
              (std::vector<int>{0, 1}));
    // A NaN exponent of an integer power is defined: it counts as exponent 0.
    EXPECT_EQ(values_of<int>(detail::eager_scalar_pow(ints({7}, TensorShape({1}), device), nan)),
              (std::vector<int>{1}));
}

// --- multinomial ---------------------------------------------------------------------------------

TEST_P(ReduceOnDevice, Multinomial) {
    const Device device = GetParam();
    const Tensor one_hot = floats({1, 0, 0}, TensorShape({3}), device);
    const Tensor with = Tensor::multinomial(one_hot, 5, true);
    EXPECT_EQ(with.dtype(), DataType::Int64);
    EXPECT_EQ(with.device(), device);
    EXPECT_EQ(dims_of(with), (std::vector<std::uint64_t>{5}));
    EXPECT_EQ(values_of<std::int64_t>(with), (std::vector<std::int64_t>(5, 0)));
    std::vector<std::int64_t> drawn = values_of<std::int64_t>(
        Tensor::multinomial(floats({1, 2, 3}, TensorShape({3}), device), 3, false));
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(drawn, (std::vector<std::int64_t>{0, 1, 2}));

    const Tensor three = floats({1, 1, 1}, TensorShape({3}), device);
    expect_contract(thrown_text([&] { (void)Tensor::multinomial(three, 4, false); }),
                    "replacement || static_cast<size_t>(num_samples) <= weights.numel()",
                    "multinomial cannot sample more entries than weights without replacement");
    expect_contract(thrown_text([&] { (void)Tensor::multinomial(floats({1, -1}, TensorShape({2}), device), 1, true); }),
                    "std::isfinite(weight) && weight >= 0.0f", "multinomial weights must be finite and non-negative");
    expect_contract(thrown_text([&] { (void)Tensor::multinomial(floats({0, 0}, TensorShape({2}), device), 1, true); }),
                    "std::isfinite(weight_sum) && weight_sum > 0.0",
                    "multinomial weights must have a positive finite sum");
    expect_contract(thrown_text([&] { (void)Tensor::multinomial(three, 0, true); }), "num_samples > 0",
                    "multinomial sample count must be positive");
    expect_contract(thrown_text([&] { (void)Tensor::multinomial(ints({1}, TensorShape({1}), device), 1, true); }),
                    "weights.dtype() == DataType::Float32", "multinomial weights must be Float32");
    expect_contract(thrown_text([&] { (void)Tensor::multinomial(floats({1, 1}, TensorShape({1, 2}), device), 1, true); }),
                    "weights.is_valid() && weights.ndim() == 1", "multinomial requires valid rank-1 weights");
}

} // namespace
} // namespace vnh::core
