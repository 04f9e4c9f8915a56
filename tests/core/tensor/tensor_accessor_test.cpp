#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/tensor/tensor_accessor.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace testing;

TEST(TensorAccessorTest, ReadsAndWritesElementsByIndex) {
    Tensor t = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3});
    auto a = t.accessor<float, 2>();
    EXPECT_EQ(a(1, 2), 6.0f);
    EXPECT_EQ(a(0, 1), 2.0f);
    a(1, 0) = 40.0f;
    EXPECT_THAT(values_of<float>(t), ElementsAre(1, 2, 3, 40, 5, 6));
    EXPECT_THAT(a.sizes(), ElementsAre(2, 3));
    Tensor i = ints({7, 8, 9}, TensorShape{3});
    EXPECT_EQ((i.accessor<int, 1>()(2)), 9);
}

TEST(TensorAccessorTest, Rejections) {
    Tensor t = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3});
    Tensor on_device = floats({1, 2}, TensorShape{2}, Device::CUDA);
    Tensor transposed = t.transpose(0, 1);
    Tensor invalid;
    struct Case {
        std::function<void()> call;
        const char* condition;
        const char* message;
    };
    const std::vector<Case> cases{
        {[&] { (void)invalid.accessor<float, 1>(); }, "is_valid()", "accessor() requires a valid tensor"},
        {[&] { (void)on_device.accessor<float, 1>(); }, "device_ == Device::CPU", "accessor() only works on CPU tensors"},
        {[&] { (void)t.accessor<float, 1>(); }, "shape_.rank() == N",
         "accessor() rank does not match the requested accessor rank"},
        {[&] { (void)transposed.accessor<float, 2>(); }, "is_contiguous()",
         "accessor() only works on contiguous tensors"},
        {[&] { (void)t.accessor<float, 2>()(2, 0); }, "idx_array[i] < sizes_[i]", "TensorAccessor index is out of bounds"},
        {[&] { (void)t.accessor<float, 2>()(0, -1); }, "idx_array[i] < sizes_[i]",
         "TensorAccessor index is out of bounds"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text(c.call), StartsWith(contract_prefix(c.condition, c.message)));
    }
}

} // namespace
} // namespace vnh::core
