// The training-model binding (UUID, name, id, checkpoint install) and the replace and swap
// exchanges of a splat node's model.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "core/camera/camera.hpp"
#include "core/scene/scene.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::SceneEventLog;
using testing::splat_at;
using testing::splat_rows;

std::shared_ptr<Camera> camera_with(int uid) {
    const Tensor R = Tensor::from_vector({1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}, TensorShape{3, 3},
                                         Device::CPU);
    const Tensor T = Tensor::from_vector({0.0f, 0.0f, 0.0f}, TensorShape{3}, Device::CPU);
    return std::make_shared<Camera>(R, T, 100.0f, 100.0f, 32.0f, 24.0f, Tensor{}, Tensor{}, CameraModelType::Pinhole,
                                    "img.png", std::filesystem::path{}, std::filesystem::path{}, 64, 48, uid, uid);
}

class SceneTrainingModelTest : public ::testing::Test {
protected:
    bool logged(LogLevel level, const std::string& text) const {
        const auto lines = log_.matching(text);
        return lines.size() == 1 && lines[0].level == level;
    }

    LogCapture log_;
    Scene scene_;
};

TEST_F(SceneTrainingModelTest, BindingByNameFollowsRenameAndRemoval) {
    const std::int32_t id = scene_.addSplat("Model", splat_rows(4));
    scene_.setTrainingModelNode(std::string("Model"));
    const Uuid uuid = scene_.getNodeUuid(id);
    EXPECT_EQ(scene_.getTrainingModelNodeUuid(), uuid);
    EXPECT_EQ(scene_.getTrainingModelNodeId(), id);
    EXPECT_EQ(scene_.getTrainingModelNodeName(), "Model");
    EXPECT_TRUE(logged(LogLevel::Debug, "Set training model node to 'Model' (" + uuid.to_string() + ")"));
    ASSERT_NE(scene_.getTrainingModel(), nullptr);
    EXPECT_EQ(scene_.getTrainingModelGaussianCount(), 4u);
    EXPECT_TRUE(scene_.isTrainingModelEffectivelyVisible());

    ASSERT_TRUE(scene_.renameNode(id, "Renamed"));
    EXPECT_EQ(scene_.getTrainingModelNodeName(), "Renamed");

    scene_.removeNodeById(id, false);
    EXPECT_TRUE(scene_.getTrainingModelNodeUuid().is_nil());
    EXPECT_TRUE(scene_.getTrainingModelNodeName().empty());
    EXPECT_EQ(scene_.getTrainingModelNodeId(), -1);
    EXPECT_EQ(scene_.getTrainingModel(), nullptr);
}

TEST_F(SceneTrainingModelTest, UnresolvedBindingsLogAndClear) {
    const std::int32_t id = scene_.addSplat("Model", splat_rows(2));
    scene_.setTrainingModelNode(id);

    scene_.setTrainingModelNode(std::string("missing"));
    EXPECT_TRUE(logged(LogLevel::Error, "Cannot set training model node: display label 'missing' does not resolve"));
    EXPECT_TRUE(logged(LogLevel::Debug, "Cleared training model node"));
    EXPECT_TRUE(scene_.getTrainingModelNodeUuid().is_nil());

    scene_.setTrainingModelNode(id);
    scene_.setTrainingModelNode(987);
    EXPECT_TRUE(logged(LogLevel::Error, "Cannot set training model node: NodeId 987 does not resolve"));
    EXPECT_EQ(scene_.getTrainingModelNodeId(), -1);

    const Uuid stray = generate_uuid_v4();
    scene_.setTrainingModelNode(id);
    scene_.setTrainingModelNode(stray);
    EXPECT_TRUE(logged(LogLevel::Error,
                       "Cannot set training model node: UUID " + stray.to_string() + " does not resolve"));
    EXPECT_TRUE(scene_.getTrainingModelNodeName().empty());
    EXPECT_EQ(log_.matching("Cleared training model node").size(), 2u); // the name and id refusals
}

TEST_F(SceneTrainingModelTest, BindingMinusOneOrEmptyNameClearsWithoutError) {
    const std::int32_t id = scene_.addSplat("Model", splat_rows(2));
    scene_.setTrainingModelNode(id);
    scene_.setTrainingModelNode(-1);
    EXPECT_EQ(scene_.getTrainingModelNodeId(), -1);
    scene_.setTrainingModelNode(id);
    scene_.setTrainingModelNode(std::string{});
    EXPECT_EQ(scene_.getTrainingModelNodeId(), -1);
    EXPECT_TRUE(log_.starting_with("Cannot set training model node").empty());
    EXPECT_EQ(log_.matching("Cleared training model node").size(), 2u);
}

