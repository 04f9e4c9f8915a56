#include "core/tensor/kernels/reduce_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/cuda_breadcrumbs.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/reduction_plan.hpp"
#include "core/tensor/tensor.hpp"
#include "tests/core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using namespace testing;
using tensor_ops::ReducePathForTesting;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<float> random_values(std::uint64_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = dist(rng);
    return values;
}

// Restores the thread's route hooks whatever the test did.
struct RouteHooks {
    RouteHooks() {
        tensor_ops::set_reduce_path_override_for_testing(ReducePathForTesting::None);
        tensor_ops::set_reduce_last_path_for_testing(ReducePathForTesting::None);
    }
    ~RouteHooks() {
        tensor_ops::set_reduce_path_override_for_testing(ReducePathForTesting::None);
        tensor_ops::set_reduce_last_path_for_testing(ReducePathForTesting::None);
    }
};

struct RouteCase {
    std::vector<std::uint64_t> shape;
    int axis;
    ReducePathForTesting forced;
    ReducePathForTesting taken;
};

TEST(ReduceRoutes, SingleAxisRoutesAreRecordedAndAgreeWithTheHostLoops) {
    const std::vector<RouteCase> cases = {
        {{4, 1000}, 0, ReducePathForTesting::None, ReducePathForTesting::Column},
        {{4, 1000}, 1, ReducePathForTesting::None, ReducePathForTesting::None},
        {{2, 64, 300}, 1, ReducePathForTesting::None, ReducePathForTesting::Strided},
        {{100, 10, 300}, 1, ReducePathForTesting::None, ReducePathForTesting::Transpose},
        {{100, 10, 300}, -2, ReducePathForTesting::None, ReducePathForTesting::Transpose},
        {{2, 64, 300}, 1, ReducePathForTesting::Transpose, ReducePathForTesting::Transpose},
        {{100, 10, 300}, 1, ReducePathForTesting::Strided, ReducePathForTesting::Strided},
        // A forced route skips the column kernel; [4, 1000] over axis 0 then is strided.
        {{4, 1000}, 0, ReducePathForTesting::Transpose, ReducePathForTesting::Transpose},
        {{4, 1000}, 0, ReducePathForTesting::Strided, ReducePathForTesting::Strided},
        {{4, 100}, 0, ReducePathForTesting::Strided, ReducePathForTesting::None},  // inner below 256
        {{9000, 70}, 0, ReducePathForTesting::None, ReducePathForTesting::Column}, // split axis
        {{2, 5000, 300}, 1, ReducePathForTesting::None, ReducePathForTesting::Strided},
    };
    for (const RouteCase& c : cases) {
        const TensorShape shape(c.shape);
        const std::vector<float> host = random_values(shape.elements(), 11);
        const Tensor cpu = floats(host, shape, Device::CPU);
        const Tensor gpu = floats(host, shape, Device::CUDA);
        for (const ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min}) {
            for (const bool keepdim : {false, true}) {
                RouteHooks hooks;
                tensor_ops::set_reduce_path_override_for_testing(c.forced);
                ReduceArgs args;
                args.axes = {c.axis};
                args.keepdim = keepdim;
                const Tensor got = gpu.reduce(op, args);
                const std::string what = fmt::format("{} axis {} op {} keepdim {}", shape.str(), c.axis,
                                                     reduce_op_name(op), keepdim);
                EXPECT_EQ(tensor_ops::reduce_last_path_for_testing(), c.taken) << what;
                const Tensor expected = cpu.reduce(op, args);
                EXPECT_EQ(got.shape().dims().to_vector(), expected.shape().dims().to_vector()) << what;
                const std::vector<float> want = values_of<float>(expected);
                const std::vector<float> have = values_of<float>(got);
                ASSERT_EQ(have.size(), want.size()) << what;
                const bool exact = op == ReduceOp::Max || op == ReduceOp::Min;
                for (std::size_t k = 0; k < have.size(); ++k) {
                    EXPECT_NEAR(have[k], want[k], exact ? 0.0f : 1e-4f * std::max(1.0f, std::fabs(want[k]))) << what;
                }
            }
        }
    }
}

TEST(ReduceRoutes, OverrideAndRecordArePerThread) {
    RouteHooks hooks;
    tensor_ops::set_reduce_path_override_for_testing(ReducePathForTesting::Transpose);
    const Tensor gpu = floats(random_values(2 * 64 * 300, 3), TensorShape({2, 64, 300}), Device::CUDA);
    ReducePathForTesting seen_override = ReducePathForTesting::Column;
    ReducePathForTesting seen_taken = ReducePathForTesting::Column;
    std::thread other([&] {
        seen_override = tensor_ops::reduce_path_override_for_testing();
        (void)gpu.sum(1, false);
        seen_taken = tensor_ops::reduce_last_path_for_testing();
    });
    other.join();
    EXPECT_EQ(seen_override, ReducePathForTesting::None);
    EXPECT_EQ(seen_taken, ReducePathForTesting::Strided);
    EXPECT_EQ(tensor_ops::reduce_last_path_for_testing(), ReducePathForTesting::None);
}

TEST(ReduceRoutes, StridedOrTransposePredicate) {
    struct Case {
        std::uint64_t outer, reduce, inner;
        bool strided;
    };
    const std::vector<Case> cases = {
        {1, 10, 255, false}, {1, 10, 256, true},  {64, 64, 256, false}, {64, 65, 256, true},
        {2, 64, 300, true},  {100, 10, 300, false}, {0, 10, 300, false}, {1, 0, 300, false},
        {4096, 1, 300, true}, // product above 1048576
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tensor_ops::should_prefer_strided_over_transpose(c.outer, c.reduce, c.inner), c.strided)
            << c.outer << " " << c.reduce << " " << c.inner;
    }
}

