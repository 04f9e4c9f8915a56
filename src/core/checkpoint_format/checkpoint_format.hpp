#pragma once

// The training checkpoint container. Plain form (".resume"): the 40-byte header, the
// strategy name, the splat model stream, the strategy state, the optional component
// states and last the parameter JSON, whose range the header records. Encrypted form
// (".q9r"): the same items as the plaintext of an encrypted stream, arranged to be written
// front to back: "PRNV", payload version 1, the header (JSON fields 0), the name and JSON
// lengths, the name, the JSON, the model and the states. All integers little-endian.
//
// Writers fill the header from the model and refuse what a reader would reject; files are
// written to a temporary sibling and moved into place, so a failed save leaves the
// previous checkpoint as it was.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "core/export.hpp"

namespace vnh::core {

class SplatData;

inline constexpr std::size_t kCheckpointHeaderBytes = 40;
inline constexpr std::uint64_t kMaxCheckpointFileBytes = std::uint64_t{1} << 38; // 256 GiB
inline constexpr std::uint32_t kMaxCheckpointGaussians = 1'000'000'000;
inline constexpr std::uint64_t kMaxCheckpointParamsJsonBytes = 16u << 20;
inline constexpr std::uint32_t kMaxCheckpointStrategyNameBytes = 64;
inline constexpr std::uint32_t kCheckpointVersion = 3;
inline constexpr std::uint32_t kCheckpointPayloadVersion = 1;
// "PKNV" and "PRNV" in file order, read as little-endian words.
inline constexpr std::uint32_t kCheckpointMagic = 0x564E4B50u;
inline constexpr std::uint32_t kCheckpointPayloadMagic = 0x564E5250u;

// Bits of CheckpointHeader::feature_flags: which component states follow the strategy
// state, in this order.
enum class CheckpointFeature : std::uint32_t {
    HasBilateralGrid = 1,
    HasPpisp = 2,
    HasPpispControllerPool = 4,
    HasSparsityAdmm = 8, // versions 2 and 3 only
};

struct CheckpointHeader {
    std::uint32_t magic = kCheckpointMagic;
    std::uint32_t version = kCheckpointVersion;
    std::int32_t iteration = 0;
    std::uint32_t num_gaussians = 0;
    std::uint32_t sh_degree = 0;
    std::uint32_t feature_flags = 0;
    std::uint64_t params_json_offset = 0; // absolute, plain form only
    std::uint64_t params_json_size = 0;   // plain form only

    [[nodiscard]] bool has(CheckpointFeature feature) const noexcept {
        return (feature_flags & static_cast<std::uint32_t>(feature)) != 0;
    }
    bool operator==(const CheckpointHeader&) const = default;
};

// The header's 40 bytes in file order, and back.
[[nodiscard]] VNH_CORE_API std::array<char, kCheckpointHeaderBytes> encode_checkpoint_header(
    const CheckpointHeader& header) noexcept;
[[nodiscard]] VNH_CORE_API CheckpointHeader decode_checkpoint_header(
    std::span<const char, kCheckpointHeaderBytes> bytes) noexcept;

// The header checks that need no file size: magic, version, iteration, count, SH degree
// and the feature bits the version allows.
[[nodiscard]] VNH_CORE_API std::expected<void, std::string> validate_checkpoint_header_fields(
    const CheckpointHeader& header);

// Every check of a plain checkpoint's header against the size of the whole file; the
// first failing check decides the message.
[[nodiscard]] VNH_CORE_API std::expected<void, std::string> validate_checkpoint_header(const CheckpointHeader& header,
                                                                                     std::uint64_t file_size);

// Moves a plain checkpoint stream that stands right after a valid header to the first
// byte of the model, without keeping the strategy name.
[[nodiscard]] VNH_CORE_API std::expected<void, std::string> skip_checkpoint_strategy_name(
    std::istream& in, const CheckpointHeader& header);

// Writes one component's state; it throws on failure.
using CheckpointStateWriter = std::function<void(std::ostream&)>;

// What a checkpoint holds. A component's feature bit is set exactly when its writer is
// given; an empty strategy-state writer writes nothing.
struct CheckpointContents {
    std::int32_t iteration = 0;
    std::string strategy_name;
    const SplatData* model = nullptr;
    CheckpointStateWriter strategy_state;
    CheckpointStateWriter bilateral_grid;
    CheckpointStateWriter ppisp;
    CheckpointStateWriter ppisp_controller_pool;
    CheckpointStateWriter sparsity_admm;
    std::string params_json; // write_checkpoint_params_json
};

// Whether the file name is read and written as an encrypted checkpoint: its extension is
// ".q9r" in any case.
[[nodiscard]] VNH_CORE_API bool is_encrypted_checkpoint_path(const std::filesystem::path& path);

// The plain form onto a seekable stream (the header is written again at the end with the
// JSON range filled in). A stream that cannot report its position is refused before
// anything is written.
[[nodiscard]] VNH_CORE_API std::expected<void, std::string> write_plain_checkpoint(std::ostream& out,
                                                                                 const CheckpointContents& contents);

// The encrypted form onto a seekable stream with the stream key in force.
[[nodiscard]] VNH_CORE_API std::expected<void, std::string> write_encrypted_checkpoint(
    std::ostream& out, const CheckpointContents& contents);

// The form the file name asks for, written atomically to `path`.
[[nodiscard]] VNH_CORE_API std::expected<void, std::string> save_checkpoint(const std::filesystem::path& path,
                                                                          const CheckpointContents& contents);

} // namespace vnh::core
