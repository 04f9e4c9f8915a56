// Camera nodes and groups, training switches, the cached camera lists, asset paths and the
// scene-level data (initial point cloud, scene centre, visible meshes).

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/camera/camera.hpp"
#include "core/scene/node_centroid.hpp"
#include "core/scene/scene.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::SceneEventLog;

std::shared_ptr<Camera> camera_with(int uid, const std::filesystem::path& image_path = {},
                                    const std::string& image_name = "img.png") {
    const Tensor R = Tensor::from_vector({1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}, TensorShape{3, 3},
                                         Device::CPU);
    const Tensor T = Tensor::from_vector({0.0f, 0.0f, 0.0f}, TensorShape{3}, Device::CPU);
    return std::make_shared<Camera>(R, T, 100.0f, 100.0f, 32.0f, 24.0f, Tensor{}, Tensor{}, CameraModelType::Pinhole,
                                    image_name, image_path, std::filesystem::path{}, 64, 48, uid, uid);
}

std::shared_ptr<PointCloud> cloud_of(const std::vector<float>& xyz) {
    auto cloud = std::make_shared<PointCloud>();
    cloud->means = Tensor::from_vector(xyz, TensorShape{xyz.size() / 3, 3}, Device::CUDA);
    return cloud;
}

class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("vnh-scene-cameras-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class SceneCamerasTest : public ::testing::Test {
protected:
    // A group "G" holding cameras uid 1..n named "cam".
    std::int32_t group_with_cameras(int n) {
        const std::int32_t group = scene_.addCameraGroup("G", -1, static_cast<std::uint64_t>(n));
        for (int uid = 1; uid <= n; ++uid) {
            ids_.push_back(scene_.addCamera("cam", group, camera_with(uid)));
        }
        return group;
    }

    LogCapture log_;
    Scene scene_;
    std::vector<std::int32_t> ids_;
};

TEST_F(SceneCamerasTest, CameraNamesAreMadeUniqueButGroupNamesAreRefused) {
    const std::int32_t group = scene_.addCameraGroup("Cams", -1, 2);
    ASSERT_GE(group, 0);
    EXPECT_EQ(log_.matching("Added camera group 'Cams' (id=" + std::to_string(group) + ", 2 cameras)").size(), 1u);
    EXPECT_EQ(scene_.getNodeById(group)->gaussian_count, 2u);

    const std::int32_t a = scene_.addCamera("N", group, camera_with(4, "/data/images/a.png"));
    const std::int32_t b = scene_.addCamera("N", group, camera_with(5));
    EXPECT_EQ(scene_.getNodeById(a)->name, "N");
    EXPECT_EQ(scene_.getNodeById(b)->name, "N_2");
    EXPECT_EQ(scene_.getNodeById(a)->camera_uid, 4);
    EXPECT_EQ(scene_.getNodeById(a)->image_path, "/data/images/a.png");
    EXPECT_EQ(scene_.getNodeById(a)->type, NodeType::CAMERA);

    EXPECT_EQ(scene_.addCameraGroup("Cams", -1, 1), -1);
    EXPECT_EQ(log_.matching("Cannot add duplicate node 'Cams'").size(), 1u);
}

TEST_F(SceneCamerasTest, NullCameraAndUnknownParentAreRefused) {
    EXPECT_EQ(scene_.addCamera("c", -1, nullptr), -1);
    EXPECT_EQ(scene_.addCamera("c", 12345, camera_with(1)), -1);
    EXPECT_EQ(scene_.getNodeCount(), 0u);
}

TEST_F(SceneCamerasTest, DisablingTrainingDropsACameraFromTheActiveSetOnly) {
    const std::int32_t group = group_with_cameras(3);
    EXPECT_TRUE(scene_.isCameraTrainingEnabled(2));
    EXPECT_TRUE(scene_.isCameraTrainingEnabled(999)); // no such camera

    SceneEventLog events;
    scene_.setCameraTrainingEnabled(ids_[1], false);
    scene_.setCameraTrainingEnabled(ids_[1], false);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], Scene::VISIBILITY_CHANGED);

    EXPECT_FALSE(scene_.isCameraTrainingEnabled(2));
    EXPECT_EQ(scene_.getTrainingDisabledCameraUids(), std::unordered_set<std::int32_t>{2});
    EXPECT_EQ(scene_.getActiveCameraCount(), 2u);
    const auto active = scene_.getActiveCameras();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0]->uid(), 1);
    EXPECT_EQ(active[1]->uid(), 3);

    const Scene::CameraTrainingCounts counts = scene_.getCameraTrainingCounts(group);
    EXPECT_EQ(counts.enabled, 2u);
    EXPECT_EQ(counts.total, 3u);
    EXPECT_EQ(scene_.getAllCamerasCached().size(), 3u);
    EXPECT_EQ(scene_.getVisibleCamerasCached().size(), 3u);

    // By name, back on.
    scene_.setCameraTrainingEnabled(std::string_view{"cam_2"}, true);
    EXPECT_EQ(scene_.getActiveCameraCount(), 3u);
}

