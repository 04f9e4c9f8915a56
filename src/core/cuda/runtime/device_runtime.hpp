#pragma once

// The host device runtime: the subset of the CUDA runtime and driver calls that the
// system uses, served by the host. Device memory is host memory counted against a
// configurable capacity, streams run their work when it is enqueued, and failing
// runtime calls leave a sticky per-thread last error exactly where CUDA would.
//
// Names mirror the CUDA calls in snake_case (cudaMallocAsync -> malloc_async,
// cuMemAddressReserve -> mem_address_reserve) and keep their argument order, so code
// written against CUDA maps one to one. Numeric values of statuses, flags and
// attributes are CUDA's own.

#include <cstddef>
#include <cstdint>

#include "core/cuda/runtime/export.hpp"
#include "core/cuda/runtime/host_device.hpp"

namespace vnh::cuda {

// Runtime status (cudaError_t) with CUDA's numeric values.
enum class Status : int {
    Success = 0,
    InvalidValue = 1,
    MemoryAllocation = 2,
    InitializationError = 3,
    CudartUnloading = 4,
    ProfilerDisabled = 5,
    InvalidConfiguration = 9,
    InvalidPitchValue = 12,
    InvalidSymbol = 13,
    InvalidHostPointer = 16,
    InvalidDevicePointer = 17,
    InvalidTexture = 18,
    InvalidMemcpyDirection = 21,
    StubLibrary = 34,
    InsufficientDriver = 35,
    CallRequiresNewerDriver = 36,
    DevicesUnavailable = 46,
    IncompatibleDriverContext = 49,
    MissingConfiguration = 52,
    LaunchMaxDepthExceeded = 65,
    InvalidDeviceFunction = 98,
    NoDevice = 100,
    InvalidDevice = 101,
    DeviceNotLicensed = 102,
    SoftwareValidityNotEstablished = 103,
    StartupFailure = 127,
    InvalidKernelImage = 200,
    DeviceUninitialized = 201,
    MapBufferObjectFailed = 205,
    UnmapBufferObjectFailed = 206,
    ArrayIsMapped = 207,
    AlreadyMapped = 208,
    NoKernelImageForDevice = 209,
    AlreadyAcquired = 210,
    NotMapped = 211,
    NotMappedAsArray = 212,
    NotMappedAsPointer = 213,
    ECCUncorrectable = 214,
    UnsupportedLimit = 215,
    DeviceAlreadyInUse = 216,
    PeerAccessUnsupported = 217,
    InvalidPtx = 218,
    InvalidGraphicsContext = 219,
    NvlinkUncorrectable = 220,
    JitCompilerNotFound = 221,
    UnsupportedPtxVersion = 222,
    JitCompilationDisabled = 223,
    UnsupportedExecAffinity = 224,
    InvalidSource = 300,
    FileNotFound = 301,
    SharedObjectSymbolNotFound = 302,
    SharedObjectInitFailed = 303,
    OperatingSystem = 304,
    InvalidResourceHandle = 400,
    IllegalState = 401,
    SymbolNotFound = 500,
    NotReady = 600,
    IllegalAddress = 700,
    LaunchOutOfResources = 701,
    LaunchTimeout = 702,
    LaunchIncompatibleTexturing = 703,
    PeerAccessAlreadyEnabled = 704,
    PeerAccessNotEnabled = 705,
    LaunchFileScopedTex = 706,
    LaunchFileScopedSurf = 707,
    SetOnActiveProcess = 708,
    ContextIsDestroyed = 709,
    Assert = 710,
    TooManyPeers = 711,
    HostMemoryAlreadyRegistered = 712,
    HostMemoryNotRegistered = 713,
    HardwareStackError = 714,
    IllegalInstruction = 715,
    MisalignedAddress = 716,
    InvalidAddressSpace = 717,
    InvalidPc = 718,
    LaunchFailure = 719,
    CooperativeLaunchTooLarge = 720,
    NotPermitted = 800,
    NotSupported = 801,
    SystemNotReady = 802,
    SystemDriverMismatch = 803,
    CompatNotSupportedOnDevice = 804,
    StreamCaptureUnsupported = 900,
    StreamCaptureInvalidated = 901,
    StreamCaptureMerge = 902,
    StreamCaptureUnmatched = 903,
    StreamCaptureUnjoined = 904,
    StreamCaptureIsolation = 905,
    StreamCaptureImplicit = 906,
    CapturedEvent = 907,
    StreamCaptureWrongThread = 908,
    Timeout = 909,
    GraphExecUpdateFailure = 910,
    Unknown = 999,
};

// Driver status (CUresult) with CUDA's numeric values.
enum class DriverStatus : int {
    Success = 0,                // CUDA_SUCCESS
    InvalidValue = 1,           // CUDA_ERROR_INVALID_VALUE
    OutOfMemory = 2,            // CUDA_ERROR_OUT_OF_MEMORY
    NotInitialized = 3,         // CUDA_ERROR_NOT_INITIALIZED
    Deinitialized = 4,          // CUDA_ERROR_DEINITIALIZED
    NoDevice = 100,             // CUDA_ERROR_NO_DEVICE
    InvalidDevice = 101,        // CUDA_ERROR_INVALID_DEVICE
    InvalidContext = 201,       // CUDA_ERROR_INVALID_CONTEXT
    AlreadyMapped = 208,        // CUDA_ERROR_ALREADY_MAPPED
    NotMapped = 211,            // CUDA_ERROR_NOT_MAPPED
    InvalidHandle = 400,        // CUDA_ERROR_INVALID_HANDLE
    IllegalState = 401,         // CUDA_ERROR_ILLEGAL_STATE
    NotFound = 500,             // CUDA_ERROR_NOT_FOUND
    NotReady = 600,             // CUDA_ERROR_NOT_READY
    IllegalAddress = 700,       // CUDA_ERROR_ILLEGAL_ADDRESS
    NotPermitted = 800,         // CUDA_ERROR_NOT_PERMITTED
    NotSupported = 801,         // CUDA_ERROR_NOT_SUPPORTED
    Unknown = 999,              // CUDA_ERROR_UNKNOWN
};

// CUDA's name ("cudaErrorMemoryAllocation") and description ("out of memory") of a
// status; "unrecognized error code" for values CUDA does not define. Never null.
VNH_DEVICE_API const char* get_error_name(Status status) noexcept;
VNH_DEVICE_API const char* get_error_string(Status status) noexcept;

// Driver names ("CUDA_ERROR_OUT_OF_MEMORY") and descriptions. The CUDA-shaped forms
// store the text and return Success, or store null and return InvalidValue for an
// unknown status; the short forms return the text or null.
VNH_DEVICE_API DriverStatus driver_get_error_name(DriverStatus status, const char** text) noexcept;
VNH_DEVICE_API DriverStatus driver_get_error_string(DriverStatus status, const char** text) noexcept;
VNH_DEVICE_API const char* driver_get_error_name(DriverStatus status) noexcept;
VNH_DEVICE_API const char* driver_get_error_string(DriverStatus status) noexcept;

// Sticky per-thread error: every failing runtime call (NotReady excepted, as in CUDA)
// stores its status; get_last_error returns and clears it, peek_at_last_error keeps it.
VNH_DEVICE_API Status get_last_error() noexcept;
VNH_DEVICE_API Status peek_at_last_error() noexcept;

// ---------------------------------------------------------------------------------
// Handles. All are opaque; null Stream is the legacy default stream. Handles of
// destroyed streams and events are recognised and answered with InvalidResourceHandle.
struct StreamHandle;
struct EventHandle;
struct MemPoolHandle;
using Stream = StreamHandle*;
using Event = EventHandle*;
using MemPool = MemPoolHandle*;
using DevicePtr = std::uintptr_t;   // CUdeviceptr
using MemHandle = std::uint64_t;    // CUmemGenericAllocationHandle

// The special stream handles cudaStreamLegacy and cudaStreamPerThread; both order
// work like the default stream here.
inline Stream const stream_legacy = reinterpret_cast<Stream>(std::uintptr_t{1});
inline Stream const stream_per_thread = reinterpret_cast<Stream>(std::uintptr_t{2});

// cudaStreamDefault / cudaStreamNonBlocking
inline constexpr unsigned stream_default = 0x0;
inline constexpr unsigned stream_non_blocking = 0x1;

// cudaEventDefault / BlockingSync / DisableTiming / Interprocess
inline constexpr unsigned event_default = 0x0;
inline constexpr unsigned event_blocking_sync = 0x1;
inline constexpr unsigned event_disable_timing = 0x2;
inline constexpr unsigned event_interprocess = 0x4;

// cudaHostAllocDefault / Portable / Mapped / WriteCombined
inline constexpr unsigned host_alloc_default = 0x0;
inline constexpr unsigned host_alloc_portable = 0x1;
inline constexpr unsigned host_alloc_mapped = 0x2;
inline constexpr unsigned host_alloc_write_combined = 0x4;

enum class StreamCaptureStatus : int { None = 0, Active = 1, Invalidated = 2 };

enum class MemcpyKind : int {
    HostToHost = 0,
    HostToDevice = 1,
    DeviceToHost = 2,
    DeviceToDevice = 3,
    Default = 4,
};

enum class MemoryType : int { Unregistered = 0, Host = 1, Device = 2, Managed = 3 };

// cudaInvalidDeviceId: the device reported for memory no device knows.
inline constexpr int invalid_device_id = -2;

struct PointerAttributes {
    MemoryType type = MemoryType::Unregistered;
    int device = invalid_device_id;
    void* device_pointer = nullptr;  // the queried address as the device sees it; null when unreachable
    void* host_pointer = nullptr;    // the queried address as the host sees it; null for device memory
};

struct DeviceProp {
    char name[256] = {};
    std::size_t total_global_mem = 0;
    std::size_t shared_mem_per_block = 0;
    std::size_t shared_mem_per_block_optin = 0;
    std::size_t shared_mem_per_multiprocessor = 0;
    int regs_per_block = 0;
    int warp_size = 0;
    int max_threads_per_block = 0;
    int max_threads_dim[3] = {};
    int max_grid_size[3] = {};
    int multi_processor_count = 0;
    int max_threads_per_multiprocessor = 0;
    int major = 0;
    int minor = 0;
    int l2_cache_size = 0;
    int unified_addressing = 0;
    int managed_memory = 0;
    int concurrent_kernels = 0;
    int async_engine_count = 0;
    int memory_pools_supported = 0;
    int pci_bus_id = 0;
    int pci_device_id = 0;
    int pci_domain_id = 0;
};

// cudaMemPoolAttr
enum class MemPoolAttr : int {
    ReuseFollowEventDependencies = 1,  // int
    ReuseAllowOpportunistic = 2,       // int
    ReuseAllowInternalDependencies = 3,  // int
    ReleaseThreshold = 4,              // uint64: cached bytes kept past a synchronisation
    ReservedMemCurrent = 5,            // uint64, read only
    ReservedMemHigh = 6,               // uint64, only 0 may be set (resets to current)
    UsedMemCurrent = 7,                // uint64, read only
    UsedMemHigh = 8,                   // uint64, only 0 may be set (resets to current)
};

// cudaFuncAttribute (the one the launcher honours)
enum class FuncAttribute : int {
    MaxDynamicSharedMemorySize = 8,
    PreferredSharedMemoryCarveout = 9,
};

// ---------------------------------------------------------------------------------
// Device and version queries.
VNH_DEVICE_API Status get_device_count(int* count) noexcept;        // always 1
VNH_DEVICE_API Status get_device(int* device) noexcept;             // always 0
VNH_DEVICE_API Status set_device(int device) noexcept;              // 0, else InvalidDevice
VNH_DEVICE_API Status get_device_properties(DeviceProp* prop, int device) noexcept;
VNH_DEVICE_API Status runtime_get_version(int* version) noexcept;   // 12080
VNH_DEVICE_API Status driver_get_version(int* version) noexcept;    // 12080
// free = capacity - device bytes in use, total = capacity.
VNH_DEVICE_API Status mem_get_info(std::size_t* free, std::size_t* total) noexcept;
VNH_DEVICE_API Status device_synchronize() noexcept;

// ---------------------------------------------------------------------------------
// Streams and events.
VNH_DEVICE_API Status stream_create(Stream* stream) noexcept;
VNH_DEVICE_API Status stream_create_with_flags(Stream* stream, unsigned flags) noexcept;
VNH_DEVICE_API Status stream_destroy(Stream stream) noexcept;
VNH_DEVICE_API Status stream_synchronize(Stream stream) noexcept;
VNH_DEVICE_API Status stream_query(Stream stream) noexcept;  // Success or NotReady
VNH_DEVICE_API Status stream_wait_event(Stream stream, Event event, unsigned flags = 0) noexcept;
VNH_DEVICE_API Status stream_is_capturing(Stream stream, StreamCaptureStatus* status) noexcept;

VNH_DEVICE_API Status event_create(Event* event) noexcept;
VNH_DEVICE_API Status event_create_with_flags(Event* event, unsigned flags) noexcept;
VNH_DEVICE_API Status event_destroy(Event event) noexcept;
VNH_DEVICE_API Status event_record(Event event, Stream stream = nullptr) noexcept;
VNH_DEVICE_API Status event_query(Event event) noexcept;  // Success or NotReady
VNH_DEVICE_API Status event_synchronize(Event event) noexcept;
// Host milliseconds between the two records.
VNH_DEVICE_API Status event_elapsed_time(float* ms, Event start, Event end) noexcept;

// ---------------------------------------------------------------------------------
// Memory. Device allocations are 256-byte aligned and count their size class
// (allocation_size) against the capacity; size 0 yields null and Success.
VNH_DEVICE_API Status malloc(void** ptr, std::size_t bytes) noexcept;
VNH_DEVICE_API Status free(void* ptr) noexcept;
// Stream-ordered forms, served by the default memory pool. They complete at once.
VNH_DEVICE_API Status malloc_async(void** ptr, std::size_t bytes, Stream stream) noexcept;
VNH_DEVICE_API Status free_async(void* ptr, Stream stream) noexcept;
// Pinned host memory: host-visible, device-visible, not counted against the capacity.
VNH_DEVICE_API Status host_alloc(void** ptr, std::size_t bytes, unsigned flags) noexcept;
VNH_DEVICE_API Status malloc_host(void** ptr, std::size_t bytes) noexcept;
VNH_DEVICE_API Status free_host(void* ptr) noexcept;

VNH_DEVICE_API Status memcpy(void* dst, const void* src, std::size_t bytes, MemcpyKind kind) noexcept;
VNH_DEVICE_API Status memcpy_async(void* dst, const void* src, std::size_t bytes, MemcpyKind kind,
                                   Stream stream = nullptr) noexcept;
VNH_DEVICE_API Status memset(void* dst, int value, std::size_t bytes) noexcept;
VNH_DEVICE_API Status memset_async(void* dst, int value, std::size_t bytes, Stream stream = nullptr) noexcept;

VNH_DEVICE_API Status pointer_get_attributes(PointerAttributes* attributes, const void* ptr) noexcept;

// The bytes a device allocation of the given size counts against the capacity and
// against the pool's reserved and used figures (its size class). 0 for 0.
VNH_DEVICE_API std::size_t allocation_size(std::size_t bytes) noexcept;

// ---------------------------------------------------------------------------------
// The device's default memory pool (the only pool). Freed stream-ordered blocks stay
// reserved in it; a synchronisation releases what exceeds the release threshold.
VNH_DEVICE_API Status device_get_default_mem_pool(MemPool* pool, int device) noexcept;
VNH_DEVICE_API Status mem_pool_set_attribute(MemPool pool, MemPoolAttr attr, void* value) noexcept;
VNH_DEVICE_API Status mem_pool_get_attribute(MemPool pool, MemPoolAttr attr, void* value) noexcept;
VNH_DEVICE_API Status mem_pool_trim_to(MemPool pool, std::size_t min_bytes_to_keep) noexcept;

// Kernel attributes, keyed by the kernel's identity (see launch.hpp's kernel_key).
VNH_DEVICE_API Status func_set_attribute(const void* func, FuncAttribute attr, int value) noexcept;
// The dynamic shared memory the kernel may use: 48 KiB unless raised.
VNH_DEVICE_API std::size_t func_max_dynamic_shared_bytes(const void* func) noexcept;

// ---------------------------------------------------------------------------------
// Virtual memory (driver interface). Granularity 2 MiB; physical handles count
// against the device capacity from creation to their last unmap after release.
enum class MemAllocationType : int { Invalid = 0, Pinned = 1 };
enum class MemLocationType : int { Invalid = 0, Device = 1 };
enum class MemAllocationHandleType : int { None = 0, PosixFileDescriptor = 1 };
enum class MemAllocationGranularityFlags : int { Minimum = 0, Recommended = 1 };
enum class MemAccessFlags : int { ProtNone = 0, ProtRead = 1, ProtReadWrite = 3 };

struct MemLocation {
    MemLocationType type = MemLocationType::Invalid;
    int id = 0;
};

struct MemAllocationProp {
    MemAllocationType type = MemAllocationType::Invalid;
    MemAllocationHandleType requested_handle_types = MemAllocationHandleType::None;
    MemLocation location{};
    void* win32_handle_meta_data = nullptr;
    unsigned char compression_type = 0;
    unsigned char gpu_direct_rdma_capable = 0;
    unsigned short usage = 0;
};

struct MemAccessDesc {
    MemLocation location{};
    MemAccessFlags flags = MemAccessFlags::ProtNone;
};

inline constexpr std::size_t vmm_granularity = std::size_t{2} << 20;

VNH_DEVICE_API DriverStatus mem_get_allocation_granularity(std::size_t* granularity,
                                                           const MemAllocationProp* prop,
                                                           MemAllocationGranularityFlags option) noexcept;
VNH_DEVICE_API DriverStatus mem_address_reserve(DevicePtr* ptr, std::size_t size, std::size_t alignment,
                                                DevicePtr addr, unsigned long long flags) noexcept;
VNH_DEVICE_API DriverStatus mem_address_free(DevicePtr ptr, std::size_t size) noexcept;
VNH_DEVICE_API DriverStatus mem_create(MemHandle* handle, std::size_t size, const MemAllocationProp* prop,
                                       unsigned long long flags) noexcept;
VNH_DEVICE_API DriverStatus mem_release(MemHandle handle) noexcept;
VNH_DEVICE_API DriverStatus mem_map(DevicePtr ptr, std::size_t size, std::size_t offset, MemHandle handle,
                                    unsigned long long flags) noexcept;
VNH_DEVICE_API DriverStatus mem_set_access(DevicePtr ptr, std::size_t size, const MemAccessDesc* desc,
                                           std::size_t count) noexcept;
VNH_DEVICE_API DriverStatus mem_unmap(DevicePtr ptr, std::size_t size) noexcept;

// ---------------------------------------------------------------------------------
// Hooks for tests. They change process-wide state; tests that use them restore it.
namespace testing {

// Which allocation calls an injected failure may hit.
enum AllocationKind : unsigned {
    device_allocation = 0x1,     // malloc
    async_allocation = 0x2,      // malloc_async
    pinned_allocation = 0x4,     // host_alloc / malloc_host
    physical_allocation = 0x8,   // mem_create (fails with OutOfMemory)
    any_allocation = 0xF,
};

// The nth (1 = the next) allocation of the given kinds from now on fails with
// MemoryAllocation; 0 cancels. Only the one call fails.
VNH_DEVICE_API void fail_nth_allocation(std::uint64_t nth, unsigned kinds = any_allocation) noexcept;

// Sets the device capacity in bytes (0 restores the configured one); returns the
// capacity in force before.
VNH_DEVICE_API std::size_t set_device_capacity(std::size_t bytes) noexcept;
// The capacity configured from VNH_HOST_DEVICE_MEMORY_MB or the default.
VNH_DEVICE_API std::size_t configured_device_capacity() noexcept;
// Device bytes counted against the capacity right now.
VNH_DEVICE_API std::size_t device_bytes_in_use() noexcept;

// While a stream is held, events recorded on it (and streams that wait for them)
// stay NotReady and synchronising on them blocks, until release_stream.
VNH_DEVICE_API Status hold_stream(Stream stream) noexcept;
VNH_DEVICE_API Status release_stream(Stream stream) noexcept;

}  // namespace testing

}  // namespace vnh::cuda
