#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/camera/camera.hpp"
#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/splat_data.hpp"
#include "tests/core/camera/camera_test_support.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::cloud_at;
using testing::LogCapture;
using testing::SceneEventLog;
using testing::small_mesh;
using testing::splat_rows;
using testing::u8_mask;
using State = PayloadHydrationState;

Scene::RestoreNodeDesc desc(std::string name, NodeType type, std::int32_t parent_id = -1) {
    Scene::RestoreNodeDesc d;
    d.uuid = generate_uuid_v4();
    d.type = type;
    d.name = std::move(name);
    d.parent_id = parent_id;
    return d;
}

// A splat description carrying `rows` Gaussians, or none (a shell placeholder).
Scene::RestoreNodeDesc splat_desc(std::string name, std::uint64_t rows, State state, std::int32_t parent_id = -1) {
    Scene::RestoreNodeDesc d = desc(std::move(name), NodeType::SPLAT, parent_id);
    d.gaussian_count = rows;
    d.hydration_state = state;
    if (state == State::LOADED) {
        d.model = splat_rows(rows);
    }
    return d;
}

class SceneRestoreTest : public ::testing::Test {
protected:
    // Starts a new window of log lines.
    void mark() { mark_ = log_.starting_with("").size(); }
    // Lines of the current window equal to `text`.
    std::vector<LogCapture::Line> since_mark(std::string_view text) const {
        std::vector<LogCapture::Line> found;
        const auto lines = log_.starting_with("");
        for (std::size_t i = mark_; i < lines.size(); ++i) {
            if (lines[i].text == text) {
                found.push_back(lines[i]);
            }
        }
        return found;
    }
    // Error lines of the current window.
    std::size_t errors_since_mark() const {
        std::size_t count = 0;
        const auto lines = log_.starting_with("");
        for (std::size_t i = mark_; i < lines.size(); ++i) {
            count += lines[i].level == LogLevel::Error ? 1 : 0;
        }
        return count;
    }

    LogCapture log_;
    std::size_t mark_ = 0;
    Scene scene_;
};

// --- restoring one node ------------------------------------------------------------------

TEST_F(SceneRestoreTest, RefusalsRunInTheirOrderAndLeaveTheSceneAlone) {
    const std::int32_t splat = scene_.addSplat("S", splat_rows(2));
    ASSERT_GE(splat, 0);
    const Uuid live_uuid = scene_.getNodeUuid(splat);
    const std::size_t nodes_before = scene_.getNodeCount();

    struct Case {
        const char* label;
        Scene::RestoreNodeDesc d;
        std::string message;
    };
    std::vector<Case> cases;
    {
        // Nil UUID wins over the empty name.
        Scene::RestoreNodeDesc d = desc("", NodeType::GROUP);
        d.uuid = Uuid{};
        cases.push_back({"nil", std::move(d), "Cannot restore node '': UUID is nil"});
    }
    {
        // A live UUID wins over the empty name.
        Scene::RestoreNodeDesc d = desc("", NodeType::GROUP);
        d.uuid = live_uuid;
        cases.push_back(
            {"live", std::move(d), "Cannot restore node '': UUID " + live_uuid.to_string() + " is already live"});
    }
    {
        Scene::RestoreNodeDesc d = desc("Again", NodeType::SPLAT);
        d.uuid = live_uuid;
        d.model = splat_rows(1);
        cases.push_back(
            {"live with payload", std::move(d), "Cannot restore node 'Again': UUID " + live_uuid.to_string() + " is already live"});
    }
    {
        Scene::RestoreNodeDesc d = desc("", NodeType::GROUP, 99);
        const std::string text = "Cannot restore node with UUID " + d.uuid.to_string() + ": name is empty";
        cases.push_back({"empty name", std::move(d), text});
    }
    cases.push_back({"missing parent", desc("Orphan", NodeType::GROUP, 99),
                     "Cannot restore node 'Orphan': parent id 99 does not exist"});
    cases.push_back({"incompatible parent", desc("G", NodeType::GROUP, splat),
                     "Cannot restore node 'G': parent is incompatible"});

    for (Case& c : cases) {
        mark();
        EXPECT_EQ(scene_.restoreNodeWithUuid(std::move(c.d)), -1) << c.label;
        const auto lines = since_mark(c.message);
        ASSERT_EQ(lines.size(), 1u) << c.label << ": " << c.message;
        EXPECT_EQ(lines[0].level, LogLevel::Error) << c.label;
        EXPECT_EQ(errors_since_mark(), 1u) << c.label;
        EXPECT_EQ(scene_.getNodeCount(), nodes_before) << c.label;
    }
    EXPECT_EQ(scene_.getNodeById(splat)->gaussian_count, 2u);
}

