// Encrypted stream files checked against PyNaCl's SecretBox (secretbox_oracle.py): it opens
// what we write, refuses what was damaged, and we open what it writes. A missing python3 or
// nacl module fails these tests.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/checkpoint_format/encrypted_stream.hpp"
#include "core/checkpoint_format/stream_key_fixture.hpp"

#if !defined(VNH_TEST_NACL_PYTHON3) || !defined(VNH_TEST_SECRETBOX_SCRIPT)
#error "encrypted_stream_oracle.cmake defines VNH_TEST_NACL_PYTHON3 and VNH_TEST_SECRETBOX_SCRIPT"
#endif

namespace vnh::core {
namespace {

using testing::read_bytes;
using testing::write_bytes;
using Bytes = std::vector<unsigned char>;

constexpr const char* NEEDS_NACL = "python3 with nacl is required (scripts/setup installs python3-nacl)";

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 131 + i / 977) & 0xff);
    }
    return bytes;
}

testing::ScriptRun oracle(const std::string& mode, const std::filesystem::path& key, const std::filesystem::path& from,
                          const std::filesystem::path& to) {
    return testing::run_python_script(VNH_TEST_NACL_PYTHON3, VNH_TEST_SECRETBOX_SCRIPT,
                                      {mode, key.string(), from.string(), to.string()});
}

class EncryptedStreamOracle : public testing::StreamKeyTest, public ::testing::WithParamInterface<std::size_t> {
protected:
    std::filesystem::path write_encrypted(const Bytes& plain) {
        const auto path = dir_.file("ours.q9");
        std::ofstream out(path, std::ios::binary);
        Q9SecretboxWriter writer(out);
        writer.q9_stream().write(reinterpret_cast<const char*>(plain.data()),
                                 static_cast<std::streamsize>(plain.size()));
        const auto finished = writer.q9_finalize();
        EXPECT_TRUE(finished.has_value()) << finished.error();
        return path;
    }
};

TEST_P(EncryptedStreamOracle, NaclOpensWhatWeWrite) {
    const Bytes plain = pattern(GetParam());
    const auto encrypted = write_encrypted(plain);
    const auto decrypted = dir_.file("nacl.plain");
    const auto run = oracle("decrypt", key_file_, encrypted, decrypted);
    ASSERT_EQ(run.status, 0) << NEEDS_NACL << "\n" << run.output;
    EXPECT_TRUE(read_bytes(decrypted) == plain);
}

TEST_P(EncryptedStreamOracle, WeOpenWhatNaclWrites) {
    const Bytes plain = pattern(GetParam());
    const auto source = dir_.file("plain.bin");
    write_bytes(source, plain);
    const auto encrypted = dir_.file("nacl.q9");
    const auto run = oracle("encrypt", key_file_, source, encrypted);
    ASSERT_EQ(run.status, 0) << NEEDS_NACL << "\n" << run.output;

    auto reader = Q9SecretboxReader::q9_open(encrypted);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    auto& stream = reader->q9_stream();
    const Bytes read(std::istreambuf_iterator<char>(stream), {});
    EXPECT_TRUE(read == plain);
    EXPECT_TRUE(reader->q9_validate_end().has_value());
}

INSTANTIATE_TEST_SUITE_P(EncryptedStream, EncryptedStreamOracle,
                         ::testing::Values(0, 1, 100'000, (4u << 20) + 1, (9u << 20) + 13));

TEST_F(EncryptedStreamOracle, NaclRefusesADamagedFileAsWeDo) {
    const auto encrypted = write_encrypted(pattern(5000));
    Bytes file = read_bytes(encrypted);
    file[40 + 2500] ^= 0x80;
    write_bytes(encrypted, file);
    const auto run = oracle("decrypt", key_file_, encrypted, dir_.file("nacl.plain"));
    EXPECT_EQ(run.status, 3) << NEEDS_NACL << "\n" << run.output;
    const auto reader = Q9SecretboxReader::q9_open(encrypted);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), "Q9 secretbox authentication failed");
}

} // namespace
} // namespace vnh::core
