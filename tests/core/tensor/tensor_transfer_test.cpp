#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <functional>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/cuda/cuda_stream_context.hpp"
#include "core/tensor/half.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "core/tensor/tensor_streams.hpp"
#include "core/log_capture.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace testing;

// A stream owned by the test.
Device other(Device device) {
    return device == Device::CPU ? Device::CUDA : Device::CPU;
}

class TensorTransferTest : public ::testing::TestWithParam<Device> {
protected:
    Device device() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothDevices, TensorTransferTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return std::string(device_name(info.param)); });

TEST_P(TensorTransferTest, ToOwnDeviceIsADeepCopy) {
    OwnedStream stream;
    Tensor source = floats({1, 2, 3}, TensorShape{3}, device());
    for (const cuda::Stream s : {cuda::Stream{}, stream.get()}) {
        const Tensor copy = source.to(device(), s);
        EXPECT_EQ(copy.device(), device());
        EXPECT_FALSE(copy.shares_storage_with(source));
        EXPECT_NE(copy.data_ptr(), source.data_ptr());
        EXPECT_THAT(values_of<float>(copy), ElementsAre(1, 2, 3));
    }
}

TEST_P(TensorTransferTest, ToOtherDeviceMovesValuesInLogicalOrder) {
    const Tensor source = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, device());
    for (const Tensor& view : {source, source.t(), source.unsqueeze(0).transpose(0, 2)}) {
        const Tensor moved = view.to(other(device()));
        EXPECT_EQ(moved.device(), other(device()));
        EXPECT_TRUE(moved.is_contiguous());
        EXPECT_EQ(moved.shape(), view.shape());
        EXPECT_EQ(values_of<float>(moved), values_of<float>(view));
    }
    const Tensor empty = Tensor::empty(TensorShape{0, 2}, device());
    const Tensor moved_empty = empty.to(other(device()));
    EXPECT_EQ(moved_empty.device(), other(device()));
    EXPECT_EQ(moved_empty.shape(), (TensorShape{0, 2}));
}

TEST_P(TensorTransferTest, ToWithStreamMakesItTheResultsHomeStream) {
    OwnedStream stream;
    const Tensor source = floats({1, 2}, TensorShape{2}, device());
    const Tensor moved = source.to(other(device()), stream.get());
    EXPECT_EQ(moved.stream(), stream.get());
    EXPECT_EQ(cuda::stream_synchronize(stream.get()), cuda::Status::Success);
    EXPECT_THAT(values_of<float>(moved), ElementsAre(1, 2));
}

TEST(TensorTransferUploadTest, PageableAndPinnedStridedHostTensorsUpload) {
    const std::vector<float> values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    Tensor pageable = Tensor::empty_unpinned(TensorShape{2, 3, 2});
    std::memcpy(pageable.data_ptr(), values.data(), values.size() * sizeof(float));
    const Tensor pinned = tensor_of(values, TensorShape{2, 3, 2}, Device::CPU, DataType::Float32).contiguous();
    for (const Tensor& host : {pageable, Tensor::empty(TensorShape{2, 3, 2}, Device::CPU).copy_from(pinned)}) {
        const Tensor permuted = host.permute({2, 0, 1});
        const Tensor uploaded = permuted.to(Device::CUDA);
        EXPECT_EQ(uploaded.device(), Device::CUDA);
        EXPECT_THAT(values_of<float>(uploaded), ElementsAre(0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11));
    }
}

TEST_P(TensorTransferTest, PageableHostCopyHasTheValues) {
    const Tensor source = floats({1, 2, 3, 4}, TensorShape{2, 2}, device());
    const Tensor host = source.t().to_pageable_host();
    EXPECT_EQ(host.device(), Device::CPU);
    EXPECT_THAT(values_of<float>(host), ElementsAre(1, 3, 2, 4));
    EXPECT_THAT(thrown_text([] { (void)Tensor().to_pageable_host(); }),
                StartsWith(contract_prefix("is_valid()", "pageable host transfer requires a valid tensor")));
}

