#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::splat_at;
using testing::splat_rows;
using testing::splat_with_sh;

constexpr char kStale[] = "Combined model worker result dropped: cache generation is stale";

// The packaged oneTBB is not instrumented: large models make the tensor kernels fan out over
// its pool, whose hand-offs ThreadSanitizer cannot see. Under it the background build is
// exercised with small models (a request that includes hidden nodes) instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#define SKIP_LARGE_MODELS_UNDER_TSAN()                                                              \
    if (kThreadSanitizer) {                                                                         \
        GTEST_SKIP() << "large models fan out over the uninstrumented oneTBB pool";                 \
    }

// Calls getCombinedModel until it hands out a model (the background build has landed).
const SplatData* wait_for_combined_model(const Scene& scene) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const SplatData* model = nullptr;
    while ((model = scene.getCombinedModel()) == nullptr && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return model;
}

class SceneCombinedModelTest : public ::testing::Test {
protected:
    LogCapture log_;
    Scene scene_;
};

TEST_F(SceneCombinedModelTest, ASceneWithoutSplatsHasNoCombinedModel) {
    scene_.addGroup("G");
    EXPECT_EQ(scene_.getCombinedModel(), nullptr);
    EXPECT_FALSE(scene_.hasPreparedCombinedModel());
    EXPECT_EQ(scene_.getTransformIndices(), nullptr);
}

TEST_F(SceneCombinedModelTest, OneVisibleNodeIsHandedOutWithoutACopy) {
    const std::int32_t id = scene_.addSplat("S", splat_rows(5));
    scene_.addSplat("Hidden", splat_rows(3));
    scene_.setNodeVisibility("Hidden", false);
    EXPECT_EQ(scene_.getCombinedModel(), scene_.getNodeById(id)->model.get());
    EXPECT_EQ(scene_.peekCombinedModel(), scene_.getNodeById(id)->model.get());
    const auto indices = scene_.getTransformIndices();
    ASSERT_NE(indices, nullptr);
    EXPECT_EQ(indices->to_vector_int(), std::vector<int>(5, 0));
}

TEST_F(SceneCombinedModelTest, SmallScenesAreConcatenatedInNodeOrder) {
    scene_.addSplat("A", splat_at({1, 1, 1, 2, 2, 2}));
    scene_.addSplat("B", splat_at({3, 3, 3}));
    const SplatData* combined = scene_.getCombinedModel();
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->means().to_vector(), (std::vector<float>{1, 1, 1, 2, 2, 2, 3, 3, 3}));
    EXPECT_EQ(scene_.getTransformIndices()->to_vector_int(), (std::vector<int>{0, 0, 1}));
    EXPECT_FALSE(scene_.combinedModelBuildPending());
    // A second call serves the cache.
    EXPECT_EQ(scene_.getCombinedModel(), combined);
}

TEST_F(SceneCombinedModelTest, HiddenNodesAreSkippedAndTheSourceRowsRecorded) {
    scene_.addSplat("A", splat_rows(3));
    scene_.addSplat("B", splat_rows(2));
    scene_.addSplat("C", splat_rows(4));
    scene_.setNodeVisibility("B", false);
    const SplatData* combined = scene_.getCombinedModel();
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->size(), 7u);
    EXPECT_EQ(scene_.getTransformIndices()->to_vector_int(), (std::vector<int>{0, 0, 0, 1, 1, 1, 1}));
    const auto source = scene_.getVisibleSelectionIndices();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->to_vector_int(), (std::vector<int>{0, 1, 2, 5, 6, 7, 8}));
}

