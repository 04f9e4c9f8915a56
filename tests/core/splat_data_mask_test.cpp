#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log_capture.hpp"
#include "core/splat_data.hpp"
#include "core/splat_rows_fixture.hpp"

namespace {

using namespace vnh::core;
using namespace vnh::core::testing;
using Range = SplatData::FrozenRange;

std::vector<bool> flags_with(std::uint64_t n, const std::vector<std::uint64_t>& set) {
    std::vector<bool> flags(n, false);
    for (const std::uint64_t i : set) flags[i] = true;
    return flags;
}

class SplatDataMaskTest : public ExactFixtureRowsTest {};

// ---- soft_delete / undelete ---------------------------------------------------------------------

TEST_F(SplatDataMaskTest, SoftDeleteCreatesTheMaskAndReturnsTheNewlyDeletedRows) {
    SplatData model = fixture_model(5, 1);
    ASSERT_FALSE(model.has_deleted_mask());
    const std::uint64_t version = model.deleted_mask_version();

    const Tensor newly = model.soft_delete(cuda_mask(flags_with(5, {1, 3})));

    ASSERT_TRUE(model.has_deleted_mask());
    EXPECT_EQ(model.deleted().name(), "splat.deleted_mask");
    EXPECT_EQ(model.deleted().dtype(), DataType::Bool);
    EXPECT_TRUE(model.deleted_mask_matches_size());
    EXPECT_EQ(host_flags(model.deleted()), flags_with(5, {1, 3}));
    EXPECT_EQ(host_flags(newly), flags_with(5, {1, 3}));
    EXPECT_EQ(model.deleted_mask_version(), version + 1);
    // The cached count is only brought up to date on request.
    EXPECT_EQ(model.deleted_count(), 0u);
    model.refresh_deleted_count();
    EXPECT_EQ(model.deleted_count(), 2u);
}

TEST_F(SplatDataMaskTest, SoftDeleteUpdatesTheMaskInPlace) {
    SplatData model = fixture_model(4, 0);
    (void)model.soft_delete(cuda_mask(flags_with(4, {0})));
    const Tensor view = model.deleted();
    const void* storage = model.deleted().data_ptr();
    (void)model.soft_delete(cuda_mask(flags_with(4, {2})));
    EXPECT_EQ(model.deleted().data_ptr(), storage);
    EXPECT_EQ(host_flags(view), flags_with(4, {0, 2}));
}

TEST_F(SplatDataMaskTest, UndeleteOfTheReturnedRowsKeepsEarlierDeletions) {
    SplatData model = fixture_model(6, 1);
    (void)model.soft_delete(cuda_mask(flags_with(6, {0, 2})));
    const Tensor newly = model.soft_delete(cuda_mask(flags_with(6, {2, 4})));
    EXPECT_EQ(host_flags(newly), flags_with(6, {4}));
    EXPECT_EQ(host_flags(model.deleted()), flags_with(6, {0, 2, 4}));

    const std::uint64_t version = model.deleted_mask_version();
    model.undelete(newly);
    EXPECT_EQ(host_flags(model.deleted()), flags_with(6, {0, 2}));
    EXPECT_EQ(model.deleted_mask_version(), version + 1);
}

TEST_F(SplatDataMaskTest, SoftDeleteAcceptsNonBoolAndHostMasks) {
    SplatData model = fixture_model(3, 0);
    const Tensor host = Tensor::from_vector(std::vector<float>{0.0f, 2.0f, 0.0f}, TensorShape{3}, Device::CPU);
    (void)model.soft_delete(host);
    EXPECT_EQ(host_flags(model.deleted()), flags_with(3, {1}));
    EXPECT_TRUE(model.deleted_mask_matches_size());
}

TEST_F(SplatDataMaskTest, SoftDeleteRefusesUnusableInput) {
    {
        LogCapture log;
        SplatData empty;
        EXPECT_FALSE(empty.soft_delete(cuda_mask({true})).is_valid());
        EXPECT_EQ(log.matching("soft_delete: invalid or empty SplatData").size(), 1u);
        EXPECT_FALSE(empty.has_deleted_mask());
    }
    {
        LogCapture log;
        SplatData model = fixture_model(5, 0);
        const std::uint64_t version = model.deleted_mask_version();
        EXPECT_FALSE(model.soft_delete(cuda_mask(flags_with(3, {0}))).is_valid());
        EXPECT_EQ(log.matching("soft_delete: mask size 3 != SplatData size 5").size(), 1u);
        EXPECT_FALSE(model.has_deleted_mask());
        EXPECT_EQ(model.deleted_mask_version(), version);
        EXPECT_FALSE(model.soft_delete(Tensor()).is_valid());
        EXPECT_EQ(log.matching("soft_delete: mask size 0 != SplatData size 5").size(), 1u);
    }
}

TEST_F(SplatDataMaskTest, UndeleteWithoutMaskOrWithWrongLength) {
    LogCapture log;
    SplatData model = fixture_model(5, 0);
    model.undelete(cuda_mask(flags_with(5, {1})));
    EXPECT_FALSE(model.has_deleted_mask());
    EXPECT_TRUE(log.starting_with("undelete").empty());

    (void)model.soft_delete(cuda_mask(flags_with(5, {1})));
    const std::uint64_t version = model.deleted_mask_version();
    model.undelete(cuda_mask(flags_with(4, {1})));
    EXPECT_EQ(log.matching("undelete: mask size 4 != SplatData size 5").size(), 1u);
    EXPECT_EQ(host_flags(model.deleted()), flags_with(5, {1}));
    EXPECT_EQ(model.deleted_mask_version(), version);
}

// ---- clear, counts, size checks -----------------------------------------------------------------

TEST_F(SplatDataMaskTest, ClearDeletedBumpsTheVersionOnlyWhenAMaskExisted) {
    SplatData model = fixture_model(4, 0);
    const std::uint64_t start = model.deleted_mask_version();
    model.clear_deleted();
    EXPECT_EQ(model.deleted_mask_version(), start);
    (void)model.soft_delete(cuda_mask(flags_with(4, {1, 2})));
    model.refresh_deleted_count();
    ASSERT_EQ(model.deleted_count(), 2u);
    model.clear_deleted();
    EXPECT_FALSE(model.has_deleted_mask());
    EXPECT_EQ(model.deleted_count(), 0u);
    EXPECT_EQ(model.deleted_mask_version(), start + 2);
}

TEST_F(SplatDataMaskTest, VisibleCountSubtractsDeletedRows) {
    SplatData model = fixture_model(5, 0);
    EXPECT_EQ(model.visible_count(), 5u);
    (void)model.soft_delete(cuda_mask(flags_with(5, {0, 4})));
    EXPECT_EQ(model.visible_count(), 3u);
    SplatData empty;
    EXPECT_EQ(empty.visible_count(), 0u);
}

TEST_F(SplatDataMaskTest, CountsAreExactAboveTheFloatIntegerRange) {
    // 2^24 + 1 marked rows: a float sum cannot tell this from 2^24.
    constexpr std::uint64_t marked = (std::uint64_t{1} << 24) + 1;
    constexpr std::uint64_t rows = marked + 4;
    SplatData model;
    // The counts read only the first dimension of the positions, so a byte tensor stands in.
    model.means() = Tensor::zeros(TensorShape{rows}, Device::CUDA, DataType::UInt8);
    Tensor mask = Tensor::ones_bool(TensorShape{rows}, Device::CUDA);
    mask.slice(0, marked, rows).zero_();
    model.deleted() = mask;
    model.refresh_deleted_count();
    EXPECT_EQ(model.deleted_count(), marked);
    EXPECT_EQ(model.visible_count(), 4u);
}

TEST_F(SplatDataMaskTest, VisibleCountDoesNotWrapForAnOverlongMask) {
    SplatData model = fixture_model(2, 0);
    model.deleted() = Tensor::ones_bool(TensorShape{5}, Device::CUDA);
    EXPECT_EQ(model.visible_count(), 0u);
}

TEST_F(SplatDataMaskTest, DeletedMaskMatchesSizeNeedsABoolDeviceVectorOfNRows) {
    struct Case {
        const char* name;
        Tensor mask;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"device bool [N]", Tensor::zeros_bool(TensorShape{4}, Device::CUDA), true},
        {"host bool [N]", Tensor::zeros_bool(TensorShape{4}, Device::CPU), false},
        {"wrong length", Tensor::zeros_bool(TensorShape{5}, Device::CUDA), false},
        {"uint8", Tensor::zeros(TensorShape{4}, Device::CUDA, DataType::UInt8), false},
        {"two-dimensional", Tensor::zeros_bool(TensorShape{4, 1}, Device::CUDA), false},
        {"no mask", Tensor(), false},
    };
    for (const Case& c : cases) {
        SplatData model = fixture_model(4, 0);
        model.deleted() = c.mask;
        EXPECT_EQ(model.deleted_mask_matches_size(), c.matches) << c.name;
    }
}

