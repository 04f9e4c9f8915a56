// Unary element-wise members: values on both devices, result types, type checks with
// their exact texts, deferral by result size, snapshots of deferred operands and the
// pointwise fusion steps they register.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/element_ops.hpp"
#include "core/tensor/kernels/device_rules.hpp"
#include "core/tensor/lazy/lazy_executor.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::contract_prefix;
using testing::tensor_of;
using testing::thrown_text;
using testing::values_of;
using internal::LazyPointwiseOpKind;

using Member = Tensor (Tensor::*)() const;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloatMax = std::numeric_limits<float>::max();

struct NamedMember {
    const char* name;
    Member member;
};

// The whole family, in table order.
const std::vector<NamedMember>& all_members() {
    static const std::vector<NamedMember> members = {
        {"abs", &Tensor::abs},         {"acos", &Tensor::acos},       {"asin", &Tensor::asin},
        {"atan", &Tensor::atan},       {"ceil", &Tensor::ceil},       {"cos", &Tensor::cos},
        {"cosh", &Tensor::cosh},       {"exp", &Tensor::exp},         {"exp2", &Tensor::exp2},
        {"floor", &Tensor::floor},     {"gelu", &Tensor::gelu},       {"isfinite", &Tensor::isfinite},
        {"isinf", &Tensor::isinf},     {"isnan", &Tensor::isnan},     {"log", &Tensor::log},
        {"log10", &Tensor::log10},     {"log1p", &Tensor::log1p},     {"log2", &Tensor::log2},
        {"logical_not", &Tensor::logical_not}, {"neg", &Tensor::neg}, {"reciprocal", &Tensor::reciprocal},
        {"relu", &Tensor::relu},       {"round", &Tensor::round},     {"rsqrt", &Tensor::rsqrt},
        {"sigmoid", &Tensor::sigmoid}, {"sign", &Tensor::sign},       {"sin", &Tensor::sin},
        {"sinh", &Tensor::sinh},       {"sqrt", &Tensor::sqrt},       {"square", &Tensor::square},
        {"swish", &Tensor::swish},     {"tan", &Tensor::tan},         {"tanh", &Tensor::tanh},
        {"trunc", &Tensor::trunc},
    };
    return members;
}

// Resets every lazy switch a test may touch, before and after it.
class UnaryTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        internal::lazy_executor_set_size_heuristic_override_for_testing(std::nullopt);
        internal::lazy_executor_set_size_threshold_override_for_testing(std::nullopt);
        internal::lazy_executor_set_pointwise_fusion_override_for_testing(std::nullopt);
        internal::lazy_ir_set_active_for_testing(std::nullopt);
    }
};

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Equal bit patterns, except that any NaN matches any NaN.
void expect_same_floats(const std::vector<float>& actual, const std::vector<float>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << what << " element " << i << ": " << actual[i];
        } else {
            EXPECT_EQ(bits(actual[i]), bits(expected[i]))
                << what << " element " << i << ": " << actual[i] << " vs " << expected[i];
        }
    }
}

Tensor floats_on(const std::vector<float>& values, Device device) {
    return tensor_of(values, TensorShape{values.size()}, device, DataType::Float32);
}

Tensor ints_on(const std::vector<int>& values, Device device) {
    return tensor_of(values, TensorShape{values.size()}, device, DataType::Int32);
}

Tensor bytes_on(const std::vector<unsigned char>& values, Device device, DataType dtype) {
    return tensor_of(values, TensorShape{values.size()}, device, dtype);
}

Tensor iota_floats(std::uint64_t count, float scale, float offset) {
    std::vector<float> values(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        values[i] = static_cast<float>(i) * scale + offset;
    }
    return floats_on(values, Device::CPU);
}

class UnaryDeviceTest : public UnaryTest, public ::testing::WithParamInterface<Device> {};

INSTANTIATE_TEST_SUITE_P(Devices, UnaryDeviceTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const ::testing::TestParamInfo<Device>& info) {
                             return std::string(device_name(info.param));
                         });

// --- values --------------------------------------------------------------------------------

struct FloatCase {
    const char* name;
    Member member;
    std::vector<float> input;
    std::vector<float> expected;
};

