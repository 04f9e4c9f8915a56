// Opening checkpoints of both forms, and the readers that commit nothing from an
// encrypted file before it proved authentic.

#include "core/checkpoint_format/checkpoint_input.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/checkpoint_format/checkpoint_fixture.hpp"
#include "core/checkpoint_format/encrypted_stream.hpp"
#include "core/checkpoint_format/stream_key_fixture.hpp"
#include "core/parameters/checkpoint_params_json.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::CheckpointFixture;
using testing::file_bytes;
using testing::put_file_bytes;
using testing::read_exactly;
using testing::state_text;

constexpr const char* kAuthFailed = "Q9 secretbox authentication failed";

std::string le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}

std::string le64(std::uint64_t value) { return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32)); }

std::string header_bytes(const CheckpointHeader& header) {
    const auto bytes = encode_checkpoint_header(header);
    return {bytes.begin(), bytes.end()};
}

class CheckpointInputTest : public testing::StreamKeyTest {
protected:
    std::filesystem::path save(const std::string& name, const CheckpointContents& contents) {
        const auto path = dir_.file(name);
        const auto saved = save_checkpoint(path, contents);
        EXPECT_TRUE(saved) << saved.error();
        return path;
    }

    // An encrypted file whose plaintext is `payload`, written under the key in force.
    std::filesystem::path encrypt(const std::string& name, const std::string& payload) {
        const auto path = dir_.file(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        Q9SecretboxWriter writer(out);
        writer.q9_stream().write(payload.data(), static_cast<std::streamsize>(payload.size()));
        EXPECT_TRUE(writer.q9_finalize());
        return path;
    }

    static std::string open_error(const std::filesystem::path& path) {
        auto input = Q9CheckpointInput::q9_open(path);
        return input ? std::string("opened") : input.error();
    }

    CheckpointFixture fixture_;
};

TEST_F(CheckpointInputTest, BothFormsPresentTheSameContent) {
    CheckpointContents contents = fixture_.contents();
    contents.bilateral_grid = state_text("GRID");
    for (const char* name : {"run.resume", "run.q9r", "run.Q9R"}) {
        const auto path = save(name, contents);
        auto input = Q9CheckpointInput::q9_open(path);
        ASSERT_TRUE(input) << name << ": " << input.error();
        const bool encrypted = std::string(name) != "run.resume";
        EXPECT_EQ(input->q9_is_encrypted(), encrypted);
        EXPECT_EQ(input->q9_strategy_name(), "mcmc");
        EXPECT_EQ(input->q9_params_json(), contents.params_json);
        const CheckpointHeader& header = input->q9_header();
        EXPECT_EQ(header.iteration, 7000);
        EXPECT_EQ(header.num_gaussians, 5u);
        EXPECT_EQ(header.sh_degree, 2u);
        EXPECT_TRUE(header.has(CheckpointFeature::HasBilateralGrid));
        if (encrypted) {
            EXPECT_EQ(header.params_json_offset, 0u);
            EXPECT_EQ(header.params_json_size, 0u);
        } else {
            EXPECT_EQ(header.params_json_size, contents.params_json.size());
        }

        std::istream& in = input->q9_stream();
        EXPECT_EQ(in.peek(), 'P');
        SplatData model;
        model.deserialize(in);
        EXPECT_EQ(testing::values_of<float>(model.means()), testing::values_of<float>(fixture_.model.means()));
        EXPECT_EQ(read_exactly(in, 12), "STRATEGYGRID");
        EXPECT_TRUE(input->q9_validate_end()) << name;
    }
}

TEST_F(CheckpointInputTest, ExtensionChoosesTheForm) {
    const auto plain = save("run.resume", fixture_.contents());
    for (const char* name : {"run.q9r.bak", "q9r", ".q9r"}) {
        const auto path = dir_.file(name);
        std::filesystem::copy_file(plain, path);
        auto input = Q9CheckpointInput::q9_open(path);
        ASSERT_TRUE(input) << name << ": " << input.error();
        EXPECT_FALSE(input->q9_is_encrypted()) << name;
    }
}

TEST_F(CheckpointInputTest, PlainCheckpointUnderAnEncryptedNameIsRefused) {
    const auto plain = save("run.resume", fixture_.contents());
    const auto path = dir_.file("plain.q9r");
    std::filesystem::copy_file(plain, path);
    // The reader authenticates the whole file before it hands out a byte, so this is
    // reported as what it is: not a file of this key.
    EXPECT_EQ(open_error(path), kAuthFailed);
}

TEST_F(CheckpointInputTest, EncryptedPrefixChecks) {
    CheckpointHeader v1_admm;
    v1_admm.version = 1;
    v1_admm.feature_flags = 8;
    CheckpointHeader v2_admm = v1_admm;
    v2_admm.version = 2;
    CheckpointHeader with_range;
    with_range.params_json_offset = 12345; // ignored in the encrypted form
    with_range.params_json_size = 99;
    const std::string prnv = "PRNV" + le32(1);
    const auto rest = [](const std::string& name, const std::string& json) {
        return le32(static_cast<std::uint32_t>(name.size())) + le64(json.size()) + name + json;
    };
    struct Case {
        const char* what;
        std::string payload;
        std::string error; // empty: opens
    };
    const Case cases[] = {
        {"7 bytes", "PRNV\x01\x00\x00", "Invalid Q9R checkpoint: truncated encrypted preamble"},
        {"magic", "PKNV" + le32(1), "Invalid Q9R checkpoint: wrong payload magic"},
        {"payload version", "PRNV" + le32(2), "Unsupported Q9R checkpoint payload version: 2"},
        {"short header", prnv + std::string(39, '\0'), "Invalid Q9R checkpoint: truncated checkpoint metadata"},
        {"header magic", prnv + header_bytes(CheckpointHeader{.magic = 1}), "Invalid checkpoint: wrong magic"},
        {"admm in v1", prnv + header_bytes(v1_admm) + rest("mcmc", ""), "Invalid checkpoint: unknown feature flags"},
        {"admm in v2", prnv + header_bytes(v2_admm) + rest("mcmc", ""), ""},
        {"sizes", prnv + header_bytes({}) + le32(4), "Invalid Q9R checkpoint: truncated metadata sizes"},
        {"no name", prnv + header_bytes({}) + rest("", ""),
         "Invalid Q9R checkpoint: strategy name length is out of bounds"},
        {"long name", prnv + header_bytes({}) + rest(std::string(65, 'n'), ""),
         "Invalid Q9R checkpoint: strategy name length is out of bounds"},
        {"json budget", prnv + header_bytes({}) + le32(4) + le64(16777217) + "mcmc",
         "Invalid Q9R checkpoint: parameter JSON exceeds byte budget"},
        {"short json", prnv + header_bytes({}) + le32(4) + le64(10) + "mcmc{}",
         "Invalid Q9R checkpoint: truncated encrypted metadata"},
        {"range ignored", prnv + header_bytes(with_range) + rest("m", "{}"), ""},
    };
    for (const Case& c : cases) {
        const auto path = encrypt("case.q9r", c.payload);
        auto input = Q9CheckpointInput::q9_open(path);
        if (c.error.empty()) {
            ASSERT_TRUE(input) << c.what << ": " << input.error();
            EXPECT_EQ(input->q9_header().params_json_offset, 0u) << c.what;
            EXPECT_EQ(input->q9_header().params_json_size, 0u) << c.what;
            EXPECT_TRUE(input->q9_validate_end()) << c.what;
        } else {
            ASSERT_FALSE(input) << c.what;
            EXPECT_EQ(input.error(), c.error) << c.what;
        }
    }
}

TEST_F(CheckpointInputTest, PlainFileChecks) {
    const std::string model_bytes = [&] {
        std::ostringstream out;
        fixture_.model.serialize(out);
        return out.str();
    }();
    CheckpointHeader no_json;
    const auto name = [](std::uint32_t length, const std::string& text) { return le32(length) + text; };
    struct Case {
        const char* what;
        std::string bytes;
        std::string error; // empty: opens
    };
    // A JSON range inside the file, starting 4 bytes after the header: it overlaps any name.
    CheckpointHeader early_json;
    early_json.params_json_offset = 44;
    early_json.params_json_size = 2;
    const Case cases[] = {
        {"39 bytes", std::string(39, 'P'), "Invalid checkpoint: truncated header"},
        {"header check", header_bytes(CheckpointHeader{.version = 9}), "Unsupported version: 9"},
        {"no length", header_bytes(no_json) + "\x04", "Invalid checkpoint: truncated strategy name length"},
        {"zero length", header_bytes(no_json) + name(0, ""), "Invalid checkpoint: strategy name length is out of bounds"},
        {"long name claim", header_bytes(no_json) + name(60, "mcmc"), "Invalid checkpoint: truncated strategy name"},
        {"overlap", header_bytes(early_json) + name(60, "mcmc"),
         "Invalid checkpoint: strategy name overlaps parameter JSON"},
        {"no json", header_bytes(no_json) + name(4, "mcmc") + model_bytes, ""},
    };
    for (const Case& c : cases) {
        const auto path = dir_.file("case.resume");
        put_file_bytes(path, c.bytes);
        auto input = Q9CheckpointInput::q9_open(path);
        if (c.error.empty()) {
            ASSERT_TRUE(input) << c.what << ": " << input.error();
            EXPECT_TRUE(input->q9_params_json().empty());
            EXPECT_EQ(read_exactly(input->q9_stream(), 4), "PSNV");
        } else {
            ASSERT_FALSE(input) << c.what;
            EXPECT_EQ(input.error(), c.error) << c.what;
        }
    }
    const auto missing = dir_.file("absent.resume");
    EXPECT_EQ(open_error(missing), "Failed to open: " + missing.string());
    EXPECT_TRUE(open_error(dir_.file("absent.q9r")).starts_with("Failed to inspect checkpoint size: "));
}

TEST_F(CheckpointInputTest, PlainValidateEndNeedsNoReading) {
    auto input = Q9CheckpointInput::q9_open(save("run.resume", fixture_.contents()));
    ASSERT_TRUE(input);
    EXPECT_TRUE(input->q9_validate_end());
}

TEST_F(CheckpointInputTest, InputsMove) {
    auto input = Q9CheckpointInput::q9_open(save("run.q9r", fixture_.contents()));
    ASSERT_TRUE(input);
    Q9CheckpointInput moved = std::move(*input);
    EXPECT_EQ(moved.q9_strategy_name(), "mcmc");
    EXPECT_EQ(read_exactly(moved.q9_stream(), 4), "PSNV");
    EXPECT_TRUE(moved.q9_validate_end());
}

// Damaged ciphertext anywhere (nonce, tag, first bytes, middle, last byte), a cut-off file
// and a file of another key give no input and no model at all.
TEST_F(CheckpointInputTest, DamagedEncryptedFilesYieldNothing) {
    CheckpointContents contents = fixture_.contents();
    // A state larger than one chunk of the stream, so the file is read in two passes.
    contents.strategy_state = state_text(std::string((5u << 20) + 123, 'S'));
    const auto original = save("big.q9r", contents);
    const std::string bytes = file_bytes(original);
    ASSERT_GT(bytes.size(), Q9_SECRETBOX_CHUNK_BYTES);

    for (const std::size_t offset : {std::size_t{0}, std::size_t{30}, std::size_t{40}, std::size_t{45},
                                     bytes.size() / 2, bytes.size() - 1}) {
        std::string damaged = bytes;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x20);
        const auto path = dir_.file("damaged.q9r");
        put_file_bytes(path, damaged);
        EXPECT_EQ(open_error(path), kAuthFailed) << offset;
        const auto model = load_checkpoint_splat_data(path);
        ASSERT_FALSE(model) << offset;
        EXPECT_EQ(model.error(), kAuthFailed) << offset;
        EXPECT_FALSE(load_checkpoint_header(path)) << offset;
    }

