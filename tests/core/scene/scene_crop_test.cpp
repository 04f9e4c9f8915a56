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
using testing::SceneEventLog;
using testing::small_mesh;
using testing::splat_at;
using testing::splat_rows;

class SceneCropTest : public ::testing::Test {
protected:
    static glm::vec3 translation(const glm::mat4& m) { return glm::vec3(m[3]); }

    LogCapture log_;
    Scene scene_;
};

TEST_F(SceneCropTest, ACropBoxIsFittedToItsParentsBounds) {
    const std::int32_t splat = scene_.addSplat("S", splat_at({0, 0, 0, 2, 4, 6}));
    const std::int32_t box = scene_.addCropBox("Box", splat);
    ASSERT_GE(box, 0);
    const SceneNode* node = scene_.getNodeById(box);
    EXPECT_EQ(node->type, NodeType::CROPBOX);
    EXPECT_EQ(node->parent_id, splat);
    EXPECT_EQ(translation(node->transform()), glm::vec3(1.0f, 2.0f, 3.0f));
    const CropBoxData* data = scene_.getCropBoxData(box);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->min, glm::vec3(-1.0f, -2.0f, -3.0f));
    EXPECT_EQ(data->max, glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_FALSE(data->enabled);
    EXPECT_EQ(log_.matching("Added cropbox node 'Box' (id=" + std::to_string(box) + ") as child of node id=" +
                            std::to_string(splat))
                  .size(),
              1u);
}

TEST_F(SceneCropTest, AFlatParentGetsAThinBoxAndAFlatEllipsoid) {
    const std::int32_t splat = scene_.addSplat("S", splat_at({0, 0, 5, 2, 4, 5}));
    const CropBoxData* box = scene_.getCropBoxData(scene_.addCropBox("Box", splat));
    ASSERT_NE(box, nullptr);
    EXPECT_FLOAT_EQ(box->max.z, 0.0001f);
    EXPECT_FLOAT_EQ(box->min.z, -0.0001f);

    const std::int32_t ellipsoid = scene_.addEllipsoid("Ellipsoid", splat);
    const EllipsoidData* data = scene_.getEllipsoidData(ellipsoid);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->radii, glm::vec3(1.0f, 2.0f, 0.0f));
    EXPECT_EQ(translation(scene_.getNodeById(ellipsoid)->transform()), glm::vec3(1.0f, 2.0f, 5.0f));
    EXPECT_EQ(log_.starting_with("Added ellipsoid node 'Ellipsoid'").size(), 1u);
}

TEST_F(SceneCropTest, AParentHoldsOneVolumeOfEachKind) {
    const std::int32_t splat = scene_.addSplat("S", splat_rows(3));
    const std::int32_t box = scene_.addCropBox("Box", splat);
    const std::int32_t ellipsoid = scene_.addEllipsoid("E", splat);
    const std::size_t nodes = scene_.getNodeCount();
    EXPECT_EQ(scene_.addCropBox("Other", splat), box);
    EXPECT_EQ(scene_.addEllipsoid("Other", splat), ellipsoid);
    EXPECT_EQ(scene_.getNodeCount(), nodes);
    EXPECT_EQ(scene_.getCropBoxForSplat(splat), box);
    EXPECT_EQ(scene_.getEllipsoidForSplat(splat), ellipsoid);
    EXPECT_EQ(scene_.getCropBoxForSplat(-1), -1);
    EXPECT_EQ(scene_.getEllipsoidForSplat(12345), -1);
}

TEST_F(SceneCropTest, VolumesNeedAnExistingCompatibleParent) {
    const std::int32_t mesh = scene_.addMesh("M", small_mesh());
    const std::int32_t key_group = scene_.addKeyframeGroup("Path", -1);
    const std::int32_t key = scene_.addKeyframe("Key", key_group, std::make_unique<KeyframeData>());
    struct Case {
        std::int32_t id;
        const char* message;
    };
    const Case cases[] = {
        {scene_.addCropBox("Box", -1), "Cannot add cropbox 'Box': parent id -1 does not exist"},
        {scene_.addEllipsoid("E", 77), "Cannot add ellipsoid 'E': parent id 77 does not exist"},
        {scene_.addCropBox("Box", mesh), "Cannot add cropbox 'Box': parent is incompatible"},
        {scene_.addEllipsoid("E", key), "Cannot add ellipsoid 'E': parent is incompatible"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.id, -1) << c.message;
        const auto lines = log_.matching(c.message);
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].level, LogLevel::Warn);
    }
    // A container is a valid parent.
    EXPECT_GE(scene_.addCropBox("Box", key_group), 0);
}

TEST_F(SceneCropTest, VolumesWithoutParentGeometryKeepTheirDefaults) {
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t box = scene_.addCropBox("Box", group);
    const CropBoxData* data = scene_.getCropBoxData(box);
    EXPECT_EQ(data->min, glm::vec3(-1.0f));
    EXPECT_EQ(data->max, glm::vec3(1.0f));
    EXPECT_EQ(scene_.getNodeById(box)->transform(), glm::mat4(1.0f));
}

TEST_F(SceneCropTest, NamesAreMadeUnique) {
    const std::int32_t a = scene_.addSplat("A", splat_rows(2));
    const std::int32_t b = scene_.addSplat("B", splat_rows(2));
    scene_.addCropBox("Box", a);
    const std::int32_t second = scene_.addCropBox("Box", b);
    EXPECT_EQ(scene_.getNodeById(second)->name, "Box_2");
}

