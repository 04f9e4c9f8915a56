#include "core/checkpoint_format/checkpoint_input.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <istream>
#include <span>

#include "core/checkpoint_format/encrypted_stream.hpp"
#include "core/logger/logger.hpp"
#include "core/parameters/checkpoint_params_json.hpp"
#include "core/path_text.hpp"
#include "core/tensor/tensor_serialization.hpp"

namespace vnh::core {

namespace {

using Unexpected = std::unexpected<std::string>;

template <typename T>
bool read_le(std::istream& in, T& value) {
    unsigned char bytes[sizeof(T)];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof(T))) {
        return false;
    }
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    value = static_cast<T>(word);
    return true;
}

bool read_header(std::istream& in, CheckpointHeader& header) {
    std::array<char, kCheckpointHeaderBytes> bytes{};
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        return false;
    }
    header = decode_checkpoint_header(bytes);
    return true;
}

// Reads exactly `length` bytes (already bounded by the caller's budget) into `out`.
bool read_text(std::istream& in, std::uint64_t length, std::string& out) {
    std::string text(static_cast<std::size_t>(length), '\0');
    if (length != 0 && !in.read(text.data(), static_cast<std::streamsize>(length))) {
        return false;
    }
    out = std::move(text);
    return true;
}

constexpr std::string_view kHeaderFailed = "Read header failed: ";
constexpr std::string_view kParamsFailed = "Load params failed: ";
constexpr std::string_view kModelFailed = "Load SplatData failed: ";
constexpr const char* kCountMismatch = "Invalid checkpoint: model count does not match header";
constexpr const char* kDegreeMismatch = "Invalid checkpoint: model SH degree does not match header";

// Stored parameters must be usable for a run; the first failing rule decides the message.
std::expected<param::TrainingParameters, std::string> check_loaded_params(param::TrainingParameters params) {
    const std::int64_t max_cap = params.optimization.max_cap;
    if (max_cap < 0) {
        return Unexpected("Invalid checkpoint parameters: max_cap must be nonnegative");
    }
    if (max_cap > std::int64_t{kMaxCheckpointGaussians}) {
        return Unexpected("Invalid checkpoint parameters: max_cap exceeds checkpoint limit");
    }
    if (std::string message = params.optimization.validate(); !message.empty()) {
        return Unexpected("Invalid checkpoint parameters: " + message);
    }
    if (std::string message = params.dataset.validate(); !message.empty()) {
        return Unexpected("Invalid checkpoint dataset parameters: " + message);
    }
    const float freeze = params.freeze_lr_scale;
    if (!(freeze >= 0.0f && freeze <= 1.0f)) { // NaN fails too
        return Unexpected("Invalid checkpoint parameters: freeze_lr_scale must be within [0, 1]");
    }
    return params;
}

// Where the splat model stream keeps its row count: after its 20-byte header comes the
// means record, whose header (24 bytes: magic, version, dtype, device, rank, padding,
// element count) is followed by the dims, the row count first.
constexpr std::size_t kModelStreamHeaderBytes = 20;
constexpr std::size_t kMeansRowsEnd = kModelStreamHeaderBytes + kTensorRecordHeaderBytes + 8;

// Hands out `prefix` and then whatever `rest` holds, for a stream that cannot go back
// over bytes already taken from it. Reports its position (when `rest` can) and nothing
// else, like such a stream itself.
class PrefixedStreambuf final : public std::streambuf {
public:
    PrefixedStreambuf(std::string prefix, std::streambuf& rest) : prefix_(std::move(prefix)), rest_(rest) {
        setg(prefix_.data(), prefix_.data(), prefix_.data() + prefix_.size());
    }

protected:
    int_type underflow() override {
        if (gptr() != nullptr && gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        setg(nullptr, nullptr, nullptr);
        return rest_.sgetc();
    }

    int_type uflow() override {
        if (gptr() != nullptr && gptr() < egptr()) {
            const int_type c = traits_type::to_int_type(*gptr());
            gbump(1);
            return c;
        }
        setg(nullptr, nullptr, nullptr);
        return rest_.sbumpc();
    }

    std::streamsize xsgetn(char* out, std::streamsize count) override {
        std::streamsize done = 0;
        if (gptr() != nullptr) {
            done = std::min<std::streamsize>(count, egptr() - gptr());
            std::copy_n(gptr(), done, out);
            gbump(static_cast<int>(done));
        }
        if (done < count) {
            done += rest_.sgetn(out + done, count - done);
        }
        return done;
    }

    std::streamsize showmanyc() override { return rest_.in_avail(); }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
        const pos_type failed(off_type(-1));
        if (offset != 0 || direction != std::ios_base::cur) {
            return failed;
        }
        const pos_type position = rest_.pubseekoff(0, std::ios_base::cur, which);
        if (position == failed) {
            return failed;
        }
        const off_type unread = gptr() != nullptr ? egptr() - gptr() : 0;
        return position - unread;
    }

    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }

