#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/point_cloud.hpp"
#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::cloud_at;
using testing::LogCapture;
using testing::mask_values;
using testing::SceneEventLog;
using testing::SelectionEventLog;
using testing::splat_rows;
using testing::u8_mask;

class SceneSelectionTest : public ::testing::Test {
protected:
    LogCapture log_;
    Scene scene_;
    SceneEventLog scene_events_;
    SelectionEventLog selection_events_;
};

// --- groups --------------------------------------------------------------------------------------

TEST_F(SceneSelectionTest, ANewSceneHasGroupOneActiveWithTheFirstPaletteColour) {
    ASSERT_EQ(scene_.getSelectionGroups().size(), 1u);
    const SelectionGroup& group = scene_.getSelectionGroups()[0];
    EXPECT_EQ(group.id, 1);
    EXPECT_EQ(group.name, "Group 1");
    EXPECT_EQ(group.color, glm::vec3(1.0f, 0.3f, 0.3f));
    EXPECT_EQ(group.count, 0u);
    EXPECT_FALSE(group.locked);
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 1);
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.getSelectionMask(), nullptr);
}

TEST_F(SceneSelectionTest, IdsRunOutAfter255EvenWhenGroupsWereRemoved) {
    for (int expected = 2; expected <= 255; ++expected) {
        ASSERT_EQ(scene_.addSelectionGroup("", glm::vec3(0.0f)), expected);
        if (expected % 50 == 0) {
            scene_.removeSelectionGroup(static_cast<std::uint8_t>(expected));
        }
    }
    const std::uint64_t generation = scene_.selectionGeneration();
    EXPECT_EQ(scene_.addSelectionGroup("One more", glm::vec3(0.0f)), 0);
    const auto lines = log_.matching("Maximum selection groups reached");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    EXPECT_EQ(scene_.selectionGeneration(), generation);
    EXPECT_EQ(scene_.getSelectionGroup(255)->name, "Group 255");
}

TEST_F(SceneSelectionTest, AutomaticNamesAndPaletteColoursFollowTheId) {
    for (int id = 2; id <= 8; ++id) {
        scene_.addSelectionGroup("Named", glm::vec3(0.2f, 0.4f, 0.6f));
    }
    ASSERT_EQ(scene_.addSelectionGroup("", glm::vec3(0.0f)), 9);
    const SelectionGroup* ninth = scene_.getSelectionGroup(9);
    EXPECT_EQ(ninth->name, "Group 9");
    EXPECT_EQ(ninth->color, glm::vec3(1.0f, 0.3f, 0.3f)); // (9 - 1) mod 8 = 0
    EXPECT_EQ(scene_.getSelectionGroup(2)->color, glm::vec3(0.2f, 0.4f, 0.6f));

    // Negative zero counts as zero; NaN does not.
    const std::uint8_t negative_zero = scene_.addSelectionGroup("z", glm::vec3(0.0f, 0.0f, -0.0f));
    EXPECT_EQ(scene_.getSelectionGroup(negative_zero)->color, glm::vec3(0.3f, 1.0f, 0.3f));
    const std::uint8_t nan = scene_.addSelectionGroup("n", glm::vec3(0.0f, 0.0f, std::nanf("")));
    EXPECT_TRUE(std::isnan(scene_.getSelectionGroup(nan)->color.z));
}

TEST_F(SceneSelectionTest, AddingAGroupMakesItActiveAndAnnouncesIt) {
    scene_events_.reset();
    const std::uint64_t generation = scene_.selectionGeneration();
    EXPECT_EQ(scene_.addSelectionGroup("Trees", glm::vec3(0.0f, 1.0f, 0.0f)), 2);
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 2);
    EXPECT_EQ(scene_.selectionGeneration(), generation + 1);
    EXPECT_EQ(scene_events_.bits(), (std::vector<std::uint32_t>{Scene::SELECTION_CHANGED}));
    EXPECT_EQ(log_.matching("Added selection group 'Trees' (ID 2)").size(), 1u);
}