TEST_F(SceneRestoreTest, MissingPayloadsAreRefusedByTypeAndState) {
    const std::int32_t group = scene_.addGroup("Root");
    struct Case {
        NodeType type;
        State state;
        const char* message; // null: accepted
    };
    const Case cases[] = {
        {NodeType::SPLAT, State::LOADED, "Cannot restore splat node 'N': payload is missing"},
        {NodeType::POINTCLOUD, State::LOADED, "Cannot restore point-cloud node 'N': payload is missing"},
        {NodeType::MESH, State::LOADED, "Cannot restore mesh node 'N': payload is missing"},
        {NodeType::SPLAT, State::UNLOADED, nullptr},
        {NodeType::POINTCLOUD, State::FAILED, nullptr},
        {NodeType::MESH, State::UNLOADED, nullptr},
        {NodeType::CROPBOX, State::NOT_APPLICABLE, "Cannot restore crop-box node 'N': payload is missing"},
        {NodeType::CROPBOX, State::UNLOADED, "Cannot restore crop-box node 'N': payload is missing"},
        {NodeType::ELLIPSOID, State::NOT_APPLICABLE, "Cannot restore ellipsoid node 'N': payload is missing"},
        {NodeType::CAMERA, State::LOADED, "Cannot restore camera node 'N': payload is missing"},
        {NodeType::KEYFRAME, State::NOT_APPLICABLE, "Cannot restore keyframe node 'N': payload is missing"},
        {NodeType::GROUP, State::NOT_APPLICABLE, nullptr},
    };
    for (const Case& c : cases) {
        mark();
        const std::size_t before = scene_.getNodeCount();
        Scene::RestoreNodeDesc d = desc("N", c.type, group);
        d.hydration_state = c.state;
        const std::int32_t id = scene_.restoreNodeWithUuid(std::move(d));
        const auto label = static_cast<int>(c.type);
        if (c.message == nullptr) {
            ASSERT_GE(id, 0) << label;
            EXPECT_EQ(scene_.getNodeById(id)->hydration_state, c.state) << label;
            scene_.removeNodeById(id, false);
        } else {
            EXPECT_EQ(id, -1) << label;
            const auto lines = since_mark(c.message);
            ASSERT_EQ(lines.size(), 1u) << c.message;
            EXPECT_EQ(lines[0].level, LogLevel::Error);
            EXPECT_EQ(scene_.getNodeCount(), before) << label;
        }
    }
}

TEST_F(SceneRestoreTest, APayloadWithNotApplicableEndsLoadedAndFieldsAreCopied) {
    const std::int32_t group = scene_.addGroup("Root");
    Scene::RestoreNodeDesc d = desc("Splat", NodeType::SPLAT, group);
    d.model = splat_rows(5);
    d.gaussian_count = 5;
    d.transform[3] = glm::vec4(1.0f, 2.0f, 3.0f, 1.0f);
    d.visible = false;
    d.locked = true;
    d.payload_diverged = true;
    d.georef_pose = GeorefPose{{0.0, 0.0, 0.0, 1.0}, {10.0, 20.0, 30.0}};
    const Uuid uuid = d.uuid;

    const std::int32_t id = scene_.restoreNodeWithUuid(std::move(d));
    ASSERT_GE(id, 0);
    const SceneNode* node = scene_.getNodeByUuid(uuid);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->id, id);
    EXPECT_EQ(node->parent_id, group);
    EXPECT_EQ(node->hydration_state, State::LOADED);
    EXPECT_EQ(node->gaussian_count, 5u);
    ASSERT_NE(node->model, nullptr);
    EXPECT_EQ(node->transform()[3], glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
    EXPECT_FALSE(node->visible.get());
    EXPECT_TRUE(node->locked.get());
    EXPECT_TRUE(node->payload_diverged);
    ASSERT_TRUE(node->georef_pose.has_value());
    EXPECT_EQ(node->georef_pose->translation[2], 30.0);
    // The restored node reports to this scene like any other.
    EXPECT_EQ(node->scene, &scene_);
}

