#include "core/event_bridge/event_bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cross_library_peer.hpp"

namespace vnh::event {
namespace {

using peer::CheckpointWritten;

class CrossLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { EventBridge::instance().clear_all(); }
    void TearDown() override {
        peer::end_peer_subscription();
        EventBridge::instance().clear_all();
    }
};

TEST_F(CrossLibraryTest, LibrariesHoldDistinctTypeDescriptors) {
    // What makes the other tests meaningful: a descriptor address would not match.
    EXPECT_NE(&peer::record_type_in_peer(), &typeid(CheckpointWritten));
    EXPECT_EQ(EventBridge::instance().handler_count(peer::record_type_in_peer()), 0U);
}

TEST_F(CrossLibraryTest, RecordPublishedByThePeerReachesHandlerHere) {
    std::vector<std::string> received;
    when<CheckpointWritten>([&](const CheckpointWritten& record) {
        received.push_back(std::to_string(record.iteration) + " " + record.path);
    });
    EXPECT_EQ(EventBridge::instance().handler_count(peer::record_type_in_peer()), 1U);

    peer::publish_from_peer(3000, "ckpt_3000.resume");
    EXPECT_EQ(received, (std::vector<std::string>{"3000 ckpt_3000.resume"}));
}

TEST_F(CrossLibraryTest, RecordPublishedHereReachesHandlerInThePeer) {
    peer::subscribe_in_peer();
    EXPECT_EQ(EventBridge::instance().handler_count(typeid(CheckpointWritten)), 1U);

    emit(CheckpointWritten{7000, "ckpt_7000.resume"});
    EXPECT_EQ(peer::received_in_peer(), (std::vector<std::string>{"7000 ckpt_7000.resume"}));

    peer::end_peer_subscription();
    EXPECT_EQ(EventBridge::instance().handler_count(typeid(CheckpointWritten)), 0U);
}

TEST_F(CrossLibraryTest, UnsubscribeHereEndsASubscriptionMadeInThePeer) {
    const auto id = peer::subscribe_in_peer();
    EventBridge::instance().unsubscribe(typeid(CheckpointWritten), id);
    EXPECT_EQ(EventBridge::instance().handler_count(peer::record_type_in_peer()), 0U);
}

}  // namespace
}  // namespace vnh::event
