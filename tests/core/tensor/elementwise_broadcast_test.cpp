#include "core/tensor/kernels/elementwise_broadcast.hpp"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/error.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/kernels/broadcast_expand.hpp"
#include "core/tensor/kernels/broadcast_instances.hpp"
#include "core/tensor/kernels/launch_functors.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

namespace lo = launch_ops;
using Shape = std::vector<std::size_t>;

std::string newest_tag() {
    const auto crumbs = cuda_breadcrumbs_most_recent_first();
    return crumbs.empty() || crumbs.front().op == nullptr ? std::string() : std::string(crumbs.front().op);
}

std::uint64_t product(const Shape& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::uint64_t{1}, std::multiplies<>());
}

// Offset into `shape` (right-aligned to `out`) of the output element `linear`.
std::uint64_t reference_offset(std::uint64_t linear, const Shape& shape, const Shape& out) {
    std::uint64_t offset = 0;
    std::uint64_t stride = 1;
    // Operand dimensions beyond the output's rank are 1 and add nothing.
    for (std::size_t k = 0; k < shape.size() && k < out.size(); ++k) {
        const std::size_t d = out.size() - 1 - k;
        std::uint64_t rest = linear;
        for (std::size_t e = out.size() - 1; e > d; --e) rest /= out[e];
        const std::uint64_t coordinate = rest % out[d];
        const std::size_t extent = shape[shape.size() - 1 - k];
        if (extent != 1) offset += coordinate * stride;
        stride *= extent;
    }
    return offset;
}

template <class Out, class In, class Op>
std::vector<Out> reference(const std::vector<In>& a, const Shape& as, const std::vector<In>& b, const Shape& bs,
                           const Shape& cs, Op op) {
    std::vector<Out> out(product(cs));
    for (std::uint64_t i = 0; i < out.size(); ++i) {
        out[i] = op(a[reference_offset(i, as, cs)], b[reference_offset(i, bs, cs)]);
    }
    return out;
}

// Bit patterns, so NaN results compare equal to themselves.
template <class T> bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
}

template <class T> std::vector<T> sample(std::uint64_t n, int seed) {
    std::vector<T> values(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const int v = static_cast<int>((i * 7 + static_cast<std::uint64_t>(seed) * 3) % 11) - 4; // -4 .. 6
        if constexpr (std::is_same_v<T, unsigned char>) {
            values[i] = static_cast<unsigned char>(v + 4);
        } else if constexpr (std::is_same_v<T, half>) {
            values[i] = half(static_cast<float>(v) * 0.75f);
        } else if constexpr (std::is_same_v<T, float>) {
            values[i] = static_cast<float>(v) * 0.75f;
        } else {
            values[i] = static_cast<T>(v);
        }
    }
    return values;
}

// --- every exported instance --------------------------------------------------------------------

struct ShapeCase {
    Shape a;
    Shape b;
    Shape c;
    const char* tag;       // every instance but Float32
    const char* float_tag; // float -> float
    const char* compare_tag; // float -> unsigned char
};

const std::vector<ShapeCase>& instance_shapes() {
    static const std::vector<ShapeCase> cases = {
        {{3, 1}, {1, 4}, {3, 4}, "tensor.broadcast.binary", "tensor.broadcast.binary", "tensor.broadcast.binary"},
        {{2, 3}, {2, 3}, {2, 3}, "tensor.broadcast.binary_same_shape", "tensor.broadcast.binary_same_shape_vec4",
         "tensor.broadcast.binary_same_shape"},
        {{4, 3}, {1, 3}, {4, 3}, "tensor.broadcast.binary", "tensor.broadcast.row", "tensor.broadcast.row_comparison"},
        {{1, 3}, {4, 3}, {4, 3}, "tensor.broadcast.binary", "tensor.broadcast.row", "tensor.broadcast.row_comparison"},
        {{}, {2, 2}, {2, 2}, "tensor.broadcast.binary", "tensor.broadcast.scalar", "tensor.broadcast.binary"},
        {{1, 4}, {4}, {1, 4}, "tensor.broadcast.binary", "tensor.broadcast.binary", "tensor.broadcast.binary"},
        {{2, 3, 2}, {1, 1, 2}, {2, 3, 2}, "tensor.broadcast.binary", "tensor.broadcast.channel3d",
         "tensor.broadcast.binary"},
    };
    return cases;
}