// ---- reconcile ----------------------------------------------------------------------------------

TEST_F(SplatDataMaskTest, ReconcileKeepsOldFlagsWhenRowsGrowOrShrink) {
    struct Case {
        std::uint64_t new_rows;
        std::vector<bool> expected;
    };
    const std::vector<Case> cases = {
        {6, {true, false, true, true, false, false}},
        {3, {true, false, true}},
    };
    for (const Case& c : cases) {
        SplatData model = fixture_model(4, 0);
        (void)model.soft_delete(cuda_mask({true, false, true, true}));
        model.means() = Tensor::zeros(TensorShape{c.new_rows, 3}, Device::CUDA);
        const std::uint64_t version = model.deleted_mask_version();
        model.reconcile_deleted_mask();
        EXPECT_EQ(host_flags(model.deleted()), c.expected) << c.new_rows;
        EXPECT_TRUE(model.deleted_mask_matches_size()) << c.new_rows;
        EXPECT_EQ(model.deleted().name(), "splat.deleted_mask");
        EXPECT_EQ(model.deleted_mask_version(), version + 1);
        EXPECT_EQ(model.deleted_count(), c.new_rows == 6 ? 3u : 2u);
    }
}

TEST_F(SplatDataMaskTest, ReconcileDropsAHostSideMask) {
    SplatData model = fixture_model(4, 0);
    model.deleted() = Tensor::ones_bool(TensorShape{3}, Device::CPU);
    model.reconcile_deleted_mask();
    EXPECT_EQ(host_flags(model.deleted()), std::vector<bool>(4, false));
    EXPECT_EQ(model.deleted().device(), Device::CUDA);
    EXPECT_EQ(model.deleted_count(), 0u);
}

