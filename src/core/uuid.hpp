#pragma once

// Random (version 4) UUIDs: the identity of scene nodes, detached models, selection
// slices and project items that must survive undo, save and reload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/export.hpp"

namespace vnh::core {

// Sixteen bytes in text order: byte 0 holds the first two hexadecimal digits of the
// 8-4-4-4-12 form, byte 15 the last two. Default construction gives the nil UUID.
class VNH_CORE_API Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() noexcept = default;
    constexpr explicit Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // The canonical 36-character layout with hyphens at 8, 13, 18 and 23 and hexadecimal
    // digits of either case elsewhere; anything else gives no value. Version and variant
    // bits are not checked.
    [[nodiscard]] static std::optional<Uuid> from_string(std::string_view text) noexcept;

    // 36 characters, lower-case digits.
    [[nodiscard]] std::string to_string() const;

    [[nodiscard]] constexpr bool is_nil() const noexcept {
        for (const std::uint8_t byte : bytes_) {
            if (byte != 0) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] constexpr const Bytes& bytes() const noexcept { return bytes_; }

    friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;

private:
    Bytes bytes_{};
};

// The system random source failed while a UUID was being made.
class VNH_CORE_API UuidGenerationError : public std::runtime_error {
public:
    explicit UuidGenerationError(const std::string& message) : std::runtime_error(message) {}
    explicit UuidGenerationError(const char* message) : std::runtime_error(message) {}
};

// 122 random bits from getrandom, version 4 and RFC 4122 variant set. Throws
// UuidGenerationError when the random source fails; nothing is retried.
[[nodiscard]] VNH_CORE_API Uuid generate_uuid_v4();

// 64-bit FNV-1a over the 16 bytes in order.
[[nodiscard]] constexpr std::uint64_t uuid_hash(const Uuid& uuid) noexcept {
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::uint8_t byte : uuid.bytes()) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace vnh::core

template <>
struct std::hash<vnh::core::Uuid> {
    std::size_t operator()(const vnh::core::Uuid& uuid) const noexcept {
        return static_cast<std::size_t>(vnh::core::uuid_hash(uuid));
    }
};