private:
    std::string prefix_;
    std::streambuf& rest_;
};

template <typename T>
T le_at(const std::string& bytes, std::size_t offset) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return static_cast<T>(word);
}

// The model must agree with the header. Its row count is compared as soon as the means
// record's header is in, so that a file claiming a small model cannot make the reader
// allocate a large one first; a stream too short or malformed for that is left to the
// splat reader, which reports it.
std::expected<SplatData, std::string> read_checked_model(std::istream& in, const CheckpointHeader& header,
                                                         SplatData::TensorAllocator allocator) {
    std::streambuf& buffer = *in.rdbuf();
    const std::streampos start = buffer.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    std::string prefix(kMeansRowsEnd, '\0');
    prefix.resize(static_cast<std::size_t>(buffer.sgetn(prefix.data(), static_cast<std::streamsize>(prefix.size()))));
    if (prefix.size() == kMeansRowsEnd &&
        le_at<std::uint32_t>(prefix, kModelStreamHeaderBytes) == kTensorRecordMagic &&
        le_at<std::uint16_t>(prefix, kModelStreamHeaderBytes + 10) == 2 &&
        le_at<std::uint64_t>(prefix, kModelStreamHeaderBytes + kTensorRecordHeaderBytes) != header.num_gaussians) {
        return Unexpected(kCountMismatch);
    }

    SplatData model;
    if (start != std::streampos(-1) && buffer.pubseekpos(start, std::ios_base::in) == start) {
        model.deserialize(in, std::move(allocator));
    } else {
        PrefixedStreambuf prefixed(std::move(prefix), buffer);
        std::istream stream(&prefixed);
        model.deserialize(stream, std::move(allocator));
    }
    if (model.size() != header.num_gaussians) {
        return Unexpected(kCountMismatch);
    }
    if (model.get_max_sh_degree() < 0 || static_cast<std::uint32_t>(model.get_max_sh_degree()) != header.sh_degree) {
        return Unexpected(kDegreeMismatch);
    }
    return model;
}

std::expected<CheckpointHeader, std::string> read_checked_header(std::istream& in, std::uint64_t file_size) {
    CheckpointHeader header;
    if (!read_header(in, header)) {
        return Unexpected("Invalid checkpoint: truncated header");
    }
    if (auto valid = validate_checkpoint_header(header, file_size); !valid) {
        return Unexpected(valid.error());
    }
    return header;
}

} // namespace

struct Q9CheckpointInput::Impl {
    std::ifstream plain_file;
    std::unique_ptr<Q9SecretboxReader> secretbox;
    std::istream* payload = nullptr;
    CheckpointHeader header;
    std::string strategy_name;
    std::string params_json;
    bool encrypted = false;

    std::expected<void, std::string> open_plain(const std::filesystem::path& path);
    std::expected<void, std::string> open_encrypted(const std::filesystem::path& path);
    std::expected<void, std::string> read_encrypted_prefix(std::istream& in);
};

std::expected<void, std::string> Q9CheckpointInput::Impl::open_plain(const std::filesystem::path& path) {
    plain_file.open(path, std::ios::binary);
    if (!plain_file.is_open()) {
        return Unexpected("Failed to open: " + path_to_utf8(path));
    }
    std::error_code ec;
    const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (ec) {
        return Unexpected("Failed to inspect checkpoint size: " + ec.message());
    }
    if (!read_header(plain_file, header)) {
        return Unexpected("Invalid checkpoint: truncated header");
    }
    if (auto valid = validate_checkpoint_header(header, file_size); !valid) {
        return valid;
    }
    std::uint32_t name_length = 0;
    if (!read_le(plain_file, name_length)) {
        return Unexpected("Invalid checkpoint: truncated strategy name length");
    }
    if (name_length == 0 || name_length > kMaxCheckpointStrategyNameBytes) {
        return Unexpected("Invalid checkpoint: strategy name length is out of bounds");
    }
    const std::streamoff name_start = plain_file.tellg();
    if (name_start < 0 ||
        (header.params_json_size != 0 && (header.params_json_offset < static_cast<std::uint64_t>(name_start) ||
                                           header.params_json_offset - static_cast<std::uint64_t>(name_start) <
                                               name_length))) {
        return Unexpected("Invalid checkpoint: strategy name overlaps parameter JSON");
    }
    if (!read_text(plain_file, name_length, strategy_name)) {
        return Unexpected("Invalid checkpoint: truncated strategy name");
    }
    const std::streampos model_start = plain_file.tellg();
    if (model_start == std::streampos(-1)) {
        return Unexpected("Invalid checkpoint: cannot locate model state");
    }
    if (header.params_json_size != 0) {
        if (!plain_file.seekg(static_cast<std::streamoff>(header.params_json_offset))) {
            return Unexpected("Invalid checkpoint: cannot locate parameter JSON");
        }
        if (!read_text(plain_file, header.params_json_size, params_json)) {
            return Unexpected("Invalid checkpoint: truncated parameter JSON");
        }
        plain_file.clear();
        if (!plain_file.seekg(model_start)) {
            return Unexpected("Invalid checkpoint: cannot seek to model state");
        }
    }
    payload = &plain_file;
    return {};
}

