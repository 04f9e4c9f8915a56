#include "core/tensor/random_generator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/random_draws.hpp"

namespace vnh::core {
namespace {

using ::testing::HasSubstr;

std::string contract_text(const std::string& condition, const std::string& message) {
    return "VNH boundary contract failed: " + condition + " \xE2\x80\x94 " + message;
}

template <class F>
std::string thrown_text(F&& f) {
    try {
        f();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no exception>";
}

// Device memory of n floats, read back to the host.
class DeviceFloats {
public:
    explicit DeviceFloats(std::size_t n) : n_(n) {
        void* p = nullptr;
        EXPECT_EQ(cuda::malloc(&p, n * sizeof(float)), cuda::Status::Success);
        data_ = static_cast<float*>(p);
    }
    ~DeviceFloats() { (void)cuda::free(data_); }
    DeviceFloats(const DeviceFloats&) = delete;
    DeviceFloats& operator=(const DeviceFloats&) = delete;

    float* get() const { return data_; }
    std::vector<float> host() const {
        std::vector<float> out(n_);
        EXPECT_EQ(cuda::memcpy(out.data(), data_, n_ * sizeof(float), cuda::MemcpyKind::DeviceToHost),
                  cuda::Status::Success);
        return out;
    }

private:
    std::size_t n_;
    float* data_ = nullptr;
};

void expect_fresh_generator() {
    auto& generator = RandomGenerator::instance();
    if (generator.get_seed() != 42) std::exit(1);
    std::mt19937_64 reference(42);
    {
        auto engine = generator.lock_cpu_engine();
        for (int i = 0; i < 5; ++i) {
            if (engine() != reference()) std::exit(2);
        }
    }
    if (generator.get_next_cuda_seed() != 42) std::exit(3);
    if (generator.get_next_cuda_seed() != 1000042) std::exit(4);
    if (generator.get_impl()->cuda_offset() != 0) std::exit(5);
    std::exit(0);
}

TEST(RandomGenerator, StartsWithSeed42Everywhere) {
    // A process of its own, so no earlier test has drawn or reseeded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(expect_fresh_generator(), ::testing::ExitedWithCode(0), "");
}

TEST(RandomGenerator, ManualSeedRestartsEverySequence) {
    auto& generator = RandomGenerator::instance();
    generator.manual_seed(99);
    (void)generator.get_next_cuda_seed();
    {
        auto engine = generator.lock_cpu_engine();
        (void)engine();
    }
    std::vector<float> scratch(4);
    generator.generate_cuda_normal(scratch.data(), 4, 0.0f, 1.0f, nullptr);

    generator.manual_seed(7);
    EXPECT_EQ(generator.get_seed(), 7u);
    EXPECT_EQ(generator.get_impl()->seed(), 7u);
    EXPECT_EQ(generator.get_impl()->cuda_offset(), 0u);
    EXPECT_EQ(generator.get_next_cuda_seed(), 7u);
    EXPECT_EQ(generator.get_next_cuda_seed(), 1000007u);
    EXPECT_EQ(generator.get_next_cuda_seed(), 2000007u);
    EXPECT_EQ(generator.get_impl()->seed_counter(), 3u);

    std::mt19937_64 reference(7);
    auto engine = generator.lock_cpu_engine();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(engine(), reference()) << i;
}

TEST(RandomGenerator, CudaSeedsWrapInSixtyFourBits) {
    auto& generator = RandomGenerator::instance();
    const std::uint64_t seed = std::numeric_limits<std::uint64_t>::max();
    generator.manual_seed(seed);
    EXPECT_EQ(generator.get_next_cuda_seed(), seed);
    EXPECT_EQ(generator.get_next_cuda_seed(), 999999u);
}

TEST(RandomGenerator, GetGeneratorByDevice) {
    auto& generator = RandomGenerator::instance();
    generator.manual_seed(5);
    auto* engine = static_cast<std::mt19937_64*>(generator.get_generator(Device::CPU));
    ASSERT_NE(engine, nullptr);
    std::mt19937_64 reference(5);
    EXPECT_EQ((*engine)(), reference());

    auto* device = static_cast<DeviceNormalGenerator*>(generator.get_generator(Device::CUDA));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->seed, 5u);

    EXPECT_THAT(thrown_text([&] { (void)generator.get_generator(static_cast<Device>(9)); }),
                HasSubstr(contract_text("device == Device::CPU || device == Device::CUDA",
                                        "random generator received an invalid device")));
}

TEST(RandomGenerator, GenerateCudaNormalRejectsBadRequests) {
    auto& generator = RandomGenerator::instance();
    generator.manual_seed(3);
    DeviceFloats buffer(4);
    const std::string count_text =
        contract_text("count > 0 && count % 2 == 0", "CUDA normal generation requires a positive even value count");
    EXPECT_THAT(thrown_text([&] { generator.generate_cuda_normal(buffer.get(), 3, 0.0f, 1.0f, nullptr); }),
                HasSubstr(count_text));
    EXPECT_THAT(thrown_text([&] { generator.generate_cuda_normal(buffer.get(), 0, 0.0f, 1.0f, nullptr); }),
                HasSubstr(count_text));
    EXPECT_THAT(thrown_text([&] { generator.generate_cuda_normal(nullptr, 2, 0.0f, 1.0f, nullptr); }),
                HasSubstr(contract_text("output != nullptr", "CUDA normal generation requires a valid output pointer")));

    generator.get_impl()->set_cuda_offset_for_testing(std::numeric_limits<std::uint64_t>::max() - 3);
    EXPECT_THAT(thrown_text([&] { generator.generate_cuda_normal(buffer.get(), 4, 0.0f, 1.0f, nullptr); }),
                HasSubstr(contract_text("count <= std::numeric_limits<uint64_t>::max() - impl->cuda_offset_",
                                        "CUDA random generator offset overflow")));
    // The failed request left the position alone; a request that fits still succeeds.
    EXPECT_EQ(generator.get_impl()->cuda_offset(), std::numeric_limits<std::uint64_t>::max() - 3);
    generator.generate_cuda_normal(buffer.get(), 2, 0.0f, 1.0f, nullptr);
    EXPECT_EQ(generator.get_impl()->cuda_offset(), std::numeric_limits<std::uint64_t>::max() - 1);
    generator.get_impl()->set_cuda_offset_for_testing(std::nullopt);
    EXPECT_EQ(generator.get_impl()->cuda_offset(), 0u);
}

TEST(RandomGenerator, GenerateCudaNormalOnADestroyedStreamFailsWithTheGeneratorStatus) {
    auto& generator = RandomGenerator::instance();
    generator.manual_seed(3);
    cuda::Stream stream = nullptr;
    ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
    ASSERT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
    DeviceFloats buffer(2);
    EXPECT_THAT(thrown_text([&] { generator.generate_cuda_normal(buffer.get(), 2, 0.0f, 1.0f, stream); }),
                HasSubstr(contract_text("error == CURAND_STATUS_SUCCESS", "CURAND operation failed with status 201")));
    EXPECT_EQ(generator.get_impl()->cuda_offset(), 0u);
    (void)cuda::get_last_error();
}

TEST(RandomGenerator, GenerateCudaNormalContinuesOneStream) {
    auto& generator = RandomGenerator::instance();
    generator.manual_seed(11);
    DeviceFloats whole(8);
    generator.generate_cuda_normal(whole.get(), 8, 1.0f, 2.0f, nullptr);
    EXPECT_EQ(generator.get_impl()->cuda_offset(), 8u);

    generator.manual_seed(11);
    DeviceFloats first(4);
    DeviceFloats second(4);
    generator.generate_cuda_normal(first.get(), 4, 1.0f, 2.0f, nullptr);
    generator.generate_cuda_normal(second.get(), 4, 1.0f, 2.0f, nullptr);

    const auto w = whole.host();
    const auto a = first.host();
    const auto b = second.host();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a[i], w[i]) << i;
        EXPECT_EQ(b[i], w[4 + i]) << i;
        EXPECT_EQ(w[i], random::normal_stream_at(11, static_cast<std::uint64_t>(i), 1.0f, 2.0f)) << i;
    }
}