    const auto cut = dir_.file("cut.q9r");
    put_file_bytes(cut, bytes.substr(0, bytes.size() - 1000));
    EXPECT_FALSE(Q9CheckpointInput::q9_open(cut));
    EXPECT_FALSE(load_checkpoint_splat_data(cut));

    // Another key: the same bytes are not authentic any more.
    testing::write_bytes(key_file_, std::vector<unsigned char>(STREAM_KEY_BYTES, 0x5A));
    EXPECT_EQ(open_error(original), kAuthFailed);
}

// A large file is authenticated when it is opened and read again while decrypting; a
// change made in between shows only at q9_validate_end, which is why nothing read may be
// used before it succeeded.
TEST_F(CheckpointInputTest, FileChangedWhileReadingFailsAtTheEnd) {
    CheckpointContents contents = fixture_.contents();
    contents.strategy_state = state_text(std::string((5u << 20) + 123, 'S'));
    const auto path = save("big.q9r", contents);
    const auto size = std::filesystem::file_size(path);

    auto input = Q9CheckpointInput::q9_open(path);
    ASSERT_TRUE(input) << input.error();
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekg(static_cast<std::streamoff>(size - 10));
        char byte = 0;
        file.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x40);
        file.seekp(static_cast<std::streamoff>(size - 10));
        file.write(&byte, 1);
    }
    SplatData model;
    model.deserialize(input->q9_stream());
    static_cast<void>(read_exactly(input->q9_stream(), (5u << 20) + 123 + 8));
    const auto end = input->q9_validate_end();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), kAuthFailed);
}