TEST_F(SceneCamerasTest, TrainingCountsOfOtherNodesAreZero) {
    group_with_cameras(1);
    const auto none = scene_.getCameraTrainingCounts(ids_[0]);
    EXPECT_EQ(none.enabled, 0u);
    EXPECT_EQ(none.total, 0u);
    EXPECT_EQ(scene_.getCameraTrainingCounts(4242).total, 0u);
    scene_.setCameraTrainingEnabled(4242, false); // unknown: nothing
    scene_.setCameraTrainingEnabled(std::string_view{"nope"}, false);
    EXPECT_EQ(scene_.getActiveCameraCount(), 1u);
}

TEST_F(SceneCamerasTest, HidingAGroupEmptiesTheVisibleListsOnTheNextRequest) {
    const std::int32_t group = group_with_cameras(2);
    scene_.setNodeTransform(ids_[0], glm::mat4(2.0f));
    ASSERT_EQ(scene_.getVisibleCamerasCached().size(), 2u);
    ASSERT_EQ(scene_.getVisibleCameraSceneTransforms().size(), 2u);

    scene_.setNodeVisibility(group, false);
    EXPECT_TRUE(scene_.getVisibleCamerasCached().empty());
    EXPECT_TRUE(scene_.getVisibleCameras().empty());
    EXPECT_TRUE(scene_.getVisibleCameraSceneTransforms().empty());
    EXPECT_EQ(scene_.getAllCamerasCached().size(), 2u);
    EXPECT_EQ(scene_.getAllCameras().size(), 2u);
}

TEST_F(SceneCamerasTest, CachedListsFollowInsertionAndRemoval) {
    group_with_cameras(1);
    const auto generation = scene_.cameraListGeneration();
    EXPECT_EQ(scene_.getAllCamerasCached().size(), 1u);
    const std::int32_t extra = scene_.addCamera("extra", -1, camera_with(9));
    EXPECT_GT(scene_.cameraListGeneration(), generation);
    EXPECT_EQ(scene_.getAllCamerasCached().size(), 2u);
    EXPECT_EQ(scene_.getVisibleCamerasCached().size(), 2u);
    scene_.removeNodeById(extra, false);
    EXPECT_EQ(scene_.getAllCamerasCached().size(), 1u);
    EXPECT_EQ(scene_.getVisibleCamerasCached().size(), 1u);
}

