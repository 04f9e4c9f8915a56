#include "core/splat_data_init.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_capture.hpp"

namespace {

using vnh::core::DataType;
using vnh::core::Device;
using vnh::core::init_model_from_pointcloud;
using vnh::core::PointCloud;
using vnh::core::SplatData;
using vnh::core::SplatTensorAllocator;
using vnh::core::Tensor;
using vnh::core::TensorShape;
using vnh::core::param::TrainingParameters;
using vnh::core::testing::LogCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// 0.5 / 0.28209479f: the DC coefficient of a full channel.
constexpr float kFullChannelDc = 1.7724539f;

struct Point {
    float x, y, z;
};

Tensor points_tensor(const std::vector<Point>& points, Device device = Device::CPU) {
    std::vector<float> flat;
    for (const Point& p : points) {
        flat.insert(flat.end(), {p.x, p.y, p.z});
    }
    return Tensor::from_vector(flat, {points.size(), 3}, device);
}

Tensor byte_colors(const std::vector<std::uint8_t>& rgb) {
    Tensor colors = Tensor::zeros({rgb.size() / 3, 3}, Device::CPU, DataType::UInt8);
    std::copy(rgb.begin(), rgb.end(), colors.ptr<unsigned char>());
    return colors;
}

Tensor grey_colors(std::size_t n) { return Tensor::full({n, 3}, 0.5f, Device::CPU); }

PointCloud cloud(const std::vector<Point>& points) { return PointCloud{points_tensor(points), grey_colors(points.size())}; }

TrainingParameters params_with(std::string strategy) {
    TrainingParameters params;
    params.optimization.strategy = std::move(strategy);
    return params;
}

Tensor origin() { return Tensor::zeros({3}, Device::CPU); }

std::vector<float> values(const Tensor& t) { return t.cpu().contiguous().to_vector(); }

SplatData build(const TrainingParameters& params, const PointCloud& pcd, std::int32_t capacity,
                Tensor center = origin(), SplatTensorAllocator allocator = {}) {
    auto model = init_model_from_pointcloud(params, std::move(center), pcd, capacity, std::move(allocator));
    if (!model) {
        throw std::runtime_error(model.error());
    }
    return std::move(*model);
}

std::vector<Point> lattice(int per_axis, float spacing) {
    std::vector<Point> points;
    for (int i = 0; i < per_axis; ++i) {
        for (int j = 0; j < per_axis; ++j) {
            for (int k = 0; k < per_axis; ++k) {
                points.push_back({i * spacing, j * spacing, k * spacing});
            }
        }
    }
    return points;
}

// The four corners of a square of side `side` in the z = 0 plane at every point of a
// lattice. The search may return a neighbour up to sqrt(11) times farther than the true
// one, so with clusters this far apart compared with their size every point's neighbours
// still all come from its own cluster: the set of neighbours is exact, their order is not.
std::vector<Point> square_clusters(int per_axis, float spacing, float side) {
    std::vector<Point> points;
    for (const Point& c : lattice(per_axis, spacing)) {
        points.push_back(c);
        points.push_back({c.x + side, c.y, c.z});
        points.push_back({c.x, c.y + side, c.z});
        points.push_back({c.x + side, c.y + side, c.z});
    }
    return points;
}

// Right isosceles triangles of legs a (corner first) on a lattice of cluster centres, far
// apart: the two nearest neighbours of every point are the other two of its triangle.
std::vector<Point> triangle_clusters(int per_axis, float spacing, float a) {
    std::vector<Point> points;
    for (const Point& c : lattice(per_axis, spacing)) {
        points.push_back(c);
        points.push_back({c.x + a, c.y, c.z});
        points.push_back({c.x, c.y + a, c.z});
    }
    return points;
}

// KTVL log scales of triangle_clusters: ln(g), g half the mean distance to the other two.
std::vector<float> triangle_log_scales(std::size_t points, float a) {
    std::vector<float> expected;
    for (std::size_t i = 0; i < points; ++i) {
        const float g = i % 3 == 0 ? a / 2.0f : (a + std::sqrt(2.0f) * a) / 4.0f;
        expected.insert(expected.end(), 3, std::log(g));
    }
    return expected;
}

void expect_near_each(const std::vector<float>& actual, const std::vector<float>& expected, float relative) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], std::abs(expected[i]) * relative + 1e-7f) << "element " << i;
    }
}

void expect_all_near(const std::vector<float>& actual, float expected, float relative) {
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected, std::abs(expected) * relative + 1e-7f) << "element " << i;
    }
}

