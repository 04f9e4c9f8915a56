// Storage the pool does not hand out: tensors over caller memory (borrowed or kept alive by
// an outside owner), the direct zero tensor growable buffers start from, and row-capacity
// growth with `reserve`.

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/checked_arithmetic.hpp"
#include "core/contract.hpp"
#include "core/cuda_breadcrumbs.hpp"
#include "core/cuda_error.hpp"
#include "core/logger/logger.hpp"
#include "core/process_teardown.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_error.hpp"
#include "core/tensor/tensor_storage.hpp"

namespace vnh::core {

namespace {

constexpr const char* kDirectKind = "cuda.direct";

const char* name_or_unnamed(const std::string& name) {
    return name.empty() ? "<unnamed>" : name.c_str();
}

} // namespace

Tensor Tensor::from_blob(void* data, TensorShape shape, Device device, DataType dtype, cuda::Stream stream) {
    VNH_CONTRACT(data != nullptr || shape.elements() == 0, "from_blob received null data for a non-empty tensor");
    return Tensor(data, shape, device, dtype, stream);
}

Tensor Tensor::from_external_owner(void* data, TensorShape shape, Device device, DataType dtype,
                                   std::shared_ptr<void> owner, std::optional<std::uint64_t> capacity,
                                   std::optional<cuda::Stream> stream, std::optional<std::string> kind) {
    VNH_CONTRACT(owner != nullptr, "from_external_owner requires a valid owner");
    VNH_CONTRACT(data != nullptr || shape.elements() == 0,
                 "from_external_owner received null data for a non-empty tensor");
    VNH_CONTRACT(device == Device::CPU || device == Device::CUDA, "from_external_owner received an invalid device");
    VNH_CONTRACT(dtype_size(dtype) != 0, "from_external_owner received an invalid dtype");
    const std::uint64_t requested = capacity.value_or(0);
    const std::uint64_t effective_capacity = requested == 0 && shape.rank() > 0 ? shape[0] : requested;
    VNH_CONTRACT(shape.rank() == 0 || effective_capacity >= shape[0],
                 "from_external_owner capacity is smaller than the logical row count");
    const std::uint64_t bytes = storage_allocation_bytes(shape, effective_capacity, dtype);

    Tensor result;
    result.data_ = data;
    result.shape_ = shape;
    result.strides_ = shape.strides();
    result.device_ = device;
    result.dtype_ = dtype;
    TensorState& state = result.ensure_state();
    state.capacity = effective_capacity;
    state.logical_size = shape.rank() > 0 ? shape[0] : 0;
    state.stream = stream.value_or(nullptr);
    result.id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
    result.init_storage_meta();
    result.storage_meta_->external_kind = kind.value_or("external.unlabeled");
    result.storage_meta_->external_owner = owner;

    record_storage_allocation(StorageAccountingKind::VulkanExternal, bytes);
    // The handle keeps its own reference to the owner and drops it before counting back.
    struct ExternalRelease {
        std::shared_ptr<void> owner;
        std::uint64_t bytes;
        void operator()(void*) noexcept {
            owner.reset();
            record_storage_deallocation(StorageAccountingKind::VulkanExternal, bytes);
        }
    };
    // A tensor without elements may come with null data; its handle must still be set, or
    // the tensor would count as invalid. Should the control block fail to allocate,
    // shared_ptr runs the release.
    static std::byte no_elements{};
    result.storage_ = std::shared_ptr<void>(data != nullptr ? data : &no_elements,
                                            ExternalRelease{std::move(owner), bytes});
    return result;
}

Tensor Tensor::zeros_direct(TensorShape shape, std::uint64_t capacity, Device device, DataType dtype) {
    VNH_CONTRACT(device == Device::CUDA, "zeros_direct currently supports only CUDA tensors");
    VNH_CONTRACT(is_supported_dtype(dtype), "zeros_direct received an invalid dtype");
    VNH_CONTRACT(shape.rank() > 0, "zeros_direct requires at least one dimension");
    const std::uint64_t current_size = shape[0];
    if (!(capacity >= current_size)) {
        detail::assertion_failed(
            VNH_BOUNDARY_CONTRACT_NAME, "capacity >= current_size",
            fmt::format("zeros_direct capacity {} is smaller than logical row count {}", capacity, current_size),
            VNH_SOURCE_SITE());
    }
    std::uint64_t row = 1;
    for (std::uint64_t i = 1; i < shape.rank(); ++i) {
        row = checked_product(row, shape.dims()[i], "zeros_direct row");
    }
    const std::uint64_t elements = checked_product(capacity, row, "zeros_direct element count");
    const std::uint64_t bytes = checked_product(elements, dtype_size(dtype), "zeros_direct byte count");

    Tensor result;
    result.shape_ = shape;
    result.strides_ = shape.strides();
    result.device_ = Device::CUDA;
    result.dtype_ = dtype;
    TensorState& state = result.ensure_state();
    state.capacity = capacity;
    state.logical_size = current_size;
    result.id_ = next_id_.fetch_add(1, std::memory_order_relaxed);

    if (bytes == 0) {
        result.storage_ = detail::empty_storage_sentinel();
        result.init_storage_meta();
    } else {
        void* ptr = allocate_cuda_storage(bytes, nullptr, CudaStorageMode::Direct, "cudaMalloc(zeros_direct)",
                                          "tensor.zeros_direct");
        const cuda::Status cleared = cuda::memset(ptr, 0, bytes);
        if (cleared != cuda::Status::Success) {
            (void)cuda::get_last_error();
            ensure_cuda_success(cuda::free(ptr), "cudaFree(failed zeros_direct allocation)", {}, VNH_SOURCE_SITE(),
                                CudaFailureDisposition::ReportAlways);
            ensure_cuda_success(cleared, "cudaMemset(zeros_direct)", fmt::format("bytes={}", bytes),
                                VNH_SOURCE_SITE(), CudaFailureDisposition::Throw);
        }
        record_storage_allocation(StorageAccountingKind::CudaDirect, bytes);
        result.adopt_storage(ptr, [bytes](void* p) noexcept {
            if (p == nullptr) {
                return;
            }
            if (!gpu_process_teardown_started()) {
                ensure_cuda_success(cuda::free(p), "cudaFree(zeros_direct storage)", {}, VNH_SOURCE_SITE(),
                                    CudaFailureDisposition::ReportAlways);
            }
            record_storage_deallocation(StorageAccountingKind::CudaDirect, bytes);
        });
    }
    result.storage_meta_->external_kind = kDirectKind;
    return result;
}

void Tensor::reserve(std::uint64_t rows) {
    record_cuda_breadcrumb("tensor.reserve", __FILE__, __LINE__, stream());
    materialize_if_deferred();
    VNH_CONTRACT(is_valid(), "reserve requires a valid tensor");
    TensorState& state = ensure_state();
    preserve_lazy_snapshots_before_write();
    VNH_CONTRACT(is_supported_device(device_), "reserve encountered an invalid device");
    VNH_CONTRACT(is_supported_dtype(dtype_), "reserve encountered an invalid dtype");
    // A view shares its base's storage owner but must not replace the base's storage.
    if (!owns_memory()) {
        throw TensorError(fmt::format("reserve({}) requires an owning tensor (tensor='{}', id={}, is_view={}, "
                                      "capacity={}, shape={})",
                                      rows, name_or_unnamed(state.name), id_, is_view_, state.capacity,
                                      shape_.str()),
                          this);
    }
    if (shape_.rank() == 0) {
        throw TensorError("reserve() requires tensor with at least 1 dimension", this);
    }
    const std::uint64_t n = shape_[0];
    if (state.capacity >= rows) {
        state.logical_size = n;
        VNH_LOG_DEBUG("Tensor #{}: reserve({}) skipped, already have capacity {} (current size {})", id_, rows,
                      state.capacity, n);
        return;
    }
    // The storage already holds its n rows: asking for no more than that must not shrink
    // it (a smaller allocation would receive all n rows).
    if (rows <= n) {
        state.capacity = n;
        state.logical_size = n;
        VNH_LOG_DEBUG("Tensor #{}: reserve({}) skipped, already have capacity {} (current size {})", id_, rows,
                      state.capacity, n);
        return;
    }
    if (storage_meta_ != nullptr && !storage_meta_->external_kind.empty()) {
        throw TensorError(fmt::format("reserve({}) would reallocate externally-owned tensor storage '{}'; growth "
                                      "must be handled by the storage owner",
                                      rows, storage_meta_->external_kind),
                          this);
    }
    VNH_LOG_DEBUG("Tensor #{}: reserve({}) starting (current size {}, capacity {})", id_, rows, n, state.capacity);
    std::uint64_t row_size = 1;
    for (std::uint64_t i = 1; i < shape_.rank(); ++i) {
        row_size = checked_product(row_size, shape_.dims()[i], "reserve row");
    }
    if (row_size == 0) {
        state.capacity = rows;
        state.logical_size = n;
        return;
    }
    const std::uint64_t element_bytes = dtype_size(dtype_);
    const std::uint64_t elements = checked_product(rows, row_size, "reserve element count");
    const std::uint64_t bytes = checked_product(elements, element_bytes, "reserve byte count");
    VNH_LOG_DEBUG("  Allocating: {} rows × {} elements/row × {} bytes/elem = {} MB", rows, row_size, element_bytes,
                  static_cast<double>(bytes) / 1048576.0);

    // The old values, in row-major order.
    Tensor staged;
    const void* old_data = nullptr;
    if (numel() != 0) {
        if (is_contiguous_) {
            old_data = data_ptr();
        } else {
            staged = contiguous();
            old_data = staged.data_ptr();
        }
    }
    const std::uint64_t copy_bytes = checked_product(numel(), element_bytes, "reserve copy byte count");

    Tensor grown; // holds the new storage until it is installed; releases it on failure
    if (device_ == Device::CUDA) {
        void* ptr = allocate_cuda_storage(bytes, stream(), CudaStorageMode::Direct,
                                          "Tensor reserve CUDA allocation failed", "tensor.reserve");
        VNH_LOG_DEBUG("  ✓ CUDA allocation succeeded: {} MB at {}", static_cast<double>(bytes) / 1048576.0,
                      fmt::ptr(ptr));
        record_storage_allocation(StorageAccountingKind::CudaDirect, bytes);
        grown.adopt_storage(ptr, [bytes](void* p) noexcept {
            if (!gpu_process_teardown_started()) {
                ensure_cuda_success(cuda::free(p), "cudaFree(tensor reserve storage)", {}, VNH_SOURCE_SITE(),
                                    CudaFailureDisposition::ReportAlways);
            }
            record_storage_deallocation(StorageAccountingKind::CudaDirect, bytes);
        });
        grown.storage_meta_->external_kind = kDirectKind;
        if (old_data != nullptr && copy_bytes != 0) {
            const cuda::Status copied = cuda::memcpy(ptr, old_data, copy_bytes, cuda::MemcpyKind::DeviceToDevice);
            if (copied != cuda::Status::Success) {
                ensure_cuda_success(copied, "cudaMemcpy(tensor reserve)",
                                    fmt::format("bytes={}, source_pointer={}, destination_pointer={}, "
                                                "tensor_shape={}, requested_capacity={}",
                                                copy_bytes, fmt::ptr(old_data), fmt::ptr(ptr), shape_.str(), rows),
                                    VNH_SOURCE_SITE(), CudaFailureDisposition::ReportAlways);
                (void)cuda::get_last_error();
                throw std::runtime_error("Tensor reserve CUDA copy failed");
            }
        }
    } else {
        void* ptr = std::malloc(bytes);
        if (ptr == nullptr) {
            throw std::runtime_error(fmt::format("reserve CPU allocation failed (data_pointer={}, bytes={}, "
                                                 "requested_capacity={}, row_size={}, tensor_shape={})",
                                                 fmt::ptr(ptr), bytes, rows, row_size, shape_.str()));
        }
        VNH_LOG_DEBUG("  ✓ CPU allocation succeeded: {} MB at {}", static_cast<double>(bytes) / 1048576.0,
                      fmt::ptr(ptr));
        grown.adopt_storage(ptr, [](void* p) noexcept { std::free(p); });
        if (old_data != nullptr && copy_bytes != 0) {
            std::memcpy(ptr, old_data, copy_bytes);
        }
    }

    // Every view of the old storage is stale from here on.
    bump_storage_generation();
    data_ = grown.data_;
    storage_ = std::move(grown.storage_);
    storage_meta_ = std::move(grown.storage_meta_);
    strides_ = shape_.strides();
    storage_offset_ = 0;
    is_contiguous_ = true;
    is_view_ = false;
    view_generation_ = 0;
    // Other handles sharing this state keep the old storage: the reserved rows exist only
    // in the new one, so this handle takes a state of its own (name, stream and flags copied).
    if (state_.use_count() > 1) {
        auto own = std::make_shared<TensorState>(state);
        own->lazy.reset();
        state_ = std::move(own);
    }
    state_->capacity = rows;
    state_->logical_size = n;
    VNH_LOG_DEBUG("✓ Tensor #{}: reserve({}) SUCCEEDED - capacity now {}, size {} ({:.1f}% utilization)", id_, rows,
                  rows, n, static_cast<double>(n) * 100.0 / static_cast<double>(rows));
}

} // namespace vnh::core
