// Element-wise arithmetic between tensors: type promotion, the deferred, direct and general
// roads, broadcasting, errors, and agreement of the two devices.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/kernels/device_rules.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/type_promotion.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using namespace testing;

Tensor bytes(const std::vector<std::uint8_t>& values, const TensorShape& shape, DataType dtype = DataType::UInt8,
             Device device = Device::CPU) {
    return tensor_of<std::uint8_t>(values, shape, device, dtype);
}

Tensor halves(const std::vector<float>& values, const TensorShape& shape, Device device = Device::CPU) {
    std::vector<half> h;
    for (const float v : values) {
        h.emplace_back(v);
    }
    return tensor_of<half>(h, shape, device, DataType::Float16);
}

// The stored bytes of a dense tensor on either device.
std::vector<std::uint8_t> raw_bytes(const Tensor& tensor) {
    const Tensor dense = tensor.contiguous();
    std::vector<std::uint8_t> out(dense.bytes());
    if (!out.empty()) {
        const auto kind =
            dense.device() == Device::CUDA ? cuda::MemcpyKind::DeviceToHost : cuda::MemcpyKind::HostToHost;
        EXPECT_EQ(cuda::memcpy(out.data(), dense.data_ptr(), out.size(), kind), cuda::Status::Success);
    }
    return out;
}

class LazySwitches : public ::testing::Test {
protected:
    void TearDown() override {
        internal::lazy_executor_set_pointwise_fusion_override_for_testing(std::nullopt);
        internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
        internal::lazy_executor_set_size_heuristic_override_for_testing(std::nullopt);
    }
};

// --- promotion ---------------------------------------------------------------------------------

struct PromotionCase {
    DataType a;
    DataType b;
    DataType expected;
};

class PromotionTest : public ::testing::TestWithParam<PromotionCase> {};