TEST_P(UnaryDeviceTest, Float32ValuesFollowTheElementRules) {
    const float half_pi = std::asin(-1.0f);
    const std::vector<FloatCase> cases = {
        {"round", &Tensor::round,
         {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -0.3f, -0.4f, 2.6f, kInf, -kInf, kNaN},
         {0.0f, 2.0f, 2.0f, -0.0f, -2.0f, -0.0f, -0.0f, 3.0f, kInf, -kInf, kNaN}},
        {"sign", &Tensor::sign, {-0.0f, kNaN, -3.0f, 2.0f, 0.0f}, {0.0f, 0.0f, -1.0f, 1.0f, 0.0f}},
        {"relu", &Tensor::relu, {kNaN, -2.0f, 3.0f}, {kNaN, 0.0f, 3.0f}},
        {"neg", &Tensor::neg, {0.0f, -0.0f, 2.5f}, {-0.0f, 0.0f, -2.5f}},
        {"abs", &Tensor::abs, {-0.0f, -2.5f, kNaN, -kInf}, {0.0f, 2.5f, kNaN, kInf}},
        {"reciprocal", &Tensor::reciprocal, {0.0f, -0.0f, 2.0f}, {kInf, -kInf, 0.5f}},
        {"rsqrt", &Tensor::rsqrt, {0.0f, 4.0f}, {kInf, 0.5f}},
        {"sqrt", &Tensor::sqrt, {-1.0f, 4.0f}, {kNaN, 2.0f}},
        {"log", &Tensor::log, {0.0f, -1.0f, 1.0f}, {-kInf, kNaN, 0.0f}},
        {"log1p", &Tensor::log1p, {-1.0f, 0.0f}, {-kInf, 0.0f}},
        {"log2", &Tensor::log2, {8.0f}, {3.0f}},
        {"log10", &Tensor::log10, {1.0f, 0.0f}, {0.0f, -kInf}},
        {"exp2", &Tensor::exp2, {3.0f}, {8.0f}},
        {"acos", &Tensor::acos, {2.0f, 1.0f}, {0.0f, 0.0f}},
        {"asin", &Tensor::asin, {-3.0f, 0.0f}, {half_pi, 0.0f}},
        {"gelu", &Tensor::gelu, {0.0f}, {0.0f}},
        {"sigmoid", &Tensor::sigmoid, {-100.0f, 100.0f, 0.0f}, {0.0f, 1.0f, 0.5f}},
        {"swish", &Tensor::swish, {-1000.0f, 0.0f}, {-0.0f, 0.0f}},
        {"square", &Tensor::square, {-3.0f}, {9.0f}},
        {"floor", &Tensor::floor, {-1.5f, 1.5f}, {-2.0f, 1.0f}},
        {"ceil", &Tensor::ceil, {-1.5f, 1.5f}, {-1.0f, 2.0f}},
        {"trunc", &Tensor::trunc, {-1.5f, 1.5f}, {-1.0f, 1.0f}},
        {"tanh", &Tensor::tanh, {0.0f, 100.0f}, {0.0f, 1.0f}},
    };
    for (const FloatCase& c : cases) {
        const Tensor input = floats_on(c.input, GetParam());
        const Tensor result = (input.*c.member)();
        EXPECT_EQ(result.dtype(), DataType::Float32) << c.name;
        EXPECT_EQ(result.device(), GetParam()) << c.name;
        EXPECT_EQ(result.shape(), input.shape()) << c.name;
        expect_same_floats(values_of<float>(result), c.expected, c.name);
    }
}