TEST(ReduceRoutes, WarpPredicate) {
    struct Case {
        std::uint64_t n, m;
        bool warp;
    };
    const std::vector<Case> cases = {{200, 1, false},        {200, 2, true},           {199998, 2, true},
                                     {200000, 2, false},     {10000000, 1000, false},  {5000, 1000000, false},
                                     {16000, 16, true},      {100, 0, false}};
    for (const Case& c : cases) EXPECT_EQ(tensor_ops::should_use_warp_reduce(c.n, c.m), c.warp) << c.n << " " << c.m;
}

// Runs `launch` on device copies of `values` and returns `outputs` results.
template <class Launch>
std::vector<float> run_on_device(const std::vector<float>& values, std::uint64_t outputs, Launch&& launch,
                                 float initial = 0.0f) {
    const Tensor in = floats(values, TensorShape({values.size()}), Device::CUDA);
    const Tensor out = floats(std::vector<float>(outputs, initial), TensorShape({outputs}), Device::CUDA);
    launch(in.ptr<float>(), const_cast<Tensor&>(out).ptr<float>());
    return values_of<float>(out);
}

TEST(ReduceRoutes, MaxAndMinStartAtInfinityOnEveryPath) {
    const std::vector<float> low(6, -kInf);
    const std::vector<float> high(6, kInf);
    using Launch = std::function<void(const float*, float*, ReduceOp)>;
    const std::vector<std::pair<std::string, Launch>> paths = {
        {"segmented", [](const float* in, float* out, ReduceOp op) {
             tensor_ops::launch_warp_segmented_reduce(in, out, 2, 3, op, nullptr);
         }},
        {"strided", [](const float* in, float* out, ReduceOp op) {
             tensor_ops::launch_warp_strided_reduce(in, out, 1, 3, 2, op, nullptr);
         }},
        {"strided_fast", [](const float* in, float* out, ReduceOp op) {
             tensor_ops::launch_strided_reduce_fast(in, out, 1, 3, 2, op, nullptr);
         }},
        {"column", [](const float* in, float* out, ReduceOp op) {
             tensor_ops::launch_column_reduce(in, out, 3, 2, op, nullptr);
         }},
    };
    for (const auto& [name, launch] : paths) {
        EXPECT_EQ(run_on_device(low, 2, [&](const float* in, float* out) { launch(in, out, ReduceOp::Max); }),
                  std::vector<float>(2, -kInf))
            << name;
        EXPECT_EQ(run_on_device(high, 2, [&](const float* in, float* out) { launch(in, out, ReduceOp::Min); }),
                  std::vector<float>(2, kInf))
            << name;
    }
    const std::vector<float> full = run_on_device(
        low, 1, [](const float* in, float* out) { tensor_ops::launch_warp_reduce_full(in, out, 6, ReduceOp::Max, nullptr); },
        -kInf);
    EXPECT_EQ(full[0], -kInf);
}

TEST(ReduceRoutes, IeeeMaxMinRules) {
    // Segments: {1, NaN, 3}, {+0, -0, -0}.
    const std::vector<float> values = {1.0f, kNaN, 3.0f, 0.0f, -0.0f, -0.0f};
    const auto max = run_on_device(values, 2, [](const float* in, float* out) {
        tensor_ops::launch_warp_segmented_reduce(in, out, 2, 3, ReduceOp::Max, nullptr);
    });
    EXPECT_TRUE(std::isnan(max[0]));
    EXPECT_EQ(max[1], 0.0f);
    EXPECT_FALSE(std::signbit(max[1]));
    const auto min = run_on_device(values, 2, [](const float* in, float* out) {
        tensor_ops::launch_warp_segmented_reduce(in, out, 2, 3, ReduceOp::Min, nullptr);
    });
    EXPECT_TRUE(std::isnan(min[0]));
    EXPECT_TRUE(std::signbit(min[1]));
}

TEST(ReduceRoutes, SegmentedSizesAgreeWithMultiAxisAndFastStrided) {
    for (const std::uint64_t size : {3u, 40u, 2049u, 5000u}) {
        const std::vector<float> values = random_values(4 * size, 5);
        for (const ReduceOp op : {ReduceOp::Sum, ReduceOp::Mean, ReduceOp::Max, ReduceOp::Min, ReduceOp::Prod}) {
            const auto seg = run_on_device(values, 4, [&](const float* in, float* out) {
                tensor_ops::launch_warp_segmented_reduce(in, out, 4, size, op, nullptr);
            });
            const auto multi = run_on_device(values, 4, [&](const float* in, float* out) {
                tensor_ops::launch_warp_multi_axis_reduce(in, out, 4, size, 1, op, nullptr);
            });
            EXPECT_EQ(seg, multi) << size;
            double sum = 0.0;
            for (std::uint64_t k = 0; k < size; ++k) sum += values[k];
            if (op == ReduceOp::Sum) {
                EXPECT_NEAR(seg[0], sum, 1e-3) << size;
            }
            if (op == ReduceOp::Mean) {
                EXPECT_NEAR(seg[0], sum / static_cast<double>(size), 1e-6) << size;
            }
        }
    }
    const std::vector<float> values = random_values(2 * 3 * 300, 9);
    const auto fast = run_on_device(values, 600, [](const float* in, float* out) {
        tensor_ops::launch_strided_reduce_fast(in, out, 2, 3, 300, ReduceOp::Prod, nullptr);
    });
    const auto warp = run_on_device(values, 600, [](const float* in, float* out) {
        tensor_ops::launch_warp_strided_reduce(in, out, 2, 3, 300, ReduceOp::Prod, nullptr);
    });
    EXPECT_EQ(fast, warp);
}