TEST_P(PromotionTest, ArithmeticResultType) {
    const PromotionCase c = GetParam();
    EXPECT_EQ(promote_types(c.a, c.b), c.expected);
    EXPECT_EQ(promote_types(c.b, c.a), c.expected);
    const Tensor a = Tensor::ones(TensorShape{2}, Device::CPU, c.a);
    const Tensor b = Tensor::ones(TensorShape{2}, Device::CPU, c.b);
    EXPECT_EQ(a.add(b).dtype(), c.expected);
    EXPECT_EQ(b.sub(a).dtype(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Pairs, PromotionTest,
                         ::testing::Values(PromotionCase{DataType::Int32, DataType::Float16, DataType::Float16},
                                           PromotionCase{DataType::Bool, DataType::Int64, DataType::Int64},
                                           PromotionCase{DataType::Float16, DataType::Float32, DataType::Float32},
                                           PromotionCase{DataType::Int32, DataType::Float32, DataType::Float32},
                                           PromotionCase{DataType::UInt8, DataType::Bool, DataType::UInt8},
                                           PromotionCase{DataType::Int64, DataType::Int32, DataType::Int64},
                                           PromotionCase{DataType::UInt8, DataType::Int32, DataType::Int32}));

TEST(TensorBinaryTest, UnsignedPairsPromoteAsTheTableSaysButUInt32CannotBeConverted) {
    EXPECT_EQ(promote_types(DataType::UInt8, DataType::UInt32), DataType::UInt8);
    EXPECT_EQ(promote_types(DataType::UInt32, DataType::Int32), DataType::Int32);
    // The promoted type is not reachable from UInt32, so the conversion refuses it.
    const Tensor u32 = tensor_of<std::uint32_t>({1, 2}, {2}, Device::CPU, DataType::UInt32);
    EXPECT_THAT(thrown_text([&] { (void)bytes({1, 2}, {2}).add(u32); }),
                ::testing::HasSubstr("dtype conversion from uint32 to uint8 is unsupported"));
    EXPECT_THAT(thrown_text([&] { (void)u32.add(ints({1, 2}, {2})); }),
                ::testing::HasSubstr("dtype conversion from uint32 to int32 is unsupported"));
    // Against Float32 it converts.
    EXPECT_EQ(values_of<float>(u32.add(floats({0.5f, 0.5f}, {2}))), (std::vector<float>{1.5f, 2.5f}));
}

// --- values --------------------------------------------------------------------------------------

TEST(TensorBinaryTest, IntegerDivisionComputesInFloat32) {
    const Tensor q = ints({7, -7, 1}, {3}).div(ints({2, 2, 0}, {3}));
    EXPECT_EQ(q.dtype(), DataType::Float32);
    const std::vector<float> v = values_of<float>(q);
    EXPECT_EQ(v[0], 3.5f);
    EXPECT_EQ(v[1], -3.5f);
    EXPECT_TRUE(std::isinf(v[2]));
    EXPECT_EQ(halves({3}, {1}).div(ints({2}, {1})).dtype(), DataType::Float16);
    EXPECT_EQ(Tensor::ones(TensorShape{1}, Device::CPU, DataType::Int64).div(bytes({2}, {1})).dtype(),
              DataType::Float32);
}

TEST(TensorBinaryTest, BoolArithmeticIsRefusedButBoolDivisionIsFloat) {
    const Tensor t = bytes({1, 0}, {2}, DataType::Bool);
    const std::string expected =
        contract_prefix("result_dtype != DataType::Bool",
                        "arithmetic on two Bool tensors is unsupported; use a logical operation");
    EXPECT_THAT(thrown_text([&] { (void)t.add(t); }), ::testing::StartsWith(expected));
    EXPECT_THAT(thrown_text([&] { (void)t.mul(t); }), ::testing::StartsWith(expected));
    EXPECT_THAT(thrown_text([&] { (void)t.maximum(t); }), ::testing::StartsWith(expected));
    EXPECT_THAT(thrown_text([&] { (void)t.pow(t); }), ::testing::StartsWith(expected));
    const Tensor ones = bytes({1, 1}, {2}, DataType::Bool);
    EXPECT_THAT(thrown_text([&] { (void)ones.mod(ones); }), ::testing::StartsWith(expected));
    const Tensor q = bytes({1, 0}, {2}, DataType::Bool).div(bytes({0, 0}, {2}, DataType::Bool));
    EXPECT_EQ(q.dtype(), DataType::Float32);
    const std::vector<float> v = values_of<float>(q);
    EXPECT_TRUE(std::isinf(v[0]) && v[0] > 0);
    EXPECT_TRUE(std::isnan(v[1]));
}

TEST(TensorBinaryTest, ByteArithmeticWrapsAndHalfOverflows) {
    EXPECT_EQ(values_of<std::uint8_t>(bytes({200, 5}, {2}).add(bytes({100, 10}, {2}))),
              (std::vector<std::uint8_t>{44, 15}));
    EXPECT_EQ(values_of<std::uint8_t>(bytes({3}, {1}).sub(bytes({4}, {1}))), (std::vector<std::uint8_t>{255}));
    const std::vector<half> sum = values_of<half>(halves({65504}, {1}).add(halves({32}, {1})));
    EXPECT_EQ(sum[0].bits, 0x7C00u);
    EXPECT_EQ(halves({1}, {1}).sub(floats({0.5f}, {1})).dtype(), DataType::Float32);
}

TEST(TensorBinaryTest, RemainderAndPowerRules) {
    EXPECT_EQ(values_of<int>(ints({7, -7, std::numeric_limits<int>::min()}, {3}).mod(ints({-3, 3, -1}, {3}))),
              (std::vector<int>{1, -1, 0}));
    const std::vector<float> fm = values_of<float>(floats({-7, 1}, {2}).mod(floats({3, 0}, {2})));
    EXPECT_EQ(fm[0], -1.0f);
    EXPECT_TRUE(std::isnan(fm[1]));
    EXPECT_EQ(values_of<int>(ints({2, 3}, {2}).pow(ints({-1, 2}, {2}))), (std::vector<int>{0, 9}));
    EXPECT_EQ(values_of<std::uint8_t>(bytes({16, 2}, {2}).pow(bytes({2, 8}, {2}))),
              (std::vector<std::uint8_t>{0, 0}));
    const std::vector<float> fp = values_of<float>(floats({-3, NAN}, {2}).pow(floats({2, 2}, {2})));
    EXPECT_EQ(fp[0], 9.0f);
    EXPECT_TRUE(std::isnan(fp[1]));
}

TEST(TensorBinaryTest, IntegralRemainderRefusesAZeroDivisor) {
    EXPECT_THAT(thrown_text([] { (void)ints({1, 2}, {2}).mod(ints({1, 0}, {2})); }),
                ::testing::StartsWith(
                    contract_prefix("!contains_zero", "integer modulo divisor must not contain zero")));
    EXPECT_THAT(thrown_text([] { (void)ints({1, 2}, {2}, Device::CUDA).mod(bytes({1, 0}, {2}, DataType::UInt8, Device::CUDA)); }),
                ::testing::HasSubstr("integer modulo divisor must not contain zero"));
}

TEST(TensorBinaryTest, MaximumAndMinimumPropagateNaNAndKeepTheLeftOnTies) {
    const Tensor a = floats({NAN, 1, -0.0f, 2}, {4});
    const Tensor b = floats({1, NAN, 0.0f, 2}, {4});
    for (const Tensor& r : {a.maximum(b), a.minimum(b)}) {
        const std::vector<float> v = values_of<float>(r);
        EXPECT_TRUE(std::isnan(v[0]));
        EXPECT_TRUE(std::isnan(v[1]));
        EXPECT_TRUE(std::signbit(v[2]));
        EXPECT_EQ(v[3], 2.0f);
    }
    EXPECT_EQ(Tensor::ones(TensorShape{1}, Device::CPU, DataType::Int64).maximum(ints({5}, {1})).dtype(),
              DataType::Int64);
}

// --- shapes and errors ------------------------------------------------------------------------------

TEST(TensorBinaryTest, BroadcastingAndItsErrors) {
    const Tensor m = floats({1, 2, 3, 4, 5, 6}, {2, 3});
    const Tensor r = m.add(floats({10, 20, 30}, {3}));
    EXPECT_EQ(r.shape(), (TensorShape{2, 3}));
    EXPECT_EQ(values_of<float>(r), (std::vector<float>{11, 22, 33, 14, 25, 36}));
    EXPECT_EQ(floats({1, 2, 3, 4}, {4, 1}).mul(floats({1, 2, 3}, {3})).shape(), (TensorShape{4, 3}));
    EXPECT_EQ(thrown_text([&] { (void)m.add(floats({1, 2}, {2})); }),
              "Incompatible shapes for broadcasting: [2, 3] vs [2]");
    EXPECT_EQ(thrown_text([&] { (void)m.sub(floats({1, 2, 3, 4, 5, 6}, {3, 2})); }),
              "Incompatible shapes for broadcasting: [2, 3] vs [3, 2]");
    EXPECT_EQ(thrown_text([&] { (void)m.add(floats({1, 2, 3, 4, 5, 6}, {2, 3}, Device::CUDA)); }),
              "Tensors must be on same device");
    EXPECT_EQ(thrown_text([&] { (void)m.add(Tensor()); }), "Binary operation on invalid tensor");
}

TEST(TensorBinaryTest, NonContiguousOperandGivesTheDirectValues) {
    const Tensor m = floats({1, 2, 3, 4}, {2, 2});
    const Tensor t = m.transpose(0, 1);
    ASSERT_FALSE(t.is_contiguous());
    const Tensor dense = t.contiguous();
    EXPECT_EQ(values_of<float>(t.mul(m)), values_of<float>(dense.mul(m)));
}

TEST(TensorBinaryTest, EmptyOperandsGiveAnEmptyResult) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor e = Tensor::empty(TensorShape{0, 2}, device, DataType::Int32);
        const Tensor r = e.add(e);
        EXPECT_EQ(r.shape(), (TensorShape{0, 2}));
        EXPECT_EQ(r.dtype(), DataType::Int32);
        EXPECT_FALSE(r.is_deferred());
    }
}

