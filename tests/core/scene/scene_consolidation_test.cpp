#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::SceneEventLog;
using testing::splat_rows;

using Slot = Scene::ConsolidatedNodeSlot;

std::vector<int> repeated(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> values;
    for (const auto& [value, count] : runs) {
        values.insert(values.end(), static_cast<std::size_t>(count), value);
    }
    return values;
}

class SceneConsolidationTest : public ::testing::Test {
protected:
    // Nodes a, b, c of 100, 50 and 25 Gaussians.
    void add_three() {
        a_ = scene_.addSplat("a", splat_rows(100));
        b_ = scene_.addSplat("b", splat_rows(50));
        c_ = scene_.addSplat("c", splat_rows(25));
    }

    LogCapture log_;
    Scene scene_;
    std::int32_t a_ = -1;
    std::int32_t b_ = -1;
    std::int32_t c_ = -1;
};

TEST_F(SceneConsolidationTest, OneModelIsNotConsolidated) {
    scene_.addSplat("a", splat_rows(10));
    EXPECT_EQ(scene_.consolidateNodeModels(), 0u);
    EXPECT_FALSE(scene_.isConsolidated());
    EXPECT_NE(scene_.getNode("a")->model, nullptr);
}

TEST_F(SceneConsolidationTest, PreservedSourceModelsAreNeverConsolidated) {
    add_three();
    scene_.preserveSourceModels();
    EXPECT_EQ(scene_.consolidateNodeModels(), 0u);
    EXPECT_FALSE(scene_.isConsolidated());
}

TEST_F(SceneConsolidationTest, ThreeNodesBecomeOneModelWithASlotTable) {
    add_three();
    SceneEventLog events;
    EXPECT_EQ(scene_.consolidateNodeModels(), 3u);
    EXPECT_TRUE(scene_.isConsolidated());
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.bits()[0], Scene::VISIBILITY_CHANGED);
    for (const std::int32_t id : {a_, b_, c_}) {
        EXPECT_EQ(scene_.getNodeById(id)->model, nullptr);
    }
    EXPECT_EQ(scene_.getNodeById(b_)->gaussian_count, 50u);

    const SplatData* model = scene_.getCombinedModel();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->size(), 175u);
    const auto indices = scene_.getTransformIndices();
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(indices->to_vector_int(), repeated({{0, 100}, {1, 50}, {2, 25}}));
    // Degree-0 float models: 56 bytes per Gaussian, well under a megabyte here.
    EXPECT_EQ(log_.matching("Consolidated 3 nodes, saved ~0 MB VRAM").size(), 1u);

    const auto slots = scene_.getVisibleSplatNodeSlots();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[2].node->id, c_);
    EXPECT_EQ(slots[2].slot_index, 2u);
    EXPECT_EQ(scene_.getVisibleNodeIndex("b"), 1);
    EXPECT_EQ(scene_.getVisibleNodeIndex(c_), 2);
    EXPECT_EQ(scene_.getVisibleGaussianCount(), 175u);
}

