#include "core/scene/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "core/splat_data.hpp"
#include "tests/core/log_capture.hpp"
#include "tests/core/scene/scene_test_support.hpp"

namespace vnh::core {
namespace {

using testing::LogCapture;
using testing::splat_at;
using testing::splat_rows;
using testing::splat_with_sh;
using Mode = Scene::MergeStorageMode;

const glm::mat4 kIdentity(1.0f);

TEST(SceneMerge, NoInputGivesNothingAndABadLimitThrows) {
    EXPECT_EQ(Scene::mergeSplatsWithTransforms({}), nullptr);
    auto model = splat_rows(2);
    for (const int limit : {4, -2}) {
        try {
            (void)Scene::mergeSplatsWithTransforms({{model.get(), kIdentity}}, Mode::Copy, limit);
            ADD_FAILURE() << "limit " << limit << " was accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "SH degree limit must be -1 or between 0 and 3.");
        }
    }
}

TEST(SceneMerge, AllowSharedSharesTheStorageOfOneUntransformedInput) {
    auto model = splat_rows(3);
    auto shared = Scene::mergeSplatsWithTransforms({{model.get(), kIdentity}}, Mode::AllowShared);
    ASSERT_NE(shared, nullptr);
    model->means().fill_(7.0f);
    EXPECT_EQ(shared->means().to_vector(), std::vector<float>(9, 7.0f));
}

TEST(SceneMerge, CopyDropsDeletedRowsIntoNewStorage) {
    auto model = splat_at({1, 1, 1, 2, 2, 2, 3, 3, 3});
    (void)model->soft_delete(Tensor::from_vector({false, true, false}, {3}, Device::CUDA));
    auto copy = Scene::mergeSplatsWithTransforms({{model.get(), kIdentity}}, Mode::Copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->means().to_vector(), (std::vector<float>{1, 1, 1, 3, 3, 3}));
    EXPECT_FALSE(copy->has_deleted_mask());
    model->means().fill_(0.0f);
    EXPECT_EQ(copy->means().to_vector()[0], 1.0f);
}

TEST(SceneMerge, DegreesAreReconciledToTheHighest) {
    auto low = splat_with_sh(2, 1);
    auto high = splat_with_sh(1, 3);
    auto merged = Scene::mergeSplatsWithTransforms({{low.get(), kIdentity}, {high.get(), kIdentity}});
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->get_max_sh_degree(), 3);
    EXPECT_EQ(merged->max_sh_coeffs_rest(), 15u);
    const std::vector<float> sh = merged->shN_canonical().to_vector();
    const auto at = [&](std::uint64_t row, std::uint64_t j, std::uint64_t c) { return sh[(row * 15 + j) * 3 + c]; };
    EXPECT_EQ(at(1, 2, 2), 123.0f);
    EXPECT_EQ(at(1, 3, 0), 0.0f);
    EXPECT_EQ(at(2, 14, 2), 143.0f);
}

TEST(SceneMerge, ALimitOfZeroDropsTheRestCoefficients) {
    auto a = splat_with_sh(2, 3);
    auto b = splat_with_sh(3, 3);
    auto merged = Scene::mergeSplatsWithTransforms({{a.get(), kIdentity}, {b.get(), kIdentity}}, Mode::Copy, 0);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->get_max_sh_degree(), 0);
    EXPECT_EQ(merged->max_sh_coeffs_rest(), 0u);
    EXPECT_EQ(merged->size(), 5u);
}

TEST(SceneMerge, AnInputWithEveryRowDeletedContributesNothing) {
    auto gone = splat_rows(2);
    (void)gone->soft_delete(Tensor::from_vector({true, true}, {2}, Device::CUDA));
    EXPECT_EQ(Scene::mergeSplatsWithTransforms({{gone.get(), kIdentity}}), nullptr);
    auto kept = splat_rows(3);
    auto merged = Scene::mergeSplatsWithTransforms({{gone.get(), kIdentity}, {kept.get(), kIdentity}});
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->size(), 3u);
}

TEST(SceneMerge, TranslatedInputsAreMovedIntoOneSpace) {
    auto a = splat_at({1, 0, 0});
    auto b = splat_at({0, 1, 0});
    const glm::mat4 shift = glm::translate(glm::mat4(1.0f), glm::vec3(10, 20, 30));
    auto merged = Scene::mergeSplatsWithTransforms({{a.get(), kIdentity}, {b.get(), shift}});
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->means().to_vector(), (std::vector<float>{1, 0, 0, 10, 21, 30}));
    EXPECT_FLOAT_EQ(merged->get_scene_scale(), 1.0f);
}

