#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>

#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::SceneEventLog;
using testing::splat_at;
using testing::splat_rows;

glm::mat4 translation(float x, float y, float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(x, y, z)); }

class SceneTransformsTest : public ::testing::Test {
protected:
    LogCapture log_;
    Scene scene_;
};

TEST_F(SceneTransformsTest, WorldTransformsFollowTheParentChain) {
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t child = scene_.addSplat("S", splat_rows(2), group);
    scene_.setNodeTransform(group, translation(1, 0, 0));
    scene_.setNodeTransform(child, translation(0, 2, 0));
    EXPECT_EQ(scene_.getWorldTransform(group), translation(1, 0, 0));
    EXPECT_EQ(scene_.getWorldTransform(child), translation(1, 2, 0));

    scene_.setNodeTransform("G", translation(5, 0, 0));
    EXPECT_EQ(scene_.getWorldTransform(child), translation(5, 2, 0));
    EXPECT_EQ(scene_.getNodeTransform("S"), translation(0, 2, 0));
}

TEST_F(SceneTransformsTest, UnknownNodesAnswerWithTheIdentity) {
    EXPECT_EQ(scene_.getWorldTransform(42), glm::mat4(1.0f));
    EXPECT_EQ(scene_.getNodeTransform(42), glm::mat4(1.0f));
    EXPECT_EQ(scene_.getNodeTransform("missing"), glm::mat4(1.0f));
    EXPECT_FALSE(scene_.isNodeEffectivelyVisible(42));
}

TEST_F(SceneTransformsTest, SettingTheSameMatrixAnnouncesNothingButAdvancesTheRenderGeneration) {
    const std::int32_t id = scene_.addGroup("G");
    scene_.setNodeTransform(id, translation(1, 0, 0));
    SceneEventLog events;
    const std::uint64_t before = scene_.renderGeneration();
    scene_.setNodeTransform(id, translation(1, 0, 0));
    EXPECT_EQ(events.count(), 0u);
    EXPECT_GT(scene_.renderGeneration(), before);
}

TEST_F(SceneTransformsTest, ALockedNodeRefusesItsTransform) {
    const std::int32_t id = scene_.addGroup("Box");
    scene_.getMutableNode("Box")->locked.set(true, false);
    scene_.setNodeTransform(id, translation(1, 0, 0));
    EXPECT_EQ(scene_.getNodeTransform(id), glm::mat4(1.0f));
    const auto lines = log_.matching("Cannot transform 'Box': node is locked");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
}

TEST_F(SceneTransformsTest, AHiddenGroupHidesEverySplatBelowIt) {
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t inner = scene_.addSplat("Inner", splat_rows(2), group);
    const std::int32_t outer = scene_.addSplat("Outer", splat_rows(2));
    scene_.setNodeVisibility(group, false);
    EXPECT_FALSE(scene_.isNodeEffectivelyVisible(inner));
    EXPECT_TRUE(scene_.getNodeById(inner)->visible.get());
    const auto visible = scene_.getVisibleNodes();
    ASSERT_EQ(visible.size(), 1u);
    EXPECT_EQ(visible[0]->id, outer);
    EXPECT_TRUE(scene_.getNodeVisibilityMask().empty());
}

TEST_F(SceneTransformsTest, VisibilityChangesAreAnnouncedOnlyWhenTheValueChanges) {
    scene_.addGroup("G");
    SceneEventLog events;
    scene_.setNodeVisibility("G", true);
    EXPECT_EQ(events.count(), 0u);
    scene_.setNodeVisibility("G", false);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], Scene::VISIBILITY_CHANGED);
}

TEST_F(SceneTransformsTest, TheVisibilityCycleStepsThroughTheSplatModels) {
    const std::int32_t one = scene_.addSplat("One", splat_rows(1));
    const std::int32_t two = scene_.addSplat("Two", splat_rows(1));
    const std::int32_t three = scene_.addSplat("Three", splat_rows(1));

    SceneEventLog events;
    EXPECT_EQ(scene_.cycleVisibilityWithNames(), std::make_pair(std::string("One"), std::string("Two")));
    EXPECT_EQ(events.count(), 1u);
    EXPECT_FALSE(scene_.getNodeById(one)->visible.get());
    EXPECT_TRUE(scene_.getNodeById(two)->visible.get());
    EXPECT_TRUE(scene_.getNodeById(three)->visible.get());

    EXPECT_EQ(scene_.cycleVisibilityWithNames(), std::make_pair(std::string("Two"), std::string("Three")));
    EXPECT_FALSE(scene_.getNodeById(two)->visible.get());
    EXPECT_TRUE(scene_.getNodeById(three)->visible.get());
}

