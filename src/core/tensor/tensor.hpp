#pragma once

// vnh::core::Tensor: a small value handle over typed, strided element storage on the
// CPU or on the device. Copying a tensor never copies elements: copies share the
// storage owner, the per-tensor state (name, home stream, row capacity, pending lazy
// expression) and the per-storage metadata (generation, lazy snapshots, external owner),
// and only get a new debug id.
//
// Layout: an element lies at data_ + (storage_offset_ + sum(index[d] * strides_[d])) *
// dtype_size(dtype_). Strides count elements, row-major (last dimension fastest) when
// is_contiguous_ is set.
//
// Storage kinds: owned (storage_ set, not a view), views (is_view_ set: a slice of
// another tensor's storage, or foreign memory without owner), external (owned, kept
// alive by an outside owner), deferred (no storage yet; state_->lazy holds the
// expression that produces it on first access).
//
// Views notice that their base replaced its storage through StorageMeta::generation:
// a view records the generation when it is made; a base that reallocates bumps the
// generation of the old metadata and installs a new one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/logger/logger.hpp"
#include "core/tensor/dtype.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/tensor_args.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

class Tensor;
class TensorLeaf;
class TensorRowProxy;
class MaskedTensorProxy;
class TensorIndexer;
template <class Derived>
class TensorExpr;
template <class Operand, class Op>
class UnaryExpr;
template <class Left, class Right, class Op>
class BinaryExpr;
template <class Source, class Index>
class PermutationExpr;
struct LazyExprState;     // the pending expression of a deferred tensor
struct LazyTelemetrySnapshot;

namespace internal {
struct LazyExprDebugInfo;
} // namespace internal

// What an index outside [0, size) does in gather and index selection.
enum class BoundaryMode : std::int32_t {
    Assert = 0, // an error
    Clamp = 1,  // min(max(v, 0), size - 1)
    Wrap = 2,   // ((v mod size) + size) mod size, mod taking the sign of v
};

// How scatter_ combines a source element with the destination element.
enum class ScatterMode : std::int32_t {
    None = 0, // assign
    Add = 1,
    Multiply = 2,
    Max = 3,
    Min = 4,
};

namespace detail {
// Internal code of the tensor library (lazy executor, serialisation, kernels' drivers)
// reaches private members through this one door.
struct TensorInternals;
} // namespace detail

// Metadata of one storage, shared by the tensor that owns it, its copies and its views.
struct StorageMeta {
    // Bumped once when the owner replaces its storage; views compare it with the value
    // they recorded when they were made.
    std::atomic<std::uint64_t> generation{0};
    // Guards snapshot_cells.
    std::mutex snapshot_mutex;
    // Lazy snapshots taken of this storage; written storage first gives them a copy.
    std::vector<std::weak_ptr<Tensor>> snapshot_cells;
    // The length of snapshot_cells after each registration; read without the lock as a
    // quick test for snapshots.
    std::atomic<std::uint32_t> snapshot_count{0};
    // "cuda.direct" for direct device storage, the caller's text for an external owner,
    // empty for ordinary storage.
    std::string external_kind;
    std::shared_ptr<void> external_owner;
    std::shared_ptr<void> exportable_control;
    std::uint32_t exportable_region = 0;
    std::uint64_t exportable_bound_generation = 0;
};

class VNH_CORE_API Tensor {
public:
    // Per-tensor state, shared by every copy of a tensor.
    struct TensorState {
        std::uint64_t capacity = 0;     // reserved rows; 0: the storage holds exactly the logical rows
        std::uint64_t logical_size = 0; // rows in use while capacity is above 0
        cuda::Stream stream = nullptr;  // home stream; null is the legacy default stream
        bool tracked = false;
        std::string name;               // debug name and VRAM profiler label
        std::shared_ptr<LazyExprState> lazy;
    };

    struct TensorOptions {
        Device device = Device::CPU;
        DataType dtype = DataType::Float32;
    };

    // Storage that bypasses the memory pool and is counted by the tensor library itself.
    enum class StorageAccountingKind : std::uint8_t {
        CudaDirect = 0,
        VulkanExternal = 1,
    };

    // --- special members -------------------------------------------------------------

    // The empty tensor: invalid, rank 0 with one element, CPU, Float32, id 0.
    Tensor() noexcept = default;
    // A view over memory the tensor does not own. `stream` becomes its home stream.
    Tensor(void* data, TensorShape shape, Device device, DataType dtype, cuda::Stream stream = nullptr);
    Tensor(const Tensor& other);
    Tensor(Tensor&& other) noexcept;
    // Assigning into a view of the same shape and dtype writes the values through into
    // the view's storage; any other assignment rebinds the handle.
    Tensor& operator=(const Tensor& other);
    Tensor& operator=(Tensor&& other);
    ~Tensor();

    // --- identity and size -----------------------------------------------------------

