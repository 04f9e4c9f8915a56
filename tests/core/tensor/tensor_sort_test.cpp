#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_breadcrumbs.hpp"
#include "core/tensor/kernels/sort.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tests/core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::contract_prefix;
using testing::floats;
using testing::ints;
using testing::thrown_text;
using testing::values_of;
using detail::TensorInternals;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
    std::vector<std::uint32_t> bits(values.size());
    std::transform(values.begin(), values.end(), bits.begin(), [](float v) { return std::bit_cast<std::uint32_t>(v); });
    return bits;
}

std::vector<std::uint64_t> dims_of(const Tensor& t) { return t.shape().dims().to_vector(); }

void expect_contract(const std::string& text, std::string_view condition, std::string_view message) {
    EXPECT_EQ(text.rfind(contract_prefix(condition, message), 0), 0u) << "[" << text << "] expected " << message;
}

// Stable sort of every line of a dense [outer, size, inner] array, the plain way.
void reference_sort(const std::vector<float>& input, std::uint64_t outer, std::uint64_t size, std::uint64_t inner,
                    bool descending, std::vector<float>& values, std::vector<std::int64_t>& positions) {
    values.assign(input.size(), 0.0f);
    positions.assign(input.size(), 0);
    std::vector<std::int64_t> order(size);
    for (std::uint64_t o = 0; o < outer; ++o) {
        for (std::uint64_t q = 0; q < inner; ++q) {
            auto at = [&](std::int64_t k) { return input[(o * size + static_cast<std::uint64_t>(k)) * inner + q]; };
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
                return descending ? ops::sort_greater_op{}(at(a), at(b)) : ops::sort_less_op{}(at(a), at(b));
            });
            for (std::uint64_t k = 0; k < size; ++k) {
                values[(o * size + k) * inner + q] = at(order[k]);
                positions[(o * size + k) * inner + q] = order[k];
            }
        }
    }
}

class SortOnDevice : public ::testing::TestWithParam<Device> {};

INSTANTIATE_TEST_SUITE_P(Devices, SortOnDevice, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return std::string(device_name(info.param)); });

struct SortCase {
    const char* name;
    std::vector<float> input;
    bool descending;
    std::vector<float> values;
    std::vector<std::int64_t> positions;
};

TEST_P(SortOnDevice, OneDimensionalCases) {
    const std::vector<SortCase> cases = {
        {"nan last ascending", {3, kNan, 1, 3}, false, {1, 3, 3, kNan}, {2, 0, 3, 1}},
        {"nan first descending", {3, kNan, 1, 3}, true, {kNan, 3, 3, 1}, {1, 0, 3, 2}},
        {"three ascending", {3, kNan, 1}, false, {1, 3, kNan}, {2, 0, 1}},
        {"three descending", {3, kNan, 1}, true, {kNan, 3, 1}, {1, 0, 2}},
        {"infinities", {-kInf, kInf, kNan, 0}, false, {-kInf, 0, kInf, kNan}, {0, 3, 1, 2}},
        {"single", {7}, false, {7}, {0}},
        {"signed zeros tie", {0.0f, -0.0f, 0.0f, -1.0f}, false, {-1.0f, 0.0f, -0.0f, 0.0f}, {3, 0, 1, 2}},
        {"signed zeros tie descending", {0.0f, -0.0f, 0.0f, -1.0f}, true, {0.0f, -0.0f, 0.0f, -1.0f}, {0, 1, 2, 3}},
        {"nans keep order", {kNan, 2, -kNan, 1}, false, {1, 2, kNan, -kNan}, {3, 1, 0, 2}},
        {"subnormals ordered", {1e-40f, -1e-40f, 0.0f, 1e-45f}, false, {-1e-40f, 0.0f, 1e-45f, 1e-40f}, {1, 2, 3, 0}},
    };
    for (const SortCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor input = floats(c.input, TensorShape({c.input.size()}), GetParam());
        const auto [values, positions] = input.sort(0, c.descending);
        EXPECT_EQ(values.dtype(), DataType::Float32);
        EXPECT_EQ(positions.dtype(), DataType::Int64);
        EXPECT_EQ(values.device(), GetParam());
        EXPECT_EQ(positions.device(), GetParam());
        EXPECT_EQ(bits_of(values_of<float>(values)), bits_of(c.values));
        EXPECT_EQ(values_of<std::int64_t>(positions), c.positions);
        EXPECT_EQ(bits_of(values_of<float>(input)), bits_of(c.input));
    }
}

