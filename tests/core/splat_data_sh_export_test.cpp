#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "core/splat_data.hpp"
#include "core/splat_data_sh.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::values_of;

SplatData make_model(std::uint64_t n, std::int32_t degree, std::uint32_t seed = 11) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
    const std::uint32_t rest = sh_rest_count(degree);
    std::vector<float> coefficients(n * rest * 3);
    for (float& v : coefficients) {
        v = dist(rng);
    }
    Tensor shN = rest == 0 ? Tensor{} : Tensor::from_vector(coefficients, TensorShape{n, rest, 3}, Device::CUDA);
    return SplatData(degree, Tensor::zeros(TensorShape{n, 3}), Tensor::zeros(TensorShape{n, 1, 3}), std::move(shN),
                     Tensor::zeros(TensorShape{n, 3}), Tensor::zeros(TensorShape{n, 4}),
                     Tensor::zeros(TensorShape{n, 1}), 1.0f);
}

SplatData with_half_storage(const SplatData& model) {
    return SplatData(model.get_max_sh_degree(), model.means(), model.sh0(), model.shN().to(DataType::Float16),
                     model.scaling_raw(), model.rotation_raw(), model.opacity_raw(), model.get_scene_scale(),
                     SplatData::ShNLayout::Swizzled);
}

// Canonical [n, rest, 3] values reordered to the PLY order: all red, then green, then blue.
std::vector<float> to_ply_order(const std::vector<float>& canonical, std::uint64_t n, std::uint64_t rest) {
    std::vector<float> ply(canonical.size());
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t k = 0; k < rest; ++k) {
            for (std::uint64_t c = 0; c < 3; ++c) {
                ply[i * rest * 3 + c * rest + k] = canonical[i * rest * 3 + 3 * k + c];
            }
        }
    }
    return ply;
}

// Device decodes fuse the multiply-add that host decodes round twice.
void expect_close(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 1e-6f * (1.0f + std::fabs(expected[i]))) << "element " << i;
    }
}

class SplatDataShExportTest : public ::testing::Test {
protected:
    void SetUp() override { sh_value_quant::set_enabled_for_testing(false); }
    void TearDown() override { sh_value_quant::set_enabled_for_testing(std::nullopt); }

    static void quantize(SplatData& model) {
        sh_value_quant::set_enabled_for_testing(true);
        ASSERT_TRUE(model.apply_shN_value_quant());
        sh_value_quant::set_enabled_for_testing(false);
    }
};

TEST_F(SplatDataShExportTest, DegreeZeroGivesEmptyRows) {
    const SplatData model = make_model(9, 0);
    const Tensor ply = model.shN_ply_rest_cpu();
    EXPECT_EQ(ply.shape(), (TensorShape{9, 0}));
    EXPECT_EQ(ply.device(), Device::CPU);
    EXPECT_EQ(model.shN_canonical_cpu_gpu_decoded().shape(), (TensorShape{9, 0, 3}));
}

TEST_F(SplatDataShExportTest, Float32StorageExportsThePermutedCanonicalValues) {
    for (const std::int32_t degree : {1, 2, 3}) {
        const SplatData model = make_model(45, degree);
        const std::uint64_t rest = sh_rest_count(degree);
        const std::vector<float> canonical = values_of<float>(model.shN_canonical_cpu());
        const Tensor ply = model.shN_ply_rest_cpu();
        EXPECT_EQ(ply.shape(), (TensorShape{45, rest * 3}));
        EXPECT_EQ(values_of<float>(ply), to_ply_order(canonical, 45, rest)) << "degree " << degree;
        EXPECT_EQ(values_of<float>(model.shN_canonical_cpu_gpu_decoded()), canonical);
    }
}

TEST_F(SplatDataShExportTest, HalfStorageDecodesOnTheDeviceLikeTheHost) {
    for (const std::int32_t degree : {1, 2, 3}) {
        const SplatData model = with_half_storage(make_model(70, degree));
        ASSERT_TRUE(model.shN_ieee_f16());
        const std::uint64_t rest = sh_rest_count(degree);
        const std::vector<float> canonical = values_of<float>(model.shN_canonical_cpu());
        const Tensor decoded = model.shN_canonical_cpu_gpu_decoded();
        EXPECT_EQ(decoded.device(), Device::CPU);
        EXPECT_EQ(values_of<float>(decoded), canonical) << "degree " << degree;
        EXPECT_EQ(values_of<float>(model.shN_ply_rest_cpu()), to_ply_order(canonical, 70, rest));
    }
}

TEST_F(SplatDataShExportTest, Q16StorageDecodesOnTheDeviceLikeTheHost) {
    for (const std::int32_t degree : {1, 2, 3}) {
        SplatData model = make_model(600, degree);
        quantize(model);
        const std::uint64_t rest = sh_rest_count(degree);
        const std::vector<float> canonical = values_of<float>(model.shN_canonical_cpu());
        expect_close(values_of<float>(model.shN_canonical_cpu_gpu_decoded()), canonical);
        expect_close(values_of<float>(model.shN_ply_rest_cpu()), to_ply_order(canonical, 600, rest));
    }
}

TEST_F(SplatDataShExportTest, Q16BoundsOnTheHostFallBackToHostDecoding) {
    SplatData model = make_model(300, 2);
    quantize(model);
    const std::vector<float> canonical = values_of<float>(model.shN_canonical_cpu());
    model.shN_value_bounds() = model.shN_value_bounds().to(Device::CPU);
    EXPECT_EQ(values_of<float>(model.shN_canonical_cpu_gpu_decoded()), canonical);
    EXPECT_EQ(values_of<float>(model.shN_ply_rest_cpu()), to_ply_order(canonical, 300, 8));
}

TEST_F(SplatDataShExportTest, Q16ExportEndingWithABandOfOneRow) {
    // Degree 3 bands hold 2^27 / 180 rows rounded down to whole blocks of 32.
    const std::uint64_t band = (std::uint64_t{1} << 27) / 180 / 32 * 32;
    const std::uint64_t n = band + 1;
    SplatData model = make_model(n, 3);
    quantize(model);
    const std::vector<float> canonical = values_of<float>(model.shN_canonical_cpu());
    const std::vector<float> ply = values_of<float>(model.shN_ply_rest_cpu());
    ASSERT_EQ(ply.size(), n * 45);
    // The last row comes from the second band.
    const std::vector<float> last_canonical(canonical.end() - 45, canonical.end());
    const std::vector<float> last_ply(ply.end() - 45, ply.end());
    expect_close(last_ply, to_ply_order(last_canonical, 1, 15));
    expect_close(values_of<float>(model.shN_canonical_cpu_gpu_decoded()), canonical);
}

} // namespace
} // namespace vnh::core
