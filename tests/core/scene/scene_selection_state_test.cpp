#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <string>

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

class SceneSelectionStateTest : public ::testing::Test {
protected:
    LogCapture log_;
    Scene scene_;
    SceneEventLog scene_events_;
    SelectionEventLog selection_events_;
};

TEST_F(SceneSelectionStateTest, ASnapshotIsAPrivateCopyThatRestoresAnyNumberOfTimes) {
    scene_.addSplat("A", splat_rows(4));
    scene_.addSelectionGroup("Two", glm::vec3(0.0f));
    auto mask = u8_mask({1, 0, 2, 2});
    scene_.setSelectionMask(mask);
    const Scene::SelectionStateSnapshot snapshot = scene_.captureSelectionState();
    ASSERT_NE(snapshot.selection_mask, nullptr);
    EXPECT_NE(snapshot.selection_mask, mask);
    EXPECT_TRUE(snapshot.has_selection);
    EXPECT_EQ(snapshot.groups.size(), 2u);
    EXPECT_EQ(snapshot.active_group_id, 2);
    EXPECT_EQ(snapshot.next_group_id, 3);

    scene_.clearSelectionGroup(2); // edits the live mask in place, not the snapshot
    scene_.removeSelectionGroup(2);
    EXPECT_EQ(mask_values(*snapshot.selection_mask), (std::vector<int>{1, 0, 2, 2}));

    for (int round = 0; round < 2; ++round) {
        selection_events_.reset();
        scene_.restoreSelectionState(snapshot);
        ASSERT_TRUE(scene_.hasSelection());
        EXPECT_NE(scene_.getSelectionMask(), snapshot.selection_mask);
        EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{1, 0, 2, 2}));
        EXPECT_EQ(scene_.selectedCount(), 3u);
        EXPECT_FALSE(scene_.selectionGroupCountsDirty());
        EXPECT_EQ(scene_.getSelectionGroups().size(), 2u);
        EXPECT_EQ(scene_.getActiveSelectionGroup(), 2);
        ASSERT_EQ(selection_events_.count(), 1u);
        EXPECT_EQ(selection_events_.events()[0].count, 3);
        scene_.clearSelection();
    }
}

TEST_F(SceneSelectionStateTest, RestoringASnapshotWithoutSelectionClearsItButKeepsTheGroups) {
    scene_.addSplat("A", splat_rows(2));
    scene_.addSelectionGroup("Kept", glm::vec3(0.0f));
    const auto snapshot = scene_.captureSelectionState();
    EXPECT_EQ(snapshot.selection_mask, nullptr);
    EXPECT_FALSE(snapshot.has_selection);

    scene_.setSelectionMask(u8_mask({1, 1}));
    scene_.removeSelectionGroup(2);
    scene_.restoreSelectionState(snapshot);
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.selectedCount(), 0u);
    ASSERT_NE(scene_.getSelectionGroup(2), nullptr);
    EXPECT_EQ(scene_.getSelectionGroup(2)->name, "Kept");
}

TEST_F(SceneSelectionStateTest, ASnapshotFromBeforeANodeWasAddedRestoresOnlyItsGroups) {
    scene_.addSplat("A", splat_rows(2));
    scene_.setSelectionMask(u8_mask({1, 1}));
    const auto snapshot = scene_.captureSelectionState();
    scene_.addSplat("B", splat_rows(3));
    scene_.restoreSelectionState(snapshot);
    EXPECT_EQ(log_.matching("Ignoring restored selection_mask with stale size: scene has 5, mask has 2").size(), 1u);
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.selectedCount(), 0u);
    EXPECT_EQ(scene_.getSelectionGroups().size(), 1u);
}