std::expected<void, std::string> Q9CheckpointInput::Impl::open_encrypted(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (ec) {
        return Unexpected("Failed to inspect checkpoint size: " + ec.message());
    }
    if (file_size > kMaxCheckpointFileBytes) {
        return Unexpected("Invalid Q9R checkpoint: file exceeds byte budget");
    }
    encrypted = true;
    auto reader = Q9SecretboxReader::q9_open(path);
    if (!reader) {
        return Unexpected(reader.error());
    }
    secretbox = std::make_unique<Q9SecretboxReader>(std::move(*reader));
    if (auto prefix = read_encrypted_prefix(secretbox->q9_stream()); !prefix) {
        return prefix;
    }
    payload = &secretbox->q9_stream();
    return {};
}

std::expected<void, std::string> Q9CheckpointInput::Impl::read_encrypted_prefix(std::istream& in) {
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    if (!read_le(in, magic) || !read_le(in, version)) {
        return Unexpected("Invalid Q9R checkpoint: truncated encrypted preamble");
    }
    if (magic != kCheckpointPayloadMagic) {
        return Unexpected("Invalid Q9R checkpoint: wrong payload magic");
    }
    if (version != kCheckpointPayloadVersion) {
        return Unexpected("Unsupported Q9R checkpoint payload version: " + std::to_string(version));
    }
    if (!read_header(in, header)) {
        return Unexpected("Invalid Q9R checkpoint: truncated checkpoint metadata");
    }
    if (auto valid = validate_checkpoint_header_fields(header); !valid) {
        return valid;
    }
    header.params_json_offset = 0;
    header.params_json_size = 0;
    std::uint32_t name_length = 0;
    std::uint64_t json_length = 0;
    if (!read_le(in, name_length) || !read_le(in, json_length)) {
        return Unexpected("Invalid Q9R checkpoint: truncated metadata sizes");
    }
    if (name_length == 0 || name_length > kMaxCheckpointStrategyNameBytes) {
        return Unexpected("Invalid Q9R checkpoint: strategy name length is out of bounds");
    }
    if (json_length > kMaxCheckpointParamsJsonBytes) {
        return Unexpected("Invalid Q9R checkpoint: parameter JSON exceeds byte budget");
    }
    if (!read_text(in, name_length, strategy_name) || !read_text(in, json_length, params_json)) {
        return Unexpected("Invalid Q9R checkpoint: truncated encrypted metadata");
    }
    return {};
}

std::expected<Q9CheckpointInput, std::string> Q9CheckpointInput::q9_open(const std::filesystem::path& path) {
    try {
        auto impl = std::make_unique<Impl>();
        auto opened = is_encrypted_checkpoint_path(path) ? impl->open_encrypted(path) : impl->open_plain(path);
        if (!opened) {
            return Unexpected(opened.error());
        }
        return Q9CheckpointInput(std::move(impl));
    } catch (const std::exception& e) {
        return Unexpected(std::string("Open checkpoint failed: ") + e.what());
    }
}

