// Element-wise arithmetic between tensors: type promotion, the deferred, direct and general
// roads, broadcasting, errors, and agreement of the two devices.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tensor/cuda_stream_context.hpp"
#include "core/tensor/lazy_executor.hpp"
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

// Every operation on every element type gives bit-identical results on the CPU and CUDA.
TEST(TensorBinaryTest, DevicesAgreeBitForBit) {
    const std::vector<float> a{-7.5f, -2.0f, -0.0f, 0.0f, 1.0f, 3.0f, 7.25f, 100.0f, 250.0f, NAN};
    const std::vector<float> b{2.0f, -3.0f, -0.0f, 0.5f, 3.0f};
    using Member = Tensor (Tensor::*)(const Tensor&) const;
    const std::vector<std::pair<const char*, Member>> members{
        {"add", &Tensor::add},     {"sub", &Tensor::sub},         {"mul", &Tensor::mul},
        {"div", &Tensor::div},     {"pow", &Tensor::pow},         {"maximum", &Tensor::maximum},
        {"minimum", &Tensor::minimum}};
    for (const DataType dtype : {DataType::Float32, DataType::Float16, DataType::Int32, DataType::Int64,
                                 DataType::UInt8}) {
        const Tensor host_a = floats(a, {2, 5}).to(dtype);
        const Tensor host_b = floats(b, {5}).to(dtype);
        const Tensor dev_a = host_a.to(Device::CUDA);
        const Tensor dev_b = host_b.to(Device::CUDA);
        for (const auto& [name, member] : members) {
            const Tensor host = (host_a.*member)(host_b);
            const Tensor dev = (dev_a.*member)(dev_b);
            ASSERT_EQ(host.dtype(), dev.dtype()) << name;
            ASSERT_EQ(host.bytes(), dev.bytes()) << name;
            EXPECT_EQ(raw_bytes(host), raw_bytes(dev)) << name << " " << dtype_name(dtype);
        }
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

} // namespace
} // namespace vnh::core