TEST_P(SortOnDevice, ScalarGivesValueAndZeroPosition) {
    const Tensor scalar = floats({2.5f}, TensorShape{}, GetParam());
    for (int dim : {0, -1}) {
        const auto [values, positions] = scalar.sort(dim);
        EXPECT_EQ(values.ndim(), 0u);
        EXPECT_EQ(positions.ndim(), 0u);
        EXPECT_EQ(positions.dtype(), DataType::Int64);
        EXPECT_EQ(values_of<float>(values), std::vector<float>{2.5f});
        EXPECT_EQ(values_of<std::int64_t>(positions), std::vector<std::int64_t>{0});
    }
    expect_contract(thrown_text([&] { (void)scalar.sort(1); }), "dim == 0 || dim == -1",
                    "scalar sort dimension is out of range");
}

TEST_P(SortOnDevice, EmptyTensorGivesEmptyResults) {
    const Tensor empty = Tensor::empty(TensorShape({0, 4}), GetParam(), DataType::Float32);
    const auto [values, positions] = empty.sort(1);
    EXPECT_EQ(dims_of(values), (std::vector<std::uint64_t>{0, 4}));
    EXPECT_EQ(dims_of(positions), (std::vector<std::uint64_t>{0, 4}));
    EXPECT_EQ(positions.dtype(), DataType::Int64);
}

TEST_P(SortOnDevice, LinesAlongEachDimension) {
    const Tensor grid = floats({5, 1, 4, 2, 3, 0}, TensorShape({3, 2}), GetParam());
    auto [columns, rows] = grid.sort(0);
    EXPECT_EQ(values_of<float>(columns), (std::vector<float>{3, 0, 4, 1, 5, 2}));
    EXPECT_EQ(values_of<std::int64_t>(rows), (std::vector<std::int64_t>{2, 2, 1, 0, 0, 1}));
    auto [across, positions] = grid.sort(-1, true);
    EXPECT_EQ(values_of<float>(across), (std::vector<float>{5, 1, 4, 2, 3, 0}));
    EXPECT_EQ(values_of<std::int64_t>(positions), (std::vector<std::int64_t>{0, 1, 0, 1, 0, 1}));

    // The middle dimension of [2, 3, 2]: each (outer, inner) pair is its own line.
    const Tensor cube = floats({3, 9, 1, 8, 2, 7, 6, 0, 5, 1, 4, 2}, TensorShape({2, 3, 2}), GetParam());
    auto [middle, middle_positions] = cube.sort(1);
    EXPECT_EQ(values_of<float>(middle), (std::vector<float>{1, 7, 2, 8, 3, 9, 4, 0, 5, 1, 6, 2}));
    EXPECT_EQ(values_of<std::int64_t>(middle_positions),
              (std::vector<std::int64_t>{1, 2, 2, 1, 0, 0, 2, 0, 1, 1, 0, 2}));
}

TEST_P(SortOnDevice, NonContiguousInputSortsLogicalOrder) {
    const Tensor grid = floats({5, 1, 4, 2, 3, 0}, TensorShape({3, 2}), GetParam());
    const Tensor transposed = grid.transpose(0, 1);  // [[5, 4, 3], [1, 2, 0]]
    ASSERT_FALSE(transposed.is_contiguous());
    const auto [values, positions] = transposed.sort(1);
    EXPECT_EQ(values_of<float>(values), (std::vector<float>{3, 4, 5, 0, 1, 2}));
    EXPECT_EQ(values_of<std::int64_t>(positions), (std::vector<std::int64_t>{2, 1, 0, 2, 0, 1}));
}

