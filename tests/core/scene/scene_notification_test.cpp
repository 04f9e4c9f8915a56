#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <any>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/event_bridge/event_bridge.hpp"
#include "core/property_registry/property_registry.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::SceneEventLog;
using testing::splat_rows;

TEST(SceneMutationType, BitsAreFixed) {
    const std::pair<Scene::MutationType, std::uint32_t> bits[] = {
        {Scene::NODE_ADDED, 0x1},         {Scene::NODE_REMOVED, 0x2},    {Scene::NODE_NAME_CHANGED, 0x4},
        {Scene::NODE_REPARENTED, 0x8},    {Scene::TRANSFORM_CHANGED, 0x10}, {Scene::VISIBILITY_CHANGED, 0x20},
        {Scene::MODEL_CHANGED, 0x40},     {Scene::SELECTION_CHANGED, 0x80}, {Scene::CLEARED, 0x100},
    };
    for (const auto& [type, value] : bits) {
        EXPECT_EQ(static_cast<std::uint32_t>(type), value);
    }
}

TEST(SceneConstruction, ANewSceneAnnouncesItsFirstSelectionGroup) {
    SceneEventLog events;
    const Scene scene;
    EXPECT_EQ(events.bits(), (std::vector<std::uint32_t>{Scene::SELECTION_CHANGED}));
    EXPECT_EQ(scene.selectionGeneration(), 1u);
    EXPECT_FALSE(scene.hasNodes());
}

class SceneNotificationTest : public ::testing::Test {
protected:
    Scene scene_;
    SceneEventLog events_; // subscribed after the scene's own construction event
};

TEST_F(SceneNotificationTest, AMutationOutsideATransactionIsAnnouncedBeforeTheCallReturns) {
    std::vector<std::int32_t> nodes_seen;
    event::ScopedHandler probe;
    probe.subscribe<events::state::SceneChanged>(
        [&](const events::state::SceneChanged&) { nodes_seen.push_back(static_cast<std::int32_t>(scene_.getNodeCount())); });
    scene_.addGroup("A");
    EXPECT_EQ(events_.bits(), (std::vector<std::uint32_t>{Scene::NODE_ADDED}));
    EXPECT_EQ(nodes_seen, (std::vector<std::int32_t>{1}));
}

TEST_F(SceneNotificationTest, ThreeAddsInATransactionEmitOneEvent) {
    {
        Scene::Transaction transaction(scene_);
        scene_.addGroup("A");
        scene_.addSplat("B", splat_rows(2));
        scene_.addSplatPlaceholder("C");
        EXPECT_EQ(events_.count(), 0u);
    }
    EXPECT_EQ(events_.bits(), (std::vector<std::uint32_t>{Scene::NODE_ADDED}));
}

TEST_F(SceneNotificationTest, NestedTransactionsEmitOnceAtTheOutermostEnd) {
    {
        Scene::Transaction outer(scene_);
        {
            Scene::Transaction inner(scene_);
            scene_.addGroup("A");
        }
        EXPECT_EQ(events_.count(), 0u);
        scene_.notifyMutation(Scene::VISIBILITY_CHANGED);
    }
    EXPECT_EQ(events_.bits(), (std::vector<std::uint32_t>{Scene::NODE_ADDED | Scene::VISIBILITY_CHANGED}));
}

TEST_F(SceneNotificationTest, ATransactionWithoutChangesEmitsNothing) {
    { Scene::Transaction transaction(scene_); }
    EXPECT_EQ(events_.count(), 0u);
}

TEST_F(SceneNotificationTest, NodePropertiesAnnounceTheirChanges) {
    scene_.addGroup("G");
    SceneNode* node = scene_.getMutableNode("G");
    ASSERT_NE(node, nullptr);
    events_.reset();

    node->visible.set(false, false);
    node->visible.set(false, false); // unchanged: no callback
    node->locked.set(true, false);
    glm::mat4 moved(1.0f);
    moved[3] = glm::vec4(1.0f, 2.0f, 3.0f, 1.0f);
    node->local_transform.set(moved, false);
    node->local_transform.set(moved, false);
    EXPECT_EQ(events_.bits(), (std::vector<std::uint32_t>{Scene::VISIBILITY_CHANGED, Scene::MODEL_CHANGED,
                                                          Scene::TRANSFORM_CHANGED}));
}

TEST_F(SceneNotificationTest, AMatrixHoldingNotANumberAlwaysCountsAsChanged) {
    scene_.addGroup("G");
    SceneNode* node = scene_.getMutableNode("G");
    glm::mat4 broken(1.0f);
    broken[0][0] = std::numeric_limits<float>::quiet_NaN();
    events_.reset();
    node->local_transform.set(broken, false);
    node->local_transform.set(broken, false);
    EXPECT_EQ(events_.count(), 2u);
}