TEST(TensorTransferPrefaultTest, TouchesLargeBuffersAndIgnoresSmallOnes) {
    prefault_pageable_host_memory(nullptr, std::uint64_t{1} << 30);
    std::vector<unsigned char> small(100, 7);
    prefault_pageable_host_memory(small.data(), small.size());
    EXPECT_EQ(small[0], 7);
    const std::uint64_t bytes = (std::uint64_t{64} << 20) + 100;
    std::vector<unsigned char> large(bytes, 7);
    prefault_pageable_host_memory(large.data(), bytes);
    EXPECT_EQ(large[0], 0);
    EXPECT_EQ(large[4096], 0);
    EXPECT_EQ(large[4097], 7);
    EXPECT_EQ(large[bytes - 100], 0); // the first byte of the last, partial page
}

TEST_P(TensorTransferTest, VectorReadBackConvertsWhereAllowed) {
    const Tensor longs = tensor_of<std::int64_t>({1, 2, 3}, TensorShape{3}, device(), DataType::Int64);
    EXPECT_THAT(longs.to_vector(), ElementsAre(1.0f, 2.0f, 3.0f));
    EXPECT_THAT(longs.to_vector_int(), ElementsAre(1, 2, 3));
    EXPECT_THAT(longs.to_vector_int64(), ElementsAre(1, 2, 3));
    const Tensor flags = tensor_of<std::uint8_t>({0, 1, 1}, TensorShape{3}, device(), DataType::Bool);
    EXPECT_THAT(flags.to_vector_int(), ElementsAre(0, 1, 1));
    EXPECT_THAT(flags.to_vector_uint8(), ElementsAre(0, 1, 1));
    EXPECT_THAT(flags.to_vector_bool(), ElementsAre(false, true, true));
    const Tensor bytes = tensor_of<std::uint8_t>({0, 2, 255}, TensorShape{3}, device(), DataType::UInt8);
    EXPECT_THAT(bytes.to_vector_bool(), ElementsAre(false, true, true));
    EXPECT_THAT(bytes.to_vector_uint8(), ElementsAre(0, 2, 255));
    const Tensor matrix = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, device());
    EXPECT_THAT(matrix.t().to_vector(), ElementsAre(1, 4, 2, 5, 3, 6));
}

TEST_P(TensorTransferTest, VectorReadBackRefusesOtherTypes) {
    const Tensor halves = tensor_of<half>({half(1.0f)}, TensorShape{1}, device(), DataType::Float16);
    const Tensor single = floats({1}, TensorShape{1}, device());
    const Tensor ints = tensor_of<std::int32_t>({1}, TensorShape{1}, device(), DataType::Int32);
    struct Case {
        std::function<void()> call;
        std::string expected;
    };
    const Case cases[] = {
        {[&] { (void)halves.to_vector(); },
         contract_prefix("dtype_ == DataType::Float32", "to_vector encountered an unsupported dtype")},
        {[&] { (void)single.to_vector_int(); },
         contract_prefix("dtype_ == DataType::Int32", "to_vector_int supports only Int32, Int64, and Bool")},
        {[&] { (void)ints.to_vector_int64(); },
         contract_prefix("dtype_ == DataType::Int64", "to_vector_int64 requires Int64 dtype")},
        {[&] { (void)single.to_vector_uint8(); },
         contract_prefix("dtype_ == DataType::UInt8 || dtype_ == DataType::Bool",
                         "to_vector_uint8 requires UInt8 or Bool dtype")},
        {[&] { (void)single.to_vector_bool(); },
         contract_prefix("dtype_ == DataType::Bool || dtype_ == DataType::UInt8",
                         "to_vector_bool requires Bool or UInt8 dtype")},
        {[] { (void)Tensor().to_vector(); }, contract_prefix("is_valid()", "to_vector requires a valid tensor")},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text(c.call), StartsWith(c.expected));
    }
}

TEST_P(TensorTransferTest, EmptyTensorsTestTheTypeOnlyInTheStrictReaders) {
    const Tensor empty_halves = Tensor::empty(TensorShape{0}, device(), DataType::Float16);
    EXPECT_THAT(empty_halves.to_vector(), IsEmpty());
    EXPECT_THAT(empty_halves.to_vector_int(), IsEmpty());
    const Tensor empty_floats = Tensor::empty(TensorShape{0}, device(), DataType::Float32);
    EXPECT_THAT(thrown_text([&] { (void)empty_floats.to_vector_int64(); }),
                StartsWith(contract_prefix("dtype_ == DataType::Int64", "to_vector_int64 requires Int64 dtype")));
    EXPECT_THAT(thrown_text([&] { (void)empty_floats.to_vector_uint8(); }), StartsWith("VNH boundary contract failed"));
    EXPECT_THAT(thrown_text([&] { (void)empty_floats.to_vector_bool(); }), StartsWith("VNH boundary contract failed"));
}

