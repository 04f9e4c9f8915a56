#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/cuda/runtime/device_runtime.hpp"
#include "core/tensor/tensor.hpp"
#include "core/tensor/tensor_contract.hpp"
#include "core/tensor/tensor_error.hpp"
#include "core/tensor/tensor_internals.hpp"
#include "tensor_test_support.hpp"

namespace vnh::core {
namespace {

using detail::TensorInternals;
using ::testing::StartsWith;
using namespace testing;

TEST(TensorTextTest, TextForms) {
    EXPECT_EQ(Tensor{}.str(), "Tensor(invalid)");
    const Tensor matrix = Tensor::empty(TensorShape{2, 3}, Device::CUDA, DataType::Float32);
    EXPECT_EQ(matrix.str(), "Tensor(shape=[2, 3], device=cuda, dtype=float32, owned, refcount=1)");
    const Tensor shared(matrix);
    EXPECT_EQ(matrix.str(), "Tensor(shape=[2, 3], device=cuda, dtype=float32, owned, refcount=2)");
    EXPECT_EQ(Tensor::empty(TensorShape{}, Device::CPU, DataType::Bool, false).str(),
              "Tensor(shape=[], device=cpu, dtype=bool, owned, refcount=1)");
    float storage[4] = {};
    EXPECT_EQ(Tensor(storage, TensorShape{4}, Device::CPU, DataType::Float32).str(),
              "Tensor(shape=[4], device=cpu, dtype=float32, view)");
    EXPECT_EQ(Tensor::zeros_direct(TensorShape{1, 2}, 1, Device::CUDA, DataType::Int32).str(),
              "Tensor(shape=[1, 2], device=cuda, dtype=int32, owned, refcount=1, external=cuda.direct)");
}

TEST(TensorTextTest, BoundaryContractMessages) {
    const Tensor ints = Tensor::empty(TensorShape{2}, Device::CPU, DataType::Int32, false);
    EXPECT_THAT(thrown_text([&] {
                    tensor_contract::require_dtype(ints, {DataType::Float32, DataType::Float16}, "op", "x");
                }),
                StartsWith(contract_prefix("tensor dtype is allowed",
                                           "op: dtype mismatch [expected=float32|float16] (x=Tensor(shape=[2], "
                                           "device=cpu, dtype=int32, owned, refcount=1))")));
    EXPECT_NO_THROW(tensor_contract::require_dtype(ints, DataType::Int32, "op", "x"));

    const Tensor matrix = Tensor::empty(TensorShape{2, 3}, Device::CUDA, DataType::Float32);
    EXPECT_THAT(thrown_text([&] { tensor_contract::require_shape(matrix, TensorShape{3, 2}, "mm", "left"); }),
                StartsWith(contract_prefix("tensor shape matches expected shape",
                                           "mm: shape mismatch [expected=[3, 2]] (left=" + matrix.str() + ")")));
    EXPECT_THAT(thrown_text([&] { tensor_contract::require_shape(matrix, ints, "add", "a", "b"); }),
                StartsWith(contract_prefix("tensor shapes match",
                                           "add: shape mismatch (a=" + matrix.str() + ", b=" + ints.str() + ")")));
    EXPECT_THAT(thrown_text([&] { tensor_contract::require_same_device(ints, matrix, "mm", "left", "right"); }),
                StartsWith(contract_prefix("tensor devices match", "mm: device mismatch (left=" + ints.str() +
                                                                       ", right=" + matrix.str() + ")")));
    EXPECT_THAT(thrown_text([] { (void)Tensor{}.storage_ptr(); }),
                StartsWith(contract_prefix("tensor.is_valid()",
                                           "storage_ptr: invalid tensor (tensor=Tensor(invalid))")));
    // The site names this test file.
    EXPECT_THAT(thrown_text([] { tensor_contract::require_valid(Tensor{}, "op", "t"); }),
                ::testing::MatchesRegex(".*tensor_text_test\\.cpp:[0-9]+\\)$"));
}

struct ScalarCase {
    DataType dtype;
    float value;
    const char* reason; // empty: representable
};

TEST(TensorTextTest, ScalarRanges) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    const ScalarCase cases[] = {
        {DataType::Float32, kNaN, ""},
        {DataType::Bool, -kInf, ""},
        {DataType::UInt8, 255.0f, ""},
        {DataType::UInt8, 255.5f, "scalar is outside the UInt8 range"},
        {DataType::UInt8, -0.5f, "scalar is outside the UInt8 range"},
        {DataType::Float16, 65504.0f, ""},
        {DataType::Float16, kInf, ""},
        {DataType::Float16, 65505.0f, "scalar is outside the Float16 range"},
        {DataType::Int32, -2147483648.0f, ""},
        {DataType::Int32, 2147483648.0f, "scalar is outside the Int32 range"},
        {DataType::Int32, kNaN, "scalar is outside the Int32 range"},
        {DataType::Int64, 9223372036854775808.0f, ""},
        {DataType::Int64, kInf, "scalar is outside the Int64 range"},
        {DataType::UInt32, 4294967040.0f, ""},
        {DataType::UInt32, 4294967296.0f, "scalar is outside the UInt32 range"},
        {DataType::UInt32, -1.0f, "scalar is outside the UInt32 range"},
        {static_cast<DataType>(9), 0.0f, "unsupported dtype"},
    };
    for (const ScalarCase& c : cases) {
        const std::string text =
            thrown_text([&] { detail::require_scalar_representable(c.dtype, c.value, "fill_"); });
        if (*c.reason == '\0') {
            EXPECT_EQ(text, "") << dtype_name(c.dtype) << ' ' << c.value;
        } else {
            EXPECT_THAT(text, StartsWith(contract_prefix("false", std::string("fill_: ") + c.reason)))
                << dtype_name(c.dtype) << ' ' << c.value;
        }
    }
}

TEST(TensorTextTest, AssertionsThrowTensorErrorsCarryingTheTensor) {
    const Tensor matrix = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3});
    const Tensor invalid;
    struct Case {
        std::function<void()> call;
        std::string message;
        std::string info;
    };
    const Case cases[] = {
        {[&] { (void)matrix.assert_device(Device::CUDA); }, "Device assertion failed: expected cuda but got cpu",
         matrix.str()},
        {[&] { (void)matrix.assert_dtype(DataType::Int64); }, "DataType assertion failed: expected int64 but got float32",
         matrix.str()},
        {[&] { (void)matrix.assert_shape(TensorShape{3, 2}); }, "Shape assertion failed: expected [3, 2] but got [2, 3]",
         matrix.str()},
        {[&] { (void)matrix.assert_shape(TensorShape{6}, "means must be flat"); }, "means must be flat", matrix.str()},
        {[&] { (void)invalid.assert_device(Device::CPU); }, "Cannot assert device on invalid tensor", "Tensor(invalid)"},
        {[&] { (void)invalid.assert_dtype(DataType::Float32); }, "Cannot assert dtype on invalid tensor",
         "Tensor(invalid)"},
        {[&] { (void)invalid.assert_shape(TensorShape{}); }, "Cannot assert shape on invalid tensor", "Tensor(invalid)"},
        {[&] { (void)invalid.assert_finite(); }, "Cannot assert finite on invalid tensor", "Tensor(invalid)"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const TensorError& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(error.tensor_info(), c.info);
            const TensorError copy(error);
            EXPECT_EQ(copy.what(), c.message);
            EXPECT_EQ(copy.tensor_info(), c.info);
        }
    }
    EXPECT_EQ(&matrix.assert_device(Device::CPU).assert_dtype(DataType::Float32).assert_shape(TensorShape{2, 3}),
              &matrix);

    const TensorError without_tensor("plain", nullptr);
    EXPECT_EQ(without_tensor.tensor_info(), "");
}