TEST(TensorBinaryTest, CurrentStreamIsUnchangedByDeviceWork) {
    setCurrentCUDAStream(nullptr);
    const Tensor a = ints({1, 2}, {2}, Device::CUDA);
    (void)a.add(a);
    (void)a.add(floats({1, 2}, {2}, Device::CUDA));
    EXPECT_EQ(getCurrentCUDAStream(), nullptr);
}

// --- both devices ---------------------------------------------------------------------------------

// The bytes of op applied to a [2, 5] by a [5] operand, row-broadcast, element type T.
template <class T, class Op>
std::vector<std::uint8_t> broadcast_rows(const Tensor& a, const Tensor& b, Op op) {
    const std::vector<T> va = values_of<T>(a);
    const std::vector<T> vb = values_of<T>(b);
    std::vector<T> out(va.size());
    for (std::size_t i = 0; i < va.size(); ++i) {
        out[i] = op(va[i], vb[i % vb.size()]);
    }
    std::vector<std::uint8_t> bytes_out(out.size() * sizeof(T));
    std::memcpy(bytes_out.data(), out.data(), bytes_out.size());
    return bytes_out;
}

// The expected bytes on `device`: the host rule on the CPU, the device rule on CUDA.
template <class Op>
std::vector<std::uint8_t> expected_rule_bytes(const Tensor& a, const Tensor& b, Op op, Device device) {
    const auto run = [&]<class T>(T) {
        return device == Device::CUDA ? broadcast_rows<T>(a, b, tensor_ops::device_functor<T>(op))
                                      : broadcast_rows<T>(a, b, op);
    };
    switch (a.dtype()) {
    case DataType::Float32: return run(float{});
    case DataType::Float16: return run(half{});
    case DataType::Int32: return run(std::int32_t{});
    case DataType::Int64: return run(std::int64_t{});
    default: return run(std::uint8_t{});
    }
}