TEST_P(UnaryDeviceTest, PredicatesGiveBoolBytes) {
    const Tensor input = floats_on({kNaN, kInf, -kInf, 0.0f, -0.0f, 1.5f}, GetParam());
    struct Case {
        const char* name;
        Member member;
        std::vector<unsigned char> expected;
    };
    const std::vector<Case> cases = {
        {"isnan", &Tensor::isnan, {1, 0, 0, 0, 0, 0}},
        {"isinf", &Tensor::isinf, {0, 1, 1, 0, 0, 0}},
        {"isfinite", &Tensor::isfinite, {0, 0, 0, 1, 1, 1}},
        {"logical_not", &Tensor::logical_not, {0, 0, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        const Tensor result = (input.*c.member)();
        EXPECT_EQ(result.dtype(), DataType::Bool) << c.name;
        EXPECT_EQ(values_of<unsigned char>(result), c.expected) << c.name;
    }
}

TEST_P(UnaryDeviceTest, ByteOperandsOfPredicates) {
    for (const DataType dtype : {DataType::UInt8, DataType::Bool}) {
        const std::vector<unsigned char> raw =
            dtype == DataType::Bool ? std::vector<unsigned char>{0, 1} : std::vector<unsigned char>{0, 7};
        const Tensor input = bytes_on(raw, GetParam(), dtype);
        EXPECT_EQ(values_of<unsigned char>(input.isnan()), (std::vector<unsigned char>{0, 0}));
        EXPECT_EQ(values_of<unsigned char>(input.isinf()), (std::vector<unsigned char>{0, 0}));
        EXPECT_EQ(values_of<unsigned char>(input.isfinite()), (std::vector<unsigned char>{1, 1}));
        const Tensor negated = input.logical_not();
        EXPECT_EQ(negated.dtype(), DataType::Bool);
        EXPECT_EQ(values_of<unsigned char>(negated), (std::vector<unsigned char>{1, 0}));
    }
}

TEST_P(UnaryDeviceTest, Int32Operands) {
    const Device device = GetParam();
    const int most_negative = std::numeric_limits<int>::min();

    const Tensor extremes = ints_on({most_negative, -5, 7}, device);
    // The device takes the magnitude through float, saturating; the host wraps.
    const int abs_of_most_negative = device == Device::CUDA ? std::numeric_limits<int>::max() : most_negative;
    EXPECT_EQ(values_of<int>(extremes.abs()), (std::vector<int>{abs_of_most_negative, 5, 7}));
    EXPECT_EQ(values_of<int>(extremes.neg()), (std::vector<int>{most_negative, 5, -7}));
    EXPECT_EQ(values_of<int>(ints_on({65536, -3}, device).square()), (std::vector<int>{0, 9}));
    EXPECT_EQ(values_of<int>(ints_on({-4, 0, 9}, device).relu()), (std::vector<int>{0, 0, 9}));
    EXPECT_EQ(values_of<int>(ints_on({-4, 0, 9}, device).sign()), (std::vector<int>{-1, 0, 1}));

    const std::vector<int> values = {-3, 0, 2, 123456789};
    const Tensor input = ints_on(values, device);
    for (const Member member : {&Tensor::floor, &Tensor::ceil, &Tensor::round, &Tensor::trunc}) {
        const Tensor result = (input.*member)();
        EXPECT_EQ(result.dtype(), DataType::Int32);
        EXPECT_EQ(values_of<int>(result), values);
    }

    const Tensor exp = ints_on({0, 1}, device).exp();
    EXPECT_EQ(exp.dtype(), DataType::Float32);
    const float e = device == Device::CUDA ? launch_ops::exp_op{}(1.0f) : std::exp(1.0f);
    expect_same_floats(values_of<float>(exp), {1.0f, e}, "exp");
    const Tensor reciprocal = ints_on({0, 4}, device).reciprocal();
    EXPECT_EQ(reciprocal.dtype(), DataType::Float32);
    expect_same_floats(values_of<float>(reciprocal), {kInf, 0.25f}, "reciprocal");
    EXPECT_EQ(ints_on({4}, device).sqrt().dtype(), DataType::Float32);
    expect_same_floats(values_of<float>(ints_on({2}, device).acos()), {0.0f}, "acos");
    EXPECT_EQ(values_of<unsigned char>(ints_on({0, 3}, device).logical_not()), (std::vector<unsigned char>{1, 0}));
    EXPECT_EQ(values_of<unsigned char>(ints_on({0, 3}, device).isfinite()), (std::vector<unsigned char>{1, 1}));
}

TEST_P(UnaryDeviceTest, StridedOperandMatchesItsContiguousCopy) {
    const Tensor base = tensor_of(std::vector<float>{-1.5f, 2.0f, -3.25f, 4.0f, -0.5f, 6.0f}, TensorShape{2, 3},
                                  GetParam(), DataType::Float32);
    const Tensor transposed = base.transpose(0, 1);
    ASSERT_FALSE(transposed.is_contiguous());
    for (const NamedMember& m : all_members()) {
        const Tensor from_view = (transposed.*m.member)();
        const Tensor from_copy = (transposed.contiguous().*m.member)();
        EXPECT_EQ(from_view.shape(), (TensorShape{3, 2})) << m.name;
        if (from_view.dtype() == DataType::Bool) {
            EXPECT_EQ(values_of<unsigned char>(from_view), values_of<unsigned char>(from_copy)) << m.name;
        } else {
            expect_same_floats(values_of<float>(from_view), values_of<float>(from_copy), m.name);
        }
    }
}

// op applied element by element with the host rule (CPU) or the device rule (CUDA);
// predicates give 0 or 1.
template <class Op>
std::vector<float> rule_values(const std::vector<float>& in, Device device) {
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        out[i] = device == Device::CUDA ? static_cast<float>(tensor_ops::device_functor<float>(Op{})(in[i]))
                                        : static_cast<float>(Op{}(in[i]));
    }
    return out;
}

using RuleValues = std::vector<float> (*)(const std::vector<float>&, Device);

const std::vector<std::pair<const char*, RuleValues>>& member_rules() {
    static const std::vector<std::pair<const char*, RuleValues>> rules = {
        {"abs", rule_values<ops::abs_op>},         {"acos", rule_values<ops::acos_op>},
        {"asin", rule_values<ops::asin_op>},       {"atan", rule_values<ops::atan_op>},
        {"ceil", rule_values<ops::ceil_op>},       {"cos", rule_values<ops::cos_op>},
        {"cosh", rule_values<ops::cosh_op>},       {"exp", rule_values<ops::exp_op>},
        {"exp2", rule_values<ops::exp2_op>},       {"floor", rule_values<ops::floor_op>},
        {"gelu", rule_values<ops::gelu_op>},       {"isfinite", rule_values<ops::isfinite_op>},
        {"isinf", rule_values<ops::isinf_op>},     {"isnan", rule_values<ops::isnan_op>},
        {"log", rule_values<ops::log_op>},         {"log10", rule_values<ops::log10_op>},
        {"log1p", rule_values<ops::log1p_op>},     {"log2", rule_values<ops::log2_op>},
        {"logical_not", rule_values<ops::logical_not_op>}, {"neg", rule_values<ops::neg_op>},
        {"reciprocal", rule_values<ops::reciprocal_op>},   {"relu", rule_values<ops::relu_op>},
        {"round", rule_values<ops::round_op>},     {"rsqrt", rule_values<ops::rsqrt_op>},
        {"sigmoid", rule_values<ops::sigmoid_op>}, {"sign", rule_values<ops::sign_op>},
        {"sin", rule_values<ops::sin_op>},         {"sinh", rule_values<ops::sinh_op>},
        {"sqrt", rule_values<ops::sqrt_op>},       {"square", rule_values<ops::square_op>},
        {"swish", rule_values<ops::swish_op>},     {"tan", rule_values<ops::tan_op>},
        {"tanh", rule_values<ops::tanh_op>},       {"trunc", rule_values<ops::trunc_op>},
    };
    return rules;
}

// The CPU follows the host rules and CUDA the device rules (fast exp and log forms,
// flushed subnormals, clamped acos/asin of NaN), bit for bit, for every member.
TEST_F(UnaryTest, EachDeviceFollowsItsOwnRules) {
    std::vector<float> inputs(97);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        inputs[i] = static_cast<float>(i) * 0.0825f - 4.0f;
    }
    inputs.insert(inputs.end(), {kNaN, kInf, -kInf, -0.0f, 0.0f, 1e-40f, -1e-40f, 2.5f, -2.5f, 0.5f});
    ASSERT_EQ(member_rules().size(), all_members().size());
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor input = floats_on(inputs, device);
        for (std::size_t m = 0; m < all_members().size(); ++m) {
            const NamedMember& member = all_members()[m];
            ASSERT_STREQ(member.name, member_rules()[m].first);
            const Tensor result = (input.*member.member)();
            const std::vector<float> expected = member_rules()[m].second(inputs, device);
            const std::string what = std::string(member.name) + " on " + device_name(device);
            if (result.dtype() == DataType::Bool) {
                const std::vector<unsigned char> got = values_of<unsigned char>(result);
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(static_cast<float>(got[i]), expected[i]) << what << " element " << i;
                }
            } else {
                expect_same_floats(values_of<float>(result), expected, what.c_str());
            }
        }
    }
}