TEST_P(SortOnDevice, DeferredInputIsMaterialisedFirst) {
    const Device device = GetParam();
    const Tensor deferred =
        TensorInternals::make_deferred_expr_tensor(TensorShape({4}), device, DataType::Float32, [device] {
            return floats({2, kNan, -1, 2}, TensorShape({4}), device);
        });
    const auto [values, positions] = deferred.sort(0);
    EXPECT_EQ(bits_of(values_of<float>(values)), bits_of({-1, 2, 2, kNan}));
    EXPECT_EQ(values_of<std::int64_t>(positions), (std::vector<std::int64_t>{2, 0, 3, 1}));
}

TEST_P(SortOnDevice, BadOperandsFail) {
    const Tensor grid = floats({1, 2, 3, 4}, TensorShape({2, 2}), GetParam());
    expect_contract(thrown_text([&] { (void)grid.sort(2); }), "dim >= 0 && dim < static_cast<int>(ndim())",
                    "sort dimension is out of range");
    expect_contract(thrown_text([&] { (void)grid.sort(-3); }), "dim >= 0 && dim < static_cast<int>(ndim())",
                    "sort dimension is out of range");
    const Tensor int_tensor = Tensor::zeros(TensorShape({3}), GetParam(), DataType::Int32);
    expect_contract(thrown_text([&] { (void)int_tensor.sort(0); }), "dtype_ == DataType::Float32",
                    "sort currently supports only Float32");
    expect_contract(thrown_text([] { (void)Tensor().sort(0); }), "is_valid()", "sort requires a valid tensor");
}

// Values with many ties (including both zeros and NaNs of both signs) so stability and
// the tie rules are visible in the positions.
std::vector<float> tie_heavy(std::uint64_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 99);
    std::normal_distribution<float> wide(0.0f, 1e3f);
    std::vector<float> v(n);
    for (float& x : v) {
        const int p = pick(rng);
        if (p < 5) x = kNan;
        else if (p < 7) x = -kNan;
        else if (p < 12) x = -0.0f;
        else if (p < 17) x = 0.0f;
        else if (p < 20) x = p % 2 == 0 ? kInf : -kInf;
        else if (p < 60) x = static_cast<float>(pick(rng) - 50);
        else x = wide(rng);
    }
    return v;
}

struct ShapeCase {
    std::vector<std::uint64_t> shape;
    int dim;
};

TEST_P(SortOnDevice, MatchesStableReference) {
    const std::vector<ShapeCase> cases = {
        {{5}, 0},       {{33}, 0},        {{1000}, 0},      {{70000}, 0}, {{300000}, 0},
        {{40, 300}, 1}, {{300, 40}, 0},   {{4, 50, 6}, 1},  {{3, 70000}, 1}, {{70000, 2}, 0},
        {{2, 5000, 3}, 1},
    };
    std::uint32_t seed = 1;
    for (const ShapeCase& c : cases) {
        const TensorShape shape(c.shape);
        std::uint64_t outer = 1;
        std::uint64_t inner = 1;
        for (int d = 0; d < c.dim; ++d) outer *= c.shape[static_cast<std::size_t>(d)];
        for (std::size_t d = static_cast<std::size_t>(c.dim) + 1; d < c.shape.size(); ++d) inner *= c.shape[d];
        const std::uint64_t size = c.shape[static_cast<std::size_t>(c.dim)];
        const std::vector<float> input = tie_heavy(outer * size * inner, seed++);
        const Tensor tensor = floats(input, shape, GetParam());
        for (bool descending : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "numel " << input.size() << " dim " << c.dim << " descending "
                                              << descending);
            std::vector<float> want_values;
            std::vector<std::int64_t> want_positions;
            reference_sort(input, outer, size, inner, descending, want_values, want_positions);
            const auto [values, positions] = tensor.sort(c.dim, descending);
            EXPECT_EQ(bits_of(values_of<float>(values)), bits_of(want_values));
            EXPECT_EQ(values_of<std::int64_t>(positions), want_positions);
        }
    }
}