TEST(ReduceRoutes, UnsupportedWarpAndColumnOperations) {
    const Tensor in = floats({1, 2, 3, 4}, TensorShape({4}), Device::CUDA);
    Tensor out = floats({0, 0}, TensorShape({2}), Device::CUDA);
    EXPECT_EQ(thrown_text([&] { tensor_ops::launch_column_reduce(in.ptr<float>(), out.ptr<float>(), 2, 2, ReduceOp::Prod, nullptr); })
                  .rfind(contract_prefix("false", "column reduction encountered an unsupported operation"), 0),
              0u);
    EXPECT_EQ(thrown_text([&] {
                  tensor_ops::launch_warp_strided_reduce(in.ptr<float>(), out.ptr<float>(), 1, 2, 2, ReduceOp::Any, nullptr);
              }).rfind(contract_prefix("false", "warp strided reduction encountered an unsupported operation"), 0),
              0u);
    EXPECT_EQ(thrown_text([&] {
                  tensor_ops::launch_warp_segmented_reduce(in.ptr<float>(), out.ptr<float>(), 2, 2, ReduceOp::All, nullptr);
              }).rfind(contract_prefix("false", "tiny segmented reduction encountered an unsupported operation"), 0),
              0u);
}

TEST(ReduceRoutes, CountNonzeroIsExact) {
    std::uint64_t count = 99;
    auto read = [](const Tensor& t) { return values_of<std::int64_t>(t)[0]; };
    Tensor result = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Int64, false);
    auto* slot = reinterpret_cast<std::uint64_t*>(result.data_ptr());

    const Tensor mixed = floats({kNaN, 0.0f, -0.0f, 1.0f}, TensorShape({4}), Device::CUDA);
    tensor_ops::launch_count_nonzero_scalar_float(mixed.ptr<float>(), slot, 4, nullptr);
    EXPECT_EQ(read(result), 2);
    tensor_ops::launch_count_nonzero_scalar_float(mixed.ptr<float>(), slot, 0, nullptr);
    EXPECT_EQ(read(result), 0);

    // Past 2^24 a single-precision count would round to an even number.
    count = (1u << 24) + 3;
    Tensor ones = Tensor::empty(TensorShape({count}), Device::CUDA, DataType::Bool, false);
    ASSERT_EQ(cuda::memset(ones.data_ptr(), 1, count), cuda::Status::Success);
    tensor_ops::launch_count_nonzero_scalar_bool(static_cast<const std::uint8_t*>(ones.data_ptr()), slot, count,
                                                 nullptr);
    EXPECT_EQ(read(result), static_cast<std::int64_t>(count));

    for (const std::uint64_t n : {99999u, 100000u}) {
        std::vector<float> values(n, 0.0f);
        for (std::uint64_t k = 0; k < n; k += 3) values[k] = 2.0f;
        const Tensor t = floats(values, TensorShape({n}), Device::CUDA);
        tensor_ops::launch_count_nonzero_scalar_float(t.ptr<float>(), slot, n, nullptr);
        EXPECT_EQ(read(result), static_cast<std::int64_t>((n + 2) / 3)) << n;
    }
}