TEST_F(SceneRestoreTest, CropBoxUnderASplatAndACameraWithItsPathsAreRestored) {
    const std::int32_t splat = scene_.addSplat("S", splat_rows(3));
    Scene::RestoreNodeDesc box = desc("Box", NodeType::CROPBOX, splat);
    box.cropbox = std::make_unique<CropBoxData>();
    box.cropbox->inverse = true;
    const std::int32_t box_id = scene_.restoreNodeWithUuid(std::move(box));
    ASSERT_GE(box_id, 0);
    EXPECT_TRUE(scene_.getNodeById(box_id)->cropbox->inverse);
    EXPECT_EQ(scene_.getNodeById(box_id)->hydration_state, State::NOT_APPLICABLE);

    testing::CameraSetup setup;
    setup.image_path = "/data/images/frame_0001.png";
    setup.mask_path = "/data/masks/frame_0001.png";
    setup.depth_path = "/data/depth/frame_0001.npy";
    const std::int32_t cameras = scene_.addGroup("Cameras");
    Scene::RestoreNodeDesc cam = desc("frame_0001", NodeType::CAMERA, cameras);
    cam.camera = std::make_shared<Camera>(testing::make_camera(setup));
    cam.training_enabled = false;
    const std::int32_t cam_id = scene_.restoreNodeWithUuid(std::move(cam));
    ASSERT_GE(cam_id, 0);
    const SceneNode* node = scene_.getNodeById(cam_id);
    EXPECT_EQ(node->camera_uid, 7);
    EXPECT_EQ(node->image_path, "/data/images/frame_0001.png");
    EXPECT_EQ(node->mask_path, "/data/masks/frame_0001.png");
    EXPECT_EQ(node->depth_path, "/data/depth/frame_0001.npy");
    EXPECT_FALSE(node->training_enabled);
}

TEST_F(SceneRestoreTest, PreferredIdsAreReusedOnlyWhenFree) {
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(scene_.addGroup("G" + std::to_string(i)), i);
    }
    // Id 3 is live: the scene chooses the next one.
    Scene::RestoreNodeDesc taken = desc("Taken", NodeType::GROUP);
    taken.id = 3;
    EXPECT_EQ(scene_.restoreNodeWithUuid(std::move(taken)), 6);

    // Id 10 is free and ahead: used, and ids continue after it.
    Scene::RestoreNodeDesc ahead = desc("Ahead", NodeType::GROUP);
    ahead.id = 10;
    EXPECT_EQ(scene_.restoreNodeWithUuid(std::move(ahead)), 10);
    EXPECT_EQ(scene_.addGroup("Next"), 11);

    // Undo of a removal: the node comes back with its old id, UUID and a name that is
    // taken by now; the name keeps resolving to the node that holds it.
    const Uuid removed_uuid = scene_.getNodeUuid(2);
    scene_.removeNodeById(2, false);
    ASSERT_EQ(scene_.addGroup("G2"), 12);
    Scene::RestoreNodeDesc back = desc("G2", NodeType::GROUP);
    back.uuid = removed_uuid;
    back.id = 2;
    EXPECT_EQ(scene_.restoreNodeWithUuid(std::move(back)), 2);
    EXPECT_EQ(scene_.getNodeIdByUuid(removed_uuid), 2);
    EXPECT_EQ(scene_.getNodeIdByName("G2"), 12);
    EXPECT_EQ(scene_.getNodeById(2)->name, "G2");

    // A negative preferred id lets the scene choose.
    Scene::RestoreNodeDesc any = desc("Any", NodeType::GROUP);
    any.id = -5;
    EXPECT_EQ(scene_.restoreNodeWithUuid(std::move(any)), 13);
}

TEST_F(SceneRestoreTest, ARestoreOnTheLiveSceneAnnouncesOneNodeAdded) {
    SceneEventLog events;
    ASSERT_GE(scene_.restoreNodeWithUuid(desc("G", NodeType::GROUP)), 0);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], static_cast<std::uint32_t>(Scene::NODE_ADDED));
}

// --- restore stages ------------------------------------------------------------------------