TEST_P(TensorTransferTest, ItemConvertsEveryTypeButHalf) {
    EXPECT_EQ(tensor_of<std::uint32_t>({4294967295U}, TensorShape{1}, device(), DataType::UInt32).item(),
              4294967296.0f);
    EXPECT_EQ(tensor_of<std::int32_t>({-5}, TensorShape{1}, device(), DataType::Int32).item(), -5.0f);
    EXPECT_EQ(tensor_of<std::int64_t>({-7}, TensorShape{1, 1}, device(), DataType::Int64).item(), -7.0f);
    EXPECT_EQ(tensor_of<std::uint8_t>({1}, TensorShape{1}, device(), DataType::Bool).item(), 1.0f);
    EXPECT_EQ(tensor_of<std::uint8_t>({200}, TensorShape{1}, device(), DataType::UInt8).item(), 200.0f);
    EXPECT_EQ(floats({2.5f}, TensorShape{}, device()).item(), 2.5f);
    EXPECT_THAT(thrown_text([&] { (void)floats({1, 2}, TensorShape{2}, device()).item(); }),
                StartsWith(contract_prefix("numel() == 1", "item requires exactly one element")));
    EXPECT_THAT(thrown_text([&] { (void)tensor_of<half>({half(1.0f)}, TensorShape{1}, device(), DataType::Float16).item(); }),
                StartsWith(contract_prefix("false", "item encountered an unsupported dtype")));
    EXPECT_THAT(thrown_text([] { (void)Tensor().item(); }),
                StartsWith(contract_prefix("is_valid()", "item requires a valid tensor")));
}

TEST_P(TensorTransferTest, TypedItemReadsAndNarrowsWithRangeTest) {
    const auto longs = [&](std::int64_t v) {
        return tensor_of<std::int64_t>({v}, TensorShape{1, 1, 1}, device(), DataType::Int64);
    };
    EXPECT_EQ(longs(2147483647).item<int>(), 2147483647);
    EXPECT_EQ(longs(-2147483648LL).item<int>(), INT32_MIN);
    EXPECT_EQ(longs(1LL << 40).item<std::int64_t>(), 1LL << 40);
    const std::string narrow =
        contract_prefix("value >= static_cast<int64_t>(std::numeric_limits<T>::min()) && value <= "
                        "static_cast<int64_t>(std::numeric_limits<T>::max())",
                        "item<int>() cannot narrow an out-of-range Int64 scalar");
    EXPECT_THAT(thrown_text([&] { (void)longs(2147483648LL).item<int>(); }), StartsWith(narrow));
    EXPECT_THAT(thrown_text([&] { (void)longs(-2147483649LL).item<int>(); }), StartsWith(narrow));
    const Tensor ints = tensor_of<std::int32_t>({-3}, TensorShape{1}, device(), DataType::Int32);
    EXPECT_EQ(ints.item<int>(), -3);
    const std::string mismatch = "item<T>(): dtype mismatch - tensor is int32, but requested incompatible type T";
    EXPECT_EQ(thrown_text([&] { (void)ints.item<float>(); }), mismatch);
    EXPECT_EQ(thrown_text([&] { (void)ints.item<std::int64_t>(); }), mismatch);
    EXPECT_EQ(floats({4.5f}, TensorShape{1}, device()).item<float>(), 4.5f);
    EXPECT_EQ(thrown_text([&] { (void)floats({1, 2}, TensorShape{2}, device()).item<float>(); }),
              "item<T>() requires single-element tensor, got 2 elements");
    EXPECT_EQ(thrown_text([&] { (void)Tensor::empty(TensorShape{0}, device()).item<float>(); }),
              "item<T>() requires single-element tensor, got 0 elements");
    EXPECT_EQ(thrown_text([] { (void)Tensor().item<float>(); }), "item<T>() called on invalid tensor");
}

TEST(TensorTransferItemTest, DeferredTensorIsEvaluatedFirst) {
    const Tensor deferred = detail::TensorInternals::make_deferred_expr_tensor(
        TensorShape{1}, Device::CPU, DataType::Float32, [] { return floats({6.0f}, TensorShape{1}); });
    EXPECT_EQ(deferred.item<float>(), 6.0f);
    EXPECT_FALSE(deferred.is_deferred());
}