TEST(ReduceRoutes, DotProduct) {
    const std::vector<float> a = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    const std::vector<float> b = {0.0f, 1.5f, -2.0f, 0.5f, 4.0f, 1.0f};
    const Tensor ta = floats(a, TensorShape({6}), Device::CUDA);
    const Tensor tb = floats(b, TensorShape({6}), Device::CUDA);
    const Tensor aligned_a = floats({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, TensorShape({5}), Device::CUDA);
    const Tensor aligned_b = floats({1.5f, -2.0f, 0.5f, 4.0f, 1.0f}, TensorShape({5}), Device::CUDA);
    Tensor result = floats({7.0f}, TensorShape({1}), Device::CUDA);
    tensor_ops::launch_dot_product(ta.ptr<float>() + 1, tb.ptr<float>() + 1, result.ptr<float>(), 5, nullptr);
    const float unaligned = values_of<float>(result)[0];
    tensor_ops::launch_dot_product(aligned_a.ptr<float>(), aligned_b.ptr<float>(), result.ptr<float>(), 5, nullptr);
    EXPECT_EQ(values_of<float>(result)[0], unaligned);
    EXPECT_EQ(unaligned, 1.5f - 4.0f + 1.5f + 16.0f + 5.0f);
    tensor_ops::launch_dot_product(ta.ptr<float>(), tb.ptr<float>(), result.ptr<float>(), 0, nullptr);
    EXPECT_EQ(values_of<float>(result)[0], 0.0f);
}

TEST(ReduceRoutes, DispatchChecksTypes) {
    const std::uint64_t shape[] = {2};
    const int axis[] = {0};
    Tensor out = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Int64, false);
    const Tensor i64 = Tensor::empty(TensorShape({2}), Device::CUDA, DataType::Int64, false);
    auto call = [&](const Tensor& in, const int* axes, std::uint64_t count, ReduceOp op, DataType out_type) {
        return thrown_text([&] {
            tensor_ops::launch_reduce_op(in.data_ptr(), out.data_ptr(), shape, 1, axes, count, false, op, in.dtype(),
                                         out_type, nullptr);
        });
    };
    const Tensor f32 = floats({1, 2}, TensorShape({2}), Device::CUDA);
    const Tensor f16 = Tensor::empty(TensorShape({2}), Device::CUDA, DataType::Float16, false);
    const Tensor i32 = ints({1, 2}, TensorShape({2}), Device::CUDA);
    const Tensor b = tensor_of(std::vector<std::uint8_t>{1, 0}, TensorShape({2}), Device::CUDA, DataType::Bool);
    struct Case {
        std::string text;
        std::string condition;
        std::string message;
    };
    const Tensor u8 = Tensor::empty(TensorShape({2}), Device::CUDA, DataType::UInt8, false);
    const int first[] = {0};
    const std::uint64_t pair[] = {2, 1};
    const std::vector<Case> cases = {
        {call(i64, nullptr, 0, ReduceOp::Sum, DataType::Int64), "false",
         "reduction unsupported for input dtype int64 (supported: Float32, Float16 full-reduce, Int32, Bool)"},
        {call(u8, nullptr, 0, ReduceOp::Max, DataType::UInt8), "false",
         "reduction unsupported for input dtype uint8 (supported: Float32, Float16 full-reduce, Int32, Bool)"},
        {thrown_text([&] {
             tensor_ops::launch_reduce_op(f16.data_ptr(), out.data_ptr(), pair, 2, first, 1, false, ReduceOp::Sum,
                                          DataType::Float16, DataType::Float16, nullptr);
         }),
         "full_reduce",
         "Float16 partial-axis reductions are not yet implemented (only full reduce to scalar is supported; use "
         ".to(Float32) for segmented Float16 reduce)"},
        {call(f16, nullptr, 0, ReduceOp::Any, DataType::Float16),
         "op == ReduceOp::Sum || op == ReduceOp::Mean || op == ReduceOp::Max || op == ReduceOp::Min || "
         "op == ReduceOp::Prod",
         "Float16 reduction supports only sum/mean/max/min/prod"},
        {call(f32, nullptr, 0, ReduceOp::Any, DataType::Float32), "false",
         "full Float32 reduction encountered an unsupported operation"},
        {thrown_text([&] {
             tensor_ops::launch_reduce_op(f32.data_ptr(), out.data_ptr(), pair, 2, first + 0, 1, false, ReduceOp::Any,
                                          DataType::Float32, DataType::Float32, nullptr);
         }),
         "false", "single-axis Float32 reduction encountered an unsupported operation"},
        {call(i32, nullptr, 0, ReduceOp::Max, DataType::Int64), "output_dtype == DataType::Int32",
         "Int32 max requires Int32 output"},
        {thrown_text([&] {
             tensor_ops::launch_reduce_op(i32.data_ptr(), out.data_ptr(), pair, 2, first, 1, false, ReduceOp::Any,
                                          DataType::Int32, DataType::Bool, nullptr);
         }),
         "false", "partial Int32 reduction encountered an unsupported operation"},
        {call(b, nullptr, 0, ReduceOp::Std, DataType::Int64), "false",
         "Bool reduction encountered an unsupported operation"},
        {call(f32, nullptr, 0, ReduceOp::Sum, DataType::Int64), "output_dtype == DataType::Float32",
         "Float32 reduction requires Float32 output"},
        {thrown_text([&] {
             const int beyond[] = {2};
             tensor_ops::launch_reduce_op(f32.data_ptr(), out.data_ptr(), pair, 2, beyond, 1, false, ReduceOp::Sum,
                                          DataType::Float32, DataType::Float32, nullptr);
         }),
         "axis >= 0 && axis < rank", "Float32 reduction axis is out of range"},
        {call(f16, nullptr, 0, ReduceOp::Sum, DataType::Int64),
         "output_dtype == DataType::Float16 || output_dtype == DataType::Float32",
         "Float16 reduction requires Float16 or Float32 output"},
        {call(i32, nullptr, 0, ReduceOp::Sum, DataType::Int32), "output_dtype == DataType::Int64",
         "Int32 sum requires Int64 output"},
        {call(i32, nullptr, 0, ReduceOp::Mean, DataType::Float32), "false",
         "Int32 reduction encountered an unsupported operation"},
        {call(b, nullptr, 0, ReduceOp::Max, DataType::Float32), "output_dtype == expected_output_dtype",
         "Bool reduction output dtype does not match its operation"},
        {call(b, nullptr, 0, ReduceOp::Mean, DataType::Float32), "op != ReduceOp::Mean",
         "mean requires a floating-point tensor"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text.rfind(contract_prefix(c.condition, c.message), 0), 0u) << c.text;
    (void)axis;
    const std::uint64_t nine[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    Tensor one = floats({0}, TensorShape({1}), Device::CUDA);
    EXPECT_EQ(thrown_text([&] {
                  const bool flags[9] = {};
                  tensor_ops::launch_multi_axis_reduce(f32.ptr<float>(), one.ptr<float>(), nine, flags, 9, 1, 0.0f,
                                                       ReduceOp::Sum, nullptr);
              }).rfind(contract_prefix("input_rank > 0 && input_rank <= MAX_TENSOR_RANK",
                                       "multi-axis reduction rank exceeds MAX_TENSOR_RANK"),
                       0),
              0u);
}

TEST(ReduceRoutes, DispatchTypedResults) {
    const std::uint64_t flat[] = {2};
    Tensor wide = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Int64, false);
    const Tensor big = ints({2147483647, 1}, TensorShape({2}), Device::CUDA);
    tensor_ops::launch_reduce_op(big.data_ptr(), wide.data_ptr(), flat, 1, nullptr, 0, false, ReduceOp::Sum,
                                 DataType::Int32, DataType::Int64, nullptr);
    EXPECT_EQ(values_of<std::int64_t>(wide)[0], 2147483648LL);

    const std::uint64_t square[] = {2, 2};
    const int last[] = {1};
    const Tensor lowest = ints({-2147483647 - 1, -2147483647 - 1, 3, 4}, TensorShape({2, 2}), Device::CUDA);
    Tensor rows = Tensor::empty(TensorShape({2}), Device::CUDA, DataType::Int32, false);
    tensor_ops::launch_reduce_op(lowest.data_ptr(), rows.data_ptr(), square, 2, last, 1, false, ReduceOp::Max,
                                 DataType::Int32, DataType::Int32, nullptr);
    EXPECT_EQ(values_of<std::int32_t>(rows), (std::vector<std::int32_t>{-2147483647 - 1, 4}));

    const Tensor flags = tensor_of(std::vector<std::uint8_t>{0, 0, 0, 1}, TensorShape({2, 2}), Device::CUDA,
                                   DataType::Bool);
    Tensor any = Tensor::empty(TensorShape({2}), Device::CUDA, DataType::Bool, false);
    tensor_ops::launch_reduce_op(flags.data_ptr(), any.data_ptr(), square, 2, last, 1, false, ReduceOp::Any,
                                 DataType::Bool, DataType::Bool, nullptr);
    EXPECT_EQ(values_of<std::uint8_t>(any), (std::vector<std::uint8_t>{0, 1}));
    const std::uint64_t four[] = {4};
    tensor_ops::launch_reduce_op(flags.data_ptr(), wide.data_ptr(), four, 1, nullptr, 0, false, ReduceOp::Sum,
                                 DataType::Bool, DataType::Int64, nullptr);
    EXPECT_EQ(values_of<std::int64_t>(wide)[0], 1);

    const Tensor halves = tensor_of(std::vector<half>{half(1.0f), half(65504.0f)}, TensorShape({2}), Device::CUDA,
                                    DataType::Float16);
    Tensor hmax = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Float16, false);
    tensor_ops::launch_reduce_op(halves.data_ptr(), hmax.data_ptr(), flat, 1, nullptr, 0, false, ReduceOp::Max,
                                 DataType::Float16, DataType::Float16, nullptr);
    EXPECT_EQ(static_cast<float>(values_of<half>(hmax)[0]), 65504.0f);

    const std::uint64_t cube[] = {2, 3, 4};
    const int outer_axes[] = {0, 2};
    std::vector<float> x(24);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(k);
    const Tensor xs = floats(x, TensorShape({2, 3, 4}), Device::CUDA);
    Tensor mids = Tensor::empty(TensorShape({3}), Device::CUDA, DataType::Float32, false);
    tensor_ops::launch_reduce_op(xs.data_ptr(), mids.data_ptr(), cube, 3, outer_axes, 2, false, ReduceOp::Sum,
                                 DataType::Float32, DataType::Float32, nullptr);
    EXPECT_EQ(values_of<float>(mids), (std::vector<float>{60.0f, 92.0f, 124.0f}));
    const std::uint64_t quad[] = {4};
    const Tensor four_values = floats({1, 2, 3, 4}, TensorShape({4}), Device::CUDA);
    Tensor mean = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Float32, false);
    tensor_ops::launch_reduce_op(four_values.data_ptr(), mean.data_ptr(), quad, 1, nullptr, 0, false, ReduceOp::Mean,
                                 DataType::Float32, DataType::Float32, nullptr);
    EXPECT_EQ(values_of<float>(mean)[0], 2.5f);
}

