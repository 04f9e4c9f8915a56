#include "core/scene/node_centroid.hpp"

#include <cmath>
#include <vector>

#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/splat_data.hpp"
#include "core/tensor/tensor_accessor.hpp"

namespace vnh::core {
namespace {

// Mean over the rows of an [N, 3] position tensor; zero when empty or NaN.
glm::vec3 mean_position(const Tensor& positions) {
    if (!positions.is_valid() || positions.numel() == 0 || positions.ndim() != 2 || positions.size(1) < 3) {
        return glm::vec3(0.0f);
    }
    Tensor xyz = positions.slice(1, 0, 3);
    if (xyz.dtype() != DataType::Float32) {
        xyz = xyz.to(DataType::Float32);
    }
    const std::vector<float> mean = xyz.mean(0, false).to_vector();
    if (mean.size() != 3 || std::isnan(mean[0]) || std::isnan(mean[1]) || std::isnan(mean[2])) {
        return glm::vec3(0.0f);
    }
    return glm::vec3(mean[0], mean[1], mean[2]);
}

} // namespace

glm::vec3 splatModelCentroid(const SplatData* model) {
    return model ? mean_position(model->means()) : glm::vec3(0.0f);
}

glm::vec3 meshCentroid(const MeshData* mesh) { return mesh ? mean_position(mesh->vertices) : glm::vec3(0.0f); }

glm::vec3 pointCloudCentroid(const PointCloud& cloud) {
    const Tensor& means = cloud.means;
    if (!means.is_valid() || means.numel() == 0) {
        return glm::vec3(0.0f);
    }
    Tensor host = means.to(Device::CPU).contiguous();
    auto rows = host.accessor<float, 2>();
    const std::uint64_t count = host.shape()[0];
    float sx = 0.0f;
    float sy = 0.0f;
    float sz = 0.0f;
    for (std::uint64_t i = 0; i < count; ++i) {
        sx += rows(i, 0);
        sy += rows(i, 1);
        sz += rows(i, 2);
    }
    const auto n = static_cast<float>(count);
    return glm::vec3(sx / n, sy / n, sz / n);
}

} // namespace vnh::core