// Every operation on every element type follows the host rules on the CPU and the device
// rules on CUDA (they differ for negative bases of pow, signed zeros in maximum/minimum,
// subnormals and integer powers).
TEST(TensorBinaryTest, EachDeviceFollowsItsOwnRules) {
    const std::vector<float> a{-7.5f, -2.0f, -0.0f, 0.0f, 1.0f, 3.0f, 7.25f, 100.0f, 250.0f, NAN};
    const std::vector<float> b{2.0f, -3.0f, -0.0f, 0.5f, 3.0f};
    using Member = Tensor (Tensor::*)(const Tensor&) const;
    struct Row {
        const char* name;
        Member member;
        std::function<std::vector<std::uint8_t>(const Tensor&, const Tensor&, Device)> expected;
    };
    const auto rule = [](auto op) {
        return [op](const Tensor& x, const Tensor& y, Device d) { return expected_rule_bytes(x, y, op, d); };
    };
    const std::vector<Row> rows{
        {"add", &Tensor::add, rule(ops::add_op{})},
        {"sub", &Tensor::sub, rule(ops::sub_op{})},
        {"mul", &Tensor::mul, rule(ops::mul_op{})},
        {"div", &Tensor::div, rule(ops::div_op{})},
        {"pow", &Tensor::pow, rule(ops::pow_op{})},
        {"maximum", &Tensor::maximum, rule(ops::maximum_op{})},
        {"minimum", &Tensor::minimum, rule(ops::minimum_op{})},
    };
    for (const DataType dtype : {DataType::Float32, DataType::Float16, DataType::Int32, DataType::Int64,
                                 DataType::UInt8}) {
        const Tensor host_a = floats(a, {2, 5}).to(dtype);
        const Tensor host_b = floats(b, {5}).to(dtype);
        for (const Device device : kDevices) {
            const Tensor da = host_a.to(device);
            const Tensor db = host_b.to(device);
            for (const Row& row : rows) {
                const Tensor result = (da.*row.member)(db);
                ASSERT_EQ(result.device(), device);
                // Integral division computes in Float32.
                const Tensor ea = host_a.to(result.dtype());
                const Tensor eb = host_b.to(result.dtype());
                EXPECT_EQ(raw_bytes(result), row.expected(ea, eb, device))
                    << row.name << " " << dtype_name(dtype) << " on " << device_name(device);
            }
        }
    }
}

