#pragma once

// A second shared library that publishes and subscribes the same record type as the test
// program. Both are built with hidden visibility, so each holds its own type descriptor.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#define VNH_EVENT_PEER_API __attribute__((visibility("default")))

namespace vnh::event::peer {

struct CheckpointWritten {
    std::int32_t iteration = 0;
    std::string path;
};

VNH_EVENT_PEER_API const std::type_info& record_type_in_peer();
VNH_EVENT_PEER_API void publish_from_peer(std::int32_t iteration, const std::string& path);
// Subscribes through an owner held by the peer; `end_peer_subscription` destroys it.
VNH_EVENT_PEER_API std::uint64_t subscribe_in_peer();
VNH_EVENT_PEER_API void end_peer_subscription();
VNH_EVENT_PEER_API std::vector<std::string> received_in_peer();

}  // namespace vnh::event::peer
