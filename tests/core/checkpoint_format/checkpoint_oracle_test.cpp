// Encrypted checkpoints against PyNaCl's SecretBox (secretbox_oracle.py): it decrypts what
// we save into the payload layout, and we open a checkpoint payload it encrypted. A missing
// python3 or nacl module fails these tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/checkpoint_format/checkpoint_fixture.hpp"
#include "core/checkpoint_format/checkpoint_input.hpp"
#include "core/checkpoint_format/stream_key_fixture.hpp"

#if !defined(VNH_TEST_NACL_PYTHON3) || !defined(VNH_TEST_SECRETBOX_SCRIPT)
#error "checkpoint_tests.cmake defines VNH_TEST_NACL_PYTHON3 and VNH_TEST_SECRETBOX_SCRIPT"
#endif

namespace vnh::core {
namespace {

using testing::CheckpointFixture;
using testing::file_bytes;
using testing::put_file_bytes;

constexpr const char* NEEDS_NACL = "python3 with nacl is required (scripts/setup installs python3-nacl)";

testing::ScriptRun oracle(const std::string& mode, const std::filesystem::path& key, const std::filesystem::path& from,
                          const std::filesystem::path& to) {
    return testing::run_python_script(VNH_TEST_NACL_PYTHON3, VNH_TEST_SECRETBOX_SCRIPT,
                                      {mode, key.string(), from.string(), to.string()});
}

class CheckpointOracle : public testing::StreamKeyTest {};

TEST_F(CheckpointOracle, NaclDecryptsTheSavedPayload) {
    CheckpointFixture fixture;
    const auto encrypted = dir_.file("run.q9r");
    ASSERT_TRUE(save_checkpoint(encrypted, fixture.contents()));
    const auto plain = dir_.file("run.payload");
    const auto run = oracle("decrypt", key_file_, encrypted, plain);
    ASSERT_EQ(run.status, 0) << NEEDS_NACL << "\n" << run.output;

    const std::string payload = file_bytes(plain);
    std::ostringstream model;
    fixture.model.serialize(model);
    const std::string json = fixture.contents().params_json;
    ASSERT_GT(payload.size(), 60u);
    EXPECT_EQ(payload.substr(0, 4), "PRNV");
    EXPECT_EQ(payload.substr(8, 4), "PKNV");
    // preamble 8, header 40, sizes 12, name 4, then the JSON, the model and the strategy state.
    EXPECT_EQ(payload.substr(64, json.size()), json);
    EXPECT_EQ(payload.substr(64 + json.size()), model.str() + "STRATEGY");
}

TEST_F(CheckpointOracle, WeOpenAPayloadNaclEncrypted) {
    CheckpointFixture fixture;
    const auto ours = dir_.file("ours.q9r");
    ASSERT_TRUE(save_checkpoint(ours, fixture.contents()));
    const auto plain = dir_.file("payload.bin");
    ASSERT_EQ(oracle("decrypt", key_file_, ours, plain).status, 0) << NEEDS_NACL;
    const auto theirs = dir_.file("theirs.q9r");
    const auto run = oracle("encrypt", key_file_, plain, theirs);
    ASSERT_EQ(run.status, 0) << NEEDS_NACL << "\n" << run.output;

    auto model = load_checkpoint_splat_data(theirs);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model->size(), 5u);

    std::string damaged = file_bytes(theirs);
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
    put_file_bytes(theirs, damaged);
    EXPECT_EQ(oracle("decrypt", key_file_, theirs, dir_.file("x")).status, 3);
    EXPECT_FALSE(load_checkpoint_splat_data(theirs));
}

} // namespace
} // namespace vnh::core
