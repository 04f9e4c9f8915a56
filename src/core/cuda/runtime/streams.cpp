// Streams and events of the host device. Work runs when it is enqueued, so a stream
// is idle and an event complete as soon as the call returns. The one exception is a
// stream held by a test: work still runs, but completion is withheld behind a gate
// until the hold is released, and that gate travels with events recorded on the stream
// and into streams that wait for them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/runtime/handle_table.hpp"
#include "core/cuda/runtime/no_destructor.hpp"
#include "core/cuda/runtime/runtime_internal.hpp"

namespace vnh::cuda {

namespace internal {

namespace {

class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_.store(true, std::memory_order_release);
        }
        opened_.notify_all();
    }
    [[nodiscard]] bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
    void wait() {
        if (is_open()) return;
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return is_open(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    std::atomic<bool> open_{false};
};

using Gates = std::vector<std::shared_ptr<Gate>>;

void drop_open(Gates& gates) {
    std::erase_if(gates, [](const std::shared_ptr<Gate>& g) { return g->is_open(); });
}

struct StreamState {
    unsigned flags = 0;
    std::shared_ptr<Gate> hold;  // set while a test holds the stream
    Gates waits;                 // unfinished work of events this stream waits for

    // Gates that still withhold completion of the work enqueued so far.
    Gates pending() {
        drop_open(waits);
        Gates result = waits;
        if (hold && !hold->is_open()) result.push_back(hold);
        return result;
    }
};

struct EventState {
    unsigned flags = 0;
    bool recorded = false;
    std::chrono::steady_clock::time_point when{};
    Gates gates;
};

struct DefaultStream {
    std::mutex mutex;
    StreamState state;
};

struct StreamRegistry {
    HandleTable<StreamState> streams;
    HandleTable<EventState> events;
    DefaultStream default_stream;
};

StreamRegistry& registry() noexcept {
    static NoDestructor<StreamRegistry> instance;
    return instance.get();
}

bool is_default_stream(Stream s) noexcept {
    return s == nullptr || s == stream_legacy || s == stream_per_thread;
}

std::uint64_t to_handle(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

template <class Fn>
bool with_stream(Stream stream, Fn&& fn) {
    StreamRegistry& r = registry();
    if (is_default_stream(stream)) {
        std::lock_guard lock(r.default_stream.mutex);
        fn(r.default_stream.state);
        return true;
    }
    return r.streams.with(to_handle(stream), fn);
}

template <class Fn>
bool with_event(Event event, Fn&& fn) {
    return registry().events.with(to_handle(event), fn);
}

void wait_all(const Gates& gates) {
    for (const auto& gate : gates) gate->wait();
}

// Runs a body that may allocate host memory; running out is reported as CUDA would.
template <class Body>
Status guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Status::MemoryAllocation;
    } catch (...) {
        return Status::Unknown;
    }
}

}  // namespace

Status validate_stream(Stream stream) noexcept {
    if (is_default_stream(stream)) return Status::Success;
    return registry().streams.with(to_handle(stream), [](StreamState&) noexcept {})
               ? Status::Success
               : Status::InvalidResourceHandle;
}

}  // namespace internal

using namespace internal;

Status stream_create(Stream* stream) noexcept { return stream_create_with_flags(stream, stream_default); }

Status stream_create_with_flags(Stream* stream, unsigned flags) noexcept {
    if (stream == nullptr || (flags & ~stream_non_blocking) != 0) return record(Status::InvalidValue);
    StreamRegistry& r = registry();
    const std::uint64_t handle = r.streams.create();
    if (handle == 0) return record(Status::MemoryAllocation);
    r.streams.with(handle, [flags](StreamState& s) noexcept { s.flags = flags; });
    *stream = reinterpret_cast<Stream>(static_cast<std::uintptr_t>(handle));
    return Status::Success;
}

Status stream_destroy(Stream stream) noexcept {
    if (is_default_stream(stream)) return record(Status::InvalidResourceHandle);
    // Work already enqueued finishes; a test's hold cannot outlive the stream.
    const bool found = registry().streams.destroy(to_handle(stream), [](StreamState& s) {
        if (s.hold) s.hold->open();
    });
    return found ? Status::Success : record(Status::InvalidResourceHandle);
}

Status stream_synchronize(Stream stream) noexcept {
    return record(guarded([&] {
        Gates pending;
        if (!with_stream(stream, [&](StreamState& s) { pending = s.pending(); })) {
            return Status::InvalidResourceHandle;
        }
        wait_all(pending);
        release_pool_excess();
        return Status::Success;
    }));
}

Status stream_query(Stream stream) noexcept {
    return record(guarded([&] {
        bool idle = true;
        if (!with_stream(stream, [&](StreamState& s) { idle = s.pending().empty(); })) {
            return Status::InvalidResourceHandle;
        }
        return idle ? Status::Success : Status::NotReady;
    }));
}

Status stream_wait_event(Stream stream, Event event, unsigned flags) noexcept {
    constexpr unsigned event_wait_external = 0x1;
    if ((flags & ~event_wait_external) != 0) return record(Status::InvalidValue);
    return record(guarded([&] {
        Gates gates;
        if (!with_event(event, [&](EventState& e) {
                drop_open(e.gates);
                gates = e.gates;
            })) {
            return Status::InvalidResourceHandle;
        }
        const bool found = with_stream(stream, [&](StreamState& s) {
            drop_open(s.waits);
            s.waits.insert(s.waits.end(), gates.begin(), gates.end());
        });
        return found ? Status::Success : Status::InvalidResourceHandle;
    }));
}