TEST_F(CheckpointInputTest, SmallDamagedFileYieldsNothingEither) {
    const auto original = save("small.q9r", fixture_.contents());
    const std::string bytes = file_bytes(original);
    for (std::size_t offset = 0; offset < bytes.size(); offset += 37) {
        std::string damaged = bytes;
        damaged[offset] = static_cast<char>(damaged[offset] ^ 0x01);
        const auto path = dir_.file("damaged.q9r");
        put_file_bytes(path, damaged);
        EXPECT_EQ(open_error(path), kAuthFailed) << offset;
    }
}

TEST_F(CheckpointInputTest, LoadModelAndHeader) {
    for (const char* name : {"run.resume", "run.q9r"}) {
        const auto path = save(name, fixture_.contents());
        auto model = load_checkpoint_splat_data(path);
        ASSERT_TRUE(model) << name << ": " << model.error();
        EXPECT_EQ(model->size(), 5u);
        EXPECT_EQ(testing::values_of<float>(model->means()), testing::values_of<float>(fixture_.model.means()));
        auto header = load_checkpoint_header(path);
        ASSERT_TRUE(header) << header.error();
        EXPECT_EQ(header->iteration, 7000);
    }
}

TEST_F(CheckpointInputTest, ModelMustMatchTheHeader) {
    const auto path = save("run.resume", fixture_.contents());
    const std::string bytes = file_bytes(path);
    struct Case {
        std::size_t offset;
        std::uint32_t value;
        std::string error;
    };
    const Case cases[] = {
        {12, 6, "Invalid checkpoint: model count does not match header"},
        {16, 3, "Invalid checkpoint: model SH degree does not match header"},
    };
    for (const Case& c : cases) {
        std::string patched = bytes;
        patched.replace(c.offset, 4, le32(c.value));
        put_file_bytes(path, patched);
        const auto model = load_checkpoint_splat_data(path);
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error(), c.error);
    }

    // A model stream cut short is the splat reader's error.
    std::string cut = bytes;
    cut.resize(40 + 8 + 20);
    cut.replace(24, 16, std::string(16, '\0')); // no JSON range: the file ends in the model
    put_file_bytes(path, cut);
    const auto model = load_checkpoint_splat_data(path);
    ASSERT_FALSE(model);
    EXPECT_TRUE(model.error().starts_with("Load SplatData failed: ")) << model.error();
}

