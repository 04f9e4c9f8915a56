#include "core/splat_data_transform.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/log_capture.hpp"
#include "core/splat_data.hpp"
#include "core/splat_rows_fixture.hpp"

namespace {

using namespace vnh::core;
using namespace vnh::core::testing;
using Range = SplatData::FrozenRange;

// The shuffle as its rule reads: forward Fisher-Yates, MT19937 seeded with the seed's 32
// bits, a draw v for bound b = i + 1 accepted when v / b < (2^32 - 1) / b or when
// (2^32 - 1) mod b == i.
std::vector<std::uint64_t> reference_permutation(std::uint32_t n, std::int32_t seed) {
    std::vector<std::uint64_t> perm(n);
    std::iota(perm.begin(), perm.end(), 0);
    std::mt19937 mt(static_cast<std::uint32_t>(seed));
    const std::uint64_t top = 4294967295u;
    for (std::uint64_t i = 1; i < n; ++i) {
        const std::uint64_t b = i + 1;
        std::uint64_t v = mt();
        while (!(v / b < top / b || top % b == i)) v = mt();
        std::swap(perm[i], perm[v % b]);
    }
    return perm;
}

std::vector<std::uint64_t> rows_of_model(const SplatData& model) {
    // Fixture row r has x = r.
    std::vector<std::uint64_t> rows;
    const auto means = host_values(model.means());
    for (std::size_t i = 0; i < means.size(); i += 3) rows.push_back(static_cast<std::uint64_t>(means[i]));
    return rows;
}

class SplatDataTransformTest : public ExactFixtureRowsTest {};

// ---- extract_by_mask ----------------------------------------------------------------------------

TEST_F(SplatDataTransformTest, ExtractGivesAnEmptyModelForUnusableInput) {
    SplatData model = fixture_model(4, 1);
    struct Case {
        const char* name;
        const SplatData* source;
        Tensor mask;
    };
    SplatData empty;
    const std::vector<Case> cases = {
        {"wrong length", &model, cuda_mask({true, true, false})},
        {"all false", &model, cuda_mask({false, false, false, false})},
        {"invalid mask", &model, Tensor()},
        {"empty source", &empty, cuda_mask({true})},
    };
    for (const Case& c : cases) {
        const SplatData result = extract_by_mask(*c.source, c.mask);
        EXPECT_FALSE(result.means().is_valid()) << c.name;
    }
}

TEST_F(SplatDataTransformTest, ExtractSelectsRowsInOrder) {
    SplatData model = fixture_model(40, 3, 7.5f);
    model.set_active_sh_degree(2);
    model.set_frozen_ranges({{0, 3}});
    (void)model.soft_delete(cuda_mask(std::vector<bool>(40, true)));
    std::vector<bool> mask(40, false);
    for (const std::uint64_t r : {1u, 5u, 33u, 39u}) mask[r] = true;

    const SplatData result = extract_by_mask(model, cuda_mask(mask));

    expect_fixture_rows(result, {1, 5, 33, 39});
    EXPECT_EQ(result.get_max_sh_degree(), 3);
    EXPECT_EQ(result.get_active_sh_degree(), 2);
    EXPECT_FLOAT_EQ(result.get_scene_scale(), 7.5f);
    EXPECT_FALSE(result.has_deleted_mask());
    EXPECT_FALSE(result.has_frozen_ranges());
    EXPECT_FALSE(result.has_tensor_allocator());
    EXPECT_EQ(result.means().name(), "splat.positions");
    EXPECT_EQ(result.shN().name(), "splat.shN");
    // The source is untouched.
    EXPECT_EQ(model.size(), 40u);
}

TEST_F(SplatDataTransformTest, ExtractAcceptsHostAndNonBoolMasks) {
    SplatData model = fixture_model(5, 1);
    const Tensor mask = Tensor::from_vector(std::vector<float>{0, 1, 0, 3, 0}, TensorShape{5}, Device::CPU);
    const SplatData result = extract_by_mask(model, mask);
    expect_fixture_rows(result, {1, 3});
}

TEST_F(SplatDataTransformTest, ExtractCopiesTheLodTreeOnlyWhenEveryRowIsSelected) {
    SplatData model = fixture_model(6, 1);
    auto tree = std::make_unique<SplatLodTree>();
    tree->child_count = {2, 0, 0};
    tree->source_path = L"tree.rad";
    tree->built = true;
    model.set_lod_tree(std::move(tree));

    const SplatData all = extract_by_mask(model, cuda_mask(std::vector<bool>(6, true)));
    ASSERT_NE(all.lod_tree(), nullptr);
    EXPECT_NE(all.lod_tree(), model.lod_tree());
    EXPECT_EQ(all.lod_tree()->child_count, model.lod_tree()->child_count);
    EXPECT_EQ(all.lod_tree()->source_path, L"tree.rad");
    expect_fixture_rows(all, iota_rows(6));

    const SplatData most = extract_by_mask(model, cuda_mask({true, true, true, true, true, false}));
    EXPECT_EQ(most.lod_tree(), nullptr);
}

TEST_F(SplatDataTransformTest, ExtractOfDegreeZeroHasNoRestCoefficients) {
    SplatData model = fixture_model(5, 0);
    const SplatData result = extract_by_mask(model, cuda_mask({true, false, true, false, false}));
    expect_fixture_rows(result, {0, 2});
    EXPECT_EQ(result.shN().numel(), 0u);
}

TEST_F(SplatDataTransformTest, ExtractFromQuantisedStorage) {
    ScopedShQuant quant(true);
    SplatData model = fixture_model(64, 1);
    ASSERT_TRUE(model.apply_shN_value_quant());
    std::vector<bool> mask(64, false);
    mask[3] = mask[40] = true;
    const SplatData result = extract_by_mask(model, cuda_mask(mask));
    EXPECT_TRUE(result.shN_value_quantized());
    const auto expected = fixture_row_values({3, 40}, 3).rest;
    const auto actual = host_values(result.shN_canonical());
    ASSERT_EQ(actual.size(), expected.size());
    // Two encodings, each off by at most half a code step of its cell's value range.
    const float step = 6308.0f / 65535.0f;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], step) << i;
}

