// Raw-pointer escapes: before a pointer leaves the tensor it is brought into an
// addressable state (deferred work run, broadcast views densified, lazy snapshots given
// their own copy before a write) and checked in a fixed order: valid, element type,
// not stale, storage present, memory kind matching the device tag.

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "core/contract.hpp"
#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_error.hpp"

namespace vnh::core {

bool Tensor::ptr_accepts(PtrElement element, DataType dtype) noexcept {
    switch (element) {
    case PtrElement::Float: return dtype == DataType::Float32;
    case PtrElement::Half: return dtype == DataType::Float16;
    case PtrElement::Int: return dtype == DataType::Int32;
    case PtrElement::UInt: return dtype == DataType::Int32 || dtype == DataType::UInt32;
    case PtrElement::Int64: return dtype == DataType::Int64;
    case PtrElement::UChar:
    case PtrElement::Bool: return dtype == DataType::UInt8 || dtype == DataType::Bool;
    case PtrElement::Void: return true;
    }
    return false;
}

const void* Tensor::checked_typed_ptr(PtrElement element) const {
    materialize_if_deferred();
    if (has_zero_stride()) {
        materialize_zero_stride_for_raw_ptr_escape();
    }
    tensor_contract::require_valid(*this, "ptr<T>", "tensor");
    const bool dtype_matches = ptr_accepts(element, dtype_);
    VNH_CONTRACT(dtype_matches, "ptr<T>() type does not match tensor dtype");
    assert_view_not_stale();
    VNH_CONTRACT(data_ != nullptr || numel() == 0, "ptr<T>() found null storage for a non-empty tensor");
    assert_device_storage_matches_tag();
    return data_ != nullptr ? element_base() : nullptr;
}

void* Tensor::checked_typed_ptr_mut(PtrElement element) {
    preserve_lazy_snapshots_before_write();
    return const_cast<void*>(checked_typed_ptr(element));
}

const void* Tensor::data_ptr() const {
    materialize_if_deferred();
    if (has_zero_stride()) {
        materialize_zero_stride_for_raw_ptr_escape();
    }
    tensor_contract::require_valid(*this, "data_ptr", "tensor");
    assert_view_not_stale();
    VNH_CONTRACT(data_ != nullptr || numel() == 0, "data_ptr() found null storage for a non-empty tensor");
    assert_device_storage_matches_tag();
    return data_ != nullptr ? element_base() : nullptr;
}

void* Tensor::data_ptr() {
    materialize_if_deferred();
    if (has_zero_stride()) {
        materialize_zero_stride_for_raw_ptr_escape();
    }
    // After the materialisations, so the snapshots are taken of the storage returned.
    preserve_lazy_snapshots_before_write();
    tensor_contract::require_valid(*this, "data_ptr", "tensor");
    assert_view_not_stale();
    VNH_CONTRACT(data_ != nullptr || numel() == 0, "data_ptr() found null storage for a non-empty tensor");
    assert_device_storage_matches_tag();
    return data_ != nullptr ? element_base() : nullptr;
}

// The runtime answers pointer queries with a range test, without a lock, so the check
// costs little on every escape.
void Tensor::assert_device_storage_matches_tag() const {
    if (data_ == nullptr || !is_valid() || numel() == 0) {
        return;
    }
    cuda::PointerAttributes attributes;
    if (cuda::pointer_get_attributes(&attributes, data_) != cuda::Status::Success) {
        (void)cuda::get_last_error();
        if (device_ == Device::CUDA) {
            throw TensorError("device-tag mismatch: CUDA-tagged tensor storage is not CUDA-addressable "
                              "(cudaPointerGetAttributes failed) — refusing raw-pointer escape",
                              nullptr);
        }
        return;
    }
    const bool device_memory =
        attributes.type == cuda::MemoryType::Device || attributes.type == cuda::MemoryType::Managed;
    if (device_ == Device::CUDA && attributes.type == cuda::MemoryType::Unregistered) {
        throw TensorError("device-tag mismatch: CUDA-tagged tensor carries unregistered host storage — refusing "
                          "raw-pointer escape",
                          nullptr);
    }
    if (device_ == Device::CPU && device_memory) {
        throw TensorError("device-tag mismatch: CPU-tagged tensor carries device (or managed) storage — refusing "
                          "raw-pointer escape (would break cudaMemcpy HostToDevice)",
                          nullptr);
    }
}

void Tensor::materialize_zero_stride_for_raw_ptr_escape() {
    if (!is_valid() || numel() == 0 || is_contiguous_ || !has_zero_stride()) {
        return;
    }
    Tensor dense = contiguous();
    if (!(dense.is_valid() && dense.is_contiguous() && !dense.has_zero_stride())) {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME,
                                 "dense.is_valid() && dense.is_contiguous() && !dense.has_zero_stride()",
                                 fmt::format("zero-stride raw-ptr materialization failed: valid={} contig={} "
                                             "zero_stride={} shape={}",
                                             dense.is_valid(), dense.is_contiguous(), dense.has_zero_stride(),
                                             dense.shape().str()),
                                 VNH_SOURCE_SITE());
    }
    data_ = dense.data_;
    storage_ = std::move(dense.storage_);
    shape_ = dense.shape_;
    strides_ = dense.strides_;
    storage_offset_ = dense.storage_offset_;
    is_contiguous_ = dense.is_contiguous_;
    is_view_ = dense.is_view_;
    storage_meta_ = std::move(dense.storage_meta_);
    state_ = std::move(dense.state_);
    view_generation_ = 0;
}

void Tensor::materialize_zero_stride_for_raw_ptr_escape() const {
    // Logically const: the values seen through the tensor stay the same.
    const_cast<Tensor*>(this)->materialize_zero_stride_for_raw_ptr_escape();
}

void Tensor::reject_inplace_on_zero_stride(const char* operation) const {
    if (has_zero_stride()) {
        throw std::runtime_error(std::string(operation) +
                                 " is not supported on zero-stride expand/broadcast views (materialize with "
                                 "contiguous() first)");
    }
}

} // namespace vnh::core
