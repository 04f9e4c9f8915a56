#include "core/tensor/dtype.hpp"

#include <ostream>

namespace vnh::core {

std::ostream& operator<<(std::ostream& out, DataType dtype) {
    return out << dtype_name(dtype);
}

std::ostream& operator<<(std::ostream& out, Device device) {
    return out << device_name(device);
}

} // namespace vnh::core
