#include "core/checkpoint_format/checkpoint_format.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <istream>
#include <ostream>

#include "core/atomic_file.hpp"
#include "core/checkpoint_format/encrypted_stream.hpp"
#include "core/path_text.hpp"
#include "core/splat_data.hpp"

namespace vnh::core {

namespace {

using Unexpected = std::unexpected<std::string>;

template <typename T>
void put_le(char* out, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
T get_le(const char* in) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    }
    return static_cast<T>(value);
}

template <typename T>
void write_le(std::ostream& out, T value) {
    char bytes[sizeof(T)];
    put_le(bytes, value);
    out.write(bytes, sizeof(T));
}

void write_header(std::ostream& out, const CheckpointHeader& header) {
    const auto bytes = encode_checkpoint_header(header);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t version_feature_mask(std::uint32_t version) noexcept { return version == 1 ? 0x7u : 0xFu; }

// Refuses what a reader would reject and fills the header from the model.
std::expected<CheckpointHeader, std::string> header_for(const CheckpointContents& contents) {
    if (contents.model == nullptr) {
        return Unexpected("Invalid checkpoint: no model to write");
    }
    if (contents.iteration < 0) {
        return Unexpected("Invalid checkpoint: iteration must be nonnegative");
    }
    // The row count of the means; an empty model has none (and no shape to ask).
    const Tensor& means = contents.model->means();
    const std::uint64_t rows = means.ndim() == 0 ? 0 : means.shape()[0];
    if (rows == 0 || rows > kMaxCheckpointGaussians) {
        return Unexpected("Invalid checkpoint: Gaussian count must be within [1, 1000000000]");
    }
    const std::int32_t degree = contents.model->get_max_sh_degree();
    if (degree < 0 || degree > 3) {
        return Unexpected("Invalid checkpoint: unsupported SH degree");
    }
    if (contents.strategy_name.empty() || contents.strategy_name.size() > kMaxCheckpointStrategyNameBytes) {
        return Unexpected("Invalid checkpoint: strategy name length is out of bounds");
    }
    if (contents.params_json.size() > kMaxCheckpointParamsJsonBytes) {
        return Unexpected("Invalid checkpoint: parameter JSON exceeds byte budget");
    }
    CheckpointHeader header;
    header.iteration = contents.iteration;
    header.num_gaussians = static_cast<std::uint32_t>(rows);
    header.sh_degree = static_cast<std::uint32_t>(degree);
    const auto flag = [&](const CheckpointStateWriter& writer, CheckpointFeature feature) {
        if (writer) {
            header.feature_flags |= static_cast<std::uint32_t>(feature);
        }
    };
    flag(contents.bilateral_grid, CheckpointFeature::HasBilateralGrid);
    flag(contents.ppisp, CheckpointFeature::HasPpisp);
    flag(contents.ppisp_controller_pool, CheckpointFeature::HasPpispControllerPool);
    flag(contents.sparsity_admm, CheckpointFeature::HasSparsityAdmm);
    return header;
}

// The model and the states after it, in layout order.
void write_model_and_states(std::ostream& out, const CheckpointContents& contents) {
    contents.model->serialize(out);
    for (const CheckpointStateWriter* writer : {&contents.strategy_state, &contents.bilateral_grid, &contents.ppisp,
                                                &contents.ppisp_controller_pool, &contents.sparsity_admm}) {
        if (*writer) {
            (*writer)(out);
        }
    }
}

} // namespace

std::array<char, kCheckpointHeaderBytes> encode_checkpoint_header(const CheckpointHeader& header) noexcept {
    std::array<char, kCheckpointHeaderBytes> bytes{};
    put_le(bytes.data() + 0, header.magic);
    put_le(bytes.data() + 4, header.version);
    put_le(bytes.data() + 8, static_cast<std::uint32_t>(header.iteration));
    put_le(bytes.data() + 12, header.num_gaussians);
    put_le(bytes.data() + 16, header.sh_degree);
    put_le(bytes.data() + 20, header.feature_flags);
    put_le(bytes.data() + 24, header.params_json_offset);
    put_le(bytes.data() + 32, header.params_json_size);
    return bytes;
}

CheckpointHeader decode_checkpoint_header(std::span<const char, kCheckpointHeaderBytes> bytes) noexcept {
    CheckpointHeader header;
    header.magic = get_le<std::uint32_t>(bytes.data() + 0);
    header.version = get_le<std::uint32_t>(bytes.data() + 4);
    header.iteration = static_cast<std::int32_t>(get_le<std::uint32_t>(bytes.data() + 8));
    header.num_gaussians = get_le<std::uint32_t>(bytes.data() + 12);
    header.sh_degree = get_le<std::uint32_t>(bytes.data() + 16);
    header.feature_flags = get_le<std::uint32_t>(bytes.data() + 20);
    header.params_json_offset = get_le<std::uint64_t>(bytes.data() + 24);
    header.params_json_size = get_le<std::uint64_t>(bytes.data() + 32);
    return header;
}

std::expected<void, std::string> validate_checkpoint_header_fields(const CheckpointHeader& header) {
    if (header.magic != kCheckpointMagic) {
        return Unexpected("Invalid checkpoint: wrong magic");
    }
    if (header.version < 1 || header.version > 3) {
        return Unexpected("Unsupported version: " + std::to_string(header.version));
    }
    if (header.iteration < 0) {
        return Unexpected("Invalid checkpoint: iteration must be nonnegative");
    }
    if (header.num_gaussians > kMaxCheckpointGaussians) {
        return Unexpected("Invalid checkpoint: Gaussian count exceeds budget");
    }
    if (header.sh_degree > 3) {
        return Unexpected("Invalid checkpoint: unsupported SH degree");
    }
    if ((header.feature_flags & ~version_feature_mask(header.version)) != 0) {
        return Unexpected("Invalid checkpoint: unknown feature flags");
    }
    return {};
}

std::expected<void, std::string> validate_checkpoint_header(const CheckpointHeader& header, std::uint64_t file_size) {
    if (file_size < kCheckpointHeaderBytes) {
        return Unexpected("Invalid checkpoint: truncated header");
    }
    if (file_size > kMaxCheckpointFileBytes) {
        return Unexpected("Invalid checkpoint: file exceeds byte budget");
    }
    if (auto fields = validate_checkpoint_header_fields(header); !fields) {
        return fields;
    }
    if (header.params_json_size > kMaxCheckpointParamsJsonBytes) {
        return Unexpected("Invalid checkpoint: parameter JSON exceeds byte budget");
    }
    // Subtractions only after the comparisons that keep them from wrapping.
    if (header.params_json_size != 0 &&
        (header.params_json_offset < kCheckpointHeaderBytes || header.params_json_offset > file_size ||
         file_size - header.params_json_offset < header.params_json_size)) {
        return Unexpected("Invalid checkpoint: parameter JSON range is outside the file");
    }
    return {};
}

std::expected<void, std::string> skip_checkpoint_strategy_name(std::istream& in, const CheckpointHeader& header) {
    char length_bytes[4];
    if (!in.read(length_bytes, sizeof(length_bytes))) {
        return Unexpected("Invalid checkpoint: truncated strategy name length");
    }
    const auto length = get_le<std::uint32_t>(length_bytes);
    if (length == 0 || length > kMaxCheckpointStrategyNameBytes) {
        return Unexpected("Invalid checkpoint: strategy name length is out of bounds");
    }
    const std::streamoff position = in.tellg();
    if (position < 0) {
        return Unexpected("Invalid checkpoint: cannot locate strategy name");
    }
    const auto name_start = static_cast<std::uint64_t>(position);
    if (header.params_json_size != 0 &&
        (header.params_json_offset < name_start || header.params_json_offset - name_start < length)) {
        return Unexpected("Invalid checkpoint: strategy name overlaps parameter JSON");
    }
    // Consumed rather than sought over, so a name cut off by the end of the file is noticed
    // here and not in the model reader.
    in.ignore(length);
    if (in.gcount() != static_cast<std::streamsize>(length) || !in) {
        return Unexpected("Invalid checkpoint: truncated strategy name");
    }
    return {};
}

bool is_encrypted_checkpoint_path(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".q9r";
}

std::expected<void, std::string> write_plain_checkpoint(std::ostream& out, const CheckpointContents& contents) {
    auto header = header_for(contents);
    if (!header) {
        return Unexpected(header.error());
    }
    try {
        const std::streampos header_position = out.tellp();
        if (header_position == std::streampos(-1)) {
            return Unexpected("Checkpoint output is not seekable");
        }
        write_header(out, *header);
        write_le(out, static_cast<std::uint32_t>(contents.strategy_name.size()));
        out.write(contents.strategy_name.data(), static_cast<std::streamsize>(contents.strategy_name.size()));
        write_model_and_states(out, contents);

        const std::streampos json_start = out.tellp();
        out.write(contents.params_json.data(), static_cast<std::streamsize>(contents.params_json.size()));
        const std::streampos json_end = out.tellp();
        if (!out || json_start == std::streampos(-1) || json_end == std::streampos(-1)) {
            return Unexpected("Failed to write checkpoint");
        }
        if (static_cast<std::uint64_t>(static_cast<std::streamoff>(json_end)) > kMaxCheckpointFileBytes) {
            return Unexpected("Invalid checkpoint: file exceeds byte budget");
        }
        header->params_json_offset = static_cast<std::uint64_t>(static_cast<std::streamoff>(json_start));
        header->params_json_size = static_cast<std::uint64_t>(json_end - json_start);

        out.seekp(header_position);
        write_header(out, *header);
        out.seekp(0, std::ios::end);
        if (!out) {
            return Unexpected("Failed to write checkpoint");
        }
        return {};
    } catch (const std::exception& e) {
        return Unexpected(std::string("Write checkpoint failed: ") + e.what());
    }
}

std::expected<void, std::string> write_encrypted_checkpoint(std::ostream& out, const CheckpointContents& contents) {
    auto header = header_for(contents);
    if (!header) {
        return Unexpected(header.error());
    }
    try {
        Q9SecretboxWriter writer(out);
        std::ostream& payload = writer.q9_stream();
        write_le(payload, kCheckpointPayloadMagic);
        write_le(payload, kCheckpointPayloadVersion);
        write_header(payload, *header);
        write_le(payload, static_cast<std::uint32_t>(contents.strategy_name.size()));
        write_le(payload, static_cast<std::uint64_t>(contents.params_json.size()));
        payload.write(contents.strategy_name.data(), static_cast<std::streamsize>(contents.strategy_name.size()));
        payload.write(contents.params_json.data(), static_cast<std::streamsize>(contents.params_json.size()));
        write_model_and_states(payload, contents);
        if (auto finished = writer.q9_finalize(); !finished) {
            return Unexpected(finished.error());
        }
        if (!payload || !out) {
            return Unexpected("Failed to write checkpoint");
        }
        return {};
    } catch (const std::exception& e) {
        return Unexpected(std::string("Write checkpoint failed: ") + e.what());
    }
}

std::expected<void, std::string> save_checkpoint(const std::filesystem::path& path, const CheckpointContents& contents) {
    try {
        AtomicFile file(path);
        std::ofstream out(file.temporary_path(), std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            return Unexpected("Failed to open checkpoint for writing: " + path_to_utf8(path));
        }
        auto written =
            is_encrypted_checkpoint_path(path) ? write_encrypted_checkpoint(out, contents) : write_plain_checkpoint(out, contents);
        if (!written) {
            return written;
        }
        out.close();
        if (!out) {
            return Unexpected("Failed to write checkpoint: " + path_to_utf8(path));
        }
        return file.commit();
    } catch (const std::exception& e) {
        return Unexpected(std::string("Write checkpoint failed: ") + e.what());
    }
}

} // namespace vnh::core