TEST_F(SceneSelectionTest, RemovingTheActiveGroupActivatesTheLastRemainingOne) {
    scene_.addSelectionGroup("B", glm::vec3(0.0f));
    scene_.addSelectionGroup("C", glm::vec3(0.0f));
    scene_.setActiveSelectionGroup(2);
    scene_events_.reset();
    scene_.removeSelectionGroup(2);
    EXPECT_EQ(scene_events_.count(), 1u); // one transaction
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 3);
    EXPECT_EQ(log_.matching("Removed selection group 'B' (ID 2)").size(), 1u);

    scene_.removeSelectionGroup(3);
    scene_.removeSelectionGroup(1);
    EXPECT_TRUE(scene_.getSelectionGroups().empty());
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 0);
    // Removal gives no id back.
    EXPECT_EQ(scene_.addSelectionGroup("", glm::vec3(0.0f)), 4);
}

TEST_F(SceneSelectionTest, UnknownGroupIdsChangeNothingAndAnnounceNothing) {
    const std::uint64_t generation = scene_.selectionGeneration();
    scene_events_.reset();
    scene_.renameSelectionGroup(7, "x");
    scene_.setSelectionGroupColor(7, glm::vec3(1.0f));
    scene_.setSelectionGroupLocked(7, true);
    scene_.setActiveSelectionGroup(7);
    scene_.setActiveSelectionGroup(1); // already active
    scene_.removeSelectionGroup(7);
    EXPECT_EQ(scene_.selectionGeneration(), generation);
    EXPECT_EQ(scene_events_.count(), 0u);
    EXPECT_FALSE(scene_.isSelectionGroupLocked(7));
    EXPECT_EQ(scene_.getSelectionGroup(7), nullptr);
}

TEST_F(SceneSelectionTest, GroupFieldsAreAssignedAndAnnounced) {
    const std::uint64_t generation = scene_.selectionGeneration();
    scene_.renameSelectionGroup(1, "");
    scene_.setSelectionGroupColor(1, glm::vec3(0.1f, 0.2f, 0.3f));
    scene_.setSelectionGroupLocked(1, true);
    scene_.setSelectionGroupLocked(1, true); // unchanged, still announced
    scene_.setActiveSelectionGroup(0);       // accepted without a group
    EXPECT_EQ(scene_.selectionGeneration(), generation + 5);
    EXPECT_EQ(scene_.getSelectionGroup(1)->name, "");
    EXPECT_EQ(scene_.getSelectionGroup(1)->color, glm::vec3(0.1f, 0.2f, 0.3f));
    EXPECT_TRUE(scene_.isSelectionGroupLocked(1));
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 0);
}

// --- splat masks ------------------------------------------------------------------------------

TEST_F(SceneSelectionTest, AMaskIsStoredWithItsCountAndAnnounced) {
    scene_.addSplat("A", splat_rows(3));
    scene_.addSplat("B", splat_rows(2));
    EXPECT_EQ(scene_.getSelectionGaussianCount(), 5u);
    scene_events_.reset();
    auto mask = u8_mask({0, 1, 1, 0, 2});
    scene_.setSelectionMask(mask);
    EXPECT_TRUE(scene_.hasSelection());
    EXPECT_EQ(scene_.getSelectionMask(), mask); // no copy
    EXPECT_EQ(scene_.selectedCount(), 3u);
    EXPECT_TRUE(scene_.selectionGroupCountsDirty());
    ASSERT_EQ(selection_events_.count(), 1u);
    EXPECT_TRUE(selection_events_.events()[0].has_selection);
    EXPECT_EQ(selection_events_.events()[0].count, 3);
    EXPECT_EQ(scene_events_.bits(), (std::vector<std::uint32_t>{Scene::SELECTION_CHANGED}));

    scene_.addSelectionGroup("Second", glm::vec3(0.0f));
    scene_.updateSelectionGroupCounts();
    EXPECT_FALSE(scene_.selectionGroupCountsDirty());
    EXPECT_EQ(scene_.getSelectionGroup(1)->count, 2u);
    EXPECT_EQ(scene_.getSelectionGroup(2)->count, 1u);
    EXPECT_EQ(scene_.selectedCount(), 3u);
}

TEST_F(SceneSelectionTest, AnAllZeroMaskStoresNoSelection) {
    scene_.addSplat("A", splat_rows(4));
    scene_.setSelectionMask(u8_mask({1, 0, 0, 0}));
    selection_events_.reset();
    scene_.setSelectionMask(u8_mask({0, 0, 0, 0}));
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.getSelectionMask(), nullptr);
    EXPECT_EQ(scene_.selectedCount(), 0u);
    ASSERT_EQ(selection_events_.count(), 1u);
    EXPECT_FALSE(selection_events_.events()[0].has_selection);
    EXPECT_EQ(selection_events_.events()[0].count, 0);
}