TEST_F(SceneCombinedModelTest, ModelsOfDifferentDegreesCombineAtTheHighest) {
    scene_.addSplat("Low", splat_with_sh(2, 1));
    scene_.addSplat("High", splat_with_sh(1, 3));
    const SplatData* combined = scene_.getCombinedModel();
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->get_max_sh_degree(), 3);
    EXPECT_EQ(combined->get_active_sh_degree(), 3);
    const std::vector<float> sh = combined->shN_canonical().to_vector();
    ASSERT_EQ(sh.size(), 3u * 15u * 3u);
    // Row 1 of the degree-1 model: its three coefficients, then zeros.
    const auto at = [&](std::uint64_t row, std::uint64_t j, std::uint64_t c) { return sh[(row * 15 + j) * 3 + c]; };
    EXPECT_EQ(at(1, 0, 0), 101.0f);
    EXPECT_EQ(at(1, 2, 2), 123.0f);
    EXPECT_EQ(at(1, 3, 0), 0.0f);
    EXPECT_EQ(at(1, 14, 2), 0.0f);
    // The degree-3 row keeps all fifteen.
    EXPECT_EQ(at(2, 14, 2), 143.0f);
}

TEST_F(SceneCombinedModelTest, DeletedRowsKeepTheirMarksInTheCombinedModel) {
    auto model = splat_rows(3);
    (void)model->soft_delete(Tensor::from_vector({false, true, false}, {3}, Device::CUDA));
    scene_.addSplat("A", std::move(model));
    scene_.addSplat("B", splat_rows(2));
    const SplatData* combined = scene_.getCombinedModel();
    ASSERT_NE(combined, nullptr);
    ASSERT_TRUE(combined->has_deleted_mask());
    EXPECT_EQ(combined->deleted().to_vector_bool(), (std::vector<bool>{false, true, false, false, false}));
}

