#include <gtest/gtest.h>

#include "core/cuda/memory_pool.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_storage.hpp"

namespace vnh::core {
namespace {

// Shuts the process's pool down: this program holds only this test.
TEST(TensorStorageShutdownTest, FreesAfterShutdownGoNowhere) {
    Tensor::set_memory_pool_iteration(0);
    CudaMemoryPool* live = try_live_cuda_memory_pool();
    ASSERT_NE(live, nullptr);
    void* block = live->allocate(1024, nullptr);
    ASSERT_NE(block, nullptr);

    Tensor::shutdown_memory_pool();
    EXPECT_EQ(try_live_cuda_memory_pool(), nullptr);
    EXPECT_TRUE(live->is_shut_down());
    safe_cuda_pool_deallocate(block, nullptr); // skipped rather than sent to a dead pool
    Tensor::shutdown_memory_pool();            // a second shutdown finds nothing to do

    CudaMemoryPool& again = live_cuda_memory_pool();
    EXPECT_EQ(try_live_cuda_memory_pool(), &again);
}

} // namespace
} // namespace vnh::core
