#pragma once

// A recorded gather: values of `source` picked by Int32 `indices`, described but not
// computed. The record carries everything an evaluator needs: the source, the indices,
// the result shape (the indices' shape) and the source's device and data type.

#include <utility>

#include "core/tensor/dtype.hpp"
#include "core/tensor/tensor_expr.hpp"
#include "core/tensor/tensor_shape.hpp"

namespace vnh::core {

template <class Source, class Index>
class PermutationExpr {
public:
    PermutationExpr(Source source, Index indices, TensorShape shape, Device device, DataType dtype)
        : source_(std::move(source)), indices_(std::move(indices)), shape_(std::move(shape)), device_(device),
          dtype_(dtype) {}

    [[nodiscard]] const Source& source() const noexcept { return source_; }
    [[nodiscard]] const Index& indices() const noexcept { return indices_; }
    [[nodiscard]] const TensorShape& shape() const noexcept { return shape_; }
    [[nodiscard]] Device device() const noexcept { return device_; }
    [[nodiscard]] DataType dtype() const noexcept { return dtype_; }

private:
    Source source_;
    Index indices_;
    TensorShape shape_;
    Device device_;
    DataType dtype_;
};

} // namespace vnh::core
