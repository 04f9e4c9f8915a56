#include "core/tensor/kernels/broadcast_instances.hpp"

namespace vnh::core::tensor_ops {

#define VNH_BROADCAST_BINARY_DEFINE(In, Out, Op) template VNH_CORE_API VNH_BROADCAST_BINARY_SIGNATURE(In, Out, Op);

VNH_BROADCAST_BINARY_INSTANCES(VNH_BROADCAST_BINARY_DEFINE)

#undef VNH_BROADCAST_BINARY_DEFINE

} // namespace vnh::core::tensor_ops
