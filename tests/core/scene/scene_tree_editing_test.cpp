#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::cloud_at;
using testing::LogCapture;
using testing::SceneEventLog;
using testing::small_mesh;
using testing::splat_at;
using testing::splat_rows;

glm::mat4 translation(float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); }

class SceneTreeEditingTest : public ::testing::Test {
protected:
    std::vector<std::int32_t> children(std::int32_t id) const { return scene_.getNodeById(id)->children; }
    bool warned(const std::string& text) const {
        const auto lines = log_.matching(text);
        return lines.size() == 1 && lines[0].level == LogLevel::Warn;
    }

    LogCapture log_;
    Scene scene_;
};

// --- removal ---

TEST_F(SceneTreeEditingTest, RemovingAGroupKeepingChildrenHandsThemToItsParent) {
    const std::int32_t top = scene_.addGroup("Top");
    const std::int32_t existing = scene_.addGroup("Existing", top);
    const std::int32_t group = scene_.addGroup("G", top);
    const std::int32_t a = scene_.addGroup("A", group);
    const std::int32_t b = scene_.addGroup("B", group);
    scene_.setNodeTransform(group, translation(5, 0, 0));
    scene_.setNodeTransform(a, translation(1, 0, 0));
    scene_.removeNodeById(group, true);
    EXPECT_EQ(scene_.getNodeById(group), nullptr);
    EXPECT_EQ(children(top), (std::vector<std::int32_t>{existing, a, b}));
    EXPECT_EQ(scene_.getNodeById(a)->parent_id, top);
    EXPECT_EQ(scene_.getNodeTransform(a), translation(1, 0, 0));
    EXPECT_EQ(scene_.getWorldTransform(a), translation(1, 0, 0));
    EXPECT_EQ(log_.matching("Removed node 'G' (children kept)").size(), 1u);
}

TEST_F(SceneTreeEditingTest, RemovingARootKeepingChildrenMakesThemRoots) {
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t a = scene_.addGroup("A", group);
    scene_.removeNode("G", true);
    EXPECT_EQ(scene_.getNodeById(a)->parent_id, -1);
    EXPECT_EQ(scene_.getRootNodes(), std::vector<std::int32_t>{a});
    EXPECT_EQ(scene_.getNodeIdByName("A"), a);
}

TEST_F(SceneTreeEditingTest, RemovingASubtreeAnnouncesEachNodeOutsideATransaction) {
    const std::int32_t group = scene_.addGroup("G");
    scene_.addGroup("A", group);
    scene_.addGroup("B", group);
    SceneEventLog events;
    scene_.removeNodeById(group, false);
    EXPECT_EQ(events.bits(), std::vector<std::uint32_t>(3, Scene::NODE_REMOVED));
    EXPECT_EQ(scene_.getNodeCount(), 0u);
    EXPECT_EQ(log_.matching("Removed node 'G'").size(), 1u);
}

TEST_F(SceneTreeEditingTest, RemovingASubtreeInsideATransactionAnnouncesOnce) {
    const std::int32_t group = scene_.addGroup("G");
    scene_.addGroup("A", group);
    scene_.addGroup("B", group);
    SceneEventLog events;
    {
        Scene::Transaction transaction(scene_);
        scene_.removeNodeById(group, false);
    }
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], Scene::NODE_REMOVED);
}

TEST_F(SceneTreeEditingTest, UnknownNodesAreIgnoredSilently) {
    SceneEventLog events;
    scene_.removeNode("missing", false);
    scene_.removeNodeById(7, true);
    scene_.setNodeLocked("missing", true);
    EXPECT_EQ(scene_.duplicateNode("missing"), "");
    EXPECT_EQ(scene_.mergeGroup("missing"), "");
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(SceneTreeEditingTest, SurvivingNodesKeepTheirSelectedGaussians) {
    scene_.addSplat("A", splat_rows(2));
    const std::int32_t b = scene_.addSplat("B", splat_rows(1));
    scene_.addSplat("C", splat_rows(2));
    scene_.setSelection({3, 4});
    scene_.removeNodeById(b, false);
    const auto mask = scene_.getSelectionMask();
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->to(DataType::Float32).to_vector(), (std::vector<float>{0, 0, 1, 1}));
}

