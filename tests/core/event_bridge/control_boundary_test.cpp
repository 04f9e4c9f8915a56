#include "core/event_bridge/control_boundary.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vnh::training {
namespace {

struct LoggedLine {
    spdlog::level::level_enum level;
    std::string text;
};

class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LoggedLine> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LoggedLine> lines_;
};

// Points spdlog's default logger at a collecting sink for the lifetime of the object.
class CapturedDefaultLog {
public:
    CapturedDefaultLog()
        : previous_(spdlog::default_logger()), sink_(std::make_shared<CollectingSink>()) {
        auto logger = std::make_shared<spdlog::logger>("control-boundary-test", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    ~CapturedDefaultLog() { spdlog::set_default_logger(previous_); }
    CapturedDefaultLog(const CapturedDefaultLog&) = delete;
    CapturedDefaultLog& operator=(const CapturedDefaultLog&) = delete;

    std::vector<LoggedLine> lines() { return sink_->lines(); }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<CollectingSink> sink_;
};

HookContext context_at(std::int32_t iteration) {
    HookContext context;
    context.iteration = iteration;
    context.loss = 0.25F * static_cast<float>(iteration);
    context.num_gaussians = 1000U + static_cast<std::uint64_t>(iteration);
    context.is_refining = iteration % 2 == 1;
    return context;
}

class ControlBoundaryTest : public ::testing::Test {
protected:
    void SetUp() override { boundary().clear_all(); }
    void TearDown() override { boundary().clear_all(); }

    static ControlBoundary& boundary() { return ControlBoundary::instance(); }
};

TEST_F(ControlBoundaryTest, InstanceIsOneObject) {
    EXPECT_EQ(&ControlBoundary::instance(), &ControlBoundary::instance());
}

TEST_F(ControlBoundaryTest, NotifyQueuesAndDrainRunsWithTheCopiedContext) {
    std::vector<HookContext> seen;
    boundary().register_callback(ControlHook::IterationBegin,
                                 [&](const HookContext& context) { seen.push_back(context); });

    auto* const trainer = reinterpret_cast<Trainer*>(std::uintptr_t{0x1000});
    HookContext context{7, 0.5F, 123456789012ULL, true, trainer};
    boundary().notify(ControlHook::IterationBegin, context);
    context.iteration = 8;  // the queued copy keeps the announced values
    EXPECT_TRUE(seen.empty());

    boundary().drain_callbacks();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].iteration, 7);
    EXPECT_EQ(seen[0].loss, 0.5F);
    EXPECT_EQ(seen[0].num_gaussians, 123456789012ULL);
    EXPECT_TRUE(seen[0].is_refining);
    EXPECT_EQ(seen[0].trainer, trainer);

    boundary().drain_callbacks();  // the queue was emptied
    EXPECT_EQ(seen.size(), 1U);
}

TEST_F(ControlBoundaryTest, EmptyCallbackIsRefused) {
    int calls = 0;
    boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext&) { ++calls; });
    EXPECT_EQ(boundary().register_callback(ControlHook::IterationBegin, HookCallback{}), 0U);
    boundary().notify(ControlHook::IterationBegin, context_at(1));
    boundary().drain_callbacks();
    EXPECT_EQ(calls, 1);
    boundary().unregister_callback(ControlHook::IterationBegin, 0);  // no-op
    boundary().notify(ControlHook::IterationBegin, context_at(2));
    boundary().drain_callbacks();
    EXPECT_EQ(calls, 2);
}

TEST_F(ControlBoundaryTest, IdsOfDifferentHooksNeverCollide) {
    const auto a = boundary().register_callback(ControlHook::BeforeTraining, [](const HookContext&) {});
    const auto b = boundary().register_callback(ControlHook::AfterTraining, [](const HookContext&) {});
    boundary().clear_all();
    const auto c = boundary().register_callback(ControlHook::BeforeTraining, [](const HookContext&) {});
    EXPECT_GT(a, 0U);
    EXPECT_GT(b, a);
    EXPECT_GT(c, b);
}

TEST_F(ControlBoundaryTest, NotifyOfHookWithoutRegistrationsQueuesNothing) {
    int calls = 0;
    boundary().register_callback(ControlHook::AfterTraining, [&](const HookContext&) { ++calls; });
    boundary().notify(ControlHook::IterationSafePoint, context_at(1));
    boundary().drain_callbacks();
    EXPECT_EQ(calls, 0);
}