TEST_F(SplatDataMaskTest, ReconcileLeavesAMatchingMaskAndClearsWithoutRows) {
    SplatData model = fixture_model(4, 0);
    model.reconcile_deleted_mask();
    EXPECT_FALSE(model.has_deleted_mask());

    (void)model.soft_delete(cuda_mask(flags_with(4, {1})));
    const std::uint64_t version = model.deleted_mask_version();
    model.reconcile_deleted_mask();
    EXPECT_EQ(model.deleted_mask_version(), version);

    model.means() = Tensor();
    model.reconcile_deleted_mask();
    EXPECT_FALSE(model.has_deleted_mask());
    EXPECT_EQ(model.deleted_count(), 0u);
}

// ---- apply_deleted ------------------------------------------------------------------------------

TEST_F(SplatDataMaskTest, ApplyDeletedRemovesMarkedRowsFromEveryTensor) {
    LogCapture log;
    SplatData model = fixture_model(10, 3);
    model.densification_info() = Tensor::zeros(TensorShape{10}, Device::CUDA);
    model.max_screen_share() = Tensor::zeros(TensorShape{10}, Device::CUDA);
    (void)model.soft_delete(cuda_mask(flags_with(10, {1, 5, 8})));

    EXPECT_EQ(model.apply_deleted(), 3u);

    expect_fixture_rows(model, {0, 2, 3, 4, 6, 7, 9});
    EXPECT_EQ(model.size(), 7u);
    EXPECT_FALSE(model.has_deleted_mask());
    EXPECT_EQ(model.deleted_count(), 0u);
    EXPECT_FALSE(model.densification_info().is_valid());
    EXPECT_FALSE(model.max_screen_share().is_valid());
    EXPECT_EQ(model.get_max_sh_degree(), 3);
    EXPECT_EQ(model.means().name(), "SplatData.means");
    EXPECT_EQ(model.opacity_raw().name(), "SplatData.opacity");
    EXPECT_EQ(log.matching("apply_deleted: removed 3 gaussians (10 -> 7)").size(), 1u);
    EXPECT_EQ(log.matching("apply_deleted: filtering 10 -> 7 gaussians").size(), 1u);
}

