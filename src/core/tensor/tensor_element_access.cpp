// Single elements and counts across the host-device boundary: `at`, `get_bool`,
// `set_bool` and `count_nonzero`. The CUDA forms block: each is one small copy ordered
// with the tensor's stream, so it sees (and is seen by) the stream's queued work.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/contract.hpp"
#include "core/cuda_error.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/memory_pool.hpp"
#include "core/tensor/kernels/mask_kernels.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

namespace {

// Each index checked against its extent (unsigned, so there are no negative indices).
template <class Fail>
void check_bounds(std::span<const std::uint64_t> indices, const TensorShape& shape, Fail&& fail_out_of_bounds) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] >= shape[i]) {
            fail_out_of_bounds(i);
        }
    }
}

// Element offset through the strides. Taken after the typed pointer, which may have
// replaced a zero-stride layout with a dense one.
std::uint64_t linear_offset(std::span<const std::uint64_t> indices, const RankedDims& strides) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        offset += indices[i] * strides[i];
    }
    return offset;
}

// Returns the pooled counter on every exit path.
class PooledCounter {
public:
    explicit PooledCounter(cuda::Stream stream) : stream_(stream) {
        ptr_ = static_cast<std::size_t*>(CudaMemoryPool::instance().allocate(sizeof(std::size_t), stream));
    }
    ~PooledCounter() {
        if (ptr_ != nullptr) {
            CudaMemoryPool::instance().deallocate(ptr_, sizeof(std::size_t), stream_);
        }
    }
    PooledCounter(const PooledCounter&) = delete;
    PooledCounter& operator=(const PooledCounter&) = delete;
    [[nodiscard]] std::size_t* get() const noexcept { return ptr_; }

private:
    cuda::Stream stream_;
    std::size_t* ptr_ = nullptr;
};

} // namespace

float& Tensor::at(std::initializer_list<std::uint64_t> indices) {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "mutable at() requires a valid tensor");
    VNH_CONTRACT_TEXT(dtype_ == DataType::Float32, "dtype_ == DataType::Float32", "mutable at() requires Float32");
    VNH_CONTRACT_TEXT(indices.size() == shape_.rank(), "indices.size() == shape_.rank()",
                      "mutable at() index rank mismatch");
    VNH_CONTRACT_TEXT(device_ == Device::CPU, "device_ == Device::CPU",
                      "mutable at() cannot return a host reference to CUDA memory");
    const std::span<const std::uint64_t> idx(indices.begin(), indices.size());
    check_bounds(idx, shape_, [&](std::size_t i) {
        VNH_CONTRACT_TEXT(false, "idx_vec[i] < shape_[i]",
                          fmt::format("at() index {} is out of bounds for dimension {} of size {}", idx[i], i,
                                      shape_[i]));
    });
    // The caller may write through the reference.
    preserve_lazy_snapshots_before_write();
    float* base = ptr<float>();
    return base[linear_offset(idx, strides_)];
}

float Tensor::at(std::initializer_list<std::uint64_t> indices) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "at() requires a valid tensor");
    VNH_CONTRACT_TEXT(dtype_ == DataType::Float32, "dtype_ == DataType::Float32", "at() requires Float32");
    VNH_CONTRACT_TEXT(indices.size() == shape_.rank(), "indices.size() == shape_.rank()", "at() index rank mismatch");
    const std::span<const std::uint64_t> idx(indices.begin(), indices.size());
    check_bounds(idx, shape_, [&](std::size_t i) {
        VNH_CONTRACT_TEXT(false, "idx_vec[i] < shape_[i]",
                          fmt::format("at() index {} is out of bounds for dimension {} of size {}", idx[i], i,
                                      shape_[i]));
    });
    const float* base = ptr<float>();
    const std::uint64_t linear_idx = linear_offset(idx, strides_);
    const float* source = base + linear_idx;
    if (device_ != Device::CUDA) {
        return *source;
    }
    float value = 0.0f;
    detail::checked_cuda(
        "memcpy_ordered(&value, ptr<float>() + linear_idx, sizeof(float), cudaMemcpyDeviceToHost, stream())",
        fmt::format("Tensor::at readback (bytes={}, linear_index={}, tensor_shape={}, source_pointer={})",
                    sizeof(float), linear_idx, shape_.str(), static_cast<const void*>(source)),
        stream(), VNH_SOURCE_SITE(),
        [&] { return memcpy_ordered(&value, source, sizeof(float), cuda::MemcpyKind::DeviceToHost, stream()); });
    return value;
}

bool Tensor::get_bool(std::initializer_list<std::uint64_t> indices) const {
    return get_bool(std::span<const std::uint64_t>(indices.begin(), indices.size()));
}