// Data whose digits are partly constant, so some passes have nothing to do.
TEST_P(SortOnDevice, ConstantDigitsAreSkippedCorrectly) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(0, 1000);
    std::vector<std::vector<float>> inputs(4, std::vector<float>(200000));
    for (float& x : inputs[0]) x = static_cast<float>(small(rng));  // low mantissa bits all zero
    for (float& x : inputs[1]) x = std::ldexp(1.0f, small(rng) % 40 - 20);  // only the top digit varies
    std::fill(inputs[2].begin(), inputs[2].end(), 4.0f);            // every digit constant
    for (float& x : inputs[3]) x = small(rng) % 2 == 0 ? 0.0f : -0.0f;  // equal keys only
    for (const auto& input : inputs) {
        const Tensor tensor = floats(input, TensorShape({input.size()}), GetParam());
        for (bool descending : {false, true}) {
            std::vector<float> want_values;
            std::vector<std::int64_t> want_positions;
            reference_sort(input, 1, input.size(), 1, descending, want_values, want_positions);
            const auto [values, positions] = tensor.sort(0, descending);
            EXPECT_EQ(bits_of(values_of<float>(values)), bits_of(want_values));
            EXPECT_EQ(values_of<std::int64_t>(positions), want_positions);
        }
    }
}

TEST(SortDevices, HostAndDeviceAgree) {
    const std::vector<float> input = tie_heavy(6 * 40000, 99);
    const auto [cpu_values, cpu_positions] = floats(input, TensorShape({6, 40000}), Device::CPU).sort(1, true);
    const auto [gpu_values, gpu_positions] = floats(input, TensorShape({6, 40000}), Device::CUDA).sort(1, true);
    EXPECT_EQ(bits_of(values_of<float>(cpu_values)), bits_of(values_of<float>(gpu_values)));
    EXPECT_EQ(values_of<std::int64_t>(cpu_positions), values_of<std::int64_t>(gpu_positions));
}

TEST(SortKernels, LaunchersWithNothingToSortTouchNothing) {
    float value = 3.0f;
    std::int64_t position = -7;
    const std::uint64_t sequence = current_cuda_breadcrumb_sequence();
    tensor_ops::launch_sort_1d(&value, &position, 0, false, nullptr);
    tensor_ops::launch_sort_2d(&value, &position, 0, 1, 1, 0, false, nullptr);
    tensor_ops::launch_sort_2d(&value, &position, 1, 1, 0, 0, false, nullptr);
    tensor_ops::launch_sort_2d(&value, &position, 1, 0, 1, 0, false, nullptr);
    EXPECT_EQ(value, 3.0f);
    EXPECT_EQ(position, -7);
    EXPECT_EQ(current_cuda_breadcrumb_sequence(), sequence);  // nothing launched, nothing allocated
}

TEST(SortKernels, KeysFollowTheOrderingRule) {
    using tensor_ops::sort_key_of_bits;
    const std::vector<float> ascending = {-kInf, -1e30f, -1.0f, -1e-45f, 0.0f, 1e-45f, 1.0f, 1e30f, kInf};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto a = std::bit_cast<std::uint32_t>(ascending[i]);
        const auto b = std::bit_cast<std::uint32_t>(ascending[i + 1]);
        EXPECT_LT(sort_key_of_bits(a, false), sort_key_of_bits(b, false)) << ascending[i];
        EXPECT_GT(sort_key_of_bits(a, true), sort_key_of_bits(b, true)) << ascending[i];
    }
    const auto nan_key = sort_key_of_bits(std::bit_cast<std::uint32_t>(kNan), false);
    EXPECT_EQ(sort_key_of_bits(std::bit_cast<std::uint32_t>(-kNan), false), nan_key);
    EXPECT_EQ(sort_key_of_bits(0x7F800001u, false), nan_key);
    EXPECT_GT(nan_key, sort_key_of_bits(std::bit_cast<std::uint32_t>(kInf), false));
    EXPECT_EQ(sort_key_of_bits(std::bit_cast<std::uint32_t>(-0.0f), false),
              sort_key_of_bits(std::bit_cast<std::uint32_t>(0.0f), false));
}

