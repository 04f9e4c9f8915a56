#include "core/tensor/kernels/reduce_routes.hpp"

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

TEST(ReduceRoutes, SingleAxisRoutesAreRecordedAndMatchTheHostLoops) {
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
                EXPECT_EQ(values_of<float>(got), values_of<float>(expected)) << what;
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
    const std::vector<Case> cases = {
        {call(i64, nullptr, 0, ReduceOp::Sum, DataType::Int64), "false",
         "reduction unsupported for input dtype int64 (supported: Float32, Float16 full-reduce, Int32, Bool)"},
        {call(f32, nullptr, 0, ReduceOp::Sum, DataType::Int64), "output_dtype == DataType::Float32",
         "Float32 reduction requires Float32 output"},
        {call(f16, nullptr, 0, ReduceOp::Sum, DataType::Int64),
         "output_dtype == DataType::Float16 || output_dtype == DataType::Float32",
         "Float16 reduction requires Float16 or Float32 output"},
        {call(i32, nullptr, 0, ReduceOp::Sum, DataType::Int32), "output_dtype == DataType::Int64",
         "Int32 sum requires Int64 output"},
        {call(i32, nullptr, 0, ReduceOp::Mean, DataType::Float32), "false",
         "Int32 reduction encountered an unsupported operation"},
        {call(b, nullptr, 0, ReduceOp::Max, DataType::Float32), "output_dtype == expected",
         "Bool reduction output dtype does not match its operation"},
        {call(b, nullptr, 0, ReduceOp::Mean, DataType::Float32), "op != ReduceOp::Mean",
         "mean requires a floating-point tensor"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text.rfind(contract_prefix(c.condition, c.message), 0), 0u) << c.text;
    (void)axis;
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