TEST_F(SplatDataMaskTest, ApplyDeletedWithNothingOrEverythingMarked) {
    {
        SplatData model = fixture_model(4, 1);
        (void)model.soft_delete(cuda_mask(flags_with(4, {})));
        EXPECT_EQ(model.apply_deleted(), 0u);
        EXPECT_FALSE(model.has_deleted_mask());
        EXPECT_EQ(model.size(), 4u);
    }
    {
        LogCapture log;
        SplatData model = fixture_model(4, 1);
        (void)model.soft_delete(cuda_mask(std::vector<bool>(4, true)));
        EXPECT_EQ(model.apply_deleted(), 0u);
        EXPECT_EQ(log.matching("apply_deleted: would remove all gaussians, aborting").size(), 1u);
        EXPECT_TRUE(model.has_deleted_mask());
        expect_fixture_rows(model, {0, 1, 2, 3});
    }
    SplatData without_mask = fixture_model(4, 1);
    EXPECT_EQ(without_mask.apply_deleted(), 0u);
}

TEST_F(SplatDataMaskTest, ApplyDeletedRefusesInconsistentModelsAndClearsTheMask) {
    struct Case {
        const char* text;
        void (*prepare)(SplatData&);
    };
    const std::vector<Case> cases = {
        {"apply_deleted: mask size 3 != data size 4, aborting",
         [](SplatData& m) { m.deleted() = Tensor::ones_bool(TensorShape{3}, Device::CUDA); }},
        {"apply_deleted: mask is not Bool type, aborting",
         [](SplatData& m) { m.deleted() = Tensor::ones(TensorShape{4}, Device::CUDA, DataType::UInt8); }},
        {"apply_deleted: tensor size mismatch, aborting",
         [](SplatData& m) {
             (void)m.soft_delete(cuda_mask(flags_with(4, {2})));
             m.opacity_raw() = Tensor::zeros(TensorShape{3, 1}, Device::CUDA);
         }},
    };
    for (const Case& c : cases) {
        LogCapture log;
        SplatData model = fixture_model(4, 1);
        c.prepare(model);
        EXPECT_EQ(model.apply_deleted(), 0u) << c.text;
        EXPECT_EQ(log.matching(c.text).size(), 1u) << c.text;
        EXPECT_FALSE(model.has_deleted_mask()) << c.text;
        EXPECT_EQ(model.size(), 4u) << c.text;
    }
}

