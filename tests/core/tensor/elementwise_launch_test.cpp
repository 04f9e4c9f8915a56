#include "core/tensor/elementwise_launch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_breadcrumbs.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/kernels/device_rules.hpp"
#include "core/tensor/kernels/launch_functors.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

namespace lo = launch_ops;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();
constexpr int int_min = std::numeric_limits<int>::min();
constexpr int int_max = std::numeric_limits<int>::max();

std::string newest_tag() {
    const auto crumbs = cuda_breadcrumbs_most_recent_first();
    return crumbs.empty() || crumbs.front().op == nullptr ? std::string() : std::string(crumbs.front().op);
}

bool same_float(float expected, float actual) {
    if (std::isnan(expected)) return std::isnan(actual);
    return expected == actual && std::signbit(expected) == std::signbit(actual);
}

// --- functor rules ---------------------------------------------------------------------------

struct FloatBinaryCase {
    const char* name;
    std::function<float(float, float)> op;
    float a;
    float b;
    float expected;
};

TEST(LaunchFunctorsTest, FloatBinaryRules) {
    const std::vector<FloatBinaryCase> cases = {
        {"pow (-2)^2", lo::pow_op{}, -2.0f, 2.0f, 4.0f},
        {"pow (-2)^3", lo::pow_op{}, -2.0f, 3.0f, nan_f},
        {"pow 0^0", lo::pow_op{}, 0.0f, 0.0f, nan_f},
        {"pow 0^3", lo::pow_op{}, 0.0f, 3.0f, 0.0f},
        {"mod -7,3", lo::mod_op{}, -7.0f, 3.0f, -1.0f},
        {"mod 5,0", lo::mod_op{}, 5.0f, 0.0f, nan_f},
        {"mod 5,inf", lo::mod_op{}, 5.0f, inf_f, 5.0f},
        {"max NaN,1", lo::maximum_op{}, nan_f, 1.0f, nan_f},
        {"max 1,NaN", lo::maximum_op{}, 1.0f, nan_f, nan_f},
        {"max +0,-0", lo::maximum_op{}, 0.0f, -0.0f, 0.0f},
        {"max -0,+0", lo::maximum_op{}, -0.0f, 0.0f, 0.0f},
        {"max -0,-0", lo::maximum_op{}, -0.0f, -0.0f, -0.0f},
        {"min +0,-0", lo::minimum_op{}, 0.0f, -0.0f, -0.0f},
        {"min -0,+0", lo::minimum_op{}, -0.0f, 0.0f, -0.0f},
        {"min +0,+0", lo::minimum_op{}, 0.0f, 0.0f, 0.0f},
        {"min NaN,1", lo::minimum_op{}, nan_f, 1.0f, nan_f},
        {"add flushes subnormal", lo::add_op{}, 1e-40f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(same_float(c.expected, c.op(c.a, c.b))) << c.name << " gave " << c.op(c.a, c.b);
    }
    EXPECT_NEAR(lo::pow_op{}(2.0f, 0.5f), 1.41421f, 1e-5f);
}

struct IntBinaryCase {
    const char* name;
    std::function<int(int, int)> op;
    int a;
    int b;
    int expected;
};

TEST(LaunchFunctorsTest, IntegerRulesNeverTrap) {
    const std::vector<IntBinaryCase> cases = {
        {"pow 3^2", lo::pow_op{}, 3, 2, 9},
        {"pow 46341^2 wraps", lo::pow_op{}, 46341, 2, static_cast<int>(46341u * 46341u)},
        {"pow (-3)^3", lo::pow_op{}, -3, 3, 0},
        {"pow 0^0", lo::pow_op{}, 0, 0, 0},
        {"pow 2^3", lo::pow_op{}, 2, 3, 8},
        {"mod by 0", lo::mod_op{}, 7, 0, 0},
        {"mod -7,3", lo::mod_op{}, -7, 3, -1},
        {"mod 7,-3", lo::mod_op{}, 7, -3, 1},
        {"mod INT_MIN,-1", lo::mod_op{}, int_min, -1, 0},
        {"div by 0", lo::div_op{}, 7, 0, 0},
        {"div INT_MIN,-1", lo::div_op{}, int_min, -1, int_min},
        {"div -7,2", lo::div_op{}, -7, 2, -3},
        {"add wraps", lo::add_op{}, int_max, 1, int_min},
        {"sub wraps", lo::sub_op{}, int_min, 1, int_max},
        {"mul wraps", lo::mul_op{}, int_max, 2, -2},
        {"max", lo::maximum_op{}, -3, 2, 2},
        {"min", lo::minimum_op{}, -3, 2, -3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op(c.a, c.b), c.expected) << c.name;
    }
    EXPECT_EQ(lo::div_op{}(std::numeric_limits<long long>::min(), -1LL), std::numeric_limits<long long>::min());
    EXPECT_EQ(lo::mod_op{}(static_cast<unsigned char>(7), static_cast<unsigned char>(0)), 0);
    EXPECT_EQ(lo::add_op{}(static_cast<unsigned char>(200), static_cast<unsigned char>(100)), 44);
    EXPECT_EQ(lo::pow_op{}(3'000'000'000LL, 2LL), 9'000'000'000'000'000'000LL);
    EXPECT_EQ(lo::mod_op{}(5LL, 0LL), 0);
    EXPECT_EQ((lo::scalar_right_op<lo::equal_op, int>{257}(static_cast<unsigned char>(1))), 1);
    EXPECT_EQ((lo::scalar_right_op<lo::add_op, int>{3}(1.5f)), 4.5f);
}

TEST(LaunchFunctorsTest, IntegerUnaryMathSaturates) {
    EXPECT_EQ(lo::abs_op{}(int_min), int_max);
    EXPECT_EQ(lo::neg_op{}(int_min), int_min);
    EXPECT_EQ(lo::square_op{}(65536), 0);
    EXPECT_EQ(lo::sqrt_op{}(-4), 0);  // NaN through float gives 0
    EXPECT_EQ(lo::sqrt_op{}(16), 4);
    EXPECT_EQ(lo::exp_op{}(100), int_max);
    EXPECT_EQ(lo::exp_op{}(100LL), std::numeric_limits<long long>::max());
    EXPECT_EQ(lo::reciprocal_op{}(0), 0);
    EXPECT_EQ(lo::reciprocal_op{}(2), 0);
    EXPECT_EQ(lo::reciprocal_op{}(-1), -1);
    EXPECT_EQ(lo::reciprocal_op{}(1), 1);
    EXPECT_EQ(lo::sign_op{}(-5), -1);
    EXPECT_EQ(lo::round_op{}(7), 7);
    EXPECT_EQ(lo::isfinite_op{}(int_min), 1);
    EXPECT_EQ(lo::isnan_op{}(3), 0);
    EXPECT_EQ(lo::isinf_op{}(3), 0);
}

TEST(LaunchFunctorsTest, FloatUnaryRules) {
    const std::vector<std::pair<float, float>> rounds = {
        {0.5f, 0.0f}, {1.5f, 2.0f}, {2.5f, 2.0f}, {-0.5f, -0.0f}, {-2.5f, -2.0f}, {-0.4f, -0.0f}, {inf_f, inf_f},
        {nan_f, nan_f}};
    for (const auto& [x, expected] : rounds) {
        EXPECT_TRUE(same_float(expected, lo::round_op{}(x))) << "round " << x;
    }
    EXPECT_TRUE(same_float(0.0f, lo::sign_op{}(nan_f)));
    EXPECT_TRUE(same_float(0.0f, lo::sign_op{}(-0.0f)));
    EXPECT_TRUE(std::isnan(lo::relu_op{}(nan_f)));
    EXPECT_EQ(lo::relu_op{}(-3.0f), 0.0f);
    EXPECT_EQ(lo::isinf_op{}(-inf_f), 1);
    EXPECT_EQ(lo::isfinite_op{}(nan_f), 0);
    EXPECT_EQ(lo::logical_not_op{}(1e-40f), 1);
    EXPECT_EQ(lo::logical_not_op{}(nan_f), 0);
}

TEST(LaunchFunctorsTest, ComparisonsAndLogic) {
    EXPECT_EQ(lo::equal_op{}(nan_f, nan_f), 0);
    EXPECT_EQ(lo::not_equal_op{}(nan_f, nan_f), 1);
    EXPECT_EQ(lo::less_op{}(nan_f, 1.0f), 0);
    EXPECT_EQ(lo::greater_equal_op{}(nan_f, 1.0f), 0);
    EXPECT_EQ(lo::equal_op{}(1e-40f, 0.0f), 1);
    EXPECT_EQ(lo::equal_op{}(1e-40f, -0.0f), 1);
    EXPECT_EQ(lo::logical_and_op{}(nan_f, 0.5f), 1);
    EXPECT_EQ(lo::logical_or_op{}(-0.0f, 0.0f), 0);
    EXPECT_EQ(lo::logical_xor_op{}(1, 0), 1);
    const half h_nan = half::from_bits(0x7E00);
    const half h_sub = half::from_bits(0x0001);
    EXPECT_EQ(lo::logical_and_op{}(h_nan, h_sub), 1);
    EXPECT_EQ(lo::not_equal_op{}(h_nan, h_nan), 1);
    EXPECT_EQ(lo::equal_op{}(h_nan, h_nan), 0);
    EXPECT_EQ(lo::logical_and_op{}(-0.0f, 1.0f), 0);
    EXPECT_EQ(lo::logical_or_op{}(half::from_bits(0x8000), half::from_bits(0x0000)), 0);
    EXPECT_EQ(lo::less_op{}(static_cast<unsigned char>(200), static_cast<unsigned char>(100)), 0);
}

TEST(LaunchFunctorsTest, HalfMaximumAndMinimumKeepTheirOrderRule) {
    const half h_nan = half::from_bits(0x7E00);
    const half one(1.0f);
    EXPECT_TRUE(std::isnan(static_cast<float>(lo::maximum_op{}(h_nan, one))));
    EXPECT_EQ(static_cast<float>(lo::maximum_op{}(one, h_nan)), 1.0f);
    EXPECT_TRUE(std::isnan(static_cast<float>(lo::minimum_op{}(one, h_nan))));
    EXPECT_EQ(static_cast<float>(lo::minimum_op{}(h_nan, one)), 1.0f);
    EXPECT_EQ(static_cast<float>(lo::pow_op{}(half(3.0f), half(2.0f))), 9.0f);
}

TEST(LaunchFunctorsTest, ScalarOperandsConvertToTheElementType) {
    EXPECT_EQ((lo::scalar_right_op<lo::add_op>{2.7f}(10)), 12);
    EXPECT_EQ((lo::scalar_right_op<lo::add_op>{-2.7f}(10)), 8);
    EXPECT_EQ((lo::scalar_right_op<lo::add_op>{1e20f}(0)), int_max);
    EXPECT_EQ((lo::scalar_right_op<lo::add_op>{nan_f}(5)), 5);
    EXPECT_EQ((lo::scalar_right_op<lo::mod_op>{0.5f}(5)), 0);
    EXPECT_EQ((lo::scalar_right_op<lo::div_op>{0.5f}(5)), 0);
    EXPECT_EQ((lo::scalar_right_op<lo::equal_op>{256.0f}(static_cast<unsigned char>(0))), 1);
    EXPECT_EQ((lo::scalar_right_op<lo::add_op>{300.0f}(static_cast<unsigned char>(0))), 44);
    EXPECT_EQ((lo::scalar_right_op<lo::add_op>{-5.0f}(static_cast<unsigned char>(9))), 9);
    EXPECT_FLOAT_EQ((lo::scalar_left_op<lo::sub_op>{1.0f}(0.25f)), 0.75f);
    EXPECT_FLOAT_EQ((lo::scalar_right_op<lo::sub_op>{1.0f}(0.25f)), -0.75f);
    EXPECT_FLOAT_EQ((lo::composed_unary_op<lo::exp_op, lo::scalar_right_op<lo::mul_op>>{{}, {2.0f}}(0.0f)), 2.0f);
    EXPECT_FLOAT_EQ((lo::composed_unary_op<lo::scalar_right_op<lo::mul_op>, lo::relu_op>{{-1.0f}, {}}(3.0f)), 0.0f);
    EXPECT_FLOAT_EQ((lo::composed_unary_op<lo::scalar_right_op<lo::mul_op>, lo::abs_op>{{-2.0f}, {}}(3.0f)), 6.0f);
}

// --- same-shape and unary launchers -----------------------------------------------------------

std::vector<float> ramp(std::size_t n, float scale = 0.5f, float offset = -3.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = offset + scale * static_cast<float>(i % 97);
    return v;
}

struct AlignedFloats {
    explicit AlignedFloats(std::size_t n, std::size_t shift = 0) : storage(n + 8), data(storage.data() + shift) {}
    std::vector<float, std::allocator<float>> storage;
    float* data;
};

struct SameShapeCase {
    std::size_t n;
    std::size_t b_shift;  // elements past a 16-byte boundary
    const char* expected_tag;  // "" when no breadcrumb is recorded
};

TEST(SameShapeLauncherTest, PathFollowsCountAndAlignment) {
    const std::vector<SameShapeCase> cases = {
        {257, 0, "tensor.vectorized.binary"},
        {1024, 0, "tensor.vectorized.binary"},
        {256, 0, ""},
        {257, 1, ""},
    };
    for (const auto& c : cases) {
        alignas(16) static float a[2048];
        alignas(16) static float b[2048 + 4];
        alignas(16) static float out[2048];
        const auto in = ramp(c.n);
        std::copy(in.begin(), in.end(), a);
        std::copy(in.begin(), in.end(), b + c.b_shift);
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_binary_op_generic(a, b + c.b_shift, out, c.n, lo::mul_op{}, nullptr);
        EXPECT_EQ(newest_tag(), c.expected_tag) << c.n << " shift " << c.b_shift;
        for (std::size_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(out[i], in[i] * in[i]) << i;
        }
    }
}

TEST(SameShapeLauncherTest, ComparisonHalfAndIntegerPaths) {
    alignas(16) static float a[600];
    alignas(16) static float b[600];
    alignas(16) static unsigned char mask[604];
    const auto in = ramp(600);
    std::copy(in.begin(), in.end(), a);
    std::fill(b, b + 600, 1.0f);
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_binary_op_generic(a, b, mask + 4, 600, lo::less_op{}, nullptr);
    EXPECT_EQ(newest_tag(), "tensor.vectorized.comparison");
    for (std::size_t i = 0; i < 600; ++i) ASSERT_EQ(mask[4 + i], in[i] < 1.0f ? 1 : 0);
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_binary_op_generic(a, b, mask + 1, 600, lo::less_op{}, nullptr);
    EXPECT_EQ(newest_tag(), "");

    alignas(16) static half ha[1001];
    alignas(16) static half hb[1001];
    alignas(16) static half hout[1001];
    for (std::size_t i = 0; i < 1001; ++i) {
        ha[i] = half(static_cast<float>(i % 13));
        hb[i] = half(0.5f);
    }
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_binary_op_generic(ha, hb, hout, 1001, lo::add_op{}, nullptr);
    EXPECT_EQ(newest_tag(), "tensor.vectorized.binary_half");
    for (std::size_t i = 0; i < 1001; ++i) ASSERT_EQ(static_cast<float>(hout[i]), static_cast<float>(i % 13) + 0.5f);

    std::vector<int> ia(1000, int_min);
    std::vector<int> ib(1000, -1);
    std::vector<int> iout(1000, 7);
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_binary_op_generic(ia.data(), ib.data(), iout.data(), 1000, lo::div_op{}, nullptr);
    EXPECT_EQ(newest_tag(), "");
    EXPECT_EQ(iout, std::vector<int>(1000, int_min));
}

TEST(UnaryLauncherTest, VectorizedFromTwoHundredFiftySevenAlignedFloats) {
    for (const std::size_t n : {std::size_t{256}, std::size_t{257}, std::size_t{1024}}) {
        alignas(16) static float in[1024];
        alignas(16) static float out[1024];
        const auto values = ramp(n);
        std::copy(values.begin(), values.end(), in);
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_unary_op_generic(in, out, n, lo::scalar_right_op<lo::mul_op>{3.0f}, nullptr);
        EXPECT_EQ(newest_tag(), n > 256 ? "tensor.vectorized.unary" : "") << n;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], values[i] * 3.0f);
    }
    tensor_ops::launch_unary_op_generic<float, float>(nullptr, nullptr, 0, lo::exp_op{}, nullptr);
}

std::string failure_text(const std::function<void()>& call) {
    std::string text;
    try {
        call();
    } catch (const std::exception& e) {
        text = e.what();
    }
    (void)cuda::get_last_error();
    return text;
}

TEST(SameShapeLauncherTest, FailedLaunchesRaiseWithTheirPath) {
    const auto unknown_stream = reinterpret_cast<cuda::Stream>(std::uintptr_t{0x1234});
    alignas(16) static float a[512];
    alignas(16) static float out[512];
    EXPECT_NE(failure_text([&] { tensor_ops::launch_binary_op_generic(a, a, out, 100, lo::add_op{}, unknown_stream); })
                  .find("parallel_for failed"),
              std::string::npos);
    EXPECT_NE(failure_text([&] { tensor_ops::launch_binary_op_generic(a, a, out, 512, lo::add_op{}, unknown_stream); })
                  .find("tensor.vectorized.binary"),
              std::string::npos);
    EXPECT_NE(failure_text([&] { tensor_ops::launch_unary_op_generic(a, out, 512, lo::neg_op{}, unknown_stream); })
                  .find("tensor.vectorized.unary"),
              std::string::npos);
    EXPECT_NE(failure_text([&] { tensor_ops::launch_unary_op_generic(a, out, 100, lo::neg_op{}, unknown_stream); })
                  .find("parallel_for failed"),
              std::string::npos);
    alignas(16) static unsigned char mask[512];
    EXPECT_NE(failure_text([&] {
                  tensor_ops::launch_binary_op_generic(a, a, mask, 512, lo::less_op{}, unknown_stream);
              }).find("tensor.vectorized.comparison"),
              std::string::npos);
    alignas(16) static half h[512];
    EXPECT_NE(failure_text([&] { tensor_ops::launch_binary_op_generic(h, h, h, 512, lo::add_op{}, unknown_stream); })
                  .find("tensor.vectorized.binary_half"),
              std::string::npos);
    // The fallback leaves no error behind on the thread.
    (void)failure_text([&] { tensor_ops::launch_binary_op_generic(a, a, out, 100, lo::add_op{}, unknown_stream); });
    EXPECT_EQ(cuda::peek_at_last_error(), cuda::Status::Success);
}

// --- every instance: vectorized and plain paths give the functor's values -------------------

template <class T>
T sample(std::size_t i) {
    const float v = static_cast<float>(static_cast<int>(i % 23) - 11) * 0.75f;
    if constexpr (std::is_same_v<T, half>) {
        return half(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return i % 31 == 7 ? std::numeric_limits<T>::quiet_NaN() : static_cast<T>(v);
    } else {
        return static_cast<T>(static_cast<int>(i % 23) - 11);
    }
}

template <class T>
bool same_bits(const T& x, const T& y) {
    return std::memcmp(&x, &y, sizeof(T)) == 0;
}

// Aligned buffers large enough for the vectorized path (300 elements) and the plain one
// (a 5-element launch): both must give op(a[i], b[i]) bit for bit.
template <class In, class Out, class Op>
void check_binary_instance(Op op, const char* name) {
    constexpr std::size_t n = 300;
    alignas(16) static In a[n];
    alignas(16) static In b[n];
    alignas(16) static Out out[n];
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = sample<In>(i);
        b[i] = sample<In>(i * 7 + 3);
    }
    const auto rule = tensor_ops::device_functor<In>(op);
    for (const std::size_t count : {n, std::size_t{5}}) {
        tensor_ops::launch_binary_op_generic(a, b, out, count, op, nullptr);
        for (std::size_t i = 0; i < count; ++i) {
            const Out expected = static_cast<Out>(rule(a[i], b[i]));
            ASSERT_TRUE(same_bits(out[i], expected)) << name << " n=" << count << " at " << i;
        }
    }
}

template <class In, class Out, class Op>
void check_unary_instance(Op op, const char* name) {
    constexpr std::size_t n = 300;
    alignas(16) static In in[n];
    alignas(16) static Out out[n];
    for (std::size_t i = 0; i < n; ++i) {
        in[i] = sample<In>(i);
    }
    const auto rule = tensor_ops::device_functor<In>(op);
    for (const std::size_t count : {n, std::size_t{5}}) {
        tensor_ops::launch_unary_op_generic(in, out, count, op, nullptr);
        for (std::size_t i = 0; i < count; ++i) {
            const Out expected = static_cast<Out>(rule(in[i]));
            ASSERT_TRUE(same_bits(out[i], expected)) << name << " n=" << count << " at " << i;
        }
    }
}

#define VNH_ARITHMETIC(F) F(add_op) F(sub_op) F(mul_op) F(div_op) F(pow_op) F(maximum_op) F(minimum_op) F(mod_op)
#define VNH_COMPARISONS(F)                                                                                             \
    F(equal_op) F(not_equal_op) F(less_op) F(less_equal_op) F(greater_op) F(greater_equal_op) F(logical_and_op)        \
        F(logical_or_op) F(logical_xor_op)

template <class In>
void check_same_shape_instances_of() {
    using Arith = std::conditional_t<std::is_same_v<In, unsigned char>, unsigned char, In>;
#define VNH_ARITH_CASE(OP) check_binary_instance<In, Arith>(lo::OP{}, #OP);
#define VNH_COMPARE_CASE(OP) check_binary_instance<In, unsigned char>(lo::OP{}, #OP);
    VNH_ARITHMETIC(VNH_ARITH_CASE)
    VNH_COMPARISONS(VNH_COMPARE_CASE)
#undef VNH_ARITH_CASE
#undef VNH_COMPARE_CASE
}

TEST(SameShapeLauncherTest, EveryInstanceGivesItsFunctorsValuesOnBothPaths) {
    check_same_shape_instances_of<float>();
    check_same_shape_instances_of<half>();
    check_same_shape_instances_of<int>();
    check_same_shape_instances_of<long long>();
    check_same_shape_instances_of<unsigned char>();
    check_binary_instance<float, float>(tensor_ops::ieee_maximum_float_op{}, "ieee_maximum_float_op");
    check_binary_instance<float, float>(tensor_ops::ieee_minimum_float_op{}, "ieee_minimum_float_op");
}

// --- vectorized kernels against the plain transform -------------------------------------------

// n elements of T starting `shift` elements past a 16-byte boundary.
template <class T>
class ShiftedBuffer {
public:
    ShiftedBuffer(std::size_t n, std::size_t shift) : storage_((n + shift) * sizeof(T) + 16) {
        const auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
        data_ = reinterpret_cast<T*>((base + 15) / 16 * 16 + shift * sizeof(T));
    }
    [[nodiscard]] T* data() const noexcept { return data_; }
    void fill_bytes(unsigned char byte) { std::fill(storage_.begin(), storage_.end(), byte); }

private:
    std::vector<unsigned char> storage_;
    T* data_ = nullptr;
};

// Values the device rules treat apart: zeros of both signs, subnormals, the smallest
// normals, infinities, NaNs of both signs (one with a payload), 2 (pow's square) and
// ordinary values.
template <class T>
std::vector<T> special_values() {
    std::vector<T> values;
    if constexpr (std::is_same_v<T, float>) {
        for (const std::uint32_t bits : {0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu, 0x00800000u, 0x80800000u,
                                         0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00123u, 0x40000000u, 0x3F800000u,
                                         0xBF800000u, 0x3EAAAAABu, 0xC0490FDBu, 0x7F7FFFFFu}) {
            values.push_back(std::bit_cast<float>(bits));
        }
    } else {
        for (const std::uint16_t bits : {0x0000, 0x8000, 0x0001, 0x83FF, 0x0400, 0x8400, 0x7C00, 0xFC00, 0x7E00, 0xFE12,
                                         0x4000, 0x3C00, 0xBC00, 0x3555, 0xC248, 0x7BFF}) {
            values.push_back(half::from_bits(bits));
        }
    }
    return values;
}

template <class T>
bool is_nan_value(T x) {
    return std::isnan(static_cast<float>(x));
}

// Every ordered pair of special values, repeated over n elements, once through the
// vectorized kernel (aligned buffers) and once through the plain transform (the same
// values one element past a boundary): both fill every element, with the same bits. When
// both operands are NaN, which of the two an IEEE add or multiply passes on depends on
// the operand order of the compiled instruction, so there both results need only be NaN.
// The counts cover one short run, counts off and on the vector width, several blocks and
// a grid whose blocks get unequal shares.
template <class In, class Out, class Op>
void expect_vectorized_matches_transform(Op op, const char* name, const char* tag) {
    const std::vector<In> pool = special_values<In>();
    const std::size_t p = pool.size();
    for (const std::size_t n : {257, 1025, 4096, 32768, 32771, 1000003}) {
        const ShiftedBuffer<In> a(n, 0);
        const ShiftedBuffer<In> b(n, 0);
        const ShiftedBuffer<In> a_off(n, 1);
        const ShiftedBuffer<In> b_off(n, 1);
        ShiftedBuffer<Out> fast(n, 0);
        ShiftedBuffer<Out> plain(n, 1);
        for (std::size_t i = 0; i < n; ++i) {
            a.data()[i] = a_off.data()[i] = pool[i % p];
            b.data()[i] = b_off.data()[i] = pool[(i / p) % p];
        }
        fast.fill_bytes(0xAB);
        plain.fill_bytes(0xCD);
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_binary_op_generic(a.data(), b.data(), fast.data(), n, op, nullptr);
        EXPECT_EQ(newest_tag(), tag) << name << " n=" << n;
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_binary_op_generic(a_off.data(), b_off.data(), plain.data(), n, op, nullptr);
        EXPECT_EQ(newest_tag(), "") << name << " n=" << n;
        for (std::size_t i = 0; i < n; ++i) {
            const Out x = fast.data()[i];
            const Out y = plain.data()[i];
            const bool nan_pair = !std::is_same_v<Out, unsigned char> && is_nan_value(a.data()[i]) &&
                                  is_nan_value(b.data()[i]);
            ASSERT_TRUE(nan_pair ? is_nan_value(x) && is_nan_value(y) : same_bits(x, y))
                << name << " n=" << n << " at " << i;
        }
    }
}

TEST(SameShapeLauncherTest, VectorizedKernelsMatchThePlainTransform) {
#define VNH_FLOAT_CASE(OP)                                                                                             \
    expect_vectorized_matches_transform<float, float>(ops::OP{}, #OP, "tensor.vectorized.binary");
#define VNH_HALF_CASE(OP)                                                                                              \
    expect_vectorized_matches_transform<half, half>(ops::OP{}, #OP, "tensor.vectorized.binary_half");
#define VNH_MASK_CASE(OP)                                                                                              \
    expect_vectorized_matches_transform<float, unsigned char>(ops::OP{}, #OP, "tensor.vectorized.comparison");
    VNH_ARITHMETIC(VNH_FLOAT_CASE)
    VNH_ARITHMETIC(VNH_HALF_CASE)
    VNH_COMPARISONS(VNH_MASK_CASE)
#undef VNH_FLOAT_CASE
#undef VNH_HALF_CASE
#undef VNH_MASK_CASE
    expect_vectorized_matches_transform<float, float>(tensor_ops::ieee_maximum_float_op{}, "ieee_maximum_float_op",
                                                      "tensor.vectorized.binary");
    expect_vectorized_matches_transform<float, float>(tensor_ops::ieee_minimum_float_op{}, "ieee_minimum_float_op",
                                                      "tensor.vectorized.binary");
}

#define VNH_UNARY_MATH(F)                                                                                              \
    F(abs_op) F(ceil_op) F(cos_op) F(exp_op) F(exp2_op) F(floor_op) F(log_op) F(log10_op) F(log1p_op) F(log2_op)       \
        F(neg_op) F(reciprocal_op) F(relu_op) F(round_op) F(rsqrt_op) F(sigmoid_op) F(sign_op) F(sin_op) F(sqrt_op)    \
            F(square_op) F(tanh_op) F(gelu_op) F(swish_op) F(trunc_op) F(tan_op) F(asin_op) F(acos_op) F(atan_op)      \
                F(sinh_op) F(cosh_op)
#define VNH_SCALAR_ARITHMETIC(F) F(add_op) F(sub_op) F(mul_op) F(div_op) F(pow_op) F(mod_op)
#define VNH_SCALAR_COMPARISONS(F)                                                                                      \
    F(equal_op) F(not_equal_op) F(less_op) F(less_equal_op) F(greater_op) F(greater_equal_op)

template <class In>
void check_unary_instances_of() {
    if constexpr (!std::is_same_v<In, unsigned char>) {
#define VNH_MATH_CASE(OP) check_unary_instance<In, In>(lo::OP{}, #OP);
#define VNH_RIGHT_CASE(OP) check_unary_instance<In, In>(lo::scalar_right_op<lo::OP>{2.5f}, "right " #OP);
#define VNH_LEFT_CASE(OP) check_unary_instance<In, In>(lo::scalar_left_op<lo::OP>{-1.5f}, "left " #OP);
#define VNH_INT_SCALAR_CASE(OP) check_unary_instance<In, In>(lo::scalar_right_op<lo::OP, int>{3}, "int " #OP);
        VNH_UNARY_MATH(VNH_MATH_CASE)
        VNH_SCALAR_ARITHMETIC(VNH_RIGHT_CASE)
        VNH_SCALAR_ARITHMETIC(VNH_INT_SCALAR_CASE)
        VNH_INT_SCALAR_CASE(maximum_op)
        VNH_INT_SCALAR_CASE(minimum_op)
        VNH_LEFT_CASE(add_op)
        VNH_LEFT_CASE(sub_op)
        VNH_LEFT_CASE(mul_op)
        VNH_LEFT_CASE(div_op)
#undef VNH_MATH_CASE
#undef VNH_RIGHT_CASE
#undef VNH_LEFT_CASE
#undef VNH_INT_SCALAR_CASE
        check_unary_instance<In, In>(
            lo::composed_unary_op<lo::scalar_right_op<lo::mul_op>, lo::abs_op>{{-2.0f}, {}}, "scaled abs");
        check_unary_instance<In, In>(
            lo::composed_unary_op<lo::scalar_right_op<lo::mul_op>, lo::relu_op>{{-2.0f}, {}}, "scaled relu");
        check_unary_instance<In, In>(
            lo::composed_unary_op<lo::exp_op, lo::scalar_right_op<lo::mul_op>>{{}, {0.5f}}, "scaled exp");
    }
#define VNH_COMPARE_CASE(OP)                                                                                           \
    check_unary_instance<In, unsigned char>(lo::scalar_right_op<lo::OP>{1.0f}, #OP);                                   \
    check_unary_instance<In, unsigned char>(lo::scalar_right_op<lo::OP, int>{-1}, "int " #OP);
    VNH_SCALAR_COMPARISONS(VNH_COMPARE_CASE)
#undef VNH_COMPARE_CASE
    check_unary_instance<In, unsigned char>(lo::isfinite_op{}, "isfinite_op");
    check_unary_instance<In, unsigned char>(lo::isinf_op{}, "isinf_op");
    check_unary_instance<In, unsigned char>(lo::isnan_op{}, "isnan_op");
    check_unary_instance<In, unsigned char>(lo::logical_not_op{}, "logical_not_op");
}

TEST(UnaryLauncherTest, EveryInstanceGivesItsFunctorsValuesOnBothPaths) {
    check_unary_instances_of<float>();
    check_unary_instances_of<int>();
    check_unary_instances_of<unsigned char>();
}

// Instances without a vectorized path take the plain transform whatever the count and
// alignment; a misaligned Float32 unary launch does too, with the same values.
TEST(UnaryLauncherTest, OnlyAlignedFloatToFloatIsVectorized) {
    alignas(16) static float f[1032];
    alignas(16) static float fo[1032];
    alignas(16) static int i32[1024];
    alignas(16) static long long i64[1024];
    alignas(16) static unsigned char u8[1024];
    alignas(16) static half h[1024];
    for (std::size_t i = 0; i < 1032; ++i) f[i] = sample<float>(i);
    struct Case {
        const char* name;
        std::function<void()> launch;
        const char* tag;
    };
    const std::vector<Case> cases{
        {"float->float", [] { tensor_ops::launch_unary_op_generic(f, fo, 1024, lo::neg_op{}, nullptr); },
         "tensor.vectorized.unary"},
        {"float->float input off 16 bytes",
         [] { tensor_ops::launch_unary_op_generic(f + 1, fo, 1024, lo::neg_op{}, nullptr); }, ""},
        {"float->float output off 16 bytes",
         [] { tensor_ops::launch_unary_op_generic(f, fo + 3, 1024, lo::neg_op{}, nullptr); }, ""},
        {"float->uchar", [] { tensor_ops::launch_unary_op_generic(f, u8, 1024, lo::isnan_op{}, nullptr); }, ""},
        {"int->int", [] { tensor_ops::launch_unary_op_generic(i32, i32, 1024, lo::neg_op{}, nullptr); }, ""},
        {"int->uchar", [] { tensor_ops::launch_unary_op_generic(i32, u8, 1024, lo::isnan_op{}, nullptr); }, ""},
        {"uchar->uchar", [] { tensor_ops::launch_unary_op_generic(u8, u8, 1024, lo::logical_not_op{}, nullptr); },
         ""},
        {"long long binary", [] { tensor_ops::launch_binary_op_generic(i64, i64, i64, 1024, lo::add_op{}, nullptr); },
         ""},
        {"uchar binary", [] { tensor_ops::launch_binary_op_generic(u8, u8, u8, 1024, lo::add_op{}, nullptr); }, ""},
        {"half comparison", [] { tensor_ops::launch_binary_op_generic(h, h, u8, 1024, lo::less_op{}, nullptr); }, ""},
    };
    for (const Case& c : cases) {
        clear_cuda_breadcrumbs_for_testing();
        c.launch();
        EXPECT_EQ(newest_tag(), c.tag) << c.name;
    }
    tensor_ops::launch_unary_op_generic(f + 1, fo, 1024, lo::neg_op{}, nullptr);
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_TRUE(same_bits(fo[i], lo::neg_op{}(f[i + 1]))) << i;
}

TEST(UnaryLauncherTest, ScalarSidesAndComposedStages) {
    alignas(16) static float in[2] = {0.25f, 3.0f};
    float out[2];
    tensor_ops::launch_unary_op_generic(in, out, 2, lo::scalar_left_op<lo::sub_op>{1.0f}, nullptr);
    EXPECT_EQ(out[0], 0.75f);
    EXPECT_EQ(out[1], -2.0f);
    tensor_ops::launch_unary_op_generic(in, out, 2, lo::scalar_right_op<lo::sub_op>{1.0f}, nullptr);
    EXPECT_EQ(out[0], -0.75f);
    EXPECT_EQ(out[1], 2.0f);
    const float zero = 0.0f;
    float scaled = 0.0f;
    tensor_ops::launch_unary_op_generic(&zero, &scaled, 1,
                                        lo::composed_unary_op<lo::exp_op, lo::scalar_right_op<lo::mul_op>>{{}, {2.0f}},
                                        nullptr);
    EXPECT_EQ(scaled, 2.0f);
    const lo::composed_unary_op<lo::scalar_right_op<lo::mul_op>, lo::relu_op> scaled_relu{{-1.0f}, {}};
    tensor_ops::launch_unary_op_generic(in + 1, &scaled, 1, scaled_relu, nullptr);
    EXPECT_EQ(scaled, 0.0f);
}

// Integer scalars and the further math functions, with the values their rules fix.
TEST(UnaryLauncherTest, IntegerScalarsAndFurtherMath) {
    const float pi = std::acos(-1.0f);
    const auto run_int = [](std::vector<int> in, auto op) {
        std::vector<int> out(in.size());
        tensor_ops::launch_unary_op_generic(in.data(), out.data(), in.size(), op, nullptr);
        return out;
    };
    const auto run_bytes = [](std::vector<unsigned char> in, auto op) {
        std::vector<unsigned char> out(in.size());
        tensor_ops::launch_unary_op_generic(in.data(), out.data(), in.size(), op, nullptr);
        return out;
    };
    using Bytes = std::vector<unsigned char>;
    const Bytes bytes{0, 1, 255};
    EXPECT_EQ(run_bytes(bytes, lo::scalar_right_op<lo::equal_op, int>{256}), (Bytes{1, 0, 0}));
    EXPECT_EQ(run_bytes(bytes, lo::scalar_right_op<lo::equal_op, int>{-1}), (Bytes{0, 0, 1}));
    EXPECT_EQ(run_bytes(bytes, lo::scalar_right_op<lo::less_op, int>{-1}), (Bytes{1, 1, 0}));
    EXPECT_EQ(run_int({5, -7, int_max}, lo::scalar_right_op<lo::mod_op, int>{0}), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(run_int({-7, 7}, lo::scalar_right_op<lo::mod_op, int>{3}), (std::vector<int>{-1, 1}));
    EXPECT_EQ(run_int({-3, 3}, lo::scalar_right_op<lo::pow_op, int>{2}), (std::vector<int>{9, 9}));
    EXPECT_EQ(run_int({-2, 0}, lo::scalar_right_op<lo::pow_op, int>{3}), (std::vector<int>{0, 0}));
    EXPECT_EQ(run_int({3, 0}, lo::scalar_right_op<lo::pow_op, int>{0}), (std::vector<int>{1, 0}));
    EXPECT_EQ(run_int({7, -7}, lo::scalar_right_op<lo::div_op, int>{0}), (std::vector<int>{0, 0}));
    EXPECT_EQ(run_int({100, -100}, lo::cosh_op{}), (std::vector<int>{int_max, int_max}));
    EXPECT_EQ(run_int({1, 5, -1, -9, 0}, lo::acos_op{}), (std::vector<int>{0, 0, 3, 3, 1}));
    EXPECT_EQ(run_int({2}, lo::gelu_op{}), (std::vector<int>{1}));
    EXPECT_EQ(run_int({-4, 9}, lo::trunc_op{}), (std::vector<int>{-4, 9}));

    std::vector<float> in{nan_f, -0.0f};
    std::vector<unsigned char> flags(2);
    struct Compare {
        std::function<void(const float*, unsigned char*)> run;
        Bytes expected;
    };
    const std::vector<Compare> compares{
        {[](const float* x, unsigned char* o) {
             tensor_ops::launch_unary_op_generic(x, o, 2, lo::scalar_right_op<lo::equal_op, int>{0}, nullptr);
         },
         {0, 1}},
        {[](const float* x, unsigned char* o) {
             tensor_ops::launch_unary_op_generic(x, o, 2, lo::scalar_right_op<lo::not_equal_op, int>{0}, nullptr);
         },
         {1, 0}},
        {[](const float* x, unsigned char* o) {
             tensor_ops::launch_unary_op_generic(x, o, 2, lo::scalar_right_op<lo::greater_equal_op, int>{0}, nullptr);
         },
         {0, 1}},
    };
    for (const Compare& c : compares) {
        c.run(in.data(), flags.data());
        EXPECT_EQ(flags, c.expected);
    }
    std::vector<float> out(2);
    tensor_ops::launch_unary_op_generic(in.data(), out.data(), 2, lo::scalar_right_op<lo::maximum_op, int>{0}, nullptr);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(same_float(0.0f, out[1]));
    tensor_ops::launch_unary_op_generic(in.data(), out.data(), 2, lo::scalar_right_op<lo::minimum_op, int>{0}, nullptr);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(same_float(-0.0f, out[1]));
    tensor_ops::launch_unary_op_generic(in.data(), out.data(), 2, lo::acos_op{}, nullptr);
    EXPECT_FLOAT_EQ(out[0], pi);
    tensor_ops::launch_unary_op_generic(in.data(), out.data(), 1, lo::asin_op{}, nullptr);
    EXPECT_FLOAT_EQ(out[0], -pi / 2.0f);
    const std::vector<float> zeros{0.0f, 0.0f, 0.0f};
    tensor_ops::launch_unary_op_generic(zeros.data(), out.data(), 1, lo::scalar_right_op<lo::pow_op, int>{-2}, nullptr);
    EXPECT_EQ(out[0], std::numeric_limits<float>::infinity());
    tensor_ops::launch_unary_op_generic(zeros.data(), out.data(), 1, lo::scalar_right_op<lo::pow_op, int>{0}, nullptr);
    EXPECT_TRUE(std::isnan(out[0]));
}

// --- broadcast launcher -------------------------------------------------------------------------

// Reference: right-aligned broadcast, a's element first.
template <class Out, class Op>
std::vector<Out> reference_broadcast(const std::vector<float>& a, const std::vector<std::size_t>& as,
                                     const std::vector<float>& b, const std::vector<std::size_t>& bs,
                                     const std::vector<std::size_t>& cs, Op op) {
    std::size_t total = 1;
    for (auto d : cs) total *= d;
    std::vector<Out> c(total);
    for (std::size_t i = 0; i < total; ++i) {
        std::size_t rem = i;
        std::size_t ia = 0, ib = 0, sa = 1, sb = 1;
        for (std::size_t d = cs.size(); d-- > 0;) {
            const std::size_t coord = rem % cs[d];
            rem /= cs[d];
            const std::size_t from_end = cs.size() - 1 - d;
            if (from_end < as.size()) {
                const std::size_t e = as[as.size() - 1 - from_end];
                ia += (e == 1 ? 0 : coord) * sa;
                sa *= e;
            }
            if (from_end < bs.size()) {
                const std::size_t e = bs[bs.size() - 1 - from_end];
                ib += (e == 1 ? 0 : coord) * sb;
                sb *= e;
            }
        }
        c[i] = op(a[ia], b[ib]);
    }
    return c;
}

std::size_t product(const std::vector<std::size_t>& s) {
    return std::accumulate(s.begin(), s.end(), std::size_t{1}, std::multiplies<>());
}

struct BroadcastCase {
    std::vector<std::size_t> a_shape;
    std::vector<std::size_t> b_shape;
    std::vector<std::size_t> c_shape;
    const char* tag;
};

TEST(BroadcastLauncherTest, FloatLayoutsTakeTheirKernels) {
    const std::vector<BroadcastCase> cases = {
        {{5, 3}, {1, 3}, {5, 3}, "tensor.broadcast.row"},
        {{1, 3}, {5, 3}, {5, 3}, "tensor.broadcast.row"},
        {{5, 3}, {3}, {5, 3}, "tensor.broadcast.binary"},
        {{5, 7}, {5, 1}, {5, 7}, "tensor.broadcast.column"},
        {{5, 1}, {5, 7}, {5, 7}, "tensor.broadcast.column"},
        {{5, 1}, {1, 7}, {5, 7}, "tensor.broadcast.binary"},
        {{1}, {4, 6}, {4, 6}, "tensor.broadcast.scalar"},
        {{4, 6}, {}, {4, 6}, "tensor.broadcast.scalar"},
        {{1}, {}, {}, "tensor.broadcast.scalar"},
        {{4, 5, 3}, {1, 1, 3}, {4, 5, 3}, "tensor.broadcast.channel3d"},
        {{1, 1, 16}, {4, 5, 16}, {4, 5, 16}, "tensor.broadcast.channel3d_smem"},
        {{2, 3, 4000}, {1, 1, 4000}, {2, 3, 4000}, "tensor.broadcast.channel3d_coalesced"},
        {{2, 2, 13000}, {1, 1, 13000}, {2, 2, 13000}, "tensor.broadcast.binary"},
        {{3, 4, 5}, {1, 4, 5}, {3, 4, 5}, "tensor.broadcast.batch3d"},
        {{2, 3, 8}, {1, 1, 8}, {2, 3, 8}, "tensor.broadcast.channel3d"},
        {{2, 3, 9}, {1, 1, 9}, {2, 3, 9}, "tensor.broadcast.channel3d_smem"},
        {{2, 3, 3072}, {1, 1, 3072}, {2, 3, 3072}, "tensor.broadcast.channel3d_smem"},
        {{1, 1, 3073}, {2, 3, 3073}, {2, 3, 3073}, "tensor.broadcast.channel3d_coalesced"},
        {{2, 3, 12288}, {1, 1, 12288}, {2, 3, 12288}, "tensor.broadcast.channel3d_coalesced"},
        {{1, 1, 1}, {4, 5, 6}, {4, 5, 6}, "tensor.broadcast.scalar"},
        {{70000, 7}, {1, 7}, {70000, 7}, "tensor.broadcast.row"},
        {{4, 5}, {3, 4, 5}, {3, 4, 5}, "tensor.broadcast.binary"},
        {{1, 4}, {4}, {1, 4}, "tensor.broadcast.binary"},
        {{3, 4}, {3, 4}, {3, 4}, "tensor.broadcast.binary_same_shape_vec4"},
        {{3}, {3}, {3}, "tensor.broadcast.binary_same_shape"},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    for (const auto& c : cases) {
        std::vector<float> a(product(c.a_shape));
        std::vector<float> b(product(c.b_shape));
        for (auto& v : a) v = dist(rng);
        for (auto& v : b) v = dist(rng);
        AlignedFloats out(product(c.c_shape));
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_broadcast_binary(a.data(), b.data(), out.data, c.a_shape.data(), c.b_shape.data(),
                                            c.c_shape.data(), c.a_shape.size(), c.b_shape.size(), c.c_shape.size(),
                                            product(c.c_shape), lo::sub_op{}, nullptr);
        EXPECT_EQ(newest_tag(), c.tag) << c.tag;
        const auto expected = reference_broadcast<float>(a, c.a_shape, b, c.b_shape, c.c_shape, lo::sub_op{});
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(out.data[i], expected[i]) << c.tag << " at " << i;
        }
    }
}

TEST(BroadcastLauncherTest, TensorAdditionOfARowTakesTheRowKernel) {
    std::vector<float> full(12);
    std::iota(full.begin(), full.end(), 0.0f);
    const Tensor a = testing::floats(full, {4, 3}, Device::CUDA);
    const Tensor row = testing::floats({10.0f, 20.0f, 30.0f}, {1, 3}, Device::CUDA);
    clear_cuda_breadcrumbs_for_testing();
    const Tensor sum = a.add(row);
    const auto values = testing::values_of<float>(sum);
    const auto crumbs = cuda_breadcrumbs_most_recent_first();
    bool saw_row = false;
    for (const auto& crumb : crumbs) {
        saw_row = saw_row || (crumb.op != nullptr && std::string(crumb.op) == "tensor.broadcast.row");
    }
    EXPECT_TRUE(saw_row);
    ASSERT_EQ(values.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(values[i], full[i] + 10.0f * static_cast<float>(i % 3 + 1));
}

TEST(BroadcastLauncherTest, ComparisonsUseOnlyTheRowKernel) {
    const std::vector<BroadcastCase> cases = {
        {{6, 4}, {1, 4}, {6, 4}, "tensor.broadcast.row_comparison"},
        {{1}, {6, 4}, {6, 4}, "tensor.broadcast.binary"},
        {{6, 4}, {6, 1}, {6, 4}, "tensor.broadcast.binary"},
    };
    for (const auto& c : cases) {
        std::vector<float> a(product(c.a_shape));
        std::vector<float> b(product(c.b_shape));
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i % 5);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 3) + 1.0f;
        std::vector<unsigned char> out(product(c.c_shape));
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_broadcast_binary(a.data(), b.data(), out.data(), c.a_shape.data(), c.b_shape.data(),
                                            c.c_shape.data(), c.a_shape.size(), c.b_shape.size(), c.c_shape.size(),
                                            out.size(), lo::less_op{}, nullptr);
        EXPECT_EQ(newest_tag(), c.tag);
        EXPECT_EQ(out, (reference_broadcast<unsigned char>(a, c.a_shape, b, c.b_shape, c.c_shape, lo::less_op{})));
    }
}

TEST(BroadcastLauncherTest, IntegerGenericKeepsOperandOrder) {
    const std::size_t as[] = {3, 1};
    const std::size_t bs[] = {1, 4};
    const std::size_t cs[] = {3, 4};
    const int a[] = {10, 20, 30};
    const int b[] = {1, 2, 3, 4};
    int c[12] = {};
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_broadcast_binary(a, b, c, as, bs, cs, 2, 2, 2, 12, lo::sub_op{}, nullptr);
    EXPECT_EQ(newest_tag(), "tensor.broadcast.binary");
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) EXPECT_EQ(c[i * 4 + j], a[i] - b[j]);
    }
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_broadcast_binary(a, a, c, as, as, as, 2, 2, 2, 3, lo::add_op{}, nullptr);
    EXPECT_EQ(newest_tag(), "tensor.broadcast.binary_same_shape");
}

TEST(BroadcastLauncherTest, ContractsAndEmptyResults) {
    const std::size_t dims[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    int value = 1;
    int out = 0;
    const auto message = [](auto&& call) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const std::string rank = message([&] {
        tensor_ops::launch_broadcast_binary(&value, &value, &out, dims, dims, dims, 9, 9, 9, 0, lo::add_op{}, nullptr);
    });
    EXPECT_NE(rank.find("a_rank <= MAX_TENSOR_RANK && b_rank <= MAX_TENSOR_RANK && c_rank <= MAX_TENSOR_RANK"),
              std::string::npos);
    EXPECT_NE(rank.find("Binary broadcast rank exceeds MAX_TENSOR_RANK"), std::string::npos);
    const std::string scalar = message([&] {
        tensor_ops::launch_broadcast_binary(&value, &value, &out, dims, dims, dims, 1, 0, 0, 1, lo::add_op{}, nullptr);
    });
    EXPECT_NE(scalar.find("c_rank > 0"), std::string::npos);
    EXPECT_NE(scalar.find("Generic binary broadcast requires a non-scalar output"), std::string::npos);

    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_broadcast_binary(&value, &value, &out, dims, dims, dims, 2, 2, 2, 0, lo::add_op{}, nullptr);
    EXPECT_EQ(newest_tag(), "");
    EXPECT_EQ(out, 0);
}

TEST(BroadcastLauncherTest, IndexerAddressesPastFourBillionElements) {
    // [2^20, 2^13] against a row [1, 2^13]: element 5e9 lies beyond 32-bit indices.
    const std::size_t a_shape[] = {std::size_t{1} << 20, std::size_t{1} << 13};
    const std::size_t b_shape[] = {1, std::size_t{1} << 13};
    const auto indexer = tensor_ops::make_broadcast_indexer(a_shape, b_shape, a_shape, 2, 2, 2);
    const std::uint64_t linear = 5'000'000'000ULL;
    std::uint64_t ia = 0;
    std::uint64_t ib = 0;
    indexer.offsets(linear, ia, ib);
    EXPECT_EQ(ia, linear);
    EXPECT_EQ(ib, linear % (std::uint64_t{1} << 13));
}

TEST(BroadcastLauncherTest, PatternDetection) {
    using tensor_ops::BroadcastPattern;
    const std::size_t nk[] = {4, 3};
    const std::size_t one_k[] = {1, 3};
    const std::size_t k[] = {3};
    EXPECT_EQ(tensor_ops::detect_broadcast_pattern(nk, one_k, 2, 2, 2), BroadcastPattern::Row);
    EXPECT_EQ(tensor_ops::detect_broadcast_pattern(nk, k, 2, 1, 2), BroadcastPattern::Generic);
    const std::size_t n1[] = {4, 1};
    const std::size_t one_k2[] = {1, 3};
    EXPECT_EQ(tensor_ops::detect_broadcast_pattern(n1, one_k2, 2, 2, 2), BroadcastPattern::Generic);
}

} // namespace
} // namespace vnh::core