    [[nodiscard]] bool is_valid() const noexcept {
        return storage_ != nullptr || is_view_ || (state_ != nullptr && state_->lazy != nullptr);
    }
    [[nodiscard]] bool is_deferred() const noexcept {
        return state_ != nullptr && state_->lazy != nullptr && data_ == nullptr && storage_ == nullptr &&
               !is_view_;
    }
    [[nodiscard]] bool has_lazy_expr() const noexcept { return is_deferred(); }
    [[nodiscard]] bool is_empty() const noexcept { return !is_valid() || shape_.elements() == 0; }
    [[nodiscard]] std::uint64_t numel() const noexcept { return is_valid() ? shape_.elements() : 0; }
    [[nodiscard]] std::uint64_t ndim() const noexcept { return is_valid() ? shape_.rank() : 0; }
    [[nodiscard]] std::uint64_t bytes() const noexcept { return numel() * dtype_size(dtype_); }
    // Extent of a dimension; std::out_of_range beyond the rank.
    [[nodiscard]] std::uint64_t size(std::uint64_t dim) const;
    [[nodiscard]] std::uint64_t stride(std::uint64_t dim) const;
    [[nodiscard]] const RankedDims& strides() const noexcept { return strides_; }
    [[nodiscard]] const TensorShape& shape() const noexcept { return shape_; }
    [[nodiscard]] std::uint64_t storage_offset() const noexcept { return storage_offset_; }
    [[nodiscard]] bool is_contiguous() const noexcept { return is_contiguous_; }
    [[nodiscard]] Device device() const noexcept { return device_; }
    [[nodiscard]] DataType dtype() const noexcept { return dtype_; }
    [[nodiscard]] TensorOptions options() const noexcept { return {device_, dtype_}; }
    [[nodiscard]] bool is_view() const noexcept { return is_view_; }
    [[nodiscard]] bool owns_memory() const noexcept { return storage_ != nullptr && !is_view_; }
    [[nodiscard]] std::uint64_t debug_id() const noexcept { return id_; }

    // The storage base without the offset; a deferred tensor is materialised first and
    // the mutable form preserves lazy snapshots before the caller may write.
    [[nodiscard]] void* storage_ptr();
    [[nodiscard]] const void* storage_ptr() const;

    // --- per-tensor state ------------------------------------------------------------

    [[nodiscard]] cuda::Stream stream() const noexcept { return state_ ? state_->stream : nullptr; }
    [[nodiscard]] std::uint64_t capacity() const noexcept { return state_ ? state_->capacity : 0; }
    // Reserved logical rows, else the first extent, else 0.
    [[nodiscard]] std::uint64_t logical_size() const noexcept;
    [[nodiscard]] const std::string& name() const noexcept;
    Tensor& set_name(std::string name);
    Tensor& track();
    Tensor& untrack();
    Tensor& set_tracked(bool tracked);
    [[nodiscard]] bool is_tracked() const noexcept { return state_ && state_->tracked; }

    // --- storage identity ------------------------------------------------------------

    // Same storage metadata, or owners sharing one control block.
    [[nodiscard]] bool shares_storage_with(const Tensor& other) const noexcept;
    [[nodiscard]] bool is_external_storage() const noexcept;
    [[nodiscard]] std::string external_storage_kind() const;
    [[nodiscard]] std::shared_ptr<void> external_storage_owner() const;
    [[nodiscard]] std::shared_ptr<void> exportable_control() const;
    [[nodiscard]] std::uint32_t exportable_region() const noexcept;
    [[nodiscard]] std::uint64_t exportable_bound_generation() const noexcept;
    [[nodiscard]] bool has_exportable_provenance() const noexcept;
    void set_exportable_provenance(std::shared_ptr<void> control, std::uint32_t region, std::uint64_t generation);

    // --- raw access --------------------------------------------------------------------

    // The first element. Materialises deferred and zero-stride tensors, checks validity,
    // staleness, storage presence and that the memory kind matches the device tag.
    [[nodiscard]] void* data_ptr();
    [[nodiscard]] const void* data_ptr() const;

    // Typed first element. T: float, half, int, unsigned int, int64_t, unsigned char, bool
    // or void (see ptr_accepts). The mutable form preserves lazy snapshots first.
    template <class T>
    [[nodiscard]] T* ptr();
    template <class T>
    [[nodiscard]] const T* ptr() const;

    // Host element access with one index per dimension, for CPU contiguous tensors of rank
    // N; defined in tensor_accessor.hpp.
    template <class T, std::size_t N>
    class TensorAccessor;
    template <class T, std::size_t N>
    [[nodiscard]] TensorAccessor<T, N> accessor();

    // The single element read back to the host: T = float (Float32), int (Int32, Int64
    // narrowed with a range test) or int64_t (Int64).
    template <class T>
    [[nodiscard]] T item() const;
    [[nodiscard]] float item() const;

    // One element by multi-index (one unsigned index per dimension, read through the
    // strides). The mutable `at` needs a CPU Float32 tensor; the const one also reads CUDA.
    [[nodiscard]] float& at(std::initializer_list<std::uint64_t> indices);
    [[nodiscard]] float at(std::initializer_list<std::uint64_t> indices) const;
    [[nodiscard]] bool get_bool(std::initializer_list<std::uint64_t> indices) const;
    [[nodiscard]] bool get_bool(std::span<const std::uint64_t> indices) const;
    void set_bool(std::initializer_list<std::uint64_t> indices, bool value);
    void set_bool(std::span<const std::uint64_t> indices, bool value);
    // Elements not equal to zero (NaN counts, -0.0 does not); synchronises on CUDA.
    [[nodiscard]] std::uint64_t count_nonzero() const;

    // --- contracts and text forms --------------------------------------------------------

    const Tensor& assert_device(Device expected) const;
    const Tensor& assert_dtype(DataType expected) const;
    const Tensor& assert_shape(const TensorShape& expected, std::string_view message) const;
    const Tensor& assert_shape(const TensorShape& expected) const;
    const Tensor& assert_finite() const;

