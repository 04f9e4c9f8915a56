#include "core/property_registry/animatable_property.hpp"

namespace vnh::core::prop {

template class AnimatableProperty<glm::mat4>;
template class AnimatableProperty<bool>;

} // namespace vnh::core::prop
