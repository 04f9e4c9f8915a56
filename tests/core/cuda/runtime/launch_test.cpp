#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/cuda/runtime/launch.hpp"

namespace cuda = vnh::cuda;
using cuda::Dim3;
using cuda::LaunchConfig;
using cuda::Status;

namespace {

struct CountingKernel {
    std::atomic<int>* calls;
    VNH_HOST_DEVICE void operator()(std::size_t) const { calls->fetch_add(1, std::memory_order_relaxed); }
};

struct ConfigCase {
    const char* what;
    LaunchConfig config;
    Status expected;
};

class LaunchConfiguration : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LaunchConfiguration, IsCheckedLikeCuda) {
    const ConfigCase& c = GetParam();
    (void)cuda::get_last_error();
    std::atomic<int> calls{0};
    EXPECT_EQ(cuda::launch_index(c.config, CountingKernel{&calls}), c.expected) << c.what;
    EXPECT_EQ(cuda::get_last_error(), c.expected) << c.what;
    EXPECT_EQ(calls.load(), c.expected == Status::Success ? static_cast<int>(c.config.grid.count() *
                                                                              c.config.block.count())
                                                          : 0)
        << c.what;

    calls = 0;
    EXPECT_EQ(cuda::launch_blocks(c.config, [&calls](const cuda::BlockContext&) { calls.fetch_add(1); }), c.expected)
        << c.what;
    EXPECT_EQ(calls.load(), c.expected == Status::Success ? static_cast<int>(c.config.grid.count()) : 0) << c.what;
    (void)cuda::get_last_error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchConfiguration,
    ::testing::Values(
        ConfigCase{"smallest launch", {Dim3{1}, Dim3{1}}, Status::Success},
        ConfigCase{"full block", {Dim3{2}, Dim3{1024}}, Status::Success},
        ConfigCase{"3-D block at the thread limit", {Dim3{1}, Dim3{16, 16, 4}}, Status::Success},
        ConfigCase{"grid y and z at their limits", {Dim3{1, 65535, 1}, Dim3{1}}, Status::Success},
        ConfigCase{"48 KiB shared memory", {Dim3{2}, Dim3{32}, 48 * 1024}, Status::Success},
        ConfigCase{"empty grid", {Dim3{0}, Dim3{32}}, Status::InvalidConfiguration},
        ConfigCase{"empty grid z", {Dim3{4, 1, 0}, Dim3{32}}, Status::InvalidConfiguration},
        ConfigCase{"empty block", {Dim3{4}, Dim3{0}}, Status::InvalidConfiguration},
        ConfigCase{"empty block y", {Dim3{4}, Dim3{8, 0, 1}}, Status::InvalidConfiguration},
        ConfigCase{"grid y over 65535", {Dim3{1, 65536, 1}, Dim3{1}}, Status::InvalidConfiguration},
        ConfigCase{"grid z over 65535", {Dim3{1, 1, 65536}, Dim3{1}}, Status::InvalidConfiguration},
        ConfigCase{"grid x over 2^31-1", {Dim3{2147483648u}, Dim3{1}}, Status::InvalidConfiguration},
        ConfigCase{"block of 1025 threads", {Dim3{1}, Dim3{1025}}, Status::InvalidConfiguration},
        ConfigCase{"block of 2048 threads in 3-D", {Dim3{1}, Dim3{32, 32, 2}}, Status::InvalidConfiguration},
        ConfigCase{"block y over 1024", {Dim3{1}, Dim3{1, 1025, 1}}, Status::InvalidConfiguration},
        ConfigCase{"block z over 64", {Dim3{1}, Dim3{1, 1, 65}}, Status::InvalidConfiguration},
        ConfigCase{"shared memory over 48 KiB", {Dim3{1}, Dim3{32}, 48 * 1024 + 1}, Status::InvalidValue},
        ConfigCase{"dead stream",
                   {Dim3{1}, Dim3{32}, 0, reinterpret_cast<cuda::Stream>(std::uintptr_t{0x500000001})},
                   Status::InvalidResourceHandle}));

TEST(Launch, IndexFormRejectsMoreThreadsThanAnIndexCounts) {
    std::atomic<int> calls{0};
    const LaunchConfig huge{Dim3{2147483647u, 65535u, 65535u}, Dim3{1024}};
    EXPECT_EQ(cuda::launch_index(huge, CountingKernel{&calls}), Status::InvalidConfiguration);
    EXPECT_EQ(cuda::get_last_error(), Status::InvalidConfiguration);
    EXPECT_EQ(calls.load(), 0);
}

