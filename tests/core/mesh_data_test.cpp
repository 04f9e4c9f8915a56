#include "core/mesh_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace vnh::core {
namespace {

Tensor floats(const std::vector<float>& values, std::uint64_t rows, std::uint64_t cols, Device device) {
    return Tensor::from_vector(values, {rows, cols}, device);
}

Tensor triangles(const std::vector<int>& values, Device device) {
    return Tensor::from_vector(values, {values.size() / 3, 3}, device);
}

void expect_row(const std::vector<float>& normals, std::size_t row, float x, float y, float z) {
    EXPECT_NEAR(normals[row * 3], x, 1e-6f) << "row " << row;
    EXPECT_NEAR(normals[row * 3 + 1], y, 1e-6f) << "row " << row;
    EXPECT_NEAR(normals[row * 3 + 2], z, 1e-6f) << "row " << row;
}

TEST(MeshData, ADefaultMeshIsEmptyWithAnIdOfItsOwn) {
    const MeshData a;
    const MeshData b;
    EXPECT_EQ(a.vertex_count(), 0);
    EXPECT_EQ(a.face_count(), 0);
    EXPECT_FALSE(a.has_normals());
    EXPECT_FALSE(a.has_colors());
    EXPECT_FALSE(a.has_tangents());
    EXPECT_FALSE(a.has_texcoords());
    EXPECT_EQ(a.generation(), 0u);
    EXPECT_NE(a.id(), b.id());
    EXPECT_GT(a.id(), 0u);
}

TEST(MeshData, AnEmptyOptionalTensorIsAbsent) {
    MeshData mesh(floats({0, 0, 0}, 1, 3, Device::CPU), triangles({}, Device::CPU));
    mesh.normals = Tensor::zeros({0, 3}, Device::CPU);
    mesh.colors = Tensor::zeros({1, 4}, Device::CPU);
    EXPECT_FALSE(mesh.has_normals());
    EXPECT_TRUE(mesh.has_colors());
    EXPECT_EQ(mesh.vertex_count(), 1);
    EXPECT_EQ(mesh.face_count(), 0);
}

TEST(MeshData, MovingKeepsContentsAndGenerationButNotTheId) {
    MeshData source(floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3, 3, Device::CPU), triangles({0, 1, 2}, Device::CPU));
    source.materials.emplace_back();
    source.submeshes.push_back({0, 3, 0});
    source.textures.emplace_back();
    source.mark_dirty();
    const std::uint64_t source_id = source.id();

    MeshData target(std::move(source));
    EXPECT_EQ(target.vertex_count(), 3);
    EXPECT_EQ(target.face_count(), 1);
    EXPECT_EQ(target.materials.size(), 1u);
    EXPECT_EQ(target.generation(), 1u);
    EXPECT_NE(target.id(), source_id);
    EXPECT_EQ(source.id(), source_id);
    EXPECT_TRUE(source.materials.empty());
    EXPECT_TRUE(source.submeshes.empty());
    EXPECT_TRUE(source.textures.empty());

    MeshData assigned;
    const std::uint64_t assigned_id = assigned.id();
    assigned = std::move(target);
    EXPECT_EQ(assigned.face_count(), 1);
    EXPECT_EQ(assigned.generation(), 1u);
    EXPECT_NE(assigned.id(), assigned_id);
    EXPECT_TRUE(target.materials.empty());

    const std::uint64_t before = assigned.id();
    MeshData& self = assigned;
    assigned = std::move(self);
    EXPECT_EQ(assigned.id(), before);
    EXPECT_EQ(assigned.face_count(), 1);
}

TEST(MeshData, ACopyToADeviceIsDeepAndKeepsAbsentTensorsAbsent) {
    MeshData mesh(floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3, 3, Device::CPU), triangles({0, 1, 2}, Device::CPU));
    mesh.mark_dirty();
    const MeshData on_device = mesh.to(Device::CUDA);
    EXPECT_EQ(on_device.vertices.device(), Device::CUDA);
    EXPECT_FALSE(on_device.has_normals());
    EXPECT_FALSE(on_device.normals.is_valid());
    EXPECT_EQ(on_device.generation(), 1u);
    EXPECT_NE(on_device.id(), mesh.id());

    MeshData same_device = mesh.to(Device::CPU);
    same_device.vertices.fill_(7.0f);
    EXPECT_EQ(mesh.vertices.to_vector()[0], 0.0f);
}

TEST(MeshData, ATriangleGivesItsCornersItsUnitNormal) {
    for (const Device device : {Device::CPU, Device::CUDA}) {
        MeshData mesh(floats({0, 0, 0, 2, 0, 0, 0, 2, 0, 5, 5, 5}, 4, 3, device), triangles({0, 1, 2}, device));
        mesh.compute_normals();
        ASSERT_TRUE(mesh.has_normals());
        EXPECT_EQ(mesh.normals.device(), device);
        EXPECT_EQ(mesh.generation(), 1u);
        const std::vector<float> normals = mesh.normals.to_vector();
        for (std::size_t row = 0; row < 3; ++row) {
            expect_row(normals, row, 0.0f, 0.0f, 1.0f);
        }
        expect_row(normals, 3, 0.0f, 0.0f, 0.0f); // in no triangle
    }
}

TEST(MeshData, FacesCountEquallyWhateverTheirArea) {
    // A small triangle facing +z and a large one facing +x share vertex 0.
    MeshData mesh(floats({0, 0, 0, 0.1f, 0, 0, 0, 0.1f, 0, 0, 10, 0, 0, 0, 10}, 5, 3, Device::CPU),
                  triangles({0, 1, 2, 0, 3, 4}, Device::CPU));
    mesh.compute_normals();
    const float s = 1.0f / std::sqrt(2.0f);
    expect_row(mesh.normals.to_vector(), 0, s, 0.0f, s);
}

TEST(MeshData, ACollinearTriangleContributesNothing) {
    MeshData mesh(floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0, 3, 0, 0}, 5, 3, Device::CPU),
                  triangles({0, 1, 2, 0, 3, 4}, Device::CPU));
    mesh.compute_normals();
    const std::vector<float> normals = mesh.normals.to_vector();
    expect_row(normals, 0, 0.0f, 0.0f, 1.0f);
    expect_row(normals, 3, 0.0f, 0.0f, 0.0f);
}

TEST(MeshData, MissingOrMalformedTensorsLeaveTheMeshUnchanged) {
    MeshData no_indices;
    no_indices.vertices = floats({0, 0, 0}, 1, 3, Device::CPU);
    EXPECT_THROW(no_indices.compute_normals(), std::runtime_error);
    EXPECT_FALSE(no_indices.normals.is_valid());
    EXPECT_EQ(no_indices.generation(), 0u);

    MeshData narrow(floats({0, 0, 1, 0, 0, 1}, 3, 2, Device::CPU), triangles({0, 1, 2}, Device::CPU));
    EXPECT_THROW(narrow.compute_normals(), std::runtime_error);
    EXPECT_EQ(narrow.generation(), 0u);

    MeshData out_of_range(floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, 3, 3, Device::CPU), triangles({0, 1, 3}, Device::CPU));
    EXPECT_THROW(out_of_range.compute_normals(), std::runtime_error);
    EXPECT_FALSE(out_of_range.normals.is_valid());
}

TEST(MeshData, MarkDirtyAdvancesTheGeneration) {
    MeshData mesh;
    mesh.mark_dirty();
    mesh.mark_dirty();
    EXPECT_EQ(mesh.generation(), 2u);
}

} // namespace
} // namespace vnh::core