// ---- random_choose ------------------------------------------------------------------------------

TEST_F(SplatDataTransformTest, RandomChooseLeavesTheModelForUnusableCounts) {
    struct Case {
        std::int32_t count;
        const char* log;
        bool warn;
    };
    const std::vector<Case> cases = {
        {10, "num_splat (10) >= total points (10), keeping all data", false},
        {11, "num_splat (11) >= total points (10), keeping all data", false},
        {0, "num_splat must be positive, got 0", true},
        {-3, "num_splat must be positive, got -3", true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SplatData model = fixture_model(10, 1);
        random_choose(model, c.count, 1);
        expect_fixture_rows(model, iota_rows(10));
        EXPECT_FLOAT_EQ(model.get_scene_scale(), 2.5f);
        const auto lines = log.matching(c.log);
        ASSERT_EQ(lines.size(), 1u) << c.log;
        EXPECT_EQ(lines[0].level, c.warn ? LogLevel::Warn : LogLevel::Debug) << c.log;
    }
    LogCapture log;
    SplatData empty;
    random_choose(empty, 3, 1);
    EXPECT_EQ(log.matching("Cannot choose from invalid or empty SplatData").size(), 1u);
}

TEST_F(SplatDataTransformTest, RandomChooseFollowsTheSeededShuffle) {
    for (const std::int32_t seed : {0, 42, -7, 123456789}) {
        SplatData model = fixture_model(50, 2);
        random_choose(model, 12, seed);
        const auto perm = reference_permutation(50, seed);
        const std::vector<std::uint64_t> expected(perm.begin(), perm.begin() + 12);
        expect_fixture_rows(model, expected);
        EXPECT_EQ(model.size(), 12u) << seed;
    }
}

TEST_F(SplatDataTransformTest, RandomChooseIsRepeatableForASeed) {
    SplatData a = fixture_model(200, 1);
    SplatData b = fixture_model(200, 1);
    SplatData c = fixture_model(200, 1);
    random_choose(a, 20, 99);
    random_choose(b, 20, 99);
    random_choose(c, 20, 100);
    EXPECT_EQ(rows_of_model(a), rows_of_model(b));
    EXPECT_NE(rows_of_model(a), rows_of_model(c));
}

TEST_F(SplatDataTransformTest, RandomChooseKeepsFrozenRowsFirst) {
    SplatData model = fixture_model(100, 1);
    model.set_frozen_ranges({{0, 5}});
    random_choose(model, 10, 5);

    const auto rows = rows_of_model(model);
    ASSERT_EQ(rows.size(), 10u);
    const auto perm = reference_permutation(100, 5);
    std::vector<std::uint64_t> frozen_in_order;
    std::vector<std::uint64_t> others_in_order;
    for (const std::uint64_t r : perm) (r < 5 ? frozen_in_order : others_in_order).push_back(r);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rows[i], frozen_in_order[i]) << i;
    for (std::size_t i = 5; i < 10; ++i) EXPECT_EQ(rows[i], others_in_order[i - 5]) << i;
    EXPECT_EQ(model.frozen_ranges(), (std::vector<Range>{{0, 5}}));
}

