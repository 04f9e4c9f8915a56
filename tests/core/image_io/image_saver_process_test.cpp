// The process-wide saver: nothing exists before first use, and a process that ends without
// static destructors still has every queued image once its owner called wait_all and
// shutdown. The tests run in this order in one process.

#include "core/image_io/image_saver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/image_io/written_image_oracle.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core::image_io {
namespace {

using core::testing::floats;

Tensor grey_image(float value) { return floats(std::vector<float>(3 * 40 * 40, value), {3, 40, 40}); }

TEST(ProcessWideSaver, NothingExistsBeforeFirstUse) {
    EXPECT_EQ(BatchImageSaver::try_instance(), nullptr);
    EXPECT_EQ(BatchImageSaver::pending_count_if_initialized(), 0u);
    BatchImageSaver::wait_all_if_initialized();
    EXPECT_EQ(BatchImageSaver::try_instance(), nullptr);
}

TEST(ProcessWideSaver, FirstUseCreatesUpToFourWorkers) {
    BatchImageSaver& saver = BatchImageSaver::instance();
    EXPECT_EQ(BatchImageSaver::try_instance(), &saver);
    EXPECT_EQ(&BatchImageSaver::instance(), &saver);
    const std::size_t expected = std::max<std::size_t>(1, std::min<std::size_t>(std::thread::hardware_concurrency(), 4));
    EXPECT_EQ(saver.num_threads(), expected);
    EXPECT_EQ(saver.max_pending(), expected);

    const core::testing::ScratchDir dir("vnh_process_saver");
    saver.queue_save(dir.file("first.png"), grey_image(0.5f));
    BatchImageSaver::wait_all_if_initialized();
    EXPECT_EQ(BatchImageSaver::pending_count_if_initialized(), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.file("first.png")));
}

// The child queues images, flushes explicitly and leaves with _exit, which runs no static
// destructor: every image must be there.
TEST(ProcessWideSaverDeathTest, ExplicitFlushBeforeAnExitWithoutDestructors) {
    // The child is this program run again for this test alone, so its saver is new; it
    // writes into the parent's folder, named through the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* folder_variable = "VNH_TEST_SAVER_EXIT_DIR";
    std::optional<core::testing::ScratchDir> owned;
    std::filesystem::path folder;
    if (const char* inherited = std::getenv(folder_variable)) {
        folder = inherited;
    } else {
        owned.emplace("vnh_process_saver_exit");
        folder = owned->path();
        ::setenv(folder_variable, folder.c_str(), 1);
    }
    constexpr int images = 20;
    EXPECT_EXIT(
        {
            BatchImageSaver& saver = BatchImageSaver::instance();
            for (int i = 0; i < images; ++i) {
                saver.queue_save(folder / ("frame_" + std::to_string(i) + ".jpg"), grey_image(i / 20.0f));
            }
            saver.wait_all();
            saver.shutdown();
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (int i = 0; i < images; ++i) {
        EXPECT_TRUE(std::filesystem::exists(folder / ("frame_" + std::to_string(i) + ".jpg"))) << i;
    }
    const auto seen = core::testing::pillow_describe(folder / "frame_19.jpg");
    EXPECT_EQ(seen["size"], (std::vector<int>{40, 40}));
    ::unsetenv(folder_variable);
}

} // namespace
} // namespace vnh::core::image_io