TEST_F(SceneSelectionTest, AMaskOfAStaleSizeIsIgnored) {
    scene_.addSplat("A", splat_rows(4));
    scene_.setSelectionMask(u8_mask({1, 1, 0}));
    const auto lines = log_.matching("Ignoring selection_mask with stale size: scene has 4, mask has 3");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.selectedCount(), 0u);
}

TEST_F(SceneSelectionTest, AMaskInVisibleModelOrderIsScatteredIntoSceneOrder) {
    scene_.addSplat("A", splat_rows(3));
    const std::int32_t hidden = scene_.addSplat("B", splat_rows(2));
    scene_.addSplat("C", splat_rows(4));
    scene_.setNodeVisibility(hidden, false);
    ASSERT_NE(scene_.getCombinedModel(), nullptr);
    ASSERT_EQ(scene_.getCombinedModel()->size(), 7u);

    scene_.setSelectionMask(u8_mask({1, 0, 1, 0, 1, 1, 0}));
    ASSERT_TRUE(scene_.hasSelection());
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{1, 0, 1, 0, 0, 0, 1, 1, 0}));
    EXPECT_EQ(scene_.selectedCount(), 4u);
    EXPECT_TRUE(log_.starting_with("Ignoring selection_mask").empty());
}

TEST_F(SceneSelectionTest, SoftDeletedGaussiansAreNeverSelected) {
    auto model = splat_rows(4);
    model->soft_delete(Tensor::from_vector({false, true, false, true}, {4}, Device::CUDA));
    scene_.addSplat("A", std::move(model));
    scene_.addSplat("B", splat_rows(2));
    scene_.setSelectionMask(u8_mask({1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{1, 0, 1, 0, 1, 1}));
    EXPECT_EQ(scene_.selectedCount(), 4u);

    // A Bool mask is filtered the same way; selecting only deleted rows selects nothing.
    auto deleted_only = std::make_shared<Tensor>(
        Tensor::from_vector({false, true, false, true, false, false}, {6}, Device::CUDA));
    scene_.setSelectionMask(deleted_only);
    EXPECT_FALSE(scene_.hasSelection());
}

TEST_F(SceneSelectionTest, SetSelectionWritesGroupOneAndIgnoresIndicesPastTheEnd) {
    scene_.addSplat("A", splat_rows(5));
    scene_.addSelectionGroup("Other", glm::vec3(0.0f)); // active, yet ignored
    scene_.setSelection({0, 3, 99});
    ASSERT_TRUE(scene_.hasSelection());
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{1, 0, 0, 1, 0}));
    EXPECT_EQ(scene_.selectedCount(), 2u);
}

TEST_F(SceneSelectionTest, SetSelectionOnAnEmptySceneClearsTheSelection) {
    scene_events_.reset();
    scene_.setSelection({0, 1});
    EXPECT_FALSE(scene_.hasSelection());
    ASSERT_EQ(selection_events_.count(), 1u);
    EXPECT_FALSE(selection_events_.events()[0].has_selection);
    EXPECT_EQ(scene_events_.count(), 1u);
}

TEST_F(SceneSelectionTest, ClearingTheOnlyGroupInUseLeavesAZeroMaskInPlace) {
    scene_.addSplat("A", splat_rows(3));
    scene_.addSelectionGroup("Two", glm::vec3(0.0f));
    auto mask = u8_mask({2, 0, 2});
    scene_.setSelectionMask(mask);
    scene_.updateSelectionGroupCounts();
    ASSERT_EQ(scene_.getSelectionGroup(2)->count, 2u);
    selection_events_.reset();
    const std::uint64_t generation = scene_.selectionGeneration();

    scene_.clearSelectionGroup(2);
    EXPECT_EQ(mask_values(*mask), (std::vector<int>{0, 0, 0})); // the same tensor object
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.getSelectionMask(), nullptr);
    EXPECT_EQ(scene_.getSelectionGroup(2)->count, 0u);
    EXPECT_EQ(scene_.selectedCount(), 2u); // only recounting changes it
    EXPECT_TRUE(scene_.selectionGroupCountsDirty());
    EXPECT_EQ(selection_events_.count(), 0u);
    EXPECT_EQ(scene_.selectionGeneration(), generation + 1);

    scene_.updateSelectionGroupCounts();
    EXPECT_EQ(scene_.selectedCount(), 0u);
}

