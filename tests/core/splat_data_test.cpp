#include "core/splat_data.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/splat_data_test_support.hpp"

namespace {

using namespace vnh::core;
using vnh::core::testing::canonical_sh;
using vnh::core::testing::make_model;
using vnh::core::testing::QuantSwitch;
using vnh::core::testing::sh_value;
using Layout = SplatData::ShNLayout;

class SplatDataTest : public ::testing::Test {
protected:
    // Values are compared below; the lossy codec stays out of the way.
    QuantSwitch quant_{false};
};

// The canonical rest coefficients as host values [n * rest * 3].
std::vector<float> canonical_values(const SplatData& model) { return model.shN_canonical_cpu().to_vector(); }

void expect_coefficients(const SplatData& model, std::uint64_t n, std::uint64_t rest, std::uint64_t kept) {
    const std::vector<float> values = canonical_values(model);
    ASSERT_EQ(values.size(), n * rest * 3);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < rest * 3; ++j) {
            const float expected = j < kept * 3 ? sh_value(i, j) : 0.0f;
            ASSERT_EQ(values[i * rest * 3 + j], expected) << "row " << i << " column " << j;
        }
    }
}

TEST_F(SplatDataTest, DefaultModelIsEmpty) {
    const SplatData model;
    EXPECT_FALSE(model.has_deleted_mask());
    EXPECT_FALSE(model.has_frozen_ranges());
    EXPECT_FALSE(model.has_tensor_allocator());
    EXPECT_FALSE(model.has_capacity_ensure());
    EXPECT_EQ(model.get_active_sh_degree(), 0);
    EXPECT_EQ(model.get_max_sh_degree(), 0);
    EXPECT_EQ(model.get_scene_scale(), 0.0f);
    EXPECT_EQ(model.deleted_count(), 0u);
    EXPECT_EQ(model.deleted_mask_version(), 0u);
    EXPECT_EQ(model.param_layout_generation(), 0u);
    EXPECT_EQ(model.lod_tree(), nullptr);
    EXPECT_FALSE(model.means().is_valid());
    EXPECT_FALSE(model.shN().is_valid());
    EXPECT_THROW((void)model.size(), std::out_of_range);
}

TEST_F(SplatDataTest, ConstructorKeepsTensorsAndNamesThem) {
    const SplatData model = make_model(5, 1, std::nullopt, Layout::Canonical, 2.5f);
    EXPECT_EQ(model.size(), 5u);
    EXPECT_EQ(model.get_active_sh_degree(), 1);
    EXPECT_EQ(model.get_max_sh_degree(), 1);
    EXPECT_EQ(model.get_scene_scale(), 2.5f);
    EXPECT_EQ(model.means().name(), "splat.positions");
    EXPECT_EQ(model.sh0().name(), "splat.sh0");
    EXPECT_EQ(model.shN().name(), "splat.shN");
    EXPECT_EQ(model.scaling_raw().name(), "splat.scaling");
    EXPECT_EQ(model.rotation_raw().name(), "splat.rotation");
    EXPECT_EQ(model.opacity_raw().name(), "splat.opacity");
    EXPECT_TRUE(model.get_means().shares_storage_with(model.means()));
    EXPECT_TRUE(model.means_raw().shares_storage_with(model.means()));
}

TEST_F(SplatDataTest, ThirtyThreeRowsOfDegreeOneTake768SwizzledFloats) {
    const SplatData model = make_model(33, 1);
    EXPECT_EQ(model.shN().dtype(), DataType::Float32);
    EXPECT_EQ(model.shN().ndim(), 1u);
    EXPECT_EQ(model.shN().numel(), 768u);
    EXPECT_EQ(model.shN().device(), Device::CUDA);
    // Column j of row i sits at ((quads * (i / 32) + j / 4) * 32 + i % 32) * 4 + j % 4, quads 3.
    const std::vector<float> raw = model.shN().to_vector();
    for (std::uint64_t i = 0; i < 33; ++i) {
        for (std::uint64_t j = 0; j < 9; ++j) {
            EXPECT_EQ(raw[((3 * (i / 32) + j / 4) * 32 + i % 32) * 4 + j % 4], sh_value(i, j)) << i << "," << j;
        }
    }
    expect_coefficients(model, 33, 3, 3);
}

