// The process-wide image-loader hook and the CUDA driver version query.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/image_io/cuda_version.hpp"
#include "core/image_io/image_loader_hook.hpp"

namespace vnh::core {
namespace {

TEST(ImageLoaderHook, WithoutALoaderTheCallFails) {
    set_image_loader(nullptr);
    EXPECT_THROW((void)load_image_cached(ImageLoadParams{}), std::bad_function_call);
}

TEST(ImageLoaderHook, TheRequestReachesTheLoaderUnchanged) {
    ImageLoadParams seen;
    int calls = 0;
    set_image_loader([&](const ImageLoadParams& params) {
        seen = params;
        ++calls;
        return Tensor::full(TensorShape({2, 3}), 7.0f, Device::CPU, DataType::Float32);
    });
    ImageLoadParams request;
    request.path = "/data/images/frame_0001.jpg";
    request.resize_factor = 4;
    request.max_width = 1600;
    request.cuda_stream = reinterpret_cast<cuda::Stream>(static_cast<std::uintptr_t>(0x1234));
    request.output_uint8 = true;
    request.skip_cache = false;
    const Tensor result = load_image_cached(request);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen.path, request.path);
    EXPECT_EQ(seen.resize_factor, 4);
    EXPECT_EQ(seen.max_width, 1600);
    EXPECT_EQ(seen.cuda_stream, request.cuda_stream);
    EXPECT_TRUE(seen.output_uint8);
    EXPECT_FALSE(seen.skip_cache);
    ASSERT_TRUE(result.is_valid());
    EXPECT_EQ(result.shape()[1], 3u);

    // A later call replaces the loader; what it throws passes through.
    set_image_loader([](const ImageLoadParams&) -> Tensor { throw std::runtime_error("cache full"); });
    try {
        (void)load_image_cached(request);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cache full");
    }
    set_image_loader(nullptr);
}

TEST(CudaVersion, FieldsFollowTheDriverVersion) {
    const CudaVersionInfo current = cuda_version_info_from(12080);
    EXPECT_EQ(current.major, 12);
    EXPECT_EQ(current.minor, 8);
    EXPECT_TRUE(current.meets_minimum);
    EXPECT_FALSE(current.query_failed);
    const CudaVersionInfo older = cuda_version_info_from(12060);
    EXPECT_EQ(older.minor, 6);
    EXPECT_FALSE(older.meets_minimum);
    const CudaVersionInfo newer = cuda_version_info_from(13000);
    EXPECT_EQ(newer.major, 13);
    EXPECT_EQ(newer.minor, 0);
    EXPECT_TRUE(newer.meets_minimum);
}

TEST(CudaVersion, TheHostDeviceRuntimeAnswersTheQuery) {
    const CudaVersionInfo info = check_cuda_version();
    EXPECT_FALSE(info.query_failed);
    EXPECT_EQ(info.driver_version, info.major * 1000 + info.minor * 10);
    EXPECT_EQ(info.meets_minimum, info.driver_version >= 12080);
    EXPECT_GT(info.major, 0);
}

} // namespace
} // namespace vnh::core