TEST(ReduceRoutes, IntegerAndBoolReductionsOnTheDeviceMatchTheHost) {
    struct Case {
        DataType dtype;
        ReduceOp op;
        std::vector<int> axes;
        bool transposed;
    };
    const std::vector<Case> cases = {
        {DataType::Int32, ReduceOp::Sum, {}, false},   {DataType::Int32, ReduceOp::Sum, {1}, false},
        {DataType::Int32, ReduceOp::Prod, {0, 2}, false}, {DataType::Int32, ReduceOp::Max, {2}, true},
        {DataType::Int32, ReduceOp::Min, {0}, true},   {DataType::Bool, ReduceOp::Sum, {}, false},
        {DataType::Bool, ReduceOp::Any, {1, 2}, false}, {DataType::Bool, ReduceOp::All, {0}, true},
        {DataType::Bool, ReduceOp::Max, {}, false},    {DataType::Bool, ReduceOp::Min, {}, true},
        {DataType::Bool, ReduceOp::Prod, {}, false},
    };
    const TensorShape shape({3, 4, 5});
    std::vector<std::int32_t> values(shape.elements());
    std::vector<std::uint8_t> flags(shape.elements());
    for (std::size_t k = 0; k < values.size(); ++k) {
        values[k] = static_cast<std::int32_t>((k * 7919) % 23) - 11;
        flags[k] = (k % 3 == 0) ? 1 : 0;
    }
    for (const Case& c : cases) {
        auto make = [&](Device device) {
            Tensor t = c.dtype == DataType::Int32 ? ints(values, shape, device)
                                                  : tensor_of(flags, shape, device, DataType::Bool);
            return c.transposed ? t.permute({2, 0, 1}) : t;
        };
        ReduceArgs args;
        args.axes = c.axes;
        const Tensor cpu = make(Device::CPU).reduce(c.op, args);
        const Tensor gpu = make(Device::CUDA).reduce(c.op, args);
        ASSERT_EQ(cpu.dtype(), gpu.dtype());
        EXPECT_EQ(cpu.shape().dims().to_vector(), gpu.shape().dims().to_vector());
        const std::string what = fmt::format("{} {} transposed {}", reduce_op_name(c.op), c.axes.size(), c.transposed);
        if (gpu.dtype() == DataType::Int64) {
            EXPECT_EQ(values_of<std::int64_t>(cpu), values_of<std::int64_t>(gpu)) << what;
        } else if (gpu.dtype() == DataType::Int32) {
            EXPECT_EQ(values_of<std::int32_t>(cpu), values_of<std::int32_t>(gpu)) << what;
        } else {
            EXPECT_EQ(values_of<std::uint8_t>(cpu), values_of<std::uint8_t>(gpu)) << what;
        }
    }
}