TEST_F(SceneRestoreTest, ARestoreStageEmitsNothing) {
    scene_.addGroup("Old");
    const std::uint64_t render = scene_.renderGeneration();
    SceneEventLog events;
    auto stage = Scene::createRestoreStage(scene_);
    ASSERT_TRUE(stage->isRestoreStage());
    const std::int32_t root = stage->restoreNodeWithUuid(desc("Root", NodeType::GROUP));
    ASSERT_GE(root, 0);
    const std::int32_t placeholder = stage->restoreNodeWithUuid(splat_desc("Splat", 4, State::UNLOADED, root));
    ASSERT_GE(placeholder, 0);
    Scene::RestoreNodeDesc loaded = splat_desc("Loaded", 3, State::LOADED, root);
    ASSERT_GE(stage->restoreNodeWithUuid(std::move(loaded)), 0);
    EXPECT_TRUE(stage->setPayloadHydrationState(stage->getNodeUuid(placeholder), State::HYDRATING));

    EXPECT_EQ(events.count(), 0u);
    EXPECT_EQ(stage->getSelectionGroups().size(), 1u);
    // Staged nodes report to the live scene; the live scene saw none of this.
    EXPECT_EQ(stage->getNodeById(root)->scene, &scene_);
    EXPECT_EQ(scene_.getNodeCount(), 1u);
    EXPECT_EQ(scene_.renderGeneration(), render);
}

TEST_F(SceneRestoreTest, CommitExchangesContentAndEmitsNothing) {
    const std::int32_t old_group = scene_.addGroup("Old");
    const Uuid old_uuid = scene_.getNodeUuid(old_group);
    scene_.addGroup("Older");
    scene_.addSelectionGroup("Extra", glm::vec3(0.0f));
    const std::uint64_t selection_generation = scene_.selectionGeneration();
    const std::uint64_t camera_generation = scene_.cameraListGeneration();
    const auto live_cloud = cloud_at({5.0f, 5.0f, 5.0f});
    scene_.setInitialPointCloud(live_cloud);

    auto stage = Scene::createRestoreStage(scene_);
    const auto staged_cloud = cloud_at({0.0f, 0.0f, 0.0f});
    stage->setInitialPointCloud(staged_cloud);
    stage->setImagesHaveAlpha(true);
    stage->setSceneCenter(Tensor::from_vector({1.0f, 2.0f, 3.0f}, {3}, Device::CUDA));
    Scene::RestoreNodeDesc root = desc("Root", NodeType::GROUP);
    root.id = 40;
    const Uuid root_uuid = root.uuid;
    ASSERT_EQ(stage->restoreNodeWithUuid(std::move(root)), 40);
    ASSERT_GE(stage->restoreNodeWithUuid(splat_desc("Splat", 4, State::UNLOADED, 40)), 0);

    SceneEventLog events;
    std::unique_ptr<Scene> previous = scene_.commitRestoreStage(std::move(stage));
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(events.count(), 0u);

    EXPECT_EQ(scene_.getNodeCount(), 2u);
    EXPECT_EQ(scene_.getNodeIdByUuid(root_uuid), 40);
    EXPECT_EQ(scene_.getNodeIdByUuid(old_uuid), -1);
    EXPECT_EQ(scene_.getNode("Splat")->hydration_state, State::UNLOADED);
    EXPECT_EQ(scene_.getNode("Splat")->gaussian_count, 4u);
    EXPECT_EQ(scene_.selectionGeneration(), selection_generation + 1);
    EXPECT_EQ(scene_.cameraListGeneration(), camera_generation + 1);
    EXPECT_EQ(scene_.getInitialPointCloud(), staged_cloud);
    EXPECT_TRUE(scene_.imagesHaveAlpha());
    EXPECT_EQ(scene_.getSceneCenter().to(Device::CPU).to_vector(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    ASSERT_EQ(scene_.getSelectionGroups().size(), 1u);
    EXPECT_EQ(scene_.getSelectionGroups()[0].name, "Group 1");

    ASSERT_EQ(previous->getNodeCount(), 2u);
    EXPECT_EQ(previous->getNodeIdByUuid(old_uuid), old_group);
    EXPECT_NE(previous->getNode("Older"), nullptr);
    EXPECT_EQ(previous->getSelectionGroups().size(), 2u);
    EXPECT_EQ(previous->getInitialPointCloud(), live_cloud);

    // Ids continue after the restored ones; the live scene announces again.
    EXPECT_EQ(scene_.addGroup("New"), 42);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], static_cast<std::uint32_t>(Scene::NODE_ADDED));
    // A committed node's property changes reach the live scene.
    events.reset();
    scene_.setNodeVisibility(40, false);
    EXPECT_EQ(events.count(), 1u);
}