// Edge cases of the device rules through the members, beside the CPU results.
TEST_F(UnaryTest, DeviceRuleEdgeCasesThroughTheMembers) {
    const float pi = std::acos(-1.0f);
    struct Case {
        const char* name;
        Member member;
        float input;
        float cpu;
        float cuda;
    };
    const std::vector<Case> cases = {
        {"round 2.5", &Tensor::round, 2.5f, 2.0f, 2.0f},
        {"round -0.5", &Tensor::round, -0.5f, -0.0f, -0.0f},
        {"round -2.5", &Tensor::round, -2.5f, -2.0f, -2.0f},
        {"round inf", &Tensor::round, kInf, kInf, kInf},
        {"sign NaN", &Tensor::sign, kNaN, 0.0f, 0.0f},
        {"sign -0", &Tensor::sign, -0.0f, 0.0f, 0.0f},
        {"relu NaN", &Tensor::relu, kNaN, kNaN, kNaN},
        {"relu -0", &Tensor::relu, -0.0f, -0.0f, 0.0f},
        {"abs subnormal", &Tensor::abs, -1e-40f, 1e-40f, 0.0f},
        {"acos NaN", &Tensor::acos, kNaN, kNaN, pi},
        {"asin NaN", &Tensor::asin, kNaN, kNaN, -pi / 2.0f},
        {"logical_not subnormal", &Tensor::logical_not, 1e-40f, 0.0f, 1.0f},
        {"logical_not NaN", &Tensor::logical_not, kNaN, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        for (const Device device : {Device::CPU, Device::CUDA}) {
            const Tensor result = (floats_on({c.input}, device).*c.member)();
            const float got = result.dtype() == DataType::Bool
                                  ? static_cast<float>(values_of<unsigned char>(result)[0])
                                  : values_of<float>(result)[0];
            expect_same_floats({got}, {device == Device::CUDA ? c.cuda : c.cpu},
                               (std::string(c.name) + " on " + device_name(device)).c_str());
        }
    }
    // Int32 operands: float functions read the element as float; type-preserving ones keep Int32.
    const Tensor big = ints_on({100, 2, -7}, Device::CUDA);
    expect_same_floats(values_of<float>(big.gelu()), rule_values<ops::gelu_op>({100.0f, 2.0f, -7.0f}, Device::CUDA),
                       "gelu of Int32");
    EXPECT_EQ(values_of<int>(ints_on({-7, 7}, Device::CUDA).sign()), (std::vector<int>{-1, 1}));
}

// --- checks and messages -----------------------------------------------------------------

TEST_F(UnaryTest, InvalidTensorIsRejectedFirst) {
    const Tensor invalid;
    for (const NamedMember& m : all_members()) {
        EXPECT_EQ(thrown_text([&] { (void)(invalid.*m.member)(); }), "Unary operation on invalid tensor") << m.name;
    }
    EXPECT_EQ(thrown_text([&] { (void)!invalid; }), "Unary operation on invalid tensor");
    EXPECT_EQ(thrown_text([&] { (void)-invalid; }), "Unary operation on invalid tensor");
}

TEST_F(UnaryTest, TypeCheckMessages) {
    const std::string float_or_int = "dtype_ == DataType::Float32 || dtype_ == DataType::Int32";
    const std::string predicate =
        "dtype_ == DataType::Float32 || dtype_ == DataType::Int32 || dtype_ == DataType::UInt8 || dtype_ == "
        "DataType::Bool";
    const Tensor int64 = Tensor::empty(TensorShape{2, 3}, Device::CPU, DataType::Int64, false);
    const Tensor half_cuda = Tensor::empty(TensorShape{2, 3}, Device::CUDA, DataType::Float16, false);

    EXPECT_EQ(thrown_text([&] { (void)int64.abs(); })
                  .rfind(contract_prefix(float_or_int, "abs currently supports only Float32 and Int32"), 0),
              0U);
    EXPECT_EQ(thrown_text([&] { (void)int64.acos(); })
                  .rfind(contract_prefix(float_or_int,
                                         "acos requires Float32 or Int32 input (operation=acos, "
                                         "input_dtype=int64(3), input_shape=[2, 3], input_device=cpu)"),
                         0),
              0U);
    EXPECT_EQ(thrown_text([&] { (void)half_cuda.gelu(); })
                  .rfind(contract_prefix(float_or_int,
                                         "gelu requires Float32 or Int32 input (operation=gelu, "
                                         "input_dtype=float16(1), input_shape=[2, 3], input_device=cuda)"),
                         0),
              0U);
    EXPECT_EQ(thrown_text([&] { (void)half_cuda.isnan(); })
                  .rfind(contract_prefix(predicate, "isnan encountered an unsupported dtype"), 0),
              0U);
    const Tensor boolean = Tensor::empty(TensorShape{2}, Device::CPU, DataType::Bool, false);
    EXPECT_EQ(thrown_text([&] { (void)boolean.exp(); })
                  .rfind(contract_prefix(float_or_int, "exp currently supports only Float32 and Int32"), 0),
              0U);
    EXPECT_EQ(thrown_text([&] { (void)boolean.isnan(); }), "");
}

TEST_F(UnaryTest, UnsupportedTypesFailEveryMember) {
    const std::vector<std::string> formatted = {"acos", "asin", "atan",  "cos", "cosh", "exp2", "gelu", "log10",
                                                "log1p", "log2", "sin", "sinh", "swish", "tan", "trunc"};
    for (const DataType dtype : {DataType::Float16, DataType::Int64, DataType::UInt32}) {
        const Tensor input = Tensor::empty(TensorShape{2}, Device::CPU, dtype, false);
        for (const NamedMember& m : all_members()) {
            const std::string text = thrown_text([&] { (void)(input.*m.member)(); });
            const std::string name = m.name;
            std::string expected;
            if (name == "isfinite" || name == "isinf" || name == "isnan" || name == "logical_not") {
                expected = name + " encountered an unsupported dtype";
            } else if (std::find(formatted.begin(), formatted.end(), name) != formatted.end()) {
                expected = name + " requires Float32 or Int32 input (operation=" + name +
                           ", input_dtype=" + dtype_name(dtype) + "(" + std::to_string(static_cast<int>(dtype)) +
                           "), input_shape=[2], input_device=cpu)";
            } else {
                expected = name + " currently supports only Float32 and Int32";
            }
            EXPECT_NE(text.find(" — " + expected + " ("), std::string::npos) << name << ": " << text;
        }
    }
    for (const DataType dtype : {DataType::UInt8, DataType::Bool}) {
        const Tensor input = Tensor::empty(TensorShape{2}, Device::CPU, dtype, false);
        for (const NamedMember& m : all_members()) {
            const std::string name = m.name;
            const bool predicate = name == "isfinite" || name == "isinf" || name == "isnan" || name == "logical_not";
            EXPECT_EQ(thrown_text([&] { (void)(input.*m.member)(); }).empty(), predicate) << name;
        }
    }
}

// --- result shapes and types ---------------------------------------------------------------

TEST_F(UnaryTest, ZeroElementsGiveAnEmptyResultOfTheResultType) {
    internal::lazy_executor_set_size_heuristic_override_for_testing(false); // would defer anything
    const Tensor empty_floats = Tensor::empty(TensorShape{0, 3}, Device::CUDA, DataType::Float32, false);
    const Tensor abs = empty_floats.abs();
    EXPECT_TRUE(abs.is_valid());
    EXPECT_FALSE(abs.is_deferred());
    EXPECT_EQ(abs.shape(), (TensorShape{0, 3}));
    EXPECT_EQ(abs.device(), Device::CUDA);
    EXPECT_EQ(abs.dtype(), DataType::Float32);
    EXPECT_EQ(abs.lazy_expr_id(), 0U);
    const Tensor empty_ints = Tensor::empty(TensorShape{0}, Device::CPU, DataType::Int32, false);
    EXPECT_EQ(empty_ints.isnan().dtype(), DataType::Bool);
    EXPECT_EQ(empty_ints.exp().dtype(), DataType::Float32);
    EXPECT_EQ(empty_ints.neg().dtype(), DataType::Int32);
}

TEST_F(UnaryTest, OperatorsAndClamps) {
    EXPECT_EQ((!floats_on({0.0f, 2.0f}, Device::CPU)).dtype(), DataType::Bool);
    EXPECT_EQ(values_of<unsigned char>(!floats_on({0.0f, 2.0f}, Device::CPU)), (std::vector<unsigned char>{1, 0}));
    const Tensor negated = -ints_on({3, -4}, Device::CPU);
    EXPECT_EQ(negated.dtype(), DataType::Int32);
    EXPECT_EQ(values_of<int>(negated), (std::vector<int>{-3, 4}));

    const Tensor ints = ints_on({-5, 5}, Device::CPU);
    const Tensor clamped_max = ints.clamp_max(1.0f);
    EXPECT_EQ(clamped_max.dtype(), DataType::Float32);
    expect_same_floats(values_of<float>(clamped_max), {-5.0f, 1.0f}, "clamp_max");
    EXPECT_EQ(ints.clamp_min(1.0f).dtype(), DataType::Float32);

    const Tensor infinities = floats_on({kInf, -kInf, 2.0f}, Device::CPU);
    expect_same_floats(values_of<float>(infinities.clamp_min(0.0f)), {kFloatMax, 0.0f, 2.0f}, "clamp_min");
    expect_same_floats(values_of<float>(infinities.clamp_max(0.0f)), {0.0f, -kFloatMax, 0.0f}, "clamp_max");
}

TEST_F(UnaryTest, Logit) {
    const Tensor input = floats_on({0.0f, 1.0f}, Device::CPU);
    const std::string condition = "std::isfinite(eps) && eps > 0.0f && eps < 0.5f";
    const std::string message = "logit epsilon must be finite and in (0, 0.5)";
    for (const float eps : {0.0f, 0.5f, kNaN}) {
        EXPECT_EQ(thrown_text([&] { (void)input.logit(eps); }).rfind(contract_prefix(condition, message), 0), 0U)
            << eps;
    }
    EXPECT_EQ(thrown_text([&] { (void)ints_on({1}, Device::CPU).logit(0.25f); })
                  .rfind(contract_prefix("dtype_ == DataType::Float32", "logit currently supports only Float32"), 0),
              0U);
    EXPECT_EQ(thrown_text([&] { (void)Tensor().logit(0.25f); })
                  .rfind(contract_prefix("is_valid()", "logit requires a valid tensor"), 0),
              0U);
    const std::vector<float> values = values_of<float>(input.logit(0.25f));
    ASSERT_EQ(values.size(), 2U);
    EXPECT_NEAR(values[0], std::log(1.0f / 3.0f), 1e-6f);
    EXPECT_NEAR(values[1], std::log(3.0f), 1e-6f);
}

TEST_F(UnaryTest, EagerResultsAreRecordedInTheLazyIr) {
    internal::lazy_ir_set_active_for_testing(true);
    const Tensor input = floats_on({1.0f, -2.0f}, Device::CPU);
    const Tensor result = input.abs();
    const std::optional<internal::LazyExprDebugInfo> info = internal::tensor_lazy_expr_info(result);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, internal::LazyExprKind::Unary);
    EXPECT_EQ(info->op, "vnh::core::ops::abs_op");
    EXPECT_EQ(info->dtype, DataType::Float32);
    EXPECT_EQ(info->shape, "[2]");
    EXPECT_EQ(info->bytes, 8U);
}

