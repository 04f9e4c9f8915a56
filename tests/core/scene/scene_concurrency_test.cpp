// The scene belongs to one thread; these cases check what crosses threads: the render
// generation read by background readers, independent scenes on their own threads, UUID
// generation, and subscriptions that come and go while the scene announces changes.

#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::small_mesh;
using testing::splat_rows;

TEST(SceneConcurrency, BackgroundReadersSeeTheRenderGenerationOnlyGrow) {
    Scene scene;
    std::atomic<bool> done{false};
    std::atomic<int> regressions{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            std::uint64_t last = 0;
            while (!done.load(std::memory_order_acquire)) {
                const std::uint64_t now = scene.renderGeneration();
                if (now < last) {
                    regressions.fetch_add(1);
                }
                last = now;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        scene.addGroup("G" + std::to_string(i));
        scene.getMutableNode("G" + std::to_string(i))->visible.set(false, false);
        scene.markDirty();
    }
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(regressions.load(), 0);
    EXPECT_GE(scene.renderGeneration(), 600u);
}

TEST(SceneConcurrency, ScenesOnTheirOwnThreadsDoNotShareState) {
    constexpr int kThreads = 6;
    constexpr int kNodes = 40;
    std::vector<std::thread> workers;
    std::vector<std::vector<Uuid>> uuids(kThreads);
    std::vector<int> counts(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            Scene scene;
            for (int i = 0; i < kNodes; ++i) {
                Scene::Transaction transaction(scene);
                const std::int32_t group = scene.addGroup("G" + std::to_string(i));
                scene.addSplat("S" + std::to_string(i), splat_rows(3), group);
                scene.addMesh("M", small_mesh(), group);
            }
            for (const SceneNode* node : scene.getNodes()) {
                uuids[t].push_back(node->uuid);
            }
            counts[t] = static_cast<int>(scene.getNodeCount());
            scene.clear();
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    std::unordered_set<Uuid> all;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(counts[t], 3 * kNodes);
        all.insert(uuids[t].begin(), uuids[t].end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * 3 * kNodes));
}

TEST(SceneConcurrency, SubscriptionsComeAndGoWhileTheSceneAnnounces) {
    Scene scene;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> seen{0};
    std::thread subscriber([&] {
        while (!done.load(std::memory_order_acquire)) {
            event::ScopedHandler handler;
            handler.subscribe<events::state::SceneChanged>(
                [&](const events::state::SceneChanged& event) { seen.fetch_add(event.mutations != 0 ? 1 : 0); });
            std::this_thread::yield();
        }
    });
    testing::SceneEventLog steady;
    for (int i = 0; i < 300; ++i) {
        scene.addGroup("G" + std::to_string(i));
    }
    done.store(true, std::memory_order_release);
    subscriber.join();
    EXPECT_EQ(steady.count(), 300u);
}

} // namespace
} // namespace vnh::core
