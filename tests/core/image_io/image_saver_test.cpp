// The background saver on savers of the test's own: worker count, queued writes, the bound
// on outstanding work, synchronous saving and shutdown.

#include "core/image_io/image_saver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/image_io/written_image_oracle.hpp"
#include "core/log_capture.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core::image_io {
namespace {

using core::testing::floats;
using core::testing::LogCapture;
using core::testing::pillow_describe;
using core::testing::thrown_text;

Tensor grey_image(float value, std::uint64_t height = 24, std::uint64_t width = 32) {
    return floats(std::vector<float>(3 * height * width, value), {3, height, width});
}

class ImageSaverTest : public ::testing::Test {
protected:
    core::testing::ScratchDir dir_{"vnh_image_saver"};
    LogCapture log_;
};

TEST_F(ImageSaverTest, WorkerCountIsBoundedByHardwareAndEight) {
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t requested : {0u, 1u, 2u, 4u, 8u, 100u}) {
        SCOPED_TRACE(requested);
        const std::size_t expected = std::max<std::size_t>(1, std::min({hardware, std::size_t{8}, requested}));
        const std::string started = "[BatchImageSaver] Starting with " + std::to_string(expected) +
                                    " worker threads (max pending tasks: " + std::to_string(expected) + ")";
        const std::size_t lines_before = log_.matching(started).size();
        BatchImageSaver saver(requested);
        EXPECT_EQ(saver.num_threads(), expected);
        EXPECT_EQ(saver.max_pending(), expected);
        EXPECT_EQ(log_.matching(started).size(), lines_before + 1);
        saver.shutdown();
    }
}

TEST_F(ImageSaverTest, QueuedImagesAreAllWrittenByWaitAll) {
    BatchImageSaver saver(4);
    EXPECT_EQ(saver.pending_count(), 0u);
    saver.wait_all(); // nothing queued: returns at once
    for (int i = 0; i < 10; ++i) {
        saver.queue_save(dir_.file("image_" + std::to_string(i) + ".png"), grey_image(i / 10.0f));
    }
    saver.wait_all();
    EXPECT_EQ(saver.pending_count(), 0u);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(std::filesystem::exists(dir_.file("image_" + std::to_string(i) + ".png"))) << i;
    }
    const auto seen = pillow_describe(dir_.file("image_5.png"));
    EXPECT_EQ(seen["size"], (std::vector<int>{32, 24}));
    EXPECT_EQ(seen["pixels"].get<std::vector<int>>(), std::vector<int>(32 * 24 * 3, 128));
    saver.shutdown();
}

TEST_F(ImageSaverTest, JoinedViewsAndCommentsAreQueuedAsOneImage) {
    BatchImageSaver saver(2);
    const auto path = dir_.file("eval.png");
    saver.queue_save_multiple(path, {grey_image(0.0f), grey_image(1.0f)}, true, 4, std::string("{\"step\":7}"));
    saver.wait_all();
    const auto seen = pillow_describe(path);
    EXPECT_EQ(seen["size"], (std::vector<int>{68, 24}));
    EXPECT_EQ(seen["png_text"]["Comment"], core::testing::hex_of("{\"step\":7}"));
    EXPECT_EQ(thrown_text([&] { saver.queue_save_multiple(dir_.file("none.png"), {}, true, 4); }),
              "No images provided");
    EXPECT_EQ(saver.pending_count(), 0u);
    saver.shutdown();
}

TEST_F(ImageSaverTest, BackgroundFailureIsLoggedAndTheWorkerGoesOn) {
    BatchImageSaver saver(1);
    const auto bad = dir_.file("image.bmp");
    saver.queue_save(bad, grey_image(0.5f));
    saver.queue_save(dir_.file("after.jpg"), grey_image(0.5f));
    saver.wait_all();
    EXPECT_EQ(log_.matching("[BatchImageSaver] Error saving " + bad.string() + ": Unsupported image extension: .bmp")
                  .size(),
              1u);
    EXPECT_TRUE(std::filesystem::exists(dir_.file("after.jpg")));
    EXPECT_FALSE(std::filesystem::exists(bad));
    saver.shutdown();
}