// The extremum scan as the straightforward loop: the first NaN after position 0 ends the
// search, a NaN at position 0 stays, ties keep the earliest position.
void reference_extreme(const std::vector<float>& input, std::uint64_t outer, std::uint64_t size, std::uint64_t inner,
                       bool find_max, std::vector<float>& values, std::vector<std::int64_t>& positions) {
    values.assign(outer * inner, 0.0f);
    positions.assign(outer * inner, 0);
    for (std::uint64_t o = 0; o < outer; ++o) {
        for (std::uint64_t q = 0; q < inner; ++q) {
            float best = input[o * size * inner + q];
            std::int64_t at = 0;
            for (std::uint64_t k = 1; k < size; ++k) {
                const float e = input[(o * size + k) * inner + q];
                if (std::isnan(e)) {
                    best = e;
                    at = static_cast<std::int64_t>(k);
                    break;
                }
                if (std::isnan(best)) continue;
                if (find_max ? e > best : e < best) {
                    best = e;
                    at = static_cast<std::int64_t>(k);
                }
            }
            values[o * inner + q] = best;
            positions[o * inner + q] = at;
        }
    }
}

struct ExtremeCase {
    const char* name;
    std::vector<float> input;
    std::vector<std::uint64_t> shape;
    int dim;
    bool keepdim;
    bool find_max;
    std::vector<std::uint64_t> out_shape;
    std::vector<float> values;
    std::vector<std::int64_t> positions;
};

TEST_P(SortOnDevice, IndexedExtremaCases) {
    const std::vector<ExtremeCase> cases = {
        {"first of equal maxima", {1, 5, 5, 2, 2, 0}, {2, 3}, 1, false, true, {2}, {5, 2}, {1, 0}},
        {"keepdim", {1, 5, 5, 2, 2, 0}, {2, 3}, 1, true, true, {2, 1}, {5, 2}, {1, 0}},
        {"negative dim", {1, 5, 5, 2, 2, 0}, {2, 3}, -1, false, false, {2}, {1, 0}, {0, 2}},
        {"columns", {1, 5, 5, 2, 2, 0}, {2, 3}, 0, false, true, {3}, {2, 5, 5}, {1, 0, 0}},
        {"columns keepdim", {1, 5, 5, 2, 2, 0}, {2, 3}, 0, true, false, {1, 3}, {1, 2, 0}, {0, 1, 1}},
        {"later nan wins max", {1, 3, kNan, 7}, {4}, 0, false, true, {}, {kNan}, {2}},
        {"later nan wins min", {1, 3, kNan, -7}, {4}, 0, false, false, {}, {kNan}, {2}},
        {"nan at zero stays", {kNan, 9, 1}, {3}, 0, false, true, {}, {kNan}, {0}},
        {"nan at zero then later nan", {kNan, 9, kNan}, {3}, 0, false, false, {}, {kNan}, {2}},
        {"zeros tie keeps first", {-0.0f, 0.0f}, {2}, 0, false, true, {}, {-0.0f}, {0}},
        {"zeros tie keeps first min", {0.0f, -0.0f}, {2}, 0, false, false, {}, {0.0f}, {0}},
        {"infinities", {-kInf, -kInf}, {2}, 0, false, true, {}, {-kInf}, {0}},
        {"middle dimension", {3, 9, 1, 8, 2, 7, 6, 0, 5, 1, 4, 2}, {2, 3, 2}, 1, false, true, {2, 2}, {3, 9, 6, 2},
         {0, 0, 0, 2}},
        {"scalar", {4.5f}, {}, -1, false, false, {}, {4.5f}, {0}},
        {"scalar keepdim", {4.5f}, {}, 0, true, true, {}, {4.5f}, {0}},
        {"empty output", {}, {0, 3}, 1, false, true, {0}, {}, {}},
    };
    for (const ExtremeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Tensor input = floats(c.input, TensorShape(c.shape), GetParam());
        const auto [values, positions] = indexed_extreme_with_indices(input, c.dim, c.keepdim, c.find_max);
        EXPECT_EQ(values.dtype(), DataType::Float32);
        EXPECT_EQ(positions.dtype(), DataType::Int64);
        EXPECT_EQ(values.device(), GetParam());
        EXPECT_EQ(positions.device(), GetParam());
        EXPECT_EQ(dims_of(values), c.out_shape);
        EXPECT_EQ(dims_of(positions), c.out_shape);
        EXPECT_EQ(bits_of(values_of<float>(values)), bits_of(c.values));
        EXPECT_EQ(values_of<std::int64_t>(positions), c.positions);
    }
}