TEST_F(SceneTreeEditingTest, TheCombinedModelFollowsARemoval) {
    scene_.addSplat("A", splat_at({1, 1, 1}));
    const std::int32_t b = scene_.addSplat("B", splat_at({2, 2, 2}));
    ASSERT_EQ(scene_.getCombinedModel()->size(), 2u);
    scene_.removeNodeById(b, false);
    const SplatData* combined = scene_.getCombinedModel();
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined, scene_.getNode("A")->model.get());
}

TEST_F(SceneTreeEditingTest, KeyframeNodesAreRemovedInOneEvent) {
    const std::int32_t path = scene_.addKeyframeGroup("Path", -1);
    scene_.addKeyframe("K1", path, std::make_unique<KeyframeData>());
    scene_.addKeyframe("K2", path, std::make_unique<KeyframeData>());
    scene_.addGroup("Keep");
    SceneEventLog events;
    scene_.removeKeyframeNodes();
    EXPECT_EQ(events.count(), 1u);
    EXPECT_EQ(scene_.getNodeCount(), 1u);
    EXPECT_NE(scene_.getNode("Keep"), nullptr);
}

// --- rename ---

TEST_F(SceneTreeEditingTest, RenamingFollowsItsRules) {
    const std::int32_t a = scene_.addGroup("A");
    scene_.addGroup("B");
    SceneEventLog events;
    EXPECT_TRUE(scene_.renameNode(a, "A"));
    EXPECT_EQ(events.count(), 0u);
    EXPECT_FALSE(scene_.renameNode(a, "B"));
    EXPECT_TRUE(warned("Cannot rename 'A' to 'B' - name exists"));
    EXPECT_FALSE(scene_.renameNode(a, ""));
    EXPECT_TRUE(warned("Cannot rename node 'A' to empty name"));
    EXPECT_FALSE(scene_.renameNode(42, "C"));
    EXPECT_TRUE(warned("Scene: Cannot find node id 42 to rename"));
    EXPECT_FALSE(scene_.renameNode(std::string("Nope"), "C"));
    EXPECT_TRUE(warned("Scene: Cannot find node 'Nope' to rename"));
    EXPECT_FALSE(scene_.renameNode(std::string(), "C"));
    EXPECT_FALSE(scene_.renameNode(-1, "C"));
    EXPECT_EQ(events.count(), 0u);

    EXPECT_TRUE(scene_.renameNode(std::string("A"), "C"));
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], Scene::NODE_NAME_CHANGED);
    EXPECT_EQ(scene_.getNodeIdByName("C"), a);
    EXPECT_EQ(scene_.getNode("A"), nullptr);
    EXPECT_EQ(log_.matching("Renamed node 'A' to 'C'").size(), 1u);
}

// --- move and reparent ---

TEST_F(SceneTreeEditingTest, SiblingsAreReorderedByInsertBeforePositions) {
    const std::int32_t g = scene_.addGroup("G");
    const std::int32_t a = scene_.addGroup("A", g);
    const std::int32_t b = scene_.addGroup("B", g);
    const std::int32_t c = scene_.addGroup("C", g);
    EXPECT_TRUE(scene_.moveNode(a, g, -1));
    EXPECT_EQ(children(g), (std::vector<std::int32_t>{b, c, a}));
    EXPECT_TRUE(scene_.moveNode(a, g, 0));
    EXPECT_EQ(children(g), (std::vector<std::int32_t>{a, b, c}));
    EXPECT_FALSE(scene_.moveNode(b, g, 1));
    EXPECT_FALSE(scene_.moveNode(b, g, 2));
    EXPECT_TRUE(scene_.moveNode(a, g, 2));
    EXPECT_EQ(children(g), (std::vector<std::int32_t>{b, a, c}));
}

