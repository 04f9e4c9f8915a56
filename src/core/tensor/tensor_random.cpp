// Random creation: the random branches of Tensor::load and the random factories. CPU
// values come from the process generator's engine (under its lock, in element order);
// device values from counter-based kernels, each launch with a fresh seed.

#include <cstdint>
#include <utility>
#include <variant>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/cuda_diagnostics.hpp"
#include "core/cuda_error.hpp"
#include "core/tensor/random_draws.hpp"
#include "core/tensor/random_generator.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_random_load.hpp"
#include "core/tensor/tensor_streams.hpp"

namespace vnh::core {

namespace {

using detail::checked_cuda;

std::uint64_t next_seed() {
    return RandomGenerator::instance().get_next_cuda_seed();
}

bool nothing_to_write(const Tensor& result) {
    return !result.is_valid() || result.numel() == 0;
}

Tensor load_uniform(const LoadArgs& args) {
    VNH_CONTRACT((std::holds_alternative<std::pair<float, float>>(args.args)),
                 "uniform/rand load requires lower and upper bounds");
    const auto [low, high] = std::get<std::pair<float, float>>(args.args);
    // Also rejects Int32 bounds that truncate to an empty integer range.
    random::validate_uniform_args(args.dtype, low, high);
    Tensor result = Tensor::load(LoadOp::Empty, args);
    if (nothing_to_write(result)) {
        return result;
    }
    const std::uint64_t n = result.numel();
    if (args.dtype == DataType::Float32) {
        float* out = result.ptr<float>();
        if (result.device() == Device::CUDA) {
            random::fill_uniform_device(out, n, low, high, next_seed(), result.stream());
        } else {
            random::fill_uniform_cpu(out, n, low, high);
        }
    } else {
        std::int32_t* out = result.ptr<int>();
        if (result.device() == Device::CUDA) {
            random::fill_uniform_device(out, n, low, high, next_seed(), result.stream());
        } else {
            random::fill_uniform_cpu(out, n, low, high);
        }
    }
    return result;
}

Tensor load_normal(const LoadArgs& args) {
    VNH_CONTRACT((std::holds_alternative<std::pair<float, float>>(args.args)),
                 "normal/randn load requires mean and standard deviation");
    const auto [mean, stddev] = std::get<std::pair<float, float>>(args.args);
    random::validate_normal_args(args.dtype, mean, stddev);
    Tensor result = Tensor::load(LoadOp::Empty, args);
    if (nothing_to_write(result)) {
        return result;
    }
    const std::uint64_t n = result.numel();
    float* out = result.ptr<float>();
    if (result.device() == Device::CPU) {
        // A zero deviation writes the mean without drawing.
        random::fill_normal_cpu(out, n, mean, stddev);
        return result;
    }
    const cuda::Stream stream = result.stream();
    if (stddev == 0.0f) {
        (void)cuda::launch_elements(n, [out, mean](std::size_t i) { out[i] = mean; }, stream);
        VNH_CUDA_LAUNCH_CHECK(stream, "tensor.random.normal_constant");
        return result;
    }
    RandomGenerator& generator = RandomGenerator::instance();
    if (n % 2 == 0) {
        generator.generate_cuda_normal(out, n, mean, stddev, stream);
        return result;
    }
    // The generator hands out values in pairs: draw one more into scratch and keep n.
    Tensor scratch = Tensor::empty(TensorShape{n + 1}, Device::CUDA, DataType::Float32, true);
    generator.generate_cuda_normal(scratch.ptr<float>(), n + 1, mean, stddev, stream);
    const float* scratch_data = scratch.ptr<float>();
    checked_cuda("cudaMemcpyAsync(result.ptr<float>(), scratch.ptr<float>(), n * sizeof(float), "
                 "cudaMemcpyDeviceToDevice, result.stream())",
                 fmt::format("normal/randn scratch copy (bytes={}, requested_count={})", n * sizeof(float), n), stream,
                 VNH_SOURCE_SITE(), [&] {
                     return cuda::memcpy_async(out, scratch_data, n * sizeof(float),
                                               cuda::MemcpyKind::DeviceToDevice, stream);
                 });
    checked_cuda("cudaStreamSynchronize(result.stream())", {}, stream, VNH_SOURCE_SITE(),
                 [&] { return cuda::stream_synchronize(stream); });
    return result;
}

Tensor load_randint(const LoadArgs& args) {
    VNH_CONTRACT((std::holds_alternative<std::pair<int, int>>(args.args)),
                 "randint load requires integer lower and upper bounds");
    const auto [low, high] = std::get<std::pair<int, int>>(args.args);
    random::validate_randint_args(args.dtype, low, high);
    Tensor result = Tensor::load(LoadOp::Empty, args);
    if (nothing_to_write(result)) {
        return result;
    }
    const std::uint64_t n = result.numel();
    const bool on_device = result.device() == Device::CUDA;
    const cuda::Stream stream = result.stream();
    // The float and byte forms draw the same integers and convert them in one pass.
    switch (args.dtype) {
    case DataType::Int32: {
        std::int32_t* out = result.ptr<int>();
        on_device ? random::fill_randint_device(out, n, low, high, next_seed(), stream)
                  : random::fill_randint_cpu(out, n, low, high);
        break;
    }
    case DataType::Float32: {
        float* out = result.ptr<float>();
        on_device ? random::fill_randint_device(out, n, low, high, next_seed(), stream)
                  : random::fill_randint_cpu(out, n, low, high);
        break;
    }
    default: {
        std::uint8_t* out = result.ptr<unsigned char>();
        on_device ? random::fill_randint_device(out, n, low, high, next_seed(), stream)
                  : random::fill_randint_cpu(out, n, low, high);
        break;
    }
    }
    return result;
}

Tensor load_bernoulli(const LoadArgs& args) {
    VNH_CONTRACT(std::holds_alternative<float>(args.args), "bernoulli load requires a probability");
    const float p = std::get<float>(args.args);
    random::validate_bernoulli_args(args.dtype, p);
    Tensor result = Tensor::load(LoadOp::Empty, args);
    if (nothing_to_write(result)) {
        return result;
    }
    float* out = result.ptr<float>();
    if (result.device() == Device::CUDA) {
        random::fill_bernoulli_device(out, result.numel(), p, next_seed(), result.stream());
    } else {
        random::fill_bernoulli_cpu(out, result.numel(), p);
    }
    return result;
}

Tensor load_multinomial(const LoadArgs& args) {
    VNH_CONTRACT((std::holds_alternative<std::pair<void*, bool>>(args.args)),
                 "multinomial load requires weights and replacement mode");
    const auto [weights_ptr, replacement] = std::get<std::pair<void*, bool>>(args.args);
    const Tensor* weights = static_cast<const Tensor*>(weights_ptr);
    VNH_CONTRACT(weights != nullptr && weights->is_valid() && weights->ndim() == 1,
                 "multinomial requires a valid rank-1 weight tensor");
    VNH_CONTRACT(weights->dtype() == DataType::Float32, "multinomial weights must be Float32");
    VNH_CONTRACT(args.device == weights->device(), "multinomial output and weights must use the same device");
    VNH_CONTRACT(args.dtype == DataType::Int64, "multinomial output must use Int64 dtype");
    Tensor scratch;
    const Tensor& dense = detail::TensorInternals::contiguous_read(*weights, scratch);
    const std::uint64_t n = dense.numel();
    const std::uint64_t num_samples = args.shape.elements();
    random::validate_multinomial_counts(n, num_samples, replacement);

    Tensor result = Tensor::load(LoadOp::Empty, args);
    std::int64_t* out = result.ptr<std::int64_t>();
    const float* w = dense.ptr<float>();
    if (result.device() == Device::CUDA) {
        (void)prepare_inputs_for_stream({&dense}, result.stream());
        random::sample_multinomial_device(w, out, n, num_samples, replacement, next_seed(), result.stream());
    } else {
        random::sample_multinomial_cpu(w, n, out, num_samples, replacement);
    }
    return result;
}

} // namespace

Tensor detail::load_random(LoadOp op, const LoadArgs& args) {
    switch (op) {
    case LoadOp::Uniform:
        return load_uniform(args);
    case LoadOp::Normal:
        return load_normal(args);
    case LoadOp::Randint:
        return load_randint(args);
    case LoadOp::Bernoulli:
        return load_bernoulli(args);
    case LoadOp::Multinomial:
        return load_multinomial(args);
    default:
        VNH_CONTRACT(false, "tensor load received an unknown operation");
    }
    return Tensor{};
}

// --- random factories ------------------------------------------------------------------------

Tensor Tensor::rand(TensorShape shape, Device device, DataType dtype) {
    return load(LoadOp::Uniform, LoadArgs{shape, device, dtype, true, std::pair<float, float>{0.0f, 1.0f}});
}

Tensor Tensor::uniform(TensorShape shape, float low, float high, Device device, DataType dtype) {
    return load(LoadOp::Uniform, LoadArgs{shape, device, dtype, true, std::pair<float, float>{low, high}});
}

Tensor Tensor::randn(TensorShape shape, Device device, DataType dtype) {
    return load(LoadOp::Normal, LoadArgs{shape, device, dtype, true, std::pair<float, float>{0.0f, 1.0f}});
}

Tensor Tensor::normal(TensorShape shape, float mean, float std, Device device, DataType dtype) {
    return load(LoadOp::Normal, LoadArgs{shape, device, dtype, true, std::pair<float, float>{mean, std}});
}

Tensor Tensor::randint(TensorShape shape, int low, int high, Device device, DataType dtype) {
    return load(LoadOp::Randint, LoadArgs{shape, device, dtype, true, std::pair<int, int>{low, high}});
}

Tensor Tensor::bernoulli(TensorShape shape, float p, Device device, DataType dtype) {
    return load(LoadOp::Bernoulli, LoadArgs{shape, device, dtype, true, p});
}

Tensor Tensor::rand_like(const Tensor& other) {
    tensor_contract::require_valid(other, "rand_like", "template");
    return rand(other.shape(), other.device(), other.dtype());
}

Tensor Tensor::randn_like(const Tensor& other) {
    tensor_contract::require_valid(other, "randn_like", "template");
    return randn(other.shape(), other.device(), other.dtype());
}

void Tensor::manual_seed(std::uint64_t seed) {
    RandomGenerator::instance().manual_seed(seed);
}

} // namespace vnh::core