TEST_F(UnaryTest, DeviceWorkRunsOnTheOperandStreamAndRestoresTheCurrentOne) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    {
        Tensor input = floats_on({-1.0f, 2.0f}, Device::CUDA);
        input.set_stream(stream);
        ASSERT_EQ(getCurrentCUDAStream(), nullptr);
        const Tensor result = input.abs();
        EXPECT_EQ(result.stream(), stream);
        EXPECT_EQ(getCurrentCUDAStream(), nullptr);
        expect_same_floats(values_of<float>(result), {1.0f, 2.0f}, "abs");
    }
    EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
}

TEST_F(UnaryTest, DeferredResultIsLinkedToItsOperandNode) {
    const Tensor input = iota_floats(1024, 0.001f, 0.0f);
    const Tensor first = input.exp();
    const Tensor second = first.sin();
    ASSERT_TRUE(first.is_deferred());
    ASSERT_TRUE(second.is_deferred());
    ASSERT_NE(first.lazy_expr_id(), 0U);
    const std::optional<internal::LazyExprDebugInfo> info = second.lazy_expr_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kind, internal::LazyExprKind::Deferred);
    EXPECT_EQ(info->inputs, std::vector<std::uint64_t>{first.lazy_expr_id()});
}

// --- deferral ----------------------------------------------------------------------------------