TEST_F(SceneTransformsTest, TheVisibilityCycleWithOneModelChangesNothing) {
    scene_.addSplat("Only", splat_rows(1));
    scene_.addGroup("G");
    EXPECT_EQ(scene_.cycleVisibilityWithNames(), std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(scene_.getNode("Only")->visible.get());
}

TEST_F(SceneTransformsTest, TheVisibilityCycleShowsTheFirstModelWhenNoneIsVisible) {
    const std::int32_t a = scene_.addSplat("A", splat_rows(1));
    const std::int32_t b = scene_.addSplat("B", splat_rows(1));
    scene_.setNodeVisibility(a, false);
    scene_.setNodeVisibility(b, false);
    EXPECT_EQ(scene_.cycleVisibilityWithNames(), std::make_pair(std::string(), std::string("A")));
    EXPECT_TRUE(scene_.getNodeById(a)->visible.get());
}

TEST_F(SceneTransformsTest, GroupBoundsIncludeTranslatedChildren) {
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t splat = scene_.addSplat("S", splat_at({0, 0, 0, 2, 4, 6}), group);
    scene_.setNodeTransform(splat, translation(10, 0, 0));
    glm::vec3 lo;
    glm::vec3 hi;
    ASSERT_TRUE(scene_.getNodeBounds(group, lo, hi));
    EXPECT_EQ(lo, glm::vec3(10, 0, 0));
    EXPECT_EQ(hi, glm::vec3(12, 4, 6));
    EXPECT_EQ(scene_.getNodeBoundsCenter(group), glm::vec3(11, 2, 3));
    // The node's own box stays in its local frame.
    ASSERT_TRUE(scene_.getNodeBounds(splat, lo, hi));
    EXPECT_EQ(lo, glm::vec3(0, 0, 0));
}

TEST_F(SceneTransformsTest, SoftDeletedGaussiansDoNotWidenTheBounds) {
    auto model = splat_at({0, 0, 0, 1, 1, 1, 100, 100, 100});
    (void)model->soft_delete(Tensor::from_vector({false, false, true}, {3}, Device::CUDA));
    const std::int32_t id = scene_.addSplat("S", std::move(model));
    glm::vec3 lo;
    glm::vec3 hi;
    ASSERT_TRUE(scene_.getNodeBounds(id, lo, hi));
    EXPECT_EQ(hi, glm::vec3(1, 1, 1));
}

TEST_F(SceneTransformsTest, AnEmptyGroupHasNoBounds) {
    const std::int32_t group = scene_.addGroup("G");
    glm::vec3 lo{7.0f};
    glm::vec3 hi{8.0f};
    EXPECT_FALSE(scene_.getNodeBounds(group, lo, hi));
    EXPECT_EQ(lo, glm::vec3(7.0f));
    EXPECT_EQ(hi, glm::vec3(8.0f));
    EXPECT_EQ(scene_.getNodeBoundsCenter(group), glm::vec3(0.0f));
    EXPECT_FALSE(scene_.getNodeBounds(99, lo, hi));
}

TEST_F(SceneTransformsTest, VisibleNodeTransformsPairWithTheVisibleModels) {
    const std::int32_t a = scene_.addSplat("A", splat_rows(1));
    const std::int32_t b = scene_.addSplat("B", splat_rows(1));
    scene_.setNodeTransform(a, translation(1, 0, 0));
    scene_.setNodeTransform(b, translation(2, 0, 0));
    auto transforms = scene_.getVisibleNodeTransforms();
    ASSERT_EQ(transforms.size(), 2u);
    EXPECT_EQ(transforms[1], translation(2, 0, 0));
    scene_.setNodeVisibility(a, false);
    transforms = scene_.getVisibleNodeTransforms();
    ASSERT_EQ(transforms.size(), 1u);
    EXPECT_EQ(transforms[0], translation(2, 0, 0));
}

} // namespace
} // namespace vnh::core