TEST_P(SortOnDevice, IndexedExtremaFailures) {
    const Tensor grid = floats({1, 2, 3, 4}, TensorShape({2, 2}), GetParam());
    const Tensor scalar = floats({1}, TensorShape{}, GetParam());
    const Tensor empty_rows = Tensor::empty(TensorShape({0, 3}), GetParam(), DataType::Float32);
    const Tensor int_tensor = Tensor::zeros(TensorShape({3}), GetParam(), DataType::Int32);
    struct Case {
        const Tensor* input;
        int dim;
        const char* condition;
        const char* message;
    };
    const Tensor invalid;
    const std::vector<Case> cases = {
        {&invalid, 0, "input.is_valid()", "indexed extrema require a valid tensor"},
        {&int_tensor, 0, "input.dtype() == DataType::Float32", "indexed extrema currently support only Float32"},
        {&grid, 2, "dim >= 0 && dim < static_cast<int>(rank)", "indexed-extrema dimension is out of range"},
        {&grid, -3, "dim >= 0 && dim < static_cast<int>(rank)", "indexed-extrema dimension is out of range"},
        {&scalar, 1, "dim == 0 || dim == -1", "scalar indexed-extrema dimension is out of range"},
        {&empty_rows, 0, "dim_size > 0", "indexed extrema cannot reduce an empty dimension"},
    };
    for (const Case& c : cases) {
        for (bool find_max : {true, false}) {
            expect_contract(thrown_text([&] { (void)indexed_extreme_with_indices(*c.input, c.dim, false, find_max); }),
                            c.condition, c.message);
        }
        expect_contract(thrown_text([&] { (void)c.input->max_with_indices(c.dim); }), c.condition, c.message);
        expect_contract(thrown_text([&] { (void)c.input->min_with_indices(c.dim, true); }), c.condition, c.message);
    }
}

TEST_P(SortOnDevice, IndexedExtremaOfNonContiguousInput) {
    const Tensor grid = floats({5, 1, 4, 2, 3, 0}, TensorShape({3, 2}), GetParam());
    const Tensor transposed = grid.transpose(0, 1);  // [[5, 4, 3], [1, 2, 0]]
    const auto [values, positions] = indexed_extreme_with_indices(transposed, 1, false, false);
    EXPECT_EQ(values_of<float>(values), (std::vector<float>{3, 0}));
    EXPECT_EQ(values_of<std::int64_t>(positions), (std::vector<std::int64_t>{2, 2}));
}

