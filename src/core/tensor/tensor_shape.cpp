#include "core/tensor/tensor_shape.hpp"

#include <fmt/format.h>

namespace vnh::core {

RankedDims TensorShape::strides() const noexcept {
    RankedDims out;
    out.rank = dims_.rank;
    std::uint64_t stride = 1;
    for (std::uint64_t i = dims_.rank; i-- > 0;) {
        out.values[i] = stride;
        stride *= dims_.values[i];
    }
    return out;
}

std::string TensorShape::str() const {
    std::string out = "[";
    for (std::uint64_t i = 0; i < dims_.rank; ++i) {
        if (i != 0) {
            out += ", ";
        }
        fmt::format_to(std::back_inserter(out), "{}", dims_.values[i]);
    }
    out += ']';
    return out;
}

void TensorShape::throw_index_out_of_range(std::uint64_t index) const {
    throw std::out_of_range("Shape index " + std::to_string(index) + " out of range for rank " +
                            std::to_string(dims_.rank));
}

} // namespace vnh::core