// Edge cases where the device rules are fixed, through the tensor members, with the CPU
// result beside the CUDA one.
TEST(TensorBinaryTest, DeviceRuleEdgeCasesThroughTheMembers) {
    using Member = Tensor (Tensor::*)(const Tensor&) const;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct FloatCase {
        const char* name;
        Member member;
        float a;
        float b;
        float cpu;
        float cuda;
    };
    const std::vector<FloatCase> cases{
        {"pow (-2)^2", &Tensor::pow, -2.0f, 2.0f, 4.0f, 4.0f},
        {"pow (-2)^3", &Tensor::pow, -2.0f, 3.0f, -8.0f, nan},
        {"pow 0^0", &Tensor::pow, 0.0f, 0.0f, 1.0f, nan},
        {"pow 0^3", &Tensor::pow, 0.0f, 3.0f, 0.0f, 0.0f},
        {"mod -7,3", &Tensor::mod, -7.0f, 3.0f, -1.0f, -1.0f},
        {"mod 5,0", &Tensor::mod, 5.0f, 0.0f, nan, nan},
        {"mod 5,inf", &Tensor::mod, 5.0f, INFINITY, 5.0f, 5.0f},
        {"max NaN,1", &Tensor::maximum, nan, 1.0f, nan, nan},
        {"max 1,NaN", &Tensor::maximum, 1.0f, nan, nan, nan},
        {"max +0,-0", &Tensor::maximum, 0.0f, -0.0f, 0.0f, 0.0f},
        {"max -0,+0", &Tensor::maximum, -0.0f, 0.0f, -0.0f, 0.0f},
        {"min +0,-0", &Tensor::minimum, 0.0f, -0.0f, 0.0f, -0.0f},
        {"min -0,+0", &Tensor::minimum, -0.0f, 0.0f, -0.0f, -0.0f},
        {"min NaN,1", &Tensor::minimum, nan, 1.0f, nan, nan},
        {"add subnormal", &Tensor::add, 1e-40f, 0.0f, 1e-40f, 0.0f},
        {"mul to subnormal", &Tensor::mul, 1e-20f, 1e-20f, 1e-40f, 0.0f},
    };
    for (const FloatCase& c : cases) {
        for (const Device device : kDevices) {
            const Tensor r = (floats({c.a}, {1}, device).*c.member)(floats({c.b}, {1}, device));
            const float got = values_of<float>(r)[0];
            const float want = device == Device::CUDA ? c.cuda : c.cpu;
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << c.name << " on " << device_name(device) << " gave " << got;
            } else {
                EXPECT_EQ(got, want) << c.name << " on " << device_name(device);
                EXPECT_EQ(std::signbit(got), std::signbit(want)) << c.name << " on " << device_name(device);
            }
        }
    }
    EXPECT_NEAR(values_of<float>(floats({2.0f}, {1}, Device::CUDA).pow(floats({0.5f}, {1}, Device::CUDA)))[0],
                1.41421f, 1e-5f);

    struct IntCase {
        const char* name;
        Member member;
        int a;
        int b;
        int cpu;
        int cuda;
    };
    constexpr int int_min = std::numeric_limits<int>::min();
    const std::vector<IntCase> int_cases{
        {"pow 3^2", &Tensor::pow, 3, 2, 9, 9},
        {"pow (-3)^3", &Tensor::pow, -3, 3, -27, 0},
        {"pow 0^0", &Tensor::pow, 0, 0, 1, 0},
        {"pow 2^-1", &Tensor::pow, 2, -1, 0, 0},
        {"mod -7,3", &Tensor::mod, -7, 3, -1, -1},
        {"mod 7,-3", &Tensor::mod, 7, -3, 1, 1},
        {"mod INT_MIN,-1", &Tensor::mod, int_min, -1, 0, 0},
        {"add wraps", &Tensor::add, std::numeric_limits<int>::max(), 1, int_min, int_min},
        {"mul wraps", &Tensor::mul, 65536, 65536, 0, 0},
    };
    for (const IntCase& c : int_cases) {
        for (const Device device : kDevices) {
            const Tensor r = (ints({c.a}, {1}, device).*c.member)(ints({c.b}, {1}, device));
            EXPECT_EQ(values_of<int>(r)[0], device == Device::CUDA ? c.cuda : c.cpu)
                << c.name << " on " << device_name(device);
        }
    }

    // Float16 maximum: NaN on the left propagates on the device, on the right it is dropped.
    for (const Device device : kDevices) {
        const Tensor left = halves({NAN, 1.0f}, {2}, device);
        const std::vector<half> hm = values_of<half>(left.maximum(halves({1.0f, NAN}, {2}, device)));
        EXPECT_TRUE(std::isnan(static_cast<float>(hm[0]))) << device_name(device);
        if (device == Device::CUDA) {
            EXPECT_EQ(static_cast<float>(hm[1]), 1.0f);
        } else {
            EXPECT_TRUE(std::isnan(static_cast<float>(hm[1])));
        }
    }
}

