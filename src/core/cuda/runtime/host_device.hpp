#pragma once

// Marks kernel bodies and the small helpers they call. Empty on the host; under nvcc it
// becomes __host__ __device__ so the same bodies compile for a GPU backend.
#if defined(__CUDACC__)
#define VNH_HOST_DEVICE __host__ __device__
#define VNH_FORCE_INLINE __forceinline__
#else
#define VNH_HOST_DEVICE
#define VNH_FORCE_INLINE inline __attribute__((always_inline))
#endif