    // "Tensor(shape=[2, 3], device=cuda, dtype=float32, owned, refcount=1)".
    [[nodiscard]] std::string str() const;
    void print_formatted(std::string_view title, std::uint64_t limit) const;
    void print_formatted() const;
    // The first `count` Float32 values in logical order.
    [[nodiscard]] std::vector<float> debug_values(std::uint64_t count) const;

    // --- storage accounting and the memory-pool facade -----------------------------------

    [[nodiscard]] static std::string storage_memory_summary();
    static void log_storage_memory(std::string_view label);
    static void log_storage_memory();
    static void trim_memory_pool();
    static void trim_device_memory_pool();
    static void trim_memory_pool_if_reserved_unused_exceeds(std::uint64_t threshold_bytes);
    static void set_memory_pool_iteration(std::int32_t iteration);
    static void shutdown_memory_pool();

    static void enable_profiling(bool enabled) noexcept {
        profiling_enabled_.store(enabled, std::memory_order_relaxed);
    }
    [[nodiscard]] static bool profiling_enabled() noexcept {
        return profiling_enabled_.load(std::memory_order_relaxed);
    }

    // --- lazy evaluation -------------------------------------------------------------------

    [[nodiscard]] std::uint64_t lazy_expr_id() const;
    [[nodiscard]] std::optional<internal::LazyExprDebugInfo> lazy_expr_info() const;
    [[nodiscard]] PermutationExpr<TensorLeaf, TensorLeaf> gather_lazy(const Tensor& indices) const;
    static void clear_lazy_ir_for_testing();
    [[nodiscard]] static LazyTelemetrySnapshot lazy_telemetry_snapshot();
    static void reset_lazy_telemetry();

    // --- factories ---------------------------------------------------------------------