template <class In, class Out, class Op> void check_instance(const char* name) {
    for (const auto& s : instance_shapes()) {
        const auto a = sample<In>(product(s.a), 1);
        const auto b = sample<In>(product(s.b), 2);
        std::vector<Out> out(product(s.c));
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_broadcast_binary<In, Out, Op>(a.data(), b.data(), out.data(), s.a.data(), s.b.data(),
                                                         s.c.data(), s.a.size(), s.b.size(), s.c.size(), out.size(),
                                                         Op{}, nullptr);
        std::string expected_tag = s.tag;
        if constexpr (std::is_same_v<In, float> && std::is_same_v<Out, float>) {
            expected_tag = s.float_tag;
        } else if constexpr (std::is_same_v<In, float>) {
            expected_tag = s.compare_tag;
        }
        EXPECT_EQ(newest_tag(), expected_tag) << name;
        EXPECT_TRUE(same_bits(out, reference<Out>(a, s.a, b, s.b, s.c, Op{}))) << name << " " << expected_tag;
    }
}

TEST(BroadcastInstancesTest, EveryInstanceTakesItsPathsWithTheFunctorsRules) {
    struct Instance {
        const char* name;
        std::function<void()> check;
    };
    std::vector<Instance> instances;
#define VNH_TEST_INSTANCE(In, Out, Op)                                                                                 \
    instances.push_back({#In " -> " #Out " " #Op, [] { check_instance<In, Out, lo::Op>(#In " -> " #Out " " #Op); }});
    VNH_BROADCAST_BINARY_INSTANCES(VNH_TEST_INSTANCE)
#undef VNH_TEST_INSTANCE
    for (const auto& instance : instances) {
        SCOPED_TRACE(instance.name);
        instance.check();
    }
}

// The element rules of the Float16, Int64 and Float32 instances, through a broadcast
// ([2] against [1]) so the generic or scalar kernel applies them.
template <class T, class Out, class Op> Out broadcast_one(T a, T b, Op op) {
    const T left[2] = {a, a};
    Out out[2] = {};
    const std::size_t two[] = {2};
    const std::size_t one[] = {1};
    tensor_ops::launch_broadcast_binary(left, &b, out, two, one, two, 1, 1, 1, 2, op, nullptr);
    EXPECT_TRUE(std::memcmp(&out[0], &out[1], sizeof(Out)) == 0);
    return out[0];
}

TEST(BroadcastInstancesTest, EdgeValuesOfTheElementRules) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const half nan_h(nan_f);
    const auto bits = [](half h) { return h.bits; };
    struct Case {
        const char* name;
        std::function<bool()> holds;
    };
    const std::vector<Case> cases = {
        {"float maximum(NaN, 1) is NaN", [&] { return std::isnan(broadcast_one<float, float>(nan_f, 1.0f, lo::maximum_op{})); }},
        {"float maximum(1, NaN) is NaN", [&] { return std::isnan(broadcast_one<float, float>(1.0f, nan_f, lo::maximum_op{})); }},
        {"float maximum(-0, +0) is +0",
         [&] { return !std::signbit(broadcast_one<float, float>(-0.0f, 0.0f, lo::maximum_op{})); }},
        {"float minimum(+0, -0) is -0",
         [&] { return std::signbit(broadcast_one<float, float>(0.0f, -0.0f, lo::minimum_op{})); }},
        {"float sub keeps operand order", [&] { return broadcast_one<float, float>(5.0f, 2.0f, lo::sub_op{}) == 3.0f; }},
        {"half maximum(1, NaN) is 1",
         [&] { return bits(broadcast_one<half, half>(half(1.0f), nan_h, lo::maximum_op{})) == bits(half(1.0f)); }},
        {"half maximum(NaN, 1) is NaN",
         [&] { return std::isnan(static_cast<float>(broadcast_one<half, half>(nan_h, half(1.0f), lo::maximum_op{}))); }},
        {"half minimum(1, NaN) is NaN",
         [&] { return std::isnan(static_cast<float>(broadcast_one<half, half>(half(1.0f), nan_h, lo::minimum_op{}))); }},
        {"half minimum(NaN, 1) is 1",
         [&] { return bits(broadcast_one<half, half>(nan_h, half(1.0f), lo::minimum_op{})) == bits(half(1.0f)); }},
        {"half pow(a, 2) is a x a",
         [&] {
             return bits(broadcast_one<half, half>(half(1.3f), half(2.0f), lo::pow_op{})) ==
                    bits(half(1.3f) * half(1.3f));
         }},
        {"half not_equal(NaN, NaN) is 1",
         [&] { return broadcast_one<half, unsigned char>(nan_h, nan_h, lo::not_equal_op{}) == 1; }},
        {"half equal(NaN, NaN) is 0", [&] { return broadcast_one<half, unsigned char>(nan_h, nan_h, lo::equal_op{}) == 0; }},
        {"half logical_and(-0, 1) is 0",
         [&] { return broadcast_one<half, unsigned char>(half(-0.0f), half(1.0f), lo::logical_and_op{}) == 0; }},
        {"int64 mod 0 is 0", [&] { return broadcast_one<long long, long long>(7, 0, lo::mod_op{}) == 0; }},
        {"int64 pow 2 is exact",
         [&] {
             return broadcast_one<long long, long long>(3'000'000'000LL, 2, lo::pow_op{}) == 9'000'000'000'000'000'000LL;
         }},
        {"int64 div 0 does not trap", [&] { return broadcast_one<long long, long long>(7, 0, lo::div_op{}) == 0; }},
        {"int64 less is signed", [&] { return broadcast_one<long long, unsigned char>(-1, 1, lo::less_op{}) == 1; }},
        {"bool logical_and writes 1 or 0",
         [&] { return broadcast_one<unsigned char, unsigned char>(2, 5, lo::logical_and_op{}) == 1; }},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.holds()) << c.name;
    }
}

// --- Float32 paths --------------------------------------------------------------------------------

struct PathCase {
    Shape a;
    Shape b;
    Shape c;
    const char* tag;
};

void run_float_cases(const std::vector<PathCase>& cases, std::size_t a_offset = 0, std::size_t b_offset = 0) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const auto a_values = sample<float>(product(c.a) + a_offset, 3);
        const auto b_values = sample<float>(product(c.b) + b_offset, 4);
        const std::vector<float> a(a_values.begin() + static_cast<std::ptrdiff_t>(a_offset), a_values.end());
        const std::vector<float> b(b_values.begin() + static_cast<std::ptrdiff_t>(b_offset), b_values.end());
        std::vector<float> out(product(c.c), -1.0f);
        clear_cuda_breadcrumbs_for_testing();
        // Pointers offset from the vectors' start by whole floats, to leave 16-byte alignment.
        tensor_ops::launch_broadcast_binary(a_values.data() + a_offset, b_values.data() + b_offset, out.data(),
                                            c.a.data(), c.b.data(), c.c.data(), c.a.size(), c.b.size(), c.c.size(),
                                            out.size(), lo::sub_op{}, nullptr);
        EXPECT_EQ(newest_tag(), c.tag);
        const auto expected = reference<float>(a, c.a, b, c.b, c.c, lo::sub_op{});
        EXPECT_TRUE(same_bits(out, expected));
    }
}