TEST_F(SceneRestoreTest, ABuildOfThePreviousContentOutlivesItAndIsNotInstalled) {
    // The allocator holds the background build until the commit is done and the previous
    // content destroyed.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    scene_.setCombinedModelAllocator(
        [opened](const TensorShape& shape, std::uint64_t, DataType dtype, std::string_view) {
            opened.wait();
            return Tensor::empty(shape, Device::CUDA, dtype, true);
        });
    scene_.addSplat("A", splat_rows(3));
    scene_.addSplat("B", splat_rows(3));
    scene_.requestCombinedModelBuild(true);
    ASSERT_TRUE(scene_.combinedModelBuildPending());

    auto stage = Scene::createRestoreStage(scene_);
    ASSERT_GE(stage->restoreNodeWithUuid(splat_desc("New", 1, State::LOADED)), 0);
    std::unique_ptr<Scene> previous = scene_.commitRestoreStage(std::move(stage));
    ASSERT_NE(previous, nullptr);
    previous.reset();
    gate.set_value();

    // One visible node: the call waits for the build, whose result belongs to the old nodes.
    const SplatData* combined = scene_.getCombinedModel();
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->size(), 1u);
    EXPECT_EQ(combined, scene_.getNode("New")->model.get());
    EXPECT_EQ(since_mark("Combined model worker result dropped: cache generation is stale").size(), 1u);
    EXPECT_FALSE(scene_.combinedModelBuildPending());
}

TEST_F(SceneRestoreTest, CommitIsRefusedWhileATransactionIsOpen) {
    scene_.addGroup("Old");
    auto stage = Scene::createRestoreStage(scene_);
    ASSERT_GE(stage->restoreNodeWithUuid(desc("Root", NodeType::GROUP)), 0);

    SceneEventLog events;
    {
        Scene::Transaction transaction(scene_);
        scene_.addGroup("Inside");
        mark();
        EXPECT_EQ(scene_.commitRestoreStage(std::move(stage)), nullptr);
        const auto lines = log_.matching("Cannot commit restore stage: a scene transaction is open");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::Error);
        // Nothing was exchanged and the pending addition is still batched.
        EXPECT_NE(scene_.getNode("Old"), nullptr);
        EXPECT_EQ(scene_.getNode("Root"), nullptr);
        EXPECT_EQ(events.count(), 0u);
    }
    // The transaction's end still announces, and later changes keep announcing.
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], static_cast<std::uint32_t>(Scene::NODE_ADDED));
    scene_.addGroup("After");
    EXPECT_EQ(events.count(), 2u);

    // With the transaction closed a commit goes through and announcing continues.
    auto next = Scene::createRestoreStage(scene_);
    ASSERT_GE(next->restoreNodeWithUuid(desc("Root", NodeType::GROUP)), 0);
    ASSERT_NE(scene_.commitRestoreStage(std::move(next)), nullptr);
    EXPECT_EQ(events.count(), 2u);
    {
        Scene::Transaction outer(scene_);
        Scene::Transaction inner(scene_);
        scene_.addGroup("One");
        scene_.addGroup("Two");
    }
    EXPECT_EQ(events.count(), 3u);
}

TEST_F(SceneRestoreTest, ForeignAndMissingStagesAreRefused) {
    Scene other;
    auto foreign = Scene::createRestoreStage(other);
    ASSERT_GE(foreign->restoreNodeWithUuid(desc("Root", NodeType::GROUP)), 0);
    EXPECT_EQ(scene_.commitRestoreStage(std::move(foreign)), nullptr);
    EXPECT_EQ(scene_.commitRestoreStage(nullptr), nullptr);
    EXPECT_EQ(log_.matching("Cannot commit restore stage: it is not a restore stage of this scene").size(), 2u);
    EXPECT_EQ(scene_.getNodeCount(), 0u);
}

// --- hydration -------------------------------------------------------------------------------