bool Tensor::get_bool(std::span<const std::uint64_t> indices) const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "get_bool requires a valid tensor");
    VNH_CONTRACT_TEXT(dtype_ == DataType::Bool, "dtype_ == DataType::Bool", "get_bool requires Bool dtype");
    VNH_CONTRACT_TEXT(indices.size() == shape_.rank(), "indices.size() == shape_.rank()",
                      "get_bool index rank mismatch");
    check_bounds(indices, shape_, [](std::size_t) {
        VNH_CONTRACT_TEXT(false, "indices[i] < shape_[i]", "get_bool index is out of bounds");
    });
    const unsigned char* base = ptr<unsigned char>();
    const std::uint64_t linear_idx = linear_offset(indices, strides_);
    const unsigned char* source = base + linear_idx;
    if (device_ != Device::CUDA) {
        return *source != 0;
    }
    unsigned char val = 0;
    detail::checked_cuda(
        "memcpy_ordered(&val, ptr<unsigned char>() + linear_idx, 1, cudaMemcpyDeviceToHost, stream())",
        fmt::format("Tensor::get_bool readback (bytes=1, linear_index={}, tensor_shape={})", linear_idx,
                    shape_.str()),
        stream(), VNH_SOURCE_SITE(),
        [&] { return memcpy_ordered(&val, source, 1, cuda::MemcpyKind::DeviceToHost, stream()); });
    return val != 0;
}

void Tensor::set_bool(std::initializer_list<std::uint64_t> indices, bool value) {
    set_bool(std::span<const std::uint64_t>(indices.begin(), indices.size()), value);
}

void Tensor::set_bool(std::span<const std::uint64_t> indices, bool value) {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "set_bool requires a valid tensor");
    VNH_CONTRACT_TEXT(dtype_ == DataType::Bool, "dtype_ == DataType::Bool", "set_bool requires Bool dtype");
    VNH_CONTRACT_TEXT(indices.size() == shape_.rank(), "indices.size() == shape_.rank()",
                      "set_bool index rank mismatch");
    check_bounds(indices, shape_, [](std::size_t) {
        VNH_CONTRACT_TEXT(false, "indices[i] < shape_[i]", "set_bool index is out of bounds");
    });
    preserve_lazy_snapshots_before_write();
    unsigned char* base = ptr<unsigned char>();
    const std::uint64_t linear_idx = linear_offset(indices, strides_);
    unsigned char* destination = base + linear_idx;
    const unsigned char val = value ? 1 : 0;
    if (device_ != Device::CUDA) {
        *destination = val;
        return;
    }
    detail::checked_cuda(
        "memcpy_ordered(ptr<unsigned char>() + linear_idx, &val, 1, cudaMemcpyHostToDevice, stream())",
        fmt::format("Tensor::set_bool upload (bytes=1, linear_index={}, tensor_shape={}, value={})", linear_idx,
                    shape_.str(), value),
        stream(), VNH_SOURCE_SITE(),
        [&] { return memcpy_ordered(destination, &val, 1, cuda::MemcpyKind::HostToDevice, stream()); });
}

std::uint64_t Tensor::count_nonzero() const {
    VNH_CONTRACT_TEXT(is_valid(), "is_valid()", "count_nonzero requires a valid tensor");
    const bool counted_as_is = dtype_ == DataType::Float32 || dtype_ == DataType::UInt8 ||
                               dtype_ == DataType::Bool || (dtype_ == DataType::Int32 && device_ == Device::CPU);
    if (!counted_as_is) {
        return to(DataType::Float32).count_nonzero();
    }
    const std::uint64_t n = numel();
    if (n == 0) {
        return 0;
    }
    if (!is_contiguous()) {
        return contiguous().count_nonzero();
    }
    if (device_ == Device::CUDA) {
        const cuda::Stream s = stream();
        const PooledCounter d_count(s);
        VNH_CONTRACT_TEXT(d_count.get() != nullptr, "d_count != nullptr",
                          "count_nonzero failed to allocate pooled d_count");
        detail::checked_cuda("cudaMemsetAsync(d_count, 0, sizeof(size_t), s)", "", s, VNH_SOURCE_SITE(),
                             [&] { return cuda::memset_async(d_count.get(), 0, sizeof(std::size_t), s); });
        if (dtype_ == DataType::Float32) {
            tensor_ops::launch_count_nonzero_float(ptr<float>(), d_count.get(), n, s);
        } else {
            tensor_ops::launch_count_nonzero_bool(ptr<unsigned char>(), d_count.get(), n, s);
        }
        detail::checked_cuda("cudaStreamSynchronize(s)", "", s, VNH_SOURCE_SITE(),
                             [&] { return cuda::stream_synchronize(s); });
        std::size_t count = 0;
        detail::checked_cuda("cudaMemcpy(&count, d_count, sizeof(size_t), cudaMemcpyDeviceToHost)", "", s,
                             VNH_SOURCE_SITE(), [&] {
                                 return cuda::memcpy(&count, d_count.get(), sizeof(std::size_t),
                                                     cuda::MemcpyKind::DeviceToHost);
                             });
        return count;
    }
    std::uint64_t count = 0;
    switch (dtype_) {
    case DataType::Float32: {
        const float* values = ptr<float>();
        for (std::uint64_t i = 0; i < n; ++i) {
            count += values[i] != 0.0f ? 1u : 0u;
        }
        break;
    }
    case DataType::Int32: {
        const int* values = ptr<int>();
        for (std::uint64_t i = 0; i < n; ++i) {
            count += values[i] != 0 ? 1u : 0u;
        }
        break;
    }
    default: {
        const unsigned char* values = ptr<unsigned char>();
        for (std::uint64_t i = 0; i < n; ++i) {
            count += values[i] != 0 ? 1u : 0u;
        }
        break;
    }
    }
    return count;
}

} // namespace vnh::core