// Long lines with few outputs are scanned in pieces; the answer is the plain loop's.
TEST_P(SortOnDevice, IndexedExtremaMatchReference) {
    struct Case {
        std::vector<std::uint64_t> shape;
        int dim;
        std::int64_t nan_at;  // -1: no NaN placed
    };
    const std::vector<Case> cases = {
        {{300000}, 0, -1},          {{300000}, 0, 0},         {{300000}, 0, 250001}, {{2, 200000}, 1, -1},
        {{2, 200000}, 1, 170000},   {{3, 50000, 2}, 1, -1},   {{50000, 3}, 0, -1},   {{64, 700}, 1, -1},
        {{5, 40000, 1}, 1, 39999},
    };
    std::uint32_t seed = 11;
    for (const Case& c : cases) {
        std::uint64_t outer = 1;
        std::uint64_t inner = 1;
        for (int d = 0; d < c.dim; ++d) outer *= c.shape[static_cast<std::size_t>(d)];
        for (std::size_t d = static_cast<std::size_t>(c.dim) + 1; d < c.shape.size(); ++d) inner *= c.shape[d];
        const std::uint64_t size = c.shape[static_cast<std::size_t>(c.dim)];
        // Few distinct values, so ties are everywhere and the earliest position matters.
        std::mt19937 rng(seed++);
        std::uniform_int_distribution<int> pick(-1000, 1000);
        std::vector<float> input(outer * size * inner);
        for (float& x : input) x = static_cast<float>(pick(rng));
        if (c.nan_at >= 0) input[static_cast<std::uint64_t>(c.nan_at) * inner] = kNan;
        const Tensor tensor = floats(input, TensorShape(c.shape), GetParam());
        for (bool find_max : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "numel " << input.size() << " dim " << c.dim << " max " << find_max);
            std::vector<float> want_values;
            std::vector<std::int64_t> want_positions;
            reference_extreme(input, outer, size, inner, find_max, want_values, want_positions);
            const auto [values, positions] = indexed_extreme_with_indices(tensor, c.dim, false, find_max);
            EXPECT_EQ(bits_of(values_of<float>(values)), bits_of(want_values));
            EXPECT_EQ(values_of<std::int64_t>(positions), want_positions);
        }
    }
}

// The members answer as the extremum search does wherever it succeeds.
TEST_P(SortOnDevice, MembersAgreeWithIndexedExtrema) {
    const Tensor grid = floats({1, 5, 5, 2, kNan, 0, 3, 3, -1}, TensorShape({3, 3}), GetParam());
    for (int dim : {0, 1, -1}) {
        for (bool keepdim : {false, true}) {
            const auto [max_values, max_positions] = grid.max_with_indices(dim, keepdim);
            const auto [want_max, want_max_positions] = indexed_extreme_with_indices(grid, dim, keepdim, true);
            EXPECT_EQ(bits_of(values_of<float>(max_values)), bits_of(values_of<float>(want_max)));
            EXPECT_EQ(values_of<std::int64_t>(max_positions), values_of<std::int64_t>(want_max_positions));
            EXPECT_EQ(dims_of(max_values), dims_of(want_max));
            const auto [min_values, min_positions] = grid.min_with_indices(dim, keepdim);
            const auto [want_min, want_min_positions] = indexed_extreme_with_indices(grid, dim, keepdim, false);
            EXPECT_EQ(bits_of(values_of<float>(min_values)), bits_of(values_of<float>(want_min)));
            EXPECT_EQ(values_of<std::int64_t>(min_positions), values_of<std::int64_t>(want_min_positions));
        }
    }
}

TEST_P(SortOnDevice, AnyScalar) {
    struct Case {
        std::vector<float> values;
        bool expected;
    };
    const std::vector<Case> cases = {{{}, false}, {{kNan, kNan}, true}, {{-0.0f, -0.0f}, false},
                                     {{0.0f, 0.0f, 2.0f}, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(floats(c.values, TensorShape({c.values.size()}), GetParam()).any_scalar(), c.expected);
    }
    // The device count flushes a subnormal to zero; the host count does not.
    EXPECT_EQ(floats({1e-45f}, TensorShape({1}), GetParam()).any_scalar(), GetParam() == Device::CPU);
    EXPECT_TRUE(ints({0, 0, 7}, TensorShape({3}), GetParam()).any_scalar());
    EXPECT_FALSE(ints({0, 0}, TensorShape({2}), GetParam()).any_scalar());
    expect_contract(thrown_text([] { (void)Tensor().any_scalar(); }), "is_valid()",
                    "any_scalar requires a valid tensor");
}

}  // namespace
}  // namespace vnh::core
