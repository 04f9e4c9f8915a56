#pragma once

// Making provenance stamps and their JSON form, the object every exported file embeds:
//
//     {"varnholt_provenance":1,"export_id":"…","iteration":30000,"strategy":"ktvl",…}
//
// Members are written in a fixed order, each only when it carries something. Identifier
// members (project, commit, node, dataset) are written only when they look like ids, and
// are dropped as a whole when the text would grow beyond 4096 bytes.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/export.hpp"
#include "core/parameters/mode_parameters.hpp"

namespace vnh::core {

// Longest full JSON text; a longer one loses its identifier members.
inline constexpr std::size_t provenance_json_limit = 4096;

// A default stamp carrying the build's version text and short commit id.
[[nodiscard]] VNH_CORE_API ProvenanceStamp make_minimal_provenance_stamp();
// The minimal stamp plus a fresh export id and the current UTC time. The caller fills
// iteration, strategy and the identifiers. Throws std::system_error when the system
// random source fails: no stamp ever carries a made-up id.
[[nodiscard]] VNH_CORE_API ProvenanceStamp make_provenance_stamp();

// Compact JSON in the fixed member order. Text that is not valid UTF-8 in a written
// member throws the JSON library's type error.
[[nodiscard]] VNH_CORE_API std::string provenance_to_json(const ProvenanceStamp& stamp);

// A random version-4 UUID, 36 lower-case characters, drawn from getrandom (the kernel's
// non-deterministic source). Throws std::system_error when it fails.
[[nodiscard]] VNH_CORE_API std::string generate_export_id();
// The same from a caller's source of four 32-bit words; whatever `draw` throws passes
// through. Version and variant digits are set whatever the words hold.
using RandomWordSource = std::function<void(std::span<std::uint32_t, 4>)>;
[[nodiscard]] VNH_CORE_API std::string generate_export_id(const RandomWordSource& draw);

// Now as "%Y-%m-%dT%H:%M:%SZ" (UTC, whole seconds).
[[nodiscard]] VNH_CORE_API std::string current_utc_timestamp();

// 1 to 64 bytes, each a hexadecimal digit (either case) or a dash.
[[nodiscard]] VNH_CORE_API bool is_hex_id(std::string_view text) noexcept;

} // namespace vnh::core
