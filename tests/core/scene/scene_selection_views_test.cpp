#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::mask_values;
using testing::splat_rows;
using testing::u8_mask;

class SceneSelectionViewsTest : public ::testing::Test {
protected:
    LogCapture log_;
    Scene scene_;
};

TEST_F(SceneSelectionViewsTest, WithEveryNodeVisibleTheSceneMaskItselfIsReturned) {
    scene_.addSplat("A", splat_rows(2));
    scene_.addSplat("B", splat_rows(3));
    auto mask = u8_mask({1, 0, 0, 1, 0});
    scene_.setSelectionMask(mask);
    EXPECT_EQ(scene_.getVisibleSelectionMask(), mask);
    EXPECT_EQ(scene_.getVisibleSelectionIndices(), nullptr);
}

TEST_F(SceneSelectionViewsTest, WithoutSelectionThereIsNoVisibleMask) {
    scene_.addSplat("A", splat_rows(2));
    ASSERT_NE(scene_.getCombinedModel(), nullptr);
    EXPECT_EQ(scene_.getVisibleSelectionMask(), nullptr);
}

TEST_F(SceneSelectionViewsTest, AHiddenNodesRowsAreCutOutAndTheCutIsCached) {
    scene_.addSplat("A", splat_rows(2));
    const std::int32_t b = scene_.addSplat("B", splat_rows(3));
    scene_.addSplat("C", splat_rows(2));
    scene_.addSelectionGroup("Two", glm::vec3(0.0f));
    scene_.setSelectionMask(u8_mask({1, 2, 2, 2, 2, 0, 1}));
    scene_.setNodeVisibility(b, false);

    const auto indices = scene_.getVisibleSelectionIndices();
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(mask_values(*indices), (std::vector<int>{0, 1, 5, 6}));
    const auto first = scene_.getVisibleSelectionMask();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mask_values(*first), (std::vector<int>{1, 2, 0, 1}));
    EXPECT_EQ(scene_.getVisibleSelectionMask(), first);

    // Editing the mask in place keeps its pointer but advances the selection generation.
    scene_.clearSelectionGroup(2);
    const auto second = scene_.getVisibleSelectionMask();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(mask_values(*second), (std::vector<int>{1, 0, 0, 1}));
}

TEST_F(SceneSelectionViewsTest, OneContributingNodeMapsItsRowsFromItsOffset) {
    const std::int32_t a = scene_.addSplat("A", splat_rows(2));
    scene_.addSplat("B", splat_rows(3));
    scene_.setNodeVisibility(a, false);
    scene_.setSelectionMask(u8_mask({1, 1, 0, 1, 0}));
    const auto indices = scene_.getVisibleSelectionIndices();
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(mask_values(*indices), (std::vector<int>{2, 3, 4}));
    const auto visible = scene_.getVisibleSelectionMask();
    ASSERT_NE(visible, nullptr);
    EXPECT_EQ(mask_values(*visible), (std::vector<int>{0, 1, 0}));

    // A mask handed over in that order lands at the node's rows.
    scene_.setSelectionMask(u8_mask({0, 0, 1}));
    EXPECT_EQ(mask_values(*scene_.getSelectionMask()), (std::vector<int>{0, 0, 0, 0, 1}));
}

TEST_F(SceneSelectionViewsTest, NodeMasksMarkTheNodesBelowTheTargets) {
    const std::int32_t group = scene_.addGroup("G");
    scene_.addSplat("A", splat_rows(2), group);
    scene_.addSplat("B", splat_rows(2));
    const std::int32_t c = scene_.addSplat("C", splat_rows(2), group);
    scene_.addCropBox("BoxB", scene_.getNodeIdByName("B"));

    EXPECT_EQ(scene_.getSelectedNodeMask("G"), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(scene_.getSelectedNodeMask("BoxB"), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(scene_.getSelectedNodeMask("Nobody"), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(scene_.getSelectedNodeMask(""), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(scene_.getSelectedNodeMask(std::vector<std::string>{"A", "BoxB", "Nobody"}),
              (std::vector<bool>{true, true, false}));
    EXPECT_EQ(scene_.getSelectedNodeMask(std::vector<std::string>{}), (std::vector<bool>{false, false, false}));

    // Hidden nodes are no row group of the combined model.
    scene_.setNodeVisibility(c, false);
    EXPECT_EQ(scene_.getSelectedNodeMask("G"), (std::vector<bool>{true, false}));
}

TEST_F(SceneSelectionViewsTest, AConsolidatedSceneHasOneEntryPerSlot) {
    const std::int32_t group = scene_.addGroup("G");
    scene_.addSplat("A", splat_rows(2));
    const std::int32_t b = scene_.addSplat("B", splat_rows(2), group);
    scene_.addSplat("C", splat_rows(2), group);
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    scene_.setNodeVisibility(b, false); // slots keep hidden nodes
    EXPECT_EQ(scene_.getSelectedNodeMask("G"), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(scene_.getSelectedNodeMask("Nobody"), (std::vector<bool>{false, false, false}));
}

TEST_F(SceneSelectionViewsTest, ATombstoneSlotKeepsItsEntryAndIsNeverMarked) {
    const std::int32_t group = scene_.addGroup("G");
    scene_.addSplat("A", splat_rows(2), group);
    scene_.addSplat("B", splat_rows(2), group);
    scene_.addSplat("C", splat_rows(2), group);
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    scene_.removeNode("B", false);
    EXPECT_EQ(scene_.getSelectedNodeMask("G"), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(scene_.getSelectedNodeMask("B"), (std::vector<bool>{false, false, false}));
}

} // namespace
} // namespace vnh::core
