// Element-wise comparison and logic: Bool results, promotion of the operands,
// broadcasting, NaN rules, the Bool-only logical members and their errors.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using namespace testing;

using Bytes = std::vector<std::uint8_t>;

Tensor mask(const Bytes& values, const TensorShape& shape, Device device = Device::CPU) {
    return tensor_of<std::uint8_t>(values, shape, device, DataType::Bool);
}

using Member = Tensor (Tensor::*)(const Tensor&) const;

struct CompareCase {
    const char* name;
    Member member;
    Bytes expected; // for {1, 2, 3, NaN, NaN} against {2, 2, 2, NaN, 1}
};

class CompareFloatTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareFloatTest, FollowsIeeeRulesOnBothDevices) {
    const CompareCase& c = GetParam();
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor a = floats({1, 2, 3, NAN, NAN}, {5}, device);
        const Tensor b = floats({2, 2, 2, NAN, 1}, {5}, device);
        const Tensor r = (a.*c.member)(b);
        EXPECT_EQ(r.dtype(), DataType::Bool);
        EXPECT_EQ(r.device(), device);
        EXPECT_EQ(values_of<std::uint8_t>(r), c.expected) << c.name;
        // Float16 compares its widened values.
        EXPECT_EQ(values_of<std::uint8_t>((a.to(DataType::Float16).*c.member)(b.to(DataType::Float16))), c.expected)
            << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Members, CompareFloatTest,
                         ::testing::Values(CompareCase{"eq", &Tensor::eq, {0, 1, 0, 0, 0}},
                                           CompareCase{"ne", &Tensor::ne, {1, 0, 1, 1, 1}},
                                           CompareCase{"gt", &Tensor::gt, {0, 0, 1, 0, 0}},
                                           CompareCase{"ge", &Tensor::ge, {0, 1, 1, 0, 0}},
                                           CompareCase{"lt", &Tensor::lt, {1, 0, 0, 0, 0}},
                                           CompareCase{"le", &Tensor::le, {1, 1, 0, 0, 0}}));

// A Float32 subnormal compares as zero on the device (flushed) and by value on the CPU,
// whichever launch path the comparison takes; Float16 keeps its subnormals on both.
TEST(TensorCompareTest, SubnormalsCompareAsZeroOnTheDevice) {
    struct Case {
        const char* path;
        std::uint64_t count;  // 300: vectorized comparison; 3: plain transform
        TensorShape right;    // [1]: broadcast; [count]: same shape
    };
    const std::vector<Case> cases{{"vectorized", 300, {300}}, {"transform", 3, {3}}, {"broadcast", 300, {1}}};
    for (const Case& c : cases) {
        for (const Device device : kDevices) {
            const Tensor tiny = Tensor::full(TensorShape{c.count}, 1e-40f, device);
            const Tensor zero = Tensor::full(c.right, -0.0f, device);
            const Bytes eq = values_of<std::uint8_t>(tiny.eq(zero));
            const Bytes gt = values_of<std::uint8_t>(tiny.gt(zero));
            const std::uint8_t flushed = device == Device::CUDA ? 1 : 0;
            EXPECT_EQ(eq, Bytes(c.count, flushed)) << c.path << " " << device_name(device);
            EXPECT_EQ(gt, Bytes(c.count, 1 - flushed)) << c.path << " " << device_name(device);
        }
    }
    for (const Device device : kDevices) {
        std::vector<half> h{half::from_bits(0x0001)};
        const Tensor tiny = tensor_of<half>(h, {1}, device, DataType::Float16);
        const Tensor zero = Tensor::zeros(TensorShape{1}, device, DataType::Float16);
        EXPECT_EQ(values_of<std::uint8_t>(tiny.eq(zero)), (Bytes{0})) << device_name(device);
    }
}

