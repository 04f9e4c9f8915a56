#pragma once

// Extents and strides of tensors. Both are fixed-size values (at most MAX_TENSOR_RANK
// dimensions, outermost first), so a shape never touches the heap and crosses library
// boundaries by value. The shape is the one place where the rank limit and the
// element-count overflow are enforced.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/contract.hpp"
#include "core/export.hpp"

namespace vnh::core {

inline constexpr std::size_t MAX_TENSOR_RANK = 8;

// Up to eight extents or element strides. Only the first `rank` slots are part of the
// value; builders from lists zero the other slots, `assign` leaves them as they were.
struct RankedDims {
    std::array<std::uint64_t, MAX_TENSOR_RANK> values{};
    std::uint64_t rank = 0;

    RankedDims() noexcept = default;
    explicit RankedDims(std::span<const std::uint64_t> dims) { assign(dims); }
    explicit RankedDims(const std::vector<std::uint64_t>& dims) { assign(dims); }
    RankedDims(std::initializer_list<std::uint64_t> dims) { assign(std::span<const std::uint64_t>(dims.begin(), dims.size())); }

    void assign(std::span<const std::uint64_t> dims) {
        VNH_CONTRACT(dims.size() <= MAX_TENSOR_RANK, "Tensor rank exceeds MAX_TENSOR_RANK");
        rank = dims.size();
        if (rank != 0) {
            std::memcpy(values.data(), dims.data(), rank * sizeof(std::uint64_t));
        }
    }

    [[nodiscard]] std::uint64_t* data() noexcept { return values.data(); }
    [[nodiscard]] const std::uint64_t* data() const noexcept { return values.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return static_cast<std::size_t>(rank); }
    [[nodiscard]] bool empty() const noexcept { return rank == 0; }
    // Unchecked; the index must be below the rank.
    [[nodiscard]] std::uint64_t& operator[](std::size_t i) noexcept { return values[i]; }
    [[nodiscard]] std::uint64_t operator[](std::size_t i) const noexcept { return values[i]; }
    [[nodiscard]] const std::uint64_t* begin() const noexcept { return values.data(); }
    [[nodiscard]] const std::uint64_t* end() const noexcept { return values.data() + size(); }
    [[nodiscard]] std::span<const std::uint64_t> span() const noexcept { return {values.data(), size()}; }
    [[nodiscard]] std::vector<std::uint64_t> to_vector() const { return {begin(), end()}; }

    // Same rank and same used slots; slots beyond the rank take no part.
    friend bool operator==(const RankedDims& a, const RankedDims& b) noexcept {
        return a.rank == b.rank &&
               (a.rank == 0 || std::memcmp(a.values.data(), b.values.data(), a.size() * sizeof(std::uint64_t)) == 0);
    }
};

class VNH_CORE_API TensorShape {
public:
    // Rank 0 with one element: the shape of a scalar and of a default tensor.
    TensorShape() noexcept = default;
    explicit TensorShape(const RankedDims& dims) : dims_(dims) {
        total_elements_ = 1;
        compute_total();
    }
    TensorShape(const std::vector<std::uint64_t>& dims) { init(dims); }
    TensorShape(std::initializer_list<std::uint64_t> dims) {
        init(std::span<const std::uint64_t>(dims.begin(), dims.size()));
    }
    TensorShape(std::span<const std::uint64_t> dims) { init(dims); }

    [[nodiscard]] const RankedDims& dims() const noexcept { return dims_; }
    [[nodiscard]] std::uint64_t rank() const noexcept { return dims_.rank; }
    [[nodiscard]] std::uint64_t elements() const noexcept { return total_elements_; }
    [[nodiscard]] std::span<const std::uint64_t> span() const noexcept { return dims_.span(); }
    [[nodiscard]] std::vector<std::uint64_t> to_vector() const { return dims_.to_vector(); }

    // Throws std::out_of_range "Shape index <i> out of range for rank <rank>".
    [[nodiscard]] std::uint64_t operator[](std::uint64_t index) const {
        if (index < dims_.rank) [[likely]] {
            return dims_.values[index];
        }
        throw_index_out_of_range(index);
    }

    // Rank and extents only; the element total and unused slots take no part.
    friend bool operator==(const TensorShape& a, const TensorShape& b) noexcept { return a.dims_ == b.dims_; }

    // Row-major element strides: last 1, each earlier the next stride times the next extent.
    [[nodiscard]] RankedDims strides() const noexcept;
    // "[]" for rank 0, else "[2, 3]".
    [[nodiscard]] std::string str() const;

private:
    void init(std::span<const std::uint64_t> dims) {
        dims_.assign(dims);
        total_elements_ = 1;
        compute_total();
    }

    void compute_total() {
        VNH_CONTRACT(dims_.rank <= MAX_TENSOR_RANK, "Tensor rank exceeds MAX_TENSOR_RANK");
        total_elements_ = 1;
        for (std::uint64_t i = 0; i < dims_.rank; ++i) {
            const std::uint64_t d = dims_.values[i];
            VNH_CONTRACT(d == 0 || total_elements_ <= std::numeric_limits<size_t>::max() / d,
                         "TensorShape element count overflow");
            total_elements_ *= d;
        }
    }

    [[noreturn]] void throw_index_out_of_range(std::uint64_t index) const;

    RankedDims dims_{};
    std::uint64_t total_elements_ = 1;
};

// True when the shapes broadcast together: right-aligned, each pair of extents equal or one of them 1.
[[nodiscard]] inline bool shapes_broadcast(const TensorShape& a, const TensorShape& b) noexcept {
    const std::uint64_t ra = a.rank();
    const std::uint64_t rb = b.rank();
    for (std::uint64_t k = 1; k <= ra && k <= rb; ++k) {
        const std::uint64_t x = a.dims()[ra - k];
        const std::uint64_t y = b.dims()[rb - k];
        if (x != y && x != 1 && y != 1) {
            return false;
        }
    }
    return true;
}

} // namespace vnh::core
