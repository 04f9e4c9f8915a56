#include "core/image_io/normal_prior.hpp"

#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace vnh::core {

namespace {

// Large enough that a chunk outweighs the cost of handing it to a worker.
constexpr std::size_t grain = 16384;

template <class Body>
void for_each_index(std::size_t count, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
    });
}

} // namespace

void srgb_normal_prior_to_linear_chw(float* data, std::size_t count) {
    if (data == nullptr) return;
    for_each_index(count, [data](std::size_t i) {
        const float x = data[i] * 0.5f + 0.5f;
        const float linear = x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
        data[i] = 2.0f * linear - 1.0f;
    });
}

void flip_normal_prior_yz_chw(float* data, std::size_t pixel_count) {
    if (data == nullptr) return;
    for_each_index(pixel_count, [data, pixel_count](std::size_t i) {
        data[pixel_count + i] = -data[pixel_count + i];
        data[2 * pixel_count + i] = -data[2 * pixel_count + i];
    });
}

void transform_normal_prior_world_to_camera_chw(float* data, std::size_t pixel_count,
                                                const std::array<float, 9>& m) {
    if (data == nullptr) return;
    float* const xs = data;
    float* const ys = data + pixel_count;
    float* const zs = data + 2 * pixel_count;
    for_each_index(pixel_count, [&m, xs, ys, zs](std::size_t i) {
        const float x = xs[i];
        const float y = ys[i];
        const float z = zs[i];
        xs[i] = m[0] * x + m[1] * y + m[2] * z;
        ys[i] = m[3] * x + m[4] * y + m[5] * z;
        zs[i] = m[6] * x + m[7] * y + m[8] * z;
    });
}

} // namespace vnh::core
