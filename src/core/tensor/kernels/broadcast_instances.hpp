#pragma once

// The exported instances of launch_broadcast_binary: one per (operand type, result type,
// functor) row of the tables below. splatcore defines them (broadcast_instances.cpp);
// every other translation unit links to them instead of instantiating its own.
//
//   operand type    result          functors
//   unsigned char   unsigned char   arithmetic, comparison and logical (UInt8 and Bool)
//   int             unsigned char   comparison and logical
//   int             int             arithmetic
//   long long       unsigned char   comparison and logical (Int64)
//   long long       long long       arithmetic
//   std::int64_t    unsigned char   comparison and logical (Int64 tensor storage)
//   std::int64_t    std::int64_t    arithmetic
//   half            unsigned char   comparison and logical
//   half            half            arithmetic
//   float           unsigned char   comparison and logical (row fast path)
//   float           float           arithmetic (all fast paths)

#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/elementwise_launch.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/kernels/launch_functors.hpp"

// X(In, Out, Op) for every functor of a family.
#define VNH_BROADCAST_ARITHMETIC_OPS(X, In, Out)                                                                       \
    X(In, Out, add_op)                                                                                                 \
    X(In, Out, sub_op)                                                                                                 \
    X(In, Out, mul_op)                                                                                                 \
    X(In, Out, div_op)                                                                                                 \
    X(In, Out, mod_op)                                                                                                 \
    X(In, Out, pow_op)                                                                                                 \
    X(In, Out, maximum_op)                                                                                             \
    X(In, Out, minimum_op)

#define VNH_BROADCAST_PREDICATE_OPS(X, In, Out)                                                                        \
    X(In, Out, equal_op)                                                                                               \
    X(In, Out, not_equal_op)                                                                                           \
    X(In, Out, less_op)                                                                                                \
    X(In, Out, less_equal_op)                                                                                          \
    X(In, Out, greater_op)                                                                                             \
    X(In, Out, greater_equal_op)                                                                                       \
    X(In, Out, logical_and_op)                                                                                         \
    X(In, Out, logical_or_op)                                                                                          \
    X(In, Out, logical_xor_op)

// Int64 tensors store std::int64_t; where that is not long long it gets rows of its own.
#define VNH_BROADCAST_INT64_ROWS(X)                                                                                    \
    VNH_BROADCAST_PREDICATE_OPS(X, std::int64_t, unsigned char)                                                        \
    VNH_BROADCAST_ARITHMETIC_OPS(X, std::int64_t, std::int64_t)
#if defined(__LP64__)
#define VNH_BROADCAST_INT64_STORAGE_INSTANCES(X) VNH_BROADCAST_INT64_ROWS(X)
#else
#define VNH_BROADCAST_INT64_STORAGE_INSTANCES(X)
#endif

// X(In, Out, Op) for every exported instance.
#define VNH_BROADCAST_BINARY_INSTANCES(X)                                                                              \
    VNH_BROADCAST_ARITHMETIC_OPS(X, unsigned char, unsigned char)                                                      \
    VNH_BROADCAST_PREDICATE_OPS(X, unsigned char, unsigned char)                                                       \
    VNH_BROADCAST_PREDICATE_OPS(X, int, unsigned char)                                                                 \
    VNH_BROADCAST_ARITHMETIC_OPS(X, int, int)                                                                          \
    VNH_BROADCAST_PREDICATE_OPS(X, long long, unsigned char)                                                           \
    VNH_BROADCAST_ARITHMETIC_OPS(X, long long, long long)                                                              \
    VNH_BROADCAST_INT64_STORAGE_INSTANCES(X)                                                                           \
    VNH_BROADCAST_PREDICATE_OPS(X, ::vnh::core::half, unsigned char)                                                   \
    VNH_BROADCAST_ARITHMETIC_OPS(X, ::vnh::core::half, ::vnh::core::half)                                              \
    VNH_BROADCAST_PREDICATE_OPS(X, float, unsigned char)                                                               \
    VNH_BROADCAST_ARITHMETIC_OPS(X, float, float)

#define VNH_BROADCAST_BINARY_SIGNATURE(In, Out, Op)                                                                    \
    void launch_broadcast_binary<In, Out, ::vnh::core::launch_ops::Op>(                                                \
        const In*, const In*, Out*, const std::size_t*, const std::size_t*, const std::size_t*, std::size_t,           \
        std::size_t, std::size_t, std::size_t, ::vnh::core::launch_ops::Op, ::vnh::cuda::Stream)

#define VNH_BROADCAST_BINARY_EXTERN(In, Out, Op) extern template VNH_CORE_API VNH_BROADCAST_BINARY_SIGNATURE(In, Out, Op);

namespace vnh::core::tensor_ops {

VNH_BROADCAST_BINARY_INSTANCES(VNH_BROADCAST_BINARY_EXTERN)

} // namespace vnh::core::tensor_ops
