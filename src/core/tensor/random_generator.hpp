#pragma once

// The process random generator: one source of randomness for all tensor draws.
//   - CPU: one 64-bit Mersenne Twister. Every CPU draw of every random load comes from it,
//     in element order, under its lock (lock_cpu_engine), so concurrent CPU loads each take
//     a contiguous run of the engine's sequence instead of corrupting its state.
//   - Device kernels: a seed per launch from get_next_cuda_seed (base, base + 1000000,
//     base + 2000000, ...); each kernel keys a counter-based Philox generator with that seed
//     and the element index, so a launch is reproducible from its seed alone.
//   - Device normal values (generate_cuda_normal): one Philox normal stream keyed by the base
//     seed; every generation takes the next `count` positions of that stream.
// Everything starts from seed 42; manual_seed resets all three.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/export.hpp"
#include "core/tensor/dtype.hpp"

namespace vnh::core {

// What get_generator(Device::CUDA) points at: the device normal stream's key and position.
// Read it through RandomGeneratorImpl's accessors; it changes only under the generator's lock.
struct DeviceNormalGenerator {
    std::uint64_t seed = 42;
    std::uint64_t offset = 0;  // values drawn since the last seeding
};

// Exclusive use of the CPU engine for one sequence of draws. Holds the generator's CPU
// lock for its lifetime; keep it only for the draws of one load.
class CpuEngineLease {
public:
    using result_type = std::mt19937_64::result_type;

    CpuEngineLease(std::mutex& mutex, std::mt19937_64& engine) : lock_(mutex), engine_(&engine) {}

    [[nodiscard]] std::mt19937_64& engine() noexcept { return *engine_; }
    result_type operator()() { return (*engine_)(); }
    static constexpr result_type min() noexcept { return std::mt19937_64::min(); }
    static constexpr result_type max() noexcept { return std::mt19937_64::max(); }

private:
    std::unique_lock<std::mutex> lock_;
    std::mt19937_64* engine_;
};

class VNH_CORE_API RandomGeneratorImpl {
public:
    RandomGeneratorImpl();
    RandomGeneratorImpl(const RandomGeneratorImpl&) = delete;
    RandomGeneratorImpl& operator=(const RandomGeneratorImpl&) = delete;

    [[nodiscard]] std::uint64_t seed() const noexcept { return seed_.load(std::memory_order_acquire); }
    // Seeds handed out by get_next_cuda_seed since the last seeding.
    [[nodiscard]] std::uint64_t seed_counter() const noexcept {
        return seed_counter_.load(std::memory_order_acquire);
    }
    // Device normal values drawn since the last seeding.
    [[nodiscard]] std::uint64_t cuda_offset() const;

    // A value moves the device normal stream to that position; empty restores 0.
    void set_cuda_offset_for_testing(std::optional<std::uint64_t> offset);

private:
    friend class RandomGenerator;

    std::atomic<std::uint64_t> seed_counter_{0};
    std::atomic<std::uint64_t> seed_{42};
    // Guards device_ and reseeding.
    mutable std::mutex mutex_;
    DeviceNormalGenerator device_;
    // Guards cpu_engine_; reseeding takes both locks (device first, then CPU).
    std::mutex cpu_mutex_;
    std::mt19937_64 cpu_engine_;
};

class VNH_CORE_API RandomGenerator {
public:
    static constexpr std::uint64_t kDefaultSeed = 42;
    static constexpr std::uint64_t kCudaSeedStride = 1000000;

    // The process generator, created on first use.
    static RandomGenerator& instance();

    RandomGenerator(const RandomGenerator&) = delete;
    RandomGenerator& operator=(const RandomGenerator&) = delete;

    // Sets the base seed, reseeds the CPU engine, restarts the seed sequence and the device
    // normal stream at 0.
    void manual_seed(std::uint64_t seed);
    [[nodiscard]] std::uint64_t get_seed() const noexcept { return seed_.load(std::memory_order_acquire); }

    // CPU: the engine (std::mt19937_64*); draw through lock_cpu_engine. CUDA: the
    // DeviceNormalGenerator. Any other device fails the contract.
    [[nodiscard]] void* get_generator(Device device);

    // The engine under the CPU lock.
    [[nodiscard]] CpuEngineLease lock_cpu_engine();

    // base seed + (seeds handed out before) * 1000000, wrapping; lock-free.
    [[nodiscard]] std::uint64_t get_next_cuda_seed() noexcept;

    // Writes `count` normal values (positive and even) to device memory on `stream`, from
    // the next `count` positions of the device normal stream.
    void generate_cuda_normal(float* output, std::size_t count, float mean, float stddev, cuda::Stream stream);

    [[nodiscard]] RandomGeneratorImpl* get_impl() noexcept { return impl_.get(); }
    [[nodiscard]] const RandomGeneratorImpl* get_impl() const noexcept { return impl_.get(); }

private:
    RandomGenerator();
    ~RandomGenerator();

    std::atomic<std::uint64_t> seed_{kDefaultSeed};
    std::unique_ptr<RandomGeneratorImpl> impl_;
};

}  // namespace vnh::core