    [[nodiscard]] static Tensor load(LoadOp op, const LoadArgs& args);
    [[nodiscard]] static Tensor empty(TensorShape shape, Device device = Device::CUDA,
                                      DataType dtype = DataType::Float32, bool use_pinned = true);
    [[nodiscard]] static Tensor empty_unpinned(TensorShape shape, DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor empty_pageable_host(TensorShape shape, DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor empty_like(const Tensor& other);
    [[nodiscard]] static Tensor zeros(TensorShape shape, Device device = Device::CUDA,
                                      DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor ones(TensorShape shape, Device device = Device::CUDA,
                                     DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor full(TensorShape shape, float value, Device device = Device::CUDA,
                                     DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor zeros_bool(TensorShape shape, Device device = Device::CUDA);
    [[nodiscard]] static Tensor ones_bool(TensorShape shape, Device device = Device::CUDA);
    [[nodiscard]] static Tensor full_bool(TensorShape shape, bool value, Device device = Device::CUDA);
    [[nodiscard]] static Tensor arange(float end);
    [[nodiscard]] static Tensor arange(float start, float end, float step = 1.0f);
    [[nodiscard]] static Tensor eye(std::uint64_t n, std::uint64_t m, Device device = Device::CUDA);
    [[nodiscard]] static Tensor eye(std::uint64_t n, Device device = Device::CUDA);
    [[nodiscard]] static Tensor rand(TensorShape shape, Device device = Device::CUDA,
                                     DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor uniform(TensorShape shape, float low, float high, Device device = Device::CUDA,
                                        DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor randn(TensorShape shape, Device device = Device::CUDA,
                                      DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor normal(TensorShape shape, float mean, float std, Device device = Device::CUDA,
                                       DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor randint(TensorShape shape, int low, int high, Device device = Device::CUDA,
                                        DataType dtype = DataType::Int32);
    [[nodiscard]] static Tensor bernoulli(TensorShape shape, float p, Device device = Device::CUDA,
                                          DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor zeros_like(const Tensor& other);
    [[nodiscard]] static Tensor ones_like(const Tensor& other);
    [[nodiscard]] static Tensor ones_like(const Tensor& other, DataType dtype);
    [[nodiscard]] static Tensor full_like(const Tensor& other, float value);
    [[nodiscard]] static Tensor rand_like(const Tensor& other);
    [[nodiscard]] static Tensor randn_like(const Tensor& other);
    [[nodiscard]] static Tensor from_blob(void* data, TensorShape shape, Device device, DataType dtype,
                                          cuda::Stream stream = nullptr);
    [[nodiscard]] static Tensor from_vector(std::initializer_list<int> values, TensorShape shape,
                                            Device device = Device::CUDA);
    [[nodiscard]] static Tensor from_vector(std::initializer_list<float> values, TensorShape shape,
                                            Device device = Device::CUDA);
    [[nodiscard]] static Tensor from_vector(std::initializer_list<bool> values, TensorShape shape,
                                            Device device = Device::CUDA);
    [[nodiscard]] static Tensor from_vector(const std::vector<int>& values, TensorShape shape,
                                            Device device = Device::CUDA);
    [[nodiscard]] static Tensor from_vector(const std::vector<float>& values, TensorShape shape,
                                            Device device = Device::CUDA);
    [[nodiscard]] static Tensor from_vector(const std::vector<bool>& values, TensorShape shape,
                                            Device device = Device::CUDA);
    // A tensor over `data` kept alive by `owner`; counted as external storage.
    [[nodiscard]] static Tensor from_external_owner(void* data, TensorShape shape, Device device, DataType dtype,
                                                    std::shared_ptr<void> owner,
                                                    std::optional<std::uint64_t> capacity = std::nullopt,
                                                    std::optional<cuda::Stream> stream = std::nullopt,
                                                    std::optional<std::string> kind = std::nullopt);
    [[nodiscard]] static Tensor zeros_direct(TensorShape shape, std::uint64_t capacity,
                                             Device device = Device::CUDA, DataType dtype = DataType::Float32);
    [[nodiscard]] static Tensor linspace(float start, float end, std::uint64_t steps, Device device = Device::CUDA);
    [[nodiscard]] static Tensor diag(const Tensor& diagonal);
    [[nodiscard]] static Tensor multinomial(const Tensor& weights, int num_samples, bool replacement = false);
    static void manual_seed(std::uint64_t seed);

    // --- views, shape and broadcasting -------------------------------------------------------

    [[nodiscard]] Tensor movement(MovementOp op, const MovementArgs& args) const;
    [[nodiscard]] Tensor view(std::initializer_list<int> dims) const;
    [[nodiscard]] Tensor view(std::span<const int> dims) const;
    [[nodiscard]] Tensor view(const TensorShape& shape) const;
    [[nodiscard]] Tensor reshape(std::initializer_list<int> dims) const;
    [[nodiscard]] Tensor reshape(std::span<const int> dims) const;
    [[nodiscard]] Tensor reshape(const TensorShape& shape) const;
    [[nodiscard]] std::optional<Tensor> try_reshape(const TensorShape& shape) const;
    [[nodiscard]] Tensor expand(std::initializer_list<int> dims) const;
    [[nodiscard]] Tensor expand(std::span<const int> dims) const;
    [[nodiscard]] Tensor expand(const TensorShape& target) const;
    [[nodiscard]] Tensor flatten(int start = 0, int end = -1) const;
    [[nodiscard]] Tensor permute(std::initializer_list<int> axes) const;
    [[nodiscard]] Tensor permute(std::span<const int> axes) const;
    [[nodiscard]] Tensor transpose(int dim0, int dim1) const;
    [[nodiscard]] Tensor t() const;
    [[nodiscard]] Tensor squeeze(int dim) const;
    [[nodiscard]] Tensor squeeze(std::optional<int> dim) const;
    [[nodiscard]] Tensor squeeze() const;
    [[nodiscard]] Tensor unsqueeze(int dim) const;
    [[nodiscard]] Tensor slice(std::initializer_list<std::pair<int, int>> ranges) const;
    [[nodiscard]] Tensor slice(std::span<const std::pair<int, int>> ranges) const;
    [[nodiscard]] Tensor slice(std::uint64_t dim, std::uint64_t start, std::uint64_t end) const;
    [[nodiscard]] std::vector<std::uint64_t> resolve_dims(std::span<const int> dims) const;
    [[nodiscard]] TensorShape broadcast_shape(const TensorShape& other) const;
    [[nodiscard]] bool can_broadcast_to(const TensorShape& target) const;
    [[nodiscard]] Tensor broadcast_to(const TensorShape& target) const;
    // Valid, has elements, and some dimension of extent above 1 has stride 0.
    [[nodiscard]] bool has_zero_stride() const noexcept;
    // Row-major (at any storage offset) and free of zero strides: a shallow copy; else a
    // dense copy with offset 0.
    [[nodiscard]] Tensor contiguous() const;
    [[nodiscard]] static std::vector<Tensor> split_batch(const Tensor& tensor, std::uint64_t batch_size);

    // --- device transfer, streams and read-back -----------------------------------------

    [[nodiscard]] Tensor to(Device device, cuda::Stream stream = nullptr) const;
    [[nodiscard]] Tensor to(DataType dtype) const;
    [[nodiscard]] Tensor to_pageable_host(cuda::Stream stream = nullptr) const;
    [[nodiscard]] Tensor cpu() const;
    [[nodiscard]] Tensor cuda() const;
    [[nodiscard]] std::vector<float> to_vector() const;
    [[nodiscard]] std::vector<int> to_vector_int() const;
    [[nodiscard]] std::vector<std::int64_t> to_vector_int64() const;
    [[nodiscard]] std::vector<std::uint8_t> to_vector_uint8() const;
    [[nodiscard]] std::vector<bool> to_vector_bool() const;
    void set_stream(cuda::Stream stream);
    void record_stream(cuda::Stream stream) const;
    void sync_to_stream(cuda::Stream stream) const;

    // --- in-place writes -----------------------------------------------------------------

    Tensor& copy_from(const Tensor& source);
    Tensor& copy_(const Tensor& source);
    Tensor& fill_(float value);
    Tensor& fill_(float value, cuda::Stream stream);
    Tensor& zero_();
    Tensor& clamp_(float min_value, float max_value);
    Tensor& clamp_min_(float min_value);
    Tensor& clamp_max_(float max_value);
    [[nodiscard]] Tensor clone() const;
    // Grows the row capacity of an owning tensor to at least `rows` rows.
    void reserve(std::uint64_t rows);
    // Growth into reserved rows (no reallocation; existing rows stay put). Both return after
    // the tensor's stream has drained. Copies of this handle made before the growth keep
    // their rows but lose the spare capacity. One tensor must not grow from two threads.
    Tensor& append_zeros(std::uint64_t n_rows);
    Tensor& append_gather(const Tensor& indices);
    // Clears this Bool/UInt8 mask wherever `live_mask` is zero.
    Tensor& and_live_(const Tensor& live_mask);

    // --- element-wise ------------------------------------------------------------------

    [[nodiscard]] Tensor abs() const;
    [[nodiscard]] Tensor acos() const;
    [[nodiscard]] Tensor asin() const;
    [[nodiscard]] Tensor atan() const;
    [[nodiscard]] Tensor ceil() const;
    [[nodiscard]] Tensor cos() const;
    [[nodiscard]] Tensor cosh() const;
    [[nodiscard]] Tensor exp() const;
    [[nodiscard]] Tensor exp2() const;
    [[nodiscard]] Tensor floor() const;
    [[nodiscard]] Tensor gelu() const;
    [[nodiscard]] Tensor isfinite() const;
    [[nodiscard]] Tensor isinf() const;
    [[nodiscard]] Tensor isnan() const;
    [[nodiscard]] Tensor log() const;
    [[nodiscard]] Tensor log10() const;
    [[nodiscard]] Tensor log1p() const;
    [[nodiscard]] Tensor log2() const;
    [[nodiscard]] Tensor logical_not() const;
    [[nodiscard]] Tensor neg() const;
    [[nodiscard]] Tensor reciprocal() const;
    [[nodiscard]] Tensor relu() const;
    [[nodiscard]] Tensor round() const;
    [[nodiscard]] Tensor rsqrt() const;
    [[nodiscard]] Tensor sigmoid() const;
    [[nodiscard]] Tensor sign() const;
    [[nodiscard]] Tensor sin() const;
    [[nodiscard]] Tensor sinh() const;
    [[nodiscard]] Tensor sqrt() const;
    [[nodiscard]] Tensor square() const;
    [[nodiscard]] Tensor swish() const;
    [[nodiscard]] Tensor tan() const;
    [[nodiscard]] Tensor tanh() const;
    [[nodiscard]] Tensor trunc() const;
    [[nodiscard]] Tensor logit(float eps) const;
    [[nodiscard]] Tensor clamp(float min_value, float max_value) const;
    [[nodiscard]] Tensor clamp_min(float min_value) const;
    [[nodiscard]] Tensor clamp_max(float max_value) const;
    [[nodiscard]] Tensor operator!() const;
    [[nodiscard]] Tensor operator-() const;

    [[nodiscard]] Tensor add(const Tensor& other) const;
    [[nodiscard]] Tensor sub(const Tensor& other) const;
    [[nodiscard]] Tensor mul(const Tensor& other) const;
    [[nodiscard]] Tensor div(const Tensor& other) const;
    [[nodiscard]] Tensor pow(const Tensor& other) const;
    [[nodiscard]] Tensor maximum(const Tensor& other) const;
    [[nodiscard]] Tensor minimum(const Tensor& other) const;
    [[nodiscard]] Tensor mod(const Tensor& other) const;
    [[nodiscard]] Tensor eq(const Tensor& other) const;
    [[nodiscard]] Tensor ne(const Tensor& other) const;
    [[nodiscard]] Tensor gt(const Tensor& other) const;
    [[nodiscard]] Tensor ge(const Tensor& other) const;
    [[nodiscard]] Tensor lt(const Tensor& other) const;
    [[nodiscard]] Tensor le(const Tensor& other) const;
    template <class Scalar>
        requires std::is_arithmetic_v<Scalar>
    [[nodiscard]] Tensor ne(Scalar value) const;
    // Checks an integer scalar operand of `operation` against this tensor (valid, data
    // type allowed, no Int32 "mod" by 0 or "pow" by a negative); defined in
    // core/tensor/internal/tensor_impl.hpp.
    template <class T>
        requires std::is_integral_v<T>
    T validated_scalar_operand(T value, std::string_view operation, std::initializer_list<DataType> allowed) const;
    template <class Scalar>
        requires std::is_arithmetic_v<Scalar>
    [[nodiscard]] Tensor pow(Scalar exponent) const;
    [[nodiscard]] Tensor logical_and(const Tensor& other) const;
    [[nodiscard]] Tensor logical_or(const Tensor& other) const;
    [[nodiscard]] Tensor logical_xor(const Tensor& other) const;
    [[nodiscard]] Tensor operator~() const;
    [[nodiscard]] Tensor operator|(const Tensor& other) const;
    [[nodiscard]] Tensor operator&&(const Tensor& other) const;
    [[nodiscard]] Tensor operator||(const Tensor& other) const;
    // This tensor where `condition` is true, `other` elsewhere.
    [[nodiscard]] Tensor where(const Tensor& condition, const Tensor& other) const;
    // `x` where the Bool `condition` is set, `y` elsewhere, broadcast together; the value
    // type is the higher of the two.
    [[nodiscard]] static Tensor where(const Tensor& condition, const Tensor& x, const Tensor& y);

    // --- reductions --------------------------------------------------------------------

    [[nodiscard]] Tensor reduce(ReduceOp op, const ReduceArgs& args) const;
    [[nodiscard]] Tensor reduce(ReduceOp op) const;
    [[nodiscard]] Tensor sum(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor sum(int dim, bool keepdim = false) const;
    [[nodiscard]] Tensor sum(std::initializer_list<int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor sum() const;
    [[nodiscard]] Tensor mean(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor mean(int dim, bool keepdim = false) const;
    [[nodiscard]] Tensor mean(std::initializer_list<int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor mean() const;
    [[nodiscard]] Tensor max(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor max(int dim, bool keepdim = false) const;
    [[nodiscard]] Tensor max(std::initializer_list<int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor max() const;
    [[nodiscard]] Tensor min(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor min(int dim, bool keepdim = false) const;
    [[nodiscard]] Tensor min(std::initializer_list<int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor min() const;
    [[nodiscard]] Tensor prod(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor prod(int dim, bool keepdim = false) const;
    [[nodiscard]] Tensor prod(std::initializer_list<int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor prod() const;
    [[nodiscard]] Tensor std(std::span<const int> dims, bool keepdim = false, bool unbiased = true) const;
    [[nodiscard]] Tensor std(int dim, bool keepdim = false, bool unbiased = true) const;
    [[nodiscard]] Tensor std(std::initializer_list<int> dims, bool keepdim = false, bool unbiased = true) const;
    [[nodiscard]] Tensor std() const;
    [[nodiscard]] Tensor var(std::span<const int> dims, bool keepdim = false, bool unbiased = true) const;
    [[nodiscard]] Tensor var(int dim, bool keepdim = false, bool unbiased = true) const;
    [[nodiscard]] Tensor var(std::initializer_list<int> dims, bool keepdim = false, bool unbiased = true) const;
    [[nodiscard]] Tensor var() const;
    [[nodiscard]] Tensor all(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor all(int dim, bool keepdim = false) const;
    [[nodiscard]] Tensor all() const;
    [[nodiscard]] Tensor any(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor any(int dim, bool keepdim = false) const;
    [[nodiscard]] Tensor any() const;
    [[nodiscard]] Tensor argmax(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor argmax() const;
    [[nodiscard]] Tensor argmin(std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor argmin() const;
    [[nodiscard]] Tensor norm(float p, std::span<const int> dims, bool keepdim = false) const;
    [[nodiscard]] Tensor norm(float p, int dim, bool keepdim = false) const;
    [[nodiscard]] Tensor norm(float p, std::initializer_list<int> dims, bool keepdim = false) const;
    [[nodiscard]] float norm(float p = 2.0f) const;
    [[nodiscard]] std::pair<Tensor, Tensor> max_with_indices(int dim, bool keepdim = false) const;
    [[nodiscard]] std::pair<Tensor, Tensor> min_with_indices(int dim, bool keepdim = false) const;
    // Stable sort along dim: (values, Int64 positions before sorting); NaN ranks above every number.
    [[nodiscard]] std::pair<Tensor, Tensor> sort(int dim = -1, bool descending = false) const;
    [[nodiscard]] bool any_scalar() const;
    [[nodiscard]] float sum_scalar() const;
    [[nodiscard]] float mean_scalar() const;
    [[nodiscard]] float max_scalar() const;
    [[nodiscard]] float min_scalar() const;
    [[nodiscard]] float std_scalar(bool unbiased = true) const;
    [[nodiscard]] float var_scalar(bool unbiased = true) const;
    [[nodiscard]] std::pair<float, float> minmax() const;
    [[nodiscard]] Tensor cumsum(int dim) const;
    [[nodiscard]] bool all_close(const Tensor& other, float rtol = 1e-5f, float atol = 1e-8f) const;
    [[nodiscard]] bool has_inf() const;
    [[nodiscard]] bool has_nan() const;
    [[nodiscard]] Tensor normalize(int dim, float eps = 1e-12f) const;

    // --- matrix products and concatenation -----------------------------------------------

    [[nodiscard]] Tensor mm(const Tensor& right) const;
    [[nodiscard]] Tensor bmm(const Tensor& right) const;
    [[nodiscard]] Tensor dot(const Tensor& right) const;
    [[nodiscard]] Tensor matmul(const Tensor& right) const;
    [[nodiscard]] static Tensor cat(const std::vector<Tensor>& tensors, int dim = 0);
    [[nodiscard]] Tensor cat(const Tensor& other, int dim = 0) const;
    // Equally shaped tensors (of any types, one device) joined along a new dimension `dim`
    // in their common type.
    [[nodiscard]] static Tensor stack(const std::vector<Tensor>& tensors, int dim = 0);

    // --- indexing --------------------------------------------------------------------------

    [[nodiscard]] TensorRowProxy operator[](std::uint64_t row);
    [[nodiscard]] const TensorRowProxy operator[](std::uint64_t row) const;

    // Whole slices along `dim` by Int32/Int64 positions, or by a Bool/UInt8 mask over `dim`.
    [[nodiscard]] Tensor index_select(int dim, const Tensor& indices) const;
    [[nodiscard]] Tensor index_select(int dim, const Tensor& indices, BoundaryMode mode) const;
    void index_select_into(Tensor& out, int dim, const Tensor& indices, BoundaryMode mode) const;
    // Single elements along `dim`; `indices` has this tensor's rank and the result's shape.
    [[nodiscard]] Tensor gather(int dim, const Tensor& indices) const;
    [[nodiscard]] Tensor gather(int dim, const Tensor& indices, BoundaryMode mode) const;

    // In-place writes at Int32/Int64 positions; every index is validated before anything
    // is written. Source slice j goes to destination slice idx[j] along `dim`.
    Tensor& index_add_(int dim, const Tensor& idx, const Tensor& src);
    Tensor& index_copy_(int dim, const Tensor& idx, const Tensor& src);
    Tensor& index_fill_(int dim, const Tensor& idx, float value);
    // Rows when this tensor and `vals` have rank 2 or more, else flat positions (negative
    // ones count from the end).
    Tensor& index_put_(const Tensor& idx, const Tensor& vals);
    // One index tensor as above; two: (row, column) pairs of a Float32 matrix.
    Tensor& index_put_(const std::vector<Tensor>& indices, const Tensor& vals);
    // On CUDA only ScatterMode::None; Add goes to index_add_.
    Tensor& scatter_(int dim, const Tensor& idx, const Tensor& src, ScatterMode mode = ScatterMode::None);
    Tensor& scatter_(int dim, const Tensor& idx, float value, ScatterMode mode = ScatterMode::None);
    // Elements of the row-major flattening (Float32) at positions in [-numel, numel).
    [[nodiscard]] Tensor take(const Tensor& indices) const;

    // --- masks -----------------------------------------------------------------------------

    Tensor& masked_fill_(const Tensor& mask, float value);
    [[nodiscard]] Tensor masked_fill(const Tensor& mask, float value) const;
    [[nodiscard]] Tensor masked_select(const Tensor& mask) const;
    // Int64 row-major coordinates of the non-zero elements: [count, 1] for rank 1, else [count, rank].
    [[nodiscard]] Tensor nonzero() const;
    [[nodiscard]] std::vector<Tensor> nonzero_split() const;

private:
    friend struct detail::TensorInternals;
    friend class TensorLeaf;
    friend class TensorRowProxy;
    friend class MaskedTensorProxy;
    friend class TensorIndexer;
    template <class Derived>
    friend class TensorExpr;
    template <class Operand, class Op>
    friend class UnaryExpr;
    template <class Left, class Right, class Op>
    friend class BinaryExpr;
    template <class Source, class Index>
    friend class PermutationExpr;

    // Element kinds a typed pointer may ask for.
    enum class PtrElement : std::uint8_t { Float, Half, Int, UInt, Int64, UChar, Bool, Void };
    template <class T>
    static constexpr PtrElement ptr_element_of() noexcept;
    [[nodiscard]] static bool ptr_accepts(PtrElement element, DataType dtype) noexcept;
    // The checks of ptr<T> in their fixed order; `writable` preserves lazy snapshots first.
    [[nodiscard]] const void* checked_typed_ptr(PtrElement element) const;
    [[nodiscard]] void* checked_typed_ptr_mut(PtrElement element);

    // --- state and metadata ---
    TensorState& ensure_state();
    // Installs the metadata atomically when missing, so views of one const tensor made
    // on two threads at once share one StorageMeta.
    std::shared_ptr<StorageMeta> ensure_storage_meta() const;
    void init_storage_meta();
    void propagate_view_meta(Tensor& view) const;
    void assert_view_not_stale() const;
    void bump_storage_generation();
    void assert_device_storage_matches_tag() const;
    [[nodiscard]] bool has_external_storage() const noexcept;
    [[nodiscard]] std::byte* element_base() const noexcept;
    void log_lifecycle_copy(const Tensor& source, const char* what) const;
    void release_lazy_ir_registration() noexcept;
    void take_members(Tensor&& other) noexcept;
    [[nodiscard]] bool assignment_writes_through(const Tensor& other) const noexcept;

    // --- storage ---
    [[nodiscard]] static std::uint64_t storage_allocation_bytes(const TensorShape& shape, std::uint64_t capacity,
                                                                DataType dtype);
    static void record_storage_allocation(StorageAccountingKind kind, std::uint64_t bytes) noexcept;
    static void record_storage_deallocation(StorageAccountingKind kind, std::uint64_t bytes) noexcept;
    void relabel_allocation_for_profiler() noexcept;
    // Gives the tensor `data` with `release` as the storage's release, and a fresh
    // StorageMeta (defined in tensor_storage.hpp).
    template <class Release>
    void adopt_storage(void* data, Release&& release);
    void compute_alignment() const noexcept {}

    // --- views ---
    [[nodiscard]] Tensor create_view(const TensorShape& new_shape) const;
    [[nodiscard]] Tensor create_strided_view(const TensorShape& new_shape, RankedDims new_strides) const;
    [[nodiscard]] Tensor create_strided_view(const TensorShape& new_shape,
                                             const std::vector<std::uint64_t>& new_strides) const;
    [[nodiscard]] Tensor create_broadcast_view(const TensorShape& target_shape,
                                               std::vector<std::uint64_t> new_strides) const;
    [[nodiscard]] const Tensor& contiguous_read(Tensor& scratch) const;
    // Slice helpers: the element offset of a (partial) multi-index; whether [starts, ends)
    // narrows only the first dimension; a dense Float32 copy of the box [starts, ends).
    [[nodiscard]] std::uint64_t calculate_offset(const std::vector<std::uint64_t>& indices) const;
    [[nodiscard]] bool is_contiguous_slice(const std::vector<std::uint64_t>& starts,
                                           const std::vector<std::uint64_t>& ends) const;
    [[nodiscard]] Tensor copy_slice(const std::vector<std::uint64_t>& starts, const std::vector<std::uint64_t>& ends,
                                    const std::vector<std::uint64_t>& new_shape) const;
    [[nodiscard]] Tensor ensure_same_device(const Tensor& other) const;
    [[nodiscard]] int resolve_dim(int dim) const noexcept;
    void reject_inplace_on_zero_stride(const char* operation) const;
    void materialize_zero_stride_for_raw_ptr_escape();
    void materialize_zero_stride_for_raw_ptr_escape() const;
    template <class Write>
    Tensor& mutate_logical_view(Write&& write);
    [[nodiscard]] std::pair<Tensor, Tensor> _broadcasted(const Tensor& other, bool promote) const;
    [[nodiscard]] Tensor ternary(const Tensor& x, const Tensor& y) const;

    // --- deferred tensors and lazy snapshots ---
    [[nodiscard]] static Tensor make_deferred_expr_tensor(TensorShape shape, Device device, DataType dtype,
                                                          std::function<Tensor()> materializer);
    [[nodiscard]] static Tensor make_deferred_expr_tensor(TensorShape shape, Device device, DataType dtype,
                                                          std::function<Tensor()> materializer,
                                                          std::vector<std::uint64_t> input_ids);
    static void link_deferred_result_to_inputs(Tensor& result, std::initializer_list<std::uint64_t> input_ids);
    void materialize_if_deferred() const {
        if (is_deferred()) [[unlikely]] {
            const_cast<Tensor*>(this)->materialize_deferred_slow();
        }
    }
    void materialize_deferred_slow();
    [[nodiscard]] std::shared_ptr<Tensor> create_lazy_snapshot() const;
    void register_lazy_snapshot_cell(const std::shared_ptr<Tensor>& cell) const;
    void preserve_lazy_snapshots_before_write();
    void replace_lazy_snapshot_storage(Tensor&& replacement);

    // --- element-wise drivers ---
    template <class Op>
    [[nodiscard]] Tensor binary_op_with_promotion(const Tensor& other, Op op, bool promote_integral_to_float) const;
    template <class Op>
    [[nodiscard]] Tensor comparison_op(const Tensor& other, Op op) const;

    // --- validation and printing ---
    void validate_unary_op() const;
    void validate_binary_op(const Tensor& other, bool require_same_shape, bool require_same_device) const;
    void validate_ternary_op(const Tensor& b, const Tensor& c) const;
    void print_1d(std::uint64_t limit) const;
    void print_2d(std::uint64_t limit) const;

    // Members in the order the constructors initialise them.
    void* data_ = nullptr;
    std::shared_ptr<void> storage_;
    std::shared_ptr<TensorState> state_;
    TensorShape shape_{};
    RankedDims strides_{};
    std::uint64_t storage_offset_ = 0;
    bool is_contiguous_ = true;
    Device device_ = Device::CPU;
    DataType dtype_ = DataType::Float32;
    bool is_view_ = false;
    mutable std::shared_ptr<StorageMeta> storage_meta_;
    std::uint64_t view_generation_ = 0;
    std::uint64_t id_ = 0;
    // Kept in step by the lazy IR, which binds inputs it only reads.
    mutable bool lazy_ir_registered_ = false;

    static std::atomic<std::uint64_t> next_id_;
    // Read on every lifecycle event from any thread.
    static std::atomic<bool> profiling_enabled_;
};

// Concrete extents of a reshape request; at most one -1 is inferred from the element count.
[[nodiscard]] VNH_CORE_API std::vector<std::uint64_t> infer_shape(const std::vector<int>& shape,
                                                                  std::uint64_t total_elements);
// `src` itself for an equal shape, an uninitialised tensor when either side has no
// elements, else a zero-stride view over the same storage.
[[nodiscard]] VNH_CORE_API Tensor broadcast_to(const Tensor& src, const TensorShape& target);
// Largest (find_max) or smallest Float32 value along `dim` and its Int64 position; NaN wins
// and ties keep the earliest position. The body of max_with_indices and min_with_indices.
[[nodiscard]] VNH_CORE_API std::pair<Tensor, Tensor> indexed_extreme_with_indices(const Tensor& input, int dim,
                                                                                  bool keepdim, bool find_max);

// --- typed pointers ----------------------------------------------------------------------

template <class T>
constexpr Tensor::PtrElement Tensor::ptr_element_of() noexcept {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_void_v<U>) {
        return PtrElement::Void;
    } else if constexpr (std::is_same_v<U, float>) {
        return PtrElement::Float;
    } else if constexpr (std::is_same_v<U, int>) {
        return PtrElement::Int;
    } else if constexpr (std::is_same_v<U, unsigned int>) {
        return PtrElement::UInt;
    } else if constexpr (std::is_same_v<U, std::int64_t>) {
        return PtrElement::Int64;
    } else if constexpr (std::is_same_v<U, unsigned char>) {
        return PtrElement::UChar;
    } else if constexpr (std::is_same_v<U, bool>) {
        return PtrElement::Bool;
    } else {
        static_assert(std::is_same_v<U, half>, "ptr<T>: unsupported element type");
        return PtrElement::Half;
    }
}

template <class T>
T* Tensor::ptr() {
    return static_cast<T*>(checked_typed_ptr_mut(ptr_element_of<T>()));
}

template <class T>
const T* Tensor::ptr() const {
    return static_cast<const T*>(checked_typed_ptr(ptr_element_of<T>()));
}

} // namespace vnh::core