Q9CheckpointInput::Q9CheckpointInput(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Q9CheckpointInput::Q9CheckpointInput(Q9CheckpointInput&& other) noexcept = default;
Q9CheckpointInput& Q9CheckpointInput::operator=(Q9CheckpointInput&& other) noexcept = default;
Q9CheckpointInput::~Q9CheckpointInput() = default;

const CheckpointHeader& Q9CheckpointInput::q9_header() const noexcept { return impl_->header; }
bool Q9CheckpointInput::q9_is_encrypted() const noexcept { return impl_->encrypted; }
std::string_view Q9CheckpointInput::q9_strategy_name() const noexcept { return impl_->strategy_name; }
std::string_view Q9CheckpointInput::q9_params_json() const noexcept { return impl_->params_json; }
std::istream& Q9CheckpointInput::q9_stream() noexcept { return *impl_->payload; }

std::expected<void, std::string> Q9CheckpointInput::q9_validate_end() {
    if (!impl_->encrypted) {
        return {};
    }
    return impl_->secretbox->q9_validate_end();
}

std::expected<CheckpointHeader, std::string> load_checkpoint_header(const std::filesystem::path& path) {
    try {
        auto input = Q9CheckpointInput::q9_open(path);
        if (!input) {
            return Unexpected(input.error());
        }
        if (auto authentic = input->q9_validate_end(); !authentic) {
            return Unexpected(authentic.error());
        }
        return input->q9_header();
    } catch (const std::exception& e) {
        return Unexpected(std::string(kHeaderFailed) + e.what());
    }
}

std::expected<CheckpointHeader, std::string> load_checkpoint_header(std::istream& in, std::uint64_t file_size) {
    try {
        return read_checked_header(in, file_size);
    } catch (const std::exception& e) {
        return Unexpected(std::string(kHeaderFailed) + e.what());
    }
}

std::expected<SplatData, std::string> load_checkpoint_splat_data(const std::filesystem::path& path,
                                                                 SplatData::TensorAllocator allocator) {
    try {
        auto input = Q9CheckpointInput::q9_open(path);
        if (!input) {
            return Unexpected(input.error());
        }
        const CheckpointHeader& header = input->q9_header();
        auto model = read_checked_model(input->q9_stream(), header, std::move(allocator));
        if (!model) {
            return model;
        }
        // Nothing read from an encrypted file is handed out before the file proved authentic.
        if (auto authentic = input->q9_validate_end(); !authentic) {
            return Unexpected(authentic.error());
        }
        VNH_LOG_DEBUG("SplatData loaded: {} Gaussians, iter {}", header.num_gaussians, header.iteration);
        return model;
    } catch (const std::exception& e) {
        return Unexpected(std::string(kModelFailed) + e.what());
    }
}

std::expected<SplatData, std::string> load_checkpoint_splat_data(std::istream& in, std::uint64_t file_size,
                                                                 SplatData::TensorAllocator allocator) {
    try {
        auto header = read_checked_header(in, file_size);
        if (!header) {
            return Unexpected(header.error());
        }
        if (auto skipped = skip_checkpoint_strategy_name(in, *header); !skipped) {
            return Unexpected(skipped.error());
        }
        auto model = read_checked_model(in, *header, std::move(allocator));
        if (!model) {
            return model;
        }
        VNH_LOG_DEBUG("SplatData loaded from bounded CKPT: {} Gaussians, iter {}", header->num_gaussians,
                      header->iteration);
        return model;
    } catch (const std::exception& e) {
        return Unexpected(std::string(kModelFailed) + e.what());
    }
}

std::expected<param::TrainingParameters, std::string> load_checkpoint_params(std::istream& in,
                                                                             std::uint64_t file_size) {
    try {
        auto header = read_checked_header(in, file_size);
        if (!header) {
            return Unexpected(header.error());
        }
        param::TrainingParameters params;
        if (header->params_json_size != 0) {
            std::string json;
            in.seekg(static_cast<std::streamoff>(header->params_json_offset));
            if (!in || !read_text(in, header->params_json_size, json)) {
                return Unexpected("Invalid checkpoint: truncated parameter JSON");
            }
            params = parse_checkpoint_params_json(json, param::TrainingParameters{});
        }
        return check_loaded_params(std::move(params));
    } catch (const std::exception& e) {
        return Unexpected(std::string(kParamsFailed) + e.what());
    }
}

std::expected<param::TrainingParameters, std::string> load_checkpoint_params(const std::filesystem::path& path) {
    try {
        auto input = Q9CheckpointInput::q9_open(path);
        if (!input) {
            return Unexpected(input.error());
        }
        if (auto authentic = input->q9_validate_end(); !authentic) {
            return Unexpected(authentic.error());
        }
        param::TrainingParameters params;
        if (!input->q9_params_json().empty()) {
            params = parse_checkpoint_params_json(input->q9_params_json(), param::TrainingParameters{});
        }
        auto checked = check_loaded_params(std::move(params));
        if (checked) {
            VNH_LOG_DEBUG("Params loaded from checkpoint: {}", path_to_utf8(checked->dataset.data_path));
        }
        return checked;
    } catch (const std::exception& e) {
        return Unexpected(std::string(kParamsFailed) + e.what());
    }
}

} // namespace vnh::core