class SplatDataInitTest : public ::testing::Test {
protected:
    void SetUp() override { vnh::core::sh_value_quant::set_enabled_for_testing(false); }
    void TearDown() override { vnh::core::sh_value_quant::set_enabled_for_testing(std::nullopt); }
};

// The two routes (no capacity: tensors handed to the model as computed; capacity: resident
// tensors filled from the host) must give the same model.
class SplatDataInitRouteTest : public SplatDataInitTest, public ::testing::WithParamInterface<std::int32_t> {};

INSTANTIATE_TEST_SUITE_P(Routes, SplatDataInitRouteTest, ::testing::Values(0, 5000),
                         [](const auto& info) { return info.param == 0 ? "direct" : "resident"; });

TEST_P(SplatDataInitRouteTest, BuildsOneUnrotatedGaussianPerPoint) {
    const std::vector<Point> points = lattice(10, 0.5f);
    const SplatData model = build(params_with("mcmc"), cloud(points), GetParam());

    ASSERT_EQ(model.size(), 1000u);
    EXPECT_EQ(model.get_max_sh_degree(), 3);
    EXPECT_EQ(model.get_active_sh_degree(), 3);
    EXPECT_EQ(values(model.means()), values(points_tensor(points)));
    EXPECT_EQ(model.rotation_raw().shape(), TensorShape({1000, 4}));
    const std::vector<float> q = values(model.rotation_raw());
    for (std::size_t i = 0; i < 1000; ++i) {
        ASSERT_EQ(q[4 * i], 1.0f);
        ASSERT_EQ(q[4 * i + 1], 0.0f);
        ASSERT_EQ(q[4 * i + 2], 0.0f);
        ASSERT_EQ(q[4 * i + 3], 0.0f);
    }
    EXPECT_EQ(model.opacity_raw().shape(), TensorShape({1000, 1}));
    expect_all_near(values(model.opacity_raw()), 0.0f, 0.0f); // logit of 0.5
    EXPECT_EQ(model.sh0().shape(), TensorShape({1000, 1, 3}));
    expect_all_near(values(model.sh0()), 0.0f, 0.0f);         // grey
    EXPECT_EQ(model.scaling_raw().shape(), TensorShape({1000, 3}));
    // The rest coefficients are all zero, in storage for 15 per channel.
    EXPECT_EQ(model.shN().numel(), vnh::core::swizzled_shN_elements(1000, 15));
    expect_all_near(values(model.shN()), 0.0f, 0.0f);
    EXPECT_FALSE(model.has_tensor_allocator());
}

TEST_P(SplatDataInitRouteTest, OpacityIsTheLogitOfTheInitialOpacity) {
    // x clamped into [1e-7, 1 - 1e-7] (in float), then ln(x / (1 - x)).
    const auto logit = [](float v) {
        const float x = std::clamp(v, 1e-7f, 1.0f - 1e-7f);
        return std::log(x / (1.0f - x));
    };
    for (const float init_opacity : {0.5f, 0.1f, 0.9f, 0.0f, 1.0f, -3.0f}) {
        SCOPED_TRACE(init_opacity);
        TrainingParameters params = params_with("mcmc");
        params.optimization.init_opacity = init_opacity;
        const SplatData model = build(params, cloud(lattice(3, 1.0f)), GetParam());
        expect_all_near(values(model.opacity_raw()), logit(init_opacity), 1e-5f);
    }
    EXPECT_NEAR(logit(0.0f), -16.1181f, 1e-3f);
}