TEST_F(UnaryTest, DeferralFollowsTheResultByteSize) {
    EXPECT_FALSE(iota_floats(1023, 1.0f, 0.0f).abs().is_deferred());
    EXPECT_TRUE(iota_floats(1024, 1.0f, 0.0f).abs().is_deferred());
    // Bool results count one byte per element.
    EXPECT_FALSE(iota_floats(4095, 1.0f, 0.0f).isnan().is_deferred());
    EXPECT_TRUE(iota_floats(4096, 1.0f, 0.0f).isnan().is_deferred());
    const Tensor ints = tensor_of(std::vector<int>(1024, -2), TensorShape{1024}, Device::CPU, DataType::Int32);
    const Tensor deferred = ints.abs();
    EXPECT_TRUE(deferred.is_deferred());
    EXPECT_EQ(deferred.dtype(), DataType::Int32);
    EXPECT_EQ(values_of<int>(deferred), std::vector<int>(1024, 2));

    internal::lazy_executor_set_size_heuristic_override_for_testing(false);
    EXPECT_TRUE(floats_on({1.0f}, Device::CPU).sqrt().is_deferred());
}

TEST_F(UnaryTest, DeferredResultCarriesTheOperandStream) {
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    {
        Tensor input = iota_floats(2048, 0.001f, 0.0f).cuda();
        input.set_stream(stream);
        const Tensor result = input.exp();
        ASSERT_TRUE(result.is_deferred());
        EXPECT_EQ(result.shape(), input.shape());
        EXPECT_EQ(result.device(), Device::CUDA);
        EXPECT_EQ(result.dtype(), DataType::Float32);
        EXPECT_EQ(result.stream(), stream);
        const std::vector<float> source = values_of<float>(input);
        const std::vector<float> values = values_of<float>(result);
        ASSERT_EQ(values.size(), source.size());
        EXPECT_EQ(bits(values[1000]), bits(ops::exp_op::eval(source[1000])));
        EXPECT_EQ(cuda::stream_synchronize(stream), cuda::Status::Success);
    }
    EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
}