TEST_F(SceneSelectionStateTest, AnExhaustedNextIdIsRepairedUnlessEveryIdIsTaken) {
    Scene::SelectionStateSnapshot snapshot;
    for (int id = 1; id <= 200; ++id) {
        if (id == 7) {
            continue;
        }
        snapshot.groups.push_back(SelectionGroup{static_cast<std::uint8_t>(id), "g", glm::vec3(1.0f), 0, false});
    }
    snapshot.next_group_id = 0;
    scene_.restoreSelectionState(snapshot);
    EXPECT_EQ(scene_.addSelectionGroup("", glm::vec3(0.0f)), 7);

    snapshot.groups.clear();
    for (int id = 1; id <= 255; ++id) {
        snapshot.groups.push_back(SelectionGroup{static_cast<std::uint8_t>(id), "g", glm::vec3(1.0f), 0, false});
    }
    scene_.restoreSelectionState(snapshot);
    EXPECT_EQ(scene_.addSelectionGroup("", glm::vec3(0.0f)), 0);
    EXPECT_EQ(log_.matching("Maximum selection groups reached").size(), 1u);
}

TEST_F(SceneSelectionStateTest, MetadataCarriesGroupsAndFlags) {
    scene_.addSplat("A", splat_rows(2));
    scene_.setSelection({1});
    const auto metadata = scene_.captureSelectionStateMetadata();
    EXPECT_TRUE(metadata.has_selection);
    EXPECT_EQ(metadata.groups.size(), 1u);
    EXPECT_EQ(metadata.active_group_id, 1);
    EXPECT_EQ(metadata.next_group_id, 2);
}

TEST_F(SceneSelectionStateTest, InstallSwapsTheStateInSilently) {
    scene_.addSplat("A", splat_rows(3));
    scene_.addPointCloud("P", cloud_at({0, 0, 0, 1, 1, 1}));
    Scene::RestoreSelectionState state;
    state.selection_mask = u8_mask({3, 0, 3});
    state.point_cloud_selection_mask = u8_mask({0, 3});
    state.groups = {SelectionGroup{3, "Three", glm::vec3(1.0f), 3, true}};
    state.active_group_id = 3;
    state.next_group_id = 4;
    state.has_selection = true;
    state.has_point_cloud_selection = true;
    const auto splat = state.selection_mask;
    scene_events_.reset();

    scene_.installRestoreSelectionState(std::move(state));
    EXPECT_EQ(scene_events_.count(), 0u);
    EXPECT_EQ(selection_events_.count(), 0u);
    EXPECT_EQ(scene_.getSelectionMask(), splat);
    EXPECT_NE(scene_.getSelectionMask(SelectionDomain::PointCloud), nullptr);
    EXPECT_EQ(scene_.selectedCount(), 3u); // the sum of the installed group counts
    EXPECT_TRUE(scene_.isSelectionGroupLocked(3));
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 3);
    EXPECT_FALSE(scene_.selectionGroupCountsDirty());
    EXPECT_EQ(scene_.addSelectionGroup("", glm::vec3(0.0f)), 4);
}

TEST_F(SceneSelectionStateTest, ResetReturnsToANewScenesStateWithOneAnnouncement) {
    scene_.addSplat("A", splat_rows(2));
    scene_.addSelectionGroup("Two", glm::vec3(0.0f));
    scene_.setSelectionMask(u8_mask({2, 0}));
    scene_events_.reset();
    selection_events_.reset();
    scene_.resetSelectionState();
    EXPECT_EQ(scene_events_.bits(), (std::vector<std::uint32_t>{Scene::SELECTION_CHANGED}));
    EXPECT_EQ(selection_events_.count(), 0u);
    EXPECT_FALSE(scene_.hasSelection());
    ASSERT_EQ(scene_.getSelectionGroups().size(), 1u);
    EXPECT_EQ(scene_.getSelectionGroups()[0].name, "Group 1");
    EXPECT_EQ(scene_.getSelectionGroups()[0].color, glm::vec3(1.0f, 0.3f, 0.3f));
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 1);
    EXPECT_EQ(scene_.addSelectionGroup("", glm::vec3(0.0f)), 2);
}

// --- per-node slices --------------------------------------------------------------------------------

