#include "core/tensor/index_dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/cuda_breadcrumbs.hpp"
#include "tests/core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

std::string newest_tag() {
    const auto crumbs = cuda_breadcrumbs_most_recent_first();
    return crumbs.empty() || crumbs.front().op == nullptr ? std::string() : std::string(crumbs.front().op);
}

float subnormal() {
    const std::uint32_t bits = 0x00000100u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Copies a subnormal through an add: kept in exact arithmetic, read as zero under DAZ.
struct PassThrough {
    float value;
    float* out;
    std::atomic<std::uint8_t>* visits;
    void operator()(std::uint64_t i) const noexcept {
        volatile float in = value;
        out[i] = in + 0.0f;
        visits[i].fetch_add(1, std::memory_order_relaxed);
    }
};

struct DispatchCase {
    Device device;
    std::uint64_t count;
    std::uint64_t work;
};

class IndexDispatch : public ::testing::TestWithParam<DispatchCase> {};

// Host tensors get exact arithmetic, device tensors the device's flushing; every index
// runs once on either, and only the device launch leaves a launch-check breadcrumb.
TEST_P(IndexDispatch, EveryIndexOnceInTheDevicesArithmetic) {
    const DispatchCase c = GetParam();
    std::vector<float> out(c.count, -1.0f);
    std::vector<std::atomic<std::uint8_t>> visits(c.count);
    clear_cuda_breadcrumbs_for_testing();
    tensor_ops::for_each_index(c.device, nullptr, c.count, PassThrough{subnormal(), out.data(), visits.data()},
                               "test.index_dispatch", c.work);
    const float expected = c.device == Device::CUDA ? 0.0f : subnormal();
    for (std::uint64_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(out[i], expected) << i;
        ASSERT_EQ(visits[i].load(), 1) << i;
    }
    const bool launched = c.device == Device::CUDA && c.count > 0;
    EXPECT_EQ(newest_tag(), launched ? "test.index_dispatch" : "");
}

INSTANTIATE_TEST_SUITE_P(Devices, IndexDispatch,
                         ::testing::Values(DispatchCase{Device::CPU, 0, 1}, DispatchCase{Device::CPU, 100, 1},
                                           DispatchCase{Device::CPU, 1 << 20, 1}, DispatchCase{Device::CPU, 300, 4096},
                                           DispatchCase{Device::CUDA, 0, 1}, DispatchCase{Device::CUDA, 100, 1},
                                           DispatchCase{Device::CUDA, 1 << 20, 1},
                                           DispatchCase{Device::CUDA, 300, 4096}));

} // namespace
} // namespace vnh::core