TEST_F(SceneTreeEditingTest, MovesAreRefusedForCyclesLocksAndUnsuitableParents) {
    const std::int32_t g = scene_.addGroup("G");
    const std::int32_t inner = scene_.addGroup("Inner", g);
    const std::int32_t splat = scene_.addSplat("S", splat_rows(2));
    EXPECT_FALSE(scene_.moveNode(g, inner, -1));
    EXPECT_TRUE(warned("Cannot move: would create cycle"));
    EXPECT_FALSE(scene_.moveNode(inner, splat, -1));
    EXPECT_TRUE(warned("Cannot move: destination is not a group"));
    EXPECT_FALSE(scene_.moveNode(inner, 99, -1));
    EXPECT_EQ(log_.matching("Cannot move: destination is not a group").size(), 2u);
    EXPECT_FALSE(scene_.reparent(g, inner));
    EXPECT_TRUE(warned("Cannot reparent: would create cycle"));
    EXPECT_FALSE(scene_.reparent(inner, splat));
    EXPECT_TRUE(warned("Cannot reparent: destination is not a group"));
    scene_.setNodeLocked("Inner", true);
    EXPECT_FALSE(scene_.moveNode(inner, -1, -1));
    EXPECT_TRUE(warned("Cannot move 'Inner': node is locked"));
    EXPECT_FALSE(scene_.reparent(inner, -1));
    EXPECT_TRUE(warned("Cannot reparent 'Inner': node is locked"));
}

TEST_F(SceneTreeEditingTest, ACropBoxMayMoveUnderASplat) {
    const std::int32_t a = scene_.addSplat("A", splat_rows(2));
    const std::int32_t b = scene_.addSplat("B", splat_rows(2));
    const std::int32_t box = scene_.addCropBox("Box", a);
    ASSERT_GE(box, 0);
    EXPECT_TRUE(scene_.moveNode(box, b, -1));
    EXPECT_EQ(scene_.getNodeById(box)->parent_id, b);
}

TEST_F(SceneTreeEditingTest, MovesKeepTheWorldPlacement) {
    const std::int32_t g = scene_.addGroup("G");
    scene_.setNodeTransform(g, translation(1, 0, 0));
    const std::int32_t node = scene_.addGroup("N");
    scene_.setNodeTransform(node, translation(1, 0, 0));
    SceneEventLog events;
    EXPECT_TRUE(scene_.moveNode(node, g, -1));
    EXPECT_EQ(scene_.getNodeTransform(node), glm::mat4(1.0f));
    EXPECT_EQ(scene_.getWorldTransform(node), translation(1, 0, 0));
    EXPECT_NE(events.bits().back() & Scene::NODE_REPARENTED, 0u);

    EXPECT_TRUE(scene_.reparent(node, -1));
    EXPECT_EQ(scene_.getNodeTransform(node), translation(1, 0, 0));
    EXPECT_FALSE(scene_.reparent(node, -1));
    EXPECT_TRUE(scene_.reparent(node, g));
    EXPECT_EQ(scene_.getNodeTransform(node), glm::mat4(1.0f));
    EXPECT_EQ(children(g), std::vector<std::int32_t>{node});
}

TEST_F(SceneTreeEditingTest, ATopLevelMoveReordersTheRoots) {
    const std::int32_t a = scene_.addGroup("A");
    const std::int32_t b = scene_.addGroup("B");
    const std::int32_t c = scene_.addGroup("C");
    EXPECT_TRUE(scene_.moveNode(c, -1, 0));
    EXPECT_EQ(scene_.getRootNodes(), (std::vector<std::int32_t>{c, a, b}));
    EXPECT_FALSE(scene_.moveNode(c, -1, 0));
    EXPECT_TRUE(scene_.moveNode(c, -1, -1));
    EXPECT_EQ(scene_.getRootNodes(), (std::vector<std::int32_t>{a, b, c}));
    EXPECT_EQ(scene_.getNodeIdByName("C"), c);
    EXPECT_EQ(scene_.getNodeById(a)->name, "A");
}

