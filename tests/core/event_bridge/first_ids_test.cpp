#include "core/event_bridge/control_boundary.hpp"
#include "core/event_bridge/event_bridge.hpp"

#include <gtest/gtest.h>

// Kept alone in its own program: ids are process-wide, so nothing may subscribe first.
namespace vnh::event {
namespace {

struct FirstRecord {};

TEST(FirstIdsTest, BridgeAndBoundaryBothStartAtOne) {
    EXPECT_EQ(when<FirstRecord>([](const FirstRecord&) {}), 1U);
    EXPECT_EQ(training::ControlBoundary::instance().register_callback(training::ControlHook::BeforeTraining,
                                                                      [](const training::HookContext&) {}),
              1U);
    EventBridge::instance().clear_all();
    training::ControlBoundary::instance().clear_all();
}

}  // namespace
}  // namespace vnh::event
