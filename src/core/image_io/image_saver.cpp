#include "core/image_io/image_saver.hpp"

#include <algorithm>
#include <exception>

#include "core/image_io/image_saving.hpp"
#include "core/logger/logger.hpp"
#include "core/path_text.hpp"

namespace vnh::core::image_io {

namespace {

std::atomic<BatchImageSaver*> process_wide_saver{nullptr};

std::size_t worker_count(std::size_t requested) {
    const std::size_t hardware = std::thread::hardware_concurrency();
    return std::max<std::size_t>(1, std::min({hardware, std::size_t{8}, requested}));
}

} // namespace

BatchImageSaver& BatchImageSaver::instance() {
    static BatchImageSaver saver(4, ProcessWide{});
    return saver;
}

BatchImageSaver* BatchImageSaver::try_instance() noexcept { return process_wide_saver.load(); }

std::size_t BatchImageSaver::pending_count_if_initialized() {
    BatchImageSaver* saver = try_instance();
    return saver != nullptr ? saver->pending_count() : 0;
}

void BatchImageSaver::wait_all_if_initialized() {
    if (BatchImageSaver* saver = try_instance()) {
        saver->wait_all();
    }
}

BatchImageSaver::BatchImageSaver(std::size_t num_threads)
    : num_threads_(worker_count(num_threads)), max_pending_(num_threads_) {
    start_workers();
}

BatchImageSaver::BatchImageSaver(std::size_t num_threads, ProcessWide)
    : num_threads_(worker_count(num_threads)), max_pending_(num_threads_), process_wide_(true) {
    process_wide_saver.store(this);
    try {
        start_workers();
    } catch (...) {
        process_wide_saver.store(nullptr);
        throw;
    }
}

void BatchImageSaver::start_workers() {
    VNH_LOG_INFO("[BatchImageSaver] Starting with {} worker threads (max pending tasks: {})", num_threads_,
                 max_pending_);
    try {
        workers_.reserve(num_threads_);
        for (std::size_t i = 0; i < num_threads_; ++i) {
            workers_.emplace_back([this] { worker_thread(); });
        }
    } catch (...) {
        // Nothing is queued yet, so the started workers end as soon as they see the stop.
        {
            std::lock_guard lock(mutex_);
            stop_.store(true);
        }
        task_cv_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        throw;
    }
}

BatchImageSaver::~BatchImageSaver() {
    if (!stop_.load()) {
        const std::size_t pending = pending_count();
        if (pending > 0) {
            VNH_LOG_WARN("[BatchImageSaver] Destroyed with {} pending image writes; owners must call wait_all and "
                         "shutdown before exit",
                         pending);
        }
    }
    shutdown();
    if (process_wide_) {
        process_wide_saver.store(nullptr);
    }
}

void BatchImageSaver::queue_save(const std::filesystem::path& path, Tensor image,
                                 const std::optional<std::string>& comment) {
    if (!enabled_.load()) {
        save_image(path, std::move(image), comment);
        return;
    }
    SaveTask task{path, {}, comment};
    task.images.push_back(prepare_image_u8(std::move(image)));
    enqueue_task(std::move(task));
}

void BatchImageSaver::queue_save_multiple(const std::filesystem::path& path, const std::vector<Tensor>& images,
                                          bool horizontal, int separator_width,
                                          const std::optional<std::string>& comment) {
    if (!enabled_.load()) {
        save_image(path, images, horizontal, separator_width, comment);
        return;
    }
    SaveTask task{path, {}, comment};
    task.images.push_back(combine_images(images, horizontal, separator_width));
    enqueue_task(std::move(task));
}

void BatchImageSaver::enqueue_task(SaveTask task) {
    {
        std::unique_lock lock(mutex_);
        // A queued task counts twice (in_flight_ and queue_), a task being written once,
        // so a producer waits while every worker is busy.
        space_cv_.wait(lock, [this] { return stop_.load() || in_flight_.load() + queue_.size() < max_pending_; });
        if (!stop_.load()) {
            queue_.push_back(std::move(task));
            in_flight_.fetch_add(1);
            lock.unlock();
            task_cv_.notify_one();
            return;
        }
    }
    // Shut down: written here, outside the lock, so producers after the stop do not wait
    // for each other; failures reach the caller.
    write_prepared_image(task.path, task.images.front(), DEFAULT_JPEG_QUALITY, task.comment);
}

void BatchImageSaver::worker_thread() {
    while (true) {
        std::unique_lock lock(mutex_);
        task_cv_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
        if (queue_.empty()) {
            return; // stopped, and everything queued has been taken
        }
        SaveTask task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();

        process_task(task);

        lock.lock();
        in_flight_.fetch_sub(1);
        lock.unlock();
        space_cv_.notify_all();
        done_cv_.notify_all();
    }
}

void BatchImageSaver::process_task(const SaveTask& task) {
    try {
        write_prepared_image(task.path, task.images.front(), DEFAULT_JPEG_QUALITY, task.comment);
    } catch (const std::exception& e) {
        VNH_LOG_ERROR("[BatchImageSaver] Error saving {}: {}", path_to_utf8(task.path), e.what());
    } catch (...) {
        VNH_LOG_ERROR("[BatchImageSaver] Error saving {}: {}", path_to_utf8(task.path), "unknown exception");
    }
}

std::size_t BatchImageSaver::pending_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(in_flight_.load()) + queue_.size();
}

void BatchImageSaver::wait_all() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [this] { return queue_.empty() && in_flight_.load() == 0; });
}

void BatchImageSaver::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stop_.load()) {
            return;
        }
        stop_.store(true);
        VNH_LOG_INFO("[BatchImageSaver] Shutting down...");
    }
    task_cv_.notify_all();
    space_cv_.notify_all();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    // Workers drain the queue before they end; this covers workers that never ran.
    while (true) {
        std::unique_lock lock(mutex_);
        if (queue_.empty()) {
            break;
        }
        SaveTask task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        process_task(task);
        lock.lock();
        in_flight_.fetch_sub(1);
        lock.unlock();
        done_cv_.notify_all();
    }
    VNH_LOG_INFO("[BatchImageSaver] Shutdown complete");
}

} // namespace vnh::core::image_io
