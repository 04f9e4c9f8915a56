#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include <glm/gtc/quaternion.hpp>

#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::cloud_at;
using testing::LogCapture;
using testing::small_mesh;
using testing::splat_at;
using testing::splat_rows;

class SceneRegistryTest : public ::testing::Test {
protected:
    // Refusal lines of insertion.
    std::size_t complaints() const { return log_.starting_with("Cannot ").size(); }

    LogCapture log_;
    Scene scene_;
};

TEST_F(SceneRegistryTest, ADuplicateGroupNameIsRefusedAndAMeshNameIsMadeUnique) {
    EXPECT_EQ(scene_.addGroup("A"), 0);
    EXPECT_EQ(scene_.addGroup("A"), -1);
    const auto lines = log_.matching("Cannot add duplicate node 'A'");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);

    const std::int32_t second = scene_.addMesh("A", small_mesh());
    const std::int32_t third = scene_.addMesh("A", small_mesh());
    ASSERT_GE(second, 0);
    ASSERT_GE(third, 0);
    EXPECT_EQ(scene_.getNodeById(second)->name, "A_2");
    EXPECT_EQ(scene_.getNodeById(third)->name, "A_3");
    EXPECT_EQ(scene_.getNodeIdByName("A_3"), third);
}

TEST_F(SceneRegistryTest, InsertionRefusalsLogTheirReason) {
    const std::int32_t splat = scene_.addSplat("S", splat_rows(2));
    const std::int32_t mesh = scene_.addMesh("M", small_mesh());
    const std::int32_t path = scene_.addKeyframeGroup("Path", -1);
    const std::int32_t key = scene_.addKeyframe("Key", path, std::make_unique<KeyframeData>());
    ASSERT_GE(splat, 0);
    ASSERT_GE(mesh, 0);
    ASSERT_GE(key, 0);

    struct Case {
        std::int32_t id;
        const char* message;
    };
    const Case cases[] = {
        {scene_.addDataset(""), "Cannot add node with empty name"},
        {scene_.addKeyframeGroup("K", 42), "Cannot add node 'K': parent id 42 does not exist"},
        {scene_.addKeyframeGroup("UnderSplat", splat), "Cannot add node 'UnderSplat': parent is incompatible"},
        {scene_.addKeyframe("UnderMesh", mesh, std::make_unique<KeyframeData>()),
         "Cannot add node 'UnderMesh': parent is incompatible"},
        {scene_.addPlySequence("UnderKey", key, 3), "Cannot add node 'UnderKey': parent is incompatible"},
        {scene_.addSplat("S", splat_rows(1)), "Cannot add duplicate splat node 'S'"},
        {scene_.addSplat("Null", nullptr), "Cannot add splat node 'Null': model is null"},
        {scene_.addPointCloud("Null", nullptr), "Cannot add point cloud node 'Null': point cloud is null"},
        {scene_.addMesh("Null", nullptr), "Cannot add mesh node 'Null': mesh data is null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.id, -1) << c.message;
        const auto lines = log_.matching(c.message);
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].level, LogLevel::Warn) << c.message;
    }
    EXPECT_EQ(scene_.getNodeCount(), 4u);
}

TEST_F(SceneRegistryTest, TheAddFamilyRefusesAnUnsuitableParentSilently) {
    const std::int32_t splat = scene_.addSplat("S", splat_rows(1));
    EXPECT_EQ(scene_.addGroup("G", splat), -1);
    EXPECT_EQ(scene_.addGroup("G", 99), -1);
    EXPECT_EQ(scene_.addSplat("S2", splat_rows(1), splat), -1);
    EXPECT_EQ(scene_.addSplatPlaceholder("P", 99), -1);
    EXPECT_EQ(scene_.addPointCloud("C", cloud_at({0, 0, 0}), splat), -1);
    EXPECT_EQ(scene_.addMesh("M", small_mesh(), 99), -1);
    EXPECT_EQ(complaints(), 0u);
    EXPECT_EQ(scene_.getNodeCount(), 1u);
}

TEST_F(SceneRegistryTest, ContainersCollectTheirChildrenInOrder) {
    const std::int32_t dataset = scene_.addDataset("Data");
    const std::int32_t group = scene_.addGroup("G", dataset);
    const std::int32_t splat = scene_.addSplat("S", splat_rows(3), group);
    const std::int32_t placeholder = scene_.addSplatPlaceholder("P", group);
    const std::int32_t sequence = scene_.addPlySequence("Seq", group, 12);
    const std::int32_t inner = scene_.addKeyframeGroup("Keys", sequence);
    ASSERT_GE(inner, 0);

    EXPECT_EQ(scene_.getNodeById(dataset)->children, (std::vector<std::int32_t>{group}));
    EXPECT_EQ(scene_.getNodeById(group)->children, (std::vector<std::int32_t>{splat, placeholder, sequence}));
    EXPECT_EQ(scene_.getNodeById(sequence)->children, (std::vector<std::int32_t>{inner}));
    EXPECT_EQ(scene_.getNodeById(splat)->parent_id, group);
    EXPECT_EQ(scene_.getRootNodes(), (std::vector<std::int32_t>{dataset}));

    const auto nodes = scene_.getNodes();
    ASSERT_EQ(nodes.size(), 6u);
    EXPECT_EQ(nodes[0]->name, "Data");
    EXPECT_EQ(nodes[5]->name, "Keys");
    EXPECT_TRUE(scene_.hasNodes());
}