TEST(FloatBroadcastPathsTest, LayoutsTakeTheirKernelsAndKeepOperandOrder) {
    run_float_cases({
        {{1000, 3}, {1, 3}, {1000, 3}, "tensor.broadcast.row"},
        {{1, 3}, {1000, 3}, {1000, 3}, "tensor.broadcast.row"},
        {{1000, 3}, {3}, {1000, 3}, "tensor.broadcast.binary"},
        {{70000, 7}, {1, 7}, {70000, 7}, "tensor.broadcast.row"},
        {{5, 300}, {1, 300}, {5, 300}, "tensor.broadcast.row"},
        {{2, 5}, {2, 1}, {2, 5}, "tensor.broadcast.column"},
        {{2, 1}, {2, 5}, {2, 5}, "tensor.broadcast.column"},
        {{4, 1}, {1, 5}, {4, 5}, "tensor.broadcast.binary"},
        {{1}, {4, 5}, {4, 5}, "tensor.broadcast.scalar"},
        {{}, {4, 5}, {4, 5}, "tensor.broadcast.scalar"},
        {{4, 5}, {1}, {4, 5}, "tensor.broadcast.scalar"},
        {{1}, {1}, {1}, "tensor.broadcast.scalar"},
        {{1}, {}, {}, "tensor.broadcast.scalar"},
        {{1, 1, 1}, {4, 5, 6}, {4, 5, 6}, "tensor.broadcast.scalar"},
        // A scalar against an operand that is itself broadcast reads it through the shapes.
        {{1}, {3}, {2, 3}, "tensor.broadcast.binary"},
        {{64, 64, 8}, {1, 1, 8}, {64, 64, 8}, "tensor.broadcast.channel3d"},
        {{1, 1, 3}, {4, 5, 3}, {4, 5, 3}, "tensor.broadcast.channel3d"},
        {{64, 64, 9}, {1, 1, 9}, {64, 64, 9}, "tensor.broadcast.channel3d_smem"},
        {{1, 1, 16}, {300, 2, 16}, {300, 2, 16}, "tensor.broadcast.channel3d_smem"},
        {{4, 3, 3072}, {1, 1, 3072}, {4, 3, 3072}, "tensor.broadcast.channel3d_smem"},
        {{5, 3, 3073}, {1, 1, 3073}, {5, 3, 3073}, "tensor.broadcast.channel3d_coalesced"},
        {{1, 1, 12288}, {3, 3, 12288}, {3, 3, 12288}, "tensor.broadcast.channel3d_coalesced"},
        // Too wide to stage in a block's default shared memory: the generic kernel.
        {{2, 2, 12289}, {1, 1, 12289}, {2, 2, 12289}, "tensor.broadcast.binary"},
        {{3, 4, 5}, {1, 4, 5}, {3, 4, 5}, "tensor.broadcast.batch3d"},
        {{1, 4, 5}, {3, 4, 5}, {3, 4, 5}, "tensor.broadcast.batch3d"},
        {{4, 5}, {3, 4, 5}, {3, 4, 5}, "tensor.broadcast.binary"},
        {{3, 1, 5}, {3, 4, 5}, {3, 4, 5}, "tensor.broadcast.binary"},
        {{3, 1, 5}, {1, 1, 5}, {3, 1, 5}, "tensor.broadcast.binary"},
        {{2, 2, 2, 2}, {1, 1, 1, 2}, {2, 2, 2, 2}, "tensor.broadcast.binary"},
        {{3, 4}, {3, 4}, {3, 4}, "tensor.broadcast.binary_same_shape_vec4"},
        {{3}, {3}, {3}, "tensor.broadcast.binary_same_shape"},
    });
}

