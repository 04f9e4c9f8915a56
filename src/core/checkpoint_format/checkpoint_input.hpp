#pragma once

// Opens a training checkpoint of either form and presents both alike: the checked header,
// the strategy name, the parameter JSON and a stream at the first byte of the model. A
// file whose extension is ".q9r" (any case) is read as encrypted, every other file as
// plain; the content is never sniffed.
//
// Encrypted files: everything handed out, the header, name and JSON included, counts as
// unauthenticated until q9_validate_end has succeeded. Callers read what they need from
// q9_stream, call q9_validate_end, and only then use or keep any of it (the load_checkpoint
// readers below do exactly that).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/checkpoint_format/checkpoint_format.hpp"
#include "core/export.hpp"
#include "core/parameters/training_parameters.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {

// Movable, not copyable; a moved-from input may only be assigned to or destroyed.
class VNH_CORE_API Q9CheckpointInput {
public:
    [[nodiscard]] static std::expected<Q9CheckpointInput, std::string> q9_open(const std::filesystem::path& path);

    Q9CheckpointInput(Q9CheckpointInput&& other) noexcept;
    Q9CheckpointInput& operator=(Q9CheckpointInput&& other) noexcept;
    Q9CheckpointInput(const Q9CheckpointInput&) = delete;
    Q9CheckpointInput& operator=(const Q9CheckpointInput&) = delete;
    ~Q9CheckpointInput();

    // For the encrypted form params_json_offset and params_json_size are 0.
    [[nodiscard]] const CheckpointHeader& q9_header() const noexcept;
    [[nodiscard]] bool q9_is_encrypted() const noexcept;
    [[nodiscard]] std::string_view q9_strategy_name() const noexcept;
    // Empty when the checkpoint carries no parameters.
    [[nodiscard]] std::string_view q9_params_json() const noexcept;
    // Positioned at the model after q9_open; read once, front to back.
    [[nodiscard]] std::istream& q9_stream() noexcept;
    // Encrypted form: reads and discards the rest and reports whether the whole file was
    // authentic. Plain form: succeeds at once.
    [[nodiscard]] std::expected<void, std::string> q9_validate_end();

    struct Impl;

private:
    explicit Q9CheckpointInput(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

// The readers below throw nothing: an exception inside one becomes its text behind the
// reader's prefix ("Read header failed: ", "Load SplatData failed: ", "Load params failed:
// "); the errors of the header check, the strategy-name skip, q9_open and q9_validate_end
// come back as they are.

// The header of a checkpoint file; an encrypted file is read to its end and authenticated
// first.
[[nodiscard]] VNH_CORE_API std::expected<CheckpointHeader, std::string> load_checkpoint_header(
    const std::filesystem::path& path);

// The model of a checkpoint file. Its row count and SH degree must match the header
// ("Invalid checkpoint: model count does not match header", "Invalid checkpoint: model SH
// degree does not match header"; the count is compared before the model's tensors are
// allocated), and an encrypted file must prove authentic before the model is handed out.
[[nodiscard]] VNH_CORE_API std::expected<SplatData, std::string> load_checkpoint_splat_data(
    const std::filesystem::path& path, SplatData::TensorAllocator allocator = {});

// The same readers over a plain checkpoint stream positioned at its header, given the
// size of the whole file. The model reader skips the strategy name and logs at debug.
[[nodiscard]] VNH_CORE_API std::expected<CheckpointHeader, std::string> load_checkpoint_header(
    std::istream& in, std::uint64_t file_size);
[[nodiscard]] VNH_CORE_API std::expected<SplatData, std::string> load_checkpoint_splat_data(
    std::istream& in, std::uint64_t file_size, SplatData::TensorAllocator allocator = {});

// The training parameters stored in a checkpoint over default parameters (the defaults
// when it stores none), checked in this order: max_cap within [0, 1000000000], the
// optimisation parameters ("Invalid checkpoint parameters: {message}"), the dataset
// ("Invalid checkpoint dataset parameters: {message}"), freeze_lr_scale within [0, 1].
// The stream form gives "Invalid checkpoint: truncated parameter JSON" when the recorded
// JSON range cannot be read; JSON that does not parse comes back behind "Load params
// failed: ".
[[nodiscard]] VNH_CORE_API std::expected<param::TrainingParameters, std::string> load_checkpoint_params(
    std::istream& in, std::uint64_t file_size);
[[nodiscard]] VNH_CORE_API std::expected<param::TrainingParameters, std::string> load_checkpoint_params(
    const std::filesystem::path& path);

} // namespace vnh::core
