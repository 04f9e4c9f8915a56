#include <gtest/gtest.h>

#include <stdexcept>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/cuda/cuda_stream_guard.hpp"
#include "core/cuda/memory_pool.hpp"

namespace vnh::core {
namespace {

class StreamGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (cuda::Stream& stream : streams_) {
            ASSERT_EQ(cuda::stream_create(&stream), cuda::Status::Success);
        }
        setCurrentCUDAStream(nullptr);
    }
    void TearDown() override {
        setCurrentCUDAStream(nullptr);
        for (cuda::Stream stream : streams_) {
            CudaMemoryPool::instance().release_stream(stream);
            EXPECT_EQ(cuda::stream_destroy(stream), cuda::Status::Success);
        }
    }
    cuda::Stream streams_[3] = {};
};

TEST_F(StreamGuardTest, GuardRestoresOnEveryExit) {
    setCurrentCUDAStream(streams_[0]);
    {
        CudaStreamGuard guard(streams_[1]);
        EXPECT_EQ(getCurrentCUDAStream(), streams_[1]);
        EXPECT_EQ(guard.saved_stream(), streams_[0]);
    }
    EXPECT_EQ(getCurrentCUDAStream(), streams_[0]);
    try {
        CudaStreamGuard guard(streams_[2]);
        throw std::runtime_error("launch failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(getCurrentCUDAStream(), streams_[0]);
}

TEST_F(StreamGuardTest, OptionalGuardEngagedTwiceRestoresTheFirstSavedStream) {
    setCurrentCUDAStream(streams_[0]);
    {
        OptionalCudaStreamGuard guard;
        EXPECT_FALSE(guard.engaged());
        guard.engage(streams_[1]);
        guard.engage(streams_[2]);
        EXPECT_EQ(getCurrentCUDAStream(), streams_[2]);
    }
    EXPECT_EQ(getCurrentCUDAStream(), streams_[0]);

    {
        OptionalCudaStreamGuard idle; // never engaged: ending it changes nothing
        setCurrentCUDAStream(streams_[1]);
    }
    EXPECT_EQ(getCurrentCUDAStream(), streams_[1]);
}

} // namespace
} // namespace vnh::core