TEST(FloatBroadcastPathsTest, UnalignedOperandsGiveTheSameValues) {
    const std::vector<PathCase> cases = {
        {{1, 1, 12}, {6, 7, 12}, {6, 7, 12}, "tensor.broadcast.channel3d_smem"},
        {{1, 1, 3100}, {3, 2, 3100}, {3, 2, 3100}, "tensor.broadcast.channel3d_coalesced"},
        {{1, 1, 4}, {6, 7, 4}, {6, 7, 4}, "tensor.broadcast.channel3d"},
        {{1, 7}, {9, 7}, {9, 7}, "tensor.broadcast.row"},
        {{1}, {37}, {37}, "tensor.broadcast.scalar"},
    };
    run_float_cases(cases, 1, 3);
    run_float_cases({{{5}, {5}, {5}, "tensor.broadcast.binary_same_shape"}}, 1, 0);
}

TEST(FloatBroadcastPathsTest, ComparisonsTakeOnlyTheRowLayout) {
    const std::vector<PathCase> cases = {
        {{6, 7}, {1, 7}, {6, 7}, "tensor.broadcast.row_comparison"},
        {{1, 7}, {6, 7}, {6, 7}, "tensor.broadcast.row_comparison"},
        {{1}, {4, 5}, {4, 5}, "tensor.broadcast.binary"},
        {{6, 4}, {6, 1}, {6, 4}, "tensor.broadcast.binary"},
        {{2, 3, 4}, {1, 1, 4}, {2, 3, 4}, "tensor.broadcast.binary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const auto a = sample<float>(product(c.a), 5);
        const auto b = sample<float>(product(c.b), 6);
        std::vector<unsigned char> out(product(c.c), 9);
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_broadcast_binary(a.data(), b.data(), out.data(), c.a.data(), c.b.data(), c.c.data(),
                                            c.a.size(), c.b.size(), c.c.size(), out.size(), lo::less_op{}, nullptr);
        EXPECT_EQ(newest_tag(), c.tag);
        EXPECT_EQ(out, (reference<unsigned char>(a, c.a, b, c.b, c.c, lo::less_op{})));
    }
}

TEST(FloatBroadcastPathsTest, ClassificationTable) {
    using P = tensor_ops::BroadcastPattern;
    struct Case {
        Shape a;
        Shape b;
        std::size_t c_rank;
        P pattern;
    };
    const std::vector<Case> cases = {
        {{1}, {4, 5}, 2, P::Scalar},         {{}, {4, 5}, 2, P::Scalar},
        {{1, 1}, {1, 1}, 2, P::Scalar},      {{5, 3}, {1, 3}, 2, P::Row},
        {{1, 3}, {5, 3}, 2, P::Row},         {{5, 3}, {3}, 2, P::Generic},
        {{5, 3}, {5, 1}, 2, P::Column},      {{5, 1}, {5, 3}, 2, P::Column},
        {{4, 1}, {1, 5}, 2, P::Generic},     {{5, 3}, {5, 3}, 2, P::Generic},
        {{4, 5, 3}, {1, 1, 3}, 3, P::Channel3D}, {{1, 1, 3}, {4, 5, 3}, 3, P::Channel3D},
        {{3, 4, 5}, {1, 4, 5}, 3, P::Batch3D},   {{1, 4, 5}, {3, 4, 5}, 3, P::Batch3D},
        {{4, 5}, {3, 4, 5}, 3, P::Generic},  {{3, 1, 5}, {3, 4, 5}, 3, P::Generic},
        {{3, 1, 5}, {1, 1, 5}, 3, P::Generic}, {{2, 2, 2, 2}, {1, 1, 1, 2}, 4, P::Generic},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tensor_ops::classify_broadcast_pattern(c.a.data(), c.b.data(), c.a.size(), c.b.size(), c.c_rank),
                  c.pattern);
    }
}