TEST(SceneMerge, ARotationMovesPositionsAndKeepsUnitQuaternions) {
    auto a = splat_at({1, 0, 0});
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 0, 1));
    auto merged = Scene::mergeSplatsWithTransforms({{a.get(), turn}});
    ASSERT_NE(merged, nullptr);
    const std::vector<float> means = merged->means().to_vector();
    EXPECT_NEAR(means[0], 0.0f, 1e-6f);
    EXPECT_NEAR(means[1], 1.0f, 1e-6f);
    EXPECT_NEAR(means[2], 0.0f, 1e-6f);
    // Equal unit scales stay unit scales under a rotation.
    for (const float s : merged->scaling_raw().to_vector()) {
        EXPECT_NEAR(s, 0.0f, 1e-5f);
    }
    const std::vector<float> q = merged->rotation_raw().to_vector();
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-5f);
}

TEST(SceneMerge, ANotANumberMatrixIsNotTheIdentity) {
    LogCapture log;
    auto a = splat_at({0, 0, 0});
    glm::mat4 odd(1.0f);
    odd[0][0] = std::numeric_limits<float>::quiet_NaN();
    auto merged = Scene::mergeSplatsWithTransforms({{a.get(), odd}});
    ASSERT_NE(merged, nullptr);
    EXPECT_TRUE(std::isnan(merged->means().to_vector()[0]));
    EXPECT_EQ(log.matching("Transformed 1 gaussians").size(), 1u);
}

// Canonical rest coefficients [rows, rest, 3] of a merge result.
std::vector<float> rest_of(const SplatData& model) { return model.shN_canonical().to_vector(); }

TEST(SceneMerge, AQuarterTurnRotatesTheFirstBand) {
    // Band 1 holds (-y, z, -x) terms; a quarter turn about z maps x to y, so a colour
    // a(-y) + b z + c(-x) becomes c(-y) + b z - a(-x).
    auto base = splat_at({0, 0, 0});
    auto model = std::make_unique<SplatData>(
        1, base->means(), base->sh0(), Tensor::from_vector({1.f, 1.f, 1.f, 2.f, 2.f, 2.f, 3.f, 3.f, 3.f}, {1, 3, 3}),
        base->scaling_raw(), base->rotation_raw(), base->opacity_raw(), 1.0f);
    model->set_active_sh_degree(1);
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), glm::radians(90.0f), glm::vec3(0, 0, 1));
    auto merged = Scene::mergeSplatsWithTransforms({{model.get(), turn}});
    ASSERT_NE(merged, nullptr);
    const std::vector<float> expected{3, 3, 3, 2, 2, 2, -1, -1, -1};
    const std::vector<float> actual = rest_of(*merged);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-5f) << i;
    }
}

TEST(SceneMerge, RotatingThereAndBackRestoresEveryBand) {
    auto model = splat_with_sh(3, 3);
    const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1, 2, 3)));
    auto there = Scene::mergeSplatsWithTransforms({{model.get(), turn}});
    ASSERT_NE(there, nullptr);
    const std::vector<float> original = rest_of(*model);
    const std::vector<float> rotated = rest_of(*there);
    EXPECT_GT(std::abs(rotated[20] - original[20]), 1e-2f);
    auto back = Scene::mergeSplatsWithTransforms({{there.get(), glm::inverse(turn)}});
    ASSERT_NE(back, nullptr);
    const std::vector<float> restored = rest_of(*back);
    ASSERT_EQ(restored.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        EXPECT_NEAR(restored[i], original[i], 1e-2f) << i;
    }
    // A uniform scale does not rotate the colours.
    auto scaled = Scene::mergeSplatsWithTransforms({{model.get(), glm::scale(glm::mat4(1.0f), glm::vec3(2.0f))}});
    ASSERT_NE(scaled, nullptr);
    const std::vector<float> same = rest_of(*scaled);
    for (std::size_t i = 0; i < original.size(); ++i) {
        EXPECT_NEAR(same[i], original[i], 1e-3f) << i;
    }
}

} // namespace
} // namespace vnh::core