TEST_F(SplatDataMaskTest, ApplyDeletedPlacesRowsThroughTheAllocator) {
    SplatData model = fixture_model(8, 2);
    std::vector<std::string> names;
    std::vector<std::uint64_t> capacities;
    model.set_tensor_allocator([&](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                   std::string_view name) {
        names.emplace_back(name);
        capacities.push_back(capacity);
        return Tensor::zeros_direct(shape, capacity, Device::CUDA, dtype);
    });
    model.means().reserve(32);
    (void)model.soft_delete(cuda_mask(flags_with(8, {0, 7})));

    EXPECT_EQ(model.apply_deleted(), 2u);

    expect_fixture_rows(model, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(names, (std::vector<std::string>{"SplatData.means", "SplatData.sh0", "SplatData.scaling",
                                               "SplatData.rotation", "SplatData.opacity", "SplatData.shN"}));
    // means had room for 32 rows; the others held exactly their 8.
    EXPECT_EQ(capacities[0], 32u);
    EXPECT_EQ(capacities[1], 6u);
    EXPECT_EQ(model.means().name(), "SplatData.means");
    EXPECT_EQ(model.means().capacity(), 32u);
}

TEST_F(SplatDataMaskTest, ApplyDeletedRestoresTheModelWhenAStepFails) {
    LogCapture log;
    SplatData model = fixture_model(6, 1);
    model.set_frozen_ranges({{1, 2}});
    model.densification_info() = Tensor::zeros(TensorShape{6}, Device::CUDA);
    int calls = 0;
    model.set_tensor_allocator([&](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                   std::string_view) -> Tensor {
        if (++calls == 3) throw std::runtime_error("allocator refused");
        return Tensor::zeros_direct(shape, capacity, Device::CUDA, dtype);
    });
    (void)model.soft_delete(cuda_mask(flags_with(6, {0, 3})));
    const void* means_storage = model.means().data_ptr();

    EXPECT_EQ(model.apply_deleted(), 0u);

    EXPECT_EQ(log.matching("apply_deleted: aborted (allocator refused); model restored").size(), 1u);
    expect_fixture_rows(model, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(model.means().data_ptr(), means_storage);
    EXPECT_EQ(host_flags(model.deleted()), flags_with(6, {0, 3}));
    EXPECT_EQ(model.frozen_ranges(), (std::vector<Range>{{1, 2}}));
    EXPECT_TRUE(model.densification_info().is_valid());
}

TEST_F(SplatDataMaskTest, ApplyDeletedRefusesUndersizedShStorage) {
    LogCapture log;
    SplatData model = fixture_model(40, 1);
    model.shN() = Tensor::zeros(TensorShape{128}, Device::CUDA);
    (void)model.soft_delete(cuda_mask(flags_with(40, {2})));
    EXPECT_EQ(model.apply_deleted(), 0u);
    EXPECT_EQ(log.matching("apply_deleted: aborted (shN storage is smaller than its row count needs); model restored")
                  .size(),
              1u);
    EXPECT_EQ(model.size(), 40u);
    EXPECT_EQ(model.shN().numel(), 128u);
}

TEST_F(SplatDataMaskTest, ApplyDeletedOnQuantisedStorageReencodes) {
    ScopedShQuant quant(true);
    SplatData model = fixture_model(40, 2);
    ASSERT_TRUE(model.apply_shN_value_quant());
    ASSERT_TRUE(model.shN_value_quantized());
    (void)model.soft_delete(cuda_mask(flags_with(40, {0, 39})));

    EXPECT_EQ(model.apply_deleted(), 2u);

    EXPECT_TRUE(model.shN_value_quantized());
    std::vector<std::uint64_t> kept;
    for (std::uint64_t r = 1; r < 39; ++r) kept.push_back(r);
    const auto expected = vnh::core::testing::fixture_row_values(kept, 8).rest;
    const auto actual = host_values(model.shN_canonical());
    ASSERT_EQ(actual.size(), expected.size());
    // Codes span the cell's value range in 65535 steps.
    const float step = (expected.back() - expected.front()) / 65535.0f;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 2 * step) << i;
    EXPECT_EQ(host_values(model.means())[0], 1.0f);
}

// ---- frozen ranges ------------------------------------------------------------------------------

TEST_F(SplatDataMaskTest, ApplyDeletedCarriesFrozenRangesToTheNewRows) {
    struct Case {
        std::vector<Range> before;
        std::vector<std::uint64_t> deleted;
        std::vector<Range> after;
    };
    const std::vector<Case> cases = {
        {{{2, 4}}, {3, 4}, {{2, 2}}},
        {{{2, 4}}, {0, 3, 4}, {{1, 2}}},
        {{{0, 2}, {3, 2}}, {2}, {{0, 4}}},
    };
    for (const Case& c : cases) {
        SplatData model = fixture_model(10, 0);
        model.set_frozen_ranges(c.before);
        (void)model.soft_delete(cuda_mask(flags_with(10, c.deleted)));
        EXPECT_EQ(model.apply_deleted(), c.deleted.size());
        EXPECT_EQ(model.frozen_ranges(), c.after);
    }
}

TEST_F(SplatDataMaskTest, RemapFollowsKeepListsOfBothWidths) {
    struct Case {
        const char* name;
        std::uint64_t old_count;
        std::vector<Range> before;
        std::vector<std::int64_t> keep;
        std::vector<Range> after;
    };
    const std::vector<Case> cases = {
        {"reordered", 6, {{2, 2}}, {5, 2, 3}, {{1, 2}}},
        {"scattered by reordering", 6, {{0, 3}}, {0, 4, 1, 2, 5}, {{0, 1}, {2, 2}}},
        {"out-of-range entries are not frozen", 4, {{0, 4}}, {0, -1, 1, 4, 2}, {{0, 1}, {2, 1}, {4, 1}}},
        {"range past old_count is cut", 4, {{2, 10}}, {3, 2, 1}, {{0, 2}}},
        {"range starting past old_count is skipped", 4, {{6, 1}}, {0, 1, 2, 3}, {}},
        {"empty keep", 4, {{0, 2}}, {}, {}},
        {"no rows", 0, {{0, 2}}, {0, 1}, {}},
        {"zero-count range", 4, {{1, 0}}, {0, 1, 2}, {}},
    };
    for (const Case& c : cases) {
        SplatData wide;
        wide.set_frozen_ranges(c.before);
        wide.remap_frozen_ranges_after_keep(c.old_count, c.keep);
        EXPECT_EQ(wide.frozen_ranges(), c.after) << c.name;

        SplatData narrow;
        narrow.set_frozen_ranges(c.before);
        narrow.remap_frozen_ranges_after_keep(c.old_count, std::vector<std::int32_t>(c.keep.begin(), c.keep.end()));
        EXPECT_EQ(narrow.frozen_ranges(), c.after) << c.name;
    }
}

TEST(ValidateFrozenRangesTest, RejectsEmptyOutOfRangeAndOverlappingRanges) {
    constexpr const char* exceeds = "Invalid SplatData: frozen range exceeds Gaussian count";
    constexpr const char* overlap = "Invalid SplatData: frozen ranges overlap";
    struct Case {
        std::vector<Range> ranges;
        std::uint64_t n;
        const char* error;  // null: valid
    };
    const std::vector<Case> cases = {
        {{}, 0, nullptr},
        {{{0, 0}}, 10, exceeds},
        {{{8, 3}}, 10, exceeds},
        {{{10, 1}}, 10, exceeds},
        {{{0, std::uint64_t{0} - 1}}, 10, exceeds},
        {{{0, 5}, {4, 2}}, 10, overlap},
        {{{4, 2}, {0, 5}}, 10, overlap},
        {{{2, 1}, {0, 10}}, 10, overlap},
        {{{0, 5}, {5, 5}}, 10, nullptr},
        {{{6, 2}, {0, 3}, {3, 3}, {9, 1}}, 10, nullptr},
        // In list order: the overlap at position 1 comes before the bad range at position 2.
        {{{0, 5}, {4, 2}, {20, 1}}, 10, overlap},
        {{{20, 1}, {0, 5}, {4, 2}}, 10, exceeds},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string error;
        try {
            validate_frozen_ranges(c.ranges, c.n);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error == nullptr ? "" : c.error) << "case " << i;
    }
}

TEST(ValidateFrozenRangesTest, ManyDisjointRangesPass) {
    std::vector<Range> ranges;
    for (std::uint64_t i = 0; i < 200000; ++i) ranges.push_back({(199999 - i) * 2, 1});
    EXPECT_NO_THROW(validate_frozen_ranges(ranges, 400000));
    ranges.push_back({1, 2});
    EXPECT_THROW(validate_frozen_ranges(ranges, 400000), std::runtime_error);
}

}  // namespace
