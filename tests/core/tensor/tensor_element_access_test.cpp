#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <span>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/tensor/tensor.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace testing;

class ElementAccessTest : public ::testing::TestWithParam<Device> {
protected:
    Device device() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(BothDevices, ElementAccessTest, ::testing::Values(Device::CPU, Device::CUDA),
                         [](const auto& info) { return std::string(device_name(info.param)); });

TEST_P(ElementAccessTest, ConstAtReadsThroughTheStrides) {
    const Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, device());
    const Tensor view = base.transpose(0, 1);
    for (std::uint64_t i = 0; i < 3; ++i) {
        for (std::uint64_t j = 0; j < 2; ++j) {
            EXPECT_EQ(view.at({i, j}), base.at({j, i}));
        }
    }
    EXPECT_EQ(view.at({2, 1}), 6.0f);
    const Tensor row = base.slice(0, 1, 2);
    EXPECT_EQ(row.at({0, 1}), 5.0f);
}

TEST_P(ElementAccessTest, ConstAtRejections) {
    const Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, device());
    EXPECT_THAT(thrown_text([&] { (void)base.at({1}); }),
                StartsWith(contract_prefix("indices.size() == shape_.rank()", "at() index rank mismatch")));
    EXPECT_THAT(thrown_text([&] { (void)base.at({2, 0}); }),
                StartsWith(contract_prefix("idx_vec[i] < shape_[i]",
                                           "at() index 2 is out of bounds for dimension 0 of size 2")));
    const Tensor ints_tensor = ints({1, 2}, TensorShape{2}, device());
    EXPECT_THAT(thrown_text([&] { (void)ints_tensor.at({0}); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32", "at() requires Float32")));
    const Tensor invalid;
    EXPECT_THAT(thrown_text([&] { (void)invalid.at({}); }),
                StartsWith(contract_prefix("is_valid()", "at() requires a valid tensor")));
}

TEST(ElementAccess, MutableAtWritesThroughTheView) {
    Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3});
    Tensor view = base.transpose(0, 1);
    view.at({2, 0}) = 30.0f;
    EXPECT_THAT(values_of<float>(base), ElementsAre(1, 2, 30, 4, 5, 6));
}