TEST_F(SceneTreeEditingTest, AChildMovedToTheTopLevelKeepsItsWorldPlacement) {
    const std::int32_t a = scene_.addGroup("A");
    const std::int32_t g = scene_.addGroup("G");
    scene_.setNodeTransform(g, translation(0, 3, 0));
    const std::int32_t child = scene_.addGroup("Child", g);
    EXPECT_TRUE(scene_.moveNode(child, -1, 0));
    EXPECT_EQ(scene_.getRootNodes(), (std::vector<std::int32_t>{child, a, g}));
    EXPECT_EQ(scene_.getNodeTransform(child), translation(0, 3, 0));
    EXPECT_TRUE(children(g).empty());
}

// --- duplication ---

TEST_F(SceneTreeEditingTest, CopiesAreNamedAfterTheSource) {
    scene_.addSplat("Box", splat_rows(3));
    EXPECT_EQ(scene_.duplicateNode("Box"), "Box_copy");
    EXPECT_EQ(scene_.duplicateNode("Box"), "Box_copy_2");
    const SceneNode* copy = scene_.getNode("Box_copy");
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->model, nullptr);
    EXPECT_NE(copy->model.get(), scene_.getNode("Box")->model.get());
    EXPECT_EQ(copy->model->size(), 3u);
    EXPECT_TRUE(copy->payload_diverged);
    EXPECT_EQ(log_.matching("Duplicated node 'Box' as 'Box_copy'").size(), 1u);
}

TEST_F(SceneTreeEditingTest, PointCloudsAreNotDuplicated) {
    scene_.addPointCloud("Cloud", cloud_at({0, 0, 0}));
    EXPECT_EQ(scene_.duplicateNode("Cloud"), "");
}

TEST_F(SceneTreeEditingTest, ACopyTakesPlacementVisibilityAndTheSubtree) {
    const std::int32_t g = scene_.addGroup("G");
    scene_.setNodeTransform(g, translation(2, 0, 0));
    scene_.setNodeVisibility(g, false);
    const std::int32_t splat = scene_.addSplat("S", splat_at({0, 0, 0, 2, 2, 2}), g);
    const std::int32_t box = scene_.addCropBox("S_box", splat);
    ASSERT_GE(box, 0);
    CropBoxData data;
    data.min = glm::vec3(-5.0f);
    data.inverse = true;
    scene_.setCropBoxData(box, data);
    scene_.addMesh("M", small_mesh(), g);

    EXPECT_EQ(scene_.duplicateNode("G"), "G_copy");
    const SceneNode* copy = scene_.getNode("G_copy");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->transform(), translation(2, 0, 0));
    EXPECT_FALSE(copy->visible.get());
    ASSERT_EQ(copy->children.size(), 2u);
    const SceneNode* splat_copy = scene_.getNodeById(copy->children[0]);
    EXPECT_EQ(splat_copy->name, "S_copy");
    ASSERT_EQ(splat_copy->children.size(), 1u);
    const CropBoxData* box_copy = scene_.getCropBoxData(splat_copy->children[0]);
    ASSERT_NE(box_copy, nullptr);
    EXPECT_EQ(box_copy->min, glm::vec3(-5.0f));
    EXPECT_TRUE(box_copy->inverse);
    const SceneNode* mesh_copy = scene_.getNodeById(copy->children[1]);
    ASSERT_NE(mesh_copy->mesh, nullptr);
    EXPECT_NE(mesh_copy->mesh.get(), scene_.getNode("M")->mesh.get());
    EXPECT_EQ(mesh_copy->mesh->vertex_count(), 4);
}

