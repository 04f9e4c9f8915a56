#pragma once

// Stream ordering of tensor work and host page preparation for downloads.

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"

namespace vnh::core {

class Tensor;

// The stream an operation on `inputs` runs on: `requested` when it holds a value (a null
// stream is the legacy default stream), else the thread's current stream when set, else
// the home stream of the first CUDA input. Every CUDA input is then synchronised to it
// (`Tensor::sync_to_stream`). A null or invalid input fails the contract.
[[nodiscard]] VNH_CORE_API cuda::Stream prepare_inputs_for_stream(std::initializer_list<const Tensor*> inputs,
                                                                  std::optional<cuda::Stream> requested = std::nullopt);

// Touches one byte per 4096-byte page, in parallel, so that the pages are committed
// before a copy writes them. Does nothing for null or for fewer than 64 MiB.
VNH_CORE_API void prefault_pageable_host_memory(void* data, std::uint64_t bytes);

} // namespace vnh::core