TEST_F(SceneSelectionStateTest, SlicesHoldTheSelectedPartOfEachNodeByUuid) {
    const std::int32_t a = scene_.addSplat("A", splat_rows(2));
    const std::int32_t b = scene_.addSplat("B", splat_rows(3));
    const std::int32_t c = scene_.addSplat("C", splat_rows(2));
    scene_.setSelectionMask(u8_mask({1, 0, 0, 0, 0, 0, 1}));
    const auto slices = scene_.capturePerNodeSelectionSlices();
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(mask_values(slices.at(scene_.getNodeUuid(a))), (std::vector<int>{1, 0}));
    EXPECT_FALSE(slices.contains(scene_.getNodeUuid(b)));
    EXPECT_EQ(mask_values(slices.at(scene_.getNodeUuid(c))), (std::vector<int>{0, 1}));

    scene_.clearSelection();
    scene_.applyPerNodeSelectionSlices(slices);
    ASSERT_TRUE(scene_.hasSelection());
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{1, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(scene_.selectedCount(), 2u);
}

TEST_F(SceneSelectionStateTest, SlicesOfTheWrongLengthAreCutOrZeroFilled) {
    const std::int32_t a = scene_.addSplat("A", splat_rows(8));
    const std::int32_t b = scene_.addSplat("B", splat_rows(10));
    Scene::SelectionSlices slices;
    slices.emplace(scene_.getNodeUuid(a), *u8_mask(std::vector<int>(10, 1)));
    slices.emplace(scene_.getNodeUuid(b), *u8_mask(std::vector<int>(8, 2)));
    scene_.applyPerNodeSelectionSlices(slices);

    const std::string uuid_a = scene_.getNodeUuid(a).to_string();
    const std::string uuid_b = scene_.getNodeUuid(b).to_string();
    EXPECT_EQ(log_.matching("Selection slice length mismatch for node 'A' (uuid=" + uuid_a +
                            "): range has 8, slice has 10; copying 8 and zero-filling the remainder")
                  .size(),
              1u);
    EXPECT_EQ(log_.matching("Selection slice length mismatch for node 'B' (uuid=" + uuid_b +
                            "): range has 10, slice has 8; copying 8 and zero-filling the remainder")
                  .size(),
              1u);
    std::vector<int> expected(8, 1);
    expected.insert(expected.end(), 8, 2);
    expected.insert(expected.end(), 2, 0);
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), expected);
}

TEST_F(SceneSelectionStateTest, SlicesOfNodesNoLongerInTheSceneSelectNothing) {
    scene_.addSplat("A", splat_rows(3));
    scene_.setSelection({0});
    Scene::SelectionSlices slices;
    slices.emplace(generate_uuid_v4(), *u8_mask({1, 1, 1}));
    scene_.applyPerNodeSelectionSlices(slices);
    EXPECT_FALSE(scene_.hasSelection());
}

TEST_F(SceneSelectionStateTest, PointCloudSlicesWorkTheSameWay) {
    const std::int32_t p = scene_.addPointCloud("P", cloud_at({0, 0, 0, 1, 1, 1}));
    scene_.addSplat("S", splat_rows(2));
    const std::int32_t q = scene_.addPointCloud("Q", cloud_at({2, 2, 2, 3, 3, 3, 4, 4, 4}));
    scene_.setSelectionMask(SelectionDomain::PointCloud, u8_mask({0, 1, 0, 0, 1}));
    const auto slices = scene_.capturePerNodeSelectionSlices(SelectionDomain::PointCloud);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(mask_values(slices.at(scene_.getNodeUuid(p))), (std::vector<int>{0, 1}));
    EXPECT_EQ(mask_values(slices.at(scene_.getNodeUuid(q))), (std::vector<int>{0, 0, 1}));
    scene_.clearSelection();
    scene_.applyPerNodeSelectionSlices(SelectionDomain::PointCloud, slices);
    ASSERT_NE(scene_.getSelectionMask(SelectionDomain::PointCloud), nullptr);
    EXPECT_EQ(mask_values(*scene_.getSelectionMask(SelectionDomain::PointCloud)),
              (std::vector<int>{0, 1, 0, 0, 1}));
}

