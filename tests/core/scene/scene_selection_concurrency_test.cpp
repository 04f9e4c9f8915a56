// The selection masks cross threads: renderers and tools read them while the scene's
// thread swaps them. Readers must always see a whole mask of the scene's size. (Groups
// and counts belong to the scene's thread and are not read here.)

#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::splat_rows;
using testing::u8_mask;

TEST(SceneSelectionConcurrency, ReadersSeeWholeMasksWhileTheSceneSwapsThem) {
    Scene scene;
    scene.addSplat("A", splat_rows(6));
    scene.addSplat("B", splat_rows(4));
    const std::uint64_t capacity = scene.getSelectionGaussianCount();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                if (const auto mask = scene.getSelectionMask()) {
                    if (mask->numel() != capacity) {
                        torn.fetch_add(1);
                    }
                    seen.fetch_add(1);
                }
                (void)scene.hasSelection();
                (void)scene.selectedCount();
                if (const auto slice = scene.selectionMaskSliceForNode(1)) {
                    if (slice->numel() != 4) {
                        torn.fetch_add(1);
                    }
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        std::vector<int> values(capacity, 0);
        values[static_cast<std::size_t>(i) % capacity] = 1;
        scene.setSelectionMask(u8_mask(values));
        if (i % 7 == 0) {
            scene.clearSelection();
        }
        if (i % 11 == 0) {
            scene.setSelection({1, 2, 3});
        }
    }
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(scene.hasSelection());
}

TEST(SceneSelectionConcurrency, ScenesOnTheirOwnThreadsKeepTheirOwnSelections) {
    constexpr int kThreads = 4;
    std::vector<std::thread> workers;
    std::vector<std::uint64_t> counts(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            Scene scene;
            scene.addSplat("A", splat_rows(8));
            for (int i = 0; i <= t; ++i) {
                scene.addSelectionGroup("", glm::vec3(0.0f));
            }
            std::vector<std::uint64_t> indices;
            for (int i = 0; i <= t; ++i) {
                indices.push_back(static_cast<std::uint64_t>(i));
            }
            scene.setSelection(indices);
            scene.updateSelectionGroupCounts();
            counts[static_cast<std::size_t>(t)] = scene.selectedCount();
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(counts[static_cast<std::size_t>(t)], static_cast<std::uint64_t>(t + 1));
    }
}

} // namespace
} // namespace vnh::core
