#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.hpp"
#include "core/splat_data.hpp"
#include "core/splat_data_test_support.hpp"

namespace {

using namespace vnh::core;
using vnh::core::testing::canonical_sh;
using vnh::core::testing::make_model;
using vnh::core::testing::QuantSwitch;
using vnh::core::testing::sh_value;

void expect_coefficients(const SplatData& model, std::uint64_t n, std::uint64_t rest, std::uint64_t kept,
                         float tolerance = 0.0f) {
    const Tensor canonical = model.shN_canonical_cpu();
    ASSERT_EQ(canonical.shape(), TensorShape({n, rest, 3}));
    const std::vector<float> values = canonical.to_vector();
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < rest * 3; ++j) {
            const float expected = j < kept * 3 ? sh_value(i, j) : 0.0f;
            ASSERT_NEAR(values[i * rest * 3 + j], expected, tolerance) << "row " << i << " column " << j;
        }
    }
}

std::string thrown_text(auto&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

class SplatShDegreeTest : public ::testing::Test {
protected:
    QuantSwitch quant_{false};
};

TEST_F(SplatShDegreeTest, ActiveDegreeIsClampedToTheMaximum) {
    SplatData model = make_model(10, 3);
    struct Case {
        std::int32_t asked;
        std::int32_t set;
    };
    for (const Case c : {Case{5, 3}, Case{-1, 0}, Case{2, 2}, Case{0, 0}, Case{3, 3}}) {
        model.set_active_sh_degree(c.asked);
        EXPECT_EQ(model.get_active_sh_degree(), c.set) << c.asked;
        EXPECT_EQ(model.get_max_sh_degree(), 3);
    }
    expect_coefficients(model, 10, 15, 15);
}

TEST_F(SplatShDegreeTest, IncrementStopsAtTheMaximum) {
    SplatData model = make_model(10, 2);
    model.set_active_sh_degree(0);
    model.increment_sh_degree();
    EXPECT_EQ(model.get_active_sh_degree(), 1);
    model.increment_sh_degree();
    model.increment_sh_degree();
    EXPECT_EQ(model.get_active_sh_degree(), 2);
}

TEST_F(SplatShDegreeTest, MaximumDegreeIsClamped) {
    SplatData high = make_model(10, 1);
    high.set_max_sh_degree(7);
    EXPECT_EQ(high.get_max_sh_degree(), 3);
    EXPECT_EQ(high.shN().numel(), swizzled_shN_elements(10, 15));

    SplatData low = make_model(10, 2);
    low.set_max_sh_degree(-2);
    EXPECT_EQ(low.get_max_sh_degree(), 0);
    EXPECT_EQ(low.get_active_sh_degree(), 0);
    EXPECT_EQ(low.shN().numel(), 0u);
}

TEST_F(SplatShDegreeTest, RaisingTheMaximumKeepsCoefficientsAndTheActiveDegree) {
    SplatData model = make_model(45, 1);
    model.set_max_sh_degree(3);
    EXPECT_EQ(model.get_max_sh_degree(), 3);
    EXPECT_EQ(model.get_active_sh_degree(), 1);
    EXPECT_EQ(model.shN().dtype(), DataType::Float32);
    expect_coefficients(model, 45, 15, 3);
}

TEST_F(SplatShDegreeTest, SetShDegreeReportsChangesAndDropsHigherBands) {
    SplatData same = make_model(12, 2);
    EXPECT_FALSE(same.set_sh_degree(2));

    SplatData model = make_model(12, 3);
    EXPECT_TRUE(model.set_sh_degree(2));
    EXPECT_EQ(model.get_max_sh_degree(), 2);
    EXPECT_EQ(model.get_active_sh_degree(), 2);
    expect_coefficients(model, 12, 8, 8);

    // Only the active degree differs: still a change.
    model.set_active_sh_degree(0);
    EXPECT_TRUE(model.set_sh_degree(2));
    EXPECT_EQ(model.get_active_sh_degree(), 2);
}

TEST_F(SplatShDegreeTest, LoweringTheMaximumOfAQuantizedModelLeavesFloatStorage) {
    QuantSwitch on(true);
    SplatData model = make_model(300, 3);
    ASSERT_TRUE(model.apply_shN_value_quant());
    const std::vector<float> bounds = model.shN_value_bounds().to_vector();
    float widest = 0.0f;
    for (std::size_t c = 0; c + 1 < bounds.size(); c += 2) widest = std::max(widest, bounds[c + 1] - bounds[c]);

    vnh::core::testing::LogCapture log;
    model.set_max_sh_degree(1);
    EXPECT_FALSE(model.shN_value_quantized());
    EXPECT_EQ(model.shN().dtype(), DataType::Float32);
    EXPECT_FALSE(model.shN_value_bounds().is_valid());
    EXPECT_EQ(model.get_active_sh_degree(), 1);
    expect_coefficients(model, 300, 3, 3, widest / 65535.0f + 1e-6f);
    EXPECT_EQ(log.matching("set_max_sh_degree: relayouted compact shN via canonical to degree 1; model left fp32 for "
                           "codec requantization")
                  .size(),
              1u);
}

TEST_F(SplatShDegreeTest, QuantizedModelWithShortBoundsRefusesActiveDegreeChanges) {
    QuantSwitch on(true);
    SplatData model = make_model(300, 2);
    ASSERT_TRUE(model.apply_shN_value_quant());
    model.set_active_sh_degree(1);
    model.shN_value_bounds() = Tensor::zeros({2}, Device::CUDA);  // two cells need four floats

    vnh::core::testing::LogCapture log;
    EXPECT_EQ(thrown_text([&] { model.set_active_sh_degree(2); }),
              "set_active_sh_degree: q16 shN storage inconsistent — codec owns q16 sizing");
    EXPECT_EQ(model.get_active_sh_degree(), 1);
    EXPECT_EQ(log.matching("set_active_sh_degree: q16 shN/bounds inconsistent with N=300 cap=300 (codes numel=7680 "
                           "bounds numel=2) — refusing silent repair")
                  .size(),
              1u);
    EXPECT_EQ(thrown_text([&] { model.set_max_sh_degree(2); }),
              "set_max_sh_degree: q16 shN storage inconsistent — codec owns q16 sizing");
}

TEST_F(SplatShDegreeTest, InstallingBoundsWithTheActiveDegree) {
    QuantSwitch on(true);
    SplatData model = make_model(40, 1);
    ASSERT_TRUE(model.apply_shN_value_quant());
    const Tensor bounds = model.shN_value_bounds();

    // An empty tensor leaves the bounds in place.
    model.set_active_sh_degree(0, Tensor{});
    EXPECT_TRUE(model.shN_value_bounds().shares_storage_with(bounds));
    EXPECT_EQ(model.get_active_sh_degree(), 0);

    // Codes installed from elsewhere (no recorded room) with their bounds.
    const std::vector<float> expected = model.shN_canonical_cpu().to_vector();
    Tensor codes = model.shN().clone();
    Tensor fresh_bounds = bounds.clone();
    model.shN() = Tensor::zeros({8}, Device::CUDA, DataType::Float32);
    model.shN_value_bounds() = Tensor{};
    model.shN() = codes;
    model.set_active_sh_degree(1, fresh_bounds);
    EXPECT_TRUE(model.shN_value_quantized());
    EXPECT_TRUE(model.shN_value_bounds().shares_storage_with(fresh_bounds));
    EXPECT_GE(model.shN().capacity(), model.shN().numel());
    EXPECT_EQ(model.get_active_sh_degree(), 1);
    EXPECT_EQ(model.shN_canonical_cpu().to_vector(), expected);
}

TEST_F(SplatShDegreeTest, ActiveDegreeChangeRepairsFloatStorage) {
    SplatData model = make_model(40, 2);
    model.shN() = Tensor::zeros({3}, Device::CUDA);
    model.set_active_sh_degree(1);
    EXPECT_EQ(model.get_active_sh_degree(), 1);
    EXPECT_EQ(model.shN().numel(), swizzled_shN_elements(40, 8));
}

TEST_F(SplatShDegreeTest, HalfStorageIsReLaidAsFloatsOnADegreeChange) {
    const SplatData reference = make_model(33, 2);
    SplatData model = make_model(33, 2, reference.shN().to(DataType::Float16), SplatData::ShNLayout::Swizzled);
    ASSERT_TRUE(model.shN_ieee_f16());
    model.set_max_sh_degree(3);
    EXPECT_EQ(model.shN().dtype(), DataType::Float32);
    EXPECT_EQ(model.get_max_sh_degree(), 3);
    expect_coefficients(model, 33, 15, 8, 1e-3f);
}

} // namespace