TEST_F(SceneSelectionStateTest, ANodesSliceIsAViewOfTheScenesMask) {
    scene_.addSplat("A", splat_rows(2));
    scene_.addPointCloud("P", cloud_at({0, 0, 0}));
    const std::int32_t b = scene_.addSplat("B", splat_rows(3));
    const std::int32_t empty = scene_.addSplatPlaceholder("Empty");
    scene_.setSelectionMask(u8_mask({1, 0, 0, 1, 0}));

    const auto view = scene_.selectionMaskSliceForNode(b);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(mask_values(*view), (std::vector<int>{0, 1, 0}));
    view->copy_(*u8_mask({2, 2, 2}));
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{1, 0, 2, 2, 2}));

    EXPECT_EQ(scene_.selectionMaskSliceForNode(-1), nullptr);
    EXPECT_EQ(scene_.selectionMaskSliceForNode(empty), nullptr);
    EXPECT_EQ(scene_.selectionMaskSliceForNode(scene_.getNodeIdByName("P")), nullptr);
    EXPECT_EQ(scene_.selectionMaskSliceForNode(999), nullptr);
}

TEST_F(SceneSelectionStateTest, AConsolidatedSceneCutsSlicesByItsSlotTable) {
    const std::int32_t a = scene_.addSplat("A", splat_rows(3));
    const std::int32_t b = scene_.addSplat("B", splat_rows(2));
    ASSERT_EQ(scene_.consolidateNodeModels(), 2u);
    scene_.setSelectionMask(u8_mask({0, 0, 1, 1, 0}));
    const auto slices = scene_.capturePerNodeSelectionSlices();
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(mask_values(slices.at(scene_.getNodeUuid(a))), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(mask_values(slices.at(scene_.getNodeUuid(b))), (std::vector<int>{1, 0}));
}

} // namespace
} // namespace vnh::core

namespace vnh::core {
namespace {

// Topology changes made by the scene's own editing operations.
class SceneSelectionTopologyTest : public ::testing::Test {
protected:
    testing::LogCapture log_;
    Scene scene_;
};

TEST_F(SceneSelectionTopologyTest, RemovingAMiddleNodeKeepsTheOthersSelectionAtTheirNewOffsets) {
    scene_.addSplat("A", testing::splat_rows(2));
    scene_.addSplat("B", testing::splat_rows(3));
    scene_.addSplat("C", testing::splat_rows(2));
    scene_.setSelectionMask(testing::u8_mask({1, 0, 1, 1, 1, 0, 1}));
    scene_.removeNode("B", false);
    ASSERT_TRUE(scene_.hasSelection());
    EXPECT_EQ(testing::mask_values(*scene_.getSelectionMask()), (std::vector<int>{1, 0, 0, 1}));
    EXPECT_EQ(scene_.selectedCount(), 2u);
}

TEST_F(SceneSelectionTopologyTest, RemovingTheLastSplatNodeDropsTheMask) {
    scene_.addSplat("A", testing::splat_rows(2));
    scene_.setSelection({0});
    testing::SelectionEventLog events;
    scene_.removeNode("A", false);
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.getSelectionMask(), nullptr);
    ASSERT_GE(events.count(), 1u);
    EXPECT_FALSE(events.events().back().has_selection);
    EXPECT_EQ(events.events().back().count, 0);
}

TEST_F(SceneSelectionTopologyTest, ATombstonedSlotTableRefusesSliceCapture) {
    scene_.addSplat("A", testing::splat_rows(3));
    scene_.addSplat("B", testing::splat_rows(2));
    scene_.addSplat("C", testing::splat_rows(2));
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    scene_.removeNode("B", false);
    ASSERT_TRUE(scene_.isConsolidated());
    try {
        (void)scene_.capturePerNodeSelectionSlices();
        ADD_FAILURE() << "no refusal";
    } catch (const SelectionTopologyError& error) {
        EXPECT_STREQ(error.what(), "consolidated slot table contains a removed-node tombstone");
    }
    const auto lines = log_.matching(
        "Selection slice capture rejected inconsistent consolidated topology: consolidated slot table contains a "
        "removed-node tombstone");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Error);
    // The point-cloud domain does not depend on the slot table.
    EXPECT_TRUE(scene_.capturePerNodeSelectionSlices(SelectionDomain::PointCloud).empty());
}

} // namespace
} // namespace vnh::core
