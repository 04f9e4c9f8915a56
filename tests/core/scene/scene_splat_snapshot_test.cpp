#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::SceneEventLog;
using testing::splat_rows;
using testing::u8_mask;

// n Gaussians of SH degree 1 at x = 0, 1, 2, ...
std::unique_ptr<SplatData> degree_one_rows(std::uint64_t n) {
    auto base = splat_rows(n);
    return std::make_unique<SplatData>(1, base->means().clone(), base->sh0().clone(),
                                       Tensor::zeros({n, 3, 3}, Device::CUDA), base->scaling_raw().clone(),
                                       base->rotation_raw().clone(), base->opacity_raw().clone(), 1.0f);
}

Tensor bools(const std::vector<bool>& values) { return Tensor::from_vector(values, {values.size()}, Device::CUDA); }

std::vector<float> xs(const SplatData& model) {
    const std::vector<float> means = model.means().to(Device::CPU).contiguous().to_vector();
    std::vector<float> result;
    for (std::size_t i = 0; i < means.size(); i += 3) {
        result.push_back(means[i]);
    }
    return result;
}

class SceneSplatSnapshotTest : public ::testing::Test {
protected:
    LogCapture log_;
    Scene scene_;
};

TEST_F(SceneSplatSnapshotTest, NoVisibleSplatNodeGivesNoRecords) {
    EXPECT_TRUE(scene_.snapshotVisibleSplats().empty());
    const std::int32_t a = scene_.addSplat("A", splat_rows(3));
    scene_.setNodeVisibility(a, false);
    EXPECT_TRUE(scene_.snapshotVisibleSplats().empty());
}

TEST_F(SceneSplatSnapshotTest, UnconsolidatedNodesGetTheirOwnCopies) {
    scene_.addSplat("A", splat_rows(3));
    const std::int32_t b = scene_.addSplat("B", splat_rows(2));
    glm::mat4 moved(1.0f);
    moved[3] = glm::vec4(4.0f, 0.0f, 0.0f, 1.0f);
    scene_.setNodeTransform(b, moved);

    const auto records = scene_.snapshotVisibleSplats();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].model, records[1].model);
    EXPECT_NE(records[0].model.get(), scene_.getNodeById(0)->model.get());
    EXPECT_EQ(records[0].row_offset, 0u);
    EXPECT_EQ(records[0].row_count, 3u);
    EXPECT_EQ(records[1].row_count, 2u);
    EXPECT_EQ(records[1].world_transform, moved);
    EXPECT_EQ(records[0].world_transform, glm::mat4(1.0f));
    EXPECT_EQ(records[1].materialize(), records[1].model); // whole model at its own degree: no copy

    // The copies outlive the scene's changes.
    scene_.clear();
    EXPECT_EQ(xs(*records[0].materialize()), (std::vector<float>{0, 1, 2}));
}

TEST_F(SceneSplatSnapshotTest, AConsolidatedSceneSharesOneCopyAcrossItsRecords) {
    scene_.addSplat("A", splat_rows(100));
    const std::int32_t b = scene_.addSplat("B", splat_rows(50));
    scene_.addSplat("C", splat_rows(25));
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    scene_.setNodeVisibility(b, false);

    const auto records = scene_.snapshotVisibleSplats();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].model, records[1].model);
    EXPECT_EQ(records[0].row_offset, 0u);
    EXPECT_EQ(records[0].row_count, 100u);
    EXPECT_EQ(records[1].row_offset, 150u);
    EXPECT_EQ(records[1].row_count, 25u);
    EXPECT_NE(records[0].model.get(), scene_.getCombinedModel());

    const auto third = records[1].materialize();
    ASSERT_EQ(third->size(), 25u);
    EXPECT_EQ(xs(*third).front(), 0.0f);
    EXPECT_EQ(xs(*third).back(), 24.0f);
}

TEST_F(SceneSplatSnapshotTest, MaterialisingACutLeavesDeletedRowsOut) {
    auto model = std::make_shared<SplatData>(splat_rows(6)->clone());
    model->soft_delete(bools({false, false, true, false, false, true}));
    Scene::SplatSnapshot record{model, glm::mat4(1.0f), 1, 3, 0};
    const auto cut = record.materialize();
    EXPECT_EQ(xs(*cut), (std::vector<float>{1, 3}));

    // The whole model at its own degree is handed back as it is, deleted rows included.
    Scene::SplatSnapshot whole{model, glm::mat4(1.0f), 0, 6, 0};
    EXPECT_EQ(whole.materialize(), model);
    EXPECT_EQ(whole.materialize()->size(), 6u);
}

TEST_F(SceneSplatSnapshotTest, TheDegreeIsClampedToTheModelsRange) {
    auto model = std::shared_ptr<SplatData>(degree_one_rows(4));
    Scene::SplatSnapshot high{model, glm::mat4(1.0f), 0, 4, 3};
    EXPECT_EQ(high.materialize()->get_active_sh_degree(), 1);
    Scene::SplatSnapshot negative{model, glm::mat4(1.0f), 0, 4, -1};
    const auto low = negative.materialize();
    EXPECT_NE(low, model);
    EXPECT_EQ(low->get_active_sh_degree(), 0);
}

