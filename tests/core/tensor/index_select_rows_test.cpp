#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/tensor/kernels/index_kernels.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::HasSubstr;
using testing::ints;
using testing::kDevices;
using testing::tensor_of;
using testing::thrown_text;
using testing::values_of;

// The per-element kernel over host vectors: the reference every selection must match.
template <class T>
std::vector<T> element_wise_select(const std::vector<T>& input, const std::vector<int>& indices, std::uint64_t outer,
                                   std::uint64_t d, std::uint64_t inner, BoundaryMode mode) {
    std::vector<T> out(outer * indices.size() * inner);
    const tensor_ops::IndexSelectKernel<T> kernel{input.data(), indices.data(), out.data(), outer,   d,   inner,
                                                  indices.size(), static_cast<int>(mode), nullptr, 0u, true};
    for (std::uint64_t t = 0; t < out.size(); ++t) kernel(t);
    return out;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<int> random_indices(std::size_t count, int d, BoundaryMode mode, std::mt19937& rng) {
    // Clamp and Wrap also see indices far outside the dimension on both sides.
    std::uniform_int_distribution<int> pick(mode == BoundaryMode::Assert ? 0 : -3 * d,
                                            mode == BoundaryMode::Assert ? d - 1 : 3 * d);
    std::vector<int> indices(count);
    for (int& i : indices) i = pick(rng);
    return indices;
}

std::vector<float> random_floats(std::size_t count, std::mt19937& rng) {
    std::uniform_real_distribution<float> pick(-1000.0f, 1000.0f);
    std::vector<float> values(count);
    for (float& v : values) v = pick(rng);
    return values;
}

struct RowCase {
    std::uint64_t outer;
    std::uint64_t d;
    std::uint64_t width;
    std::size_t count;
};

// Few indices, many indices (one launch index per row) and a few long rows.
constexpr RowCase kRowCases[] = {
    {1, 11, 1, 7},  {1, 11, 1, 17000},  {1, 11, 3, 7},  {1, 11, 3, 17000},    {1, 11, 59, 7}, {1, 11, 59, 17000},
    {1, 5, 1000, 7}, {1, 5, 1000, 17000}, {1, 5, 1000, 20}, {3, 7, 59, 6000}, {3, 7, 3, 5},
};

constexpr BoundaryMode kModes[] = {BoundaryMode::Assert, BoundaryMode::Clamp, BoundaryMode::Wrap};

TEST(IndexSelectRows, MatchesTheElementWiseKernelBitForBit) {
    std::mt19937 rng(20261217);
    for (const RowCase& c : kRowCases) {
        const std::vector<float> input = random_floats(c.outer * c.d * c.width, rng);
        // Dimension 1 of [outer, d, width], or dimension 0 of [d, width] for a single slice.
        const TensorShape shape = c.outer == 1 ? TensorShape({c.d, c.width}) : TensorShape({c.outer, c.d, c.width});
        const int dim = c.outer == 1 ? 0 : 1;
        for (const BoundaryMode mode : kModes) {
            const std::vector<int> indices = random_indices(c.count, static_cast<int>(c.d), mode, rng);
            const std::vector<float> expected = element_wise_select(input, indices, c.outer, c.d, c.width, mode);
            for (const Device device : kDevices) {
                SCOPED_TRACE(::testing::Message() << "outer " << c.outer << " width " << c.width << " count "
                                                << c.count << " mode " << static_cast<int>(mode) << " device "
                                                << static_cast<int>(device));
                const Tensor source = tensor_of(input, shape, device, DataType::Float32);
                const Tensor out = source.index_select(dim, ints(indices, {indices.size()}, device), mode);
                ASSERT_EQ(out.shape()[static_cast<std::size_t>(dim)], c.count);
                EXPECT_TRUE(bytes_of(values_of<float>(out)) == bytes_of(expected));
            }
        }
    }
}

TEST(IndexSelectRows, EveryElementTypeCopiesWholeRows) {
    std::mt19937 rng(7);
    constexpr std::uint64_t d = 9;
    constexpr std::uint64_t width = 3;
    constexpr std::size_t count = 17000;
    std::vector<std::int64_t> wide(d * width);
    std::vector<std::int32_t> narrow(d * width);
    std::vector<std::uint8_t> small(d * width);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<std::int64_t>(rng()) << 20;
        narrow[i] = static_cast<std::int32_t>(rng());
        small[i] = static_cast<std::uint8_t>(rng());
    }
    for (const BoundaryMode mode : kModes) {
        const std::vector<int> indices = random_indices(count, static_cast<int>(d), mode, rng);
        for (const Device device : kDevices) {
            SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << " device "
                                            << static_cast<int>(device));
            const Tensor idx = ints(indices, {count}, device);
            EXPECT_EQ(values_of<std::int64_t>(
                          tensor_of(wide, {d, width}, device, DataType::Int64).index_select(0, idx, mode)),
                      element_wise_select(wide, indices, 1, d, width, mode));
            EXPECT_EQ(values_of<std::int32_t>(
                          tensor_of(narrow, {d, width}, device, DataType::Int32).index_select(0, idx, mode)),
                      element_wise_select(narrow, indices, 1, d, width, mode));
            EXPECT_EQ(values_of<std::uint8_t>(
                          tensor_of(small, {d, width}, device, DataType::UInt8).index_select(0, idx, mode)),
                      element_wise_select(small, indices, 1, d, width, mode));
        }
    }
}

TEST(IndexSelectRows, AssertOnCudaZeroesTheWholeBadRowAndThrows) {
    constexpr std::uint64_t d = 4;
    constexpr std::uint64_t width = 59;
    constexpr std::size_t count = 17000;
    constexpr std::size_t bad = 16999;
    std::vector<float> input(d * width);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
    std::vector<int> indices(count);
    for (std::size_t k = 0; k < count; ++k) indices[k] = static_cast<int>(k % d);
    indices[bad] = 4;
    const Tensor source = tensor_of(input, {d, width}, Device::CUDA, DataType::Float32);
    Tensor out = Tensor::full(TensorShape({count, width}), -1.0f, Device::CUDA);
    const std::string text = thrown_text(
        [&] { source.index_select_into(out, 0, ints(indices, {count}, Device::CUDA), BoundaryMode::Assert); });
    EXPECT_THAT(text, HasSubstr("tensor.masking.index_select.assert"));
    const std::vector<float> got = values_of<float>(out);
    for (std::size_t k = 0; k < count; ++k) {
        for (std::size_t i = 0; i < width; ++i) {
            const float want = k == bad ? 0.0f : input[static_cast<std::size_t>(indices[k]) * width + i];
            ASSERT_EQ(got[k * width + i], want) << "row " << k << " column " << i;
        }
    }
}

} // namespace
} // namespace vnh::core
