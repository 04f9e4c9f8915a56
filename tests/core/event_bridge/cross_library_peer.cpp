#include "cross_library_peer.hpp"

#include <mutex>
#include <optional>

#include "core/event_bridge/event_bridge.hpp"

namespace vnh::event::peer {

namespace {

std::mutex received_lock;
std::vector<std::string> received;
std::optional<ScopedHandler> subscription;

}  // namespace

const std::type_info& record_type_in_peer() { return typeid(CheckpointWritten); }

void publish_from_peer(std::int32_t iteration, const std::string& path) {
    emit(CheckpointWritten{iteration, path});
}

std::uint64_t subscribe_in_peer() {
    subscription.emplace();
    return subscription->subscribe<CheckpointWritten>([](const CheckpointWritten& record) {
        std::lock_guard lock(received_lock);
        received.push_back(std::to_string(record.iteration) + " " + record.path);
    });
}

void end_peer_subscription() { subscription.reset(); }

std::vector<std::string> received_in_peer() {
    std::lock_guard lock(received_lock);
    return received;
}

}  // namespace vnh::event::peer