TEST_F(SplatDataTest, DegreeZeroStoresNoCoefficientsWhateverIsPassed) {
    struct Case {
        const char* what;
        Tensor shN;
        Layout layout;
    };
    const std::uint64_t n = 40;
    std::vector<Case> cases;
    cases.push_back({"canonical [N,3,3]", canonical_sh(n, 3), Layout::Canonical});
    cases.push_back({"canonical [N,9]", canonical_sh(n, 3).reshape({40, 9}), Layout::Canonical});
    cases.push_back({"no tensor", Tensor{}, Layout::Canonical});
    cases.push_back({"no tensor, swizzled", Tensor{}, Layout::Swizzled});
    cases.push_back({"swizzled storage of degree 1", zeros_swizzled_shN(n, n, 3), Layout::Swizzled});
    cases.push_back({"unknown layout", canonical_sh(n, 3), static_cast<Layout>(7)});
    for (Case& c : cases) {
        const SplatData model = make_model(n, 0, std::move(c.shN), c.layout);
        EXPECT_TRUE(model.shN().is_valid()) << c.what;
        EXPECT_EQ(model.shN().ndim(), 1u) << c.what;
        EXPECT_EQ(model.shN().numel(), 0u) << c.what;
        EXPECT_EQ(model.shN().dtype(), DataType::Float32) << c.what;
        EXPECT_EQ(model.get_max_sh_degree(), 0) << c.what;
        EXPECT_EQ(model.shN_canonical().shape(), TensorShape({n, 0, 3})) << c.what;
    }
}

TEST_F(SplatDataTest, CanonicalInputWiderThanTheDegreeKeepsTheFirstCoefficients) {
    const SplatData model = make_model(37, 1, canonical_sh(37, 15));
    EXPECT_EQ(model.shN().numel(), swizzled_shN_elements(37, 3));
    const std::vector<float> values = canonical_values(model);
    for (std::uint64_t i = 0; i < 37; ++i) {
        for (std::uint64_t j = 0; j < 9; ++j) ASSERT_EQ(values[i * 9 + j], sh_value(i, j));
    }
}

TEST_F(SplatDataTest, CanonicalInputNarrowerThanTheDegreeIsPaddedWithZeros) {
    const SplatData model = make_model(37, 3, canonical_sh(37, 3));
    EXPECT_EQ(model.get_max_sh_degree(), 3);
    EXPECT_EQ(model.get_active_sh_degree(), 3);
    EXPECT_EQ(model.shN().numel(), swizzled_shN_elements(37, 15));
    expect_coefficients(model, 37, 15, 3);
}

TEST_F(SplatDataTest, CanonicalTwoDimensionalInputIsAccepted) {
    const SplatData model = make_model(20, 2, canonical_sh(20, 8).reshape({20, 24}));
    expect_coefficients(model, 20, 8, 8);
}

TEST_F(SplatDataTest, CanonicalInputMayBeAStridedView) {
    // [3, n, 3] transposed to [n, 3, 3]: same values as canonical_sh, not contiguous.
    const std::uint64_t n = 35;
    std::vector<float> values(n * 9);
    for (std::uint64_t k = 0; k < 3; ++k) {
        for (std::uint64_t i = 0; i < n; ++i) {
            for (std::uint64_t c = 0; c < 3; ++c) values[(k * n + i) * 3 + c] = sh_value(i, 3 * k + c);
        }
    }
    const Tensor strided = Tensor::from_vector(values, {3, n, 3}, Device::CUDA).transpose(0, 1);
    ASSERT_FALSE(strided.is_contiguous());
    expect_coefficients(make_model(n, 1, strided), n, 3, 3);
}

TEST_F(SplatDataTest, MovingIntoAModelOverViewsRebindsInsteadOfWritingThrough) {
    const Tensor backing = Tensor::zeros({8, 3}, Device::CUDA);
    const Tensor view = backing.slice(0, 0, 4);
    ASSERT_TRUE(view.is_view());
    SplatData target(0, view, Tensor::zeros({4, 1, 3}), Tensor{}, Tensor::zeros({4, 3}), Tensor::zeros({4, 4}),
                     Tensor::zeros({4, 1}), 1.0f);
    target = make_model(4, 0);
    for (float v : backing.to_vector()) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(target.means().to_vector()[4], 2.0f);
}

TEST_F(SplatDataTest, CanonicalInputWithTooFewRowsIsRefused) {
    EXPECT_THROW((void)make_model(20, 1, canonical_sh(19, 3)), std::invalid_argument);
}