class SceneHydrationTest : public SceneRestoreTest {
protected:
    // Commits a shell of a splat (4 rows), a point cloud (2 points) and a mesh, all unloaded.
    void SetUp() override {
        auto stage = Scene::createRestoreStage(scene_);
        root_ = stage->restoreNodeWithUuid(desc("Root", NodeType::GROUP));
        Scene::RestoreNodeDesc splat = splat_desc("Splat", 4, State::UNLOADED, root_);
        splat_uuid_ = splat.uuid;
        Scene::RestoreNodeDesc cloud = desc("Cloud", NodeType::POINTCLOUD, root_);
        cloud.hydration_state = State::UNLOADED;
        cloud.gaussian_count = 2;
        cloud_uuid_ = cloud.uuid;
        Scene::RestoreNodeDesc mesh = desc("Mesh", NodeType::MESH, root_);
        mesh.hydration_state = State::UNLOADED;
        mesh_uuid_ = mesh.uuid;
        ASSERT_GE(stage->restoreNodeWithUuid(std::move(splat)), 0);
        ASSERT_GE(stage->restoreNodeWithUuid(std::move(cloud)), 0);
        ASSERT_GE(stage->restoreNodeWithUuid(std::move(mesh)), 0);
        ASSERT_NE(scene_.commitRestoreStage(std::move(stage)), nullptr);
    }

    // A stage carrying the loaded payloads under the same UUIDs.
    std::unique_ptr<Scene> payload_stage(std::uint64_t splat_rows_count = 4) {
        auto stage = Scene::createRestoreStage(scene_);
        const std::int32_t root = stage->restoreNodeWithUuid(desc("Root", NodeType::GROUP));
        Scene::RestoreNodeDesc splat = splat_desc("Splat", splat_rows_count, State::LOADED, root);
        splat.uuid = splat_uuid_;
        Scene::RestoreNodeDesc cloud = desc("Cloud", NodeType::POINTCLOUD, root);
        cloud.uuid = cloud_uuid_;
        cloud.hydration_state = State::LOADED;
        cloud.point_cloud = cloud_at({0.0f, 0.0f, 0.0f, 2.0f, 2.0f, 2.0f});
        Scene::RestoreNodeDesc mesh = desc("Mesh", NodeType::MESH, root);
        mesh.uuid = mesh_uuid_;
        mesh.hydration_state = State::LOADED;
        mesh.mesh = small_mesh();
        EXPECT_GE(stage->restoreNodeWithUuid(std::move(splat)), 0);
        EXPECT_GE(stage->restoreNodeWithUuid(std::move(cloud)), 0);
        EXPECT_GE(stage->restoreNodeWithUuid(std::move(mesh)), 0);
        return stage;
    }

    std::int32_t root_ = -1;
    Uuid splat_uuid_;
    Uuid cloud_uuid_;
    Uuid mesh_uuid_;
};

TEST_F(SceneHydrationTest, StagedPayloadsMoveIntoWaitingNodes) {
    SceneEventLog events;
    const std::uint64_t selection_generation = scene_.selectionGeneration();
    const auto report = scene_.commitPayloadHydrationStage(payload_stage(), false);
    EXPECT_EQ(report.hydrated, 3u);
    EXPECT_EQ(report.invalidated, 0u);
    EXPECT_FALSE(report.selection_restored);
    EXPECT_EQ(events.count(), 0u);
    EXPECT_EQ(scene_.selectionGeneration(), selection_generation);

    const SceneNode* splat = scene_.getNodeByUuid(splat_uuid_);
    ASSERT_NE(splat->model, nullptr);
    EXPECT_EQ(splat->gaussian_count, 4u);
    EXPECT_EQ(splat->hydration_state, State::LOADED);
    const SceneNode* cloud = scene_.getNodeByUuid(cloud_uuid_);
    EXPECT_NE(cloud->point_cloud, nullptr);
    EXPECT_EQ(cloud->gaussian_count, 2u);
    EXPECT_EQ(cloud->hydration_state, State::LOADED);
    EXPECT_FLOAT_EQ(cloud->centroid.x, 1.0f);
    const SceneNode* mesh = scene_.getNodeByUuid(mesh_uuid_);
    EXPECT_EQ(mesh->gaussian_count, 4u);
    EXPECT_EQ(mesh->hydration_state, State::LOADED);
    // The hydrated splat is drawn.
    const SplatData* combined = scene_.getCombinedModel();
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->size(), 4u);
}

