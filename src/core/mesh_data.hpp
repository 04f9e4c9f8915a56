#pragma once

// A triangle mesh: vertex tensors, triangles, materials and textures, with a change
// generation that readers of derived data (GPU buffers) compare, and an object id that
// names one object, not its contents.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/export.hpp"
#include "core/tensor/tensor.hpp"

namespace vnh::core {

struct MeshMaterial {
    std::array<float, 4> base_color{1.0f, 1.0f, 1.0f, 1.0f}; // RGBA
    std::array<float, 3> emissive{0.0f, 0.0f, 0.0f};
    float metallic = 0.0f;
    float roughness = 1.0f;
    float extra_factor = 1.0f; // interpreted by the mesh loaders and renderers
    // Texture handles: 0 none, else 1 + index into MeshData::textures.
    std::uint32_t albedo_texture = 0;
    std::uint32_t normal_texture = 0;
    std::uint32_t metallic_roughness_texture = 0;
    std::array<std::uint32_t, 2> extra_textures{}; // interpreted by the mesh loaders and renderers
    std::string albedo_path;
    std::string normal_path;
    std::string mr_path;
    bool two_sided = false;
    std::string name;
};

// A range of the flattened index list (three positions per triangle) drawn with one material.
struct Submesh {
    std::uint64_t start_index = 0;
    std::uint64_t index_count = 0;
    std::uint64_t material_index = 0;
};

struct MeshTexture {
    std::vector<std::uint8_t> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t channels = 0;
};

// Invariants kept by every producer: present optional tensors have V rows; every index lies
// in [0, V). Movable, not copyable: copies are made field by field or through `to`.
struct VNH_CORE_API MeshData {
    Tensor vertices;  // Float32 [V, 3]
    Tensor normals;   // Float32 [V, 3], optional
    Tensor tangents;  // Float32 [V, 4], optional: xyz and the handedness sign
    Tensor texcoords; // Float32 [V, 2], optional
    Tensor colors;    // Float32 [V, 4], optional RGBA
    Tensor indices;   // Int32 [F, 3], winding order
    std::vector<MeshMaterial> materials;
    std::vector<Submesh> submeshes;
    std::vector<MeshTexture> textures;

    MeshData();
    MeshData(Tensor vertices, Tensor indices);
    // The target gets the source's contents and generation and a fresh id; the source
    // keeps its id and is left with empty tables.
    MeshData(MeshData&& other) noexcept;
    MeshData& operator=(MeshData&& other) noexcept;
    MeshData(const MeshData&) = delete;
    MeshData& operator=(const MeshData&) = delete;
    ~MeshData();

    // A deep copy on `device` (also when already there), with a fresh id and the same
    // generation; absent tensors stay absent.
    [[nodiscard]] MeshData to(Device device) const;

    [[nodiscard]] std::int64_t vertex_count() const noexcept;
    [[nodiscard]] std::int64_t face_count() const noexcept;
    [[nodiscard]] bool has_normals() const noexcept;
    [[nodiscard]] bool has_colors() const noexcept;
    [[nodiscard]] bool has_tangents() const noexcept;
    [[nodiscard]] bool has_texcoords() const noexcept;

    [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
    [[nodiscard]] std::uint32_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
    // Code that edits the tensors in place calls this so that derived data is rebuilt.
    void mark_dirty() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }

    // Smooth vertex normals: each vertex gets the normalised plain sum of the unit normals
    // of its triangles ((0, 0, 0) for a vertex without one); triangles the half-edge mesh
    // refuses (non-manifold) contribute nothing. Normals land on the device of `vertices`.
    // Invalid, wrongly ranked or narrow tensors and out-of-range indices are contract
    // violations that leave the mesh unchanged.
    void compute_normals();

private:
    static std::uint64_t next_id() noexcept;

    std::atomic<std::uint32_t> generation_{0};
    std::uint64_t id_;
};

} // namespace vnh::core