// Integer rules never trap: division by zero, the most negative value divided by -1, and
// remainders by -1 on both devices (division promotes to Float32 in the members, so the
// launcher is driven directly for the integral quotient).
TEST(TensorBinaryTest, IntegerQuotientsNeverTrap) {
    constexpr int int_min = std::numeric_limits<int>::min();
    constexpr long long ll_min = std::numeric_limits<long long>::min();
    const std::vector<int> a{7, int_min, -7, int_min};
    const std::vector<int> b{0, -1, 2, 0};
    std::vector<int> q(4, 99);
    std::vector<int> r(4, 99);
    tensor_ops::launch_binary_op_generic(a.data(), b.data(), q.data(), 4, ops::div_op{}, nullptr);
    tensor_ops::launch_binary_op_generic(a.data(), b.data(), r.data(), 4, ops::mod_op{}, nullptr);
    EXPECT_EQ(q, (std::vector<int>{0, int_min, -3, 0}));
    EXPECT_EQ(r, (std::vector<int>{0, 0, -1, 0}));
    std::vector<int> cpu_q(4, 99);
    tensor_ops::cpu_binary_op(a.data(), b.data(), cpu_q.data(), 4, ops::div_op{});
    EXPECT_EQ(cpu_q, q);
    const std::vector<long long> la{ll_min, 5};
    const std::vector<long long> lb{-1, 0};
    std::vector<long long> lq(2, 99);
    tensor_ops::launch_binary_op_generic(la.data(), lb.data(), lq.data(), 2, ops::div_op{}, nullptr);
    EXPECT_EQ(lq, (std::vector<long long>{ll_min, 0}));
    // The public remainder of the most negative Int64 value by -1.
    for (const Device device : kDevices) {
        const Tensor lhs = tensor_of<std::int64_t>({std::numeric_limits<std::int64_t>::min()}, {1}, device,
                                                   DataType::Int64);
        const Tensor rhs = tensor_of<std::int64_t>({-1}, {1}, device, DataType::Int64);
        EXPECT_EQ(values_of<std::int64_t>(lhs.mod(rhs)), (std::vector<std::int64_t>{0})) << device_name(device);
    }
}

// Dense same-shape CUDA operands end in the same-shape launchers: from 257 aligned Float32
// elements on in the vectorized kernels, below that in the plain transform (no breadcrumb).
TEST(TensorBinaryTest, SameShapeCudaWorkTakesTheVectorizedKernelsFrom257Elements) {
    struct Case {
        std::uint64_t n;
        const char* name;
        std::function<Tensor(const Tensor&, const Tensor&)> call;
        const char* tag;
    };
    const auto add = [](const Tensor& a, const Tensor& b) { return a.add(b); };
    const auto less = [](const Tensor& a, const Tensor& b) { return a.lt(b); };
    const auto neg = [](const Tensor& a, const Tensor&) { return a.neg(); };
    const std::vector<Case> cases{
        {257, "add", add, "tensor.vectorized.binary"},   {256, "add", add, ""},
        {257, "lt", less, "tensor.vectorized.comparison"}, {256, "lt", less, ""},
        {257, "neg", neg, "tensor.vectorized.unary"},    {256, "neg", neg, ""},
    };
    for (const Case& c : cases) {
        const Tensor a = Tensor::full(TensorShape{c.n}, 1.5f, Device::CUDA);
        const Tensor b = Tensor::full(TensorShape{c.n}, 2.0f, Device::CUDA);
        clear_cuda_breadcrumbs_for_testing();
        const Tensor r = c.call(a, b);
        std::string vectorized;  // the vectorized breadcrumb recorded, if any
        for (const auto& crumb : cuda_breadcrumbs_most_recent_first()) {
            if (crumb.op != nullptr && std::string(crumb.op).starts_with("tensor.vectorized.")) {
                vectorized = crumb.op;
            }
        }
        EXPECT_EQ(vectorized, c.tag) << c.name << " " << c.n;
        ASSERT_EQ(r.numel(), c.n);
    }
}