TEST_F(SceneTreeEditingTest, ALockedNodeInTheSubtreeRefusesDuplication) {
    const std::int32_t g = scene_.addGroup("G");
    scene_.addGroup("Inner", g);
    scene_.setNodeLocked("Inner", true);
    EXPECT_EQ(scene_.duplicateNode("G"), "");
    EXPECT_TRUE(warned("Cannot duplicate 'Inner': node is locked"));
}

TEST_F(SceneTreeEditingTest, ACopyCarriesTheSelectionOfItsSource) {
    scene_.addSplat("A", splat_rows(2));
    scene_.setSelection({1});
    ASSERT_EQ(scene_.duplicateNode("A"), "A_copy");
    const auto mask = scene_.getSelectionMask();
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->to(DataType::Float32).to_vector(), (std::vector<float>{0, 1, 0, 1}));
}

// --- merging a group ---

TEST_F(SceneTreeEditingTest, AGroupMergesIntoOneSplatInWorldSpace) {
    const std::int32_t top = scene_.addGroup("Top");
    const std::int32_t g = scene_.addGroup("G", top);
    scene_.setNodeVisibility(g, false);
    const std::int32_t a = scene_.addSplat("A", splat_at({1, 0, 0}), g);
    scene_.addSplat("B", splat_at({0, 1, 0}), g);
    scene_.setNodeTransform(a, translation(10, 0, 0));
    SceneEventLog events;
    EXPECT_EQ(scene_.mergeGroup("G"), "G");
    EXPECT_EQ(events.count(), 1u);
    const SceneNode* merged = scene_.getNode("G");
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->type, NodeType::SPLAT);
    EXPECT_EQ(merged->parent_id, top);
    EXPECT_FALSE(merged->visible.get());
    EXPECT_TRUE(merged->payload_diverged);
    EXPECT_EQ(merged->model->means().to_vector(), (std::vector<float>{11, 0, 0, 0, 1, 0}));
    EXPECT_EQ(scene_.getNode("A"), nullptr);
}

TEST_F(SceneTreeEditingTest, AGroupWithALockedMemberOrWithoutSplatsIsNotMerged) {
    const std::int32_t g = scene_.addGroup("G");
    scene_.addSplat("A", splat_rows(2), g);
    scene_.setNodeLocked("A", true);
    EXPECT_EQ(scene_.mergeGroup(g), "");
    EXPECT_TRUE(warned("Cannot merge 'G': node is locked"));
    const std::int32_t empty = scene_.addGroup("Empty");
    EXPECT_EQ(scene_.mergeGroup(empty), "");
    EXPECT_NE(scene_.getNode("Empty"), nullptr);
    EXPECT_EQ(scene_.mergeGroup(scene_.getNodeIdByName("A")), "");
}

// --- lock and clear ---

TEST_F(SceneTreeEditingTest, LockingIsAnnouncedAsAModelChange) {
    scene_.addGroup("G");
    SceneEventLog events;
    scene_.setNodeLocked("G", true);
    scene_.setNodeLocked("G", true);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], Scene::MODEL_CHANGED);
    EXPECT_TRUE(scene_.getNode("G")->locked.get());
}

TEST_F(SceneTreeEditingTest, ClearEndsConsolidationAndIdsContinue) {
    scene_.addSplat("A", splat_rows(3));
    scene_.addSplat("B", splat_rows(3));
    ASSERT_EQ(scene_.consolidateNodeModels(), 2u);
    scene_.clear();
    EXPECT_FALSE(scene_.hasNodes());
    EXPECT_FALSE(scene_.isConsolidated());
    EXPECT_EQ(scene_.getCombinedModel(), nullptr);
    EXPECT_EQ(scene_.addGroup("Next"), 2);
}

} // namespace
} // namespace vnh::core