TEST_F(SceneRegistryTest, ParentCompatibilityFollowsTheTypeValues) {
    for (std::uint8_t parent = 0; parent <= 15; ++parent) {
        for (std::uint8_t child = 0; child <= 15; ++child) {
            const bool container = parent == 2 || parent == 5 || parent == 6 || parent == 8 || parent == 11 ||
                                   parent == 13;
            const bool volume_on_payload = (parent == 0 || parent == 1) && (child == 3 || child == 4);
            EXPECT_EQ(acceptsChild(static_cast<NodeType>(parent), static_cast<NodeType>(child)),
                      container || volume_on_payload)
                << int(parent) << " <- " << int(child);
        }
    }
}

TEST_F(SceneRegistryTest, IdsAreNeverReusedEvenAfterClear) {
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(scene_.addGroup("G" + std::to_string(i)), i);
    }
    scene_.clear();
    EXPECT_FALSE(scene_.hasNodes());
    EXPECT_EQ(scene_.getNodeById(4), nullptr);
    EXPECT_EQ(scene_.getNode("G0"), nullptr);
    EXPECT_EQ(scene_.addGroup("G0"), 5);
}

TEST_F(SceneRegistryTest, EveryNodeGetsItsOwnUuidAndIsFoundByIt) {
    const std::int32_t a = scene_.addGroup("A");
    const std::int32_t b = scene_.addSplatPlaceholder("B");
    const Uuid uuid_a = scene_.getNodeUuid(a);
    const Uuid uuid_b = scene_.getNodeUuid(b);
    EXPECT_FALSE(uuid_a.is_nil());
    EXPECT_NE(uuid_a, uuid_b);
    EXPECT_EQ(scene_.getNodeByUuid(uuid_b), scene_.getNodeById(b));
    EXPECT_EQ(scene_.getNodeIdByUuid(uuid_a), a);

    const Uuid stranger = generate_uuid_v4();
    EXPECT_EQ(scene_.getNodeByUuid(stranger), nullptr);
    EXPECT_EQ(scene_.getNodeIdByUuid(stranger), -1);
    EXPECT_TRUE(scene_.getNodeUuid(77).is_nil());
    EXPECT_EQ(scene_.getNodeIdByName("missing"), -1);
    EXPECT_EQ(scene_.getNode("missing"), nullptr);
}

TEST_F(SceneRegistryTest, ASplatNodeRecordsItsCountCentroidAndState) {
    const std::int32_t id = scene_.addSplat("S", splat_rows(4));
    const SceneNode* node = scene_.getNodeById(id);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, NodeType::SPLAT);
    EXPECT_EQ(node->gaussian_count, 4u);
    EXPECT_EQ(node->hydration_state, PayloadHydrationState::LOADED);
    ASSERT_NE(node->model, nullptr);
    EXPECT_NEAR(node->centroid.x, 1.5f, 1e-6f);
    EXPECT_NEAR(node->centroid.y, 3.0f, 1e-6f);
    EXPECT_NEAR(node->centroid.z, 4.5f, 1e-6f);
    EXPECT_EQ(log_.matching("Added splat node 'S' (id=0, 4 gaussians)").size(), 1u);
}

TEST_F(SceneRegistryTest, ANotANumberPositionGivesTheOriginAsCentroidButInfinityIsKept) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const SceneNode* with_nan = scene_.getNodeById(scene_.addSplat("N", splat_at({1.0f, nan, 2.0f})));
    const SceneNode* with_inf = scene_.getNodeById(scene_.addSplat("I", splat_at({1.0f, inf, 2.0f})));
    EXPECT_EQ(with_nan->centroid, glm::vec3(0.0f));
    EXPECT_EQ(with_inf->centroid.x, 1.0f);
    EXPECT_EQ(with_inf->centroid.y, inf);
}

TEST_F(SceneRegistryTest, APlaceholderWaitsForItsPayload) {
    const SceneNode* node = scene_.getNodeById(scene_.addSplatPlaceholder("P"));
    EXPECT_EQ(node->type, NodeType::SPLAT);
    EXPECT_EQ(node->model, nullptr);
    EXPECT_EQ(node->gaussian_count, 0u);
    EXPECT_EQ(node->hydration_state, PayloadHydrationState::UNLOADED);
    EXPECT_EQ(log_.matching("Added splat placeholder node 'P' (id=0)").size(), 1u);
}