TEST_F(SceneHydrationTest, NodesThatNoLongerWaitAreInvalidated) {
    // The splat was removed, the cloud already loaded; the mesh twin changed type.
    scene_.removeNode("Splat", false);
    ASSERT_TRUE(scene_.setPayloadHydrationState(cloud_uuid_, State::LOADED));
    const std::int32_t mesh_id = scene_.getNodeIdByUuid(mesh_uuid_);
    scene_.removeNodeById(mesh_id, false);
    Scene::RestoreNodeDesc replaced = desc("Mesh", NodeType::SPLAT, root_);
    replaced.uuid = mesh_uuid_;
    replaced.hydration_state = State::UNLOADED;
    ASSERT_GE(scene_.restoreNodeWithUuid(std::move(replaced)), 0);

    const auto report = scene_.commitPayloadHydrationStage(payload_stage(), false);
    EXPECT_EQ(report.hydrated, 0u);
    EXPECT_EQ(report.invalidated, 3u);
    EXPECT_EQ(scene_.getNodeByUuid(cloud_uuid_)->point_cloud, nullptr);
    EXPECT_EQ(scene_.getNodeByUuid(mesh_uuid_)->model, nullptr);
}

TEST_F(SceneHydrationTest, AStagedNodeWithoutPayloadCountsAsInvalidatedAndOthersAreIgnored) {
    auto stage = Scene::createRestoreStage(scene_);
    Scene::RestoreNodeDesc splat = splat_desc("Splat", 4, State::UNLOADED);
    splat.uuid = splat_uuid_;
    ASSERT_GE(stage->restoreNodeWithUuid(std::move(splat)), 0);
    ASSERT_GE(stage->restoreNodeWithUuid(desc("Extra", NodeType::GROUP)), 0);
    const auto report = scene_.commitPayloadHydrationStage(std::move(stage), false);
    EXPECT_EQ(report.hydrated, 0u);
    EXPECT_EQ(report.invalidated, 1u);
    EXPECT_EQ(scene_.getNodeByUuid(splat_uuid_)->hydration_state, State::UNLOADED);
}

TEST_F(SceneHydrationTest, NothingHydratedLeavesTheCombinedModelAlone) {
    const std::int32_t loaded = scene_.addSplat("Loaded", splat_rows(3));
    ASSERT_GE(loaded, 0);
    const SplatData* before = scene_.getCombinedModel();
    ASSERT_NE(before, nullptr);
    ASSERT_TRUE(scene_.hasPreparedCombinedModel());
    const std::uint64_t render = scene_.renderGeneration();

    auto stage = Scene::createRestoreStage(scene_);
    Scene::RestoreNodeDesc stray = splat_desc("Stray", 2, State::LOADED);
    ASSERT_GE(stage->restoreNodeWithUuid(std::move(stray)), 0);
    const auto report = scene_.commitPayloadHydrationStage(std::move(stage), false);
    EXPECT_EQ(report.hydrated, 0u);
    EXPECT_EQ(report.invalidated, 1u);
    EXPECT_EQ(scene_.peekCombinedModel(), before);
    EXPECT_TRUE(scene_.hasPreparedCombinedModel());
    EXPECT_EQ(scene_.renderGeneration(), render);
}

TEST_F(SceneHydrationTest, AFittingStagedSelectionIsAdopted) {
    auto stage = payload_stage();
    Scene::RestoreSelectionState state;
    state.selection_mask = u8_mask({0, 2, 0, 2});
    state.point_cloud_selection_mask = u8_mask({1, 0});
    state.groups = {SelectionGroup{}, SelectionGroup{}};
    state.groups[0].id = 1;
    state.groups[0].name = "Group 1";
    state.groups[1].id = 2;
    state.groups[1].name = "Saved";
    state.active_group_id = 2;
    state.next_group_id = 3;
    state.has_selection = true;
    state.has_point_cloud_selection = true;
    stage->installRestoreSelectionState(std::move(state));

    const auto report = scene_.commitPayloadHydrationStage(std::move(stage), true);
    EXPECT_EQ(report.hydrated, 3u);
    EXPECT_TRUE(report.selection_restored);
    EXPECT_EQ(scene_.getActiveSelectionGroup(), 2);
    ASSERT_EQ(scene_.getSelectionGroups().size(), 2u);
    EXPECT_EQ(scene_.getSelectionGroups()[1].name, "Saved");
    const auto mask = scene_.getSelectionMask(SelectionDomain::Splat);
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(testing::mask_values(*mask), (std::vector<int>{0, 2, 0, 2}));
    const auto cloud_mask = scene_.getSelectionMask(SelectionDomain::PointCloud);
    ASSERT_NE(cloud_mask, nullptr);
    EXPECT_EQ(testing::mask_values(*cloud_mask), (std::vector<int>{1, 0}));
}