TEST(TensorTextTest, FiniteAssertion) {
    EXPECT_NO_THROW((void)floats({1, 2}, TensorShape{2}, Device::CUDA).assert_finite());
    for (const float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        const Tensor tensor = floats({1, bad}, TensorShape{2}, Device::CUDA);
        EXPECT_EQ(thrown_text([&] { (void)tensor.assert_finite(); }), "Tensor contains NaN or Inf values");
    }
}

struct BinaryCase {
    TensorShape a;
    TensorShape b;
    bool same_shape;
    const char* error; // empty: accepted
};

TEST(TensorTextTest, ValidationMessages) {
    const BinaryCase cases[] = {
        {TensorShape{4, 1, 3}, TensorShape{5, 3}, false, ""},
        {TensorShape{2, 3}, TensorShape{3, 3}, false, "Incompatible shapes for broadcasting: [2, 3] vs [3, 3]"},
        {TensorShape{}, TensorShape{7}, false, ""},
        {TensorShape{2, 3}, TensorShape{2, 3}, true, ""},
        {TensorShape{2, 3}, TensorShape{3, 2}, true, "Shape mismatch: [2, 3] vs [3, 2]"},
    };
    for (const BinaryCase& c : cases) {
        const Tensor a = Tensor::empty(c.a, Device::CPU, DataType::Float32, false);
        const Tensor b = Tensor::empty(c.b, Device::CPU, DataType::Float32, false);
        EXPECT_EQ(thrown_text([&] { TensorInternals::validate_binary_op(a, b, c.same_shape, true); }), c.error)
            << c.a.str() << " " << c.b.str();
    }
    const Tensor cpu = Tensor::empty(TensorShape{2}, Device::CPU, DataType::Float32, false);
    const Tensor gpu = Tensor::empty(TensorShape{2}, Device::CUDA, DataType::Float32);
    EXPECT_EQ(thrown_text([&] { TensorInternals::validate_binary_op(cpu, Tensor{}, false, true); }),
              "Binary operation on invalid tensor");
    EXPECT_EQ(thrown_text([&] { TensorInternals::validate_binary_op(cpu, gpu, false, true); }),
              "Tensors must be on same device");
    EXPECT_EQ(thrown_text([&] { TensorInternals::validate_binary_op(cpu, gpu, false, false); }), "");
    EXPECT_EQ(thrown_text([] { TensorInternals::validate_unary_op(Tensor{}); }), "Unary operation on invalid tensor");
    EXPECT_EQ(thrown_text([&] { TensorInternals::validate_ternary_op(cpu, cpu, Tensor{}); }),
              "Ternary operation on invalid tensor");
    EXPECT_EQ(thrown_text([&] { TensorInternals::validate_ternary_op(cpu, gpu, cpu); }),
              "All tensors must be on same device");
}

