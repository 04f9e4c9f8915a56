#include "core/tensor/tensor.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "core/contract.hpp"
#include "core/logger/logger.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/lazy/lazy_ir.hpp"
#include "core/tensor/tensor_contract.hpp"

namespace vnh::core {

std::atomic<std::uint64_t> Tensor::next_id_{1};
std::atomic<bool> Tensor::profiling_enabled_{false};

namespace {

// Assignments that shrink a large reserved buffer are usually a bug in growth code.
constexpr std::uint64_t kLargeCapacityRows = 1'000'000;

} // namespace

// --- special members -------------------------------------------------------------------

Tensor::Tensor(void* data, TensorShape shape, Device device, DataType dtype, cuda::Stream stream)
    : data_(data),
      state_(std::make_shared<TensorState>()),
      shape_(shape),
      strides_(shape.strides()),
      device_(device),
      dtype_(dtype),
      is_view_(true),
      id_(next_id_.fetch_add(1, std::memory_order_relaxed)) {
    VNH_CONTRACT(is_supported_device(device_), "Tensor constructor received an invalid device");
    VNH_CONTRACT(is_supported_dtype(dtype_), "Tensor constructor received an invalid dtype");
    VNH_CONTRACT(data_ != nullptr || shape_.elements() == 0,
                 "Tensor constructor received null storage for a non-empty tensor");
    if (stream != nullptr && device_ == Device::CUDA) {
        unretire_stream(stream);
    }
    state_->stream = stream;
    init_storage_meta();
    if (profiling_enabled()) {
        VNH_LOG_DEBUG("Created tensor #{} (non-owning view): shape={}, device={}, dtype={}", id_, shape_.str(),
                      device_name(device_), dtype_name(dtype_));
    }
}

Tensor::Tensor(const Tensor& other)
    : data_(other.data_),
      storage_(other.storage_),
      state_(other.state_),
      shape_(other.shape_),
      strides_(other.strides_),
      storage_offset_(other.storage_offset_),
      is_contiguous_(other.is_contiguous_),
      device_(other.device_),
      dtype_(other.dtype_),
      is_view_(other.is_view_),
      storage_meta_(other.storage_meta_),
      view_generation_(other.view_generation_),
      id_(next_id_.fetch_add(1, std::memory_order_relaxed)) {
    if (profiling_enabled()) {
        log_lifecycle_copy(other, "Shallow copy");
    }
}

Tensor::Tensor(Tensor&& other) noexcept {
    take_members(std::move(other));
    if (profiling_enabled()) {
        VNH_LOG_DEBUG("Move constructed: tensor #{} (moved-from is now invalid)", id_);
    }
}

bool Tensor::assignment_writes_through(const Tensor& other) const noexcept {
    return is_view_ && other.is_valid() && shape_ == other.shape_ && dtype_ == other.dtype_;
}

Tensor& Tensor::operator=(const Tensor& other) {
    if (this == &other) {
        return *this;
    }
    if (assignment_writes_through(other)) {
        copy_from(other);
        return *this;
    }
    release_lazy_ir_registration();
    const std::uint64_t old_capacity = capacity();
    const void* old_data = data_;
    data_ = other.data_;
    storage_ = other.storage_;
    shape_ = other.shape_;
    strides_ = other.strides_;
    storage_offset_ = other.storage_offset_;
    is_contiguous_ = other.is_contiguous_;
    is_view_ = other.is_view_;
    device_ = other.device_;
    dtype_ = other.dtype_;
    storage_meta_ = other.storage_meta_;
    // The staleness of the source travels with its handle, so a stale view stays stale.
    view_generation_ = other.view_generation_;
    const std::uint64_t new_capacity = other.capacity();
    if (old_capacity > kLargeCapacityRows && new_capacity < old_capacity) {
        VNH_LOG_WARN("Tensor assignment reduced capacity: old_capacity={} -> new_capacity={}, old_data={}, "
                     "new_data={}",
                     old_capacity, new_capacity, fmt::ptr(old_data), fmt::ptr(data_));
    }
    state_ = other.state_;
    id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
    if (profiling_enabled()) {
        log_lifecycle_copy(other, "Shallow assign");
    }
    return *this;
}

Tensor& Tensor::operator=(Tensor&& other) {
    if (this == &other) {
        return *this;
    }
    if (assignment_writes_through(other)) {
        copy_from(other);
        return *this;
    }
    release_lazy_ir_registration();
    take_members(std::move(other));
    if (profiling_enabled()) {
        VNH_LOG_DEBUG("Move assigned: tensor #{} (moved-from is now invalid)", id_);
    }
    return *this;
}

void Tensor::take_members(Tensor&& other) noexcept {
    data_ = other.data_;
    storage_ = std::move(other.storage_);
    state_ = std::move(other.state_);
    shape_ = other.shape_;
    strides_ = other.strides_;
    storage_offset_ = other.storage_offset_;
    is_contiguous_ = other.is_contiguous_;
    device_ = other.device_;
    dtype_ = other.dtype_;
    is_view_ = other.is_view_;
    storage_meta_ = std::move(other.storage_meta_);
    view_generation_ = other.view_generation_;
    id_ = other.id_;
    lazy_ir_registered_ = other.lazy_ir_registered_;

    other.data_ = nullptr;
    other.shape_ = TensorShape{};
    other.strides_ = RankedDims{};
    other.storage_offset_ = 0;
    other.is_contiguous_ = true;
    other.is_view_ = false;
    other.id_ = 0;
    other.lazy_ir_registered_ = false;
}

Tensor::~Tensor() {
    if (storage_ != nullptr && profiling_enabled()) {
        VNH_LOG_DEBUG("Destroying tensor #{}: shape={}, device={}, refcount={}", id_, shape_.str(),
                      device_name(device_), storage_.use_count());
    }
    release_lazy_ir_registration();
    storage_meta_.reset();
    state_.reset();
    storage_.reset();
}

void Tensor::release_lazy_ir_registration() noexcept {
    if (lazy_ir_registered_) {
        internal::lazy_ir_unregister_tensor(id_);
        lazy_ir_registered_ = false;
    }
}

void Tensor::log_lifecycle_copy(const Tensor& source, const char* what) const {
    VNH_LOG_DEBUG("{}: tensor #{} from #{}: shape={}, device={}, dtype={}, refcount={}", what, id_, source.id_,
                  shape_.str(), device_name(device_), dtype_name(dtype_), storage_ ? storage_.use_count() : 0);
}

// --- identity and size -------------------------------------------------------------------

std::uint64_t Tensor::size(std::uint64_t dim) const {
    VNH_CONTRACT(is_valid(), "size() called on an invalid tensor");
    if (dim >= shape_.rank()) {
        throw std::out_of_range("Dimension " + std::to_string(dim) + " out of range for rank " +
                                std::to_string(shape_.rank()));
    }
    return shape_[dim];
}

std::uint64_t Tensor::stride(std::uint64_t dim) const {
    VNH_CONTRACT(is_valid(), "stride() called on an invalid tensor");
    VNH_CONTRACT(dim < strides_.size(), "stride dimension is out of range");
    return strides_[dim];
}

void* Tensor::storage_ptr() {
    materialize_if_deferred();
    preserve_lazy_snapshots_before_write();
    tensor_contract::require_valid(*this, "storage_ptr", "tensor");
    return data_;
}

const void* Tensor::storage_ptr() const {
    materialize_if_deferred();
    tensor_contract::require_valid(*this, "storage_ptr", "tensor");
    return data_;
}

std::uint64_t Tensor::logical_size() const noexcept {
    if (state_ != nullptr && state_->capacity > 0) {
        return state_->logical_size;
    }
    return shape_.rank() >= 1 ? shape_.dims()[0] : 0;
}

const std::string& Tensor::name() const noexcept {
    static const std::string kEmpty;
    return state_ ? state_->name : kEmpty;
}

Tensor& Tensor::set_name(std::string name) {
    ensure_state().name = std::move(name);
    relabel_allocation_for_profiler();
    return *this;
}

Tensor& Tensor::track() {
    return set_tracked(true);
}

Tensor& Tensor::untrack() {
    return set_tracked(false);
}

Tensor& Tensor::set_tracked(bool tracked) {
    ensure_state().tracked = tracked;
    return *this;
}

// --- storage identity -----------------------------------------------------------------

bool Tensor::shares_storage_with(const Tensor& other) const noexcept {
    if (storage_meta_ != nullptr && other.storage_meta_ != nullptr) {
        if (storage_meta_ == other.storage_meta_) {
            return true;
        }
    }
    if (storage_ != nullptr && other.storage_ != nullptr) {
        return !storage_.owner_before(other.storage_) && !other.storage_.owner_before(storage_);
    }
    return false;
}

bool Tensor::is_external_storage() const noexcept {
    return storage_meta_ != nullptr && storage_meta_->external_owner != nullptr;
}

bool Tensor::has_external_storage() const noexcept {
    return storage_meta_ != nullptr && !storage_meta_->external_kind.empty();
}

std::string Tensor::external_storage_kind() const {
    return storage_meta_ ? storage_meta_->external_kind : std::string{};
}

std::shared_ptr<void> Tensor::external_storage_owner() const {
    return storage_meta_ ? storage_meta_->external_owner : nullptr;
}

std::shared_ptr<void> Tensor::exportable_control() const {
    return storage_meta_ ? storage_meta_->exportable_control : nullptr;
}

std::uint32_t Tensor::exportable_region() const noexcept {
    return storage_meta_ ? storage_meta_->exportable_region : 0;
}

std::uint64_t Tensor::exportable_bound_generation() const noexcept {
    return storage_meta_ ? storage_meta_->exportable_bound_generation : 0;
}

bool Tensor::has_exportable_provenance() const noexcept {
    return storage_meta_ != nullptr && storage_meta_->exportable_control != nullptr;
}

void Tensor::set_exportable_provenance(std::shared_ptr<void> control, std::uint32_t region,
                                       std::uint64_t generation) {
    const std::shared_ptr<StorageMeta> meta = ensure_storage_meta();
    meta->exportable_control = std::move(control);
    meta->exportable_region = region;
    meta->exportable_bound_generation = generation;
}

// --- state and metadata ---------------------------------------------------------------------

Tensor::TensorState& Tensor::ensure_state() {
    if (state_ == nullptr) {
        state_ = std::make_shared<TensorState>();
    }
    return *state_;
}

std::shared_ptr<StorageMeta> Tensor::ensure_storage_meta() const {
    std::shared_ptr<StorageMeta> current = std::atomic_load_explicit(&storage_meta_, std::memory_order_acquire);
    if (current != nullptr) {
        return current;
    }
    auto fresh = std::make_shared<StorageMeta>();
    if (std::atomic_compare_exchange_strong_explicit(&storage_meta_, &current, fresh, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
        return fresh;
    }
    return current; // another thread installed one first
}

void Tensor::init_storage_meta() {
    storage_meta_ = std::make_shared<StorageMeta>();
}

void Tensor::propagate_view_meta(Tensor& view) const {
    std::shared_ptr<StorageMeta> meta = ensure_storage_meta();
    view.view_generation_ = meta->generation.load(std::memory_order_acquire);
    view.storage_meta_ = std::move(meta);
    TensorState& view_state = view.ensure_state();
    if (state_ != nullptr) {
        view_state.stream = state_->stream;
    }
}

void Tensor::assert_view_not_stale() const {
    if (is_view_ && storage_meta_ != nullptr &&
        storage_meta_->generation.load(std::memory_order_acquire) != view_generation_) {
        throw std::runtime_error("Attempted to access a stale tensor view after storage reallocation");
    }
}

void Tensor::bump_storage_generation() {
    if (storage_meta_ != nullptr) {
        storage_meta_->generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

bool Tensor::has_zero_stride() const noexcept {
    if (!is_valid() || shape_.elements() == 0) {
        return false;
    }
    for (std::uint64_t i = 0; i < shape_.rank(); ++i) {
        if (shape_.dims()[i] > 1 && strides_[i] == 0) {
            return true;
        }
    }
    return false;
}

std::byte* Tensor::element_base() const noexcept {
    return static_cast<std::byte*>(data_) + storage_offset_ * dtype_size(dtype_);
}

} // namespace vnh::core