TEST_F(SceneHydrationTest, AStagedMaskOneElementShortIsNotAdopted) {
    auto stage = payload_stage();
    Scene::RestoreSelectionState state;
    state.selection_mask = u8_mask({1, 1, 1});
    state.groups = {SelectionGroup{}};
    state.groups[0].id = 1;
    state.groups[0].name = "Saved";
    state.active_group_id = 1;
    state.next_group_id = 2;
    state.has_selection = true;
    stage->installRestoreSelectionState(std::move(state));

    const auto report = scene_.commitPayloadHydrationStage(std::move(stage), true);
    EXPECT_EQ(report.hydrated, 3u);
    EXPECT_FALSE(report.selection_restored);
    EXPECT_EQ(scene_.getSelectionMask(SelectionDomain::Splat), nullptr);
    EXPECT_FALSE(scene_.hasSelection());
    ASSERT_EQ(scene_.getSelectionGroups().size(), 1u);
    EXPECT_EQ(scene_.getSelectionGroups()[0].name, "Group 1");
    EXPECT_TRUE(scene_.selectionGroupCountsDirty());
}

// --- payload states, divergence and detaching ---------------------------------------------------

TEST_F(SceneRestoreTest, PayloadStateChangesAnnounceModelChangedOnce) {
    const std::int32_t id = scene_.addSplatPlaceholder("P");
    const Uuid uuid = scene_.getNodeUuid(id);
    SceneEventLog events;
    EXPECT_FALSE(scene_.setPayloadHydrationState(generate_uuid_v4(), State::FAILED));
    EXPECT_TRUE(scene_.setPayloadHydrationState(uuid, State::UNLOADED));
    EXPECT_EQ(events.count(), 0u);
    EXPECT_TRUE(scene_.setPayloadHydrationState(uuid, State::FAILED));
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], static_cast<std::uint32_t>(Scene::MODEL_CHANGED));
    EXPECT_EQ(scene_.getNodeById(id)->hydration_state, State::FAILED);
}

TEST_F(SceneRestoreTest, DivergenceIsMarkedWithoutAnnouncement) {
    const std::int32_t id = scene_.addSplat("S", splat_rows(2));
    SceneEventLog events;
    scene_.markPayloadDiverged(id);
    scene_.markPayloadDiverged(99);
    EXPECT_TRUE(scene_.getNodeById(id)->payload_diverged);
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(SceneRestoreTest, DetachingTakesSubtreeModelsLastChildFirst) {
    EXPECT_TRUE(scene_.detachSplatModelsForRemoval(-1, false).empty());
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t a = scene_.addSplat("A", splat_rows(1), group);
    const std::int32_t b = scene_.addSplat("B", splat_rows(2), group);
    const std::int32_t c = scene_.addSplat("C", splat_rows(3), group);
    const SplatData* model_c = scene_.getNodeById(c)->model.get();
    ASSERT_NE(scene_.getCombinedModel(), nullptr);

    // Only the group itself: it has no model.
    EXPECT_TRUE(scene_.detachSplatModelsForRemoval(group, true).empty());

    const auto detached = scene_.detachSplatModelsForRemoval(group, false);
    ASSERT_EQ(detached.size(), 3u);
    EXPECT_EQ(detached[0].first, scene_.getNodeUuid(c));
    EXPECT_EQ(detached[0].second.get(), model_c);
    EXPECT_EQ(detached[1].first, scene_.getNodeUuid(b));
    EXPECT_EQ(detached[2].first, scene_.getNodeUuid(a));
    for (const std::int32_t id : {a, b, c}) {
        EXPECT_EQ(scene_.getNodeById(id)->model, nullptr);
        EXPECT_EQ(scene_.getNodeById(id)->hydration_state, State::LOADED);
    }
    EXPECT_EQ(scene_.getNodeById(c)->gaussian_count, 3u);
    EXPECT_EQ(scene_.getCombinedModel(), nullptr);
    scene_.removeNodeById(group, false);
    EXPECT_EQ(scene_.getNodeCount(), 0u);
}

TEST_F(SceneRestoreTest, DetachingWithKeepChildrenVisitsOnlyTheNode) {
    const std::int32_t splat = scene_.addSplat("S", splat_rows(2));
    const std::int32_t box = scene_.addCropBox("Box", splat);
    ASSERT_GE(box, 0);
    const auto detached = scene_.detachSplatModelsForRemoval(splat, true);
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0].first, scene_.getNodeUuid(splat));
    EXPECT_EQ(detached[0].second->size(), 2u);
}

} // namespace
} // namespace vnh::core
