// The checkpoint container: header bytes and checks, the strategy-name step, and the two
// written layouts.

#include "core/checkpoint_format/checkpoint_format.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/checkpoint_format/checkpoint_fixture.hpp"
#include "core/checkpoint_format/encrypted_stream.hpp"
#include "core/checkpoint_format/stream_key_fixture.hpp"
#include "core/tensor/tensor_test_support.hpp"

namespace vnh::core {
namespace {

using testing::CheckpointFixture;
using testing::read_exactly;
using testing::state_text;

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

std::uint64_t u64_at(const std::string& bytes, std::size_t offset) {
    return u32_at(bytes, offset) | (static_cast<std::uint64_t>(u32_at(bytes, offset + 4)) << 32);
}

TEST(CheckpointHeaderTest, DefaultHeaderAndByteLayout) {
    const auto defaults = encode_checkpoint_header(CheckpointHeader{});
    const std::string bytes(defaults.begin(), defaults.end());
    EXPECT_EQ(bytes.substr(0, 4), "PKNV");
    EXPECT_EQ(u32_at(bytes, 4), 3u);
    EXPECT_EQ(bytes.substr(8), std::string(32, '\0'));

    CheckpointHeader header;
    header.iteration = -2;
    header.num_gaussians = 0x01020304u;
    header.sh_degree = 3;
    header.feature_flags = 0xAu;
    header.params_json_offset = 0x1122334455667788ull;
    header.params_json_size = 99;
    const auto encoded = encode_checkpoint_header(header);
    const std::string text(encoded.begin(), encoded.end());
    EXPECT_EQ(u32_at(text, 8), 0xFFFFFFFEu);
    EXPECT_EQ(u32_at(text, 12), 0x01020304u);
    EXPECT_EQ(u32_at(text, 16), 3u);
    EXPECT_EQ(u32_at(text, 20), 0xAu);
    EXPECT_EQ(u64_at(text, 24), 0x1122334455667788ull);
    EXPECT_EQ(u64_at(text, 32), 99u);
    EXPECT_EQ(decode_checkpoint_header(encoded), header);
}

TEST(CheckpointHeaderTest, ChecksInOrder) {
    constexpr std::uint64_t kMax = 274877906944ull;
    struct Case {
        const char* what;
        std::uint64_t file_size;
        CheckpointHeader header;
        std::string error; // empty: valid
    };
    const auto with = [](auto change) {
        CheckpointHeader h;
        change(h);
        return h;
    };
    const auto json_range = [&](std::uint64_t offset, std::uint64_t size) {
        return with([=](CheckpointHeader& h) {
            h.params_json_offset = offset;
            h.params_json_size = size;
        });
    };
    const Case cases[] = {
        {"39 bytes", 39, with([](auto& h) { h.magic = 0; }), "Invalid checkpoint: truncated header"},
        {"40 bytes", 40, {}, ""},
        {"largest file", kMax, {}, ""},
        {"one byte more", kMax + 1, {}, "Invalid checkpoint: file exceeds byte budget"},
        {"magic", 100, with([](auto& h) { h.magic = 0x564E4B51u; }), "Invalid checkpoint: wrong magic"},
        {"version 0", 100, with([](auto& h) { h.version = 0; }), "Unsupported version: 0"},
        {"version max", 100, with([](auto& h) { h.version = 4294967295u; }), "Unsupported version: 4294967295"},
        {"iteration 0", 100, with([](auto& h) { h.iteration = 0; }), ""},
        {"iteration -1", 100, with([](auto& h) { h.iteration = -1; }),
         "Invalid checkpoint: iteration must be nonnegative"},
        {"1e9 rows", 100, with([](auto& h) { h.num_gaussians = 1000000000u; }), ""},
        {"1e9+1 rows", 100, with([](auto& h) { h.num_gaussians = 1000000001u; }),
         "Invalid checkpoint: Gaussian count exceeds budget"},
        {"no rows", 100, with([](auto& h) { h.num_gaussians = 0; }), ""},
        {"degree 3", 100, with([](auto& h) { h.sh_degree = 3; }), ""},
        {"degree 4", 100, with([](auto& h) { h.sh_degree = 4; }), "Invalid checkpoint: unsupported SH degree"},
        {"admm v1", 100, with([](auto& h) { h.version = 1, h.feature_flags = 8; }),
         "Invalid checkpoint: unknown feature flags"},
        {"admm v2", 100, with([](auto& h) { h.version = 2, h.feature_flags = 8; }), ""},
        {"admm v3", 100, with([](auto& h) { h.feature_flags = 15; }), ""},
        {"bit 4", 100, with([](auto& h) { h.feature_flags = 16; }), "Invalid checkpoint: unknown feature flags"},
        {"json 16 MiB", 16777216ull + 40, json_range(40, 16777216ull), ""},
        {"json too big", 16777217ull + 40, json_range(40, 16777217ull),
         "Invalid checkpoint: parameter JSON exceeds byte budget"},
        {"no json, any offset", 100, json_range(std::numeric_limits<std::uint64_t>::max(), 0), ""},
        {"offset 39", 100, json_range(39, 10), "Invalid checkpoint: parameter JSON range is outside the file"},
        {"offset at end - 10", 100, json_range(90, 10), ""},
        {"offset at end - 9", 100, json_range(91, 10), "Invalid checkpoint: parameter JSON range is outside the file"},
        {"offset past end", 100, json_range(std::numeric_limits<std::uint64_t>::max(), 10),
         "Invalid checkpoint: parameter JSON range is outside the file"},
    };
    for (const Case& c : cases) {
        const auto result = validate_checkpoint_header(c.header, c.file_size);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.what << ": " << result.error();
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

std::string name_record(std::uint32_t length, const std::string& name) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i));
    }
    return bytes + name;
}