TEST(FloatBroadcastPathsTest, LaunchGeometry) {
    EXPECT_EQ(tensor_ops::broadcast_line_grid(1000, 3), (cuda::Dim3{1, 1000, 1}));
    EXPECT_EQ(tensor_ops::broadcast_line_grid(70000, 7), (cuda::Dim3{1, 65535, 2}));
    EXPECT_EQ(tensor_ops::broadcast_line_grid(65535, 4097), (cuda::Dim3{5, 65535, 1}));
    EXPECT_EQ(tensor_ops::broadcast_scalar_grid(20), (cuda::Dim3{1}));
    EXPECT_EQ(tensor_ops::broadcast_scalar_grid(4097), (cuda::Dim3{5}));
    EXPECT_EQ(tensor_ops::pixel_grid(64 * 64), (cuda::Dim3{16}));
    EXPECT_EQ(tensor_ops::pixel_grid(std::uint64_t{65536} * 256), (cuda::Dim3{2, 32768}));
    EXPECT_EQ(tensor_ops::coalesced_pixel_grid(3), (cuda::Dim3{1}));
    EXPECT_EQ(tensor_ops::coalesced_pixel_grid(20), (cuda::Dim3{3}));
    EXPECT_EQ(tensor_ops::coalesced_pixel_grid(std::uint64_t{1} << 30), (cuda::Dim3{65535}));
}

TEST(FloatBroadcastPathsTest, TensorAdditionRoads) {
    std::vector<float> full(12);
    std::iota(full.begin(), full.end(), 0.0f);
    const Tensor a = testing::floats(full, {4, 3}, Device::CUDA);
    struct Case {
        TensorShape right;
        const char* tag;
    };
    for (const Case& c : {Case{{1, 3}, "tensor.broadcast.row"}, Case{{3}, "tensor.broadcast.binary"}}) {
        const Tensor right = testing::floats({10.0f, 20.0f, 30.0f}, c.right, Device::CUDA);
        clear_cuda_breadcrumbs_for_testing();
        const Tensor sum = a.add(right);
        bool seen = false;
        for (const auto& crumb : cuda_breadcrumbs_most_recent_first()) {
            seen = seen || (crumb.op != nullptr && std::string(crumb.op) == c.tag);
        }
        EXPECT_TRUE(seen) << c.tag;
        const auto values = testing::values_of<float>(sum);
        ASSERT_EQ(values.size(), 12u);
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(values[i], full[i] + 10.0f * static_cast<float>(i % 3 + 1));
    }
}

// --- contracts ------------------------------------------------------------------------------------

TEST(BroadcastContractsTest, RanksShapesAndEmptyResults) {
    const std::size_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::size_t three_four[] = {3, 4};
    const std::size_t two_four[] = {2, 4};
    const std::size_t four[] = {4};
    const std::size_t one[] = {1};
    float fa[12] = {};
    float fc[12] = {};
    int ia[12] = {};
    int ic[12] = {};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    const std::string rank = testing::contract_prefix(
        "a_rank <= MAX_TENSOR_RANK && b_rank <= MAX_TENSOR_RANK && c_rank <= MAX_TENSOR_RANK",
        "Binary broadcast rank exceeds MAX_TENSOR_RANK");
    const std::string shapes =
        testing::contract_prefix("broadcast_shapes_fit(a_shape, b_shape, c_shape, c_elements)",
                                 "Binary broadcast operand shapes do not broadcast to the output shape");
    const std::vector<Case> cases = {
        {"rank 9 with no elements",
         [&] { tensor_ops::launch_broadcast_binary(ia, ia, ic, nine, nine, nine, 9, 9, 9, 0, lo::add_op{}, nullptr); },
         rank},
        {"float rank 9",
         [&] { tensor_ops::launch_broadcast_binary(fa, fa, fc, nine, one, nine, 9, 1, 9, 1, lo::add_op{}, nullptr); },
         rank},
        {"scalar output of a rank-1 operand",
         [&] { tensor_ops::launch_broadcast_binary(ia, ia, ic, one, one, one, 1, 0, 0, 1, lo::add_op{}, nullptr); },
         testing::contract_prefix("c_rank > 0", "Generic binary broadcast requires a non-scalar output")},
        {"operand wider than the output",
         [&] {
             tensor_ops::launch_broadcast_binary(ia, ia, ic, three_four, two_four, two_four, 2, 2, 2, 8,
                                                 lo::add_op{}, nullptr);
         },
         shapes},
        {"float operand wider than the output",
         [&] {
             tensor_ops::launch_broadcast_binary(fa, fa, fc, three_four, four, two_four, 2, 1, 2, 8, lo::sub_op{},
                                                 nullptr);
         },
         shapes},
        {"element count not the output's",
         [&] {
             tensor_ops::launch_broadcast_binary(fa, fa, fc, two_four, four, two_four, 2, 1, 2, 12, lo::sub_op{},
                                                 nullptr);
         },
         shapes},
    };
    for (const auto& c : cases) {
        clear_cuda_breadcrumbs_for_testing();
        EXPECT_EQ(testing::thrown_text(c.call).rfind(c.expected, 0), 0u) << c.name << ": "
                                                                         << testing::thrown_text(c.call);
        EXPECT_EQ(newest_tag(), "") << c.name;
        for (int v : ic) EXPECT_EQ(v, 0) << c.name;
        for (float v : fc) EXPECT_EQ(v, 0.0f) << c.name;
    }
    // Valid ranks and no elements: nothing launched, nothing recorded.
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::launch_broadcast_binary(fa, fa, fc, two_four, four, two_four, 2, 1, 2, 0, lo::sub_op{}, nullptr);
    EXPECT_EQ(newest_tag(), "");
}