// Whether a breadcrumb with exactly this label was recorded since the ring was cleared.
bool recorded(std::string_view label) {
    for (const CudaBreadcrumb& crumb : cuda_breadcrumbs_most_recent_first()) {
        if (crumb.op != nullptr && label == crumb.op) return true;
    }
    return false;
}

// Sum over the listed axes of a row-major array, in double.
std::vector<double> reference_sums(const std::vector<float>& values, const std::vector<std::uint64_t>& shape,
                                   const std::vector<int>& axes) {
    std::vector<bool> reduced(shape.size(), axes.empty());
    for (const int axis : axes) reduced[static_cast<std::size_t>(axis)] = true;
    std::uint64_t outputs = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) outputs *= reduced[d] ? 1 : shape[d];
    std::vector<double> sums(outputs, 0.0);
    for (std::uint64_t flat = 0; flat < values.size(); ++flat) {
        std::uint64_t rem = flat;
        std::uint64_t out = 0;
        std::uint64_t scale = 1;
        for (std::size_t d = shape.size(); d-- > 0;) {
            const std::uint64_t coord = rem % shape[d];
            rem /= shape[d];
            if (!reduced[d]) {
                out += coord * scale;
                scale *= shape[d];
            }
        }
        sums[out] += values[flat];
    }
    return sums;
}

// The Float32 worker picks its kernel by the reduction's shape; each case names the launch
// label it leaves behind.
TEST(ReduceRoutes, Float32DispatchPathsByShape) {
    struct Case {
        std::vector<std::uint64_t> shape;
        std::vector<int> axes;
        const char* label;
    };
    const std::vector<Case> cases = {
        {{16, 1000}, {1}, "tensor.warp_reduce.medium_segment_sum"},  // warp segmented, 16 segments
        {{1000, 16}, {0}, "tensor.warp_reduce.strided_sum"},         // inner 16 below 256
        {{40, 3}, {1}, "tensor.warp_reduce.tiny_segment_sum"},
        {{4, 3000}, {1}, "tensor.warp_reduce.segmented_sum"},        // segments above 2048
        {{2, 3, 4}, {0, 2}, "tensor.ops.permute_copy"},              // scattered axes: permuted copy
        {{4, 5, 6}, {1, 2}, "tensor.warp_reduce.tiny_segment_sum"},  // adjacent trailing axes
        {{4, 5, 300}, {0, 1}, "tensor.warp_reduce.strided_sum"},     // adjacent leading axes
        {{1, 300000}, {1}, "operation(allocation_.get(), bytes_)"},  // one segment: segmented reduce
        {{5, 7}, {}, "operation(allocation_.get(), bytes_)"},        // full: device-wide reduce
    };
    for (const Case& c : cases) {
        const TensorShape shape(c.shape);
        const std::vector<float> host = random_values(shape.elements(), 21);
        const Tensor in = floats(host, shape, Device::CUDA);
        const std::vector<double> want = reference_sums(host, c.shape, c.axes);
        Tensor out = Tensor::empty(TensorShape({want.size()}), Device::CUDA, DataType::Float32, false);
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_reduce_op(in.data_ptr(), out.data_ptr(), c.shape.data(), c.shape.size(), c.axes.data(),
                                     c.axes.size(), false, ReduceOp::Sum, DataType::Float32, DataType::Float32,
                                     nullptr);
        const std::string what = fmt::format("{} over {} axes", shape.str(), c.axes.size());
        EXPECT_TRUE(recorded(c.label)) << what << " expected " << c.label;
        const std::vector<float> got = values_of<float>(out);
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-3) << what << " at " << k;
    }
}

// Float32 Mean through the worker: the sum times the rounded reciprocal of the count.
TEST(ReduceRoutes, Float32MeansScaleByTheReciprocal) {
    struct Case {
        std::vector<std::uint64_t> shape;
        std::vector<int> axes;
        std::vector<float> values;
        std::vector<float> expected;
    };
    const float third = 1.0f / 3.0f;
    const std::vector<Case> cases = {
        {{4}, {}, {1, 2, 3, 4}, {10.0f * 0.25f}},
        {{2, 3}, {1}, {1, 2, 4, 3, 3, 3}, {7.0f * third, 9.0f * third}},
        {{2, 3, 2}, {0, 2}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {18.0f * 0.25f, 26.0f * 0.25f, 34.0f * 0.25f}},
    };
    for (const Case& c : cases) {
        const Tensor in = floats(c.values, TensorShape(c.shape), Device::CUDA);
        Tensor out = Tensor::empty(TensorShape({c.expected.size()}), Device::CUDA, DataType::Float32, false);
        tensor_ops::launch_reduce_op(in.data_ptr(), out.data_ptr(), c.shape.data(), c.shape.size(), c.axes.data(),
                                     c.axes.size(), false, ReduceOp::Mean, DataType::Float32, DataType::Float32,
                                     nullptr);
        EXPECT_EQ(values_of<float>(out), c.expected) << TensorShape(c.shape).str();
    }
}

