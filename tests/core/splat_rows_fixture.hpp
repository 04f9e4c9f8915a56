#pragma once

// Small splat models built in code for the row-editing tests. Every value encodes its row,
// so a test can tell which old row ended where: means (r, 10r, 100r), sh0 r + 0.5 (three
// channels), rest coefficient value r * 100 + column, log scales -r/100, quaternion
// (1 + r, 0.1r, 0, 0), opacity logit r / 10.

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/splat_data.hpp"
#include "core/splat_data_sh.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core::testing {

inline Tensor cuda_floats(std::vector<float> values, TensorShape shape) {
    return Tensor::from_vector(values, shape, Device::CUDA);
}

inline Tensor cuda_mask(const std::vector<bool>& values) {
    return Tensor::from_vector(values, TensorShape{values.size()}, Device::CUDA);
}

inline std::vector<float> host_values(const Tensor& t) { return t.contiguous().cpu().to_vector(); }

inline std::vector<bool> host_flags(const Tensor& t) { return t.contiguous().cpu().to_vector_bool(); }

struct ModelRows {
    std::vector<float> means, sh0, rest, scaling, rotation, opacity;
};

// The values a fixture row r holds, for `rest` coefficients.
inline ModelRows fixture_row_values(const std::vector<std::uint64_t>& rows, std::uint32_t rest) {
    ModelRows v;
    for (const std::uint64_t r64 : rows) {
        const auto r = static_cast<float>(r64);
        v.means.insert(v.means.end(), {r, 10 * r, 100 * r});
        v.sh0.insert(v.sh0.end(), {r + 0.5f, r + 0.5f, r + 0.5f});
        for (std::uint32_t j = 0; j < rest * 3; ++j) v.rest.push_back(r * 100 + static_cast<float>(j));
        v.scaling.insert(v.scaling.end(), {-r / 100, -r / 100, -r / 100});
        v.rotation.insert(v.rotation.end(), {1 + r, 0.1f * r, 0.0f, 0.0f});
        v.opacity.push_back(r / 10);
    }
    return v;
}

inline std::vector<std::uint64_t> iota_rows(std::uint64_t n) {
    std::vector<std::uint64_t> rows(n);
    for (std::uint64_t i = 0; i < n; ++i) rows[i] = i;
    return rows;
}

inline SplatData fixture_model(std::uint64_t n, std::int32_t degree, float scene_scale = 2.5f) {
    const std::uint32_t rest = sh_rest_count(degree);
    const ModelRows v = fixture_row_values(iota_rows(n), rest);
    Tensor shN = rest > 0 ? cuda_floats(v.rest, TensorShape{n, rest, 3}) : Tensor();
    return SplatData(degree, cuda_floats(v.means, TensorShape{n, 3}), cuda_floats(v.sh0, TensorShape{n, 1, 3}),
                     std::move(shN), cuda_floats(v.scaling, TensorShape{n, 3}),
                     cuda_floats(v.rotation, TensorShape{n, 4}), cuda_floats(v.opacity, TensorShape{n, 1}),
                     scene_scale, SplatData::ShNLayout::Canonical);
}

// Expects the model to hold exactly the fixture rows `rows`, in that order.
inline void expect_fixture_rows(const SplatData& model, const std::vector<std::uint64_t>& rows) {
    const std::uint32_t rest = static_cast<std::uint32_t>(model.max_sh_coeffs_rest());
    const ModelRows v = fixture_row_values(rows, rest);
    EXPECT_EQ(host_values(model.means()), v.means);
    EXPECT_EQ(host_values(model.sh0()), v.sh0);
    EXPECT_EQ(host_values(model.scaling_raw()), v.scaling);
    EXPECT_EQ(host_values(model.rotation_raw()), v.rotation);
    EXPECT_EQ(host_values(model.opacity_raw()), v.opacity);
    if (rest > 0) {
        EXPECT_EQ(host_values(model.shN_canonical()), v.rest);
    }
}

// Pins the lossy SH value quantisation for the life of the object.
class ScopedShQuant {
public:
    explicit ScopedShQuant(bool enabled) { sh_value_quant::set_enabled_for_testing(enabled); }
    ~ScopedShQuant() { sh_value_quant::set_enabled_for_testing(std::nullopt); }
    ScopedShQuant(const ScopedShQuant&) = delete;
    ScopedShQuant& operator=(const ScopedShQuant&) = delete;
};

// A test over fixture models with the SH quantisation off, so rows read back exactly.
class ExactFixtureRowsTest : public ::testing::Test {
protected:
    ScopedShQuant quant_{false};
};

}  // namespace vnh::core::testing