TEST_P(SplatDataInitRouteTest, ColoursBecomeDcCoefficients) {
    const std::vector<Point> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    {
        SCOPED_TRACE("uint8");
        PointCloud pcd{points_tensor(points), byte_colors({255, 0, 128, 0, 255, 255, 51, 102, 204})};
        const std::vector<float> dc = values(build(params_with("mcmc"), pcd, GetParam()).sh0());
        const auto expected = [](int byte) { return (static_cast<float>(byte) / 255.0f - 0.5f) / vnh::core::sh_c0; };
        const std::vector<int> bytes = {255, 0, 128, 0, 255, 255, 51, 102, 204};
        ASSERT_EQ(dc.size(), 9u);
        for (std::size_t i = 0; i < 9; ++i) {
            EXPECT_NEAR(dc[i], expected(bytes[i]), std::abs(expected(bytes[i])) * 1e-6f) << i;
        }
        EXPECT_NEAR(dc[0], kFullChannelDc, kFullChannelDc * 1e-6f);
        EXPECT_NEAR(dc[1], -kFullChannelDc, kFullChannelDc * 1e-6f);
    }
    {
        SCOPED_TRACE("float32");
        PointCloud pcd{points_tensor(points),
                       Tensor::from_vector({0.5f, 1.0f, 0.0f, 0.25f, 0.75f, 0.5f, 0.0f, 0.0f, 1.0f}, {3, 3},
                                           Device::CPU)};
        const std::vector<float> dc = values(build(params_with("mcmc"), pcd, GetParam()).sh0());
        const std::vector<float> expected = {0.0f,          kFullChannelDc,         -kFullChannelDc,
                                             -0.25f / vnh::core::sh_c0, 0.25f / vnh::core::sh_c0, 0.0f,
                                             -kFullChannelDc, -kFullChannelDc,        kFullChannelDc};
        ASSERT_EQ(dc.size(), 9u);
        for (std::size_t i = 0; i < 9; ++i) {
            EXPECT_NEAR(dc[i], expected[i], std::abs(expected[i]) * 1e-6f) << i;
        }
    }
}

TEST_P(SplatDataInitRouteTest, MeanNeighbourDistanceSetsTheScale) {
    // Each corner of a square of side a has two neighbours at a and one at a * sqrt(2).
    const float a = 1.0f / 64.0f; // exact in float, as are the corner coordinates
    const std::vector<Point> points = square_clusters(6, 1.0f, a);
    TrainingParameters params = params_with("mcmc");
    params.optimization.init_scaling = 0.3f;
    const SplatData model = build(params, cloud(points), GetParam());
    const float mean_distance = (2.0f * a + a * std::sqrt(2.0f)) / 3.0f;
    expect_all_near(values(model.scaling_raw()), std::log(std::sqrt(mean_distance) * 0.3f), 1e-5f);
}

TEST_P(SplatDataInitRouteTest, MeanNeighbourDistanceOnARegularGridIsWithinTheSearchTolerance) {
    // The search may return neighbours up to sqrt(11) times farther than the nearest ones.
    const float h = 0.25f;
    const SplatData model = build(params_with("mcmc"), cloud(lattice(12, h)), GetParam());
    for (const float s : values(model.scaling_raw())) {
        const float m = std::pow(std::exp(s) / 0.1f, 2.0f);
        ASSERT_GE(m, h * (1.0f - 1e-5f));
        ASSERT_LE(m, h * std::sqrt(11.0f) * (1.0f + 1e-5f));
    }
}

TEST_P(SplatDataInitRouteTest, MeanNeighbourDistanceEdgeCases) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        float mean_distance; // of every point
    };
    const std::vector<Case> cases = {
        {"one point", {{1, 2, 3}}, 0.01f},
        {"two points", {{0, 0, 0}, {0, 3, 4}}, 5.0f},
        // Among the four nearest only coincident points: nothing counts.
        {"coincident", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 0.01f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplatData model = build(params_with("mcmc"), cloud(c.points), GetParam());
        expect_all_near(values(model.scaling_raw()), std::log(std::sqrt(c.mean_distance) * 0.1f), 1e-6f);
    }
}

TEST_P(SplatDataInitRouteTest, KtvlScaleIsHalfTheMeanDistanceToTwoNeighbours) {
    const float a = 1.0f / 32.0f; // g from a / 2 to a * 0.6, inside the clamp range
    const std::vector<Point> points = triangle_clusters(5, 1.0f, a);
    const SplatData model = build(params_with("ktvl"), cloud(points), GetParam());
    expect_near_each(values(model.scaling_raw()), triangle_log_scales(points.size(), a), 1e-6f);
}

TEST_P(SplatDataInitRouteTest, KtvlScaleIsClamped) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        float log_scale;
    };
    const std::vector<Case> cases = {
        // Neighbours closer than 0.002 on average: the lower bound.
        {"tight clusters", square_clusters(4, 1.0f, 1.0f / 16384.0f), std::log(0.001f)},
        // 3x3x3 lattice of spacing 1: the middle robust extent is 2, so sizes stop at 0.2
        // while every point's neighbours are at least 1 away (g >= 0.5).
        {"sparse lattice", lattice(3, 1.0f), std::log(0.2f)},
        // Three points: each uses the other two; the robust extent 1 caps them at 0.1.
        {"three points", {{0, 0, 0}, {1, 0, 0}, {0, 2, 0}}, std::log(0.1f)},
        // A line has no spread on two axes: the bound falls to 0.1 * 0.01.
        {"line", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}}, std::log(0.001f)},
        // Two points or fewer: log scale 0.
        {"two points", {{0, 0, 0}, {1, 1, 1}}, 0.0f},
        // An axis without one finite coordinate: log scale 0.
        {"no finite x", {{kNaN, 0, 0}, {kNaN, 1, 0}, {kNaN, 0, 1}, {kNaN, 1, 1}}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplatData model = build(params_with("ktvl"), cloud(c.points), GetParam());
        expect_all_near(values(model.scaling_raw()), c.log_scale, 1e-6f);
    }
}