TEST_F(SceneCamerasTest, LookupsByUid) {
    group_with_cameras(2);
    glm::mat4 moved(1.0f);
    moved[3] = glm::vec4(1.0f, 2.0f, 3.0f, 1.0f);
    scene_.setNodeTransform(ids_[1], moved);

    ASSERT_NE(scene_.getCameraByUid(2), nullptr);
    EXPECT_EQ(scene_.getCameraByUid(2)->uid(), 2);
    EXPECT_EQ(scene_.getCameraByUid(77), nullptr);
    const auto transform = scene_.getCameraSceneTransformByUid(2);
    ASSERT_TRUE(transform.has_value());
    EXPECT_EQ((*transform)[3], glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
    EXPECT_FALSE(scene_.getCameraSceneTransformByUid(77).has_value());
    EXPECT_TRUE(scene_.hasTrainingData());
}

TEST_F(SceneCamerasTest, RebaseVisitsEveryCameraNode) {
    scene_.addCamera("a", -1, camera_with(1, "/elsewhere/a.png"));
    scene_.addCamera("b", -1, camera_with(2, "/old/b.png"));
    scene_.addCamera("c", -1, camera_with(3));
    EXPECT_EQ(scene_.rebaseCameraAssetPaths("/unrelated", "/new"), 3u);
    EXPECT_EQ(scene_.rebaseCameraAssetPaths("/old", "/new"), 3u);
    EXPECT_EQ(scene_.getNode("b")->image_path, "/new/b.png");
    EXPECT_EQ(scene_.getNode("a")->image_path, "/elsewhere/a.png");
}

TEST_F(SceneCamerasTest, DepthPathIsSetOnTheNodeOfThatVeryCamera) {
    auto camera = camera_with(1);
    scene_.addCamera("a", -1, camera);
    EXPECT_TRUE(scene_.setCameraDepthPath(camera.get(), "/d/a.exr"));
    EXPECT_EQ(scene_.getNode("a")->depth_path, "/d/a.exr");
    const auto other = camera_with(1);
    EXPECT_FALSE(scene_.setCameraDepthPath(other.get(), "/d/b.exr"));
}

TEST_F(SceneCamerasTest, RevalidationListsMissingImagesAndSkipsEmptyPaths) {
    ScratchDir dir;
    const auto present = dir.path() / "present.png";
    std::ofstream(present) << "x";
    const auto gone = dir.path() / "gone.png";
    std::ofstream(gone) << "x";
    auto kept = camera_with(1, present, "present.png");
    auto lost = camera_with(2, gone, "");
    auto folder = camera_with(3, dir.path(), "a folder");
    auto empty = camera_with(4, {}, "no path");
    empty->set_has_image(false);
    scene_.addCamera("kept", -1, kept);
    scene_.addCamera("lost", -1, lost);
    scene_.addCamera("folder", -1, folder);
    scene_.addCamera("empty", -1, empty);
    std::filesystem::remove(gone);

    const std::vector<std::string> missing = scene_.revalidateCameraImagePresence();
    EXPECT_EQ(missing, (std::vector<std::string>{"gone.png", "a folder"}));
    EXPECT_TRUE(kept->has_image());
    EXPECT_FALSE(lost->has_image());
    EXPECT_FALSE(folder->has_image());
    EXPECT_FALSE(empty->has_image()); // left alone
}

TEST_F(SceneCamerasTest, SceneCentreAndInitialPointCloud) {
    scene_.setSceneCenter(Tensor{});
    EXPECT_EQ(log_.matching("Set scene center (invalid/empty)").size(), 1u);
    scene_.setSceneCenter(Tensor::from_vector({1.0f, 2.5f, -3.0f}, TensorShape{3}, Device::CUDA));
    EXPECT_EQ(log_.matching("Set scene center to [1.000, 2.500, -3.000]").size(), 1u);
    EXPECT_EQ(scene_.getSceneCenter().numel(), 3u);

    scene_.setPointCloudModified(true);
    scene_.setInitialPointCloud(cloud_of({0, 0, 0}));
    EXPECT_FALSE(scene_.isPointCloudModified());
    EXPECT_NE(scene_.getInitialPointCloud(), nullptr);
    EXPECT_EQ(log_.matching("Set initial point cloud (valid)").size(), 1u);
    scene_.setInitialPointCloud(nullptr);
    EXPECT_EQ(log_.matching("Set initial point cloud (null)").size(), 1u);
}

TEST_F(SceneCamerasTest, ClearResetsSceneData) {
    scene_.setInitialPointCloud(cloud_of({0, 0, 0}));
    scene_.setPointCloudModified(true);
    scene_.setImagesHaveAlpha(true);
    scene_.setSceneCenter(Tensor::from_vector({1.0f, 2.0f, 3.0f}, TensorShape{3}, Device::CPU));
    scene_.clear();
    EXPECT_EQ(scene_.getInitialPointCloud(), nullptr);
    EXPECT_FALSE(scene_.isPointCloudModified());
    EXPECT_FALSE(scene_.imagesHaveAlpha());
    EXPECT_FALSE(scene_.getSceneCenter().is_valid());
}

TEST_F(SceneCamerasTest, RemovingTheLastPointCloudReleasesTheInitialCloud) {
    const std::int32_t first = scene_.addPointCloud("pc1", cloud_of({0, 0, 0}));
    const std::int32_t second = scene_.addPointCloud("pc2", cloud_of({1, 1, 1}));
    scene_.addCamera("cam", -1, camera_with(1));
    scene_.setInitialPointCloud(cloud_of({5, 5, 5}));

    scene_.removeNodeById(first, false);
    EXPECT_NE(scene_.getInitialPointCloud(), nullptr);
    scene_.removeNode("cam", false);
    EXPECT_NE(scene_.getInitialPointCloud(), nullptr);
    scene_.removeNodeById(second, false);
    EXPECT_EQ(scene_.getInitialPointCloud(), nullptr);
}

TEST_F(SceneCamerasTest, VisibleMeshesPassTheVisibilityFilter) {
    auto mesh = testing::small_mesh();
    const std::int32_t group = scene_.addGroup("G");
    const std::int32_t shown = scene_.addMesh("m", mesh, -1);
    const std::int32_t inside = scene_.addMesh("m", mesh, group);
    scene_.setNodeVisibility(group, false);
    const auto meshes = scene_.getVisibleMeshes();
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].node_id, shown);
    EXPECT_EQ(meshes[0].mesh, mesh.get());
    EXPECT_FALSE(meshes[0].is_selected);
    scene_.setNodeVisibility(group, true);
    ASSERT_EQ(scene_.getVisibleMeshes().size(), 2u);
    EXPECT_EQ(scene_.getVisibleMeshes()[1].node_id, inside);
}

TEST(ScenePointCloudCentroid, MeanOfRowsAndZeroForNoRows) {
    PointCloud cloud;
    cloud.means = Tensor::from_vector({0.0f, 0.0f, 0.0f, 2.0f, 4.0f, 6.0f}, TensorShape{2, 3}, Device::CUDA);
    EXPECT_EQ(pointCloudCentroid(cloud), glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(pointCloudCentroid(PointCloud{}), glm::vec3(0.0f));
}

} // namespace
} // namespace vnh::core