TEST_F(SceneSplatSnapshotTest, ARangeOutsideTheModelIsRefused) {
    auto model = std::shared_ptr<SplatData>(splat_rows(4));
    const Scene::SplatSnapshot cases[] = {
        {nullptr, glm::mat4(1.0f), 0, 0, 0},
        {model, glm::mat4(1.0f), 5, 0, 0},
        {model, glm::mat4(1.0f), 2, 3, 0},
    };
    for (const auto& record : cases) {
        try {
            (void)record.materialize();
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid scene snapshot range.");
        }
    }
}

// --- applyDeleted ------------------------------------------------------------------------------------

TEST_F(SceneSplatSnapshotTest, ApplyingDeletionsCompactsEveryNodeAndClearsTheSelection) {
    auto a = splat_rows(4);
    a->soft_delete(bools({true, false, false, true}));
    const std::int32_t first = scene_.addSplat("A", std::move(a));
    auto b = splat_rows(3);
    b->soft_delete(bools({false, true, false}));
    const std::int32_t second = scene_.addSplat("B", std::move(b));
    const std::int32_t untouched = scene_.addSplat("C", splat_rows(2));
    scene_.setSelectionMask(u8_mask({0, 1, 1, 0, 1, 0, 1, 1, 1}));
    SceneEventLog events;

    EXPECT_EQ(scene_.applyDeleted(), 3u);
    EXPECT_EQ(events.bits(), (std::vector<std::uint32_t>{Scene::SELECTION_CHANGED | Scene::MODEL_CHANGED}));
    EXPECT_FALSE(scene_.hasSelection());
    EXPECT_EQ(scene_.getSelectionMask(), nullptr);

    const SceneNode* node = scene_.getNodeById(first);
    EXPECT_EQ(node->gaussian_count, 2u);
    EXPECT_EQ(node->model->size(), 2u);
    EXPECT_TRUE(node->payload_diverged);
    EXPECT_EQ(node->centroid, glm::vec3(1.5f, 3.0f, 4.5f)); // rows 1 and 2 remain
    EXPECT_EQ(scene_.getNodeById(second)->gaussian_count, 2u);
    EXPECT_FALSE(scene_.getNodeById(untouched)->payload_diverged);
    EXPECT_EQ(scene_.getSelectionGaussianCount(), 6u);
}

TEST_F(SceneSplatSnapshotTest, ANodeThatWouldLoseEverythingStopsTheWholeOperation) {
    auto a = splat_rows(3);
    a->soft_delete(bools({false, true, false}));
    const std::int32_t compactable = scene_.addSplat("A", std::move(a));
    auto b = splat_rows(2);
    b->soft_delete(bools({true, true}));
    scene_.addSplat("B", std::move(b));
    SceneEventLog events;

    EXPECT_EQ(scene_.applyDeleted(), 0u);
    const auto lines = log_.matching("applyDeleted: node 'B' would lose all gaussians, aborting");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    EXPECT_EQ(scene_.getNodeById(compactable)->model->size(), 3u);
    EXPECT_EQ(events.count(), 0u);
}

TEST_F(SceneSplatSnapshotTest, NothingDeletedMeansNothingToApply) {
    scene_.addSplat("A", splat_rows(3));
    scene_.setSelection({1});
    SceneEventLog events;
    EXPECT_EQ(scene_.applyDeleted(), 0u);
    EXPECT_EQ(events.count(), 0u);
    EXPECT_TRUE(scene_.hasSelection());
}

// --- live counts ---------------------------------------------------------------------------------------

TEST_F(SceneSplatSnapshotTest, LiveCountsLeaveSoftDeletedGaussiansOut) {
    auto a = splat_rows(4);
    a->soft_delete(bools({true, false, false, true}));
    const std::int32_t first = scene_.addSplat("A", std::move(a));
    const std::int32_t placeholder = scene_.addSplatPlaceholder("P");
    scene_.addGroup("G");
    const auto counts = scene_.getActiveGaussianCountsByNode();
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.at(first), 2u);
    EXPECT_EQ(counts.at(placeholder), 0u);
}

TEST_F(SceneSplatSnapshotTest, AConsolidatedSceneCountsLiveRowsPerSlot) {
    auto a = splat_rows(4);
    a->soft_delete(bools({true, false, false, false}));
    const std::int32_t first = scene_.addSplat("A", std::move(a));
    auto b = splat_rows(3);
    b->soft_delete(bools({true, true, false}));
    const std::int32_t second = scene_.addSplat("B", std::move(b));
    ASSERT_EQ(scene_.consolidateNodeModels(), 2u);
    const auto counts = scene_.getActiveGaussianCountsByNode();
    EXPECT_EQ(counts.at(first), 3u);
    EXPECT_EQ(counts.at(second), 1u);
}

} // namespace
} // namespace vnh::core