// --- deferral ---------------------------------------------------------------------------------------

TEST_F(LazySwitches, LargeFloatArithmeticIsDeferredAndSmallIsNot) {
    const Tensor big = Tensor::full(TensorShape{1024}, 2.0f, Device::CPU);
    const Tensor small = Tensor::full(TensorShape{1023}, 2.0f, Device::CPU);
    const Tensor deferred = big.mul(big);
    EXPECT_TRUE(deferred.is_deferred());
    EXPECT_EQ(deferred.dtype(), DataType::Float32);
    EXPECT_EQ(deferred.shape(), (TensorShape{1024}));
    EXPECT_FALSE(small.mul(small).is_deferred());
    EXPECT_EQ(values_of<float>(deferred), std::vector<float>(1024, 4.0f));

    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    EXPECT_FALSE(big.mul(big).is_deferred());
}

TEST_F(LazySwitches, DeferredChainsStayDeferredAndComputeTheChain) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor x = Tensor::full(TensorShape{2048}, 3.0f, device);
        const Tensor y = Tensor::full(TensorShape{2048}, 2.0f, device);
        const Tensor chain = x.add(y).mul(y).sub(x).div(y);
        EXPECT_TRUE(chain.is_deferred());
        EXPECT_EQ(values_of<float>(chain), std::vector<float>(2048, 3.5f));
    }
}

TEST_F(LazySwitches, PendingFirstOperandDefersWhateverItsSize) {
    internal::lazy_executor_set_size_threshold_override_for_testing(0);
    const Tensor pending = floats({1}, {1}).add(floats({2}, {1}));
    ASSERT_TRUE(pending.is_deferred());
    internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
    const Tensor r = pending.mul(floats({5}, {1}));
    EXPECT_TRUE(r.is_deferred());
    EXPECT_EQ(values_of<float>(r), (std::vector<float>{15}));
    // A pending second operand alone does not defer.
    internal::lazy_executor_set_size_threshold_override_for_testing(0);
    const Tensor pending2 = floats({1}, {1}).add(floats({2}, {1}));
    internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
    const Tensor s = floats({4}, {1}).sub(pending2);
    EXPECT_FALSE(s.is_deferred());
    EXPECT_EQ(values_of<float>(s), (std::vector<float>{1}));
}

TEST_F(LazySwitches, DeferredResultKeepsOperandValuesOfRecordingTime) {
    Tensor x = Tensor::full(TensorShape{1024}, 1.0f, Device::CPU);
    const Tensor y = Tensor::full(TensorShape{1024}, 2.0f, Device::CPU);
    const Tensor r = x.add(y);
    ASSERT_TRUE(r.is_deferred());
    x.fill_(10.0f);
    EXPECT_EQ(values_of<float>(r), std::vector<float>(1024, 3.0f));

    // The same through the materializer alone (no fused chain at materialisation).
    Tensor u = Tensor::full(TensorShape{1024}, 1.0f, Device::CUDA);
    Tensor v = Tensor::full(TensorShape{1024}, 2.0f, Device::CUDA);
    const Tensor w = u.mul(v);
    ASSERT_TRUE(w.is_deferred());
    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    u.fill_(10.0f);
    v.fill_(10.0f);
    EXPECT_EQ(values_of<float>(w), std::vector<float>(1024, 2.0f));
}

// --- selection ------------------------------------------------------------------------------------------