TEST(TensorTransferStreamTest, SetStreamChangesTheHomeStream) {
    OwnedStream first;
    OwnedStream second;
    Tensor t = floats({1, 2}, TensorShape{2}, Device::CUDA);
    t.set_stream(first.get());
    EXPECT_EQ(t.stream(), first.get());
    t.set_stream(first.get());
    EXPECT_EQ(t.stream(), first.get());
    t.set_stream(second.get());
    EXPECT_EQ(t.stream(), second.get());
    Tensor host = floats({1}, TensorShape{1});
    host.set_stream(second.get());
    EXPECT_EQ(host.stream(), second.get());
    t.sync_to_stream(second.get());
    t.sync_to_stream(first.get());
    EXPECT_EQ(t.stream(), second.get());
    t.set_stream(nullptr);
}

TEST(TensorTransferStreamTest, NonOwningDeviceTensorStillGetsTheNewHomeStream) {
    OwnedStream stream;
    Tensor owner = floats({1, 2}, TensorShape{2}, Device::CUDA);
    Tensor foreign(owner.data_ptr(), TensorShape{2}, Device::CUDA, DataType::Float32);
    foreign.set_stream(stream.get());
    foreign.set_stream(nullptr);
    EXPECT_EQ(foreign.stream(), nullptr);
    foreign.record_stream(stream.get());
}

TEST(TensorTransferStreamTest, NonOwningWarningsAreWrittenOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            OwnedStream a;
            OwnedStream b;
            Tensor owner = floats({1, 2}, TensorShape{2}, Device::CUDA);
            Tensor foreign(owner.data_ptr(), TensorShape{2}, Device::CUDA, DataType::Float32);
            testing::LogCapture log;
            foreign.set_stream(a.get());
            foreign.set_stream(b.get());
            foreign.set_stream(nullptr);
            foreign.record_stream(a.get());
            foreign.record_stream(b.get());
            const auto set_count =
                log.starting_with("set_stream cannot rehome non-owning CUDA tensor storage (data=").size();
            const auto record_count =
                log.starting_with("record_stream ignored for non-owning CUDA tensor with null home stream (data=").size();
            std::exit(set_count == 1 && record_count == 1 && foreign.stream() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TensorTransferStreamTest, StreamMembersNeedAValidTensor) {
    Tensor invalid;
    EXPECT_THAT(thrown_text([&] { invalid.set_stream(nullptr); }),
                StartsWith(contract_prefix("is_valid()", "set_stream requires a valid tensor")));
    EXPECT_THAT(thrown_text([&] { invalid.record_stream(nullptr); }),
                StartsWith(contract_prefix("is_valid()", "record_stream requires a valid tensor")));
    EXPECT_THAT(thrown_text([&] { invalid.sync_to_stream(nullptr); }),
                StartsWith(contract_prefix("is_valid()", "sync_to_stream requires a valid tensor")));
    EXPECT_THAT(thrown_text([&] { (void)invalid.to(Device::CUDA); }),
                StartsWith(contract_prefix("is_valid()", "device transfer requires a valid tensor")));
    EXPECT_THAT(thrown_text([&] { (void)prepare_inputs_for_stream({&invalid}); }),
                StartsWith(contract_prefix("input != nullptr && input->is_valid()",
                                           "stream preparation requires valid tensor inputs")));
}

TEST(TensorTransferStreamTest, PrepareInputsPicksRequestedThenCurrentThenHomeStream) {
    OwnedStream home;
    OwnedStream current;
    Tensor t = floats({1}, TensorShape{1}, Device::CUDA);
    t.set_stream(home.get());
    EXPECT_EQ(prepare_inputs_for_stream({&t}), home.get());
    EXPECT_EQ(prepare_inputs_for_stream({&t}, nullptr), nullptr);
    {
        CurrentCudaStreamGuard guard(current.get());
        EXPECT_EQ(prepare_inputs_for_stream({&t}), current.get());
        EXPECT_EQ(prepare_inputs_for_stream({&t}, home.get()), home.get());
    }
    EXPECT_EQ(t.stream(), home.get());
    t.set_stream(nullptr);
}

} // namespace
} // namespace vnh::core