TEST_F(SceneConsolidationTest, TheSavedMemoryCountsTheRealBytesOfEachModel) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "megabytes of SH fan out over the uninstrumented oneTBB pool";
#endif
    // 20,000 rows of degree 3 in float storage: 56 + 192 bytes a row, about 4.7 MB for both.
    const auto sh_model = [](std::uint64_t n) {
        auto base = splat_rows(n);
        return std::make_unique<SplatData>(3, base->means(), base->sh0(), Tensor::zeros({n, 15, 3}, Device::CUDA),
                                           base->scaling_raw(), base->rotation_raw(), base->opacity_raw(), 1.0f);
    };
    scene_.addSplat("a", sh_model(10'000));
    scene_.addSplat("b", sh_model(10'000));
    EXPECT_EQ(scene_.consolidateNodeModels(), 2u);
    EXPECT_EQ(log_.matching("Consolidated 2 nodes, saved ~4 MB VRAM").size(), 1u);
}

TEST_F(SceneConsolidationTest, ARemovedNodeLeavesATombstoneThatCompactionRemoves) {
    add_three();
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    EXPECT_FALSE(scene_.captureConsolidatedCompaction().has_value());

    scene_.removeNodeById(b_, false);
    EXPECT_TRUE(scene_.isConsolidated());
    EXPECT_EQ(scene_.getCombinedModel()->size(), 175u);
    EXPECT_EQ(scene_.getVisibleNodeActiveShDegrees().size(), 3u);
    EXPECT_EQ(scene_.getVisibleSplatNodeSlots().size(), 2u);
    EXPECT_EQ(scene_.getNodeVisibilityMask(), (std::vector<bool>{true, false, true}));

    auto snapshot = scene_.captureConsolidatedCompaction();
    ASSERT_TRUE(snapshot.has_value());
    std::vector<Slot> slots;
    auto compacted = Scene::compactConsolidatedSnapshot(*snapshot, slots);
    ASSERT_NE(compacted, nullptr);
    EXPECT_EQ(compacted->size(), 125u);
    EXPECT_EQ(slots, (std::vector<Slot>{{a_, 100, 0}, {c_, 25, 0}}));
    const auto lines = log_.matching("Consolidated compaction removed 50 gaussians (175 -> 125)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Info);
    // Rows of c follow those of a.
    const std::vector<float> means = compacted->means().to_vector();
    EXPECT_EQ(means[100 * 3], 0.0f);
    EXPECT_EQ(means[124 * 3], 24.0f);

    ASSERT_TRUE(scene_.installConsolidatedCompaction(compacted, std::move(slots), snapshot->generation));
    EXPECT_EQ(scene_.getCombinedModel()->size(), 125u);
    EXPECT_EQ(scene_.getTransformIndices()->to_vector_int(), repeated({{0, 100}, {1, 25}}));
    EXPECT_FALSE(scene_.captureConsolidatedCompaction().has_value());
}

TEST_F(SceneConsolidationTest, FrozenRangesFollowTheCompactedRows) {
    SplatData::FrozenRange range{90, 70};
    auto model = std::make_shared<SplatData>(std::move(*splat_rows(175)));
    model->set_frozen_ranges({range});
    Scene::ConsolidatedCompactionSnapshot snapshot;
    snapshot.model = model;
    snapshot.slots = {{0, 100, 0}, {-1, 50, 0}, {2, 25, 0}};
    std::vector<Slot> slots;
    auto compacted = Scene::compactConsolidatedSnapshot(snapshot, slots);
    ASSERT_NE(compacted, nullptr);
    EXPECT_EQ(compacted->frozen_ranges(), (std::vector<SplatData::FrozenRange>{{90, 20}}));
}

TEST_F(SceneConsolidationTest, CompactionKeepsDeletedMarksAndShOfTheSurvivingRows) {
    auto base = splat_rows(4);
    std::vector<float> sh(4 * 3 * 3);
    for (std::size_t i = 0; i < sh.size(); ++i) {
        sh[i] = static_cast<float>(i);
    }
    auto model = std::make_shared<SplatData>(1, base->means(), base->sh0(), Tensor::from_vector(sh, {4, 3, 3}),
                                             base->scaling_raw(), base->rotation_raw(), base->opacity_raw(), 1.0f);
    model->set_active_sh_degree(1);
    (void)model->soft_delete(Tensor::from_vector({false, false, false, true}, {4}, Device::CUDA));
    Scene::ConsolidatedCompactionSnapshot snapshot;
    snapshot.model = model;
    snapshot.slots = {{-1, 2, 1}, {5, 2, 1}};
    std::vector<Slot> slots;
    auto compacted = Scene::compactConsolidatedSnapshot(snapshot, slots);
    ASSERT_NE(compacted, nullptr);
    EXPECT_EQ(compacted->deleted().to_vector_bool(), (std::vector<bool>{false, true}));
    const std::vector<float> canonical = compacted->shN_canonical().to_vector();
    EXPECT_EQ(canonical, std::vector<float>(sh.begin() + 18, sh.end()));
}

TEST_F(SceneConsolidationTest, AnOutOfDateInstallIsRefusedAndANullModelEndsConsolidation) {
    add_three();
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    scene_.removeNodeById(b_, false);
    const auto snapshot = scene_.captureConsolidatedCompaction();
    ASSERT_TRUE(snapshot.has_value());
    std::vector<Slot> slots;
    auto compacted = Scene::compactConsolidatedSnapshot(*snapshot, slots);
    ASSERT_TRUE(scene_.installConsolidatedCompaction(compacted, std::move(slots), snapshot->generation));
    // The slot table changed since the capture.
    EXPECT_FALSE(scene_.installConsolidatedCompaction(compacted, {{a_, 100, 0}}, snapshot->generation));
    EXPECT_TRUE(scene_.isConsolidated());
    EXPECT_TRUE(scene_.installConsolidatedCompaction(nullptr, {}, snapshot->generation + 1));
    EXPECT_FALSE(scene_.isConsolidated());
}

TEST_F(SceneConsolidationTest, ASecondRemovalBeforeCompactionIsRefusedByTheSelectionCheck) {
    add_three();
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    scene_.removeNodeById(b_, false);
    EXPECT_THROW(scene_.removeNodeById(c_, false), SelectionTopologyError);
    EXPECT_NE(scene_.getNodeById(c_), nullptr);
}

TEST_F(SceneConsolidationTest, ANodeModelCanBeCutBackOutWithoutItsDeletedRows) {
    a_ = scene_.addSplat("a", splat_rows(100));
    auto b = splat_rows(50);
    std::vector<bool> marks(50, false);
    for (int i = 0; i < 5; ++i) {
        marks[static_cast<std::size_t>(i * 10)] = true;
    }
    (void)b->soft_delete(Tensor::from_vector(marks, {50}, Device::CUDA));
    b_ = scene_.addSplat("b", std::move(b));
    ASSERT_EQ(scene_.consolidateNodeModels(), 2u);
    auto extracted = scene_.extractConsolidatedNodeModel(scene_.getNodeUuid(b_));
    ASSERT_NE(extracted, nullptr);
    EXPECT_EQ(extracted->size(), 45u);
    EXPECT_EQ(extracted->means().to_vector()[0], 1.0f);
    EXPECT_EQ(scene_.getCombinedModel()->size(), 150u);
    EXPECT_EQ(scene_.extractConsolidatedNodeModel(Uuid{}), nullptr);
}

TEST_F(SceneConsolidationTest, AddingASplatEndsConsolidation) {
    add_three();
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    scene_.addSplat("d", splat_rows(5));
    EXPECT_FALSE(scene_.isConsolidated());
    EXPECT_EQ(log_.matching("Adding splat node invalidates consolidation").size(), 1u);
}

TEST_F(SceneConsolidationTest, HiddenNodesStayInTheConsolidatedModelButNotInTheVisibleCounts) {
    add_three();
    ASSERT_EQ(scene_.consolidateNodeModels(), 3u);
    scene_.setNodeVisibility(a_, false);
    EXPECT_EQ(scene_.getCombinedModel()->size(), 175u);
    EXPECT_EQ(scene_.getVisibleGaussianCount(), 75u);
    EXPECT_EQ(scene_.getTotalGaussianCount(), 75u);
    EXPECT_EQ(scene_.getVisibleNodeIndex("a"), -1);
    EXPECT_EQ(scene_.getNodeVisibilityMask(), (std::vector<bool>{false, true, true}));
}

TEST_F(SceneConsolidationTest, UnconsolidatedQueriesCountTheVisibleModels) {
    add_three();
    scene_.setNodeVisibility(b_, false);
    EXPECT_EQ(scene_.getVisibleNodeIndex("c"), 1);
    EXPECT_EQ(scene_.getVisibleNodeIndex(b_), -1);
    EXPECT_EQ(scene_.getVisibleNodeIndex(-1), -1);
    EXPECT_EQ(scene_.getVisibleGaussianCount(), 125u);
    EXPECT_EQ(scene_.getVisibleNodeActiveShDegrees(), (std::vector<std::int32_t>{0, 0}));
    EXPECT_TRUE(scene_.getNodeVisibilityMask().empty());
}

} // namespace
} // namespace vnh::core