std::string printed(const std::function<void()>& print) {
    ::testing::internal::CaptureStdout();
    print();
    return ::testing::internal::GetCapturedStdout();
}

TEST(TensorTextTest, PrintingByRank) {
    const Tensor vector = floats({1, 2, 3}, TensorShape{3}, Device::CUDA);
    EXPECT_EQ(printed([&] { vector.print_formatted("v", 2); }),
              "\n=== v ===\n" + vector.str() + "\n  [  1.0000,   2.0000, ... (1 more)]\n");

    const Tensor matrix = floats({1, 2, 3, 4, 5, 6}, TensorShape{3, 2});
    EXPECT_EQ(printed([&] { matrix.print_formatted("", 2); }),
              "\n=== Tensor ===\n" + matrix.str() +
                  "\n  [  1.0000,   2.0000]\n  [  3.0000,   4.0000]  ... (1 more rows)\n");

    const Tensor scalar = floats({2.5f}, TensorShape{});
    EXPECT_EQ(printed([&] { scalar.print_formatted(); }),
              "\n=== Tensor ===\n" + scalar.str() + "\n  [  2.5000]\n");

    const Tensor cube = floats({1, 2, 3, 4, 5, 6, 7, 8}, TensorShape{2, 2, 2});
    EXPECT_EQ(printed([&] { cube.print_formatted("cube", 10); }),
              "\n=== cube ===\n" + cube.str() +
                  "\n  [Higher dimensional tensor - showing first slice]\n  [  1.0000,   2.0000]\n  [  3.0000,   "
                  "4.0000]\n");

    const Tensor ints = tensor_of<int>({7, -8}, TensorShape{2}, Device::CPU, DataType::Int32);
    EXPECT_EQ(printed([&] { ints.print_formatted("i", 10); }),
              "\n=== i ===\n" + ints.str() + "\n  [  7.0000,  -8.0000]\n");

    EXPECT_EQ(printed([] { Tensor{}.print_formatted("none", 3); }),
              "\n=== none ===\nTensor(invalid)\n  (invalid tensor)\n");
}

TEST(TensorTextTest, DebugValues) {
    const Tensor matrix = floats({1, 2, 3, 4, 5, 6}, TensorShape{2, 3}, Device::CUDA);
    EXPECT_EQ(matrix.debug_values(4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(matrix.debug_values(100).size(), 6u);
    EXPECT_TRUE(matrix.debug_values(0).empty());
    const Tensor transposed = TensorInternals::create_strided_view(matrix, TensorShape{3, 2}, RankedDims{1, 3});
    EXPECT_EQ(transposed.debug_values(6), (std::vector<float>{1, 4, 2, 5, 3, 6}));

    const Tensor bytes = Tensor::empty(TensorShape{2}, Device::CPU, DataType::UInt8, false);
    EXPECT_THAT(thrown_text([&] { (void)bytes.debug_values(2); }),
                StartsWith(contract_prefix("dtype_ == DataType::Float32",
                                           "debug_values currently supports only Float32")));
    EXPECT_THAT(thrown_text([] { (void)Tensor{}.debug_values(2); }),
                StartsWith(contract_prefix("is_valid()", "debug_values requires a valid tensor")));
}

} // namespace
} // namespace vnh::core