TEST(TensorBinaryTest, WhereSelectsAndBroadcasts) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor condition = bytes({1, 0, 1}, {3}, DataType::Bool, device);
        const Tensor x = floats({1, 2, 3, 4, 5, 6}, {2, 3}, device);
        const Tensor y = ints({-1}, {1}, device);
        const Tensor r = x.where(condition, y);
        EXPECT_EQ(r.shape(), (TensorShape{2, 3}));
        EXPECT_EQ(r.dtype(), DataType::Float32);
        EXPECT_EQ(values_of<float>(r), (std::vector<float>{1, -1, 3, 4, -1, 6}));
    }
    EXPECT_THAT(thrown_text([] { (void)floats({1}, {1}).where(floats({1}, {1}), floats({2}, {1})); }),
                ::testing::HasSubstr("where condition must have Bool dtype"));
    EXPECT_THAT(thrown_text([] {
                    (void)floats({1, 2}, {2}).where(bytes({1, 0, 1}, {3}, DataType::Bool), floats({2}, {1}));
                }),
                ::testing::HasSubstr("where condition and x shapes are incompatible"));
    EXPECT_THAT(thrown_text([] {
                    (void)floats({1, 2}, {2}).where(bytes({1, 0}, {2}, DataType::Bool), floats({2, 3, 4}, {3}));
                }),
                ::testing::HasSubstr("where input shapes are incompatible"));
}

// --- scalar forms -------------------------------------------------------------------------------------

TEST(TensorBinaryTest, ScalarPowerAndNotEqual) {
    EXPECT_EQ(values_of<float>(ints({-3, 2}, {2}).pow(2.0f)), (std::vector<float>{9, 4}));
    EXPECT_EQ(values_of<std::uint8_t>(floats({1, 2, NAN}, {3}).ne(2.0f)), (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_EQ(values_of<std::uint8_t>(bytes({0, 1}, {2}, DataType::Bool).ne(0.0f)),
              (std::vector<std::uint8_t>{0, 1}));
    const Tensor e = Tensor::empty(TensorShape{0, 4}, Device::CPU);
    const Tensor ne = e.ne(1.0f);
    EXPECT_EQ(ne.dtype(), DataType::Bool);
    EXPECT_EQ(ne.shape(), (TensorShape{0, 4}));
    EXPECT_THAT(thrown_text([] { (void)Tensor::ones(TensorShape{2}, Device::CPU, DataType::Int64).ne(1.0f); }),
                ::testing::HasSubstr("ne"));
    EXPECT_THAT(thrown_text([] { (void)bytes({1}, {1}).pow(2.0f); }), ::testing::HasSubstr("pow"));
    EXPECT_EQ(thrown_text([] { (void)Tensor().pow(2.0f); }), "Unary operation on invalid tensor");
}

// The scalar forms on CUDA run the device rule of their operation with the scalar.
TEST(TensorBinaryTest, ScalarFormsFollowEachDevicesRule) {
    struct Case {
        const char* name;
        std::function<Tensor(const Tensor&)> call;
        std::vector<float> input;
        std::vector<float> cpu;
        std::vector<float> cuda;
    };
    const std::vector<Case> cases{
        {"pow 3", [](const Tensor& t) { return t.pow(3.0f); }, {-2.0f, 2.0f}, {-8.0f, 8.0f}, {NAN, 8.0f}},
        {"pow 0", [](const Tensor& t) { return t.pow(0); }, {0.0f, 5.0f}, {1.0f, 1.0f}, {NAN, 1.0f}},
        {"pow 2", [](const Tensor& t) { return t.pow(2.0); }, {-3.0f, 1e-20f}, {9.0f, 1e-40f}, {9.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        for (const Device device : kDevices) {
            const std::vector<float> got = values_of<float>(c.call(floats(c.input, {c.input.size()}, device)));
            const std::vector<float>& want = device == Device::CUDA ? c.cuda : c.cpu;
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                if (std::isnan(want[i])) {
                    EXPECT_TRUE(std::isnan(got[i])) << c.name << " on " << device_name(device);
                } else {
                    EXPECT_EQ(got[i], want[i]) << c.name << " on " << device_name(device) << " at " << i;
                }
            }
        }
    }
    // A subnormal equals 0 on the device.
    EXPECT_EQ(values_of<std::uint8_t>(floats({1e-40f, NAN}, {2}).ne(0.0f)), (std::vector<std::uint8_t>{1, 1}));
    EXPECT_EQ(values_of<std::uint8_t>(floats({1e-40f, NAN}, {2}, Device::CUDA).ne(0.0f)),
              (std::vector<std::uint8_t>{0, 1}));
}

} // namespace
} // namespace vnh::core