TEST_F(SplatDataTransformTest, RandomChooseWithMoreFrozenRowsThanRequested) {
    LogCapture log;
    SplatData model = fixture_model(100, 1);
    model.set_frozen_ranges({{0, 20}});
    random_choose(model, 10, 3);
    for (const std::uint64_t r : rows_of_model(model)) EXPECT_LT(r, 20u);
    EXPECT_EQ(model.size(), 10u);
    EXPECT_EQ(model.frozen_ranges(), (std::vector<Range>{{0, 10}}));
    EXPECT_EQ(log.matching("random_choose kept only frozen rows because requested count 10 is smaller than frozen count")
                  .size(),
              1u);
}

TEST_F(SplatDataTransformTest, RandomChooseCarriesTheDeletedMaskAndSideData) {
    SplatData model = fixture_model(30, 1);
    std::vector<bool> flags(30, false);
    for (std::uint64_t r = 0; r < 30; r += 3) flags[r] = true;
    (void)model.soft_delete(cuda_mask(flags));
    std::vector<float> info(30);
    std::iota(info.begin(), info.end(), 0.0f);
    model.densification_info() = cuda_floats(info, TensorShape{30});
    model.max_screen_share() = cuda_floats(info, TensorShape{30});
    const std::uint64_t version = model.deleted_mask_version();

    random_choose(model, 8, 11);

    const auto rows = rows_of_model(model);
    std::vector<bool> expected_flags;
    std::vector<float> expected_info;
    std::uint64_t expected_count = 0;
    for (const std::uint64_t r : rows) {
        expected_flags.push_back(r % 3 == 0);
        expected_count += r % 3 == 0 ? 1 : 0;
        expected_info.push_back(static_cast<float>(r));
    }
    EXPECT_EQ(host_flags(model.deleted()), expected_flags);
    EXPECT_EQ(model.deleted().name(), "splat.deleted_mask");
    EXPECT_EQ(model.deleted_count(), expected_count);
    EXPECT_GT(model.deleted_mask_version(), version);
    EXPECT_EQ(host_values(model.densification_info()), expected_info);
    EXPECT_EQ(host_values(model.max_screen_share()), expected_info);
}