Status stream_is_capturing(Stream stream, StreamCaptureStatus* status) noexcept {
    if (status == nullptr) return record(Status::InvalidValue);
    if (validate_stream(stream) != Status::Success) return record(Status::InvalidResourceHandle);
    *status = StreamCaptureStatus::None;
    return Status::Success;
}

Status event_create(Event* event) noexcept { return event_create_with_flags(event, event_default); }

Status event_create_with_flags(Event* event, unsigned flags) noexcept {
    constexpr unsigned known = event_blocking_sync | event_disable_timing | event_interprocess;
    if (event == nullptr || (flags & ~known) != 0) return record(Status::InvalidValue);
    // An interprocess event must not keep timing data.
    if ((flags & event_interprocess) != 0 && (flags & event_disable_timing) == 0) {
        return record(Status::InvalidValue);
    }
    StreamRegistry& r = registry();
    const std::uint64_t handle = r.events.create();
    if (handle == 0) return record(Status::MemoryAllocation);
    r.events.with(handle, [flags](EventState& e) noexcept { e.flags = flags; });
    *event = reinterpret_cast<Event>(static_cast<std::uintptr_t>(handle));
    return Status::Success;
}

Status event_destroy(Event event) noexcept {
    const bool found = registry().events.destroy(to_handle(event), [](EventState&) noexcept {});
    return found ? Status::Success : record(Status::InvalidResourceHandle);
}

Status event_record(Event event, Stream stream) noexcept {
    return record(guarded([&] {
        Gates pending;
        if (!with_stream(stream, [&](StreamState& s) { pending = s.pending(); })) {
            return Status::InvalidResourceHandle;
        }
        const auto now = std::chrono::steady_clock::now();
        const bool found = with_event(event, [&](EventState& e) {
            e.recorded = true;
            e.when = now;
            e.gates = std::move(pending);
        });
        return found ? Status::Success : Status::InvalidResourceHandle;
    }));
}

Status event_query(Event event) noexcept {
    return record(guarded([&] {
        bool complete = true;
        if (!with_event(event, [&](EventState& e) {
                drop_open(e.gates);
                complete = e.gates.empty();
            })) {
            return Status::InvalidResourceHandle;
        }
        return complete ? Status::Success : Status::NotReady;
    }));
}

Status event_synchronize(Event event) noexcept {
    return record(guarded([&] {
        Gates gates;
        if (!with_event(event, [&](EventState& e) { gates = e.gates; })) return Status::InvalidResourceHandle;
        wait_all(gates);
        release_pool_excess();
        return Status::Success;
    }));
}

Status event_elapsed_time(float* ms, Event start, Event end) noexcept {
    if (ms == nullptr) return record(Status::InvalidValue);
    return record(guarded([&] {
        struct Snapshot {
            bool found = false;
            unsigned flags = 0;
            bool recorded = false;
            bool complete = false;
            std::chrono::steady_clock::time_point when{};
        };
        auto snapshot = [](Event event) {
            Snapshot snap;
            snap.found = with_event(event, [&](EventState& e) {
                drop_open(e.gates);
                snap.flags = e.flags;
                snap.recorded = e.recorded;
                snap.complete = e.gates.empty();
                snap.when = e.when;
            });
            return snap;
        };
        const Snapshot a = snapshot(start);
        const Snapshot b = snapshot(end);
        if (!a.found || !b.found) return Status::InvalidResourceHandle;
        if (((a.flags | b.flags) & event_disable_timing) != 0) return Status::InvalidResourceHandle;
        if (!a.recorded || !b.recorded) return Status::InvalidResourceHandle;
        if (!a.complete || !b.complete) return Status::NotReady;
        *ms = std::chrono::duration<float, std::milli>(b.when - a.when).count();
        return Status::Success;
    }));
}

Status device_synchronize() noexcept {
    return record(guarded([] {
        Gates pending;
        StreamRegistry& r = registry();
        {
            std::lock_guard lock(r.default_stream.mutex);
            pending = r.default_stream.state.pending();
        }
        r.streams.for_each_live([&](StreamState& s) {
            Gates more = s.pending();
            pending.insert(pending.end(), more.begin(), more.end());
        });
        wait_all(pending);
        release_pool_excess();
        return Status::Success;
    }));
}

namespace testing {

Status hold_stream(Stream stream) noexcept {
    return record(guarded([&] {
        const bool found = with_stream(stream, [](StreamState& s) {
            if (!s.hold || s.hold->is_open()) s.hold = std::make_shared<Gate>();
        });
        return found ? Status::Success : Status::InvalidResourceHandle;
    }));
}

Status release_stream(Stream stream) noexcept {
    return record(guarded([&] {
        const bool found = with_stream(stream, [](StreamState& s) {
            if (s.hold) s.hold->open();
            s.hold.reset();
        });
        return found ? Status::Success : Status::InvalidResourceHandle;
    }));
}

}  // namespace testing

}  // namespace vnh::cuda
