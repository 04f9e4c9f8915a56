#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/tensor/kernels/where_kernels.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::StartsWith;
using testing::contract_prefix;
using testing::thrown_text;

using Shape = std::vector<std::size_t>;

std::size_t elements(const Shape& shape) {
    std::size_t n = 1;
    for (const std::size_t d : shape) n *= d;
    return n;
}

// Flat position in an operand of the result coordinate `coords`, broadcasting its size-1
// and missing leading dimensions.
std::size_t operand_offset(const Shape& shape, const Shape& result, const Shape& coords) {
    const std::size_t lead = result.size() - shape.size();
    std::size_t offset = 0;
    for (std::size_t e = 0; e < shape.size(); ++e) {
        offset = offset * shape[e] + (shape[e] == 1 ? 0 : coords[e + lead]);
    }
    return offset;
}

std::vector<float> reference_where(const std::vector<unsigned char>& c, const std::vector<float>& x,
                                   const std::vector<float>& y, const Shape& cs, const Shape& xs, const Shape& ys,
                                   const Shape& rs) {
    std::vector<float> out(elements(rs));
    Shape coords(rs.size());
    for (std::size_t t = 0; t < out.size(); ++t) {
        std::size_t rest = t;
        for (std::size_t d = rs.size(); d-- > 0;) {
            coords[d] = rest % rs[d];
            rest /= rs[d];
        }
        out[t] = c[operand_offset(cs, rs, coords)] != 0 ? x[operand_offset(xs, rs, coords)]
                                                         : y[operand_offset(ys, rs, coords)];
    }
    return out;
}

void run_where(const std::vector<unsigned char>& c, const std::vector<float>& x, const std::vector<float>& y,
               std::vector<float>& out, const Shape& cs, const Shape& xs, const Shape& ys, const Shape& rs) {
    tensor_ops::launch_where(c.data(), x.data(), y.data(), out.data(), cs.data(), xs.data(), ys.data(), rs.data(),
                             cs.size(), xs.size(), ys.size(), rs.size(), elements(rs), nullptr);
}

TEST(LaunchWhere, RowConditionColumnValuesAndScalar) {
    const std::vector<unsigned char> condition = {1, 0, 3};
    const std::vector<float> x = {10, 11, 12, 13};
    const std::vector<float> y = {-1};
    std::vector<float> out(12, 99.0f);
    run_where(condition, x, y, out, {3, 1}, {1, 4}, {}, {3, 4});
    EXPECT_EQ(out, (std::vector<float>{10, 11, 12, 13, -1, -1, -1, -1, 10, 11, 12, 13}));
}

TEST(LaunchWhere, NanInTheUnchosenOperandDoesNotLeak) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<unsigned char> condition = {1, 0};
    const std::vector<float> x = {1, nan};
    const std::vector<float> y = {nan, 2};
    std::vector<float> out(2);
    run_where(condition, x, y, out, {2}, {2}, {2}, {2});
    EXPECT_EQ(out, (std::vector<float>{1, 2}));
}

TEST(LaunchWhere, MatchesTheReferenceOnRandomBroadcasts) {
    struct Case {
        Shape condition, x, y, result;
    };
    const std::vector<Case> cases = {
        {{2, 3, 4}, {2, 3, 4}, {2, 3, 4}, {2, 3, 4}},
        {{4}, {3, 1}, {2, 1, 1}, {2, 3, 4}},
        {{1, 3, 1}, {}, {2, 1, 4}, {2, 3, 4}},
        {{5, 1, 1, 1, 1, 1, 1, 2}, {1, 1, 1, 1, 1, 1, 3, 1}, {1}, {5, 1, 1, 1, 1, 1, 3, 2}},
        {{}, {7}, {7}, {7}},
    };
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> value(-10.0f, 10.0f);
    for (const Case& c : cases) {
        std::vector<unsigned char> condition(elements(c.condition));
        std::vector<float> x(elements(c.x));
        std::vector<float> y(elements(c.y));
        for (auto& b : condition) b = static_cast<unsigned char>(rng() % 3);
        for (float& v : x) v = value(rng);
        for (float& v : y) v = value(rng);
        std::vector<float> out(elements(c.result), 99.0f);
        run_where(condition, x, y, out, c.condition, c.x, c.y, c.result);
        EXPECT_EQ(out, reference_where(condition, x, y, c.condition, c.x, c.y, c.result))
            << "result rank " << c.result.size();
    }
}

TEST(LaunchWhere, RankAboveEightFailsBeforeAnyLaunch) {
    const Shape nine(9, 1);
    const Shape one = {1};
    float out = 5.0f;
    const unsigned char condition = 1;
    const float value = 1.0f;
    const std::string condition_text =
        "cond_rank <= MAX_TENSOR_RANK && x_rank <= MAX_TENSOR_RANK && y_rank <= MAX_TENSOR_RANK && "
        "r_rank <= MAX_TENSOR_RANK";
    for (int operand = 0; operand < 4; ++operand) {
        const Shape& cs = operand == 0 ? nine : one;
        const Shape& xs = operand == 1 ? nine : one;
        const Shape& ys = operand == 2 ? nine : one;
        const Shape& rs = operand == 3 ? nine : one;
        EXPECT_THAT(thrown_text([&] {
                        tensor_ops::launch_where(&condition, &value, &value, &out, cs.data(), xs.data(), ys.data(),
                                                 rs.data(), cs.size(), xs.size(), ys.size(), rs.size(), 1, nullptr);
                    }),
                    StartsWith(contract_prefix(condition_text, "where rank exceeds MAX_TENSOR_RANK")))
            << "operand " << operand;
    }
    EXPECT_EQ(out, 5.0f);
}

TEST(LaunchWhere, ZeroTotalLaunchesNothing) {
    const Shape empty = {2, 0};
    EXPECT_EQ(thrown_text([&] {
                  tensor_ops::launch_where(nullptr, nullptr, nullptr, nullptr, empty.data(), empty.data(),
                                           empty.data(), empty.data(), 2, 2, 2, 2, 0, nullptr);
              }),
              "");
}

} // namespace
} // namespace vnh::core