TEST_F(SceneSelectionTest, ClearingOneGroupKeepsTheOthers) {
    scene_.addSplat("A", splat_rows(4));
    scene_.addSelectionGroup("Two", glm::vec3(0.0f));
    scene_.setSelectionMask(u8_mask({1, 2, 2, 1}));
    scene_.clearSelectionGroup(2);
    ASSERT_TRUE(scene_.hasSelection());
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{1, 0, 0, 1}));
}

TEST_F(SceneSelectionTest, ClearSelectionDropsMasksButKeepsGroups) {
    scene_.addSplat("A", splat_rows(3));
    scene_.addPointCloud("P", cloud_at({0, 0, 0, 1, 1, 1}));
    scene_.addSelectionGroup("Two", glm::vec3(0.0f));
    scene_.setSelectionMask(u8_mask({1, 2, 0}));
    scene_.setSelectionMask(SelectionDomain::PointCloud, u8_mask({0, 2}));
    scene_.updateSelectionGroupCounts();
    EXPECT_EQ(scene_.getSelectionGroup(2)->count, 2u);
    EXPECT_EQ(scene_.selectedCount(), 3u); // both domains
    selection_events_.reset();

    scene_.clearSelection();
    EXPECT_EQ(scene_.getSelectionMask(SelectionDomain::Splat), nullptr);
    EXPECT_EQ(scene_.getSelectionMask(SelectionDomain::PointCloud), nullptr);
    EXPECT_EQ(scene_.selectedCount(), 0u);
    EXPECT_EQ(scene_.getSelectionGroups().size(), 2u);
    EXPECT_EQ(scene_.getSelectionGroup(2)->count, 0u);
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 2);
    EXPECT_FALSE(scene_.selectionGroupCountsDirty());
    ASSERT_EQ(selection_events_.count(), 1u);
    EXPECT_FALSE(selection_events_.events()[0].has_selection);
}

// --- counts supplied by the caller ----------------------------------------------------------------

TEST_F(SceneSelectionTest, DeferredCountsAreTakenAsGivenAndClampedInTheEvent) {
    scene_.addSplat("A", splat_rows(3));
    scene_.setSelectionMaskDeferred(u8_mask({1, 0, 1}), true, 5'000'000'000ull);
    EXPECT_TRUE(scene_.hasSelection());
    EXPECT_EQ(scene_.selectedCount(), 5'000'000'000ull);
    EXPECT_TRUE(scene_.selectionGroupCountsDirty());
    ASSERT_EQ(selection_events_.count(), 1u);
    EXPECT_EQ(selection_events_.events()[0].count, 2147483647);

    std::array<std::uint64_t, 256> counts{};
    counts[1] = 2;
    scene_.applyDeferredSelectionCounts(2, counts);
    EXPECT_EQ(scene_.selectedCount(), 2u);
    EXPECT_EQ(scene_.getSelectionGroup(1)->count, 2u);
    EXPECT_FALSE(scene_.selectionGroupCountsDirty());

    // A zero count drops the mask.
    scene_.applyDeferredSelectionCounts(0, counts);
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.getSelectionGroup(1)->count, 0u);

    // Nothing selected before and after: no event.
    selection_events_.reset();
    scene_.applyDeferredSelectionCounts(0, counts);
    EXPECT_EQ(selection_events_.count(), 0u);
}

TEST_F(SceneSelectionTest, DeferredWithoutSelectionStoresNoMask) {
    scene_.addSplat("A", splat_rows(3));
    scene_.setSelectionMaskDeferred(u8_mask({1, 0, 1}), false, 2);
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.selectedCount(), 0u);
    EXPECT_FALSE(scene_.selectionGroupCountsDirty());
}

TEST_F(SceneSelectionTest, GroupCountsAreUsedOnlyWhenTheyMatchTheMask) {
    scene_.addSplat("A", splat_rows(4));
    scene_.addSelectionGroup("Two", glm::vec3(0.0f));
    std::array<std::uint64_t, 256> counts{};
    counts[1] = 1;
    counts[2] = 2;
    scene_.setSelectionMaskWithGroupCounts(u8_mask({1, 2, 2, 0}), 3, counts);
    EXPECT_EQ(scene_.selectedCount(), 3u);
    EXPECT_EQ(scene_.getSelectionGroup(2)->count, 2u);
    EXPECT_FALSE(scene_.selectionGroupCountsDirty());

    scene_.setSelectionMaskWithGroupCounts(u8_mask({1, 2, 2, 0}), 7, counts);
    EXPECT_EQ(scene_.selectedCount(), 3u);
    EXPECT_EQ(scene_.getSelectionGroup(2)->count, 0u);
    EXPECT_TRUE(scene_.selectionGroupCountsDirty());

    scene_.setSelectionMaskWithGroupCounts(u8_mask({0, 0, 0, 0}), 3, counts);
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.selectedCount(), 0u);
    EXPECT_FALSE(scene_.selectionGroupCountsDirty());
}

