#pragma once

// Background image saving: the producer (the training loop) only turns an image into its
// prepared 8-bit host form and queues it; a few worker threads encode and write it. At
// most max_pending() images wait in memory: a producer that outruns the workers blocks.
//
// Flushing is the owner's job. Whoever queued images calls wait_all() and then shutdown()
// before the process ends (the trainer at the end of a run and when it shuts down, the
// main program before it exits). The main program exits without running static
// destructors, so the process-wide saver's destructor cannot be relied on to write what is
// still queued; it only shuts down a saver that nobody shut down, and says so in the log.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/export.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core::image_io {

class VNH_CORE_API BatchImageSaver {
public:
    // The process-wide saver, created on first use with up to 4 workers.
    static BatchImageSaver& instance();
    // The process-wide saver when it exists; never creates one.
    static BatchImageSaver* try_instance() noexcept;
    static std::size_t pending_count_if_initialized();
    static void wait_all_if_initialized();

    // A saver of one's own, outside the process-wide slot: min(hardware threads, 8,
    // num_threads) workers, at least 1. Throws std::system_error when a worker cannot be
    // started (the ones already started are stopped and joined first).
    explicit BatchImageSaver(std::size_t num_threads = 4);
    BatchImageSaver(const BatchImageSaver&) = delete;
    BatchImageSaver& operator=(const BatchImageSaver&) = delete;
    ~BatchImageSaver();

    // Queues one float image (see prepare_image_u8); the preparation, including a device
    // download, runs on the calling thread. When saving is disabled, or after shutdown,
    // the image is written before the call returns and failures throw to the caller;
    // failures of background writes are logged.
    void queue_save(const std::filesystem::path& path, Tensor image,
                    const std::optional<std::string>& comment = std::nullopt);
    // Joins the images (see combine_images) on the calling thread and queues the result.
    void queue_save_multiple(const std::filesystem::path& path, const std::vector<Tensor>& images, bool horizontal,
                             int separator_width, const std::optional<std::string>& comment = std::nullopt);

    // Tasks queued plus tasks queued or being written (a queued task counts twice).
    [[nodiscard]] std::size_t pending_count() const;
    // Blocks until nothing is queued and nothing is being written. Synchronous writes of
    // the queueing functions are not covered: they are done when those return.
    void wait_all();
    // Stops taking background work, writes everything queued and joins the workers. Later
    // queueing writes on the calling thread. A second call does nothing.
    void shutdown();

    [[nodiscard]] bool is_enabled() const noexcept { return enabled_.load(); }
    // False makes the queueing functions save synchronously; work already queued is
    // still written in the background.
    void set_enabled(bool enabled) noexcept { enabled_.store(enabled); }

    [[nodiscard]] std::size_t num_threads() const noexcept { return num_threads_; }
    [[nodiscard]] std::size_t max_pending() const noexcept { return max_pending_; }

private:
    struct SaveTask {
        std::filesystem::path path;
        std::vector<Tensor> images; // the prepared image as the only element
        std::optional<std::string> comment;
    };

    struct ProcessWide {};
    BatchImageSaver(std::size_t num_threads, ProcessWide);

    void start_workers();
    void enqueue_task(SaveTask task);
    void worker_thread();
    static void process_task(const SaveTask& task);

    std::vector<std::thread> workers_;
    std::deque<SaveTask> queue_;
    mutable std::mutex mutex_;
    std::condition_variable task_cv_;
    std::condition_variable space_cv_;
    std::condition_variable done_cv_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> in_flight_{0};
    std::atomic<bool> enabled_{true};
    std::size_t num_threads_ = 1;
    std::size_t max_pending_ = 1;
    bool process_wide_ = false;
};

} // namespace vnh::core::image_io