TEST_F(UnaryTest, DeferredResultKeepsTheOperandValuesOfTheCall) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        Tensor input = tensor_of(std::vector<float>(1024, -3.0f), TensorShape{32, 32}, device, DataType::Float32);
        const Tensor result = input.abs();
        ASSERT_TRUE(result.is_deferred());
        const std::vector<float> fives(1024, -5.0f);
        const auto kind = device == Device::CUDA ? cuda::MemcpyKind::HostToDevice : cuda::MemcpyKind::HostToHost;
        ASSERT_EQ(cuda::memcpy(input.ptr<float>(), fives.data(), fives.size() * sizeof(float), kind),
                  cuda::Status::Success);
        EXPECT_EQ(values_of<float>(result), std::vector<float>(1024, 3.0f));
        EXPECT_EQ(values_of<float>(input.abs()), std::vector<float>(1024, 5.0f));
    }
}

// --- fusion ------------------------------------------------------------------------------------

std::vector<LazyPointwiseOpKind> consume_chain(const Tensor& result, Tensor* base = nullptr) {
    Tensor chain_base;
    std::vector<internal::LazyPointwiseOp> ops;
    if (!internal::lazy_executor_try_consume_pointwise_fusion(result.lazy_expr_id(), &chain_base, &ops)) {
        return {};
    }
    std::vector<LazyPointwiseOpKind> kinds;
    for (const internal::LazyPointwiseOp& op : ops) {
        EXPECT_EQ(op.scalar, 0.0f);
        EXPECT_EQ(op.operand, nullptr);
        kinds.push_back(op.kind);
    }
    if (base != nullptr) {
        *base = chain_base;
    }
    return kinds;
}

TEST_F(UnaryTest, FusableMembersRegisterTheirStep) {
    const Tensor input = iota_floats(1024, 0.001f, 0.5f);
    struct Case {
        const char* name;
        Member member;
        LazyPointwiseOpKind kind;
    };
    const std::vector<Case> cases = {
        {"abs", &Tensor::abs, LazyPointwiseOpKind::Abs},
        {"neg", &Tensor::neg, LazyPointwiseOpKind::Neg},
        {"exp", &Tensor::exp, LazyPointwiseOpKind::Exp},
        {"log", &Tensor::log, LazyPointwiseOpKind::Log},
        {"sqrt", &Tensor::sqrt, LazyPointwiseOpKind::Sqrt},
        {"sigmoid", &Tensor::sigmoid, LazyPointwiseOpKind::Sigmoid},
        {"relu", &Tensor::relu, LazyPointwiseOpKind::Relu},
        {"square", &Tensor::square, LazyPointwiseOpKind::Square},
        {"tanh", &Tensor::tanh, LazyPointwiseOpKind::Tanh},
        {"rsqrt", &Tensor::rsqrt, LazyPointwiseOpKind::Rsqrt},
        {"sign", &Tensor::sign, LazyPointwiseOpKind::Sign},
        {"reciprocal", &Tensor::reciprocal, LazyPointwiseOpKind::Reciprocal},
        {"floor", &Tensor::floor, LazyPointwiseOpKind::Floor},
        {"ceil", &Tensor::ceil, LazyPointwiseOpKind::Ceil},
        {"round", &Tensor::round, LazyPointwiseOpKind::Round},
    };
    for (const Case& c : cases) {
        const Tensor result = (input.*c.member)();
        ASSERT_TRUE(result.is_deferred()) << c.name;
        EXPECT_EQ(consume_chain(result), std::vector<LazyPointwiseOpKind>{c.kind}) << c.name;
    }
    // Large enough that Bool results defer too.
    const Tensor wide = iota_floats(4096, 0.0002f, 0.1f);
    for (const NamedMember& m : all_members()) {
        const std::string name = m.name;
        const bool fusable = std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return name == c.name; });
        if (!fusable) {
            const Tensor result = (wide.*m.member)();
            ASSERT_TRUE(result.is_deferred()) << name;
            EXPECT_TRUE(consume_chain(result).empty()) << name;
        }
    }
}