TEST(Launch, LargerSharedMemoryNeedsOptIn) {
    (void)cuda::get_last_error();
    struct BigTile {
        VNH_HOST_DEVICE void operator()(const cuda::BlockContext& b) const {
            auto* tile = b.shared_as<std::uint8_t>();
            tile[b.shared_bytes - 1] = 1;  // the whole opted-in size is usable
        }
    };
    const LaunchConfig config{Dim3{4}, Dim3{64}, 80 * 1024};
    EXPECT_EQ(cuda::launch_blocks(config, BigTile{}), Status::InvalidValue);
    ASSERT_EQ(cuda::func_set_attribute<BigTile>(cuda::FuncAttribute::MaxDynamicSharedMemorySize, 80 * 1024),
              Status::Success);
    EXPECT_EQ(cuda::launch_blocks(config, BigTile{}), Status::Success);
    const LaunchConfig too_big{Dim3{4}, Dim3{64}, 80 * 1024 + 1};
    EXPECT_EQ(cuda::launch_blocks(too_big, BigTile{}), Status::InvalidValue);
    EXPECT_EQ(cuda::func_set_attribute<BigTile>(cuda::FuncAttribute::MaxDynamicSharedMemorySize, 99 * 1024 + 1),
              Status::InvalidValue);
    EXPECT_EQ(cuda::func_set_attribute(nullptr, cuda::FuncAttribute::MaxDynamicSharedMemorySize, 1024),
              Status::InvalidDeviceFunction);
    (void)cuda::get_last_error();
}

std::vector<float> random_floats(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

class IndexLaunch : public ::testing::TestWithParam<std::size_t> {};

TEST_P(IndexLaunch, ElementsMatchReferenceLoop) {
    const std::size_t n = GetParam();
    const std::vector<float> x = random_floats(n, 1);
    const std::vector<float> y = random_floats(n, 2);
    std::vector<float> out(n, 0.0f);
    std::vector<std::atomic<std::uint8_t>> visits(n);
    const float a = 1.5f;
    const float* xp = x.data();
    const float* yp = y.data();
    float* op = out.data();
    auto* vp = visits.data();
    ASSERT_EQ(cuda::launch_elements(n,
                                    [=](std::size_t i) {
                                        op[i] = a * xp[i] + yp[i];
                                        vp[i].fetch_add(1, std::memory_order_relaxed);
                                    }),
              Status::Success);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], a * x[i] + y[i]) << i;
        ASSERT_EQ(visits[i].load(), 1) << i;
    }
}

TEST_P(IndexLaunch, GridFormCoversEveryThreadOfTheGrid) {
    const std::size_t n = GetParam();
    const LaunchConfig config = cuda::config_for(n, 256);
    const std::uint64_t threads = config.grid.count() * config.block.count();
    ASSERT_GE(threads, n);
    ASSERT_LT(threads, n + 256);
    std::vector<std::atomic<std::uint8_t>> visits(threads);
    auto* vp = visits.data();
    ASSERT_EQ(cuda::launch_index(config, [vp](std::size_t i) { vp[i].fetch_add(1, std::memory_order_relaxed); }),
              Status::Success);
    for (std::uint64_t i = 0; i < threads; ++i) ASSERT_EQ(visits[i].load(), 1) << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, IndexLaunch, ::testing::Values(1, 1000, 16384, 16385, (1u << 20) + 7));

TEST(IndexLaunch, ZeroElementsLaunchNothing) {
    int calls = 0;
    EXPECT_EQ(cuda::launch_elements(0, [&calls](std::size_t) { ++calls; }), Status::Success);
    EXPECT_EQ(calls, 0);
}

TEST(BlockLaunch, BlockSumsMatchReference) {
    constexpr unsigned block = 256;
    constexpr std::size_t n = 300 * block + 77;
    const std::vector<float> x = random_floats(n, 3);
    const LaunchConfig config{cuda::config_for(n, block).grid, Dim3{block}, block * sizeof(float)};
    std::vector<float> sums(config.grid.count(), -1.0f);
    const float* xp = x.data();
    float* sp = sums.data();
    // A shared-memory tree reduction, one block per task, as a device kernel would do it.
    ASSERT_EQ(cuda::launch_blocks(config,
                                  [=](const cuda::BlockContext& b) {
                                      float* tile = b.shared_as<float>();
                                      const std::uint64_t first = b.linear_block * block;
                                      for (unsigned t = 0; t < block; ++t) {
                                          tile[t] = first + t < n ? xp[first + t] : 0.0f;
                                      }
                                      for (unsigned stride = block / 2; stride > 0; stride /= 2) {
                                          for (unsigned t = 0; t < stride; ++t) tile[t] += tile[t + stride];
                                      }
                                      sp[b.linear_block] = tile[0];
                                  }),
              Status::Success);
    for (std::size_t blk = 0; blk < sums.size(); ++blk) {
        float tile[block];
        for (unsigned t = 0; t < block; ++t) tile[t] = blk * block + t < n ? x[blk * block + t] : 0.0f;
        for (unsigned stride = block / 2; stride > 0; stride /= 2) {
            for (unsigned t = 0; t < stride; ++t) tile[t] += tile[t + stride];
        }
        ASSERT_EQ(sums[blk], tile[0]) << blk;
    }
}