// Which kernel families sum in float and which in double: 1e8 + 1 - 1e8 is 0 in float and
// 1 in double. Products stay in float everywhere (1e20 * 1e20 overflows).
TEST(ReduceRoutes, AccumulatorsFollowTheKernelFamily) {
    using Launch = std::function<void(const float*, float*, std::uint64_t, ReduceOp)>;
    struct Case {
        std::string name;
        std::uint64_t length;  // reduced extent (one output)
        Launch launch;
        float sum;
        float mean_times_length;  // the mean scaled back by the length, for an exact check
    };
    const std::vector<Case> cases = {
        {"tiny segments", 3,
         [](const float* in, float* out, std::uint64_t n, ReduceOp op) {
             tensor_ops::launch_warp_segmented_reduce(in, out, 1, n, op, nullptr);
         },
         1.0f, 0.0f},
        {"medium segments", 40,
         [](const float* in, float* out, std::uint64_t n, ReduceOp op) {
             tensor_ops::launch_warp_segmented_reduce(in, out, 1, n, op, nullptr);
         },
         0.0f, 0.0f},
        {"large segments", 3000,
         [](const float* in, float* out, std::uint64_t n, ReduceOp op) {
             tensor_ops::launch_warp_segmented_reduce(in, out, 1, n, op, nullptr);
         },
         1.0f, 1.0f},
        {"strided walk", 3,
         [](const float* in, float* out, std::uint64_t n, ReduceOp op) {
             tensor_ops::launch_warp_strided_reduce(in, out, 1, n, 1, op, nullptr);
         },
         1.0f, 0.0f},
        {"fast strided", 3,
         [](const float* in, float* out, std::uint64_t n, ReduceOp op) {
             tensor_ops::launch_strided_reduce_fast(in, out, 1, n, 1, op, nullptr);
         },
         1.0f, 1.0f},
        {"column", 3,
         [](const float* in, float* out, std::uint64_t n, ReduceOp op) {
             tensor_ops::launch_column_reduce(in, out, n, 1, op, nullptr);
         },
         0.0f, 0.0f},
        {"column in fours", 4,
         [](const float* in, float* out, std::uint64_t n, ReduceOp op) {
             tensor_ops::launch_column_reduce(in, out, n, 1, op, nullptr);
         },
         0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        std::vector<float> values(c.length, 0.0f);
        values[0] = 1e8f;
        values[1] = 1.0f;
        values[2] = -1e8f;
        const auto sum = run_on_device(values, 1, [&](const float* in, float* out) { c.launch(in, out, c.length, ReduceOp::Sum); });
        EXPECT_EQ(sum[0], c.sum) << c.name;
        if (c.name != "column" && c.name != "column in fours") {
            const auto mean =
                run_on_device(values, 1, [&](const float* in, float* out) { c.launch(in, out, c.length, ReduceOp::Mean); });
            EXPECT_EQ(mean[0], c.mean_times_length * (1.0f / static_cast<float>(c.length))) << c.name;
        }
        if (c.name.rfind("column", 0) == 0) continue;
        std::vector<float> big(c.length, 1.0f);
        big[0] = 1e20f;
        big[1] = 1e20f;
        big[2] = 1e-20f;
        const auto prod = run_on_device(big, 1, [&](const float* in, float* out) { c.launch(in, out, c.length, ReduceOp::Prod); });
        EXPECT_EQ(prod[0], kInf) << c.name;
    }
    // Whole-tensor sums accumulate in float as well.
    const std::vector<float> cancel = {1e8f, 1.0f, -1e8f};
    const auto full = run_on_device(cancel, 1, [](const float* in, float* out) {
        tensor_ops::launch_warp_reduce_full(in, out, 3, ReduceOp::Sum, nullptr);
    });
    EXPECT_EQ(full[0], 0.0f);
}

// Long axes are split across blocks that meet in the output: the output is prepared with the
// fold's identity, so infinities survive and sums and means come out right.
TEST(ReduceRoutes, SplitAxesPrepareTheOutput) {
    const std::uint64_t rows = 1000;
    const std::uint64_t cols = 3;
    using Launch = std::function<void(const float*, float*, ReduceOp)>;
    const std::vector<std::pair<std::string, Launch>> paths = {
        {"column", [&](const float* in, float* out, ReduceOp op) {
             tensor_ops::launch_column_reduce(in, out, rows, cols, op, nullptr);
         }},
        {"fast strided", [&](const float* in, float* out, ReduceOp op) {
             tensor_ops::launch_strided_reduce_fast(in, out, 1, rows, cols, op, nullptr);
         }},
    };
    for (const auto& [name, launch] : paths) {
        clear_cuda_breadcrumbs_for_testing();
        EXPECT_EQ(run_on_device(std::vector<float>(rows * cols, -kInf), cols,
                                [&](const float* in, float* out) { launch(in, out, ReduceOp::Max); }, 7.0f),
                  std::vector<float>(cols, -kInf))
            << name;
        EXPECT_EQ(run_on_device(std::vector<float>(rows * cols, kInf), cols,
                                [&](const float* in, float* out) { launch(in, out, ReduceOp::Min); }, 7.0f),
                  std::vector<float>(cols, kInf))
            << name;
        EXPECT_EQ(run_on_device(std::vector<float>(rows * cols, 0.5f), cols,
                                [&](const float* in, float* out) { launch(in, out, ReduceOp::Sum); }, 7.0f),
                  std::vector<float>(cols, 500.0f))
            << name;
        EXPECT_EQ(run_on_device(std::vector<float>(rows * cols, 0.5f), cols,
                                [&](const float* in, float* out) { launch(in, out, ReduceOp::Mean); }, 7.0f),
                  std::vector<float>(cols, 500.0f * (1.0f / 1000.0f)))
            << name;
    }
    EXPECT_TRUE(recorded("tensor.warp_reduce.strided_fast_mean"));
    clear_cuda_breadcrumbs_for_testing();
    (void)run_on_device(std::vector<float>(rows * cols, 1.0f), cols, [&](const float* in, float* out) {
        tensor_ops::launch_column_reduce(in, out, rows, cols, ReduceOp::Mean, nullptr);
    });
    EXPECT_TRUE(recorded("tensor.warp_reduce.column_sum"));
    EXPECT_TRUE(recorded("tensor.warp_reduce.column_mean_scale"));
}

// Int32 and Bool whole-tensor reductions: the full product comes back through the host and
// is written with a one-thread kernel; Bool maxima and minima land in their Int64 output.
TEST(ReduceRoutes, IntegerAndBoolFullReductions) {
    const std::uint64_t four[] = {4};
    const Tensor values = ints({-3, 7, 2, 100000}, TensorShape({4}), Device::CUDA);
    Tensor wide = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Int64, false);
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_reduce_op(values.data_ptr(), wide.data_ptr(), four, 1, nullptr, 0, false, ReduceOp::Prod,
                                 DataType::Int32, DataType::Int64, nullptr);
    EXPECT_EQ(values_of<std::int64_t>(wide)[0], -4200000LL);
    EXPECT_TRUE(recorded("tensor.ops.init_scalar_i64"));
    Tensor narrow = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Int32, false);
    for (const auto& [op, expected] : {std::pair{ReduceOp::Max, 100000}, std::pair{ReduceOp::Min, -3}}) {
        tensor_ops::launch_reduce_op(values.data_ptr(), narrow.data_ptr(), four, 1, nullptr, 0, false, op,
                                     DataType::Int32, DataType::Int32, nullptr);
        EXPECT_EQ(values_of<std::int32_t>(narrow)[0], expected);
    }
    const Tensor flags = tensor_of(std::vector<std::uint8_t>{1, 0, 1, 1}, TensorShape({4}), Device::CUDA,
                                   DataType::Bool);
    struct BoolCase {
        ReduceOp op;
        std::int64_t expected;
    };
    for (const BoolCase& c : {BoolCase{ReduceOp::Sum, 3}, BoolCase{ReduceOp::Max, 1}, BoolCase{ReduceOp::Min, 0},
                              BoolCase{ReduceOp::Prod, 0}}) {
        tensor_ops::launch_reduce_op(flags.data_ptr(), wide.data_ptr(), four, 1, nullptr, 0, false, c.op,
                                     DataType::Bool, DataType::Int64, nullptr);
        EXPECT_EQ(values_of<std::int64_t>(wide)[0], c.expected) << reduce_op_name(c.op);
    }
    Tensor flag = Tensor::empty(TensorShape(std::vector<std::uint64_t>{}), Device::CUDA, DataType::Bool, false);
    for (const auto& [op, expected] : {std::pair{ReduceOp::Any, 1}, std::pair{ReduceOp::All, 0}}) {
        tensor_ops::launch_reduce_op(flags.data_ptr(), flag.data_ptr(), four, 1, nullptr, 0, false, op, DataType::Bool,
                                     DataType::Bool, nullptr);
        EXPECT_EQ(values_of<std::uint8_t>(flag)[0], expected) << reduce_op_name(op);
    }
}

