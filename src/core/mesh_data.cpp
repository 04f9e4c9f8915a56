#include "core/mesh_data.hpp"

#include <utility>

#include <OpenMesh/Core/Mesh/TriMesh_ArrayKernelT.hh>

#include "core/contract.hpp"
#include "core/tensor/tensor_accessor.hpp"

namespace vnh::core {
namespace {

using HalfEdgeMesh = OpenMesh::TriMesh_ArrayKernelT<>;

bool is_present(const Tensor& tensor) noexcept { return tensor.is_valid() && tensor.numel() != 0; }

// Replaces the handle; a plain assignment would write through when the slot is a view.
void rebind(Tensor& slot, Tensor&& value) {
    slot = Tensor{};
    slot = std::move(value);
}

Tensor deep_copy_to(const Tensor& tensor, Device device) {
    return tensor.is_valid() ? tensor.to(device) : tensor;
}

} // namespace

std::uint64_t MeshData::next_id() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

MeshData::MeshData() : id_(next_id()) {}

MeshData::MeshData(Tensor vertices_in, Tensor indices_in)
    : vertices(std::move(vertices_in)), indices(std::move(indices_in)), id_(next_id()) {}

MeshData::MeshData(MeshData&& other) noexcept
    : vertices(std::move(other.vertices)),
      normals(std::move(other.normals)),
      tangents(std::move(other.tangents)),
      texcoords(std::move(other.texcoords)),
      colors(std::move(other.colors)),
      indices(std::move(other.indices)),
      materials(std::move(other.materials)),
      submeshes(std::move(other.submeshes)),
      textures(std::move(other.textures)),
      generation_(other.generation()),
      id_(next_id()) {
    other.materials.clear();
    other.submeshes.clear();
    other.textures.clear();
}

MeshData& MeshData::operator=(MeshData&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    rebind(vertices, std::move(other.vertices));
    rebind(normals, std::move(other.normals));
    rebind(tangents, std::move(other.tangents));
    rebind(texcoords, std::move(other.texcoords));
    rebind(colors, std::move(other.colors));
    rebind(indices, std::move(other.indices));
    materials = std::exchange(other.materials, {});
    submeshes = std::exchange(other.submeshes, {});
    textures = std::exchange(other.textures, {});
    generation_.store(other.generation(), std::memory_order_release);
    id_ = next_id();
    return *this;
}

MeshData::~MeshData() = default;

MeshData MeshData::to(Device device) const {
    MeshData copy;
    copy.vertices = deep_copy_to(vertices, device);
    copy.normals = deep_copy_to(normals, device);
    copy.tangents = deep_copy_to(tangents, device);
    copy.texcoords = deep_copy_to(texcoords, device);
    copy.colors = deep_copy_to(colors, device);
    copy.indices = deep_copy_to(indices, device);
    copy.materials = materials;
    copy.submeshes = submeshes;
    copy.textures = textures;
    copy.generation_.store(generation(), std::memory_order_release);
    return copy;
}

std::int64_t MeshData::vertex_count() const noexcept {
    return vertices.is_valid() ? static_cast<std::int64_t>(vertices.shape()[0]) : 0;
}

std::int64_t MeshData::face_count() const noexcept {
    return indices.is_valid() ? static_cast<std::int64_t>(indices.shape()[0]) : 0;
}

bool MeshData::has_normals() const noexcept { return is_present(normals); }
bool MeshData::has_colors() const noexcept { return is_present(colors); }
bool MeshData::has_tangents() const noexcept { return is_present(tangents); }
bool MeshData::has_texcoords() const noexcept { return is_present(texcoords); }

void MeshData::compute_normals() {
    Tensor cpu_vertices = vertices.to(Device::CPU).contiguous();
    Tensor cpu_indices = indices.to(Device::CPU).contiguous();
    const std::int64_t vertex_total = vertex_count();
    const std::int64_t face_total = face_count();

    HalfEdgeMesh mesh;
    mesh.request_vertex_normals();
    mesh.request_face_normals();

    std::vector<HalfEdgeMesh::VertexHandle> handles(static_cast<std::size_t>(vertex_total));
    auto positions = cpu_vertices.accessor<float, 2>();
    for (std::int64_t i = 0; i < vertex_total; ++i) {
        handles[static_cast<std::size_t>(i)] =
            mesh.add_vertex(HalfEdgeMesh::Point(positions(i, 0), positions(i, 1), positions(i, 2)));
    }
    auto triangles = cpu_indices.accessor<int, 2>();
    for (std::int64_t f = 0; f < face_total; ++f) {
        const int corners[3] = {triangles(f, 0), triangles(f, 1), triangles(f, 2)};
        for (const int corner : corners) {
            VNH_CONTRACT_TEXT(corner >= 0 && corner < vertex_total, "0 <= index < vertex_count()",
                              "MeshData index is out of range");
        }
        // A face the half-edge structure refuses (non-manifold) simply adds no normal.
        (void)mesh.add_face(handles[static_cast<std::size_t>(corners[0])],
                            handles[static_cast<std::size_t>(corners[1])],
                            handles[static_cast<std::size_t>(corners[2])]);
    }
    mesh.update_normals();

    Tensor result = Tensor::empty({static_cast<std::uint64_t>(vertex_total), 3}, Device::CPU, DataType::Float32, true);
    auto out = result.accessor<float, 2>();
    for (std::int64_t i = 0; i < vertex_total; ++i) {
        const HalfEdgeMesh::Normal& n = mesh.normal(handles[static_cast<std::size_t>(i)]);
        out(i, 0) = n[0];
        out(i, 1) = n[1];
        out(i, 2) = n[2];
    }
    if (vertices.device() == Device::CUDA) {
        result = result.to(Device::CUDA);
    }
    rebind(normals, std::move(result));
    mark_dirty();
}

} // namespace vnh::core