TEST_F(SceneTrainingModelTest, AnyNodeTypeCanBeBoundButReportsNoModel) {
    const std::int32_t group = scene_.addGroup("G");
    scene_.setTrainingModelNode(group);
    EXPECT_EQ(scene_.getTrainingModelNodeId(), group);
    EXPECT_EQ(scene_.getTrainingModel(), nullptr);
    EXPECT_EQ(scene_.getTrainingModelGaussianCount(), 0u);
    EXPECT_FALSE(scene_.isTrainingModelEffectivelyVisible());
}

TEST_F(SceneTrainingModelTest, PlaceholderWithStaleCountReportsZero) {
    const std::int32_t id = scene_.addSplatPlaceholder("Shell");
    scene_.setTrainingModelNode(id);
    scene_.syncTrainingModelTopology(50);
    EXPECT_EQ(scene_.getNodeById(id)->gaussian_count, 50u);
    EXPECT_EQ(scene_.getTrainingModelGaussianCount(), 0u);
}

TEST_F(SceneTrainingModelTest, HiddenParentHidesTheTrainingModel) {
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t id = scene_.addSplat("Model", splat_rows(2), group);
    scene_.setTrainingModelNode(id);
    EXPECT_TRUE(scene_.isTrainingModelEffectivelyVisible());
    scene_.setNodeVisibility(group, false);
    EXPECT_FALSE(scene_.isTrainingModelEffectivelyVisible());
}

TEST_F(SceneTrainingModelTest, SyncTopologyInvalidatesEvenWithoutBinding) {
    SceneEventLog events;
    const auto before = scene_.renderGeneration();
    scene_.syncTrainingModelTopology(10);
    EXPECT_GT(scene_.renderGeneration(), before);
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(SceneTrainingModelTest, HasTrainingDataNeedsACameraNode) {
    scene_.addSplat("Model", splat_rows(2));
    EXPECT_FALSE(scene_.hasTrainingData());
    scene_.addCamera("cam", -1, camera_with(1));
    EXPECT_TRUE(scene_.hasTrainingData());
}

TEST_F(SceneTrainingModelTest, CheckpointModelCreatesOrReplacesTheNode) {
    scene_.setTrainingModel(splat_rows(3), "Ckpt");
    const std::int32_t id = scene_.getNodeIdByName("Ckpt");
    ASSERT_NE(id, -1);
    EXPECT_EQ(scene_.getNodeById(id)->parent_id, -1);
    EXPECT_EQ(scene_.getTrainingModelNodeId(), id);
    EXPECT_TRUE(logged(LogLevel::Info, "Created training model node 'Ckpt' from checkpoint"));

    scene_.setTrainingModel(splat_rows(7), "Ckpt");
    EXPECT_EQ(scene_.getNodeIdByName("Ckpt"), id);
    EXPECT_EQ(scene_.getTrainingModelGaussianCount(), 7u);
    EXPECT_TRUE(logged(LogLevel::Info, "Replaced training model node 'Ckpt' from checkpoint"));
    EXPECT_TRUE(logged(LogLevel::Debug, "replaceNodeModel 'Ckpt': 3 -> 7 gaussians"));
}

TEST_F(SceneTrainingModelTest, CheckpointModelOnANonSplatNameIsRefused) {
    scene_.addCamera("cam", -1, camera_with(1));
    const auto count = scene_.getNodeCount();
    scene_.setTrainingModel(splat_rows(3), "cam");
    EXPECT_TRUE(logged(LogLevel::Warn, "Cannot set training model 'cam': existing node is not a splat"));
    EXPECT_EQ(scene_.getNodeCount(), count);
    EXPECT_EQ(scene_.getTrainingModelNodeId(), -1);
}

TEST_F(SceneTrainingModelTest, ReplaceRefusals) {
    scene_.addGroup("G");
    scene_.addSplat("S", splat_rows(2));
    struct Case {
        const char* name;
        bool with_model;
        std::string message;
    };
    const Case cases[] = {
        {"S", false, "replaceNodeModel: model for node 'S' is null"},
        {"nope", true, "replaceNodeModel: node 'nope' not found"},
        {"G", true, "replaceNodeModel: node 'G' is not a splat node"},
    };
    for (const Case& c : cases) {
        SceneEventLog events;
        scene_.replaceNodeModel(c.name, c.with_model ? splat_rows(5) : nullptr);
        EXPECT_TRUE(logged(LogLevel::Warn, c.message)) << c.message;
        EXPECT_EQ(events.count(), 0u) << c.message;
    }
    EXPECT_EQ(scene_.getNode("S")->gaussian_count, 2u);
}

TEST_F(SceneTrainingModelTest, ReplaceInstallsModelAndAnnouncesIt) {
    const std::int32_t id = scene_.addSplat("S", splat_rows(2));
    SceneEventLog events;
    scene_.replaceNodeModel("S", splat_at({2.0f, 4.0f, 6.0f, 4.0f, 8.0f, 12.0f, 0.0f, 0.0f, 0.0f}));
    const SceneNode* node = scene_.getNodeById(id);
    EXPECT_EQ(node->gaussian_count, 3u);
    EXPECT_EQ(node->centroid, glm::vec3(2.0f, 4.0f, 6.0f));
    EXPECT_EQ(node->hydration_state, PayloadHydrationState::LOADED);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], Scene::MODEL_CHANGED);
    EXPECT_EQ(scene_.getSelectionCapacity(SelectionDomain::Splat), 3u);
}