TEST_F(SplatDataInitTest, KtvlAliasesSelectTheKtvlEstimator) {
    const float a = 1.0f / 32.0f;
    const std::vector<Point> points = triangle_clusters(3, 1.0f, a);
    for (const char* strategy : {"ktvl", "ktlv", "vnh"}) {
        SCOPED_TRACE(strategy);
        expect_near_each(values(build(params_with(strategy), cloud(points), 0).scaling_raw()),
                         triangle_log_scales(points.size(), a), 1e-6f);
    }
    // Not the KTVL estimator: ln(sqrt(m) * 0.1), m the mean distance to the three other corners.
    const std::vector<Point> squares = square_clusters(3, 1.0f, a);
    const float m = (2.0f * a + std::sqrt(2.0f) * a) / 3.0f;
    for (const char* strategy : {"mcmc", "igs+", "KTVL", ""}) {
        SCOPED_TRACE(strategy);
        expect_all_near(values(build(params_with(strategy), cloud(squares), 0).scaling_raw()),
                        std::log(std::sqrt(m) * 0.1f), 1e-5f);
    }
}

TEST_F(SplatDataInitTest, StrategyNames) {
    using vnh::core::param::canonical_strategy_name;
    using vnh::core::param::is_ktvl_strategy;
    EXPECT_EQ(canonical_strategy_name("mcmc"), "mcmc");
    EXPECT_EQ(canonical_strategy_name("ktvl"), "ktvl");
    EXPECT_EQ(canonical_strategy_name("ktlv"), "ktvl");
    EXPECT_EQ(canonical_strategy_name("vnh"), "ktvl");
    EXPECT_EQ(canonical_strategy_name("igs+"), "igs+");
    EXPECT_EQ(canonical_strategy_name("MCMC"), "");
    EXPECT_EQ(canonical_strategy_name("igs"), "");
    EXPECT_TRUE(is_ktvl_strategy("vnh"));
    EXPECT_FALSE(is_ktvl_strategy("mcmc"));
    EXPECT_FALSE(is_ktvl_strategy(""));
}

TEST_F(SplatDataInitTest, DefaultParameters) {
    const vnh::core::param::OptimizationParameters opt;
    EXPECT_FALSE(opt.random);
    EXPECT_EQ(opt.init_num_pts, 100000);
    EXPECT_EQ(opt.init_extent, 3.0f);
    EXPECT_EQ(opt.sh_degree, 3);
    EXPECT_EQ(opt.init_opacity, 0.5f);
    EXPECT_EQ(opt.init_scaling, 0.1f);
    EXPECT_EQ(opt.strategy, "ktvl");
    EXPECT_EQ(opt.max_cap, 1000000);
}