TEST_F(SplatDataTest, SwizzledStorageOfAHigherDegreeIsRelaidForTheDegree) {
    const SplatData source = make_model(45, 3);
    const SplatData model = make_model(45, 1, source.shN(), Layout::Swizzled);
    EXPECT_EQ(model.get_max_sh_degree(), 1);
    EXPECT_EQ(model.shN().numel(), swizzled_shN_elements(45, 3));
    expect_coefficients(model, 45, 3, 3);
}

TEST_F(SplatDataTest, SwizzledStorageOfALowerDegreeIsRelaidAndPadded) {
    const SplatData source = make_model(45, 1);
    const SplatData model = make_model(45, 3, source.shN(), Layout::Swizzled);
    EXPECT_EQ(model.get_max_sh_degree(), 3);
    EXPECT_EQ(model.get_active_sh_degree(), 3);
    EXPECT_EQ(model.shN().numel(), swizzled_shN_elements(45, 15));
    expect_coefficients(model, 45, 15, 3);
}

TEST_F(SplatDataTest, Q16CodesOfDegreeOneLowerTheModelAndAreRetained) {
    const std::uint64_t n = 70;
    const Tensor codes = Tensor::zeros({q16_elements(n, 3)}, Device::CUDA, DataType::Float16);
    ASSERT_EQ(codes.numel(), 3u * 3u * 96u);
    const SplatData model = make_model(n, 3, codes, Layout::Swizzled);
    EXPECT_EQ(model.get_max_sh_degree(), 1);
    EXPECT_EQ(model.get_active_sh_degree(), 1);
    EXPECT_TRUE(model.shN().shares_storage_with(codes));
    EXPECT_EQ(model.shN().name(), "splat.shN");
}

TEST_F(SplatDataTest, CanonicalLayoutWithTheSwizzledLengthIsAdoptedAsStored) {
    const SplatData source = make_model(50, 2);
    const Tensor storage = source.shN();
    const SplatData model = make_model(50, 2, storage, Layout::Canonical);
    EXPECT_TRUE(model.shN().shares_storage_with(storage));
    expect_coefficients(model, 50, 8, 8);
}

TEST_F(SplatDataTest, StorageOfNoKnownSizeIsReplacedByZeros) {
    const SplatData model = make_model(50, 2, Tensor::ones({17}, Device::CUDA), Layout::Swizzled);
    EXPECT_EQ(model.get_max_sh_degree(), 2);
    EXPECT_EQ(model.shN().numel(), swizzled_shN_elements(50, 8));
    expect_coefficients(model, 50, 8, 0);
}

TEST_F(SplatDataTest, StorageRoomFollowsTheCapacityOfMeans) {
    const std::uint64_t n = 10;
    Tensor means = Tensor::zeros_direct({n, 3}, 100, Device::CUDA, DataType::Float32);
    const SplatData model(2, means, Tensor::zeros({n, 1, 3}), canonical_sh(n, 8), Tensor::zeros({n, 3}),
                          Tensor::zeros({n, 4}), Tensor::zeros({n, 1}), 1.0f, Layout::Canonical);
    EXPECT_EQ(model.shN().numel(), swizzled_shN_elements(n, 8));
    EXPECT_GE(model.shN().capacity(), swizzled_shN_elements(100, 8));
    expect_coefficients(model, n, 8, 8);
}

TEST_F(SplatDataTest, ActivatedGetters) {
    const std::uint64_t n = 3;
    const Tensor rotation = Tensor::from_vector({0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 3.0f, 0.0f,
                                                 4.0f},
                                                {n, 4}, Device::CUDA);
    const Tensor scaling = Tensor::from_vector({0.0f, 1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 2.0f, 2.0f, 2.0f}, {n, 3},
                                               Device::CUDA);
    const SplatData model(0, Tensor::zeros({n, 3}), Tensor::zeros({n, 1, 3}), Tensor{}, scaling, rotation,
                          Tensor::zeros({n, 1}), 1.0f);

    const std::vector<float> q = model.get_rotation().to_vector();
    const std::vector<float> expected_q{0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.6f, 0.0f, 0.8f};
    ASSERT_EQ(q.size(), expected_q.size());
    for (std::size_t i = 0; i < q.size(); ++i) EXPECT_FLOAT_EQ(q[i], expected_q[i]) << i;

    const Tensor opacity = model.get_opacity();
    EXPECT_EQ(opacity.shape(), TensorShape({n}));
    for (float v : opacity.to_vector()) EXPECT_EQ(v, 0.5f);

    const std::vector<float> s = model.get_scaling().to_vector();
    EXPECT_FLOAT_EQ(s[1], std::exp(1.0f));
    EXPECT_FLOAT_EQ(s[2], std::exp(-1.0f));
    EXPECT_FLOAT_EQ(s[8], std::exp(2.0f));
}