TEST(BroadcastContractsTest, FailedLaunchesAreReportedUnderThePathsLabel) {
    cuda::Stream gone = nullptr;
    ASSERT_EQ(cuda::stream_create(&gone), cuda::Status::Success);
    ASSERT_EQ(cuda::stream_destroy(gone), cuda::Status::Success);
    struct Case {
        Shape a;
        Shape b;
        Shape c;
        const char* tag;
    };
    const std::vector<Case> cases = {
        {{8, 3}, {1, 3}, {8, 3}, "tensor.broadcast.row"},
        {{4, 4, 16}, {1, 1, 16}, {4, 4, 16}, "tensor.broadcast.channel3d_smem"},
        {{4, 1}, {1, 5}, {4, 5}, "tensor.broadcast.binary"},
        {{3, 4}, {3, 4}, {3, 4}, "tensor.broadcast.binary_same_shape_vec4"},
    };
    for (const auto& c : cases) {
        const auto a = sample<float>(product(c.a), 1);
        const auto b = sample<float>(product(c.b), 2);
        std::vector<float> out(product(c.c), 0.0f);
        std::string detail = "no failure";
        try {
            tensor_ops::launch_broadcast_binary(a.data(), b.data(), out.data(), c.a.data(), c.b.data(), c.c.data(),
                                                c.a.size(), c.b.size(), c.c.size(), out.size(), lo::add_op{}, gone);
        } catch (const vnh::Exception& failure) {
            detail = std::string(failure.error().detail());
        }
        (void)cuda::get_last_error();
        reset_cuda_diagnostics_for_testing();
        EXPECT_EQ(detail, std::string("kernel launch check failed: ") + c.tag);
        EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f)) << c.tag;
    }
    const float src[] = {1.0f, 2.0f};
    float dst[4] = {};
    const std::uint64_t src_shape[] = {2};
    const std::uint64_t src_strides[] = {1};
    const std::uint64_t dst_shape[] = {2, 2};
    std::string detail = "no failure";
    try {
        tensor_ops::launch_broadcast_strided(src, dst, src_shape, src_strides, dst_shape, 1, 2, 4, gone);
    } catch (const vnh::Exception& failure) {
        detail = std::string(failure.error().detail());
    }
    (void)cuda::get_last_error();
    reset_cuda_diagnostics_for_testing();
    EXPECT_EQ(detail, "kernel launch check failed: tensor.broadcast.strided");
    std::string dense = testing::thrown_text(
        [&] { tensor_ops::launch_broadcast(src, dst, src_shape, dst_shape, 1, 2, 4, gone); });
    (void)cuda::get_last_error();
    EXPECT_EQ(dense.rfind("parallel_for failed", 0), 0u) << dense;
}

// --- 64-bit offsets -------------------------------------------------------------------------------

// A reserved, lazily committed region: only the pages a test touches take memory.
class SparseFloats {
public:
    explicit SparseFloats(std::uint64_t count) : bytes_(count * sizeof(float)) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<float*>(p);
    }
    ~SparseFloats() {
        if (data_ != nullptr) munmap(data_, bytes_);
    }
    SparseFloats(const SparseFloats&) = delete;
    SparseFloats& operator=(const SparseFloats&) = delete;
    [[nodiscard]] float* data() const { return data_; }

private:
    std::uint64_t bytes_;
    float* data_ = nullptr;
};