// A zero-sized dimension launches nothing and leaves the output as it was.
TEST(ReduceRoutes, EmptyInputsLeaveTheOutputUntouched) {
    const std::uint64_t shape[] = {0, 3};
    const int axis[] = {0};
    const Tensor in = Tensor::empty(TensorShape({0, 3}), Device::CUDA, DataType::Float32, false);
    const std::vector<std::pair<DataType, DataType>> types = {{DataType::Float32, DataType::Float32},
                                                              {DataType::Int32, DataType::Int64},
                                                              {DataType::Bool, DataType::Bool}};
    for (const auto& [input_type, output_type] : types) {
        Tensor out = Tensor::full(TensorShape({3}), 5.0f, Device::CUDA, output_type);
        const std::vector<float> before = values_of<float>(out.to(DataType::Float32));
        const ReduceOp op = input_type == DataType::Bool ? ReduceOp::Any : ReduceOp::Sum;
        tensor_ops::launch_reduce_op(in.data_ptr(), out.data_ptr(), shape, 2, axis, 1, false, op, input_type,
                                     output_type, nullptr);
        EXPECT_EQ(values_of<float>(out.to(DataType::Float32)), before) << dtype_name(input_type);
    }
}

TEST(ReduceRoutes, IndexedExtremaMessages) {
    const Tensor i32 = ints({1, 2}, TensorShape({2}), Device::CPU);
    EXPECT_EQ(thrown_text([&] { (void)i32.max_with_indices(0, false); })
                  .rfind(contract_prefix("input.dtype() == DataType::Float32",
                                         "indexed extrema currently support only Float32"),
                         0),
              0u);
    const Tensor invalid;
    EXPECT_EQ(thrown_text([&] { (void)invalid.min_with_indices(0, false); })
                  .rfind(contract_prefix("input.is_valid()", "indexed extrema require a valid tensor"), 0),
              0u);
}

} // namespace
} // namespace vnh::core