TEST(TensorCompareTest, BroadcastGivesTheSameMaskOnBothDevices) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor column = floats({1, 2, 3}, {3, 1}, device);
        const Tensor row = floats({0, 1, 2, 3}, {1, 4}, device);
        const Tensor r = column.gt(row);
        EXPECT_EQ(r.shape(), (TensorShape{3, 4}));
        EXPECT_EQ(values_of<std::uint8_t>(r), (Bytes{1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
    }
}

TEST(TensorCompareTest, RankZeroOperands) {
    const Tensor scalar = floats({2}, {});
    const Tensor r = scalar.lt(floats({1, 2, 3}, {3}));
    EXPECT_EQ(r.shape(), (TensorShape{3}));
    EXPECT_EQ(values_of<std::uint8_t>(r), (Bytes{0, 0, 1}));
    const Tensor both = scalar.eq(floats({2}, {}));
    EXPECT_EQ(both.shape().rank(), 0u);
    EXPECT_EQ(values_of<std::uint8_t>(both), (Bytes{1}));
}

TEST(TensorCompareTest, OperandsArePromotedFirst) {
    const Tensor m = mask({0, 1}, {2});
    EXPECT_EQ(values_of<std::uint8_t>(m.eq(floats({0, 0.5f}, {2}))), (Bytes{1, 0}));
    const Tensor i32 = tensor_of<int>({1, 300}, {2}, Device::CPU, DataType::Int32);
    const Tensor u8 = tensor_of<std::uint8_t>({1, 44}, {2}, Device::CPU, DataType::UInt8);
    // As Int32, 300 stays 300 and differs from 44.
    EXPECT_EQ(values_of<std::uint8_t>(u8.eq(i32)), (Bytes{1, 0}));
    const Tensor i64 = Tensor::ones(TensorShape{2}, Device::CPU, DataType::Int64);
    EXPECT_EQ(values_of<std::uint8_t>(i64.le(i32)), (Bytes{1, 1}));
    const Tensor u32 = tensor_of<std::uint32_t>({1, 7}, {2}, Device::CPU, DataType::UInt32);
    EXPECT_EQ(values_of<std::uint8_t>(u32.ge(floats({1, 7.5f}, {2}))), (Bytes{1, 0}));
    EXPECT_EQ(values_of<std::uint8_t>(mask({0, 1}, {2}).gt(mask({0, 0}, {2}))), (Bytes{0, 1}));
}

TEST(TensorCompareTest, UnsignedOperandsWithoutARouteFail) {
    const Tensor u32 = tensor_of<std::uint32_t>({1, 7}, {2}, Device::CPU, DataType::UInt32);
    const Tensor u8 = tensor_of<std::uint8_t>({1, 7}, {2}, Device::CPU, DataType::UInt8);
    EXPECT_THAT(thrown_text([&] { (void)u8.eq(u32); }),
                ::testing::HasSubstr("dtype conversion from uint32 to uint8 is unsupported"));
    EXPECT_THAT(thrown_text([&] { (void)u32.eq(u32); }),
                ::testing::HasSubstr("ptr<T>() type does not match tensor dtype"));
}

TEST(TensorCompareTest, LogicalMembers) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor m = mask({1, 0, 1, 0}, {4}, device);
        EXPECT_EQ(values_of<std::uint8_t>(m.logical_and(mask({1}, {1}, device))), (Bytes{1, 0, 1, 0}));
        EXPECT_EQ(values_of<std::uint8_t>(m.logical_xor(mask({1, 1, 1, 1}, {4}, device))), (Bytes{0, 1, 0, 1}));
        EXPECT_EQ(values_of<std::uint8_t>(m.logical_or(mask({0, 0, 0, 1}, {4}, device))), (Bytes{1, 0, 1, 1}));
        EXPECT_EQ(values_of<std::uint8_t>(m && mask({0, 0, 1, 1}, {4}, device)), (Bytes{0, 0, 1, 0}));
        EXPECT_EQ(values_of<std::uint8_t>(m || mask({0, 0, 0, 0}, {4}, device)), (Bytes{1, 0, 1, 0}));
        EXPECT_EQ(values_of<std::uint8_t>(m | mask({0, 1, 0, 0}, {4}, device)), (Bytes{1, 1, 1, 0}));
        EXPECT_EQ(values_of<std::uint8_t>(~m), (Bytes{0, 1, 0, 1}));
    }
    // A Bool byte other than 0 and 1 counts as true.
    EXPECT_EQ(values_of<std::uint8_t>(mask({2, 2}, {2}).logical_and(mask({1, 0}, {2}))), (Bytes{1, 0}));
}

TEST(TensorCompareTest, AndEvaluatesBothSides) {
    const Tensor none = mask({0, 0}, {2});
    EXPECT_THAT(thrown_text([&] { (void)(none && floats({1, 1}, {2})); }),
                ::testing::HasSubstr("logical_and requires Bool tensors"));
}

struct LogicalErrorCase {
    const char* message;
    Member member;
};

class LogicalErrorTest : public ::testing::TestWithParam<LogicalErrorCase> {};

