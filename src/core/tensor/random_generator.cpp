#include "core/tensor/random_generator.hpp"

#include <limits>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/contract.hpp"
#include "core/cuda/runtime/launch.hpp"
#include "core/tensor/random_draws.hpp"

namespace vnh::core {
namespace {

// The status a device random library reports for a kernel it could not launch.
constexpr int kGeneratorLaunchFailureStatus = 201;

void require(bool ok, std::string_view condition, std::string_view message,
             const std::source_location location = std::source_location::current()) {
    if (!ok) [[unlikely]] {
        detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, condition, message, SourceSite::from(location));
    }
}

[[noreturn]] void fail_generator_status(int status,
                                        const std::source_location location = std::source_location::current()) {
    detail::assertion_failed(VNH_BOUNDARY_CONTRACT_NAME, "error == CURAND_STATUS_SUCCESS",
                             fmt::format("CURAND operation failed with status {}", status),
                             SourceSite::from(location));
}

}  // namespace

RandomGeneratorImpl::RandomGeneratorImpl() : cpu_engine_(RandomGenerator::kDefaultSeed) {
    device_.seed = RandomGenerator::kDefaultSeed;
}

std::uint64_t RandomGeneratorImpl::cuda_offset() const {
    std::lock_guard lock(mutex_);
    return device_.offset;
}

void RandomGeneratorImpl::set_cuda_offset_for_testing(std::optional<std::uint64_t> offset) {
    std::lock_guard lock(mutex_);
    device_.offset = offset.value_or(0);
}

RandomGenerator::RandomGenerator() : impl_(std::make_unique<RandomGeneratorImpl>()) {}

RandomGenerator::~RandomGenerator() = default;

RandomGenerator& RandomGenerator::instance() {
    static RandomGenerator generator;
    return generator;
}

void RandomGenerator::manual_seed(std::uint64_t seed) {
    seed_.store(seed, std::memory_order_release);
    std::scoped_lock lock(impl_->mutex_, impl_->cpu_mutex_);
    impl_->seed_.store(seed, std::memory_order_release);
    impl_->cpu_engine_.seed(seed);
    impl_->seed_counter_.exchange(0, std::memory_order_acq_rel);
    impl_->device_.seed = seed;
    impl_->device_.offset = 0;
}

void* RandomGenerator::get_generator(Device device) {
    VNH_CONTRACT(device == Device::CPU || device == Device::CUDA, "random generator received an invalid device");
    if (device == Device::CPU) return &impl_->cpu_engine_;
    return &impl_->device_;
}

CpuEngineLease RandomGenerator::lock_cpu_engine() {
    return CpuEngineLease(impl_->cpu_mutex_, impl_->cpu_engine_);
}

std::uint64_t RandomGenerator::get_next_cuda_seed() noexcept {
    const std::uint64_t index = impl_->seed_counter_.fetch_add(1, std::memory_order_acq_rel);
    return impl_->seed_.load(std::memory_order_acquire) + index * kCudaSeedStride;
}

void RandomGenerator::generate_cuda_normal(float* output, std::size_t count, float mean, float stddev,
                                           cuda::Stream stream) {
    VNH_CONTRACT(output != nullptr, "CUDA normal generation requires a valid output pointer");
    VNH_CONTRACT(count > 0 && count % 2 == 0, "CUDA normal generation requires a positive even value count");
    // A stream the kernel cannot run on fails before the stream position moves.
    if (cuda::detail::check_launch_stream(stream) != cuda::Status::Success) {
        fail_generator_status(kGeneratorLaunchFailureStatus);
    }
    std::uint64_t seed = 0;
    std::uint64_t start = 0;
    {
        std::lock_guard lock(impl_->mutex_);
        require(count <= std::numeric_limits<std::uint64_t>::max() - impl_->device_.offset,
                "count <= std::numeric_limits<uint64_t>::max() - impl->cuda_offset_",
                "CUDA random generator offset overflow");
        seed = impl_->device_.seed;
        start = impl_->device_.offset;
        impl_->device_.offset += count;
    }
    // The values are a pure function of (seed, position): the kernel needs no lock.
    random::fill_normal_stream_device(output, count, mean, stddev, seed, start, stream);
}

}  // namespace vnh::core