TEST(BlockLaunch, EveryBlockOfA3DGridOnceWithItsCoordinates) {
    const LaunchConfig config{Dim3{7, 5, 3}, Dim3{8, 4, 2}};
    std::vector<std::atomic<int>> visits(config.grid.count());
    std::atomic<int> wrong{0};
    auto* vp = visits.data();
    ASSERT_EQ(cuda::launch_blocks(config,
                                  [&, vp](const cuda::BlockContext& b) {
                                      const std::uint64_t expect =
                                          b.block_idx.x + 7u * (b.block_idx.y + 5u * b.block_idx.z);
                                      if (expect != b.linear_block || b.block_dim != Dim3{8, 4, 2} ||
                                          b.grid_dim != Dim3{7, 5, 3} || b.thread_count() != 64 ||
                                          b.shared != nullptr) {
                                          wrong.fetch_add(1);
                                      }
                                      vp[b.linear_block].fetch_add(1);
                                  }),
              Status::Success);
    EXPECT_EQ(wrong.load(), 0);
    for (const auto& v : visits) EXPECT_EQ(v.load(), 1);
}

TEST(Unravel, SplitsXFastest) {
    EXPECT_EQ(cuda::unravel(0, Dim3{4, 3, 2}), (Dim3{0, 0, 0}));
    EXPECT_EQ(cuda::unravel(5, Dim3{4, 3, 2}), (Dim3{1, 1, 0}));
    EXPECT_EQ(cuda::unravel(23, Dim3{4, 3, 2}), (Dim3{3, 2, 1}));
}

// Denormal inputs read as zero and denormal results flush to zero inside kernels,
// while the launching thread keeps its own floating-point mode.
float make_denormal() {
    const std::uint32_t bits = 0x00000100u;  // a positive subnormal
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

class FlushToZero : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FlushToZero, InsideKernelsOnly) {
    const std::size_t n = GetParam();
    volatile float denormal = make_denormal();
    volatile float tiny = 1e-30f;
    volatile float shrink = 1e-10f;
    std::vector<float> passthrough(n, -1.0f);
    std::vector<float> product(n, -1.0f);
    float* pp = passthrough.data();
    float* rp = product.data();
    const float d = denormal;
    const float t = tiny;
    const float s = shrink;
    ASSERT_EQ(cuda::launch_elements(n,
                                    [=](std::size_t i) {
                                        volatile float in = d;
                                        pp[i] = in + 0.0f;  // DAZ: the input reads as zero
                                        volatile float a = t;
                                        rp[i] = a * s;      // FTZ: the subnormal result becomes zero
                                    }),
              Status::Success);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(passthrough[i], 0.0f) << i;
        ASSERT_EQ(product[i], 0.0f) << i;
    }
    EXPECT_NE(denormal + 0.0f, 0.0f);
    EXPECT_NE(tiny * shrink, 0.0f);

    std::vector<float> block_result(64, -1.0f);
    float* bp = block_result.data();
    ASSERT_EQ(cuda::launch_blocks(LaunchConfig{Dim3{64}, Dim3{32}},
                                  [=](const cuda::BlockContext& b) {
                                      volatile float a = t;
                                      bp[b.linear_block] = a * s;
                                  }),
              Status::Success);
    for (float v : block_result) EXPECT_EQ(v, 0.0f);
    EXPECT_NE(tiny * shrink, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(SerialAndParallel, FlushToZero, ::testing::Values(8, 1u << 20));

// The host form keeps subnormals even when the calling thread runs in device mode, and
// leaves that mode as it found it.
class HostForm : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostForm, EveryIndexOnceInExactArithmetic) {
    const std::size_t n = GetParam();
    volatile float denormal = make_denormal();
    const float d = denormal;
    std::vector<float> passthrough(n, -1.0f);
    std::vector<std::atomic<std::uint8_t>> visits(n);
    float* pp = passthrough.data();
    auto* vp = visits.data();
    auto kernel = [=](std::size_t i) {
        volatile float in = d;
        pp[i] = in + 0.0f;
        vp[i].fetch_add(1, std::memory_order_relaxed);
    };
    {
        const cuda::detail::DeviceFloatMode device_mode;
        cuda::host_for_each(n, kernel);
        volatile float in = d;
        EXPECT_EQ(in + 0.0f, 0.0f);  // the caller's device mode is back
    }
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(passthrough[i], d) << i;
        ASSERT_EQ(visits[i].load(), 1) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(SerialAndParallel, HostForm, ::testing::Values(0, 8, 1u << 20));

// Chunks are sized in elements of work, so heavy indices run in parallel sooner and in
// smaller groups; the split never depends on which thread runs what.
TEST(ChunkIndices, SizedInWork) {
    const std::uint64_t workers = cuda::detail::worker_count();
    struct Case {
        std::uint64_t count;
        std::uint64_t work;
        std::uint64_t grain;
    };
    const Case cases[] = {
        {0, 1, 0},
        {1, 1u << 30, 0},
        {16384, 1, 0},
        {16385, 1, std::max<std::uint64_t>(8192, (16385 + workers * 4 - 1) / (workers * 4))},
        {4, 4096, 0},
        {5, 4096, 2},
        {4096, 0, 0},  // no work given counts as one element per index
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cuda::detail::chunk_indices(c.count, c.work), c.grain) << c.count << " x " << c.work;
    }
    const std::uint64_t many = workers * 4 * 1000;
    EXPECT_EQ(cuda::detail::chunk_indices(many, 4096), 1000u);
}

}  // namespace