TEST(BroadcastWideIndexTest, RowKernelAddressesPastFourBillionElements) {
    constexpr std::uint64_t cols = 4;
    constexpr std::uint64_t rows = (std::uint64_t{1} << 30) + 64; // 2^32 + 256 elements
    SparseFloats full(rows * cols);
    SparseFloats out(rows * cols);
    if (full.data() == nullptr || out.data() == nullptr) GTEST_SKIP() << "no address space for a sparse region";
    const float row[cols] = {1.0f, 2.0f, 3.0f, 4.0f};
    const tensor_ops::broadcast_row_kernel_float<lo::sub_op> kernel{full.data(), row,  out.data(), rows, cols,
                                                                    false,       lo::sub_op{}};
    const std::uint64_t last_item = kernel.work_items() - 1;
    const std::uint64_t first_line = last_item * kernel.lines_per_item;
    ASSERT_GT(first_line * cols, std::uint64_t{1} << 32);
    for (std::uint64_t i = first_line * cols; i < rows * cols; ++i) full.data()[i] = static_cast<float>(i % 97);
    kernel(last_item);
    for (std::uint64_t i = first_line * cols; i < rows * cols; ++i) {
        ASSERT_EQ(out.data()[i], static_cast<float>(i % 97) - row[i % cols]) << i;
    }
}

TEST(BroadcastWideIndexTest, ExpansionOffsetsAreSixtyFourBit) {
    // Source [2, 1, 3e9] into [2, 2, 3e9]: offsets and strides beyond 32 bits.
    constexpr std::uint64_t wide = 3'000'000'000ULL;
    tensor_ops::broadcast_index_functor<> index;
    index.src_rank = 3;
    index.dst_rank = 3;
    const std::uint64_t src[] = {2, 1, wide};
    const std::uint64_t dst[] = {2, 2, wide};
    for (int d = 0; d < 3; ++d) {
        index.src_shape[d] = src[d];
        index.dst_shape[d] = dst[d];
    }
    const std::uint64_t src_strides[] = {wide, wide, 1};
    const std::uint64_t dst_strides[] = {2 * wide, wide, 1};
    for (int d = 0; d < 3; ++d) {
        index.src_strides[d] = src_strides[d];
        index.dst_strides[d] = dst_strides[d];
    }
    EXPECT_EQ(index(3 * wide + 5), wide + 5);
    EXPECT_EQ(index(2 * wide + 7), wide + 7);
    EXPECT_EQ(index(wide + 9), 9u);

    // The strided kernel at a destination index past 2^32.
    SparseFloats out(4 * wide);
    if (out.data() == nullptr) GTEST_SKIP() << "no address space for a sparse region";
    const float source[] = {1.5f, 2.5f};
    tensor_ops::BroadcastStridedParams params;
    params.src_rank = 3;
    params.dst_rank = 3;
    params.total = 4 * wide;
    const std::uint64_t one_value_per_batch[] = {2, 1, 1};
    const std::uint64_t strides[] = {1, 0, 0};
    for (int d = 0; d < 3; ++d) {
        params.src_shape[d] = one_value_per_batch[d];
        params.src_strides[d] = strides[d];
        params.dst_strides[d] = dst_strides[d];
    }
    const tensor_ops::broadcast_strided_kernel<float> kernel{source, out.data(), params};
    kernel(3 * wide + 5);
    kernel(wide + 5);
    EXPECT_EQ(out.data()[3 * wide + 5], 2.5f);
    EXPECT_EQ(out.data()[wide + 5], 1.5f);
}

// --- broadcast expansion --------------------------------------------------------------------------

