#pragma once

// Small splat models built in code for the splat data tests.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/splat_data.hpp"

namespace vnh::core::testing {

// Distinct, exactly representable-ish value of canonical column j of row i.
inline float sh_value(std::uint64_t i, std::uint64_t j) {
    return static_cast<float>(i) * 0.01f - static_cast<float>(j) * 0.03f + 0.5f;
}

// Canonical [n, k, 3] holding sh_value.
inline Tensor canonical_sh(std::uint64_t n, std::uint64_t k, Device device = Device::CUDA) {
    std::vector<float> values(n * k * 3);
    for (std::uint64_t i = 0; i < n; ++i) {
        for (std::uint64_t j = 0; j < k * 3; ++j) values[i * k * 3 + j] = sh_value(i, j);
    }
    return Tensor::from_vector(values, {n, k, 3}, device);
}

inline Tensor filled(std::uint64_t n, std::uint64_t width, float value) {
    return Tensor::full({n, width}, value, Device::CUDA, DataType::Float32);
}

// n rows at (i, 2i, 3i), identity rotations, zero scales, opacity and DC.
inline SplatData make_model(std::uint64_t n, std::int32_t degree, std::optional<Tensor> shN = std::nullopt,
                            SplatData::ShNLayout layout = SplatData::ShNLayout::Canonical, float scene_scale = 1.0f) {
    std::vector<float> positions(n * 3);
    std::vector<float> rotation(n * 4, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
        positions[i * 3] = static_cast<float>(i);
        positions[i * 3 + 1] = 2.0f * static_cast<float>(i);
        positions[i * 3 + 2] = 3.0f * static_cast<float>(i);
        rotation[i * 4] = 1.0f;
    }
    Tensor sh = shN ? *shN : canonical_sh(n, sh_rest_count(degree));
    return SplatData(degree, Tensor::from_vector(positions, {n, 3}, Device::CUDA),
                     Tensor::zeros({n, 1, 3}, Device::CUDA), std::move(sh), filled(n, 3, 0.0f),
                     Tensor::from_vector(rotation, {n, 4}, Device::CUDA), filled(n, 1, 0.0f), scene_scale, layout);
}

// Pins the q16 switch for the life of the object.
class QuantSwitch {
public:
    explicit QuantSwitch(bool on) { sh_value_quant::set_enabled_for_testing(on); }
    ~QuantSwitch() { sh_value_quant::set_enabled_for_testing(std::nullopt); }
    QuantSwitch(const QuantSwitch&) = delete;
    QuantSwitch& operator=(const QuantSwitch&) = delete;
};

} // namespace vnh::core::testing