TEST_F(CheckpointInputTest, StreamReaders) {
    const auto path = save("run.resume", fixture_.contents());
    const auto size = std::filesystem::file_size(path);
    {
        std::ifstream in(path, std::ios::binary);
        auto header = load_checkpoint_header(in, size);
        ASSERT_TRUE(header) << header.error();
        EXPECT_EQ(header->num_gaussians, 5u);
    }
    {
        std::ifstream in(path, std::ios::binary);
        auto model = load_checkpoint_splat_data(in, size);
        ASSERT_TRUE(model) << model.error();
        EXPECT_EQ(testing::values_of<float>(model->means()), testing::values_of<float>(fixture_.model.means()));
    }
    {
        std::istringstream in(std::string(39, 'P'));
        auto header = load_checkpoint_header(in, 39);
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error(), "Invalid checkpoint: truncated header");
    }
    {
        // The header's JSON range lies past the end of what the stream holds.
        std::string bytes = file_bytes(path);
        bytes.resize(bytes.size() - 3);
        std::istringstream in(bytes);
        auto params = load_checkpoint_params(in, size);
        ASSERT_FALSE(params);
        EXPECT_EQ(params.error(), "Invalid checkpoint: truncated parameter JSON");
    }
}

TEST_F(CheckpointInputTest, StoredParameters) {
    param::TrainingParameters stored;
    stored.optimization.iterations = 1234;
    stored.dataset.images = "images_8";
    stored.freeze_lr_scale = 0.5f;
    CheckpointContents contents = fixture_.contents();
    contents.params_json = write_checkpoint_params_json(stored);
    for (const char* name : {"run.resume", "run.q9r"}) {
        const auto path = save(name, contents);
        auto params = load_checkpoint_params(path);
        ASSERT_TRUE(params) << name << ": " << params.error();
        EXPECT_EQ(params->optimization.iterations, 1234u);
        EXPECT_EQ(params->dataset.images, "images_8");
        EXPECT_EQ(params->freeze_lr_scale, 0.5f);
        if (std::string(name) == "run.resume") {
            std::ifstream in(path, std::ios::binary);
            auto from_stream = load_checkpoint_params(in, std::filesystem::file_size(path));
            ASSERT_TRUE(from_stream) << from_stream.error();
            EXPECT_EQ(*from_stream, *params);
        }
    }

    stored.optimization.iterations = 0;
    contents.params_json = write_checkpoint_params_json(stored);
    auto params = load_checkpoint_params(save("invalid.q9r", contents));
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error(), "Invalid checkpoint parameters: iterations must be within [1, 2147483647] (got 0)");

    contents.params_json = "{not json";
    params = load_checkpoint_params(save("broken.resume", contents));
    ASSERT_FALSE(params);
    EXPECT_TRUE(params.error().starts_with("Load params failed: [json.exception.parse_error"))
        << params.error();
}

} // namespace
} // namespace vnh::core