TEST_F(SceneRegistryTest, PointCloudAndMeshNodesRecordTheirPayloads) {
    const SceneNode* cloud = scene_.getNodeById(scene_.addPointCloud("C", cloud_at({0, 0, 0, 2, 4, 6})));
    EXPECT_EQ(cloud->type, NodeType::POINTCLOUD);
    EXPECT_EQ(cloud->gaussian_count, 2u);
    EXPECT_EQ(cloud->centroid, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(cloud->hydration_state, PayloadHydrationState::LOADED);
    EXPECT_EQ(log_.matching("Added point cloud node 'C' (id=0, 2 points)").size(), 1u);

    const SceneNode* mesh = scene_.getNodeById(scene_.addMesh("M", small_mesh()));
    EXPECT_EQ(mesh->type, NodeType::MESH);
    EXPECT_EQ(mesh->gaussian_count, 4u);
    EXPECT_EQ(mesh->centroid, glm::vec3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(log_.matching("Added mesh node 'M' (id=1, 4 vertices, 1 faces)").size(), 1u);

    const SceneNode* empty = scene_.getNodeById(scene_.addPointCloud("E", std::make_shared<PointCloud>()));
    EXPECT_EQ(empty->gaussian_count, 0u);
    EXPECT_EQ(empty->centroid, glm::vec3(0.0f));
}

TEST_F(SceneRegistryTest, AKeyframeIsPlacedByItsRotationAndPosition) {
    auto keyframe = std::make_unique<KeyframeData>();
    keyframe->position = glm::vec3(1.0f, 2.0f, 3.0f);
    keyframe->rotation = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 0.0f, 1.0f));
    const std::int32_t group = scene_.addKeyframeGroup("Path", -1);
    const SceneNode* node = scene_.getNodeById(scene_.addKeyframe("K0", group, std::move(keyframe)));
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->keyframe, nullptr);
    const glm::vec4 moved = node->transform() * glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_NEAR(moved.x, 1.0f, 1e-6f);
    EXPECT_NEAR(moved.y, 3.0f, 1e-6f);
    EXPECT_NEAR(moved.z, 3.0f, 1e-6f);
    EXPECT_EQ(scene_.addKeyframe("K1", group, nullptr), -1);
}

TEST_F(SceneRegistryTest, APlySequenceCountsItsFramesAndADatasetIsARoot) {
    const SceneNode* sequence = scene_.getNodeById(scene_.addPlySequence("Seq", -1, 240));
    EXPECT_EQ(sequence->gaussian_count, 240u);
    EXPECT_EQ(log_.matching("Added PLY sequence node 'Seq' (id=0)").size(), 1u);
    const SceneNode* dataset = scene_.getNodeById(scene_.addDataset("D"));
    EXPECT_EQ(dataset->parent_id, -1);
    EXPECT_EQ(log_.matching("Added dataset node 'D' (id=1)").size(), 1u);
    EXPECT_EQ(scene_.addGroup("G"), 2);
    EXPECT_EQ(log_.matching("Added group node 'G' (id=2)").size(), 1u);
}

TEST_F(SceneRegistryTest, PropertiesAreKeyedByTheNameAtInsertion) {
    const SceneNode* node = scene_.getNodeById(scene_.addGroup("Box"));
    EXPECT_EQ(node->local_transform.path(), "node:Box.transform");
    EXPECT_EQ(node->visible.path(), "node:Box.visible");
    EXPECT_EQ(node->locked.path(), "node:Box.locked");
    EXPECT_EQ(node->scene, &scene_);
    EXPECT_TRUE(node->visible.get());
    EXPECT_FALSE(node->locked.get());
    EXPECT_EQ(node->transform(), glm::mat4(1.0f));
}

TEST(SceneUniqueNames, MakeUniqueNodeNameAppendsACounterToTheBase) {
    struct Case {
        std::unordered_set<std::string> taken;
        const char* base;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "Box", "Box"},
        {{"Box"}, "Box", "Box_2"},
        {{"Box", "Box_2"}, "Box", "Box_3"},
        {{"Box_2"}, "Box", "Box"},
        {{"Box", "Box_3"}, "Box", "Box_2"},
        {{"Box_2", "Box_2_2"}, "Box_2", "Box_2_3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeUniqueNodeName(c.taken, c.base), c.expected) << c.base;
    }
}

TEST(SceneNodeDefaults, ADetachedNodeNotifiesNobody) {
    SceneNode node;
    EXPECT_EQ(node.id, -1);
    EXPECT_EQ(node.parent_id, -1);
    EXPECT_TRUE(node.uuid.is_nil());
    EXPECT_EQ(node.type, NodeType::SPLAT);
    EXPECT_EQ(node.hydration_state, PayloadHydrationState::NOT_APPLICABLE);
    EXPECT_TRUE(node.training_enabled);
    EXPECT_EQ(node.camera_uid, -1);
    EXPECT_TRUE(node.world_transform_dirty);
    EXPECT_EQ(node.scene, nullptr);
    node.visible.set(false, true);
    EXPECT_FALSE(node.visible.get());
    EXPECT_TRUE(node.visible.ownerKey().empty());
}

} // namespace
} // namespace vnh::core