TEST_F(SplatDataTransformTest, RandomChooseSelectsColumnsOfTwoDimensionalSideData) {
    SplatData model = fixture_model(10, 0);
    std::vector<float> info(20);
    std::iota(info.begin(), info.end(), 0.0f);
    model.densification_info() = cuda_floats(info, TensorShape{2, 10});
    random_choose(model, 4, 8);
    const auto rows = rows_of_model(model);
    std::vector<float> expected;
    for (const std::uint64_t k : {0u, 1u}) {
        for (const std::uint64_t r : rows) expected.push_back(static_cast<float>(k * 10 + r));
    }
    EXPECT_EQ(host_values(model.densification_info()), expected);
}

TEST_F(SplatDataTransformTest, RandomChooseReconcilesAMaskOfAnotherLength) {
    SplatData model = fixture_model(10, 0);
    model.deleted() = Tensor::ones_bool(TensorShape{3}, Device::CUDA);
    random_choose(model, 5, 2);
    EXPECT_EQ(host_flags(model.deleted()), (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(model.deleted_count(), 3u);
}

TEST_F(SplatDataTransformTest, RandomChooseRecomputesTheSceneScale) {
    // Frozen rows 0-2 are the ones kept: positions (0,0,0), (1,10,100), (2,20,200) lie on one
    // line, distances from their centre |c|, 0, |c| with |c| = |(1,10,100)|.
    SplatData model = fixture_model(6, 0);
    model.set_frozen_ranges({{0, 3}});
    random_choose(model, 3, 4);
    EXPECT_NEAR(model.get_scene_scale(), std::sqrt(1.0f + 100.0f + 10000.0f), 1e-3);

    SplatData single = fixture_model(6, 0, 4.25f);
    random_choose(single, 1, 4);
    EXPECT_FLOAT_EQ(single.get_scene_scale(), 4.25f);
}

TEST_F(SplatDataTransformTest, RandomChooseSceneScaleOfThreePointsOnALine) {
    SplatData model(0, cuda_floats({0, 0, 0, 1, 0, 0, 2, 0, 0, 9, 9, 9}, TensorShape{4, 3}),
                    Tensor::zeros(TensorShape{4, 1, 3}, Device::CUDA), Tensor(),
                    Tensor::zeros(TensorShape{4, 3}, Device::CUDA), Tensor::ones(TensorShape{4, 4}, Device::CUDA),
                    Tensor::zeros(TensorShape{4, 1}, Device::CUDA), 5.0f);
    model.set_frozen_ranges({{0, 3}});
    random_choose(model, 3, 0);
    EXPECT_FLOAT_EQ(model.get_scene_scale(), 1.0f);
}

TEST_F(SplatDataTransformTest, RandomChooseKeepsLayoutGenerationAndTree) {
    SplatData model = fixture_model(10, 0);
    model.note_param_layout_changed();
    model.set_lod_tree(std::make_unique<SplatLodTree>());
    const SplatLodTree* tree = model.lod_tree();
    random_choose(model, 4, 1);
    EXPECT_EQ(model.param_layout_generation(), 1u);
    EXPECT_EQ(model.lod_tree(), tree);
}

TEST_F(SplatDataTransformTest, RandomChooseMovesRowsIntoAllocatorStorage) {
    SplatData model = fixture_model(40, 1);
    model.means().reserve(64);
    std::vector<std::string> names;
    std::vector<std::uint64_t> capacities;
    model.set_tensor_allocator([&](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                   std::string_view name) {
        names.emplace_back(name);
        capacities.push_back(capacity);
        return Tensor::zeros_direct(shape, capacity, Device::CUDA, dtype);
    });
    random_choose(model, 9, 6);

    const auto perm = reference_permutation(40, 6);
    expect_fixture_rows(model, std::vector<std::uint64_t>(perm.begin(), perm.begin() + 9));
    EXPECT_EQ(names, (std::vector<std::string>{"SplatData.means", "SplatData.sh0", "SplatData.scaling",
                                               "SplatData.rotation", "SplatData.opacity", "SplatData.shN"}));
    EXPECT_EQ(capacities[0], 64u);
    EXPECT_EQ(capacities[5], swizzled_shN_elements(64, 3));
    EXPECT_EQ(model.means().capacity(), 64u);
    EXPECT_EQ(model.shN().name(), "SplatData.shN");
}

TEST_F(SplatDataTransformTest, RandomChooseLeavesTheModelUnchangedWhenAllocationFails) {
    // Once while the new tensors are built, once while the model takes them over.
    for (const int failing_call : {3, 6}) {
        SplatData model = fixture_model(30, 1);
        model.set_frozen_ranges({{2, 4}});
        (void)model.soft_delete(cuda_mask(std::vector<bool>(30, false)));
        model.densification_info() = Tensor::zeros(TensorShape{30}, Device::CUDA);
        int calls = 0;
        model.set_tensor_allocator([&](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                       std::string_view) -> Tensor {
            if (++calls == failing_call) throw std::runtime_error("allocator refused");
            return Tensor::zeros_direct(shape, capacity, Device::CUDA, dtype);
        });
        const void* means_storage = model.means().data_ptr();
        const void* shN_storage = model.shN().data_ptr();

        EXPECT_THROW(random_choose(model, 7, 1), std::runtime_error) << failing_call;

        EXPECT_EQ(calls, failing_call);
        expect_fixture_rows(model, iota_rows(30));
        EXPECT_EQ(model.means().data_ptr(), means_storage);
        EXPECT_EQ(model.shN().data_ptr(), shN_storage);
        EXPECT_EQ(model.frozen_ranges(), (std::vector<Range>{{2, 4}}));
        EXPECT_EQ(model.deleted().numel(), 30u);
        EXPECT_EQ(model.densification_info().numel(), 30u);
        EXPECT_FLOAT_EQ(model.get_scene_scale(), 2.5f);
    }
}

TEST_F(SplatDataTransformTest, UndersizedShStorageIsRefusedWithoutReadingPastIt) {
    SplatData model = fixture_model(40, 1);
    model.shN() = Tensor::zeros(TensorShape{128}, Device::CUDA);
    std::string error;
    try {
        random_choose(model, 5, 1);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "random_choose: shN storage is smaller than its row count needs");
    EXPECT_EQ(model.size(), 40u);
    EXPECT_THROW((void)extract_by_mask(model, cuda_mask(std::vector<bool>(40, true))), std::runtime_error);
}

// ---- reserve_capacity ---------------------------------------------------------------------------

TEST_F(SplatDataTransformTest, ReserveCapacityGrowsEveryParameterTensor) {
    SplatData model = fixture_model(20, 2);
    model.reserve_capacity(100);
    EXPECT_EQ(model.means().capacity(), 100u);
    EXPECT_EQ(model.sh0().capacity(), 100u);
    EXPECT_EQ(model.scaling_raw().capacity(), 100u);
    EXPECT_EQ(model.rotation_raw().capacity(), 100u);
    EXPECT_EQ(model.opacity_raw().capacity(), 100u);
    EXPECT_EQ(model.shN().capacity(), swizzled_shN_elements(100, 8));
    expect_fixture_rows(model, iota_rows(20));
    EXPECT_EQ(model.means().name(), "splat.positions");
    EXPECT_EQ(model.shN().name(), "splat.shN");
}

TEST_F(SplatDataTransformTest, ReserveCapacityWithEnoughRoomChangesNothing) {
    SplatData model = fixture_model(20, 1);
    model.reserve_capacity(64);
    const void* means_storage = model.means().data_ptr();
    const void* shN_storage = model.shN().data_ptr();
    model.reserve_capacity(64);
    model.reserve_capacity(10);
    EXPECT_EQ(model.means().data_ptr(), means_storage);
    EXPECT_EQ(model.shN().data_ptr(), shN_storage);
    model.reserve_capacity(0);
    EXPECT_EQ(model.means().data_ptr(), means_storage);
}

TEST_F(SplatDataTransformTest, ReserveCapacityLeavesRendererStorageToItsOwner) {
    for (const char* kind : {"splat.exportable", "vulkan_external_buffer"}) {
        LogCapture log;
        SplatData model = fixture_model(8, 0);
        auto block = std::make_shared<Tensor>(Tensor::ones(TensorShape{8, 3}, Device::CUDA));
        void* memory = block->data_ptr();
        model.means() = Tensor::from_external_owner(memory, TensorShape{8, 3}, Device::CUDA, DataType::Float32, block,
                                                    8, std::nullopt, std::string(kind));
        model.reserve_capacity(32);
        EXPECT_EQ(model.means().data_ptr(), memory) << kind;
        EXPECT_EQ(model.means().capacity(), 8u) << kind;
        EXPECT_GE(model.sh0().capacity(), 32u) << kind;
        EXPECT_EQ(log.matching(std::string("reserve_capacity: skip grow of renderer-backed storage (kind=") + kind +
                               "); growth is owned by capacity_ensure/migrate")
                      .size(),
                  1u)
            << kind;
    }
}

TEST_F(SplatDataTransformTest, ReserveCapacityReplacesOtherExternalStorage) {
    SplatData model = fixture_model(8, 0);
    Tensor direct = Tensor::zeros_direct(TensorShape{8, 3}, 8, Device::CUDA, DataType::Float32);
    direct.copy_from(model.means());
    direct.set_name("custom.means");
    ASSERT_FALSE(direct.external_storage_kind().empty());
    model.means() = direct;
    model.reserve_capacity(40);
    EXPECT_EQ(model.means().capacity(), 40u);
    EXPECT_EQ(model.means().name(), "custom.means");
    expect_fixture_rows(model, iota_rows(8));
}

TEST_F(SplatDataTransformTest, ReserveCapacityOfQuantisedStorage) {
    ScopedShQuant quant(true);
    SplatData model = fixture_model(100, 3);
    ASSERT_TRUE(model.apply_shN_value_quant());
    // 100 rows of 15 coefficients already take 3 * 15 * 128 = 5760 codes and one bounds pair.
    EXPECT_GE(std::max(model.shN().capacity(), model.shN().numel()), 5760u);
    model.reserve_capacity(300);
    EXPECT_EQ(model.shN().capacity(), 3u * 15u * 320u);
    const Tensor& bounds = model.shN_value_bounds();
    const bool paired = bounds.ndim() == 2;
    EXPECT_EQ(bounds.capacity() * (paired ? 2 : 1), 4u);
    EXPECT_TRUE(model.shN_value_quantized());
}

TEST_F(SplatDataTransformTest, ReserveCapacityLeavesTheModelUnchangedWhenAllocationFails) {
    for (const std::uint64_t failing : {1u, 3u, 6u}) {
        SplatData model = fixture_model(20, 1);
        std::vector<const void*> storage;
        for (const Tensor* t : {&model.means(), &model.sh0(), &model.scaling_raw(), &model.rotation_raw(),
                                &model.opacity_raw(), &model.shN()}) {
            storage.push_back(t->data_ptr());
        }
        vnh::cuda::testing::fail_nth_allocation(failing);
        EXPECT_ANY_THROW(model.reserve_capacity(500)) << failing;
        vnh::cuda::testing::fail_nth_allocation(0);
        (void)vnh::cuda::get_last_error();

        std::vector<const void*> after;
        for (const Tensor* t : {&model.means(), &model.sh0(), &model.scaling_raw(), &model.rotation_raw(),
                                &model.opacity_raw(), &model.shN()}) {
            after.push_back(t->data_ptr());
            EXPECT_LT(t->capacity(), 500u) << failing;
        }
        EXPECT_EQ(after, storage) << failing;
        expect_fixture_rows(model, iota_rows(20));
    }
}

}  // namespace
