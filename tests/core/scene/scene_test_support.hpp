#pragma once

// Fixtures of the scene tests: payloads built in code and a recorder of SceneChanged.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/event_bridge/event_bridge.hpp"
#include "core/event_bridge/scene_events.hpp"
#include "core/mesh_data.hpp"
#include "core/point_cloud.hpp"
#include "core/splat_data.hpp"
#include "core/splat_data_sh.hpp"

namespace vnh::core::testing {

// Every SceneChanged emitted while the object lives, in order.
class SceneEventLog {
public:
    SceneEventLog() {
        handler_.subscribe<events::state::SceneChanged>(
            [this](const events::state::SceneChanged& event) { bits_.push_back(event.mutations); });
    }
    const std::vector<std::uint32_t>& bits() const { return bits_; }
    std::size_t count() const { return bits_.size(); }
    void reset() { bits_.clear(); }

private:
    std::vector<std::uint32_t> bits_;
    event::ScopedHandler handler_;
};

// Every SelectionChanged emitted while the object lives, in order.
class SelectionEventLog {
public:
    SelectionEventLog() {
        handler_.subscribe<events::state::SelectionChanged>(
            [this](const events::state::SelectionChanged& event) { events_.push_back(event); });
    }
    const std::vector<events::state::SelectionChanged>& events() const { return events_; }
    std::size_t count() const { return events_.size(); }
    void reset() { events_.clear(); }

private:
    std::vector<events::state::SelectionChanged> events_;
    event::ScopedHandler handler_;
};

// A UInt8 mask on the device holding `values`.
inline std::shared_ptr<Tensor> u8_mask(const std::vector<int>& values) {
    return std::make_shared<Tensor>(
        Tensor::from_vector(values, {values.size()}, Device::CPU).to(DataType::UInt8).to(Device::CUDA));
}

// The elements of a mask of any type as ints.
inline std::vector<int> mask_values(const Tensor& mask) {
    return mask.to(Device::CPU).to(DataType::Int32).contiguous().to_vector_int();
}

// A degree-0 model whose Gaussians sit at `positions` (x, y, z per row).
inline std::unique_ptr<SplatData> splat_at(const std::vector<float>& positions) {
    const std::uint64_t n = positions.size() / 3;
    std::vector<float> rotation(n * 4, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        rotation[i * 4] = 1.0f;
    }
    return std::make_unique<SplatData>(0, Tensor::from_vector(positions, {n, 3}, Device::CUDA),
                                       Tensor::zeros({n, 1, 3}, Device::CUDA), Tensor::zeros({n, 0, 3}, Device::CUDA),
                                       Tensor::zeros({n, 3}, Device::CUDA),
                                       Tensor::from_vector(rotation, {n, 4}, Device::CUDA),
                                       Tensor::zeros({n, 1}, Device::CUDA), 1.0f);
}

// n Gaussians at (i, 2i, 3i).
inline std::unique_ptr<SplatData> splat_rows(std::uint64_t n) {
    std::vector<float> positions(n * 3);
    for (std::uint64_t i = 0; i < n; ++i) {
        positions[i * 3] = static_cast<float>(i);
        positions[i * 3 + 1] = 2.0f * static_cast<float>(i);
        positions[i * 3 + 2] = 3.0f * static_cast<float>(i);
    }
    return splat_at(positions);
}

// n rows of SH degree `degree`; rest coefficient j of row i, channel c is 100 * i + 10 * j + c + 1.
inline std::unique_ptr<SplatData> splat_with_sh(std::uint64_t n, std::int32_t degree) {
    const std::uint32_t rest = sh_rest_count(degree);
    std::vector<float> sh(n * rest * 3);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < rest; ++j) {
            for (std::uint32_t c = 0; c < 3; ++c) {
                sh[(i * rest + j) * 3 + c] = static_cast<float>(100 * i + 10 * j + c + 1);
            }
        }
    }
    auto base = splat_rows(n);
    auto model = std::make_unique<SplatData>(degree, base->means(), base->sh0(),
                                             Tensor::from_vector(sh, {n, rest, 3}, Device::CUDA), base->scaling_raw(),
                                             base->rotation_raw(), base->opacity_raw(), 1.0f);
    model->set_active_sh_degree(degree);
    return model;
}

inline std::shared_ptr<PointCloud> cloud_at(const std::vector<float>& positions) {
    auto cloud = std::make_shared<PointCloud>();
    cloud->means = Tensor::from_vector(positions, {positions.size() / 3, 3}, Device::CUDA);
    return cloud;
}

// Four vertices, one triangle over the first three.
inline std::shared_ptr<MeshData> small_mesh() {
    return std::make_shared<MeshData>(
        Tensor::from_vector({0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 2.0f, 2.0f, 4.0f}, {4, 3},
                            Device::CUDA),
        Tensor::from_vector({0, 1, 2}, {1, 3}, Device::CUDA));
}

} // namespace vnh::core::testing