TEST_F(ControlBoundaryTest, EveryNotifyBeforeADrainQueuesOneCall) {
    std::vector<std::int32_t> iterations;
    boundary().register_callback(ControlHook::AfterOptimizerStep,
                                 [&](const HookContext& context) { iterations.push_back(context.iteration); });
    boundary().notify(ControlHook::AfterOptimizerStep, context_at(1));
    boundary().notify(ControlHook::AfterOptimizerStep, context_at(2));
    boundary().drain_callbacks();
    EXPECT_EQ(iterations, (std::vector<std::int32_t>{1, 2}));
}

TEST_F(ControlBoundaryTest, DrainRunsEntriesInNotifyOrderAcrossHooks) {
    std::vector<std::string> calls;
    boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext&) { calls.push_back("begin 1"); });
    boundary().register_callback(ControlHook::IterationSafePoint, [&](const HookContext&) { calls.push_back("safe"); });
    boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext&) { calls.push_back("begin 2"); });
    boundary().notify(ControlHook::IterationSafePoint, context_at(1));
    boundary().notify(ControlHook::IterationBegin, context_at(2));
    boundary().drain_callbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"safe", "begin 1", "begin 2"}));
}

TEST_F(ControlBoundaryTest, UnregisteringAQueuedCallbackKeepsItFromRunning) {
    std::vector<std::string> calls;
    const auto dropped = boundary().register_callback(ControlHook::IterationBegin,
                                                      [&](const HookContext&) { calls.push_back("dropped"); });
    boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext&) { calls.push_back("kept"); });
    boundary().notify(ControlHook::IterationBegin, context_at(1));
    boundary().unregister_callback(ControlHook::IterationBegin, dropped);
    boundary().drain_callbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"kept"}));
}

TEST_F(ControlBoundaryTest, UnregisterUnderAHookWithoutRegistrationsChangesNothing) {
    int calls = 0;
    const auto id = boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext&) { ++calls; });
    boundary().notify(ControlHook::IterationBegin, context_at(1));
    boundary().unregister_callback(ControlHook::AfterTraining, id);
    boundary().drain_callbacks();
    EXPECT_EQ(calls, 1);
}

TEST_F(ControlBoundaryTest, ThrowingCallbacksAreLoggedAndTheRestStillRun) {
    struct Case {
        const char* name;
        HookCallback thrower;
    };
    const Case cases[] = {
        {"standard exception", [](const HookContext&) { throw std::runtime_error("script failed"); }},
        {"other exception", [](const HookContext&) { throw 17; }},
        {"empty function inside", [](const HookContext&) { std::function<void()>{}(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boundary().clear_all();
        CapturedDefaultLog log;
        std::vector<std::int32_t> after;
        boundary().register_callback(ControlHook::IterationSafePoint, c.thrower);
        boundary().register_callback(ControlHook::IterationSafePoint,
                                     [&](const HookContext& context) { after.push_back(context.iteration); });
        boundary().notify(ControlHook::IterationSafePoint, context_at(1));
        boundary().notify(ControlHook::IterationSafePoint, context_at(2));

        EXPECT_NO_THROW(boundary().drain_callbacks());
        EXPECT_EQ(after, (std::vector<std::int32_t>{1, 2}));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2U);
        for (const auto& line : lines) {
            EXPECT_EQ(line.level, spdlog::level::err);
            EXPECT_EQ(line.text, "Hook callback threw");
        }
    }
}

TEST_F(ControlBoundaryTest, NotifyFromACallbackRunsAtTheNextDrain) {
    std::vector<std::int32_t> iterations;
    boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext& context) {
        iterations.push_back(context.iteration);
        if (context.iteration == 1) boundary().notify(ControlHook::IterationBegin, context_at(2));
    });
    boundary().notify(ControlHook::IterationBegin, context_at(1));
    boundary().drain_callbacks();
    EXPECT_EQ(iterations, (std::vector<std::int32_t>{1}));
    boundary().drain_callbacks();
    EXPECT_EQ(iterations, (std::vector<std::int32_t>{1, 2}));
}

