#pragma once

// State events of the scene graph, carried by the event bridge.

#include <cstdint>

namespace vnh::core::events::state {

// The scene announced changes: the OR of the Scene::MutationType bits gathered since its
// last announcement.
struct SceneChanged {
    std::uint32_t mutations = 0;
};

// The selection changed; `count` is the selected Gaussian count, capped at 2147483647.
struct SelectionChanged {
    bool has_selection = false;
    std::int32_t count = 0;
};

} // namespace vnh::core::events::state