TEST_P(SplatDataInitRouteTest, SceneScaleIsTheUpperMedianDistanceFromTheCentre) {
    struct Case {
        const char* name;
        std::vector<Point> points;
        std::vector<float> center;
        float scale;
    };
    const std::vector<Case> cases = {
        {"even count takes the upper middle", {{1, 0, 0}, {0, 3, 0}}, {0, 0, 0}, 3.0f},
        {"odd count", {{0, 0, 2}, {0, 0, 7}, {0, 0, 5}}, {0, 0, 0}, 5.0f},
        {"off-centre", {{11, 0, 0}, {10, 0, 4}, {10, 0, 1}, {10, 1, 0}, {13, 4, 0}}, {10, 0, 0}, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplatData model = build(params_with("mcmc"), cloud(c.points), GetParam(),
                                      Tensor::from_vector(c.center, {3}, Device::CUDA));
        EXPECT_FLOAT_EQ(model.get_scene_scale(), c.scale);
    }
}

TEST_P(SplatDataInitRouteTest, RandomPointsAreScaledByTheirMedianDistance) {
    TrainingParameters params = params_with("mcmc");
    params.optimization.random = true;
    params.optimization.init_num_pts = 2001;
    params.optimization.init_extent = 2.0f;
    const SplatData model = build(params, PointCloud{}, GetParam());
    ASSERT_EQ(model.size(), 2001u);
    const float scale = model.get_scene_scale();
    ASSERT_GT(scale, 0.0f);
    std::vector<float> norms;
    const std::vector<float> means = values(model.means());
    for (std::size_t i = 0; i < 2001; ++i) {
        float sum = 0.0f;
        for (std::size_t d = 0; d < 3; ++d) {
            const float unscaled = means[3 * i + d] / scale;
            ASSERT_GE(unscaled, -2.0f * (1.0f + 1e-6f));
            ASSERT_LT(unscaled, 2.0f * (1.0f + 1e-6f));
            sum += unscaled * unscaled;
        }
        norms.push_back(std::sqrt(sum));
    }
    std::nth_element(norms.begin(), norms.begin() + 1000, norms.end());
    EXPECT_NEAR(norms[1000], scale, scale * 1e-5f);
    // Random colours are in [0, 1): DC coefficients within +-0.5 / C0.
    for (const float dc : values(model.sh0())) {
        ASSERT_GE(dc, -kFullChannelDc * (1.0f + 1e-6f));
        ASSERT_LT(dc, kFullChannelDc * (1.0f + 1e-6f));
    }
}

TEST_F(SplatDataInitTest, RandomPointsStopAtTheCapacity) {
    LogCapture log;
    TrainingParameters params = params_with("mcmc");
    params.optimization.random = true;
    params.optimization.init_num_pts = 100000;
    const SplatData model = build(params, PointCloud{}, 5000);
    EXPECT_EQ(model.size(), 5000u);
    EXPECT_EQ(log.matching("Max cap (5000) is less than random init count (100000), initializing only 5000 splats")
                  .size(),
              1u);
}

TEST_F(SplatDataInitTest, CapacityReservesRowsAndIsRaisedToThePointCount) {
    const std::vector<Point> points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    {
        const SplatData model = build(params_with("mcmc"), cloud(points), 10);
        EXPECT_EQ(model.size(), 3u);
        EXPECT_GE(model.means().capacity(), 10u);
        EXPECT_GE(model.scaling_raw().capacity(), 10u);
        EXPECT_GE(model.rotation_raw().capacity(), 10u);
        EXPECT_GE(model.opacity_raw().capacity(), 10u);
        EXPECT_GE(model.sh0().capacity(), 10u);
    }
    {
        LogCapture log;
        const SplatData model = build(params_with("mcmc"), cloud(points), 2);
        EXPECT_EQ(model.size(), 3u);
        EXPECT_EQ(log.matching("capacity 2 was lower than num_points 3.  Matching capacity to points. ").size(), 1u);
        EXPECT_EQ(log.matching("Creating resident tensors with capacity=3").size(), 1u);
    }
}

TEST_F(SplatDataInitTest, ResidentTensorsComeFromTheAllocator) {
    struct Request {
        std::vector<std::uint64_t> shape;
        std::uint64_t capacity;
        std::string name;
    };
    std::vector<Request> requests;
    // Storage full of garbage: everything the model reads must be written by the init.
    SplatTensorAllocator allocator = [&requests](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                                 std::string_view name) {
        std::vector<std::uint64_t> dims;
        for (std::uint64_t d = 0; d < shape.rank(); ++d) {
            dims.push_back(shape[d]);
        }
        requests.push_back({dims, capacity, std::string(name)});
        Tensor t = Tensor::zeros_direct(shape, capacity, Device::CUDA, dtype);
        t.fill_(7.0f);
        return t;
    };
    const float a = 1.0f / 32.0f;
    const std::vector<Point> points = triangle_clusters(2, 1.0f, a);
    const SplatData model = build(params_with("ktvl"), cloud(points), 100, origin(), allocator);

    std::vector<std::string> names;
    for (const Request& r : requests) {
        names.push_back(r.name);
    }
    EXPECT_THAT(names, ::testing::IsSupersetOf({"SplatData.means", "SplatData.scaling", "SplatData.rotation",
                                                "SplatData.opacity", "SplatData.sh0"}));
    for (const Request& r : requests) {
        if (r.name != "SplatData.shN") {
            EXPECT_EQ(r.capacity, 100u) << r.name;
            EXPECT_EQ(r.shape.at(0), points.size()) << r.name;
        }
    }
    EXPECT_TRUE(model.has_tensor_allocator());
    EXPECT_EQ(values(model.means()), values(points_tensor(points)));
    expect_all_near(values(model.opacity_raw()), 0.0f, 0.0f);
    expect_all_near(values(model.shN()), 0.0f, 0.0f);
    expect_near_each(values(model.scaling_raw()), triangle_log_scales(points.size(), a), 1e-6f);
}

TEST_F(SplatDataInitTest, ShDegreeZeroHasNoRestCoefficients) {
    LogCapture log;
    TrainingParameters params = params_with("mcmc");
    params.optimization.sh_degree = 0;
    const SplatData model = build(params, cloud(lattice(2, 1.0f)), 0);
    EXPECT_EQ(model.get_max_sh_degree(), 0);
    EXPECT_EQ(model.shN().numel(), 0u);
    EXPECT_EQ(log.starting_with("Initialized SplatData: 8 points, max SH degree: 0, SH coefficients: 1,").size(), 1u);
}

TEST_F(SplatDataInitTest, InvalidPointCloudIsAnError) {
    LogCapture log;
    const PointCloud no_colors{points_tensor({{0, 0, 0}}), Tensor()};
    const PointCloud no_means{Tensor(), grey_colors(1)};
    for (const PointCloud* pcd : {&no_colors, &no_means}) {
        const auto model = init_model_from_pointcloud(params_with("mcmc"), origin(), *pcd, 0, {});
        ASSERT_FALSE(model.has_value());
        EXPECT_EQ(model.error(), "Point cloud has invalid means or colors");
    }
    const auto lines = log.matching(
        "Point cloud has invalid means or colors: means.is_valid()=true, colors.is_valid()=false");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, vnh::core::LogLevel::Error);
}