TEST_F(SceneNotificationTest, ATransformChangeMarksTheSubtreeAndAdvancesTheRenderGeneration) {
    const std::int32_t root = scene_.addGroup("Root");
    const std::int32_t child = scene_.addGroup("Child", root);
    const std::int32_t leaf = scene_.addGroup("Leaf", child);
    const std::int32_t other = scene_.addGroup("Other");
    for (const char* name : {"Root", "Child", "Leaf", "Other"}) {
        scene_.getMutableNode(name)->world_transform_dirty = false;
    }
    const std::uint64_t before = scene_.renderGeneration();
    glm::mat4 moved(1.0f);
    moved[3] = glm::vec4(0.0f, 5.0f, 0.0f, 1.0f);
    scene_.getMutableNode("Child")->local_transform.set(moved, false);

    EXPECT_FALSE(scene_.getNodeById(root)->world_transform_dirty);
    EXPECT_TRUE(scene_.getNodeById(child)->world_transform_dirty);
    EXPECT_TRUE(scene_.getNodeById(leaf)->world_transform_dirty);
    EXPECT_FALSE(scene_.getNodeById(other)->world_transform_dirty);
    EXPECT_GT(scene_.renderGeneration(), before);
}

TEST_F(SceneNotificationTest, RecordedPropertyChangesReachTheUndoHook) {
    struct Record {
        std::string path;
        std::any before;
        std::any after;
        std::function<void(const std::any&)> apply;
    };
    std::vector<Record> records;
    prop::set_undo_callback([&](const std::string& path, const std::any& before, const std::any& after,
                                std::function<void(const std::any&)> apply) {
        records.push_back({path, before, after, std::move(apply)});
    });
    scene_.addGroup("Box");
    SceneNode* node = scene_.getMutableNode("Box");
    events_.reset();

    node->visible.set(false, true);
    node->visible.set(true, false); // not recorded
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "node:Box.visible");
    EXPECT_TRUE(std::any_cast<bool>(records[0].before));
    EXPECT_FALSE(std::any_cast<bool>(records[0].after));

    // Undo writes the old value back without recording and still announces it.
    records[0].apply(std::any(false));
    EXPECT_FALSE(node->visible.get());
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(events_.count(), 3u);
    EXPECT_THROW(records[0].apply(std::any(std::string("wrong"))), std::bad_any_cast);
    prop::set_undo_callback({});
}

TEST_F(SceneNotificationTest, GenerationsFollowTheMutationKind) {
    const std::uint64_t render = scene_.renderGeneration();
    const std::uint64_t selection = scene_.selectionGeneration();
    scene_.notifyMutation(Scene::SELECTION_CHANGED);
    EXPECT_EQ(scene_.renderGeneration(), render);
    EXPECT_EQ(scene_.selectionGeneration(), selection + 1);

    scene_.notifyMutation(Scene::NODE_NAME_CHANGED);
    EXPECT_GT(scene_.renderGeneration(), render);
}

TEST_F(SceneNotificationTest, MutableLookupInvalidatesOnlyWhenTheNodeExists) {
    scene_.addGroup("G");
    std::uint64_t generation = scene_.renderGeneration();
    EXPECT_EQ(scene_.getMutableNode("missing"), nullptr);
    EXPECT_EQ(scene_.renderGeneration(), generation);
    EXPECT_NE(scene_.getMutableNode("G"), nullptr);
    EXPECT_GT(scene_.renderGeneration(), generation);

    generation = scene_.renderGeneration();
    EXPECT_NE(scene_.getNode("G"), nullptr);
    EXPECT_EQ(scene_.renderGeneration(), generation);
    scene_.markDirty();
    EXPECT_GT(scene_.renderGeneration(), generation);
    EXPECT_EQ(events_.bits(), (std::vector<std::uint32_t>{Scene::NODE_ADDED}));
}

TEST_F(SceneNotificationTest, ClearIsAnnouncedOnce) {
    scene_.addGroup("A");
    scene_.addSplat("B", splat_rows(3));
    events_.reset();
    scene_.clear();
    ASSERT_EQ(events_.count(), 1u);
    EXPECT_NE(events_.bits()[0] & Scene::CLEARED, 0u);
}

TEST_F(SceneNotificationTest, ASubscriberThatEditsTheSceneIsAnnouncedSeparately) {
    bool added = false;
    event::ScopedHandler editor;
    editor.subscribe<events::state::SceneChanged>([&](const events::state::SceneChanged&) {
        if (!added) {
            added = true;
            scene_.addGroup("FromHandler");
        }
    });
    scene_.addGroup("A");
    EXPECT_EQ(events_.bits(), (std::vector<std::uint32_t>{Scene::NODE_ADDED, Scene::NODE_ADDED}));
    EXPECT_NE(scene_.getNode("FromHandler"), nullptr);
}

TEST_F(SceneNotificationTest, AThrowingSubscriberAtTheEndOfATransactionIsLogged) {
    LogCapture log;
    event::ScopedHandler thrower;
    thrower.subscribe<events::state::SceneChanged>(
        [](const events::state::SceneChanged&) { throw std::runtime_error("subscriber broke"); });
    {
        Scene::Transaction transaction(scene_);
        scene_.addGroup("A");
    }
    EXPECT_EQ(log.matching("SceneChanged subscriber failed at the end of a transaction: subscriber broke").size(), 1u);
    // Later mutations are still announced.
    thrower = event::ScopedHandler{};
    scene_.addGroup("B");
    EXPECT_EQ(events_.count(), 2u);
}

} // namespace
} // namespace vnh::core