TEST_F(SceneCropTest, GetOrCreateNamesTheBoxAfterItsNode) {
    const std::int32_t tree = scene_.addSplat("Tree", splat_rows(2));
    const std::int32_t box = scene_.getOrCreateCropBoxForSplat(tree);
    ASSERT_GE(box, 0);
    EXPECT_EQ(scene_.getNodeById(box)->name, "Tree_cropbox");
    EXPECT_EQ(scene_.getOrCreateCropBoxForSplat(tree), box);

    const std::int32_t cloud = scene_.addPointCloud("Cloud", cloud_at({0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(scene_.getNodeById(scene_.getOrCreateCropBoxForSplat(cloud))->name, "Cloud_cropbox");
    EXPECT_EQ(scene_.getOrCreateCropBoxForSplat(scene_.addGroup("G")), -1);
    EXPECT_EQ(scene_.getOrCreateCropBoxForSplat(999), -1);
}

TEST_F(SceneCropTest, RecordsAreReplacedOnlyForTheMatchingKindAndAnnounceNothing) {
    const std::int32_t splat = scene_.addSplat("S", splat_rows(2));
    const std::int32_t box = scene_.addCropBox("Box", splat);
    const std::int32_t ellipsoid = scene_.addEllipsoid("E", splat);
    SceneEventLog events;
    CropBoxData edited;
    edited.min = glm::vec3(-5.0f);
    edited.enabled = true;
    edited.aux = 0.5f;
    scene_.setCropBoxData(box, edited);
    scene_.setCropBoxData(ellipsoid, CropBoxData{}); // wrong kind: nothing
    EXPECT_EQ(scene_.getCropBoxData(box)->min, glm::vec3(-5.0f));
    EXPECT_TRUE(scene_.getCropBoxData(box)->enabled);
    EXPECT_EQ(scene_.getCropBoxData(box)->aux, 0.5f);
    EXPECT_EQ(scene_.getCropBoxData(ellipsoid), nullptr);
    EXPECT_EQ(scene_.getEllipsoidData(box), nullptr);
    EXPECT_NE(scene_.getEllipsoidData(ellipsoid), nullptr);

    EllipsoidData radii;
    radii.radii = glm::vec3(3.0f);
    scene_.setEllipsoidData(ellipsoid, radii);
    EXPECT_EQ(scene_.getEllipsoidData(ellipsoid)->radii, glm::vec3(3.0f));
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(SceneCropTest, HiddenVolumesAreListedOnlyWhileEnabled) {
    const std::int32_t a = scene_.addSplat("A", splat_at({0, 0, 0, 2, 2, 2}));
    const std::int32_t b = scene_.addSplat("B", splat_at({0, 0, 0, 2, 2, 2}));
    glm::mat4 moved(1.0f);
    moved[3] = glm::vec4(10.0f, 0.0f, 0.0f, 1.0f);
    scene_.setNodeTransform(b, moved);
    const std::int32_t box_a = scene_.addCropBox("BoxA", a);
    const std::int32_t box_b = scene_.addCropBox("BoxB", b);

    auto boxes = scene_.getRenderableCropBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].node_id, box_a);
    EXPECT_EQ(boxes[1].node_id, box_b);
    EXPECT_EQ(boxes[1].parent_id, b);
    EXPECT_EQ(boxes[1].parent_visible_index, 1);
    EXPECT_EQ(boxes[1].data, scene_.getCropBoxData(box_b));
    EXPECT_EQ(translation(boxes[1].local_transform), glm::vec3(1.0f, 1.0f, 1.0f));
    EXPECT_EQ(translation(boxes[1].world_transform), glm::vec3(11.0f, 1.0f, 1.0f));
    EXPECT_TRUE(boxes[1].visible);
    EXPECT_TRUE(boxes[1].parent_visible);

    scene_.setNodeVisibility(box_a, false);
    boxes = scene_.getRenderableCropBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].node_id, box_b);

    CropBoxData enabled = *scene_.getCropBoxData(box_a);
    enabled.enabled = true;
    scene_.setCropBoxData(box_a, enabled);
    boxes = scene_.getRenderableCropBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(boxes[0].visible);
    EXPECT_TRUE(boxes[0].parent_visible);

    // A hidden parent hides its volume too and drops out of the visible-node indexing.
    scene_.setNodeVisibility(b, false);
    boxes = scene_.getRenderableCropBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].node_id, box_a);
}

TEST_F(SceneCropTest, EllipsoidsAreListedLikeCropBoxes) {
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t splat = scene_.addSplat("S", splat_rows(3), group);
    const std::int32_t ellipsoid = scene_.addEllipsoid("E", splat);
    scene_.setNodeVisibility(group, false);
    EXPECT_TRUE(scene_.getRenderableEllipsoids().empty());
    EllipsoidData data = *scene_.getEllipsoidData(ellipsoid);
    data.enabled = true;
    scene_.setEllipsoidData(ellipsoid, data);
    const auto ellipsoids = scene_.getRenderableEllipsoids();
    ASSERT_EQ(ellipsoids.size(), 1u);
    EXPECT_FALSE(ellipsoids[0].visible);
    EXPECT_FALSE(ellipsoids[0].parent_visible);
    EXPECT_EQ(ellipsoids[0].parent_visible_index, -1);
    EXPECT_TRUE(scene_.getRenderableCropBoxes().empty());
}

} // namespace
} // namespace vnh::core