TEST(ElementAccess, MutableAtRejections) {
    Tensor base = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3});
    EXPECT_THAT(thrown_text([&] { (void)base.at({1}); }),
                StartsWith(contract_prefix("indices.size() == shape_.rank()", "mutable at() index rank mismatch")));
    EXPECT_THAT(thrown_text([&] { (void)base.at({0, 3}); }),
                StartsWith(contract_prefix("idx_vec[i] < shape_[i]",
                                           "at() index 3 is out of bounds for dimension 1 of size 3")));
    Tensor on_device = floats({7, 8}, TensorShape{2}, Device::CUDA);
    EXPECT_THAT(thrown_text([&] { (void)on_device.at({0}); }),
                StartsWith(contract_prefix("device_ == Device::CPU",
                                           "mutable at() cannot return a host reference to CUDA memory")));
    const Tensor& read_only = on_device;
    EXPECT_EQ(read_only.at({1}), 8.0f);
    Tensor invalid;
    EXPECT_THAT(thrown_text([&] { (void)invalid.at({}); }),
                StartsWith(contract_prefix("is_valid()", "mutable at() requires a valid tensor")));
    Tensor int_tensor = ints({1}, TensorShape{1});
    EXPECT_THAT(thrown_text([&] { (void)int_tensor.at({0}); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32", "mutable at() requires Float32")));
}

TEST_P(ElementAccessTest, SetBoolThenGetBool) {
    Tensor flags = Tensor::from_vector(std::vector<bool>{false, false, false, false}, TensorShape{2, 2}, device());
    flags.set_bool({1, 0}, true);
    EXPECT_TRUE(flags.get_bool({1, 0}));
    EXPECT_FALSE(flags.get_bool({0, 1}));
    EXPECT_THAT(raw_values<std::uint8_t>(flags), ElementsAre(0, 0, 1, 0));
    const std::vector<std::uint64_t> index{1, 0};
    flags.set_bool(std::span<const std::uint64_t>(index), false);
    EXPECT_FALSE(flags.get_bool(std::span<const std::uint64_t>(index)));
}

TEST_P(ElementAccessTest, GetBoolTreatsAnyNonZeroByteAsTrue) {
    const Tensor bytes = tensor_of<std::uint8_t>({0, 7}, TensorShape{2}, device(), DataType::Bool);
    EXPECT_FALSE(bytes.get_bool({0}));
    EXPECT_TRUE(bytes.get_bool({1}));
}

TEST_P(ElementAccessTest, BoolAccessRejections) {
    Tensor flags = Tensor::from_vector(std::vector<bool>{true, false}, TensorShape{2}, device());
    Tensor values = floats({1, 2}, TensorShape{2}, device());
    Tensor bytes = tensor_of<std::uint8_t>({1, 0}, TensorShape{2}, device(), DataType::UInt8);
    struct Case {
        std::function<void()> call;
        const char* condition;
        const char* message;
    };
    const std::vector<Case> cases{
        {[&] { (void)values.get_bool({0}); }, "dtype_ == DataType::Bool", "get_bool requires Bool dtype"},
        {[&] { (void)bytes.get_bool({0}); }, "dtype_ == DataType::Bool", "get_bool requires Bool dtype"},
        {[&] { (void)flags.get_bool({0, 0}); }, "indices.size() == shape_.rank()", "get_bool index rank mismatch"},
        {[&] { (void)flags.get_bool({2}); }, "indices[i] < shape_[i]", "get_bool index is out of bounds"},
        {[&] { (void)Tensor().get_bool({}); }, "is_valid()", "get_bool requires a valid tensor"},
        {[&] { values.set_bool({0}, true); }, "dtype_ == DataType::Bool", "set_bool requires Bool dtype"},
        {[&] { flags.set_bool({}, true); }, "indices.size() == shape_.rank()", "set_bool index rank mismatch"},
        {[&] { flags.set_bool({5}, true); }, "indices[i] < shape_[i]", "set_bool index is out of bounds"},
        {[&] { Tensor().set_bool({}, true); }, "is_valid()", "set_bool requires a valid tensor"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(thrown_text(c.call), StartsWith(contract_prefix(c.condition, c.message)));
    }
    EXPECT_THAT(raw_values<std::uint8_t>(flags), ElementsAre(1, 0));
}

TEST_P(ElementAccessTest, CountNonzeroByType) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(floats({0.0f, -0.0f, nan, 2.0f}, TensorShape{4}, device()).count_nonzero(), 2u);
    EXPECT_EQ(ints({0, 3, -1, 0}, TensorShape{4}, device()).count_nonzero(), 2u);
    EXPECT_EQ(tensor_of<std::uint8_t>({0, 9, 1}, TensorShape{3}, device(), DataType::UInt8).count_nonzero(), 2u);
    EXPECT_EQ(Tensor::from_vector(std::vector<bool>{true, false, true}, TensorShape{3}, device()).count_nonzero(),
              2u);
    EXPECT_EQ(tensor_of<std::int64_t>({0, 5, 0, -7}, TensorShape{4}, device(), DataType::Int64).count_nonzero(), 2u);
    const Tensor halves = floats({0.0f, 1.5f, 0.0f}, TensorShape{3}, device()).to(DataType::Float16);
    EXPECT_EQ(halves.count_nonzero(), 1u);
}

TEST_P(ElementAccessTest, CountNonzeroOfViewsAndEmptyTensors) {
    const Tensor base = floats({0, 1, 0, 2, 3, 0}, TensorShape{2, 3}, device());
    EXPECT_EQ(base.transpose(0, 1).slice(0, 1, 3).count_nonzero(), 2u);
    EXPECT_EQ(floats({5}, TensorShape{1}, device()).expand({4}).count_nonzero(), 4u);
    EXPECT_EQ(Tensor::empty(TensorShape{0, 3}, device()).count_nonzero(), 0u);
    EXPECT_THAT(thrown_text([] { (void)Tensor().count_nonzero(); }),
                StartsWith(contract_prefix("is_valid()", "count_nonzero requires a valid tensor")));
}

TEST_P(ElementAccessTest, FromVectorFactories) {
    const Tensor f = Tensor::from_vector(std::vector<float>{1.5f, -2.0f}, TensorShape{2}, device());
    EXPECT_EQ(f.dtype(), DataType::Float32);
    EXPECT_THAT(values_of<float>(f), ElementsAre(1.5f, -2.0f));
    const Tensor i = Tensor::from_vector(std::vector<int>{4, 5, 6}, TensorShape{3, 1}, device());
    EXPECT_EQ(i.dtype(), DataType::Int32);
    EXPECT_THAT(values_of<int>(i), ElementsAre(4, 5, 6));
    const Tensor b = Tensor::from_vector(std::vector<bool>{true, false, true}, TensorShape{3}, device());
    EXPECT_EQ(b.dtype(), DataType::Bool);
    EXPECT_THAT(raw_values<std::uint8_t>(b), ElementsAre(1, 0, 1));
    const Tensor none = Tensor::from_vector(std::vector<float>{}, TensorShape{0}, device());
    EXPECT_EQ(none.numel(), 0u);
    EXPECT_THAT(
        thrown_text([&] { (void)Tensor::from_vector(std::vector<float>(5, 1.0f), TensorShape{2, 3}, device()); }),
        StartsWith(contract_prefix("shape.elements() == data.size()",
                                   "from_vector shape has 6 elements but input has 5")));
    EXPECT_THAT(thrown_text([&] { (void)Tensor::from_vector(std::vector<bool>{true}, TensorShape{2}, device()); }),
                ::testing::HasSubstr("from_vector<bool> shape does not match the input length"));
}

} // namespace
} // namespace vnh::core
