#pragma once

// Argument records of the tensor operations that take an operation code: creation
// (`Tensor::load`), reductions (`Tensor::reduce`) and shape changes (`Tensor::movement`).

#include <cstdint>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/tensor/dtype.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

class Tensor;

enum class LoadOp : std::uint8_t {
    Empty = 0,
    Full = 1,
    Arange = 2,
    Uniform = 3,
    Eye = 4,
    FromCPU = 5,
    FromCUDA = 6,
    Normal = 7,
    Randint = 8,
    Bernoulli = 9,
    Multinomial = 10,
};

struct LoadArgs {
    // none | value or probability | (start, end, step) | (low, high) or (mean, std) |
    // integer (low, high) | source pointer | (pointer to the weights tensor, with replacement)
    using Args = std::variant<std::monostate, float, std::tuple<float, float, float>, std::pair<float, float>,
                              std::pair<int, int>, void*, std::pair<void*, bool>>;

    TensorShape shape{};
    Device device = Device::CUDA;
    DataType dtype = DataType::Float32;
    bool use_pinned = true; // an Empty CPU load takes page-locked memory
    Args args{};
};

enum class ReduceOp : std::uint8_t {
    Sum = 0,
    Mean = 1,
    Max = 2,
    Min = 3,
    Prod = 4,
    Any = 5,
    All = 6,
    Std = 7,
    Var = 8,
    Argmax = 9,
    Argmin = 10,
    CountNonzero = 11,
    Norm = 12,
};

struct ReduceArgs {
    std::vector<int> axes{}; // empty: every dimension; negative values count from the end
    bool keepdim = false;
    bool unbiased = true;
};

enum class MovementOp : std::uint8_t {
    Reshape = 0,
    Permute = 1,
    Expand = 2,
    Pad = 3,
    Flip = 5,
    Transpose = 6,
    Squeeze = 7,   // INT_MIN: every dimension of extent 1
    Unsqueeze = 8,
    Flatten = 9,
    Cat = 10,
    Slice = 12,
};

// One alternative per argument form; an operation reads only its own.
using MovementArgs = std::variant<std::monostate, std::vector<int>, std::pair<int, int>,
                                  std::vector<std::pair<int, int>>, int, std::pair<const Tensor*, int>>;

} // namespace vnh::core