TEST(RandomGenerator, GenerateCudaNormalHasTheRequestedMoments) {
    auto& generator = RandomGenerator::instance();
    generator.manual_seed(2024);
    constexpr std::size_t kCount = 1 << 20;
    DeviceFloats buffer(kCount);
    generator.generate_cuda_normal(buffer.get(), kCount, 3.0f, 0.5f, nullptr);
    const auto values = buffer.host();
    double sum = 0.0;
    double sum_sq = 0.0;
    for (float v : values) {
        ASSERT_TRUE(std::isfinite(v));
        sum += v;
        sum_sq += static_cast<double>(v) * v;
    }
    const double mean = sum / kCount;
    const double variance = sum_sq / kCount - mean * mean;
    EXPECT_NEAR(mean, 3.0, 0.005);
    EXPECT_NEAR(variance, 0.25, 0.005);
}

TEST(RandomGenerator, ConcurrentCpuFillsEachTakeAContiguousRunOfTheEngine) {
    auto& generator = RandomGenerator::instance();
    generator.manual_seed(77);
    constexpr int kThreads = 8;
    constexpr std::size_t kPerThread = 32768;
    std::vector<std::vector<std::int32_t>> drawn(kThreads, std::vector<std::int32_t>(kPerThread));
    {
        std::latch start(kThreads);
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&drawn, &start, t] {
                start.arrive_and_wait();
                random::fill_randint_cpu(drawn[t].data(), kPerThread, std::numeric_limits<int>::min() / 2,
                                         std::numeric_limits<int>::max() / 2);
            });
        }
    }
    // Reference: the engine's sequence cut into runs of kPerThread, through the same rule.
    std::mt19937_64 engine(77);
    std::vector<std::vector<std::int32_t>> runs(kThreads, std::vector<std::int32_t>(kPerThread));
    for (auto& run : runs) {
        for (auto& v : run) {
            v = random::uniform_int(engine, std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::max() / 2 - 1);
        }
    }
    std::vector<bool> used(kThreads, false);
    for (int t = 0; t < kThreads; ++t) {
        const auto match = std::find(runs.begin(), runs.end(), drawn[t]);
        ASSERT_NE(match, runs.end()) << "thread " << t << " did not draw one contiguous run";
        const auto index = static_cast<std::size_t>(match - runs.begin());
        EXPECT_FALSE(used[index]) << "two threads drew the same run";
        used[index] = true;
    }
}

TEST(RandomGenerator, ReseedingWhileOtherThreadsDrawIsSafe) {
    auto& generator = RandomGenerator::instance();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &generator] {
            std::vector<float> values(1024);
            for (int round = 0; round < 50; ++round) {
                if (t == 0) {
                    generator.manual_seed(static_cast<std::uint64_t>(round));
                } else {
                    random::fill_normal_cpu(values.data(), values.size(), 0.0f, 1.0f);
                    (void)generator.get_next_cuda_seed();
                }
            }
        });
    }
    threads.clear();  // joins

    // The engine is still whole after the concurrent reseeding: one seed, one sequence.
    std::vector<float> first(64), second(64);
    generator.manual_seed(5);
    random::fill_normal_cpu(first.data(), first.size(), 0.0f, 1.0f);
    generator.manual_seed(5);
    random::fill_normal_cpu(second.data(), second.size(), 0.0f, 1.0f);
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace vnh::core