TEST_F(ImageSaverTest, DisabledSavingWritesOnTheCallersThread) {
    BatchImageSaver saver(2);
    saver.set_enabled(false);
    EXPECT_FALSE(saver.is_enabled());
    saver.queue_save(dir_.file("now.png"), grey_image(0.25f));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("now.png")));
    saver.queue_save_multiple(dir_.file("pair.png"), {grey_image(0.0f), grey_image(1.0f)}, false, 2);
    EXPECT_EQ(pillow_describe(dir_.file("pair.png"))["size"], (std::vector<int>{32, 50}));
    EXPECT_EQ(thrown_text([&] { saver.queue_save(dir_.file("image.bmp"), grey_image(0.5f)); }),
              "Unsupported image extension: .bmp");
    EXPECT_EQ(saver.pending_count(), 0u);
    saver.set_enabled(true);
    EXPECT_TRUE(saver.is_enabled());
    saver.shutdown();
}

TEST_F(ImageSaverTest, ShutdownFinishesTheQueueOnceAndLaterSavesAreSynchronous) {
    BatchImageSaver saver(2);
    for (int i = 0; i < 6; ++i) {
        saver.queue_save(dir_.file("queued_" + std::to_string(i) + ".tif"), grey_image(0.75f, 64, 64));
    }
    saver.shutdown();
    saver.shutdown();
    EXPECT_EQ(saver.pending_count(), 0u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(std::filesystem::exists(dir_.file("queued_" + std::to_string(i) + ".tif"))) << i;
    }
    EXPECT_EQ(log_.matching("[BatchImageSaver] Shutting down...").size(), 1u);
    EXPECT_EQ(log_.matching("[BatchImageSaver] Shutdown complete").size(), 1u);

    saver.queue_save(dir_.file("late.png"), grey_image(0.5f));
    EXPECT_TRUE(std::filesystem::exists(dir_.file("late.png")));
    EXPECT_EQ(thrown_text([&] { saver.queue_save(dir_.file("late.bmp"), grey_image(0.5f)); }),
              "Unsupported image extension: .bmp");
    EXPECT_EQ(saver.pending_count(), 0u);
}

// A queued task counts twice and a task being written once, and a producer waits while
// the sum is at the bound: so at most the bound plus one is ever counted.
TEST_F(ImageSaverTest, OutstandingWorkStaysWithinTheBound) {
    for (std::size_t workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        BatchImageSaver saver(workers);
        std::atomic<bool> producing{true};
        std::atomic<std::size_t> most{0};
        std::jthread sampler([&] {
            while (producing.load()) {
                const std::size_t now = saver.pending_count();
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
            }
        });
        for (int i = 0; i < 24; ++i) {
            saver.queue_save(dir_.file("bound_" + std::to_string(i) + ".png"), grey_image(0.5f, 96, 96));
        }
        saver.wait_all();
        producing.store(false);
        sampler.join();
        EXPECT_LE(most.load(), saver.max_pending() + 1);
        saver.shutdown();
    }
}

TEST_F(ImageSaverTest, SeveralProducersAtOnce) {
    BatchImageSaver saver(4);
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < 4; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < 8; ++i) {
                    saver.queue_save(dir_.file("p" + std::to_string(p) + "_" + std::to_string(i) + ".jpg"),
                                     grey_image(0.1f * static_cast<float>(p)));
                }
            });
        }
    }
    saver.wait_all();
    EXPECT_EQ(static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()),
                                                     std::filesystem::directory_iterator())),
              32u);
    saver.shutdown();
}

TEST_F(ImageSaverTest, DeviceImagesArePreparedByTheProducer) {
    BatchImageSaver saver(2);
    saver.queue_save(dir_.file("device.png"), floats(std::vector<float>(2 * 8 * 8, 1.0f), {1, 2, 8, 8}, Device::CUDA));
    saver.wait_all();
    const auto seen = pillow_describe(dir_.file("device.png"));
    EXPECT_EQ(seen["mode"], "LA");
    EXPECT_EQ(seen["pixels"].get<std::vector<int>>(), std::vector<int>(2 * 8 * 8, 255));
    saver.shutdown();
}

} // namespace
} // namespace vnh::core::image_io