// The skip step reads from a stream that stands after 40 header bytes.
std::expected<void, std::string> skip_over(const std::string& after_header, const CheckpointHeader& header,
                                           std::string* rest = nullptr) {
    std::istringstream in(std::string(40, 'H') + after_header);
    in.seekg(40);
    auto result = skip_checkpoint_strategy_name(in, header);
    if (rest != nullptr && result) {
        *rest = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return result;
}

TEST(SkipStrategyNameTest, LengthsAndBounds) {
    const CheckpointHeader no_json;
    std::string rest;
    ASSERT_TRUE(skip_over(name_record(1, "m") + "PSNV", no_json, &rest));
    EXPECT_EQ(rest, "PSNV");
    ASSERT_TRUE(skip_over(name_record(64, std::string(64, 'n')) + "PSNV", no_json, &rest));
    EXPECT_EQ(rest, "PSNV");

    struct Case {
        std::string bytes;
        CheckpointHeader header;
        std::string error;
    };
    CheckpointHeader json_at_46;
    json_at_46.params_json_offset = 46; // name "mcmc" covers 44..47
    json_at_46.params_json_size = 2;
    CheckpointHeader json_at_48 = json_at_46;
    json_at_48.params_json_offset = 48;
    const Case cases[] = {
        {"", no_json, "Invalid checkpoint: truncated strategy name length"},
        {"\x01\x00", no_json, "Invalid checkpoint: truncated strategy name length"},
        {name_record(0, ""), no_json, "Invalid checkpoint: strategy name length is out of bounds"},
        {name_record(65, std::string(65, 'n')), no_json, "Invalid checkpoint: strategy name length is out of bounds"},
        {name_record(10, "short"), no_json, "Invalid checkpoint: truncated strategy name"},
        {name_record(4, "mcmc") + "{}", json_at_46, "Invalid checkpoint: strategy name overlaps parameter JSON"},
        {name_record(4, "mcmc") + "{}", json_at_48, ""},
    };
    for (const Case& c : cases) {
        const auto result = skip_over(c.bytes, c.header);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result) << c.error;
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

TEST(SkipStrategyNameTest, StreamWithoutPositions) {
    testing::UnseekableBuffer buffer(name_record(4, "mcmc"));
    std::istream in(&buffer);
    const auto result = skip_checkpoint_strategy_name(in, CheckpointHeader{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid checkpoint: cannot locate strategy name");
}

TEST(PlainCheckpointTest, LayoutFrontToBack) {
    CheckpointFixture fixture;
    CheckpointContents contents = fixture.contents();
    contents.bilateral_grid = state_text("GRID");
    contents.ppisp_controller_pool = state_text("POOL");
    std::stringstream out;
    ASSERT_TRUE(write_plain_checkpoint(out, contents));
    const std::string bytes = out.str();

    std::array<char, kCheckpointHeaderBytes> raw{};
    std::memcpy(raw.data(), bytes.data(), raw.size());
    const CheckpointHeader header = decode_checkpoint_header(raw);
    EXPECT_EQ(header.magic, kCheckpointMagic);
    EXPECT_EQ(header.version, 3u);
    EXPECT_EQ(header.iteration, 7000);
    EXPECT_EQ(header.num_gaussians, 5u);
    EXPECT_EQ(header.sh_degree, 2u);
    EXPECT_EQ(header.feature_flags, 1u | 4u);
    EXPECT_EQ(header.params_json_size, contents.params_json.size());
    EXPECT_EQ(header.params_json_offset + header.params_json_size, bytes.size()); // nothing follows the JSON
    EXPECT_EQ(bytes.substr(header.params_json_offset), contents.params_json);
    EXPECT_TRUE(validate_checkpoint_header(header, bytes.size()));

    std::istringstream in(bytes);
    in.seekg(40);
    ASSERT_TRUE(skip_checkpoint_strategy_name(in, header));
    EXPECT_EQ(bytes.substr(40, 8), std::string("\x04\x00\x00\x00mcmc", 8));
    SplatData model;
    model.deserialize(in);
    EXPECT_EQ(testing::values_of<float>(model.means()), testing::values_of<float>(fixture.model.means()));
    EXPECT_EQ(read_exactly(in, 12), "STRATEGYGRID");
    EXPECT_EQ(read_exactly(in, 4), "POOL");
    EXPECT_EQ(static_cast<std::uint64_t>(in.tellg()), header.params_json_offset);
}

TEST(PlainCheckpointTest, FeatureBitsFollowTheGivenComponents) {
    CheckpointFixture fixture;
    struct Case {
        CheckpointStateWriter CheckpointContents::*component;
        std::uint32_t bit;
    };
    const Case cases[] = {
        {&CheckpointContents::bilateral_grid, 1},
        {&CheckpointContents::ppisp, 2},
        {&CheckpointContents::ppisp_controller_pool, 4},
        {&CheckpointContents::sparsity_admm, 8},
    };
    for (const Case& c : cases) {
        CheckpointContents contents = fixture.contents();
        contents.*c.component = state_text("X");
        std::stringstream out;
        ASSERT_TRUE(write_plain_checkpoint(out, contents));
        EXPECT_EQ(u32_at(out.str(), 20), c.bit);
    }
}

TEST(PlainCheckpointTest, WritersRefuseWhatReadersReject) {
    CheckpointFixture fixture;
    const SplatData empty_model;
    struct Case {
        const char* what;
        void (*change)(CheckpointContents&, const SplatData&);
        std::string error;
    };
    const Case cases[] = {
        {"iteration", [](CheckpointContents& c, const SplatData&) { c.iteration = -1; },
         "Invalid checkpoint: iteration must be nonnegative"},
        {"empty model", [](CheckpointContents& c, const SplatData& empty) { c.model = &empty; },
         "Invalid checkpoint: Gaussian count must be within [1, 1000000000]"},
        {"no model", [](CheckpointContents& c, const SplatData&) { c.model = nullptr; },
         "Invalid checkpoint: no model to write"},
        {"empty name", [](CheckpointContents& c, const SplatData&) { c.strategy_name.clear(); },
         "Invalid checkpoint: strategy name length is out of bounds"},
        {"long name", [](CheckpointContents& c, const SplatData&) { c.strategy_name = std::string(65, 's'); },
         "Invalid checkpoint: strategy name length is out of bounds"},
        {"big json", [](CheckpointContents& c, const SplatData&) { c.params_json = std::string(16777217, ' '); },
         "Invalid checkpoint: parameter JSON exceeds byte budget"},
    };
    for (const Case& c : cases) {
        CheckpointContents contents = fixture.contents();
        c.change(contents, empty_model);
        std::stringstream out;
        const auto result = write_plain_checkpoint(out, contents);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        EXPECT_TRUE(out.str().empty()) << c.what;
    }
    CheckpointContents longest = fixture.contents();
    longest.strategy_name = std::string(64, 's');
    std::stringstream out;
    EXPECT_TRUE(write_plain_checkpoint(out, longest));
}

TEST(PlainCheckpointTest, UnseekableDestinationIsRefusedBeforeWriting) {
    CheckpointFixture fixture;
    testing::UnseekableBuffer buffer;
    std::ostream out(&buffer);
    const auto result = write_plain_checkpoint(out, fixture.contents());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Checkpoint output is not seekable");
    EXPECT_TRUE(buffer.written().empty());
}

TEST(PlainCheckpointTest, EmptyParameterJsonLeavesTheRangeEmpty) {
    CheckpointFixture fixture;
    CheckpointContents contents = fixture.contents();
    contents.params_json.clear();
    std::stringstream out;
    ASSERT_TRUE(write_plain_checkpoint(out, contents));
    EXPECT_EQ(u64_at(out.str(), 32), 0u);
}

TEST(EncryptedPathTest, ExtensionDecides) {
    for (const char* name : {"run.q9r", "run.Q9R", "/a/b.ckpt.q9R"}) {
        EXPECT_TRUE(is_encrypted_checkpoint_path(name)) << name;
    }
    for (const char* name : {"run.q9r.bak", "q9r", ".q9r", "run.resume", "run"}) {
        EXPECT_FALSE(is_encrypted_checkpoint_path(name)) << name;
    }
}

class SaveCheckpointTest : public testing::StreamKeyTest {};

TEST_F(SaveCheckpointTest, EncryptedPayloadLayout) {
    CheckpointFixture fixture;
    CheckpointContents contents = fixture.contents();
    contents.ppisp = state_text("PPISP");
    const auto path = dir_.file("run.q9r");
    ASSERT_TRUE(save_checkpoint(path, contents));

    auto reader = Q9SecretboxReader::q9_open(path);
    ASSERT_TRUE(reader) << reader.error();
    std::istream& in = reader->q9_stream();
    const std::string prefix = read_exactly(in, 4 + 4 + 40 + 4 + 8);
    EXPECT_EQ(prefix.substr(0, 4), "PRNV");
    EXPECT_EQ(u32_at(prefix, 4), 1u);
    EXPECT_EQ(prefix.substr(8, 4), "PKNV");
    EXPECT_EQ(u32_at(prefix, 8 + 20), 2u);    // feature flags
    EXPECT_EQ(u64_at(prefix, 8 + 24), 0u);    // no JSON range in the encrypted header
    EXPECT_EQ(u64_at(prefix, 8 + 32), 0u);
    EXPECT_EQ(u32_at(prefix, 48), 4u);        // name length
    EXPECT_EQ(u64_at(prefix, 52), contents.params_json.size());
    EXPECT_EQ(read_exactly(in, 4), "mcmc");
    EXPECT_EQ(read_exactly(in, contents.params_json.size()), contents.params_json);
    SplatData model;
    model.deserialize(in);
    EXPECT_EQ(model.size(), 5u);
    EXPECT_EQ(read_exactly(in, 13), "STRATEGYPPISP");
    EXPECT_TRUE(read_exactly(in, 1).empty()); // nothing follows the last state
    EXPECT_TRUE(reader->q9_validate_end());
}

TEST_F(SaveCheckpointTest, FailedSaveKeepsThePreviousFile) {
    CheckpointFixture fixture;
    for (const char* name : {"run.resume", "run.q9r"}) {
        const auto path = dir_.file(name);
        ASSERT_TRUE(save_checkpoint(path, fixture.contents()));
        const std::string before = testing::file_bytes(path);

        CheckpointContents failing = fixture.contents();
        failing.iteration = 9000;
        failing.sparsity_admm = [](std::ostream&) { throw std::runtime_error("disk full"); };
        const auto result = save_checkpoint(path, failing);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "Write checkpoint failed: disk full");
        EXPECT_EQ(testing::file_bytes(path), before) << name;
    }
    // Only the two checkpoints and the key remain: no temporary siblings.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator{}),
              3);

    const auto missing = dir_.path() / "absent" / "run.resume";
    const auto result = save_checkpoint(missing, fixture.contents());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Failed to open checkpoint for writing: " + missing.string());
}

TEST_F(SaveCheckpointTest, MissingKeyFileFailsWithoutAFile) {
    CheckpointFixture fixture;
    env_.set(STREAM_KEY_FILE_ENV, dir_.file("no.key").string());
    const auto path = dir_.file("run.q9r");
    const auto result = save_checkpoint(path, fixture.contents());
    ASSERT_FALSE(result);
    EXPECT_FALSE(std::filesystem::exists(path));
}

} // namespace
} // namespace vnh::core