TEST(BroadcastExpandTest, DenseAndStridedSourcesFillTheDestination) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> src_shape;
        std::vector<std::uint64_t> src_strides;
        std::vector<float> src;
        std::vector<std::uint64_t> dst_shape;
        std::vector<float> expected;
        bool dense; // the source is contiguous, so the dense launcher applies too
    };
    const std::vector<Case> cases = {
        {"row repeated", {3}, {1}, {1, 2, 3}, {2, 3}, {1, 2, 3, 1, 2, 3}, true},
        {"column repeated", {2, 1}, {1, 1}, {4, 5}, {2, 3}, {4, 4, 4, 5, 5, 5}, true},
        {"one element fills", {1}, {1}, {7}, {2, 2}, {7, 7, 7, 7}, true},
        {"rank-0 source", {}, {}, {9}, {3}, {9, 9, 9}, true},
        {"transposed view", {2, 2}, {1, 2}, {1, 2, 3, 4}, {3, 2, 2}, {1, 3, 2, 4, 1, 3, 2, 4, 1, 3, 2, 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(c.expected.size(), -1.0f);
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_broadcast_strided(c.src.data(), out.data(), c.src_shape.data(), c.src_strides.data(),
                                             c.dst_shape.data(), c.src_shape.size(), c.dst_shape.size(), out.size(),
                                             nullptr);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(newest_tag(), "tensor.broadcast.strided");
        if (!c.dense) continue;
        std::fill(out.begin(), out.end(), -1.0f);
        clear_cuda_breadcrumbs_for_testing();
        tensor_ops::launch_broadcast(c.src.data(), out.data(), c.src_shape.data(), c.dst_shape.data(),
                                     c.src_shape.size(), c.dst_shape.size(), out.size(), nullptr);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(newest_tag(), "");
    }
}

TEST(BroadcastExpandTest, BoolBytesKeepTheirValues) {
    const std::vector<unsigned char> src = {0, 1, 1};
    const std::uint64_t src_shape[] = {1, 3};
    const std::uint64_t src_strides[] = {3, 1};
    const std::uint64_t dst_shape[] = {2, 3};
    const std::vector<unsigned char> expected = {0, 1, 1, 0, 1, 1};
    std::vector<unsigned char> dense(6, 7);
    std::vector<unsigned char> strided(6, 7);
    tensor_ops::launch_broadcast_bool(src.data(), dense.data(), src_shape, dst_shape, 2, 2, 6, nullptr);
    tensor_ops::launch_broadcast_strided_bool(src.data(), strided.data(), src_shape, src_strides, dst_shape, 2, 2, 6,
                                              nullptr);
    EXPECT_EQ(dense, expected);
    EXPECT_EQ(strided, expected);
}

TEST(BroadcastExpandTest, Contracts) {
    const std::uint64_t nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::uint64_t three[] = {3};
    const std::uint64_t two_two[] = {2, 2};
    float src[4] = {1, 2, 3, 4};
    float dst[4] = {};
    unsigned char bsrc[4] = {};
    unsigned char bdst[4] = {};
    const std::string mismatch = testing::contract_prefix(
        "is_broadcast(src_shape, dst_shape, n)", "Broadcast source shape does not broadcast to the destination shape");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected; // empty: returns without a launch
    };
    const std::vector<Case> cases = {
        {"strided rank 9, no elements",
         [&] { tensor_ops::launch_broadcast_strided(src, dst, nine, nine, nine, 9, 9, 0, nullptr); }, ""},
        {"strided rank 9",
         [&] { tensor_ops::launch_broadcast_strided(src, dst, nine, nine, nine, 9, 9, 1, nullptr); },
         testing::contract_prefix("src_rank <= MAX_TENSOR_RANK && dst_rank <= MAX_TENSOR_RANK",
                                  "Broadcast strided rank exceeds MAX_TENSOR_RANK")},
        {"bool strided rank 9",
         [&] { tensor_ops::launch_broadcast_strided_bool(bsrc, bdst, nine, nine, nine, 9, 9, 1, nullptr); },
         testing::contract_prefix("src_rank <= MAX_TENSOR_RANK && dst_rank <= MAX_TENSOR_RANK",
                                  "Broadcast strided rank exceeds MAX_TENSOR_RANK")},
        {"dense rank 9", [&] { tensor_ops::launch_broadcast(src, dst, nine, nine, 9, 9, 1, nullptr); },
         testing::contract_prefix("src_rank <= MAX_TENSOR_RANK && dst_rank <= MAX_TENSOR_RANK",
                                  "Broadcast rank exceeds MAX_TENSOR_RANK")},
        {"dense source wider than the destination",
         [&] { tensor_ops::launch_broadcast(src, dst, three, two_two, 1, 2, 4, nullptr); }, mismatch},
        {"strided element count not the destination's",
         [&] { tensor_ops::launch_broadcast_strided(src, dst, two_two, two_two, two_two, 2, 2, 3, nullptr); },
         mismatch},
        {"bool source of higher rank",
         [&] { tensor_ops::launch_broadcast_bool(bsrc, bdst, two_two, two_two + 1, 2, 1, 2, nullptr); }, mismatch},
    };
    for (const auto& c : cases) {
        clear_cuda_breadcrumbs_for_testing();
        const std::string text = testing::thrown_text(c.call);
        if (c.expected.empty()) {
            EXPECT_EQ(text, "") << c.name;
        } else {
            EXPECT_EQ(text.rfind(c.expected, 0), 0u) << c.name << ": " << text;
        }
        EXPECT_EQ(newest_tag(), "") << c.name;
        for (float v : dst) EXPECT_EQ(v, 0.0f) << c.name;
        for (unsigned char v : bdst) EXPECT_EQ(v, 0) << c.name;
    }
}

} // namespace
} // namespace vnh::core
