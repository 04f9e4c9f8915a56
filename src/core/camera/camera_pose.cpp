#include "core/camera/camera_pose.hpp"

#include <cctype>
#include <string>

#include "core/contract.hpp"
#include "core/tensor/tensor_accessor.hpp"

namespace vnh::core {

namespace {

Tensor host_float(const Tensor& tensor) {
    Tensor host = tensor.to(Device::CPU).contiguous();
    return host.dtype() == DataType::Float32 ? host : host.to(DataType::Float32).contiguous();
}

// Host copy of a vector-like tensor with at least `count` values.
Tensor host_values(const Tensor& tensor, std::uint64_t count, std::string_view message) {
    Tensor host = host_float(tensor);
    VNH_CONTRACT_TEXT(host.numel() >= count, "numel() >= count", message);
    return host;
}

bool has_long_path_prefix(const std::string& text) {
    return text.size() >= 6 && text.compare(0, 4, "\\\\?\\") == 0 &&
           std::isalpha(static_cast<unsigned char>(text[4])) != 0 && text[5] == ':';
}

} // namespace

Tensor make_world_view_transform(const Tensor& R, const Tensor& T) {
    Tensor rotation = host_float(R);
    const Tensor translation = host_values(T, 3, "the translation needs at least 3 values");
    const auto r = rotation.accessor<float, 2>();
    const float* t = translation.ptr<float>();
    Tensor matrix = Tensor::eye(4, R.device()).to(Device::CPU).contiguous();
    auto m = matrix.accessor<float, 2>();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(i, j) = r(i, j);
        m(i, 3) = t[i];
    }
    return matrix.to(Device::CUDA).unsqueeze(0).contiguous();
}

Tensor camera_centre_from_transform(const Tensor& world_view_transform) {
    const Tensor host = host_values(world_view_transform, 16, "a world-to-view transform has 16 values");
    VNH_CONTRACT_TEXT(host.numel() == 16, "numel() == 16", "a world-to-view transform has 16 values");
    const float* m = host.ptr<float>();
    // Row-major: M[i][j] = m[4 i + j], t[i] = m[4 i + 3].
    std::vector<float> centre(3, 0.0f);
    for (int i = 0; i < 3; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < 3; ++j) sum += m[4 * j + i] * m[4 * j + 3];
        centre[static_cast<std::size_t>(i)] = -sum;
    }
    return Tensor::from_vector(centre, TensorShape{3}, Device::CUDA).contiguous();
}

std::filesystem::path rebase_asset_path(const std::filesystem::path& path, const std::filesystem::path& old_root,
                                        const std::filesystem::path& new_root) {
    if (path.empty()) return path;
    std::filesystem::path normal_path = path.lexically_normal();
    std::filesystem::path normal_root = old_root.lexically_normal();
    const std::string path_text = normal_path.string();
    const std::string root_text = normal_root.string();
    if (has_long_path_prefix(path_text) && has_long_path_prefix(root_text)) {
        normal_path = std::filesystem::path(path_text.substr(4));
        normal_root = std::filesystem::path(root_text.substr(4));
    }
    const std::filesystem::path relative = normal_path.lexically_relative(normal_root);
    if (relative.empty() || *relative.begin() == "..") return path;
    return new_root / relative;
}

} // namespace vnh::core