TEST_F(SplatDataInitTest, UnusableInputFailsWithoutAModel) {
    struct Case {
        const char* name;
        PointCloud pcd;
        std::int32_t sh_degree;
    };
    const std::vector<Case> cases = {
        {"no points", PointCloud{Tensor::zeros({0, 3}, Device::CPU), Tensor::zeros({0, 3}, Device::CPU)}, 3},
        {"fewer colours than points", PointCloud{points_tensor({{0, 0, 0}, {1, 1, 1}}), grey_colors(1)}, 3},
        {"four coordinates", PointCloud{Tensor::zeros({2, 4}, Device::CPU), grey_colors(2)}, 3},
        {"integer positions", PointCloud{Tensor::zeros({2, 3}, Device::CPU, DataType::Int32), grey_colors(2)}, 3},
        {"degree above 3", cloud({{0, 0, 0}, {1, 1, 1}}), 4},
        {"negative degree", cloud({{0, 0, 0}, {1, 1, 1}}), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrainingParameters params = params_with("mcmc");
        params.optimization.sh_degree = c.sh_degree;
        for (const std::int32_t capacity : {0, 100}) {
            const auto model = init_model_from_pointcloud(params, origin(), c.pcd, capacity, {});
            ASSERT_FALSE(model.has_value());
            EXPECT_THAT(model.error(), ::testing::StartsWith("Failed to initialize SplatData: "));
        }
    }
}

TEST_F(SplatDataInitTest, AllocatorFailureIsReported) {
    SplatTensorAllocator allocator = [](const TensorShape& shape, std::uint64_t capacity, DataType dtype,
                                        std::string_view name) {
        if (name == "SplatData.means") {
            throw std::runtime_error("out of shared memory");
        }
        return Tensor::zeros_direct(shape, capacity, Device::CUDA, dtype);
    };
    const auto model = init_model_from_pointcloud(params_with("mcmc"), origin(), cloud(lattice(2, 1.0f)), 100,
                                                  allocator);
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error(), "Failed to initialize SplatData: out of shared memory");
}

TEST_F(SplatDataInitTest, RgbToSh0KeepsShapeAndDevice) {
    const Tensor colors = Tensor::from_vector({0.0f, 0.5f, 1.0f, 0.75f}, {2, 1, 2}, Device::CUDA);
    const Tensor dc = vnh::core::rgb_to_sh0(colors);
    EXPECT_EQ(dc.shape(), colors.shape());
    EXPECT_EQ(dc.device(), Device::CUDA);
    const std::vector<float> v = values(dc);
    EXPECT_NEAR(v[0], -kFullChannelDc, kFullChannelDc * 1e-6f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_NEAR(v[2], kFullChannelDc, kFullChannelDc * 1e-6f);
    EXPECT_NEAR(v[3], 0.25f / vnh::core::sh_c0, 1e-6f);
}

} // namespace