TEST_F(ControlBoundaryTest, DrainFromACallbackRunsOnlyWhatWasQueuedAfterTheOuterDrainBegan) {
    std::vector<std::string> calls;
    boundary().register_callback(ControlHook::AfterOptimizerStep, [&](const HookContext&) { calls.push_back("inner"); });
    boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext& context) {
        calls.push_back("outer " + std::to_string(context.iteration));
        if (context.iteration == 1) {
            boundary().notify(ControlHook::AfterOptimizerStep, context_at(1));
            boundary().drain_callbacks();
        }
    });
    boundary().notify(ControlHook::IterationBegin, context_at(1));
    boundary().notify(ControlHook::IterationBegin, context_at(2));
    boundary().drain_callbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"outer 1", "inner", "outer 2"}));
}

TEST_F(ControlBoundaryTest, CallbackMayUnregisterItself) {
    int calls = 0;
    std::uint64_t self = 0;
    self = boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext&) {
        ++calls;
        boundary().unregister_callback(ControlHook::IterationBegin, self);
    });
    boundary().notify(ControlHook::IterationBegin, context_at(1));
    boundary().notify(ControlHook::IterationBegin, context_at(2));
    boundary().drain_callbacks();  // the second queued call was taken with the first: it is skipped
    boundary().notify(ControlHook::IterationBegin, context_at(3));
    boundary().drain_callbacks();
    EXPECT_EQ(calls, 1);
}

TEST_F(ControlBoundaryTest, ClearAllDropsPendingCalls) {
    int calls = 0;
    boundary().register_callback(ControlHook::IterationBegin, [&](const HookContext&) { ++calls; });
    boundary().notify(ControlHook::IterationBegin, context_at(1));
    boundary().clear_all();
    boundary().drain_callbacks();
    boundary().notify(ControlHook::IterationBegin, context_at(2));
    boundary().drain_callbacks();
    EXPECT_EQ(calls, 0);
}

TEST_F(ControlBoundaryTest, HookCanBeRegisteredAgainAfterItsLastRegistrationEnded) {
    std::vector<std::string> calls;
    const auto first = boundary().register_callback(ControlHook::BeforeTraining,
                                                    [&](const HookContext&) { calls.push_back("first"); });
    boundary().unregister_callback(ControlHook::BeforeTraining, first);
    const auto second = boundary().register_callback(ControlHook::BeforeTraining,
                                                     [&](const HookContext&) { calls.push_back("second"); });
    EXPECT_GT(second, first);
    boundary().notify(ControlHook::BeforeTraining, context_at(0));
    boundary().drain_callbacks();
    EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
}

TEST_F(ControlBoundaryTest, CallbacksRunOnTheDrainingThread) {
    std::vector<std::thread::id> runners;
    boundary().register_callback(ControlHook::IterationBegin,
                                 [&](const HookContext&) { runners.push_back(std::this_thread::get_id()); });
    // Registered and notified here, drained by the "training" thread.
    boundary().notify(ControlHook::IterationBegin, context_at(1));
    std::thread::id trainer_id;
    std::thread trainer([&] {
        trainer_id = std::this_thread::get_id();
        boundary().notify(ControlHook::IterationBegin, context_at(2));
        boundary().drain_callbacks();
    });
    trainer.join();
    ASSERT_EQ(runners.size(), 2U);
    EXPECT_EQ(runners[0], trainer_id);
    EXPECT_EQ(runners[1], trainer_id);
}

TEST_F(ControlBoundaryTest, TrainingThreadSeesEveryHookOfTheLoop) {
    std::vector<std::string> calls;
    const char* names[] = {"before", "begin", "optimizer", "safe", "after"};
    for (int hook = 0; hook <= 4; ++hook) {
        boundary().register_callback(static_cast<ControlHook>(hook), [&calls, name = names[hook]](const HookContext& c) {
            calls.push_back(std::string(name) + " " + std::to_string(c.iteration));
        });
    }
    std::thread trainer([] {
        auto& b = ControlBoundary::instance();
        b.notify(ControlHook::BeforeTraining, context_at(0));
        for (std::int32_t iteration = 1; iteration <= 2; ++iteration) {
            b.notify(ControlHook::IterationBegin, context_at(iteration));
            b.notify(ControlHook::AfterOptimizerStep, context_at(iteration));
            b.notify(ControlHook::IterationSafePoint, context_at(iteration));
            b.drain_callbacks();
        }
        b.notify(ControlHook::AfterTraining, context_at(2));
        b.drain_callbacks();
    });
    trainer.join();
    EXPECT_EQ(calls, (std::vector<std::string>{"before 0", "begin 1", "optimizer 1", "safe 1", "begin 2",
                                                "optimizer 2", "safe 2", "after 2"}));
}

}  // namespace
}  // namespace vnh::training