TEST_F(SplatDataTest, RestCoefficientCountsCapAtDegreeThree) {
    struct Case {
        std::int32_t degree;
        std::uint64_t rest;
    };
    for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{1, 3}, Case{2, 8}, Case{3, 15}, Case{5, 15}}) {
        const SplatData model = make_model(4, c.degree, Tensor{});
        EXPECT_EQ(model.active_sh_coeffs_rest(), c.rest) << c.degree;
        EXPECT_EQ(model.max_sh_coeffs_rest(), c.rest) << c.degree;
    }
}

TEST_F(SplatDataTest, EnsureParamCapacity) {
    SplatData model = make_model(4, 0);
    bool changed = true;
    // No hook and too little room.
    EXPECT_FALSE(model.ensure_param_capacity(1000, &changed));
    EXPECT_FALSE(changed);

    int calls = 0;
    model.set_capacity_ensure([&](std::uint64_t rows) {
        ++calls;
        model.note_param_layout_changed();
        return rows < 5000;
    });
    ASSERT_TRUE(model.has_capacity_ensure());
    changed = false;
    EXPECT_TRUE(model.ensure_param_capacity(1000, &changed));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(model.ensure_param_capacity(6000, nullptr));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(model.param_layout_generation(), 2u);

    // Room already there: the hook is not asked.
    SplatData roomy(0, Tensor::zeros_direct({4, 3}, 64), Tensor::zeros({4, 1, 3}), Tensor{}, Tensor::zeros({4, 3}),
                    Tensor::zeros({4, 4}), Tensor::zeros({4, 1}), 1.0f);
    roomy.set_capacity_ensure([&](std::uint64_t) {
        ++calls;
        return false;
    });
    changed = true;
    EXPECT_TRUE(roomy.ensure_param_capacity(64, &changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(calls, 2);

    const SplatData::CapacityEnsure released = roomy.release_capacity_ensure();
    EXPECT_TRUE(static_cast<bool>(released));
    EXPECT_FALSE(roomy.has_capacity_ensure());
}

TEST_F(SplatDataTest, AllocateNamedParamUsesTheAllocatorWhenInstalled) {
    SplatData model = make_model(4, 0);
    const Tensor plain = model.allocate_named_param({4, 3}, 16, DataType::Float32, "SplatData.means");
    EXPECT_EQ(plain.name(), "SplatData.means");
    EXPECT_EQ(plain.shape(), TensorShape({4, 3}));
    EXPECT_GE(plain.capacity(), 16u);
    EXPECT_EQ(plain.device(), Device::CUDA);
    for (float v : plain.to_vector()) EXPECT_EQ(v, 0.0f);

    std::vector<std::string> asked;
    model.set_tensor_allocator([&](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                   std::string_view name) {
        asked.push_back(std::string(name) + "/" + std::to_string(capacity));
        return Tensor::full(shape, 7.0f, Device::CUDA, dtype);
    });
    ASSERT_TRUE(model.has_tensor_allocator());
    const Tensor given = model.allocate_named_param({2, 4}, 9, DataType::Float32, "SplatData.rotation");
    EXPECT_EQ(given.name(), "SplatData.rotation");
    EXPECT_EQ(given.to_vector()[0], 7.0f);
    EXPECT_EQ(asked, std::vector<std::string>{"SplatData.rotation/9"});

    model.set_tensor_allocator({});
    EXPECT_FALSE(model.has_tensor_allocator());
}

TEST_F(SplatDataTest, MovingTakesEverythingAndLeavesTheSourceEmpty) {
    SplatData source = make_model(6, 2, std::nullopt, Layout::Canonical, 3.0f);
    source.set_frozen_ranges({{0, 2}, {4, 1}});
    source.set_tensor_allocator([](const TensorShape& s, std::uint64_t, DataType d, std::string_view) {
        return Tensor::zeros(s, Device::CUDA, d);
    });
    source.set_capacity_ensure([](std::uint64_t) { return true; });
    source.set_lod_tree(std::make_unique<SplatLodTree>());
    source.note_param_layout_changed();
    source.notify_deleted_mask_changed();

    SplatData moved(std::move(source));
    EXPECT_EQ(moved.size(), 6u);
    EXPECT_EQ(moved.get_max_sh_degree(), 2);
    EXPECT_EQ(moved.get_scene_scale(), 3.0f);
    EXPECT_EQ(moved.frozen_ranges().size(), 2u);
    EXPECT_TRUE(moved.has_tensor_allocator());
    EXPECT_TRUE(moved.has_capacity_ensure());
    EXPECT_NE(moved.lod_tree(), nullptr);
    EXPECT_EQ(moved.param_layout_generation(), 1u);
    EXPECT_EQ(moved.deleted_mask_version(), 1u);

    EXPECT_EQ(source.get_active_sh_degree(), 0);
    EXPECT_EQ(source.get_max_sh_degree(), 0);
    EXPECT_EQ(source.get_scene_scale(), 0.0f);
    EXPECT_FALSE(source.has_frozen_ranges());
    EXPECT_FALSE(source.has_tensor_allocator());
    EXPECT_FALSE(source.has_capacity_ensure());
    EXPECT_EQ(source.lod_tree(), nullptr);
    EXPECT_EQ(source.param_layout_generation(), 0u);
    EXPECT_EQ(source.deleted_mask_version(), 0u);
    EXPECT_FALSE(source.means().is_valid());
    EXPECT_FALSE(source.shN().is_valid());

    SplatData target = make_model(2, 0);
    target = std::move(moved);
    EXPECT_EQ(target.size(), 6u);
    EXPECT_EQ(target.frozen_ranges(), (std::vector<SplatData::FrozenRange>{{0, 2}, {4, 1}}));
    EXPECT_NE(target.lod_tree(), nullptr);
    EXPECT_EQ(target.deleted_mask_version(), 1u);
    EXPECT_EQ(moved.deleted_mask_version(), 0u);
    EXPECT_FALSE(moved.has_frozen_ranges());
    EXPECT_EQ(moved.param_layout_generation(), 0u);
    EXPECT_FALSE(moved.means().is_valid());

    SplatData& alias = target;
    target = std::move(alias);
    EXPECT_EQ(target.size(), 6u);
}

TEST_F(SplatDataTest, CloneIsDeepAndLeavesOutRangesHooksAndTree) {
    SplatData source = make_model(40, 1, std::nullopt, Layout::Canonical, 4.0f);
    source.set_frozen_ranges({{0, 3}});
    source.set_lod_tree(std::make_unique<SplatLodTree>());
    source.set_capacity_ensure([](std::uint64_t) { return true; });
    source.densification_info() = Tensor::ones({40}, Device::CUDA);
    source.notify_deleted_mask_changed();

    SplatData copy = source.clone();
    EXPECT_EQ(copy.size(), 40u);
    EXPECT_EQ(copy.get_max_sh_degree(), 1);
    EXPECT_EQ(copy.get_scene_scale(), 4.0f);
    EXPECT_FALSE(copy.has_frozen_ranges());
    EXPECT_EQ(copy.lod_tree(), nullptr);
    EXPECT_FALSE(copy.has_capacity_ensure());
    EXPECT_EQ(copy.deleted_mask_version(), 0u);
    EXPECT_EQ(copy.densification_info().name(), "splat.densification_info");
    EXPECT_FALSE(copy.means().shares_storage_with(source.means()));
    EXPECT_FALSE(copy.shN().shares_storage_with(source.shN()));
    EXPECT_GE(copy.shN().capacity(), copy.shN().numel());
    expect_coefficients(copy, 40, 3, 3);
}

TEST_F(SplatDataTest, HalfNonShAttributesAreReported) {
    SplatData model = make_model(3, 0);
    EXPECT_FALSE(model.non_sh_attrs_f16());
    model.scaling_raw() = model.scaling_raw().to(DataType::Float16);
    model.rotation_raw() = model.rotation_raw().to(DataType::Float16);
    EXPECT_FALSE(model.non_sh_attrs_f16());
    model.opacity_raw() = model.opacity_raw().to(DataType::Float16);
    EXPECT_TRUE(model.non_sh_attrs_f16());
}

} // namespace