TEST_F(SceneTrainingModelTest, ReplaceOnAConsolidatedSceneUnconsolidates) {
    scene_.addSplat("A", splat_rows(4));
    scene_.addSplat("B", splat_rows(6));
    ASSERT_EQ(scene_.consolidateNodeModels(), 2u);
    ASSERT_TRUE(scene_.isConsolidated());
    scene_.replaceNodeModel("A", splat_rows(9));
    EXPECT_FALSE(scene_.isConsolidated());
    EXPECT_TRUE(logged(LogLevel::Debug, "replaceNodeModel 'A': 4 -> 9 gaussians"));
    EXPECT_EQ(scene_.getNode("A")->gaussian_count, 9u);
}

TEST_F(SceneTrainingModelTest, SwapHandsBackThePreviousModel) {
    const std::int32_t id = scene_.addSplat("S", splat_at({2.0f, 2.0f, 2.0f}));
    const glm::vec3 centroid = scene_.getNodeById(id)->centroid;

    std::unique_ptr<SplatData> previous = scene_.swapNodeModel("S", nullptr);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous->size(), 1u);
    const SceneNode* node = scene_.getNodeById(id);
    EXPECT_EQ(node->model, nullptr);
    EXPECT_EQ(node->gaussian_count, 0u);
    EXPECT_EQ(node->centroid, centroid);
    EXPECT_EQ(node->hydration_state, PayloadHydrationState::UNLOADED);

    EXPECT_EQ(scene_.swapNodeModel("S", splat_rows(5)), nullptr);
    EXPECT_EQ(scene_.getNodeById(id)->gaussian_count, 5u);
    EXPECT_EQ(scene_.getNodeById(id)->hydration_state, PayloadHydrationState::LOADED);

    auto returned = scene_.swapNodeModel("nope", splat_rows(3));
    ASSERT_NE(returned, nullptr);
    EXPECT_EQ(returned->size(), 3u);
    EXPECT_TRUE(logged(LogLevel::Warn, "swapNodeModel: node 'nope' not found"));
}

TEST_F(SceneTrainingModelTest, NotANumberPositionGivesZeroCentroid) {
    const std::int32_t id = scene_.addSplat("S", splat_rows(2));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    scene_.replaceNodeModel("S", splat_at({nan, 1.0f, 1.0f}));
    EXPECT_EQ(scene_.getNodeById(id)->centroid, glm::vec3(0.0f));
}

TEST_F(SceneTrainingModelTest, ClearEmptiesTheBinding) {
    scene_.setTrainingModel(splat_rows(3), "Ckpt");
    scene_.clear();
    EXPECT_TRUE(scene_.getTrainingModelNodeUuid().is_nil());
    EXPECT_TRUE(scene_.getTrainingModelNodeName().empty());
}

} // namespace
} // namespace vnh::core