TEST_P(LogicalErrorTest, NonBoolOperandFailsTheContract) {
    const LogicalErrorCase& c = GetParam();
    const Tensor m = mask({1, 0}, {2});
    const Tensor u8 = tensor_of<std::uint8_t>({1, 0}, {2}, Device::CPU, DataType::UInt8);
    EXPECT_THAT(thrown_text([&] { (void)(m.*c.member)(u8); }),
                ::testing::StartsWith(
                    contract_prefix("dtype_ == DataType::Bool && other.dtype() == DataType::Bool", c.message)));
}

INSTANTIATE_TEST_SUITE_P(Members, LogicalErrorTest,
                         ::testing::Values(LogicalErrorCase{"logical_and requires Bool tensors", &Tensor::logical_and},
                                           LogicalErrorCase{"logical_or requires Bool tensors", &Tensor::logical_or},
                                           LogicalErrorCase{"logical_xor requires Bool tensors",
                                                            &Tensor::logical_xor},
                                           LogicalErrorCase{"logical_and requires Bool tensors",
                                                            &Tensor::operator&&},
                                           LogicalErrorCase{"logical_or requires Bool tensors",
                                                            &Tensor::operator||},
                                           LogicalErrorCase{"bitwise OR requires Bool tensors",
                                                            &Tensor::operator|}));

TEST(TensorCompareTest, BitwiseOperatorContracts) {
    const Tensor m = mask({1, 0}, {2});
    EXPECT_THAT(thrown_text([&] { (void)(m | mask({1, 0}, {2}, Device::CUDA)); }),
                ::testing::StartsWith(contract_prefix("device_ == other.device()",
                                                      "bitwise OR requires tensors on the same device")));
    EXPECT_THAT(thrown_text([&] { (void)(m | Tensor()); }),
                ::testing::StartsWith(
                    contract_prefix("is_valid() && other.is_valid()", "bitwise OR requires valid tensors")));
    EXPECT_THAT(thrown_text([] { (void)~Tensor(); }),
                ::testing::StartsWith(contract_prefix("is_valid()", "bitwise NOT requires a valid tensor")));
    EXPECT_THAT(thrown_text([] { (void)~floats({1}, {1}); }),
                ::testing::StartsWith(contract_prefix("dtype_ == DataType::Bool", "bitwise NOT requires Bool dtype")));
}

TEST(TensorCompareTest, ValidationErrors) {
    const Tensor a = floats({1, 2, 3}, {3});
    EXPECT_EQ(thrown_text([&] { (void)a.eq(floats({1, 2, 3}, {3}, Device::CUDA)); }),
              "Tensors must be on same device");
    EXPECT_EQ(thrown_text([&] { (void)a.lt(floats({1, 2, 3, 4}, {4})); }),
              "Incompatible shapes for broadcasting: [3] vs [4]");
    EXPECT_EQ(thrown_text([&] { (void)Tensor().ne(a); }), "Binary operation on invalid tensor");
}

TEST(TensorCompareTest, LargeComparisonsAreNeverDeferred) {
    const Tensor big = Tensor::zeros(TensorShape{8192}, Device::CPU);
    const Tensor r = big.eq(big);
    EXPECT_FALSE(r.is_deferred());
    EXPECT_EQ(values_of<std::uint8_t>(r), Bytes(8192, 1));
}

TEST(TensorCompareTest, ResultsAreRecordedUnderTheirDriverLabel) {
    internal::lazy_ir_set_active_for_testing(true);
    const Tensor a = floats({1, 2}, {2});
    const Tensor same = a.add(a);
    const Tensor promoted = a.mul(tensor_of<int>({1, 2}, {2}, Device::CPU, DataType::Int32));
    const Tensor empty = Tensor::empty(TensorShape{0}, Device::CPU).add(Tensor::empty(TensorShape{0}, Device::CPU));
    const Tensor compared = a.lt(floats({2}, {1}));
    struct Expected {
        const Tensor* tensor;
        const char* label;
        std::size_t inputs; // a tensor used twice is one input
    };
    for (const Expected& e : {Expected{&same, "binary", 1}, Expected{&promoted, "binary", 2},
                              Expected{&empty, "binary", 2}, Expected{&compared, "comparison", 2}}) {
        const auto info = e.tensor->lazy_expr_info();
        ASSERT_TRUE(info.has_value()) << e.label;
        EXPECT_EQ(info->op, e.label);
        EXPECT_EQ(info->inputs.size(), e.inputs) << e.label;
    }
    internal::lazy_ir_set_active_for_testing(std::nullopt);
    Tensor::clear_lazy_ir_for_testing();
}

} // namespace
} // namespace vnh::core
