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

// The header of a checkpoint file; an encrypted file is read to its end and authenticated
// first. Errors: those of q9_open and q9_validate_end, "Read header failed: {what}".
[[nodiscard]] VNH_CORE_API std::expected<CheckpointHeader, std::string> load_checkpoint_header(
    const std::filesystem::path& path);

// The model of a checkpoint file. It is handed out only after an encrypted file proved
// authentic, and only when its row count and SH degree match the header ("Invalid
// checkpoint: model count does not match header", "Invalid checkpoint: model SH degree
// does not match header"). A model stream the splat reader refuses gives "Read checkpoint
// model failed: {what}".
[[nodiscard]] VNH_CORE_API std::expected<SplatData, std::string> load_checkpoint_splat_data(
    const std::filesystem::path& path, SplatData::TensorAllocator allocator = {});

// The same readers over a plain checkpoint stream positioned at its header, given the
// size of the whole file. The model reader skips the strategy name and logs at debug.
[[nodiscard]] VNH_CORE_API std::expected<CheckpointHeader, std::string> load_checkpoint_header(
    std::istream& in, std::uint64_t file_size);
[[nodiscard]] VNH_CORE_API std::expected<SplatData, std::string> load_checkpoint_splat_data(
    std::istream& in, std::uint64_t file_size, SplatData::TensorAllocator allocator = {});

// The training parameters stored in a checkpoint over default parameters, with their
// optimisation and dataset parts validated. Errors: those of opening, "Invalid checkpoint:
// truncated parameter JSON", and "Invalid checkpoint parameters: {message}" for JSON that
// does not read or parameters that do not validate.
[[nodiscard]] VNH_CORE_API std::expected<param::TrainingParameters, std::string> load_checkpoint_params(
    std::istream& in, std::uint64_t file_size);
[[nodiscard]] VNH_CORE_API std::expected<param::TrainingParameters, std::string> load_checkpoint_params(
    const std::filesystem::path& path);

} // namespace vnh::core