TEST_F(UnaryTest, NothingIsRegisteredForInt32EagerOrWithFusionOff) {
    const Tensor ints = tensor_of(std::vector<int>(1024, 3), TensorShape{1024}, Device::CPU, DataType::Int32);
    const Tensor int_result = ints.abs();
    ASSERT_TRUE(int_result.is_deferred());
    EXPECT_TRUE(consume_chain(int_result).empty());

    const Tensor eager = iota_floats(1023, 1.0f, 0.0f).abs();
    EXPECT_EQ(eager.lazy_expr_id(), 0U);

    internal::lazy_executor_set_pointwise_fusion_override_for_testing(false);
    const Tensor unfused = iota_floats(1024, 1.0f, 0.0f).abs();
    ASSERT_TRUE(unfused.is_deferred());
    EXPECT_TRUE(consume_chain(unfused).empty());
}

TEST_F(UnaryTest, ChainedStepsContinueTheSourceChain) {
    const Tensor input = iota_floats(1024, 0.001f, -0.5f);
    const Tensor exp = input.exp();
    const Tensor abs = exp.abs();
    Tensor base;
    EXPECT_EQ(consume_chain(abs, &base), (std::vector<LazyPointwiseOpKind>{LazyPointwiseOpKind::Exp,
                                                                            LazyPointwiseOpKind::Abs}));
    ASSERT_TRUE(base.is_valid());
    EXPECT_TRUE(base.shares_storage_with(input));
}

TEST_F(UnaryTest, ThreeChainedStepsRunAsOneFusedChain) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        const Tensor cpu_input = iota_floats(1024, 0.004f, -2.0f);
        const Tensor input = device == Device::CUDA ? cpu_input.cuda() : cpu_input;
        const Tensor first = input.exp();
        const Tensor second = first.sqrt();
        const Tensor third = second.neg();
        ASSERT_TRUE(third.is_deferred());
        internal::lazy_executor_reset_diagnostics_for_testing();
        const std::vector<float> values = values_of<float>(third);
        const internal::LazyExecutorDiagnosticsSnapshot diagnostics =
            internal::lazy_executor_diagnostics_snapshot_for_testing();
        EXPECT_EQ(diagnostics.fused, 1U) << device_name(device);
        EXPECT_EQ(diagnostics.executed, 1U) << device_name(device);

        const std::vector<float> source = values_of<float>(cpu_input);
        ASSERT_EQ(values.size(), source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            // The chain runs the host rules on the CPU and the device rules on CUDA.
            const float expected =
                device == Device::CUDA
                    ? launch_ops::neg_op{}(launch_ops::sqrt_op{}(launch_ops::exp_op{}(source[i])))
                    : ops::neg_op::eval(ops::sqrt_op::eval(ops::exp_op::eval(source[i])));
            EXPECT_EQ(bits(values[i]), bits(expected)) << device_name(device) << " " << i;
        }
    }
}

TEST_F(UnaryTest, SeventeenStepChainFallsBackToItsMaterialiser) {
    const Tensor input = iota_floats(1024, 0.001f, -0.5f);
    std::vector<Tensor> steps{input};
    for (int i = 0; i < 17; ++i) {
        steps.push_back(steps.back().neg());
    }
    ASSERT_TRUE(steps.back().is_deferred());
    // Seventeen negations are one negation.
    std::vector<float> expected = values_of<float>(input);
    for (float& value : expected) {
        value = -value;
    }
    internal::lazy_executor_reset_diagnostics_for_testing();
    EXPECT_EQ(values_of<float>(steps.back()), expected);
    const internal::LazyExecutorDiagnosticsSnapshot diagnostics =
        internal::lazy_executor_diagnostics_snapshot_for_testing();
    // Only the sixteen-step input runs fused; the last step runs its own materialiser.
    EXPECT_EQ(diagnostics.fused, 1U);
}

} // namespace
} // namespace vnh::core