// --- point clouds ---------------------------------------------------------------------------------

TEST_F(SceneSelectionTest, PointCloudMasksAreStoredAsUInt8AndCheckedForSize) {
    scene_.addPointCloud("P", cloud_at({0, 0, 0, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(scene_.getSelectionCapacity(SelectionDomain::PointCloud), 3u);
    EXPECT_EQ(scene_.getSelectionCapacity(static_cast<SelectionDomain>(7)), 0u);

    auto bools = std::make_shared<Tensor>(Tensor::from_vector({true, false, true}, {3, 1}, Device::CUDA));
    scene_.setSelectionMask(SelectionDomain::PointCloud, bools);
    const auto stored = scene_.getSelectionMask(SelectionDomain::PointCloud);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->dtype(), DataType::UInt8);
    EXPECT_EQ(stored->ndim(), 1u);
    EXPECT_EQ(mask_values(*stored), (std::vector<int>{1, 0, 1}));
    ASSERT_EQ(selection_events_.count(), 1u);
    EXPECT_EQ(selection_events_.events()[0].count, 2);
    EXPECT_EQ(scene_.selectedCount(), 0u); // the splat count is not touched
    EXPECT_FALSE(scene_.hasSelection());   // splat domain only

    scene_.setSelectionMask(SelectionDomain::PointCloud, u8_mask({1, 1}));
    EXPECT_EQ(log_.matching("Ignoring point-cloud selection mask with stale size: scene has 3, mask has 2").size(),
              1u);
    EXPECT_EQ(scene_.getSelectionMask(SelectionDomain::PointCloud), nullptr);
}

TEST_F(SceneSelectionTest, MasksFollowTopologyChangesWithAWarning) {
    scene_.addPointCloud("P", cloud_at({0, 0, 0, 1, 1, 1}));
    scene_.setSelectionMask(SelectionDomain::PointCloud, u8_mask({1, 1}));
    scene_.addSplat("A", splat_rows(2));
    scene_.setSelectionMask(u8_mask({0, 1}));
    selection_events_.reset();
    scene_events_.reset();

    scene_.addPointCloud("Q", cloud_at({5, 5, 5}));
    EXPECT_EQ(log_.matching("Resizing point-cloud selection mask after topology change: scene has 3, mask has 2")
                  .size(),
              1u);
    const auto cloud = scene_.getSelectionMask(SelectionDomain::PointCloud);
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(mask_values(*cloud), (std::vector<int>{1, 1, 0}));
    ASSERT_EQ(selection_events_.count(), 1u);
    EXPECT_EQ(selection_events_.events()[0].count, 2);
    ASSERT_EQ(scene_events_.count(), 1u); // folded into the insertion's announcement
    EXPECT_EQ(scene_events_.bits()[0], Scene::NODE_ADDED | Scene::SELECTION_CHANGED);

    scene_.addSplat("B", splat_rows(3));
    EXPECT_EQ(log_.matching("Resizing splat selection mask after topology change: scene has 5, mask has 2").size(),
              1u);
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{0, 1, 0, 0, 0}));
}

TEST_F(SceneSelectionTest, ClearingTheSceneResetsTheSelectionState) {
    scene_.addSplat("A", splat_rows(2));
    scene_.addSelectionGroup("Two", glm::vec3(0.0f));
    scene_.setSelectionMask(u8_mask({2, 2}));
    scene_.clear();
    EXPECT_FALSE(scene_.hasSelection());
    ASSERT_EQ(scene_.getSelectionGroups().size(), 1u);
    EXPECT_EQ(scene_.getSelectionGroups()[0].name, "Group 1");
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 1);
    EXPECT_EQ(scene_.addSelectionGroup("", glm::vec3(0.0f)), 2);
}

} // namespace
} // namespace vnh::core