TEST_F(SceneCombinedModelTest, LargeScenesAreBuiltInTheBackground) {
    SKIP_LARGE_MODELS_UNDER_TSAN();
    scene_.addSplat("A", splat_rows(600'000));
    scene_.addSplat("B", splat_rows(600'000));
    EXPECT_EQ(scene_.getCombinedModel(), nullptr);
    EXPECT_TRUE(scene_.combinedModelBuildPending());
    const SplatData* combined = wait_for_combined_model(scene_);
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->size(), 1'200'000u);
    EXPECT_FALSE(scene_.combinedModelBuildPending());
    const auto indices = scene_.getTransformIndices();
    ASSERT_NE(indices, nullptr);
    const std::vector<int> values = indices->to_vector_int();
    EXPECT_EQ(values[599'999], 0);
    EXPECT_EQ(values[600'000], 1);
    EXPECT_TRUE(log_.matching(kStale).empty());
}

TEST_F(SceneCombinedModelTest, AStaleBackgroundResultIsDropped) {
    SKIP_LARGE_MODELS_UNDER_TSAN();
    scene_.addSplat("A", splat_rows(600'000));
    scene_.addSplat("B", splat_rows(600'000));
    EXPECT_EQ(scene_.getCombinedModel(), nullptr);
    // A change after the capture makes the running build stale.
    scene_.markDirty();
    const SplatData* combined = wait_for_combined_model(scene_);
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->size(), 1'200'000u);
    const auto lines = log_.matching(kStale);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Debug);
}

TEST_F(SceneCombinedModelTest, ARequestIncludingHiddenNodesStartsAWorkerForSmallModels) {
    scene_.addSplat("A", splat_rows(2));
    scene_.addSplat("B", splat_rows(2));
    scene_.requestCombinedModelBuild(true);
    EXPECT_TRUE(scene_.combinedModelBuildPending());
}

TEST_F(SceneCombinedModelTest, ClearingWhileABuildReadsTheModelsIsSafe) {
    SKIP_LARGE_MODELS_UNDER_TSAN();
    scene_.addSplat("A", splat_rows(600'000));
    scene_.addSplat("B", splat_rows(600'000));
    EXPECT_EQ(scene_.getCombinedModel(), nullptr);
    scene_.clear();
    EXPECT_EQ(scene_.getCombinedModel(), nullptr);
    EXPECT_FALSE(scene_.combinedModelBuildPending());
}

TEST_F(SceneCombinedModelTest, ABackgroundResultIsInstalledWhenStillCurrent) {
    scene_.addSplat("A", splat_at({1, 1, 1}));
    scene_.addSplat("Hidden", splat_at({2, 2, 2}));
    scene_.setNodeVisibility("Hidden", false);
    scene_.requestCombinedModelBuild(true);
    EXPECT_TRUE(scene_.combinedModelBuildPending());
    // One visible node: the call waits for the worker and installs its result, which covers
    // the hidden node too.
    const SplatData* combined = scene_.getCombinedModel();
    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(combined->means().to_vector(), (std::vector<float>{1, 1, 1, 2, 2, 2}));
    EXPECT_FALSE(scene_.combinedModelBuildPending());
    EXPECT_TRUE(log_.matching(kStale).empty());
}

TEST_F(SceneCombinedModelTest, ASmallBackgroundResultMadeStaleIsDropped) {
    scene_.addSplat("A", splat_rows(2));
    scene_.addSplat("B", splat_rows(2));
    scene_.requestCombinedModelBuild(true);
    scene_.setNodeVisibility("A", false);
    scene_.setNodeVisibility("B", false);
    // Nothing visible: the call waits for the worker, whose result is now stale.
    EXPECT_EQ(scene_.getCombinedModel(), nullptr);
    EXPECT_EQ(log_.matching(kStale).size(), 1u);
    EXPECT_FALSE(scene_.combinedModelBuildPending());
}

TEST_F(SceneCombinedModelTest, ModelsRemovedDuringABuildOutliveIt) {
    scene_.addSplat("A", splat_rows(3));
    scene_.addSplat("B", splat_rows(3));
    for (int round = 0; round < 20; ++round) {
        scene_.requestCombinedModelBuild(true);
        scene_.clear();
        EXPECT_EQ(scene_.getCombinedModel(), nullptr);
        scene_.addSplat("A", splat_rows(3));
        scene_.addSplat("B", splat_rows(3));
    }
}

TEST_F(SceneCombinedModelTest, InstallingAnOldGenerationIsRefused) {
    scene_.addSplat("A", splat_rows(2));
    const std::uint64_t generation = scene_.renderGeneration();
    scene_.markDirty();
    EXPECT_FALSE(scene_.installCombinedModelCache(std::make_shared<SplatData>(std::move(*splat_rows(1))), generation));
    auto model = std::make_shared<SplatData>(std::move(*splat_rows(4)));
    const SplatData* raw = model.get();
    EXPECT_TRUE(scene_.installCombinedModelCache(std::move(model), scene_.renderGeneration()));
    EXPECT_EQ(scene_.peekCombinedModel(), raw);
    EXPECT_EQ(scene_.peekTransformIndices(), nullptr);
}

TEST_F(SceneCombinedModelTest, TheAllocatorPlacesTheCombinedTensors) {
    std::vector<std::string> names;
    scene_.setCombinedModelAllocator(
        [&](const TensorShape& shape, std::uint64_t, DataType dtype, std::string_view name) {
            names.emplace_back(name);
            return Tensor::empty(shape, Device::CUDA, dtype, true);
        });
    scene_.addSplat("A", splat_rows(2));
    scene_.addSplat("B", splat_rows(2));
    ASSERT_NE(scene_.getCombinedModel(), nullptr);
    EXPECT_EQ(names, (std::vector<std::string>{"SplatData.means", "SplatData.sh0", "SplatData.opacity",
                                               "SplatData.scaling", "SplatData.rotation"}));
}

TEST_F(SceneCombinedModelTest, DiscardingTheCacheKeepsTheGenerationAndRebuildsOnDemand) {
    scene_.addSplat("A", splat_rows(2));
    scene_.addSplat("B", splat_rows(2));
    ASSERT_NE(scene_.getCombinedModel(), nullptr);
    const std::uint64_t generation = scene_.renderGeneration();
    scene_.discardUnconsolidatedModelCache();
    EXPECT_FALSE(scene_.hasPreparedCombinedModel());
    EXPECT_EQ(scene_.renderGeneration(), generation);
    ASSERT_NE(scene_.getCombinedModel(), nullptr);
    EXPECT_EQ(scene_.getCombinedModel()->size(), 4u);
}

TEST(CombinedModelLifetimeRegistry, ABorrowedModelIsParkedUntilCollected) {
    auto registry = std::make_shared<CombinedModelBuildLifetimeRegistry>();
    auto free_model = splat_rows(1);
    const SplatData* free_raw = free_model.get();
    EXPECT_EQ(registry->retire(std::move(free_model)).get(), free_raw);
    EXPECT_EQ(registry->retire(nullptr), nullptr);

    auto model = splat_rows(2);
    auto borrowed = registry->borrow(model.get());
    EXPECT_EQ(registry->borrowCount(model.get()), 1u);
    EXPECT_EQ(registry->retire(std::move(model)), nullptr);
    EXPECT_EQ(registry->retiredCount(), 1u);
    EXPECT_EQ(borrowed->size(), 2u);
    // The last borrow ends before any collection: the model waits for the next poll.
    borrowed.reset();
    EXPECT_EQ(registry->retiredCount(), 1u);
    registry->collect();
    EXPECT_EQ(registry->retiredCount(), 0u);
}

TEST(CombinedModelLifetimeRegistry, TheLastBorrowAfterACollectDestroysTheParkedModels) {
    auto registry = std::make_shared<CombinedModelBuildLifetimeRegistry>();
    auto model = splat_rows(2);
    auto borrowed = registry->borrow(model.get());
    EXPECT_EQ(registry->retire(std::move(model)), nullptr);
    registry->collect();
    EXPECT_EQ(registry->retiredCount(), 1u);
    // A borrow keeps the registry alive on its own.
    registry.reset();
    borrowed.reset();
}

TEST(SceneLiveModelLock, TheDepthIsPerThreadAndNeverNegative) {
    Scene scene;
    scene.noteLiveModelLockReleased();
    EXPECT_EQ(Scene::live_model_lock_depth(), 0);
    scene.noteLiveModelLockAcquired();
    scene.noteLiveModelLockAcquired();
    EXPECT_EQ(Scene::live_model_lock_depth(), 2);
    int other = -1;
    std::thread([&] { other = Scene::live_model_lock_depth(); }).join();
    EXPECT_EQ(other, 0);
    scene.noteLiveModelLockReleased();
    scene.noteLiveModelLockReleased();
    EXPECT_EQ(Scene::live_model_lock_depth(), 0);
}

TEST(SceneLiveModelLock, ARebuildIsSkippedWhileAnotherThreadHoldsTheLiveModelExclusively) {
    Scene scene;
    std::shared_mutex live;
    scene.setLiveModelMutex(&live);
    scene.addSplat("A", splat_rows(2));
    scene.addSplat("B", splat_rows(2));

    std::atomic<int> stage{0};
    std::thread trainer([&] {
        std::unique_lock exclusive(live);
        stage.store(1);
        while (stage.load() != 2) {
            std::this_thread::yield();
        }
    });
    while (stage.load() != 1) {
        std::this_thread::yield();
    }
    EXPECT_EQ(scene.getCombinedModel(), nullptr);
    stage.store(2);
    trainer.join();
    EXPECT_NE(scene.getCombinedModel(), nullptr);
}

TEST(SceneLiveModelLock, AThreadThatHoldsTheLiveModelMayRebuild) {
    Scene scene;
    std::shared_mutex live;
    scene.setLiveModelMutex(&live);
    scene.addSplat("A", splat_rows(2));
    scene.addSplat("B", splat_rows(2));
    std::unique_lock exclusive(live);
    scene.noteLiveModelLockAcquired();
    EXPECT_NE(scene.getCombinedModel(), nullptr);
    scene.noteLiveModelLockReleased();
}

} // namespace
} // namespace vnh::core
